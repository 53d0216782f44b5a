#pragma once
// exp and sin for the drum voices, which called the library several
// times per sample. Plain double arithmetic (no table, no CPU
// dispatch): every machine gives the same bits, where the library picks a
// processor-specific variant at run time.
//
// Bounds (tests/dsp/blocks/approx_test.cpp checks them):
// - exp(float): within 1e-6 relative of std::exp wherever the library's
//   result is a normal float (at most one unit in the last place apart);
//   where it would be subnormal (below 1.2e-38) it gives 0; overflow and
//   NaN go to the library.
// - sin(double): within 1e-6 relative of std::sin for |x| <= 1e5 (in
//   practice 3e-14); the drums pass phases of 0 .. 2 pi and a few thousand
//   radians of click.

#include <bit>
#include <cmath>
#include <cstdint>

namespace dsp::blocks::approx {

namespace detail {

inline constexpr double kRound = 6755399441055744.0;  // 1.5 x 2^52: adds round to an integer

// 2^y for -126 <= y <= 128: y = k + r with |r| <= 1/2, 2^r = e^(r ln 2) by
// its Taylor series to the 7th power (within 6e-9 for |r ln 2| <= 0.35),
// summed in pairs so that the chain of dependent steps stays short.
inline double exp2_core(double y) {
  const double shifted = y + kRound;
  const double k = shifted - kRound;
  const double z = (y - k) * 0.69314718055994530942;
  const double z2 = z * z;
  const double p01 = 1.0 + z;
  const double p23 = 0.5 + z * 1.66666666666666667e-01;                   // 1/2!, 1/3!
  const double p45 = 4.16666666666666667e-02 + z * 8.33333333333333333e-03;  // 1/4!, 1/5!
  const double p67 = 1.38888888888888889e-03 + z * 1.98412698412698413e-04;  // 1/6!, 1/7!
  const double p = p01 + z2 * (p23 + z2 * (p45 + z2 * p67));
  // 2^k from its exponent bits: the shifted sum's low bits hold 2^51 + k,
  // so its low 12 plus the bias are k's biased exponent.
  const std::uint64_t biased = std::bit_cast<std::uint64_t>(shifted) + 1023u;
  const double scale = std::bit_cast<double>(biased << 52);
  return p * scale;
}

}  // namespace detail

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
  const double r4 = r2 * r2;
  // Taylor series of sin to r^13 and cos to r^14 (within 3e-13 for
  // |r| <= pi/4), summed in pairs so that the chain of dependent steps
  // stays short.
  const double s1 = -1.66666666666666667e-01 + r2 * 8.33333333333333333e-03;  // -1/3!, 1/5!
  const double s2 = -1.98412698412698413e-04 + r2 * 2.75573192239858907e-06;  // -1/7!, 1/9!
  const double s3 = -2.50521083854417188e-08 + r2 * 1.60590438368216146e-10;  // -1/11!, 1/13!
  const double s = r + r * r2 * (s1 + r4 * (s2 + r4 * s3));
  const double c1 = -0.5 + r2 * 4.16666666666666667e-02;                      // -1/2!, 1/4!
  const double c2 = -1.38888888888888889e-03 + r2 * 2.48015873015873016e-05;  // -1/6!, 1/8!
  const double c3 = -2.75573192239858907e-07 + r2 * 2.08767569878680990e-09;  // -1/10!, 1/12!
  const double c4 = -1.14707455977297247e-11;                                 // -1/14!
  const double c = 1.0 + r2 * (c1 + r4 * (c2 + r4 * (c3 + r4 * c4)));
  // Quadrant k mod 4: sin, cos, -sin, -cos.
  const std::uint64_t q = std::bit_cast<std::uint64_t>(shifted);
  const double v = (q & 1u) ? c : s;
  return (q & 2u) ? -v : v;
}

}  // namespace dsp::blocks::approx
