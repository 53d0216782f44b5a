/*
 * Checks a flanger's delay, dry and wet alignment, reported latency, modulation clock and feedback
 * limit. Setting the depth to 0 freezes the delay, so the output can be compared with a shifted
 * copy of the input. The clock and the feedback term are also tested directly, without audio.
 */
#include "dsp/effects/flanger.h"

#include <gtest/gtest.h>

#include "dsp/effects/fx_support.h"

namespace flanger_test {

using dsp::effects::flanger::Flanger;

enum P { kDelay, kDepth, kRate, kSync, kDivision, kShape, kFeedback, kThroughZero, kStereo, kMix };

TEST(Flanger, MixZeroReturnsTheInput) {
  Flanger fx(48000.0f);
  fx.set_param(kMix, 0.0f);
  fx.set_param(kFeedback, -0.95f);
  fxtest::Audio a = fxtest::sox("synth 0.3 pinknoise vol 0.7");
  const fxtest::Audio in = a;
  fxtest::run(fx, a);
  EXPECT_EQ(a.l, in.l);
  EXPECT_EQ(a.r, in.r);
}

TEST(Flanger, StillAtOneMillisecondDelays48Frames) {
  Flanger fx(48000.0f);
  fx.set_param(kDepth, 0.0f);
  fx.set_param(kFeedback, 0.0f);
  fx.set_param(kMix, 1.0f);
  fxtest::Audio a = fxtest::sox("synth 0.2 sine 440 vol 0.8");
  const fxtest::Audio in = a;
  fxtest::run(fx, a);
  for (std::size_t i = 48; i < a.size(); ++i) ASSERT_NEAR(a.l[i], in.l[i - 48], 1e-4f) << i;
  // The 48 frames are the effect itself, so they are not reported as latency for the host to
  // compensate.
  EXPECT_EQ(fx.latency(), 0u);
}

TEST(Flanger, ThroughZeroReportsItsLatencyAtOnceAndAlignsDryAndWet) {
  Flanger fx(48000.0f);
  fx.set_param(kThroughZero, 1.0f);
  // Read before any block has run: the switch alone must update the figure. 144 frames are 3 ms.
  EXPECT_EQ(fx.latency(), 144u);
  fx.set_param(kDepth, 0.0f);
  fx.set_param(kFeedback, 0.0f);
  // Dry and wet add up to the plain input only if both arrive 144 frames late. Any offset between
  // them would change the level of the sine.
  fx.set_param(kMix, 0.3f);
  fxtest::Audio a = fxtest::sox("synth 0.2 sine 440 vol 0.8");
  const fxtest::Audio in = a;
  fxtest::run(fx, a);
  // Before the dry line fills only the wet part sounds, and it is silent too.
  EXPECT_EQ(fxtest::peak(a.l, 0, 144), 0.0f);
  for (std::size_t i = 145; i < a.size(); ++i) ASSERT_NEAR(a.l[i], in.l[i - 144], 1e-4f) << i;
  fx.set_param(kThroughZero, 0.0f);
  EXPECT_EQ(fx.latency(), 0u);
}

TEST(Flanger, SyncedClockLocksToTheBarWhilePlaying) {
  dsp::effects::flanger::LfoClock clock;
  dsp::ProcessCtx ctx;
  ctx.playing = true;
  ctx.beat = 8.0;  // a bar line in 4/4
  clock.set_up(ctx, true, 4.0, 0.2f, 48000.0f);
  // Beat 8 is a whole number of 4-beat cycles, so the phase starts at 0. The call returns the
  // phase before moving on, and the step shows in the second call: 2 / 48000 beats per frame over
  // 4 beats is 1 / 96000.
  EXPECT_EQ(clock.advance(), 0.0);
  EXPECT_NEAR(clock.advance(), 1.0 / 96000.0, 1e-12);  // one cycle per 2 s bar
  // A tempo of 0 runs as 120, above 999 as 999.
  const struct {
    double bpm, per_frame;
  } tempos[] = {{0.0, 2.0 / 48000.0}, {std::nan(""), 2.0 / 48000.0}, {5000.0, 999.0 / 60.0 / 48000.0}};
  for (const auto& t : tempos) {
    ctx.bpm = t.bpm;
    clock.set_up(ctx, true, 4.0, 0.2f, 48000.0f);
    EXPECT_DOUBLE_EQ(clock.beats_per_frame, t.per_frame) << t.bpm;
  }
}

// Taps of a million stand for a loop that has run away; the term has to stay within 2 even then.
TEST(Flanger, FeedbackTermNeverExceedsTwo) {
  for (float fb : {-0.95f, 0.95f})
    for (float tap : {-1e6f, -1.0f, 1.0f, 1e6f}) EXPECT_LE(std::fabs(dsp::effects::conventions::feedback_term(fb, tap)), 2.0f);
  Flanger fx(48000.0f);
  fx.set_param(kFeedback, -0.95f);
  fx.set_param(kMix, 1.0f);
  fxtest::Audio a = fxtest::sox("synth 1 whitenoise vol 0.9");
  fxtest::run(fx, a);
  // Input peaks of 0.9 plus a feedback term of at most 2 give 2.9, just under this bound.
  EXPECT_LT(fxtest::peak(a.l), 3.0f);
}

TEST(Flanger, StereoPhaseZeroKeepsSidesIdentical) {
  Flanger fx(48000.0f);
  fx.set_param(kStereo, 0.0f);
  // Both sides need the same input, or the final comparison would fail whatever the modulation
  // did.
  fxtest::Audio a = fxtest::mono(fxtest::sox("synth 0.3 sine 300 vol 0.7"));
  fxtest::run(fx, a);
  EXPECT_EQ(a.l, a.r);
}

}  // namespace flanger_test
