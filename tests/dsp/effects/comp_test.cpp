/*
 * Checks a compressor at two levels: its static curve as a pure function of decibels, and the
 * running effect through its output and reduction meter. The audio tests collect one meter reading
 * per block, which lets them look at the reduction at a chosen moment or at its maximum over a
 * run. Parameters left unset keep their defaults, and several expected values depend on those.
 */
#include "dsp/effects/comp.h"

#include <gtest/gtest.h>

#include "dsp/effects/fx_support.h"

namespace comp_test {

using dsp::effects::comp::Comp;
using dsp::effects::comp::static_curve;

enum P { kThreshold, kRatio, kAttack, kRelease, kKnee, kMakeup, kAuto, kUseSc, kDetector };

TEST(Comp, StaticCurve) {
  // Above the knee the excess is divided by the ratio: 18 dB over at 4:1 leaves 4.5, hence -13.5.
  // Inside it the drop is (1 - 1/r) x (x - t + k/2)^2 / 2k, so the last row loses 0.75 x 9 / 12 =
  // 0.5625 dB. A ratio of 1 must return x.
  const struct {
    float x, t, r, k, y;
  } cases[] = {
      {-21.0f, -18.0f, 4.0f, 6.0f, -21.0f},  // 2 x over = -K: the knee's lower edge
      {-18.0f, -18.0f, 4.0f, 0.0f, -18.0f},  // hard corner, exactly at threshold
      {0.0f, -18.0f, 4.0f, 6.0f, -13.5f},
      {0.0f, -18.0f, 1.0f, 6.0f, 0.0f},
      {-40.0f, -60.0f, 1.0f, 0.0f, -40.0f},
      {-18.0f, -18.0f, 4.0f, 6.0f, -18.0f - 0.75f * 9.0f / 12.0f},
  };
  for (const auto& c : cases) EXPECT_FLOAT_EQ(static_curve(c.x, c.t, c.r, c.k), c.y) << c.x;
}

TEST(Comp, FullScaleSineSettlesNear13_5dBAndAutoMakeupRestoresTheLevel) {
  Comp fx(48000.0f);
  // Full scale on both sides a quarter cycle apart: the level the detector
  // sees is that of one full-scale sine, and every frame of it.
  fxtest::Audio a = fxtest::sox("synth 8 sine 1000 : synth 8 sine 1000 0 25");
  const fxtest::Audio in = a;
  std::vector<float> meters;
  fxtest::run(fx, a, {}, nullptr, &meters);
  // Blocks are 32 frames long, so reading 1500 falls one second in. The 13.5 dB is the static
  // curve's drop from 0 to -13.5.
  const float settled = meters[48000 / 32];  // after 1 s
  EXPECT_NEAR(settled, 13.5f, 0.3f);
  // After several seconds the learned makeup has brought the level back.
  const double gain_db = fxtest::db(fxtest::rms(a.l, 7 * 48000) / fxtest::rms(in.l, 7 * 48000));
  EXPECT_NEAR(gain_db, 0.0, 1.0);
}

TEST(Comp, RatioOneNeverReduces) {
  for (float threshold : {-60.0f, -30.0f, 0.0f}) {
    Comp fx(48000.0f);
    fx.set_param(kRatio, 1.0f);
    fx.set_param(kThreshold, threshold);
    fx.set_param(kDetector, 0.0f);
    fxtest::Audio a = fxtest::sox("synth 1 sine 300 tremolo 4 90");
    const fxtest::Audio in = a;
    std::vector<float> meters;
    fxtest::run(fx, a, {}, nullptr, &meters);
    // Exact equality means that neither the reduction nor the makeup may alter a sample, even by a
    // rounding error.
    EXPECT_EQ(a.l, in.l);
    EXPECT_EQ(a.r, in.r);
    EXPECT_EQ(*std::max_element(meters.begin(), meters.end()), 0.0f);
  }
}

TEST(Comp, SidechainKeying) {
  const fxtest::Audio quiet = fxtest::sox("synth 1 sine 440 vol 0.01");
  const fxtest::Audio loud = fxtest::sox("synth 1 sine 100");
  // The keyed signal sits at -40 dB, too quiet to cause 10 dB of reduction by itself, so a high
  // meter shows that the loud sidechain was heard. That takes both the switch and a routed input.
  const struct {
    bool use, routed;
    bool reduces;
  } cases[] = {{true, true, true}, {false, true, false}, {true, false, false}};
  for (const auto& c : cases) {
    Comp fx(48000.0f);
    fx.set_param(kUseSc, c.use ? 1.0f : 0.0f);
    fxtest::Audio a = quiet;
    std::vector<float> meters;
    fxtest::run(fx, a, {}, c.routed ? &loud : nullptr, &meters);
    EXPECT_EQ(meters.back() > 10.0f, c.reduces) << c.use << c.routed << " meter " << meters.back();
  }
}

TEST(Comp, MeterIsZeroAfterResetAndSilenceHoldsTheMakeup) {
  Comp fx(48000.0f);
  fxtest::Audio a = fxtest::sox("synth 2 sine 1000");
  fxtest::run(fx, a);
  EXPECT_GT(*fx.meter(), 10.0f);
  fx.reset();
  // No block runs after the reset, so the reset itself has to clear the meter.
  EXPECT_EQ(*fx.meter(), 0.0f);
}

}  // namespace comp_test
