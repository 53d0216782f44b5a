#pragma once
// Band-limited oscillator waveforms (polyBLEP steps, polyBLAMP corners).

#include <cmath>
#include <cstdint>
#include <numbers>

namespace dsp::blocks::osc {

namespace detail {

// Step correction at phase q.
inline double blep(double q, double dt) {
  if (q < dt) {
    const double x = q / dt;
    return 2.0 * x - x * x - 1.0;
  }
  if (q > 1.0 - dt) {
    const double x = (q - 1.0) / dt;
    return x * x + 2.0 * x + 1.0;
  }
  return 0.0;
}

// Corner correction at phase q.
inline double blamp(double q, double dt) {
  if (q < dt) {
    const double x = q / dt - 1.0;
    return -x * x * x / 3.0;
  }
  if (q > 1.0 - dt) {
    const double x = (q - 1.0) / dt + 1.0;
    return x * x * x / 3.0;
  }
  return 0.0;
}

// Phases arrive in (0, 2): there the integer part is 0 or 1, without the
// conversions of floor (the same result; anything else takes floor).
inline double frac(double v) {
  if (v > 0.0 && v < 2.0) return v - (v >= 1.0 ? 1.0 : 0.0);
  return v - std::floor(v);
}

}  // namespace detail

// dt limited as blep_wave limits it.
inline double limit_dt(double dt) {
  if (!(dt >= 1e-9)) dt = 1e-9;  // NaN too
  if (dt > 0.5) dt = 0.5;
  return dt;
}

// blep_wave (below) for a dt already limited by limit_dt, for oscillators
// that keep one dt over many samples.
[[gnu::always_inline]] inline double blep_wave_limited(std::uint8_t shape, double p, double dt) {
  using detail::blamp;
  using detail::blep;
  using detail::frac;
  switch (shape) {
    case 0:
      return std::sin(2.0 * std::numbers::pi * p);
    case 1: {
      const double h = frac(p + 0.5);
      return 1.0 - 4.0 * std::fabs(p - 0.5) + 4.0 * dt * (blamp(p, dt) - blamp(h, dt));
    }
    case 2:
      return 2.0 * p - 1.0 - blep(p, dt);
    case 3: {
      const double h = frac(p + 0.5);
      return (p < 0.5 ? 1.0 : -1.0) + blep(p, dt) - blep(h, dt);
    }
    case 4: {
      const double q4 = frac(p + 0.75);
      return (p < 0.25 ? 1.0 : -1.0) + blep(p, dt) - blep(q4, dt) + 0.5;
    }
    default:
      return 0.0;
  }
}

// Shapes: 0 sine, 1 triangle (-1 at phase 0, +1 at 0.5), 2 rising saw,
// 3 square (+1 in the first half), 4 pulse of 25 % duty with zero mean;
// anything else is silence. phase in 0..1; dt = phase increment per sample,
// limited to 1e-9..0.5. Inline: oscillators call it per sample.
[[gnu::always_inline]] inline double blep_wave(std::uint8_t shape, double p, double dt) {
  return blep_wave_limited(shape, p, limit_dt(dt));
}

}  // namespace dsp::blocks::osc
