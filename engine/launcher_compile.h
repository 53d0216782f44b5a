#pragma once
// The clip launcher's share of a compile pass: stable launcher slots for
// playlist tracks, scenes and launch clips, and the launcher program the
// audio thread runs.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/compile.h"
#include "engine/launcher.h"
#include "engine/model.h"

namespace engine::launcher {

// Released slots wait for the end of the launcher's pass, like the
// compiler's own allocators.
using IdSlots = compile::SlotAlloc;

// (warn-once key, message) for the session to report.
using LaunchWarning = std::pair<std::string, std::string>;

class LauncherCompiler {
 public:
  static constexpr std::uint32_t kTracks = 1024, kClips = 4096, kScenes = 1024;

  using PatternLookup = std::function<std::optional<std::uint32_t>(const std::string& pattern_id)>;
  // A channel's slot and root key (0..127).
  using ChannelLookup =
      std::function<std::optional<std::pair<std::uint32_t, std::uint8_t>>(const std::string& channel_id)>;

  // Gives every playlist track a launcher slot, releasing those of tracks
  // that are gone.
  std::vector<LaunchWarning> alloc_tracks(const model::Model& m);
  // The launcher program of this build; ends the launcher's pass.
  std::pair<LauncherProg, std::vector<LaunchWarning>> compile(const model::Model& m, const PatternLookup& pattern,
                                                              const ChannelLookup& channel);

  IdSlots tracks{kTracks};
  IdSlots clips{kClips};
  IdSlots scenes{kScenes};
};

}  // namespace engine::launcher
