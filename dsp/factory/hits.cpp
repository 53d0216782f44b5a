/*
 * Renders short synthetic effects at 48 kHz and provides the oscillator, noise, saturation and
 * filter helpers that the impacts and sub drops also use. Phases are counted in turns from 0 to 1,
 * and oscillators compute a sample before advancing. A typical sound starts from oscillators or
 * seeded noise, gets an envelope and is then held, filtered or echoed. Seeds are fixed, so the
 * result depends on the number and order of random draws. zaps wraps the sounds as specs whose
 * generators run only when an entry is rendered.
 */
#include "dsp/factory/hits.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "dsp/blocks/filters.h"
#include "dsp/blocks/osc.h"
#include "dsp/factory/synth.h"

namespace dsp::factory::hits {

namespace {

using blocks::filters::Svf;

// Wraps into 0 to 1 for negative values too: -0.25 becomes 0.75.
double hits_frac(double v) { return v - std::floor(v); }

float hits_sine_turns(double phase) { return static_cast<float>(std::sin(2.0 * std::numbers::pi * phase)); }

}  // namespace

void mix(std::vector<float>& a, const std::vector<float>& b, float g) { synth::add(a, b, 0, g); }

// Subtracting kb keeps silence at zero despite the bias, and dividing by norm maps ±1 to ±1 when b
// is 0. With k = 1.6 and b = 0, 0.5 becomes about 0.72. k must not be zero, or the division has no
// meaning.
void drive(std::vector<float>& x, float k, float b) {
  const float kb = std::tanh(k * b);
  const float norm = std::tanh(k);
  for (float& v : x) v = (std::tanh(k * (v + b)) - kb) / norm;
}

// One draw per sample, so a longer burst with the same seed starts with the same samples. decay is
// in samples and must not be zero.
std::vector<float> noise_burst(std::size_t n, std::uint32_t seed, float decay) {
  Rng rng(seed);
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = rng.bipolar() * std::exp(-static_cast<float>(i) / decay);
  return x;
}

void swept(std::vector<float>& x, std::uint8_t mode, float q, const std::function<float(std::size_t)>& cutoff) {
  Svf s;
  for (std::size_t i = 0; i < x.size(); ++i) {
    // The cutoff is asked for only every 16 samples, a third of a millisecond, starting at i = 0
    // so the filter is set before its first step. The clamp keeps it below half the sample rate.
    // One filter runs through the whole buffer, so its state carries across changes.
    if (i % 16 == 0) s.set(static_cast<blocks::filters::SvfMode>(mode), std::clamp(cutoff(i), 15.0f, 21600.0f), q, 0.0,
                           48000.0);
    x[i] = static_cast<float>(s.step(static_cast<double>(x[i])));
  }
}

void shelf(std::vector<float>& x, std::uint8_t mode, float cutoff, float q, float gain_db) {
  Svf s = Svf::design(mode, cutoff, q, gain_db, 48000.0);
  for (float& v : x) v = static_cast<float>(s.step(static_cast<double>(v)));
}

double square(double phase, double d) { return blocks::osc::blep_wave(3, phase, d); }
double saw(double phase, double d) { return blocks::osc::blep_wave(2, phase, d); }

// Blends a sine with a square at 0.6 level; m = 0 is a pure sine. Only the phase carries over, so
// the frequency may change on every call without a jump in the wave. Negative frequencies are held
// at 0, high ones at 0.49 turns per sample.
float Osc::next(float freq) {
  const double inc = std::clamp(static_cast<double>(freq) / 48000.0, 0.0, 0.49);
  const double d = std::clamp(inc, 1e-9, 0.5);
  float value = hits_sine_turns(phase);
  if (m != 0.0f) value = (1.0f - m) * value + m * 0.6f * static_cast<float>(square(phase, d));
  phase = hits_frac(phase + inc);
  return value;
}

std::vector<float> boom(float f0, float f1, float tau, float length) {
  const std::size_t n = samples(length + 0.05f);
  const float d = std::max(length, 1e-6f);
  std::vector<float> out(n);
  Osc osc;
  for (std::size_t i = 0; i < n; ++i) {
    const float t = time_of(i);
    // The pitch falls exponentially towards f1: from 75 to 34 with tau 0.25, it is about 49 Hz
    // after 0.25 seconds.
    const float f = f1 + (f0 - f1) * std::exp(-t / tau);
    out[i] = std::exp(-6.907755f * t / d) * smoothstep(std::min(t / 0.0015f, 1.0f)) * osc.next(f);
  }
  return out;
}

std::vector<float> blip(float f, float length) {
  const std::size_t n = samples(length);
  std::vector<float> out(n);
  Osc osc{0.0, 0.15f};
  for (std::size_t i = 0; i < n; ++i) {
    const float t = time_of(i);
    // Starts an octave above f and settles within a few 4 ms time constants, which gives the blip
    // its snap.
    const float value = osc.next(f * (1.0f + std::exp(-t / 0.004f)));
    const float fall = std::max(1.0f - t / length, 0.0f);
    out[i] = fall * fall * smoothstep(std::min(t / 0.0008f, 1.0f)) * value;
  }
  return out;
}

std::vector<float> laser(std::uint32_t seed, float f0, float f1, float length, float wobble) {
  const std::size_t n = samples(length);
  std::vector<float> out(n);
  Rng rng(seed);
  double pa = rng.unit();
  double pb = rng.unit();
  Svf band;
  for (std::size_t i = 0; i < n; ++i) {
    const float t = time_of(i);
    const float p = t / length;
    // Moves from f0 to f1 by equal ratios, up or down, so both must be positive; from 3200 to 160
    // the midpoint is about 716 Hz. The wobble runs at 38 Hz and fades out towards the end.
    const float f = f0 * std::pow(f1 / f0, std::min(p, 1.0f)) * (1.0f + wobble * (1.0f - p) * std::sin(238.76105f * t));
    if (i % 16 == 0) band.set(blocks::filters::SvfMode::BandPass, std::clamp(2.0f * f, 80.0f, 16000.0f), 3.0, 0.0, 48000.0);
    const double ia = std::clamp(static_cast<double>(f) / 48000.0, 0.0, 0.49);
    // The saw runs 0.7 percent sharp, about 12 cents, so it beats slowly against the square.
    const double ib = std::clamp(static_cast<double>(1.007f * f) / 48000.0, 0.0, 0.49);
    const float a = static_cast<float>(square(pa, std::clamp(ia, 1e-9, 0.5)));
    const float b = static_cast<float>(saw(pb, std::clamp(ib, 1e-9, 0.5)));
    pa = hits_frac(pa + ia);
    pb = hits_frac(pb + ib);
    const float x = 0.55f * a + 0.45f * b;
    const float bp = static_cast<float>(band.step(static_cast<double>(x)));
    out[i] = std::pow(1.0f - p, 1.4f) * smoothstep(std::min(t / 0.001f, 1.0f)) * (0.6f * x + 0.8f * bp);
  }
  return out;
}

// The dry sound sits equally on both sides and the repeats alternate, starting on the right, each
// quieter and darker. With g = 0.45 and a 0.09 second delay, they come at 90, 180 and 270 ms with
// gains 0.45, 0.2025 and about 0.091.
Channels echo(const std::vector<float>& source, int taps, float delay, float g) {
  const std::size_t d = samples(delay);
  std::vector<float> left = source, right = source;
  struct Tap {
    float cutoff;
    bool right;
    std::size_t offset;
    float gain;
  };
  const float g2 = g * g, g3 = g2 * g, g4 = g3 * g;
  const Tap all[] = {{6000.0f, true, d, g}, {3000.0f, false, 2 * d, g2}, {2000.0f, true, 3 * d, g3},
                     {1500.0f, false, 4 * d, g4}};
  // Any count other than 3 gives four repeats.
  const int used = taps == 3 ? 3 : 4;
  for (int k = 0; k < used; ++k) {
    // Each repeat filters a new copy of the source, so the cutoffs do not build on one another.
    std::vector<float> copy = source;
    synth::filt(copy, kLowPass, all[k].cutoff, kButterworthQ);
    synth::add(all[k].right ? right : left, copy, all[k].offset, all[k].gain);
  }
  const std::size_t len = std::max(left.size(), right.size());
  left.resize(len, 0.0f);
  right.resize(len, 0.0f);
  return {std::move(left), std::move(right)};
}

namespace {

// Every `step`-th sample replaced by round(levels × x) / levels and held
// over the next step − 1 samples.
void hits_hold(std::vector<float>& x, std::size_t step, float levels) {
  // With 4 levels, 0.3 becomes round(1.2) / 4 = 0.25. A step of 6 cuts the effective rate to 8
  // kHz. step must be at least 1, or the loop would never advance.
  for (std::size_t i = 0; i < x.size(); i += step) {
    const float v = std::round(levels * x[i]) / levels;
    for (std::size_t k = i; k < std::min(i + step, x.size()); ++k) x[k] = v;
  }
}

// One band-limited saw: its f64 phase and frequency.
struct HitsSaw {
  double phase;
  float freq;
  float next() {
    const double inc = std::clamp(static_cast<double>(freq) / 48000.0, 0.0, 0.49);
    const float v = static_cast<float>(saw(phase, std::clamp(inc, 1e-9, 0.5)));
    phase = hits_frac(phase + inc);
    return v;
  }
};

// Σ 0.70710677 × saw × gain over the voices, n samples.
std::vector<float> hits_saw_stack(std::vector<HitsSaw>& voices, std::size_t n, float gain) {
  // The voices are changed in place, so a second call would continue their phases instead of
  // restarting. Callers pass 1 / sqrt(voice count) as gain.
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    float sum = 0.0f;
    for (HitsSaw& v : voices) sum += 0.70710677f * v.next();
    out[i] = gain * sum;
  }
  return out;
}

std::vector<float> hits_square_grain(std::size_t len, float freq) {
  std::vector<float> g(len);
  const double inc = std::clamp(static_cast<double>(freq) / 48000.0, 0.0, 0.49);
  const double d = std::clamp(inc, 1e-9, 0.5);
  double phase = 0.0;
  for (float& v : g) {
    v = static_cast<float>(square(phase, d));
    phase = hits_frac(phase + inc);
  }
  return g;
}

library::Spec hits_zap(std::string_view path, std::string_view name, std::vector<std::string_view> tags,
                       std::vector<std::string_view> genres, float peak_db, library::Generator g) {
  library::Spec s = library::spec(path, name, "zap", std::move(tags), std::move(genres), std::move(g));
  s.peak_db = peak_db;
  return s;
}

}  // namespace

