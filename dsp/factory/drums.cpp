/*
 * Synthesises drum hits into float buffers at 48000 Hz from sines, square partials, filtered noise
 * and banks of modes. A voice works out its length, designs its filters, seeds a random generator,
 * then runs a sample loop where envelopes shape the sources; saturation or tone filters then treat
 * the whole buffer. Filter state, phases and random numbers are local to a call, so a record
 * repeats exactly, but the order of the random draws is part of the sound. The roll functions
 * place many snares in time and mix them through a swept filter and reverb.
 */
#include "dsp/factory/drums.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "dsp/blocks/filters.h"
#include "dsp/factory/fx.h"
#include "dsp/factory/synth.h"

namespace dsp::factory::drums {

namespace {

using blocks::filters::Svf;
using blocks::filters::SvfMode;

constexpr double kDrumTwoPi = 2.0 * std::numbers::pi;
constexpr float kDrumButter = 0.70710677f;

// A voice's section, designed once per call.
Svf drum_section(SvfMode mode, float cutoff, float q) {
  return Svf::design(mode, std::clamp(cutoff, 10.0f, 21600.0f), static_cast<double>(q), 0.0, 48000.0);
}

float drum_run(Svf& s, float x) { return static_cast<float>(s.step(static_cast<double>(x))); }

// Oscillator: sine of the current phase, then the phase moves on.
float drum_sine(double& phase, double increment) {
  const float s = static_cast<float>(std::sin(kDrumTwoPi * phase));
  phase += increment;
  phase -= std::floor(phase);
  return s;
}

// Cycles per sample: 480 Hz gives 0.01. The cap keeps a swept or pitched-up tone under half the
// sample rate.
double drum_increment(float hz) { return std::clamp(static_cast<double>(hz) / 48000.0, 0.0, 0.49); }

float drum_ms(std::size_t i) { return static_cast<float>(i) / kRate * 1000.0f; }

// Scales the peak to 1 before the tanh curve, so amount sets the distortion whatever the input
// level. An amount of 0 returns first and leaves the level as it was; 0.3 with a = 8 gives kd =
// 3.4.
void drum_drive(std::vector<float>& x, float amount, float a, float bias) {
  if (!(amount > 0.0f)) return;
  float peak = 0.0f;
  for (float v : x) {
    if (std::fabs(v) > peak) peak = std::fabs(v);
  }
  if (peak > 1e-9f) {
    const float inv = 1.0f / peak;
    for (float& v : x) v *= inv;
  }
  const float kd = std::max(a * amount + 1.0f, 0.01f);
  // Subtracting the curve's value at zero input keeps silence at 0 under a bias; with no bias,
  // dividing by norm maps ±1 back to ±1.
  const float off = std::tanh(kd * bias);
  const float norm = std::tanh(kd);
  for (float& v : x) v = (std::tanh(kd * (v + bias)) - off) / norm;
}

void drum_lowpass(std::vector<float>& x, float lowpass) {
  if (lowpass < 19000.0f) synth::filt(x, 0, lowpass, kDrumButter);
}

// Starts at 1, follows a -60 dB exponential bent by c, exactly 0 at x = 1.
float drum_shape(float x, float c) {
  if (x >= 1.0f) return 0.0f;
  // The bend holds the level up for longer: at x = 0.5, c = 0 gives about 0.03 and c = 1 about
  // 0.18. Taking off 0.001 × x brings the end to 0 without a step.
  const float e = std::exp(std::log(0.001f) * ((1.0f - c) * x + c * x * x));
  return std::max((e - 0.001f * x) / 0.999f, 0.0f);
}

// Reaches 0.001, or -60 dB, at t = time. Both must share a unit: cymbal passes seconds, the other
// callers milliseconds.
float drum_to_silence(float t, float time) { return std::pow(0.001f, t / std::max(time, 1e-6f)); }

constexpr float kHatSets[3][6] = {
    {205.3f, 304.4f, 369.6f, 522.7f, 540.0f, 800.0f},
    {263.0f, 401.0f, 541.0f, 627.0f, 773.0f, 911.0f},
    {317.0f, 421.0f, 489.0f, 597.0f, 731.0f, 1053.0f},
};

}  // namespace

void normalise(std::vector<float>& x, float peak) {
  const float p = peak_of(x);
  if (!(p > 1e-9f)) return;
  const float g = peak / p;
  for (float& v : x) v *= g;
}

void crush(std::vector<float>& x, float levels, std::size_t hold) {
  // Scaling first makes the steps relative to the peak. Rounding can still move it: with 8 levels,
  // 0.9 becomes round(7.2) / 8 = 0.875.
  normalise(x, 0.9f);
  hold = std::max<std::size_t>(hold, 1);
  float y = 0.0f;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (i % hold == 0) y = std::round(x[i] * levels) / levels;
    x[i] = y;
  }
}

