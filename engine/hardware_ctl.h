#pragma once
// The MIDI output, MIDI clock and MIDI sync controller.

#include <memory>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "engine/outcome.h"

namespace engine::protocol {
struct Out;
}
namespace engine::compile {
class Session;
}
namespace engine::core {
struct Shared;
}
namespace engine::clock {
class ClockShared;
}
namespace engine::midi {
class MidiSink;
}

namespace engine::hardware_ctl {

class HardwareCtl {
 public:
  static std::unique_ptr<HardwareCtl> create(std::shared_ptr<clock::ClockShared> clock,
                                             std::shared_ptr<midi::MidiSink> sink);

  // Periodic MIDI work; a new playing state when external clock or sync
  // started or stopped the transport.
  std::optional<bool> tick(compile::Session& session, const core::Shared& shared, protocol::Out& out);
  // "midiSend", "setMidiClock", "setMidiSync", "setMidiOutputs", "listMidiOutputs".
  Outcome dispatch(std::string_view cmd, const nlohmann::json& request);
  // Stops MIDI output, waiting at most 1.5 s for its thread.
  void shutdown();

 private:
  std::shared_ptr<clock::ClockShared> clock_;
  std::shared_ptr<midi::MidiSink> sink_;
};

}  // namespace engine::hardware_ctl
