/*
 * A four-operator FM synthesiser with a filter per voice. Fm::update() turns the parameter bank
 * into values shared by the voices, and FmVoice::start() sets one voice up from them.
 * FmVoice::render() works in runs of up to 64 frames: operators() steps envelopes, pitch and gains
 * and calls network() for the samples, the decimator halves the rate if oversampling is on, and
 * then the filter, gain and pan are applied and added to the output. A voice ends when its
 * carriers' envelopes are idle or its fade reaches zero.
 */
#include "dsp/instruments/fm.h"

#include <algorithm>
#include <cmath>

#include "dsp/blocks/shared.h"

namespace dsp::instruments::fm {

namespace {

using dsp::blocks::shared::guard_rate;

// Operators count from 0 in these arrays but from 1 in the labels, so "4>3" is routing[2][3].
// network() reads the table at compile time, while update() copies the chosen row for use at run
// time.
struct Algorithm {
  const char* label;
  std::array<std::array<bool, 4>, 4> routing;  // [dst][src]
  std::array<bool, 4> carrier;
};

// Only a higher operator modulates a lower one.
constexpr Algorithm kAlgorithms[8] = {
    {"1: 4>3>2>1 stack", {{{0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}, {0, 0, 0, 0}}}, {1, 0, 0, 0}},
    {"2: (4+3)>2>1", {{{0, 1, 0, 0}, {0, 0, 1, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}}}, {1, 0, 0, 0}},
    {"3: (3>2)+4 > 1", {{{0, 1, 0, 1}, {0, 0, 1, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}}, {1, 0, 0, 0}},
    {"4: (4>3)+2 > 1", {{{0, 1, 1, 0}, {0, 0, 0, 0}, {0, 0, 0, 1}, {0, 0, 0, 0}}}, {1, 0, 0, 0}},
    {"5: 4>3 + 2>1 pairs", {{{0, 1, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 1}, {0, 0, 0, 0}}}, {1, 0, 1, 0}},
    {"6: 4 > 3+2+1", {{{0, 0, 0, 1}, {0, 0, 0, 1}, {0, 0, 0, 1}, {0, 0, 0, 0}}}, {1, 1, 1, 0}},
    {"7: 4>3 + 2 + 1", {{{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 1}, {0, 0, 0, 0}}}, {1, 1, 1, 0}},
    {"8: 4+3+2+1 additive", {{{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}}, {1, 1, 1, 1}},
};


// A modulation input as a phase offset: 1.0 shifts by two cycles.
std::uint32_t phase_offset(float m) {
  // Phases are 32-bit fractions of a cycle that wrap by overflow. An input of 0.25 gives 2^31,
  // half a cycle; a negative one wraps to the matching point of the cycle.
  if (m == 0.0f) return 0;  // unmodulated operators, the common case
  const double x = static_cast<double>(m) * 8589934592.0;  // 2 x 2^32, exact as before
  // The limit lies below the largest 64-bit integer, about 9.22e18, so the cast that follows is
  // defined.
  if (!(std::fabs(x) < 9.0e18)) return 0;  // NaN and infinities too
  return static_cast<std::uint32_t>(static_cast<std::int64_t>(x));
}

// Reads the (value, step to the next value) pairs: the step is the same
// difference the interpolation would take from the table.
float lookup(const std::array<std::array<float, 2>, 4096>& pairs, std::uint32_t p) {
  // The top 12 bits pick one of 4096 entries and the low 20 bits are the fraction between entries:
  // 0x40000000, a quarter cycle, gives entry 1024 with fraction 0.
  const std::uint32_t i = p >> 20;
  const float frac = static_cast<float>(p & 0xFFFFFu) * (1.0f / 1048576.0f);
  return pairs[i][0] + frac * pairs[i][1];
}


}  // namespace

std::vector<ParamSpec> param_specs() {
  // The layout is 2 head rows, 10 rows for each of 4 operators and 9 tail rows, 51 in all.
  // update() reads by these positions, so operator i starts at 2 + 10 i and the filter type is at
  // 42.
  static const SpecRow kHead[] = {
      {"algorithm", "Algorithm", 0, 7, 4, "", "linear", 1, "Algorithm"},
      {"feedback", "Op 4 feedback", 0, 1, 0, "%", "linear", 0, "Algorithm"},
  };
  // Per operator: ratio, level, velocity, attack, decay, sustain, release defaults; detune.
  struct Op {
    float ratio, detune, level, vel, attack, decay, sustain, release;
  };
  static const Op kOps[4] = {
      {1, 0, 0.85f, 0.7f, 1, 3500, 0, 450},
      {1, 0, 0.6f, 0.9f, 1, 2000, 0.1f, 450},
      {1, 3, 0.65f, 0.9f, 0.5f, 1200, 0, 300},
      {14, 0, 0.5f, 1, 0.1f, 250, 0, 200},
  };
  static const char* kGroups[4] = {"Op 1", "Op 2", "Op 3", "Op 4"};
  static const char* kIds[4][10] = {
      {"op1Ratio", "op1Fine", "op1Detune", "op1Level", "op1Vel", "op1Attack", "op1Hold", "op1Decay", "op1Sustain",
       "op1Release"},
      {"op2Ratio", "op2Fine", "op2Detune", "op2Level", "op2Vel", "op2Attack", "op2Hold", "op2Decay", "op2Sustain",
       "op2Release"},
      {"op3Ratio", "op3Fine", "op3Detune", "op3Level", "op3Vel", "op3Attack", "op3Hold", "op3Decay", "op3Sustain",
       "op3Release"},
      {"op4Ratio", "op4Fine", "op4Detune", "op4Level", "op4Vel", "op4Attack", "op4Hold", "op4Decay", "op4Sustain",
       "op4Release"},
  };
  std::vector<SpecRow> rows(std::begin(kHead), std::end(kHead));
  for (int i = 0; i < 4; ++i) {
    const Op& o = kOps[i];
    const char* g = kGroups[i];
    const auto& id = kIds[i];
    rows.push_back({id[0], "Ratio", 0.5f, 16, o.ratio, "x", "linear", 0.5f, g});
    rows.push_back({id[1], "Fine", 0, 1, 0, "%", "linear", 0, g});
    rows.push_back({id[2], "Detune", -50, 50, o.detune, "ct", "linear", 0, g});
    rows.push_back({id[3], "Level", 0, 1, o.level, "%", "linear", 0, g});
    rows.push_back({id[4], "Velocity", 0, 1, o.vel, "%", "linear", 0, g});
    rows.push_back({id[5], "Attack", 0.1f, 10000, o.attack, "ms", "log", 0, g});
    rows.push_back({id[6], "Hold", 0.1f, 5000, 0.1f, "ms", "log", 0, g});
    rows.push_back({id[7], "Decay", 1, 20000, o.decay, "ms", "log", 0, g});
    rows.push_back({id[8], "Sustain", 0, 1, o.sustain, "%", "linear", 0, g});
    rows.push_back({id[9], "Release", 1, 10000, o.release, "ms", "log", 0, g});
  }
  static const SpecRow kTail[] = {
      {"filterType", "Type", 0, 3, 0, "", "linear", 1, "Filter"},
      {"cutoff", "Cutoff", 20, 20000, 20000, "Hz", "log", 0, "Filter"},
      {"reso", "Resonance", 0, 1, 0, "%", "linear", 0, "Filter"},
      {"filterEnvAmount", "Env amount", -1, 1, 0, "%", "linear", 0, "Filter"},
      {"filterEnvDecay", "Env decay", 1, 10000, 400, "ms", "log", 0, "Filter"},
      {"filterKeyTrack", "Key tracking", 0, 1, 0, "%", "linear", 0, "Filter"},
      {"vibratoRate", "Vibrato rate", 0.1f, 12, 5, "Hz", "log", 0, "Voice"},
      {"vibrato", "Vibrato depth", 0, 100, 0, "ct", "linear", 0, "Voice"},
      {"gain", "Gain", -24, 12, -6, "dB", "linear", 0, "Voice"},
  };
  rows.insert(rows.end(), std::begin(kTail), std::end(kTail));
  auto specs = build_specs(rows);
  set_options(specs, "algorithm",
              {kAlgorithms[0].label, kAlgorithms[1].label, kAlgorithms[2].label, kAlgorithms[3].label,
               kAlgorithms[4].label, kAlgorithms[5].label, kAlgorithms[6].label, kAlgorithms[7].label});
  set_options(specs, "filterType", {"Low pass", "High pass", "Band pass", "Notch"});
  return specs;
}

// ---- voice ----

FmVoice::FmVoice(float sr) {
  sample_rate = sr;
  for (auto& e : env) e.sample_rate = sr;
  amp_coef = one_pole_coef(0.005f * sr);
  cutoff_coef = one_pole_coef(0.01f * sr);
  filter_mix_step = 1.0f / std::max(0.01f * sr, 1.0f);
  fade_step = 1.0f / (0.002f * sr);
  ramp_step = 1.0f / (0.002f * sr);
}

void FmVoice::kill() {
  active = false;
  fading = false;
  for (auto& e : env) e.reset();
}

void FmVoice::start(const Fm& f, const NoteStart& s) {
  attack_ramp = s.retrigger ? 0.0f : 1.0f;
  glide.start(s.pitch);
  velocity = s.velocity;
  const float v = velocity_gain(velocity);
  // Runs from 0.5 at mod_y 0 through 1 at 0.5 to 2 at 1. It scales only operators that are not
  // carriers, so it changes the modulation depth and not the carriers' own level.
  timbre = std::exp2((s.meta.mod_y - 0.5f) * 2.0f);
  for (std::size_t i = 0; i < 4; ++i) {
    // Blends between no velocity effect and the full one: sensitivity 0.7 with a velocity gain of
    // 0.5 gives 0.3 + 0.35 = 0.65.
    vel_factor[i] = 1.0f - f.vel_sens[i] + v * f.vel_sens[i];
    env[i].reset();
    env[i].trigger(f.env[i]);
    // Current and target values are set together, so a new note does not glide from the previous
    // note's level.
    amp[i] = amp_target[i] = (f.carrier[i] ? 1.0f : timbre) * f.level_gain[i] * vel_factor[i];
  }
  const PanGains pg = pan_gains(s.meta.pan);
  pan_left = pg.left;
  pan_right = pg.right;
  note_x = s.meta.mod_x;
  phase = {};
  inc_os = 0.0;  // no rate: the first control step computes `inc`
  fb1 = fb2 = 0.0f;
  fenv = 1.0f;
  // exp(-6.9077554) is 0.001, so the filter envelope falls to a thousandth over its decay time:
  // 400 ms at 48000 Hz is 19200 frames. The limit of one frame avoids a division by zero.
  fenv_coef = std::exp(-6.9077554f / std::max(f.filter_env_decay * 0.001f * sample_rate, 1.0f));
  filter.ic1eq = filter.ic2eq = 0.0;
  log_cutoff = log_cutoff_target = std::log2(f.cutoff);
  filter_in = f.filter_on;
  filter_mix = filter_in ? 1.0f : 0.0f;
  stage.clear();
  lfo_phase = 0.0f;
  // Zero makes the first filtered frame design the filter before using it.
  coef_countdown = 0;
  fade_gain = 1.0f;
  active = true;
  fading = false;
  // Met part-way, the note starts where its envelopes are there (over the
  // voice's short ramp), released if it had been let go, or not at all once
  // its carriers have died away.
  if (const std::uint64_t skip = start_frames(s.meta, sample_rate)) {
    const std::uint64_t held = held_frames(s.meta, sample_rate);
    bool sounds = false;
    for (std::size_t i = 0; i < 4; ++i) {
      env[i].skip(f.env[i], skip, held);
      if (f.carrier[i] && !env[i].idle()) sounds = true;
    }
    // Raises the per-frame factor to the number of skipped frames, which gives what that many
    // multiplications in render() would leave.
    fenv = static_cast<float>(fenv * std::pow(static_cast<double>(fenv_coef), static_cast<double>(skip)));
    // Its vibrato and operators run on from its start as they have there.
    const double lfo = static_cast<double>(skip) * f.vibrato_rate / sample_rate;
    if (std::isfinite(lfo)) lfo_phase = static_cast<float>(lfo - std::floor(lfo));
    const double os = f.oversample ? 2.0 : 1.0;
    const double freq = 440.0 * std::exp2((s.pitch - 69.0f) / 12.0f);
    for (std::size_t k = 0; k < 4; ++k) {
      // Uses the same 0.49 limit per network step as operators(), then counts the steps skipped.
      // 440 Hz over 1000 frames at 48000 Hz is 9.1667 cycles, and only the 0.1667 is kept as
      // phase.
      const double cycles = std::min(f.freq_mult[k] * freq / (os * sample_rate), 0.49) * os * static_cast<double>(skip);
      if (std::isfinite(cycles) && cycles > 0.0)
        phase[k] = static_cast<std::uint32_t>(std::min((cycles - std::floor(cycles)) * 4294967296.0, 4294967295.0));
    }
    attack_ramp = 0.0f;
    if (!sounds) active = false;
  }
}

// Takes the longest release of all four operators, modulators included. Pitch is ignored because
// release times do not depend on it.
double Fm::ring_seconds(float) {
  settle();
  float ms = 0.0f;
  for (const auto& e : env) ms = std::max(ms, e.release_ms);
  return static_cast<double>(ms) * 0.001;
}

// The voice stays active here; operators() ends it once the carriers' envelopes are idle.
void FmVoice::release(const Fm& f) {
  for (std::size_t i = 0; i < 4; ++i)
    env[i].release(f.env[i].release_ms);
}

// One step of the four oscillators for one algorithm. They run from operator 4 down to 1, because
// each may need the outputs of higher ones from this same step. As a template, the routing tests
// are constants that the compiler can fold away.
template <std::size_t Alg>
float FmVoice::network(const Fm& f, const std::array<float, 4>& a) {
  constexpr auto r = kAlgorithms[Alg].routing;
  constexpr auto carrier = kAlgorithms[Alg].carrier;
  // Operator 4 is modulated by the mean of its last two outputs, which damps the sample-to-sample
  // flutter of plain feedback. At full feedback with both outputs at 1 this gives 0.15, a shift of
  // 0.3 cycles.
  const float m4 = f.feedback > 0.0f ? f.feedback * 0.3f * 0.5f * (fb1 + fb2) * 0.5f : 0.0f;
  const float o4 = a[3] * lookup(f.sine_pairs, phase[3] + phase_offset(m4));
  fb2 = fb1;
  fb1 = o4;
  phase[3] += inc[3];
  const float m3 = r[2][3] ? o4 : 0.0f;
  const float o3 = a[2] * lookup(f.sine_pairs, phase[2] + phase_offset(m3));
  phase[2] += inc[2];
  const float m2 = (r[1][2] ? o3 : 0.0f) + (r[1][3] ? o4 : 0.0f);
  const float o2 = a[1] * lookup(f.sine_pairs, phase[1] + phase_offset(m2));
  phase[1] += inc[1];
  const float m1 = (r[0][1] ? o2 : 0.0f) + (r[0][2] ? o3 : 0.0f) + (r[0][3] ? o4 : 0.0f);
  const float o1 = a[0] * lookup(f.sine_pairs, phase[0] + phase_offset(m1));
  phase[0] += inc[0];
  float sum = 0.0f;
  if constexpr (carrier[3]) sum += o4;
  if constexpr (carrier[2]) sum += o3;
  if constexpr (carrier[1]) sum += o2;
  if constexpr (carrier[0]) sum += o1;
  return f.carrier_norm * sum;
}

// First pass of a run: fills `ya`, `yb`, `pitch` and `gains` and returns the number of frames
// made. When the voice ends, `ended` is set and the count includes the final frame, so render()
// still outputs it before calling kill().
template <std::size_t Alg>
std::size_t FmVoice::operators(const Fm& f, std::size_t base, std::size_t run, double os, float* ya, float* yb,
                               float* pitch, float* gains, bool& ended) {
  std::array<float, 4> a{};
  for (std::size_t i = 0; i < run; ++i) {
    const std::size_t j = base + i;
    // Vibrato and operator rates are updated on the block's first frame and then on every 16th;
    // glide, envelopes and amplitudes move each frame.
    if (j % 16 == 0) {
      lfo_phase += 16.0f * f.vibrato_rate / sample_rate;
      if (lfo_phase >= 1.0f) lfo_phase -= 1.0f;
      // No vibrato adds a zero, whose sign the pitch below cannot show.
      const float vib = f.vibrato_depth == 0.0f && std::isfinite(lfo_phase)
                            ? 0.0f
                            : f.vibrato_depth * 0.01f * static_cast<float>(std::sin(kTwoPi * lfo_phase));
      const float octaves = (glide.current + vib - 69.0f) / 12.0f;
      // Recomputes the increments only when pitch, oversampling or ratios changed, which saves the
      // exponential on a steady note. Written as a negated equality so that a NaN pitch also
      // recomputes.
      if (!(octaves == inc_pitch) || os != inc_os || f.freq_mult != inc_mult) {
        const double freq = 440.0 * std::exp2(octaves);
        for (std::size_t k = 0; k < 4; ++k) {
          // The cap keeps an operator just under half the rate the network runs at. 440 Hz at
          // ratio 1 on 48000 Hz with oversampling is 440 / 96000, an increment of 19685266. A
          // negative or NaN ratio becomes 0.
          const double ratio = std::min(f.freq_mult[k] * freq / (os * sample_rate), 0.49);
          inc[k] = ratio > 0.0 ? static_cast<std::uint32_t>(ratio * 4294967296.0) : 0u;
        }
        inc_pitch = octaves;
        inc_os = os;
        inc_mult = f.freq_mult;
      }
    }
    glide.advance();
    // Kept per frame because the filter's key tracking in the second pass needs the pitch of that
    // frame, not the one the glide ends on.
    pitch[i] = glide.current;
    for (std::size_t k = 0; k < 4; ++k) {
      if (amp[k] != amp_target[k]) smooth_toward(amp[k], amp_target[k], amp_coef);
      a[k] = env[k].next(f.env[k]) * amp[k];
    }
    ya[i] = network<Alg>(f, a);
    // Both half-steps use the same envelope levels: envelopes advance once per output frame while
    // the oscillators advance twice.
    if (f.oversample) yb[i] = network<Alg>(f, a);
    float gain = 1.0f;
    if (attack_ramp < 1.0f) {
      attack_ramp = std::min(attack_ramp + ramp_step, 1.0f);
      gain = attack_ramp;
    }
    // Only carriers keep the voice alive; a modulator still sounding has nothing left to modulate.
    bool done = true;
    for (std::size_t k = 0; k < 4; ++k)
      if (kAlgorithms[Alg].carrier[k] && !env[k].idle()) done = false;
    if (fading) {
      fade_gain -= fade_step;
      if (fade_gain <= 0.0f) {
        fade_gain = 0.0f;
        done = true;
      }
      gain *= fade_gain;
    }
    gains[i] = gain;
    if (done) {
      ended = true;
      return i + 1;
    }
  }
  return run;
}

void FmVoice::render(const Fm& f, std::span<float> left, std::span<float> right) {
  for (std::size_t i = 0; i < 4; ++i) {
    const float t = (f.carrier[i] ? 1.0f : timbre) * f.level_gain[i] * vel_factor[i];
    // A target that is not finite is dropped, so the smoothing keeps heading for the last usable
    // one.
    if (std::isfinite(t)) amp_target[i] = t;
  }
  const float lc = std::log2(f.cutoff);
  if (std::isfinite(lc)) log_cutoff_target = lc;
  // Set open, the filter leaves the path only once its cut-off has glided
  // there: leaving while it is still low would step.
  if (f.filter_on) {
    if (!filter_in && filter_mix == 0.0f) {
      filter.ic1eq = filter.ic2eq = 0.0;  // enters from rest
      coef_countdown = 0;
    }
    filter_in = true;
  } else if (log_cutoff == log_cutoff_target) {
    filter_in = false;
  }
  const double os = f.oversample ? 2.0 : 1.0;
  // Full amount spans 7 octaves at velocity 1 and 3.85 at velocity 0.
  const float env_depth = f.filter_env_amount * 7.0f * (0.55f + 0.45f * velocity);
  // A mod_x from 0 to 1 shifts the cutoff by -2 to +2 octaves, with 0.5 neutral.
  const float x_offset = (note_x - 0.5f) * 4.0f;
  // The reciprocal of 0.707 times 2^(5.1 resonance): about 1.41 at resonance 0 and 0.041 at 1.
  const double call_k = 1.0 / (0.70710678 * std::exp2(5.1 * std::clamp(f.resonance, 0.0f, 1.0f)));
  const float max_cutoff = 0.45f * sample_rate;
  const std::size_t n = left.size();
  // Runs of frames in two passes: the operators, envelopes and gains first,
  // then the decimator over the whole run, then filter and output. No state
  // of the second pass feeds the first.
  constexpr std::size_t kRun = 64;
  float ya[kRun], yb[kRun], pitch[kRun], gains[kRun];
  for (std::size_t base = 0; base < n; base += kRun) {
    const std::size_t run = std::min(kRun, n - base);
    bool ended = false;
    using Pass = std::size_t (FmVoice::*)(const Fm&, std::size_t, std::size_t, double, float*, float*, float*,
                                          float*, bool&);
    // One instantiation per algorithm, chosen once per run rather than by a test inside the sample
    // loop. The index must stay within 0..7, which update() ensures through option_index().
    static constexpr Pass kPasses[8] = {&FmVoice::operators<0>, &FmVoice::operators<1>, &FmVoice::operators<2>,
                                        &FmVoice::operators<3>, &FmVoice::operators<4>, &FmVoice::operators<5>,
                                        &FmVoice::operators<6>, &FmVoice::operators<7>};
    const std::size_t count = (this->*kPasses[f.algorithm])(f, base, run, os, ya, yb, pitch, gains, ended);
    if (f.oversample) stage.down_block(ya, yb, ya, count);
    for (std::size_t i = 0; i < count; ++i) {
      float y = ya[i];
      // Takes the envelope before it decays, so a note's first frame gets the full amount. It
      // keeps decaying while the filter is out of the path.
      const float fe = fenv;
      fenv *= fenv_coef;
      if (std::fabs(fenv) < 1e-20f) fenv = 0.0f;
      if (filter_in && coef_countdown == 0) {
        // The cutoff glides once per 8 frames, in step with the countdown, hence the 8 passed
        // here.
        smooth_over(log_cutoff, log_cutoff_target, cutoff_coef, 8.0f);
        if (!f.filter_on && log_cutoff == log_cutoff_target) filter_in = false;
      }
      if (filter_in || filter_mix > 0.0f) {
        if (coef_countdown == 0) {
          // Offsets add up in octaves: with full key tracking, pitch 72 gives (72 - 60) / 12 = 1
          // octave up.
          const float oct =
              std::clamp(env_depth * fe + f.key_track * (pitch[i] - 60.0f) / 12.0f + x_offset, -12.0f, 12.0f);
          const float fc = std::clamp(std::exp2(oct + log_cutoff), 20.0f, max_cutoff);
          filter.design(prewarp(fc, sample_rate), call_k);
          // The next seven frames count down to 0, so the filter is redesigned every 8th frame
          // while it runs.
          coef_countdown = 7;
        } else {
          --coef_countdown;
        }
        const float fy = static_cast<float>(filter.tick(y, f.filter_type, false));
        // Moves linearly between dry and filtered signal, so the filter enters and leaves without
        // a click. At 0 with the filter out, this whole branch is skipped.
        filter_mix = filter_in ? std::min(filter_mix + filter_mix_step, 1.0f) : std::max(filter_mix - filter_mix_step, 0.0f);
        y = filter_mix >= 1.0f ? fy : y + (fy - y) * filter_mix;
      }
      const float out = y * gains[i];
      left[base + i] += out * pan_left;
      right[base + i] += out * pan_right;
    }
    if (ended) {
      // Done after the second pass, when the final frames have been written.
      kill();
      return;
    }
  }
}

// ---- instrument ----

std::vector<FmVoice> Fm::make_voices(float sr) {
  return std::vector<FmVoice>(pool_size(16), FmVoice(sr));
}

Fm::Fm(std::size_t max_block, float rate)
    : VoiceInstrument(make_voices(guard_rate(rate)), 16, param_specs(), max_block, guard_rate(rate)) {
  sample_rate = guard_rate(rate);
  // One entry past the cycle's end, so the last pair below has a next value to take its step from.
  for (std::size_t j = 0; j <= 4096; ++j) sine[j] = static_cast<float>(std::sin(kTwoPi * static_cast<double>(j) / 4096.0));
  for (std::size_t j = 0; j < 4096; ++j) sine_pairs[j] = {sine[j], sine[j + 1] - sine[j]};
  // Below 88000 Hz the network runs twice per output frame, which reduces aliasing; higher rates
  // run it once.
  oversample = sample_rate < 88000.0f;
  update();
  // Starts the output gain at its target, so there is no glide on the first block.
  out.gain = out.target_gain;
}

void Fm::prepare(std::size_t max_block, float rate) {
  sample_rate = guard_rate(rate);
  reset_framework(max_block, sample_rate);
  // Fresh voices take on the new rate's coefficients. The sine tables do not depend on the rate
  // and stay as they are.
  for (auto& v : voices.voices) v = FmVoice(sample_rate);
  oversample = sample_rate < 88000.0f;
}

void Fm::update() {
  const auto& p = bank.value;
  const std::size_t a = option_index(p[0], 7);
  algorithm = a;
  routing = kAlgorithms[a].routing;
  carrier = kAlgorithms[a].carrier;
  int carriers = 0;
  for (bool c : carrier) carriers += c ? 1 : 0;
  // Scales by one over the square root of the number of carriers, so adding carriers raises the
  // level less: three carriers give 0.577.
  carrier_norm = 1.0f / std::sqrt(static_cast<float>(std::max(carriers, 1)));
  feedback = p[1];
  for (std::size_t i = 0; i < 4; ++i) {
    const std::size_t b = 2 + 10 * i;
    // Fine stretches the ratio by up to double and detune is in cents: ratio 1 with fine 0.5 and
    // no detune gives 1.5.
    freq_mult[i] = static_cast<double>(p[b]) * (static_cast<double>(p[b + 1]) + 1.0) *
                   std::exp2(static_cast<double>(p[b + 2]) / 1200.0);
    const float level = p[b + 3];
    // Level covers 48 dB below full: 0.5 gives -24 dB, about 0.063. Zero is made exact silence
    // instead of -48 dB.
    level_gain[i] = level <= 0.0f ? 0.0f : std::pow(10.0f, -48.0f * (1.0f - std::min(level, 1.0f)) / 20.0f);
    vel_sens[i] = p[b + 4];
    env[i] = {p[b + 5], p[b + 6], p[b + 7], p[b + 8], p[b + 9]};
  }
  filter_type = option_index(p[42], 3);
  cutoff = p[43];
  resonance = p[44];
  filter_env_amount = p[45];
  filter_env_decay = p[46];
  key_track = p[47];
  vibrato_rate = p[48];
  vibrato_depth = p[49];
  // A low pass that is nearly fully open, with no resonance, envelope or key tracking, counts as
  // off, and voices then fade it out of their path.
  filter_on = !(filter_type == 0 && cutoff >= 19500.0f && resonance == 0.0f && filter_env_amount == 0.0f &&
                key_track == 0.0f);
  set_gain_db(p[50]);
}

std::unique_ptr<Instrument> make(std::size_t max_block, float sample_rate) {
  return std::make_unique<Fm>(max_block, sample_rate);
}

}  // namespace dsp::instruments::fm
