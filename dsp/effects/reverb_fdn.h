#pragma once
// The network behind the reverb's Room and Hall: four seeded diffusion steps
// (delay, polarity flips, Hadamard mix) into an eight-line feedback delay
// network with Householder feedback, damping and four modulated lines.

#include <array>
#include <cstdint>
#include <utility>

#include "dsp/blocks/delay.h"
#include "dsp/effects/conventions.h"

namespace dsp::effects::reverb {

// One-pole low-pass used by the damping and bandwidth filters.
struct OnePole {
  float c = 1.0f;
  float z = 0.0f;

  static float coefficient(double freq, double sample_rate);
  float step(float x) {
    const float v = (x - z) * c;
    const float y = z + v;
    z = y + v;
    if (z < 1e-20f && z > -1e-20f) z = 0.0f;
    return y;
  }
};

class Fdn {
 public:
  static constexpr std::size_t kSteps = 4;
  static constexpr std::size_t kLines = 8;
  static constexpr std::uint32_t kSeed = 0xA49270FFu;

  struct Channel {
    blocks::delay::DelayLine line;
    bool flip = false;
    float fraction = 0.0f;
    std::size_t delay = 1;
  };

  explicit Fdn(float sample_rate);

  // mode 0 Room, 1 Hall; fd the damping cutoff, t the decay in samples.
  void configure(int mode, float size, float diffusion, float sample_rate, float fd, float t);
  std::pair<float, float> tick(float in_l, float in_r);
  void clear();

  const Channel& channel(std::size_t step, std::size_t i) const { return steps_[step][i]; }
  float line_delay(std::size_t i) const { return delay_[i]; }
  float line_gain(std::size_t i) const { return gain_[i]; }
  float input_gain() const { return input_gain_; }

 private:
  std::array<std::array<Channel, kLines>, kSteps> steps_;
  std::array<blocks::delay::DelayLine, kLines> lines_;
  std::array<float, kLines> delay_{};
  std::array<float, kLines> gain_{};
  std::array<OnePole, kLines> damp_{};
  std::array<float, 4> phase_{0.0f, 0.37f, 0.74f, 1.11f};
  std::array<float, 4> rate_{};
  float depth_ = 0.0f;
  float early_ = 0.0f;
  float input_gain_ = 0.0f;
};

}  // namespace dsp::effects::reverb
