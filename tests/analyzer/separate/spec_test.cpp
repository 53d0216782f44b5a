// The separation model's transforms and the segment stitching.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>

#include "analyzer/separate/chunks.h"
#include "analyzer/separate/spec.h"
#include "support/signals.h"

namespace spec_test {

using analyzer::separate::SEGMENT;
using analyzer::separate::chunks::OverlapAdd;
using analyzer::separate::chunks::transition_weight;
using analyzer::separate::spec::kBins;
using analyzer::separate::spec::kFrames;
using analyzer::separate::spec::kPlane;
using analyzer::separate::spec::Spectro;

TEST(SeparationSpectrogram, ConstantSignalStaysAtTheLowestBins) {
  Spectro s;
  std::vector<float> x(SEGMENT, 0.5f);
  std::vector<float> out(2 * kPlane);
  s.stft(x, out);
  // The Hann window's own spectrum: N/2 at bin 0 and -N/4 at bin 1, scaled by
  // 1/64; nothing anywhere else and no imaginary part.
  for (std::size_t g = 0; g < kFrames; g += 37) {
    EXPECT_NEAR(out[0 * kFrames + g], 0.5f * 2048.0f / 64.0f, 1e-3f);
    EXPECT_NEAR(out[1 * kFrames + g], -0.5f * 1024.0f / 64.0f, 1e-3f);
    for (std::size_t k = 2; k < kBins; ++k) ASSERT_NEAR(out[k * kFrames + g], 0.0f, 1e-3f) << k;
    for (std::size_t k = 0; k < kBins; ++k) ASSERT_NEAR(out[kPlane + k * kFrames + g], 0.0f, 1e-3f) << k;
  }
}

TEST(SeparationSpectrogram, InverseReproducesTheInterior) {
  Spectro s;
  // Tones well below the Nyquist frequency: the top bin, which the model's
  // transform drops, holds nothing of them.
  std::vector<float> x(SEGMENT, 0.0f);
  for (double hz : {55.0, 440.0, 1234.5, 5000.0, 11111.0, 15000.0}) {
    std::vector<float> tone = testsignals::sine(SEGMENT, hz, 0.1f, 44100.0, hz / 1000.0);
    for (std::size_t i = 0; i < SEGMENT; ++i) x[i] += tone[i];
  }
  std::vector<float> planes(2 * kPlane);
  s.stft(x, planes);
  std::vector<float> y;
  s.istft(std::span(planes).first(kPlane), std::span(planes).subspan(kPlane), y);
  ASSERT_EQ(y.size(), SEGMENT);
  double worst = 0;
  for (std::size_t i = 1536; i <= 342527; ++i) worst = std::max(worst, double(std::abs(y[i] - x[i])));
  EXPECT_LT(worst, 5e-5);  // single-precision rounding of a 0.6 peak
  // Where the dropped outer frames would have added, the result is weaker.
  double head_in = 0, head_out = 0;
  for (std::size_t i = 0; i < 512; ++i) {
    head_in += double(x[i]) * x[i];
    head_out += double(y[i]) * y[i];
  }
  EXPECT_LT(head_out, 0.9 * head_in);
  // The cached envelope gives the same result the second time.
  std::vector<float> again;
  s.istft(std::span(planes).first(kPlane), std::span(planes).subspan(kPlane), again);
  EXPECT_EQ(again, y);
}

// Frames against a direct transform of the reflected, windowed samples.
TEST(SeparationSpectrogram, FramesMatchADirectTransform) {
  Spectro s;
  std::vector<float> x = testsignals::noise(SEGMENT, 1.0f, 3);
  std::vector<float> planes(2 * kPlane);
  s.stft(x, planes);
  const long n = static_cast<long>(SEGMENT);
  for (std::size_t g : {std::size_t{0}, std::size_t{1}, std::size_t{170}, kFrames - 1}) {
    std::vector<double> frame(4096);
    for (long i = 0; i < 4096; ++i) {
      long p = static_cast<long>(1024 * g) - 1536 + i;
      if (p < 0) p = -p;  // frame 0 reads 1536, 1535, ... 1 before sample 0
      if (p >= n) p = 2 * (n - 1) - p;
      double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / 4096);
      frame[static_cast<std::size_t>(i)] = x[static_cast<std::size_t>(p)] * w;
    }
    if (g == 0) {
      EXPECT_EQ(frame[0], 0.0);  // the window starts at 0
      EXPECT_NEAR(frame[1], x[1535] * (0.5 - 0.5 * std::cos(2 * std::numbers::pi / 4096)), 1e-12);
    }
    for (std::size_t k = 0; k < kBins; k += 97) {
      std::complex<double> sum = 0;
      for (std::size_t i = 0; i < 4096; ++i) sum += frame[i] * std::polar(1.0, -2 * std::numbers::pi * double(k * i % 4096) / 4096);
      sum /= 64.0;
      EXPECT_NEAR(planes[k * kFrames + g], sum.real(), 2e-3) << g << " " << k;
      EXPECT_NEAR(planes[kPlane + k * kFrames + g], sum.imag(), 2e-3) << g << " " << k;
    }
  }
}

