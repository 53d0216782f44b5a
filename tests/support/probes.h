#pragma once
// Probe devices for tests of the real-time core: they record every call they
// get, make signals that are easy to find again, and can be told to report a
// latency, a gain reduction, to emit NaN or to throw. Everything they record
// goes into lists reserved at construction, so they allocate nothing while
// the core drives them.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "dsp/device.h"

namespace probe {

// Where and when a probe was destroyed, readable after it is gone.
struct Life {
  std::atomic<bool> destroyed{false};
  std::thread::id destroyed_on;
};

struct Call {
  enum Kind : std::uint8_t { Prepare, SetParam, VoiceMode, NoteOn, NoteOff, Choke, AllOff, Process, Reset };
  Kind kind = Process;
  std::uint64_t block = 0;   // process calls before this one
  std::size_t offset = 0;    // frame within the block (notes, chokes); frames for Process
  std::uint8_t key = 0;
  float pitch = 0.0f;
  float velocity = 0.0f;
  dsp::NoteMeta meta{};
  std::uint64_t index = 0;   // SetParam
  float value = 0.0f;        // SetParam, VoiceMode glide
};

struct InstrumentOptions {
  double sine_hz = 0.0;       // 0: one impulse of `amplitude` per note-on, else a sine until the note-off
  float amplitude = 1.0f;
  float dc = 0.0f;            // added to every frame it renders
  std::size_t latency = 0;    // output delayed by, and reported as, this many frames
  std::optional<bool> active{}; // forced is_active answer; unset: true while sounding
  bool throw_in_process = false;
  std::size_t capacity = 4096;  // calls recorded; later ones are counted only
  std::function<void(std::size_t frames)> on_process{};  // runs first in every process call
  double ring = 0.0;  // seconds a note rings on after its note-off, as ring_seconds tells the core
};

class Instrument final : public dsp::Instrument {
 public:
  explicit Instrument(InstrumentOptions o = {});
  ~Instrument() override;

  void prepare(std::size_t max_block, float sample_rate) override;
  void set_param(std::size_t index, float value) override;
  void set_voice_mode(bool mono, float glide_ms) override;
  void note_on(std::size_t offset, std::uint8_t note, const dsp::NoteMeta& meta, float pitch,
               float velocity) override;
  void note_off(std::size_t offset, std::uint8_t note) override;
  void choke(std::size_t offset) override;
  void all_off() override;
  void process(const dsp::ProcessCtx& ctx, dsp::StereoIo out) override;
  float activity() const override { return 0.0f; }
  bool is_active() const override;
  std::size_t latency() const override { return opt_.latency; }
  double ring_seconds(float) override { return opt_.ring; }

  InstrumentOptions& options() { return opt_; }
  const std::vector<Call>& calls() const { return calls_; }
  std::size_t dropped_calls() const { return dropped_; }
  std::shared_ptr<Life> life() const { return life_; }
  std::vector<Call> calls_of(Call::Kind kind) const;

 private:
  void record(const Call& c);

  InstrumentOptions opt_;
  std::vector<Call> calls_;
  std::size_t dropped_ = 0;
  std::shared_ptr<Life> life_ = std::make_shared<Life>();
  std::uint64_t blocks_ = 0;
  float sample_rate_ = 48000.0f;
  // Pending starts and stops within the next block, as frame offsets.
  std::vector<std::int64_t> starts_;
  std::vector<std::int64_t> stops_;
  bool sounding_ = false;
  double phase_ = 0.0;
  std::vector<float> delay_l_, delay_r_;
  std::size_t delay_pos_ = 0;
  std::size_t tail_ = 0;  // frames of delayed output still to come
};

struct EffectOptions {
  std::size_t latency = 0;            // delays its audio by, and reports, this many frames
  std::optional<float> gain_reduction{};  // reported by meter()
  bool emit_nan = false;              // writes NaN into its output
  float gain = 1.0f;
  std::size_t tail = 0;               // after loud input, keeps writing a faint tail this long
  std::size_t capacity = 4096;
};

class Effect final : public dsp::Effect {
 public:
  explicit Effect(EffectOptions o = {});
  ~Effect() override;

  void prepare(float sample_rate) override;
  void set_param(std::size_t index, float value) override;
  void process(const dsp::ProcessCtx& ctx, dsp::StereoIo io, const dsp::StereoIn* sidechain) override;
  std::size_t latency() const override { return opt_.latency; }
  void reset() override;
  std::optional<float> meter() const override { return opt_.gain_reduction; }

  EffectOptions& options() { return opt_; }
  const std::vector<Call>& calls() const { return calls_; }
  std::vector<Call> calls_of(Call::Kind kind) const;
  std::shared_ptr<Life> life() const { return life_; }
  std::size_t processed_frames() const { return processed_; }
  // The first sidechain frame of each process call (0 without a sidechain).
  const std::vector<float>& sidechain_seen() const { return side_; }

 private:
  void record(const Call& c);

  EffectOptions opt_;
  std::vector<Call> calls_;
  std::vector<float> side_;
  std::shared_ptr<Life> life_ = std::make_shared<Life>();
  std::vector<float> delay_l_, delay_r_;
  std::size_t delay_pos_ = 0;
  std::size_t tail_left_ = 0;
  std::size_t processed_ = 0;
  std::uint64_t blocks_ = 0;
};

}  // namespace probe
