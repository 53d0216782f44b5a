#include "dsp/blocks/sine.h"

#include <cmath>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

namespace sine_test {

// The largest |approximation - std::sin(float)| / |std::sin(float)| seen.
struct Worst {
  double relative = 0.0;
  float at = 0.0f;
  void check(float x) {
    const double want = std::sin(x);
    const double got = dsp::blocks::sine::sin(x);
    const double rel = want == 0.0 ? std::fabs(got) : std::fabs(got - want) / std::fabs(want);
    if (rel > relative) {
      relative = rel;
      at = x;
    }
  }
};

TEST(Sine, WithinOneMillionthOfTheLibraryOverItsRange) {
  Worst worst;
  // A fine grid over [-64, 64], and small arguments down to 1e-30.
  for (int i = -1000000; i <= 1000000; ++i) worst.check(static_cast<float>(i) * 6.4e-5f + 1.3e-6f);
  for (float x = 1e-30f; x < 1.0f; x *= 1.01f) {
    worst.check(x);
    worst.check(-x);
  }
  // Around each zero and extremum, where relative error is hardest to keep.
  for (int k = -40; k <= 40; ++k) {
    float x = static_cast<float>(k * std::numbers::pi / 2.0);
    for (int i = 0; i < 16; ++i) x = std::nextafter(x, -100.0f);
    for (int i = 0; i < 33; ++i, x = std::nextafter(x, 100.0f)) worst.check(x);
  }
  EXPECT_LE(worst.relative, 1e-6) << "at " << worst.at;
  EXPECT_EQ(dsp::blocks::sine::sin(0.0f), 0.0f);
}

TEST(Sine, BlockGivesTheSameBitsAsOneAtATime) {
  std::vector<float> x(1000), y(1000);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.0123f * static_cast<float>(i) - 3.0f;
  dsp::blocks::sine::sin_block(x.data(), y.data(), x.size());
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_EQ(y[i], dsp::blocks::sine::sin(x[i])) << x[i];
}

}  // namespace sine_test
