#pragma once
// Per-block work of an open audio input, on the device's callback thread:
// latency, input peaks, the monitor feed, and cutting the input into chunks
// for the take writer along the capture windows the audio thread sends.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "engine/core/record.h"
#include "engine/core/rt.h"

namespace engine::input {

// One piece of one take's audio, from one callback.
struct Chunk {
  static constexpr std::size_t kCapacity = 1024;

  std::uint32_t take = 0;
  std::uint16_t len = 0;  // valid samples
  bool end = false;       // this chunk closes the take
  // Silent samples that come before `samples`: a window that opened before
  // the block carries its lead-in as a count, so a long one fits one chunk.
  std::uint64_t zeros = 0;
  // The zeros stand in for input cycles the device skipped.
  bool gap = false;
  // ... or for the time the input was lost, until its stream came back.
  bool lost = false;
  // Of the zeros, those that stand in for audio dropped on its way to the
  // disk (a full ring or a full backlog).
  std::uint64_t dropped = 0;
  // The rate of the stream that captured it; 0: the take writer's own.
  std::uint32_t rate = 0;
  std::array<float, kCapacity> samples{};  // interleaved left, right when two channels are captured

  bool has_data() const { return len > 0 || zeros > 0; }
};

inline constexpr std::size_t kChunkRing = 512;

using ChunkProducer = rt::Producer<Chunk>;
using ChunkConsumer = rt::Consumer<Chunk>;

// The ring ends a capture state shares with the states of later streams of
// the same input; only the current callback ever locks them, and only with
// a try-lock.
using WindowEnd = rt::TryCell<rt::Consumer<record::CapWin>>;
using MonitorEnd = rt::TryCell<rt::Producer<float>>;

// Nanoseconds since the live-input epoch (engine::midi::now_ns by default).
using CaptureClock = std::function<std::uint64_t()>;

struct CapSetup {
  // Device channels, each below `stride`; with one captured channel the
  // left one feeds both sides.
  std::uint16_t left = 0;
  std::uint16_t right = 0;
  std::uint16_t channels = 2;  // captured channels: 1 or 2
  std::uint16_t stride = 2;    // device channels per interleaved frame, at least 1
  double period_ns = 1e9 / 48000.0;
  std::uint32_t rate = 0;  // the stream's, carried by its chunks; 0: the writer's own
  ChunkProducer chunks;
  std::shared_ptr<record::LiveShared> shared;
  std::shared_ptr<WindowEnd> windows;
  std::shared_ptr<MonitorEnd> monitor;
  std::shared_ptr<std::atomic<std::uint32_t>> latency_us;
  CaptureClock now;  // empty: the live-input clock
};

// 1e9 / max(rate, 1).
double frame_period_ns(std::uint32_t rate);

class CapState {
 public:
  static constexpr std::size_t kSlots = 8;
  static constexpr std::uint64_t kOpen = ~std::uint64_t{0};  // a window not yet stopped

  explicit CapState(CapSetup setup);

  // One block of interleaved samples (`count` of them) captured `latency_ns`
  // before now; `frame`, when the device has a frame clock, is that clock at
  // the block's first frame. Allocates nothing, blocks on nothing.
  void on_data(const float* samples, std::size_t count, std::uint64_t latency_ns,
               std::optional<std::uint32_t> frame = std::nullopt);

  // After the stream of `lost` went away: this state takes over its chunk
  // ring and its windows, and the take being recorded goes on in the first
  // block, after silence for the time no stream delivered. Call before
  // this state's stream starts, once `lost`'s callback can no longer run.
  // `same_clock`: the stream is known to run on the server that placed the
  // blocks before (only the source left), whose frames then count the
  // silence however far that server fell behind our clock.
  void continue_from(CapState& lost, bool same_clock = false);
  // While no stream delivers, on the thread that holds the state: windows
  // still arrive, and a take whose stop has passed `now_ns` is ended, with
  // silence up to its stop.
  void idle(std::uint64_t now_ns);

  // The device reported an xrun; any thread. For a few blocks after it, a
  // block that comes half a block or more late waits for the next one; when
  // that one is as late, the device skipped cycles before it, and a take
  // being recorded gets silence in their place.
  void note_xrun() { xrun_.store(true, std::memory_order_relaxed); }

 private:
  struct Slot {
    std::uint64_t start = 0;
    std::uint64_t end = kOpen;
    std::uint32_t take = 0;
    std::uint8_t state = 2;  // 0 armed, 1 recording, 2 empty
  };

