// Runs on the audio thread: nothing here may allocate, take a lock or do I/O.
// The core's transport: segments between loop wraps, play, stop, locate and the tempo.

#include "engine/core/core.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>

#include "engine/core/core_detail.h"
#include "engine/core/midi.h"
#include "engine/core/tempo_map.h"

namespace engine::core {

using namespace detail;

void Core::run_segments(std::size_t n) {
  double tpf = ticks_per_frame();
  std::size_t done = 0;
  std::size_t wraps = 0;
  std::size_t cuts = 0;
  jump_count = 0;
  sub_start = position;
  // A loop is at least kShortestLoop long, so the sub-block wraps at most
  // this often at the fastest tempo; the bound only stops a loop that could
  // not move on.
  const double fastest = clamped_bpm(1e9) * 960.0 / (static_cast<double>(sample_rate) * 60.0);
  const double most_wraps = std::ceil(static_cast<double>(n) * fastest / kShortestLoop) + 2.0;
  while (playing && static_cast<double>(wraps) < most_wraps) {
    const auto [start, end] = loop_bounds();
    if (end <= position) {
      release_pending_jump(static_cast<std::uint32_t>(std::min(done, n - 1)), false);
      note_jump(done, position - start, start);
      switch_pattern();
      lag_wrap_start = start;
      lag_wrap_span = position - start;
      lag_floor = -std::numeric_limits<double>::infinity();
      stop_tick = start + (stop_tick - position);
      position = generated_to = start;
      relocated = at_wrap = true;
      tempo_floor = -std::numeric_limits<double>::infinity();
      seek_automation(position);
      tpf = ticks_per_frame();
      ++wraps;
      continue;
    }
    if (relocated) {
      relocated = false;
      edited = false;
      reconcile(static_cast<std::uint32_t>(done), true);
    } else if (edited) {
      // Edited automation stands where the song has it here too.
      edited = false;
      seek_automation(position);
      tpf = ticks_per_frame();
      reconcile(static_cast<std::uint32_t>(done), false);
    }

    std::size_t remaining = n - done;
    const double free_end = position + tpf * static_cast<double>(remaining);
    const double seg_end = std::min(free_end, end);
    bool boundary = false;
    bool at_stop = false;
    double b = 0.0;
    if (!stop_after) {
      if (free_end >= end) {
        boundary = true;
        b = end;
      }
    } else {
      const double stop_at = std::max(stop_tick, position);
      if (free_end >= end || stop_at <= seg_end) {
        boundary = true;
        b = std::min(seg_end, stop_at);
        at_stop = stop_at <= seg_end;
      }
    }
    auto frames_to = [&](double tick) {
      const double k = std::max(round_half_away((tick - position) / tpf), 0.0);
      return std::min(n - done, static_cast<std::size_t>(k));
    };
    // A tempo step inside the segment ends it: the frames after it run at
    // the new tempo.
    std::optional<double> step;
    if (cuts < kMaxCuts && song_mode()) step = next_tempo_step(automation_tick(tpf), boundary ? b : seg_end);
    double gen_to;
    if (step) {
      remaining = frames_to(*step);
      gen_to = *step;
    } else if (boundary) {
      remaining = frames_to(b);
      gen_to = b;
    } else {
      gen_to = seg_end - tpf / 2.0;  // the last half frame belongs to the next sub-block
    }
    const double gen_from = std::min(generated_to, gen_to);
    double reached = gen_to;
    if (!offline) reached = launcher_segment(done, n, gen_from, gen_to, position, tpf);
    else gen_events(done, n, gen_from, gen_to, position, tpf);

    if (reached < gen_to || step) {
      // The tempo changes at `cut`, a launched scene's or a step's.
      const double cut = reached < gen_to ? reached : *step;
      if (!(reached < gen_to)) evaluate_tempo(cut);
      remaining = frames_to(cut);
      const double x = (cut - position) / tpf;  // frames to the cut, not rounded
      tpf = ticks_per_frame();
      // The tick of the frame after the cut, counted at the new tempo from
      // the cut, so that later notes keep their frames.
      const double next = cut + (static_cast<double>(remaining) - x) * tpf;
      generated_to = cut;
      elapsed_ticks += next - position;
      position = next;
      tempo_floor = cut;
      done += remaining;
      ++cuts;
      if (done >= n) return;
      continue;
    }
    generated_to = gen_to;
    elapsed_ticks += boundary ? b - position : tpf * static_cast<double>(remaining);

    if (!boundary) {
      position += tpf * static_cast<double>(remaining);
      return;
    }
    const auto off_at = static_cast<std::uint32_t>(std::min(done + remaining, n - 1));
    if (at_stop) {
      position = b;
      release_pending_at(off_at);
      playing = false;
      ended = true;
      end_frame = frames_rendered + std::min(done + remaining, n);
      return;
    }
    release_pending_at_wrap(off_at, end - start);
    switch_pattern();
    stop_tick = start + (stop_tick - end);
    position = start + (position + tpf * static_cast<double>(remaining) - end);
    note_jump(done + remaining, end - start, position);
    lag_wrap_start = start;
    lag_wrap_span = end - start;
    lag_floor = -std::numeric_limits<double>::infinity();
    generated_to = start;
    relocated = at_wrap = true;
    tempo_floor = -std::numeric_limits<double>::infinity();
    seek_automation(position);
    tpf = ticks_per_frame();
    done += remaining;
    ++wraps;
    if (done >= n) return;
  }
}

void Core::note_jump(std::size_t frame, double ticks, double to) {
  if (frame == 0) sub_start = to;
  if (jump_count > 0 && jumps[jump_count - 1].frame == frame) jumps[jump_count - 1].ticks += ticks;
  else if (jump_count < jumps.size()) jumps[jump_count++] = Jump{frame, ticks};
  clock_note_wrap(frame, to);
}

void Core::switch_pattern() {
  if (song_mode() || next_pattern == kNone) return;
  pattern = next_pattern;
  next_pattern = kNone;
}

std::pair<double, double> Core::loop_bounds() const {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const program::Program& p = *program_;
  if (!song_mode()) {
    const program::PatternProg* pat = p.pattern(pattern);
    if (pat && pat->length >= kShortestLoop) return {0.0, pat->length};
    return {0.0, std::max(bar_ticks(), kShortestLoop)};
  }
  if (offline) return {0.0, kInf};
  if (p.loop_enabled && p.loop_end > p.loop_start + kShortestLoop) return {std::max(p.loop_start, 0.0), p.loop_end};
  // Armed for a take, the song runs on past its end rather than fold the
  // take over itself.
  const bool live_armed = live.attached() && live.shared->armed.load(std::memory_order_relaxed);
  if (launcher_recording() || live_armed) return {0.0, kInf};
  // A set of launched clips with nothing arranged runs on: its launches keep
  // their grid from play and the clock its count.
  if (!p.launcher.clips.empty() && p.pattern_clips.empty() && p.audio_clips.empty()) return {0.0, kInf};
  return {0.0, std::max({p.song_length, bar_ticks(), kShortestLoop})};
}

void Core::play() {
  if (playing) return;
  if (!offline && live_holds_play()) return;
  playing = true;
  relocated = true;
  at_wrap = false;
  lag_wrap_span = 0.0;
  lag_floor = position;
  elapsed_ticks = 0.0;
  elapsed_sec = 0.0;
  generated_to = position;
  if (stop_after) stop_tick = position + std::max(*stop_after, 0.0);
  if (!offline) launcher_on_play();
  if (!song_mode()) {
    if (next_pattern != kNone) {
      pattern = next_pattern;
      next_pattern = kNone;
    } else if (pattern == kNone) {
      pattern = program_->pattern_slot;
    }
  }
  clock_send(0);
}

void Core::stop() {
  clock_send(1);
  live_on_stop();
  if (!offline) launcher_on_stop();
  release_pending_now();
  for (auto& inst : instruments_)
    if (inst) inst->all_off();
  for (auto& fx : effects_)
    if (fx) fx->reset();
  clear_delay_lines();
  for (auto& clip : program_->auto_clips) clip.active = false;
  for (const auto& ch : program_->channels)
    if (ch.slot < kInstrumentSlots) chan_state_[ch.slot].clip_on = false;
  held_.clear();
  click_pending = false;
  click_left = 0;
  master_fresh = true;  // play from here starts at the master volume, whatever it became meanwhile
  playing = false;
  position = generated_to = 0.0;
  lag_wrap_span = 0.0;
  lag_floor = 0.0;
  tempo_floor = -std::numeric_limits<double>::infinity();
  elapsed_sec = elapsed_ticks = 0.0;
  pattern = program_->pattern_slot;
  next_pattern = kNone;
  seek_automation(0.0);
}

void Core::pause() {
  live_on_stop();
  if (!playing) return;
  if (!offline) {
    launch_flush_record();
    launch.generated = false;
  }
  clock_send(1);
  release_pending_jump(0, true);
  playing = false;
  click_pending = false;
  click_left = 0;
}

void Core::locate(double tick) {
  if (!std::isfinite(tick)) return;
  if (rec_state == 2 && playing) {
    // The take's live step turns the jump into a pass of its own.
    if (!located) located_from = position;
    located = true;
    located_to = tick;
  }
  release_pending_jump(0, true, playing ? std::optional<double>(tick - generated_to) : std::nullopt);
  stop_tick = tick + (stop_tick - position);
  position = generated_to = tick;
  lag_wrap_span = 0.0;
  lag_floor = tick;
  relocated = true;
  at_wrap = false;
  song_clock.located = true;  // the time at the tick, by the map
  tempo_floor = -std::numeric_limits<double>::infinity();
  for (auto& clip : program_->auto_clips) clip.active = false;
  seek_automation(tick);
  clock_send(2);
}

double Core::song_seconds() {
  SongClock& c = song_clock;
  const program::Program& p = *program_;
  // Under a launched scene's tempo the song plays off its map.
  const bool mapped = song_mode() && tempo_automated(p) && !scene_tempo_holds();
  const double bpm = clamped_bpm(p.bpm);
  // A launched scene's tempo taking over from the map goes on from the time
  // played up to it.
  const bool taken_over = c.mapped && !mapped && !c.fresh && scene_tempo_holds() && position >= c.last;
  // So does the map taking over again from a scene's tempo, back to the
  // arrangement.
  const bool handed_back = !c.mapped && mapped && !c.fresh && !c.located && c.held && playing && position >= c.last && c.bpm > 0.0;
  // An edit while the song plays on (of the map, or of whether there is
  // one) leaves the time played as it was: the ticks after it count by the
  // new program.
  const bool plays_on = c.fresh && playing && !c.located && position >= c.last && c.bpm > 0.0;
  const bool restart = position < c.last || mapped != c.mapped || (mapped && c.fresh) || !(c.bpm > 0.0);
  if (taken_over) {
    c.mapped = false;
    c.bpm = bpm;
  } else if ((plays_on || handed_back) && restart) {
    c = SongClock{c.last, c.published, c.last, bpm, mapped, false};
    if (mapped && p.clock.built) c.ahead = c.sec - seconds_between(0.0, c.last);
  } else if (restart) {
    c = SongClock{0.0, 0.0, 0.0, bpm, mapped, false};
  }
  if (c.located) c.ahead = 0.0;
  c.fresh = c.located = false;
  c.held = scene_tempo_holds();
  if (mapped && p.clock.built) {
    c.last = c.tick = position;
    return c.published = c.sec = c.ahead + seconds_between(0.0, position);
  }
  if (mapped) {
    c.last = position;
    c.sec += seconds_between(c.tick, position);
    c.tick = std::max(c.tick, position);
    return c.published = c.sec;
  }
  // Off the map the tempo is the one in force (a launched scene's, a set
  // one), which came in since the last block: the ticks played before it
  // keep their time.
  if (bpm != c.bpm) {
    c.sec += (c.last - c.tick) * 60.0 / (960.0 * c.bpm);
    c.tick = c.last;
    c.bpm = bpm;
  }
  c.last = position;
  return c.published = c.sec + (position - c.tick) * 60.0 / (960.0 * bpm);
}

void Core::song_clock_take(double tick) {
  SongClock& c = song_clock;
  if (c.fresh || tick < c.tick || !(c.bpm > 0.0)) return;
  c.sec += c.mapped ? seconds_between(c.tick, tick) : (tick - c.tick) * 60.0 / (960.0 * c.bpm);
  c.tick = c.last = tick;
}

void Core::publish() {
  Shared& s = *shared_;
  s.playing.store(playing, std::memory_order_relaxed);
  s.position.store(position, std::memory_order_relaxed);
  s.elapsed_sec.store(elapsed_sec, std::memory_order_relaxed);
  s.position_sec.store(song_seconds(), std::memory_order_relaxed);
  s.bpm.store(program_->bpm, std::memory_order_relaxed);
  const bool song = song_mode();
  s.song_mode.store(song, std::memory_order_relaxed);
  s.pattern.store(song ? kNone : pattern, std::memory_order_relaxed);
  launcher_publish();
}

void Core::set_sample_rate(float rate) {
  if (std::fabs(rate - sample_rate) < 0.5f) return;
  // A count-in keeps its beats' length in time: what is left of it is
  // counted at the new rate.
  if (rec_state == 1 && sample_rate > 0.0f) {
    const double scale = static_cast<double>(rate) / static_cast<double>(sample_rate);
    count_in_frames *= scale;
    count_in_done *= scale;
    beat_frames = std::max(beat_frames * scale, 1.0);
  }
  sample_rate = rate;
  for (auto& inst : instruments_)
    if (inst) inst->prepare(1024, rate);
  for (auto& fx : effects_)
    if (fx) fx->prepare(rate);
  drop_fading();
  clear_delay_lines();
  retire(Garbage::PreviewBox, std::move(preview_));
  // The instruments prepared anew hold no voices: what the song sounds at
  // the playhead starts again there, as after a locate.
  release_pending_now();
  for (const auto& ch : program_->channels)
    if (ch.slot < kInstrumentSlots) chan_state_[ch.slot].clip_on = false;
  relocated = true;
}

void Core::clear_delay_lines() {
  for (auto& ch : program_->channels)
    if (ch.delay) ch.delay->clear();
  for (auto& ins : program_->inserts) {
    if (ins.input_delay) ins.input_delay->clear();
    for (auto& r : ins.routes)
      if (r.delay) r.delay->clear();
  }
  for (auto& c : chan_state_) c.tail = 0;
}

Core::PathLatency Core::path_latency() const {
  std::array<std::uint64_t, kInsertSlots> arrival{};
  std::array<std::uint64_t, kInsertSlots> total{};
  const program::Program& p = *program_;
  for (const auto& ins : p.inserts) {
    if (ins.slot >= kInsertSlots) continue;
    std::uint64_t own = 0;
    for (const auto& fx : ins.fx)
      if (const dsp::Effect* e = effect(fx.slot)) own += e->latency();
    arrival[ins.slot] = std::max<std::uint64_t>(arrival[ins.slot], ins.input_latency);
    total[ins.slot] = arrival[ins.slot] + own;
    for (const auto& r : ins.routes)
      if (r.target < kInsertSlots) arrival[r.target] = std::max(arrival[r.target], total[ins.slot]);
  }
  PathLatency out;
  if (p.master && *p.master < p.inserts.size() && p.inserts[*p.master].slot < kInsertSlots)
    out.master = total[p.inserts[*p.master].slot];
  for (const auto& ins : p.inserts)
    if (ins.slot < kInsertSlots) out.inserts.emplace_back(ins.slot, total[ins.slot]);
  return out;
}

void Core::place_targets() {
  using program::AutoKind;
  program::Program& p = *program_;
  std::array<std::uint64_t, kInsertSlots> arrival{};
  std::array<std::uint64_t, kInsertSlots> total{};
  for (const auto& ins : p.inserts) {
    if (ins.slot >= kInsertSlots) continue;
    arrival[ins.slot] = std::max<std::uint64_t>(arrival[ins.slot], ins.input_latency);
    std::uint64_t own = 0;
    for (const auto& fx : ins.fx)
      if (const dsp::Effect* e = effect(fx.slot)) own += e->latency();
    total[ins.slot] = arrival[ins.slot] + own;
    for (const auto& r : ins.routes)
      if (r.target < kInsertSlots) arrival[r.target] = std::max(arrival[r.target], total[ins.slot]);
  }
  // Where the insert's slot `sub` takes its input, or (`after`) gives its output.
  auto at_slot = [&](const program::InsertProg& ins, std::size_t sub, bool after) {
    std::uint64_t lag = arrival[ins.slot];
    for (std::size_t k = 0; k < ins.fx.size() && (k < sub || (after && k == sub)); ++k)
      if (const dsp::Effect* e = effect(ins.fx[k].slot)) lag += e->latency();
    return lag;
  };
  for (const auto& ins : p.inserts)
    if (ins.slot < kInsertSlots)
      for (std::size_t k = 0; k < ins.fx.size(); ++k)
        if (ins.fx[k].slot < kEffectSlots) fx_lag_[ins.fx[k].slot] = at_slot(ins, k, false);
  for (auto& t : p.targets) {
    const auto idx = static_cast<std::size_t>(t.index);
    const auto sub = static_cast<std::size_t>(t.sub_index);
    const program::InsertProg* ins = idx < p.inserts.size() && p.inserts[idx].slot < kInsertSlots ? &p.inserts[idx] : nullptr;
    t.lag = 0;
    switch (t.kind) {
      case AutoKind::MasterVolume:
        if (p.master && *p.master < p.inserts.size() && p.inserts[*p.master].slot < kInsertSlots)
          t.lag = total[p.inserts[*p.master].slot];
        break;
      case AutoKind::ChannelVolume:
      case AutoKind::ChannelPan:
        // Applied after the channel's delay line.
        if (idx < p.channels.size()) {
          const program::ChannelProg& ch = p.channels[idx];
          const dsp::Instrument* inst = instrument(ch.slot);
          t.lag = (inst ? inst->latency() : 0) + (ch.delay ? ch.delay->length() : 0);
        }
        break;
      case AutoKind::InsertVolume:
      case AutoKind::InsertPan:
      case AutoKind::InsertSeparation:
      case AutoKind::RouteLevel:
        if (ins) t.lag = total[ins->slot];
        break;
      case AutoKind::EffectMix:
        if (ins) t.lag = at_slot(*ins, sub, true);
        break;
      case AutoKind::EffectParam:
      case AutoKind::RackEffect: {
        const dsp::Effect* e = effect(t.slot);
        const std::size_t param = t.kind == AutoKind::RackEffect ? program::kRackTargetBase + idx : idx;
        for (const auto& in : p.inserts) {
          if (in.slot >= kInsertSlots) continue;
          for (std::size_t k = 0; k < in.fx.size(); ++k)
            if (in.fx[k].slot == t.slot) t.lag = at_slot(in, k, false) + (e ? e->param_latency(param) : 0);
        }
        break;
      }
      case AutoKind::InstrumentParam:
      case AutoKind::RackInstrument:
        if (const dsp::Instrument* inst = instrument(t.slot))
          t.lag = inst->param_latency(t.kind == AutoKind::RackInstrument ? program::kRackTargetBase + idx : idx);
        break;
      default: break;
    }
  }
}

std::vector<std::pair<std::uint32_t, std::uint64_t>> Core::stem_alignment() const {
  PathLatency lat = path_latency();
  for (auto& [slot, frames] : lat.inserts) frames = lat.master > frames ? lat.master - frames : 0;
  return std::move(lat.inserts);
}

}  // namespace engine::core
