#pragma once
// Filterbank vocoder of 8 to 40 bands: the voice's band envelopes shape the
// same bands of a carrier (the input, the sidechain or an internal saw,
// noise or saw + noise), with carrier flatten, formant shift, sibilance,
// unvoiced noise and a release tilt.

#include <array>
#include <cstdint>
#include <vector>

#include "dsp/blocks/filters.h"
#include "dsp/effects/conventions.h"

namespace dsp::effects::vocoder {

std::vector<ParamSpec> param_specs();

class Vocoder final : public conventions::EffectBase<Vocoder, 16> {
 public:
  static constexpr std::size_t kMaxBands = 40;
  static constexpr std::uint32_t kSeed = 3624771141u;

  explicit Vocoder(float sample_rate);

  void prepare(float sample_rate) override;
  void reset() override;

  void update();
  void snap() {
    sibilance_.snap();
    output_.snap();
  }
  void render(const ProcessCtx& ctx, std::span<float> left, std::span<float> right, const StereoIn* sidechain);
  void rest(std::size_t frames) override;

  std::size_t bands() const { return bands_; }
  double centre(std::size_t i) const { return centre_[i]; }
  double saw_increment(std::size_t i) const { return increment_[i]; }

 private:
  struct Pair {
    blocks::filters::Svf a, b;
    double step(double x) { return b.step(a.step(x)); }
    void reset() {
      a.reset();
      b.reset();
    }
  };
  // A bank's sections band by band, as arrays, so a step over every band
  // vectorises; [0] the first section of each pair, [1] the second.
  struct Bank {
    alignas(16) double a1[2][kMaxBands], a2[2][kMaxBands], a3[2][kMaxBands];
    alignas(16) double m0[2][kMaxBands], m1[2][kMaxBands], m2[2][kMaxBands];
    alignas(16) double ic1[2][kMaxBands], ic2[2][kMaxBands];
    alignas(16) double out[kMaxBands];
    void load(const std::array<Pair, kMaxBands>& pairs, std::size_t n);
    void store(std::array<Pair, kMaxBands>& pairs, std::size_t n) const;
    void run(double x, std::size_t n);
  };
  struct Banks {
    Bank mod, left, right;
    void load(const Vocoder& v, std::size_t n, bool stereo);
    void store(Vocoder& v, std::size_t n, bool stereo) const;
  };
  float draw() { return blocks::shared::xorshift_unit(rng_ = blocks::shared::xorshift(rng_)); }
  float saw(std::size_t i, double width);

  std::size_t bands_ = 16;
  bool voice_is_sidechain_ = true;
  std::size_t carrier_ = 0;
  std::array<double, kMaxBands> centre_{};
  std::array<Pair, kMaxBands> modulator_{}, carrier_l_{}, carrier_r_{};
  std::array<float, kMaxBands> envelope_{}, level_{}, gain_prev_{}, gain_new_{}, release_{};
  float attack_ = 1.0f;
  blocks::filters::Svf sib_[2], detector_;
  float env_high_ = 0.0f, env_full_ = 0.0f;
  conventions::Smoothed noise_amount_;
  float c10_ = 1.0f, c300_ = 1.0f;
  std::array<double, 2> phase_{0.0, 0.37};
  std::array<double, 2> increment_{};
  std::uint32_t rng_ = kSeed;
  int counter_ = 0;
  float flatten_ = 0.7f, unvoiced_ = 0.0f, noise_ = 0.3f;
  conventions::Smoothed sibilance_, output_;
};

}  // namespace dsp::effects::vocoder
