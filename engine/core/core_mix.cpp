// Runs on the audio thread: nothing here may allocate, take a lock or do I/O.
// The core's mixing: channels, inserts with their sends, the master and monitoring.

#include "engine/core/core.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>

#include "dsp/sample_data.h"
#include "engine/core/core_detail.h"
#include "engine/core/fxmix.h"
#include "engine/core/midi.h"
#include "engine/core/tempo_map.h"

namespace engine::core {

using namespace detail;

namespace {

// Frame i of a ramp from g0 to g1 over n frames; the last frame reaches g1.
float ramp_at(float g0, float g1, std::size_t i, std::size_t n) {
  return g0 + (g1 - g0) * static_cast<float>(i + 1) / static_cast<float>(n);
}

// Every effect the compiler installs carries a dry path of its own.
fxmix::LatencyAligned* aligned(dsp::Effect* e) { return dynamic_cast<fxmix::LatencyAligned*>(e); }

float peak_of(const Buf& l, const Buf& r, std::size_t n) {
  float peak = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    // NaN compares false and is skipped.
    if (std::fabs(l[i]) > peak) peak = std::fabs(l[i]);
    if (std::fabs(r[i]) > peak) peak = std::fabs(r[i]);
  }
  return peak;
}

}  // namespace

void Core::mix(std::size_t n, double beat, bool played) {
  const program::Program& p = *program_;
  dsp::ProcessCtx ctx;
  ctx.bpm = p.bpm;
  ctx.beat = beat;
  if (played && song_mode() && tempo_automated(p) && !scene_tempo_holds() && !clock.following && p.clock.built) {
    const bool plays_on = std::isfinite(ctx_seconds) && std::fabs(beat - ctx_next_beat) <= 1e-3;
    ctx.seconds = plays_on ? ctx_seconds + static_cast<double>(ctx_frames) / sample_rate : core::seconds_at(p, beat * 960.0);
    ctx_next_beat = beat + clamped_bpm(p.bpm) / 60.0 * static_cast<double>(n) / sample_rate;
    ctx_frames = n;
  }
  ctx_seconds = ctx.seconds;
  ctx.bar_beats = p.time_sig_num * 4.0 / std::max(p.time_sig_den, 1.0);
  ctx.frames = n;
  ctx.sample_rate = sample_rate;
  ctx.playing = played;
  lagged_clock_.core = this;
  lagged_clock_.base = ctx;
  ctx.clock = &lagged_clock_;
  if (n > 0) {
    mix_channels(ctx, n);
    mix_fading(ctx, n);
    mix_inserts(ctx, n);
  }
  finish_master(n);
}

