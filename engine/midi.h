#pragma once
// Process-wide MIDI pieces that the start-up wiring needs: the time origin
// of all live input and the live event record.

#include <chrono>
#include <cstdint>

namespace engine::midi {

// The monotonic time origin of the MIDI, input and real-time code, fixed at
// its first use. Start-up calls it before any real-time thread runs so that no
// callback ever initialises it.
std::chrono::steady_clock::time_point epoch();

// Nanoseconds from the epoch to `t`; a time before the epoch counts as 0.
std::uint64_t ns_since_epoch(std::chrono::steady_clock::time_point t);
// Nanoseconds from the epoch to now. Every live-input time is taken this way.
std::uint64_t now_ns();

// One live MIDI event: its arrival time in nanoseconds since the epoch and
// the packed message, from the lowest byte up: kind, channel (0..15), first
// and second data byte. A pitch bend keeps its value minus 8192 as a signed
// 16-bit number in the two upper bytes.
struct LiveEv {
  enum Kind : std::uint8_t { NoteOn = 0, NoteOff = 1, Control = 2, Bend = 3 };

  std::uint64_t t_ns = 0;
  std::uint32_t word = 0;

  static constexpr std::uint32_t pack(Kind kind, std::uint8_t channel, std::uint8_t a, std::uint8_t b) {
    return static_cast<std::uint32_t>(kind) | static_cast<std::uint32_t>(channel & 0x0f) << 8 |
           static_cast<std::uint32_t>(a) << 16 | static_cast<std::uint32_t>(b) << 24;
  }
  // Velocity 1..127; a note-on of velocity 0 is the caller's note-off.
  static constexpr std::uint32_t note_on(std::uint8_t channel, std::uint8_t key, std::uint8_t velocity) {
    return pack(NoteOn, channel, key, velocity);
  }
  // A release velocity is not carried.
  static constexpr std::uint32_t note_off(std::uint8_t channel, std::uint8_t key) {
    return pack(NoteOff, channel, key, 0);
  }
  static constexpr std::uint32_t control(std::uint8_t channel, std::uint8_t controller, std::uint8_t value) {
    return pack(Control, channel, controller, value);
  }
  // `value` is the 14-bit bend, 0..16383 with 8192 at rest.
  static constexpr std::uint32_t bend(std::uint8_t channel, std::uint16_t value) {
    const auto centred = static_cast<std::int16_t>(static_cast<int>(value & 0x3fff) - 8192);
    return static_cast<std::uint32_t>(Bend) | static_cast<std::uint32_t>(channel & 0x0f) << 8 |
           static_cast<std::uint32_t>(static_cast<std::uint16_t>(centred)) << 16;
  }

  static constexpr std::uint8_t kind_of(std::uint32_t w) { return static_cast<std::uint8_t>(w & 0xff); }
  static constexpr std::uint8_t channel_of(std::uint32_t w) { return static_cast<std::uint8_t>((w >> 8) & 0x0f); }
  static constexpr std::uint8_t first_of(std::uint32_t w) { return static_cast<std::uint8_t>((w >> 16) & 0xff); }
  static constexpr std::uint8_t second_of(std::uint32_t w) { return static_cast<std::uint8_t>(w >> 24); }
  // The bend minus 8192, -8192..8191.
  static constexpr std::int16_t bend_of(std::uint32_t w) { return static_cast<std::int16_t>(w >> 16); }
};

// Routes live MIDI input to its consumers (instruments, the launcher's grid,
// the clock follower). Shared by the live-input and launcher controllers.
class MidiSink {};

}  // namespace engine::midi
