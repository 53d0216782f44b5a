// What sample-playing channels play: multisample sets, time-stretched clip
// variants with their background jobs, and slice sets.

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <map>
#include <numeric>
#include <set>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "dsp/device.h"
#include "dsp/instruments/audioclip.h"
#include "dsp/instruments/multisampler/set.h"
#include "dsp/instruments/slicer.h"
#include "dsp/sample_data.h"
#include "engine/compile/compile.h"
#include "engine/compile/launcher_compile.h"
#include "engine/core/tempo_map.h"
#include "engine/media/samples.h"
#include "engine/media/warp.h"
#include "engine/model/model_ext.h"

namespace engine::compile {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxSlices = 128;
// Audio a clip's own copy holds before and after what the clip plays, in
// seconds: more than the stretch reads around any frame.
constexpr double kCopyMargin = 0.5;
// Past that, a copy holds this many seconds more, however short its clip:
// a clip lengthened while it plays plays on from the copy it has while its
// longer one is made.
constexpr double kMostLead = 8.0;
// A channel's launched clips under moving tempo automation: copies for at
// most this many seconds of audio.
constexpr double kLaunchCopySeconds = 240.0;
// Copies a launched clip holds under moving tempo, made while it plays: the
// pass that plays, the two after it and the one before (its release rings
// on past its end), by how near they are.
constexpr std::array<double, 4> kPassesHeld{0.0, 1.0, 2.0, -1.0};
// A launched clip that may start anywhere (no quantum) under a ramp: copies
// at most this ratio of tempo apart (each plays within half of it, a beat
// within 1 % of its place), as many as fit in this many seconds of audio.
constexpr double kRampStep = 1.02;
constexpr std::size_t kMaxRampCopies = 40;
constexpr double kRampCopySeconds = 240.0;

// The tempo the program plays at.
double variant_bpm(double bpm) { return std::isfinite(bpm) ? std::clamp(bpm, 10.0, 999.0) : 140.0; }

// The ticks on which a launched clip's passes can start: the greatest
// common step of its quantum, its length and the bar, in whole ticks (0:
// anywhere).
double launch_grid(std::initializer_list<double> steps) {
  long long g = 0;
  for (double step : steps) {
    if (!(step >= 1.0) || std::fabs(step - std::round(step)) > 1e-6) return 0.0;
    g = std::gcd(g, std::llround(step));
  }
  return static_cast<double>(g);
}

// A launched clip's quantum in ticks, its own or the session's (0: none).
double launch_quantum(const model::Model& m, const model_ext::LaunchClip& lc) {
  const double num = m.transport.time_sig.num, den = m.transport.time_sig.den;
  const double session_q = launcher::quant_ticks(m.session.quantize, num, den).value_or(launcher::bar_ticks(num, den));
  return lc.quantize ? launcher::quant_ticks(*lc.quantize, num, den).value_or(session_q) : session_q;
}

// The grid of a launched clip's passes, by its quantum or the session's.
double launch_grid_of(const model::Model& m, const model_ext::LaunchClip& lc) {
  const double bar = launcher::bar_ticks(m.transport.time_sig.num, m.transport.time_sig.den);
  return launch_grid({launch_quantum(m, lc), std::max(lc.length, 1.0), bar});
}

// An audio-clip parameter as the channel sets it, within its range.
double audioclip_param(const std::vector<dsp::ParamSpec>& specs, const std::vector<float>& values,
                       std::string_view id) {
  static const std::vector<dsp::ParamSpec> own = dsp::instruments::audioclip::param_specs();
  auto mine = std::find_if(own.begin(), own.end(), [&](const dsp::ParamSpec& p) { return p.id == id; });
  auto at = std::find_if(specs.begin(), specs.end(), [&](const dsp::ParamSpec& p) { return p.id == id; });
  const auto index = static_cast<std::size_t>(at - specs.begin());
  float v = mine != own.end() ? mine->default_value : 0.0f;
  if (at != specs.end()) v = index < values.size() && std::isfinite(values[index]) ? values[index] : at->default_value;
  return mine != own.end() ? static_cast<double>(dsp::clamp_to_spec(*mine, v)) : static_cast<double>(v);
}

// Ticks where a clip's copy needs a warp marker to follow the song's tempo
// from `from` to `to`: every bend or step of the tempo, and within a curve
// or ramp a marker at least every sixteenth (fewer on a very long span, so
// the markers stay within what a warp map holds).
std::vector<double> tempo_knot_ticks(const program::Program& tp, double from, double to) {
  std::vector<double> out;
  double step = 240.0;
  for (int tries = 0; tries < 8; ++tries, step *= 2.0) {
    out.clear();
    double x = from;
    for (int pieces = 0; x < to && pieces < 4096; ++pieces) {
      double y = core::next_tempo_break(tp, x, to);
      if (!(y > x)) y = to;
      out.push_back(x);
      if (!core::tempo_steady(tp, x, y)) {
        const auto n = static_cast<std::size_t>(std::ceil((y - x) / step));
        for (std::size_t k = 1; k < n; ++k) out.push_back(x + (y - x) * static_cast<double>(k) / static_cast<double>(n));
      }
      x = y;
    }
    out.push_back(to);
    if (out.size() <= 1800) break;
  }
  return out;
}

// The tempos other than the project's own `tempo` at which the launcher may
// play channel `id`'s launched clips: each scene's, and each the tempo
// automation holds for a while. `ramp` gets the lowest and highest tempo the
// automation passes through while it moves (none: {0, 0}); `left_out` the
// scenes, and the number of the automation's tempos, that got no copy.
std::vector<double> launch_tempos(const model::Model& m, const program::Program& tp, const std::string& id,
                                  double tempo, std::pair<double, double>& ramp,
                                  std::pair<std::vector<std::string>, std::size_t>& left_out) {
  // Each tempo is a copy of the file: enough for a scene per tempo in any
  // set a hand makes, not one per step of a drawn curve.
  constexpr std::size_t kMaxTempos = 64;
  std::vector<double> out;
  left_out = {};
  ramp = {0.0, 0.0};
  auto widen = [&](double bpm) {
    if (!std::isfinite(bpm) || !(bpm > 0.0)) return;
    bpm = std::clamp(bpm, 10.0, 999.0);
    ramp = ramp.first > 0.0 ? std::pair{std::min(ramp.first, bpm), std::max(ramp.second, bpm)} : std::pair{bpm, bpm};
  };
  const bool launched = std::any_of(m.launch_clips.begin(), m.launch_clips.end(), [&](const auto& c) {
    return c.second.kind == "audio" && c.second.channel_id == id;
  });
  if (!launched) return out;
  auto add = [&](double bpm) {
    if (!std::isfinite(bpm) || !(bpm > 0.0)) return true;
    bpm = std::clamp(bpm, 10.0, 999.0);
    if (bpm == tempo || std::find(out.begin(), out.end(), bpm) != out.end()) return true;
    if (out.size() == kMaxTempos) return false;
    out.push_back(bpm);
    return true;
  };
  for (const auto& [scene_id, scene] : m.scenes)
    if (scene.tempo && !add(*scene.tempo)) left_out.first.push_back(scene_id);
  if (core::tempo_automated(tp)) {
    double end = 0.0;
    for (const auto& clip : tp.auto_clips) end = std::max(end, clip.end);
    double x = 0.0;
    for (int pieces = 0; x < end && pieces < 4096; ++pieces) {
      double y = core::next_tempo_break(tp, x, end);
      if (!(y > x)) y = end;
      if (core::tempo_steady(tp, x, y)) {
        left_out.second += !add(core::tempo_at(tp, x));
      } else {
        // A curve may bow past its ends: read it at a few points between.
        for (int k = 0; k <= 8; ++k) widen(core::tempo_at(tp, x + (y - x) * k / 8.0 - (k == 8 ? 1e-6 : 0.0)));
      }
      x = y;
    }
    left_out.second += !add(core::tempo_at(tp, end));
  }
  return out;
}

// Whether the tempo stays `bpm` from `from` to `to`.
bool tempo_holds(const program::Program& tp, double from, double to, double bpm) {
  double x = from;
  for (int pieces = 0; x < to; ++pieces) {
    double y = pieces < 4096 ? core::next_tempo_break(tp, x, to) : to;
    if (!(y > x)) y = to;
    if (!core::tempo_steady(tp, x, y) || core::tempo_at(tp, x) != bpm) return false;
    x = y;
  }
  return true;
}

// The audio clips of a channel that play, by start, and how they follow
// one another.
struct ChannelClips {
  std::multimap<double, const model::Clip*> by_start;
  std::map<const model::Clip*, std::string> ids;
  bool launched = false;  // a launcher clip loops it

