#include "engine/launcher.h"

namespace engine::launcher {

// The clip launcher is not part of this build yet: no grid presses arrive and
// its commands are answered as unknown.
std::unique_ptr<LauncherCtl> LauncherCtl::create(const std::shared_ptr<core::Shared>&,
                                                 std::shared_ptr<midi::MidiSink> sink) {
  auto c = std::make_unique<LauncherCtl>();
  c->sink_ = std::move(sink);
  return c;
}

std::vector<LaunchCmd> LauncherCtl::tick(compile::Session&, protocol::Out&) { return {}; }

CommandResult LauncherCtl::command(std::string_view, const nlohmann::json&, compile::Session&) {
  return {Outcome::not_handled(), {}};
}

}  // namespace engine::launcher
