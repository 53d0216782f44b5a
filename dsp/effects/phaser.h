#pragma once
// Phaser: a chain of 4 to 12 first-order allpass stages swept around Centre
// by a sine LFO (the flanger's clock), with saturated feedback and its own mix.

#include <array>
#include <vector>

#include "dsp/effects/conventions.h"
#include "dsp/effects/flanger.h"

namespace dsp::effects::phaser {

std::vector<ParamSpec> param_specs();

class Phaser final : public conventions::EffectBase<Phaser, 9> {
 public:
  static constexpr std::size_t kMaxStages = 12;

  explicit Phaser(float sample_rate);

  void prepare(float sample_rate) override;
  void reset() override;
  void relocate(const Landing& at) override { song_.land(at, sample_rate_); }
  void rest(std::size_t frames) override {
    if (!song_.rest(frames, sample_rate_)) clock_.rest(frames);
  }

  void update();
  void snap();
  void render(const ProcessCtx& ctx, std::span<float> left, std::span<float> right, const StereoIn* sidechain);

  std::size_t stages() const { return stages_; }
  const flanger::LfoClock& clock() const { return clock_; }

 private:
  std::array<std::array<float, kMaxStages>, 2> state_{};
  float feedback_state_[2] = {0.0f, 0.0f};
  std::size_t stages_ = 6;
  flanger::LfoClock clock_;
  conventions::SongClock song_;
  float rate_ = 0.35f;
  bool sync_ = false;
  std::size_t division_ = 11;
  double offset_ = 0.25;
  conventions::Smoothed log_centre_, depth_, feedback_, mix_;
};

}  // namespace dsp::effects::phaser
