#pragma once
// The clip launcher on the control thread: its commands, the launch grid and
// the recorded spans, resolved against the compiled session.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/core/channel.h"
#include "engine/core/launcher.h"
#include "engine/core/midi.h"
#include "engine/core/rt.h"
#include "engine/protocol/outcome.h"

namespace engine::protocol {
struct Out;
}
namespace engine::compile {
class Session;
}

namespace engine::launcher {

struct CommandResult {
  Outcome outcome;
  std::vector<LaunchCmd> cmds;
};

// What a note of the launch grid does.
struct GridClip {
  std::string clip_id;
};
struct GridScene {
  std::string scene_id;
};
struct GridStop {
  std::optional<std::string> track_id;  // none: every track
};
using GridAction = std::variant<GridClip, GridScene, GridStop>;

// A grid note's action from its JSON object: "clipId", else "sceneId", else
// "stopTrackId"; nothing when none of them applies.
std::optional<GridAction> parse_grid_action(const nlohmann::json& value);

// The launcher's side on the control thread: its commands, the launch grid
// and the recorded spans.
class LauncherCtl {
 public:
  // Takes the consumer end of the recording ring when it is still there.
  LauncherCtl(LaunchShared& shared, std::shared_ptr<midi::MidiSink> sink);
  static std::unique_ptr<LauncherCtl> create(LaunchShared& shared, std::shared_ptr<midi::MidiSink> sink);
  ~LauncherCtl();

  // The commands of the grid presses since the last call; writes the
  // "launchRecorded" events of recording passes that ended.
  std::vector<LaunchCmd> tick(compile::Session& session, protocol::Out& out);
  // "launch", "launchStop", "launchScene", "setLaunchGrid", "setLaunchRecord",
  // "backToArrangement"; any other name is not handled.
  CommandResult command(std::string_view cmd, const nlohmann::json& request, compile::Session& session);
  // The command of one grid note, resolved by id now.
  std::optional<LaunchCmd> grid_cmds(bool on, std::uint8_t note, const compile::Session& session) const;
  // Pops the recording ring; one "launchRecorded" event per ended pass.
  std::vector<nlohmann::json> drain_records(const LaunchNames& names);

 private:
  Outcome set_grid(const nlohmann::json& request);

  channel::Sender<midi::GridHit> hits_tx_;
  channel::Receiver<midi::GridHit> hits_rx_;
  std::unordered_map<std::uint8_t, GridAction> grid_;
  std::vector<nlohmann::json> pending_;
  std::optional<rt::Consumer<LaunchRecMsg>> records_;
  std::shared_ptr<midi::MidiSink> sink_;
};

}  // namespace engine::launcher
