#pragma once
// The live-input ring set between the input threads, the control side and
// the real-time core, and the state they share.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "engine/core/midi.h"
#include "engine/core/rt.h"

namespace engine::record {

// Flags the live controller sets and counters the real-time side publishes.
// Peaks hold the bits of a non-negative float.
struct LiveShared {
  std::atomic<std::uint32_t> input_peak_l{0};
  std::atomic<std::uint32_t> input_peak_r{0};
  std::atomic<std::uint32_t> target_slot{0xFFFFFFFFu};  // channel playing live MIDI; all ones: none
  std::atomic<std::uint32_t> count_in_bars{0};
  std::atomic<std::uint32_t> midi_received{0};
  std::atomic<std::uint32_t> count_in{0};  // count-in beats left
  std::atomic<std::uint32_t> monitor_peak{0};
  std::atomic<std::uint32_t> lost{0};
  std::atomic<bool> armed{false};
  std::atomic<bool> rec_midi{true};
  std::atomic<bool> rec_audio{false};
  std::atomic<bool> monitoring{false};
  std::atomic<std::uint8_t> state{0};  // 0 idle, 1 counting in, 2 recording
  std::atomic<bool> input_open{false};
  // When the song's last rendered frame is heard, in nanoseconds since the
  // MIDI epoch; 0 before the first block. A take's audio captured later
  // waits until the song has played that far, or says it did not.
  std::atomic<std::uint64_t> played_to{0};
};

// A take boundary, a recorded note or a loop pass, from the core to the
// live controller.
struct RecMsg {
  enum Kind : std::uint8_t { TakeStart = 0, Note = 1, LoopPass = 2, TakeEnd = 3, Locate = 4 };
  Kind kind = TakeStart;
  bool song = false;   // take start
  bool midi = false;   // take start
  bool audio = false;  // take start
  std::uint8_t key = 0;
  std::uint32_t take = 0;
  std::uint32_t channel = 0xFFFFFFFFu;
  std::uint32_t pattern = 0xFFFFFFFFu;
  float velocity = 0.0f;
  std::uint32_t pass = 0;
  double start = 0.0;   // ticks: take start, note start, where a locate went
  double length = 0.0;  // note length in ticks
  double time = 0.0;    // seconds since the take start: loop pass, take end
  double loop_start = 0.0;
  double loop_end = 0.0;
  // Ticks: where the transport left the pass that a locate or the take end
  // closes; not a number when unknown.
  double left_at = std::numeric_limits<double>::quiet_NaN();
};

// Where a take's audio starts or ends at the output, in nanoseconds since
// the MIDI epoch; or a stretch from `time` to `until` in which the song did
// not play under the take (its output was held up or rebuilt): the silence
// that stands in for input missed in it is left out of the take's audio.
struct CapWin {
  std::uint32_t kind = 0;  // 0 start, 1 stop, 2 the song stood still
  std::uint32_t take = 0;
  std::uint64_t time = 0;
  std::uint64_t until = 0;
  // The same stretch on the device's frame clock, where it keeps one: the
  // cycles the server skipped; `frames` 0 when it was timed by our clock.
  std::uint32_t frame = 0;
  std::uint32_t frames = 0;
  // Such a stretch counted while the output was opened again: it goes from
  // the silence of an input lost meanwhile too (the input was reopened with
  // it), where other stretches on the clock leave that silence whole.
  bool delivered = false;
};

// A live MIDI event placed in the current block.
struct Pending {
  std::uint32_t word = 0;
  std::uint32_t offset = 0;
  std::uint32_t arrival = 0;  // keeps events of one offset in arrival order
};

struct LiveRtEnds {
  std::shared_ptr<LiveShared> shared;
  std::optional<rt::Consumer<midi::LiveEv>> midi;
  std::optional<rt::Producer<RecMsg>> records;
  std::optional<rt::Producer<CapWin>> windows;
  std::optional<rt::Consumer<float>> monitor;
};

// Control ends, held by the live-input controller.
struct LiveCtlEnds {
  channel::Receiver<midi::CcEv> cc;
  std::shared_ptr<LiveShared> shared;
  std::shared_ptr<midi::MidiSink> sink;
  std::optional<rt::Consumer<RecMsg>> records;
  std::optional<rt::Consumer<CapWin>> windows;
  std::optional<rt::Producer<float>> monitor;
};

// The audio thread's side of live input, owned by the core.
struct LiveRt {
  static constexpr std::size_t kMaxPending = 1024;

  LiveRt() {
    pending.reserve(kMaxPending);
    early.reserve(kMaxPending);
    carried.reserve(kMaxPending);
  }

  // Replaces the shared block and every ring end.
  void attach(LiveRtEnds ends);
  // Places the live MIDI that arrived during the last block into this one,
  // keeping its spacing. An event stamped within the block now starting
  // arrived during it: it waits for the next block.
  void begin_block(std::uint64_t now, std::size_t frames, float rate);
  bool attached() const { return shared && records.has_value(); }

  std::vector<Pending> pending;
  // Events that wait for the next block, and (while a block begins) those
  // that waited for this one.
  std::vector<midi::LiveEv> early;
  std::vector<midi::LiveEv> carried;
  std::size_t cursor = 0;  // next pending event to render
  std::size_t done = 0;    // frames of the block rendered so far
  std::shared_ptr<LiveShared> shared;
  std::optional<rt::Consumer<midi::LiveEv>> midi;
  std::optional<rt::Producer<RecMsg>> records;
  std::optional<rt::Producer<CapWin>> windows;
  std::optional<rt::Consumer<float>> monitor;
  std::uint64_t block_start = 0;
  std::uint64_t window_start = 0;
  std::size_t frames = 0;
  bool started = false;
};

struct LiveChannels {
  LiveRtEnds rt;
  LiveCtlEnds ctl;
};

inline constexpr std::size_t kLiveMidiRing = 4096;
inline constexpr std::size_t kRecordRing = 16384;
inline constexpr std::size_t kWindowRing = 64;
inline constexpr std::size_t kMonitorRing = 32768;

LiveChannels live_channels(std::shared_ptr<LiveShared> shared);

}  // namespace engine::record
