/*
 * Checks a three-band stereo width effect through its two channels: equal inputs stay equal, zero
 * width makes unequal ones equal, and default settings keep level and separation. Signals run in
 * place, and levels are taken after 250 ms.
 */
#include "dsp/effects/imager.h"

#include <gtest/gtest.h>

#include "dsp/effects/fx_support.h"

namespace imager_test {

using dsp::effects::imager::Imager;

enum P { kLowWidth, kMidWidth, kHighWidth, kLowFreq, kHighFreq, kOutput };

TEST(Imager, MonoInputStaysMonoAtAnyWidth) {
  for (float w : {0.0f, 0.5f, 2.0f}) {
    Imager fx(48000.0f);
    fx.set_param(kLowWidth, w);
    // Low and high get opposite widths, 0 with 2 and 0.5 with 1.5, so the bands differ while the
    // channels must not.
    fx.set_param(kHighWidth, 2.0f - w);
    fxtest::Audio a = fxtest::sox("synth 0.3 pinknoise vol 0.5");
    a.r = a.l;
    fxtest::run(fx, a);
    EXPECT_EQ(a.l, a.r) << w;
    EXPECT_GT(fxtest::peak(a.l), 0.05f);
  }
}

TEST(Imager, AllWidthsZeroGiveIdenticalChannels) {
  Imager fx(48000.0f);
  for (int k = 0; k < 3; ++k) fx.set_param(kLowWidth + k, 0.0f);
  fxtest::Audio a = fxtest::sox("synth 0.3 pinknoise vol 0.5 : synth 0.3 sine 300 vol 0.5");
  fxtest::run(fx, a);
  EXPECT_EQ(a.l, a.r);
}

TEST(Imager, DefaultsKeepTheMagnitudeFlat) {
  for (int freq : {50, 200, 1000, 4000, 12000}) {
    Imager fx(48000.0f);
    fxtest::Audio a = fxtest::sox("synth 0.5 sine " + std::to_string(freq) + " vol 0.5");
    // A lone left channel is equal parts mid and side. The right stays silent only if both come
    // through with matching gain and phase.
    std::fill(a.r.begin(), a.r.end(), 0.0f);  // all side and mid
    const double before = fxtest::rms(a.l, 12000);
    fxtest::run(fx, a);
    EXPECT_NEAR(fxtest::rms(a.l, 12000) / before, 1.0, 0.01) << freq;
    EXPECT_LT(fxtest::rms(a.r, 12000), 0.01 * before) << freq;
  }
}

TEST(Imager, OutputGainReachesItsTarget) {
  Imager fx(48000.0f);
  fx.set_param(kOutput, -12.0f);
  fxtest::Audio a = fxtest::sox("synth 0.5 sine 1000 vol 0.5");
  a.r = a.l;
  const double before = fxtest::rms(a.l, 12000);
  fxtest::run(fx, a);
  // 0.115129255 is ln(10) / 20, so -12 dB is a factor of 0.251.
  EXPECT_NEAR(fxtest::rms(a.l, 12000) / before, std::exp(-12.0 * 0.115129255), 1e-3);
}

}  // namespace imager_test