  // The clip `clip`'s voice goes on into, if any: one that starts where it
  // ends and carries on in the file where it stops, on its track or else on
  // another of the channel, as the core hands the voice on.
  const model::Clip* next_of(const model::Clip& clip) const {
    const double end = clip.start + clip.length, offset = std::max(clip.offset, 0.0) + clip.length;
    const model::Clip* other = nullptr;
    for (auto [it, stop] = by_start.equal_range(end); it != stop; ++it)
      if (std::max(it->second->offset, 0.0) == offset) {
        if (it->second->track_id == clip.track_id) return it->second;
        if (!other) other = it->second;
      }
    return other;
  }
  // The last of the clips `clip`'s voice goes on into.
  const model::Clip& last_of(const model::Clip& clip) const {
    const model::Clip* at = &clip;
    for (std::size_t hops = 0; hops < by_start.size(); ++hops) {
      const model::Clip* next = next_of(*at);
      if (!next) break;
      at = next;
    }
    return *at;
  }
  // Whether the file starts again where `clip` and the clips it goes on
  // into stop at its end: a loop repeated as clips. `first` and `last` are
  // the clip beats where the file begins and ends.
  bool loops_on(const model::Clip& clip, double first, double last) const {
    const model::Clip& end = last_of(clip);
    const double stop = end.start + end.length;
    if (!(std::fabs(end.start - std::max(end.offset, 0.0) + last * 960.0 - stop) <= 1.0)) return false;
    for (auto [it, to] = by_start.equal_range(stop); it != to; ++it)
      if (it->second->track_id == end.track_id && std::fabs(std::max(it->second->offset, 0.0) - first * 960.0) <= 1.0)
        return true;
    return false;
  }
};

ChannelClips channel_clips(const model::Model& m, const std::string& id) {
  ChannelClips out;
  const bool any_solo = any_track_solo(m);
  for (const auto& [clip_id, clip] : m.clips) {
    double end = 0;
    if (clip.kind == "audio" && clip.channel_id == id && clip_plays(m, clip, any_solo, end)) {
      out.by_start.emplace(clip.start, &clip);
      out.ids.emplace(&clip, clip_id);
    }
  }
  out.launched = std::any_of(m.launch_clips.begin(), m.launch_clips.end(), [&](const auto& c) {
    return c.second.kind == "audio" && c.second.channel_id == id && c.second.loop;
  });
  return out;
}

// A channel's copy as a map of source seconds to seconds at `tempo`, which
// are the clip's beats at that tempo.
std::vector<stretch::WarpPoint> copy_knots(const std::optional<variants::VariantKey>& own) {
  const double ratio = own ? static_cast<double>(own->ratio) / 1e9 : 1.0;
  return own && own->warp ? own->warp->knots(ratio, 1.0) : std::vector<stretch::WarpPoint>{{0.0, 0.0}, {1.0, ratio}};
}

// Whether the channel's own copy goes unplayed: every clip of it that
// plays has a copy of its own (`has_copy` by clip id) and no launcher clip
// plays it.
template <class HasCopy>
bool own_copy_unplayed(const model::Model& m, const std::string& id, HasCopy has_copy) {
  const ChannelClips clips = channel_clips(m, id);
  if (clips.ids.empty()) return false;
  for (const auto& [clip_id, clip] : m.launch_clips)
    if (clip.kind == "audio" && clip.channel_id == id) return false;
  return std::all_of(clips.ids.begin(), clips.ids.end(), [&](const auto& c) { return has_copy(c.second); });
}

}  // namespace

std::optional<variants::VariantKey> Session::channel_copy(const model::Model& m, const std::string& id,
                                                          const std::string& type,
                                                          const std::vector<dsp::ParamSpec>& specs,
                                                          const std::vector<float>& values, double tempo,
                                                          const fs::path& path, const model_ext::WarpMap* warp,
                                                          const dsp::SampleData& source) {
  auto key = clip_variant(id, type, specs, values, tempo, path, warp);
  if (!key || !(source.sample_rate > 0.0)) return key;
  // Made as the loop it plays as only where some clip plays it on into its
  // own start; a one-shot holds nothing past its file's end.
  const ChannelClips clips = channel_clips(m, id);
  const auto knots = copy_knots(key);
  const double spb = 60.0 / tempo, source_sec = static_cast<double>(source.frames()) / source.sample_rate;
  const double first = stretch::map_in_to_out(knots, 0.0) / spb, last = stretch::map_in_to_out(knots, source_sec) / spb;
  key->one_shot = !clips.launched && std::none_of(clips.by_start.begin(), clips.by_start.end(), [&](const auto& c) {
    return clips.loops_on(*c.second, first, last);
  });
  return key;
}

