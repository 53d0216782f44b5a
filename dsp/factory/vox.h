#pragma once
// The vocal one-shots under "oneshots/vox/": sung vowels, shouts, breaths
// and a talking synth, all synthetic, built on the formant voice. The list
// is declared with the other families in library.h.

#include <array>
#include <cstdint>
#include <span>

#include "dsp/factory/kit.h"
#include "dsp/factory/maths.h"

namespace dsp::factory::vox {

// A sung vowel: scoops up from `scoop` semitones flat to f0 over 70 ms,
// fixed formants, a smoothstep attack and release; times in seconds.
kit::VoiceParams shot(float f0, float scoop, const kit::Formants& formants, float attack, float release_start,
                      float release, float breath, std::uint32_t seed);

// A shouted "hey" of `voices` detuned, delayed and panned voices (1 or
// more): one channel for a single voice, two otherwise.
Channels hey(std::uint32_t voices, std::uint32_t seed);

// An unvoiced inhale (0.65 s) or a sighing exhale (0.85 s), one channel.
Channels breath(bool inhale, std::uint32_t seed);

// One point of a talking voice's vowel path: where it is reached, as a
// fraction of the duration (ascending along a table), and its formants.
struct Vowel {
  float pos;
  kit::Formants formants;
};

// A chord of four notes (MIDI) on eight detuned saws through a formant bank
// that moves along `table` (one or more entries), bent by `glide` semitones
// over the last 30 %, and crushed to `bits` at half the rate when bits > 0.
// One channel.
Channels talk(const std::array<float, 4>& notes, std::span<const Vowel> table, float duration, float glide,
              float bits, std::uint32_t seed);

}  // namespace dsp::factory::vox