TEST(SeparationSpectrogram, RefusesSegmentsOfTheWrongLength) {
  Spectro s;
  std::vector<float> out(2 * kPlane);
  EXPECT_THROW(s.stft(std::vector<float>(4095), out), std::logic_error);
  EXPECT_THROW(s.stft(std::vector<float>(343040), out), std::logic_error);
  EXPECT_NO_THROW(s.stft(std::vector<float>(343041), out));
  EXPECT_NO_THROW(s.stft(std::vector<float>(344064), out));
  EXPECT_THROW(s.stft(std::vector<float>(344065), out), std::logic_error);
}

TEST(SeparationChunks, TransitionWeight) {
  std::vector<float> w = transition_weight();
  ASSERT_EQ(w.size(), SEGMENT);
  EXPECT_EQ(w[171989], 1.0f);
  EXPECT_EQ(w[171990], 1.0f);
  EXPECT_EQ(w.front(), 1.0f / 171990.0f);
  EXPECT_EQ(w.back(), 1.0f / 171990.0f);
  EXPECT_EQ(*std::max_element(w.begin(), w.end()), 1.0f);
  EXPECT_EQ(*std::min_element(w.begin(), w.end()), w.front());
  EXPECT_FLOAT_EQ(w[1000], 1001.0f / 171990.0f);
}

TEST(SeparationChunks, OverlapAdd) {
  OverlapAdd ola(8, 6);
  std::vector<std::vector<float>> out(8, std::vector<float>(3, 9.0f));
  // Nothing added yet: a zero weight sum gives 0.
  ola.take(4, out);
  EXPECT_EQ(out[0], std::vector<float>(4, 0.0f));

  const std::vector<float> weights = {1, 2, 3, 4, 4, 3, 2, 1};
  const std::vector<float> a(8, 2.0f), b(8, 4.0f);
  std::vector<std::span<const float>> chunks = {a, b};  // only two channels given
  ola.add(weights, chunks);
  ola.take(2, out);  // fewer than the advance: it still moves on by 6
  EXPECT_EQ(out[0], std::vector<float>({2, 2}));
  EXPECT_EQ(out[1], std::vector<float>({4, 4}));
  EXPECT_EQ(out[2], std::vector<float>({0, 0}));

  // The tail (weights 2, 1 of the first add) is now at the start. A short
  // chunk uses the first part of the weights.
  const std::vector<float> c = {8, 8, 8};
  chunks = {c};
  ola.add(weights, chunks);
  ola.take(8, out);
  EXPECT_FLOAT_EQ(out[0][0], (2 * 2 + 1 * 8) / 3.0f);
  EXPECT_FLOAT_EQ(out[0][1], (1 * 2 + 2 * 8) / 3.0f);
  EXPECT_FLOAT_EQ(out[0][2], 8.0f);
  EXPECT_EQ(out[0][3], 0.0f);
  EXPECT_FLOAT_EQ(out[1][0], 2 * 4 / 3.0f);  // channel 1 got no second chunk
}

}  // namespace spec_test