void Core::mix_channels(const dsp::ProcessCtx& ctx, std::size_t n) {
  constexpr float kSqrt2 = 1.41421356237f;
  constexpr float kQuarterPi = 0.785398163397f;
  for (auto& ch : program_->channels) {
    const std::uint32_t c = ch.slot;
    if (c >= kInstrumentSlots) continue;
    ChanState& s = chan_state_[c];
    const float pan = std::clamp(ch.pan, -1.0f, 1.0f);
    const float theta = (pan + 1.0f) * kQuarterPi;
    const float bed_l = kSqrt2 * ch.volume * std::max(std::cos(theta), 0.0f);
    const float bed_r = kSqrt2 * ch.volume * std::max(std::sin(theta), 0.0f);
    float gl = bed_l, gr = bed_r;
    const float clip_from = s.clip_last;
    if (s.clip_on) {
      const double g = gain_at(s.clip(), position);
      s.clip_last = static_cast<float>(g);
      gl *= static_cast<float>(g);
      gr *= static_cast<float>(g);
    }
    // Overlapping clips scale their own notes; the channel applies only its
    // own gains. What it stores stays the latest clip's, so that a clip that
    // follows alone ramps from where that one left off. Behind a delay line
    // a clip scales its own notes too, before the line, so that its gain
    // and fades meet its audio where the line lets it out.
    const bool by_note = s.clip_on && s.overlaps == 0 && ch.delay;
    const bool shared = s.clip_on && (s.overlaps > 0 || by_note);
    const float apply_l = shared ? bed_l : gl, apply_r = shared ? bed_r : gr;
    dsp::Instrument* inst = instruments_[c].get();
    const bool active = inst && (s.noted || inst->is_active());
    if (by_note && active) {
      inst->note_gain(s.clip_tag, s.fresh ? s.clip_last : clip_from, s.clip_last);
      s.by_note = true;
    } else if (s.by_note && !by_note) {
      // The clip's notes go back to unity as the channel takes the clip's
      // gain over on the same frame.
      if (inst && s.clip_on && s.overlaps == 0) inst->note_gain(s.clip_tag, 1.0f, 1.0f);
      s.by_note = false;
    }
    if (s.clip_on && s.overlaps > 0)
      for (std::uint32_t k = 0; k < s.overlaps; ++k) {
        ClipSound& o = s.overlap[k];
        const auto g = static_cast<float>(gain_at(o, position));
        if (active) inst->note_gain(o.tag, o.last, g);
        o.last = g;
      }
    if (!inst && s.fading == 0) continue;
    const float from_l = shared ? s.bed_left : s.gain_left, from_r = shared ? s.bed_right : s.gain_right;
    s.bed_left = bed_l;
    s.bed_right = bed_r;
    if (!(active || s.fading > 0 || (ch.delay && s.tail > 0))) {
      inst->idle(n);
      s.rise = s.rise > n ? s.rise - static_cast<std::uint32_t>(n) : 0;
      s.gain_left = gl;
      s.gain_right = gr;
      s.fresh = false;
      continue;
    }
    s.noted = false;
    std::fill_n(s.left.begin(), n, 0.0f);
    std::fill_n(s.right.begin(), n, 0.0f);
    if (active) inst->process(ctx, io_of(s.left, s.right, n));
    if (s.rise > 0) {
      // The fade-in mirrors the fade-out of the instrument this one replaced.
      const std::uint32_t f = fade_frames();
      for (std::size_t i = 0; i < n && i < s.rise; ++i) {
        const float g = 1.0f - fade_gain(f - s.rise + static_cast<std::uint32_t>(i) + 1);
        s.left[i] *= g;
        s.right[i] *= g;
      }
    }
    s.rise = s.rise > n ? s.rise - static_cast<std::uint32_t>(n) : 0;
    const bool fading = s.fading > 0;
    if (fading) fade_into_channel(c, ctx, n);
    if (ch.delay) {
      ch.delay->pass(s.left.data(), s.right.data(), n);
      const auto len = static_cast<std::uint32_t>(ch.delay->length());
      s.tail = active || fading ? len : (s.tail > n ? s.tail - static_cast<std::uint32_t>(n) : 0);
    }
    const float peak = peak_of(s.left, s.right, n);
    if (std::isfinite(peak)) raise_cell(shared_->channel_peaks[c], std::min(peak, 1.0f));
    const float l0 = s.fresh ? apply_l : from_l;
    const float r0 = s.fresh ? apply_r : from_r;
    s.fresh = false;
    s.gain_left = gl;
    s.gain_right = gr;
    if (ch.insert >= kInsertSlots) continue;
    InsertState& t = insert_state_[ch.insert];
    if (l0 == apply_l && r0 == apply_r) {
      // A ramp that does not move is the same value on every frame.
      const float a = ramp_at(l0, apply_l, 0, n), b = ramp_at(r0, apply_r, 0, n);
      for (std::size_t i = 0; i < n; ++i) {
        t.chan_left[i] += s.left[i] * a;
        t.chan_right[i] += s.right[i] * b;
      }
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        t.chan_left[i] += s.left[i] * ramp_at(l0, apply_l, i, n);
        t.chan_right[i] += s.right[i] * ramp_at(r0, apply_r, i, n);
      }
    }
  }
}

std::uint32_t Core::fade_frames() const {
  return std::max<std::uint32_t>(static_cast<std::uint32_t>(sample_rate * 0.01f), 1);  // 10 ms
}

// A raised cosine: it leaves and reaches its ends level, so that the fade
// adds the least to the signal's own steps.
float Core::fade_gain(std::uint32_t frame) const {
  const std::uint32_t f = fade_frames();
  if (frame >= f) return 0.0f;
  constexpr double kPi = 3.14159265358979323846;
  return static_cast<float>(0.5 * (1.0 + std::cos(kPi * static_cast<double>(frame) / static_cast<double>(f))));
}

bool Core::fade_out(program::Batch& batch, std::size_t index, std::uint32_t slot,
                    std::unique_ptr<dsp::Instrument> old, bool replaced) {
  if (!old) return false;
  const program::ChannelProg* ch = program_->channel(slot);
  const ChanState& s = chan_state_[slot];
  const bool sounding = !silent && old->is_active() && ch && !ch->silenced && ch->insert < kInsertSlots &&
                        (s.gain_left > 0.0f || s.gain_right > 0.0f);
  if (!sounding || index >= batch.fades.size()) {
    retire(Garbage::Instrument, std::move(old));
    return false;
  }
  program::InstrumentFade& f = batch.fades[index];
  f.inst = std::move(old);
  f.channel = slot;
  f.insert = ch->insert;
  f.gain_left = s.gain_left;
  f.gain_right = s.gain_right;
  f.clip = s.clip_on && !s.by_note && s.overlaps == 0 ? s.clip_last : 1.0f;
  f.done = 0;
  ChanState& cs = chan_state_[slot];
  ++cs.fading;
  if (replaced) cs.rise = fade_frames();
  return true;
}