// Fills 0.42 seconds with random grains of 12 to 30 ms. Half the choices are a square tone, a
// quarter crushed noise and a quarter a repeat of the last grain; the first grain has nothing to
// repeat and falls back to the square.
Channels glitch_burst() {
  constexpr std::size_t kLen = 20160;
  std::vector<float> left(kLen, 0.0f), right(kLen, 0.0f);
  Rng rng(4206);
  std::size_t d = 0;
  std::vector<float> previous;
  bool has_previous = false;
  while (d < kLen) {
    const std::size_t len = samples(0.018f * rng.unit() + 0.012f);
    const int choice = static_cast<int>(std::floor(4.0f * rng.unit()));
    std::vector<float> grain;
    if (choice == 2) {
      grain.resize(len);
      for (float& v : grain) v = rng.bipolar();
      hits_hold(grain, 4, 4.0f);
      synth::filt(grain, kHighPass, 1200.0f, kButterworthQ);
    } else if (choice == 3 && has_previous) {
      grain = previous;
    } else {
      // Spreads evenly in pitch from 300 to 5000 Hz.
      const float freq = 300.0f * std::pow(16.666666f, std::min(rng.unit(), 1.0f));
      grain = hits_square_grain(len, freq);
    }
    const float pan = rng.unit();
    const float gain = 0.5f + 0.5f * rng.unit();
    const std::size_t grain_len = grain.size();
    const std::size_t end = std::min(grain_len, kLen - d);
    for (std::size_t j = 0; j < end; ++j) {
      // Fades of 24 samples, half a millisecond, soften both ends of the grain.
      const float w = std::min(static_cast<float>(j) / 24.0f, 1.0f) *
                      std::min(static_cast<float>(grain_len - j) / 24.0f, 1.0f);
      const float v = gain * w * grain[j];
      left[d + j] += std::sqrt(1.0f - pan) * v;
      right[d + j] += std::sqrt(pan) * v;
    }
    const std::size_t gap = rng.unit() < 0.3f ? 480 : 0;
    // Uses the grain's real size, since a repeat keeps its old length instead of len. The grain is
    // stored without pan, gain or fades, so a repeat gets new ones.
    d += grain_len + gap;
    previous = std::move(grain);
    has_previous = true;
  }
  for (auto* ch : {&left, &right}) {
    hits_hold(*ch, 3, 32.0f);
    synth::filt(*ch, kLowPass, 12000.0f, kButterworthQ);
  }
  return {std::move(left), std::move(right)};
}

