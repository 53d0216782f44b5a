/*
 * Exercises a granular effect in its two modes: grain mode (0), judged by its count of sounding
 * grains and its output, and spectral mode (1), which answers 2048 frames late. Most cases run a
 * signal in place and compare it with a copy taken beforehand, shifted by that delay where the
 * mode calls for it. State carries over from one run to the next on the same device, which the
 * freeze and reset cases depend on.
 */
#include "dsp/effects/grain.h"

#include <gtest/gtest.h>

#include "dsp/effects/fx_support.h"
#include "support/device_checks.h"

namespace grain_test {

using dsp::effects::grain::GrainFx;

enum P { kMode, kDelay, kSize, kDensity, kPitch, kSpray, kReverse, kFeedback, kFreeze, kBlur, kMix };

TEST(Grain, SpectralBlurZeroReconstructsTheInput2048FramesLate) {
  GrainFx fx(48000.0f);
  fx.set_param(kMode, 1.0f);
  EXPECT_EQ(fx.latency(), 2048u);  // before any block
  fx.set_param(kBlur, 0.0f);
  fx.set_param(kMix, 1.0f);
  fxtest::Audio a = fxtest::sox("synth 0.5 pinknoise vol 0.5 : synth 0.5 sine 700 vol 0.4");
  const fxtest::Audio in = a;
  fxtest::run(fx, a);
  // The first frame's window is not yet whole; from the fourth hop on it is.
  for (std::size_t i = 2048 + 2048; i < a.size(); ++i) {
    // ASSERT ends the test at the first bad frame; EXPECT could report thousands.
    ASSERT_NEAR(a.l[i], in.l[i - 2048], 1e-4f) << i;
    ASSERT_NEAR(a.r[i], in.r[i - 2048], 1e-4f) << i;
  }
}

// Once the sound stops, the blurred spectrum rings on as a wash. Bins left
// turning by their centre advance would line up once a frame and pile the
// tail into a buzz of clicks louder than what fed it.
TEST(Grain, ABlurTailDecaysAsAWashNeverLouderThanItsSource) {
  const std::size_t rate = 48000, sound = rate, tail = rate * 3 / 2;
  std::uint32_t seed = 12345;
  // A linear congruential generator that relies on unsigned wrap-around. The top 24 bits fit a
  // float exactly and map to -1 up to just under 1. The seed lives outside the loop, so the second
  // case continues the sequence.
  auto noise = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(seed >> 8) / 16777216.0f * 2.0f - 1.0f;
  };
  for (float sine : {0.0f, 0.3f}) {
    SCOPED_TRACE(sine);
    GrainFx fx(48000.0f);
    fx.set_param(kMode, 1.0f);
    fx.set_param(kMix, 1.0f);
    fxtest::Audio a{std::vector<float>(sound + tail), std::vector<float>(sound + tail)};
    for (std::size_t i = 0; i < sound; ++i)
      a.l[i] = a.r[i] = 0.3f * noise() + sine * std::sin(2.0f * 3.14159265f * 440.0f * float(i) / float(rate));
    fxtest::run(fx, a);
    // Output lags by 2048 frames, so the sound leaves at 50048; one more frame, to 52096, clears
    // windows that still hold input. The source is judged from 250 ms in, and the tail over the
    // next half second.
    const std::size_t during = 2048 + rate / 4, after = sound + 2 * 2048, end = after + rate / 2;
    // Peak over RMS: sparse clicks raise the peak far more than the RMS, while a noise-like wash
    // keeps the ratio low.
    const double crest = fxtest::peak(a.l, after, end) / fxtest::rms(a.l, after, end);
    EXPECT_LT(crest, 6.0) << "a wash, not clicks";
    EXPECT_LE(fxtest::peak(a.l, after), fxtest::peak(a.l, during, sound + 2048));
    // Correlation of the tail with itself one 2048-frame window later, over its energy: near 1 if
    // each frame repeated the last, near 0 for a wash. Reads reach frame 78143 at most, well
    // inside the 120000.
    double xy = 0.0, xx = 0.0;
    for (std::size_t i = after; i < end; ++i) {
      xy += double(a.l[i]) * a.l[i + 2048];
      xx += double(a.l[i]) * a.l[i];
    }
    EXPECT_LT(std::fabs(xy / xx), 0.3) << "the tail does not repeat frame by frame";
    EXPECT_GT(fxtest::rms(a.l, after, end), 0.01) << "the blur still rings on";
  }
}

