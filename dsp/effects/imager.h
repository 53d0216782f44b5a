#pragma once
// Three-band stereo width: the side is split by Linkwitz-Riley crossovers and
// each band scaled; the mid passes the matching allpass pair.

#include <vector>

#include "dsp/blocks/crossover.h"
#include "dsp/effects/conventions.h"

namespace dsp::effects::imager {

std::vector<ParamSpec> param_specs();

class Imager final : public conventions::EffectBase<Imager, 6> {
 public:
  explicit Imager(float sample_rate);

  void prepare(float sample_rate) override;
  void reset() override;

  void update();
  void snap() {
    low_.snap();
    mid_.snap();
    high_.snap();
    gain_.snap();
  }
  void render(const ProcessCtx& ctx, std::span<float> left, std::span<float> right, const StereoIn* sidechain);

 private:
  blocks::crossover::Split3 side_;
  blocks::crossover::Split3Allpass mid_chain_;
  conventions::Smoothed low_{1.0f, 1.0f, 1.0f}, mid_{1.0f, 1.0f, 1.0f}, high_{1.0f, 1.0f, 1.0f}, gain_{1.0f, 1.0f, 1.0f};
};

}  // namespace dsp::effects::imager
