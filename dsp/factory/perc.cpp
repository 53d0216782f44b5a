/*
 * Synthesises percussion sample by sample: three parameterised sources for struck modes, snaps and
 * shakers, and five fixed recipes that take no arguments. Most sounds multiply an oscillator or
 * filtered noise by exponential envelopes, then some are normalised, driven and filtered as a
 * whole. Each call makes its own generator and filter states, so calls share nothing and may run
 * on several threads. Random numbers come from fixed or passed seeds, which makes the order and
 * number of draws part of the sound: one extra draw changes all noise after it.
 */
#include "dsp/factory/perc.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include "dsp/blocks/filters.h"
#include "dsp/factory/hits.h"
#include "dsp/factory/synth.h"

namespace dsp::factory::perc {

namespace {

using blocks::filters::Svf;
using blocks::filters::SvfMode;

// Keeps the cutoff within 10 to 21600 Hz, the upper end being 0.45 of the sample rate and so below
// the Nyquist limit.
Svf perc_section(SvfMode mode, float cutoff, double q) {
  return Svf::design(mode, std::clamp(cutoff, 10.0f, 21600.0f), q, 0.0, 48000.0);
}

float perc_step(Svf& s, float x) { return static_cast<float>(s.step(static_cast<double>(x))); }

double perc_frac(double v) { return v - std::floor(v); }

}  // namespace

std::vector<float> modal_hit(const std::vector<HitMode>& modes, std::uint32_t seed, float level, float cutoff,
                             float length_ms) {
  const std::size_t n = samples(length_ms / 1000.0f);
  std::vector<Partial> partials;
  // Decays arrive in milliseconds but a partial takes seconds.
  for (const HitMode& m : modes) partials.push_back({m.freq, m.amp, m.decay_ms / 1000.0f, 0.0f});
  std::vector<float> out = synth::modes(partials, n);
  Rng rng(seed);
  Svf band = perc_section(SvfMode::BandPass, cutoff, 1.2);
  for (std::size_t i = 0; i < n; ++i) {
    const float t = hits::time_of(i);
    // The click falls by a factor of e every 0.6 ms, about 29 samples, so it colours only the
    // attack and the modes carry the rest.
    out[i] += level * std::exp(-1000.0f * t / 0.6f) * perc_step(band, rng.bipolar()) * 2.0f;
  }
  return out;
}

std::vector<float> snap(std::uint32_t seed, float cutoff, float decay_ms) {
  const std::size_t n = samples(decay_ms / 1000.0f + 0.01f);
  Rng rng(seed);
  Svf body = perc_section(SvfMode::BandPass, 900.0f, 1.0);
  Svf air = perc_section(SvfMode::HighPass, 5000.0f, 0.7);
  Svf tuned = perc_section(SvfMode::BandPass, cutoff, 1.6);
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float ms = 1000.0f * hits::time_of(i);
    // One draw feeds all three filters, so the layers stay correlated. Their envelopes differ: a 9
    // ms time constant for the body, 0.5 ms for the air, and for the tuned layer a 0.3 ms rise
    // with a fall of 60 dB over decay_ms, since exp(-6.907755) is 0.001.
    const float x = rng.bipolar();
    out[i] = 0.6f * std::exp(-ms / 9.0f) * perc_step(body, x) + 0.8f * std::exp(-2.0f * ms) * perc_step(air, x) +
             2.0f * std::exp(-6.907755f * ms / std::max(decay_ms, 1e-6f)) * std::min(ms / 0.3f, 1.0f) *
                 perc_step(tuned, x);
  }
  return out;
}