Channels bitcrush_stab() {
  const float chord[] = {60, 63, 67, 70};
  const float spread[] = {-1, 0, 1};
  Rng rng(4207);
  std::vector<HitsSaw> voices(12);
  for (HitsSaw& v : voices) v.phase = rng.unit();
  for (std::size_t k = 0; k < 12; ++k) {
    // Three voices per note lie 0.1 semitone apart, with at most 0.006 of random offset on top.
    const float j = 0.06f * (2.0f * rng.unit() - 1.0f);
    const float note = chord[k / 3] + 0.1f * spread[k % 3] + 0.1f * j;
    voices[k].freq = 440.0f * std::pow(2.0f, (note - 69.0f) / 12.0f);
  }
  const std::vector<float> ch = hits_saw_stack(voices, 24000, 0.28867513f);
  std::vector<float> m = synth::mono_sum({ch, ch});
  for (std::size_t i = 0; i < m.size(); ++i) {
    const float t = time_of(i);
    // The decay reaches -60 dB at 0.5 seconds, exactly the 24000 samples rendered.
    m[i] *= smoothstep(std::min(t / 0.001f, 1.0f)) * std::exp(-6.907755f * 2.0f * t);
  }
  // Done before the hold, so the 16 steps per unit always divide a signal of known level.
  normalise(m, 0.9f);
  hits_hold(m, 6, 16.0f);
  synth::filt(m, kLowPass, 9000.0f, kButterworthQ);
  synth::filt(m, kHighPass, 300.0f, kButterworthQ);
  return {std::move(m)};
}

