/*
 * Turns a mode, frequency, Q and gain into the coefficients of a state-variable section. a1 to a3
 * come from g and k, while m0, m1 and m2 mix the input, band-pass and low-pass signals into the
 * output.
 */
#include "dsp/blocks/filters.h"

#include <cmath>
#include <numbers>

namespace dsp::blocks::filters {

Svf Svf::design(SvfMode mode, double freq, double q, double gain_db, double sample_rate) {
  double ratio = freq / sample_rate;
  // Plain comparisons in the given order (a NaN ratio stays NaN).
  if (ratio < 1e-6) ratio = 1e-6;
  // Keeps the angle below pi/2, where the tangent has its pole.
  if (ratio > 0.499) ratio = 0.499;
  double g = std::tan(std::numbers::pi * ratio);
  const double Q = (q >= 0.025) ? q : 0.025;  // NaN gives 0.025
  double k = 1.0 / Q;
  // Square root of the linear gain: 12 dB gives A of about 1.995, and the peak and shelf mixes
  // reach A * A, about 3.98.
  const double A = std::pow(10.0, gain_db / 40.0);

  double m0 = 0, m1 = 0, m2 = 0;
  switch (mode) {
    case SvfMode::LowPass: m0 = 0; m1 = 0; m2 = 1; break;
    case SvfMode::HighPass: m0 = 1; m1 = -k; m2 = -1; break;
    case SvfMode::BandPass: m0 = 0; m1 = k; m2 = 0; break;
    case SvfMode::Notch: m0 = 1; m1 = -k; m2 = 0; break;
    case SvfMode::Peak:
      k = 1.0 / (Q * A);
      m0 = 1; m1 = k * (A * A - 1.0); m2 = 0;
      break;
    case SvfMode::LowShelf:
      g = g / std::sqrt(A);
      m0 = 1; m1 = k * (A - 1.0); m2 = A * A - 1.0;
      break;
    default:  // HighShelf and anything above
      g = g * std::sqrt(A);
      m0 = A * A; m1 = k * (1.0 - A) * A; m2 = 1.0 - A * A;
      break;
  }
  Svf s;  // states start at 0
  s.a1 = 1.0 / (1.0 + g * (g + k));
  s.a2 = g * s.a1;
  s.a3 = g * s.a2;
  s.k = k;
  s.m0 = m0;
  s.m1 = m1;
  s.m2 = m2;
  return s;
}

}  // namespace dsp::blocks::filters