std::vector<float> shaker(const ShakerParams& p) {
  // Attack 6 ms and decay 60 ms give 6 + 66 + 5 = 77 ms, or 3696 samples; the extra tenth of the
  // decay lets the envelope pass -60 dB.
  const std::size_t n = samples((p.attack_ms + 1.1f * p.decay_ms) / 1000.0f + 0.005f);
  Rng rng(p.seed);
  float energy = 0.0f;
  Svf high = perc_section(SvfMode::HighPass, p.high_hz, 0.7);
  Svf band = perc_section(SvfMode::BandPass, p.band_hz, p.band_q);
  Svf low = perc_section(SvfMode::LowPass, p.low_hz, 0.7);
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float ms = 1000.0f * hits::time_of(i);
    // A chance of 0.02976 per sample is about 1429 collisions a second, one every 34 samples. The
    // second draw happens only on a collision, so the number of draws per sample varies.
    if (rng.unit() < 0.029761907f) energy += 0.6f + 0.4f * rng.unit();
    float env;
    // With a zero attack this branch is not entered, so nothing is divided by zero.
    if (ms < p.attack_ms) {
      const float a = ms / p.attack_ms;
      env = a * a;
    } else {
      env = std::exp(-6.907755f * (ms - p.attack_ms) / std::max(p.decay_ms, 1e-6f));
    }
    float y = perc_step(high, rng.bipolar());
    y = perc_step(band, y);
    y = perc_step(low, y);
    // The energy shrinks by a factor of e in about 29 samples and is capped at 1.8 when collisions
    // crowd together. At grain 0.5 the gain below then lies between 0.5 and 0.5 + 0.9 = 1.4.
    energy = std::min(energy * 0.96587366f, 1.8f);
    out[i] = env * y * ((1.0f - p.grain) + p.grain * energy);
  }
  return out;
}

std::vector<Jingle> jingle_table() {
  Rng rng(831);
  std::vector<Jingle> table(10);
  for (Jingle& j : table) {
    // An even draw on a logarithmic scale: 0 gives 4500 Hz, 0.5 about 7036 Hz. Each jingle takes
    // three draws, thirty in all, and the tambourine skips exactly that many.
    j.freq = 4500.0f * std::pow(11000.0f / 4500.0f, rng.unit());
    j.amp = 0.5f + 0.5f * rng.unit();
    j.decay = 0.104f + 0.156f * rng.unit();
  }
  return table;
}

Channels tambourine() {
  constexpr std::size_t n = 14880;
  Rng rng(831);
  for (int i = 0; i < 30; ++i) rng.unit();  // the jingle table's draws
  const std::vector<Jingle> table = jingle_table();
  std::vector<float> out(n, 0.0f);
  const float times[] = {0, 5, 11, 19};
  const float gains[] = {1, 0.55f, 0.35f, 0.2f};
  for (int h = 0; h < 4; ++h) {
    // The first strike has no jitter and takes no draw for it, so the sound starts at sample 0.
    const float jitter = h > 0 ? 1.2f * rng.bipolar() : 0.0f;
    std::vector<Partial> partials;
    for (const Jingle& j : table) {
      const float freq = j.freq * (1.0f + 0.004f * rng.bipolar());
      partials.push_back({freq, j.amp, j.decay, rng.unit()});
    }
    const std::size_t offset = samples((times[h] + jitter) / 1000.0f);
    // The test keeps the unsigned subtraction from wrapping if a strike were to start past the
    // end.
    std::vector<float> strike = synth::modes(partials, offset > n ? 0 : n - offset);
    // A 14-sample ramp from zero avoids a click, as random phases can start a partial away from
    // zero.
    for (std::size_t q = 0; q < std::min<std::size_t>(strike.size(), 14); ++q) {
      strike[q] *= static_cast<float>(q) / 14.0f;
    }
    synth::add(out, strike, offset, gains[h]);
  }
  out.resize(n);
  // Levelled before the noise goes in, so 0.6 is a level relative to the jingles.
  hits::normalise(out, 1.0f);
  Svf shimmer = perc_section(SvfMode::HighPass, 6000.0f, 0.7);
  for (std::size_t i = 0; i < n; ++i) {
    const float ms = 1000.0f * hits::time_of(i);
    out[i] += 0.6f * std::exp(-ms / 18.0f) * std::min(ms / 0.3f, 1.0f) * perc_step(shimmer, rng.bipolar());
  }
  synth::filt(out, hits::kHighPass, 2000.0f, hits::kButterworthQ);
  return {std::move(out)};
}

