#pragma once
// The real-time core and what it shares with the control side: the shared
// state it publishes through atomics, the command and garbage ring elements,
// and file previews.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "engine/clock.h"
#include "engine/record.h"
#include "engine/rt.h"

namespace dsp {
struct SampleData;
}
namespace engine::program {
struct Batch;
struct Program;
}  // namespace engine::program

namespace engine::core {

// State shared with the audio thread; written there through atomics and read
// by the control loop, the device side and telemetry.
struct Shared {
  static std::shared_ptr<Shared> create();

  std::atomic<std::uint64_t> applied_version{0};    // release-stored after a batch is installed
  std::atomic<std::uint32_t> xruns{0};              // never reset
  std::atomic<std::uint32_t> retire_overflow{0};    // objects leaked on a full Garbage ring
  std::atomic<std::uint8_t> plugin_crashed{0};      // set while a hosted device crashed the audio thread
  std::atomic<std::uint32_t> device_sample_rate{48000};
  std::atomic<std::uint64_t> callbacks{0};          // +1 per rendered block or period
  std::atomic<float> cpu_load{0.0f};
  std::atomic<std::uint32_t> callback_frames{0};
  std::atomic<std::uint32_t> output_latency_us{0};

  std::shared_ptr<clock::ClockShared> clock = std::make_shared<clock::ClockShared>();
  std::shared_ptr<std::atomic<std::uint32_t>> live_input = std::make_shared<std::atomic<std::uint32_t>>(0);
};

// A file preview played on top of the output.
struct Preview {
  std::shared_ptr<const dsp::SampleData> sample;
  double position = 0.0;  // in source frames
  float gain = 1.0f;
};

// One command for the audio thread: a kind byte, a byte argument, a 32-bit
// argument and a 64-bit payload. Kinds 0 and 9 own a boxed object in the
// payload; the audio thread takes it out, so a command it consumed owns
// nothing when dropped.
class Cmd {
 public:
  enum Kind : std::uint8_t {
    Install = 0,
    Play = 1,
    Stop = 2,
    Pause = 3,
    Toggle = 4,
    Locate = 5,
    NoteOn = 6,
    NoteOff = 7,
    AllNotesOff = 8,
    SetPreview = 9,
    Launcher = 10,
  };

  Cmd() = default;
  Cmd(Cmd&& o) noexcept { *this = std::move(o); }
  Cmd& operator=(Cmd&& o) noexcept;
  ~Cmd() { release(); }

  static Cmd install(std::unique_ptr<program::Batch> batch);
  static Cmd simple(Kind k);
  static Cmd locate(double tick);
  static Cmd note_on(std::uint8_t key, std::uint32_t slot, float velocity);
  static Cmd note_off(std::uint8_t key, std::uint32_t slot);
  static Cmd preview(std::unique_ptr<Preview> p);  // null stops the preview
  static Cmd launcher(std::uint64_t word);

  Kind kind() const { return static_cast<Kind>(kind_); }
  std::uint8_t arg8() const { return arg8_; }
  std::uint32_t arg32() const { return arg32_; }
  std::uint64_t payload() const { return payload_; }
  double tick() const;
  float velocity() const;
  std::unique_ptr<program::Batch> take_batch();
  std::unique_ptr<Preview> take_preview();

 private:
  void release();
  std::uint8_t kind_ = Stop;
  std::uint8_t arg8_ = 0;
  std::uint32_t arg32_ = 0;
  std::uint64_t payload_ = 0;
};

// An object the audio thread replaced, on its way back to be freed on the
// control thread. Dropping it frees the object.
struct Garbage {
  enum Kind : std::uint8_t { Program = 0, Batch = 1, Instrument = 2, Effect = 3, PreviewBox = 4 };
  Kind kind = Program;
  std::unique_ptr<void, void (*)(void*)> object{nullptr, [](void*) {}};

  template <class T>
  static Garbage of(Kind k, std::unique_ptr<T> p) {
    Garbage g;
    g.kind = k;
    g.object = std::unique_ptr<void, void (*)(void*)>(p.release(), [](void* q) { delete static_cast<T*>(q); });
    return g;
  }
};

// The audio-thread side of the engine. It installs what the control thread
// sends, renders blocks and hands every replaced object back. It never
// allocates, frees, locks or formats text while rendering.
class Core {
 public:
  static constexpr std::size_t kMaxCommandsPerBlock = 512;
  static constexpr std::size_t kSubBlock = 32;

  Core(std::shared_ptr<Shared> shared, rt::Consumer<Cmd> cmds, rt::Producer<Garbage> garbage,
       rt::Producer<float> scope, float sample_rate);
  ~Core();
  Core(Core&&) noexcept;
  Core& operator=(Core&&) = delete;

  // Renders `frames` frames into two planar buffers.
  void process_stereo(float* left, float* right, std::size_t frames);
  // Renders into an interleaved buffer of `samples` values; the stereo output
  // goes to the first two channels.
  void process_interleaved(float* buffer, std::size_t samples, std::size_t channels);

  void set_sample_rate(float rate) { sample_rate_ = rate; }
  float sample_rate() const { return sample_rate_; }
  bool crashed() const { return crashed_; }
  void set_crashed(bool c) { crashed_ = c; }
  const std::shared_ptr<Shared>& shared() const { return shared_; }

  bool playing() const { return playing_; }
  double position_ticks() const { return tick_; }

  record::LiveRt live;
  clock::ClockRt clock;

 private:
  void drain_commands();
  void retire(Garbage g);
  void render(float* left, float* right, std::size_t frames);

  std::shared_ptr<Shared> shared_;
  rt::Consumer<Cmd> cmds_;
  rt::Producer<Garbage> garbage_;
  rt::Producer<float> scope_;
  float sample_rate_;
  bool crashed_ = false;
  bool playing_ = false;
  double tick_ = 0.0;
  std::unique_ptr<program::Program> program_;
  std::unique_ptr<Preview> preview_;
};

}  // namespace engine::core
