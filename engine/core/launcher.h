#pragma once
// The clip launcher outside its compiler: the state the audio thread shares,
// its commands, the launch grid, recorded spans and the telemetry summary.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/core/channel.h"
#include "engine/core/midi.h"
#include "engine/core/rt.h"
#include "engine/protocol/outcome.h"

namespace engine::launcher {

inline constexpr std::uint32_t kAllTracks = 0xFFFFFFFFu;

// The launcher commands. The command ring carries each as a sub-kind (its
// position among LaunchCmd's alternatives), a flag and a slot.
struct ClipLaunch {
  std::uint32_t slot = 0;
  bool release = false;  // the key or pad was let go
};
struct SceneLaunch {
  std::uint32_t slot = 0;
};
struct TrackStop {
  std::uint32_t track_slot = kAllTracks;
};
struct BackToArrangement {};
struct LaunchRecording {
  bool on = false;
};
using LaunchCmd = std::variant<ClipLaunch, SceneLaunch, TrackStop, BackToArrangement, LaunchRecording>;

enum SubKind : std::uint8_t { kSubClip = 0, kSubScene = 1, kSubStop = 2, kSubBack = 3, kSubRecord = 4 };

// A launcher command as the command ring carries it.
struct LaunchWire {
  std::uint8_t sub_kind = kSubBack;
  bool flag = false;  // a clip's release; launch recording on
  std::uint32_t id = 0;
};
LaunchWire to_wire(const LaunchCmd& cmd);
// Pressing a clip (not its release) and launching a scene start a stopped
// transport.
bool starts_transport(const LaunchCmd& cmd);

// What a lane does when a clip's follow time comes.
enum class FollowAction : std::uint8_t { None, Stop, Again, Next, Previous, First, Last, Any, Other };
inline constexpr std::uint8_t kNoFollowRule = 255;

struct LaunchClipProg {
  std::uint32_t slot = 0xFFFFFFFFu;
  std::uint32_t track_slot = 0xFFFFFFFFu;
  std::uint32_t scene_index = 0xFFFFFFFFu;
  std::uint32_t pattern_slot = 0xFFFFFFFFu;  // none for an audio clip
  std::uint32_t channel_slot = 0xFFFFFFFFu;  // none for a pattern clip
  double length = 3840.0;
  double offset = 0.0;
  double quantize = 3840.0;
  std::uint64_t seed = 0;
  float gain = 1.0f;
  std::uint8_t root = 60;
  std::uint8_t mode = 0;  // 0 trigger, 1 gate, 2 toggle, 3 repeat
  bool looped = true;
  FollowAction action = FollowAction::None;
  std::uint8_t other = kNoFollowRule;  // a FollowAction, or no follow rule
  double chance = 1.0;
  double after = 0.0;
};

struct LaneProg {
  std::vector<std::uint32_t> clips;  // clip slots by scene index
  std::uint32_t track_slot = 0xFFFFFFFFu;
  bool muted = false;
};

struct SceneProg {
  std::uint32_t slot = 0xFFFFFFFFu;
  std::uint32_t index = 0;
  double tempo = 0.0;  // BPM the song takes when the scene launches; 0: the scene keeps the tempo
};

// The launcher tables of a compiled program, resolved to slots and ticks.
struct LauncherProg {
  std::vector<LaunchClipProg> clips;
  std::vector<std::uint32_t> clip_index;  // by clip slot
  std::vector<LaneProg> lanes;
  std::vector<std::uint32_t> lane_index;  // by track slot
  std::vector<SceneProg> scenes;
  double quantize = 3840.0;
};

// The launcher's slot names of the last build: (slot, id) by ascending slot.
struct LaunchNames {
  std::vector<std::pair<std::uint32_t, std::string>> tracks;
  std::vector<std::pair<std::uint32_t, std::string>> clips;
};

// A recorded launcher span, or the end of a recording pass.
struct LaunchRecMsg {
  enum Kind : std::uint8_t { Span, EndOfPass };
  Kind kind = EndOfPass;
  std::uint32_t track_slot = 0;
  std::uint32_t clip_slot = 0;
  double start = 0.0;
  double end = 0.0;
  double offset = 0.0;
};

// Launcher state the audio thread publishes, by track slot.
struct LaunchShared {
  static constexpr std::size_t kLanes = 1024;
  static constexpr std::size_t kRing = 4096;

  LaunchShared();