std::shared_ptr<const dsp::instruments::multisampler::set::MultiSampleSet> Session::multi_for(const fs::path& path) {
  auto fail = [&](const std::string& text) {
    auto hint = samples::missing_pack_hint(path, packs_dir_);
    warn_once(fmt::format("sample-fail:{}", path.string()), hint ? *hint : text);
  };
  auto known = cache_->lookup_multi(path);
  if (!known && sample_loader_) {
    if (loading_.insert(samples::path_key(path)).second) sample_loader_->send(path.string());
    return nullptr;
  }
  auto got = known ? std::move(*known) : cache_->load_multi(path);
  if (!got) {
    fail(got.error());
    return nullptr;
  }
  const auto& set = *got;
  auto report_key = fmt::format("multi-report:{}", set->id);
  met_.insert(report_key);
  if (warned_.insert(std::move(report_key)).second)
    for (const auto& [level, text] : set->report) log.emplace_back(level, text);
  return set;
}

std::optional<variants::VariantKey> Session::clip_variant(const std::string& channel, const std::string& type,
                                                          const std::vector<dsp::ParamSpec>& specs,
                                                          const std::vector<float>& values, double tempo,
                                                          const fs::path& path, const model_ext::WarpMap* warp) {
  if (type != "zelvo.audioclip") return std::nullopt;
  auto read = [&](std::string_view param) { return audioclip_param(specs, values, param); };
  const double pitch = read("pitch"), formant = read("formant"), sync = read("tempo_sync"), src_bpm = read("src_bpm"),
               stretch = read("stretch");
  const double bpm = std::isfinite(tempo) && tempo > 0.0 ? tempo : 140.0;
  double ratio = stretch;
  bool cannot_follow = false;
  if (sync >= 0.5) {
    if (src_bpm > 0.0)
      ratio = stretch * src_bpm / bpm;
    else
      cannot_follow = true;
  }
  auto [key, warning] =
      variants::VariantKey::warped(path, samples::file_time(path), formant >= 0.5, warp, ratio, pitch, tempo);
  if (warning)
    warn_once(fmt::format("warp:{}:{}", channel, *warning), fmt::format("Audio clip channel {}: {}", channel, *warning));
  if (cannot_follow && (!key.warp || key.warp->markers.size() < 2))
    warn_once(fmt::format("src-bpm:{}", channel),
              fmt::format("Audio clip channel {} follows the tempo but its Source BPM is 0 (unknown); set Source BPM "
                          "to stretch it",
                          channel));
  if (key.ratio == variants::kUnitRatio && key.pitch == 0 && !key.warp) return std::nullopt;
  return key;
}

