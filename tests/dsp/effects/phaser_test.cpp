#include "dsp/effects/phaser.h"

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
}

TEST(Phaser, WithoutFeedbackTheChainHasAFlatMagnitude) {
  for (int freq : {60, 700, 3000, 12000}) {
    Phaser fx(48000.0f);
    fx.set_param(kFeedback, 0.0f);
    fx.set_param(kMix, 1.0f);
    fx.set_param(kDepth, 0.0f);
    fx.set_param(kStages, 12.0f);
    fxtest::Audio a = fxtest::sox("synth 0.5 sine " + std::to_string(freq) + " vol 0.5");
    const double before = fxtest::rms(a.l, 12000);
    fxtest::run(fx, a);
    EXPECT_NEAR(fxtest::rms(a.l, 12000) / before, 1.0, 0.005) << freq;
  }
}

TEST(Phaser, StagesSnapToEvenCounts) {
  const struct {
    float value;
    std::size_t stages;
  } cases[] = {{5.0f, 6}, {4.9f, 4}, {12.0f, 12}, {11.0f, 12}};
  for (const auto& c : cases) {
    Phaser fx(48000.0f);
    fx.set_param(kStages, c.value);
    std::vector<float> none;
    fx.process(dsp::ProcessCtx{}, {none, none}, nullptr);
    EXPECT_EQ(fx.stages(), c.stages) << c.value;
  }
}

TEST(Phaser, HalfNoteSyncAt120CyclesOncePerSecond) {
  Phaser fx(48000.0f);
  fx.set_param(kSync, 1.0f);
  std::vector<float> none;
  fx.process(dsp::ProcessCtx{}, {none, none}, nullptr);
  EXPECT_NEAR(fx.clock().increment * 48000.0, 1.0, 1e-9);
}

TEST(Phaser, StereoPhaseZeroKeepsSidesIdentical) {
  Phaser fx(48000.0f);
  fx.set_param(kStereo, 0.0f);
  fxtest::Audio a = fxtest::sox("synth 0.3 sawtooth 200 vol 0.7");
  fxtest::run(fx, a);
  EXPECT_EQ(a.l, a.r);
}

}  // namespace phaser_test
