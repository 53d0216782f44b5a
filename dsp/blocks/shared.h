#pragma once
// Small helpers every stock device shares: the sample-rate guard, decibels
// to gain, the rational tanh of saturating feedback paths and the seeded
// 32-bit xorshift noise source. Header-only; nothing here allocates.

#include <cmath>
#include <cstdint>

namespace dsp::blocks::shared {

// A rate that is finite and at least 8000 Hz is kept, capped at 768000;
// anything else (NaN, infinite, below 8000) becomes 48000.
inline float guard_rate(float sample_rate) {
  if (!(sample_rate >= 8000.0f) || !std::isfinite(sample_rate)) return 48000.0f;
  return sample_rate > 768000.0f ? 768000.0f : sample_rate;
}

// 10^(db / 20), as exp(db * ln10 / 20) in single precision.
inline float db_to_gain(float db) { return std::exp(db * 0.115129255f); }

// As db_to_gain, keeping `previous` where the result is not finite.
inline float db_to_gain(float db, float previous) {
  const float g = db_to_gain(db);
  return std::isfinite(g) ? g : previous;
}

// The [7/6] Pade approximation of tanh: argument clamped to +-5, result to
// +-1. A NaN argument gives 0.
inline float rational_tanh(float t) {
  if (!(t == t)) return 0.0f;
  t = t < -5.0f ? -5.0f : (t > 5.0f ? 5.0f : t);
  const float t2 = t * t;
  const float y = t * (135135.0f + t2 * (17325.0f + t2 * (378.0f + t2))) /
                  (135135.0f + t2 * (62370.0f + t2 * (3150.0f + 28.0f * t2)));
  return y < -1.0f ? -1.0f : (y > 1.0f ? 1.0f : y);
}

// One xorshift32 step (x ^= x << 13; x ^= x >> 17; x ^= x << 5); the new
// state is the result. A state of 0 stays 0, so seed through xorshift_seed.
constexpr std::uint32_t xorshift(std::uint32_t x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

// The top 24 bits of a state as a value in [0, 1).
constexpr float xorshift_unit(std::uint32_t x) { return static_cast<float>(x >> 8) * (1.0f / 16777216.0f); }

// A state from a seed: max(seed, 1) * 0x9E3779B9, bit-or 1 (never 0; seeds 0
// and 1 give the same sequence).
constexpr std::uint32_t xorshift_seed(std::uint32_t seed) {
  return ((seed < 1u ? 1u : seed) * 0x9E3779B9u) | 1u;
}

// A generator holding its state. Devices that state their own seeding set
// `state` directly.
struct Xorshift32 {
  std::uint32_t state = xorshift_seed(1);

  Xorshift32() = default;
  explicit constexpr Xorshift32(std::uint32_t seed) : state(xorshift_seed(seed)) {}

  constexpr std::uint32_t next() { return state = xorshift(state); }
  constexpr float unit() { return xorshift_unit(next()); }          // [0, 1)
  constexpr float bipolar() { return 2.0f * unit() - 1.0f; }        // [-1, 1)
};

}  // namespace dsp::blocks::shared
