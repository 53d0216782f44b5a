#pragma once
// The clip launcher's part of every build: playlist tracks, scenes and
// launch clips of the model become the flat, slot-addressed tables the audio
// thread plays.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/compile/compile.h"
#include "engine/core/launcher.h"

namespace engine::model {
class Model;
}

namespace engine::launcher {

// Stable slots by id; a slot released during a build is handed out again
// only after the build ends.
using IdSlots = compile::SlotAlloc;

using Warning = std::pair<std::string, std::string>;  // (once-only key, message)

// Ticks of a quantisation text ("none", "1/16" … "1/2", "1bar" … "8bars"),
// or none for any other text. Note values are fixed; bars follow the
// time signature.
std::optional<double> quant_ticks(std::string_view text, double numerator, double denominator);
// One bar in ticks: a numerator or denominator below 1 or not finite counts
// as 4/4's.
double bar_ticks(double numerator, double denominator);
// "stop", "again", … "other"; anything else is none.
FollowAction parse_follow(std::string_view text);
// FNV-1a, 64-bit, of the id's bytes: a clip's random seed.
std::uint64_t clip_seed(std::string_view id);

class LauncherCompiler {
 public:
  // A pattern's slot in this build.
  using PatternSlot = std::function<std::optional<std::uint32_t>(const std::string& pattern_id)>;
  // An audio channel's slot and root key in this build.
  using ChannelSlot =
      std::function<std::optional<std::pair<std::uint32_t, std::uint8_t>>(const std::string& channel_id)>;

  // Early in each build: the playlist tracks' slots.
  std::vector<Warning> alloc_tracks(const model::Model& m);
  // Later in the same build: the launcher tables.
  std::pair<LauncherProg, std::vector<Warning>> compile(const model::Model& m, const PatternSlot& pattern,
                                                        const ChannelSlot& channel);

  IdSlots tracks{1024};
  IdSlots scenes{1024};
  IdSlots clips{4096};
};

}  // namespace engine::launcher
