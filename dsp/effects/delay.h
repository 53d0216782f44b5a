#pragma once
// Stereo or ping-pong echo, free or tempo-synced up to 16 s, with a filtered
// and softly saturated feedback path and a slow sine wow. Outputs echoes only.

#include <vector>

#include "dsp/blocks/delay.h"
#include "dsp/blocks/filters.h"
#include "dsp/effects/conventions.h"

namespace dsp::effects::delay {

std::vector<ParamSpec> param_specs();

// The feedback saturator: unchanged up to 0.5 in magnitude, the rational
// tanh above.
inline float saturate(float x) {
  if (x <= 0.5f && x >= -0.5f) return x;
  return blocks::shared::rational_tanh(x);
}

class Delay final : public conventions::EffectBase<Delay, 8> {
 public:
  explicit Delay(float sample_rate);

  void prepare(float sample_rate) override { rebuild(sample_rate); }
  void reset() override;
  void relocate(const Landing& at) override { song_.land(at, sample_rate_); }

  void update();
  // The time snaps in render, once the block's tempo has set its target.
  void snap() {
    snap_time_ = true;
    feedback_.snap();
    mod_.snap();
  }
  void render(const ProcessCtx& ctx, std::span<float> left, std::span<float> right, const StereoIn* sidechain);

  float time_target() const { return time_.target; }

 private:
  blocks::delay::DelayLine line_[2];
  blocks::filters::Svf low_cut_[2], high_cut_[2];
  bool sync_ = true;
  std::size_t division_ = 7;
  float free_ms_ = 375.0f;
  bool ping_pong_ = true;
  // Glides, as a step of the depth moves the read by up to 120 frames.
  conventions::Smoothed mod_;
  float max_delay_;
  conventions::Smoothed time_, feedback_;
  // Counted in double, so that the song's phase after any stretch is where
  // its time puts it (a float drifts by its rounding).
  double phase_ = 0.0;
  conventions::SongClock song_;
  bool snap_time_ = true;
};

}  // namespace dsp::effects::delay