std::vector<float> kick(const KickParams& p) {
  const float len = p.tail > 0.0f ? std::max(p.decay_ms, p.tail_ms) : p.decay_ms;
  // A 20 ms hold and 320 ms decay give 16320 samples, plus one for the end point where the
  // envelope is 0.
  const std::size_t n = round_count((p.hold_ms + len) / 1000.0f * kRate) + 1;
  Svf click_bp = drum_section(SvfMode::BandPass, p.click_hz, 0.8f);
  Svf click_lp = drum_section(SvfMode::LowPass, std::max(std::min(2.5f * p.click_hz, 19000.0f), 10.0f), 0.7f);
  Rng rng(p.seed);
  double phase = 0.0;
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float t = drum_ms(i);
    float a = 1.0f;
    if (t > p.hold_ms) {
      a = drum_shape((t - p.hold_ms) / std::max(p.decay_ms, 1.0f), p.curve);
      if (p.tail > 0.0f) {
        a = (1.0f - p.tail) * a + p.tail * drum_shape((t - p.hold_ms) / std::max(p.tail_ms, 1.0f), 0.35f);
      }
    }
    // Both sweeps add up at the strike: 52 Hz with depths 5 and 1.2 starts at 52 × 7.2 = 374.4 Hz.
    // The time constants must not be 0, as the first sample would divide 0 by 0.
    const float f = p.freq * (1.0f + p.sweep1 * std::exp(-t / p.sweep1_ms) + p.sweep2 * std::exp(-t / p.sweep2_ms));
    const float body = drum_sine(phase, static_cast<double>(f) / 48000.0);
    const float z = drum_run(click_lp, drum_run(click_bp, rng.bipolar()));
    const float click = 2.0f * p.click * std::min(t / 0.08f, 1.0f) * std::exp(-t / p.click_ms) * z;
    const float tick = p.tick * std::exp(-t / 1.2f) * std::sin(2.0f * kPi * p.tick_hz * t / 1000.0f);
    out[i] = tick + click + a * body;
  }
  drum_drive(out, p.drive, 8.0f, p.bias);
  drum_lowpass(out, p.lowpass);
  // Runs after the drive so that it also removes the offset a biased curve can leave.
  synth::filt(out, 1, p.highpass, kDrumButter);
  return out;
}

std::vector<float> snare(const SnareParams& p) {
  // Without a tail, tone_ms stands in for tail_ms, so the unused length cannot stretch the buffer.
  const float m_ms = std::max({p.tone_ms, p.noise_ms, p.tail > 0.0f ? p.tail_ms : p.tone_ms});
  const std::size_t n = round_count((m_ms / 1000.0f + 0.005f) * kRate);
  Svf hp = drum_section(SvfMode::HighPass, p.noise_hp, 0.7f);
  Svf lp1 = drum_section(SvfMode::LowPass, p.noise_lp, 0.54f);
  Svf lp2 = drum_section(SvfMode::LowPass, p.noise_lp, 1.31f);
  Svf snap_bp = drum_section(SvfMode::BandPass, p.snap_hz, 1.2f);
  Rng rng(p.seed);
  double pa = 0.0, pb = 0.0;
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float t = drum_ms(i);
    const float m = 1.0f + p.sweep * std::exp(-t / p.sweep_ms);
    const float sa = 0.45f * drum_sine(pa, drum_increment(p.freq * p.ratio * m));
    const float sb = 0.8f * drum_sine(pb, drum_increment(p.freq * m));
    // The second tone has an extra decay: with tone_ms at 130 its time constant is 23.4 ms, so it
    // colours mainly the strike.
    const float shell = drum_to_silence(t, p.tone_ms) * (sb + sa * std::exp(-t / (0.18f * p.tone_ms)));
    const float z = rng.bipolar();
    const float nb = drum_run(lp2, drum_run(lp1, drum_run(hp, z)));
    const float snap = drum_run(snap_bp, z);
    const float e = std::min(2.0f * t, 1.0f) *
                    ((1.0f - p.tail) * drum_to_silence(t, p.noise_ms) + p.tail * drum_to_silence(t, p.tail_ms));
    out[i] = 1.5f * p.snap * std::exp(-t / p.snap_ms) * snap + 1.2f * p.tone * shell +
             p.noise * e * (1.0f + 0.25f * shell) * nb;
  }
  drum_drive(out, p.drive, 5.0f, 0.0f);
  drum_lowpass(out, p.lowpass);
  synth::filt(out, 1, p.highpass, kDrumButter);
  return out;
}

