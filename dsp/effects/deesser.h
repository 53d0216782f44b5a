#pragma once
// Split-band de-esser: the band above the split is turned down when it gets
// louder than the threshold, by at most the range; the body below is never
// touched. Listen solos the upper band.

#include <array>
#include <optional>
#include <vector>

#include "dsp/blocks/crossover.h"
#include "dsp/effects/conventions.h"

namespace dsp::effects::deesser {

std::vector<ParamSpec> param_specs();

// Reduction in dB of the 6:1 soft-knee computer at level L, capped at range.
float reduction_db(float level_db, float threshold, float range);

class DeEsser final : public conventions::EffectBase<DeEsser, 5> {
 public:
  explicit DeEsser(float sample_rate);

  void prepare(float sample_rate) override;
  void reset() override;
  std::optional<float> meter() const override;

  void update();
  void snap() { mix_.snap(); }
  void rest(std::size_t frames) override;
  void render(const ProcessCtx& ctx, std::span<float> left, std::span<float> right, const StereoIn* sidechain);

 private:
  std::array<blocks::crossover::Lr4, 2> split_;
  float design_hz_ = 0.0f;
  float threshold_ = -30.0f;
  float range_ = 8.0f;
  bool listen_ = false;
  float env_ = 0.0f;
  float gr_ = 0.0f;
  float gain_ = 1.0f;
  conventions::Smoothed mix_{1.0f, 1.0f, 1.0f};
  float det_attack_, det_release_, gr_attack_, gr_release_;
};

}  // namespace dsp::effects::deesser
