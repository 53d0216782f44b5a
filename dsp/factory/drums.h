#pragma once
// The synthesised drum voices the factory's kicks, snares, claps, hats,
// cymbals and toms are made of, and which fills, percussion, transitions and
// hits reuse. Each voice is a pure function of its record (the last field
// seeds its own noise) and renders at 48000 Hz. Records are written
// positionally by the recipes, so the field order below is fixed.

#include <cstdint>
#include <vector>

#include "dsp/factory/maths.h"

namespace dsp::factory::drums {

struct KickParams {
  float freq;       // body, Hz
  float sweep1;     // first pitch sweep depth, multiples of freq
  float sweep1_ms;  // its time constant
  float sweep2;
  float sweep2_ms;
  float hold_ms;   // body at full level
  float decay_ms;  // body decay after the hold, to silence
  float curve;     // 0 exponential in time, 1 in time squared
  float tail;      // weight of a second, longer envelope; 0 = none
  float tail_ms;
  float click;
  float click_hz;
  float click_ms;
  float tick;
  float tick_hz;
  float drive;  // 0 = none
  float bias;   // saturation asymmetry
  float lowpass;  // 19000 or more = none
  float highpass;
  std::uint32_t seed;
};

struct SnareParams {
  float freq;  // main shell tone, Hz
  float ratio;  // second tone at freq × ratio
  float tone;
  float tone_ms;  // to -60 dB
  float sweep;
  float sweep_ms;
  float noise;
  float noise_hp;
  float noise_lp;
  float noise_ms;
  float tail;  // weight of the noise tail envelope
  float tail_ms;
  float snap;
  float snap_hz;
  float snap_ms;
  float drive;
  float lowpass;  // 19000 or more = none
  float highpass;
  std::uint32_t seed;
};

struct HatParams {
  std::uint64_t set;  // partial set, mod 3
  float pitch;  // factor on every partial
  float metal;  // square-partial level
  float noise;
  float band_hz;
  float band_q;
  float highpass;  // partials; the noise sits 800 Hz above
  float lowpass;
  float decay_ms;  // to -60 dB
  float drive;
  std::uint32_t seed;
  bool open;
};

struct ClapParams {
  std::uint64_t bursts;  // 0 and 1 both give one
  float spacing_ms;
  float jitter_ms;  // onset offset, ± this
  float burst_ms;   // time constant of each burst but the last
  float tail_ms;    // last burst, to -60 dB
  float band_hz;
  float band_q;
  float highpass;
  float air;  // band at 2.6 × band_hz
  float drive;
  float lowpass;  // 19000 or more = none
  std::uint32_t seed;  // used by clap; clap_ch takes its own
};

struct CymbalParams {
  std::uint64_t partials;  // random modal partials
  float low_hz;
  float high_hz;
  float tilt;  // level ∝ (f / 2000)^tilt
  float decay_s;  // 2 kHz partial, to -60 dB
  float decay_tilt;
  float wash;
  float wash_hp;
  float wash_lp;
  float wash_s;
  float bell;  // five bell partials; 0 = none
  float bell_hz;
  float bell_s;
  float stick;
  float stick_hz;
  float attack;  // extra level at the strike
  float highpass;  // fourth order
  float lowpass;
  float length_s;
  float width;
  std::uint32_t seed;
};

// One mode: frequency ratio, amplitude, decay factor.
struct Mode {
  float ratio;
  float amp;
  float decay;
};

struct MembraneParams {
  Mode modes[4];
  float freq;
  float sweep;
  float sweep_ms;
  float decay_ms;  // mode k reaches -60 dB at its factor × this
  float noise;
  float noise_hz;
  float noise_ms;
  float drive;
  float lowpass;  // 19000 or more = none
  std::uint32_t seed;
};

std::vector<float> kick(const KickParams& p);
std::vector<float> snare(const SnareParams& p);
std::vector<float> hat(const HatParams& p);
std::vector<float> clap_ch(const ClapParams& p, std::uint32_t seed);
// Two clap channels seeded s and s + 7777, paired by width.
Channels clap(const ClapParams& p, float width);
std::vector<float> membrane(const MembraneParams& p);
Channels cymbal(const CymbalParams& p);
// One snare of a roll: where it starts, what it is and how loud.
struct BuildHit {
  std::size_t offset;
  SnareParams snare;
  float gain;
};

// The snares of a roll of `bars` bars (1, 2, or 4 for anything else).
std::vector<BuildHit> build_hits(std::uint32_t bars, std::uint32_t seed);
// A rising, brightening snare roll of bars × 90000 samples, one channel.
Channels snare_build(std::uint32_t bars, std::uint32_t seed);

// Peak |x| scaled to `peak` when above 1e-9.
void normalise(std::vector<float>& x, float peak);
// Normalised to 0.9, quantised to 1/levels and held for `hold` samples.
void crush(std::vector<float>& x, float levels, std::size_t hold);

}  // namespace dsp::factory::drums