Session::ClipKeys Session::clip_keys(const model::Model& m, const std::string& id, const std::string& type,
                                     const dsp::PluginDescriptor& desc, const std::vector<float>& values,
                                     double tempo, const model::Generator& gen, const fs::path& path,
                                     const dsp::SampleData& source) {
  ClipKeys out;
  const double src_rate = source.sample_rate;
  if (type != "zelvo.audioclip" || !(src_rate > 0.0) || source.frames() == 0) return out;
  const bool automated = core::tempo_automated(tempo_);
  std::pair<double, double> ramp;
  std::pair<std::vector<std::string>, std::size_t> left_out;
  std::vector<double> launch_bpms = launch_tempos(m, tempo_, id, tempo, ramp, left_out);
  if (!automated && launch_bpms.empty()) return out;
  const model_ext::WarpMap* warp = gen.warp ? &*gen.warp : nullptr;
  const auto own = channel_copy(m, id, type, desc.params, values, tempo, path, warp, source);
  const bool marked = own && own->warp && !own->warp->markers.empty();
  const bool follows = audioclip_param(desc.params, values, "tempo_sync") >= 0.5 &&
                       audioclip_param(desc.params, values, "src_bpm") > 0.0;
  if (!marked && !follows) return out;  // its timing is in seconds, not in beats
  if (!left_out.first.empty() || left_out.second > 0) {
    std::string what = left_out.first.empty() ? "" : fmt::format("scene {}", fmt::join(left_out.first, ", "));
    if (left_out.second > 0)
      what += fmt::format("{}{} tempo(s) the automation holds", what.empty() ? "" : " and ", left_out.second);
    warn_once(fmt::format("launch-tempos:{}:{}", id, what),
              fmt::format("Audio clip channel {}: its launched clips follow {} tempos at most; at the tempo of {} they "
                          "play at the project tempo",
                          id, launch_bpms.size(), what));
  }
  const bool reversed = audioclip_param(desc.params, values, "reverse") >= 0.5;
  const std::vector<stretch::WarpPoint> knots = copy_knots(own);
  const double spb = 60.0 / tempo;
  const double source_sec = static_cast<double>(source.frames()) / src_rate;

  // The clip's beats where the source begins and ends.
  const double first = stretch::map_in_to_out(knots, 0.0) / spb, last = stretch::map_in_to_out(knots, source_sec) / spb;
  const ChannelClips clips = channel_clips(m, id);

  // The 1-based copy of `key`, added when new.
  auto copy_of = [&](std::optional<variants::VariantKey> key) {
    auto found = std::find(out.keys.begin(), out.keys.end(), key);
    if (found == out.keys.end()) found = out.keys.insert(out.keys.end(), std::move(key));
    return static_cast<std::uint32_t>(found - out.keys.begin()) + 1;
  };
  // The copy that a clip from `start`, `offset` ticks into the file, takes
  // for what it plays up to `end`: none when it plays nothing. `loops`: the
  // file starts again where it ends; `after`: seconds held past `end`.
  struct Made {
    std::optional<variants::VariantKey> key;
    double from = 0.0;  // seconds: where it begins on the clip's time line
  };
  auto clip_copy = [&](double start, double offset, double end, bool loops, double after) -> std::optional<Made> {
    auto tick_of = [&](double beat) { return start + beat * 960.0 - offset; };
    const double from = tick_of(first), to = tick_of(last);
    if (!std::isfinite(from) || !std::isfinite(to) || !(to > start)) return std::nullopt;  // nothing of it plays
    const double played = std::min(to, end);
    const double at_start = core::tempo_at(tempo_, start);
    std::optional<variants::VariantKey> key;
    double copy_from = 0.0;
    if (tempo_holds(tempo_, start, played, at_start)) {
      // One tempo over all it plays: the plain copy at that tempo.
      key = clip_variant(id, type, desc.params, values, at_start, path, warp);
      if (key) key->one_shot = own ? own->one_shot : !loops;
      // Played once and forwards, it copies only what it plays, half a
      // second before and its lead after, as under a ramp: a short clip of a
      // long file at a tempo of its own stretches about what it plays.
      const bool plain = key && !(key->warp && (!key->warp->markers.empty() || key->warp->mode == warp::Mode::Beats));
      if (plain && !loops && !reversed) {
        auto frame_at = [&](double beat) {
          const double sec = stretch::map_out_to_in(knots, beat * spb);
          return std::clamp(sec, 0.0, source_sec) * src_rate;
        };
        const double margin = kCopyMargin * at_start / 60.0;
        const double f0 = std::floor(frame_at(std::max(offset / 960.0 - margin, 0.0)));
        const double f1 = std::ceil(frame_at((played - start + offset) / 960.0 + after * at_start / 60.0));
        if (f1 > f0 && (f0 > 0.0 || f1 < static_cast<double>(source.frames()))) {
          key->span = {std::llround(f0 / src_rate * 1e9), std::llround(f1 / src_rate * 1e9)};
          key->one_shot = true;
          copy_from = f0 / src_rate * static_cast<double>(key->ratio) / 1e9;
        }
      }
    } else {
      // Markers from source seconds to the clip's time line: its offset at
      // the tempo where it starts, then the song's own seconds (as the core
      // starts the clip), given as beats at `tempo`. The copy holds what the
      // clip plays, half a second before and its lead after, so the stretch
      // has the audio around it to read (all of the file before it when it
      // loops on); its markers count from its own start. Played backwards,
      // the copy's end is the clip's start and its beats run back from the
      // file's end.
      const double t0 = loops ? from : std::max(from, start - kCopyMargin * at_start / 60.0 * 960.0);
      const double t1 = std::min(to, played + after * core::tempo_at(tempo_, played) / 60.0 * 960.0);
      std::vector<double> ticks = tempo_knot_ticks(tempo_, start, t1);
      if (t0 < start) ticks.insert(ticks.begin(), t0);
      for (const auto& [in, o] : knots) {
        const double t = reversed ? tick_of(last - o / spb) : tick_of(o / spb);
        if (t > t0 && t < t1) ticks.push_back(t);
      }
      std::sort(ticks.begin(), ticks.end());
      const double lead = offset / 960.0 * 60.0 / at_start;
      const double o_end = stretch::map_in_to_out(knots, source_sec);
      std::vector<std::pair<double, double>> points;  // (source seconds, line seconds)
      double secs = lead, at = start;
      for (double t : ticks) {
        if (t >= start) {
          secs += core::seconds_between(tempo_, at, t);
          at = t;
        }
        const double line = t < start ? lead + (t - start) / 960.0 * 60.0 / at_start : secs;
        const double o = (t - start + offset) / 960.0 * spb;
        const double sec = stretch::map_out_to_in(knots, reversed ? o_end - o : o);
        if (sec >= -1e-9 && sec <= source_sec + 1e-9 && line >= -1e-9)
          points.emplace_back(std::clamp(sec, 0.0, source_sec), line);
      }
      if (points.size() < 2) return std::nullopt;
      // Where the copy begins on the clip's time line (played backwards:
      // where it ends).
      const double line_from = points.front().second;
      // The copy's own time: the line from the first point on, or back from
      // the last one.
      if (reversed) {
        const double end_line = points.back().second;
        for (auto& p : points) p.second = end_line - p.second;
        std::reverse(points.begin(), points.end());
      } else {
        const double begin_line = points.front().second;
        for (auto& p : points) p.second -= begin_line;
      }
      const double origin = points.front().first;
      model_ext::WarpMap map = warp ? *warp : model_ext::WarpMap{};
      map.markers.clear();
      double source_to = origin;
      for (const auto& [sec, u] : points) {
        const double rel_sec = sec - origin, rel_beat = u / spb;
        if (!map.markers.empty() &&
            (rel_sec < map.markers.back().sec + 1e-6 || rel_beat < map.markers.back().beat + 1e-6))
          continue;
        map.markers.push_back({"", rel_sec, rel_beat});
        source_to = sec;
      }
      if (map.markers.size() < 2) return std::nullopt;
      key = clip_variant(id, type, desc.params, values, tempo, path, &map);
      if (!key) return std::nullopt;
      key->span = {std::llround(origin * 1e9), std::llround(source_to * 1e9)};
      key->one_shot = !loops;
      copy_from = line_from;
      if (key->warp && key->warp->mode == warp::Mode::Beats && key->warp->slicing.grid) {
        // The grid stands on the clip's beats, not on the copy's seconds.
        auto w = std::make_shared<warp::WarpKey>(*key->warp);
        for (const auto& [in, o] : knots)
          w->beat_line.emplace_back(std::llround((in - origin) * 1e9), std::llround(o / spb * 1e9));
        key->warp = std::move(w);
      }
    }
    return Made{std::move(key), copy_from};
  };

  // The clips a voice goes on into from an earlier one: each plays its
  // first clip's copy, so a clip cut in two plays as the uncut clip.
  std::set<const model::Clip*> carried;
  for (const auto& [start_tick, clip_ptr] : clips.by_start) {
    if (!automated) break;
    const model::Clip& clip = *clip_ptr;
    if (carried.contains(&clip)) continue;
    // Where the copy stands on each clip's own time line: the offset at the
    // tempo where the clip starts, then the song's seconds (as the core
    // starts a clip met part-way).
    auto line_start = [&](const model::Clip& c) {
      return std::max(c.offset, 0.0) / 960.0 * 60.0 / core::tempo_at(tempo_, c.start);
    };
    std::vector<const model::Clip*> chain;
    for (const model::Clip* c = clips.next_of(clip); c && carried.insert(c).second; c = clips.next_of(*c))
      chain.push_back(c);
    // What the clip plays of its file: from its start to its end, or to the
    // end of the clips it goes on into.
    const model::Clip& end_clip = clips.last_of(clip);
    auto made = clip_copy(clip.start, std::max(clip.offset, 0.0), end_clip.start + end_clip.length,
                          clips.loops_on(clip, first, last), kCopyMargin + kMostLead);
    if (!made || made->key == own) continue;
    const ClipCopy copy{copy_of(std::move(made->key)), made->from};
    out.by_clip[clips.ids.at(&clip)] = copy;
    for (const model::Clip* c : chain)
      out.by_clip[clips.ids.at(c)] = {copy.index, copy.from + line_start(*c) - line_start(clip) -
                                                      core::seconds_between(tempo_, clip.start, c->start)};
  }
  // Launched clips: each tempo's copy for a pass that starts where the
  // tempo holds over it; their jobs wait behind the arrangement's.
  out.launched_from = out.keys.size();
  const double bar = launcher::bar_ticks(m.transport.time_sig.num, m.transport.time_sig.den);
  auto grid_of = [&](const model_ext::LaunchClip& lc) { return launch_grid_of(m, lc); };
  // A clip that starts anywhere under a ramp: copies a small step of tempo
  // apart along its range, the channel's own among them; it plays the
  // nearest, and goes on at its place in the next as the tempo passes
  // between them.
  const bool anywhere = std::any_of(m.launch_clips.begin(), m.launch_clips.end(), [&](const auto& c) {
    return c.second.kind == "audio" && c.second.channel_id == id && !(grid_of(c.second) > 0.0);
  });
  if (anywhere && ramp.first > 0.0 && ramp.second > ramp.first * kRampStep) {
    const double ratio = own ? static_cast<double>(own->ratio) / 1e9 : 1.0;
    const double slowest = source_sec * ratio * tempo / ramp.first;  // the longest copy, in seconds
    const auto room = static_cast<std::size_t>(std::clamp(kRampCopySeconds / std::max(slowest, 1e-3), 0.0, 64.0));
    auto n = static_cast<std::size_t>(std::ceil(std::log(ramp.second / ramp.first) / std::log(kRampStep))) + 1;
    n = std::min({n, room, kMaxRampCopies});
    if (n >= 2) {
      out.tempo_step = std::pow(ramp.second / ramp.first, 1.0 / static_cast<double>(n - 1));
      out.by_tempo.emplace_back(tempo, 0);
      for (std::size_t k = 0; k < n; ++k) {
        const double bpm = ramp.first * std::pow(out.tempo_step, static_cast<double>(k));
        if (bpm != tempo && std::find(launch_bpms.begin(), launch_bpms.end(), bpm) == launch_bpms.end())
          launch_bpms.push_back(bpm);
      }
    }
  }
  for (double bpm : launch_bpms)
    if (auto key = channel_copy(m, id, type, desc.params, values, bpm, path, warp, source); key != own)
      out.by_tempo.emplace_back(bpm, copy_of(std::move(key)));
  // A launched clip's pass that starts where the tempo moves plays a copy
  // made as for the same clip arranged there: the pass that plays (or where
  // a queued launch or a follow action lands) and the few around it, so what
  // the copies hold stays with the clips launched, however long the
  // automation.
  struct Pass {
    variants::VariantKey key;
    program::LaunchCopy copy;
    double due = 0.0;  // where it is first wanted, ticks
  };
  std::vector<Pass> passes;
  double budget = kLaunchCopySeconds;
  double reach = 0.0;  // past the automation's end the tempo holds
  for (const auto& c : tempo_.auto_clips) reach = std::max(reach, c.end);
  // The pass of `lc` from tick `t`, wanted from `due` on: false once the
  // budget is spent. One copy serves every pass it is, counted once.
  auto add_pass = [&](const model_ext::LaunchClip& lc, double t, double due, bool ahead) {
    const double length = std::max(lc.length, 1.0), offset = std::max(lc.offset, 0.0);
    const bool loops = lc.loop && std::fabs(offset - first * 960.0) <= 1.0 && std::fabs(last * 960.0 - offset - length) <= 1.0;
    if (t < 0.0 || !(t < reach) || tempo_holds(tempo_, t, t + length, core::tempo_at(tempo_, t))) return true;
    auto made = clip_copy(t, offset, t + length, loops, kCopyMargin);
    if (!made || !made->key || made->key == own) return true;
    const program::LaunchCopy copy{t, length, offset, 0, made->from};
    if (auto same = std::find_if(passes.begin(), passes.end(), [&](const Pass& p) { return p.key == *made->key; });
        same != passes.end()) {
      same->due = std::min(same->due, due);
      passes.push_back({std::move(*made->key), copy, due});
      return true;
    }
    const double secs = core::seconds_between(tempo_, t, t + length) + 2.0 * kCopyMargin;
    if (secs > budget && ahead) return false;  // it plays as before once launched
    if (secs > budget) {
      warn_once(fmt::format("launch-passes:{}", id),
                fmt::format("Audio clip channel {}: its launched clips need more than {} s of audio stretched along "
                            "the tempo automation; from bar {} on, a launched clip plays at the tempo where it starts",
                            id, kLaunchCopySeconds, static_cast<long long>(t / bar) + 1));
      return false;
    }
    budget -= secs;
    passes.push_back({std::move(*made->key), copy, due});
    return true;
  };
  // Passes launched come first; those made ahead, where a launch from the
  // stopped or playing transport would land, take what room is left.
  for (const bool ahead : {false, true}) {
    for (const auto& [clip_id, lc] : m.launch_clips) {
      if (!automated || lc.kind != "audio" || lc.channel_id != id) continue;
      if (auto landings = launch_landings.find(clip_id); ahead && landings != launch_landings.end())
        for (double t : landings->second)
          if (!add_pass(lc, t, t, true)) break;
      auto seen = launch_passes.find(clip_id);
      if (seen == launch_passes.end() || seen->second.ahead != ahead) continue;
      const double length = std::max(lc.length, 1.0);
      const double k0 = std::round((seen->second.now - seen->second.first) / length);
      // The pass that plays is wanted now, the others in the order held.
      for (std::size_t j = 0; j < (lc.loop && !ahead ? kPassesHeld.size() : 1); ++j) {
        const double k = k0 + kPassesHeld[j];
        if (k < 0.0) continue;
        if (!add_pass(lc, seen->second.first + length * k, seen->second.now + length * static_cast<double>(j), ahead))
          break;
      }
    }
  }
  // Each copy keeps the place it had among the channel's copies while it is
  // wanted, whichever clip wants it now, so the voice that plays it goes on
  // while the passes move past it and clips come and go; one copy serves
  // every clip whose pass it is.
  auto& slots = launch_slots_[id];
  for (auto& slot : slots)
    if (slot && std::none_of(passes.begin(), passes.end(), [&](const Pass& p) { return p.key == *slot; })) slot.reset();
  for (const Pass& p : passes)
    if (std::find(slots.begin(), slots.end(), p.key) == slots.end()) {
      auto free = std::find(slots.begin(), slots.end(), std::nullopt);
      if (free == slots.end()) slots.emplace_back(p.key);
      else *free = p.key;
    }
  while (!slots.empty() && !slots.back()) slots.pop_back();
  const std::size_t base = out.keys.size();
  out.keys.insert(out.keys.end(), slots.begin(), slots.end());
  // The tempos' copies are wanted once a scene or the tempo after the ramp
  // comes: behind every pass.
  out.due.assign(out.keys.size() - out.launched_from, std::numeric_limits<double>::infinity());
  for (Pass& p : passes) {
    const auto place = static_cast<std::size_t>(std::find(slots.begin(), slots.end(), p.key) - slots.begin());
    p.copy.copy = static_cast<std::uint32_t>(base + place) + 1;
    out.launched.push_back(p.copy);
    double& due = out.due[base + place - out.launched_from];
    due = std::min(due, p.due);
  }
  std::sort(out.launched.begin(), out.launched.end(),
            [](const program::LaunchCopy& a, const program::LaunchCopy& b) { return a.start < b.start; });
  return out;
}

