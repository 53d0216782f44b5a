#pragma once
// Resonant multimode filter (low or high pass at 12 or 24 dB/oct, band
// pass, notch) with drive and a free or song-locked LFO on the cutoff. A
// fully open low pass without drive or LFO fades itself out.

#include <array>
#include <vector>

#include "dsp/blocks/filters.h"
#include "dsp/effects/conventions.h"

namespace dsp::effects::filter {

std::vector<ParamSpec> param_specs();

class Filter final : public conventions::EffectBase<Filter, 9> {
 public:
  explicit Filter(float sample_rate);

  void prepare(float sample_rate) override;
  void reset() override;
  void relocate(const Landing& at) override { song_.land(at, sample_rate_); }
  void rest(std::size_t frames) override;

  void update();
  void snap() {
    cutoff_.snap();
    reso_.snap();
    drive_.snap();
    active_.snap();
  }
  void render(const ProcessCtx& ctx, std::span<float> left, std::span<float> right, const StereoIn* sidechain);

  // The cutoff of the last design, in Hz (for tests and displays).
  double designed_cutoff() const { return designed_hz_; }

 private:
  void redesign();
  // The LFO's shape at `phase`.
  float wave(double phase) const;
  double run(int ch, double v);

  std::array<std::array<blocks::filters::Svf, 2>, 2> svf_;  // [channel][section]
  std::size_t type_ = 1;
  std::size_t division_ = 9;
  std::size_t shape_ = 0;
  double phase_ = 0.0;
  conventions::SongClock song_;
  double period_ = 1.0;
  conventions::Smoothed cutoff_;
  conventions::Smoothed reso_;
  conventions::Smoothed drive_;
  conventions::Smoothed active_;
  conventions::Smoothed lfo_;
  float lfo_rate_ = 1.0f;
  float lfo_depth_ = 0.0f;
  unsigned countdown_ = 0;
  bool sync_ = true;
  double designed_hz_ = 0.0;
};

}  // namespace dsp::effects::filter
