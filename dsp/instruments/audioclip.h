#pragma once
// The audio-clip player ("zelvo.audioclip"): one sample per note from the
// note's start offset, forwards or reversed, at its natural speed. The five
// "Stretch" parameters are only stored; the compiler reads them to install
// a time-stretched variant as the sample.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "dsp/blocks/sinc.h"
#include "dsp/instruments/voice.h"
#include "dsp/sample_data.h"

namespace dsp::instruments::audioclip {

inline constexpr std::size_t kParams = 7;

std::vector<ParamSpec> param_specs();

// The gain ramp of the notes with one tag over the current block.
struct TagGain {
  std::uint32_t tag = 0;  // 0: a free entry
  float from = 1.0f;
  float to = 1.0f;
  bool set_now = false;  // given in this block: its notes may not have started yet
};

struct ClipShared {
  blocks::sinc::SincTable table;
  std::shared_ptr<const SampleData> sample;
  // Clips with timing of their own (a tempo-followed clip under tempo
  // changes) play their own stretched copy: note meta `sample` k is the k-th.
  std::vector<std::shared_ptr<const SampleData>> clip_samples;
  bool reverse = false;
  // Clips that sound together on one channel each keep their own fades and
  // gain: the core scales each clip's notes by its tag. Room for a tag per
  // voice and one per note a block may start.
  std::vector<TagGain> tag_gains;
  std::size_t block_frames = 1;  // frames of the current process block
  std::size_t chunk_base = 0;    // its frame where the current chunk starts

  const SampleData* sample_of(std::uint32_t k) const {
    if (k == 0) return sample.get();
    return k <= clip_samples.size() ? clip_samples[k - 1].get() : nullptr;
  }

  const TagGain* tag_gain(std::uint32_t tag) const {
    if (tag == 0) return nullptr;
    for (const TagGain& t : tag_gains)
      if (t.tag == tag) return &t;
    return nullptr;
  }
};

class ClipVoice {
 public:
  explicit ClipVoice(float sample_rate) : sample_rate(sample_rate) {}

  void start(const ClipShared& c, const NoteStart& s);
  void render(const ClipShared& c, std::span<float> left, std::span<float> right);
  // A released note fades out over 4 ms.
  void release(const ClipShared& c);
  // The manager's quick fade: 2 ms.
  void fade();
  void kill() {
    active = false;
    fade_active = false;
    fading = false;
  }
  // Clips play at their natural speed.
  void glide_to(float, float) {}

  const SampleData* sample = nullptr;  // the note's own; held by ClipShared
  double pos = 0.0;
  double dir = 1.0;
  double rate = 1.0;
  float vel_gain = 1.0f;
  float pan_left = 1.0f, pan_right = 1.0f;
  float fade_gain = 1.0f, fade_step = 0.0f;
  float attack_ramp = 1.0f, ramp_step = 1.0f;
  float sample_rate = 48000.0f;
  std::uint32_t tag = 0;       // the note's gain tag
  std::size_t block_pos = 0;   // where in the chunk this render call starts
  bool active = false;
  bool fade_active = false;
  bool fading = false;
};

class AudioClip : public VoiceInstrument<AudioClip, ClipVoice, kParams, false> {
 public:
  AudioClip(std::size_t max_block, float sample_rate);

  void prepare(std::size_t max_block, float sample_rate) override;
  void set_sample(std::shared_ptr<const SampleData> sample) override;
  void set_clip_samples(std::vector<std::shared_ptr<const SampleData>> samples) override;
  bool take_state(Instrument& old) override;
  void set_voice_mode(bool, float) override {}
  void set_clip_room(std::size_t clips) override;
  void update();
  void note_gain(std::uint32_t tag, float from, float to) override;
  void begin_block(const ProcessCtx& ctx, std::size_t n);
  void after_chunk(std::size_t chunk) { shared_.chunk_base += chunk; }
  void end_block();
  const ClipShared& shared() const { return shared_; }

 private:
  ClipShared shared_;
};

std::unique_ptr<Instrument> make(std::size_t max_block, float sample_rate);

}  // namespace dsp::instruments::audioclip
