/*
 * Synthesises drum hits from decaying sines, band-limited squares and noise, shaped by up to four
 * filters. trigger() works out what holds for the whole hit: length, drive, oscillator
 * frequencies, start phases and filter designs. next() then derives the envelopes from the frame
 * counter, mixes one sample for the kind and sends it through drive, a DC blocker and the end
 * fade. Phases, filter states and the random state carry over from call to call, so next() runs
 * once per output sample, after trigger(). render() does this whole sequence for one hit.
 */
#include "dsp/instruments/drums.h"

#include <algorithm>
#include <cmath>

#include "dsp/blocks/approx.h"
#include "dsp/blocks/shared.h"
#include "dsp/instruments/voice.h"

namespace dsp::instruments::drums {

namespace {

namespace approx = dsp::blocks::approx;
using dsp::blocks::filters::Svf;
using dsp::blocks::filters::SvfMode;
using dsp::blocks::shared::rational_tanh;
using dsp::blocks::shared::xorshift;
using dsp::blocks::shared::xorshift_seed;
using dsp::blocks::shared::xorshift_unit;
using dsp::instruments::kTwoPi;

// Indexed by DrumKind's value, so the order must follow the enum. hit_seconds() and trigger() both
// apply it: a closed hat set to 250 ms decays over 60 ms.
const float kDecayMultiplier[10] = {1.4f, 1.0f, 1.0f, 0.24f, 1.6f, 1.4f, 0.25f, 1.0f, 6.0f, 0.45f};
const float kHatPartials[6] = {205.3f, 304.4f, 369.6f, 522.7f, 540.0f, 800.0f};
const float kCrashPartials[6] = {263.0f, 401.0f, 541.0f, 627.0f, 773.0f, 911.0f};

// Milliseconds needed for a scaled decay `d`, before the 5 ms that both callers add. The factors
// go with the envelopes in next(): the clap's tail falls as exp(-4.6 t / d), so after 1.5 d it is
// at exp(-6.9), about 0.001, and the extra 30 ms cover its late start.
float nominal_ms(DrumKind kind, float d) {
  switch (kind) {
    case DrumKind::Snare:
      return 1.45f * d;
    case DrumKind::Clap:
      return 1.5f * d + 30.0f;
    case DrumKind::Crash:
      return 1.1f * d;
    default:
      return d;
  }
}

// Correction that rounds off a square wave's step at phase 0; `p` is the phase in cycles, `dt` the
// phase step per sample. Just after the edge it rises from -1 to 0, just before it from 0 to 1, so
// a jump from -1 to 1 passes through 0. With dt at most 0.5 the two zones do not overlap.
float blep(double p, double dt) {
  if (p < dt) {
    const double q = p / dt;
    return static_cast<float>(2.0 * q - q * q - 1.0);
  }
  if (p > 1.0 - dt) {
    const double q = (p - 1.0) / dt;
    return static_cast<float>(q * q + 2.0 * q + 1.0);
  }
  return 0.0f;
}

float run(Svf& f, float x) { return static_cast<float>(f.step(x)); }

}  // namespace

// Repeats the kind limit, decay scaling and length sum of trigger(), so the two must change
// together. A kick set to 250 ms gives 350 + 5 ms, or 0.355 s.
float hit_seconds(DrumKind kind, float decay) {
  const std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(kind), 9);
  const float d = std::clamp(decay * kDecayMultiplier[k], 3.0f, 30000.0f);
  return (nominal_ms(static_cast<DrumKind>(k), d) + 5.0f) * 0.001f;
}

DrumHit::DrumHit(float sample_rate) : sample_rate_(sample_rate) {}

