#include "dsp/blocks/approx.h"

#include <cmath>
#include <limits>
#include <numbers>

#include <gtest/gtest.h>

namespace approx_test {

namespace approx = dsp::blocks::approx;

// The largest |approximation - library| / |library| seen.
struct Worst {
  double relative = 0.0;
  double at = 0.0;
  void check(double x, double want, double got) {
    const double rel = want == 0.0 ? std::fabs(got) : std::fabs(got - want) / std::fabs(want);
    if (!(rel <= relative)) {
      relative = rel;
      at = x;
    }
  }
};

TEST(Approx, ExpWithinOneMillionthWhereverTheResultIsNormal) {
  Worst worst;
  // -87.33 .. 88.72: where the library's result is a normal float.
  for (int i = 0; i <= 4000000; ++i) {
    const float x = -87.33f + 176.05f * static_cast<float>(i) / 4000000.0f;
    worst.check(x, std::exp(x), approx::exp(x));
  }
  for (float x = 1e-30f; x < 1.0f; x *= 1.01f) {
    worst.check(x, std::exp(x), approx::exp(x));
    worst.check(-x, std::exp(-x), approx::exp(-x));
  }
  EXPECT_LE(worst.relative, 1e-6) << "at " << worst.at;
}

TEST(Approx, ExpEdges) {
  // Below the normal range 0; overflow, infinities and NaN as the library.
  EXPECT_EQ(approx::exp(-200.0f), 0.0f);
  EXPECT_EQ(approx::exp(-std::numeric_limits<float>::infinity()), 0.0f);
  EXPECT_EQ(approx::exp(100.0f), std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(approx::exp(std::numeric_limits<float>::quiet_NaN())));
  EXPECT_EQ(approx::exp(0.0f), 1.0f);
  EXPECT_EQ(approx::exp(-0.0f), 1.0f);
}

TEST(Approx, SinWithinOneMillionthOverItsRange) {
  Worst worst;
  // Phases of a turn, a fine grid to 1e5 and small arguments.
  for (int i = 0; i <= 1000000; ++i) {
    const double x = 2.0 * std::numbers::pi * (static_cast<double>(i) / 1000000.0);
    worst.check(x, std::sin(x), approx::sin(x));
  }
  for (int i = -1000000; i <= 1000000; ++i) {
    const double x = static_cast<double>(i) * 0.1 + 1.3e-3;
    worst.check(x, std::sin(x), approx::sin(x));
  }
  for (double x = 1e-300; x < 1.0; x *= 1.01) {
    worst.check(x, std::sin(x), approx::sin(x));
    worst.check(-x, std::sin(-x), approx::sin(-x));
  }
  // Around zeros and extrema, where relative error is hardest to keep.
  for (int k = -60000; k <= 60000; k += 997) {
    double x = k * std::numbers::pi / 2.0;
    for (int i = 0; i < 16; ++i) x = std::nextafter(x, -1e6);
    for (int i = 0; i < 33; ++i, x = std::nextafter(x, 1e6)) worst.check(x, std::sin(x), approx::sin(x));
  }
  EXPECT_LE(worst.relative, 1e-6) << "at " << worst.at;
  EXPECT_EQ(approx::sin(0.0), 0.0);
}

}  // namespace approx_test
