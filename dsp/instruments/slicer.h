#pragma once
// The loop slicer ("zelvo.slicer"): one sample cut into slices; key First
// key plays slice 0, the next key slice 1 and so on, each forward or
// backward at its own pitch and gain, through an envelope, an optional end
// fade and a per-voice filter. One-shot or gate; "Cut previous" chokes the
// sounding slices when a new one starts.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "dsp/blocks/env.h"
#include "dsp/blocks/sinc.h"
#include "dsp/instruments/note_filter.h"
#include "dsp/instruments/voice.h"
#include "dsp/sample_data.h"

namespace dsp::instruments::slicer {

inline constexpr std::size_t kParams = 12;

std::vector<ParamSpec> param_specs();

struct Slice {
  double start = 0.0;  // seconds from the sample's beginning
  float pitch = 0.0f;  // semitones added to the note's pitch
  bool reverse = false;
  float gain = 1.0f;

  bool operator==(const Slice&) const = default;
};

// Slices sorted by start (IEEE total order, equal starts in given order);
// immutable and shared between the compiler and the instrument.
struct SliceSet {
  std::vector<Slice> slices;

  explicit SliceSet(std::vector<Slice> given);
};

struct SlicerShared {
  std::shared_ptr<const SampleData> sample;
  std::shared_ptr<const SliceSet> slices;
  blocks::sinc::SincTable sinc;
  std::uint8_t first_key = 60;
  bool gate = false, play_to_end = false, reverse_all = false, cut = true;
  std::size_t filter_type = 0;
  blocks::env::AhdsrParams env{0.5f, 0.0f, 1000.0f, 1.0f, 30.0f};
  float fade_ms = 3.0f;
  float cutoff = 20000.0f;
  float reso = 0.0f;
};

class SlicerVoice {
 public:
  explicit SlicerVoice(float sample_rate);

  void start(const SlicerShared& sh, const NoteStart& s);
  void render(const SlicerShared& sh, std::span<float> left, std::span<float> right);
  void release(const SlicerShared& sh);
  void fade() { fading = true; }
  void kill();
  // Slices play at the pitch they start with.
  void glide_to(float, float) {}

  blocks::env::Ahdsr env;
  float sample_rate = 48000.0f;
  double position = 0.0, direction = 1.0, start_frame = 0.0, end_frame = 0.0, step = 1.0;
  float amplitude = 0.0f, pan_left = 1.0f, pan_right = 1.0f;
  NoteFilter filter;
  float fade_in = 1.0f, fade_in_step = 0.0f;
  float fade_out = 1.0f, fade_out_step = 0.0f;
  bool active = false;
  bool fading = false;
};

class Slicer : public VoiceInstrument<Slicer, SlicerVoice, kParams> {
 public:
  Slicer(std::size_t max_block, float sample_rate);

  void prepare(std::size_t max_block, float sample_rate) override;
  void set_sample(std::shared_ptr<const SampleData> sample) override;
  void set_slices(std::shared_ptr<const SliceSet> slices) override;
  void set_voice_mode(bool, float) override {}
  void note_on(std::size_t offset, std::uint8_t note, const NoteMeta& meta, float pitch, float velocity) override;
  double ring_seconds(float pitch) override;
  double key_ring_seconds(std::uint8_t note, float pitch) override;
  // With "Cut previous" on, every note silences the slices before it.
  bool cuts(std::uint8_t, float, std::uint8_t, float) override { return cuts_itself(); }
  bool cuts_itself() override;
  void update();
  const SlicerShared& shared() const { return shared_; }

 private:
  static std::vector<SlicerVoice> make_voices(float sample_rate);
  SlicerShared shared_;
};

std::unique_ptr<Instrument> make(std::size_t max_block, float sample_rate);

}  // namespace dsp::instruments::slicer
