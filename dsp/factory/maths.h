#pragma once
// The numeric ground every factory module stands on. Factory output must be
// byte-identical run to run and across thread counts, so: single precision
// where a recipe computes in f32 (f32 literals, float overloads), double
// where it says so, wrapping u32 arithmetic, no flush-to-zero, rounding half
// away from zero, and one saturating conversion for every sample count.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace dsp::factory {

// A channel set: channel 0 left, channel 1 right, f32 samples at 48000 Hz.
using Channels = std::vector<std::vector<float>>;

inline constexpr float kRate = 48000.0f;
inline constexpr float kPi = 3.1415927f;

// Largest magnitude of one channel, or of every channel of a set.
inline float peak_of(const std::vector<float>& x) {
  float p = 0.0f;
  for (float v : x) p = std::max(p, std::fabs(v));
  return p;
}

inline float peak_of(const Channels& set) {
  float p = 0.0f;
  for (const auto& c : set) p = std::max(p, peak_of(c));
  return p;
}

// A count from a value that is already whole: 0 for NaN and negatives,
// saturating at the largest size. A plain cast is undefined there.
inline std::size_t count_of(double whole) {
  if (!(whole > 0.0)) return 0;
  if (whole >= static_cast<double>(std::numeric_limits<std::size_t>::max())) {
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(whole);
}

// max(round(x), 0) as a count, halves away from zero.
inline std::size_t round_count(float x) { return count_of(static_cast<double>(std::round(x))); }

// max(trunc(x), 0) as a count.
inline std::size_t trunc_count(float x) { return count_of(static_cast<double>(std::trunc(x))); }

// Samples in `seconds` at 48000 Hz: round(seconds × 48000) in f32.
inline std::size_t samples(float seconds) { return round_count(seconds * kRate); }

// The fractional part, in [0, 1).
inline float frac(float x) { return x - std::floor(x); }

// a² (3 − 2a).
inline float smoothstep(float a) { return a * a * (3.0f - 2.0f * a); }

// Step correction of a band-limited saw or square at phase p with
// correction width d.
inline float blep(float p, float d) {
  if (p < d) {
    const float u = p / d;
    return 2.0f * u - u * u - 1.0f;
  }
  if (p > 1.0f - d) {
    const float u = (p - 1.0f) / d;
    return u * u + 2.0f * u + 1.0f;
  }
  return 0.0f;
}

// 10^(db / 20) in single precision.
inline float db_gain(float db) { return std::pow(10.0f, db / 20.0f); }

}  // namespace dsp::factory
