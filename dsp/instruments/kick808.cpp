/*
 * Voice808 synthesises one hit sample by sample and adds it into the caller's buffers, while
 * Kick808 turns the parameter bank into the KickShared that sounding voices read. update() has to
 * run before a voice starts, because start() and render() take their settings from that struct. A
 * voice's frame_count drives its level curve, pitch sweep and click together, so start() can enter
 * a hit part-way by setting that count. A voice ends itself inside render() when its curve,
 * release or fade runs out, and leaves the rest of the block untouched.
 */
#include "dsp/instruments/kick808.h"

#include <algorithm>
#include <cmath>

#include "dsp/blocks/shared.h"

namespace dsp::instruments::kick808 {

namespace {

using dsp::blocks::filters::Svf;
using dsp::blocks::filters::SvfMode;
using dsp::blocks::shared::guard_rate;
using dsp::blocks::shared::rational_tanh;
using dsp::blocks::shared::xorshift;
using dsp::blocks::shared::xorshift_unit;

}  // namespace

std::vector<ParamSpec> param_specs() {
  // Row order is the parameter index: update() reads these as v[0] to v[8], with gain at 7 and
  // gate at 8, so moving a row means changing both places.
  static const SpecRow kRows[] = {
      {"tune", "Tune", -24, 24, 0, "st", "linear", 0, "808"},
      {"decay", "Decay", 20, 8000, 900, "ms", "log", 0, "808"},
      {"punch", "Punch (pitch sweep)", 0, 48, 24, "st", "linear", 0, "808"},
      {"punchDecay", "Punch decay", 1, 500, 40, "ms", "log", 0, "808"},
      {"click", "Click", 0, 1, 0.2f, "%", "linear", 0, "808"},
      {"drive", "Drive", 0, 1, 0.25f, "%", "linear", 0, "808"},
      {"tone", "Tone", 100, 20000, 6000, "Hz", "log", 0, "808"},
      {"gain", "Gain", -24, 12, -3, "dB", "linear", 0, "808"},
      {"gate", "Note length", 0, 1, 0, "", "linear", 1, "808"},
  };
  auto specs = build_specs(kRows);
  set_options(specs, "gate", {"One-shot", "Gate"});
  return specs;
}

// The per-frame steps are fixed from the rate here, so a new rate needs a new voice, as prepare()
// makes. At 48 kHz the two ramps take 0.002 × 48000 = 96 frames.
Voice808::Voice808(std::size_t index, float sr) : sample_rate(sr) {
  click_filter = Svf::design(SvfMode::HighPass, 2500.0, 0.7, 0.0, sr);
  tone_filter.m0 = 0.0;
  tone_filter.m1 = 0.0;
  tone_filter.m2 = 1.0;
  ramp_step = 1.0f / (0.002f * sr);
  fade_step = 1.0f / (0.002f * sr);
  release_coef = std::exp(-1.0f / (0.012f * sr));
  tone_coef = one_pole_coef(0.01f * sr);
  // Setting the low bit keeps the seed from being zero, a state xorshift would never leave; the
  // index sets the voices' click noise apart.
  noise_state = ((22u + 17u * static_cast<std::uint32_t>(index)) * 0x9E3779B9u) | 1u;
}

// Without a retrigger the gain starts at full, since the sine itself begins from zero. noise_state
// runs on, so repeated hits get different click noise.
void Voice808::start(const KickShared& d, const NoteStart& s) {
  attack_ramp = s.retrigger ? 0.0f : 1.0f;
  glide.start(s.pitch);
  frame_count = 0;
  decay.start(d.decay_ms);
  sweep.start(d.punch_tau);
  log_tone = std::log2(d.tone);
  tone_countdown = 0;
  osc_phase = 0.0;
  vel_gain = velocity_gain(s.velocity);
  const PanGains g = pan_gains(s.meta.pan);
  pan_left = g.left;
  pan_right = g.right;
  click_filter.reset();
  tone_filter.reset();
  dc_x1 = dc_y1 = 0.0f;
  env_gain = 1.0f;
  released = false;
  active = true;
  fading = false;
  // Met part-way, the hit starts where its decay is there (over the voice's
  // short ramp), or not at all once it has died away.
  if (const std::uint64_t skip = start_frames(s.meta, sample_rate)) {
    frame_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(skip, 0xFFFFFFFFu));
    attack_ramp = 0.0f;
    // The same fraction render() computes: 43200 frames into a 900 ms decay at 48 kHz is 1.0,
    // which is already over.
    if (static_cast<double>(skip) * 1000.0 / (static_cast<double>(d.decay_ms) * static_cast<double>(sample_rate)) >= 1.0)
      active = false;
    // Gated and let go before here, it is as far into its release.
    if (d.gate && let_go(s.meta)) {
      const std::uint64_t held = held_frames(s.meta, sample_rate);
      released = true;
      // Replays the per-frame multiplication in one power: 576 frames past the note-off at 48 kHz
      // is one 12 ms time constant, so about 0.37.
      env_gain = skip > held ? std::pow(release_coef, static_cast<float>(skip - held)) : 1.0f;
      if (env_gain < 1e-4f) active = false;
    }
  }
}