bool Session::see_launch_passes(const launcher::LaunchShared& shared, std::optional<double> stopped_at,
                                std::optional<double> playing_at) {
  std::map<std::string, LaunchPass> seen;
  std::map<std::string, std::vector<double>> landings;
  const bool moving = core::tempo_automated(tempo_);
  auto clip_named = [&](std::uint32_t slot) -> std::pair<const std::string*, const model_ext::LaunchClip*> {
    auto named = std::find_if(names.launch.clips.begin(), names.launch.clips.end(),
                              [&](const auto& c) { return c.first == slot; });
    if (named == names.launch.clips.end()) return {nullptr, nullptr};
    auto lc = model.launch_clips.find(named->second);
    if (lc == model.launch_clips.end() || lc->second.kind != "audio") return {nullptr, nullptr};
    return {&named->second, &lc->second};
  };
  // A launch on its grid lands on a whole multiple of it: read off that
  // exactly, so its copies keep their keys from one look to the next.
  auto on_grid = [&](const model_ext::LaunchClip& lc, double tick) {
    const double grid = launch_grid_of(model, lc);
    if (!(grid > 0.0)) return tick;
    const double k = std::round(tick / grid);
    return std::fabs(tick - k * grid) < 1e-3 ? k * grid : tick;
  };
  for (const auto& [slot, track] : names.launch.tracks) {
    if (!moving || slot >= launcher::LaunchShared::kLanes) continue;
    const double start = shared.pass_start[slot].load(std::memory_order_relaxed);
    if (auto [id, lc] = clip_named(shared.playing[slot].load(std::memory_order_relaxed)); id && std::isfinite(start)) {
      // A pass a whole number of lengths on from the one known is of the
      // same launch.
      auto known = launch_passes.find(*id);
      const double length = std::max(lc->length, 1.0);
      const double lengths = known != launch_passes.end() ? std::round((start - known->second.first) / length) : -1.0;
      if (lc->loop && lengths > -0.5 && std::fabs(start - known->second.first - lengths * length) < 1e-3) {
        seen[*id] = {known->second.first, known->second.first + lengths * length};
      } else {
        const double first = on_grid(*lc, start);
        seen[*id] = {first, first};
      }
    }
    // Where a launch lands is known while it waits: its first pass's copy
    // is made before it plays. The same clip launched again plays on from
    // its passes until then.
    const double lands = shared.queued_at[slot].load(std::memory_order_relaxed);
    if (auto [id, lc] = clip_named(shared.queued[slot].load(std::memory_order_relaxed)); id && std::isfinite(lands)) {
      const double first = on_grid(*lc, lands);
      seen.emplace(*id, LaunchPass{first, first});
    }
    // So is where a follow action is due: any clip of the track may come in
    // there.
    if (const double due = shared.follow_at[slot].load(std::memory_order_relaxed); std::isfinite(due))
      for (const auto& [clip_slot, clip_id] : names.launch.clips)
        if (auto [id, lc] = clip_named(clip_slot); id && lc->track_id == track) {
          const double first = on_grid(*lc, due);
          seen.emplace(*id, LaunchPass{first, first});
        }
  }
  // Stopped, a launch starts the transport and lands at once, before any
  // landing is shown: each clip's first pass from the playhead is made
  // ahead, and let go once the transport plays.
  if (moving && stopped_at && std::isfinite(*stopped_at))
    for (const auto& [clip_slot, clip_id] : names.launch.clips)
      if (auto [id, lc] = clip_named(clip_slot); id) {
        const double q = launch_quantum(model, *lc);
        const double at = std::max(*stopped_at, 0.0);
        const double first = on_grid(*lc, q > 0.0 ? q * std::ceil((at - 1e-6) / q) : at);
        seen.emplace(*id, LaunchPass{first, first, true});
      }
  // Playing, a launch lands on its quantum's next multiple: that one and
  // the one after, so each is made a whole quantum before a press can ask
  // for it. A clip that lands anywhere plays the copies made along the ramp.
  double reach = 0.0;  // past the automation's end the tempo holds
  for (const auto& c : tempo_.auto_clips) reach = std::max(reach, c.end);
  if (moving && playing_at && std::isfinite(*playing_at))
    for (const auto& [clip_slot, clip_id] : names.launch.clips)
      if (auto [id, lc] = clip_named(clip_slot); id) {
        const double q = launch_quantum(model, *lc);
        if (!(q > 0.0)) continue;
        const double next = q * std::ceil((std::max(*playing_at, 0.0) - 1e-6) / q);
        for (const double t : {next, next + q})
          if (t < reach) landings[*id].push_back(on_grid(*lc, t));
      }
  if (seen == launch_passes && landings == launch_landings) return false;
  launch_passes = std::move(seen);
  launch_landings = std::move(landings);
  return true;
}

