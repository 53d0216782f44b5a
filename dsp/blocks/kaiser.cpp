/*
 * Evaluates the Kaiser window as a ratio of two Bessel series, and the normalised sinc that an
 * interpolation kernel multiplies by it.
 */
#include "dsp/blocks/kaiser.h"

#include <cmath>
#include <numbers>

namespace dsp::blocks::kaiser {

double bessel_i0(double x) {
  const double y = (x / 2.0) * (x / 2.0);
  double sum = 1.0;
  double term = 1.0;
  for (int n = 1; n < 63; ++n) {
    term *= y / (static_cast<double>(n) * static_cast<double>(n));
    sum += term;
    if (term < 1e-17 * sum) break;
  }
  return sum;
}

double window(double t, double beta) {
  // Rounding can carry t just past 1, so a negative r counts as 0 to keep sqrt from giving NaN.
  const double r = 1.0 - t * t;
  return bessel_i0(beta * std::sqrt(r > 0.0 ? r : 0.0)) / bessel_i0(beta);
}

double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

}  // namespace dsp::blocks::kaiser
