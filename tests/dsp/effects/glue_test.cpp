/*
 * Checks a compressor's static gain against figures worked out by hand. Each case builds a fresh
 * device, sets parameters by index and runs a signal through it in place. What it then compares is
 * the output level, the samples themselves or the meter left by the last sub-block.
 */
#include "dsp/effects/glue.h"

#include <gtest/gtest.h>

#include "dsp/effects/fx_support.h"

namespace glue_test {

using dsp::effects::glue::Glue;

enum P { kThreshold, kRatio, kAttack, kRelease, kMakeup, kRange, kScHpf, kUseSc, kMix };

TEST(Glue, HalfMixOfTwelveDbReduction) {
  Glue fx(48000.0f);
  fx.set_param(kRatio, 1.0f);  // 4:1
  fx.set_param(kThreshold, -16.0f);  // a 0 dB level comes out at -12 dB
  fx.set_param(kAttack, 0.0f);
  fx.set_param(kMix, 0.5f);
  fxtest::Audio a = fxtest::constant(4 * 48000, 1.0f);
  fxtest::run(fx, a);
  // The level is 16 dB over and 4:1 lets 4 dB through, so the wet half sits at 10^(-12/20) = 0.251
  // and the sum at 0.626. The meter counts the mixed result, 4.07 dB down, not the 12 dB of the
  // wet path.
  EXPECT_NEAR(a.l.back(), 0.5f + 0.5f * std::pow(10.0f, -0.6f), 1e-4f);
  EXPECT_NEAR(a.l.back(), 0.626f, 1e-3f);
  EXPECT_NEAR(*fx.meter(), 4.07f, 0.01f);
}

TEST(Glue, RangeZeroAndMixZero) {
  {
    Glue fx(48000.0f);
    fx.set_param(kRange, 0.0f);
    fx.set_param(kMakeup, 6.0f);
    fxtest::Audio a = fxtest::sox("synth 0.5 sine 500");
    const fxtest::Audio in = a;
    fxtest::run(fx, a);
    const float gain = std::exp(6.0f * 0.115129255f);
    // A 500 Hz sine repeats every 96 frames, so a stride of 97 moves one phase step on with each
    // check.
    for (std::size_t i = 0; i < a.size(); i += 97) EXPECT_NEAR(a.l[i], in.l[i] * gain, 1e-5f);
  }
  {
    Glue fx(48000.0f);
    fx.set_param(kMix, 0.0f);
    fxtest::Audio a = fxtest::sox("synth 0.5 sine 500");
    const fxtest::Audio in = a;
    fxtest::run(fx, a);
    EXPECT_EQ(a.l, in.l);
    EXPECT_EQ(a.r, in.r);
    EXPECT_EQ(*fx.meter(), 0.0f);
  }
}

TEST(Glue, TenToOneAndTheKneeEdge) {
  const struct {
    // At 10:1, 10 dB over the threshold leaves 1 dB, hence 9 off; 3 dB under it nothing may be
    // lost.
    float ratio_option, threshold, level, reduction;
  } cases[] = {{2.0f, -10.0f, 1.0f, 9.0f}, {0.0f, -10.0f, std::pow(10.0f, -13.0f / 20.0f), 0.0f}};
  for (const auto& c : cases) {
    Glue fx(48000.0f);
    fx.set_param(kRatio, c.ratio_option);
    fx.set_param(kThreshold, c.threshold);
    fx.set_param(kAttack, 0.0f);
    fx.set_param(kRelease, 0.0f);
    fxtest::Audio a = fxtest::constant(48000, c.level);
    fxtest::run(fx, a);
    EXPECT_NEAR(fxtest::db(a.l.back() / c.level), -c.reduction, 0.01) << c.ratio_option;
  }
}

TEST(Glue, SidechainHighPassLowersAKick) {
  // A 40 Hz tone keys less through the 60 Hz detector filter.
  const fxtest::Audio kick = fxtest::sox("synth 1 sine 40");
  float meter[2];
  for (int hpf = 0; hpf < 2; ++hpf) {
    Glue fx(48000.0f);
    fx.set_param(kScHpf, float(hpf));
    fx.set_param(kThreshold, -30.0f);
    fx.set_param(kRatio, 2.0f);
    fx.set_param(kRelease, 3.0f);
    fxtest::Audio a = kick;
    fxtest::run(fx, a);
    meter[hpf] = *fx.meter();
  }
  // 10:1 above the threshold: about 0.9 dB of reduction per dB of level.
  EXPECT_NEAR(meter[0] - meter[1], 0.9f * 8.0f, 2.0f);
}

}  // namespace glue_test