  std::array<std::atomic<std::uint32_t>, kLanes> playing;
  std::array<std::atomic<std::uint32_t>, kLanes> queued;  // 0xFFFFFFFE: a stop is queued
  std::array<std::atomic<float>, kLanes> progress;
  std::array<std::atomic<bool>, kLanes> overridden;
  // The song tick where the lane's clip began its current pass (NaN: none).
  std::array<std::atomic<double>, kLanes> pass_start;
  // The song tick where the lane's queued launch lands (NaN: none known).
  std::array<std::atomic<double>, kLanes> queued_at;
  // The song tick where the lane's follow action is due (NaN: none).
  std::array<std::atomic<double>, kLanes> follow_at;
  std::atomic<bool> active{false};     // the program has launch clips
  std::atomic<bool> recording{false};  // launch recording is on

  // Each end is handed out once: the producer to the core, the consumer to
  // the launcher controller.
  std::optional<rt::Producer<LaunchRecMsg>> take_producer();
  std::optional<rt::Consumer<LaunchRecMsg>> take_consumer();

 private:
  std::mutex mu_;
  std::optional<rt::Producer<LaunchRecMsg>> producer_;
  std::optional<rt::Consumer<LaunchRecMsg>> consumer_;
};

inline constexpr std::uint32_t kNoClip = 0xFFFFFFFFu;
inline constexpr std::uint32_t kStopQueued = 0xFFFFFFFEu;

// One lane of the audio thread's launcher. Ticks are clip or song ticks;
// `last_launch` and `follow_at` are on the launcher clock.
struct LaunchLane {
  static constexpr double kInf = std::numeric_limits<double>::infinity();
  double pos = 0.0;  // ticks played into the current clip, not wrapped
  // The song tick at which `pos` was 0, moved along whenever the song
  // position jumps (loop wraps, locates), so that the clip's iterations land
  // on the very ticks the song plays, with no drift from summing ranges.
  double origin = 0.0;
  double quantum = 0.0;
  double last_launch = -kInf;
  double follow_at = kInf;
  double span_start = 0.0;
  double span_offset = 0.0;
  double next_at = kInf;
  std::uint32_t playing = kNoClip;
  std::uint32_t queued = kNoClip;  // or kStopQueued
  std::uint32_t plays = 0;         // follow decisions since play
  std::uint32_t span_clip = kNoClip;
  std::uint8_t next_kind = 0;  // 0 none, 1 launch or stop, 2 clip end, 3 follow action
  bool start_now = false;      // queued while stopped: starts with play
  bool held = false;
  bool overriding = false;
  bool recording = false;
  bool rejoin = false;
  bool scene_tempo = false;  // the queued launch or stop brings in the scene tempo
};

// The launcher state of the real-time core, sized once.
struct LaunchRt {
  static constexpr std::size_t kLanes = 1024;
  static constexpr std::size_t kMaxRanges = 64;
  static constexpr std::size_t kMaxIterations = 64;

  LaunchRt() : lanes(kLanes) {}

  std::vector<LaunchLane> lanes;
  double clock = 0.0;  // ticks generated while playing; never wraps
  double clock_at_play = 0.0;
  double gen_end = 0.0;
  // A launched scene's tempo while it holds the song (0: none), and the
  // program's own tempo that it stands in for.
  double scene_bpm = 0.0;
  double held_bpm = 0.0;
  double song_bpm = 0.0;
  std::uint32_t play_count = 0;
  std::uint32_t rec_overflow = 0;
  bool generated = false;  // a range was generated since play
  bool armed = false;
  bool pass_open = false;
  bool forced_song = false;
};

// What a follow action does.
struct FollowChoice {
  enum Kind : std::uint8_t { Nothing, Stop, Play };
  Kind kind = Nothing;
  std::uint32_t clip = kNoClip;
};
FollowChoice follow_target(std::span<const std::uint32_t> lane_clips, std::uint32_t current, FollowAction action,
                           std::uint64_t random);

// The SplitMix64 output function and its increment.
inline constexpr std::uint64_t kSplitMixGamma = 0x9E3779B97F4A7C15ull;
constexpr std::uint64_t splitmix_mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The launcher summary of a telemetry frame.
struct LauncherTel {
  std::map<std::string, std::string> playing;  // track id -> clip id
  std::map<std::string, std::string> queued;
  std::map<std::string, float> progress;
  std::vector<std::string> overridden;
  bool recording = false;
};

// What telemetry reports of the launcher; nothing when there is nothing to
// report.
std::optional<LauncherTel> telemetry(const LaunchShared& state, const LaunchNames& names);

// The id of a slot in a name list sorted by slot; none when the slot has no
// name.
const std::string* launcher_name(const std::vector<std::pair<std::uint32_t, std::string>>& names,
                                 std::uint32_t slot);

}  // namespace engine::launcher
