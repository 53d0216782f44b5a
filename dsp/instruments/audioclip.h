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

struct ClipShared {
  blocks::sinc::SincTable table;
  std::shared_ptr<const SampleData> sample;
  bool reverse = false;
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

  double pos = 0.0;
  double dir = 1.0;
  double rate = 1.0;
  float vel_gain = 1.0f;
  float pan_left = 1.0f, pan_right = 1.0f;
  float fade_gain = 1.0f, fade_step = 0.0f;
  float attack_ramp = 1.0f, ramp_step = 1.0f;
  float sample_rate = 48000.0f;
  bool active = false;
  bool fade_active = false;
  bool fading = false;
};

class AudioClip : public VoiceInstrument<AudioClip, ClipVoice, kParams, false> {
 public:
  AudioClip(std::size_t max_block, float sample_rate);

  void prepare(std::size_t max_block, float sample_rate) override;
  void set_sample(std::shared_ptr<const SampleData> sample) override;
  void set_voice_mode(bool, float) override {}
  void update();
  const ClipShared& shared() const { return shared_; }

 private:
  ClipShared shared_;
};

std::unique_ptr<Instrument> make(std::size_t max_block, float sample_rate);

}  // namespace dsp::instruments::audioclip
