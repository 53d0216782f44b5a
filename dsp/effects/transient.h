#pragma once
// Level-independent transient shaper: four envelope followers of different
// speeds give an onset and a tail measure; the gain stays within +18 and
// -30 dB.

#include <array>
#include <vector>

#include "dsp/effects/conventions.h"

namespace dsp::effects::transient {

std::vector<ParamSpec> param_specs();

class Transient final : public conventions::EffectBase<Transient, 5> {
 public:
  explicit Transient(float sample_rate);

  void prepare(float sample_rate) override;
  void reset() override;

  void update();
  void snap() { output_.snap(); }
  void render(const ProcessCtx& ctx, std::span<float> left, std::span<float> right, const StereoIn* sidechain);
  void rest(std::size_t frames) override;

  // The applied gain in dB after the last block.
  float applied_db() const { return applied_; }

 private:
  struct Follower {
    float level = 0.0f;
    float attack = 1.0f;
    float release = 1.0f;
  };
  void set_rate_coefs();

  std::array<Follower, 4> f_;  // fast, slow onset, long tail, short tail
  float attack_amount_ = 0.0f;
  float sustain_amount_ = 0.0f;
  float applied_ = 0.0f;
  float applied_coef_ = 1.0f;
  conventions::Smoothed output_{1.0f, 1.0f, 1.0f};
};

}  // namespace dsp::effects::transient
