#pragma once
// Multi-voice chorus: one to six modulated delay voices per side with
// staggered delays and rates, a filtered wet sum and its own mix.

#include <array>
#include <vector>

#include "dsp/blocks/delay.h"
#include "dsp/blocks/filters.h"
#include "dsp/effects/conventions.h"

namespace dsp::effects::chorus {

std::vector<ParamSpec> param_specs();

class Chorus final : public conventions::EffectBase<Chorus, 9> {
 public:
  static constexpr std::size_t kVoices = 6;

  explicit Chorus(float sample_rate);

  void prepare(float sample_rate) override;
  void reset() override;
  void relocate(const Landing& at) override { song_.land(at, sample_rate_); }
  void rest(std::size_t frames) override;

  void update();
  void snap();
  void render(const ProcessCtx& ctx, std::span<float> left, std::span<float> right, const StereoIn* sidechain);

  std::size_t voice_count() const { return voices_; }

 private:
  blocks::delay::DelayLine line_[2];
  blocks::filters::Svf high_pass_[2], low_pass_[2];
  std::array<double, kVoices> phase_{};
  conventions::SongClock song_;
  std::size_t voices_ = 3;
  float rate_ = 0.6f;
  float spread_ = 0.8f;
  std::array<conventions::Smoothed, kVoices> gain_{};
  conventions::Smoothed delay_, depth_, feedback_, mix_;
};

}  // namespace dsp::effects::chorus
