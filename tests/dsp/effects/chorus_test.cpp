/*
 * Tests the chorus by reducing it to cases with a known answer. Zero mix must return the input,
 * and a single unmodulated voice must match a delay and two filters rebuilt here as a reference.
 * The other cases check stereo symmetry, voice rounding and the longest delay with strong
 * feedback.
 */
#include "dsp/effects/chorus.h"

#include <gtest/gtest.h>

#include "dsp/effects/fx_support.h"

namespace chorus_test {

using dsp::effects::chorus::Chorus;

// The order matters: each enumerator is passed to set_param as the parameter index.
enum P { kVoices, kRate, kDepth, kDelay, kSpread, kFeedback, kLowCut, kHighCut, kMix };

TEST(Chorus, MixZeroReturnsTheInputExactly) {
  Chorus fx(48000.0f);
  fx.set_param(kMix, 0.0f);
  fx.set_param(kFeedback, 0.7f);
  fxtest::Audio a = fxtest::sox("synth 0.3 pinknoise vol 0.7");
  const fxtest::Audio in = a;
  fxtest::run(fx, a);
  EXPECT_EQ(a.l, in.l);
  EXPECT_EQ(a.r, in.r);
}

// The wet path of one still voice: the input `delay` frames back (the line
// is read before the frame's write, so tap d is d + 1 frames old), through
// the low cut and the high cut.
std::vector<float> one_voice(const std::vector<float>& in, float delay, double low, double high) {
  using dsp::blocks::filters::Svf;
  using dsp::blocks::filters::SvfMode;
  Svf hp = Svf::design(SvfMode::HighPass, low, 0.707, 0.0, 48000.0);
  Svf lp = Svf::design(SvfMode::LowPass, high, 0.707, 0.0, 48000.0);
  const auto whole = static_cast<std::size_t>(delay);
  const float t = delay - static_cast<float>(whole);
  std::vector<float> out(in.size(), 0.0f);
  // Starting at whole + 2 keeps both taps inside the input. A delay of 499.2 blends 0.8 of the
  // sample 500 frames back with 0.2 of the one 501 back.
  for (std::size_t i = whole + 2; i < in.size(); ++i) {
    const float x = (1.0f - t) * in[i - whole - 1] + t * in[i - whole - 2];
    out[i] = static_cast<float>(lp.step(hp.step(x)));
  }
  return out;
}

TEST(Chorus, OneStillVoiceIsAPlainDelay) {
  Chorus fx(48000.0f);
  fx.set_param(kVoices, 1.0f);
  fx.set_param(kDepth, 0.0f);
  fx.set_param(kDelay, 10.0f);  // 480 frames
  fx.set_param(kSpread, 0.5f);  // right side 480 * 1.04 = 499.2
  fx.set_param(kLowCut, 20.0f);
  fx.set_param(kHighCut, 20000.0f);
  fx.set_param(kMix, 1.0f);
  fxtest::Audio a = fxtest::sox("synth 0.5 sine 300 vol 0.5");
  const std::vector<float> want_l = one_voice(a.l, 480.0f, 20.0, 20000.0);
  const std::vector<float> want_r = one_voice(a.r, 499.2f, 20.0, 20000.0);
  fxtest::run(fx, a);
  // Starting at 4000 leaves out the start of the sound, well past the longest delay of about 500
  // frames.
  for (std::size_t i = 4000; i < a.size(); i += 53) {
    EXPECT_NEAR(a.l[i], want_l[i], 1e-4f) << i;
    EXPECT_NEAR(a.r[i], want_r[i], 2e-3f) << i;  // cubic against linear between the taps
  }
}

TEST(Chorus, SpreadZeroKeepsIdenticalSidesIdentical) {
  Chorus fx(48000.0f);
  fx.set_param(kSpread, 0.0f);
  fx.set_param(kVoices, 6.0f);
  fxtest::Audio a = fxtest::mono(fxtest::sox("synth 0.3 sine 440 vol 0.7"));
  fxtest::run(fx, a);
  EXPECT_EQ(a.l, a.r);
}

TEST(Chorus, VoicesRoundHalfAwayFromZero) {
  Chorus fx(48000.0f);
  fx.set_param(kVoices, 3.5f);
  dsp::ProcessCtx ctx;
  std::vector<float> none;
  // A block of no frames is enough for the new voice count to take effect.
  fx.process(ctx, {none, none}, nullptr);
  EXPECT_EQ(fx.voice_count(), 4u);
}

TEST(Chorus, DeepestSettingStaysInsideTheLine) {
  Chorus fx(48000.0f);
  fx.set_param(kDelay, 40.0f);
  fx.set_param(kDepth, 1.0f);
  fx.set_param(kVoices, 6.0f);
  fx.set_param(kFeedback, 0.7f);
  fxtest::Audio a = fxtest::sox("synth 1 whitenoise vol 0.9");
  fxtest::run(fx, a);
  // The upper bound catches runaway feedback, and the RMS check below rules out a silent output.
  EXPECT_LT(fxtest::peak(a.l), 3.0f);
  EXPECT_GT(fxtest::rms(a.l, 10000), 0.05);
}

}  // namespace chorus_test