std::vector<float> hat(const HatParams& p) {
  const std::size_t n = round_count((p.decay_ms / 1000.0f * (p.open ? 1.3f : 1.1f) + 0.004f) * kRate);
  const float* set = kHatSets[p.set % 3];
  Rng rng(p.seed);
  double phase[6];
  // Spread start phases keep the six squares from switching together. These draws come before the
  // noise, so moving them changes the sound of a seed.
  for (double& ph : phase) ph = static_cast<double>(rng.unit());
  double inc[6];
  float width[6];
  for (int j = 0; j < 6; ++j) {
    inc[j] = drum_increment(set[j] * p.pitch);
    width[j] = std::clamp(static_cast<float>(inc[j]), 1e-9f, 0.5f);
  }
  Svf band = drum_section(SvfMode::BandPass, p.band_hz, p.band_q);
  Svf hp1 = drum_section(SvfMode::HighPass, p.highpass, 0.54f);
  Svf hp2 = drum_section(SvfMode::HighPass, p.highpass, 1.31f);
  Svf noise_hp = drum_section(SvfMode::HighPass, p.highpass + 800.0f, 0.7f);
  Svf lp = drum_section(SvfMode::LowPass, p.lowpass, 0.7f);
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float t = drum_ms(i);
    float sum = 0.0f;
    for (int j = 0; j < 6; ++j) {
      const float q = static_cast<float>(phase[j]);
      // A square wave rising at phase 0 and falling at 0.5; each blep smooths one of those edges
      // to cut aliasing, using the phase step as its width.
      sum += (q < 0.5f ? 1.0f : -1.0f) + blep(q, width[j]) - blep(frac(q + 0.5f), width[j]);
      phase[j] += inc[j];
      phase[j] -= std::floor(phase[j]);
    }
    const float partials = drum_run(hp2, drum_run(hp1, drum_run(band, sum / 6.0f)));
    const float noise = drum_run(noise_hp, rng.bipolar());
    const float y = drum_run(lp, 2.2f * p.metal * partials + p.noise * noise);
    // The weights in each case sum to 1. A closed hat's first part scales with its length, 5.4 ms
    // for a 45 ms decay.
    const float env = p.open ? 0.3f * std::exp(-t / 12.0f) + 0.7f * drum_to_silence(t, p.decay_ms)
                             : 0.55f * std::exp(-t / (0.12f * p.decay_ms)) + 0.45f * drum_to_silence(t, p.decay_ms);
    out[i] = std::min(t / 0.2f, 1.0f) * y * env;
  }
  drum_drive(out, p.drive, 4.0f, 0.0f);
  return out;
}

// Shapes one continuous noise stream with an envelope of short bursts and a longer last one.
// Jitter is drawn first, then gains, then noise, so changing the burst count also changes the
// noise.
std::vector<float> clap_ch(const ClapParams& p, std::uint32_t seed) {
  Rng rng(seed);
  const std::size_t count = std::max<std::uint64_t>(p.bursts, 1);
  std::vector<float> onset(count, 0.0f), gain(count, 1.0f);
  for (std::size_t j = 1; j < count; ++j) onset[j] = p.spacing_ms * static_cast<float>(j) + p.jitter_ms * rng.bipolar();
  for (std::size_t j = 0; j + 1 < count; ++j) gain[j] = 0.8f + 0.2f * rng.unit();
  // The last onset sets the length: four bursts 9 ms apart with a 200 ms tail give 27 + 200 + 5 =
  // 232 ms before jitter.
  const std::size_t n = round_count(((onset.back() + p.tail_ms) / 1000.0f + 0.005f) * kRate);
  Svf band = drum_section(SvfMode::BandPass, p.band_hz, p.band_q);
  Svf hp = drum_section(SvfMode::HighPass, p.highpass, 0.7f);
  Svf air = drum_section(SvfMode::BandPass, 2.6f * p.band_hz, 0.8f);
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float t = drum_ms(i);
    float env = 0.0f;
    for (std::size_t j = 0; j < count; ++j) {
      // Skips instead of stopping, since jitter can put onsets out of order.
      if (onset[j] > t) continue;
      const float d = t - onset[j];
      const float e = j + 1 < count ? std::min(d / 0.12f, 1.0f) * std::exp(-d / p.burst_ms) * gain[j]
                                    : std::min(4.0f * d, 1.0f) * drum_to_silence(d, p.tail_ms);
      // Taking the largest keeps overlapping bursts from adding up.
      env = std::max(env, e);
    }
    const float z = rng.bipolar();
    const float main = drum_run(hp, drum_run(band, z));
    out[i] = env * (p.air * drum_run(air, z) + 1.8f * main);
  }
  drum_drive(out, p.drive, 4.0f, 0.0f);
  drum_lowpass(out, p.lowpass);
  return out;
}

