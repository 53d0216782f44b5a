// Runs on the audio thread: nothing here may allocate, take a lock or do I/O.
// The core's note events and automation: arrangement and pattern notes, audio clips, the click, curves.

#include "engine/core/core.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>

#include "dsp/sample_data.h"
#include "engine/core/core_detail.h"
#include "engine/core/midi.h"
#include "engine/core/tempo_map.h"

namespace engine::core {

using namespace detail;


void Core::write_builtin(program::Program& p, const program::AutoTarget& t, float w) {
  using program::AutoKind;
  const auto idx = static_cast<std::size_t>(t.index);
  const auto sub = static_cast<std::size_t>(t.sub_index);
  switch (t.kind) {
    case AutoKind::Tempo: p.bpm = w; break;
    case AutoKind::Swing: p.swing = w; break;
    case AutoKind::MasterVolume: p.master_volume = w; break;
    case AutoKind::ChannelVolume:
      if (idx < p.channels.size()) p.channels[idx].volume = w;
      break;
    case AutoKind::ChannelPan:
      if (idx < p.channels.size()) p.channels[idx].pan = w;
      break;
    case AutoKind::ChannelPitch:
      if (idx < p.channels.size()) p.channels[idx].pitch = w;
      break;
    case AutoKind::InsertVolume:
      if (idx < p.inserts.size()) p.inserts[idx].volume = w;
      break;
    case AutoKind::InsertPan:
      if (idx < p.inserts.size()) p.inserts[idx].pan = w;
      break;
    case AutoKind::InsertSeparation:
      if (idx < p.inserts.size()) p.inserts[idx].stereo_sep = w;
      break;
    case AutoKind::EffectMix:
      if (idx < p.inserts.size() && sub < p.inserts[idx].fx.size()) p.inserts[idx].fx[sub].mix = w;
      break;
    case AutoKind::RouteLevel:
      if (idx < p.inserts.size() && sub < p.inserts[idx].routes.size()) p.inserts[idx].routes[sub].gain = w;
      break;
    default: break;
  }
}

float Core::read_builtin(const program::Program& p, const program::AutoTarget& t) {
  using program::AutoKind;
  const auto idx = static_cast<std::size_t>(t.index);
  const auto sub = static_cast<std::size_t>(t.sub_index);
  const bool channel = idx < p.channels.size();
  const bool insert = idx < p.inserts.size();
  switch (t.kind) {
    case AutoKind::Tempo: return static_cast<float>(p.bpm);
    case AutoKind::Swing: return static_cast<float>(p.swing);
    case AutoKind::MasterVolume: return p.master_volume;
    case AutoKind::ChannelVolume: return channel ? p.channels[idx].volume : t.base;
    case AutoKind::ChannelPan: return channel ? p.channels[idx].pan : t.base;
    case AutoKind::ChannelPitch: return channel ? p.channels[idx].pitch : t.base;
    case AutoKind::InsertVolume: return insert ? p.inserts[idx].volume : t.base;
    case AutoKind::InsertPan: return insert ? p.inserts[idx].pan : t.base;
    case AutoKind::InsertSeparation: return insert ? p.inserts[idx].stereo_sep : t.base;
    case AutoKind::EffectMix:
      return insert && sub < p.inserts[idx].fx.size() ? p.inserts[idx].fx[sub].mix : t.base;
    case AutoKind::RouteLevel:
      return insert && sub < p.inserts[idx].routes.size() ? p.inserts[idx].routes[sub].gain : t.base;
    case AutoKind::InstrumentParam:
    case AutoKind::EffectParam: return t.base;
    case AutoKind::RackInstrument:
    case AutoKind::RackEffect: return std::numeric_limits<float>::quiet_NaN();
  }
  return t.base;
}

void Core::send_device(const program::AutoTarget& t, float w) {
  using program::AutoKind;
  // A parameter may move the device's latency (oversampling, say): it is
  // published as it changes, so that the compiler's compensation follows.
  auto to_instrument = [&](std::size_t index) {
    if (dsp::Instrument* inst = instrument(t.slot)) {
      inst->set_param(index, w);
      shared_->channel_latency[t.slot].store(static_cast<std::uint32_t>(inst->latency()), std::memory_order_relaxed);
    }
  };
  auto to_effect = [&](std::size_t index) {
    if (effect(t.slot)) {
      set_effect_param(t.slot, index, w);
      fx_moved_[t.slot] = 1;
    }
  };
  switch (t.kind) {
    case AutoKind::RackInstrument: to_instrument(program::kRackTargetBase + t.index); break;
    case AutoKind::RackEffect: to_effect(program::kRackTargetBase + t.index); break;
    case AutoKind::InstrumentParam: to_instrument(t.index); break;
    case AutoKind::EffectParam: to_effect(t.index); break;
    default: break;
  }
}

void Core::write_target(program::AutoTarget& t, float w) {
  using program::AutoKind;
  if (t.written && w == t.last) return;
  // A launched scene's tempo holds over the song's tempo curve.
  if (t.kind == AutoKind::Tempo && scene_tempo_holds()) return;
  t.written = 1;
  t.last = w;
  switch (t.kind) {
    case AutoKind::RackInstrument:
    case AutoKind::RackEffect:
    case AutoKind::InstrumentParam:
    case AutoKind::EffectParam: send_device(t, w); break;
    default: write_builtin(*program_, t, w);
  }
}

// A value applied where the audio lags the transport is read that much
// earlier on its curve, so that it meets the audio it was written for.
// What reaches it from before the play or locate is the latency's own
// silence: it takes the value the first audio meets.
double Core::lagged_value_tick(double at, std::uint64_t lag) const {
  return lag == 0 ? at : std::max(lagged_tick(at, lag), lag_floor);
}

double Core::lagged_tick(double at, std::uint64_t lag) const {
  if (lag == 0) return at;
  const double secs = static_cast<double>(lag) / static_cast<double>(sample_rate);
  double when = tick_before(at, secs);
  // Just after a wrap the audio heard was made before it, at the loop's end.
  if (lag_wrap_span > 0.0 && at >= lag_wrap_start && when < lag_wrap_start) {
    const double left = secs - seconds_between(lag_wrap_start, at);
    when = tick_before(lag_wrap_start + lag_wrap_span, std::max(left, 0.0));
  }
  return when;
}

dsp::ProcessCtx Core::lagged_ctx(const dsp::ProcessCtx& ctx, std::uint64_t lag) const {
  dsp::ProcessCtx out = ctx;
  const program::Program& p = *program_;
  const double when = std::max(lagged_tick(ctx.beat * 960.0, lag), lag_floor);
  out.beat = when / 960.0;
  if (song_mode() && tempo_automated(p) && !scene_tempo_holds() && !clock.following) out.bpm = tempo_at(when);
  if (std::isfinite(ctx.seconds))
    out.seconds = when > lag_floor ? ctx.seconds - static_cast<double>(lag) / sample_rate : core::seconds_at(p, when);
  return out;
}

dsp::ProcessCtx Core::LaggedClock::behind(const dsp::ProcessCtx& ctx, std::uint64_t frames) const {
  const std::uint64_t lag = ctx.lag + frames;
  dsp::ProcessCtx out = core->lagged_ctx(base, lag);
  out.frames = ctx.frames;
  out.lag = lag;
  return out;
}

// At most how many ticks a lag of `lag` frames reaches back, at the
// fastest tempo, with a frame to spare.
double Core::lag_reach(std::uint64_t lag) const {
  return (static_cast<double>(lag) + 1.0) / static_cast<double>(sample_rate) * clamped_bpm(1e9) * 16.0;
}

// Whether a lag of `lag` frames at `at` may reach back across the last wrap.
bool Core::lag_may_wrap(double at, std::uint64_t lag) const {
  return lag_wrap_span > 0.0 && at >= lag_wrap_start && at - lag_reach(lag) < lag_wrap_start;
}

// The tick `seconds` of the song's clock before `at`: across a tempo step
// the frames before it count at the tempo they played at.
double Core::tick_before(double at, double seconds) const {
  const program::Program& p = *program_;
  const double at_now = at - seconds * static_cast<double>(sample_rate) * ticks_per_frame();
  if (!song_mode() || !(seconds > 0.0) || !tempo_automated(p)) return at_now;
  // The compiled clock answers both ways in one search each.
  if (p.clock.built) return core::tick_at(p, core::seconds_at(p, at) - seconds);
  // The clock only moves forward: bisect between the fastest and the
  // slowest tempo's answers.
  double lo = at - seconds * clamped_bpm(1e9) * 16.0, hi = at - seconds * clamped_bpm(0.0) * 16.0;
  for (int k = 0; k < 48 && hi - lo > 1e-6; ++k) {
    const double mid = (lo + hi) * 0.5;
    if (core::seconds_between(p, mid, at) > seconds) lo = mid;
    else hi = mid;
  }
  return (lo + hi) * 0.5;
}

void Core::evaluate_automation() { evaluate_clips(automation_tick(ticks_per_frame()), false); }

void Core::evaluate_tempo(double at) { evaluate_clips(at, true); }

void Core::evaluate_clips(double at, bool tempo_only) {
  program::Program& p = *program_;
  // Targets behind the same latency read the same tick: it is counted back
  // once per latency, not once per clip.
  struct Lagged {
    std::uint64_t lag = 0;
    double when = 0.0;
  };
  std::array<Lagged, 8> memo;
  std::size_t memos = 0, next_memo = 0;
  const auto lagged = [&](const program::AutoTarget& target) {
    for (std::size_t k = 0; k < memos; ++k)
      if (memo[k].lag == target.lag) return memo[k].when;
    const double when = lagged_value_tick(at, target.lag);
    memo[next_memo] = {target.lag, when};
    next_memo = (next_memo + 1) % memo.size();
    memos = std::max(memos, next_memo == 0 ? memo.size() : next_memo);
    return when;
  };
  for (auto& clip : p.auto_clips) {
    const bool tempo = clip.target < p.targets.size() && p.targets[clip.target].kind == program::AutoKind::Tempo;
    if (tempo_only && !tempo) continue;
    if (clip.target >= p.targets.size()) continue;
    program::AutoTarget& target = p.targets[clip.target];
    // A clip that is not playing and cannot hold the tick its target reads
    // costs no look at the clock.
    if (!clip.active && target.lag > 0 && !lag_may_wrap(at, target.lag)) {
      const double reach = lag_reach(target.lag);
      if (clip.start > at || clip.end <= at - reach) continue;
    }
    const double when = target.lag == 0 ? at : lagged(target);
    double t;
    if (clip.start <= when && when < clip.end) {
      t = clip.offset + (when - clip.start);
      clip.active = true;
    } else {
      if (!clip.active) continue;
      t = clip.offset + (clip.end - clip.start);  // leaving a clip writes its last value once
      clip.active = false;
    }
    const float v = static_cast<float>(curve_value(clip.points, t));
    write_target(target, dsp::from_normalized(target.spec, v));
  }
}

// Every target as the song stands at tick `at`: the value of the clip that
// holds it, else the last value of the clip that ended last before it, else
// the program's own value, as a render from there plays it. A jump (a
// locate, a stop, a loop wrap or the song's end) would otherwise leave the
// value the song reached elsewhere, since a clip writes only while it is
// active or as it is left.
void Core::seek_automation(double at_song) {
  if (!song_mode()) return;
  program::Program& p = *program_;
  for (auto& clip : p.auto_clips) clip.active = false;
  const std::size_t count = p.targets.size();
  for (std::size_t i = 0; i < count; ++i) {
    const program::AutoClipProg* holds = nullptr;
    const program::AutoClipProg* last = nullptr;
    program::AutoTarget& target = p.targets[i];
    const double at = lagged_value_tick(at_song, target.lag);
    for (const auto& clip : p.auto_clips) {
      if (clip.target != i || !(clip.start < clip.end)) continue;
      if (clip.start <= at && at < clip.end) holds = &clip;  // the latest start wins, as when playing
      else if (clip.end <= at && (!last || clip.end >= last->end)) last = &clip;
    }
    if (holds) {
      const double t = holds->offset + (at - holds->start);
      write_target(target, dsp::from_normalized(target.spec, static_cast<float>(curve_value(holds->points, t))));
    } else if (last) {
      const double t = last->offset + (last->end - last->start);
      write_target(target, dsp::from_normalized(target.spec, static_cast<float>(curve_value(last->points, t))));
    } else if (target.kind != program::AutoKind::Tempo || !scene_tempo_holds()) {
      // A launched scene's tempo stays in force.
      write_target(target, target.home);
    }
  }
}

namespace {

// The plain value the song gives target `i` at tick `at`, as seek_automation
// reads it: the clip that holds it (the latest start), else the last value
// of the clip that ended last before it, else the target's own.
float target_value_at(const program::Program& p, std::size_t i, double at) {
  const program::AutoTarget& target = p.targets[i];
  const program::AutoClipProg* holds = nullptr;
  const program::AutoClipProg* last = nullptr;
  for (const auto& clip : p.auto_clips) {
    if (clip.target != i || !(clip.start < clip.end)) continue;
    if (clip.start <= at && at < clip.end) holds = &clip;
    else if (clip.end <= at && (!last || clip.end >= last->end)) last = &clip;
  }
  double t = 0.0;
  if (holds) t = holds->offset + (at - holds->start);
  else if (last) t = last->offset + (last->end - last->start);
  else return target.home;
  const program::AutoClipProg& c = holds ? *holds : *last;
  return dsp::from_normalized(target.spec, static_cast<float>(curve_value(c.points, t)));
}

// How the song moves the parameters of the instrument in one slot over a
// note met part-way, which began at tick `began`: its seconds are counted
// along the song's clock from there.
class NotePath final : public dsp::ParamPath {
 public:
  NotePath(const program::Program& prog, std::uint32_t slot, double began, float sample_rate)
      : prog_(prog), slot_(slot), began_sec_(seconds_at(prog, began)), rate_(sample_rate) {}