  // False when the windows' ring was busy and nothing was read.
  bool read_windows();
  void append(std::uint32_t take, float sample);
  void push_filling(bool end);
  void follow(double t0, double block);
  // Cuts one block along the windows, after `skipped` frames of silence
  // when a take is recording (at most 10 s of them, unless they stand for
  // a lost input). While a take records, a block the song has not played
  // as far as yet waits until it has, or has said it stood still. `frame`:
  // the block's first frame on the device's frame clock, when it keeps one;
  // `counted`: the silence before it was counted on that clock.
  void cut(const float* left, const float* right, std::size_t stride, std::size_t frames, std::uint64_t t0,
           std::uint64_t skipped, bool lost = false, std::optional<std::uint32_t> frame = std::nullopt,
           bool counted = false);
  void cut_now(const float* left, const float* right, std::size_t stride, std::size_t frames, std::uint64_t t0,
               std::uint64_t skipped, bool lost, std::optional<std::uint32_t> frame, bool counted);
  // Keeps a block to cut later; false when there is no room for it.
  bool wait(const float* left, const float* right, std::size_t stride, std::size_t frames, std::uint64_t t0,
            std::uint64_t skipped, bool lost, std::optional<std::uint32_t> frame, bool counted);
  // Cuts the waiting blocks the song has played as far as, or all of them.
  void release(bool all);
  // Of `count` frames of silence of `take` a frame period apart from
  // `from` (nanoseconds), those in which the song stood still, which the
  // take leaves out. `frame`: the first one's on the device's frame clock,
  // matched against stretches counted on that clock. The silence of a
  // `lost` input stands for every frame the device served meanwhile: a
  // stretch counted on its clock leaves none of it out, unless the output
  // was being opened again then.
  std::uint64_t still_frames(std::uint32_t take, double from, std::uint64_t count,
                             std::optional<std::uint32_t> frame = std::nullopt, bool lost = false) const;
  // Whether the song stood still at time `t`, or at `frame` of the device's
  // clock for a stretch counted there.
  bool still_at(std::uint32_t take, double t, std::optional<std::uint32_t> frame) const;
  void forget_stills(std::uint32_t take);
  // Places a block by the device's frame clock: silence where frames were
  // skipped, and frames already taken are not taken twice.
  void place_by_frame(const float* left, const float* right, std::size_t stride, std::size_t frames,
                      std::uint64_t t0, std::uint32_t frame);
  // The frames of silence that stand for the time from the end of the last
  // block to `t0`.
  std::uint64_t frames_since_last(std::uint64_t t0) const;
  // Whether a frame clock that moved `served` frames while `by_time` frames
  // of time passed is the clock that placed the blocks before.
  bool same_clock(std::uint32_t served, std::uint64_t by_time) const;

  CapSetup s_;
  std::array<Slot, kSlots> slots_{};
  Chunk filling_{};
  std::atomic<bool> xrun_{false};
  int xrun_blocks_ = 0;    // blocks left in which a late block may follow skipped cycles
  bool timed_ = false;     // expected_ holds a time
  double expected_ = 0.0;  // capture time of the next block's first frame, had no cycle been skipped
  // A late block waiting for the next one: its two source channels, frame
  // count, lateness and length in nanoseconds.
  std::vector<float> held_;
  std::size_t held_frames_ = 0;
  double held_late_ = 0.0;
  double held_block_ = 0.0;
  bool framed_ = false;           // next_frame_ holds a frame
  std::uint32_t next_frame_ = 0;  // the device's frame clock at the next block's first frame
  bool ended_any_ = false;        // last_end_ holds a time
  std::uint64_t last_end_ = 0;    // capture time just after the last block's last frame
  bool resumed_ = false;          // the next block follows a lost stream
  bool same_clock_ = false;       // and runs on the clock of the blocks before
  // Samples of take carry_take_ that a full ring dropped: silence in the
  // take's next chunk stands in for them.
  std::uint64_t carry_ = 0;
  std::uint32_t carry_take_ = 0;
  // Stretches in which the song stood still under a take: its audio leaves
  // them out. On the device's frame clock they are the frames the song did
  // not play, and a cycle the server skipped is one the input missed too:
  // only the silence for it goes, never what the input delivered around it.
  struct Still {
    std::uint32_t take = 0;
    std::uint64_t from = 0;
    std::uint64_t until = 0;
    std::uint32_t frame = 0;   // on the device's frame clock,
    std::uint32_t frames = 0;  // where it was counted there
    bool delivered = false;    // counted while the output was opened again
  };
  static constexpr std::size_t kStills = 16;
  std::array<Still, kStills> stills_{};
  std::size_t still_count_ = 0;
  // Blocks that wait for the song to play as far (a ring of kWaitBlocks),
  // their samples in turn in wait_ (left, right), from wait_from_ to
  // wait_to_.
  struct Waiting {
    std::size_t at = 0;
    std::size_t frames = 0;
    std::uint64_t t0 = 0;
    std::uint64_t skipped = 0;
    bool lost = false;
    std::optional<std::uint32_t> frame;
    bool counted = false;
  };
  static constexpr std::size_t kWaitBlocks = 1024;
  static constexpr std::size_t kWaitFrames = 131072;
  std::vector<Waiting> waiting_;
  std::size_t wait_first_ = 0;
  std::size_t wait_count_ = 0;
  std::vector<float> wait_;
  std::size_t wait_to_ = 0;
  std::uint64_t played_ = 0;  // when the song's last rendered frame is heard, as this block began
};

}  // namespace engine::input
