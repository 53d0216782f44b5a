/*
 * Lowers the volume of a stereo block, either on a shape locked to the song's beat or by the level
 * of a sidechain. update() turns the parameter values into coefficients, and render() takes one of
 * the two paths to a target gain for the sample, which the shared smoother gain_ follows before it
 * multiplies both channels. The sidechain path also keeps an envelope in env_, which rest()
 * carries through silence. The coefficients depend on sample_rate_, so that must be set before
 * update() runs.
 */
#include "dsp/effects/duck.h"

#include <algorithm>
#include <cmath>

namespace dsp::effects::duck {

using conventions::smoothing_coef;
using conventions::smoothing_coef_ms;

std::vector<ParamSpec> param_specs() {
  using conventions::choice_param;
  using conventions::param;
  const char* g = "Duck";
  return {
      choice_param("mode", "Mode", 0.0f, {"Tempo shape", "Sidechain follow"}, g),
      param("depth", "Depth", 0.0f, 1.0f, 0.8f, "%", "linear", g),
      choice_param("rate", "Rate", 1.0f, {"1/8", "1/4", "1/2", "1 bar"}, g),
      param("curve", "Curve", 0.0f, 1.0f, 0.5f, "%", "linear", g),
      param("attack", "Attack", 0.1f, 100.0f, 1.0f, "ms", "log", g),
      param("release", "Release", 10.0f, 2000.0f, 180.0f, "ms", "log", g),
      param("threshold", "Threshold (sidechain)", -60.0f, 0.0f, -24.0f, "dB", "linear", g),
  };
}

Duck::Duck(float sample_rate) : EffectBase(sample_rate, param_specs()) {
  gain_.coef = smoothing_coef(0.0007f, sample_rate_);
  update();
}

void Duck::update() {
  static constexpr double kStepBeats[] = {0.5, 1.0, 2.0, 4.0};
  const auto& v = bank_.value;
  follow_ = conventions::choice(v[0], 2) != 0;
  depth_ = v[1];
  step_beats_ = kStepBeats[conventions::choice(v[2], 4)];
  // Curve 0, 0.5 and 1 give exponents 0.4, 1.26 and 4; a larger one keeps the recovery in render()
  // low for longer.
  exponent_ = std::pow(10.0f, v[3]) * 0.4f;
  attack_ms_ = v[4];
  a_att_ = smoothing_coef_ms(v[4], sample_rate_);
  a_rel_ = smoothing_coef_ms(v[5], sample_rate_);
  threshold_ = v[6];
}

void Duck::prepare(float sample_rate) {
  sample_rate_ = conventions::guard_rate(sample_rate);
  gain_.coef = smoothing_coef(0.0007f, sample_rate_);
  update();
  reset();
}

void Duck::reset() {
  env_ = 0.0f;
  gain_.current = 1.0f;
  gain_.target = 1.0f;
  snap_pending_ = true;
}

void Duck::rest(std::size_t frames) {
  // Following a silent sidechain, the envelope releases and the gain
  // follows it within a millisecond; a tempo shape holds nothing.
  if (bank_.dirty) {
    // Changes made during silence are applied here, so that the release below uses the current
    // coefficient.
    bank_.dirty = false;
    update();
  }
  if (!follow_) return;
  const std::size_t left = feed_silence(frames, static_cast<std::size_t>(sample_rate_ * 0.05f));
  if (left == 0) return;
  env_ = conventions::released(env_, a_rel_, left, 1e-20f);
  gain_.target = 1.0f - depth_ * env_;
  gain_.snap();
}

std::optional<float> Duck::meter() const {
  const float g = gain_.current;
  if (!(g > 1e-6f)) return 120.0f;  // NaN too
  if (g >= 1.0f) return 0.0f;
  return conventions::reduction_db(g);
}

void Duck::render(const ProcessCtx& ctx, std::span<float> left, std::span<float> right, const StereoIn* sidechain) {
  const std::size_t n = left.size();
  const auto apply = [&](std::size_t i, float target) {
    // A target that is not finite is dropped and the last one kept, since a NaN would stay in the
    // smoother.
    if (std::isfinite(target)) gain_.target = target;
    const float g = gain_.step();
    left[i] *= g;
    right[i] *= g;
  };
  if (!follow_) {
    // Exactly 1 BPM counts as invalid here too.
    const double bpm = (std::isfinite(ctx.bpm) && ctx.bpm > 1.0) ? ctx.bpm : 120.0;
    // A quarter at 120 BPM lasts 1 * 60 / 120 = 0.5 s; the attack may fill at most half of that,
    // which leaves time for the recovery.
    const double step_sec = step_beats_ * 60.0 / bpm;
    const double att = std::min(static_cast<double>(attack_ms_ * 0.001f), step_sec * 0.5);
    const double rec = std::max(step_sec - att, 1e-6);
    const bool locked = ctx.playing && std::isfinite(ctx.beat);
    const double sr = static_cast<double>(sample_rate_);
    for (std::size_t i = 0; i < n; ++i) {
      float target = 1.0f;
      if (locked) {
        double frac = std::fmod((ctx.beat + static_cast<double>(i) * bpm / 60.0 / sr) / step_beats_, 1.0);
        // Before beat 0 fmod() is negative: -0.25 becomes 0.75. A tiny negative value can round up
        // to 1.0 here, hence the wrap that follows.
        if (frac < 0.0) frac += 1.0;
        if (frac >= 1.0) frac = 0.0;
        const double t = step_sec * frac;
        if (t < att) {
          target = static_cast<float>(1.0 - depth_ * t / std::max(att, 1e-6));
        } else {
          const double x = std::clamp((t - att) / rec, 0.0, 1.0);
          // Halfway through the recovery, with depth 0.8 and exponent 1.26, the power is 0.42 and
          // the gain 1 - 0.8 * 0.58 = 0.53.
          target = static_cast<float>(1.0 - depth_ * (1.0 - std::pow(x, static_cast<double>(exponent_))));
        }
      }
      apply(i, target);
    }
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    float target = 1.0f;
    if (sidechain) {
      const float level = std::max(std::fabs(conventions::finite_or_zero(sidechain->left[i])),
                                   std::fabs(conventions::finite_or_zero(sidechain->right[i])));
      const float x = level > 1e-9f ? 20.0f * std::log10(level) : -180.0f;
      // The duck deepens over the 12 dB above the threshold: with that at -24 dB, a steady level
      // of -18 dB gives 0.5, and depth 0.8 then settles at a gain of 0.6.
      const float v = std::clamp((x - threshold_) / 12.0f, 0.0f, 1.0f);
      env_ += (v > env_ ? a_att_ : a_rel_) * (v - env_);
      if (std::fabs(env_) < 1e-20f) env_ = 0.0f;
      target = 1.0f - depth_ * env_;
    }
    apply(i, target);
  }
}

}  // namespace dsp::effects::duck
