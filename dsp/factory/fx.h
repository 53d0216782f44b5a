#pragma once
// The "fx" family's shared sources: a stereo noise bed with a tunable shared
// part, a gliding, driven sub sine, the jet sweep, and the swept filter many
// risers, falls and builds run their noise through.

#include <cstdint>
#include <functional>
#include <vector>

#include "dsp/factory/maths.h"

namespace dsp::factory::fx {

enum class Sweep : std::uint8_t { LowPass = 0, HighPass = 1, BandPass = 2 };

// One state-variable section over x in place, redesigned every 16 samples
// at fc(i / len) Hz (clamped to 15..21600); the states carry over.
void swept(std::vector<float>& x, Sweep mode, float q, const std::function<float(float)>& fc);

// Two channels of n samples: a shared source weighted √c plus one own
// source per side weighted √(1 − c); white or pink.
Channels stereo_noise(std::size_t n, bool pink, std::uint32_t seed, float c);

// A sine gliding from f0 towards f1 (time constant `glide` s), falling
// 60 dB over `length` s, driven and low-passed; (length + 0.05) s long.
std::vector<float> sub_drop(float f0, float f1, float glide, float length, float drive, float cutoff);

// A struck sound played backwards so that its strike lands on the last of n
// samples: channels zero-padded to the longest, cut to `keep` samples,
// reversed, fitted to n at their end (zeros before, or only the last n
// kept), then faded in by a smoothstep over the first quarter.
void reverse_to_end(Channels& set, std::size_t keep, std::size_t n);

// Comb-filtered, swept and auto-panned white noise of bars × 90000 samples.
Channels jet_sweep(std::uint32_t bars, bool up, std::uint32_t seed);

}  // namespace dsp::factory::fx
