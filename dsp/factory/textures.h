#pragma once
// Seamless noise loops under "textures/": the texture list's six and the
// blocks the ambient loops share with them (noise colours, the random walk,
// slow modulators, the crackle of a worn record, rain drops and the loop
// seam). Every loop renders half a second more than its bars and folds it
// over its start. The lists are declared in library.h.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dsp/factory/library.h"
#include "dsp/factory/maths.h"
#include "dsp/factory/synth.h"

namespace dsp::factory::textures {

// Samples folded over the start of a loop.
inline constexpr std::size_t kSeam = 24000;

// Pink noise from white draws: three one-pole states.
struct Pink {
  float p0 = 0.0f, p1 = 0.0f, p2 = 0.0f;
  float next(float white);
};

// Brown noise: a leaky, clamped random walk.
struct Walk {
  float b = 0.0f;
  float next(float white);
};

// One slow sine of a modulator: start phase in turns, rate in Hz.
struct Wave {
  float phase;
  float rate;
};

// The mean of three slow sines at time t.
struct Modulator {
  Wave w[3];
  float at(float t) const;
};

// Three (phase, rate) pairs from six draws, rate = base + span × unit.
Modulator drawn_modulator(Rng& rng, float base, float span);

// A noise source started from a raw state word rather than a seed.
Rng raw_rng(std::uint32_t state);

// Folds the 24000 samples past `bars_len` over the start with an
// equal-power crossfade and cuts x to bars_len samples. x is first cut or
// padded to bars_len + 24000.
void loop_seam(std::vector<float>& x, std::size_t bars_len);

// Clicks and pops of a worn record.
std::vector<float> crackle(std::size_t n, std::uint32_t seed);

// The sine drops of the two rain loops.
struct RainDrops {
  float rate;  // drops per sample
  float f0;
  float ratio;
  float span;
  float dmin;
  float amp;
  float ramp;  // attack, samples
  float chirp;
  bool ticks;
};
std::vector<float> rain_drops(Rng& rng, std::size_t n, const RainDrops& p);

// In-place named filters at Q 0.70710677 unless given.
void lp(std::vector<float>& x, float hz, float q = 0.70710677f);
void hp(std::vector<float>& x, float hz, float q = 0.70710677f);

// A loop's library entry: raw, `bars` long, normalised to `peak_db`.
library::Spec entry(std::string_view path, std::string_view name, std::string_view kind, std::uint32_t bars,
                    float peak_db, std::vector<std::string_view> tags, std::vector<std::string_view> genres,
                    Channels (*generator)());

Channels vinyl();
Channels tape_hiss();
Channels rain();
Channels wind();
Channels room_tone();
Channels white_noise();

}  // namespace dsp::factory::textures