void Voice808::render(const KickShared& d, std::span<float> left, std::span<float> right) {
  // Tone glides in octaves like the synths' cut-offs; once there, the
  // filter is designed from the setting itself.
  const float tone_target = std::log2(d.tone);
  const auto design_tone = [&] {
    // At the target the setting is used directly, because log2 followed by exp2 may not return the
    // same float and the cache test below compares exactly.
    const float fc = log_tone == tone_target ? d.tone : std::exp2(log_tone);
    if (fc == tone_cached) return;
    tone_filter.set(SvfMode::LowPass, std::min(fc, 0.45f * sample_rate), 0.7, 0.0, sample_rate);
    tone_cached = fc;
  };
  if (log_tone == tone_target) design_tone();
  const float inv = 1.0f / sample_rate;
  const float r = 1.0f - 10.0f * static_cast<float>(M_PI) / sample_rate;
  float base = note_hz(glide.current + d.tune);
  const float gv = 0.9f * vel_gain;
  // Progress as an exact ratio of whole numbers where it can be: in
  // floats, 900 ms at 48 kHz would end a frame after its 43200 frames.
  const auto fall = [&](std::uint32_t frames, float ms) {
    return static_cast<double>(frames) * 1000.0 / (static_cast<double>(ms) * static_cast<double>(sample_rate));
  };
  // The sweep's time constants in seconds, in floats.
  const auto swept = [&](std::uint32_t frames, float tau) {
    return static_cast<double>(static_cast<float>(static_cast<double>(frames) / sample_rate) / tau);
  };
  // Both curves are re-anchored before the loop reads them. If Decay goes from 900 to 1800 ms at
  // frame 21600 (48 kHz), progress stays at 0.5 and the rest takes 43200 more frames.
  decay.follow(d.decay_ms, frame_count, fall);
  sweep.follow(d.punch_tau, frame_count, swept);
  for (std::size_t j = 0; j < left.size(); ++j) {
    if (glide.advance()) base = note_hz(glide.current + d.tune);
    if (log_tone != tone_target) {
      if (tone_countdown == 0) {
        smooth_over(log_tone, tone_target, tone_coef, 8.0f);
        design_tone();
        tone_countdown = 7;
      } else {
        --tone_countdown;
      }
    }
    const float t = static_cast<float>(static_cast<double>(frame_count) / sample_rate);
    const double x = decay.at(frame_count, fall);
    if (x >= 1.0) {
      kill();
      return;
    }
    const float f =
        base * std::exp2(d.punch * std::exp(-static_cast<float>(sweep.at(frame_count, swept))) / 12.0f);
    const double o = std::sin(kTwoPi * osc_phase);
    osc_phase += static_cast<double>(f * inv);
    if (osc_phase >= 1.0) osc_phase -= 1.0;
    const float xf = static_cast<float>(x);
    // At x = 0.5 this is about 0.106. At x = 1 the exponential is about 0.001008 and the
    // subtraction leaves nearly nothing, so the hit ends without a step.
    const float env = (std::exp(-6.9f * (0.3f * xf + 0.7f * xf * xf)) - 0.001f * xf) * 1.001001f;
    float y = env * static_cast<float>(o);
    if (d.click > 0.0f && t < 0.02f) {
      noise_state = xorshift(noise_state);
      const float noise = xorshift_unit(noise_state) * 2.0f - 1.0f;
      const float h = static_cast<float>(click_filter.step(noise));
      const float tick = std::sin(8796.46f * t) * std::exp(-1000.0f * t / 1.2f);
      y += d.click * (0.45f * tick + 0.6f * h * std::exp(-1000.0f * t / 0.6f));
    }
    y = rational_tanh(d.drive_k * y) * d.drive_norm;
    y = static_cast<float>(tone_filter.step(y));
    float z = y - dc_x1 + r * dc_y1;
    if (std::fabs(z) < 1e-20f) z = 0.0f;
    dc_x1 = y;
    dc_y1 = z;
    float g = gv;
    if (attack_ramp < 1.0f) {
      attack_ramp = std::min(attack_ramp + ramp_step, 1.0f);
      g = gv * attack_ramp;
    }
    if (released) {
      env_gain *= release_coef;
      if (env_gain < 1e-4f) {
        kill();
        return;
      }
      g *= env_gain;
    }
    if (fading) {
      // The fade counts down from wherever a release left env_gain, so it takes 2 ms at most.
      env_gain -= fade_step;
      if (env_gain <= 0.0f) {
        kill();
        return;
      }
      g *= env_gain;
    }
    left[j] += z * g * pan_left;
    right[j] += z * g * pan_right;
    ++frame_count;
  }
}

