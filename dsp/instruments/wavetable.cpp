/*
 * Plays wavetable notes from parameter values. update() turns the values into a WavePatch,
 * begin_block() adds the LFO step for the current tempo, and the voices read that shared patch
 * without changing it. A voice's start() sets phases, envelopes and smoothed values; render() then
 * mixes the voice into the output frame by frame, through oscillator copies, sub, filter and amp
 * envelope, until the envelope is idle or a fade ends. Pitch, band-limit level and filter
 * coefficients are renewed every 16 frames, the rest on each frame. The patch needs its bank
 * before any voice renders.
 */
#include "dsp/instruments/wavetable.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "dsp/blocks/osc.h"
#include "dsp/blocks/shared.h"

namespace dsp::instruments::wavetable {

namespace {

using dsp::blocks::shared::guard_rate;

using F4 = float __attribute__((vector_size(16)));
using U4 = std::uint32_t __attribute__((vector_size(16)));
using I4 = std::int32_t __attribute__((vector_size(16)));

// Beats per LFO cycle, in the order of the lfoDivision options in param_specs(), with a quarter
// note as one beat. Index 9, "1/4", is 1.0 and index 12, "1 bar", is 4.0.
const double kDivisionBeats[15] = {0.0625, 0.125, 1.0 / 6, 0.25, 0.375, 1.0 / 3, 0.5, 0.75,
                                   2.0 / 3, 1.0,   1.5,     2.0,  4.0,   8.0,     16.0};



using U2 = std::uint64_t __attribute__((vector_size(16)));

// Samples w[i], w[i + 1], w[k], w[k + 1].
inline F4 pairs(const float* w, std::uint32_t i, std::uint32_t k) {
  // memcpy because w + i need not be aligned for a 64-bit load. An index of 2047 also reads the
  // guard sample at 2048.
  std::uint64_t x, y;
  std::memcpy(&x, w + i, sizeof x);
  std::memcpy(&y, w + k, sizeof y);
  const U2 v = {x, y};
  return reinterpret_cast<F4>(v);
}

// round(x) with halves away from zero, negative and NaN giving 0.
std::size_t round_count(float x) { return x > 0.0f ? static_cast<std::size_t>(std::round(x)) : 0; }

// A copy's phase step per frame, in 2^-32 of a cycle.
std::uint32_t copy_step(double base, double ratio) {
  // The cap keeps a copy below half the sample rate and the product inside 32 bits. A NaN fails
  // the test below and gives step 0. 440 Hz at 48000 Hz is 0.0091667 of a cycle, a step of
  // 39370533.
  const double r = std::min(base * ratio, 0.49);
  return r > 0.0 ? static_cast<std::uint32_t>(r * 4294967296.0) : 0u;
}

// A unison copy's start phase, spread over the cycle by the note's pitch
// and velocity and the copy, so that the note starts alike wherever it is
// met.
std::uint32_t copy_phase(float pitch, float velocity, std::size_t copy) {
  // Pitch bits fill the upper half and velocity bits the lower, so equal notes give equal phases;
  // the multiple of copy + 1 separates the copies before the bits are mixed.
  std::uint64_t h = (std::uint64_t{std::bit_cast<std::uint32_t>(pitch)} << 32 | std::bit_cast<std::uint32_t>(velocity)) +
                    0x9E3779B97F4A7C15ull * (copy + 1);
  h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ull;
  h = (h ^ (h >> 27)) * 0x94D049BB133111EBull;
  return static_cast<std::uint32_t>((h ^ (h >> 31)) >> 32);
}

}  // namespace

std::size_t bank_level(float h) {
  if (!(h == h) || h >= 1024.0f) return 0;
  std::size_t m = 1;
  // Finds the first level whose harmonic count is no more than h: 300 fails 512 and passes 256,
  // giving level 2. Anything below 2 falls through to level 10, the bare fundamental.
  for (float limit = 512.0f; m < 10; ++m, limit *= 0.5f)
    if (h >= limit) return m;
  return 10;
}

std::vector<ParamSpec> param_specs() {
  // The row order is a contract: update() reads the values by index, from v[0] for table to v[33]
  // for gain. A row inserted in the middle shifts every index after it, and kParams has to match
  // the row count.
  static const SpecRow kRows[] = {
      {"table", "Wavetable", 0, 4, 0, "", "linear", 1, "Oscillator"},
      {"position", "Position", 0, 1, 0.67f, "%", "linear", 0, "Oscillator"},
      {"coarse", "Coarse", -24, 24, 0, "st", "linear", 1, "Oscillator"},
      {"fine", "Fine", -100, 100, 0, "ct", "linear", 0, "Oscillator"},
      {"level", "Level", 0, 1, 0.8f, "%", "linear", 0, "Oscillator"},
      {"unison", "Voices", 1, 8, 3, "", "linear", 1, "Unison"},
      {"detune", "Detune", 0, 1, 0.25f, "%", "linear", 0, "Unison"},
      {"spread", "Stereo spread", 0, 1, 0.7f, "%", "linear", 0, "Unison"},
      {"subLevel", "Level", 0, 1, 0, "%", "linear", 0, "Sub"},
      {"subShape", "Shape", 0, 2, 0, "", "linear", 1, "Sub"},
      {"subOctave", "Octave", 0, 1, 0, "", "linear", 1, "Sub"},
      {"filterType", "Type", 0, 3, 0, "", "linear", 1, "Filter"},
      {"cutoff", "Cutoff", 20, 20000, 9000, "Hz", "log", 0, "Filter"},
      {"reso", "Resonance", 0, 1, 0.15f, "%", "linear", 0, "Filter"},
      {"filterKeyTrack", "Key tracking", 0, 1, 0.3f, "%", "linear", 0, "Filter"},
      {"ampAttack", "Attack", 0.1f, 10000, 3, "ms", "log", 0, "Env 1 (amp)"},
      {"ampHold", "Hold", 0.1f, 5000, 0.1f, "ms", "log", 0, "Env 1 (amp)"},
      {"ampDecay", "Decay", 1, 20000, 600, "ms", "log", 0, "Env 1 (amp)"},
      {"ampSustain", "Sustain", 0, 1, 0.8f, "%", "linear", 0, "Env 1 (amp)"},
      {"ampRelease", "Release", 1, 20000, 300, "ms", "log", 0, "Env 1 (amp)"},
      {"modAttack", "Attack", 0.1f, 10000, 5, "ms", "log", 0, "Env 2 (mod)"},
      {"modDecay", "Decay", 1, 20000, 800, "ms", "log", 0, "Env 2 (mod)"},
      {"modSustain", "Sustain", 0, 1, 0, "%", "linear", 0, "Env 2 (mod)"},
      {"modRelease", "Release", 1, 20000, 400, "ms", "log", 0, "Env 2 (mod)"},
      {"modToPosition", "Position amount", -1, 1, 0, "%", "linear", 0, "Env 2 (mod)"},
      {"modToCutoff", "Cutoff amount", -1, 1, 0.25f, "%", "linear", 0, "Env 2 (mod)"},
      {"lfoShape", "Shape", 0, 4, 1, "", "linear", 1, "LFO"},
      {"lfoSync", "Tempo sync", 0, 1, 0, "", "linear", 1, "LFO"},
      {"lfoDivision", "Rate (sync)", 0, 14, 9, "", "linear", 1, "LFO"},
      {"lfoRate", "Rate (free)", 0.01f, 30, 0.5f, "Hz", "log", 0, "LFO"},
      {"lfoToPosition", "Position amount", -1, 1, 0, "%", "linear", 0, "LFO"},
      {"lfoToCutoff", "Cutoff amount", -1, 1, 0, "%", "linear", 0, "LFO"},
      {"lfoToPitch", "Vibrato", 0, 100, 0, "ct", "linear", 0, "LFO"},
      {"gain", "Gain", -24, 12, -6, "dB", "linear", 0, "Voice"},
  };
  auto specs = build_specs(kRows);
  // Option order carries meaning too: the table names follow the cases of spectrum() in the wave
  // bank, and the LFO shapes follow the switch in render().
  set_options(specs, "table", {"Basic morph", "PWM", "Formant", "Harmonic sweep", "Digital"});
  set_options(specs, "subShape", {"Sine", "Triangle", "Square"});
  set_options(specs, "subOctave", {"-1", "-2"});
  set_options(specs, "filterType", {"Low pass", "High pass", "Band pass", "Notch"});
  set_options(specs, "lfoShape", {"Sine", "Triangle", "Saw up", "Saw down", "Square"});
  set_options(specs, "lfoSync", {"Off", "On"});
  set_options(specs, "lfoDivision", {"1/64", "1/32", "1/16T", "1/16", "1/16D", "1/8T", "1/8", "1/8D", "1/4T", "1/4",
                                     "1/4D", "1/2", "1 bar", "2 bars", "4 bars"});
  return specs;
}

// ---- voice ----

WaveVoice::WaveVoice(float sr) : sample_rate(sr) {
  amp_env.sample_rate = sr;
  mod_env.sample_rate = sr;
  // Both ramps last 2 ms, so the step is 1/96 at 48000 Hz.
  fade_step = ramp_step = 1.0f / (0.002f * sr);
  log_cutoff = log_cutoff_target = std::log2(9000.0f);
  level_coef = one_pole_coef(0.008f * sr);
  position_coef = one_pole_coef(0.015f * sr);
  cutoff_coef = one_pole_coef(0.01f * sr);
  // render() moves the cutoff once per 16 frames, so it needs the share of the distance left after
  // 16 single steps.
  cutoff_decay16 = std::pow(1.0f - cutoff_coef, 16.0f);
}

void WaveVoice::start(const WavePatch& p, const NoteStart& s) {
  // A retriggered note rises from silence over the 2 ms ramp; otherwise the ramp is already
  // complete and the amp envelope alone shapes the onset.
  attack_ramp = s.retrigger ? 0.0f : 1.0f;
  glide.start(s.pitch);
  vel_gain = velocity_gain(s.velocity);
  velocity = s.velocity;
  const PanGains pg = pan_gains(s.meta.pan);
  pan_left = pg.left;
  pan_right = pg.right;
  note_x = s.meta.mod_x;
  note_y = s.meta.mod_y;
  phase = {};
  // A single copy starts at phase 0. With more, all eight slots get a phase, so copies added
  // during the note start spread out as well.
  if (p.unison > 1)
    for (std::size_t c = 0; c < phase.size(); ++c) phase[c] = copy_phase(s.pitch, s.velocity, c);
  sub_phase = 0.0;
  amp_env.reset();
  mod_env.reset();
  amp_env.trigger(p.amp_env);
  mod_env.trigger(p.mod_env);
  filter_l.reset();
  filter_r.reset();
  // The smoothed values jump straight to their targets, so a new note does not slide in from the
  // settings of the voice's previous one.
  level = level_target = p.level;
  position = position_target = p.position;
  log_cutoff = log_cutoff_target = std::log2(p.cutoff);
  lfo_phase = 0.0;
  // Zero makes the first rendered frame compute steps, band-limit level and filter afresh instead
  // of using the previous note's.
  coef_countdown = 0;
  fade_gain = 1.0f;
  active = true;
  fading = false;
  // Met part-way, the note starts where its envelopes are there (over the
  // voice's short ramp), released if it had been let go, or not at all once
  // it has died away.
  if (const std::uint64_t skip = start_frames(s.meta, sample_rate)) {
    const std::uint64_t held = held_frames(s.meta, sample_rate);
    amp_env.skip(p.amp_env, skip, held);
    mod_env.skip(p.mod_env, skip, held);
    attack_ramp = 0.0f;
    if (amp_env.idle()) active = false;
    // Its LFO runs on from its start as it has there.
    // A synced one counts the song's beats since the note began.
    const double lfo = p.lfo_sync && s.meta.start_beats > 0.0 ? s.meta.start_beats / p.lfo_division_beats
                                                               : p.lfo_inc * static_cast<double>(skip);
    // Only the fraction of a cycle matters: 5 beats into a 4-beat division is 1.25 cycles, phase
    // 0.25. A value that is not finite leaves the phase at 0.
    if (std::isfinite(lfo)) lfo_phase = lfo - std::floor(lfo);
    // Its copies and sub run on from their start as they have there (the
    // steps wrap as the phases do).
    const double base = static_cast<double>(note_hz(glide.current + p.pitch_offset)) / sample_rate;
    // Dropping the upper bits of skip is harmless because the product is only needed modulo 2^32,
    // which is one cycle.
    const auto frames = static_cast<std::uint32_t>(skip);
    for (std::size_t c = 0; c < p.unison; ++c) phase[c] += copy_step(base, p.unison_ratio[c]) * frames;
    const double sub = std::min(base * p.sub_ratio, 0.49) * static_cast<double>(skip);
    if (std::isfinite(sub)) sub_phase = sub - std::floor(sub);
  }
}

// The ring time is the amp release in seconds, whatever the pitch: 300 ms gives 0.3.
double Wavetable::ring_seconds(float) {
  settle();
  return static_cast<double>(patch.amp_env.release_ms) * 0.001;
}

// Only starts the release of both envelopes. The voice stays active until render() finds the amp
// envelope idle.
void WaveVoice::release(const WavePatch& p) {
  amp_env.release(p.amp_env.release_ms);
  mod_env.release(p.mod_env.release_ms);
}

// Adds the voice to what left and right already hold, so the caller clears or fills them first;
// right must be at least as long as left. The targets are taken over even for an empty block. When
// the note ends inside the block, the voice kills itself and leaves the remaining frames as they
// were.
void WaveVoice::render(const WavePatch& p, std::span<float> left, std::span<float> right) {
  if (std::isfinite(p.level)) level_target = p.level;
  if (std::isfinite(p.position)) position_target = p.position;
  // A cutoff of zero or below has no finite logarithm, so the last good target stays in use.
  const float lc = std::log2(p.cutoff);
  if (std::isfinite(lc)) log_cutoff_target = lc;
  const std::size_t n = left.size();
  if (n == 0) return;
  // At full amount the envelope moves the cutoff by 6 octaves and the LFO by 3 each way; the LFO
  // moves the position by up to half the table.
  const float env_oct = p.mod_to_cutoff * 6.0f;
  const float lfo_oct = p.lfo_to_cutoff * 3.0f;
  const float lfo_pos = p.lfo_to_position * 0.5f;
  const float* const table0 = p.bank->level(p.table, 0, 0);
  // Copies beyond the unison count keep their phase.
  const std::size_t groups = (p.unison + 3) / 4;
  // A zero mask stops a lane's phase: with 3 copies the first group's masks are on, on, on, off.
  U4 lane_mask[2];
  for (std::size_t c = 0; c < 8; ++c) lane_mask[c / 4][c % 4] = c < p.unison ? 0xFFFFFFFFu : 0u;
  // The patch read once: the output stores could alias its floats, which
  // would read them again every frame.
  F4 gain_l[2], gain_r[2];
  std::memcpy(gain_l, p.unison_left.data(), sizeof gain_l);
  std::memcpy(gain_r, p.unison_right.data(), sizeof gain_r);
  std::size_t lanes_of[2];
  // Copies in use per group of four: 6 copies give 4 and 2.
  for (std::size_t g = 0; g < 2; ++g) lanes_of[g] = p.unison > 4 * g ? std::min<std::size_t>(p.unison - 4 * g, 4) : 0;
  const double lfo_inc = p.lfo_inc;
  const std::size_t lfo_shape = p.lfo_shape;
  const float mod_to_position = p.mod_to_position;
  const float sub_level = p.sub_level;
  const std::uint8_t sub_shape = p.sub_shape;
  const std::size_t filter_type = p.filter_type;

  for (std::size_t i = 0; i < n; ++i) {
    glide.advance();
    const float me = mod_env.next(p.mod_env);
    lfo_phase += lfo_inc;
    // Subtracting the floor brings the phase back into one cycle even if a step is longer than a
    // cycle.
    if (lfo_phase >= 1.0) lfo_phase -= std::floor(lfo_phase);
    const double f = lfo_phase;
    float lfo;
    switch (lfo_shape) {
      case 0:
        lfo = static_cast<float>(std::sin(kTwoPi * f));
        break;
      case 1:
        // Starts at -1, reaches 1 at half the cycle and returns to -1.
        lfo = static_cast<float>(1.0 - 4.0 * std::fabs(f - 0.5));
        break;
      case 2:
        lfo = static_cast<float>(2.0 * f - 1.0);
        break;
      case 3:
        lfo = static_cast<float>(1.0 - 2.0 * f);
        break;
      default:
        lfo = static_cast<float>(f) < 0.5f ? 1.0f : -1.0f;
        break;
    }
    // The countdown belongs to the voice, so the 16-frame spacing carries on across blocks of any
    // length.
    if (coef_countdown == 0) {
      const float note = glide.current + p.pitch_offset + p.lfo_to_pitch * lfo * 0.01f;
      const float hz = note_hz(note);
      const double base = static_cast<double>(hz) / sample_rate;
      for (std::size_t c = 0; c < p.unison; ++c) inc[c] = copy_step(base, p.unison_ratio[c]);
      // The number of harmonics that fit below 0.6 of the sample rate for the highest copy; all
      // copies share the result. 440 Hz at 48000 Hz with ratio 1 gives 65.5, hence level 4 with 64
      // harmonics. Harmonics past half the sample rate fold back no lower than 0.4 of it. The
      // floor of 1 Hz avoids a division by zero.
      const float h = 0.6f * sample_rate / std::max(static_cast<float>(hz * p.max_ratio), 1.0f);
      mip = bank_level(h);
      sub_inc = std::min(base * p.sub_ratio, 0.49);
      smooth_over_by(log_cutoff, log_cutoff_target, cutoff_decay16);
      // Cutoff shifts add up in octaves. Velocity 0 leaves 0.6 of the envelope's effect and
      // velocity 1 all of it; key tracking is neutral at note 60, so note 72 at 0.3 adds 0.3
      // octave; note_x from 0 to 1 spans -2 to +2 octaves.
      const float oct = std::clamp(env_oct * me * (0.6f + 0.4f * velocity) + lfo_oct * lfo +
                                       p.key_track * (glide.current - 60.0f) / 12.0f + (note_x - 0.5f) * 4.0f,
                                   -12.0f, 12.0f);
      const float e = log_cutoff + oct;
      if (e != exponent_of) {
        exponent_of = e;
        cutoff_hz = std::exp2(e);
      }
      const float fc = std::clamp(cutoff_hz, 20.0f, 0.45f * sample_rate);
      if (fc != prewarp_of) {
        prewarp_of = fc;
        prewarped = prewarp(fc, sample_rate);
      }
      // note_y is neutral at 0.5 and shifts the resonance by up to 0.25 each way over 0 to 1.
      const float r = std::clamp(p.resonance + (note_y - 0.5f) * 0.5f, 0.0f, 1.0f);
      if (r != damping_of) {
        damping_of = r;
        damping = resonance_damping(r);
      }
      filter_l.design(prewarped, damping);
      // Both channels use the same coefficients, so one design serves two filters; each keeps its
      // own signal state.
      filter_r.copy_coefficients(filter_l);
      coef_countdown = 15;
    } else {
      --coef_countdown;
    }
    if (position != position_target) smooth_toward(position, position_target, position_coef);
    const float pos = std::clamp(position + mod_to_position * me + lfo_pos * lfo, 0.0f, 1.0f);
    const float fp = 30.0f * pos;
    // Capping j at 29 keeps frame j + 1 inside the table. Position 0.67 gives fp = 20.1, so frame
    // 20 with a tenth of frame 21; position 1 gives j = 29 and t = 1, which is frame 30 alone.
    const std::size_t j = std::min<std::size_t>(static_cast<std::size_t>(fp), 29);
    const float t = fp - static_cast<float>(j);
    const float* wa = table0 + (j * kLevels + mip) * kStride;
    const float* wb = wa + kLevels * kStride;  // frame j + 1
    float sl = 0.0f, sr = 0.0f;
    // Four copies at a time; each lane does the arithmetic of one copy, and
    // the copies are summed in order as before.
    for (std::size_t g = 0; g < groups; ++g) {
      U4 ph, step;
      std::memcpy(&ph, &phase[4 * g], sizeof ph);
      std::memcpy(&step, &inc[4 * g], sizeof step);
      // The top 11 bits of the phase pick one of 2048 samples and the next 16 are the fraction
      // between samples. Phase 0x80100000 gives sample 1024 and fraction 0.5.
      const U4 idx = ph >> 21;
      const F4 fr = __builtin_convertvector(reinterpret_cast<I4>((ph >> 5) & 0xFFFFu), F4) * (1.0f / 65536.0f);
      // Each lane's two neighbouring samples in one 64-bit load, then split
      // into the lanes' first and second samples.
      const F4 a_lo = pairs(wa, idx[0], idx[1]), a_hi = pairs(wa, idx[2], idx[3]);
      const F4 b_lo = pairs(wb, idx[0], idx[1]), b_hi = pairs(wb, idx[2], idx[3]);
      const F4 a0 = __builtin_shufflevector(a_lo, a_hi, 0, 2, 4, 6);
      const F4 a1 = __builtin_shufflevector(a_lo, a_hi, 1, 3, 5, 7);
      const F4 b0 = __builtin_shufflevector(b_lo, b_hi, 0, 2, 4, 6);
      const F4 b1 = __builtin_shufflevector(b_lo, b_hi, 1, 3, 5, 7);
      const F4 av = a0 + (a1 - a0) * fr;
      const F4 bv = b0 + (b1 - b0) * fr;
      // Interpolated between samples first, then between the two frames. Both frames are read at
      // the same band-limit level.
      const F4 sv = av + (bv - av) * t;
      const F4 pl = gain_l[g] * sv, pr = gain_r[g] * sv;
      // The patch holds nonzero gains for unused copies too, so lanes past the unison count have
      // to be left out of the sum.
      const std::size_t lanes = lanes_of[g];
      sl += pl[0];
      sr += pr[0];
      if (lanes > 1) {
        sl += pl[1];
        sr += pr[1];
        if (lanes > 2) {
          sl += pl[2];
          sr += pr[2];
          if (lanes > 3) {
            sl += pl[3];
            sr += pr[3];
          }
        }
      }
      // Unsigned overflow is the wrap at the end of the cycle, so no test is needed.
      ph += step & lane_mask[g];
      std::memcpy(&phase[4 * g], &ph, sizeof ph);
    }
    if (level != level_target) smooth_toward(level, level_target, level_coef);
    sl *= level;
    sr *= level;
    // Added after the oscillator level and before the filter: the level control leaves the sub
    // alone, while the filter shapes both.
    if (sub_level > 0.0f) {
      const float sub =
          sub_level * static_cast<float>(dsp::blocks::osc::blep_wave(sub_shape, sub_phase, sub_inc)) * 0.7f;
      sl += sub;
      sr += sub;
    }
    // Runs on even while the sub is silent, so turning it up mid-note finds it in step. One
    // subtraction is enough because a step is at most 0.49.
    sub_phase += sub_inc;
    if (sub_phase >= 1.0) sub_phase -= 1.0;
    double fl, fr;
    tick_pair(filter_l, filter_r, sl, sr, filter_type, true, fl, fr);
    const float yl = static_cast<float>(fl);
    const float yr = static_cast<float>(fr);
    float a = amp_env.next(p.amp_env) * vel_gain * 0.5f;
    if (attack_ramp < 1.0f) {
      attack_ramp = std::min(attack_ramp + ramp_step, 1.0f);
      a *= attack_ramp;
    }
    // Read after next() has advanced the envelope, so a note that ends on this frame is seen at
    // once.
    bool done = amp_env.idle();
    if (fading) {
      // fade() only sets the flag; here the gain falls to 0 over 2 ms, and reaching 0 ends the
      // voice even if its envelope is still running.
      fade_gain -= fade_step;
      if (fade_gain <= 0.0f) {
        fade_gain = 0.0f;
        done = true;
      }
      a *= fade_gain;
    }
    left[i] += a * yl * pan_left;
    right[i] += a * yr * pan_right;
    if (done) {
      kill();
      return;
    }
  }
}

// ---- instrument ----

std::vector<WaveVoice> Wavetable::make_voices(float sr) {
  std::vector<WaveVoice> v;
  v.reserve(pool_size(16));
  for (std::uint32_t i = 0; i < pool_size(16); ++i) v.emplace_back(sr);
  return v;
}

Wavetable::Wavetable(std::size_t max_block, float rate)
    : VoiceInstrument(make_voices(guard_rate(rate)), 16, param_specs(), max_block, guard_rate(rate)) {
  sample_rate = guard_rate(rate);
  // render() reads through this pointer without a test. The first instrument in the process pays
  // for building the bank here, before any audio is rendered.
  patch.bank = wavetable::bank();
  update();
  // Starts the output gain at its target, so the first block does not approach it from another
  // value.
  out.gain = out.target_gain;
}

void Wavetable::prepare(std::size_t max_block, float rate) {
  sample_rate = guard_rate(rate);
  reset_framework(max_block, sample_rate);
  // Ramp steps and smoothing coefficients depend on the sample rate, so every voice is made anew.
  // Sounding notes are dropped.
  for (WaveVoice& v : voices.voices) v = WaveVoice(sample_rate);
}

void Wavetable::update() {
  const auto& v = bank.value;
  patch.table = option_index(v[0], 4);
  patch.position = v[1];
  patch.level = v[4];
  patch.pitch_offset = v[2] + v[3] * 0.01f;
  // Rounded and held to 1 to 8 copies, the size of the patch arrays.
  std::size_t n = std::min<std::size_t>(round_count(v[5]), 8);
  if (n == 0) n = 1;
  patch.unison = n;
  const float detune = v[6], spread = v[7];
  // Dividing by the root of the copy count keeps the summed power about level when copies are
  // added.
  const float norm = 1.0f / std::sqrt(static_cast<float>(n));
  for (std::size_t i = 0; i < 8; ++i) {
    // Spreads the copies evenly from -1 to 1: three give -1, 0 and 1. A single copy sits at 0,
    // which also avoids dividing by n - 1 = 0. At full detune the outer copies are 50 cents away;
    // 0.25 gives 12.5 cents.
    const double d = n >= 2 ? 2.0 * static_cast<double>(i) / static_cast<double>(n - 1) - 1.0 : 0.0;
    patch.unison_ratio[i] = std::exp2(50.0 * detune * d / 1200.0);
    const PanGains g = pan_gains(spread * static_cast<float>(d));
    patch.unison_left[i] = g.left * norm;
    patch.unison_right[i] = g.right * norm;
  }
  patch.max_ratio = 1.0;
  // Only copies in use count, since render() picks the band-limit level from this ratio.
  for (std::size_t i = 0; i < n; ++i) patch.max_ratio = std::max(patch.max_ratio, patch.unison_ratio[i]);
  patch.sub_level = v[8];
  const std::size_t s = option_index(v[9], 1000);
  // The third option is passed on as shape 3, not 2.
  patch.sub_shape = s == 0 ? 0 : (s == 1 ? 1 : 3);
  // Half the note's frequency is one octave down, a quarter is two.
  patch.sub_ratio = option_index(v[10], 1000) == 0 ? 0.5 : 0.25;
  patch.filter_type = option_index(v[11], 3);
  patch.cutoff = v[12];
  patch.resonance = v[13];
  patch.key_track = v[14];
  patch.amp_env = {v[15], v[16], v[17], v[18], v[19]};
  // The second value is the hold time, which has no parameter for this envelope.
  patch.mod_env = {v[20], 0.0f, v[21], v[22], v[23]};
  patch.mod_to_position = v[24];
  patch.mod_to_cutoff = v[25];
  patch.lfo_shape = option_index(v[26], 4);
  // Kept twice: begin_block() reads the member and start() reads the patch.
  lfo_sync = v[27] >= 0.5f;
  patch.lfo_sync = lfo_sync;
  patch.lfo_division_beats = kDivisionBeats[option_index(v[28], 14)];
  lfo_rate_hz = v[29];
  patch.lfo_to_position = v[30];
  patch.lfo_to_cutoff = v[31];
  patch.lfo_to_pitch = v[32];
  set_gain_db(v[33]);
}

void Wavetable::begin_block(const ProcessCtx& ctx, std::size_t) {
  // A tempo that is not finite or is below 1 counts as 120, and the top is 999. At 120 with a
  // one-beat division the LFO runs at 2 cycles per second.
  const double bpm = (std::isfinite(ctx.bpm) && ctx.bpm >= 1.0) ? std::min(ctx.bpm, 999.0) : 120.0;
  patch.lfo_inc = lfo_sync ? (bpm / 60.0) / patch.lfo_division_beats / sample_rate
                           : static_cast<double>(lfo_rate_hz) / sample_rate;
}

std::unique_ptr<Instrument> make(std::size_t max_block, float sample_rate) {
  return std::make_unique<Wavetable>(max_block, sample_rate);
}

}  // namespace dsp::instruments::wavetable