void Session::clip_samples_step(const model::Model& m, const std::string& id, const std::string& type,
                                const dsp::PluginDescriptor& desc, const std::vector<float>& values, double tempo,
                                const model::Generator& gen, ChannelMedia& media) {
  if (!media.sample || !media.path) return;
  auto [keys, by_clip, by_tempo, tempo_step, launched, launched_from, due] =
      clip_keys(m, id, type, desc, values, tempo, gen, *media.path, *media.sample);
  std::vector<bool> pending(keys.size(), false);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto& key = keys[i];
    if (!key) {
      media.clip_samples.push_back(media.sample);
      continue;
    }
    wanted_.insert(*key);
    auto found = cache_->variants().lookup(*key);
    if (std::holds_alternative<variants::Missing>(found) && !jobs_.contains(*key))
      found = make_variant(*key, media.sample, i >= launched_from, i >= launched_from ? due[i - launched_from] : 0.0);
    if (auto* ready = std::get_if<std::shared_ptr<const dsp::SampleData>>(&found)) {
      media.clip_samples.push_back(*ready);
      continue;
    }
    media.clip_samples.push_back(nullptr);
    if (auto* failed = std::get_if<variants::Failed>(&found))
      warn_once(fmt::format("variant-fail:{}", failed->message), fmt::format("{}; the clip stays silent", failed->message));
    else
      pending[media.clip_samples.size() - 1] = true;
  }
  if (std::find(pending.begin(), pending.end(), true) != pending.end()) waiting_channels.push_back(id);
  // A clip whose new copy is still being made plays on from the copy it
  // played, rather than fall silent until the new one is ready.
  for (const auto& [clip_id, clip] : m.clips) {
    if (clip.kind != "audio" || clip.channel_id != id) continue;
    auto mine = by_clip.find(clip_id);
    if (mine != by_clip.end() && pending[mine->second.index - 1]) {
      auto was = last_copies_.find(clip_id);
      if (was == last_copies_.end()) {
        mine->second.index = program::kCopyMaking;
        continue;
      }
      held_copies_[clip_id] = was->second;
      if (!was->second.sample) {
        by_clip.erase(mine);
        continue;
      }
      media.clip_samples.push_back(was->second.sample);
      mine->second = {static_cast<std::uint32_t>(media.clip_samples.size()), was->second.from};
    } else if (mine != by_clip.end()) {
      if (const auto& copy = media.clip_samples[mine->second.index - 1])
        held_copies_[clip_id] = {copy, mine->second.from};
    } else {
      held_copies_[clip_id] = {};
    }
  }
  media.own_unplayed = own_copy_unplayed(m, id, [&](const std::string& clip_id) { return by_clip.contains(clip_id); });
  clip_samples_.merge(by_clip);
  // A launched clip plays a tempo's copy once it is made; while a new one is
  // made it plays on from the one it played, and where there was none,
  // nothing at that tempo until then (under a ramp, the nearest one made, or
  // the channel's own).
  for (auto& [bpm, copy] : by_tempo) {
    if (copy == 0) continue;
    if (!pending[copy - 1]) {
      held_tempo_copies_[{id, bpm}] = media.clip_samples[copy - 1];
      continue;
    }
    auto was = last_tempo_copies_.find({id, bpm});
    if (was == last_tempo_copies_.end() || !was->second) {
      copy = program::kCopyMaking;
      continue;
    }
    held_tempo_copies_[{id, bpm}] = was->second;
    media.clip_samples.push_back(was->second);
    copy = static_cast<std::uint32_t>(media.clip_samples.size());
  }
  std::erase_if(launched, [&](const program::LaunchCopy& copy) { return pending[copy.copy - 1]; });
  if (!by_tempo.empty() || !launched.empty())
    tempo_samples_[id] = {std::move(by_tempo), tempo_step, std::move(launched)};
}

