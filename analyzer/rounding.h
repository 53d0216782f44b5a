#pragma once
// The rounding of published analysis numbers: in 32-bit float, halves away
// from zero, and a value that is not finite written as 0 (never null).

#include <cmath>

namespace analyzer {

inline float round2(float x) {
  const float r = std::round(x * 100.0f) / 100.0f;
  return std::isfinite(r) ? r : 0.0f;
}

inline float round3(float x) {
  const float r = std::round(x * 1000.0f) / 1000.0f;
  return std::isfinite(r) ? r : 0.0f;
}

}  // namespace analyzer
