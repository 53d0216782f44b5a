// Runs on the audio thread: nothing here may allocate, take a lock or do I/O.
// The core's clip launcher: lanes, quantised launches, follow actions and recorded spans.

#include "engine/core/core.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>

#include "engine/core/core_detail.h"
#include "engine/core/midi.h"

namespace engine::core {

using namespace detail;

namespace {
constexpr double kLaunchEps = 1e-7;
}  // namespace

const launcher::LaunchClipProg* Core::launch_clip(std::uint32_t id) const {
  const auto& lp = program_->launcher;
  if (id >= lp.clip_index.size() || lp.clip_index[id] >= lp.clips.size()) return nullptr;
  return &lp.clips[lp.clip_index[id]];
}

const launcher::LaneProg* Core::launch_lane(std::uint32_t lane) const {
  const auto& lp = program_->launcher;
  if (lane >= lp.lane_index.size() || lp.lane_index[lane] >= lp.lanes.size()) return nullptr;
  return &lp.lanes[lp.lane_index[lane]];
}

bool Core::lane_overrides(std::int32_t lane) const {
  return lane >= 0 && static_cast<std::size_t>(lane) < launch.lanes.size() &&
         launch.lanes[static_cast<std::size_t>(lane)].overriding;
}

std::uint32_t* Core::lane_offs(std::uint32_t owner) {
  const std::uint32_t lane = owner & ~kLaneBit;
  return lane < lane_offs_.size() ? &lane_offs_[lane] : nullptr;
}

void Core::launch_release_notes(std::uint32_t lane, std::uint32_t frame) { launch_release(lane, frame, false, false); }

// Commands and batches run before the block's sub-blocks, whose first step
// empties the event list: their note-offs go to the instruments at once, as
// a stop sends them.
void Core::launch_release_now(std::uint32_t lane, bool launched_only) { launch_release(lane, 0, true, launched_only); }

void Core::launch_release(std::uint32_t lane, std::uint32_t frame, bool now, bool launched_only) {
  if (lane >= lane_offs_.size()) return;
  std::uint32_t& left = lane_offs_[lane];
  for (std::size_t i = 0; left > 0 && i < pending_offs_.size();) {
    const PendingOff off = pending_offs_[i];
    if ((off.owner != lane || launched_only) && off.owner != (lane | kLaneBit)) {
      ++i;
      continue;
    }
    pending_offs_[i] = pending_offs_.back();
    pending_offs_.pop_back();
    --left;
    if (now) {
      if (dsp::Instrument* inst = instrument(off.channel)) inst->note_off_tagged(0, off.key, off.tag);
      continue;
    }
    Ev ev = off_event(off, frame);
    ev.order = 2;
    push_note_off(ev);
  }
}

void Core::launch_reset_lane(std::uint32_t lane, bool keep_plays) {
  launcher::LaunchLane& s = launch.lanes[lane];
  const std::uint32_t plays = s.plays;
  s = launcher::LaunchLane{};
  if (keep_plays) s.plays = plays;
}

void Core::launch_close_span(std::uint32_t lane, double tick) {
  launcher::LaunchLane& s = launch.lanes[lane];
  if (!s.recording) return;
  s.recording = false;
  if (!(tick > s.span_start + 1e-6)) return;
  launcher::LaunchRecMsg m;
  m.kind = launcher::LaunchRecMsg::Span;
  m.track_slot = lane;
  m.clip_slot = s.span_clip;
  m.start = s.span_start;
  m.end = tick;
  m.offset = s.span_offset;
  if (!launch_events_ || !launch_events_->try_push(m)) ++launch.rec_overflow;
}

void Core::launch_flush_record() {
  if (!launch.armed) return;
  for (std::uint32_t l = 0; l < launch.lanes.size(); ++l) launch_close_span(l, launch.gen_end);
  if (!launch.pass_open) return;
  launch.pass_open = false;
  launcher::LaunchRecMsg m;
  m.kind = launcher::LaunchRecMsg::EndOfPass;
  if (!launch_events_ || !launch_events_->try_push(m)) ++launch.rec_overflow;
}

void Core::launch_start(std::uint32_t lane, std::uint32_t clip, std::uint32_t frame, bool record, double tick) {
  launch_release_notes(lane, frame);
  launch_close_span(lane, tick);
  launcher::LaunchLane& s = launch.lanes[lane];
  const launcher::LaunchClipProg* c = launch_clip(clip);
  s.playing = clip;
  s.pos = 0.0;
  s.origin = tick;
  s.overriding = true;
  s.follow_at = c && c->other != launcher::kNoFollowRule ? launch.clock + c->after : launcher::LaunchLane::kInf;
  if (c && c->mode == 3 && c->quantize > 0.0 && s.held) {
    s.queued = clip;
    s.start_now = false;
    s.quantum = c->quantize;
    s.last_launch = launch.clock;
  }
  if (record && launch.armed) {
    s.recording = true;
    s.span_clip = clip;
    s.span_start = tick;
    s.span_offset = c ? c->offset : 0.0;
  }
}

void Core::launch_stop_track(std::uint32_t lane, std::uint32_t frame, double tick) {
  launch_release_notes(lane, frame);
  launch_close_span(lane, tick);
  launcher::LaunchLane& s = launch.lanes[lane];
  s.playing = launcher::kNoClip;
  s.follow_at = launcher::LaunchLane::kInf;
  s.held = false;
  s.overriding = true;  // silent until back to arrangement
}

void Core::launcher_command(const Cmd& cmd) {
  using launcher::kNoClip;
  using launcher::kStopQueued;
  const auto kind = static_cast<std::uint8_t>(cmd.arg32() & 0xff);
  const bool flag = (cmd.arg32() >> 8 & 0xff) != 0;
  const auto id = static_cast<std::uint32_t>(cmd.payload());
  const auto& lp = program_->launcher;
  bool start = false;

  if (kind == launcher::kSubClip) {
    const launcher::LaunchClipProg* c = launch_clip(id);
    if (!c || c->track_slot >= launch.lanes.size()) return;
    launcher::LaunchLane& s = launch.lanes[c->track_slot];
    if (!flag) {
      if (c->mode == 2 && s.playing == id && s.queued == kNoClip) {
        s.queued = kStopQueued;
      } else {
        s.queued = id;
        s.held = c->mode == 1 || c->mode == 3;
      }
      s.scene_tempo = false;
      s.quantum = c->quantize;
      s.last_launch = -launcher::LaunchLane::kInf;
      s.start_now = !playing;
      start = true;
    } else if (c->mode == 3) {
      if (s.queued == id && std::isfinite(s.last_launch)) s.queued = kNoClip;
      s.held = false;
    } else if (c->mode == 1) {
      if (s.queued == id) {
        s.queued = kNoClip;
      } else if (s.playing == id && s.queued == kNoClip && s.held) {
        s.queued = kStopQueued;
        s.quantum = c->quantize;
        s.start_now = !playing;
      }
      s.held = false;
    }
  } else if (kind == launcher::kSubScene) {
    const launcher::SceneProg* scene = nullptr;
    for (const auto& sc : lp.scenes)
      if (sc.slot == id) {
        scene = &sc;
        break;
      }
    if (!scene) return;
    for (const auto& lane : lp.lanes) {
      if (lane.track_slot >= launch.lanes.size()) continue;
      launcher::LaunchLane& s = launch.lanes[lane.track_slot];
      const launcher::LaunchClipProg* found = nullptr;
      for (std::uint32_t clip : lane.clips) {
        const launcher::LaunchClipProg* c = launch_clip(clip);
        if (c && c->scene_index == scene->index) {
          found = c;
          break;
        }
      }
      s.queued = found ? found->slot : kStopQueued;
      s.quantum = found ? found->quantize : lp.quantize;
      s.held = false;
      s.last_launch = -launcher::LaunchLane::kInf;
      s.start_now = !playing;
      s.scene_tempo = scene->tempo > 0.0 && playing;
    }
    // The scene's tempo comes in with its launch: at once from a stopped
    // transport, else when its first lane launches.
    launch.scene_bpm = scene->tempo;
    if (scene->tempo > 0.0 && !playing) launch_set_tempo(scene->tempo);
    start = true;
  } else if (kind == launcher::kSubStop) {
    auto stop_lane = [&](launcher::LaunchLane& s) {
      if (s.playing == kNoClip && (s.queued == kNoClip || s.queued == kStopQueued)) return;
      s.queued = kStopQueued;
      s.quantum = lp.quantize;
      s.start_now = !playing;
      s.scene_tempo = false;
    };
    if (id == kNoClip) {
      for (auto& s : launch.lanes) stop_lane(s);
    } else if (id < launch.lanes.size()) {
      stop_lane(launch.lanes[id]);
    }
    // With the transport standing (stopped or paused) the stop takes effect
    // at once: a paused clip must not play on when play resumes.
    if (!playing)
      for (std::uint32_t l = 0; l < launch.lanes.size(); ++l)
        if (launch.lanes[l].queued == kStopQueued) {
          launch.lanes[l].queued = kNoClip;
          launch_release_now(l);
          launch_stop_track(l, 0, launch.gen_end);
        }
  } else if (kind == launcher::kSubBack) {
    bool rejoined = false;
    for (std::uint32_t l = 0; l < launch.lanes.size(); ++l) {
      const launcher::LaunchLane& s = launch.lanes[l];
      if (s.playing == kNoClip && s.queued == kNoClip && !s.recording && !s.overriding) continue;
      const bool was = s.overriding;
      // A lane that only had a launch queued still plays the arrangement.
      launch_release_now(l, true);
      launch_close_span(l, launch.gen_end);
      launch_reset_lane(l, true);
      launch.lanes[l].rejoin = was;
      rejoined = rejoined || was;
    }
    // The arrangement's clips and notes on the lanes that rejoin start at
    // their place.
    if (rejoined && playing && song_mode()) edited = true;
    for (auto& s : launch.lanes) s.rejoin = false;
    launch_set_tempo(0.0);
  } else {  // launch recording: sub-kind 4 and above
    if (flag) {
      if (!launch.armed) {
        launch.armed = true;
        launch.pass_open = false;
      }
    } else if (launch.armed) {
      launch_flush_record();
      launch.armed = false;
    }
  }

  if (start && !playing) {
    if (!song_mode()) {
      mode = 1;
      launch.forced_song = true;
    }
    play();
  }
}

double Core::launch_tick(const launcher::LaunchLane& s, double a, bool song, std::pair<double, double> loop) const {
  const double q = s.quantum;
  if (!(q > 0.0) || s.start_now) return a;
  double t;
  if (song) {
    t = q * std::ceil((a - kLaunchEps) / q);
    // A song loop that holds no multiple of the quantum never reaches one:
    // the launch waits for the loop's start instead.
    const auto [start, end] = loop;
    if (t >= end && q * std::ceil((start - kLaunchEps) / q) >= end)
      t = a <= start + kLaunchEps ? std::max(a, start) : end;
  } else {
    const double e = launch.clock - launch.clock_at_play;
    t = std::max(a + q * std::ceil((e - kLaunchEps) / q) - e, a);
  }
  // A held repeat clip waits for the quantum after its last launch, counted
  // on the launcher clock, which neither wraps nor restarts with the song.
  const launcher::LaunchClipProg* c = launch_clip(s.queued);
  if (c && c->mode == 3 && std::isfinite(s.last_launch)) {
    const double threshold = a + s.last_launch + kLaunchEps - launch.clock;
    if (!(t > threshold)) {
      const double k = std::min(std::floor((threshold - t) / q) + 1.0, 999999.0);
      t += k * q;
    }
  }
  return t;
}

void Core::launch_act(std::uint32_t lane, std::uint32_t frame, double b, bool song) {
  launcher::LaunchLane& s = launch.lanes[lane];
  const std::uint8_t kind = s.next_kind;
  s.next_at = launcher::LaunchLane::kInf;
  s.next_kind = 0;
  const bool record = song && launch.armed;
  if (kind == 1) {
    if (std::exchange(s.scene_tempo, false) && launch.scene_bpm > 0.0) {
      song_clock_take(b);
      launch_set_tempo(launch.scene_bpm);
    }
    const std::uint32_t q = std::exchange(s.queued, launcher::kNoClip);
    if (q == launcher::kStopQueued) launch_stop_track(lane, frame, b);
    else if (q != launcher::kNoClip) launch_start(lane, q, frame, record, b);
  } else if (kind == 2) {
    launch_release_notes(lane, frame);
    launch_close_span(lane, b);
    s.playing = launcher::kNoClip;
    s.follow_at = launcher::LaunchLane::kInf;
    s.held = false;
  } else if (kind == 3) {
    const launcher::LaunchClipProg* c = launch_clip(s.playing);
    if (!c || c->other == launcher::kNoFollowRule) {
      s.follow_at = launcher::LaunchLane::kInf;
      return;
    }
    const std::uint64_t seed =
        c->seed ^ ((static_cast<std::uint64_t>(launch.play_count) << 32) | static_cast<std::uint64_t>(s.plays));
    ++s.plays;
    const std::uint64_t r = launcher::splitmix_mix(seed + launcher::kSplitMixGamma);
    const double u = static_cast<double>(r >> 11) * 0x1.0p-53;
    const auto action = c->chance > u ? c->action : static_cast<launcher::FollowAction>(c->other);
    const launcher::LaneProg* lp = launch_lane(lane);
    const std::span<const std::uint32_t> clips = lp ? std::span<const std::uint32_t>(lp->clips) : std::span<const std::uint32_t>();
    const auto choice = launcher::follow_target(clips, s.playing, action,
                                                launcher::splitmix_mix(r + launcher::kSplitMixGamma));
    if (choice.kind == launcher::FollowChoice::Stop) launch_stop_track(lane, frame, b);
    else if (choice.kind == launcher::FollowChoice::Play && launch_clip(choice.clip)) launch_start(lane, choice.clip, frame, record, b);
    else s.follow_at = launcher::LaunchLane::kInf;
  }
}

void Core::launch_play_lanes(std::size_t f0, std::size_t n, double a, double b, double p, double tpf) {
  for (const auto& lane : program_->launcher.lanes) {
    if (lane.track_slot >= launch.lanes.size()) continue;
    launcher::LaunchLane& s = launch.lanes[lane.track_slot];
    const launcher::LaunchClipProg* c = launch_clip(s.playing);
    if (!c) continue;
    const double p0 = s.pos;
    s.pos = b - s.origin;
    const double len = c->length;
    const double p1 = c->looped ? s.pos : std::min(s.pos, len);
    if (lane.muted || !(p0 < p1) || !(len > 0.0)) continue;
    const std::uint32_t owner = lane.track_slot | kLaneBit;
    const program::PatternProg* pat = c->pattern_slot == launcher::kNoClip ? nullptr : program_->pattern(c->pattern_slot);
    if (c->pattern_slot != launcher::kNoClip && !pat) continue;
    // Iterations are placed and tested in song ticks, from the origin, so a
    // clip boundary on a loop wrap falls after the wrap, never just before.
    const double until = c->looped ? b : std::min(b, s.origin + len);
    const double k0 = std::floor(p0 / len);
    const double k1 = std::floor(p1 / len) + 1.0;
    for (double k = k0; k < k1 && k < k0 + static_cast<double>(launcher::LaunchRt::kMaxIterations); k += 1.0) {
      const double start = s.origin + k * len;  // iteration start, in song ticks
      if (!pat) {
        if (!(start >= a && start < until)) continue;
        program::AudioClipProg rec;
        rec.start = start;
        rec.end = start + len;
        rec.offset = c->offset;
        rec.channel = c->channel_slot;
        rec.gain = c->gain;
        rec.key = c->root;
        rec.lane = static_cast<std::int32_t>(owner);
        trigger_audio_clip(rec, frame_of(start, f0, n, p, tpf), start);
      } else {
        gen_clip_notes(*pat, start, start + len, c->offset, owner, f0, n, a, until, p, tpf);
      }
    }
  }
}

double Core::launcher_segment(std::size_t f0, std::size_t n, double from, double to, double p, double tpf) {
  launcher::LaunchRt& L = launch;
  const auto& lp = program_->launcher;
  const bool song = song_mode();
  if (lp.clips.empty() && !L.armed) {
    gen_events(f0, n, from, to, p, tpf);
    L.clock += std::max(to - from, 0.0);
    L.gen_end = to;
    L.generated = true;
    return to;
  }
  auto close_all = [&] {
    for (std::uint32_t l = 0; l < L.lanes.size(); ++l) launch_close_span(l, L.gen_end);
  };
  if (L.armed && !L.generated) {
    if (song) L.pass_open = true;
    else close_all();
  }
  if (L.armed) {
    if (std::fabs(from - L.gen_end) > 1e-6 || !song) close_all();
    L.pass_open = song;
  }
  // The song jumped (a wrap, a locate, play after a pause): the clips play
  // on from where they were.
  if (const double jump = from - L.gen_end; jump != 0.0)
    for (const auto& lane : lp.lanes)
      if (lane.track_slot < L.lanes.size()) L.lanes[lane.track_slot].origin += jump;

  launch_follow_tempo(static_cast<std::uint32_t>(f0));

  const std::pair<double, double> loop = loop_bounds();
  double a = from;
  std::size_t ranges = 0;
  for (;; ++ranges) {
    if (L.armed && song) {
      for (const auto& lane : lp.lanes) {
        if (lane.track_slot >= L.lanes.size()) continue;
        launcher::LaunchLane& s = L.lanes[lane.track_slot];
        const launcher::LaunchClipProg* c = launch_clip(s.playing);
        if (!c || s.recording) continue;
        double at = s.pos;
        if (c->looped && c->length > 0.0) at = std::fmod(std::max(at, 0.0), c->length);
        else at = std::clamp(at, 0.0, c->length);
        s.recording = true;
        s.span_clip = s.playing;
        s.span_start = a;
        s.span_offset = c->offset + at;
      }
    }
    // The last range of a crowded segment only plays on: nothing fires in it.
    const bool last = ranges + 1 >= launcher::LaunchRt::kMaxRanges;
    double b = to;
    for (const auto& lane : lp.lanes) {
      if (lane.track_slot >= L.lanes.size()) continue;
      launcher::LaunchLane& s = L.lanes[lane.track_slot];
      s.next_at = launcher::LaunchLane::kInf;
      s.next_kind = 0;
      if (last) continue;
      if (s.queued != launcher::kNoClip) {
        s.next_at = launch_tick(s, a, song, loop);
        s.next_kind = 1;
      }
      if (const launcher::LaunchClipProg* c = launch_clip(s.playing)) {
        if (s.queued == launcher::kNoClip && std::isfinite(s.follow_at)) {
          // The launcher clock sums ranges and drifts from the song's ticks
          // by rounding; the clip's origin moves with every jump and keeps
          // the follow time on the very tick the song reaches, so a follow
          // due on a beat neither plays that beat's note of the old clip
          // nor fires a hair before a loop end.
          const double t = std::max(s.origin + c->after, a);
          if (t < s.next_at) {
            s.next_at = t;
            s.next_kind = 3;
          }
        }
        if (!c->looped) {
          const double t = a + std::max(c->length - s.pos, 0.0);
          if (s.next_at > t + kLaunchEps) {
            s.next_at = t;
            s.next_kind = 2;
          }
        }
      }
      b = std::min(b, s.next_at);
    }
    b = std::clamp(b, a, std::max(a, to));
    // What falls due within rounding of the range's end acts after it: at a
    // loop end, a launch before the wrap would start notes whose note-offs
    // the wrap sends ahead of them.
    if (b >= to - kLaunchEps) b = std::max(a, to);
    gen_events(f0, n, a, b, p, tpf);
    launch_play_lanes(f0, n, a, b, p, tpf);
    L.clock += std::max(b - a, 0.0);
    if (b >= to || last) {
      a = to;
      break;
    }
    const std::uint32_t frame = frame_of(b, f0, n, p, tpf);
    const double bpm = program_->bpm;
    for (const auto& lane : lp.lanes)
      if (lane.track_slot < L.lanes.size() && L.lanes[lane.track_slot].next_at <= b + kLaunchEps)
        launch_act(lane.track_slot, frame, b, song);
    a = b;
    // A scene's tempo sets the pace from its clips' start tick: the
    // transport goes on from here at the new tempo.
    if (program_->bpm != bpm) break;
  }
  L.gen_end = a;
  L.generated = true;
  return a;
}

// Whether a launched note still plays what its lane plays at the playhead
// `t`: an audio voice plays the lane's clip at its place (and takes on the
// clip's gain), a pattern note is one the clip still holds there, as the
// same clip arranged there would; the notes of a lane the launcher ends are
// its own to end.
bool Core::launch_voice_kept(PendingOff& off, double t) {
  const std::uint32_t lane = off.owner & ~kLaneBit;
  const launcher::LaneProg* lp = launch_lane(lane);
  if (!lp || lane >= launch.lanes.size()) return true;
  const launcher::LaunchLane& s = launch.lanes[lane];
  const launcher::LaunchClipProg* c = launch_clip(s.playing);
  if (!c) return true;
  if (c->pattern_slot != launcher::kNoClip) return !lp->muted && launch_note_kept(off, t);
  const program::ChannelProg* ch = program_->channel(off.channel);
  if (lp->muted || !ch || ch->silenced || c->channel_slot != off.channel || c->root != off.key || !(c->length > 0.0))
    return false;
  double q = std::max(s.pos, 0.0);
  if (c->looped) q = std::fmod(q, c->length);
  const double start = t - q;  // where the clip's pass began, on the song
  if (std::fabs(start - c->offset - off.from) > 1e-6) return false;
  const double end = start + c->length;
  program::AudioClipProg pass;
  pass.start = start;
  pass.end = end;
  pass.offset = c->offset;
  // A pass that gets a copy of its own goes over to it, as an arranged clip
  // does once its copy is made.
  const program::LaunchCopy* own = launch_copy(*ch, pass);
  if (own && own->copy != off.sample) return false;
  if (std::fabs(end - off.end) > 1e-6) {
    // Lengthened or shortened in place, the pass plays on in its voice
    // where it would play the same copy, as an arranged clip does.
    if (!(end > t) || (own ? own->copy : tempo_copy(*ch).first) != off.sample) return false;
    off.end = end;
    off.tick = off.joined ? end : clip_release_tick(start, end);
  }
  ChanState& cs = chan_state_[off.channel];
  if (cs.clip_tag == off.tag) {
    cs.clip_gain = c->gain;
    cs.clip_end = off.end;
  }
  for (std::uint32_t k = 0; k < cs.overlaps; ++k)
    if (cs.overlap[k].tag == off.tag) {
      cs.overlap[k].gain = c->gain;
      cs.overlap[k].end = off.end;
    }
  return true;
}

std::optional<std::pair<double, double>> Core::launch_pass(std::uint32_t lane, double t) const {
  if (lane >= launch.lanes.size()) return std::nullopt;
  const launcher::LaunchLane& s = launch.lanes[lane];
  const launcher::LaunchClipProg* c = launch_clip(s.playing);
  if (!c || !(c->length > 0.0)) return std::nullopt;
  // The lane's place in its clip goes on across the song's jumps: it is
  // where the clip stands at the playhead.
  double q = std::max(s.pos, 0.0);
  if (c->looped) q -= c->length * std::floor(q / c->length);
  else if (q >= c->length) return std::nullopt;
  return std::pair{t - q, t - q + c->length};
}

bool Core::launch_note_kept(PendingOff& off, double t) const {
  const std::uint32_t lane = off.owner & ~kLaneBit;
  const auto pass = launch_pass(lane, t);
  if (!pass) return false;
  const launcher::LaunchClipProg* c = launch_clip(launch.lanes[lane].playing);
  const program::PatternProg* pat = program_->pattern(c->pattern_slot);
  const program::ChannelProg* ch = program_->channel(off.channel);
  if (!pat || !(pat->length >= 1.0) || !ch || ch->silenced) return false;
  const auto [start, end] = *pass;
  if (off.from < start - 1e-6 || !(off.from < end)) return false;
  const double q = std::max(off.from - start, 0.0) + c->offset;  // pattern time
  const auto j1 = static_cast<long long>(std::floor((q + 1e-6) / pat->length));
  for (long long j = std::max(j1 - 1, 0LL); j <= j1; ++j) {
    const double o = pat->length * static_cast<double>(j);
    for (std::size_t ni = lower_index(pat->notes, q - o - kLookBack, [](const auto& x) { return x.tick; });
         ni < pat->notes.size() && pat->notes[ni].tick <= q - o + 1e-6 && pat->notes[ni].tick < pat->length; ++ni) {
      const program::NoteProg& note = pat->notes[ni];
      if (note.channel != off.channel || note.key != off.key || std::fabs(note.tick - (q - o)) > 1e-6) continue;
      off.tick = std::min(off.start + std::max(note.length, 1.0), end);
      return true;
    }
  }
  return false;
}

bool Core::launch_carry(PendingOff& off, double ticks) {
  if (!launched(off.owner) || !launch_plays(off.owner & ~kLaneBit)) return false;
  off.tick += ticks;
  off.end += ticks;
  off.from += ticks;
  off.start += ticks;
  if (std::uint32_t* c = lane_offs(off.owner)) ++*c;
  return true;
}

// A tempo-followed clip's voice plays the channel's copy made for the tempo
// in force when it started: where the tempo steps to another, the clip goes
// on at its place in the copy for that tempo. A pass that plays a copy made
// for it follows the tempo by itself.
void Core::launch_follow_tempo(std::uint32_t frame) {
  bool moved = false;
  for (std::size_t i = 0; i < pending_offs_.size();) {
    const PendingOff off = pending_offs_[i];
    const program::ChannelProg* ch = launched(off.owner) ? program_->channel(off.channel) : nullptr;
    auto own_pass = [&] {
      return std::any_of(ch->launch_copies.begin(), ch->launch_copies.end(),
                         [&](const program::LaunchCopy& c) { return c.copy == off.sample; });
    };
    if (!ch || ch->tempo_samples.empty() || off.sample == tempo_copy(*ch).first || own_pass()) {
      ++i;
      continue;
    }
    stop_voice(off, frame, false);
    if (std::uint32_t* c = lane_offs(off.owner)) --*c;
    pending_offs_[i] = pending_offs_.back();
    pending_offs_.pop_back();
    moved = true;
  }
  if (moved) launcher_restart(frame);
}

bool Core::launch_plays(std::uint32_t lane) const {
  return lane < launch.lanes.size() && launch_clip(launch.lanes[lane].playing) != nullptr;
}

// The launcher's part of the playhead state: the launched audio clips that
// have no voice (after a jump, an edit, a rebuild of their channel) start
// where they are.
void Core::launcher_restart(std::uint32_t frame) {
  const auto& lp = program_->launcher;
  if (lp.clips.empty()) return;
  for (const auto& lane : lp.lanes) {
    if (lane.muted || lane.track_slot >= launch.lanes.size()) continue;
    const launcher::LaunchLane& s = launch.lanes[lane.track_slot];
    const launcher::LaunchClipProg* c = launch_clip(s.playing);
    if (!c || c->pattern_slot != launcher::kNoClip || !(c->length > 0.0)) continue;
    // A voice that ran on across a loop wrap, or that an edit kept, is still
    // the clip's, in place.
    if (lane_offs_[lane.track_slot] > 0) continue;
    double q = std::max(s.pos, 0.0);
    if (c->looped) q = std::fmod(q, c->length);
    else if (q >= c->length) continue;
    // Nothing starts in the clip's closing release.
    if (!(q > kLaunchEps && q < clip_release_tick(0.0, c->length) - kLaunchEps)) continue;
    program::AudioClipProg rec;
    rec.start = generated_to - q;
    rec.end = rec.start + c->length;
    rec.offset = c->offset;
    rec.channel = c->channel_slot;
    rec.gain = c->gain;
    rec.key = c->root;
    rec.lane = static_cast<std::int32_t>(lane.track_slot | kLaneBit);
    trigger_audio_clip(rec, frame, generated_to);
  }
}

// A scene's tempo stands in for the program's own (0: the program's own
// again), and outlives new programs until back to arrangement or a stop.
void Core::launch_set_tempo(double bpm) {
  if (bpm > 0.0) {
    if (!(launch.held_bpm > 0.0)) launch.song_bpm = program_->bpm;
    launch.held_bpm = program_->bpm = bpm;
  } else if (launch.held_bpm > 0.0) {
    program_->bpm = launch.song_bpm;
    launch.held_bpm = 0.0;
  }
}

void Core::launcher_on_play() {
  ++launch.play_count;
  launch.clock_at_play = launch.clock;
  launch.generated = false;
  for (auto& s : launch.lanes) s.plays = 0;
}

void Core::launcher_on_stop() {
  launch_flush_record();
  for (std::uint32_t l = 0; l < launch.lanes.size(); ++l) launch_reset_lane(l, false);
  launch_set_tempo(0.0);
  if (launch.forced_song) {
    mode = 2;
    launch.forced_song = false;
  }
  launch.generated = false;
}

void Core::launcher_after_batch(bool reset) {
  if (reset) {
    for (std::uint32_t l = 0; l < launch.lanes.size(); ++l) launch_reset_lane(l, false);
    launch.armed = false;
    launch.pass_open = false;
    return;
  }
  for (std::uint32_t l = 0; l < launch.lanes.size(); ++l) {
    launcher::LaunchLane& s = launch.lanes[l];
    if (s.playing == launcher::kNoClip && s.queued == launcher::kNoClip && !s.recording && !s.overriding) continue;
    // A lane that the program no longer has, or whose launcher the program
    // no longer reports, goes back to the arrangement.
    if (!launch_lane(l) || program_->launcher.clips.empty()) {
      launch_release_now(l, true);
      launch_close_span(l, launch.gen_end);
      launch_reset_lane(l, false);
      continue;
    }
    auto on_lane = [&](std::uint32_t id) {
      const launcher::LaunchClipProg* c = launch_clip(id);
      return c && c->track_slot == l;
    };
    // The clip that played is gone: its track plays the arrangement again.
    if (s.playing != launcher::kNoClip && !on_lane(s.playing)) {
      launch_release_now(l, true);
      launch_close_span(l, launch.gen_end);
      s.playing = launcher::kNoClip;
      s.follow_at = launcher::LaunchLane::kInf;
      s.held = false;
      s.overriding = false;
    }
    if (s.queued != launcher::kNoClip && s.queued != launcher::kStopQueued && !on_lane(s.queued))
      s.queued = launcher::kNoClip;
  }
}

void Core::launcher_publish() {
  launcher::LaunchShared& out = shared_->launch;
  const auto& lp = program_->launcher;
  out.active.store(!lp.clips.empty(), std::memory_order_relaxed);
  out.recording.store(launch.armed, std::memory_order_relaxed);
  for (const auto& lane : lp.lanes) {
    if (lane.track_slot >= launch.lanes.size()) continue;
    const launcher::LaunchLane& s = launch.lanes[lane.track_slot];
    const launcher::LaunchClipProg* c = launch_clip(s.playing);
    float progress = 0.0f;
    double pass = std::numeric_limits<double>::quiet_NaN();
    if (c && c->length > 0.0) {
      double at = std::max(s.pos, 0.0);
      if (c->looped) at = std::fmod(at, c->length);
      progress = static_cast<float>(std::min(at / c->length, 1.0));
      pass = generated_to - at;
    }
    out.playing[lane.track_slot].store(s.playing, std::memory_order_relaxed);
    out.queued[lane.track_slot].store(s.queued, std::memory_order_relaxed);
    out.overridden[lane.track_slot].store(s.overriding, std::memory_order_relaxed);
    out.progress[lane.track_slot].store(progress, std::memory_order_relaxed);
    out.pass_start[lane.track_slot].store(pass, std::memory_order_relaxed);
    const bool lands = s.next_kind == 1 && s.queued != launcher::kNoClip && s.queued != launcher::kStopQueued &&
                       std::isfinite(s.next_at);
    out.queued_at[lane.track_slot].store(lands ? s.next_at : std::numeric_limits<double>::quiet_NaN(),
                                         std::memory_order_relaxed);
    const bool follows = c && s.queued == launcher::kNoClip && std::isfinite(s.follow_at);
    out.follow_at[lane.track_slot].store(follows ? s.origin + c->after : std::numeric_limits<double>::quiet_NaN(),
                                         std::memory_order_relaxed);
  }
}

}  // namespace engine::core
