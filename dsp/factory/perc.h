#pragma once
// The percussion family: rims, shakers, snaps and hand percussion, from
// three sound sources of its own (struck modes, finger snaps, a bead
// shaker), the membrane voice, the stock drum renderer and a few inline
// recipes. Its list is declared in library.h.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dsp/factory/maths.h"

namespace dsp::factory::perc {

// One mode of a struck object.
struct HitMode {
  float freq;      // Hz
  float amp;       // linear
  float decay_ms;  // to -60 dB
};

struct ShakerParams {
  float attack_ms;
  float decay_ms;
  float band_hz;
  float band_q;
  float high_hz;
  float low_hz;
  float grain;  // 0: plain noise, 1: bead collisions only
  std::uint32_t seed;
};

// Two to four decaying modes plus a band-passed noise click; round(length
// ms × 48) samples.
std::vector<float> modal_hit(const std::vector<HitMode>& modes, std::uint32_t seed, float level, float cutoff,
                             float length_ms);
// Body, air and a tuned snap layer from one noise source; decay ms + 10 ms.
std::vector<float> snap(std::uint32_t seed, float cutoff, float decay_ms);
// Beads colliding in a shell: filtered noise shaped by collision energy.
std::vector<float> shaker(const ShakerParams& p);

// The inline recipes.
Channels tambourine();
Channels phonk_cowbell();
Channels log_drum();
Channels guiro();
Channels water_drop();

// The ten jingle modes of the tambourine, drawn from seed 831.
struct Jingle {
  float freq;
  float amp;
  float decay;  // seconds
};
std::vector<Jingle> jingle_table();

}  // namespace dsp::factory::perc