void DrumHit::trigger(DrumKind kind, DrumParams p, std::uint32_t seed) {
  // A kind value past 9 plays as Perc, which also keeps the table index in range.
  const std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(kind), 9);
  kind = static_cast<DrumKind>(k);
  p.drive = std::clamp(p.drive, 0.0f, 1.0f);
  p.decay = std::clamp(p.decay * kDecayMultiplier[k], 3.0f, 30000.0f);
  p.tune = std::clamp(p.tune, -48.0f, 48.0f);
  p.tone = std::clamp(p.tone, 0.0f, 1.0f);
  p.snap = std::clamp(p.snap, 0.0f, 1.0f);
  params = p;

  counter = 0;
  // The noise and the random variations below draw from this one generator, so adding, removing or
  // reordering a draw changes the noise of the whole hit.
  rng_ = xorshift_seed(seed);
  phase_ = {};
  f_ = {};
  dc_in_ = dc_out_ = 0.0f;
  done = false;
  kind_ = kind;
  freq_ = {};
  onset_ = {};

  const float sr = sample_rate_;
  const float r = std::exp2(p.tune / 12.0f);
  length = static_cast<std::uint32_t>(((nominal_ms(kind, p.decay) + 5.0f) * 0.001f) * sr);
  drive_gain_ = kind == DrumKind::Rim ? 1.5f + 6.0f * p.drive : 1.0f + 5.0f * p.drive;
  // Divides by the curve's level at an input of 1, so drive adds saturation with little change at
  // full scale: drive 0.1 gives a gain of 1.5 and a makeup of about 1.105. The gain is at least 1,
  // so this never divides by zero.
  drive_makeup_ = 1.0f / std::tanh(drive_gain_);

  const float tone = p.tone;
  const float e = std::exp2(tone - 0.5f);
  // Filters scaled by this move half as many octaves as the partials: one octave up gives r = 2
  // but a factor of 1.41 here.
  const float sqrt_r = std::sqrt(r);
  const auto design = [sr](SvfMode mode, float freq, float q, float gain_db = 0.0f) {
    return Svf::design(mode, freq, q, gain_db, sr);
  };
  const auto unit = [this] { return xorshift_unit(rng_ = xorshift(rng_)); };
  using M = SvfMode;
  switch (kind) {
    case DrumKind::Kick:
      freq_[0] = 50.0f * r;
      f_[0] = design(M::BandPass, std::min(3000.0f * std::exp2(1.2f * tone), 0.4f * sr), 0.8f);
      f_[1] = design(M::LowPass, std::min(9000.0f * std::exp2(tone), 0.45f * sr), 0.7f);
      break;
    case DrumKind::Snare:
      freq_[0] = 180.0f * r;
      freq_[1] = freq_[0] * 1.78f;
      f_[0] = design(M::HighPass, 650.0f, 0.7f);
      f_[1] = design(M::LowPass, std::min(6500.0f * std::exp2(1.3f * tone), 0.45f * sr), 0.6f);
      f_[2] = design(M::Peak, 1800.0f * e, 0.9f, 3.0f);
      f_[3] = design(M::BandPass, 2600.0f * e, 0.9f);
      break;
    case DrumKind::Clap: {
      const float u1 = unit(), u2 = unit(), u3 = unit();
      onset_[0] = 0.0f;
      // Onsets are in frames, each shifted by up to 1.1 ms either way, so this one falls between
      // 7.4 and 9.6 ms. The ranges do not overlap, so the bursts keep their order; the last onset
      // starts the tail.
      onset_[1] = (8.5f + 1.1f * (2.0f * u1 - 1.0f)) * 0.001f * sr;
      onset_[2] = (17.5f + 1.1f * (2.0f * u2 - 1.0f)) * 0.001f * sr;
      onset_[3] = (27.0f + 1.1f * (2.0f * u3 - 1.0f)) * 0.001f * sr;
      f_[0] = design(M::BandPass, 1150.0f * std::exp2(1.5f * (tone - 0.5f)) * r, 1.4f);
      f_[1] = design(M::HighPass, 480.0f, 0.7f);
      f_[2] = design(M::HighPass, 3000.0f, 0.7f);
      break;
    }
    case DrumKind::ClosedHat:
    case DrumKind::OpenHat:
      for (std::size_t i = 0; i < 6; ++i) {
        freq_[i] = kHatPartials[i] * r * (1.0f + 0.35f * tone);
        // Random start phases keep the six squares from stepping together on the first sample.
        phase_[i] = unit();
      }
      f_[0] = design(M::BandPass, std::min((8000.0f + 4000.0f * tone) * sqrt_r, 0.45f * sr), 0.9f);
      f_[1] = design(M::HighPass, 6500.0f * sqrt_r, 0.7f);
      f_[2] = design(M::HighPass, std::min(7500.0f + 2000.0f * tone, 0.45f * sr), 0.7f);
      f_[3] = design(M::LowPass, std::min(15000.0f + 4000.0f * tone, 0.46f * sr), 0.7f);
      break;
    case DrumKind::Tom:
      freq_[0] = 118.0f * r;
      f_[0] = design(M::HighPass, 1500.0f + 2500.0f * tone, 0.7f);
      f_[1] = design(M::LowPass, 3000.0f * std::exp2(2.5f * tone), 0.7f);
      break;
    case DrumKind::Rim:
      freq_[0] = 1720.0f * r;
      freq_[1] = 470.0f * r;
      f_[0] = design(M::HighPass, 2500.0f, 0.7f);
      f_[1] = design(M::BandPass, 1700.0f * r, 2.0f);
      break;
    case DrumKind::Cowbell:
      freq_[0] = 540.0f * r;
      freq_[1] = 800.0f * r;
      f_[0] = design(M::BandPass, std::min(2640.0f * e * r, 0.4f * sr), 1.3f);
      f_[1] = design(M::LowPass, std::min(7000.0f, 0.45f * sr), 0.7f);
      f_[2] = design(M::HighPass, 300.0f, 0.7f);
      break;
    case DrumKind::Crash:
      for (std::size_t i = 0; i < 6; ++i) {
        // Two draws per partial, detune first, then phase. The detune is at most 2%: 263 Hz lands
        // between about 257.7 and 268.3 Hz.
        const float d = unit();
        freq_[i] = kCrashPartials[i] * r * (1.0f + 0.02f * (2.0f * d - 1.0f));
        phase_[i] = unit();
      }
      f_[0] = design(M::HighPass, 4200.0f * sqrt_r, 0.7f);
      f_[1] = design(M::Peak, 9000.0f, 0.8f, 4.0f + 2.0f * tone);
      f_[2] = design(M::LowPass, std::min(0.46f * sr, 16000.0f), 0.7f);
      f_[3] = design(M::HighPass, 2500.0f, 0.7f);
      break;
    case DrumKind::Perc:
      freq_[0] = 690.0f * r;
      f_[0] = design(M::HighPass, 1500.0f + 2500.0f * tone, 0.7f);
      f_[1] = design(M::LowPass, 3000.0f * std::exp2(2.5f * tone), 0.7f);
      break;
  }
}

