/*
 * Drives a transient shaper with noise bursts and checks how far its gain moves. The first test
 * calls process itself, block by block, to read the applied gain after each one; the second lets
 * the helper run the whole signal at default settings and expects it back unchanged.
 */
#include "dsp/effects/transient.h"

#include <gtest/gtest.h>

#include "dsp/effects/fx_support.h"

namespace transient_test {

using dsp::effects::transient::Transient;

enum P { kAttack, kSustain, kAttackWindow, kSustainWindow, kOutput };

TEST(Transient, GainStaysWithinItsLimits) {
  // Sharp hits: 20 ms noise bursts every 250 ms.
  const fxtest::Audio hits = fxtest::sox("synth 0.25 whitenoise fade 0 0.25 0.23 repeat 7");
  for (float amount : {1.0f, -1.0f}) {
    for (int param : {kAttack, kSustain}) {
      Transient fx(48000.0f);
      fx.set_param(static_cast<std::size_t>(param), amount);
      fxtest::Audio a = hits;
      // Both start at 0 dB, so lo never rises above it and hi never falls below it.
      float lo = 0.0f, hi = 0.0f;
      for (std::size_t first = 0; first < a.size(); first += 32) {
        // The last block may be shorter than 32 frames if the length is no multiple of it.
        const std::size_t n = std::min<std::size_t>(32, a.size() - first);
        dsp::ProcessCtx ctx;
        ctx.frames = n;
        fx.process(ctx, {std::span<float>(a.l).subspan(first, n), std::span<float>(a.r).subspan(first, n)}, nullptr);
        lo = std::min(lo, fx.applied_db());
        hi = std::max(hi, fx.applied_db());
      }
      EXPECT_LE(hi, 18.0f);
      EXPECT_GE(lo, -30.0f);
      // A gain that never moved would pass both limits, so one side must exceed 3 dB.
      EXPECT_GT(std::max(hi, -lo), 3.0f) << "no shaping at all";
    }
  }
}

TEST(Transient, NeutralSettingsPassTheInput) {
  Transient fx(48000.0f);
  fxtest::Audio a = fxtest::sox("synth 0.5 whitenoise fade 0 0.5 0.4");
  const fxtest::Audio in = a;
  fxtest::run(fx, a);
  EXPECT_EQ(a.l, in.l);
  EXPECT_EQ(a.r, in.r);
}

}  // namespace transient_test
