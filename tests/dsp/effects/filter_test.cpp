/*
 * Checks that a filter passes audio bit-exactly at its defaults, keeps its modulated cutoff under
 * a limit tied to the sample rate, and fades in when the cutoff is lowered during playback.
 */
#include "dsp/effects/filter.h"

#include <gtest/gtest.h>

#include "dsp/effects/fx_support.h"

namespace filter_test {

using dsp::effects::filter::Filter;

enum P { kType, kCutoff, kReso, kDrive, kSync, kDivision, kRate, kDepth, kShape };

TEST(Filter, DefaultsAreBitExact) {
  Filter fx(48000.0f);
  fxtest::Audio a = fxtest::sox("synth 1 whitenoise");
  const fxtest::Audio in = a;
  fxtest::run(fx, a);
  EXPECT_EQ(a.l, in.l);
  EXPECT_EQ(a.r, in.r);
}

TEST(Filter, CutoffStaysBelowTheRateLimitAt8kHz) {
  Filter fx(8000.0f);
  fx.set_param(kType, 0.0f);
  fx.set_param(kDepth, 1.0f);
  fx.set_param(kSync, 0.0f);
  fx.set_param(kRate, 5.0f);
  fxtest::Audio a = fxtest::sox("synth 1 whitenoise", 8000);
  double highest = 0.0;
  // Processes block by block so that the cutoff can be read after each one. At 5 Hz the modulation
  // completes five cycles in this second.
  for (std::size_t first = 0; first < a.size(); first += 32) {
    const std::size_t n = std::min<std::size_t>(32, a.size() - first);
    dsp::ProcessCtx ctx;
    ctx.frames = n;
    fx.process(ctx, {std::span<float>(a.l).subspan(first, n), std::span<float>(a.r).subspan(first, n)}, nullptr);
    highest = std::max(highest, fx.designed_cutoff());
  }
  // 3600 is 0.45 x 8000. Equality shows that the sweep reached the limit as well as never passing
  // it.
  EXPECT_EQ(highest, 3600.0);
}

TEST(Filter, ALowPassBelowTheTopFadesInAndFilters) {
  Filter fx(48000.0f);
  fxtest::Audio before = fxtest::sox("synth 0.1 sine 5000");
  // Gets the effect running with the filter out of the path, so the new cutoff arrives in the
  // middle of playback and has something to fade from.
  fxtest::run(fx, before);
  fx.set_param(kCutoff, 500.0f);
  fxtest::Audio a = fxtest::sox("synth 1 sine 5000");
  const fxtest::Audio in = a;
  fxtest::run(fx, a);
  EXPECT_LT(fxtest::rms(a.l, 24000), 0.01 * fxtest::rms(in.l, 24000));  // 24 dB/oct, 3.3 octaves up
  EXPECT_GT(fxtest::rms(a.l, 0, 48), 0.5 * fxtest::rms(in.l, 0, 48));  // still fading in
}

}  // namespace filter_test
