/*
 * Tests a vocoder in both its arrangements. Without a sidechain the input is the voice and an
 * internal saw pair is the carrier; with one, the sidechain is the voice and the input becomes the
 * carrier. The output is judged by its repeat period and its level, and the band layout is read
 * back after an empty block.
 */
#include "dsp/effects/vocoder.h"

#include <gtest/gtest.h>

#include <numbers>

#include "dsp/effects/fx_support.h"

namespace vocoder_test {

using dsp::effects::vocoder::Vocoder;

enum P { kBands, kVoice, kCarrier, kCarrierNote, kLowFreq, kHighFreq, kWidth, kFormant, kFlatten, kSibilance };

// The lag in [lo, hi] frames at which x[from..] best matches itself.
std::size_t period(const std::vector<float>& x, std::size_t from, std::size_t lo, std::size_t hi) {
  std::size_t best = lo;
  // Low enough that the first lag is always taken, even with a negative score.
  double best_score = -1e300;
  for (std::size_t lag = lo; lag <= hi; ++lag) {
    double score = 0.0;
    for (std::size_t i = from; i + lag < x.size(); ++i) score += double(x[i]) * x[i + lag];
    // Equal scores keep the shorter lag, so a period is preferred to its multiples.
    if (score > best_score) {
      best_score = score;
      best = lag;
    }
  }
  return best;
}

TEST(Vocoder, WithoutSidechainTheInputSpeaksOverTheInternalSawAtNote48) {
  Vocoder fx(48000.0f);
  fx.set_param(kSibilance, 0.0f);
  // A steady voice at 220 Hz: the output repeats at the carrier's period.
  fxtest::Audio a = fxtest::sox("synth 0.5 sawtooth 220 vol 0.5");
  fxtest::run(fx, a);
  const double f0 = 440.0 * std::exp2((48.0 - 69.0) / 12.0);
  EXPECT_NEAR(f0, 130.81, 0.01);
  // The two saws sit 6 cents below and above the note, at about 130.36 and 131.27 Hz.
  EXPECT_NEAR(fx.saw_increment(0) * 48000.0, f0 * std::exp2(-6.0 / 1200.0), 1e-6);
  EXPECT_NEAR(fx.saw_increment(1) * 48000.0, f0 * std::exp2(6.0 / 1200.0), 1e-6);
  // The carrier's period is about 367 frames and the voice's about 218. Both lie within the
  // searched lags, so the result tells which one sets the pitch; twice the carrier's period, 734,
  // lies outside.
  EXPECT_NEAR(double(period(a.l, 9600, 150, 600)), 48000.0 / f0, 2.0);
  EXPECT_GT(fxtest::rms(a.l, 9600), 0.01);
}

TEST(Vocoder, SidechainVoiceShapesTheInputCarrier) {
  Vocoder fx(48000.0f);
  fx.set_param(kSibilance, 0.0f);
  fxtest::Audio carrier = fxtest::sox("synth 2 sawtooth 110 vol 0.5");
  // The voice speaks for the first second only.
  fxtest::Audio voice = fxtest::sox("synth 1 pinknoise vol 0.5 pad 0 1");
  fxtest::run(fx, carrier, {}, &voice);
  EXPECT_GT(fxtest::rms(carrier.l, 9600, 48000), 0.01);
  // The carrier goes on through the second second, so silence must come from the voice. Half a
  // second is allowed for the bands to fall.
  EXPECT_LT(fxtest::rms(carrier.l, 48000 + 24000), 1e-4);
}

TEST(Vocoder, BandLayoutIsLogarithmicAndLimitedByTheRate) {
  Vocoder fx(48000.0f);
  std::vector<float> none;
  // The layout is read only after a process call; an empty block will do, with no audio needed.
  fx.process(dsp::ProcessCtx{}, {none, none}, nullptr);
  ASSERT_EQ(fx.bands(), 16u);
  for (std::size_t i = 0; i < 16; ++i) EXPECT_NEAR(fx.centre(i), 100.0 * std::pow(80.0, i / 15.0), 1e-6) << i;
  EXPECT_NEAR(fx.centre(15), 8000.0, 1e-6);

  Vocoder low(8000.0f);
  low.process(dsp::ProcessCtx{}, {none, none}, nullptr);
  // The top band is held to 0.42 of the rate, 0.42 * 8000 = 3360 Hz. At 48000 Hz that limit would
  // be 20160, so 8000 stands.
  EXPECT_NEAR(low.centre(15), 3360.0, 1e-6);

  Vocoder odd(48000.0f);
  odd.set_param(kBands, 14.0f);  // snaps to 16 on the step of 4 from 8
  odd.process(dsp::ProcessCtx{}, {none, none}, nullptr);
  EXPECT_EQ(odd.bands(), 16u);
}

TEST(Vocoder, SilentVoiceFallsSilent) {
  Vocoder fx(48000.0f);
  // No sidechain is given, so this is the voice; the internal carrier has to be silenced by the
  // bands alone.
  fxtest::Audio a = fxtest::sox("synth 0.5 pinknoise vol 0.5 pad 0 1");
  fxtest::run(fx, a);
  // Only the decaying filter states are left.
  EXPECT_LT(fxtest::peak(a.l, a.size() - 4800), 1e-6f);
}

}  // namespace vocoder_test
