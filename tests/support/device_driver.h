#pragma once
// Drives a stock device offline the way the real-time core does: sub-blocks
// of at most 32 frames, one dsp::ProcessCtx per sub-block, note events at
// their exact frame offsets, latency() and meter() polled after every
// sub-block. Shared by the device harness, the WAV runner and the benches.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dsp/device.h"

namespace devdrive {

inline constexpr std::size_t kSubBlock = 32;

// One stock device, instrument or effect, created through the catalogue.
class Device {
 public:
  // None when the catalogue builds no device for the id.
  static std::optional<Device> create(std::string_view id, float sample_rate, std::size_t max_block = kSubBlock);
  Device(std::unique_ptr<dsp::Effect> fx, dsp::PluginDescriptor desc);
  Device(std::unique_ptr<dsp::Instrument> inst, dsp::PluginDescriptor desc);

  bool is_instrument() const { return inst_ != nullptr; }
  dsp::Effect* effect() const { return fx_.get(); }
  dsp::Instrument* instrument() const { return inst_.get(); }
  const dsp::PluginDescriptor& descriptor() const { return desc_; }

  void prepare(float sample_rate, std::size_t max_block = kSubBlock);
  void set_param(std::size_t index, float value);
  // Sets a parameter by its id; false when the descriptor has no such id.
  bool set(std::string_view param_id, float value);
  std::size_t latency() const;
  std::optional<float> meter() const;
  // reset() for an effect, all_off() for an instrument.
  void reset();
  void process(const dsp::ProcessCtx& ctx, dsp::StereoIo io, const dsp::StereoIn* sidechain);

 private:
  std::unique_ptr<dsp::Effect> fx_;
  std::unique_ptr<dsp::Instrument> inst_;
  dsp::PluginDescriptor desc_;
};

struct NoteEvent {
  std::size_t frame = 0;  // absolute frame of the run
  bool on = true;
  std::uint8_t note = 60;
  float velocity = 0.8f;
  float pitch = 60.0f;  // fractional MIDI note
  dsp::NoteMeta meta;
};

struct Transport {
  double bpm = 120.0;
  double bar_beats = 4.0;
  double start_beat = 0.0;
  bool playing = false;
  float sample_rate = 48000.0f;  // what ProcessCtx carries
};

// Polled after every sub-block: the latency and meter readings.
struct Poll {
  std::size_t max_latency = 0;
  float max_meter = 0.0f;
};

// Runs `left`/`right` in place through the device from frame 0, in sub-blocks
// of at most `block` frames. An instrument adds into the buffers. The song
// position advances with the frames while playing. `sidechain` (when given)
// is sliced alongside. `on_block`, when set, runs after every sub-block with
// its first frame and length.
struct RunOptions {
  Transport transport;
  std::size_t block = kSubBlock;
  const dsp::StereoIn* sidechain = nullptr;
  std::span<const NoteEvent> notes;
  std::function<void(std::size_t first, std::size_t frames)> on_block;
};
Poll run(Device& dev, std::span<float> left, std::span<float> right, const RunOptions& opts);

// The frames of sub-block starting at `first`.
dsp::ProcessCtx context_at(const Transport& t, std::size_t first, std::size_t frames);

// Delivers the note events of [first, first + frames) at their offsets.
void deliver_notes(Device& dev, std::span<const NoteEvent> notes, std::size_t first, std::size_t frames);

}  // namespace devdrive
