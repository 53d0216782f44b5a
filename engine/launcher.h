#pragma once
// The clip launcher controller on the control side.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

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
namespace engine::midi {
class MidiSink;
}

namespace engine::launcher {

// One launcher command packed into a 64-bit word: the low byte is the kind
// (0 clip, 1 scene, 2 stop, 3 back to arrangement, 4 launch recording,
// 255 none); for a clip the next byte's lowest bit is the release flag of a
// gate-style launch; the upper 32 bits carry the slot.
struct LaunchCmd {
  std::uint64_t word = 255;

  static constexpr std::uint8_t kClip = 0, kScene = 1, kStop = 2, kBack = 3, kRecord = 4, kNone = 255;
  std::uint8_t kind() const { return static_cast<std::uint8_t>(word & 0xff); }
  bool release() const { return (word >> 8) & 1; }
  std::uint32_t slot() const { return static_cast<std::uint32_t>(word >> 32); }
  // Launching a clip (not its release) or a scene starts the transport.
  bool starts_transport() const { return kind() == kScene || (kind() == kClip && !release()); }
};

struct CommandResult {
  Outcome outcome;
  std::vector<LaunchCmd> cmds;
};

class LauncherCtl {
 public:
  static std::unique_ptr<LauncherCtl> create(const std::shared_ptr<core::Shared>& shared,
                                             std::shared_ptr<midi::MidiSink> sink);

  // Launcher words for the MIDI grid presses since the last call.
  std::vector<LaunchCmd> tick(compile::Session& session, protocol::Out& out);
  // "launch", "launchStop", "launchScene", "setLaunchGrid", "setLaunchRecord",
  // "backToArrangement".
  CommandResult command(std::string_view cmd, const nlohmann::json& request, compile::Session& session);

 private:
  std::shared_ptr<midi::MidiSink> sink_;
};

}  // namespace engine::launcher
