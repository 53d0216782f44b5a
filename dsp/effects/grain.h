#pragma once
// Granular delay and freeze, and a spectral mode that smears (or, frozen,
// holds) each bin's magnitude over 2048-point frames with 2048 frames of
// latency. Deterministic: reset re-seeds the generator.

#include <array>
#include <cstdint>
#include <vector>

#include "dsp/blocks/delay.h"
#include "dsp/effects/conventions.h"
#include "dsp/fft.h"

namespace dsp::effects::grain {

std::vector<ParamSpec> param_specs();

class GrainFx final : public conventions::EffectBase<GrainFx, 11> {
 public:
  static constexpr std::size_t kSlots = 64;
  static constexpr std::size_t kFrame = 2048;
  static constexpr std::size_t kHop = 512;
  static constexpr std::size_t kBins = kFrame / 2 + 1;
  static constexpr std::uint32_t kSeed = 612139513u;

  explicit GrainFx(float sample_rate);

  // The mode moves the reported latency at once.
  void set_param(std::size_t index, float value) override;
  void prepare(float sample_rate) override;
  void reset() override;
  std::size_t latency() const override { return spectral_ ? kFrame : 0; }
  std::size_t latency_at(std::size_t index, float value) const override;

  void update();
  void snap() {
    feedback_.snap();
    grain_gain_.snap();
    mix_.snap();
  }
  void render(const ProcessCtx& ctx, std::span<float> left, std::span<float> right, const StereoIn* sidechain);

  std::size_t active_grains() const;

 private:
  struct Slot {
    double delay = 0.0;
    double change = 0.0;
    float pos = 0.0f;
    float step = 0.0f;
    float gain_l = 0.0f, gain_r = 0.0f;
    bool active = false;
  };
  struct Side {
    std::vector<float> in;      // kFrame
    std::vector<float> out;     // kHop
    std::vector<float> acc;     // kFrame + kHop
    std::vector<float> mag;     // kBins
    std::vector<fft::Complex> prev, phase, advance;  // kBins
  };

  float draw() { return blocks::shared::xorshift_unit(rng_ = blocks::shared::xorshift(rng_)); }
  std::pair<float, float> grain_frame(float xl, float xr);
  std::pair<float, float> spectral_frame(float xl, float xr);
  void spectral_block();
  fft::Complex wash_phase();
  void clear_spectral();

  bool spectral_ = false;
  double delay_s_ = 0.12, size_s_ = 0.09, density_ = 20.0;
  float spray_ = 0.2f, reverse_ = 0.0f;
  bool freeze_ = false;
  double ratio_ = 1.0;
  float blur_ = 0.0f;
  conventions::Smoothed feedback_, grain_gain_, mix_;

  blocks::delay::DelayLine buf_[2];
  blocks::delay::DelayLine dry_[2];
  std::array<Slot, kSlots> slots_{};
  std::array<float, 513> window_{};
  float countdown_ = 0.0f;
  std::uint32_t rng_ = kSeed;
  float last_wet_[2] = {0.0f, 0.0f};

  fft::Fft forward_, inverse_;
  std::vector<float> hann_;
  std::vector<fft::Complex> spectrum_, work_;
  Side side_[2];
  std::size_t write_ = 1536;
  bool was_frozen_ = false;
  std::uint32_t wash_rng_ = kSeed;  // the phases of silent bins, apart from the grains' draws
};

}  // namespace dsp::effects::grain
