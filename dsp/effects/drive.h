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

// A one-pole DC blocker with its pole at about 5 Hz: y = v - v1 + R y1.
struct DcBlocker {
  float r = 0.999f;
  float v1 = 0.0f;
  float y1 = 0.0f;

  static float coefficient(float sample_rate) {
    const float a = 10.0f * 3.14159265f / sample_rate;
    return 1.0f - (a < 0.5f ? a : 0.5f);
  }
  // Returns the unflushed output; the stored one is 0 below 1e-20.
  float step(float v) {
    const float y = v - v1 + r * y1;
    v1 = v;
    y1 = (y < 1e-20f && y > -1e-20f) ? 0.0f : y;
    return y;
  }
  void clear() { v1 = y1 = 0.0f; }
};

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
    DcBlocker dc;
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
