#pragma once
// Tempo-locked time and volume patterns: the input plays back through a
// 16-second history at a lag the pattern computes per sample, times a
// pattern gain; or up to 16 custom steps. Reads only from the past.

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "dsp/blocks/delay.h"
#include "dsp/effects/conventions.h"

namespace dsp::effects::gate {

std::vector<ParamSpec> param_specs();

// Lag in beats and gain.
struct LagGain {
  double lag = 0.0;
  float gain = 1.0f;
};

// The compiled custom pattern.
struct Steps {
  std::array<float, 16> levels{};
  std::array<std::uint8_t, 16> modes{};
  std::array<std::uint8_t, 16> run_start{};
  std::array<std::uint8_t, 16> run_length{};
  double step_beats = 0.25;
  std::size_t count = 16;

  // From the 40 parameter values (indices as in param_specs).
  static Steps from(std::span<const float> values);
  // Lag and gain at position a (beats) within the custom cycle, before depth.
  LagGain eval(double a) const;
  double cycle() const { return step_beats * static_cast<double>(count); }
};

// Cycle length in beats of a built-in pattern (0..9).
double pattern_cycle(std::size_t pattern);
// Lag and gain of built-in pattern `pattern` at position a in its cycle,
// scaled by depth.
LagGain pattern_eval(std::size_t pattern, double a, float depth);
// Depth scaling shared by both sources: lag x d, gain 1 - d (1 - gain).
LagGain apply_depth(LagGain v, float depth);

class Gate final : public conventions::EffectBase<Gate, 40> {
 public:
  explicit Gate(float sample_rate);

  void prepare(float sample_rate) override;
  void reset() override;
  std::optional<float> meter() const override;

  // In "Active param" mode the pattern runs from where the song last
  // switched Active on, wherever the playhead lands.
  void relocate(const Landing& at) override;
  // Its time patterns read up to twice their cycle back.
  double reads_back_beats() const override;

  void update();
  void snap() { mix_.snap(); }
  void render(const ProcessCtx& ctx, std::span<float> left, std::span<float> right, const StereoIn* sidechain);

 private:
  std::array<blocks::delay::DelayLine, 2> history_;
  double lag_ = 0.0;
  double prev_lag_ = 0.0;
  double last_P_ = 0.0;  // frames per beat of the last block; 0 before one ran
  float last_depth_ = 1.0f;
  float xf_ = 1.0f;
  float xf_inc_ = 1.0f;
  std::size_t pattern_ = 0;
  Steps steps_;
  bool always_ = true;
  bool active_ = false;
  float depth_ = 1.0f;
  double anchor_ = 0.0;
  bool running_ = false;
  bool landed_ = false;  // the next frame is the first after a jump
  float gain_ = 1.0f;
  float gain_coef_ = 1.0f;
  conventions::Smoothed mix_{1.0f, 1.0f, 1.0f};
};

}  // namespace dsp::effects::gate
