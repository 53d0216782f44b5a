#pragma once
// The block of memory a hosted instance shares with the plug-in host: its
// layout, its names, and the engine's wait for a finished audio block. Named
// shared memory and named events exist only on Windows; here creating a
// channel always fails, and only tests build an in-process block.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace pluginclient::shm {

// Byte offsets into the block; every number is little-endian.
namespace off {
inline constexpr std::size_t request = 8;         // u32, engine: last block published
inline constexpr std::size_t done = 12;           // u32, host: last block finished
inline constexpr std::size_t host_waiting = 16;   // u32, host: sleeps on the request event
inline constexpr std::size_t engine_waiting = 20; // u32, engine: sleeps on the done event
inline constexpr std::size_t latency = 24;        // u32, host: frames
inline constexpr std::size_t status = 28;         // u32, both: see Status
inline constexpr std::size_t close = 32;          // u32, engine: 1 once the instance is dropped
inline constexpr std::size_t frames = 40;         // u32, at most kMaxFrames
inline constexpr std::size_t flags = 44;          // u32, bit 0 playing, bit 1 reset
inline constexpr std::size_t sample_rate = 48;    // f64
inline constexpr std::size_t bpm = 56;            // f64
inline constexpr std::size_t beat = 64;           // f64, song position
inline constexpr std::size_t event_count = 72;    // u32, at most kMaxEvents
inline constexpr std::size_t events = 80;         // kMaxEvents x Ev
inline constexpr std::size_t in_left = 32848;     // kMaxFrames x f32
inline constexpr std::size_t in_right = 36944;
inline constexpr std::size_t out_left = 41040;
inline constexpr std::size_t out_right = 45136;
}  // namespace off

inline constexpr std::size_t kMaxFrames = 1024;
inline constexpr std::size_t kMaxEvents = 1024;
inline constexpr std::size_t kBlockBytes = 49232;

inline constexpr std::uint32_t kFlagPlaying = 1;
inline constexpr std::uint32_t kFlagReset = 2;

// Values of the status word.
enum Status : std::uint32_t { Loading = 0, Ok = 1, Paused = 2, Crashed = 3, Failed = 4 };

// One queued event of a block.
struct Ev {
  std::uint32_t kind = 0;
  std::uint32_t frame = 0;  // offset inside the block
  std::uint32_t note = 0;
  std::uint32_t param = 0;  // host parameter number
  double value = 0.0;
  double value2 = 0.0;
};
static_assert(sizeof(Ev) == 32);
static_assert(off::events + kMaxEvents * sizeof(Ev) == off::in_left);
static_assert(off::out_right + kMaxFrames * sizeof(float) == kBlockBytes);

enum EvKind : std::uint32_t { NoteOn = 1, NoteOff = 2, Param = 3, Choke = 4, AllNotesOff = 5 };

struct Names {
  std::string memory;  // "Local\{base}"
  std::string req;     // "Local\{base}-req"
  std::string done;    // "Local\{base}-done"
};
Names names(std::string_view base);

// The mapped block of one instance.
class Channel {
 public:
  // Always fails here: "plugin hosting is only available on Windows".
  static dsp::Result<Channel> create(std::string_view base);
  // A zeroed in-process block whose sleeping wait is a futex on the done
  // word. For tests, which play the host.
  static Channel in_process();

  Channel(Channel&&) noexcept = default;
  Channel& operator=(Channel&&) noexcept = default;

  std::byte* base() const { return block_.get(); }
  std::atomic_ref<std::uint32_t> word(std::size_t offset) const {
    return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(base() + offset));
  }
  Ev* events() const { return reinterpret_cast<Ev*>(base() + off::events); }
  float* samples(std::size_t offset) const { return reinterpret_cast<float*>(base() + offset); }
  void set_f64(std::size_t offset, double v) const { *reinterpret_cast<double*>(base() + offset) = v; }
  double f64(std::size_t offset) const { return *reinterpret_cast<const double*>(base() + offset); }

  // Waits until the done counter equals `seq`: spins for at most 0.4 ms (or
  // the time-out when shorter), then sleeps with the engine-waiting word set.
  // True when it got there within the time-out.
  bool wait_done(std::uint32_t seq, std::chrono::nanoseconds timeout) const;

 private:
  struct Free {
    void operator()(std::byte* p) const;
  };
  explicit Channel(std::unique_ptr<std::byte[], Free> block) : block_(std::move(block)) {}
  std::unique_ptr<std::byte[], Free> block_;
};

}  // namespace pluginclient::shm
