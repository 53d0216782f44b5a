#pragma once
// Linkwitz-Riley crossovers built from state-variable sections, all 64-bit.
// Frequencies are limited to 10 .. 0.45 x sample rate; callers hand these a
// sample rate of at least 8000.

#include <tuple>
#include <utility>

#include "dsp/blocks/filters.h"

namespace dsp::blocks::crossover {

inline constexpr double kSqrt2 = 1.414213562373095;

// Second-order allpass: a Butterworth low-pass section whose output is
// x - 2 * sqrt(2) * band-pass.
struct AllpassSection {
  filters::Svf svf;
  double factor = kSqrt2;

  void set(double freq, double sample_rate);
  double process(double x) { return x - 2.0 * factor * svf.nodes(x).bp; }
  void reset() { svf.reset(); }
};

// Fourth-order two-band split. low + high equals the input through the
// second-order allpass at the crossover frequency.
struct Lr4 {
  filters::Svf a;  // shared first stage
  filters::Svf b;  // second low-pass stage
  filters::Svf c;  // second high-pass stage

  // Designs the three sections; states are kept.
  void set(double freq, double sample_rate);
  std::pair<double, double> split(double x) {
    const filters::SvfNodes n = a.nodes(x);
    const double hp = x - a.k * n.bp - n.lp;
    return {b.step(n.lp), c.step(hp)};
  }
  void reset() {
    a.reset();
    b.reset();
    c.reset();
  }
};

// Three-band split at two frequencies given in either order.
struct Split3 {
  AllpassSection ap;  // at the upper frequency, aligns the low band
  Lr4 lower;
  Lr4 upper;

  void set(double f1, double f2, double sample_rate);
  // (low, mid, high)
  std::tuple<double, double, double> split(double x) {
    const auto [l1, h1] = lower.split(x);
    const double low = ap.process(l1);
    const auto [mid, high] = upper.split(h1);
    return {low, mid, high};
  }
  void reset() {
    ap.reset();
    lower.reset();
    upper.reset();
  }
};

// The phase response of a Split3's band sum, for a path that is not split.
struct Split3Allpass {
  AllpassSection first;   // at the lower frequency
  AllpassSection second;  // at the upper frequency

  void set(double f1, double f2, double sample_rate);
  double process(double x) { return second.process(first.process(x)); }
  void reset() {
    first.reset();
    second.reset();
  }
};

}  // namespace dsp::blocks::crossover
