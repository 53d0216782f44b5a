/*
 * Applies width, polarity, balance and gain to a stereo pair through smoothed factors. update()
 * sets only the targets, render() moves each factor one step per frame, and snap() jumps to the
 * targets, so it belongs after update().
 */
#include "dsp/effects/utility.h"

#include <algorithm>
#include <cmath>

namespace dsp::effects::utility {

std::vector<ParamSpec> param_specs() {
  using conventions::choice_param;
  using conventions::param;
  const char* g = "Utility";
  return {
      param("gain", "Gain", -48.0f, 24.0f, 0.0f, "dB", "linear", g),
      param("pan", "Pan", -1.0f, 1.0f, 0.0f, "", "linear", g),
      param("width", "Width", 0.0f, 2.0f, 1.0f, "%", "linear", g),
      choice_param("mono", "Mono", 0.0f, {"Off", "On"}, g),
      choice_param("invertL", "Invert L", 0.0f, {"Off", "On"}, g),
      choice_param("invertR", "Invert R", 0.0f, {"Off", "On"}, g),
      choice_param("dcFilter", "DC filter", 0.0f, {"Off", "On"}, g),
  };
}

Utility::Utility(float sample_rate) : EffectBase(sample_rate, param_specs()) {
  // 31.415928 is 2 pi times 5 Hz, so 48 kHz gives about 0.99935. The cap keeps the coefficient at
  // 0.5 or above at very low rates.
  const float a = 1.0f - std::min(31.415928f / sample_rate_, 0.5f);
  for (auto& d : dc_) d.r = a;
  const float c = conventions::smoothing_coef(0.008f, sample_rate_);
  for (auto* s : {&gain_, &pan_l_, &pan_r_, &width_, &pol_l_, &pol_r_, &dc_amount_}) s->coef = c;
  update();
  snap();
}

void Utility::update() {
  using conventions::is_on;
  const auto& v = bank_.value;
  gain_.target = conventions::db_to_gain(v[0], gain_.target);
  const float p = v[1];
  // Pan turns down the far channel and leaves the near one at unity: 0.5 gives the left cos(pi /
  // 4), about 0.707.
  pan_l_.target = p > 0.0f ? std::cos(p * 1.5707964f) : 1.0f;
  pan_r_.target = p < 0.0f ? std::cos(-p * 1.5707964f) : 1.0f;
  // Mono is width 0 whatever the width setting, so switching it glides as well.
  width_.target = is_on(v[3]) ? 0.0f : v[2];
  pol_l_.target = is_on(v[4]) ? -1.0f : 1.0f;
  pol_r_.target = is_on(v[5]) ? -1.0f : 1.0f;
  dc_amount_.target = is_on(v[6]) ? 1.0f : 0.0f;
}

void Utility::snap() {
  for (auto* s : {&gain_, &pan_l_, &pan_r_, &width_, &pol_l_, &pol_r_, &dc_amount_}) s->snap();
}

void Utility::render(const ProcessCtx&, std::span<float> left, std::span<float> right, const StereoIn*) {
  for (std::size_t i = 0; i < left.size(); ++i) {
    float l = conventions::finite_or_zero(left[i]);
    float r = conventions::finite_or_zero(right[i]);
    const float d = dc_amount_.step();
    // The filters run even while switched off, so their state is current when the blend starts.
    const float yl = dc_[0].step(l);
    const float yr = dc_[1].step(r);
    if (d > 0.0f) {
      l = l + d * (yl - l);
      r = r + d * (yr - r);
    }
    const float w = width_.step();
    // At width 1, mid plus side is the input itself; taking it as it is
    // keeps unchanged settings bit-exact, which rounding (l + r) / 2 and
    // (l - r) / 2 would not when the channels differ.
    float ol = l, orr = r;
    if (w != 1.0f) {
      // Width scales the side part alone: l = 1, r = 0 at width 2 gives m = 0.5, s = 1 and outputs
      // 1.5 and -0.5.
      const float m = (r + l) * 0.5f;
      const float s = (l - r) * 0.5f * w;
      ol = m + s;
      orr = m - s;
    }
    const float g = gain_.step();
    // A polarity change glides from 1 to -1 through 0, a short dip instead of a step.
    const float pl = pol_l_.step();
    const float al = pan_l_.step();
    const float pr = pol_r_.step();
    const float ar = pan_r_.step();
    left[i] = g * ol * pl * al;
    right[i] = g * orr * pr * ar;
  }
}

void Utility::reset() {
  for (auto& d : dc_) d.clear();
  snap_pending_ = true;
}

}  // namespace dsp::effects::utility
