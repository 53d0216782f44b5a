#include "engine/hardware_ctl.h"

namespace engine::hardware_ctl {

// MIDI output, clock and sync are not part of this build yet: no MIDI-output
// thread runs, and the controller's commands are answered as unknown.
std::unique_ptr<HardwareCtl> HardwareCtl::create(std::shared_ptr<clock::ClockShared> clock,
                                                 std::shared_ptr<midi::MidiSink> sink) {
  auto c = std::make_unique<HardwareCtl>();
  c->clock_ = std::move(clock);
  c->sink_ = std::move(sink);
  return c;
}

std::optional<bool> HardwareCtl::tick(compile::Session&, const core::Shared&, protocol::Out&) {
  return std::nullopt;
}

Outcome HardwareCtl::dispatch(std::string_view, const nlohmann::json&) { return Outcome::not_handled(); }

void HardwareCtl::shutdown() {}

}  // namespace engine::hardware_ctl
