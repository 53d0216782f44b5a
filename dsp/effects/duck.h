#pragma once
// Volume ducker: a tempo-locked pump, or a follower of the sidechain level;
// both modes drive one gain smoother.

#include <optional>
#include <vector>

#include "dsp/effects/conventions.h"

namespace dsp::effects::duck {

std::vector<ParamSpec> param_specs();

class Duck final : public conventions::EffectBase<Duck, 7> {
 public:
  explicit Duck(float sample_rate);

  void prepare(float sample_rate) override;
  void reset() override;
  std::optional<float> meter() const override;

  void update();
  void snap() { gain_.snap(); }
  void render(const ProcessCtx& ctx, std::span<float> left, std::span<float> right, const StereoIn* sidechain);
  void rest(std::size_t frames) override;

 private:
  bool follow_ = false;
  double step_beats_ = 1.0;
  float depth_ = 0.8f;
  float exponent_ = 1.0f;  // 10^curve * 0.4
  float attack_ms_ = 1.0f;
  float threshold_ = -24.0f;
  float a_att_ = 1.0f;
  float a_rel_ = 1.0f;
  float env_ = 0.0f;
  conventions::Smoothed gain_{1.0f, 1.0f, 1.0f};
};

}  // namespace dsp::effects::duck