Channels radio_tune() {
  constexpr std::size_t n = 67200;
  Rng rng(4208);
  std::vector<float> stat(n);
  for (float& v : stat) v = rng.bipolar();
  synth::filt(stat, kBandPass, 1400.0f, 0.5f);
  for (float& v : stat) {
    // About 134 of the 67200 samples get a crackle. They are added after the bandpass, so they
    // stay sharper than the hiss.
    if (rng.unit() < 0.002f) v += rng.bipolar() * 3.0f;
  }
  // Where the station comes in.
  auto tuned = [](float u) { return smooth((u - 0.38f) / 0.08f) * smooth((0.66f - u) / 0.08f); };
  std::vector<float> whistle(n);
  Osc osc;
  for (std::size_t i = 0; i < n; ++i) {
    const float t = time_of(i);
    const float u = t / 1.4f;
    // The whistle dives from 3200 to 250 Hz in the first 45 percent, then climbs to 1800. It dips
    // around the middle, where the station comes in.
    float f = u < 0.45f ? 3200.0f * std::pow(0.078125f, u / 0.45f)
                        : 250.0f * std::pow(7.2f, std::clamp((u - 0.45f) / 0.55f, 0.0f, 1.0f));
    f *= 1.0f + 0.03f * std::sin(37.699112f * t);
    whistle[i] = 0.5f * (1.0f - smooth((u - 0.4f) / 0.1f) * smooth((0.62f - u) / 0.1f)) * osc.next(f);
  }
  // Four notes close to A3, E4, A4 and C5, each a pair about 20 cents apart.
  const float freqs[] = {218.76526f, 221.32333f, 327.71774f, 331.63361f,
                         437.37503f, 442.69629f, 520.07129f, 526.33008f};
  // A separate generator, because the number of draws taken above depends on how many crackles
  // occurred.
  Rng phases(4209);
  std::vector<HitsSaw> voices;
  for (float f : freqs) voices.push_back({static_cast<double>(phases.unit()), f});
  const std::vector<float> ch = hits_saw_stack(voices, n, 0.35355338f);
  std::vector<float> music = synth::mono_sum({ch, ch});
  synth::filt(music, kBandPass, 1200.0f, 0.7f);
  for (std::size_t i = 0; i < n; ++i) {
    const float u = static_cast<float>(i) / 67200.0f;
    music[i] *= tuned(u) * (1.0f + 0.4f * std::sin(18.849556f * 1.4f * u));
    // The hiss drops to 30 percent of its level while the station is tuned in.
    stat[i] *= (1.0f - 0.7f * tuned(u)) * 0.35f;
    stat[i] += whistle[i];
  }
  mix(stat, music, 0.8f);
  synth::filt(stat, kHighPass, 300.0f, 0.7f);
  synth::filt(stat, kLowPass, 3800.0f, 0.7f);
  return {std::move(stat)};
}

