#pragma once
// Sine of a single-precision argument for the modulation oscillators, where
// the library call was a large share of the per-frame cost. Plain double
// arithmetic (no table, no CPU dispatch), so every machine gives the same
// bits, and a loop over an array of arguments vectorises.
//
// Bound: within 1e-6 relative of std::sin(float) for |x| <= 64 (the
// oscillators use 0 .. 4 pi); tests/dsp/blocks/sine_test.cpp checks it. In
// practice the two differ by at most one unit in the last place of the float.

#include <bit>
#include <cstddef>
#include <cstdint>

namespace dsp::blocks::sine {

// |x| <= 64 (beyond that the reduction below loses accuracy).
inline float sin(float x) {
  // x = k pi + r with |r| <= pi/2; pi in two parts so k * kPi1 is exact.
  constexpr double kInvPi = 0.31830988618379067154;
  constexpr double kPi1 = 3.14159265346825122833;      // pi to 32 bits
  constexpr double kPi2 = 1.2154201013012384e-10;    // pi - kPi1
  constexpr double kRound = 6755399441055744.0;        // 1.5 x 2^52: adds round to an integer
  const double a = x;
  const double shifted = a * kInvPi + kRound;
  const double k = shifted - kRound;
  const double r = (a - k * kPi1) - k * kPi2;
  // Taylor series to r^13: within 1e-9 of the result for |r| <= pi/2.
  const double r2 = r * r;
  double p = 1.6059043836821613e-10;        // 1/13!
  p = p * r2 - 2.505210838544172e-08;       // -1/11!
  p = p * r2 + 2.7557319223985893e-06;      // 1/9!
  p = p * r2 - 1.984126984126984e-04;       // -1/7!
  p = p * r2 + 8.333333333333333e-03;       // 1/5!
  p = p * r2 - 1.6666666666666666e-01;      // -1/3!
  const double s = r + r * r2 * p;
  // An odd k flips the sign: the low bit of the shifted sum is k's parity
  // (bit operations, so that a loop of these vectorises).
  const std::uint64_t flip = std::bit_cast<std::uint64_t>(shifted) << 63;
  return static_cast<float>(std::bit_cast<double>(std::bit_cast<std::uint64_t>(s) ^ flip));
}

// y[i] = sin(x[i]) for n values.
inline void sin_block(const float* x, float* y, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) y[i] = sin(x[i]);
}

}  // namespace dsp::blocks::sine
