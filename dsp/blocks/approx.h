#pragma once
// exp, exp2 and sin for the drum and kick voices, which called the library
// several times per sample. Plain double arithmetic (no table, no CPU
// dispatch): every machine gives the same bits, where the library picks a
// processor-specific variant at run time.
//
// Bounds (tests/dsp/blocks/approx_test.cpp checks them):
// - exp(float), exp2(float): within 1e-6 relative of std::exp / std::exp2
//   wherever the library's result is a normal float (at most one unit in
//   the last place apart); where it would be subnormal (below 1.2e-38) they
//   give 0; overflow and NaN go to the library.
// - sin(double): within 1e-6 relative of std::sin for |x| <= 1e5 (in
//   practice 1e-14); the voices pass phases of 0 .. 2 pi and a few thousand
//   radians of click.

#include <bit>
#include <cmath>
#include <cstdint>

namespace dsp::blocks::approx {

namespace detail {

inline constexpr double kRound = 6755399441055744.0;  // 1.5 x 2^52: adds round to an integer

// 2^y for -126 <= y <= 128: y = k + r with |r| <= 1/2, 2^r = e^(r ln 2) by
// its Taylor series to the 8th power (within 5e-9 for |r ln 2| <= 0.35).
inline double exp2_core(double y) {
  const double shifted = y + kRound;
  const double k = shifted - kRound;
  const double z = (y - k) * 0.69314718055994530942;
  double p = 2.48015873015873016e-05;  // 1/8!
  p = p * z + 1.98412698412698413e-04;  // 1/7!
  p = p * z + 1.38888888888888889e-03;  // 1/6!
  p = p * z + 8.33333333333333333e-03;  // 1/5!
  p = p * z + 4.16666666666666667e-02;  // 1/4!
  p = p * z + 1.66666666666666667e-01;  // 1/3!
  p = p * z + 0.5;
  p = p * z + 1.0;
  p = p * z + 1.0;
  // 2^k from its exponent bits: the shifted sum's low bits hold 2^51 + k,
  // so its low 12 plus the bias are k's biased exponent.
  const std::uint64_t biased = std::bit_cast<std::uint64_t>(shifted) + 1023u;
  const double scale = std::bit_cast<double>(biased << 52);
  return p * scale;
}

}  // namespace detail

inline float exp2(float x) {
  const double y = x;
  if (y < -126.0) return 0.0f;
  if (!(y <= 128.0)) return std::exp2(x);  // overflow, NaN
  return static_cast<float>(detail::exp2_core(y));
}

inline float exp(float x) {
  const double y = static_cast<double>(x) * 1.44269504088896340736;  // log2(e)
  if (y < -126.0) return 0.0f;
  if (!(y <= 128.0)) return std::exp(x);  // overflow, NaN
  return static_cast<float>(detail::exp2_core(y));
}

// |x| <= 1e5.
inline double sin(double x) {
  // x = k pi/2 + r with |r| <= pi/4; pi/2 in three parts so that k times
  // the first two is exact.
  constexpr double kInvPio2 = 6.36619772367581382433e-01;
  constexpr double kPio2a = 1.57079632673412561417e+00;  // first 33 bits
  constexpr double kPio2b = 6.07710050630396597660e-11;  // next 33 bits
  constexpr double kPio2c = 2.02226624879595063154e-21;  // the rest
  const double shifted = x * kInvPio2 + detail::kRound;
  const double k = shifted - detail::kRound;
  const double r = ((x - k * kPio2a) - k * kPio2b) - k * kPio2c;
  const double r2 = r * r;
  // Taylor series of sin to r^15 and cos to r^16: within 3e-14 for
  // |r| <= pi/4.
  double s = -7.64716373181981647e-13;  // -1/15!
  s = s * r2 + 1.60590438368216146e-10;  // 1/13!
  s = s * r2 - 2.50521083854417188e-08;  // -1/11!
  s = s * r2 + 2.75573192239858907e-06;  // 1/9!
  s = s * r2 - 1.98412698412698413e-04;  // -1/7!
  s = s * r2 + 8.33333333333333333e-03;  // 1/5!
  s = s * r2 - 1.66666666666666667e-01;  // -1/3!
  s = r + r * r2 * s;
  double c = 4.77947733238738530e-14;  // 1/16!
  c = c * r2 - 1.14707455977297247e-11;  // -1/14!
  c = c * r2 + 2.08767569878680990e-09;  // 1/12!
  c = c * r2 - 2.75573192239858907e-07;  // -1/10!
  c = c * r2 + 2.48015873015873016e-05;  // 1/8!
  c = c * r2 - 1.38888888888888889e-03;  // -1/6!
  c = c * r2 + 4.16666666666666667e-02;  // 1/4!
  c = c * r2 - 0.5;
  c = 1.0 + r2 * c;
  // Quadrant k mod 4: sin, cos, -sin, -cos.
  const std::uint64_t q = std::bit_cast<std::uint64_t>(shifted);
  const double v = (q & 1u) ? c : s;
  return (q & 2u) ? -v : v;
}

}  // namespace dsp::blocks::approx