void DrumHit::skip(std::uint64_t frames) {
  if (done) return;
  // Compared in 64 bits before adding, so a huge `frames` cannot wrap the 32-bit counter.
  if (frames >= static_cast<std::uint64_t>(length - counter)) {
    counter = length;
    done = true;
    return;
  }
  counter += static_cast<std::uint32_t>(frames);
}

// Reads the sine before advancing, so the first sample after trigger() is taken at phase 0. One
// subtraction is enough to wrap only while `freq` stays below the sample rate.
float DrumHit::sine(std::size_t i, float freq) {
  const float v = static_cast<float>(approx::sin(kTwoPi * phase_[i]));
  phase_[i] += static_cast<double>(freq) / sample_rate_;
  if (phase_[i] >= 1.0) phase_[i] -= 1.0;
  return v;
}

float DrumHit::square(std::size_t i) {
  const float ratio = freq_[i] / sample_rate_;
  // The lower limit keeps blep() from dividing by zero; the phase below still advances by the
  // unlimited ratio.
  const double dt = std::clamp(ratio, 1e-9f, 0.5f);
  const double p = phase_[i];
  // The falling edge sits at phase 0.5. Shifting by half a cycle moves it to 0, where blep()
  // expects an edge, and the minus sign turns the correction round.
  double half = p + 0.5;
  half -= std::floor(half);
  const float v = (p < 0.5 ? 1.0f : -1.0f) + blep(p, dt) - blep(half, dt);
  phase_[i] += ratio;
  if (phase_[i] >= 1.0) phase_[i] -= 1.0;
  return v;
}

float DrumHit::noise() { return 2.0f * xorshift_unit(rng_ = xorshift(rng_)) - 1.0f; }

