#pragma once
// One synthesised drum hit of ten kinds, one sample per call, fully
// determined by its kind, settings, seed and sample rate. A hit has a fixed
// length and ends by itself with a 4 ms fade, its last sample 0.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "dsp/blocks/filters.h"

namespace dsp::instruments::drums {

enum class DrumKind : std::uint8_t {
  Kick = 0,
  Snare = 1,
  Clap = 2,
  ClosedHat = 3,
  OpenHat = 4,
  Tom = 5,
  Rim = 6,
  Cowbell = 7,
  Crash = 8,
  Perc = 9,
};

// The five shaping values of a hit. Ranges applied at trigger: tune
// -48..48 semitones; decay in ms, scaled per kind, then 3..30000; tone,
// snap and drive 0..1.
struct DrumParams {
  float tune = 0.0f;
  float decay = 250.0f;
  float tone = 0.5f;
  float snap = 0.5f;
  float drive = 0.1f;
};
using DrumHitSettings = DrumParams;

class DrumHit {
 public:
  explicit DrumHit(float sample_rate);

  // Restarts the hit from its beginning; everything but the rate is reset.
  void trigger(DrumKind kind, DrumParams params, std::uint32_t seed);
  // Moves a triggered hit `frames` samples on, as a hit met part-way
  // starts: its shape in time (envelopes, sweeps, onsets, the end fade)
  // stands where it is there, while oscillators, noise and filters go on
  // from their start. A hit moved to its length or past it is done.
  void skip(std::uint64_t frames);
  // The next sample; 0 without any change once done.
  float next();

  bool done = true;
  std::uint32_t length = 0;
  std::uint32_t counter = 0;
  DrumParams params;

 private:
  float sine(std::size_t i, float freq);
  float square(std::size_t i);
  float noise();

  std::array<dsp::blocks::filters::Svf, 4> f_{};
  std::array<double, 6> phase_{};
  std::array<float, 4> onset_{};
  std::array<float, 6> freq_{};
  float sample_rate_;
  std::uint32_t rng_ = 0x9E3779B9u;
  float drive_gain_ = 1.0f;
  float drive_makeup_ = 1.0f;
  float dc_in_ = 0.0f;
  float dc_out_ = 0.0f;
  DrumKind kind_ = DrumKind::Kick;
};

// How long a hit of `kind` at `decay` (as set, before its kind's scaling)
// sounds, its end fade included.
float hit_seconds(DrumKind kind, float decay);

// One whole hit at that rate (used directly, no guard): max(length, 1)
// samples.
std::vector<float> render(DrumKind kind, DrumParams params, std::uint32_t seed, float sample_rate);

}  // namespace dsp::instruments::drums
