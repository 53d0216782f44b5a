#pragma once
// Process-wide MIDI pieces that the start-up wiring needs.

#include <chrono>

namespace engine::midi {

// The monotonic time origin of the MIDI, input and real-time code, fixed at
// its first use. Start-up calls it before any real-time thread runs so that no
// callback ever initialises it.
std::chrono::steady_clock::time_point epoch();

// Routes live MIDI input to its consumers (instruments, the launcher's grid,
// the clock follower). Shared by the live-input and launcher controllers.
class MidiSink {};

}  // namespace engine::midi
