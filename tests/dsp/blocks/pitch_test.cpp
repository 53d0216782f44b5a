/*
 * Checks the Yin pitch detector's derived sizes, its estimates for known tones and its answer when
 * there is no usable pitch. Signals go in sample by sample through push, and frequency and
 * aperiodicity are read afterwards; 0 and 1 together stand for no result.
 */
#include "dsp/blocks/pitch.h"

#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

namespace pitch_test {

using dsp::blocks::pitch::Yin;
constexpr double kPi = std::numbers::pi;

TEST(Yin, Sizes) {
  Yin a(44100, 60, 1000);
  EXPECT_EQ(a.decimation, 2u);
  EXPECT_EQ(a.rate, 22050.0f);
  Yin b(48000, 60, 1000);
  EXPECT_EQ(b.decimation, 3u);
  EXPECT_EQ(b.rate, 16000.0f);
  EXPECT_EQ(b.window, 269u);
  // The shortest lag is the decimated rate over the highest pitch, 16000 / 1000 = 16.
  EXPECT_EQ(b.tau_min, 16u);
  EXPECT_EQ(b.hop, 64u);
  EXPECT_GT(b.ring.size(), 2 * 269u + 65);
  Yin c(8000, 60, 1000);
  EXPECT_EQ(c.decimation, 1u);
  // A range that is empty at a low rate is no undefined behaviour.
  Yin d(4000, 1000, 3000);
  EXPECT_LT(d.tau_min, d.window);
  EXPECT_EQ(d.frequency, 0.0f);
  EXPECT_EQ(d.aperiodicity, 1.0f);
}

// Feeds `seconds` of a signal and returns the detector.
template <class F>
Yin feed(float rate, double seconds, F signal) {
  Yin y(rate, 60, 1000);
  const auto n = static_cast<std::size_t>(seconds * rate);
  for (std::size_t i = 0; i < n; ++i) y.push(static_cast<float>(signal(i / double(rate))));
  return y;
}

TEST(Yin, SinesAndAWeakFundamental) {
  struct Case {
    float rate;
    double f0;
    double tolerance;
  } cases[] = {{48000, 200, 1.0}, {48000, 82.4, 0.5}, {44100, 440, 2.0}, {44100, 880, 4.0}, {96000, 130.8, 1.0}};
  for (const auto& c : cases) {
    Yin y = feed(c.rate, 0.5, [&](double t) { return 0.5 * std::sin(2 * kPi * c.f0 * t); });
    EXPECT_NEAR(y.frequency, c.f0, c.tolerance) << c.f0 << " Hz at " << c.rate;
    EXPECT_LT(y.aperiodicity, 0.05f);
  }
  // Harmonics 2..6 loud, the fundamental at a tenth of their level.
  Yin h = feed(48000, 0.5, [](double t) {
    // The fundamental has amplitude 0.03 against 0.15 for the second harmonic, so a detector that
    // followed the strongest partial would report 300 Hz.
    double v = 0.03 * std::sin(2 * kPi * 150 * t);
    for (int k = 2; k <= 6; ++k) v += 0.3 / k * std::sin(2 * kPi * 150 * k * t + k);
    return v;
  });
  EXPECT_NEAR(h.frequency, 150.0, 1.5);
  EXPECT_LT(h.aperiodicity, 0.25f);
}

TEST(Yin, SilenceAndWarmUp) {
  // A clean 200 Hz tone, but at amplitude 0.001 it must count as silence.
  Yin quiet = feed(48000, 0.3, [](double t) { return 0.001 * std::sin(2 * kPi * 200 * t); });
  EXPECT_EQ(quiet.frequency, 0.0f);
  EXPECT_EQ(quiet.aperiodicity, 1.0f);

  // Before 2W decimated samples have arrived there is no result.
  Yin early = feed(48000, 0.02, [](double t) { return 0.5 * std::sin(2 * kPi * 200 * t); });
  EXPECT_EQ(early.frequency, 0.0f);

  Yin y = feed(48000, 0.3, [](double t) { return 0.5 * std::sin(2 * kPi * 300 * t); });
  EXPECT_GT(y.frequency, 0.0f);
  y.reset();
  EXPECT_EQ(y.frequency, 0.0f);
  EXPECT_EQ(y.aperiodicity, 1.0f);
  EXPECT_EQ(y.filled, 0u);
  // A NaN that entered the recursive low-pass state would stay there and spoil every later sample.
  y.push(std::nanf(""));
  EXPECT_TRUE(std::isfinite(y.lp1.ic1));
}

}  // namespace pitch_test
