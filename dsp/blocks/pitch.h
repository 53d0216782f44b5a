#pragma once
// YIN fundamental-frequency detector with its own low-pass and decimation
// to about 16 kHz. Buffers are sized at construction; push and analyze
// allocate nothing. The fields are open: the pitch effect drives the
// pre-filter, decimation and ring itself.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dsp/blocks/filters.h"

namespace dsp::blocks::pitch {

struct Yin {
  std::uint32_t decimation = 1;  // D
  float rate = 48000.0f;         // R = sample rate / D
  filters::Svf lp1;              // fourth-order Butterworth at min(R/4, 5000) Hz
  filters::Svf lp2;
  std::vector<float> ring;  // decimated history, power-of-two length
  std::size_t mask = 0;
  std::size_t pos = 0;
  std::size_t filled = 0;
  std::vector<float> frame;  // 2W + 2
  std::vector<float> diff;   // W + 2
  std::size_t window = 0;    // W: longest lag and window length
  std::size_t tau_min = 2;
  std::size_t hop = 16;      // H, decimated samples between analyses
  std::uint32_t dec_counter = 0;
  std::uint32_t hop_counter = 0;
  float threshold = 0.15f;
  float silence = 0.003f;  // RMS gate
  float frequency = 0.0f;  // Hz, 0 = none
  float aperiodicity = 1.0f;

  Yin() : Yin(48000.0f, 60.0f, 1000.0f) {}
  // Frequencies from fmin (limited to 20..1000 Hz) to fmax (limited to
  // 2 x fmin .. R/4).
  Yin(float sample_rate, float fmin, float fmax);

  // One input sample (not finite counts as 0): pre-filter, decimation and,
  // every H decimated samples, analyze().
  void push(float x);
  // Writes one decimated sample into the ring.
  void write(float y) {
    pos = (pos + 1) & mask;
    ring[pos] = y;
    if (filled < ring.size()) ++filled;
  }
  // Updates frequency and aperiodicity from the newest 2W decimated samples.
  void analyze();
  // Filter states, ring fill, counters and the result back to the start.
  void reset();
};

}  // namespace dsp::blocks::pitch
