/*
 * Sends tones of a whole number of cycles through the complex and the real transform, checks that
 * the energy lands in one bin, then inverts the spectrum and expects the input back times n.
 */
#include "dsp/fft.h"

#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

namespace fft_test {

TEST(Fft, ComplexToneLandsInItsBinAndRoundTrips) {
  const std::size_t n = 1024;
  std::vector<dsp::fft::Complex> x(n), spec(n), back(n);
  for (std::size_t i = 0; i < n; ++i) {
    double ph = 2.0 * std::numbers::pi * 37.0 * static_cast<double>(i) / n;
    x[i] = {static_cast<float>(std::cos(ph)), static_cast<float>(std::sin(ph))};
  }
  dsp::fft::Fft fwd(n), inv(n, true);
  fwd.transform(x, spec);
  // Neither direction scales: the 1024 unit samples add up in phase in bin 37, to 1024.
  EXPECT_NEAR(std::abs(spec[37]), static_cast<float>(n), 0.01f * n);
  EXPECT_LT(std::abs(spec[36]), 0.01f * n);
  inv.transform(spec, back);
  for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(std::abs(back[i] / float(n) - x[i]), 0.0f, 1e-4f);

  // In place gives the same as out of place.
  std::vector<dsp::fft::Complex> y = x;
  fwd.transform(y, y);
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(y[i], spec[i]);
}

TEST(RealFft, CosineAndRoundTrip) {
  const std::size_t n = 4096;
  std::vector<float> x(n), back(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = std::cos(2.0 * std::numbers::pi * 100.0 * i / n);
  dsp::fft::RealFft f(n);
  std::vector<dsp::fft::Complex> bins(f.bins());
  f.forward(x, bins);
  // A real cosine splits evenly between +100 and -100 cycles, so bin 100 holds 4096 / 2 = 2048.
  EXPECT_NEAR(std::abs(bins[100]), n / 2.0f, 0.01f * n);
  EXPECT_LT(std::abs(bins[99]), 0.01f * n);
  f.inverse(bins, back);
  for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(back[i] / n, x[i], 1e-4f);
}

}  // namespace fft_test
