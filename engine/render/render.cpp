#include "engine/render/render.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "base/files.h"
#include "base/json_clean.h"
#include "base/threads.h"
#include "dsp/analysis.h"
#include "dsp/instruments/multisampler/load.h"
#include "dsp/mp3.h"
#include "engine/compile/compile.h"
#include "engine/core/core.h"
#include "engine/core/program.h"
#include "engine/core/tempo_map.h"
#include "engine/media/samples.h"
#include "engine/model/model.h"
#include "engine/model/time.h"

namespace engine::render {

std::optional<std::string> validate_request(const protocol::RenderRequest& req) {
  if (dsp::json_clean::trim(req.path).empty()) {
    if (req.stems.value_or(false)) return "Stem export needs a folder";
    return "Render path is empty";
  }
  // The system would end the name at the NUL and write a file of its first part.
  if (req.path.find('\0') != std::string::npos) {
    if (req.stems.value_or(false))
      return fmt::format("Cannot create folder {}: a folder name cannot contain a NUL character",
                         dsp::files::display(req.path));
    return fmt::format("Cannot write {}: a file name cannot contain a NUL character", dsp::files::display(req.path));
  }
  if (req.format == "mp3") {
    if (auto kbps = dsp::mp3::parse_kbps(req.mp3Kbps); !kbps) return kbps.error();
    return "MP3 export needs Windows' MP3 encoder (Media Foundation), which only Windows has";
  }
  if (req.format == "wav16" || req.format == "wav24" || req.format == "wav32f") {
    if (const auto* r = std::get_if<protocol::RangeScope>(&req.scope)) {
      bool ok = std::isfinite(r->startTick) && std::isfinite(r->endTick) && r->startTick >= 0.0 &&
                r->startTick < r->endTick;
      if (!ok) return fmt::format("Invalid render range {}..{}", r->startTick, r->endTick);
    }
    return std::nullopt;
  }
  return fmt::format("Unknown render format '{}' (use wav16, wav24, wav32f or mp3)", req.format);
}

namespace {

std::optional<FileId> file_id(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

std::vector<std::string> sample_refs(const model::Model& model) {
  std::vector<std::string> out;
  out.reserve(model.samples.size());
  for (const auto& [id, ref] : model.samples) out.push_back(ref.path);
  return out;
}

std::set<FileId> song_files(const std::vector<std::string>& refs, const RenderEnv& env) {
  std::set<FileId> out;
  for (const std::string& ref : refs) {
    auto path = samples::resolve_path(ref, env.factory_dir, env.packs_dir, env.base_dir);
    if (!path) continue;
    if (auto id = file_id(*path)) out.insert(*id);
    // An SFZ set plays the sample files it names as much as itself.
    if (dsp::instruments::multisampler::load::is_sfz(*path))
      for (const auto& file : dsp::instruments::multisampler::load::sfz_sample_files(*path))
        if (auto id = file_id(file)) out.insert(*id);
  }
  return out;
}

std::set<FileId> song_files(const model::Model& model, const RenderEnv& env) {
  return song_files(sample_refs(model), env);
}

std::set<FileId> song_files_now(const RenderEnv& env, const std::set<FileId>& copy) {
  return env.song_now ? song_files(env.song_now(), env) : copy;
}

std::optional<std::string> refuse_kept_file(const std::filesystem::path& path, const std::set<FileId>& played,
                                            const RenderEnv& env) {
  const auto id = file_id(path);
  if (!id) return std::nullopt;
  if (played.contains(*id))
    return fmt::format("Cannot write {}: the song plays that file", dsp::files::display(path));
  if (env.project_file && file_id(*env.project_file) == id)
    return fmt::format("Cannot write {}: the output would replace the project {}", dsp::files::display(path),
                       dsp::files::display(*env.project_file));
  return std::nullopt;
}

namespace {

constexpr std::size_t kRenderBlock = 512;
// The share of the progress bar that clips to warp take when a render has
// any to wait for.
constexpr double kWarpShare = 0.5;
constexpr double kNormalizeTarget = 0.9885530946569389;  // -0.1 dBFS

double elapsed_since(std::chrono::steady_clock::time_point t0) {
  auto d = std::chrono::steady_clock::now() - t0;
  return d.count() < 0 ? 0.0 : std::chrono::duration<double>(d).count();
}

float render_rate(const protocol::RenderRequest& req, const RenderEnv& env) {
  if (req.sampleRate && std::isfinite(*req.sampleRate) && *req.sampleRate >= 8000.0 && *req.sampleRate <= 384000.0)
    return static_cast<float>(*req.sampleRate);
  return static_cast<float>(env.engine_sample_rate);
}

double render_tail(const protocol::RenderRequest& req) {
  if (req.tailSec && std::isfinite(*req.tailSec) && *req.tailSec >= 0.0) return std::min(*req.tailSec, 60.0);
  return 2.0;
}

// The largest finite sample of both channels.
float render_peak(std::span<const float> left, std::span<const float> right) {
  float peak = 0.0f;
  for (auto ch : {left, right})
    for (float s : ch)
      if (std::isfinite(s)) peak = std::max(peak, std::fabs(s));
  return peak;
}

void scale(std::vector<float>& ch, double gain) {
  for (float& s : ch) s = static_cast<float>(static_cast<double>(s) * gain);
}

// The gain that puts the loudest sample at -0.1 dBFS; 1 for a near-silent mix.
double normalize_gain(std::span<const float> left, std::span<const float> right) {
  const float peak = render_peak(left, right);
  return peak >= 1e-6f ? kNormalizeTarget / static_cast<double>(peak) : 1.0;
}

// A measured loudness keeps the shortest text of its 32-bit value (-16.3,
// not -16.299999237060547).
double lufs_or_floor(float lufs) { return std::isfinite(lufs) ? dsp::json_clean::widen(lufs) : -70.0; }

protocol::AnalysisJson analysis_json(const dsp::analysis::Analysis& a) {
  nlohmann::json j;
  dsp::analysis::to_json(j, a);
  return std::make_shared<const nlohmann::json>(std::move(j));
}

namespace {

// Keeps a file on tick time while its path's latency moves during the
// render, as live play hears the move: the compensation lines glide to
// their new lengths, and the file reads its stream through a line that
// glides the other way, so that what they stretch it stretches back, and
// nothing is cut out or put in at once.
class TickKeeper {
 public:
  static constexpr std::size_t kRoom = 16384;

  TickKeeper() : line_(kRoom) { line_.delay = line_.target = 0.0; }

  // The stream lags its ticks `to` frames where it lagged `from`; `drop`:
  // the frames still to be dropped from its head.
  void follow(std::uint64_t from, std::uint64_t to, std::uint64_t& drop) {
    const auto room = static_cast<double>(kRoom - 1);
    if (to >= from) {
      const std::uint64_t more = to - from;
      if (drop > 0) {  // nothing written yet
        drop += more;
        return;
      }
      // The line gives back what it holds first; beyond that it reads
      // further back at once while as many frames are dropped after it.
      const auto give = std::min(static_cast<double>(more), line_.target);
      const double jump = std::min(static_cast<double>(more) - give, room - line_.delay);
      line_.target -= give;
      line_.delay += jump;
      const auto whole = static_cast<std::uint64_t>(jump);
      drop += whole;
      hold_ += whole;
      line_.glide_to(line_.target);
      return;
    }
    std::uint64_t less = from - to;
    const std::uint64_t undropped = std::min(drop, less);
    drop -= undropped;
    less -= undropped;
    if (less == 0) return;
    line_.target = std::min(line_.target + static_cast<double>(less), room);
    line_.glide_to(line_.target);
  }

  // Passes n frames; the first frames that are dropped hold the line still,
  // so that the frame after them follows the last one kept.
  void pass(float* l, float* r, std::size_t n) {
    if (line_.delay == 0.0 && line_.target == 0.0) {
      record(l, r, n);
      return;
    }
    std::size_t i = 0;
    if (hold_ > 0) {
      const double target = line_.target;
      line_.target = line_.delay;
      i = static_cast<std::size_t>(std::min<std::uint64_t>(hold_, n));
      line_.pass(l, r, i);
      line_.target = target;
      hold_ -= i;
    }
    if (i < n) line_.pass(l + i, r + i, n - i);
  }

 private:
  // Undelayed, the line only keeps what passes for a later move.
  void record(const float* l, const float* r, std::size_t n) {
    auto pos = static_cast<std::size_t>(line_.position % kRoom);
    for (std::size_t i = 0; i < n; ++i) {
      line_.left[pos] = l[i];
      line_.right[pos] = r[i];
      if (++pos == kRoom) pos = 0;
    }
    line_.position = pos;
  }

  program::DelayLine line_;
  std::uint64_t hold_ = 0;
};

}  // namespace

// The length of the compensation line on the insert's route to the master,
// when that route has one.
std::optional<std::size_t> master_route_line(const program::Program& p, std::uint32_t slot) {
  if (!p.master || *p.master >= p.inserts.size()) return std::nullopt;
  const std::uint32_t master = p.inserts[*p.master].slot;
  for (const program::InsertProg& ins : p.inserts)
    if (ins.slot == slot)
      for (const program::RouteProg& r : ins.routes)
        if (r.target == master && r.delay) return r.delay->length();
  return std::nullopt;
}

// Sets up one tap per exported insert; an error ends the render.
dsp::Status set_up_taps(const model::Model& m, const compile::Session& session, const core::Core::PathLatency& latency,
                        const StemArgs& args, double est, const RenderEnv& env, std::vector<StemTap>& taps) {
  std::map<std::uint32_t, std::uint64_t> lags;
  for (auto [slot, frames] : latency.inserts) lags[slot] = frames;
  std::set<std::string> selected;
  if (args.selected) {
    for (const auto& id : *args.selected)
      if (!m.inserts.contains(id))
        return dsp::Error{fmt::format("Can't export a stem for insert {}: it is not in the mixer", id)};
    selected.insert(args.selected->begin(), args.selected->end());
  }
  std::uint32_t position = 0;
  std::vector<std::uint64_t> alignments;  // how much more the mix lags than the stem
  for (const auto& id : stem_insert_ids(m)) {
    ++position;
    if (args.selected && !selected.contains(id)) continue;
    auto slot = session.insert_slots.get(id);
    if (!slot) {
      if (env.log) env.log("warn", fmt::format("Insert {} has no mixer slot (too many inserts); no stem for it", id));
      continue;
    }
    // A stem starts where tick 0 leaves its insert, as the mix starts where
    // it leaves the master.
    auto lag = lags.find(*slot);
    const std::uint64_t skip = lag == lags.end() ? 0 : lag->second;
    StemTap tap{id, m.inserts.at(id).name, TapStore::in_memory(0), position, *slot, 0.0f, args.selected.has_value(),
                skip};
    taps.push_back(std::move(tap));
    alignments.push_back(latency.master > skip ? latency.master - skip : 0);
  }
  const double size = static_cast<double>(taps.size()) * (est * 8.0 + 32768.0);
  const bool spill = size > static_cast<double>(args.memory_budget);
  if (spill && env.log)
    env.log("info", fmt::format("Stems: {} inserts ({} MB) stream to disk while rendering", taps.size(),
                                static_cast<std::uint64_t>(size / 1048576.0)));
  for (std::size_t i = 0; i < taps.size(); ++i) {
    StemTap& tap = taps[i];
    if (spill) {
      auto store = TapStore::spill_to(args.folder / spill_file_name(tap.slot));
      if (!store) return dsp::Error{store.error()};
      tap.store = std::move(*store);
    } else {
      tap.store = TapStore::in_memory(static_cast<std::size_t>(est) + 4096 + alignments[i]);
    }
  }
  return {};
}

}  // namespace

dsp::Result<std::pair<Rendered, std::vector<StemTap>>> render_inner(const model::Model& model,
                                                                     const protocol::RenderRequest& req,
                                                                     const RenderEnv& env, const StemArgs* stems) {
  const threads::FlushDenormals flushed;  // as on every thread that runs devices
  const float rate = render_rate(req, env);
  compile::Session session(env.factories, env.cache, env.factory_dir, std::nullopt, rate);
  session.set_packs_dir(env.packs_dir);
  session.base_dir = env.base_dir;
  if (env.cancel) session.job_flag = env.cancel;
  // Clips to warp are made before the first frame, and a long one takes a
  // minute: the bar's first half follows them, the frames the rest.
  const double weight = stems ? stems->progress_weight : 1.0;
  double warped = 0.0;  // the share of the bar the warps took
  session.variant_progress = [&](double share) {
    warped = kWarpShare;
    if (env.progress) env.progress(weight * kWarpShare * share);
  };
  session.model = model.clone();
  // The click is for whoever plays along, not for the file: stems would no
  // longer sum to the mix.
  session.model.transport.metronome = false;
  session.version = 1;
  auto batch = session.build(true);
  session.variant_progress = nullptr;
  for (const auto& [level, text] : session.log)
    if (env.log) env.log(level, text);
  session.log.clear();
  if (!batch->program) return dsp::Error{"internal: no program"};
  const program::Program& prog = *batch->program;
  const model::Model& m = session.model;

  // The scope in ticks.
  const double num = m.transport.time_sig.num, den = m.transport.time_sig.den;
  const double bar = (std::isfinite(num) && num >= 1.0 ? std::round(num) : 4.0) *
                     (std::isfinite(den) && den >= 1.0 ? 3840.0 / std::round(den) : 960.0);
  double length = 0.0, start = 0.0;
  bool song = true;
  std::uint32_t pattern_slot = program::kNone;
  if (std::holds_alternative<protocol::SongScope>(req.scope)) {
    length = std::max(prog.song_length, bar);
  } else if (const auto* ps = std::get_if<protocol::PatternScope>(&req.scope)) {
    auto id = ps->patternId ? ps->patternId : m.transport.active_pattern_id;
    if (!id) return dsp::Error{"No pattern to render: pass patternId or set an active pattern"};
    auto pat = m.patterns.find(*id);
    auto slot = session.pattern_slots.get(*id);
    if (pat == m.patterns.end() || !slot) return dsp::Error{fmt::format("Pattern {} not found", *id)};
    const double loops = req.loops && std::isfinite(*req.loops) && *req.loops >= 1.0 ? std::round(*req.loops) : 1.0;
    length = loops * time::pattern_length(pat->second, num, den);
    song = false;
    pattern_slot = *slot;
  } else {
    const auto& r = std::get<protocol::RangeScope>(req.scope);
    if (!(r.endTick > r.startTick) || !(r.startTick >= 0.0))
      return dsp::Error{fmt::format("Invalid render range {}..{}", r.startTick, r.endTick)};
    length = r.endTick - r.startTick;
    start = r.startTick;
  }
  const double tail = render_tail(req);
  const auto limit = static_cast<std::uint64_t>(static_cast<double>(rate) * env.safety_limit_sec);

  auto shared = core::Shared::create();
  meters::GrAccum gr(session.names.effects);
  core::Core core(shared, rt::Consumer<core::Cmd>{}, rt::Producer<core::Garbage>{}, rt::Producer<float>{}, rate);
  core.offline = true;
  core.apply_batch(std::move(batch));

  // Sizes buffers and scales progress only; the core decides the end. A
  // song or range plays along the song's tempo map, a pattern at the
  // transport's tempo. An absurd or endless scope is held to what the
  // two-hour limit can hold.
  const double scope_frames =
      song && std::isfinite(length) && core::tempo_automated(core.program())
          ? core::seconds_between(core.program(), start, start + length) * static_cast<double>(rate)
          : length / core.ticks_per_frame();
  double est = std::max(scope_frames, 1.0) + tail * static_cast<double>(rate);
  const double est_cap = static_cast<double>(limit) + kRenderBlock;
  if (!std::isfinite(est) || est > est_cap) est = est_cap;

  core.program().loop_enabled = false;
  core.mode = song ? 1 : 0;
  if (!song) core.pattern = pattern_slot;
  core.next_pattern = program::kNone;
  // A range through an effect whose own output plays the song's past (a
  // gate's time pattern) starts that much early and drops what it played
  // there: the effect meets the range's start fed as the song fed it.
  std::uint64_t pre_frames = 0;
  double from = start;
  if (std::holds_alternative<protocol::RangeScope>(req.scope) && start > 0.0) {
    double back = 0.0;
    for (const program::InsertProg& ins : core.program().inserts)
      for (const program::FxProg& fx : ins.fx)
        if (const dsp::Effect* e = core.effect(fx.slot)) back = std::max(back, e->reads_back_beats() * 960.0);
    if (back > 0.0) {
      if (core::tempo_automated(core.program())) {
        from = std::max(start - back, 0.0);
        pre_frames = static_cast<std::uint64_t>(
            std::llround(core::seconds_between(core.program(), from, start) * static_cast<double>(rate)));
      } else {
        // Whole frames, so that the range's frames fall where they would.
        const double tpf = core.ticks_per_frame();
        pre_frames = static_cast<std::uint64_t>(std::min(std::ceil(back / tpf), std::floor(start / tpf)));
        from = start - static_cast<double>(pre_frames) * tpf;
      }
    }
  }
  core.locate(from);
  core.stop_after = length + (start - from);
  core.ended = false;
  core.play();
  // The mix leaves the master this late after the transport: so much is
  // dropped from the start and rendered on at the end, so that tick 0 is
  // frame 0 and nothing of the end is cut.
  const core::Core::PathLatency latency = core.path_latency();
  std::uint64_t skip = latency.master + pre_frames;

  std::vector<StemTap> taps;
  std::vector<std::uint32_t> tap_slots;
  if (stems) {
    if (auto st = set_up_taps(m, session, latency, *stems, est, env, taps); !st) return dsp::Error{st.error()};
    for (const auto& t : taps) tap_slots.push_back(t.slot);
  }
  std::optional<std::string> tap_error;
  std::vector<TickKeeper> tap_keepers(taps.size());
  // A stem meets the mix through its route's compensation line, which
  // glides when a latency moves: the stem takes the same line, carried over
  // as the core carries the route's, so that the stems add up to the mix
  // through the glide as well.
  std::vector<std::optional<program::DelayLine>> tap_routes(taps.size());
  std::vector<std::size_t> tap_route_frames(taps.size(), 0);
  std::vector<float> tap_left, tap_right;
  tap_left.reserve(kRenderBlock * 4);  // no block allocates
  tap_right.reserve(kRenderBlock * 4);
  auto on_tap = [&](std::size_t index, std::span<const float> l, std::span<const float> r) {
    StemTap& t = taps[index];
    const std::size_t n = std::min(l.size(), r.size());
    tap_left.assign(l.begin(), l.begin() + static_cast<std::ptrdiff_t>(n));
    tap_right.assign(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(n));
    if (auto& line = tap_routes[index]) line->pass(tap_left.data(), tap_right.data(), n);
    tap_keepers[index].pass(tap_left.data(), tap_right.data(), n);
    l = {tap_left.data(), n};
    r = {tap_right.data(), n};
    if (t.skip > 0) {
      const std::size_t drop = static_cast<std::size_t>(std::min<std::uint64_t>(t.skip, std::min(l.size(), r.size())));
      t.skip -= drop;
      l = l.subspan(drop);
      r = r.subspan(drop);
      if (l.empty() && r.empty()) return;
    }
    for (auto ch : {l, r})
      for (float s : ch)
        if (!std::isnan(s)) t.peak = std::max(t.peak, std::fabs(s));
    if (auto st = t.store.push(l, r); !st && !tap_error) tap_error = st.error();
  };
  const core::Core::TapFn tap_fn = on_tap;  // made once, not per block

  Rendered out;
  out.sample_rate = rate;
  out.left.reserve(static_cast<std::size_t>(est) + kRenderBlock);
  out.right.reserve(static_cast<std::size_t>(est) + kRenderBlock);
  std::vector<float> bl(kRenderBlock), br(kRenderBlock);
  auto last_progress = std::chrono::steady_clock::now();
  auto cancelled = [&] { return env.cancel && env.cancel->load(); };
  if (cancelled()) return dsp::Error{"Render cancelled"};

  // A device's latency may move during the render (an automated
  // oversampling, say). As in live play the compensation is compiled anew
  // and glides; the file keeps tick time by gliding back (TickKeeper).
  std::uint64_t master_lag = latency.master;
  TickKeeper keeper;
  for (auto& t : taps) t.skip += pre_frames;
  std::vector<std::uint64_t> tap_lags;
  for (const auto& t : taps) tap_lags.push_back(t.skip - pre_frames);
  for (std::size_t i = 0; i < taps.size(); ++i)
    if (const auto frames = master_route_line(core.program(), taps[i].slot)) {
      tap_routes[i].emplace(*frames);
      tap_route_frames[i] = *frames;
      taps[i].skip += *frames;
      tap_lags[i] += *frames;
    }
  std::vector<std::optional<std::size_t>> next_routes(taps.size());
  auto follow_latency = [&] {
    if (!session.refresh_latencies(*shared)) return;
    auto next = session.build(false);
    for (const auto& [level, text] : session.log)
      if (env.log) env.log(level, text);
    session.log.clear();
    const bool new_program = next && next->program;
    if (new_program)
      for (std::size_t i = 0; i < taps.size(); ++i) next_routes[i] = master_route_line(*next->program, taps[i].slot);
    core.apply_batch(std::move(next));
    const core::Core::PathLatency now = core.path_latency();
    keeper.follow(master_lag, now.master, skip);
    master_lag = now.master;
    for (std::size_t i = 0; i < taps.size(); ++i) {
      if (new_program) {
        std::optional<program::DelayLine> line;
        if (next_routes[i]) line.emplace(*next_routes[i]);
        program::carry_line(line, tap_routes[i]);
        tap_routes[i] = std::move(line);
        tap_route_frames[i] = next_routes[i].value_or(0);
      }
      auto lag = std::find_if(now.inserts.begin(), now.inserts.end(),
                              [&](const auto& s) { return s.first == taps[i].slot; });
      if (lag == now.inserts.end()) continue;
      const std::uint64_t to = lag->second + tap_route_frames[i];
      tap_keepers[i].follow(tap_lags[i], to, taps[i].skip);
      tap_lags[i] = to;
    }
  };

  std::optional<std::uint64_t> target;
  for (;;) {
    if (env.block_begins) env.block_begins();
    if (taps.empty()) core.process_stereo(bl, br);
    else core.process_stereo_tapped(bl, br, tap_slots, tap_fn);
    if (env.block_ends) env.block_ends();
    if (tap_error) return dsp::Error{*tap_error};
    keeper.pass(bl.data(), br.data(), bl.size());
    const auto drop = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(skip, kRenderBlock));
    skip -= static_cast<std::uint64_t>(drop);
    out.left.insert(out.left.end(), bl.begin() + drop, bl.end());
    out.right.insert(out.right.end(), br.begin() + drop, br.end());
    gr.step(shared->meters);
    follow_latency();
    if (tap_error) return dsp::Error{*tap_error};
    if (!target && core.ended)
      target = core.end_frame - std::min(core.end_frame, pre_frames) +
               static_cast<std::uint64_t>(std::llround(tail * static_cast<double>(rate)));
    if (target && out.left.size() >= *target) {
      const std::size_t keep = static_cast<std::size_t>(std::max<std::uint64_t>(*target, 1));
      out.left.resize(keep);
      out.right.resize(keep);
      break;
    }
    if (out.left.size() >= limit) {
      if (env.log) env.log("warn", "Render stopped at the 2 hour safety limit");
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= last_progress && now - last_progress >= std::chrono::milliseconds(100)) {
      if (env.progress)
        env.progress(weight * (warped + (1.0 - warped) * std::min(static_cast<double>(out.left.size()) / est, 0.99)));
      last_progress = now;
    }
    if (cancelled()) return dsp::Error{"Render cancelled"};
  }
  if (env.progress) env.progress(weight);
  out.gain_reduction = std::move(gr).finish();
  return std::make_pair(std::move(out), std::move(taps));
}

dsp::Result<Rendered> render_audio(const model::Model& model, const protocol::RenderRequest& req,
                                   const RenderEnv& env) {
  auto r = render_inner(model, req, env, nullptr);
  if (!r) return dsp::Error{r.error()};
  return std::move(r->first);
}

dsp::Result<protocol::RenderResult> run_render(std::shared_ptr<const model::Model> model,
                                               const protocol::RenderRequest& req, const RenderEnv& env) {
  if (auto bad = validate_request(req)) return dsp::Error{*bad};
  if (req.stems.value_or(false)) return run_stems(std::move(model), req, env);
  // Known before the render pass, so a render that could not be kept is not run.
  if (auto folder = refuse_folder(req.path)) return dsp::Error{*folder};
  // A path that names a folder ("out/", "out/.."), whether or not it is
  // there yet, is refused before any folder on the way is made.
  if (names_no_file(req.path))
    return dsp::Error{fmt::format("Cannot write {}: {}", dsp::files::display(req.path), std::strerror(EISDIR))};
  const std::set<FileId> played = song_files(*model, env);
  if (auto kept = refuse_kept_file(req.path, played, env)) return dsp::Error{*kept};
  {
    const std::filesystem::path parent = std::filesystem::path(req.path).parent_path();
    remove_stale_temps(parent.empty() ? std::filesystem::path(".") : parent);
  }
  auto rendered = render_audio(*model, req, env);
  if (!rendered) return dsp::Error{rendered.error()};
  Rendered& r = *rendered;
  if (req.normalize.value_or(false)) {
    const double gain = normalize_gain(r.left, r.right);
    if (gain != 1.0) {
      scale(r.left, gain);
      scale(r.right, gain);
    }
  }
  const auto rate = static_cast<std::uint32_t>(r.sample_rate);
  auto written = write_wav_pending(req.path, req.format, r.left, r.right, rate, env.cancel.get());
  if (!written) return dsp::Error{written.error()};
  // The song may have taken the file up while the render ran.
  if (auto kept = refuse_kept_file(req.path, song_files_now(env, played), env)) return dsp::Error{*kept};
  if (auto st = written->move_into_place(); !st) {
    written->keep();  // the finished render stays under its temporary name
    return dsp::Error{st.error()};
  }
  auto analysis = dsp::analysis::analyze(r.left, r.right, r.sample_rate);
  protocol::RenderResult out;
  out.path = req.path;
  out.files = {req.path};
  out.durationSec = static_cast<double>(r.left.size()) / static_cast<double>(r.sample_rate);
  out.peakDb = peak_db(r.left, r.right);
  out.lufsIntegrated = lufs_or_floor(analysis.lufs_integrated);
  if (req.analyze.value_or(false)) out.analysis = analysis_json(analysis);
  if (!r.gain_reduction.empty()) out.gainReduction = std::move(r.gain_reduction);
  return out;
}

dsp::Result<protocol::RenderResult> run_stems(std::shared_ptr<const model::Model> model,
                                              const protocol::RenderRequest& req, const RenderEnv& env,
                                              StemArgs args) {
  const std::filesystem::path folder = req.path;
  const std::string shown = dsp::files::display(folder);
  const std::set<FileId> played = song_files(*model, env);
  std::error_code ec;
  if (std::filesystem::is_regular_file(folder, ec))
    return dsp::Error{fmt::format("Stem export needs a folder, but {} is a file", shown)};
  // Dropped last: the folders made for the export go again unless its set
  // comes to be there.
  dsp::files::MadeFolders made;
  if (auto st = made.make(folder); !st) return dsp::Error{st.error()};
  remove_stale_temps(folder);

  const auto t0 = std::chrono::steady_clock::now();
  args.folder = folder;
  args.selected = req.stemInserts;
  // The new set is written beside the old one and moved into place only
  // once every file of it is done: a cancel or a failure before that
  // leaves the old set as it was, and the new files are dropped.
  std::vector<PendingFile> pending;
  // Spill files go whatever the outcome.
  struct SpillSweep {
    const std::filesystem::path& folder;
    ~SpillSweep() { remove_spills(folder); }
  } sweep{folder};

  auto pass = render_inner(*model, req, env, &args);
  if (!pass) return dsp::Error{pass.error()};
  const double render_time = elapsed_since(t0);
  Rendered& mix = pass->first;
  std::vector<StemTap>& taps = pass->second;
  auto cancelled = [&] { return env.cancel && env.cancel->load(); };

  double gain = 1.0;
  if (req.normalize.value_or(false)) {
    gain = normalize_gain(mix.left, mix.right);
    if (gain != 1.0) {
      scale(mix.left, gain);
      scale(mix.right, gain);
    }
  }
  std::size_t dropped = 0;
  std::erase_if(taps, [&](StemTap& t) {
    if (t.requested || t.peak >= 1.585e-5f) return false;
    t.store.close();
    ++dropped;
    return true;
  });

  const auto rate = static_cast<std::uint32_t>(mix.sample_rate);
  const bool analyze = req.analyze.value_or(false);
  const std::string ext = req.format == "mp3" ? "mp3" : "wav";
  std::vector<protocol::StemResult> results;
  std::vector<std::string> clipped;
  const std::size_t frames = mix.left.size();
  for (std::size_t i = 0; i < taps.size(); ++i) {
    if (cancelled()) return dsp::Error{"Render cancelled"};
    StemTap& t = taps[i];
    auto audio = t.store.take(frames);
    if (!audio) return dsp::Error{audio.error()};
    auto& [left, right] = *audio;
    left.resize(frames, 0.0f);
    right.resize(frames, 0.0f);
    if (gain != 1.0) {
      scale(left, gain);
      scale(right, gain);
    }
    const std::string fallback = fmt::format("Insert {}", t.position);
    const std::string display_name = dsp::json_clean::trim(t.name).empty() ? fallback : t.name;
    if (req.format != "wav32f") {
      const float peak = render_peak(left, right);
      if (peak > 1.0f) clipped.push_back(fmt::format("{} (+{:.1f} dB)", display_name, 20.0 * std::log10(peak)));
    }
    const auto path = folder / (stem_file_name(t.position, t.name, fallback) + "." + ext);
    if (auto refused = refuse_kept_file(path, played, env)) return dsp::Error{*refused};
    auto written = write_stem(path, req, left, right, rate, env.cancel.get());
    if (!written) return dsp::Error{written.error()};
    pending.push_back(std::move(written->first));
    protocol::StemResult sr{t.insert_id, display_name, path.string(), nullptr};
    if (analyze) sr.analysis = analysis_json(dsp::analysis::analyze(left, right, mix.sample_rate));
    results.push_back(std::move(sr));
    if (env.progress) env.progress(0.7 + 0.3 * static_cast<double>(i + 1) / static_cast<double>(taps.size() + 1));
  }
  if (cancelled()) return dsp::Error{"Render cancelled"};
  if (!clipped.empty() && env.log) {
    std::string list;
    for (const auto& c : clipped) list += (list.empty() ? "" : ", ") + c;
    env.log("warn", fmt::format("These stems go over 0 dBFS and were clipped in {}: {}. Export as WAV 32-bit float to "
                                "keep them intact.",
                                req.format, list));
  }
  const auto positions = static_cast<std::uint32_t>(stem_insert_ids(*model).size()) + 1;
  const auto mix_path = folder / (stem_file_name(positions, "Master", "Master") + "." + ext);
  if (auto refused = refuse_kept_file(mix_path, played, env)) return dsp::Error{*refused};
  auto mix_written = write_stem(mix_path, req, mix.left, mix.right, rate, env.cancel.get());
  if (!mix_written) return dsp::Error{mix_written.error()};
  pending.push_back(std::move(mix_written->first));
  auto mix_analysis = dsp::analysis::analyze(mix.left, mix.right, mix.sample_rate);
  protocol::StemResult master{model->master_id, "Master", mix_path.string(), nullptr};
  if (analyze) master.analysis = analysis_json(mix_analysis);
  results.push_back(std::move(master));
  if (cancelled()) return dsp::Error{"Render cancelled"};
  // Moved and recorded while no other export does the same here: of two
  // exports into one folder at once, the later to get here replaces the
  // other's set whole, as if it had been sent after it.
  {
    FolderLock alone(folder);
    if (!alone.lock(env.cancel.get())) return dsp::Error{"Render cancelled"};
    // What the song plays now counts, not what its copy played when the
    // export began: a file taken up since is neither replaced nor removed.
    const std::set<FileId> now = song_files_now(env, played);
    for (const PendingFile& file : pending)
      if (auto refused = refuse_kept_file(file.target(), now, env)) return dsp::Error{*refused};
    for (PendingFile& file : pending)
      if (auto st = file.move_into_place(); !st) return dsp::Error{st.error()};
    made.keep();
    // The new set replaces the earlier one whole: what this export did not
    // overwrite of it goes too.
    std::vector<std::string> names;
    for (const auto& r : results) names.push_back(std::filesystem::path(r.path).filename().string());
    for (const std::string& warning : replace_stem_set(folder, names, now))
      if (env.log) env.log("warn", warning);
  }
  if (env.progress) env.progress(1.0);
  if (env.log)
    env.log("info", fmt::format("Stems: {} files in {:.2f} s (render pass {:.2f} s){}", results.size(),
                                elapsed_since(t0), render_time,
                                dropped == 0 ? std::string()
                                             : fmt::format(", {} silent insert{} skipped", dropped,
                                                           dropped == 1 ? "" : "s")));

  protocol::RenderResult out;
  out.path = req.path;
  for (const auto& r : results) out.files.push_back(r.path);
  out.durationSec = static_cast<double>(frames) / static_cast<double>(mix.sample_rate);
  out.peakDb = peak_db(mix.left, mix.right);
  out.lufsIntegrated = lufs_or_floor(mix_analysis.lufs_integrated);
  if (analyze) out.analysis = analysis_json(mix_analysis);
  if (!mix.gain_reduction.empty()) out.gainReduction = std::move(mix.gain_reduction);
  if (mix_written->second) {
    const auto& rep = *mix_written->second;
    out.mp3 = protocol::Mp3Summary{rep.sample_rate, rep.kbps, rep.samples, rep.encoder_delay, rep.end_padding,
                                   rep.itun_smpb};
  }
  out.stemResults = std::move(results);
  return out;
}

}  // namespace engine::render
