/*
 * Drives the signal into a ceiling through a hard or soft curve, optionally oversampled, and
 * meters how far the driven input went over. update() sets gain targets and the mode, render()
 * glides the gains per sample and shapes both channels with the same values, and the latency
 * queries read the mode from the parameter rather than from render()'s state.
 */
#include "dsp/effects/clipper.h"

#include <algorithm>
#include <cmath>

namespace dsp::effects::clipper {

std::vector<ParamSpec> param_specs() {
  using conventions::choice_param;
  using conventions::param;
  const char* g = "Clipper";
  return {
      param("drive", "Drive", 0.0f, 24.0f, 0.0f, "dB", "linear", g),
      param("ceiling", "Ceiling", -12.0f, 0.0f, -0.1f, "dB", "linear", g),
      param("softness", "Softness", 0.0f, 1.0f, 0.5f, "%", "linear", g),
      choice_param("oversample", "Oversampling", 1.0f, {"1x", "2x", "4x"}, g),
  };
}

std::size_t mode_latency(int mode) {
  using blocks::oversample::Oversampler;
  return mode == 0 ? 0 : (mode == 1 ? Oversampler::kLatency2x : Oversampler::kLatency4x);
}

namespace {
int mode_of(float value) {
  const std::size_t i = conventions::choice(value, 3);
  return static_cast<int>(i);
}
}  // namespace

Clipper::Clipper(float sample_rate) : EffectBase(sample_rate, param_specs()) {
  set_coefs(sample_rate);
  update();
  snap();
  mode_ = mode_of(bank_.value[3]);
}

// The rate only sets the 10 ms glides; the clipper keeps no rate otherwise.
void Clipper::set_coefs(float sample_rate) {
  const float c = conventions::smoothing_coef(0.01f, conventions::guard_rate(sample_rate));
  drive_.coef = ceiling_.coef = softness_.coef = c;
}

void Clipper::clear() {
  for (auto& o : os_) o.clear();
}

void Clipper::update() {
  const auto& v = bank_.value;
  drive_.target = conventions::db_to_gain(v[0], drive_.target);
  ceiling_.target = conventions::db_to_gain(v[1], ceiling_.target);
  if (std::isfinite(v[2])) softness_.target = v[2];
  const int mode = mode_of(v[3]);
  // The oversampler history belongs to the old mode's filter chain, so it's dropped on a real
  // change only; clearing on every update would interrupt the sound whenever another control
  // moved.
  if (mode != mode_) {
    mode_ = mode;
    clear();
  }
}

// Targets are plain gains and don't depend on the rate, so only the glide coefficients are worked
// out again.
void Clipper::prepare(float sample_rate) {
  sample_rate_ = conventions::guard_rate(sample_rate);
  set_coefs(sample_rate);
  clear();
  meter_ = 0.0f;
  snap_pending_ = true;
}

void Clipper::reset() {
  clear();
  meter_ = 0.0f;
  snap_pending_ = true;
}

// Follows the stored parameter at once, before any block runs.
std::size_t Clipper::latency() const { return mode_latency(mode_of(bank_.value[3])); }

// Answers for a proposed value without storing it. Any other parameter, or a non-finite value,
// gives the present latency.
std::size_t Clipper::latency_at(std::size_t index, float value) const {
  return index == 3 && std::isfinite(value) ? mode_latency(mode_of(value)) : latency();
}

void Clipper::render(const ProcessCtx&, std::span<float> left, std::span<float> right, const StereoIn*) {
  if (left.empty()) {
    meter_ = 0.0f;
    return;
  }
  float over = 0.0f;
  for (std::size_t i = 0; i < left.size(); ++i) {
    const float drive = drive_.step();
    const float c = ceiling_.step();
    const float s = std::clamp(softness_.step(), 0.0f, 1.0f);
    // The factor keeps the knee half-width just below the ceiling, so c - k stays positive. With c
    // = 1 and s = 0.5, k is 0.4995, and an input of 1.0 comes out at about 0.875.
    const float k = c * s * 0.999f;
    const auto f = [c, k](float x) { return clip(x, c, k); };
    for (int ch = 0; ch < 2; ++ch) {
      float& sample = ch == 0 ? left[i] : right[i];
      const float x = drive * conventions::finite_or_zero(sample);
      const float y = oversampled(os_[ch], mode_, x, f);
      over = std::max(over, std::fabs(x) / std::max(c, 1e-6f));
      // Filtering back down after the shape can overshoot the ceiling, so the result is clamped
      // once more.
      sample = std::clamp(y, -c, c);
    }
  }
  // Shows the block's largest overshoot before clipping: a driven peak at twice the ceiling reads
  // about 6 dB.
  meter_ = (over > 1.0f && std::isfinite(over)) ? std::min(20.0f * std::log10(over), 60.0f) : 0.0f;
}

}  // namespace dsp::effects::clipper
