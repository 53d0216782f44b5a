#pragma once
// Test signals shared by the analysis and scope tests, and the measure of a
// click the device tests share.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

namespace testsignals {

// Uniform white noise in [-amp, amp], repeatable per seed.
inline std::vector<float> noise(std::size_t n, float amp, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = amp * d(rng);
  return v;
}

inline std::vector<float> sine(std::size_t n, double hz, float amp, double rate, double phase = 0.0) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = amp * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate + phase));
  return v;
}

// The largest difference between neighbouring samples in [from, to).
inline float largest_step(const std::vector<float>& x, std::size_t from = 0, std::size_t to = SIZE_MAX) {
  float m = 0.0f;
  for (std::size_t i = std::max<std::size_t>(from, 1); i < std::min(to, x.size()); ++i)
    m = std::max(m, std::fabs(x[i] - x[i - 1]));
  return m;
}

}  // namespace testsignals