Channels phonk_cowbell() {
  constexpr std::size_t n = 45600;
  double pa = 0.0, pb = 0.25;
  // C5 and the G a fifth above; the second oscillator starts a quarter cycle ahead.
  const double ia = 523.2511 / 48000.0, ib = 783.99085 / 48000.0;
  Svf band = perc_section(SvfMode::BandPass, 1700.0f, 0.8);
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float ms = 1000.0f * hits::time_of(i);
    const float x =
        0.55f * static_cast<float>(hits::square(pa, ia)) + 0.45f * static_cast<float>(hits::square(pb, ib));
    pa = perc_frac(pa + ia);
    pb = perc_frac(pb + ib);
    // Half the level dies within a 14 ms time constant as the strike, the other half rings down 60
    // dB over 900 ms.
    out[i] = perc_step(band, x) * (0.5f * std::exp(-ms / 14.0f) + 0.5f * std::exp(-6.907755f * ms / 900.0f)) *
             std::min(ms / 0.3f, 1.0f);
  }
  hits::normalise(out, 1.0f);
  hits::drive(out, 5.0f, 0.12f);
  synth::filt(out, hits::kLowPass, 7000.0f, hits::kButterworthQ);
  synth::filt(out, hits::kHighPass, 200.0f, hits::kButterworthQ);
  return {std::move(out)};
}

Channels log_drum() {
  constexpr std::size_t n = 33600;
  double phi = 0.0;
  Rng rng(840);
  Svf knock = perc_section(SvfMode::BandPass, 1200.0f, 1.2);
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float ms = 1000.0f * hits::time_of(i);
    const float a = static_cast<float>(2.0 * std::numbers::pi * phi);
    float tone = std::sin(a) + 0.35f * std::sin(2.0f * a) * std::exp(-ms / 80.0f) +
                 0.12f * std::sin(3.0f * a) * std::exp(-ms / 50.0f);
    // Held for 20 ms, then down 60 dB over 560 ms; the factor is 1 at 20 ms, so the join has no
    // step.
    if (ms >= 20.0f) tone *= std::exp(-6.907755f * (ms - 20.0f) / 560.0f);
    // The pitch starts at 1.35 × 130.81 ≈ 176.6 Hz and settles on C3 with a 12 ms time constant.
    const float f = 130.81277f * (1.0f + 0.35f * std::exp(-ms / 12.0f));
    phi = perc_frac(phi + std::min(0.49, static_cast<double>(f) / 48000.0));
    out[i] = tone + 0.5f * perc_step(knock, rng.bipolar()) * std::exp(-ms / 4.0f);
  }
  hits::swept(out, hits::kLowPass, 2.5f,
              [](std::size_t i) { return 380.0f + 2600.0f * std::exp(-1000.0f * hits::time_of(i) / 60.0f); });
  hits::normalise(out, 1.0f);
  hits::drive(out, 2.5f, 0.0f);
  return {std::move(out)};
}

Channels guiro() {
  constexpr std::size_t n = 9600;
  Rng rng(845);
  std::vector<float> x(n, 0.0f);
  for (int r = 0; r < 18; ++r) {
    const float rf = static_cast<float>(r);
    const float amp = std::min(rf / 4.0f, 1.0f) * (1.0f - 0.6f * rf / 18.0f) * (0.8f + 0.2f * rng.unit());
    // The gaps narrow as the scrape speeds up: stroke 1 starts at sample 332, strokes 16 and 17 at
    // 4344 and 4547. Stroke 0 has zero amplitude but still uses up its draws.
    const std::size_t start = round_count(rf * 0.007f * (1.0f - 0.012f * rf) * 48000.0f);
    for (std::size_t m = 0; m < 58; ++m) {
      const std::size_t j = start + m;
      if (j < n) x[j] += std::exp(-static_cast<float>(m) / 19.2f) * amp * rng.bipolar();
    }
  }
  synth::filt(x, hits::kBandPass, 2600.0f, 1.4f);
  synth::filt(x, hits::kHighPass, 900.0f, hits::kButterworthQ);
  return {std::move(x)};
}

Channels water_drop() {
  constexpr std::size_t n = 5760;
  double phi = 0.0;
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float t = hits::time_of(i);
    // Climbs two octaves in 25 ms, 600 to 2400 Hz, passing 1200 Hz at 12.5 ms, then stays there.
    const float f = 600.0f * std::pow(2.0f, 2.0f * std::min(t / 0.025f, 1.0f));
    x[i] = std::min(t / 0.0008f, 1.0f) * std::exp(-t / 0.03f) * static_cast<float>(std::sin(2.0 * std::numbers::pi * phi));
    phi = perc_frac(phi + std::min(0.49, static_cast<double>(f) / 48000.0));
  }
  return {std::move(x)};
}

}  // namespace dsp::factory::perc
