/*
 * Checks blep_wave at single phases against known values, then over a long run for pitch and mean.
 * The caller owns the phase: it adds dt for each sample and wraps at 1.
 */
#include "dsp/blocks/osc.h"

#include <cmath>
#include <complex>
#include <vector>

#include <gtest/gtest.h>

#include "dsp/fft.h"

namespace osc_test {

using dsp::blocks::osc::blep_wave;

TEST(BlepWave, Values) {
  EXPECT_EQ(blep_wave(2, 0.5, 0.01), 0.0);
  EXPECT_EQ(blep_wave(2, 0.0, 0.01), 0.0);  // midpoint of the step
  EXPECT_EQ(blep_wave(5, 0.3, 0.01), 0.0);
  EXPECT_EQ(blep_wave(255, 0.3, 0.01), 0.0);
  EXPECT_DOUBLE_EQ(blep_wave(2, 0.3, 0.0), 2 * 0.3 - 1);  // dt 0 counts as 1e-9
  EXPECT_DOUBLE_EQ(blep_wave(0, 0.25, 0.01), 1.0);
  EXPECT_DOUBLE_EQ(blep_wave(1, 0.25, 0.01), 0.0);
  EXPECT_NEAR(blep_wave(1, 0.5, 1e-6), 1.0, 1e-5);
  EXPECT_DOUBLE_EQ(blep_wave(3, 0.25, 0.01), 1.0);
  EXPECT_DOUBLE_EQ(blep_wave(3, 0.75, 0.01), -1.0);
  // With levels 1.5 and -0.5, a high part of a quarter cycle gives zero mean: 1.5 * 0.25 - 0.5 *
  // 0.75 = 0.
  EXPECT_DOUBLE_EQ(blep_wave(4, 0.1, 0.01), 1.5);
  EXPECT_DOUBLE_EQ(blep_wave(4, 0.6, 0.01), -0.5);
}

TEST(BlepWave, FrequencyByFftPeakAndZeroMean) {
  const double rate = 48000, freq = 440;
  const std::size_t n = 16384;
  dsp::fft::RealFft fft(n);
  for (std::uint8_t shape = 0; shape <= 4; ++shape) {
    std::vector<float> x(n);
    double phase = 0.0, dt = freq / rate, mean = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      x[i] = static_cast<float>(blep_wave(shape, phase, dt));
      mean += x[i];
      phase += dt;
      if (phase >= 1.0) phase -= 1.0;
    }
    std::vector<dsp::fft::Complex> bins(fft.bins());
    fft.forward(x, bins);
    // Starts at bin 1 so that a constant offset cannot win; the mean is tested separately.
    std::size_t peak = 1;
    for (std::size_t k = 1; k < bins.size(); ++k) {
      if (std::abs(bins[k]) > std::abs(bins[peak])) peak = k;
    }
    // A bin is 2.93 Hz wide and 440 Hz falls at 150.2, so the peak may miss by one bin width.
    EXPECT_NEAR(peak * rate / n, freq, rate / n) << "shape " << int(shape);
    EXPECT_NEAR(mean / n, 0.0, 0.01) << "shape " << int(shape);
  }
}

}  // namespace osc_test
