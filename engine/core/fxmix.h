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
  std::size_t latency_at(std::size_t index, float value) const override { return inner_->latency_at(index, value); }
  std::size_t param_latency(std::size_t index) const override { return inner_->param_latency(index); }
  void reset() override;
  bool settles() const override { return inner_->settles(); }
  void settle() override { inner_->settle(); }
  void rest(std::size_t frames) override { inner_->rest(frames); }
  void align_dry(dsp::StereoIo dry) override;
  std::optional<float> meter() const override;
  bool take_state(dsp::Effect& old) override;
  void relocate(const dsp::Landing& at) override { inner_->relocate(at); }
  double reads_back_beats() const override { return inner_->reads_back_beats(); }

  dsp::Effect& inner() { return *inner_; }

  // Where the path's latency moves (the effect comes into a sounding slot or
  // leaves it): the dry path starts `from` frames late and glides to `to`
  // at the pace of the compensation lines, reading slower or faster rather
  // than skipping or repeating.
  void glide_dry(double from, double to);
  // The frames the dry path lags its input now.
  double dry_delay() const;
  bool dry_gliding() const { return steered_ && dry_at_ != dry_to_; }
  // The effect's own output has caught up with its dry path: the glide has
  // ended and it has heard as much as its latency.
  bool settled() const { return !steered_ && fed_ >= inner_->latency(); }
  // The dry path stands at the latency at once (nothing sounds to glide).
  void land_dry() { steered_ = false; }
  // Takes over what `other`'s dry path holds, giving it this one's.
  void take_dry(LatencyAligned& other);

 private:
  void clear();

  std::vector<float> left_;
  std::vector<float> right_;
  std::unique_ptr<dsp::Effect> inner_;
  std::size_t position_ = 0;
  std::size_t fed_ = 0;  // frames processed, up to the ring
  bool steered_ = false;
  double dry_at_ = 0.0;
  double dry_to_ = 0.0;
  double dry_rate_ = 0.0;
};

}  // namespace engine::fxmix
