// The arrangement side of a compile pass: pattern notes, playlist clips with
// their automation, the transport, the launcher program, and the hand-over of
// the finished program.

#include <algorithm>
#include <cmath>
#include <compare>
#include <set>

#include <fmt/format.h>

#include "engine/compile/compile.h"
#include "engine/compile/launcher_compile.h"
#include "engine/core/program.h"
#include "engine/core/tempo_map.h"
#include "engine/model/automation.h"
#include "engine/model/time.h"

namespace engine::compile {

namespace {

// Ticks in the total order of doubles, so a sort never meets an
// inconsistent comparison.
bool arrange_tick_before(double a, double b) { return std::strong_order(a, b) < 0; }

// std::clamp passes NaN straight through because its comparisons are all false, so NaN is swapped
// for `if_nan` first. Infinities need no special case: they land on `lo` or `hi`.
float arrange_clamp(double v, double lo, double hi, double if_nan) {
  return static_cast<float>(std::isnan(v) ? if_nan : std::clamp(v, lo, hi));
}

// A MIDI key: rounded half away from zero, within 0..127.
std::uint8_t arrange_key(double k) {
  // The clamp has to come before the cast, since converting a double outside the range of the
  // integer type is undefined. For example 60.5 gives 61, -3 gives 0 and NaN gives 60.
  return static_cast<std::uint8_t>(std::isnan(k) ? 60.0 : std::clamp(std::round(k), 0.0, 127.0));
}

// The lane is the track's slot, or -1 when the track has none.
std::int32_t arrange_lane(std::optional<std::uint32_t> track_slot) {
  return track_slot ? static_cast<std::int32_t>(*track_slot) : -1;
}

template <class Clip>
void arrange_sort_by_start(std::vector<Clip>& clips) {
  // The sort is stable, so clips with the same start keep the order in which the model's clips
  // were walked.
  std::stable_sort(clips.begin(), clips.end(),
                   [](const Clip& a, const Clip& b) { return arrange_tick_before(a.start, b.start); });
}

// An automation clip's program: its points sanitised and in order.
program::AutoClipProg arrange_auto_clip(const model::Clip& clip, double end, const model::Automation& aut,
                                        std::uint64_t target) {
  // Works on a copy: the model is const here, and its saved points stay as they were.
  std::vector<model::AutomationPoint> points = aut.points;
  for (auto& p : points) {
    p.value = std::isnan(p.value) ? 0.0 : std::clamp(p.value, 0.0, 1.0);
    p.tension = std::isnan(p.tension) ? 0.0 : std::clamp(p.tension, -1.0, 1.0);
  }
  automation::sort_points(points);
  program::AutoClipProg a;
  a.points.reserve(points.size());
  for (const auto& p : points) a.points.push_back({p.tick, p.value, p.tension});
  a.start = clip.start;
  a.end = end;
  a.offset = std::max(clip.offset, 0.0);
  a.target = target;
  return a;
}

// The length in ticks of the longest clip, 0 for an empty list. A clip that starts earlier than a
// given tick minus this reach has ended by that tick, which bounds a backward search in a list
// sorted by start. Clips 0..1920 and 960..1200 give 1920.
template <class Clip>
double arrange_reach(const std::vector<Clip>& clips) {
  double reach = 0;
  for (const Clip& c : clips) reach = std::max(reach, c.end - c.start);
  return reach;
}

}  // namespace

// Whether a playlist clip plays: a usable span, not muted, on a track that
// plays; `end` is its end tick.
bool clip_plays(const model::Model& m, const model::Clip& clip, bool any_solo, double& end) {
  // Set before any return, because `arrange` also uses the end of clips that don't play.
  end = clip.start + clip.length;
  // Written as negated comparisons so that a NaN length or start is refused too; `length < 1`
  // would let it through.
  if (!(clip.length >= 1) || !(clip.start >= 0) || !std::isfinite(end)) return false;
  if (clip.mute) return false;
  auto track = m.tracks.find(clip.track_id);
  // Mute wins over solo on the same track. A clip whose track isn't in the model plays only while
  // no track is soloed.
  return track != m.tracks.end() ? !track->second.mute && (!any_solo || track->second.solo) : !any_solo;
}

// A soloed track counts even when it is muted, so soloing one muted track leaves no playlist clip
// playing.
bool any_track_solo(const model::Model& m) {
  return std::any_of(m.tracks.begin(), m.tracks.end(), [](const auto& t) { return t.second.solo; });
}

double program_bpm(double bpm) { return std::isfinite(bpm) ? std::clamp(bpm, 10.0, 999.0) : 140.0; }

// Puts each pattern at the index of its slot in `prog.patterns`, with its notes from all channels
// merged into one sorted list. It must run before `arrange`, which looks patterns up by slot and
// takes the ones without a slot as missing.
void Session::pattern_step(const model::Model& m, program::Program& prog) {
  const auto& sig = m.transport.time_sig;
  for (const auto& [id, pattern] : m.patterns) {
    auto slot = pattern_slots.alloc(id);
    if (!slot) continue;
    program::PatternProg pp;
    pp.length = time::pattern_length(pattern, sig.num, sig.den);
    // Starts at one tick, the shortest length a note can get below, so a pattern without notes has
    // a usable value too.
    pp.longest_note = 1.0;
    std::size_t count = 0;
    // Counts skipped notes as well, so the reserve may be a little large but the list never has to
    // grow.
    for (const auto& [channel_id, notes] : pattern.notes) count += notes.size();
    pp.notes.reserve(count);
    for (const auto& [channel_id, notes] : pattern.notes) {
      // A channel new in this build takes its slot here; the channel pass keeps it.
      auto channel = channel_slots.get(channel_id);
      if (!channel && m.channels.contains(channel_id)) channel = channel_slots.alloc(channel_id);
      // Notes for a channel that has no slot and isn't in the model are dropped without a warning.
      if (!channel) continue;
      for (const model::Note& n : notes) {
        if (!(n.tick >= 0) || n.mute) continue;
        // An infinite duration survives this line and is caught by the finite check that follows.
        const double length = std::isnan(n.dur) ? 1.0 : std::max(n.dur, 1.0);
        // A note that would end past the largest tick could never be released.
        if (!std::isfinite(n.tick + length)) continue;
        program::NoteProg note;
        note.tick = n.tick;
        note.length = length;
        note.channel = *channel;
        note.velocity = arrange_clamp(n.vel, 0, 1, 0);
        note.pan = arrange_clamp(n.pan, -1, 1, 0);
        note.release = arrange_clamp(n.release, 0, 1, 0.5);
        note.fine = arrange_clamp(n.fine, -100, 100, 0);
        note.mod_x = arrange_clamp(n.mod_x, 0, 1, 0.5);
        note.mod_y = arrange_clamp(n.mod_y, 0, 1, 0.5);
        note.key = arrange_key(n.key);
        note.slide = n.slide;
        pp.notes.push_back(note);
        pp.longest_note = std::max(pp.longest_note, length);
      }
    }
    std::stable_sort(pp.notes.begin(), pp.notes.end(), [](const program::NoteProg& a, const program::NoteProg& b) {
      // Ties on the tick are broken by channel slot, then key; notes equal in all three keep their
      // model order. The total order on doubles keeps the comparison consistent.
      if (auto c = std::strong_order(a.tick, b.tick); c != 0) return c < 0;
      if (a.channel != b.channel) return a.channel < b.channel;
      return a.key < b.key;
    });
    // Slots come in no particular order, so the list grows to the highest one met. Indexes without
    // a pattern hold a default-made program.
    if (prog.patterns.size() <= *slot) prog.patterns.resize(*slot + 1);
    prog.patterns[*slot] = std::move(pp);
  }
}

// Builds a program holding just the base tempo, the clips that automate it and the clock made from
// them. It applies the same tempo clamp, clip test and point clean-up as `arrange`, so that both
// read the same tempo curve.
program::Program Session::tempo_program(const model::Model& m) const {
  program::Program prog;
  prog.bpm = program_bpm(m.transport.bpm);
  const bool any_solo = any_track_solo(m);
  // All clips kept here automate the tempo, so they share the one target made for the first that
  // resolves.
  std::optional<std::uint64_t> position;
  for (const auto& [id, clip] : m.clips) {
    double end = 0;
    if (clip.kind != "automation" || !clip_plays(m, clip, any_solo, end) || !clip.automation_id) continue;
    auto lane = m.automations.find(*clip.automation_id);
    if (lane == m.automations.end() || !lane->second.target) continue;
    auto ref = params::parse_param_ref(*lane->second.target);
    const auto* transport = ref ? std::get_if<params::TransportParam>(&*ref) : nullptr;
    if (!transport || transport->which != params::TransportWhich::Bpm) continue;
    if (!position) {
      // No insert positions are passed, as this program has no inserts.
      auto target = resolve_target(m, *lane->second.target, prog, {});
      if (!target) continue;
      position = prog.targets.size();
      prog.targets.push_back(std::move(*target));
    }
    prog.auto_clips.push_back(arrange_auto_clip(clip, end, lane->second, *position));
  }
  // The clips are put in start order before the clock is built from them.
  arrange_sort_by_start(prog.auto_clips);
  core::build_clock(prog);
  return prog;
}

// Fills in the transport, clips, automation targets and launcher program. It reads the pattern and
// channel slots, `prog.inserts` and `clip_samples_`, so the steps that fill those must have run
// for this build.
void Session::arrange(const model::Model& m, program::Program& prog) {
  const model::Transport& tr = m.transport;
  prog.bpm = program_bpm(tr.bpm);
  prog.swing = std::isnan(tr.swing) ? 0.0 : std::clamp(tr.swing, 0.0, 1.0);
  prog.time_sig_num = tr.time_sig.num;
  prog.time_sig_den = tr.time_sig.den;
  prog.loop_start = tr.loop.start;
  prog.loop_end = tr.loop.end;
  prog.loop_enabled = tr.loop.enabled;
  prog.master_volume = arrange_clamp(tr.master_volume, 0, 4, 0);
  // Stays kNone when no pattern is active or the active one has no slot.
  prog.pattern_slot = program::kNone;
  if (tr.active_pattern_id)
    if (auto slot = pattern_slots.get(*tr.active_pattern_id)) prog.pattern_slot = *slot;
  prog.song_mode = tr.mode == "song";
  prog.metronome = tr.metronome;

  // Has to precede the clip loop, which reads each clip's lane from `launcher->tracks`.
  for (auto& [key, message] : launcher->alloc_tracks(m)) warn_once(key, message);

  // Clips, with this build's automation targets.
  InsertPositions insert_pos(insert_slots.capacity(), kNoPosition);
  // Turns the insert list round, from slot to position. Inserts with slots 3 and 0 give
  // insert_pos[3] = 0 and insert_pos[0] = 1; other slots keep kNoPosition.
  for (std::size_t i = 0; i < prog.inserts.size(); ++i)
    if (prog.inserts[i].slot < insert_pos.size()) insert_pos[prog.inserts[i].slot] = i;
  std::unordered_map<std::string, std::uint64_t> targets;
  const bool any_solo = any_track_solo(m);
  double song_end = 0;
  for (const auto& [id, clip] : m.clips) {
    double end = 0;
    const bool plays = clip_plays(m, clip, any_solo, end);
    // An end past the largest tick would reach the audio thread as infinity.
    if (!(clip.length >= 1) || !(clip.start >= 0) || !std::isfinite(end)) continue;
    song_end = std::max(song_end, end);  // a muted clip still counts
    if (!plays) continue;
    const double offset = std::max(clip.offset, 0.0);
    const std::int32_t lane = arrange_lane(launcher->tracks.get(clip.track_id));

    if (clip.kind == "pattern") {
      auto slot = clip.pattern_id ? pattern_slots.get(*clip.pattern_id) : std::nullopt;
      if (!slot) {
        warn_once(fmt::format("clip-pat:{}", id), fmt::format("Clip {} references a missing pattern", id));
        continue;
      }
      prog.pattern_clips.push_back({clip.start, end, offset, *slot, lane});
    } else if (clip.kind == "audio") {
      if (!clip.channel_id) continue;
      auto ch = m.channels.find(*clip.channel_id);
      auto slot = channel_slots.get(*clip.channel_id);
      if (ch == m.channels.end() || !slot) {
        warn_once(fmt::format("clip-ch:{}", id), fmt::format("Audio clip {} references a missing channel", id));
        continue;
      }
      program::AudioClipProg a;
      a.start = clip.start;
      a.end = end;
      a.offset = offset;
      a.fade_in = std::max(clip.fade_in.value_or(0.0), 0.0);
      a.fade_out = std::max(clip.fade_out.value_or(0.0), 0.0);
      a.channel = *slot;
      // A clip without a gain, or with NaN, plays at 1.
      a.gain = clip.gain ? arrange_clamp(*clip.gain, 0, 4, 1) : 1.0f;
      a.lane = lane;
      a.key = arrange_key(ch->second.root_key);
      // A clip with no entry keeps the default sample fields and plays the channel's own sample.
      if (auto own = clip_samples_.find(id); own != clip_samples_.end()) {
        a.sample = own->second.index;
        a.sample_from = own->second.from;
      }
      prog.audio_clips.push_back(a);
    } else if (clip.kind == "automation") {
      auto lane_it = clip.automation_id ? m.automations.find(*clip.automation_id) : m.automations.end();
      if (lane_it == m.automations.end()) {
        warn_once(fmt::format("clip-aut:{}", id), fmt::format("Clip {} references a missing automation", id));
        continue;
      }
      const model::Automation& aut = lane_it->second;
      if (!aut.target) continue;
      std::uint64_t position = 0;
      // Clips whose lanes name the same target text share one entry in `prog.targets`, so each
      // text is resolved once.
      if (auto known = targets.find(*aut.target); known != targets.end()) {
        position = known->second;
      } else if (auto body = resolve_target(m, *aut.target, prog, insert_pos)) {
        // Records where the same text stood in the previous build's target list, as positions can
        // shift between builds.
        if (auto prev = targets_.find(*aut.target); prev != targets_.end()) body->previous = prev->second;
        position = prog.targets.size();
        prog.targets.push_back(std::move(*body));
        targets.emplace(*aut.target, position);
      } else {
        // Not entered: a later clip with this text tries again, silently.
        warn_once(fmt::format("target:{}", *aut.target),
                  fmt::format("Automation target '{}' not found; ignored", *aut.target));
        continue;
      }
      prog.auto_clips.push_back(arrange_auto_clip(clip, end, aut, position));
    } else {
      warn_once(fmt::format("clip-kind:{}", clip.kind), fmt::format("Unknown clip kind '{}'", clip.kind));
    }
  }
  arrange_sort_by_start(prog.pattern_clips);
  arrange_sort_by_start(prog.audio_clips);
  arrange_sort_by_start(prog.auto_clips);
  // An effect's choices (a switch, a mode) take a few steps at most between
  // two points, however the curve runs.
  for (std::size_t i = 0; i < prog.targets.size(); ++i) {
    // Runs after the sort, since `value_changes` reads the program's automation clips in place.
    const program::AutoTarget& t = prog.targets[i];
    if ((t.kind == program::AutoKind::EffectParam || t.kind == program::AutoKind::RackEffect) && t.spec.options &&
        t.spec.step && *t.spec.step > 0.0f)
      prog.targets[i].changes = value_changes(prog, i);
  }

  prog.pattern_clip_reach = arrange_reach(prog.pattern_clips);
  prog.audio_clip_reach = arrange_reach(prog.audio_clips);
  const double num = tr.time_sig.num, den = tr.time_sig.den;
  const double beats = std::isfinite(num) && num >= 1 ? std::round(num) : 4.0;
  const double beat = std::isfinite(den) && den >= 1 ? time::kTicksPerWhole / std::round(den) : 960.0;
  const double bar = beats * beat;
  // Rounds the song up to whole bars, with one bar as the minimum. With the fallback meter of 4
  // beats of 960 ticks a bar is 3840, so a song end of 5000 gives 7680 and an empty song 3840.
  const double length = std::max(bar, bar * std::ceil(song_end / bar));
  // An end within a bar of the largest double cannot round up.
  prog.song_length = std::isfinite(length) ? length : song_end;

  // Replaced only now, because the clip loop still needed the previous build's positions.
  targets_ = std::move(targets);

  auto lookup_pattern = [&](const std::string& pattern_id) { return pattern_slots.get(pattern_id); };
  auto lookup_channel = [&](const std::string& channel_id) -> std::optional<std::pair<std::uint32_t, std::uint8_t>> {
    auto ch = m.channels.find(channel_id);
    auto slot = channel_slots.get(channel_id);
    if (ch == m.channels.end() || !slot) return std::nullopt;
    return std::pair{*slot, arrange_key(ch->second.root_key)};
  };
  auto [launch, warnings] = launcher->compile(m, lookup_pattern, lookup_channel);
  prog.launcher = std::move(launch);
  for (auto& [key, message] : warnings) warn_once(key, message);
}

void Session::finish_pass(const model::Model& m) {
  names.inserts = insert_slots.entries();
  names.channels = channel_slots.entries();
  names.patterns = pattern_slots.entries();
  names.launch.tracks = launcher->tracks.entries();
  names.launch.clips = launcher->clips.entries();
  names.effects = effect_slots.entries();
  // A slot may still be held by an id that has left the model; such ids are kept out of the names
  // telemetry reads.
  std::erase_if(names.inserts, [&](const auto& e) { return !m.inserts.contains(e.second); });
  std::erase_if(names.channels, [&](const auto& e) { return !m.channels.contains(e.second); });
  // From here the slots given up during this build may be handed out again.
  for (SlotAlloc* a : {&channel_slots, &insert_slots, &effect_slots, &pattern_slots}) a->end_pass();
  ++names_pass;
}

}  // namespace engine::compile
