#pragma once
// The pitched one-shots: 808s rendered offline on the 808 instrument, and
// bass notes and chord stabs played on the stock synths and finished with
// stock effects. Their lists are declared with the other families in
// library.h.

#include <vector>

#include "dsp/factory/maths.h"

namespace dsp::factory::tonal {

// Six plain values of the 808's parameters of the same ids.
struct Recipe808 {
  float decay;  // ms
  float punch;
  float punch_decay;
  float click;
  float drive;
  float tone;  // Hz
};

// One 808 note on C2, decay / 1000 + 0.05 seconds long, gain 0 dB.
std::vector<float> k808(const Recipe808& r);

// Drive modes of the stock drive.
inline constexpr float kTape = 0.0f;
inline constexpr float kTube = 1.0f;
inline constexpr float kFold = 3.0f;

// Scales a mono buffer to a peak of 0.9 (when not silent) and runs it
// through the stock drive.
void drv(std::vector<float>& x, float mode, float drive, float tone);

}  // namespace dsp::factory::tonal
