#pragma once
// Second-order trapezoidal (topology-preserving) state-variable filter
// section. Coefficients and states are 64-bit so low cut-offs stay stable.

#include <cstdint>

#include <emmintrin.h>

namespace dsp::blocks::filters {

enum class SvfMode : std::uint8_t {
  LowPass = 0,
  HighPass = 1,
  BandPass = 2,  // unity gain at the centre
  Notch = 3,
  Peak = 4,
  LowShelf = 5,
  HighShelf = 6,  // any value above 6 designs a high shelf too
};

// The band-pass and low-pass nodes of one step.
struct SvfNodes {
  double bp;
  double lp;
};

// One section: seven coefficients and two integrator states. The default
// section passes its input through.
struct Svf {
  double a1 = 1.0 / (1.0 + 0.5 * (0.5 + 1.4));
  double a2 = 0.5 / (1.0 + 0.5 * (0.5 + 1.4));
  double a3 = 0.25 / (1.0 + 0.5 * (0.5 + 1.4));
  double k = 1.4;
  double m0 = 1.0;
  double m1 = 0.0;
  double m2 = 0.0;
  double ic1 = 0.0;
  double ic2 = 0.0;

  // A new section with zero states. freq in Hz (freq/sample_rate limited to
  // 1e-6..0.499); q raised to at least 0.025 (NaN too); gain_db is used by
  // Peak and the shelves only.
  static Svf design(SvfMode mode, double freq, double q, double gain_db, double sample_rate);
  static Svf design(std::uint8_t mode, double freq, double q, double gain_db, double sample_rate) {
    return design(static_cast<SvfMode>(mode), freq, q, gain_db, sample_rate);
  }

  // Redesigns the coefficients and keeps the states.
  void set(SvfMode mode, double freq, double q, double gain_db, double sample_rate) {
    const double s1 = ic1, s2 = ic2;
    *this = design(mode, freq, q, gain_db, sample_rate);
    ic1 = s1;
    ic2 = s2;
  }
  // Copies another section's coefficients and keeps the states.
  void set_coefficients(const Svf& c) {
    const double s1 = ic1, s2 = ic2;
    *this = c;
    ic1 = s1;
    ic2 = s2;
  }

  void reset() { ic1 = ic2 = 0.0; }

  // Steps the integrators on x and returns the two nodes; new states whose
  // magnitude is below 1e-30 become 0.
  SvfNodes nodes(double x) {
    const double s = x - ic2;
    const double bp = a1 * ic1 + a2 * s;
    const double lp = ic2 + a2 * ic1 + a3 * s;
    const double n1 = 2.0 * bp - ic1;
    const double n2 = 2.0 * lp - ic2;
    ic1 = (n1 < 1e-30 && n1 > -1e-30) ? 0.0 : n1;
    ic2 = (n2 < 1e-30 && n2 > -1e-30) ? 0.0 : n2;
    return {bp, lp};
  }

  // One sample through the section.
  double step(double x) {
    const SvfNodes n = nodes(x);
    return m0 * x + m1 * n.bp + m2 * n.lp;
  }
};

// Sets a section's a-coefficients from a prewarped g = tan(pi f / rate) and a
// damping k (k is stored too); mix weights and states are kept.
inline void tune(Svf& s, double g, double k) {
  s.a1 = 1.0 / (1.0 + g * (g + k));
  s.a2 = g * s.a1;
  s.a3 = g * s.a2;
  s.k = k;
}

// Two sections with the same coefficients stepped side by side, one per
// lane (a stereo pair): each lane does exactly what Svf::nodes and
// Svf::step do. The states live here while a block runs; load and store
// move them from and to the two Svf objects.
using V2 = double __attribute__((vector_size(16)));

struct SvfPair {
  double a1, a2, a3, k, m0, m1, m2;
  V2 ic1, ic2;

  static SvfPair of(const Svf& l, const Svf& r) {
    return {l.a1, l.a2, l.a3, l.k, l.m0, l.m1, l.m2, V2{l.ic1, r.ic1}, V2{l.ic2, r.ic2}};
  }
  void store(Svf& l, Svf& r) const {
    l.ic1 = ic1[0];
    l.ic2 = ic2[0];
    r.ic1 = ic1[1];
    r.ic2 = ic2[1];
  }
  static V2 flush(V2 v) {
    const __m128d x = static_cast<__m128d>(v);
    const __m128d tiny = _mm_and_pd(_mm_cmplt_pd(x, _mm_set1_pd(1e-30)), _mm_cmpgt_pd(x, _mm_set1_pd(-1e-30)));
    return static_cast<V2>(_mm_andnot_pd(tiny, x));
  }
  void nodes(V2 x, V2& bp, V2& lp) {
    const V2 s = x - ic2;
    bp = a1 * ic1 + a2 * s;
    lp = ic2 + a2 * ic1 + a3 * s;
    const V2 n1 = 2.0 * bp - ic1;
    const V2 n2 = 2.0 * lp - ic2;
    ic1 = flush(n1);
    ic2 = flush(n2);
  }
  V2 step(V2 x) {
    V2 bp, lp;
    nodes(x, bp, lp);
    return m0 * x + m1 * bp + m2 * lp;
  }
};

}  // namespace dsp::blocks::filters
