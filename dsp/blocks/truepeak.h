#pragma once
// Inter-sample (true) peak by 4x polyphase interpolation: streaming for the
// limiter, offline over a whole buffer for analysis and the factory.

#include <array>
#include <cstddef>
#include <span>

namespace dsp::blocks::truepeak {

using KaiserTaps = std::array<std::array<float, 24>, 4>;
using HannTaps = std::array<std::array<float, 12>, 4>;

// Fills the two interpolators: 4 phases x 24 taps (Kaiser, beta 7.5, each
// phase normalised to unit sum) and 4 phases x 12 taps (Hann, not normalised).
void design_kaiser(KaiserTaps& out);
void design_hann(HannTaps& out);

// Streaming detector; allocates nothing.
struct TruePeak {
  KaiserTaps kaiser{};
  HannTaps hann{};
  std::array<float, 48> ring{};  // 24 samples written twice
  std::size_t pos = 0;

  // Designed interpolators, zeroed ring at position 0.
  static TruePeak make();

  // Pushes one sample and returns the linear true peak around the sample
  // pushed 12 samples earlier (the detector's latency).
  float push(float x);

  void clear() {
    ring.fill(0.0f);
    pos = 0;
  }
};

// Linear true peak of a mono buffer (0 when empty), zeros assumed beyond
// both ends.
float true_peak(std::span<const float> x);

}  // namespace dsp::blocks::truepeak
