/*
 * Passes MIDI clock events between threads over two rings, wakes a sleeping sender through a
 * futex, and estimates an external clock's period and phase. Ring ends leave ClockShared by move
 * under its mutex, so a later take of the same end yields nullopt. In SyncFollower, pulse()
 * classifies each arrival, then either restarts the line or extends it through add() and fit(),
 * whose slope and end value become the next prediction.
 */
#include "engine/core/clock.h"

#include <cmath>
#include <limits>
#include <utility>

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
  // The sequence moves before parked_ is read, while the sender parks before reading the sequence.
  // Swapping either pair could lose a wake-up. The exchange lets one post per parking pay for the
  // syscall.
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
  steps = 1;
  first = last = phase = next = t;
  points_ = head_ = 0;
  number_ = 0.0;
  add(0.0, t);
}

void SyncFollower::add(double number, double t) {
  // head_ stays 0 until the window fills; the 193rd point then overwrites index 0 and head_
  // becomes 1.
  const std::size_t at = points_ < kFit ? points_++ : std::exchange(head_, (head_ + 1) % kFit);
  xs_[at] = number;
  ts_[at] = t - first;
}

void SyncFollower::fit() {
  if (points_ < 2) return;
  double mx = 0.0, mt = 0.0;
  for (std::size_t i = 0; i < points_; ++i) {
    mx += xs_[i];
    mt += ts_[i];
  }
  mx /= static_cast<double>(points_);
  mt /= static_cast<double>(points_);
  double sxx = 0.0, sxt = 0.0;
  for (std::size_t i = 0; i < points_; ++i) {
    const double dx = xs_[i] - mx;
    sxx += dx * dx;
    sxt += dx * (ts_[i] - mt);
  }
  if (sxx <= 0.0) return;
  slope_ = sxt / sxx;
  // Evaluated at number_, not at the newest stamp, so one pulse's jitter is averaged out of the
  // phase.
  at_ = mt + slope_ * (number_ - mx);
}

void SyncFollower::pulse(double t) {
  // At a 20 ms period the limit is 120 ms; below 10 ms the 60 ms floor applies.
  const double gap = period > 0.0 ? std::max(6.0 * period, 60e6) : 500e6;
  if (count == 0 || t < last || t - last > gap) {
    restart(t);
    return;
  }
  last = t;
  if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
  // Once the line holds, a gap of whole periods is pulses lost on the way
  // (a skipped cycle); it counts as a miss, so that a tempo halved for good
  // restarts. While it is being drawn every pulse is the next one.
  double whole = 1.0;
  // With a 20 ms period, a pulse 41 ms after phase gives 2 steps and an error of 1 ms: it joins
  // the line, yet still counts as a miss.
  if (count > 48 && period > 0.0) whole = std::min(std::max(1.0, std::round((t - phase) / period)), 6.0);
  steps = static_cast<std::uint32_t>(whole);
  const double e = t - (phase + whole * period);
  const bool outlier = count > 4 && period > 0.0 && std::fabs(e) > 0.25 * period;
  if (outlier || whole > 1.0) {
    if (++misses >= 3) {
      restart(t);
      return;
    }
  } else {
    misses = 0;
  }
  number_ += whole;
  if (!outlier) {
    add(number_, t);
    fit();
    if (slope_ > 0.0) period = slope_;
  }
  // An outlier skips fit(), so at_ still belongs to the previous pulse and is carried forward by
  // whole periods; storing it back lets a second outlier extrapolate from there.
  phase = first + (outlier ? at_ + whole * period : at_);
  at_ = phase - first;
  next = phase + period;
}

void ClockRt::attach(ClockRtEnds e, std::shared_ptr<ClockShared> s) {
  ends = std::move(e);
  shared = std::move(s);
}

}  // namespace engine::clock
