#pragma once
// What the effect tests share: sox-made signals, a run of an effect in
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

namespace fxtest {

struct Audio {
  std::vector<float> l, r;
  std::size_t size() const { return l.size(); }
};

// A stereo signal from `sox -n ... <effects>` (for instance "synth 2 sine
// 1000"), 32-bit float at `rate`.
inline Audio sox(const std::string& effects, int rate = 48000) {
  testsupport::TempDir dir;
  const std::string path = dir.file("s.wav");
  const bool made = dsptest::sh("sox -R -n -r " + std::to_string(rate) + " -c 2 -b 32 -e floating-point " +
                                dsptest::q(path) + " " + effects);
  EXPECT_TRUE(made) << "sox " << effects;
  Audio a;
  if (!made) return a;
  auto data = dsp::decode::decode_file(path);
  EXPECT_TRUE(data.ok());
  if (!data.ok() || data->channels.empty()) return a;
  a.l = data->channels[0];
  a.r = data->channels.size() > 1 ? data->channels[1] : data->channels[0];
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
