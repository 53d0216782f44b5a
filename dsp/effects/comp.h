#pragma once
// Feed-forward stereo compressor: soft knee, peak or RMS detection, auto
// makeup learned from the average reduction, optional sidechain keying.

#include <optional>
#include <vector>

#include "dsp/effects/conventions.h"

namespace dsp::effects::comp {

std::vector<ParamSpec> param_specs();

// The soft-knee static curve: output level in dB for input level x, with
// threshold, ratio and knee width in dB.
float static_curve(float x, float threshold, float ratio, float knee);

class Comp final : public conventions::EffectBase<Comp, 9> {
 public:
  explicit Comp(float sample_rate);

  void prepare(float sample_rate) override;
  void reset() override;
  std::optional<float> meter() const override { return gr_; }

  void update();
  void snap() { makeup_.snap(); }
  void rest(std::size_t frames) override;
  void render(const ProcessCtx& ctx, std::span<float> left, std::span<float> right, const StereoIn* sidechain);

 private:
  void rate_coefs();

  float threshold_ = -18.0f;
  float ratio_ = 4.0f;
  float knee_ = 6.0f;
  float a_att_ = 1.0f;
  float a_rel_ = 1.0f;
  float a_rms_ = 1.0f;
  float a_avg_ = 1.0f;
  bool use_sidechain_ = false;
  bool rms_ = true;
  bool auto_makeup_ = true;
  conventions::Smoothed makeup_{1.0f, 1.0f, 1.0f};
  float ms_ = 0.0f;   // RMS mean square
  float gr_ = 0.0f;   // gain-reduction envelope, dB
  float avg_ = 0.0f;  // auto-makeup average, dB
  // Linear levels safely below the knee, below -60 dB and above it.
  float below_knee_ = 0.0f;
  float below_60_ = 0.0f;
  float above_60_ = 0.0f;
};

}  // namespace dsp::effects::comp