  float value_at(std::size_t index, double at) const override {
    const std::size_t i = target(index);
    if (i == kNoTarget) return std::numeric_limits<float>::quiet_NaN();
    return target_value_at(prog_, i, tick_of(at, i));
  }

  double next_move(std::size_t index, double at, double until) const override {
    const std::size_t i = target(index);
    if (i == kNoTarget || !(at < until)) return until;
    const double from = tick_of(at, i), to = tick_of(until, i);
    double best = to;
    bool glides = false;
    for (const auto& clip : prog_.auto_clips) {
      if (clip.target != i || !(clip.start < clip.end) || clip.points.empty()) continue;
      if (clip.start > from && clip.start < best) best = clip.start;
      if (clip.end > from && clip.end < best) best = clip.end;
      const auto& pts = clip.points;
      for (std::size_t k = 0; k < pts.size(); ++k) {
        const double s = clip.start + (pts[k].tick - clip.offset);
        if (s >= clip.end) break;
        if (k + 1 < pts.size() && from >= clip.start && s <= from &&
            from < clip.start + (pts[k + 1].tick - clip.offset) && pts[k + 1].value != pts[k].value)
          glides = true;
        if (s > from && s < best) best = s;
      }
    }
    // The song writes its values a sub-block at a time, on its frames from
    // its start: a step takes hold on the first after it.
    if (glides) return std::min(grid_after(at), until);
    if (best >= to) return until;
    return std::min(std::max(grid_from(seconds_of(best, i)), grid_after(at)), until);
  }

