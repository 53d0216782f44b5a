/*
 * Tests a three-band distortion with selectable oversampling: its delay, the flatness of its bands
 * when they are summed again, and the shaping curves on their own. The device cases set drive,
 * shape and oversampling, run a sine or noise in place and compare levels once the start has
 * passed. The last case calls the shape function directly, with no device around it.
 */
#include "dsp/effects/heat.h"

#include <gtest/gtest.h>

#include "dsp/effects/fx_support.h"

namespace heat_test {

using dsp::effects::heat::Heat;

// Each band holds drive, shape and level in the same order, so kLowDrive + 3 * k reaches the drive
// of band k (2, 5, 8), and kLowShape + 3 * k its shape. A parameter put between them would break
// the loops below.
enum P {
  kLowFreq, kHighFreq, kLowDrive, kLowShape, kLowLevel, kMidDrive, kMidShape, kMidLevel,
  kHighDrive, kHighShape, kHighLevel, kOversample, kMix, kOutput
};

TEST(Heat, MixZeroIsTheInputDelayedByTheLatency) {
  const struct {
    float option;
    std::size_t latency;
  } cases[] = {{0.0f, 0}, {1.0f, 35}, {2.0f, 41}};
  for (const auto& c : cases) {
    Heat fx(48000.0f);
    fx.set_param(kMix, 0.0f);
    // Heavy mid drive makes any wet signal that leaks through at mix 0 plain to see.
    fx.set_param(kMidDrive, 36.0f);
    fx.set_param(kOversample, c.option);
    EXPECT_EQ(fx.latency(), c.latency);  // before any block
    fxtest::Audio a = fxtest::sox("synth 0.2 pinknoise vol 0.8");
    const fxtest::Audio in = a;
    fxtest::run(fx, a);
    // Exact equality: the dry path has to be a whole-frame delay, untouched by the crossover or
    // the oversampling filters.
    for (std::size_t i = c.latency; i < a.size(); ++i) ASSERT_EQ(a.l[i], in.l[i - c.latency]) << c.option << " " << i;
  }
}

TEST(Heat, EveryDriveAtZeroDbKeepsTheTrebleInEachOversampling) {
  // At 0 dB the shapes are nearly straight and the bands sum back to the
  // input, so 10 kHz comes through as it went in (Soft's knee takes 0.03
  // dB). A pair split second-first loses 0.7 dB at 2x.
  const struct {
    float option;
    double low, high;  // dB
  } cases[] = {{0.0f, -0.1, 0.0}, {1.0f, -0.1, 0.0}, {2.0f, -0.1, 0.0}};
  for (const auto& c : cases) {
    Heat fx(48000.0f);
    for (int k = 0; k < 3; ++k) fx.set_param(kLowDrive + 3 * k, 0.0f);
    fx.set_param(kOversample, c.option);
    fxtest::Audio a = fxtest::sox("synth 0.5 sine 10000 vol 0.1");
    // The first 100 ms are skipped, which keeps the delay and the filters' start-up out of the
    // level.
    const double before = fxtest::rms(a.l, 4800);
    fxtest::run(fx, a);
    const double level = fxtest::db(fxtest::rms(a.l, 4800) / before);
    EXPECT_GE(level, c.low) << "oversampling " << c.option;
    EXPECT_LE(level, c.high) << "oversampling " << c.option;
  }
}

TEST(Heat, LinearBandsAtFourTimesOversamplingAreAsFlatAsAtTwice) {
  // Every band Hard at 0 dB drive is a straight line at -26 dBFS, so the
  // bands must sum back to the input's level at every frequency and split.
  const struct {
    float rate, high_split, freq;
  } cases[] = {
      {48000, 2500, 6000}, {48000, 2500, 8000}, {48000, 2500, 12000}, {48000, 2500, 15000},
      {48000, 8000, 6000}, {48000, 8000, 8000}, {48000, 8000, 12000}, {48000, 8000, 15000},
      {44100, 8000, 12000},
  };
  for (const auto& c : cases) {
    for (float option : {1.0f, 2.0f}) {
      Heat fx(c.rate);
      for (int k = 0; k < 3; ++k) {
        fx.set_param(kLowDrive + 3 * k, 0.0f);
        // Shape 3 clips at 1, so a peak of 0.05 stays on its straight part.
        fx.set_param(kLowShape + 3 * k, 3.0f);
      }
      fx.set_param(kHighFreq, c.high_split);
      fx.set_param(kOversample, option);
      const int rate = static_cast<int>(c.rate);
      fxtest::Audio a = fxtest::sox("synth 0.5 sine " + std::to_string(static_cast<int>(c.freq)) + " vol 0.05", rate);
      const double before = fxtest::rms(a.l, a.size() / 2);
      devdrive::Transport t;
      // Device, signal and transport must agree on the rate, or the 44.1 kHz row would be run with
      // a context for another one.
      t.sample_rate = c.rate;
      fxtest::run(fx, a, t);
      const double level = fxtest::db(fxtest::rms(a.l, a.size() / 2) / before);
      EXPECT_NEAR(level, 0.0, 0.02) << (option == 1.0f ? "2x" : "4x") << " at " << c.rate << " Hz, split "
                                    << c.high_split << " Hz, " << c.freq << " Hz";
    }
  }
}

TEST(Heat, LatencyFollowsTheOversamplingParameterAtOnce) {
  Heat fx(48000.0f);
  // A new device starts at the 35 frames of option 1. No block runs between the changes, so
  // latency() must follow the parameter itself.
  EXPECT_EQ(fx.latency(), 35u);
  fx.set_param(kOversample, 2.0f);
  EXPECT_EQ(fx.latency(), 41u);
  fx.set_param(kOversample, 0.0f);
  EXPECT_EQ(fx.latency(), 0u);
}

TEST(Heat, SoftAtUnityIsTheCrossoverAllpassGentlyCompressed) {
  Heat fx(48000.0f);
  for (int k = 0; k < 3; ++k) {
    fx.set_param(kLowDrive + 3 * k, 0.0f);
    fx.set_param(kLowShape + 3 * k, 0.0f);
  }
  // With oversampling off, only the crossover and the curve are left to act on the tone.
  fx.set_param(kOversample, 0.0f);
  fxtest::Audio a = fxtest::sox("synth 0.5 sine 1000 vol 0.1");
  fxtest::run(fx, a);
  // x / sqrt(x^2 + 1) at 0.1 is 0.0995.
  EXPECT_NEAR(fxtest::peak(a.l, 4800), 0.0995f, 0.002f);
}

TEST(Heat, ShapesAtTheirReferencePoints) {
  using dsp::effects::heat::shape;
  EXPECT_NEAR(shape(1, 0.0f, 2.0f), 0.0f, 1e-6f);
  // Central difference across zero: the rise between -0.001 and 0.001, divided by 0.002.
  EXPECT_NEAR((shape(1, 1e-3f, 2.0f) - shape(1, -1e-3f, 2.0f)) / 2e-3f, 1.0f, 1e-3f);  // unit slope
  EXPECT_EQ(shape(3, 3.0f, 2.0f), 1.0f);
  // The curve takes the sine of half the input here, and must stay accurate far outside the normal
  // range.
  EXPECT_NEAR(shape(4, 20000.0f, 2.0f), std::sin(10000.0f), 1e-6f);
  EXPECT_GE(shape(5, -2.0f, 2.0f), 0.0f);
  // 3 bits at 36 dB: 4 levels per polarity.
  const float levels = std::max(std::exp2(15.0f - 0.3611111f * 36.0f), 2.0f);
  // 15 - 0.3611111 * 36 is 2, and 2^2 gives 4.
  EXPECT_NEAR(levels, 4.0f, 0.01f);
  // In steps of 1/4, 0.3 is 1.2 steps and lands on the first, 0.25.
  EXPECT_NEAR(shape(6, 0.3f, levels), 0.25f, 1e-6f);
}

}  // namespace heat_test
