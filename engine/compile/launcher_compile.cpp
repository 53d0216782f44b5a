/*
 * Turns the model's playlist tracks, scenes and launch clips into tables linked by slot and
 * position, and returns a keyed warning for what it has to leave out. alloc_tracks hands out the
 * track slots; compile only looks them up, so it must run after alloc_tracks in the same build.
 * Inside compile, scenes and lanes come before clips, because a clip needs its track's slot and
 * its scene's index to claim a cell. The slot tables outlive a build, and compile closes the pass
 * on them once the clips are done.
 */
#include "engine/compile/launcher_compile.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "engine/model/model.h"

namespace engine::launcher {

namespace {

// Marks an empty entry in lane_of, clip_index and lane_index, so test for it before using an entry
// as a position.
constexpr std::uint32_t kNone = 0xFFFFFFFFu;

std::string cap_message(std::string_view text, std::uint32_t cap) {
  return fmt::format(fmt::runtime(text), cap);
}

}  // namespace

double bar_ticks(double numerator, double denominator) {
  // A whole note is 3840 ticks, so 6/8 gives 3840 / 8 = 480 per beat and 6 * 480 = 2880 per bar.
  // The range test comes before rounding: 0.9 falls back to a quarter note instead of rounding up
  // to 1.
  const double beat = std::isfinite(denominator) && denominator >= 1.0 ? 3840.0 / std::round(denominator) : 960.0;
  const double beats = std::isfinite(numerator) && numerator >= 1.0 ? std::round(numerator) : 4.0;
  return beats * beat;
}

std::optional<double> quant_ticks(std::string_view text, double numerator, double denominator) {
  if (text == "none") return 0.0;
  if (text == "1/16") return 240.0;
  if (text == "1/8") return 480.0;
  if (text == "1/4") return 960.0;
  if (text == "1/2") return 1920.0;
  const double bar = bar_ticks(numerator, denominator);
  if (text == "1bar") return bar;
  if (text == "2bars") return 2 * bar;
  if (text == "4bars") return 4 * bar;
  if (text == "8bars") return 8 * bar;
  return std::nullopt;
}

FollowAction parse_follow(std::string_view text) {
  static constexpr std::pair<std::string_view, FollowAction> kNames[] = {
      {"stop", FollowAction::Stop},   {"again", FollowAction::Again}, {"next", FollowAction::Next},
      {"previous", FollowAction::Previous}, {"first", FollowAction::First}, {"last", FollowAction::Last},
      {"any", FollowAction::Any},     {"other", FollowAction::Other}};
  for (const auto& [name, action] : kNames)
    if (name == text) return action;
  return FollowAction::None;
}

std::uint64_t clip_seed(std::string_view id) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  // Reading bytes as unsigned matters: a signed char of 0xE9 would sign-extend and flip the upper
  // bits of h too, giving another seed.
  for (unsigned char c : id) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

std::vector<Warning> LauncherCompiler::alloc_tracks(const model::Model& m) {
  std::vector<Warning> out;
  // Tracks gone from the model lose their slots first, but by the slot rules those are not
  // reusable until compile ends the pass.
  tracks.release_missing_keys(m.tracks);
  for (const auto& [id, track] : m.tracks)
    if (!tracks.alloc(id))
      out.emplace_back("launch-track-cap",
                       cap_message("More than {} playlist tracks: the clip launcher ignores the rest", tracks.capacity()));
  return out;
}

std::pair<LauncherProg, std::vector<Warning>> LauncherCompiler::compile(const model::Model& m,
                                                                        const PatternSlot& pattern,
                                                                        const ChannelSlot& channel) {
  LauncherProg prog;
  std::vector<Warning> warn;
  const double num = m.transport.time_sig.num, den = m.transport.time_sig.den;
  const double bar = bar_ticks(num, den);
  // An unknown text falls back to one bar, while "none" keeps its 0.
  prog.quantize = quant_ticks(m.session.quantize, num, den).value_or(bar);

  // Scenes in session order; a repeated id keeps its first place, but every
  // entry counts towards the index.
  std::unordered_set<std::string_view> ordered;
  ordered.reserve(m.session.scene_order.size());
  for (const auto& id : m.session.scene_order)
    if (m.scenes.contains(id)) ordered.insert(id);
  scenes.release_missing_keys(ordered);
  std::unordered_map<std::string_view, std::uint32_t> scene_index;
  scene_index.reserve(ordered.size());
  std::uint32_t index = 0;
  for (const auto& id : m.session.scene_order) {
    // The index also advances past skipped entries: for A, missing, A, B the scenes A and B get 0
    // and 3.
    const std::uint32_t at = index++;
    if (!m.scenes.contains(id) || scene_index.contains(id)) continue;
    auto slot = scenes.alloc(id);
    if (!slot) {
      warn.emplace_back("launch-scene-cap",
                        cap_message("More than {} scenes: the clip launcher ignores the rest", scenes.capacity()));
      continue;
    }
    // A scene refused a slot is not entered here, so its clips are later reported as being in a
    // missing scene.
    scene_index.emplace(id, at);
    const std::optional<double>& tempo = m.scenes.at(id).tempo;
    const bool has_tempo = tempo && std::isfinite(*tempo) && *tempo > 0.0;
    // 0 stands for no tempo; a usable one is clamped to at least 10, so the two can't be confused.
    prog.scenes.push_back(SceneProg{*slot, at, has_tempo ? std::clamp(*tempo, 10.0, 999.0) : 0.0});
  }

  const bool any_solo = std::any_of(m.tracks.begin(), m.tracks.end(), [](const auto& t) { return t.second.solo; });
  std::vector<std::uint32_t> lane_of(tracks.capacity(), kNone);  // track slot to lane position
  for (const auto& [id, track] : m.tracks) {
    auto slot = tracks.get(id);
    if (!slot) continue;
    lane_of[*slot] = static_cast<std::uint32_t>(prog.lanes.size());
    // Mute wins over solo: a track that is both muted and soloed still gets true.
    prog.lanes.push_back(LaneProg{{}, *slot, track.mute || (any_solo && !track.solo)});
  }

  std::unordered_map<std::uint64_t, std::string_view> cells;  // (track slot, scene index) to the clip there
  cells.reserve(m.launch_clips.size());
  // The clips this build plays. An ignored one keeps no slot, so "launch"
  // refuses it whatever an earlier build or an earlier song held.
  std::unordered_set<std::string_view> compiled;
  compiled.reserve(m.launch_clips.size());
  for (const auto& [id, clip] : m.launch_clips) {
    auto track_slot = tracks.get(clip.track_id);
    if (!track_slot) {
      warn.emplace_back("launch-track:" + id, fmt::format("Launch clip {} is on a missing track; ignored", id));
      continue;
    }
    auto scene = scene_index.find(clip.scene_id);
    if (scene == scene_index.end()) {
      warn.emplace_back("launch-scene:" + id, fmt::format("Launch clip {} is in a missing scene; ignored", id));
      continue;
    }
    // Widening before the shift keeps the track slot in the upper half: slot 3, scene 5 gives 3 *
    // 2^32 + 5. A 32-bit value shifted by 32 would be undefined.
    const std::uint64_t cell = std::uint64_t{*track_slot} << 32 | scene->second;
    if (auto taken = cells.find(cell); taken != cells.end()) {
      warn.emplace_back("launch-dup:" + id,
                        fmt::format("Launch clips {} and {} share one slot; {} is ignored", taken->second, id, id));
      continue;
    }
    LaunchClipProg c;
    if (clip.kind == "audio") {
      auto ch = clip.channel_id ? channel(*clip.channel_id) : std::nullopt;
      if (!ch) {
        warn.emplace_back("launch-ch:" + id,
                          fmt::format("Launch clip {} references a missing audio channel; ignored", id));
        continue;
      }
      c.channel_slot = ch->first;
      c.root = ch->second;
    } else {
      auto pat = clip.pattern_id ? pattern(*clip.pattern_id) : std::nullopt;
      if (!pat) {
        warn.emplace_back("launch-pat:" + id, fmt::format("Launch clip {} references a missing pattern; ignored", id));
        continue;
      }
      c.pattern_slot = *pat;
      c.root = 60;
    }
    auto slot = clips.alloc(id);
    if (!slot) {
      warn.emplace_back("launch-clip-cap", cap_message("More than {} launch clips: the rest are ignored", clips.capacity()));
      continue;
    }
    c.slot = *slot;
    c.track_slot = *track_slot;
    c.scene_index = scene->second;
    c.quantize = prog.quantize;
    if (clip.quantize)
      if (auto q = quant_ticks(*clip.quantize, num, den)) c.quantize = *q;
    if (clip.follow) {
      c.action = parse_follow(clip.follow->action);
      c.other = static_cast<std::uint8_t>(parse_follow(clip.follow->other_action));
      const double chance = clip.follow->chance;
      c.chance = std::isfinite(chance) ? std::clamp(chance, 0.0, 1.0) : 1.0;
      const double after = clip.follow->after_bars;
      // Bars become ticks: 2 bars in 4/4 are 2 * 3840 = 7680. Zero, negative or non-finite counts
      // as one bar.
      c.after = std::isfinite(after) && after > 0.0 ? after * bar : bar;
    } else {
      c.other = kNoFollowRule;
    }
    const double gain = clip.gain.value_or(1.0);
    // NaN has to be caught first because std::clamp would let it through; positive infinity ends
    // up at 4.
    c.gain = static_cast<float>(std::isnan(gain) ? 1.0 : std::clamp(gain, 0.0, 4.0));
    const std::string& mode = clip.launch_mode;
    c.mode = mode == "gate" ? 1 : mode == "toggle" ? 2 : mode == "repeat" ? 3 : 0;
    c.looped = clip.loop;
    c.length = std::isnan(clip.length) ? 1.0 : std::max(clip.length, 1.0);
    c.offset = std::isnan(clip.offset) ? 0.0 : std::max(clip.offset, 0.0);
    c.seed = clip_seed(id);

    // Grows on demand: if slot 5 comes first, entries 0 to 4 are kNone.
    if (prog.clip_index.size() <= *slot) prog.clip_index.resize(*slot + 1, kNone);
    prog.clip_index[*slot] = static_cast<std::uint32_t>(prog.clips.size());
    prog.clips.push_back(c);
    // The cell is claimed this late so that a clip dropped for a missing channel or pattern leaves
    // it free for another.
    cells.emplace(cell, id);
    compiled.insert(id);
    if (*track_slot < lane_of.size() && lane_of[*track_slot] != kNone) prog.lanes[lane_of[*track_slot]].clips.push_back(*slot);
  }

  clips.release_missing_keys(compiled);

  // Lanes hold slots, so the sort goes through clip_index to reach the scene index. Cells are
  // unique, so two clips in one lane never tie.
  for (auto& lane : prog.lanes)
    std::stable_sort(lane.clips.begin(), lane.clips.end(), [&](std::uint32_t a, std::uint32_t b) {
      return prog.clips[prog.clip_index[a]].scene_index < prog.clips[prog.clip_index[b]].scene_index;
    });
  if (!prog.lanes.empty()) {
    std::uint32_t top = 0;
    for (const auto& lane : prog.lanes) top = std::max(top, lane.track_slot);
    // Lanes on slots 0 and 4 give five entries, with 1 to 3 left as kNone.
    prog.lane_index.assign(top + 1, kNone);
    for (std::size_t i = 0; i < prog.lanes.size(); ++i)
      prog.lane_index[prog.lanes[i].track_slot] = static_cast<std::uint32_t>(i);
  }
  for (IdSlots* a : {&tracks, &scenes, &clips}) a->end_pass();
  return {std::move(prog), std::move(warn)};
}

}  // namespace engine::launcher
