#pragma once
// Three-band saturator: Linkwitz-Riley split, a shape and level per band,
// half the drive compensated, a phase-coherent dry blend and selectable
// oversampling (latency 0, 35 or 41).

#include <array>
#include <vector>

#include "dsp/blocks/crossover.h"
#include "dsp/blocks/delay.h"
#include "dsp/blocks/oversample.h"
#include "dsp/effects/conventions.h"

namespace dsp::effects::heat {

std::vector<ParamSpec> param_specs();

// Shape `s` (0 Soft .. 6 Bitcrush) of a driven sample; `levels` is the
// bitcrusher's steps per polarity.
float shape(int s, float x, float levels);

class Heat final : public conventions::EffectBase<Heat, 14> {
 public:
  explicit Heat(float sample_rate);

  // The oversampling parameter moves the reported latency at once.
  void set_param(std::size_t index, float value) override;
  void prepare(float sample_rate) override { rebuild(sample_rate); }
  void reset() override;
  std::size_t latency() const override { return latency_; }
  std::size_t latency_at(std::size_t index, float value) const override;

  void update();
  void snap();
  void render(const ProcessCtx& ctx, std::span<float> left, std::span<float> right, const StereoIn* sidechain);

 private:
  struct Band {
    int shape = 0;
    float levels = 32768.0f;
    conventions::Smoothed drive, gain;
  };
  struct Channel {
    blocks::oversample::Oversampler os;
    blocks::delay::DelayLine dry{41 + 12};
    blocks::crossover::Split3 split;
    blocks::crossover::Split3Allpass phase;
    conventions::DcBlocker dc;
  };
  float bands(Channel& c, float v, const std::array<float, 3>& drive, const std::array<float, 3>& gain);

  std::array<Channel, 2> ch_;
  std::array<Band, 3> band_;
  conventions::Smoothed mix_, output_;
  int mode_ = 1;
  std::size_t latency_ = 35;
};

}  // namespace dsp::effects::heat
