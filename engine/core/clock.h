#pragma once
// The link between the MIDI side and the real-time core for MIDI clock: sync
// messages in, clock messages out, and the loop that follows an external
// clock.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "engine/core/rt.h"

namespace engine::clock {

// A timestamped sync message from the MIDI input (nanoseconds since the MIDI
// epoch); `value` is the song position in MIDI beats for 0xF2.
struct SyncEv {
  std::uint64_t time = 0;
  std::uint16_t value = 0;
  std::uint8_t status = 0;
};

// A clock message for the MIDI clock sender, due at `time`.
struct ClockEv {
  std::int64_t time = 0;
  std::uint8_t length = 1;
  std::uint8_t status = 0;
  std::uint8_t data1 = 0;
  std::uint8_t data2 = 0;
};

// Wakes the MIDI clock sender out of its sleep. The audio thread's side is
// wait-free: one atomic add and, only when the sender is parked with nothing
// queued, one futex wake, which takes no lock and never blocks.
class Wake {
 public:
  // Audio thread, after queuing a message: wakes the sender when parked.
  void post_rt() noexcept;
  // Control side, after sending a command: wakes any wait of the sender.
  void post() noexcept;

  // The sender: park (so that the audio thread's posts wake it), read the
  // sequence, look for work, then wait while the sequence still equals the
  // value read, at most `ns`; unpark after.
  void park() noexcept { parked_.store(true); }
  void unpark() noexcept { parked_.store(false); }
  std::uint32_t sequence() const noexcept { return seq_.load(); }
  void wait(std::uint32_t seen, std::uint64_t ns) const noexcept;

 private:
  std::atomic<std::uint32_t> seq_{0};
  std::atomic<bool> parked_{false};
};

struct ClockRtEnds {
  rt::Consumer<SyncEv> sync;
  rt::Producer<ClockEv> out;
};

class ClockShared {
 public:
  static constexpr std::size_t kSyncRing = 4096;
  static constexpr std::size_t kOutRing = 2048;

  ClockShared();
  // Each end is handed out once.
  std::optional<ClockRtEnds> take_rt();
  std::optional<rt::Producer<SyncEv>> take_sync_in();
  std::optional<rt::Consumer<ClockEv>> take_clock_out();

  std::atomic<double> tempo{0.0};  // measured external tempo, 0 when unknown
  std::atomic<std::uint32_t> lost{0};
  std::atomic<std::uint32_t> out_overflow{0};
  std::atomic<bool> send{false};
  std::atomic<bool> follow{false};
  std::atomic<bool> running{false};
  std::atomic<bool> locked{false};
  // The clock sender thread's counters.
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> late{0};
  std::atomic<std::uint64_t> max_late_ns{0};  // in the current window
  Wake sender_wake;

 private:
  std::mutex mu_;
  std::optional<ClockRtEnds> rt_ends_;
  std::optional<rt::Producer<SyncEv>> sync_in_;
  std::optional<rt::Consumer<ClockEv>> clock_out_;
};

// Follows clock pulse times with a least-squares line over the last pulses:
// its slope is the period, its value at the last pulse the phase. Stamps
// jitter by a cycle's scheduling and by the sender's whole frames; a line
// over seconds of pulses reads the tempo through that where a loop filter
// lets it wander. A pulse far from the line is an outlier, kept out of the
// line; a third in a row restarts.
struct SyncFollower {
  static constexpr std::size_t kFit = 192;  // pulses in the line: 8 beats

  double first = 0.0;
  double last = 0.0;
  double phase = 0.0;
  double next = 0.0;
  double period = 0.0;  // ns per pulse
  std::uint32_t count = 0;
  std::uint32_t misses = 0;
  std::uint32_t steps = 1;  // pulses the last one stood for: more after lost ones

  void pulse(double t);
  void restart(double t);

 private:
  void add(double number, double t);
  void fit();

  // The line's points: pulse numbers since the restart and their times
  // since `first`, oldest at `head` once the window is full.
  std::array<double, kFit> xs_{};
  std::array<double, kFit> ts_{};
  std::size_t points_ = 0;
  std::size_t head_ = 0;
  double number_ = 0.0;  // of the last pulse
  double slope_ = 0.0;
  double at_ = 0.0;  // the line's value at `number_`, since `first`
};

// The clock state of the real-time core.
struct ClockRt {
  void attach(ClockRtEnds ends, std::shared_ptr<ClockShared> shared);

  SyncFollower follower;
  double block_time = 0.0;
  double predicted = 0.0;
  bool have_time = false;
  double block_start = 0.0;
  double ns_per_frame = 0.0;
  std::uint64_t frames_in_block = 0;
  std::uint8_t state = 0;  // 0 idle, 1 armed, 2 running
  // A pulse came since the follower left idle: only then can the clock be
  // lost. A master that stopped its pulses while stopped is not late with
  // them when it continues, whatever time passed.
  bool heard = false;
  double start_tick = 0.0;
  std::uint64_t pulses_since_start = 0;
  double internal_ticks = 0.0;
  double tick_mark = 0.0;
  bool tempo_step = false;
  bool following = false;
  double own_tempo = 0.0;
  double written_tempo = 0.0;
  bool sending = false;
  // Added to the time of every message sent: on a frame clock, the clock
  // goes through the graph with the audio and is not delayed by the output
  // latency again, only by the period its port needs to take it.
  double out_shift = 0.0;
  double next_pulse = 0.0;
  double out_ticks = 0.0;
  // The loop wraps of the current sub-block, for the clock sent out: at
  // `frame`, with `elapsed` ticks played since play, the position became `to`.
  // Wraps on one frame count as one, so a sub-block holds one a frame at most.
  struct Wrap {
    std::size_t frame = 0;
    double elapsed = 0.0;
    double to = 0.0;
  };
  static constexpr std::size_t kWraps = 64;
  std::array<Wrap, kWraps> wraps{};
  std::size_t wrap_count = 0;
  std::shared_ptr<ClockShared> shared;
  std::optional<ClockRtEnds> ends;
};

}  // namespace engine::clock
