#pragma once
// An effect wrapper that gives a dry/wet blend a dry path delayed by the
// wrapped effect's latency, so the blend does not comb.

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "dsp/device.h"

namespace engine::fxmix {

class LatencyAligned final : public dsp::Effect {
 public:
  // Usable delays are 1..kRing - 1 frames; others leave the dry path alone.
  static constexpr std::size_t kRing = 8192;

  explicit LatencyAligned(std::unique_ptr<dsp::Effect> inner);

  void prepare(float sample_rate) override;
  void set_param(std::size_t index, float value) override;
  void process(const dsp::ProcessCtx& ctx, dsp::StereoIo io, const dsp::StereoIn* sidechain) override;
  std::size_t latency() const override;
  std::size_t param_latency(std::size_t index) const override { return inner_->param_latency(index); }
  void reset() override;
  bool settles() const override { return inner_->settles(); }
  void settle() override { inner_->settle(); }
  void align_dry(dsp::StereoIo dry) override;
  std::optional<float> meter() const override;
  bool take_state(dsp::Effect& old) override;
  void relocate(const dsp::Landing& at) override { inner_->relocate(at); }
  double reads_back_beats() const override { return inner_->reads_back_beats(); }

  dsp::Effect& inner() { return *inner_; }

 private:
  void clear();

  std::vector<float> left_;
  std::vector<float> right_;
  std::unique_ptr<dsp::Effect> inner_;
  std::size_t position_ = 0;
};

}  // namespace engine::fxmix
