#pragma once
// The MIDI output, MIDI clock and MIDI sync controller.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/core/channel.h"
#include "engine/io/midi_out.h"
#include "engine/protocol/outcome.h"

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
namespace engine::launcher {
struct LaunchShared;
}

namespace engine::hardware_ctl {

// The non-empty strings of an array, each once, in order of first
// appearance; anything but an array gives none.
std::vector<std::string> strings(const nlohmann::json* value);
// The byte arrays of "messages" or "atClose"; a failure names the first bad
// element.
dsp::Result<std::vector<midi_out::Message>> messages(const nlohmann::json* value);

class HardwareCtl {
 public:
  static std::unique_ptr<HardwareCtl> create(std::shared_ptr<clock::ClockShared> clock,
                                             std::shared_ptr<midi::MidiSink> sink);
  // The same over other port functions.
  static std::unique_ptr<HardwareCtl> create_with(std::shared_ptr<clock::ClockShared> clock,
                                                  std::shared_ptr<midi::MidiSink> sink, midi_out::ListFn list,
                                                  midi_out::OpenFn open);

  // Periodic MIDI work; a new playing state when external clock or sync
  // started or stopped the transport.
  std::optional<bool> tick(compile::Session& session, const core::Shared& shared, protocol::Out& out);
  // Gives the session the tempo a followed clock plays, so tempo-followed
  // audio is made for it; true when that changed (the song wants a build).
  bool played_tempo(compile::Session& session);
  // "midiSend", "setMidiClock", "setMidiSync", "setMidiOutputs", "listMidiOutputs"
  // ("midiSend" here waits until its messages have gone out).
  Outcome dispatch(std::string_view cmd, const nlohmann::json& request);
  // "midiSend": a refusal is answered at once; a batch is handed to its port
  // and answered, from the sending thread, once its messages have gone out
  // (or could not).
  void midi_send(const nlohmann::json& request, std::function<void(Outcome)> answer);
  // Stops MIDI output, waiting at most 1.5 s for its thread.
  void shutdown();

 private:
  Outcome set_midi_sync(const nlohmann::json& request);
  Outcome set_midi_clock(const nlohmann::json& request);
  // Takes the launcher values the "launcherState" event shows; true when
  // they or the names differ from the last pass.
  bool launcher_changed(const launcher::LaunchShared& state, const compile::Session& session);

  struct LaneSeen {
    std::uint32_t playing = 0;
    std::uint32_t queued = 0;
    bool overridden = false;
    bool operator==(const LaneSeen&) const = default;
  };
  struct LauncherSeen {
    bool active = false;
    bool recording = false;
    std::uint64_t names_pass = 0;
    std::vector<LaneSeen> lanes;
    bool operator==(const LauncherSeen&) const = default;
  };

  std::optional<midi_out::MidiOutManager> outputs_;
  channel::Receiver<midi_out::OutputList> output_updates_;
  std::vector<std::string> clock_ports_;
  std::string last_launcher_;
  LauncherSeen launcher_seen_;
  bool launcher_primed_ = false;
  std::optional<std::string> sync_device_;
  std::shared_ptr<clock::ClockShared> clock_;
  std::shared_ptr<midi::MidiSink> sink_;
  double offset_ms_ = 0.0;
  std::uint32_t seen_stops_ = 0;
  std::uint32_t seen_overflows_ = 0;
  std::uint32_t late_reported_ = 0;
  bool last_running_ = false;
  bool told_tempo_ = false;  // the running event, or one since, carried the followed tempo
};

}  // namespace engine::hardware_ctl