void Core::play_fading(program::InstrumentFade& f, const dsp::ProcessCtx& ctx, std::size_t n, Buf& dst_l, Buf& dst_r, float gl,
                       float gr) {
  std::fill_n(dry_left_.begin(), n, 0.0f);
  std::fill_n(dry_right_.begin(), n, 0.0f);
  f.inst->process(ctx, io_of(dry_left_, dry_right_, n));
  for (std::size_t i = 0; i < n; ++i) {
    const float g = fade_gain(f.done + static_cast<std::uint32_t>(i) + 1);
    dst_l[i] += dry_left_[i] * gl * g;
    dst_r[i] += dry_right_[i] * gr * g;
  }
  f.done += static_cast<std::uint32_t>(n);
  if (f.done >= fade_frames()) {
    retire(Garbage::Instrument, std::move(f.inst));
    if (f.channel < kInstrumentSlots && chan_state_[f.channel].fading > 0) --chan_state_[f.channel].fading;
  }
}

void Core::fade_into_channel(std::uint32_t channel, const dsp::ProcessCtx& ctx, std::size_t n) {
  ChanState& s = chan_state_[channel];
  for (program::Batch* batch = fading_.get(); batch; batch = batch->next_fading.get())
    for (auto& f : batch->fades)
      if (f.inst && f.channel == channel) play_fading(f, ctx, n, s.left, s.right, f.clip, f.clip);
}

// Fading instruments whose channel the program no longer holds play on into
// the insert they fed, at the channel's last gains.
void Core::mix_fading(const dsp::ProcessCtx& ctx, std::size_t n) {
  for (std::unique_ptr<program::Batch>* link = &fading_; *link;) {
    program::Batch& batch = **link;
    bool left = false;
    for (auto& f : batch.fades) {
      if (!f.inst) continue;
      const program::ChannelProg* ch = program_->channel(f.channel);
      // A channel the program still holds plays its fades through its own path (mix_channels).
      if (!(ch && ch->slot < kInstrumentSlots)) {
        InsertState& t = insert_state_[f.insert];
        play_fading(f, ctx, n, t.chan_left, t.chan_right, f.gain_left, f.gain_right);
      }
      left = left || f.inst;
    }
    if (left) {
      link = &batch.next_fading;
      continue;
    }
    std::unique_ptr<program::Batch> done = std::move(*link);
    *link = std::move(done->next_fading);
    retire(Garbage::Batch, std::move(done));
  }
}

void Core::drop_fading() {
  while (fading_) {
    std::unique_ptr<program::Batch> done = std::move(fading_);
    fading_ = std::move(done->next_fading);
    for (auto& f : done->fades) {
      if (f.inst && f.channel < kInstrumentSlots) chan_state_[f.channel].fading = 0;
      retire(Garbage::Instrument, std::move(f.inst));
    }
    retire(Garbage::Batch, std::move(done));
  }
}

void Core::leave(std::uint32_t slot, std::unique_ptr<dsp::Effect> old) {
  if (!old) return;
  // A latency it held on the path goes too, and the path has to glide off it.
  const bool sounding = !silent && fx_played_[slot] == old.get() && (fx_wet_[slot] > 0.0f || old->latency() > 0);
  if (!sounding) {
    retire(Garbage::Effect, std::move(old));
    return;
  }
  Leaving& l = leaving_[slot];
  if (l.fx) retire(Garbage::Effect, std::move(l.fx));  // left twice within a fade: the older goes now
  else leaving_slots_.push_back(slot);
  l.fx = std::move(old);
  l.insert = kNone;
  l.anchor = kNone;
  l.wet = fx_wet_[slot];
  l.share = 1.0f;
  l.placed = false;
}

void Core::place_leaving(const program::Program& before) {
  const program::Program& now = *program_;
  for (std::size_t k = 0; k < leaving_slots_.size();) {
    const std::uint32_t slot = leaving_slots_[k];
    Leaving& l = leaving_[slot];
    if (l.placed) {
      ++k;
      continue;
    }
    // Where it was: its insert and the slots after it.
    const program::InsertProg* was = nullptr;
    std::size_t at = 0;
    for (const auto& ins : before.inserts)
      for (std::size_t j = 0; j < ins.fx.size(); ++j)
        if (ins.fx[j].slot == slot) {
          was = &ins;
          at = j;
        }
    const program::InsertProg* is = nullptr;
    if (was)
      for (const auto& ins : now.inserts)
        if (ins.slot == was->slot) is = &ins;
    if (!is || is->slot >= kInsertSlots) {
      retire_leaving(k);
      continue;
    }
    auto holds = [&](std::uint32_t s) {
      return std::any_of(is->fx.begin(), is->fx.end(), [&](const program::FxProg& f) { return f.slot == s; });
    };
    l.insert = is->slot;
    l.anchor = kNone;
    for (std::size_t j = at; j < was->fx.size(); ++j)
      if (holds(was->fx[j].slot)) {
        l.anchor = was->fx[j].slot;
        break;
      }
    l.placed = true;
    ++k;
  }
}

void Core::retire_leaving(std::size_t k) {
  const std::uint32_t slot = leaving_slots_[k];
  retire(Garbage::Effect, std::move(leaving_[slot].fx));
  leaving_[slot].placed = false;
  leaving_slots_[k] = leaving_slots_.back();
  leaving_slots_.pop_back();
}

