#include "dsp/effects/drive.h"

#include <gtest/gtest.h>

#include <numeric>

#include "dsp/effects/fx_support.h"

namespace drive_test {

using dsp::effects::drive::Drive;

enum P { kMode, kDrive, kBits, kDownsample, kTone, kOutput };

TEST(Drive, LatencyIs35InEveryModeAndRate) {
  for (float rate : {44100.0f, 48000.0f, 192000.0f})
    for (float mode = 0; mode <= 4; ++mode) {
      Drive fx(rate);
      fx.set_param(kMode, mode);
      EXPECT_EQ(fx.latency(), 35u) << rate << " " << mode;
    }
}

TEST(Drive, HardAtZeroDbIsTheInputDelayed) {
  Drive fx(48000.0f);
  fx.set_param(kMode, 2.0f);
  fx.set_param(kDrive, 0.0f);
  fx.set_param(kTone, 20000.0f);
  fxtest::Audio a = fxtest::sox("synth 0.5 sine 300 vol 0.8");
  const fxtest::Audio in = a;
  fxtest::run(fx, a);
  for (std::size_t i = 4000; i < a.size(); i += 41) EXPECT_NEAR(a.l[i], in.l[i - 35], 0.01f) << i;
}

TEST(Drive, TapeAt48DbTurnsAFullScaleSineIntoANearSquare) {
  Drive fx(48000.0f);
  fx.set_param(kMode, 0.0f);
  fx.set_param(kDrive, 48.0f);
  fx.set_param(kTone, 20000.0f);
  fxtest::Audio a = fxtest::sox("synth 0.5 sine 100");
  fxtest::run(fx, a);
  const float want = std::exp(-24.0f * 0.115129255f);
  EXPECT_NEAR(want, 0.063f, 0.001f);
  // A square of that height: its rms is its height (a sine's would be 0.707
  // of it). Its edges ring above it as any step held below 20 kHz does: about
  // 9% of the step (twice the height) through the half-band chain, and a
  // little more from the tone filter.
  EXPECT_NEAR(fxtest::rms(a.l, 4800), want, 0.05 * want);
  EXPECT_LT(fxtest::peak(a.l, 4800), 1.3f * want);
}

TEST(Drive, ShapesKeepTheTrebleAtZeroDb) {
  // Below saturation the shapes are straight lines (Tube's slope is 0.94,
  // -0.5 dB): what is left is the ADAA's average of neighbouring samples at
  // twice the rate, half a decibel at 10 kHz.
  for (float mode : {0.0f, 1.0f, 2.0f}) {
    Drive fx(48000.0f);
    fx.set_param(kMode, mode);
    fx.set_param(kDrive, 0.0f);
    fx.set_param(kTone, 20000.0f);
    fxtest::Audio a = fxtest::sox("synth 0.5 sine 10000 vol 0.1");
    const double before = fxtest::rms(a.l, 4800);
    fxtest::run(fx, a);
    EXPECT_NEAR(fxtest::db(fxtest::rms(a.l, 4800) / before), 0.0, 1.5) << "mode " << mode;
  }
}

TEST(Drive, QuietSignalGainsHalfTheDrive) {
  Drive fx(48000.0f);
  fx.set_param(kDrive, 12.0f);
  fx.set_param(kTone, 20000.0f);
  fxtest::Audio a = fxtest::sox("synth 0.5 sine 500 vol 0.001");
  const double before = fxtest::rms(a.l, 4800);
  fxtest::run(fx, a);
  EXPECT_NEAR(fxtest::db(fxtest::rms(a.l, 4800) / before), 6.0, 0.1);
}

TEST(Drive, BitcrushOneBitRoundsToMinusOneZeroOrOne) {
  const struct {
    const char* signal;
    float low, high;  // bounds of the peak after the crush
  } cases[] = {{"synth 0.2 sine 100 vol 0.3", 0.0f, 0.0f}, {"synth 0.2 square 100 vol 0.8", 0.9f, 1.4f}};
  for (const auto& c : cases) {
    Drive fx(48000.0f);
    fx.set_param(kMode, 4.0f);
    fx.set_param(kBits, 1.0f);
    fx.set_param(kDrive, 0.0f);
    fx.set_param(kTone, 20000.0f);
    fxtest::Audio a = fxtest::sox(c.signal);
    fxtest::run(fx, a);
    const float p = fxtest::peak(a.l, 2000);
    EXPECT_GE(p, c.low) << c.signal;
    EXPECT_LE(p, c.high) << c.signal;
  }
}

TEST(Drive, DownsampleHoldsEachValueForThatManyFrames) {
  Drive fx(48000.0f);
  fx.set_param(kMode, 4.0f);
  fx.set_param(kBits, 16.0f);
  fx.set_param(kDrive, 0.0f);
  fx.set_param(kTone, 20000.0f);
  fx.set_param(kDownsample, 32.0f);
  fxtest::Audio a = fxtest::sox("synth 0.2 sine 20 vol 0.9");
  fxtest::run(fx, a);
  // A staircase of 32-frame steps: the differences bunch up every 32 frames.
  std::vector<double> phase(32, 0.0);
  for (std::size_t i = 2001; i < a.size(); ++i) phase[i % 32] += std::fabs(a.l[i] - a.l[i - 1]);
  const double total = std::accumulate(phase.begin(), phase.end(), 0.0);
  const double top = *std::max_element(phase.begin(), phase.end());
  EXPECT_GT(top, 0.25 * total);
}

TEST(Drive, ModeChangeBetweenBlocksMakesNoClick) {
  Drive fx(48000.0f);
  fx.set_param(kTone, 20000.0f);
  fxtest::Audio a = fxtest::sox("synth 0.1 sine 200 vol 0.5");
  fxtest::Audio b = a;
  fxtest::run(fx, a);
  fx.set_param(kMode, 3.0f);
  fxtest::run(fx, b);
  EXPECT_LT(std::fabs(b.l[0] - a.l.back()), 0.05f);
}

TEST(Drive, AntiderivativesMatchTheirShapes) {
  for (int s = 0; s < 4; ++s)
    for (double x : {-3.0, -0.9, -0.2, 0.0, 0.4, 1.0, 2.5}) {
      const double h = 1e-5;
      const double d = (dsp::effects::drive::antiderivative(s, x + h) - dsp::effects::drive::antiderivative(s, x - h)) / (2 * h);
      EXPECT_NEAR(d, dsp::effects::drive::shape(s, x), 1e-5) << s << " " << x;
    }
  EXPECT_EQ(dsp::effects::drive::shape(1, 0.0), 0.0);
}

}  // namespace drive_test
