#pragma once
// Gain, balance pan, stereo width, mono, per-channel polarity and a 5 Hz DC
// filter, every control gliding through a smoothed factor.

#include <vector>

#include "dsp/effects/conventions.h"

namespace dsp::effects::utility {

std::vector<ParamSpec> param_specs();

class Utility final : public conventions::EffectBase<Utility, 7> {
 public:
  explicit Utility(float sample_rate);

  void prepare(float sample_rate) override { rebuild(sample_rate); }
  void reset() override;

  void update();
  void snap();
  void render(const ProcessCtx& ctx, std::span<float> left, std::span<float> right, const StereoIn* sidechain);

 private:
  conventions::DcBlocker dc_[2];
  conventions::Smoothed gain_{1.0f, 1.0f, 1.0f}, pan_l_{1.0f, 1.0f, 1.0f}, pan_r_{1.0f, 1.0f, 1.0f},
      width_{1.0f, 1.0f, 1.0f}, pol_l_{1.0f, 1.0f, 1.0f}, pol_r_{1.0f, 1.0f, 1.0f}, dc_amount_{0.0f, 0.0f, 1.0f};
};

}  // namespace dsp::effects::utility
