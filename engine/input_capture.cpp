/*
 * Gives the length of one frame in nanoseconds, about 20833 at 48000 Hz, taking rate 0 as 1.
 */
#include "engine/input_capture.h"

namespace engine::input {

double frame_period_ns(std::uint32_t rate) { return 1e9 / static_cast<double>(rate > 0 ? rate : 1); }

CapState::CapState(CapSetup setup) : s_(std::move(setup)) {}

void CapState::on_data(const float*, std::size_t, std::uint64_t) {}

}  // namespace engine::input
