#pragma once
// Bus compressor with switched ratio, attack and release, a two-stage Auto
// release, a high-passed detector, a cap on the reduction and parallel mix.

#include <optional>
#include <vector>

#include "dsp/blocks/filters.h"
#include "dsp/effects/conventions.h"

namespace dsp::effects::glue {

std::vector<ParamSpec> param_specs();

class Glue final : public conventions::EffectBase<Glue, 9> {
 public:
  explicit Glue(float sample_rate);

  void prepare(float sample_rate) override;
  void reset() override;
  std::optional<float> meter() const override;

  void update();
  void snap() {
    makeup_.snap();
    mix_.snap();
  }
  void render(const ProcessCtx& ctx, std::span<float> left, std::span<float> right, const StereoIn* sidechain);
  void rest(std::size_t frames) override;

 private:
  blocks::filters::Svf hp_[2];
  float threshold_ = -10.0f;
  float ratio_ = 2.0f;
  float range_ = 40.0f;
  float a_att_ = 1.0f;
  float a_rel_ = 1.0f;
  float a_fast_ = 1.0f;
  float a_slow_att_ = 1.0f;
  float a_slow_rel_ = 1.0f;
  float gr_a_ = 0.0f;
  float gr_b_ = 0.0f;
  conventions::Smoothed makeup_{1.0f, 1.0f, 1.0f};
  conventions::Smoothed mix_{1.0f, 1.0f, 1.0f};
  bool auto_release_ = true;
  bool hp_on_ = false;
  bool use_sidechain_ = false;
};

}  // namespace dsp::effects::glue
