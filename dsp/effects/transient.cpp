/*
 * Shapes attacks and tails by comparing envelope followers that hear the same peak but move at
 * different speeds. update() turns the parameters into follower coefficients, render() turns the
 * dB gaps within two pairs of followers into one gain for both channels, and rest() carries the
 * same state through silence. The sample rate must be set before update(), which derives its
 * coefficients from it.
 */
#include "dsp/effects/transient.h"

#include <algorithm>
#include <cmath>

namespace dsp::effects::transient {

using conventions::smoothing_coef;

std::vector<ParamSpec> param_specs() {
  using conventions::param;
  const char* g = "Transient";
  return {
      param("attack", "Attack", -1.0f, 1.0f, 0.0f, "%", "linear", g),
      param("sustain", "Sustain", -1.0f, 1.0f, 0.0f, "%", "linear", g),
      param("attackWindow", "Attack window", 2.0f, 60.0f, 15.0f, "ms", "log", g),
      param("sustainWindow", "Sustain window", 20.0f, 1000.0f, 200.0f, "ms", "log", g),
      param("output", "Output", -24.0f, 12.0f, 0.0f, "dB", "linear", g),
  };
}

Transient::Transient(float sample_rate) : EffectBase(sample_rate, param_specs()) {
  set_rate_coefs();
  update();
  output_.snap();
}

void Transient::set_rate_coefs() {
  applied_coef_ = smoothing_coef(0.001f, sample_rate_);
  output_.coef = smoothing_coef(0.015f, sample_rate_);
}

void Transient::update() {
  const auto& v = bank_.value;
  const float a = v[2] * 0.001f;
  const float s = v[3] * 0.001f;
  // f_[0] and f_[1] differ in attack but share this release, so in silence both shrink by the same
  // factor and their gap in dB holds. A 15 ms window gives 40 ms.
  const float onset_release = smoothing_coef(2.0f * a + 0.010f, sample_rate_);
  const float instant = smoothing_coef(0.0001f, sample_rate_);
  f_[0].attack = instant;
  f_[0].release = onset_release;
  f_[1].attack = smoothing_coef(a, sample_rate_);
  f_[1].release = onset_release;
  f_[2].attack = instant;
  f_[2].release = smoothing_coef(s, sample_rate_);
  f_[3].attack = instant;
  // A tenth of the sustain window, held within 5 to 40 ms: 200 ms gives 20 ms. Over the
  // parameter's range this stays shorter than the release of f_[2], so a decay opens a gap between
  // the two.
  f_[3].release = smoothing_coef(std::clamp(v[3] / 10.0f, 5.0f, 40.0f) * 0.001f, sample_rate_);
  attack_amount_ = v[0];
  sustain_amount_ = v[1];
  output_.target = conventions::db_to_gain(v[4], output_.target);
}

void Transient::prepare(float sample_rate) {
  sample_rate_ = conventions::guard_rate(sample_rate);
  set_rate_coefs();
  update();
  reset();
}

void Transient::reset() {
  for (auto& f : f_) f.level = 0.0f;
  applied_ = 0.0f;
  snap_pending_ = true;
}

void Transient::rest(std::size_t frames) {
  // The followers release through silence; the applied gain, a millisecond
  // behind, stands where their measure ends.
  const std::size_t left = feed_silence(frames, static_cast<std::size_t>(sample_rate_ * 0.05f));
  if (left == 0) return;
  for (auto& f : f_) f.level = conventions::released(f.level, f.release, left, 1e-12f);
  const auto db = [](float x) { return x > 1e-9f ? 20.0f * std::log10(x) : -180.0f; };
  float target = 0.0f;
  // The same measure as in render(); change both together, or the gain after a rest will not
  // match.
  if (db(f_[2].level) > -80.0f) {
    const float onset = std::max(db(f_[0].level) - db(f_[1].level), 0.0f);
    const float tail = std::clamp(db(f_[2].level) - db(f_[3].level), 0.0f, 60.0f);
    target = std::clamp(0.6f * (attack_amount_ * onset + sustain_amount_ * tail), -30.0f, 18.0f);
  }
  applied_ = target;
}

void Transient::render(const ProcessCtx&, std::span<float> left, std::span<float> right, const StereoIn*) {
  const auto db = [](float x) { return x > 1e-9f ? 20.0f * std::log10(x) : -180.0f; };
  for (std::size_t i = 0; i < left.size(); ++i) {
    const float xl = conventions::finite_or_zero(left[i]);
    const float xr = conventions::finite_or_zero(right[i]);
    const float peak = std::max(std::fabs(xl), std::fabs(xr));
    for (auto& f : f_) {
      f.level += (peak > f.level ? f.attack : f.release) * (peak - f.level);
      if (f.level < 1e-12f) f.level = 0.0f;
    }
    float target = 0.0f;
    // At -80 dB and below the target is 0 dB, so near silence is not shaped. Above it, an onset of
    // 20 dB at attack amount 0.5 gives 0.6 * 0.5 * 20 = 6 dB.
    if (db(f_[2].level) > -80.0f) {
      const float onset = std::max(db(f_[0].level) - db(f_[1].level), 0.0f);
      const float tail = std::clamp(db(f_[2].level) - db(f_[3].level), 0.0f, 60.0f);
      target = std::clamp(0.6f * (attack_amount_ * onset + sustain_amount_ * tail), -30.0f, 18.0f);
    }
    applied_ += applied_coef_ * (target - applied_);
    // The factor is ln(10) / 20, which turns dB into linear gain: 6 dB gives about 2.
    const float g = output_.step() * std::exp(applied_ * 0.115129255f);
    left[i] = xl * g;
    right[i] = xr * g;
  }
}

}  // namespace dsp::effects::transient
