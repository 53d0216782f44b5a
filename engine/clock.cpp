/*
 * Creates the two clock rings and hands their audio-thread ends out once.
 */
#include "engine/clock.h"

#include <utility>

namespace engine::clock {

ClockShared::ClockShared() {
  auto [tick_p, tick_c] = rt::ring<std::uint64_t>(1024);
  auto [pos_p, pos_c] = rt::ring<double>(1024);
  ticks_in_ = std::move(tick_p);
  positions_out_ = std::move(pos_c);
  rt_ = ClockRtEnds{std::move(tick_c), std::move(pos_p)};
}

std::optional<ClockRtEnds> ClockShared::take_rt() {
  std::lock_guard lk(mu_);
  // Swapping under the lock means two callers cannot both receive the ends.
  return std::exchange(rt_, std::nullopt);
}

}  // namespace engine::clock
