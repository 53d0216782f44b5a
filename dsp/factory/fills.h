#pragma once
// One- and two-bar drum fills and builds: drum voices rendered once, placed
// on a sixteenth-note grid at 128 BPM (one bar is 90000 samples) and
// finished with a room or reverb.

#include <cstdint>
#include <vector>

#include "dsp/factory/library.h"
#include "dsp/factory/maths.h"

namespace dsp::factory::fills {

// One placed sound; the sample is borrowed and only read.
struct Hit {
  const std::vector<float>* sample;
  float step;  // sixteenths from the start
  float gain;  // linear
  float pan;   // 0 left, 0.5 centre, 1 right
};

// A hit of a roll: which of the fill's voices, where and how loud.
struct Step {
  std::size_t voice;
  float step;
  float gain;
};

// Two channels of exactly `length` samples; equal-power pan, unity at the
// centre. Hits starting at or past the end are skipped.
Channels mix(std::size_t length, const std::vector<Hit>& hits);
// A small room on the set, cut or padded to `length`.
Channels room(const Channels& set, std::size_t length);
// Four toms, high to low.
std::vector<std::vector<float>> toms();
// Groove bar (with 2 bars) and a tom run in the last bar, in the room.
Channels tom_fill(std::uint32_t bars);

// The rolls' schedules: 22 rising snares (voice k is snare k), and the hat
// roll's hats A (voice 0) and B (voice 1).
std::vector<Step> trap_snare_steps();
std::vector<Step> trap_hat_steps();

std::vector<float> trap_snare_roll();
std::vector<float> trap_hat_roll();
std::vector<float> clap_build();
std::vector<float> break_fill();
std::vector<float> triplet_build();
Channels pop_fill();
Channels hand_drum_fill();

// The snare roll and builds that close the drum list.
std::vector<library::Spec> snare_rolls();

}  // namespace dsp::factory::fills
