#pragma once
// Band-limited oscillator waveforms (polyBLEP steps, polyBLAMP corners).

#include <cstdint>

namespace dsp::blocks::osc {

// Shapes: 0 sine, 1 triangle (-1 at phase 0, +1 at 0.5), 2 rising saw,
// 3 square (+1 in the first half), 4 pulse of 25 % duty with zero mean;
// anything else is silence. phase in 0..1; dt = phase increment per sample,
// limited to 1e-9..0.5.
double blep_wave(std::uint8_t shape, double phase, double dt);

}  // namespace dsp::blocks::osc
