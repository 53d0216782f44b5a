/*
 * Estimates the pitch of a sample stream. push low-passes each input, stores one in every
 * `decimation` samples in a ring and calls analyze once per hop. analyze copies out the newest 2W
 * samples, compares the first W with the stretch a lag later for each lag up to W, picks a lag
 * with a small normalised difference and refines it between samples. The result stays in frequency
 * until the next analysis or reset.
 */
#include "dsp/blocks/pitch.h"

#include <cmath>
#include <numbers>

namespace dsp::blocks::pitch {

namespace {

// Low-pass section with a given damping (one stage of a Butterworth cascade).
filters::Svf lowpass_k(double freq, double sample_rate, double k) {
  double ratio = freq / sample_rate;
  if (ratio < 1e-6) ratio = 1e-6;
  if (ratio > 0.499) ratio = 0.499;
  const double g = std::tan(std::numbers::pi * ratio);
  filters::Svf s;
  s.a1 = 1.0 / (1.0 + g * (g + k));
  s.a2 = g * s.a1;
  s.a3 = g * s.a2;
  s.k = k;
  s.m0 = 0.0;
  s.m1 = 0.0;
  s.m2 = 1.0;
  return s;
}

}  // namespace

Yin::Yin(float sample_rate, float fmin, float fmax) {
  const double sr = static_cast<double>(sample_rate);
  // 48000 Hz gives D = 3 and R = 16000; 44100 Hz gives D = 2 and R = 22050.
  const double d = std::floor(sr / 16000.0);
  decimation = d >= 1.0 ? static_cast<std::uint32_t>(d) : 1u;
  rate = static_cast<float>(sr / decimation);

  if (!(fmin >= 20.0f)) fmin = 20.0f;
  if (fmin > 1000.0f) fmin = 1000.0f;
  // Lower bound first: at rates where 2 x fmin > R/4 the range is empty and
  // R/4 wins.
  float top = fmax;
  if (!(top >= 2.0f * fmin)) top = 2.0f * fmin;
  if (top > rate / 4.0f) top = rate / 4.0f;

  window = static_cast<std::size_t>(std::ceil(rate / fmin)) + 2;
  const double tmin = std::floor(rate / top);
  tau_min = tmin >= 2.0 ? static_cast<std::size_t>(tmin) : 2;
  // Only at absurd rates (far below 8000 Hz) could the lag range be empty.
  if (tau_min > window - 1) tau_min = window - 1;
  const double h = std::floor(static_cast<double>(rate) * 0.004);
  hop = h >= 16.0 ? static_cast<std::size_t>(h) : 16;

  std::size_t len = 1;
  while (len <= 2 * window + 65) len <<= 1;
  // The power-of-two length lets & mask wrap positions, and it exceeds the 2W samples analyze
  // needs.
  ring.assign(len, 0.0f);
  mask = len - 1;
  frame.assign(2 * window + 2, 0.0f);
  diff.assign(window + 2, 0.0f);

  double cutoff = rate / 4.0;
  if (cutoff > 5000.0) cutoff = 5000.0;
  lp1 = lowpass_k(cutoff, sr, 1.8477590650225735);
  lp2 = lowpass_k(cutoff, sr, 0.7653668647301793);
}

void Yin::push(float x) {
  // A NaN would stay in the filters' integrator states and spoil every later output.
  if (!std::isfinite(x)) x = 0.0f;
  const double y = lp2.step(lp1.step(x));
  if (++dec_counter < decimation) return;
  dec_counter = 0;
  write(static_cast<float>(y));
  if (++hop_counter < hop) return;
  hop_counter = 0;
  analyze();
}

void Yin::analyze() {
  const std::size_t W = window;
  const std::size_t n = 2 * W;
  if (filled < n) {
    frequency = 0.0f;
    return;
  }
  double energy = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    // pos is the newest sample, so i = n - 1 reads it; a subtraction below zero wraps correctly
    // under the mask.
    const float v = ring[(pos - (n - 1 - i)) & mask];
    frame[i] = v;
    energy += static_cast<double>(v) * v;
  }
  if (std::sqrt(energy / static_cast<double>(n)) < silence) {
    frequency = 0.0f;
    aperiodicity = 1.0f;
    return;
  }

  // Difference function, then its cumulative mean normalisation in place.
  diff[0] = 1.0f;
  double running = 0.0;
  // Lag W is computed too, though never chosen, because the interpolation reads diff[tau + 1].
  for (std::size_t tau = 1; tau <= W; ++tau) {
    float acc = 0.0f;
    const float* a = frame.data();
    const float* b = frame.data() + tau;
    for (std::size_t i = 0; i < W; ++i) {
      const float e = a[i] - b[i];
      acc += e * e;
    }
    running += acc;
    diff[tau] = running > 1e-20 ? static_cast<float>(acc * static_cast<double>(tau) / running) : 1.0f;
  }

  std::size_t tau = 0;
  // The first dip under the threshold wins, not the deepest, since multiples of the period dip as
  // well; the inner loop then walks down to its bottom.
  for (std::size_t t = tau_min; t < W; ++t) {
    if (diff[t] < threshold) {
      tau = t;
      while (tau + 1 < W && diff[tau + 1] < diff[tau]) ++tau;
      break;
    }
  }
  if (tau == 0) {
    std::size_t best = tau_min;
    for (std::size_t t = tau_min; t < W; ++t) {
      if (diff[t] < diff[best]) best = t;
    }
    tau = best;
    if (diff[tau] > 0.3f) {
      frequency = 0.0f;
      aperiodicity = diff[tau];
      return;
    }
  }

  const float l = diff[tau - 1], c = diff[tau], r = diff[tau + 1];
  aperiodicity = c;
  const float den = l - 2.0f * c + r;
  float offset = 0.0f;
  if (std::fabs(den) > 1e-12f) {
    // Vertex of the parabola through the three points: l = 0.3, c = 0.1, r = 0.2 give den = 0.3
    // and offset 0.167, so lag 80 at 16000 Hz reads 199.6 Hz.
    offset = (l - r) * 0.5f / den;
    if (offset < -0.5f) offset = -0.5f;
    if (offset > 0.5f) offset = 0.5f;
  }
  const float tp = static_cast<float>(tau) + offset;
  frequency = tp > 1.0f ? rate / tp : 0.0f;
}

void Yin::reset() {
  lp1.reset();
  lp2.reset();
  // The ring keeps its old samples, but analyze reports 0 until 2W new ones have replaced those it
  // reads.
  filled = 0;
  dec_counter = 0;
  hop_counter = 0;
  frequency = 0.0f;
  aperiodicity = 1.0f;
}

}  // namespace dsp::blocks::pitch
