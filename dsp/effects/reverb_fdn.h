#pragma once
// The network behind the reverb's Room and Hall: four seeded diffusion steps
// (delay, polarity flips, Hadamard mix) into an eight-line feedback delay
// network with Householder feedback, damping and four modulated lines.

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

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

  // Frames run together. The shortest feedback read reaches back about 66
  // frames at any rate and setting, so a block of this length reads only
  // what was written before it (configure checks; otherwise frame by frame).
  static constexpr std::size_t kBlock = 32;

  struct Channel {
    bool flip = false;
    float fraction = 0.0f;
    std::size_t delay = 1;
  };

  explicit Fdn(float sample_rate);

  // mode 0 Room, 1 Hall; fd the damping cutoff, t the decay in samples.
  // With `glide`, the next block moves every delay from where it stood to
  // its new length across its frames (a crossfade for the diffusion taps)
  // rather than jumping there.
  void configure(int mode, float size, float diffusion, float sample_rate, float fd, float t, bool glide = false);
  std::pair<float, float> tick(float in_l, float in_r);
  // n frames, the same as n ticks in turn.
  void run(const float* in_l, const float* in_r, float* out_l, float* out_r, std::size_t n);
  void clear();
  // The modulation where it stands `seconds` of the song's time from its start.
  void land(double seconds, float sample_rate);
  // The modulation runs on through `frames` frames of silence.
  void rest(std::size_t frames);

  const Channel& channel(std::size_t step, std::size_t i) const { return steps_[step][i]; }
  float line_delay(std::size_t i) const { return delay_[i]; }
  float line_gain(std::size_t i) const { return gain_[i]; }
  float input_gain() const { return input_gain_; }

 private:
  void run_block(const float* in_l, const float* in_r, float* out_l, float* out_r, std::size_t n);
  // kFrames > 0: a block of exactly that many frames, its loops of known length.
  template <std::size_t kFrames>
  void run_frames(const float* in_l, const float* in_r, float* out_l, float* out_r, std::size_t count);
  float* diffusion_ring(std::size_t step, std::size_t i) { return diffusion_.data() + (step * kLines + i) * diffusion_size_; }
  float* line_ring(std::size_t i) { return lines_.data() + i * line_size_; }
  // Line i's delay at frame t of an n-frame block: on its way while it glides.
  float line_delay_at(std::size_t i, std::size_t t, std::size_t n) const {
    if (!moving_) return delay_[i];
    return from_delay_[i] + (delay_[i] - from_delay_[i]) * (static_cast<float>(t + 1) / static_cast<float>(n));
  }

  std::array<std::array<Channel, kLines>, kSteps> steps_;
  // Every ring is pushed once a frame and cleared together, so they share
  // the newest sample's position and the count of frames written since the
  // last clear (taps at or beyond it read 0).
  std::vector<float> diffusion_;  // kSteps x kLines rings
  std::vector<float> lines_;      // kLines feedback rings
  std::size_t diffusion_size_ = 1, line_size_ = 1;
  std::size_t pos_ = 0;
  std::size_t written_ = 0;
  std::size_t reach_ = 0;  // frames a block may span with every feedback read older than it
  std::array<float, kLines> delay_{};
  // Where a glide starts: the delays of the last block, while `moving_`.
  std::array<float, kLines> from_delay_{};
  std::array<std::array<std::size_t, kLines>, kSteps> from_tap_{};
  bool moving_ = false;
  std::array<float, kLines> gain_{};
  float damp_c_ = 1.0f;                // the damping one-poles' coefficient
  std::array<float, kLines> damp_z_{};  // and their states
  static constexpr std::array<float, 4> kPhases{0.0f, 0.37f, 0.74f, 1.11f};
  static constexpr std::array<double, 4> start_phases() { return {kPhases[0], kPhases[1], kPhases[2], kPhases[3]}; }
  // Counted in double, so that the song's phases after any stretch are
  // where its time puts them.
  std::array<double, 4> phase_ = start_phases();
  std::array<float, 4> rate_{};
  float depth_ = 0.0f;
  float early_ = 0.0f;
  float input_gain_ = 0.0f;
};

}  // namespace dsp::effects::reverb
