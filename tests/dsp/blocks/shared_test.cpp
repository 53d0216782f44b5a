/*
 * Pins the edge cases of small audio helpers: what they return for NaN, infinities, zero and
 * out-of-range input, beside ordinary values. The random generator is tested first as free
 * functions on known states, then as a class against those functions.
 */
#include "dsp/blocks/shared.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace shared_test {

using namespace dsp::blocks::shared;

TEST(SharedHelpers, RateGuard) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The two ends differ: a finite rate below 8000 falls back to 48000, while one above 768000 is
  // clamped to 768000.
  const struct {
    float in, out;
  } cases[] = {{0.0f, 48000.0f},      {-1.0f, 48000.0f},     {nan, 48000.0f},      {inf, 48000.0f},
               {-inf, 48000.0f},      {7999.0f, 48000.0f},   {8000.0f, 8000.0f},   {44100.0f, 44100.0f},
               {192000.0f, 192000.0f}, {800000.0f, 768000.0f}, {1e6f, 768000.0f}};
  for (const auto& c : cases) EXPECT_EQ(guard_rate(c.in), c.out) << c.in;
}

TEST(SharedHelpers, DbToGainKeepsThePreviousValueWhenNotFinite) {
  EXPECT_NEAR(db_to_gain(-6.0f), 0.501187f, 1e-6f);
  EXPECT_NEAR(db_to_gain(20.0f), 10.0f, 1e-5f);
  EXPECT_EQ(db_to_gain(0.0f), 1.0f);
  EXPECT_EQ(db_to_gain(std::numeric_limits<float>::quiet_NaN(), 0.25f), 0.25f);
  // 1e6 dB would be 10^50000, which overflows a float, so the second argument comes back instead.
  EXPECT_EQ(db_to_gain(1e6f, 0.5f), 0.5f);
}

TEST(SharedHelpers, RationalTanhIsCloseAndBounded) {
  for (float t = -4.0f; t <= 4.0f; t += 0.125f) EXPECT_NEAR(rational_tanh(t), std::tanh(t), 2e-4f) << t;
  EXPECT_EQ(rational_tanh(100.0f), rational_tanh(5.0f));
  EXPECT_LE(rational_tanh(5.0f), 1.0f);
  EXPECT_GE(rational_tanh(-1e9f), -1.0f);
  EXPECT_EQ(rational_tanh(std::numeric_limits<float>::quiet_NaN()), 0.0f);
}

TEST(SharedHelpers, XorshiftSequenceAndSeeding) {
  // First steps from state 1 worked by hand: 1 ^ 1<<13 = 8193; ^ >>17 (0);
  // ^ <<5 = 8193 ^ 262176 = 270369.
  EXPECT_EQ(xorshift(1u), 270369u);
  EXPECT_EQ(xorshift_seed(0), xorshift_seed(1));
  EXPECT_EQ(xorshift_seed(1), 0x9E3779B9u | 1u);
  // The product wraps to 32 bits and is even here; setting the low bit keeps the state from being
  // zero, which xorshift could never leave.
  EXPECT_EQ(xorshift_seed(2), (2u * 0x9E3779B9u) | 1u);
  // Only the top 24 bits count, so the largest state stays just below 1 and 0xFF gives 0.
  EXPECT_EQ(xorshift_unit(0xFFFFFFFFu), 16777215.0f / 16777216.0f);
  EXPECT_EQ(xorshift_unit(0xFFu), 0.0f);

  Xorshift32 a(7), b(7);
  std::uint32_t s = xorshift_seed(7);
  for (int i = 0; i < 1000; ++i) {
    // Stepping s first mirrors unit(), which advances its state before converting it.
    s = xorshift(s);
    const float u = a.unit();
    EXPECT_EQ(u, xorshift_unit(s));
    EXPECT_GE(u, 0.0f);
    EXPECT_LT(u, 1.0f);
    const float v = b.bipolar();
    EXPECT_GE(v, -1.0f);
    EXPECT_LT(v, 1.0f);
  }
}

}  // namespace shared_test
