#pragma once
// Process-wide MIDI pieces that the start-up wiring needs: the time origin
// of all live input and the live event record.

#include <array>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "engine/core/channel.h"
#include "engine/core/clock.h"
#include "engine/core/rt.h"

namespace engine::record {
struct LiveShared;
}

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

// A port id shared by every event that came from that port, so events
// carry a reference instead of a copy.
using PortId = std::shared_ptr<const std::string>;

// A controller change for the application.
struct CcEv {
  PortId port;
  std::uint8_t channel = 0;
  std::uint8_t controller = 0;
  std::uint8_t value = 0;
};

// A note (or controller) that the launcher mapped to its grid.
struct GridHit {
  bool on = false;
  std::uint8_t note = 0;
};

// Which input the launcher's grid takes over.
struct GridFilter {
  channel::Sender<GridHit> hits;
  std::optional<std::string> device;  // none: every port
  std::array<bool, 128> notes{};
  std::optional<std::uint8_t> channel;  // none: every channel
  bool cc = false;                      // controllers are grid input too
};

// Where clock bytes go: only those of the sync port, once the ring is there.
struct SyncTap {
  std::optional<std::string> device;
  std::optional<rt::Producer<clock::SyncEv>> ring;
};

// Routes live MIDI input to its consumers: instruments (through the live
// ring), the launcher's grid, the clock follower and the application's
// controller events. Called from the MIDI callback thread and, for injected
// MIDI, the control thread. The three locks are never held together, and
// the live and clock paths allocate nothing.
class MidiSink {
 public:
  MidiSink(rt::Producer<LiveEv> live, channel::Sender<CcEv> cc, std::shared_ptr<record::LiveShared> shared);

  // Routes the bytes of one packet. `running` is the caller's running
  // status; callers pass a fresh 0 for every packet.
  void feed_at(std::uint64_t t_ns, const PortId& port, std::span<const std::uint8_t> bytes, std::uint8_t& running);

  void set_grid(std::optional<GridFilter> filter);
  void set_sync_ring(rt::Producer<clock::SyncEv> ring);
  void set_sync_device(std::optional<std::string> device);

  // The port `id` went away or was turned off: the keys it holds down are
  // let go and its sustain pedal comes up, at `t_ns`.
  void release_port(const std::string& id, std::uint64_t t_ns);

 private:
  // What one port holds down. A fixed table, as the ports' callbacks run on
  // the MIDI service's real-time thread; a port beyond it is not tracked.
  struct Held {
    PortId port;
    std::bitset<128> keys;
    bool pedal = false;
  };
  static constexpr std::size_t kHeldPorts = 32;
  void note_held(const PortId& port, std::uint32_t word);
  void push_live(std::uint64_t t_ns, std::uint32_t word);

  void feed_clock(std::uint64_t t_ns, const PortId& port, std::span<const std::uint8_t> bytes);
  void route(std::uint64_t t_ns, const PortId& port, std::uint8_t status, std::uint8_t a, std::uint8_t b);
  void count_lost();

  std::mutex live_mu_;
  rt::Producer<LiveEv> live_;
  std::array<Held, kHeldPorts> held_{};  // behind live_mu_
  channel::Sender<CcEv> cc_;
  std::shared_ptr<record::LiveShared> shared_;
  std::mutex grid_mu_;
  std::optional<GridFilter> grid_;
  std::mutex sync_mu_;
  SyncTap sync_;
};

// Thins controller changes out to one per 10 ms per (port, channel,
// controller); the latest value of a burst follows on a later flush. Used on
// the control thread only.
class CcThrottle {
 public:
  static constexpr std::uint64_t kGapNs = 10'000'000;
  static constexpr std::size_t kPruneAbove = 4096;

  // The value to emit now, or none when it is held.
  std::optional<std::uint8_t> offer(const CcEv& ev, std::uint64_t now);
  // Held values whose gap has passed.
  std::vector<CcEv> flush(std::uint64_t now);
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    PortId port;
    std::uint64_t last_sent_ns = 0;
    bool pending = false;
    std::uint8_t pending_value = 0;
  };
  using Key = std::tuple<std::string, std::uint8_t, std::uint8_t>;
  std::map<Key, Entry> entries_;
};

}  // namespace engine::midi