 private:
  static constexpr std::size_t kNoTarget = static_cast<std::size_t>(-1);

  std::size_t target(std::size_t index) const {
    for (std::size_t i = 0; i < prog_.targets.size(); ++i) {
      const program::AutoTarget& t = prog_.targets[i];
      if (t.kind == program::AutoKind::InstrumentParam && t.slot == slot_ && t.index == index) return i;
    }
    return kNoTarget;
  }
  // A target whose audio lags reads its curve that much earlier.
  double lag_sec(std::size_t i) const {
    return static_cast<double>(prog_.targets[i].lag) / static_cast<double>(rate_);
  }
  double tick_of(double at, std::size_t i) const { return core::tick_at(prog_, began_sec_ + at - lag_sec(i)); }
  double seconds_of(double tick, std::size_t i) const { return seconds_at(prog_, tick) - began_sec_ + lag_sec(i); }
  // The song's sub-blocks: the first that starts at or after `at`, and the
  // first after it.
  double grid() const { return static_cast<double>(kSubBlock) / static_cast<double>(rate_); }
  double grid_from(double at) const {
    return std::ceil((began_sec_ + at) / grid() - 1e-6) * grid() - began_sec_;
  }
  double grid_after(double at) const {
    return (std::floor((began_sec_ + at) / grid() + 1e-6) + 1.0) * grid() - began_sec_;
  }

