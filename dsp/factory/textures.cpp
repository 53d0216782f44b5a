/*
 * Generates looping background noises from seeded random numbers and lists them as library
 * entries. Each generator renders its loop length plus a seam, filters and levels that whole
 * stretch, and only then folds the extra end into the start so the loop closes. Slow sine
 * modulators and small noise filters with their own state shape the sound. The order of random
 * draws is part of each result, as the modulators, noise and drops in one channel often share one
 * generator. Stereo textures run once per side with different seeds, so the sides are unrelated.
 */
#include "dsp/factory/textures.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include "dsp/blocks/filters.h"
#include "dsp/factory/hits.h"
#include "dsp/factory/library.h"

namespace dsp::factory::textures {

namespace {

using blocks::filters::Svf;
using blocks::filters::SvfMode;

// Sixteen beats at 128 bpm and 48 kHz, with 22500 samples to a beat. The bar counts given in the
// entries must match these lengths.
constexpr std::size_t kFourBars = 360000;
constexpr std::size_t kOneBar = 90000;

// Phase is in turns and rate in cycles per second. The value depends on t alone, so it can be read
// at any time in any order.
float textures_wave(const Wave& w, float t) { return std::sin(2.0f * kPi * (w.phase + w.rate * t)); }

// The gust filters of the wind: two band-pass sections redesigned every 16
// samples, driven by one pink input.
struct TexturesGust {
  Svf a, b;
  void tune(float centre, float ratio, double qa, double qb) {
    a.set(SvfMode::BandPass, static_cast<double>(ratio * centre), qa, 0.0, 48000.0);
    b.set(SvfMode::BandPass, static_cast<double>(centre), qb, 0.0, 48000.0);
  }
};

}  // namespace

// Three leaky sums with long, medium and short memory plus a little direct input approximate a
// fall of 3 dB per octave. The sums carry over from sample to sample, so each noise stream needs
// its own object.
float Pink::next(float x) {
  p0 = 0.99765f * p0 + 0.0990460f * x;
  p1 = 0.96300f * p1 + 0.2965164f * x;
  p2 = 0.57000f * p2 + 1.0526913f * x;
  return (p0 + p1 + p2 + 0.1848f * x) * 0.22f;
}

float Walk::next(float x) {
  // The leak draws the value back towards zero, while the clamp limits what it can build up: a
  // steady input of 0.1 would settle at 0.06 * 0.1 / 0.004 = 1.5 and is held at 1.
  b = std::clamp(0.996f * b + 0.06f * x, -1.0f, 1.0f);
  return b;
}

float Modulator::at(float t) const {
  // Dividing by three keeps the sum of the sines within -1 to 1, which the depth factors of the
  // callers rely on.
  return (textures_wave(w[0], t) + textures_wave(w[1], t) + textures_wave(w[2], t)) / 3.0f;
}

Modulator drawn_modulator(Rng& rng, float base, float span) {
  Modulator m{};
  for (Wave& w : m.w) {
    // Six draws in all, phase before rate for each wave. Rates lie from base up to base + span.
    w.phase = rng.unit();
    w.rate = base + span * rng.unit();
  }
  return m;
}

Rng raw_rng(std::uint32_t state) {
  Rng r(1);
  // Replaces the state that the constructor derived from its seed. The value must not be zero,
  // because xorshift would then stay at zero.
  r.state = state;
  return r;
}

// Makes the loop close by fading the part after the loop end into its beginning. Input is cut or
// padded to bars_len + kSeam first, and bars_len must be at least kSeam.
void loop_seam(std::vector<float>& x, std::size_t bars_len) {
  x.resize(bars_len + kSeam, 0.0f);
  for (std::size_t i = 0; i < kSeam; ++i) {
    const float theta = (static_cast<float>(i) / 24000.0f) * (kPi / 2.0f);
    // At i = 0 the result is x[bars_len], the sample that followed the last one kept, so the wrap
    // has no jump. The squares of sine and cosine sum to 1, which keeps unrelated noise at an even
    // level; at 12000 both are about 0.707.
    x[i] = std::sin(theta) * x[i] + std::cos(theta) * x[bars_len + i];
  }
  x.resize(bars_len);
}

std::vector<float> crackle(std::size_t n, std::uint32_t seed) {
  // The product wraps at 32 bits and the final OR keeps the state from being zero.
  Rng rng = raw_rng((seed * 0x9E3779B9u) | 1u);
  std::vector<float> c(n, 0.0f), p(n, 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    // The chance per sample gives about 38 clicks a second; the pops below come about 2.5 times a
    // second.
    if (rng.unit() < 0.0007916667f) {
      const float a = rng.unit();
      const float b = rng.unit();
      const float a2 = a * a;
      // The fifth power keeps most clicks faint: a = 0.5 gives about 0.109, while only values near
      // 1 approach full level.
      c[i] += (b < 0.5f ? 1.0f : -1.0f) * (a2 * a2 * a * 0.92f + 0.08f);
    }
    if (rng.unit() < 5.2083335e-5f) {
      const float m = rng.unit();
      const float w = rng.unit();
      // Pops last 2 to 6 ms, 96 to 288 samples. The bound below cuts one that starts near the end
      // of the buffer.
      const std::size_t len = round_count((w * 0.0039999997f + 0.002f) * 48000.0f);
      const float g = m * 0.5f + 0.5f;
      const float tau = static_cast<float>(len) * 0.3f;
      const std::size_t end = std::min(n - i, len);
      for (std::size_t k = 0; k < end; ++k) p[i + k] += std::exp(-static_cast<float>(k) / tau) * g * rng.bipolar();
    }
  }
  hp(c, 700.0f);
  lp(c, 7000.0f);
  lp(p, 2500.0f);
  hp(p, 150.0f);
  for (std::size_t i = 0; i < n; ++i) c[i] += 0.5f * p[i];
  return c;
}

// Scatters short decaying sines, each with a random pitch, length and level, and adds them so they
// may overlap. It continues the caller's generator, so earlier draws decide where the drops fall.
std::vector<float> rain_drops(Rng& rng, std::size_t n, const RainDrops& p) {
  std::vector<float> x(n, 0.0f);
  for (std::size_t k = 0; k < n; ++k) {
    if (rng.unit() < p.rate) {
      const float q = rng.unit();
      const float o = rng.unit();
      const float w = rng.unit();
      // The exponent spreads pitches evenly by interval: with f0 1500 and ratio 4, q = 0.5 gives
      // 3000 Hz.
      const float f = p.f0 * std::pow(p.ratio, std::min(q, 1.0f));
      const float d = o * p.span + p.dmin;
      // Five decay times, so the sine has fallen to about 0.7% when it is cut off.
      const float period = 5.0f * d;
      const std::size_t len = round_count(period * 48000.0f);
      const float level = w * w * w * p.amp + (1.0f - p.amp);
      const std::size_t end = std::min(n - k, len);
      double phi = 0.0;
      for (std::size_t l = 0; l < end; ++l) {
        const float tl = static_cast<float>(l) / 48000.0f;
        const float s = static_cast<float>(std::sin(2.0 * std::numbers::pi * phi));
        x[k + l] += std::min(static_cast<float>(l) / p.ramp, 1.0f) * level * s * std::exp(-tl / d);
        // The pitch glides from f to f * (1 + chirp) over the drop. The phase is summed step by
        // step since f * t would be wrong for a changing pitch, and the clamp holds each step
        // below half a cycle.
        const float inc = f * (tl * p.chirp / period + 1.0f) / 48000.0f;
        phi += std::clamp(static_cast<double>(inc), 0.0, 0.49);
        phi -= std::floor(phi);
      }
    }
    // With ticks off no number is drawn here, so the switch also changes the drops that follow.
    if (p.ticks && rng.unit() < 0.001875f) {
      const float a = rng.unit();
      const float b = rng.unit();
      x[k] += (b < 0.5f ? 1.0f : -1.0f) * (a * 0.3f + 0.05f);
    }
  }
  return x;
}

void lp(std::vector<float>& x, float hz, float q) { synth::filt(x, hits::kLowPass, hz, q); }
void hp(std::vector<float>& x, float hz, float q) { synth::filt(x, hits::kHighPass, hz, q); }

Channels vinyl() {
  const std::size_t n = kFourBars + kSeam;
  std::vector<float> x = crackle(n, 1201);
  // A second, differently seeded layer under the first makes the pattern denser.
  hits::mix(x, crackle(n, 1210), 0.3f);
  Rng rng(1220);
  Pink pink;
  std::vector<float> hiss(n);
  for (float& v : hiss) v = pink.next(rng.bipolar());
  hp(hiss, 400.0f);
  lp(hiss, 5000.0f);
  hits::mix(x, hiss, 0.05f);
  loop_seam(x, kFourBars);
  return {std::move(x)};
}

Channels tape_hiss() {
  Channels out;
  for (std::uint32_t c = 0; c < 2; ++c) {
    Rng rng(1301 + c);
    const Modulator m = drawn_modulator(rng, 0.3f, 0.90000004f);
    Pink pink;
    std::vector<float> y(kFourBars + kSeam);
    for (std::size_t i = 0; i < y.size(); ++i) {
      // White and pink noise take separate draws, so the two parts are independent.
      const float w = rng.bipolar();
      const float pk = pink.next(rng.bipolar());
      y[i] = (m.at(hits::time_of(i)) * 0.05f + 1.0f) * (0.6f * w + 0.8f * pk);
    }
    hp(y, 1200.0f);
    hits::shelf(y, 6, 7000.0f, 0.7f, 3.0f);
    lp(y, 15000.0f);
    loop_seam(y, kFourBars);
    out.push_back(std::move(y));
  }
  return out;
}

Channels rain() {
  const RainDrops drops{0.0054166666f, 1500.0f, 4.3333335f, 0.005f, 0.002f, 0.85f, 12.0f, 0.3f, true};
  Channels out;
  for (std::uint32_t c = 0; c < 2; ++c) {
    Rng rng(1401 + 17 * c);
    const Modulator m = drawn_modulator(rng, 0.05f, 0.15f);
    const std::size_t n = kFourBars + kSeam;
    Pink pink;
    std::vector<float> bed(n);
    for (std::size_t i = 0; i < n; ++i) bed[i] = pink.next(rng.bipolar()) * (m.at(hits::time_of(i)) * 0.15f + 1.0f);
    lp(bed, 4500.0f);
    hp(bed, 250.0f);
    // Uses the same generator after the bed is drawn, so a change to the bed's draws moves every
    // drop.
    std::vector<float> d = rain_drops(rng, n, drops);
    hp(d, 900.0f);
    for (std::size_t i = 0; i < n; ++i) bed[i] = 0.35f * bed[i] + 0.9f * d[i];
    loop_seam(bed, kFourBars);
    out.push_back(std::move(bed));
  }
  return out;
}

Channels wind() {
  // These two are fixed and shared by both sides, so the wind moves as one while each side's drawn
  // modulator adds its own drift.
  const Modulator slow{{{0.7337978f, 0.08024931f}, {0.7615592f, 0.05158291f}, {0.48832035f, 0.17043792f}}};
  const Modulator gust{{{0.57501113f, 0.06175486f}, {0.8563709f, 0.07866097f}, {0.31520814f, 0.09810022f}}};
  Channels out;
  for (std::uint32_t c = 0; c < 2; ++c) {
    Rng rng(1510 + c);
    const Modulator drawn = drawn_modulator(rng, 0.1f, 0.20000002f);
    const std::size_t n = kFourBars + kSeam;
    Pink pink;
    std::vector<float> y(n);
    for (float& v : y) v = pink.next(rng.bipolar());
    TexturesGust f;
    for (std::size_t i = 0; i < n; ++i) {
      const float t = hits::time_of(i);
      // The first pass tunes the filters before they are used. With m between -1 and 1 the centre
      // moves from about 184 to 1471 Hz, and the second band follows at 2.3 times that.
      if (i % 16 == 0) {
        const float m = 0.7f * drawn.at(t) + 0.3f * slow.at(t);
        f.tune(520.0f * std::pow(2.0f, 1.5f * m), 2.3f, 8.0, 3.0);
      }
      // The right side reads the gusts 0.15 s ahead, so each one arrives there first. The clamp
      // flattens the strongest and weakest moments, and the level below runs from 0.3 to 1.
      const float h = std::clamp(gust.at(t + 0.15f * static_cast<float>(c)) * 0.6f + 0.5f, 0.0f, 1.0f);
      const double x = y[i];
      const float a = static_cast<float>(f.a.step(x));
      const float b = static_cast<float>(f.b.step(x));
      y[i] = (smoothstep(h) * 0.7f + 0.3f) * (0.25f * a + b);
    }
    hp(y, 60.0f);
    loop_seam(y, kFourBars);
    out.push_back(std::move(y));
  }
  return out;
}

Channels room_tone() {
  Rng rng(1601);
  const std::size_t n = kFourBars + kSeam;
  Walk walk;
  Pink pink;
  std::vector<float> x(n);
  for (float& v : x) {
    // Drawn in its own statement so that the walk takes its number before the pink noise does.
    const float b = walk.next(rng.bipolar());
    v = b + 0.5f * pink.next(rng.bipolar());
  }
  lp(x, 1200.0f);
  hp(x, 45.0f);
  std::vector<float> air(n);
  for (float& v : air) v = rng.bipolar();
  hp(air, 6000.0f);
  hits::mix(x, air, 0.02f);
  loop_seam(x, kFourBars);
  return {std::move(x)};
}

Channels white_noise() {
  Channels out;
  for (std::uint32_t c = 0; c < 2; ++c) {
    Rng rng(1711 + c);
    std::vector<float> x(kOneBar + kSeam);
    for (float& v : x) v = rng.bipolar();
    hp(x, 20.0f);
    lp(x, 18000.0f);
    loop_seam(x, kOneBar);
    out.push_back(std::move(x));
  }
  return out;
}

// Fills in the fields these textures share on top of the common entry. The generator is handed on
// as a plain function pointer, so it must take no arguments and capture nothing.
library::Spec entry(std::string_view path, std::string_view name, std::string_view kind,
                             std::uint32_t bars, float peak_db, std::vector<std::string_view> tags,
                             std::vector<std::string_view> genres, Channels (*generator)()) {
  library::Spec s = library::spec(path, name, kind, std::move(tags), std::move(genres), generator);
  s.raw = true;
  s.bars = bars;
  s.peak_db = peak_db;
  return s;
}


std::vector<library::Spec> specs() {
  std::vector<library::Spec> out;
  out.push_back(entry("textures/vinyl-crackle.wav", "Vinyl Crackle", "texture", 4, -6.0f,
                               {"lofi", "vintage", "dirty", "warm"}, {"lofi", "boom-bap", "rnb", "phonk"}, vinyl));
  out.push_back(entry("textures/tape-hiss.wav", "Tape Hiss", "texture", 4, -12.0f,
                               {"lofi", "vintage", "airy", "soft"}, {"lofi", "boom-bap", "rnb", "synthwave"},
                               tape_hiss));
  out.push_back(entry("textures/rain.wav", "Rain Texture", "texture", 4, -8.0f,
                               {"organic", "soft", "wide", "dreamy"}, {"lofi", "rnb", "deep-house", "future-bass"},
                               rain));
  out.push_back(entry("textures/wind.wav", "Wind", "noise", 4, -6.0f, {"airy", "dark", "wide", "evolving"},
                               {"techno", "deep-house", "dubstep", "lofi", "synthwave"}, wind));
  out.push_back(entry("textures/room-tone.wav", "Room Tone", "texture", 4, -14.0f,
                               {"soft", "warm", "organic", "small"}, {"lofi", "rnb", "boom-bap"}, room_tone));
  // The one entry of a single bar, matching the shorter render, and the one with no genres.
  out.push_back(entry("textures/white-noise-1bar.wav", "White Noise Loop", "noise", 1, -9.0f,
                               {"bright", "wide", "airy"}, {}, white_noise));
  return out;
}

}  // namespace dsp::factory::textures