Channels clap(const ClapParams& p, float width) {
  // Each side draws its own jitter, so the two can differ in length as well as in noise.
  return synth::stereo_pair(clap_ch(p, p.seed), clap_ch(p, p.seed + 7777u), width);
}

std::vector<float> membrane(const MembraneParams& p) {
  const std::size_t n = round_count((p.decay_ms / 1000.0f + 0.01f) * kRate);
  float decay[4];
  for (int k = 0; k < 4; ++k) decay[k] = std::max(p.modes[k].decay * p.decay_ms, 1e-6f);
  Svf band = drum_section(SvfMode::BandPass, p.noise_hz, 1.0f);
  Rng rng(p.seed);
  double phase[4] = {0.0, 0.0, 0.0, 0.0};
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float t = drum_ms(i);
    const float m = 1.0f + p.sweep * std::exp(-t / p.sweep_ms);
    float body = 0.0f;
    for (int k = 0; k < 4; ++k) {
      const float s = drum_sine(phase[k], drum_increment(p.modes[k].ratio * p.freq * m));
      body += p.modes[k].amp * s * std::pow(0.001f, t / decay[k]);
    }
    const float nz = drum_run(band, rng.bipolar());
    out[i] = body + 2.0f * p.noise * std::exp(-t / p.noise_ms) * nz;
  }
  drum_drive(out, p.drive, 4.0f, 0.0f);
  drum_lowpass(out, p.lowpass);
  return out;
}

// Builds one list of partials, then renders it twice with small changes to pitch, level and phase,
// so the sides share a tone yet differ enough to sound wide.
Channels cymbal(const CymbalParams& p) {
  std::vector<Partial> list;
  Rng rng(p.seed);
  for (std::uint64_t j = 0; j < p.partials; ++j) {
    const float uf = rng.unit(), ua = rng.unit(), ud = rng.unit();
    const float f = p.low_hz * std::pow(p.high_hz / p.low_hz, uf);
    const float amp = std::pow(f / 2000.0f, p.tilt) * (0.2f + 0.8f * ua);
    // With decay_tilt at 1, 8000 Hz rings for a quarter of decay_s, while 1000 Hz would get double
    // and is capped at 1.25 times, before the random factor.
    const float decay =
        std::min(p.decay_s * std::pow(2000.0f / f, p.decay_tilt), 1.25f * p.decay_s) * (0.6f + 0.8f * ud);
    list.push_back({f, amp, decay, 0.0f});
  }
  if (p.bell > 0.0f) {
    constexpr float kRatio[5] = {1.0f, 2.32f, 2.98f, 4.16f, 5.41f};
    constexpr float kLevel[5] = {1.0f, 0.7f, 0.45f, 0.35f, 0.2f};
    constexpr float kDecay[5] = {1.0f, 0.8f, 0.7f, 0.55f, 0.45f};
    for (int b = 0; b < 5; ++b) {
      list.push_back({kRatio[b] * p.bell_hz, p.bell * kLevel[b] * 3.0f, kDecay[b] * p.bell_s, 0.0f});
    }
  }
  const std::size_t n = samples(p.length_s);
  std::vector<float> ch[2];
  for (std::uint32_t c = 0; c < 2; ++c) {
    Rng r(p.seed * 31u + 1u + 7919u * c);
    std::vector<Partial> own;
    own.reserve(list.size());
    for (const Partial& q : list) {
      const float u1 = r.unit(), u2 = r.unit(), u3 = r.unit();
      own.push_back({q.freq * (1.0f + 0.0008f * (2.0f * u1 - 1.0f)), q.amp * (0.8f + 0.4f * u2), q.decay, u3});
    }
    std::vector<float> x = synth::modes(own, n);
    // Fixes the level of the modes before the wash and stick are added, whatever the number of
    // partials.
    normalise(x, 1.0f);
    Svf wash_hp = drum_section(SvfMode::HighPass, p.wash_hp, 0.7f);
    Svf wash_lp = drum_section(SvfMode::LowPass, p.wash_lp, 0.7f);
    Svf stick_bp = drum_section(SvfMode::BandPass, p.stick_hz, 1.5f);
    for (std::size_t i = 0; i < n; ++i) {
      const float t = static_cast<float>(i) / kRate;
      const float z = r.bipolar();
      const float wash = p.wash * drum_to_silence(t, p.wash_s) * drum_run(wash_lp, drum_run(wash_hp, z));
      const float stick = 2.0f * p.stick * std::exp(-t / 0.004f) * drum_run(stick_bp, z);
      x[i] = std::min(t / 0.0012f, 1.0f) * (stick + (1.0f + p.attack * std::exp(-t / 0.03f)) * (x[i] + wash));
    }
    synth::filt(x, 1, p.highpass, 0.5411961f);
    // These two Q values in series make a fourth-order Butterworth high-pass.
    synth::filt(x, 1, p.highpass, 1.306563f);
    synth::filt(x, 0, p.lowpass, kDrumButter);
    ch[c] = std::move(x);
  }
  return synth::stereo_pair(ch[0], ch[1], p.width);
}