TEST(Grain, MixZeroIsTheInputLateInSpectralModeAndAsIsInGrainMode) {
  for (float mode : {0.0f, 1.0f}) {
    GrainFx fx(48000.0f);
    fx.set_param(kMode, mode);
    fx.set_param(kMix, 0.0f);
    fxtest::Audio a = fxtest::sox("synth 0.2 pinknoise vol 0.5");
    const fxtest::Audio in = a;
    fxtest::run(fx, a);
    const std::size_t late = mode > 0.5f ? 2048 : 0;
    // With no delay the range is empty and peak() gives 0, so this line only tests the spectral
    // mode.
    EXPECT_EQ(fxtest::peak(a.l, 0, late), 0.0f);
    for (std::size_t i = late; i < a.size(); ++i) ASSERT_EQ(a.l[i], in.l[i - late]) << mode << " " << i;
  }
}

TEST(Grain, OutputRepeatsExactlyAfterReset) {
  for (float mode : {0.0f, 1.0f}) {
    GrainFx fx(48000.0f);
    fx.set_param(kMode, mode);
    // Scattered and partly reversed grains make the output depend on the device's internal
    // choices, so reset() has to restore those as well as clear the audio.
    fx.set_param(kReverse, 0.5f);
    fx.set_param(kSpray, 0.8f);
    fx.set_param(kPitch, 7.0f);
    fxtest::Audio a = fxtest::sox("synth 0.6 pinknoise vol 0.5");
    fxtest::Audio b = a;
    fxtest::run(fx, a);
    fx.reset();
    fxtest::run(fx, b);
    EXPECT_EQ(a.l, b.l) << mode;
    EXPECT_EQ(a.r, b.r) << mode;
    // Two silent runs would also be equal.
    EXPECT_GT(fxtest::peak(a.l), 0.01f);
  }
}

TEST(Grain, FirstGrainStartsOnTheFirstFrameSilently) {
  GrainFx fx(48000.0f);
  fx.set_param(kMix, 1.0f);
  fx.set_param(kDelay, 1.0f);
  // A single frame makes a sub-block of one. At full mix none of the dry 0.5 is left, so the zero
  // below belongs to the wet path.
  fxtest::Audio a = fxtest::constant(1, 0.5f);
  fxtest::run(fx, a);
  EXPECT_EQ(fx.active_grains(), 1u);
  EXPECT_EQ(a.l[0], 0.0f);
}

// 100 grains a second, each lasting half a second, overlap 50 deep. The blocks are driven by hand
// because the count has to be read after each one.
TEST(Grain, DenseLongGrainsKeepAboutFiftySounding) {
  GrainFx fx(48000.0f);
  fx.set_param(kDensity, 100.0f);
  fx.set_param(kSize, 500.0f);
  fx.set_param(kSpray, 0.0f);
  double sum = 0.0;
  std::size_t count = 0, most = 0;
  fxtest::Audio a = fxtest::sox("synth 3 pinknoise vol 0.5");
  for (std::size_t first = 0; first + 32 <= a.size(); first += 32) {
    fx.process(devdrive::context_at({}, first, 32),
               {std::span<float>(a.l).subspan(first, 32), std::span<float>(a.r).subspan(first, 32)}, nullptr);
    // The first second is left out: the overlap takes 500 ms to build up.
    if (first > 48000) {
      sum += double(fx.active_grains());
      ++count;
      most = std::max(most, fx.active_grains());
    }
  }
  EXPECT_NEAR(sum / double(count), 50.0, 2.0);
  EXPECT_LE(most, 64u);
}

TEST(Grain, FreezeStopsWritingTheBuffers) {
  GrainFx fx(48000.0f);
  fx.set_param(kMix, 1.0f);
  // Without feedback, sound in the second run can't be the effect's own output going round.
  fx.set_param(kFeedback, 0.0f);
  fxtest::Audio a = fxtest::sox("synth 0.5 sine 300 vol 0.5");
  fxtest::run(fx, a);
  fx.set_param(kFreeze, 1.0f);
  fxtest::Audio silent = fxtest::constant(48000, 0.0f);
  fxtest::run(fx, silent);
  // Grains keep reading the held sine although the input is silent.
  EXPECT_GT(fxtest::rms(silent.l, 24000), 0.05);
}

// The table's row runs grain mode; the spectral mode gets the same checks here.
TEST(Grain, SpectralModePassesTheHarness) {
  devharness::Row r;
  r.id = "zelvo.grain";
  // Settings go by name here, not by the indices above; mode 1 is again the spectral one.
  r.settings = {{"mode", 1.0f}, {"freeze", 1.0f}, {"blur", 0.3f}};
  r.fresh_after_reset = true;
  r.fresh_after_prepare = true;
  EXPECT_TRUE(devharness::check_no_allocation(r));
  EXPECT_TRUE(devharness::check_non_finite(r));
  EXPECT_TRUE(devharness::check_reset_silence(r));
  EXPECT_TRUE(devharness::check_fresh_equivalence(r));
}

}  // namespace grain_test