float DrumHit::next() {
  if (done) return 0.0f;
  const float sr = sample_rate_;
  const float ts = static_cast<float>(counter) / sr;
  const float t = 1000.0f * ts;
  // Position in the decay. It stops at 1, so an envelope such as exp(-6.9 x) holds at about 0.001
  // until the end fade.
  const float x = std::min(t / params.decay, 1.0f);
  const float tone = params.tone, snap = params.snap;
  // One noise value per frame is shared by all noise layers of the hit, so the snare's body of
  // noise and its crack come from the same source.
  const float n = kind_ == DrumKind::Cowbell ? 0.0f : noise();
  float s = 0.0f;
  switch (kind_) {
    case DrumKind::Kick: {
      // At tone 0.5 the factor starts at 1 + 5.5 + 1.2 = 7.7, so an untuned kick sweeps from 385
      // Hz down towards 50 Hz.
      const float pitch = 1.0f + (3.5f + 4.0f * tone) * approx::exp(-t / 3.5f) + 1.2f * approx::exp(-t / 28.0f);
      const float body = sine(0, freq_[0] * pitch);
      const float a = approx::exp(-6.9f * (0.25f * x + 0.75f * x * x));
      // Computed from time rather than from a stored phase, so skip() moves it along with the
      // envelopes.
      const float tick = static_cast<float>(approx::sin(static_cast<float>(kTwoPi) * 1100.0f * ts));
      const float click =
          snap * (0.3f * approx::exp(-t / 3.0f) * tick + 1.6f * std::min(t / 0.15f, 1.0f) * approx::exp(-t / 2.5f) * run(f_[0], n));
      s = 0.92f * a * body + run(f_[1], click);
      break;
    }
    case DrumKind::Snare: {
      const float p = 1.0f + 0.5f * approx::exp(-t / 6.0f);
      const float s0 = sine(0, freq_[0] * p);
      const float s1 = sine(1, freq_[1] * p);
      const float tau = 28.0f + 36.0f * (1.0f - tone);
      const float body = approx::exp(-t / tau) * (0.75f * s0 + 0.45f * s1) * (1.0f - 0.35f * snap);
      // Each run() advances its filter's state, so a filter has to be called exactly once per
      // frame, even while its layer is silent.
      const float main = (0.55f + 0.75f * snap) * std::min(t / 0.6f, 1.0f) * approx::exp(-4.8f * t / params.decay) *
                         run(f_[2], run(f_[1], run(f_[0], n)));
      const float crack = 1.1f * snap * approx::exp(-t / 4.0f) * run(f_[3], n);
      s = body + main + crack;
      break;
    }
    case DrumKind::Clap: {
      static const float kAmp[3] = {1.0f, 0.94f, 0.88f};
      const float c = static_cast<float>(counter);
      float env = 0.0f;
      // Takes the loudest envelope instead of the sum, so overlapping bursts do not pile up. A
      // burst has fallen to about 0.04 of its level 8.5 ms later.
      for (std::size_t b = 0; b < 3; ++b)
        if (onset_[b] <= c) env = std::max(env, kAmp[b] * approx::exp(-(c - onset_[b]) / sr * 1000.0f / 2.6f));
      if (onset_[3] <= c) env = std::max(env, 0.92f * approx::exp(-4.6f * ((c - onset_[3]) / sr * 1000.0f) / params.decay));
      const float band = run(f_[1], run(f_[0], n));
      s = env * (1.6f * band + 0.45f * snap * run(f_[2], n));
      break;
    }
    case DrumKind::ClosedHat:
    case DrumKind::OpenHat: {
      float m = 0.0f;
      for (std::size_t i = 0; i < 6; ++i) m += square(i);
      m *= 1.0f / 6.0f;
      // The closed hat falls evenly in decibels. The open one mixes a quick 18 ms drop with a
      // longer part whose x^1.5 curve starts more slowly.
      const float a = kind_ == DrumKind::ClosedHat
                          ? approx::exp(-6.9f * x)
                          : 0.35f * approx::exp(-t / 18.0f) + 0.65f * approx::exp(-6.9f * x * std::sqrt(x));
      const float metal = 2.4f * (1.15f - 0.6f * snap) * run(f_[1], run(f_[0], m));
      const float hiss = (0.25f + 0.75f * snap) * run(f_[2], n);
      s = std::min(4.0f * t, 1.0f) * a * run(f_[3], metal + hiss);
      break;
    }
    case DrumKind::Tom: {
      const float f = freq_[0] * (1.0f + (0.35f + 0.5f * tone) * approx::exp(-t / 45.0f));
      const float s0 = sine(0, f);
      const float s1 = sine(1, 1.59f * f);
      const float a = approx::exp(-6.9f * (0.4f * x + 0.6f * x * x));
      s = 0.85f * a * (s0 + 0.22f * approx::exp(-t / 60.0f) * s1) +
          run(f_[1], 0.5f * snap * approx::exp(-t / 1.4f) * run(f_[0], n));
      break;
    }
    case DrumKind::Rim: {
      const float s0 = sine(0, freq_[0]);
      const float s1 = sine(1, freq_[1]);
      const float y = approx::exp(-6.9f * x) * (approx::exp(-t / (5.0f + 3.0f * x)) * s0 + 0.65f * approx::exp(-t / 11.0f) * s1 +
                                              (0.3f + 0.6f * snap) * approx::exp(-t) * run(f_[0], n));
      s = 1.2f * (0.6f * y + 0.4f * run(f_[1], y));
      break;
    }
    case DrumKind::Cowbell: {
      const float q0 = square(0), q1 = square(1);
      const float env = 0.55f * approx::exp(-t / 9.0f) + 0.45f * approx::exp(-6.9f * x);
      s = 2.2f * env * run(f_[2], run(f_[1], run(f_[0], 0.55f * q0 + 0.45f * q1)));
      break;
    }
    case DrumKind::Crash: {
      float q[6];
      for (std::size_t i = 0; i < 6; ++i) q[i] = square(i);
      // Multiplying squares in pairs gives sums and differences of their frequencies: 263 and 401
      // Hz yield 138 and 664 Hz, among others from their harmonics.
      const float ring = q[0] * q[1] + q[2] * q[3] + q[4] * q[5];
      const float b = run(f_[1], run(f_[0], 0.5f * ring + 0.55f * n));
      // As x goes from 0 to 1, the first branch falls from 1 to 0.4 while the second rises from 0
      // to 0.36. Both filters run throughout, so neither enters with stale state.
      const float mix = (1.0f - 0.6f * x) * run(f_[2], b) + 0.36f * x * run(f_[3], b);
      s = 0.6f * std::min(t / 1.5f, 1.0f) * (1.0f + 1.2f * approx::exp(-t / 25.0f)) * approx::exp(-6.9f * x) * mix;
      break;
    }
    case DrumKind::Perc: {
      const float f = freq_[0] * (1.0f + 0.15f * approx::exp(-t / 10.0f));
      const float mod = sine(1, 1.47f * f);
      const float index = 3.0f * (0.4f + tone) * approx::exp(-t / 6.0f);
      // The carrier's phase is advanced here and not by sine(), because the modulator is added to
      // its angle. At tone 0.5 the depth starts at 2.7 radians.
      const float carrier = static_cast<float>(approx::sin(index * mod + static_cast<float>(kTwoPi * phase_[0])));
      double ph = phase_[0] + static_cast<double>(f) / sr;
      phase_[0] = ph - std::floor(ph);
      s = 0.9f * approx::exp(-6.9f * x) * carrier + 0.4f * snap * approx::exp(-t / 0.8f) * run(f_[0], n);
      break;
    }
  }

  const float v = rational_tanh(s * drive_gain_) * drive_makeup_;
  // Pole of a DC blocker with its corner near 8 Hz, about 0.99895 at 48000 Hz. It removes the
  // offset that drive can leave on a lopsided signal.
  const float rpole = 1.0f - 16.0f * static_cast<float>(M_PI) / sr;
  float out = v - dc_in_ + rpole * dc_out_;
  dc_in_ = v;
  // Stored before the fade is applied, so the fade does not enter the filter's feedback. Tiny
  // values become 0 to keep denormals out of it.
  dc_out_ = std::fabs(out) < 1e-20f ? 0.0f : out;
  ++counter;
  if (counter >= length) done = true;
  const std::uint32_t remaining = counter < length ? length - counter : 0;
  const std::uint32_t fade = static_cast<std::uint32_t>(0.004f * sr);
  // The counter has already moved on, so the last frame has 0 remaining and is silent. At 48000 Hz
  // the fade is 192 frames and starts at 191/192. With a fade of 0 frames the test fails and
  // nothing is divided.
  if (remaining < fade) out *= static_cast<float>(remaining) / static_cast<float>(fade);
  return out;
}

std::vector<float> render(DrumKind kind, DrumParams params, std::uint32_t seed, float sample_rate) {
  DrumHit hit(sample_rate);
  hit.trigger(kind, params, seed);
  std::vector<float> out;
  // The spare element covers a length of 0, where the loop still yields one sample.
  out.reserve(static_cast<std::size_t>(hit.length) + 1);
  while (!hit.done) out.push_back(hit.next());
  return out;
}

}  // namespace dsp::instruments::drums
