#pragma once
// Sound sources several factory families share: a plucked tone, a formant
// voice with its sung-note shaping, a reverse-reverb swell and the
// mono-to-stereo step.

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "dsp/factory/maths.h"
#include "dsp/factory/synth.h"

namespace dsp::factory::kit {

// Five formant centres and five bandwidths in Hz, lowest first.
struct Formants {
  std::array<float, 5> freq{};
  std::array<float, 5> bw{};
};

// What the formant voice renders; the callables take the time in seconds
// and are called with increasing times on the rendering thread only.
struct VoiceParams {
  std::function<float(float)> pitch;  // fundamental, Hz
  std::function<Formants(float)> formants;
  std::function<float(float)> amp;     // voiced level
  std::function<float(float)> breath;  // aspiration level
  float vibrato_depth = 0.0f;          // semitones
  float vibrato_rate = 0.0f;           // Hz
  float vibrato_onset = 0.0f;          // seconds to full depth
  std::uint32_t seed = 1;
};

// A filtered saw-and-square pluck of round(length × 48000) samples.
std::vector<float> pluck(std::uint32_t seed, float note, float length, float decay, float brightness);

// A cascade formant voice of n samples.
std::vector<float> voice(const VoiceParams& params, std::size_t n);

// A sung note for `voice`: a fundamental that settles from 1.2 % sharp,
// fixed formants, and an attack/release envelope that is 0 after `end`.
VoiceParams sung(float f0, const Formants& formants, float attack, float release_start, float release, float end,
                 float breath, float vibrato_depth, float vibrato_rate, float vibrato_onset, std::uint32_t seed);

// The source's reverb played backwards into it: exactly n samples per
// channel, rising from -24 dB.
Channels reverse_swell(const Channels& source, const ReverbParams& params, std::size_t n, float dry_gain);

// A mono set becomes two copies of its channel; larger sets pass unchanged.
Channels to_stereo(Channels set);

}  // namespace dsp::factory::kit
