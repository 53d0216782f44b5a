/*
 * Changes stereo width per band by working on mid = (l + r) / 2 and side = (l - r) / 2. update()
 * sets the crossovers and smoother targets; render() scales the three side bands, adds them up and
 * decodes back to left and right. A mono input has no side, so width leaves it alone.
 */
#include "dsp/effects/imager.h"

#include <cmath>

namespace dsp::effects::imager {

std::vector<ParamSpec> param_specs() {
  using conventions::param;
  return {
      param("lowWidth", "Low width", 0.0f, 2.0f, 1.0f, "%", "linear", "Width"),
      param("midWidth", "Mid width", 0.0f, 2.0f, 1.0f, "%", "linear", "Width"),
      param("highWidth", "High width", 0.0f, 2.0f, 1.0f, "%", "linear", "Width"),
      param("lowFreq", "Low/mid split", 40.0f, 1000.0f, 200.0f, "Hz", "log", "Bands"),
      param("highFreq", "Mid/high split", 1000.0f, 16000.0f, 4000.0f, "Hz", "log", "Bands"),
      param("output", "Output", -12.0f, 12.0f, 0.0f, "dB", "linear", "Output"),
  };
}

Imager::Imager(float sample_rate) : EffectBase(sample_rate, param_specs()) {
  low_.coef = mid_.coef = high_.coef = gain_.coef = conventions::smoothing_coef(0.015f, sample_rate_);
  update();
  snap();
}

void Imager::prepare(float sample_rate) {
  rebuild(sample_rate);
  update();
  // update() has just applied the stored values, so the pending change is cleared.
  bank_.dirty = false;
  snap();
}

void Imager::update() {
  const auto& v = bank_.value;
  low_.target = v[0];
  mid_.target = v[1];
  high_.target = v[2];
  gain_.target = conventions::db_to_gain(v[5], gain_.target);
  // Both chains need the same two frequencies: the allpass pair gives mid the phase shift the
  // split gives side, and a mismatch would blur the image even at width 1.
  side_.set(v[3], v[4], sample_rate_);
  mid_chain_.set(v[3], v[4], sample_rate_);
}

void Imager::render(const ProcessCtx&, std::span<float> left, std::span<float> right, const StereoIn*) {
  for (std::size_t i = 0; i < left.size(); ++i) {
    const double l = conventions::finite_or_zero(left[i]);
    const double r = conventions::finite_or_zero(right[i]);
    const double m = mid_chain_.process((l + r) * 0.5);
    const auto [s_low, s_mid, s_high] = side_.split((l - r) * 0.5);
    const double w_low = low_.step(), w_mid = mid_.step(), w_high = high_.step();
    const float g = gain_.step();
    // For l = 1, r = 0 and filters aside, width 1 returns 1 and 0, width 0 gives 0.5 on both
    // sides, and width 2 gives 1.5 and -0.5.
    const double s = s_low * w_low + s_mid * w_mid + s_high * w_high;
    left[i] = g * static_cast<float>(m + s);
    right[i] = g * static_cast<float>(m - s);
  }
}

void Imager::reset() {
  side_.reset();
  mid_chain_.reset();
  snap_pending_ = true;
}

}  // namespace dsp::effects::imager
