#pragma once
// Lookahead brickwall limiter with an optional true-peak detector: a sliding
// minimum of the required gain, a moving average across the lookahead and a
// final clamp at the ceiling.

#include <cstdint>
#include <optional>
#include <vector>

#include "dsp/blocks/truepeak.h"
#include "dsp/effects/conventions.h"

namespace dsp::effects::limiter {

std::vector<ParamSpec> param_specs();

class Limiter final : public conventions::EffectBase<Limiter, 4> {
 public:
  explicit Limiter(float sample_rate);

  void prepare(float sample_rate) override;
  void reset() override;
  std::size_t latency() const override { return delay_; }
  std::optional<float> meter() const override;

  void update();
  void snap() {
    input_.snap();
    ceiling_.snap();
  }
  void render(const ProcessCtx& ctx, std::span<float> left, std::span<float> right, const StereoIn* sidechain);
  void rest(std::size_t frames) override;

 private:
  // A ring that counts what was written since the last clear; older taps
  // read 0.
  struct Ring {
    std::vector<float> buf;
    std::size_t mask = 0, pos = 0, filled = 0;
    explicit Ring(std::size_t length);
    void push(float x) {
      pos = (pos + 1) & mask;
      buf[pos] = x;
      if (filled < buf.size()) ++filled;
    }
    // The sample written `ago` pushes before the newest; 0 unless more than
    // `ago` samples are held.
    float ago(std::size_t n) const { return filled > n ? buf[(pos - n) & mask] : 0.0f; }
  };
  struct Need {
    float gain;
    std::uint64_t at;
  };

  std::size_t lookahead_;
  std::size_t window_;
  std::size_t delay_;
  Ring in_[2];
  Ring line_[2];
  std::vector<Need> queue_;
  std::size_t head_ = 0, count_ = 0;
  std::uint64_t t_ = 0;
  std::vector<float> avg_;
  std::size_t avg_pos_ = 0;
  double avg_sum_ = 0.0;
  blocks::truepeak::TruePeak tp_[2];
  float g_ = 1.0f;
  float a_rel_ = 1.0f;
  conventions::Smoothed input_{1.0f, 1.0f, 1.0f};
  conventions::Smoothed ceiling_{1.0f, 1.0f, 1.0f};
  bool true_peak_ = true;
};

}  // namespace dsp::effects::limiter
