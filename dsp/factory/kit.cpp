/*
 * Renders mono notes sample by sample and reshapes channel sets. pluck and voice run phase
 * accumulators with band-limited edges into state-variable filters; moving cutoffs are refreshed
 * only every 16 or 32 samples, while levels move on every sample. sung renders nothing itself: it
 * packs pitch, envelope and fixed formants into a VoiceParams whose callables voice then calls.
 * reverse_swell passes both its wet and dry parts through to_stereo before mixing them.
 */
#include "dsp/factory/kit.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "dsp/blocks/filters.h"

namespace dsp::factory::kit {

namespace {

using blocks::filters::Svf;
using blocks::filters::SvfMode;

float kit_sine_turns(float turns) { return std::sin(2.0f * kPi * turns); }

}  // namespace

std::vector<float> pluck(std::uint32_t seed, float note, float length, float decay, float brightness) {
  const float hz = 440.0f * std::pow(2.0f, (note - 69.0f) / 12.0f);
  const std::size_t n = samples(length);
  Rng rng(seed);
  float pa = rng.unit();
  float pb = rng.unit();
  // Increments are in cycles per sample, one oscillator 0.3 % sharp and the other 0.3 % flat. The
  // 0.49 cap keeps very high notes under half a cycle per sample, and the 1e-9 floor below keeps
  // the blep width above zero.
  const float ia = std::min(hz * 1.003f / kRate, 0.49f);
  const float ib = std::min(hz * 0.997f / kRate, 0.49f);
  const float da = std::clamp(ia, 1e-9f, 0.5f);
  const float db = std::clamp(ib, 1e-9f, 0.5f);
  const float te = std::max(decay * 0.6f, 1e-6f);
  const float ta = std::max(decay, 1e-6f);
  Svf filter;
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float t = static_cast<float>(i) / kRate;
    if (i % 16 == 0) {
      // 0.001^(t / te) falls 60 dB in te seconds, and te is 0.6 of the decay, so the tone darkens
      // before the level has faded. Note 69 at brightness 0.5 starts at 440 × 16.5 = 7260 Hz and
      // heads for 660 Hz.
      const float fc = std::min(hz * (brightness * 30.0f * std::pow(0.001f, t / te) + 1.5f), 18000.0f);
      filter.set(SvfMode::LowPass, fc, 1.2, 0.0, 48000.0);
    }
    const float saw = (2.0f * pa - 1.0f) - blep(pa, da);
    // The square rises at phase 0 and falls at 0.5, so it takes two corrections of opposite sign,
    // the second half a cycle on.
    const float square = (pb < 0.5f ? 1.0f : -1.0f) + blep(pb, db) - blep(frac(pb + 0.5f), db);
    const float mix = 0.6f * saw + 0.4f * square;
    const float filtered = static_cast<float>(filter.nodes(mix).lp);
    out[i] = smoothstep(std::min(t / 0.002f, 1.0f)) * std::pow(0.001f, t / ta) * filtered;
    pa = frac(pa + ia);
    pb = frac(pb + ib);
  }
  return out;
}

// With n above 0 all four callables must be set, as calling an empty std::function throws. The
// order of the random draws is part of the sound: moving one changes what a seed renders.
std::vector<float> voice(const VoiceParams& v, std::size_t n) {
  Rng rng(v.seed);
  float p = rng.unit();
  const float phi_v = rng.unit();
  float phi[3], rate[3];
  for (int k = 0; k < 3; ++k) {
    phi[k] = rng.unit();
    rate[k] = rng.unit() * 0.7f + 0.2f;
  }
  Svf glottal = Svf::design(SvfMode::LowPass, 5200.0, 0.6, 0.0, 48000.0);
  Svf aspiration = Svf::design(SvfMode::HighPass, 900.0, 0.7, 0.0, 48000.0);
  std::array<Svf, 5> formant{};
  float jitter = 0.0f, shimmer = 1.0f;
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float t = static_cast<float>(i) / kRate;
    if (i % 32 == 0) {
      const Formants f = v.formants(t);
      for (std::size_t k = 0; k < 5; ++k) {
        // Q is centre over bandwidth, so 500 Hz with a 50 Hz bandwidth gives 10. The 20 Hz floor
        // avoids a division by zero.
        formant[k].set(SvfMode::LowPass, std::min(f.freq[k], 21600.0f), f.freq[k] / std::max(f.bw[k], 20.0f), 0.0,
                       48000.0);
      }
    }
    const float ramp = smoothstep(std::min(t / std::max(v.vibrato_onset, 0.001f), 1.0f));
    const float vibrato = kit_sine_turns(phi_v + v.vibrato_rate * t) * v.vibrato_depth * ramp;
    const float drift = (kit_sine_turns(phi[0] + rate[0] * t) + kit_sine_turns(phi[1] + rate[1] * t) +
                         kit_sine_turns(phi[2] + rate[2] * t)) /
                        3.0f * 0.04f;
    const float inc =
        std::clamp((1.0f + jitter) * std::pow(2.0f, (vibrato + drift) / 12.0f) * v.pitch(t) / kRate, 0.0f, 0.49f);
    // The cycle ends on this sample, so jitter and shimmer are redrawn once per period. Shimmer
    // applies at once, jitter from the next sample because inc is already fixed.
    if (p + inc >= 1.0f) {
      jitter = rng.unit() * 0.008f - 0.004f;
      shimmer = rng.unit() * 0.08f + 0.96f;
    }
    const float d = std::clamp(inc, 1e-9f, 0.5f);
    const float g = shimmer * (blep(p, d) - (2.0f * p - 1.0f));
    // Drawn even when breath is 0, so the breath level does not shift the later draws.
    const float noise = rng.bipolar();
    const float gain = p < 0.55f ? 1.0f : 0.35f;
    double x = double(v.amp(t)) * glottal.step(g) + double(gain) * aspiration.step(noise) * double(v.breath(t));
    for (Svf& s : formant) x = s.step(x);
    out[i] = static_cast<float>(x);
    p = frac(p + inc);
  }
  synth::filt(out, 1, 70.0f, 0.70710677f);
  Svf shelf = Svf::design(SvfMode::HighShelf, 2800.0, 0.7, 5.0, 48000.0);
  for (float& x : out) x = static_cast<float>(shelf.step(x));
  return out;
}

