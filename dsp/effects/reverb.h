#pragma once
// Stereo algorithmic reverb, 100 % wet: Room and Hall through the feedback
// delay network, Plate through a plate tank. A mode switch fades out over
// 15 ms, drops the tail and fades back in.

#include <array>
#include <vector>

#include "dsp/blocks/delay.h"
#include "dsp/blocks/filters.h"
#include "dsp/effects/conventions.h"
#include "dsp/effects/reverb_fdn.h"

namespace dsp::effects::reverb {

std::vector<ParamSpec> param_specs();

// The plate tank; lengths are given at 29761 Hz and scale with the rate.
class Plate {
 public:
  explicit Plate(float sample_rate);

  // With `glide`, the taps are read at their exact, fractional places until
  // a configure without it: a size on its way moves them smoothly.
  void configure(float size, float diffusion, float sr, float fd, float t, bool glide = false);
  std::pair<float, float> tick(float hp_l, float hp_r);
  void clear();
  // The modulation where it stands `seconds` of the song's time from its start.
  void land(double seconds, float sample_rate) {
    phase_ = conventions::phase_at(0.0, static_cast<double>(rate_) * sample_rate, seconds);
  }
  // The modulation runs on through `frames` frames of silence.
  void rest(std::size_t frames) {
    phase_ = conventions::phase_at(phase_, static_cast<double>(rate_), static_cast<double>(frames));
  }

  float scale() const { return s_; }

 private:
  // Plain allpass on a ring: length d samples, coefficient g.
  static float allpass(blocks::delay::DelayLine& line, std::size_t d, float g, float x);
  // The same at a fractional length.
  static float allpass_between(blocks::delay::DelayLine& line, float d, float g, float x);
  std::pair<float, float> tick_between(float hp_l, float hp_r);
  // The input diffusion and the modulation's sine and cosine, once a frame.
  struct Input {
    float u, sn, cs;
  };
  Input input(float hp_l, float hp_r);

  float k_;
  float s_ = 1.0f;
  OnePole bandwidth_;
  std::array<blocks::delay::DelayLine, 4> in_ap_;
  std::array<std::size_t, 4> in_len_{};
  float in_g1_ = 0.75f, in_g2_ = 0.625f;
  blocks::delay::Allpass mod_l_, mod_r_;
  blocks::delay::DelayLine a_, c_, d_, f_;
  blocks::delay::DelayLine b_, e_;  // decay diffusers
  OnePole damp_l_, damp_r_;
  std::size_t da_ = 1, dc_ = 1, dd_ = 1, df_ = 1;
  float g1_ = 0.0f, g2_ = 0.0f, g3_ = 0.0f, g4_ = 0.0f;
  float decay_diffusion_ = 0.5f;
  // Counted in double, so that the song's phase after any stretch is where
  // its time puts it.
  double phase_ = 0.0;
  bool gliding_ = false;
  float rate_;
  float depth_;
  float l2r_ = 0.0f, r2l_ = 0.0f;
  float gain_ = 1.0f;
};

class Reverb final : public conventions::EffectBase<Reverb, 8> {
 public:
  explicit Reverb(float sample_rate);

  void prepare(float sample_rate) override { rebuild(sample_rate); }
  void reset() override;
  void relocate(const Landing& at) override { song_.land(at, sample_rate_); }
  void rest(std::size_t frames) override;

  void update();
  void snap();
  void render(const ProcessCtx& ctx, std::span<float> left, std::span<float> right, const StereoIn* sidechain);

  int mode() const { return mode_; }
  const Fdn& fdn() const { return fdn_; }
  const Plate& plate() const { return plate_; }

 private:
  void configure(bool glide = true);
  void apply_switch();

  int mode_ = 1;
  bool pending_ = false;
  int pending_mode_ = 1;
  blocks::delay::DelayLine pre_l_, pre_r_;
  Fdn fdn_;
  Plate plate_;
  blocks::filters::Svf low_cut_l_, low_cut_r_;
  conventions::Smoothed predelay_, width_;
  conventions::Smoothed size_;  // glides as a delay's time does
  float fade_ = 1.0f;
  conventions::SongClock song_;
};

}  // namespace dsp::effects::reverb
