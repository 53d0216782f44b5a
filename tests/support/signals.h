#pragma once
// Test signals shared by the analysis and scope tests.

#include <cmath>
#include <cstddef>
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

}  // namespace testsignals