  const program::Program& prog_;
  std::uint32_t slot_;
  double began_sec_;
  float rate_;
};

}  // namespace

float Core::channel_pitch_at(const program::ChannelProg& ch, double at) const {
  const program::Program& p = *program_;
  if (!song_mode() || p.channels.empty() || &ch < p.channels.data() || &ch >= p.channels.data() + p.channels.size())
    return ch.pitch;
  const auto index = static_cast<std::uint64_t>(&ch - p.channels.data());
  for (std::size_t i = 0; i < p.targets.size(); ++i) {
    const program::AutoTarget& target = p.targets[i];
    if (target.kind == program::AutoKind::ChannelPitch && target.index == index) return target_value_at(p, i, at);
  }
  return ch.pitch;
}

// Just after a tempo step the position can lie up to half a frame before
// it, counted at the new tempo: automation reads the step's tick there.
double Core::automation_tick(double tpf) const {
  return tempo_floor > position && tempo_floor - position < tpf ? tempo_floor : position;
}

// A step: where a tempo clip starts, or where two of its points share a
// tick, when the tempo there is not the one in force.
std::optional<double> Core::next_tempo_step(double from, double to) const {
  const program::Program& p = *program_;
  if (scene_tempo_holds()) return std::nullopt;
  double best = to;
  for (const auto& clip : p.auto_clips) {
    if (clip.target >= p.targets.size() || p.targets[clip.target].kind != program::AutoKind::Tempo) continue;
    if (clip.points.empty() || !(clip.start < best) || !(clip.end > from)) continue;
    const dsp::ParamSpec& spec = p.targets[clip.target].spec;
    auto changes = [&](double t) {
      return static_cast<double>(dsp::from_normalized(spec, static_cast<float>(curve_value(clip.points, t)))) != p.bpm;
    };
    if (clip.start > from && changes(clip.offset)) best = clip.start;
    const auto& pts = clip.points;
    for (std::size_t i = lower_index(pts, from - clip.start + clip.offset, [](const auto& x) { return x.tick; });
         i + 1 < pts.size(); ++i) {
      const double s = clip.start + (pts[i].tick - clip.offset);
      if (!(s < best && s < clip.end)) break;
      if (pts[i + 1].tick == pts[i].tick && s > from && s >= clip.start && changes(pts[i].tick)) {
        best = s;
        break;
      }
    }
  }
  if (best < to) return best;
  return std::nullopt;
}

std::uint32_t Core::frame_of(double tick, std::size_t f0, std::size_t n, double p, double tpf) const {
  const double f = static_cast<double>(f0) + round_half_away((tick - p) / tpf);
  const double hi = static_cast<double>(n - 1);
  if (!(f > static_cast<double>(f0))) return static_cast<std::uint32_t>(f0);
  return static_cast<std::uint32_t>(std::min(f, hi));
}

bool Core::push_note_on(Ev ev, const PendingOff& off) {
  if (events_.size() >= kMaxEvents || pending_offs_.size() >= kMaxEvents) {
    shared_->event_overflow.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  ev.seq = ++event_seq_;
  events_.push_back(ev);
  pending_offs_.push_back(off);
  if (std::uint32_t* c = lane_offs(off.owner)) ++*c;
  return true;
}

bool Core::push_note_off(Ev ev) { return push_event(ev); }

bool Core::push_event(Ev ev) {
  if (events_.size() >= kMaxEvents) {
    shared_->event_overflow.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  ev.seq = ++event_seq_;
  events_.push_back(ev);
  return true;
}

double Core::note_swing(const program::NoteProg& note) const {
  const auto sixteenth = static_cast<long long>(std::floor(note.tick / kSwingUnit));
  if (sixteenth % 2 == 0) return 0.0;
  const program::ChannelProg* ch = program_->channel(note.channel);
  const double global = std::clamp(program_->swing, 0.0, 1.0);
  const double own = ch ? std::clamp(static_cast<double>(ch->swing), 0.0, 1.0) : 0.0;
  return global * own * kLookBack;
}

void Core::gen_events(std::size_t f0, std::size_t n, double from, double to, double p, double tpf) {
  if (!(from < to)) return;
  // Due note-offs go out; a clip's end where another clip starts waits for
  // the starts below, one of which may go on with its audio.
  for (std::size_t i = 0; i < pending_offs_.size();) {
    if (pending_offs_[i].tick < to && !pending_offs_[i].joined) {
      const PendingOff off = pending_offs_[i];
      pending_offs_[i] = pending_offs_.back();
      pending_offs_.pop_back();
      if (std::uint32_t* c = lane_offs(off.owner)) --*c;
      const std::uint32_t frame = frame_of(off.tick, f0, n, p, tpf);
      push_note_off(off_event(off, frame));
      if (off.arranged) keep_ringing(off, frame);
    } else {
      ++i;
    }
  }
  if (song_mode()) {
    gen_pattern_clips(f0, n, from, to, p, tpf);
    const auto& clips = program_->audio_clips;
    for (std::size_t i = lower_index(clips, from, [](const auto& c) { return c.start; });
         i < clips.size() && clips[i].start < to; ++i)
      trigger_audio_clip(clips[i], frame_of(clips[i].start, f0, n, p, tpf), clips[i].start);
  } else {
    gen_pattern_mode(f0, n, from, to, p, tpf);
  }
  // A clip's end that no clip went on from stops there, unramped: the
  // clip that starts there follows at once.
  for (std::size_t i = 0; i < pending_offs_.size();) {
    if (pending_offs_[i].joined && pending_offs_[i].tick < to) {
      const PendingOff off = pending_offs_[i];
      pending_offs_[i] = pending_offs_.back();
      pending_offs_.pop_back();
      if (std::uint32_t* c = lane_offs(off.owner)) --*c;
      stop_voice(off, frame_of(off.tick, f0, n, p, tpf), true);
    } else {
      ++i;
    }
  }
  gen_click(f0, n, from, to, p, tpf);
}

double Core::ring_of(std::uint32_t channel, std::optional<std::uint8_t> key) const {
  dsp::Instrument* inst = instrument(channel);
  const program::ChannelProg* ch = program_->channel(channel);
  if (!inst || !ch) return 0.0;
  if (!key) {
    // A channel pitched down slows what its notes read, so they ring longer.
    const double any = inst->ring_seconds(std::numeric_limits<float>::quiet_NaN());
    const double shift = static_cast<double>(ch->transpose) + static_cast<double>(ch->pitch);
    return shift < 0.0 ? any * std::exp2((1.0 - shift) / 12.0) : any;
  }
  // A semitone under the key, for its fine tuning: a lower note rings longer.
  return inst->key_ring_seconds(*key, static_cast<float>(*key) - 1.0f + ch->transpose + ch->pitch);
}

void Core::keep_ringing(PendingOff off, std::uint32_t frame, double since) {
  const double left = ring_of(off.channel, off.key) - since;
  if (!(left > 0.0)) return;
  off.rings_to = frames_rendered + frame + static_cast<std::uint64_t>(std::min(left, 1e9) * sample_rate) + 1;
  if (ringing_.size() < ringing_.capacity()) {
    ringing_.push_back(off);
    return;
  }
  // Full: the note that dies away first gives way.
  auto first = std::min_element(ringing_.begin(), ringing_.end(),
                                [](const PendingOff& a, const PendingOff& b) { return a.rings_to < b.rings_to; });
  if (first->rings_to > frames_rendered) ringing_lost_ = true;
  *first = off;
}

void Core::stop_ringing(std::uint32_t offset, bool now) {
  for (const PendingOff& r : ringing_) {
    if (r.rings_to <= frames_rendered) continue;
    if (!now) {
      stop_voice(r, offset, false);
    } else if (dsp::Instrument* inst = instrument(r.channel)) {
      inst->note_stop(0, r.key, r.tag, false);
    }
  }
  ringing_.clear();
  ringing_lost_ = false;
}

void Core::stop_voice(const PendingOff& off, std::uint32_t frame, bool hard) {
  Ev ev = off_event(off, frame);
  ev.kind = 2;
  ev.velocity = hard ? 1.0f : 0.0f;
  push_note_off(ev);
}

Ev Core::off_event(const PendingOff& off, std::uint32_t offset) const {
  Ev ev;
  ev.kind = 0;
  ev.key = off.key;
  ev.channel = off.channel;
  ev.meta.gain_tag = off.tag;
  ev.offset = offset;
  ev.order = 0;
  return ev;
}

void Core::gen_pattern_clips(std::size_t f0, std::size_t n, double from, double to, double p, double tpf) {
  const program::Program& prog = *program_;
  const auto& clips = prog.pattern_clips;
  for (std::size_t ci = lower_index(clips, from - prog.pattern_clip_reach, [](const auto& c) { return c.start; });
       ci < clips.size() && clips[ci].start < to; ++ci) {
    const program::PatternClipProg& clip = clips[ci];
    if (clip.end <= from) continue;
    if (clip.lane >= 0 && clip.lane < 1024 && lane_overrides(clip.lane)) continue;
    const program::PatternProg* pat = prog.pattern(clip.pattern);
    if (!pat) continue;
    gen_clip_notes(*pat, clip.start, clip.end, clip.offset, static_cast<std::uint32_t>(clip.lane), f0, n, from, to, p,
                   tpf);
  }
}

// The notes of a pattern placed at song tick `s0` to `e0`, `k0` ticks into
// the pattern, that start in [from, to); their note-offs belong to `owner`.
void Core::gen_clip_notes(const program::PatternProg& pat, double s0, double e0, double k0, std::uint32_t owner,
                          std::size_t f0, std::size_t n, double from, double to, double p, double tpf) {
  const program::Program& prog = *program_;
  if (!(pat.length >= 1.0)) return;
  const double len = pat.length;
  const double a = std::max(from, s0), b = std::min(to, e0);
  if (a >= b) return;
  const double m = a - s0 + k0, nn = b - s0 + k0;
  const auto j0 = static_cast<long long>(std::max(std::floor((m - kLookBack) / len), 0.0));
  const auto j1 = static_cast<long long>(std::floor(nn / len));
  for (long long j = j0; j <= j1; ++j) {
    const double o = len * static_cast<double>(j);
    const auto& notes = pat.notes;
    for (std::size_t ni = lower_index(notes, m - o - kLookBack, [](const auto& x) { return x.tick; });
         ni < notes.size() && notes[ni].tick < nn - o && notes[ni].tick < len; ++ni) {
      const program::NoteProg& note = notes[ni];
      const program::ChannelProg* ch = prog.channel(note.channel);
      if (!ch || ch->silenced) continue;
      const double sw = note.tick + note_swing(note);
      if (!(m - o <= sw && sw < nn - o)) continue;
      const double u = s0 + o + sw - k0;
      PendingOff off;
      off.tick = std::min(u + std::max(note.length, 1.0), e0);
      off.channel = note.channel;
      off.owner = owner;
      off.key = note.key;
      off.from = s0 + o + note.tick - k0;  // unswung: the note stays itself when the swing moves
      off.start = u;
      off.arranged = !launched(owner);
      // Each note ends at its own end, one of the same key inside it included.
      Ev ev = note_event(note, *ch, frame_of(u, f0, n, p, tpf));
      ev.meta.gain_tag = off.tag = new_tag(note.channel);
      push_note_on(ev, off);
    }
  }
}

void Core::gen_pattern_mode(std::size_t f0, std::size_t n, double from, double to, double p, double tpf) {
  const program::PatternProg* pat = program_->pattern(pattern);
  if (!pat) return;
  const double len = pat->length;
  const auto& notes = pat->notes;
  // A note sounds at swung tick `at` (pattern time) when that falls in range.
  // One of this pass is the pattern's as a clip's note is the song's: it
  // ends on its own tag, and a jump or an edit finds it by its tick.
  auto play = [&](const program::NoteProg& note, double at, bool this_pass) {
    const program::ChannelProg* ch = program_->channel(note.channel);
    if (!ch) return;
    PendingOff off;
    off.tick = at + std::max(note.length, 1.0);
    off.channel = note.channel;
    off.key = note.key;
    Ev ev = note_event(note, *ch, frame_of(at, f0, n, p, tpf));
    if (this_pass) {
      off.tick = std::min(off.tick, len);
      off.from = note.tick;
      off.start = at;
      off.arranged = true;
      ev.meta.gain_tag = off.tag = new_tag(note.channel);
    }
    push_note_on(ev, off);
  };
  for (std::size_t i = lower_index(notes, from - kLookBack, [](const auto& x) { return x.tick; });
       i < notes.size() && notes[i].tick < to && notes[i].tick < len; ++i) {
    const double s = notes[i].tick + note_swing(notes[i]);
    if (from <= s && s < to) play(notes[i], s, s < len);
  }
  // Notes that swing past the end of the pattern sound at the start of the
  // next pass, as they do in song mode.
  if (from < kLookBack) {
    for (std::size_t i = lower_index(notes, len + from - kLookBack, [](const auto& x) { return x.tick; });
         i < notes.size() && notes[i].tick < len; ++i) {
      const double s = notes[i].tick + note_swing(notes[i]) - len;
      if (from <= s && s < to) play(notes[i], s, false);
    }
  }
}

void Core::gen_click(std::size_t f0, std::size_t n, double from, double to, double p, double tpf) {
  if (!program_->metronome || f0 + 1 > n) return;
  const auto [beat, beats] = metre(*program_);
  const double g = beat * std::ceil(from / beat);
  if (!(to > g)) return;
  const double w = beat * (std::ceil(to / beat) - 1.0);
  click_pending = true;
  click_offset = frame_of(w, f0, n, p, tpf);
  const double bars = w / (beat * beats);
  click_accent = std::fabs(bars - std::round(bars)) < 1e-9;
}

std::uint32_t Core::new_tag(std::uint32_t channel) {
  ChanState& cs = chan_state_[channel];
  if (++cs.next_tag == 0) ++cs.next_tag;
  return cs.next_tag;
}

bool Core::arrangement_plays(std::int32_t lane, std::uint32_t channel) const {
  if (lane >= 0 && lane < 1024 && lane_overrides(lane)) return false;
  const program::ChannelProg* ch = program_->channel(channel);
  return ch && !ch->silenced;
}

void Core::place_clip_end(PendingOff& off, const program::AudioClipProg& clip) const {
  off.end = clip.end;
  off.tick = clip.end;
  off.joined = false;
  const auto& clips = program_->audio_clips;
  for (std::size_t i = lower_index(clips, clip.end, [](const auto& c) { return c.start; });
       i < clips.size() && clips[i].start == clip.end; ++i)
    if (clips[i].channel == clip.channel && clips[i].key == clip.key && arrangement_plays(clips[i].lane, clip.channel)) {
      off.joined = true;
      return;
    }
  off.tick = clip_release_tick(clip.start, clip.end);
}

void Core::trigger_audio_clip(const program::AudioClipProg& clip, std::uint32_t frame, double tick) {
  if (!arrangement_plays(clip.lane, clip.channel)) return;
  const program::ChannelProg* ch = program_->channel(clip.channel);
  ChanState& cs = chan_state_[clip.channel];
  const bool arranged = !launched(static_cast<std::uint32_t>(clip.lane));
  PendingOff off;
  off.tick = clip.end;
  off.end = clip.end;
  off.channel = clip.channel;
  off.owner = static_cast<std::uint32_t>(clip.lane);  // -1 is none; a launcher lane keeps bit 31
  off.key = clip.key;
  off.from = clip.start - clip.offset;
  off.sample = clip.sample;
  off.clip = arranged;
  if (arranged) {
    place_clip_end(off, clip);
  } else {
    // A looping launched clip's next pass starts where this one ends: the
    // two join there as arranged repeats do.
    const std::uint32_t lane = static_cast<std::uint32_t>(clip.lane) & ~kLaneBit;
    const launcher::LaunchClipProg* c = lane < launch.lanes.size() ? launch_clip(launch.lanes[lane].playing) : nullptr;
    off.joined = c && c->looped;
    off.tick = off.joined ? clip.end : clip_release_tick(clip.start, clip.end);
  }
  // The note that plays the same audio up to here goes on as this clip: a
  // clip that continues the one ending here, on its track or another of the
  // channel, or a clip an edit left where its audio was.
  std::size_t taken = pending_offs_.size();
  if (arranged)
    for (std::size_t i = 0; i < pending_offs_.size() && taken == pending_offs_.size(); ++i) {
      const PendingOff& o = pending_offs_[i];
      if (o.clip && o.channel == off.channel && o.key == off.key && o.sample == off.sample && o.from == off.from &&
          o.end >= tick)
        taken = i;
    }
  const bool goes_on = taken < pending_offs_.size();
  // Started again where only its end ramp is left, it has nothing to play.
  if (!goes_on && arranged && !off.joined && tick > clip.start && off.tick <= tick) return;
  std::uint32_t tag = 0;
  if (goes_on) {
    tag = pending_offs_[taken].tag;
  } else {
    tag = new_tag(clip.channel);
  }
  off.tag = tag;
  ClipSound sound{clip.start, clip.end, clip.fade_in, clip.fade_out, clip.gain, 1.0f, tag, clip.offset};
  sound.last = static_cast<float>(gain_at(sound, tick));
  // Clips that still sound here keep their own fades and gain on their own
  // notes; a clip started again (after a jump) takes its own place.
  auto same = [&](const ClipSound& o) {
    return o.tag == tag || (o.start == sound.start && o.end == sound.end && o.fade_in == sound.fade_in &&
                            o.fade_out == sound.fade_out && o.gain == sound.gain && o.offset == sound.offset);
  };
  // Once clips have shared the channel, it goes on sharing: the notes of
  // the clips that ended still carry their own gains into their release
  // tails, and a channel gain taken back by the clip alone would scale
  // those tails a second time.
  const bool was_alone = !cs.clip_on || cs.overlaps == 0;
  if (!cs.clip_on) {
    cs.overlaps = 0;
  } else if (cs.overlaps == 0) {
    cs.overlap[0] = cs.clip();
    // Not mixed yet (both start on the channel's first sub-block): its
    // notes start on its own gain there.
    if (cs.fresh) cs.overlap[0].last = static_cast<float>(gain_at(cs.overlap[0], tick));
    cs.overlaps = 1;
  }
  std::uint32_t kept = 0;
  for (std::uint32_t i = 0; i < cs.overlaps; ++i) {
    const ClipSound& o = cs.overlap[i];
    if (o.start <= tick && tick < o.end && !o.gone && !same(o)) cs.overlap[kept++] = o;
  }
  if (kept > 0 || !was_alone) {
    // The program's room holds every clip that can sound here at once;
    // should it not, the one that ends first gives way.
    if (kept == cs.overlap.size()) {
      std::uint32_t first = 0;
      for (std::uint32_t i = 1; i < kept; ++i)
        if (cs.overlap[i].end < cs.overlap[first].end) first = i;
      cs.overlap[first] = cs.overlap[--kept];
    }
    cs.overlap[kept++] = sound;
  }
  cs.overlaps = kept;
  cs.clip_on = true;
  cs.clip_start = clip.start;
  cs.clip_end = clip.end;
  cs.clip_fade_in = clip.fade_in;
  cs.clip_fade_out = clip.fade_out;
  cs.clip_gain = clip.gain;
  cs.clip_offset = clip.offset;
  cs.clip_tag = tag;
  if (goes_on) {
    if (std::uint32_t* c = lane_offs(pending_offs_[taken].owner)) --*c;
    pending_offs_[taken] = off;
    if (std::uint32_t* c = lane_offs(off.owner)) ++*c;
    return;
  }
  Ev ev;
  ev.kind = 1;
  ev.key = clip.key;
  ev.channel = clip.channel;
  ev.pitch = ch->pitch + ch->transpose + static_cast<float>(clip.key);
  ev.velocity = 1.0f;
  ev.meta = command_meta();
  ev.meta.gain_tag = tag;
  if (arranged) {
    ev.meta.start_sec = clip_start_sec(clip, tick);
    if (clip.sample != 0) {
      ev.meta.sample = clip.sample;
      ev.meta.start_sec = std::max(ev.meta.start_sec - clip.sample_from, 0.0);
    }
  } else if (const program::LaunchCopy* pass = launch_copy(*ch, clip)) {
    // A pass where the tempo moves: its own copy, as arranged there.
    ev.meta.sample = off.sample = pass->copy;
    ev.meta.start_sec = std::max(clip_start_sec(clip, tick) - pass->from, 0.0);
  } else {
    const auto [copy, copy_bpm] = tempo_copy(*ch);
    ev.meta.sample = off.sample = copy;
    ev.meta.start_sec = std::max(tick - clip.start + clip.offset, 0.0) / 960.0 * 60.0 / copy_bpm;
  }
  ev.offset = frame;
  ev.order = 2;
  push_note_on(ev, off);
}

// The note's 4 ms release ends on the clip's end, as nothing of a clip,
// arranged or launched, sounds past it: placed by the tempo the song plays
// up to there.
double Core::clip_release_tick(double start, double end) const {
  const program::Program& p = *program_;
  constexpr double kRelease = 0.004;
  double at = end - kRelease * clamped_bpm(p.bpm) / 60.0 * 960.0;
  if (tempo_automated(p)) {
    at = end - kRelease * tempo_at(std::max(end - 1e-6, start)) / 60.0 * 960.0;
    for (int k = 0; k < 3 && at > start; ++k)
      at += (seconds_between(at, end) - kRelease) * tempo_at(at) / 60.0 * 960.0;
  }
  return std::max(at, start);
}

double Core::clip_start_sec(const program::AudioClipProg& clip, double tick) const {
  const program::Program& p = *program_;
  if (!tempo_automated(p))
    return std::max(tick - clip.start + clip.offset, 0.0) / 960.0 * 60.0 / clamped_bpm(p.bpm);
  // The offset at the clip's start is at the tempo there; from there the
  // audio plays on in seconds through every change of tempo: the file at its
  // own speed, or a tempo-followed clip's own copy, stretched along the
  // song's tempo on this same time line.
  const double into = clip.offset / 960.0 * 60.0 / tempo_at(clip.start) + seconds_between(clip.start, tick);
  return std::max(into, 0.0);
}

std::pair<std::uint32_t, double> Core::tempo_copy(const program::ChannelProg& ch) const {
  const double bpm = clamped_bpm(program_->bpm);
  for (const auto& [at, copy] : ch.tempo_samples)
    if (std::fabs(at - bpm) <= 1e-6 * bpm) return {copy, at};
  // Under a ramp, the nearest of the copies made along it; past their
  // reach, the channel's own.
  std::pair<std::uint32_t, double> best{0, bpm};
  if (ch.tempo_step > 1.0) {
    double nearest = 0.5 * std::log(ch.tempo_step) * (1.0 + 1e-9);
    for (const auto& [at, copy] : ch.tempo_samples)
      if (const double d = std::fabs(std::log(at / bpm)); copy != program::kCopyMaking && d <= nearest) {
        nearest = d;
        best = {copy, at};
      }
  }
  return best;
}

const program::LaunchCopy* Core::launch_copy(const program::ChannelProg& ch, const program::AudioClipProg& clip) const {
  // A scene's tempo stands in for the automation the copies follow.
  if (scene_tempo_holds() || ch.launch_copies.empty() || !song_mode()) return nullptr;
  constexpr double kSame = 1e-3;  // ticks
  const auto& copies = ch.launch_copies;
  auto it = std::lower_bound(copies.begin(), copies.end(), clip.start - kSame,
                             [](const program::LaunchCopy& c, double t) { return c.start < t; });
  for (; it != copies.end() && it->start <= clip.start + kSame; ++it)
    if (std::fabs(it->length - (clip.end - clip.start)) <= kSame && std::fabs(it->offset - clip.offset) <= kSame)
      return &*it;
  return nullptr;
}

double Core::tempo_at(double tick) const { return core::tempo_at(*program_, tick); }

double Core::seconds_between(double from, double to) const { return core::seconds_between(*program_, from, to); }

// Whether a pattern clip of the program still plays the note whose off is
// `off`: the same key on the same channel at the same song tick. Its end
// follows the note's length as it now is.
bool Core::arranged_note_kept(PendingOff& off) const {
  const program::Program& prog = *program_;
  const auto clips = played_clips();
  const double u = off.from;
  for (std::size_t ci = lower_index(clips, u - played_reach(), [](const auto& c) { return c.start; });
       ci < clips.size() && clips[ci].start <= u; ++ci) {
    const program::PatternClipProg& clip = clips[ci];
    if (!(u < clip.end) || static_cast<std::uint32_t>(clip.lane) != off.owner) continue;
    const program::PatternProg* pat = prog.pattern(clip.pattern);
    if (!pat || !(pat->length >= 1.0)) continue;
    const double q = u - clip.start + clip.offset;  // pattern time
    const auto j1 = static_cast<long long>(std::floor(q / pat->length));
    for (long long j = std::max(j1 - 1, 0LL); j <= j1; ++j) {
      const double o = pat->length * static_cast<double>(j);
      for (std::size_t ni = lower_index(pat->notes, q - o - kLookBack, [](const auto& x) { return x.tick; });
           ni < pat->notes.size() && pat->notes[ni].tick <= q - o && pat->notes[ni].tick < pat->length; ++ni) {
        const program::NoteProg& note = pat->notes[ni];
        if (note.channel != off.channel || note.key != off.key) continue;
        if (std::fabs(note.tick - (q - o)) > 1e-6) continue;
        off.tick = std::min(off.start + std::max(note.length, 1.0), clip.end);
        return true;
      }
    }
  }
  return false;
}

void Core::dispatch_events() {
  std::sort(events_.begin(), events_.end(), [](const Ev& a, const Ev& b) {
    if (a.offset != b.offset) return a.offset < b.offset;
    if (a.order != b.order) return a.order < b.order;
    return a.seq < b.seq;
  });
  for (const Ev& ev : events_) {
    if (ev.kind == 1) {
      const program::ChannelProg* ch = program_->channel(ev.channel);
      if (!ch || ch->silenced) continue;
      for (std::uint32_t s : ch->chokes)
        if (dsp::Instrument* other = instrument(s)) other->choke(ev.offset);
      if (dsp::Instrument* inst = instrument(ev.channel)) {
        if (ev.meta.start_sec > 0.0 && std::isfinite(ev.began) && song_mode())
          inst->note_on_met(ev.offset, ev.key, ev.meta, ev.pitch, ev.velocity,
                            NotePath(*program_, ev.channel, ev.began, sample_rate));
        else
          inst->note_on(ev.offset, ev.key, ev.meta, ev.pitch, ev.velocity);
        ChanState& cs = chan_state_[ev.channel];
        cs.noted = true;
        // A clip's fades and gain end with it (its note ends inside its
        // span): a note after it plays at the channel's own gains.
        if (cs.clip_on && cs.overlaps == 0 && ev.meta.gain_tag != cs.clip_tag && position >= cs.clip_end) {
          cs.clip_on = false;
          cs.fresh = true;  // nothing of the clip sounds to ramp from
        }
      }
    } else if (dsp::Instrument* inst = instrument(ev.channel)) {
      if (ev.kind == 2) inst->note_stop(ev.offset, ev.key, ev.meta.gain_tag, ev.velocity > 0.0f);
      else if (ev.meta.gain_tag != 0) inst->note_off_tagged(ev.offset, ev.key, ev.meta.gain_tag);
      else inst->note_off(ev.offset, ev.key);
    }
  }
  events_.clear();
}

}  // namespace engine::core
