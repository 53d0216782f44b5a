#pragma once
// The IEEE total order of floats (-NaN < -inf < ... < -0 < +0 < ... < +inf
// < +NaN), which the analysis routines use for every comparison that picks
// a maximum, a median or a sort order, so that results never depend on how
// a library treats NaN or signed zeros.

#include <bit>
#include <cstdint>

namespace analyzer {

inline int32_t total_key(float x) {
  const int32_t i = std::bit_cast<int32_t>(x);
  return i < 0 ? (i ^ 0x7fffffff) : i;
}

// The float whose key is `k` (the mapping is its own inverse).
inline float from_total_key(int32_t k) { return std::bit_cast<float>(k < 0 ? (k ^ 0x7fffffff) : k); }

inline bool total_less(float a, float b) { return total_key(a) < total_key(b); }
inline bool total_greater(float a, float b) { return total_key(a) > total_key(b); }

}  // namespace analyzer
