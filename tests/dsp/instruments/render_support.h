#pragma once
// Helpers the instrument tests share: render an instrument offline, find
// the strongest frequency of a signal.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "dsp/device.h"
#include "dsp/fft.h"
#include "support/signals.h"

#include <gtest/gtest.h>

namespace instrument_support {

struct Stereo {
  std::vector<float> left;
  std::vector<float> right;
};

// n frames in blocks of `block`; the context is 120 BPM, stopped.
inline Stereo render(dsp::Instrument& inst, std::size_t n, std::size_t block = 256, float rate = 48000.0f) {
  Stereo s{std::vector<float>(n, 0.0f), std::vector<float>(n, 0.0f)};
  dsp::ProcessCtx ctx;
  ctx.sample_rate = rate;
  for (std::size_t at = 0; at < n; at += block) {
    const std::size_t len = std::min(block, n - at);
    ctx.frames = len;
    inst.process(ctx, dsp::StereoIo{std::span<float>(s.left.data() + at, len),
                                    std::span<float>(s.right.data() + at, len)});
  }
  return s;
}

// The index of the parameter with that id in a device's list.
inline std::size_t index_of(const std::vector<dsp::ParamSpec>& specs, const char* id) {
  for (std::size_t i = 0; i < specs.size(); ++i)
    if (specs[i].id == id) return i;
  ADD_FAILURE() << "no parameter " << id;
  return 0;
}

inline void play(dsp::Instrument& inst, int note, float pitch, float velocity = 1.0f) {
  inst.note_on(0, static_cast<std::uint8_t>(note), dsp::NoteMeta{}, pitch, velocity);
}

// The strongest frequency of x (Hann window, 65536-point transform,
// parabolic interpolation of the log magnitude).
inline double peak_hz(const std::vector<float>& x, double rate) {
  const std::size_t n = 65536;
  std::vector<float> w(n, 0.0f);
  const std::size_t len = std::min(n, x.size());
  for (std::size_t i = 0; i < len; ++i)
    w[i] = x[i] * static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / (len - 1)));
  dsp::fft::RealFft fft(n);
  std::vector<dsp::fft::Complex> bins(fft.bins());
  fft.forward(w, bins);
  std::size_t best = 1;
  for (std::size_t k = 1; k + 1 < bins.size(); ++k)
    if (std::abs(bins[k]) > std::abs(bins[best])) best = k;
  const double a = std::log(std::abs(bins[best - 1]) + 1e-30);
  const double b = std::log(std::abs(bins[best]) + 1e-30);
  const double c = std::log(std::abs(bins[best + 1]) + 1e-30);
  const double shift = 0.5 * (a - c) / (a - 2.0 * b + c);
  return (static_cast<double>(best) + shift) * rate / static_cast<double>(n);
}

// The largest difference between x[from .. to) and the sine of `hz` fitted
// to it (amplitude and phase, least squares), over the fitted amplitude.
inline double sine_residual(const std::vector<float>& x, double hz, double rate, std::size_t from, std::size_t to) {
  double ss = 0.0, cc = 0.0, xs = 0.0, xc = 0.0;
  for (std::size_t i = from; i < to; ++i) {
    const double w = 2.0 * M_PI * hz * static_cast<double>(i) / rate;
    ss += std::sin(w) * std::sin(w);
    cc += std::cos(w) * std::cos(w);
    xs += x[i] * std::sin(w);
    xc += x[i] * std::cos(w);
  }
  const double a = xs / ss, b = xc / cc;
  double worst = 0.0;
  for (std::size_t i = from; i < to; ++i) {
    const double w = 2.0 * M_PI * hz * static_cast<double>(i) / rate;
    worst = std::max(worst, std::fabs(x[i] - (a * std::sin(w) + b * std::cos(w))));
  }
  return worst / (std::hypot(a, b) + 1e-30);
}

using testsignals::largest_step;

}  // namespace instrument_support
