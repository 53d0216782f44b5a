/*
 * Splits each channel in two, follows the louder upper band with one envelope, and turns both
 * upper bands down by the same gain before adding the lower ones back. update() copies the bank
 * into fields and the mix target, while render() carries envelope, reduction and gain from sample
 * to sample. rest() moves that state on through silence, and meter() reads the latest gain.
 */
#include "dsp/effects/deesser.h"

#include <algorithm>
#include <cmath>

namespace dsp::effects::deesser {

std::vector<ParamSpec> param_specs() {
  using conventions::choice_param;
  using conventions::param;
  const char* g = "De-esser";
  return {
      param("frequency", "Frequency", 4000.0f, 10000.0f, 6000.0f, "Hz", "log", g),
      param("threshold", "Threshold", -60.0f, 0.0f, -30.0f, "dB", "linear", g),
      param("range", "Range", 0.0f, 24.0f, 8.0f, "dB", "linear", g),
      choice_param("listen", "Listen", 0.0f, {"Off", "On"}, g),
      param("mix", "Mix", 0.0f, 1.0f, 1.0f, "%", "linear", "Output"),
  };
}

// At threshold -30 and level -18, d is 12, the target is -28 and the reduction 10 dB, which a
// range of 8 caps at 8.
float reduction_db(float level, float threshold, float range) {
  const float d = level - threshold;
  float target;
  // The pieces meet at the knee's ends: at d = 3 the quadratic takes off 0.8333 * 36 / 12 = 2.5
  // dB, and so does the line, 3 - 0.5.
  if (d < -3.0f)
    target = level;
  else if (d > 3.0f)
    target = threshold + d / 6.0f;
  else
    target = level - 0.8333333f * (d + 3.0f) * (d + 3.0f) / 12.0f;
  return std::min(std::max(level - target, 0.0f), range);
}

DeEsser::DeEsser(float sample_rate) : EffectBase(sample_rate, param_specs()) {
  using conventions::smoothing_coef;
  det_attack_ = smoothing_coef(0.0002f, sample_rate_);
  det_release_ = smoothing_coef(0.03f, sample_rate_);
  gr_attack_ = smoothing_coef(0.0005f, sample_rate_);
  gr_release_ = smoothing_coef(0.06f, sample_rate_);
  mix_.coef = smoothing_coef(0.015f, sample_rate_);
  update();
  snap();
}

void DeEsser::update() {
  const auto& v = bank_.value;
  // design_hz_ starts at 0, so a fresh object designs its filters on the first call; later calls
  // skip the work unless the frequency moved.
  if (std::fabs(v[0] - design_hz_) > 0.001f) {
    design_hz_ = v[0];
    const double f = std::clamp(static_cast<double>(v[0]), 10.0, 0.45 * sample_rate_);
    for (auto& s : split_) s.set(f, sample_rate_);
  }
  threshold_ = v[1];
  range_ = std::max(v[2], 0.0f);
  listen_ = conventions::is_on(v[3]);
  // A NaN target would stick in the smoother's current value, so the old target stands instead.
  if (std::isfinite(v[4])) mix_.target = v[4];
}

void DeEsser::prepare(float sample_rate) {
  rebuild(sample_rate);
  update();
  snap();
}

void DeEsser::reset() {
  for (auto& s : split_) s.reset();
  env_ = 0.0f;
  gr_ = 0.0f;
  gain_ = 1.0f;
  snap_pending_ = true;
}

void DeEsser::rest(std::size_t frames) {
  // A quarter second of silence takes the detector below any threshold;
  // past it the reduction only releases.
  const std::size_t left = feed_silence(frames, static_cast<std::size_t>(sample_rate_ * 0.25f));
  if (left == 0) return;
  env_ = conventions::released(env_, det_release_, left, 1e-20f);
  gr_ = conventions::released(gr_, gr_release_, left, 1e-6f);
  gain_ = 1.0f - mix_.current * (1.0f - std::exp(-gr_ * 0.115129255f));
}

// The mix is already in gain_, so a lower mix shows less reduction.
std::optional<float> DeEsser::meter() const {
  return (gain_ > 1e-6f && gain_ < 1.0f) ? conventions::reduction_db(gain_) : 0.0f;
}

void DeEsser::render(const ProcessCtx&, std::span<float> left, std::span<float> right, const StereoIn*) {
  for (std::size_t i = 0; i < left.size(); ++i) {
    const auto [ll, lh] = split_[0].split(conventions::finite_or_zero(left[i]));
    const auto [rl, rh] = split_[1].split(conventions::finite_or_zero(right[i]));
    const float low_l = static_cast<float>(ll), high_l = static_cast<float>(lh);
    const float low_r = static_cast<float>(rl), high_r = static_cast<float>(rh);
    const float peak = std::max(std::fabs(high_l), std::fabs(high_r));
    env_ += (peak > env_ ? det_attack_ : det_release_) * (peak - env_);
    if (std::fabs(env_) < 1e-20f) env_ = 0.0f;
    // -180 dB is 20 * log10(1e-9), so the level is continuous there and log10 never sees 0.
    const float level = env_ > 1e-9f ? 20.0f * std::log10(env_) : -180.0f;
    const float want = reduction_db(level, threshold_, range_);
    gr_ += (want > gr_ ? gr_attack_ : gr_release_) * (want - gr_);
    if (gr_ < 1e-6f) gr_ = 0.0f;
    const float mix = mix_.step();
    // 0.115129255 is ln(10) / 20, which turns dB into an exponent. The mix scales the cut: a gain
    // of 0.4 at mix 0.5 becomes 1 - 0.5 * 0.6 = 0.7.
    gain_ = 1.0f - mix * (1.0f - std::exp(-gr_ * 0.115129255f));
    if (listen_) {
      left[i] = high_l;
      right[i] = high_r;
    } else {
      left[i] = gain_ * high_l + low_l;
      right[i] = gain_ * high_r + low_r;
    }
  }
}

}  // namespace dsp::effects::deesser