variants::Found Session::make_variant(const variants::VariantKey& key, std::shared_ptr<const dsp::SampleData> source,
                                      bool later, double due) {
  if (variant_tx_) {
    if (jobs_.contains(key)) return variants::Missing{};
    auto flag = std::make_shared<std::atomic<bool>>(false);
    if (later) {
      later_jobs_.emplace_back(due, variants::VariantJob{key, std::move(source), flag});
      jobs_.emplace(key, std::move(flag));
      return variants::Missing{};
    }
    if (!variant_tx_->send(variants::VariantJob{key, std::move(source), flag}))
      return variants::Failed{fmt::format("Could not time-stretch {}: the stretch worker is not running", key.describe())};
    jobs_.emplace(key, std::move(flag));
    return variants::Missing{};
  }
  auto outcome = variants::run_job(cache_->variants(), variants::VariantJob{key, std::move(source), job_flag});
  if (auto* failed = std::get_if<variants::Failed>(&outcome)) return std::move(*failed);
  if (std::holds_alternative<variants::Skipped>(outcome)) return variants::Missing{};
  if (double secs = std::get<variants::Done>(outcome).seconds; secs > 0)
    log.emplace_back("info", fmt::format("Time-stretched {} in {:.2f} s", key.describe(), secs));
  auto found = cache_->variants().lookup(key);
  if (std::holds_alternative<std::shared_ptr<const dsp::SampleData>>(found)) return found;
  return variants::Failed{fmt::format("Could not keep the stretched copy of {} in memory", key.describe())};
}

void Session::variant_step(const model::Model& m, const std::string& id, const std::string& type,
                           const dsp::PluginDescriptor& desc, const std::vector<float>& values, double tempo,
                           const model::Generator& gen, ChannelMedia& media) {
  if (media.own_unplayed) return;
  auto key = channel_copy(m, id, type, desc.params, values, tempo, *media.path, gen.warp ? &*gen.warp : nullptr,
                          *media.sample);
  if (!key) return;
  wanted_.insert(*key);
  auto found = cache_->variants().lookup(*key);
  if (std::holds_alternative<variants::Missing>(found) && !jobs_.contains(*key)) found = make_variant(*key, media.sample);
  if (auto* ready = std::get_if<std::shared_ptr<const dsp::SampleData>>(&found)) {
    media.sample = *ready;
    media.variant = std::move(key);
    return;
  }
  const fs::path path = *media.path;
  media.sample = nullptr;
  media.path.reset();
  if (auto* failed = std::get_if<variants::Failed>(&found)) {
    warn_once(fmt::format("variant-fail:{}", failed->message), fmt::format("{}; the clip stays silent", failed->message));
    return;
  }
  // Pending. An instrument that plays the same file with the same timing
  // keeps playing its old variant until the new one is ready, so a change
  // of pitch alone is heard late rather than as a gap; so does one that
  // follows the tempo, whose timing a new tempo changes: it plays on at the
  // old tempo until its copy for the new one is there.
  waiting_channels.push_back(id);
  auto old = instruments.find(id);
  if (old == instruments.end() || !old->second.installed || old->second.type_id != type || !old->second.sample_path ||
      !samples::same_path(*old->second.sample_path, path))
    return;
  const auto& was = old->second.variant;
  const std::uint64_t old_ratio = was ? was->ratio : variants::kUnitRatio;
  const std::uint64_t old_timing = was && was->warp ? was->warp->timing_hash() : 0;
  const std::uint64_t new_timing = key->warp ? key->warp->timing_hash() : 0;
  const bool follows = audioclip_param(desc.params, values, "tempo_sync") >= 0.5 &&
                       audioclip_param(desc.params, values, "src_bpm") > 0.0;
  if (!follows && (old_ratio != key->ratio || old_timing != new_timing)) return;
  media.path = old->second.sample_path;
  media.variant = was;
}

