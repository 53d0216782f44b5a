#pragma once
// The master chain: turns a generator's raw channels into the finished file
// of its library entry. Deterministic: the same channels and settings give
// the same bytes on any thread.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dsp/factory/library.h"

namespace dsp::factory::master {

struct Finished {
  std::vector<std::uint8_t> bytes;  // the WAV file
  Channels channels;                // normalised, before dither: what is measured
  std::size_t channel_count = 1;    // 1 or 2
  std::size_t length = 0;           // samples of the first channel
};

// Layout, sanitising, mono folding, high-pass, length, fades, true-peak
// normalisation, format choice, dither, encoding, pad byte, "smpl" chunk.
Finished finish(const library::Spec& spec, Channels channels);

}  // namespace dsp::factory::master
