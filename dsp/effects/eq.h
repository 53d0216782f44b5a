#pragma once
// Seven-band equaliser: low cut, low shelf, three bells, high shelf, high
// cut. Frequencies and Q glide in the log domain; gliding bands are
// redesigned every 16 samples; the cut bands switch by crossfade.

#include <array>
#include <vector>

#include "dsp/blocks/filters.h"
#include "dsp/effects/conventions.h"

namespace dsp::effects::eq {

std::vector<ParamSpec> param_specs();

class Eq final : public conventions::EffectBase<Eq, 27> {
 public:
  explicit Eq(float sample_rate);

  void prepare(float sample_rate) override;
  void reset() override;

  void update() { update(false); }
  void update(bool snap);
  void design_all();
  void snap() {
    update(true);
    design_all();
  }
  void render(const ProcessCtx& ctx, std::span<float> left, std::span<float> right, const StereoIn* sidechain);

 private:
  using Svf = blocks::filters::Svf;
  struct Cut {
    std::array<std::array<Svf, 4>, 2> sections;  // per channel
    conventions::Smoothed freq;                  // octaves
    conventions::Smoothed mix;
    std::size_t slope = 1;
    bool high = false;
  };
  struct Band {
    std::array<Svf, 2> sections;
    conventions::Smoothed freq;  // octaves
    conventions::Smoothed gain;  // dB
    conventions::Smoothed q;     // log2
    blocks::filters::SvfMode mode;
    bool bypassed = false;
  };

  void design_cut(Cut& cut);
  void design_band(Band& band);

  Cut low_cut_;
  Cut high_cut_;
  std::array<Band, 5> bands_;
  conventions::Smoothed output_{1.0f, 1.0f, 1.0f};
  bool redesign_ = true;
};

}  // namespace dsp::effects::eq
