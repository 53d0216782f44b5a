/*
 * Checks that the analyzer leaves finite audio untouched, replaces non-finite samples with 0,
 * survives a NaN sample rate, and snaps its first parameter.
 */
#include "dsp/effects/analyzer.h"

#include <gtest/gtest.h>

#include <limits>

#include "dsp/catalog.h"
#include "dsp/effects/fx_support.h"

namespace analyzer_test {

TEST(Analyzer, PassesFiniteSamplesBitIdenticalAndZeroesTheRest) {
  auto fx = dsp::catalog::create_effect("zelvo.analyzer", 48000.0f);
  ASSERT_TRUE(fx);
  fxtest::Audio a = fxtest::sox("synth 0.1 pinknoise vol 0.9");
  a.l[5] = std::numeric_limits<float>::infinity();
  a.r[7] = std::nanf("");
  fxtest::Audio want = a;
  want.l[5] = 0.0f;
  want.r[7] = 0.0f;
  fx->prepare(std::nanf(""));
  fxtest::run(*fx, a);
  EXPECT_EQ(a.l, want.l);
  EXPECT_EQ(a.r, want.r);
  auto& an = static_cast<dsp::effects::analyzer::Analyzer&>(*fx);
  fx->set_param(0, 1.6f);
  EXPECT_EQ(an.bank.value[0], 2.0f);
  // Index 1 must not reach the first value; writing 0 over the stored 2 would show.
  fx->set_param(1, 0.0f);
  EXPECT_EQ(an.bank.value[0], 2.0f);
}

}  // namespace analyzer_test
