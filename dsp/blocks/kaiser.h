#pragma once
// The Kaiser window shared by the interpolation blocks.

namespace dsp::blocks::kaiser {

// Modified Bessel function of order 0 by its power series, summed until a
// term falls below 1e-17 of the sum or 63 terms have been added.
double bessel_i0(double x);

// w(t) = I0(beta * sqrt(max(1 - t^2, 0))) / I0(beta), t in -1..1.
double window(double t, double beta);

// sin(pi x) / (pi x), 1 at 0.
double sinc(double x);

}  // namespace dsp::blocks::kaiser
