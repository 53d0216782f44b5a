#include "dsp/blocks/crossover.h"

#include <cmath>
#include <numbers>

namespace dsp::blocks::crossover {

namespace {

// Lower bound first, then the upper one: defined even when the range is
// empty (sample rates below about 22 Hz, which callers never use).
double clamp_freq(double f, double sample_rate) {
  if (f < 10.0) f = 10.0;
  const double hi = 0.45 * sample_rate;
  if (f > hi) f = hi;
  return f;
}

// A Butterworth (k = sqrt 2) low- or high-pass section, coefficients only.
void design_butterworth(filters::Svf& s, bool high, double freq, double sample_rate) {
  double ratio = freq / sample_rate;
  if (ratio < 1e-6) ratio = 1e-6;
  if (ratio > 0.499) ratio = 0.499;
  const double g = std::tan(std::numbers::pi * ratio);
  const double k = kSqrt2;
  s.a1 = 1.0 / (1.0 + g * (g + k));
  s.a2 = g * s.a1;
  s.a3 = g * s.a2;
  s.k = k;
  if (high) {
    s.m0 = 1.0;
    s.m1 = -k;
    s.m2 = -1.0;
  } else {
    s.m0 = 0.0;
    s.m1 = 0.0;
    s.m2 = 1.0;
  }
}

}  // namespace

void AllpassSection::set(double freq, double sample_rate) {
  design_butterworth(svf, false, freq, sample_rate);
  factor = kSqrt2;
}

void Lr4::set(double freq, double sample_rate) {
  const double f = clamp_freq(freq, sample_rate);
  design_butterworth(a, false, f, sample_rate);
  design_butterworth(b, false, f, sample_rate);
  design_butterworth(c, true, f, sample_rate);
}

void Split3::set(double f1, double f2, double sample_rate) {
  const double lo = clamp_freq(f1 < f2 ? f1 : f2, sample_rate);
  const double hi = clamp_freq(f1 < f2 ? f2 : f1, sample_rate);
  lower.set(lo, sample_rate);
  upper.set(hi, sample_rate);
  ap.set(hi, sample_rate);
}

void Split3Allpass::set(double f1, double f2, double sample_rate) {
  const double lo = clamp_freq(f1 < f2 ? f1 : f2, sample_rate);
  const double hi = clamp_freq(f1 < f2 ? f2 : f1, sample_rate);
  first.set(lo, sample_rate);
  second.set(hi, sample_rate);
}

}  // namespace dsp::blocks::crossover