void Session::variant_prepass(const model::Model& m) {
  if (variant_tx_) return;
  std::vector<std::pair<variants::VariantKey, std::shared_ptr<const dsp::SampleData>>> collected;
  variants::KeySet seen;
  const double tempo = variant_bpm(m.transport.bpm);
  for (const auto& [id, ch] : m.channels) {
    const model::Generator& gen = ch.generator;
    if (gen.type != "zelvo.audioclip" || !gen.sample_id) continue;
    auto ref = m.samples.find(*gen.sample_id);
    if (ref == m.samples.end()) continue;
    auto path = resolve(ref->second.path);
    if (!path) continue;
    auto desc = descriptor(gen.type);
    if (!desc) continue;
    const auto values = param_values(desc.get(), gen.params);
    auto source = sample_for(*path);
    if (!source) continue;
    auto own = clip_keys(m, id, gen.type, *desc, values, tempo, gen, *path, *source);
    std::vector<std::optional<variants::VariantKey>> keys;
    if (!own_copy_unplayed(m, id, [&](const std::string& clip_id) { return own.by_clip.contains(clip_id); }))
      keys.push_back(
          channel_copy(m, id, gen.type, desc->params, values, tempo, *path, gen.warp ? &*gen.warp : nullptr, *source));
    keys.insert(keys.end(), own.keys.begin(), own.keys.end());
    for (auto& key : keys) {
      if (!key || seen.contains(*key)) continue;
      seen.insert(*key);
      if (!std::holds_alternative<variants::Missing>(cache_->variants().lookup(*key))) continue;
      collected.emplace_back(std::move(*key), source);
    }
  }
  if (collected.empty()) return;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> names;
  for (const auto& [key, source] : collected) names.push_back(key.describe());
  const std::size_t count = collected.size();
  auto failures = variants::compute_all(cache_->variants(), std::move(collected), job_flag, variant_progress);
  // A cancelled render makes nothing; it has nothing to report either.
  if (failures.size() < count && !job_flag->load())
    log.emplace_back("info", fmt::format("Time-stretched {} clip(s) in {:.2f} s: {}", count - failures.size(),
                                         std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                                         fmt::join(names, ", ")));
}

// After the channel pass: jobs nobody wants any more are cancelled, and the
// variants this program plays are pinned.
void Session::variant_bookkeeping() {
  // Launched clips' copies go to the workers behind every copy the
  // arrangement waits for, the one played soonest first, whichever channel
  // it is of: every track's first pass before any track's next ones. While
  // a file the song plays still loads, the arranged clips' copies it brings
  // are not asked for yet: the launched ones wait for them, and are asked
  // for anew once it is in.
  if (variant_tx_ && !loading_.empty()) {
    for (const auto& [due, job] : later_jobs_) jobs_.erase(job.key);
    later_jobs_.clear();
  }
  auto later = std::exchange(later_jobs_, {});
  std::stable_sort(later.begin(), later.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [due, job] : later) {
    if (!variant_tx_ || !wanted_.contains(job.key)) continue;
    const variants::VariantKey key = job.key;
    if (!variant_tx_->send(std::move(job))) {
      jobs_.erase(key);
      warn_once(fmt::format("variant-fail:{}", key.describe()),
                fmt::format("Could not time-stretch {}: the stretch worker is not running; the clip stays silent",
                            key.describe()));
    }
  }
  if (variant_tx_) {
    std::erase_if(jobs_, [&](const auto& job) {
      if (wanted_.contains(job.first)) return false;
      job.second->store(true);
      return true;
    });
    cache_->variants().set_pins(wanted_);
  }
  for (auto& line : cache_->variants().drain_logs()) log.push_back(std::move(line));
  std::sort(waiting_channels.begin(), waiting_channels.end());
  // A channel waits for its own copy and its clips' alike: named once.
  waiting_channels.erase(std::unique(waiting_channels.begin(), waiting_channels.end()), waiting_channels.end());
}

void Session::variant_done(const variants::VariantKey& key) { jobs_.erase(key); }

std::shared_ptr<const dsp::instruments::slicer::SliceSet> Session::slice_set(const model::Generator& gen) {
  using dsp::instruments::slicer::Slice;
  if (gen.type != "zelvo.slicer" || !gen.slices) return nullptr;
  std::vector<Slice> all;
  for (const auto& marker : *gen.slices) {
    if (!std::isfinite(marker.sec) || marker.sec < 0.0) continue;
    Slice s;
    s.start = marker.sec == 0.0 ? 0.0 : marker.sec;  // -0 starts at 0
    s.pitch = marker.pitch && std::isfinite(*marker.pitch) ? static_cast<float>(std::clamp(*marker.pitch, -48.0, 48.0))
                                                           : 0.0f;
    s.gain = marker.gain && std::isfinite(*marker.gain) ? static_cast<float>(std::clamp(*marker.gain, 0.0, 4.0)) : 1.0f;
    s.reverse = marker.reverse.value_or(false);
    all.push_back(s);
  }
  std::stable_sort(all.begin(), all.end(), [](const Slice& a, const Slice& b) { return a.start < b.start; });
  std::vector<Slice> kept;
  for (const Slice& s : all) {
    if (kept.size() == kMaxSlices) break;
    if (kept.empty() || s.start - kept.back().start >= 1e-9) kept.push_back(s);
  }
  if (kept.empty()) return nullptr;
  return std::make_shared<const dsp::instruments::slicer::SliceSet>(std::move(kept));
}

}  // namespace engine::compile
