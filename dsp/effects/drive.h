#pragma once
// Saturation and distortion: four waveshapes with first-order antiderivative
// anti-aliasing at 2x, and a bitcrusher. Latency 35 in every mode.

#include <cstdint>
#include <vector>

#include "dsp/blocks/filters.h"
#include "dsp/blocks/oversample.h"
#include "dsp/effects/conventions.h"

namespace dsp::effects::drive {

std::vector<ParamSpec> param_specs();

// Shape f and antiderivative F of the four ADAA shapes (0 Tape, 1 Tube,
// 2 Hard, 3 Fold).
double shape(int s, double x);
double antiderivative(int s, double x);

class Drive final : public conventions::EffectBase<Drive, 6> {
 public:
  explicit Drive(float sample_rate);

  void prepare(float sample_rate) override { rebuild(sample_rate); }
  void reset() override;
  std::size_t latency() const override { return blocks::oversample::Oversampler::kLatency2x; }

  void update();
  void snap() {
    drive_.snap();
    comp_.snap();
    output_.snap();
  }
  void render(const ProcessCtx& ctx, std::span<float> left, std::span<float> right, const StereoIn* sidechain);

 private:
  struct Channel {
    blocks::oversample::Oversampler os;
    double x1 = 0.0;
    double f1 = 0.0;
    int f1_shape = -1;  // none
    blocks::filters::Svf tone;
    conventions::DcBlocker dc;
    std::int32_t hold = 0;
    float held = 0.0f;
  };
  float adaa(Channel& c, float x);
  float crush(Channel& c, float x);
  void clear();

  Channel ch_[2];
  int shape_ = 0;
  float levels_ = 2048.0f;
  std::int32_t hold_len_ = 2;
  conventions::Smoothed drive_, comp_, output_;
};

}  // namespace dsp::effects::drive
