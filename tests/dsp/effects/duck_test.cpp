/*
 * Checks a ducker in its two modes: mode 0 pumps in time with the transport, and mode 1 follows
 * the level of a sidechain. Where the gain itself is of interest, the input is a constant 1, so
 * the output samples are the gain. The tests also require bit-exact passage when nothing should
 * duck.
 */
#include "dsp/effects/duck.h"

#include <gtest/gtest.h>

#include "dsp/effects/fx_support.h"

namespace duck_test {

using dsp::effects::duck::Duck;

enum P { kMode, kDepth, kRate, kCurve, kAttack, kRelease, kThreshold };

TEST(Duck, IdentityWithTheTransportStopped) {
  Duck fx(48000.0f);
  fxtest::Audio a = fxtest::sox("synth 1 pinknoise");
  const fxtest::Audio in = a;
  fxtest::run(fx, a);
  EXPECT_EQ(a.l, in.l);
  EXPECT_EQ(a.r, in.r);
}

TEST(Duck, PumpsOnEveryBeatWhilePlaying) {
  Duck fx(48000.0f);
  devdrive::Transport t;
  t.playing = true;
  fxtest::Audio a = fxtest::constant(48000, 1.0f);
  fxtest::run(fx, a, t);
  // 120 BPM, "1/4": a pump every 24000 frames, down to about 0.2 within a
  // few milliseconds (1 ms of attack, 0.7 ms of gain smoothing).
  for (std::size_t beat : {0u, 24000u}) {
    // The search covers the first 2000 frames after the beat. The sample at 23990 lies just before
    // the next one, where the gain has to be back near 1.
    const auto lo = std::min_element(a.l.begin() + beat, a.l.begin() + beat + 2000);
    EXPECT_NEAR(*lo, 0.2f, 0.01f);
    EXPECT_LT(a.l[beat + 300], 0.21f);
    EXPECT_NEAR(a.l[beat + 23990], 1.0f, 0.01f);
  }
}

TEST(Duck, FollowModeSettlesAtOneMinusDepthAndMetersIt) {
  Duck fx(48000.0f);
  fx.set_param(kMode, 1.0f);
  const fxtest::Audio sc = fxtest::constant(24000, 0.5f);  // -6 dB: 18 dB over -24
  fxtest::Audio a = fxtest::constant(24000, 1.0f);
  fxtest::run(fx, a, {}, &sc);
  EXPECT_NEAR(a.l.back(), 0.2f, 1e-4f);
  // A gain of 0.2 is -20 x log10(0.2) = 13.98 dB of reduction.
  EXPECT_NEAR(*fx.meter(), 13.98f, 0.01f);

  // Without a sidechain the audio passes (after the short glide back).
  fxtest::Audio b = fxtest::constant(4800, 1.0f);
  fxtest::run(fx, b);
  EXPECT_EQ(b.l.back(), 1.0f);
  EXPECT_EQ(*fx.meter(), 0.0f);
}

TEST(Duck, DepthZeroChangesNothing) {
  for (float mode : {0.0f, 1.0f}) {
    Duck fx(48000.0f);
    fx.set_param(kMode, mode);
    fx.set_param(kDepth, 0.0f);
    // The transport plays and the sidechain is at full scale, so either mode has a reason to duck
    // and only the depth holds it back.
    devdrive::Transport t;
    t.playing = true;
    const fxtest::Audio sc = fxtest::constant(9600, 1.0f);
    fxtest::Audio a = fxtest::sox("synth 0.2 sine 200");
    const fxtest::Audio in = a;
    fxtest::run(fx, a, t, &sc);
    EXPECT_EQ(a.l, in.l) << mode;
    EXPECT_EQ(a.r, in.r) << mode;
  }
}

}  // namespace duck_test
