/*
 * Sets up the one-pole segments that next() steps through, and jumps over many samples in closed
 * form. trigger() begins the attack, after_peak() picks hold, decay or sustain once the level is
 * 1, and release() heads for 0 from the current level. segment() overwrites target, end and
 * coefficient for the segment about to run and reads sample_rate, which must be set before a
 * trigger.
 */
#include "dsp/blocks/env.h"

#include <algorithm>
#include <cmath>

namespace dsp::blocks::env {

// A segment from `from` to `to` over `ms`; the target lies `overshoot` of
// the span beyond `to`, on the far side as seen from `from`.
void Ahdsr::segment(double from, double to, double ms, double overshoot) {
  double span = std::fabs(to - from);
  if (span < 1e-6) span = 1e-6;
  const double t = to < from ? to - overshoot * span : to + overshoot * span;
  double a = std::fabs(from - t);
  double b = std::fabs(to - t);
  if (a < 1e-12) a = 1e-12;
  if (b < 1e-12) b = 1e-12;
  double n = ms * 0.001 * static_cast<double>(sample_rate);
  if (!(n >= 1.0)) n = 1.0;
  target = t;
  end = to;
  // n steps shrink the distance to the target from a to b, which lands on `to`. A 10 ms attack
  // from 0 at 48000 Hz has a = 1.3, b = 0.3 and n = 480, so the coefficient is about 0.99695.
  coefficient = std::exp(-std::log(a / b) / n);
}

// trigger() passes false because it has just captured the sustain; next() passes true, as the
// parameters may have changed during the attack.
void Ahdsr::after_peak(const AhdsrParams& p, bool reread_sustain) {
  if (p.hold_ms > 0.05f) {
    state = AhdsrState::Hold;
    double n = static_cast<double>(p.hold_ms) * 0.001 * static_cast<double>(sample_rate);
    if (!(n >= 1.0)) n = 1.0;
    hold = n >= 4294967295.0 ? 0xffffffffu : static_cast<std::uint32_t>(n);
    return;
  }
  if (reread_sustain) sustain = clamp01(p.sustain);
  if (sustain >= 0.9999f) {
    state = AhdsrState::Sustain;
  } else {
    segment(1.0, sustain, p.decay_ms, 0.001);
    state = AhdsrState::Decay;
  }
}

void Ahdsr::trigger(const AhdsrParams& p) {
  sustain = clamp01(p.sustain);
  state = AhdsrState::Attack;
  if (level < 0.999f) {
    segment(level, 1.0, p.attack_ms, 0.3);
    return;
  }
  level = 1.0f;
  after_peak(p, false);
}

void Ahdsr::skip(const AhdsrParams& p, std::uint64_t frames) {
  while (frames > 0 && state != AhdsrState::Idle) {
    switch (state) {
      case AhdsrState::Attack:
      case AhdsrState::Decay:
      case AhdsrState::Release: {
        // A one-pole segment: the steps until it crosses its end, in closed form.
        const double stop = state == AhdsrState::Attack ? 1.0 : state == AhdsrState::Decay ? end : 0.0;
        const double d0 = static_cast<double>(level) - target;
        const double d1 = stop - target;
        double need = 1.0;
        if (d0 != 0.0 && coefficient > 0.0 && coefficient < 1.0 && d1 / d0 > 0.0)
          need = std::max(std::ceil(std::log(d1 / d0) / std::log(coefficient)), 1.0);
        if (need > static_cast<double>(frames)) {
          level = static_cast<float>(target + d0 * std::pow(coefficient, static_cast<double>(frames)));
          return;
        }
        // Jumps to one step before the crossing and lets next() take the last one, so the state
        // changes by the same code. If rounding leaves the level short of the end, the loop goes
        // round again.
        const auto before = static_cast<std::uint64_t>(need) - 1;
        level = static_cast<float>(target + d0 * std::pow(coefficient, static_cast<double>(before)));
        frames -= before;
        next(p);
        --frames;
        break;
      }
      case AhdsrState::Hold: {
        const std::uint64_t m = std::min<std::uint64_t>(frames, hold);
        hold -= static_cast<std::uint32_t>(m);
        frames -= m;
        if (frames > 0) {
          next(p);
          --frames;
        }
        break;
      }
      case AhdsrState::Sustain: {
        const float s = clamp01(p.sustain);
        // 0.998 is what remains of the distance after one 0.002 step of next().
        level = static_cast<float>(s + (static_cast<double>(level) - s) * std::pow(0.998, static_cast<double>(frames)));
        if (s <= 0.0f && level <= 1e-5f) {
          state = AhdsrState::Idle;
          level = 0.0f;
        }
        return;
      }
      case AhdsrState::Idle: return;
    }
  }
}

void Ahdsr::skip(const AhdsrParams& p, std::uint64_t frames, std::uint64_t held) {
  if (frames <= held) {
    skip(p, frames);
    return;
  }
  skip(p, held);
  release(p.release_ms);
  skip(p, frames - held);
}

void Ahdsr::release(float release_ms) {
  if (state == AhdsrState::Idle || state == AhdsrState::Release) return;
  segment(level, 0.0, release_ms, 0.001);
  state = AhdsrState::Release;
}

}  // namespace dsp::blocks::env
