#pragma once
// Three-band upward and downward compressor with a band-by-band depth
// blend, so the parallel mix stays phase-coherent.

#include <array>
#include <utility>
#include <optional>
#include <vector>

#include "dsp/blocks/crossover.h"
#include "dsp/effects/conventions.h"

namespace dsp::effects::squash {

std::vector<ParamSpec> param_specs();

// Static gain in dB of one band at level L (dB) for the given amounts.
float band_gain_db(float level_db, float upward, float downward);

class Squash final : public conventions::EffectBase<Squash, 11> {
 public:
  explicit Squash(float sample_rate);

  void prepare(float sample_rate) override;
  void reset() override;
  std::optional<float> meter() const override { return meter_; }

  void update();
  void snap();
  void render(const ProcessCtx& ctx, std::span<float> left, std::span<float> right, const StereoIn* sidechain);
  void rest(std::size_t frames) override;

 private:
  struct Detector {
    float env = 0.0f;
    float attack = 1.0f;
    float release = 1.0f;
  };

  void set_split(float low, float high);
  static float split_hz(conventions::Smoothed& s, float target_hz);

  std::array<blocks::crossover::Split3, 2> split_;
  std::pair<float, float> split_at_{0.0f, 0.0f};  // the frequencies the splits are set at
  std::array<Detector, 3> det_;
  conventions::Smoothed upward_, downward_;
  conventions::Smoothed low_freq_, high_freq_;  // log2 Hz
  std::pair<float, float> split_hz_{88.0f, 2500.0f};  // the set values
  conventions::Smoothed depth_;
  conventions::Smoothed in_gain_;
  conventions::Smoothed out_gain_;
  std::array<conventions::Smoothed, 3> band_gain_;
  float meter_ = 0.0f;
};

}  // namespace dsp::effects::squash