std::vector<Voice808> Kick808::make_voices(float sr) {
  std::vector<Voice808> v;
  v.reserve(pool_size(8));
  for (std::size_t i = 0; i < pool_size(8); ++i) v.emplace_back(i, sr);
  return v;
}

Kick808::Kick808(std::size_t max_block, float rate)
    : VoiceInstrument(make_voices(guard_rate(rate)), 8, param_specs(), max_block, guard_rate(rate)) {
  update();
  out.gain = out.target_gain;
}

void Kick808::prepare(std::size_t max_block, float rate) {
  const float sr = guard_rate(rate);
  reset_framework(max_block, sr);
  for (std::size_t i = 0; i < voices.voices.size(); ++i) voices.voices[i] = Voice808(i, sr);
}

// Gated, a note ends over its short release; else the hit lasts its decay.
double Kick808::ring_seconds(float) {
  settle();
  return derived.gate ? 0.1 : static_cast<double>(derived.decay_ms) * 0.001;
}

void Kick808::update() {
  const auto& v = bank.value;
  derived.tune = v[0];
  derived.decay_ms = v[1];
  derived.punch = v[2];
  // A third of the setting as time constant: after the full Punch decay the sweep is at e^-3,
  // about 5 %, so 24 semitones have shrunk to 1.2.
  derived.punch_tau = v[3] * 0.001f / 3.0f;
  derived.click = v[4];
  derived.drive_k = 1.0f + 7.0f * v[5];
  // Brings an input of 1 back to about 1 after the saturation: Drive 0.25 gives 2.75, whose tanh
  // is 0.992, so the factor is 1.008.
  derived.drive_norm = 1.0f / std::tanh(derived.drive_k);
  derived.tone = v[6];
  derived.gate = option_index(v[8], 1) == 1;
  set_gain_db(v[7]);
}

std::vector<float> Kick808::render_note(std::span<const std::pair<std::size_t, float>> params, float sample_rate,
                                        float pitch, float seconds) {
  Kick808 k(512, sample_rate);
  for (const auto& [index, value] : params) k.set_param(index, value);
  const std::uint32_t frames = seconds_to_frames(seconds, sample_rate);
  std::vector<float> left(frames, 0.0f), right(frames, 0.0f);
  if (!std::isfinite(pitch)) pitch = 60.0f;
  k.note_on(0, 60, NoteMeta{}, pitch, 1.0f);
  ProcessCtx ctx;
  ctx.bpm = 120.0;
  ctx.beat = 0.0;
  ctx.bar_beats = 4.0;
  ctx.sample_rate = sample_rate;
  ctx.playing = true;
  for (std::size_t at = 0; at < frames; at += 512) {
    // The last block may be short: 1000 frames run as 512 and 488.
    const std::size_t n = std::min<std::size_t>(512, frames - at);
    ctx.frames = n;
    k.process(ctx, StereoIo{std::span<float>(left.data() + at, n), std::span<float>(right.data() + at, n)});
  }
  return left;
}

std::unique_ptr<Instrument> make(std::size_t max_block, float sample_rate) {
  return std::make_unique<Kick808>(max_block, sample_rate);
}

}  // namespace dsp::instruments::kick808
