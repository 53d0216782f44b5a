/*
 * Tests a channel utility as a two-by-two mix of left and right. Default settings must return the
 * exact input, other settings must reach stated factors once they have settled, and the DC filter
 * must remove a constant level after being switched on during play.
 */
#include "dsp/effects/utility.h"

#include <gtest/gtest.h>

#include "dsp/effects/fx_support.h"

namespace utility_test {

using dsp::effects::utility::Utility;

enum P { kGain, kPan, kWidth, kMono, kInvertL, kInvertR, kDcFilter };

TEST(Utility, DefaultsAreBitExact) {
  Utility fx(48000.0f);
  fxtest::Audio a = fxtest::sox("synth 0.3 pinknoise vol 0.7 : synth 0.3 sine 300 vol 0.5");
  const fxtest::Audio in = a;
  fxtest::run(fx, a);
  EXPECT_EQ(a.l, in.l);
  EXPECT_EQ(a.r, in.r);
}

TEST(Utility, SettledFactorsGiveTheStatedMixes) {
  // Width 2 doubles the side signal: (l + r) / 2 + 2 * (l - r) / 2 = 1.5 l - 0.5 r. Mono removes
  // the side signal even when width is raised.
  const struct {
    std::vector<std::pair<P, float>> set;
    float ll, lr, rl, rr;  // out = ll * l + lr * r, rl * l + rr * r
  } cases[] = {
      {{{kWidth, 2.0f}}, 1.5f, -0.5f, -0.5f, 1.5f},
      {{{kMono, 1.0f}, {kWidth, 2.0f}}, 0.5f, 0.5f, 0.5f, 0.5f},
      {{{kInvertL, 1.0f}, {kInvertR, 1.0f}}, -1.0f, 0.0f, 0.0f, -1.0f},
      {{{kPan, -0.5f}}, 1.0f, 0.0f, 0.0f, 0.70710677f},
      {{{kPan, 1.0f}}, std::cos(1.5707964f), 0.0f, 0.0f, 1.0f},
      {{{kGain, -48.0f}}, 0.00398107f, 0.0f, 0.0f, 0.00398107f},
  };
  for (const auto& c : cases) {
    Utility fx(48000.0f);
    for (const auto& [p, v] : c.set) fx.set_param(p, v);
    fxtest::Audio a = fxtest::sox("synth 0.2 sine 300 vol 0.6 : synth 0.2 sine 440 vol 0.3");
    const fxtest::Audio in = a;
    fxtest::run(fx, a);
    // The first 0.1 s is skipped while the factors move to their settings.
    for (std::size_t i = 4800; i < a.size(); i += 97) {
      EXPECT_NEAR(a.l[i], c.ll * in.l[i] + c.lr * in.r[i], 1e-5f) << c.ll;
      EXPECT_NEAR(a.r[i], c.rl * in.l[i] + c.rr * in.r[i], 1e-5f) << c.rr;
    }
  }
}

TEST(Utility, DcFilterFadesInASettledFilter) {
  Utility fx(48000.0f);
  fxtest::Audio a = fxtest::constant(48000, 1.0f);
  fxtest::run(fx, a);
  EXPECT_EQ(a.l.back(), 1.0f);
  fx.set_param(kDcFilter, 1.0f);
  // The filter has only 0.1 s to bring the level from 1.0 to almost nothing, after a full second
  // of the same input.
  fxtest::Audio b = fxtest::constant(4800, 1.0f);
  fxtest::run(fx, b);
  EXPECT_LT(std::fabs(b.l.back()), 1e-6f);
}

}  // namespace utility_test