bool Core::leaving_plays(const Leaving& l) const {
  if (l.share > 0.0f) return true;
  const fxmix::LatencyAligned* la = dynamic_cast<const fxmix::LatencyAligned*>(l.fx.get());
  return la && la->dry_gliding();
}

void Core::play_leaving(std::uint32_t slot, InsertState& t, const dsp::ProcessCtx& ctx, std::size_t n, bool own,
                        const Buf* dry_l, const Buf* dry_r) {
  Leaving& l = leaving_[slot];
  if (!own) {
    std::copy_n(t.work_left.begin(), n, leave_left_.begin());
    std::copy_n(t.work_right.begin(), n, leave_right_.begin());
  }
  // leave_* holds the slot's input; what the effect made of it at its mix,
  // against a dry path as late as the effect: the successor's in its slot,
  // else its own (gliding off the latency it takes away).
  if (own && dry_l && dry_r) {
    std::copy_n(dry_l->begin(), n, side_left_.begin());
    std::copy_n(dry_r->begin(), n, side_right_.begin());
  } else {
    std::copy_n(leave_left_.begin(), n, side_left_.begin());
    std::copy_n(leave_right_.begin(), n, side_right_.begin());
    if (!own) l.fx->align_dry(io_of(side_left_, side_right_, n));
  }
  if (l.share <= 0.0f) {
    // Faded out; its dry path still glides.
    std::copy_n(side_left_.begin(), n, t.work_left.begin());
    std::copy_n(side_right_.begin(), n, t.work_right.begin());
    return;
  }
  l.fx->process(ctx, io_of(leave_left_, leave_right_, n), nullptr);
  const float glide = 1.0f / std::max(0.02f * sample_rate, 1.0f);
  for (std::size_t i = 0; i < n; ++i) {
    const float g = std::max(l.share - glide * static_cast<float>(i + 1), 0.0f);
    const float out_l = side_left_[i] * (1.0f - l.wet) + leave_left_[i] * l.wet;
    const float out_r = side_right_[i] * (1.0f - l.wet) + leave_right_[i] * l.wet;
    // Taken out, what follows is its dry path.
    const float rest_l = own ? t.work_left[i] : side_left_[i];
    const float rest_r = own ? t.work_right[i] : side_right_[i];
    t.work_left[i] = rest_l * (1.0f - g) + out_l * g;
    t.work_right[i] = rest_r * (1.0f - g) + out_r * g;
  }
  l.share = std::max(l.share - glide * static_cast<float>(n), 0.0f);
  // Faded out beside its dry path at its own latency, which, taken out and
  // not replaced, now glides to none and carries what follows with it. (A
  // successor in its slot glides from it.)
  if (l.share <= 0.0f && !own)
    if (fxmix::LatencyAligned* la = aligned(l.fx.get()); la && la->dry_delay() > 0.0) la->glide_dry(la->dry_delay(), 0.0);
}

// Leaving effects of `insert` that play before slot `anchor` (kNone: at the
// chain's end); those whose share has gone are retired.
void Core::mix_leaving_at(std::uint32_t insert, std::uint32_t anchor, InsertState& t, const dsp::ProcessCtx& ctx,
                          std::size_t n) {
  for (std::size_t k = 0; k < leaving_slots_.size();) {
    const std::uint32_t slot = leaving_slots_[k];
    Leaving& l = leaving_[slot];
    if (!l.placed || l.insert != insert || l.anchor != anchor || slot == anchor) {
      ++k;
      continue;
    }
    if (leaving_plays(l)) play_leaving(slot, t, ctx, n, false);
    if (leaving_plays(l)) ++k;
    else retire_leaving(k);
  }
}

void Core::set_effect_param(std::uint32_t slot, std::size_t index, float value) {
  dsp::Effect* fx = effect(slot);
  if (!fx) return;
  PendingParam& wait = fx_pending_[slot];
  if (wait.set && wait.index == index) {
    wait.value = value;
    return;
  }
  const bool sounding = !silent && fx_played_[slot] == fx && aligned(fx);
  if (sounding && fx->latency_at(index, value) != fx->latency()) {
    if (wait.set) apply_pending(slot, false);  // another one waits: it goes now
    wait = PendingParam{index, value, true};
    return;
  }
  fx->set_param(index, value);
  shared_->fx_latency[slot].store(static_cast<std::uint32_t>(fx->latency()), std::memory_order_relaxed);
}

void Core::apply_pending(std::uint32_t slot, bool glide) {
  PendingParam& wait = fx_pending_[slot];
  if (!wait.set) return;
  wait.set = false;
  dsp::Effect* fx = effect(slot);
  if (!fx) return;
  fxmix::LatencyAligned* la = aligned(fx);
  const double from = la ? la->dry_delay() : 0.0;
  fx->set_param(wait.index, wait.value);
  shared_->fx_latency[slot].store(static_cast<std::uint32_t>(fx->latency()), std::memory_order_relaxed);
  if (glide && la) {
    const auto to = static_cast<double>(fx->latency());
    if (!offline && to != from) {
      // Live, the other paths' compensation is compiled on the control
      // thread; this path holds its latency until it comes.
      la->glide_dry(from, from);
      fx_wait_[slot] = ++latency_moves_;
      fx_waited_[slot] = 0;
      shared_->latency_moves.store(latency_moves_, std::memory_order_release);
    } else {
      la->glide_dry(from, to);
    }
    fx_hold_[slot] = 1;
  }
}

