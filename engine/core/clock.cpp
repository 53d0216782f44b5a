#include "engine/core/clock.h"

#include <cmath>
#include <limits>
#include <numbers>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace engine::clock {

ClockShared::ClockShared() {
  auto [sync_tx, sync_rx] = rt::ring<SyncEv>(kSyncRing);
  auto [out_tx, out_rx] = rt::ring<ClockEv>(kOutRing);
  rt_ends_ = ClockRtEnds{std::move(sync_rx), std::move(out_tx)};
  sync_in_ = std::move(sync_tx);
  clock_out_ = std::move(out_rx);
}

std::optional<ClockRtEnds> ClockShared::take_rt() {
  std::lock_guard lk(mu_);
  return std::exchange(rt_ends_, std::nullopt);
}

std::optional<rt::Producer<SyncEv>> ClockShared::take_sync_in() {
  std::lock_guard lk(mu_);
  return std::exchange(sync_in_, std::nullopt);
}

std::optional<rt::Consumer<ClockEv>> ClockShared::take_clock_out() {
  std::lock_guard lk(mu_);
  return std::exchange(clock_out_, std::nullopt);
}

namespace {
void futex_wake(const std::atomic<std::uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<const std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}
}  // namespace

void Wake::post_rt() noexcept {
  seq_.fetch_add(1);
  if (parked_.load() && parked_.exchange(false)) futex_wake(seq_);
}

void Wake::post() noexcept {
  seq_.fetch_add(1);
  futex_wake(seq_);
}

void Wake::wait(std::uint32_t seen, std::uint64_t ns) const noexcept {
  const timespec limit{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  // Returns at once when the sequence has moved on since `seen`; a signal or
  // a spurious return only makes the caller look again.
  ::syscall(SYS_futex, reinterpret_cast<const std::uint32_t*>(&seq_), FUTEX_WAIT_PRIVATE, seen, &limit, nullptr, 0);
}

void SyncFollower::restart(double t) {
  count = 1;
  misses = 0;
  first = last = phase = next = t;
}

void SyncFollower::pulse(double t) {
  const double gap = period > 0.0 ? std::max(6.0 * period, 60e6) : 500e6;
  if (count == 0 || t < last || t - last > gap) {
    restart(t);
    return;
  }
  last = t;
  if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
  if (count <= 48) {
    const double p = (t - first) / static_cast<double>(count - 1);
    if (period > 0.0 && count >= 4 && std::fabs(p - period) > 0.25 * period) {
      restart(t);
      return;
    }
    phase = t;
    next = t + p;
    period = p;
    return;
  }
  const double e = t - next;
  if (std::fabs(e) > 0.25 * period) {
    if (++misses >= 3) {
      restart(t);
      return;
    }
  } else {
    misses = 0;
  }
  const double w = period * std::numbers::pi * 1e-9;
  phase = next + std::numbers::sqrt2 * w * e;
  next = phase + period;
  period += w * w * e;
}

void ClockRt::attach(ClockRtEnds e, std::shared_ptr<ClockShared> s) {
  ends = std::move(e);
  shared = std::move(s);
}

}  // namespace engine::clock
