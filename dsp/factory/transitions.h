#pragma once
// The transition family under "fx/": risers, downlifters, swells, reverse
// cymbals, whooshes and tape stops, every bar-timed one exactly bars × 90000
// samples, and the blocks they share: band-limited oscillators, the detuned
// saw cluster, level curves and filter sweeps. The list itself is declared
// in library.h.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dsp/factory/drums.h"
#include "dsp/factory/kit.h"
#include "dsp/factory/library.h"
#include "dsp/factory/maths.h"

namespace dsp::factory::transitions {

// "1 Bar", "2 Bars".
std::string bar_text(std::uint32_t bars);

// Samples per bar at 128 BPM in 4/4.
inline constexpr std::size_t kBar = 90000;

// One band-limited oscillator: the three waves of the phase before a step.
struct Osc {
  double phase = 0.0;

  struct Out {
    float sine;
    float saw;
    float square;
  };
  // The waves at the current phase, then the phase moves on by f / 48000
  // (limited to 0.49).
  Out step(float hz);
  // The saw alone, for clusters of many voices.
  float saw(double inc);
};

// 440 × 2^((note − 69) / 12) in single precision.
float note_hz(float note);

// i / max(len, 1).
float pos(std::size_t i, std::size_t len);

// A curve of x in [0, 1].
using Curve = std::function<float(float)>;

// Many detuned saws on a chord: saw k plays notes[k / m] offset by
// offsets[k % m] × spread(x), retuned every 32 samples, panned by its offset
// (mirrored on every second note).
struct Cluster {
  std::vector<float> notes;
  std::vector<float> offsets;
  float pan_width = 0.5f;
  Curve spread;          // semitones per unit offset
  Curve bend;            // semitones added to every note; empty = none
  std::vector<double> phases;  // start phase per saw, turns
  std::vector<float> jitter;   // semitones per unit spread, per saw
};

// Start phases, then jitters, drawn for `saws` saws from Rng(seed).
void draw_cluster(Cluster& c, std::uint32_t seed);

// The stereo cluster of n samples, scaled by 1 / √(saw count).
Channels saw_cluster(const Cluster& c, std::size_t n);

// 10^((depth × x^e − depth) / 20): from −depth dB at 0 up to 0 dB at 1.
float rise(float x, float depth, float e);
// 10^(−depth × x^e / 20): from 0 dB down to −depth dB at 1.
float fall(float x, float depth, float e);

// f0 × (f1 / f0)^(x^e), the ratio in single precision.
Curve sweep(float f0, float f1, float e);

// Every channel cut or zero-padded to n.
void fit(Channels& set, std::size_t n);

// Every sample times curve(i / len), per channel.
void shape(std::vector<float>& x, const Curve& curve);
void shape(Channels& set, const Curve& curve);

// A stretch of a roll: from and to (fractions of the span), hits per bar.
struct Segment {
  double from;
  double to;
  double per_bar;
};

// Where the hits of a roll start: each segment steps 90000 / per_bar
// samples from from × span while below to × span − 0.5, rounded.
std::vector<std::size_t> hit_starts(const std::vector<Segment>& segments, double span);

// A short detuned-saw chord, four saws per note, low-passed and shaped as
// a stab: stereo, round(length × 48000) samples.
Channels pad_stab(const std::vector<float>& notes, std::uint32_t seed, float length);

// Nine sung voices, three per note: stereo, round(length × 48000) samples.
Channels choir(const std::array<float, 3>& notes, const kit::Formants& formants, std::uint32_t seed, float length);

// A filtered noise pass-by.
struct WhooshParams {
  float length;    // seconds
  float peak;      // fraction of the length where the pass is loudest
  float width;     // seconds the pass takes
  float cutoff;    // band centre at the peak, Hz
  float q;
  float doppler;   // how far the band falls across the peak
  float air;       // level of a narrow second band; 0 = none
  float pan_from;  // 0 left … 1 right
  float pan_to;
  float reverb;    // mix; 0 = none
  std::uint32_t seed;
  bool pink;
};

// Stereo, round(length × 48000) samples.
Channels whoosh(const WhooshParams& p);

// The source read at a speed falling from 1 to 0 over n output samples, like
// a tape machine (vinyl false) or a turntable (vinyl true, with crackle)
// being stopped; curve p shapes the fall. One channel per source channel,
// two for a mono source on vinyl.
Channels stop(const Channels& source, std::size_t n, bool vinyl, std::uint32_t seed, float p);

// A C minor groove of trunc(x × 90000) samples (x in bars), stereo.
Channels beat_material(std::uint32_t seed, float x);

// The generators of the list's swells, reverse cymbals and tape stops.
Channels reverse_pad_swell(std::uint32_t bars, std::uint32_t seed);
Channels reverse_vocal_swell(std::uint32_t bars, std::uint32_t seed);
Channels volume_swell(std::uint32_t bars, std::uint32_t seed);
Channels metallic_swell();
Channels reverse_snare_swell();
Channels reverse_cymbal(const drums::CymbalParams& record, std::uint32_t bars, float wet, std::uint32_t seed);
Channels beat_tape_stop();
Channels chord_tape_stop();
Channels vinyl_stop();
Channels beat_stop_short(std::size_t n);
Channels stop_808_short(std::size_t n);
Channels vinyl_brake_short(std::size_t n);

// The generators of the risers and falls.
Channels saw_riser(const std::vector<float>& notes, std::uint32_t bars, std::uint32_t seed);
Channels tension_sub_riser();
Channels endless_rise();
Channels rumble_riser();
Channels snare_noise_build(std::uint32_t bars, std::uint32_t seed);
Channels pluck_climb();
Channels noise_wash();
Channels pitch_fall(std::uint32_t bars, std::uint32_t seed);
Channels chord_fall();
Channels crash_noise_fall();
Channels deep_fall();

}  // namespace dsp::factory::transitions
