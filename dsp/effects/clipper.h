#pragma once
// Soft or hard clipper with a ceiling the output never exceeds, at 1x, 2x or
// 4x oversampling.

#include <optional>
#include <vector>

#include "dsp/blocks/oversample.h"
#include "dsp/effects/conventions.h"

namespace dsp::effects::clipper {

std::vector<ParamSpec> param_specs();

// The clip curve at ceiling c with knee half-width k (hard below 1e-9).
inline float clip(float x, float c, float k) {
  const float u = x < 0.0f ? -x : x;
  float y;
  if (k <= 1e-9f) {
    y = u < c ? u : c;
  } else if (u <= c - k) {
    y = u;
  } else if (u < c + k) {
    const float d = u - (c - k);
    y = u - d * d / (4.0f * k);
  } else {
    y = c;
  }
  return x < 0.0f ? -y : y;
}

// Runs a channel through a memoryless shape at 1x, 2x or 4x (mode 0, 1, 2)
// with the shared half-band chains; the drive and heat effects use it too.
template <class F>
float oversampled(blocks::oversample::Oversampler& os, int mode, float x, F&& f) {
  if (mode == 0) return f(x);
  if (mode == 1) return os.run_2x(x, f);
  return os.run_4x(x, f);
}

// Latency of each mode in frames: 0, 35, 41.
std::size_t mode_latency(int mode);

class Clipper final : public conventions::EffectBase<Clipper, 4> {
 public:
  explicit Clipper(float sample_rate);

  void prepare(float sample_rate) override;
  void reset() override;
  std::size_t latency() const override;
  std::size_t latency_at(std::size_t index, float value) const override;
  std::optional<float> meter() const override { return meter_; }

  void update();
  void snap() {
    drive_.snap();
    ceiling_.snap();
    softness_.snap();
  }
  void render(const ProcessCtx& ctx, std::span<float> left, std::span<float> right, const StereoIn* sidechain);

 private:
  void set_coefs(float sample_rate);
  void clear();

  blocks::oversample::Oversampler os_[2];
  conventions::Smoothed drive_{1.0f, 1.0f, 1.0f};
  conventions::Smoothed ceiling_{1.0f, 1.0f, 1.0f};
  conventions::Smoothed softness_{0.5f, 0.5f, 1.0f};
  int mode_ = 1;
  float meter_ = 0.0f;
};

}  // namespace dsp::effects::clipper
