#include "engine/launcher_compile.h"

#include <set>

#include <fmt/format.h>

namespace engine::launcher {

std::vector<LaunchWarning> LauncherCompiler::alloc_tracks(const model::Model& m) {
  std::set<std::string> live;
  for (const auto& [id, track] : m.tracks) live.insert(id);
  tracks.release_missing(live);
  std::vector<LaunchWarning> out;
  for (const auto& id : live)
    if (!tracks.alloc(id))
      out.emplace_back("launch-track-cap",
                       fmt::format("More than {} playlist tracks: the clip launcher ignores the rest", kTracks));
  return out;
}

// Scenes and launch clips are not compiled in this build yet: the program
// holds no clip, so the launcher stays idle and the arrangement plays.
std::pair<LauncherProg, std::vector<LaunchWarning>> LauncherCompiler::compile(const model::Model&,
                                                                              const PatternLookup&,
                                                                              const ChannelLookup&) {
  for (IdSlots* a : {&tracks, &clips, &scenes}) a->end_pass();
  return {LauncherProg{}, {}};
}

}  // namespace engine::launcher