Channels electric_spark() {
  constexpr std::size_t n = 33600;
  // Start and length in samples. The inner loop has no bounds check, so each window must end
  // within n; the latest ends at 22010 of 33600. Sparks in overlapping windows add up.
  const std::pair<std::size_t, std::size_t> windows[] = {{16396, 2700}, {11929, 2526}, {1904, 5704},
                                                         {12692, 1668}, {17119, 4891}, {10803, 5376}};
  std::vector<float> hum(n);
  Osc osc{0.0, 0.9f};
  for (std::size_t i = 0; i < n; ++i) hum[i] = osc.next(100.0f) * 0.25f * std::exp(-6.907755f * time_of(i) / 0.7f);
  synth::filt(hum, kHighPass, 600.0f, kButterworthQ);
  Channels out;
  // Each seed makes one channel: the bursts coincide while the single sparks differ, which sounds
  // wide. The hum is the same on both sides.
  for (std::uint32_t seed : {4210u, 4211u}) {
    Rng rng(seed);
    std::vector<float> x(n, 0.0f);
    for (const auto& [start, len] : windows) {
      for (std::size_t i = start; i < start + len; ++i) {
        if (rng.unit() < 0.08f) {
          // Drawn in its own statement, because C++ does not fix which operand of a product is
          // evaluated first.
          const float b = rng.bipolar();
          x[i] += b * (0.3f + 0.7f * rng.unit());
        }
      }
    }
    synth::filt(x, kBandPass, 4500.0f, 0.8f);
    mix(x, hum, 1.0f);
    out.push_back(std::move(x));
  }
  return out;
}

