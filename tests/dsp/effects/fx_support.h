#pragma once
// What the effect tests share: sox-made signals with distinct channels, a run of an effect in
// 32-frame sub-blocks, and a few level measures.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dsp/decode.h"
#include "dsp/device.h"
#include "support/device_driver.h"
#include "support/proc.h"
#include "support/sh.h"
#include "support/signals.h"

namespace fxtest {

struct Audio {
  std::vector<float> l, r;
  std::size_t size() const { return l.size(); }
};

// One channel from `sox -n ... <effects>`, 32-bit float at `rate`.
inline std::vector<float> sox_channel(const std::string& effects, int rate) {
  testsupport::TempDir dir;
  const std::string path = dir.file("s.wav");
  const bool made = dsptest::sh("sox -R -n -r " + std::to_string(rate) + " -c 1 -b 32 -e floating-point " +
                                dsptest::q(path) + " " + effects);
  EXPECT_TRUE(made) << "sox " << effects;
  if (!made) return {};
  auto data = dsp::decode::decode_file(path);
  EXPECT_TRUE(data.ok());
  if (!data.ok() || data->channels.empty()) return {};
  return data->channels[0];
}

// A stereo signal whose channels differ, so that a swapped, mixed or dropped
// channel shows. "<left effects> : <right effects>" gives each channel its
// own (for instance "synth 1 pinknoise : synth 1 sine 300"); one set of
// effects (for instance "synth 2 sine 1000") gives the left channel, and the
// right is the same at half the level. mono() makes both the same.
inline Audio sox(const std::string& effects, int rate = 48000) {
  Audio a;
  const std::size_t colon = effects.find(" : ");
  if (colon == std::string::npos) {
    a.l = sox_channel(effects, rate);
    a.r = a.l;
    for (float& x : a.r) x *= 0.5f;
    return a;
  }
  a.l = sox_channel(effects.substr(0, colon), rate);
  a.r = sox_channel(effects.substr(colon + 3), rate);
  const std::size_t n = std::max(a.l.size(), a.r.size());
  a.l.resize(n, 0.0f);
  a.r.resize(n, 0.0f);
  return a;
}

inline Audio mono(Audio a) {
  a.r = a.l;
  return a;
}

inline Audio constant(std::size_t frames, float value) { return {std::vector<float>(frames, value), std::vector<float>(frames, value)}; }

// Runs `a` in place through the effect in sub-blocks of 32 frames.
// `meters`, when given, receives meter() after each sub-block.
inline void run(dsp::Effect& fx, Audio& a, const devdrive::Transport& t = {}, const Audio* sidechain = nullptr,
                std::vector<float>* meters = nullptr) {
  for (std::size_t first = 0; first < a.size(); first += devdrive::kSubBlock) {
    const std::size_t n = std::min(devdrive::kSubBlock, a.size() - first);
    dsp::StereoIn sc;
    if (sidechain) sc = dsp::StereoIn(std::span<const float>(sidechain->l).subspan(first, n),
                                      std::span<const float>(sidechain->r).subspan(first, n));
    fx.process(devdrive::context_at(t, first, n), {std::span<float>(a.l).subspan(first, n), std::span<float>(a.r).subspan(first, n)},
               sidechain ? &sc : nullptr);
    if (meters) meters->push_back(fx.meter().value_or(-1.0f));
  }
}

// Runs `a` in place through the effect in sub-blocks of 32 frames, calling
// `before(first)` ahead of each: for parameters that move while it plays.
template <class Before>
void run_moving(dsp::Effect& fx, Audio& a, Before before, const devdrive::Transport& t = {}) {
  for (std::size_t first = 0; first < a.size(); first += devdrive::kSubBlock) {
    const std::size_t n = std::min(devdrive::kSubBlock, a.size() - first);
    before(first);
    fx.process(devdrive::context_at(t, first, n),
               {std::span<float>(a.l).subspan(first, n), std::span<float>(a.r).subspan(first, n)}, nullptr);
  }
}

using testsignals::largest_step;

inline float peak(const std::vector<float>& x, std::size_t from = 0, std::size_t to = SIZE_MAX) {
  float p = 0.0f;
  for (std::size_t i = from; i < std::min(to, x.size()); ++i) p = std::max(p, std::fabs(x[i]));
  return p;
}

inline double rms(const std::vector<float>& x, std::size_t from = 0, std::size_t to = SIZE_MAX) {
  double s = 0.0;
  std::size_t n = 0;
  for (std::size_t i = from; i < std::min(to, x.size()); ++i, ++n) s += double(x[i]) * x[i];
  return n ? std::sqrt(s / double(n)) : 0.0;
}

inline double db(double x) { return 20.0 * std::log10(x); }

}  // namespace fxtest
