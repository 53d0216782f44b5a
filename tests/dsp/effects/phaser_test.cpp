/*
 * Tests a phaser built on a chain of allpass stages. At the mix extremes it must return the input
 * or a flat magnitude; at half mix its impulse response is turned into a spectrum and the notches
 * are compared with their calculated places. The remaining cases read the stage count and the LFO
 * clock after an empty block, or compare the two channels.
 */
#include "dsp/effects/phaser.h"

#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "dsp/effects/fx_support.h"

namespace phaser_test {

using dsp::effects::phaser::Phaser;

enum P { kStages, kCenter, kDepth, kRate, kSync, kDivision, kFeedback, kStereo, kMix };

TEST(Phaser, MixZeroReturnsTheInput) {
  Phaser fx(48000.0f);
  fx.set_param(kMix, 0.0f);
  fxtest::Audio a = fxtest::sox("synth 0.3 pinknoise vol 0.7");
  const fxtest::Audio in = a;
  fxtest::run(fx, a);
  EXPECT_EQ(a.l, in.l);
  EXPECT_EQ(a.r, in.r);
}

TEST(Phaser, WithoutFeedbackTheChainHasAFlatMagnitude) {
  for (int freq : {60, 700, 3000, 12000}) {
    Phaser fx(48000.0f);
    fx.set_param(kFeedback, 0.0f);
    fx.set_param(kMix, 1.0f);
    // Zero depth holds the stages still; a moving sweep would modulate the tone and blur the
    // level.
    fx.set_param(kDepth, 0.0f);
    fx.set_param(kStages, 12.0f);
    fxtest::Audio a = fxtest::sox("synth 0.5 sine " + std::to_string(freq) + " vol 0.5");
    const double before = fxtest::rms(a.l, 12000);
    fxtest::run(fx, a);
    EXPECT_NEAR(fxtest::rms(a.l, 12000) / before, 1.0, 0.005) << freq;
  }
}

// |H(f)| of an impulse response, by its DFT at one frequency.
double magnitude(const std::vector<float>& h, double freq, double rate) {
  // Each sample is turned by -w and summed. A delay changes only the phase, so a response starting
  // at frame 100 reads the same as one starting at 0.
  double re = 0.0, im = 0.0;
  for (std::size_t n = 0; n < h.size(); ++n) {
    const double w = 2.0 * std::numbers::pi * freq / rate * double(n);
    re += h[n] * std::cos(w);
    im -= h[n] * std::sin(w);
  }
  return std::hypot(re, im);
}

// Half dry, half a chain of identical allpass stages with no feedback and a
// still LFO: stages/2 notches, where the chain's phase is an odd multiple of
// -pi. Each stage turns -2 atan(tan(pi f / rate) / g), g = tan(pi centre / rate).
TEST(Phaser, HalfMixGivesHalfTheStagesAsNotchesWhereTheChainTurnsAnOddHalfCycle) {
  const double rate = 48000.0, centre = 1000.0;
  for (int stages : {4, 6, 12}) {
    Phaser fx(static_cast<float>(rate));
    fx.set_param(kStages, float(stages));
    fx.set_param(kCenter, float(centre));
    fx.set_param(kDepth, 0.0f);
    fx.set_param(kFeedback, 0.0f);
    fx.set_param(kMix, 0.5f);
    fxtest::Audio a = fxtest::constant(8192, 0.0f);
    // The impulses differ in time and level, so sound crossing between the channels would show
    // ahead of frame 100 on the right.
    a.l[0] = 1.0f;
    a.r[100] = 0.5f;
    fxtest::run(fx, a);
    EXPECT_EQ(fxtest::peak(a.r, 0, 100), 0.0f) << "the left impulse reached the right side";
    EXPECT_GT(fxtest::peak(a.r, 100), 0.1f);

    const double g = std::tan(std::numbers::pi * centre / rate);
    // Setting stages * 2 * atan(tan(pi f / rate) / g) to (2k - 1) pi and solving for f gives
    // these. For 4 stages they are about 415 and 2398 Hz, either side of the centre.
    std::vector<double> want;
    for (int k = 1; k <= stages / 2; ++k)
      want.push_back(rate / std::numbers::pi *
                     std::atan(g * std::tan((2 * k - 1) * std::numbers::pi / (2.0 * stages))));
    for (double f : want) {
      EXPECT_LT(fxtest::db(magnitude(a.l, f, rate)), -40.0) << stages << " stages, notch at " << f << " Hz";
      // The right impulse is half as high, so its limit is 6 dB lower.
      EXPECT_LT(fxtest::db(magnitude(a.r, f, rate)), -40.0 + fxtest::db(0.5)) << stages << " stages, right";
    }

    // Count the dips over the audible range, 1/96 octave apart: no others.
    std::vector<double> grid, mag;
    // A grid step is 0.7 %, fine enough for the nearest point to meet the 1 % tolerance below.
    for (double f = 20.0; f < 0.45 * rate; f *= std::exp2(1.0 / 96.0)) {
      grid.push_back(f);
      mag.push_back(fxtest::db(magnitude(a.l, f, rate)));
    }
    std::vector<double> dips;
    // The end points lack a neighbour and are skipped. Comparing with <= on one side and < on the
    // other counts a dip of two equal points once.
    for (std::size_t i = 1; i + 1 < mag.size(); ++i)
      if (mag[i] < -12.0 && mag[i] <= mag[i - 1] && mag[i] < mag[i + 1]) dips.push_back(grid[i]);
    // ASSERT, because the loop below indexes want by the number of dips.
    ASSERT_EQ(dips.size(), want.size()) << stages << " stages";
    for (std::size_t k = 0; k < dips.size(); ++k)
      EXPECT_NEAR(dips[k] / want[k], 1.0, 0.01) << stages << " stages, notch " << k;
    // Halfway between notches (and below the first) the two halves add.
    EXPECT_GT(fxtest::db(magnitude(a.l, 20.0, rate)), -0.5);
  }
}

TEST(Phaser, StagesSnapToEvenCounts) {
  // Half the value is rounded and doubled, with ties going up: 5 gives 2.5, 3, then 6, while 4.9
  // gives 2.45, 2, then 4.
  const struct {
    float value;
    std::size_t stages;
  } cases[] = {{5.0f, 6}, {4.9f, 4}, {12.0f, 12}, {11.0f, 12}};
  for (const auto& c : cases) {
    Phaser fx(48000.0f);
    fx.set_param(kStages, c.value);
    std::vector<float> none;
    // A block with no frames is enough for the device to take up the new parameter.
    fx.process(dsp::ProcessCtx{}, {none, none}, nullptr);
    EXPECT_EQ(fx.stages(), c.stages) << c.value;
  }
}

TEST(Phaser, HalfNoteSyncAt120CyclesOncePerSecond) {
  Phaser fx(48000.0f);
  fx.set_param(kSync, 1.0f);
  std::vector<float> none;
  fx.process(dsp::ProcessCtx{}, {none, none}, nullptr);
  // A half note is two beats, one second at 120 BPM. The increment is in cycles per frame, so
  // times the rate it gives 1 Hz. Tempo and division are left at their defaults.
  EXPECT_NEAR(fx.clock().increment * 48000.0, 1.0, 1e-9);
}

TEST(Phaser, StereoPhaseZeroKeepsSidesIdentical) {
  Phaser fx(48000.0f);
  fx.set_param(kStereo, 0.0f);
  // sox() halves the right channel, so mono() is needed before the sides can be compared exactly.
  fxtest::Audio a = fxtest::mono(fxtest::sox("synth 0.3 sawtooth 200 vol 0.7"));
  fxtest::run(fx, a);
  EXPECT_EQ(a.l, a.r);
}

}  // namespace phaser_test