VoiceParams sung(float f0, const Formants& formants, float attack, float release_start, float release, float end,
                 float breath, float vibrato_depth, float vibrato_rate, float vibrato_onset, std::uint32_t seed) {
  // Captured by value, because the returned VoiceParams outlives this call's arguments. The cut at
  // `end` is hard, so a full fade needs `end` at or after release_start + release.
  auto env = [=](float t) {
    if (t > end) return 0.0f;
    const float rise = smoothstep(std::clamp(t / std::max(attack, 0.001f), 0.0f, 1.0f));
    const float fall = smoothstep(std::clamp((t - release_start) / std::max(release, 0.001f), 0.0f, 1.0f));
    return rise * (1.0f - fall);
  };
  VoiceParams v;
  v.pitch = [f0](float t) { return f0 * (1.0f + 0.012f * std::exp(-t / 0.05f)); };
  v.formants = [formants](float) { return formants; };
  v.amp = env;
  v.breath = [env, breath](float t) { return breath * env(t); };
  v.vibrato_depth = vibrato_depth;
  v.vibrato_rate = vibrato_rate;
  v.vibrato_onset = vibrato_onset;
  v.seed = seed;
  return v;
}

Channels to_stereo(Channels set) {
  if (set.empty()) throw std::runtime_error("factory: empty channel set");
  if (set.size() == 1) set.push_back(set[0]);
  return set;
}

Channels reverse_swell(const Channels& source, const ReverbParams& params, std::size_t n, float dry_gain) {
  // The extra 0.2 s leaves material to fill n samples after the silent lead-in is trimmed below.
  Channels wet = to_stereo(synth::reverb_wet(source, params, static_cast<float>(n) / kRate + 0.2f));
  Channels dry = to_stereo(source);
  for (auto& c : dry) {
    const float len = static_cast<float>(std::max<std::size_t>(c.size(), 1));
    for (std::size_t i = 0; i < c.size(); ++i) {
      const float f = 1.0f - static_cast<float>(i) / len;
      c[i] *= f * f;
    }
  }
  synth::add_ch(wet, dry, dry_gain);
  std::size_t longest = 0;
  for (const auto& c : wet) longest = std::max(longest, c.size());
  float peak = 1e-9f;
  for (auto& c : wet) {
    c.resize(longest, 0.0f);
    for (float x : c) peak = std::max(peak, std::fabs(x));
  }
  std::size_t start = SIZE_MAX;
  for (const auto& c : wet) {
    std::size_t first = 0;
    for (std::size_t i = 0; i < c.size(); ++i) {
      if (std::fabs(c[i]) > peak * 0.001f) {
        first = i;
        break;
      }
    }
    // One shared start, the earliest of the channels' onsets above -60 dB of the peak, keeps the
    // channels aligned in time.
    start = std::min(start, first);
  }
  if (start == SIZE_MAX) start = 0;
  const float len = static_cast<float>(std::max<std::size_t>(n, 1));
  for (auto& c : wet) {
    c.erase(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(std::min(start, c.size())));
    c.resize(n, 0.0f);
    // Trimming to n comes first, so that the onset lands on the last sample after the reversal.
    std::reverse(c.begin(), c.end());
    for (std::size_t i = 0; i < n; ++i) {
      // The ramp runs in decibels: -24 dB at i = 0, about -13.8 dB halfway, and close to 0 dB at
      // the end.
      c[i] *= db_gain(-24.0f * std::pow(1.0f - static_cast<float>(i) / len, 0.8f));
    }
  }
  return wet;
}

}  // namespace dsp::factory::kit