std::vector<BuildHit> build_hits(std::uint32_t bars, std::uint32_t seed) {
  struct Segment {
    double start, end, hits;
  };
  std::vector<Segment> segments;
  float rise = 12.0f;
  if (bars == 1) {
    segments = {{0, 1, 16}};
    rise = 3.0f;
  } else if (bars == 2) {
    segments = {{0, 1, 8}, {1, 1.5, 16}, {1.5, 2, 32}};
    rise = 7.0f;
  } else {
    segments = {{0, 1, 4}, {1, 2, 8}, {2, 3, 16}, {3, 3.5, 32}, {3.5, 4, 64}};
  }
  const std::size_t n = static_cast<std::size_t>(bars) * 90000;
  std::vector<BuildHit> out;
  std::uint32_t h = 0;
  for (const Segment& s : segments) {
    // The position stays fractional and is rounded per hit, so 2812.5-sample steps do not drift.
    // The half-sample margin stops a rounding error from adding a hit at the segment's end.
    for (double pos = s.start * 90000.0; pos < s.end * 90000.0 - 0.5; pos += 90000.0 / s.hits, ++h) {
      const std::size_t i = count_of(std::round(pos));
      const float x = static_cast<float>(i) / static_cast<float>(n);
      // In one bar the last hit has x = 0.9375, so its pitch is up 2.8 semitones, to about 253 Hz.
      const SnareParams sp{215.0f * std::pow(2.0f, rise * x / 12.0f), 1.62f, 0.75f, 110, 0.4f, 6, 0.85f, 1500, 12000,
                           170, 0, 400, 0.55f, 3500, 3, 0.35f, 16000, 90, seed + 13u * h};
      out.push_back({i, sp, std::pow(x, 1.3f) * 0.68f + 0.32f});
    }
  }
  return out;
}

Channels snare_build(std::uint32_t bars, std::uint32_t seed) {
  const std::size_t n = static_cast<std::size_t>(bars) * 90000;
  std::vector<float> buf(n, 0.0f);
  for (const BuildHit& hit : build_hits(bars, seed)) synth::add(buf, snare(hit.snare), hit.offset, hit.gain);
  buf.resize(n);
  // The cutoff climbs from 2500 Hz to 16000 Hz over the buffer's length, so the length is fixed
  // just before.
  fx::swept(buf, fx::Sweep::LowPass, 0.8f, [](float x) { return 2500.0f * std::pow(6.4f, std::pow(x, 0.8f)); });
  buf = synth::reverb_mono(buf, ReverbParams{2, 0.45f, 1.1f, 8, 8000, 350, 0.8f, 1.0f}, 0.16f, 0.0f);
  buf.resize(n);
  return {std::move(buf)};
}

}  // namespace dsp::factory::drums