void Core::end_wait(std::uint32_t slot) {
  fx_wait_[slot] = 0;
  dsp::Effect* fx = effect(slot);
  if (fxmix::LatencyAligned* la = fx ? aligned(fx) : nullptr)
    la->glide_dry(la->dry_delay(), static_cast<double>(fx->latency()));
}

// The wet share a slot's setting asks for: its mix, 0 while bypassed.
float Core::slot_wet(const program::FxProg& fx) {
  const float mix = std::clamp(fx.mix, 0.0f, 1.0f);
  return fx.enabled && mix > 0.0f ? mix : 0.0f;  // NaN too
}

void Core::mix_inserts(const dsp::ProcessCtx& ctx, std::size_t n) {
  meters::MeterShared& meters = shared_->meters;
  // An effect behind latency counts its beats on its audio's time; slots
  // behind the same latency share one look at the clock.
  dsp::ProcessCtx behind = ctx;
  std::uint64_t behind_lag = 0;
  const auto ctx_of = [&](std::uint32_t slot) -> const dsp::ProcessCtx& {
    const std::uint64_t lag = slot < kEffectSlots ? fx_lag_[slot] : 0;
    if (lag == 0) return ctx;
    if (lag != behind_lag) {
      behind = lagged_ctx(ctx, lag);
      behind.lag = lag;
      behind_lag = lag;
    }
    return behind;
  };
  for (auto& ins : program_->inserts) {
    if (ins.slot >= kInsertSlots) continue;
    InsertState& t = insert_state_[ins.slot];
    if (ins.input_delay) ins.input_delay->pass(t.chan_left.data(), t.chan_right.data(), n);
    for (std::size_t i = 0; i < n; ++i) {
      t.work_left[i] = t.chan_left[i] + t.route_left[i];
      t.work_right[i] = t.chan_right[i] + t.route_right[i];
    }
    // A sidechain that speaks is input too: an effect voiced or keyed by it
    // (a vocoder on its own carrier, a ducker) must hear it as if awake.
    bool quiet_in = all_quiet(t.work_left, t.work_right, n);
    for (const auto& fx : ins.fx)
      if (quiet_in && fx.sidechain < kInsertSlots && fx.sidechain != ins.slot) {
        const InsertState& src = insert_state_[fx.sidechain];
        quiet_in = all_quiet(src.work_left, src.work_right, n);
      }
    // A parameter that moves on a silent insert leaves it to sleep: the
    // effect settles on its value when the insert wakes, where a render from
    // there would meet it. An effect that cannot settle wakes the insert for
    // a while, to glide with it.
    for (const auto& fx : ins.fx)
      if (fx.slot < kEffectSlots && fx_moved_[fx.slot]) {
        fx_moved_[fx.slot] = 0;
        dsp::Effect* e = effect(fx.slot);
        if (!(e && e->settles())) t.quiet_frames = 0;
        else if (t.asleep) e->settle();
      }
    const bool asleep = ins.sleep_frames > 0 && quiet_in && t.quiet_frames >= ins.sleep_frames;
    if (asleep) {
      std::fill_n(t.work_left.begin(), n, 0.0f);
      std::fill_n(t.work_right.begin(), n, 0.0f);
      // Asleep, the slots still take their mix and bypass: the glide that
      // silence would hide ends here, so the next sound meets the setting.
      // A bypassed effect hears nothing while the insert sleeps, so it keeps
      // nothing from before to replay when it comes back.
      const bool falling = !t.asleep;
      t.asleep = true;
      t.slept_frames += n;
      for (std::size_t k = 0; k < leaving_slots_.size();) {
        if (leaving_[leaving_slots_[k]].insert == ins.slot) retire_leaving(k);
        else ++k;
      }
      for (const auto& fx : ins.fx) {
        if (fx.slot >= kEffectSlots) continue;
        if (dsp::Effect* e = effect(fx.slot)) {
          apply_pending(fx.slot, false);
          fx_hold_[fx.slot] = 0;
          if (fxmix::LatencyAligned* la = aligned(e)) la->land_dry();
          fx_wait_[fx.slot] = 0;
          fx_played_[fx.slot] = e;
          fx_wet_[fx.slot] = slot_wet(fx);
          if (falling && !fx.enabled) e->reset();
          if (falling) e->settle();
        }
        meters.tap(fx.slot, nullptr, nullptr, n);
      }
    } else {
      // Its effects heard silence while it slept, as they would have awake.
      if (t.asleep && t.slept_frames > 0)
        for (const auto& fx : ins.fx)
          if (dsp::Effect* e = effect(fx.slot)) e->rest(static_cast<std::size_t>(t.slept_frames));
      t.slept_frames = 0;
      t.asleep = false;
      const bool leaving = !leaving_slots_.empty();
      for (const auto& fx : ins.fx) {
        if (leaving) mix_leaving_at(ins.slot, fx.slot, t, ctx, n);
        // The effect this slot held before an edit fades out beside the new one.
        const bool own = leaving && fx.slot < kEffectSlots && leaving_[fx.slot].placed &&
                         leaving_[fx.slot].insert == ins.slot && leaving_[fx.slot].anchor == fx.slot;
        if (own) {
          std::copy_n(t.work_left.begin(), n, leave_left_.begin());
          std::copy_n(t.work_right.begin(), n, leave_right_.begin());
        }
        bool dry_ready = false;
        const auto finish_own = [&] {
          if (!own) return;
          play_leaving(fx.slot, t, ctx, n, true, dry_ready ? &dry_left_ : nullptr, dry_ready ? &dry_right_ : nullptr);
          // Faded out against the successor's dry path at its own latency:
          // that path glides on to the successor's.
          if (leaving_[fx.slot].share <= 0.0f)
            if (dsp::Effect* now = effect(fx.slot))
              if (fxmix::LatencyAligned* la = aligned(now); la && la->dry_delay() != static_cast<double>(now->latency()))
                la->glide_dry(la->dry_delay(), static_cast<double>(now->latency()));
          if (leaving_[fx.slot].share <= 0.0f)
            for (std::size_t k = 0; k < leaving_slots_.size(); ++k)
              if (leaving_slots_[k] == fx.slot) {
                retire_leaving(k);
                break;
              }
        };
        dsp::Effect* e = effect(fx.slot);
        if (!e) {
          finish_own();
          if (fx.slot < kEffectSlots) meters.tap(fx.slot, t.work_left.data(), t.work_right.data(), n);
          continue;
        }
        // The wet share glides to the slot's mix (0 while bypassed) at a
        // full swing per 20 ms, as the effects' own mixes do: a bypass or a
        // mix set by an edit would otherwise step. An effect new to the slot
        // starts on its setting.
        // A bypassed effect goes on hearing its input, so that it comes back
        // with nothing stale to replay, and its latency stays on the path.
        float& wet = fx_wet_[fx.slot];
        std::uint8_t& hold = fx_hold_[fx.slot];
        if (fx_played_[fx.slot] != e) {
          fx_played_[fx.slot] = e;
          hold = 0;
          // Into a sounding slot, a latency that moves glides: the dry path
          // starts as late as the path was (the effect it replaces, else
          // none) and the effect waits until it has caught up, so the
          // audio is neither cut nor faded against itself a few frames
          // apart.
          fxmix::LatencyAligned* la = aligned(e);
          fxmix::LatencyAligned* before = own ? aligned(leaving_[fx.slot].fx.get()) : nullptr;
          const bool sounding = !silent && !t.fresh && t.quiet_frames == 0;
          if (la && (own || sounding)) {
            const double from = before ? before->dry_delay() : 0.0;
            if (from > 0.0 || e->latency() > 0) {
              if (before) la->take_dry(*before);
              // Beside the one it replaces, it holds that one's latency until it has faded out.
              la->glide_dry(from, before ? from : static_cast<double>(e->latency()));
              hold = 1;
            }
          }
          wet = hold ? 0.0f : slot_wet(fx);
        }
        // A change of latency waits until the slot is all dry.
        if (fx_pending_[fx.slot].set && wet <= 0.0f) apply_pending(fx.slot, true);
        // Without a program that follows it (no control loop), the move glides alone.
        if (fx_wait_[fx.slot] != 0) {
          fx_waited_[fx.slot] += static_cast<std::uint32_t>(n);
          if (fx_waited_[fx.slot] >= static_cast<std::uint32_t>(sample_rate * 0.5f)) end_wait(fx.slot);
        }
        if (hold) {
          const fxmix::LatencyAligned* la = aligned(e);
          if (!la || la->settled()) hold = 0;
        }
        const float target = hold || fx_pending_[fx.slot].set ? 0.0f : slot_wet(fx);
        const float from = wet;
        const float glide = 1.0f / std::max(0.02f * sample_rate, 1.0f);
        const auto wet_at = [&](std::size_t i) {
          const float step = glide * static_cast<float>(i + 1);
          return target > from ? std::min(from + step, target) : std::max(from - step, target);
        };
        wet = wet_at(n - 1);
        const float m = from == target ? target : -1.0f;  // -1: gliding
        dsp::StereoIn side;
        const dsp::StereoIn* side_ptr = nullptr;
        if (fx.sidechain < kInsertSlots) {
          const InsertState& src = insert_state_[fx.sidechain];
          std::copy_n(src.work_left.begin(), n, side_left_.begin());
          std::copy_n(src.work_right.begin(), n, side_right_.begin());
          side = dsp::StereoIn(std::span<const float>(side_left_.data(), n),
                               std::span<const float>(side_right_.data(), n));
          side_ptr = &side;
        }
        // The dry path and the effect both run at every mix, so that a mix
        // that moves finds each of them in time. At mix 0 the slot is all
        // dry, but as late as the latency the compiler counts for it.
        std::copy_n(t.work_left.begin(), n, dry_left_.begin());
        std::copy_n(t.work_right.begin(), n, dry_right_.begin());
        e->align_dry(io_of(dry_left_, dry_right_, n));
        dry_ready = true;
        e->process(ctx_of(fx.slot), io_of(t.work_left, t.work_right, n), side_ptr);
        if (m == 0.0f) {
          std::copy_n(dry_left_.begin(), n, t.work_left.begin());
          std::copy_n(dry_right_.begin(), n, t.work_right.begin());
          finish_own();
          meters.tap(fx.slot, t.work_left.data(), t.work_right.data(), n);
          continue;
        }
        if (m < 0.0f) {
          for (std::size_t i = 0; i < n; ++i) {
            const float w = wet_at(i);
            t.work_left[i] = dry_left_[i] * (1.0f - w) + t.work_left[i] * w;
            t.work_right[i] = dry_right_[i] * (1.0f - w) + t.work_right[i] * w;
          }
        } else if (m < 1.0f) {
          for (std::size_t i = 0; i < n; ++i) {
            t.work_left[i] = dry_left_[i] * (1.0f - m) + t.work_left[i] * m;
            t.work_right[i] = dry_right_[i] * (1.0f - m) + t.work_right[i] * m;
          }
        }
        finish_own();
        if (auto gr = e->meter(); gr && std::isfinite(*gr) && *gr > 0.0f)
          raise_cell(meters.gain_reduction[fx.slot], std::min(*gr, 120.0f));
        meters.tap(fx.slot, t.work_left.data(), t.work_right.data(), n);
      }
      if (leaving) mix_leaving_at(ins.slot, kNone, t, ctx, n);
      if (quiet_in && all_quiet(t.work_left, t.work_right, n)) {
        const std::uint64_t q = static_cast<std::uint64_t>(t.quiet_frames) + n;
        t.quiet_frames = static_cast<std::uint32_t>(std::min<std::uint64_t>(q, 0xFFFFFFFFu));
      } else {
        t.quiet_frames = 0;
      }
    }

    // Output stage.
    if (!asleep && ins.stereo_sep != 0.0f) {
      const float w = 1.0f + std::clamp(ins.stereo_sep, -1.0f, 1.0f);
      for (std::size_t i = 0; i < n; ++i) {
        const float mid = (t.work_left[i] + t.work_right[i]) * 0.5f;
        const float side = (t.work_left[i] - t.work_right[i]) * 0.5f * w;
        t.work_left[i] = mid + side;
        t.work_right[i] = mid - side;
      }
    }
    if (ins.phase_invert)
      for (std::size_t i = 0; i < n; ++i) {
        t.work_left[i] = -t.work_left[i];
        t.work_right[i] = -t.work_right[i];
      }
    if (ins.swap_lr) std::swap_ranges(t.work_left.begin(), t.work_left.begin() + static_cast<std::ptrdiff_t>(n),
                                      t.work_right.begin());
    float gl = 0.0f, gr = 0.0f;
    if (!ins.muted) {
      const float pan = std::clamp(ins.pan, -1.0f, 1.0f);
      gl = ins.volume * (1.0f - std::max(pan, 0.0f));
      gr = ins.volume * (1.0f + std::min(pan, 0.0f));
    }
    const float l0 = t.fresh ? gl : t.gain_left;
    const float r0 = t.fresh ? gr : t.gain_right;
    t.fresh = false;
    t.gain_left = gl;
    t.gain_right = gr;
    float peak_l = 0.0f, peak_r = 0.0f;
    if (!asleep) {
      const auto out = [&](auto gain_l, auto gain_r) {
        for (std::size_t i = 0; i < n; ++i) {
          float l = t.work_left[i] * gain_l(i);
          float r = t.work_right[i] * gain_r(i);
          if (!finite(l)) l = 0.0f;
          if (!finite(r)) r = 0.0f;
          t.work_left[i] = l;
          t.work_right[i] = r;
          peak_l = std::max(peak_l, std::fabs(l));
          peak_r = std::max(peak_r, std::fabs(r));
        }
      };
      if (l0 == gl && r0 == gr) {
        // A ramp that does not move is the same value on every frame.
        const float a = ramp_at(l0, gl, 0, n), b = ramp_at(r0, gr, 0, n);
        out([a](std::size_t) { return a; }, [b](std::size_t) { return b; });
      } else {
        out([&](std::size_t i) { return ramp_at(l0, gl, i, n); }, [&](std::size_t i) { return ramp_at(r0, gr, i, n); });
      }
    }
    // The master's meter reads what leaves, after the master volume
    // (finish_master).
    if (!ins.to_master) {
      raise_cell(shared_->insert_peaks[ins.slot][0], peak_l);
      raise_cell(shared_->insert_peaks[ins.slot][1], peak_r);
    }

    if (ins.to_master) {
      if (!asleep)
        for (std::size_t i = 0; i < n; ++i) {
          master_left_[i] += t.work_left[i];
          master_right_[i] += t.work_right[i];
        }
      continue;
    }
    for (auto& route : ins.routes) {
      if (route.target >= kInsertSlots) continue;
      if (route.gain == 0.0f && !route.delay) continue;
      if (asleep) continue;
      InsertState& dst = insert_state_[route.target];
      if (!route.delay) {
        for (std::size_t i = 0; i < n; ++i) {
          dst.route_left[i] += route.gain * t.work_left[i];
          dst.route_right[i] += route.gain * t.work_right[i];
        }
        continue;
      }
      for (std::size_t i = 0; i < n; ++i) {
        dry_left_[i] = route.gain * t.work_left[i];
        dry_right_[i] = route.gain * t.work_right[i];
      }
      route.delay->pass(dry_left_.data(), dry_right_.data(), n);
      for (std::size_t i = 0; i < n; ++i) {
        dst.route_left[i] += dry_left_[i];
        dst.route_right[i] += dry_right_[i];
      }
    }
  }
}

