#pragma once
// Pitch correction for a monophonic voice: YIN detection, the nearest note
// of a key and scale, and two crossfading read taps on a delay line spliced
// one period at a time where the waveform lines up best.

#include <cstdint>
#include <vector>

#include "dsp/blocks/delay.h"
#include "dsp/blocks/pitch.h"
#include "dsp/effects/conventions.h"

namespace dsp::effects::pitch {

std::vector<ParamSpec> param_specs();

// Pitch-class set of a key (0 = C) and scale option: bit 0 = C ... bit 11 = B.
std::uint16_t scale_mask(std::size_t key, std::size_t scale);

// The whole note in `mask` nearest to the fractional MIDI note x, searched
// within 6 semitones of round(x); ties go to the lower note; round(x) when
// none is in the mask.
int snap_to_scale(std::uint16_t mask, double x);

class Pitch final : public conventions::EffectBase<Pitch, 6> {
 public:
  explicit Pitch(float sample_rate);

  void prepare(float sample_rate) override;
  void reset() override;
  std::size_t latency() const override { return nominal_; }

  void update();
  void snap() { mix_.snap(); }
  void render(const ProcessCtx& ctx, std::span<float> left, std::span<float> right, const StereoIn* sidechain);

 private:
  float glide_coef(float hold) const;
  void analysed();
  void splice();

  std::size_t nominal_;  // L
  double period_max_;
  double period_default_;
  std::size_t max_delay_;  // N - 12
  blocks::delay::DelayLine lines_[3];  // left, right, mono
  blocks::pitch::Yin yin_;
  double d1_, d2_;
  float xf_ = 1.0f;
  float xf_step_ = 1.0f;
  double period_;
  float shift_ = 0.0f;
  float target_shift_ = 0.0f;
  float glide_ = 1.0f;
  bool voiced_ = false;
  double smoothed_note_ = 60.0;
  int chosen_ = 60;
  float hold_ = 0.0f;
  float hop_sec_;
  float note_coef_;
  float speed_ = 40.0f;
  float humanize_ = 0.2f;
  float amount_ = 1.0f;
  std::uint16_t mask_ = 0xFFF;
  conventions::Smoothed mix_{1.0f, 1.0f, 1.0f};
};

}  // namespace dsp::effects::pitch
