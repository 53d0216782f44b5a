#pragma once
// Process-wide MIDI pieces that the start-up wiring needs.

#include <chrono>
#include <cstdint>

namespace engine::midi {

// The monotonic time origin of the MIDI, input and real-time code, fixed at
// its first use. Start-up calls it before any real-time thread runs so that no
// callback ever initialises it.
std::chrono::steady_clock::time_point epoch();

// One live MIDI event: its arrival time in nanoseconds since the epoch and
// the packed message (kind, channel, first and second data byte, from the
// lowest byte up; kinds 0 note on, 1 note off, 2 controller, 3 pitch bend).
struct LiveEv {
  std::uint64_t t_ns = 0;
  std::uint32_t word = 0;
};

// Routes live MIDI input to its consumers (instruments, the launcher's grid,
// the clock follower). Shared by the live-input and launcher controllers.
class MidiSink {};

}  // namespace engine::midi