Channels ray_gun() {
  constexpr std::size_t n = 26400;
  double a = 0.5496586561203003, b = 0.43261438608169556;
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float t = time_of(i);
    const float p = t / 0.55f;
    // Sweeps from 2200 down to 350 Hz with a 30 Hz wobble that fades out. The modulator runs at
    // 1.5 times this pitch, and its depth shrinks from 2 to 0, so the tone ends as a nearly plain
    // sine.
    const float f = 2200.0f * std::pow(0.1590909f, std::min(p, 1.0f)) * (1.0f + 0.12f * (1.0f - p) * std::sin(188.49556f * t));
    const float carrier = static_cast<float>(2.0 * std::numbers::pi * a);
    const float mod = static_cast<float>(std::sin(2.0 * std::numbers::pi * b));
    x[i] = std::pow(1.0f - p, 1.2f) * smoothstep(std::min(t / 0.001f, 1.0f)) *
           std::sin(carrier + 2.0f * (1.0f - p) * mod);
    a = hits_frac(a + std::clamp(static_cast<double>(f) / 48000.0, 0.0, 0.49));
    b = hits_frac(b + std::clamp(static_cast<double>(1.5f * f) / 48000.0, 0.0, 0.49));
  }
  return {std::move(x)};
}

std::vector<library::Spec> zaps() {
  const std::vector<std::string_view> laser_genres = {"edm", "dubstep", "dnb", "future-bass", "trap", "techno",
                                                      "synthwave"};
  std::vector<library::Spec> out;
  out.push_back(hits_zap("fx/zap/laser-down.wav", "Laser Down", {"bright", "retro", "short"}, laser_genres, -2.0f,
                         [] { return echo(laser(4201, 3200, 160, 0.28f, 0), 3, 0.09f, 0.45f); }));
  out.push_back(hits_zap("fx/zap/laser-down-wide.wav", "Wide Laser Down", {"wide", "big", "aggressive"}, laser_genres,
                         -2.0f, [] { return echo(laser(4202, 1600, 220, 0.45f, 0.08f), 4, 0.14f, 0.5f); }));
  out.push_back(hits_zap("fx/zap/laser-up.wav", "Laser Up", {"bright", "short", "retro"}, laser_genres, -2.0f,
                         [] { return Channels{laser(4203, 180, 4200, 0.3f, 0)}; }));
  out.push_back(hits_zap("fx/zap/blip.wav", "Blip", {"short", "small", "clean", "bright"},
                         {"house", "tech-house", "techno", "pop", "future-bass", "synthwave"}, -3.0f,
                         [] { return Channels{blip(1600, 0.07f)}; }));
  out.push_back(hits_zap("fx/zap/double-blip.wav", "Double Blip", {"short", "small", "clean"},
                         {"house", "tech-house", "techno", "pop", "synthwave"}, -3.0f, [] {
                           std::vector<float> a = blip(1200, 0.06f);
                           // Starts 75 ms in, which leaves 15 ms of silence after the first 60 ms
                           // blip.
                           synth::add(a, blip(1800, 0.06f), 3600, 0.9f);
                           return Channels{std::move(a)};
                         }));
  out.push_back(hits_zap("fx/zap/glitch-burst.wav", "Glitch Burst", {"dirty", "gritty", "wide", "modern"},
                         {"dubstep", "dnb", "techno", "future-bass", "edm", "drill"}, -3.0f, glitch_burst));
  library::Spec stab = hits_zap("fx/zap/bitcrush-stab.wav", "Bitcrush Stab", {"lofi", "dirty", "retro", "gritty"},
                                {"dubstep", "phonk", "dnb", "trap", "techno"}, -3.0f, bitcrush_stab);
  // The lowest note of the stab's chord.
  stab.root = 60;
  out.push_back(std::move(stab));
  out.push_back(hits_zap("fx/zap/radio-tune.wav", "Radio Tune", {"lofi", "vintage", "retro", "dirty"},
                         {"lofi", "boom-bap", "phonk", "synthwave", "rnb"}, -4.0f, radio_tune));
  out.push_back(hits_zap("fx/zap/electric-spark.wav", "Electric Spark", {"gritty", "bright", "aggressive"},
                         {"dubstep", "techno", "dnb", "drill"}, -3.0f, electric_spark));
  out.push_back(hits_zap("fx/zap/ray-gun.wav", "Ray Gun", {"retro", "bright", "short"},
                         {"synthwave", "dubstep", "edm", "future-bass"}, -2.0f, ray_gun));
  return out;
}

}  // namespace dsp::factory::hits