void Core::finish_master(std::size_t n) {
  const float g = std::max(program_->master_volume, 0.0f);
  const float g0 = master_fresh ? g : master_gain;

  // Metronome click.
  if (!playing && rec_state != 1) click_pending = false;
  std::size_t from = 0;
  if (click_pending) {
    click_pending = false;
    from = click_offset;
    click_step = (click_accent ? 1760.0f : 1320.0f) / sample_rate;
    click_phase = 0.0f;
    click_len = click_left = static_cast<std::uint32_t>(sample_rate * 0.03f);
    click_amp = click_accent ? 0.45f : 0.28f;
  }
  constexpr float kTwoPi = 6.28318530718f;
  for (std::size_t i = from; i < n && click_left > 0; ++i) {
    const float e = static_cast<float>(click_left) / static_cast<float>(std::max<std::uint32_t>(click_len, 1));
    const float v = click_amp * e * e * std::sin(kTwoPi * click_phase);
    master_left_[i] += v;
    master_right_[i] += v;
    click_phase += click_step;
    if (click_phase >= 1.0f) click_phase -= 1.0f;
    --click_left;
  }

  // File preview.
  if (preview_) {
    const dsp::SampleData* smp = preview_->sample.get();
    const double step = smp ? static_cast<double>(smp->sample_rate) / sample_rate : 0.0;
    bool done = !smp || smp->channels.empty() || smp->channels[0].size() < 2 || !(step > 0.0);
    if (!done) {
      const auto& c0 = smp->channels[0];
      const auto& c1 = smp->channels.size() > 1 ? smp->channels[1] : c0;
      const std::size_t len = c0.size();
      for (std::size_t i = 0; i < n; ++i) {
        const double pos = preview_->position;
        const auto k = static_cast<std::size_t>(std::floor(pos));
        if (k + 1 >= len || k + 1 >= c1.size()) {
          done = true;
          break;
        }
        const auto frac = static_cast<float>(pos - static_cast<double>(k));
        const float l = c0[k] + (c0[k + 1] - c0[k]) * frac;
        const float r = c1[k] + (c1[k + 1] - c1[k]) * frac;
        master_left_[i] += l * preview_->gain;
        master_right_[i] += r * preview_->gain;
        preview_->position = pos + step;
      }
    }
    if (!done) {
      const auto k = static_cast<std::size_t>(std::floor(preview_->position));
      done = k + 1 >= smp->channels[0].size();
    }
    if (done) retire(Garbage::PreviewBox, std::move(preview_));
  }

  // Master volume. The master's meter and the scope read the output as it
  // leaves, click and preview included: a preview or a count-in is heard,
  // so it shows.
  float peak_l = 0.0f, peak_r = 0.0f;
  const bool to_scope = scope_ && n > 0 && scope_.space() >= n;  // a whole sub-block or nothing
  for (std::size_t i = 0; i < n; ++i) {
    const float gi = ramp_at(g0, g, i, n);
    float l = master_left_[i] * gi;
    float r = master_right_[i] * gi;
    l = finite(l) ? l : 0.0f;
    r = finite(r) ? r : 0.0f;
    master_left_[i] = l;
    master_right_[i] = r;
    peak_l = std::max(peak_l, std::fabs(l));
    peak_r = std::max(peak_r, std::fabs(r));
    if (to_scope) {
      float v = (l + r) * 0.5f;
      scope_.try_push(v);
    }
  }
  if (const auto m = program_->master; m && *m < program_->inserts.size()) {
    const std::uint32_t slot = program_->inserts[*m].slot;
    if (slot < kInsertSlots) {
      raise_cell(shared_->insert_peaks[slot][0], peak_l);
      raise_cell(shared_->insert_peaks[slot][1], peak_r);
    }
  }
  if (n > 0) {
    master_gain = g;
    master_fresh = false;
  }
}

}  // namespace engine::core
