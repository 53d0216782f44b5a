#pragma once
// The hits family (impacts, tuned sub drops, zaps) and the recipe notation
// that it shares with the percussion and tonal families: mixing,
// normalising, the tanh drive, noise bursts, named and swept filters and
// the sine/square oscillator. Its list is declared in library.h.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "dsp/factory/drums.h"
#include "dsp/factory/library.h"
#include "dsp/factory/maths.h"

namespace dsp::factory::hits {

// Filter modes of a state-variable section.
inline constexpr std::uint8_t kLowPass = 0;
inline constexpr std::uint8_t kHighPass = 1;
inline constexpr std::uint8_t kBandPass = 2;
inline constexpr float kButterworthQ = 0.70710677f;

// a += g × b, growing a to b's length first.
void mix(std::vector<float>& a, const std::vector<float>& b, float g);
// Scales to a peak of p unless the buffer is silent (peak 1e-9 or less);
// NaN samples are ignored when finding the peak. The drums' one.
using drums::normalise;
// (tanh(k (x + b)) − tanh(k b)) / tanh(k) on every sample.
void drive(std::vector<float>& x, float k, float b);
// n draws of Rng(seed).bipolar() × e^(−i / decay).
std::vector<float> noise_burst(std::size_t n, std::uint32_t seed, float decay);
// One state-variable section redesigned every 16 samples from
// cutoff(i) (limited to 15..21600 Hz), its state carried on.
void swept(std::vector<float>& x, std::uint8_t mode, float q, const std::function<float(std::size_t)>& cutoff);
// A state-variable section designed with its own gain, run over x from a
// zero state (the shelving sections).
void shelf(std::vector<float>& x, std::uint8_t mode, float cutoff, float q, float gain_db);

// s(clamp(x, 0, 1)).
inline float smooth(float x) { return smoothstep(x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x)); }
// The time of sample i in seconds, in f32.
inline float time_of(std::size_t i) { return static_cast<float>(i) / kRate; }

// Band-limited square and saw at an f64 phase with correction width d.
double square(double phase, double d);
double saw(double phase, double d);

// The oscillator with square mix m: (1 − m) × sine + m × 0.6 × square, from
// the phase before each increment.
struct Osc {
  double phase = 0.0;
  float m = 0.0f;
  float next(float freq);
};

// A sine gliding from f0 towards f1 with time constant tau, falling 60 dB
// over `length` seconds after a 1.5 ms attack; round((length + 0.05) × 48000)
// samples.
std::vector<float> boom(float f0, float f1, float tau, float length);
// A blip that starts an octave up and settles on f.
std::vector<float> blip(float f, float length);
// A gliding square-and-saw laser through a band-pass that follows it.
std::vector<float> laser(std::uint32_t seed, float f0, float f1, float length, float wobble);
// A ping-pong echo of a mono source: taps alternate right and left with
// darker copies at D, 2D, 3D (and 4D).
Channels echo(const std::vector<float>& source, int taps, float delay, float g);

}  // namespace dsp::factory::hits

namespace dsp::factory::hits {

// The ten zaps, in list order.
std::vector<library::Spec> zaps();

Channels glitch_burst();
Channels bitcrush_stab();
Channels radio_tune();
Channels electric_spark();
Channels ray_gun();

}  // namespace dsp::factory::hits

namespace dsp::factory::hits {

// The record of one tuned sub drop.
struct DropParams {
  std::uint32_t index;  // 0..5, seeds its kick click
  float start;          // MIDI note
  float target;         // MIDI note, also the root
  float glide;          // s
  float length;         // s
  float square;         // square mix m
  float drive;
  float click;  // kick click level, 0 = none
};

// A sine (mixed with a square) falling onto its target note.
Channels sub_drop(const DropParams& r);

Channels cinematic_hit();
Channels low_thud();
Channels clap_impact();
Channels low_braam();
Channels dirty_boom();
Channels tom_impact();
Channels crash_impact();
Channels hall_kick();

}  // namespace dsp::factory::hits
