#pragma once
// Drum synth ("zelvo.drumsynth"): one drum kind per instance; every note
// triggers a one-shot hit of that kind, transposed by its pitch against C4.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "dsp/instruments/drums.h"
#include "dsp/instruments/voice.h"

namespace dsp::instruments::drumsynth {

inline constexpr std::size_t kParams = 7;

std::vector<ParamSpec> param_specs();

struct DrumShared {
  drums::DrumKind kind = drums::DrumKind::Kick;
  drums::DrumParams params;
};

class DrumVoice {
 public:
  DrumVoice(std::uint32_t seed, float sample_rate);

  void start(const DrumShared& sh, const NoteStart& s);
  void render(const DrumShared& sh, std::span<float> left, std::span<float> right);
  void release(const DrumShared&) {}
  void fade() { fading = true; }
  void kill() {
    active = false;
    fading = false;
    hit.done = true;
  }
  // A drum hit is never retuned: only the pitch is kept.
  void glide_to(float new_pitch, float) { pitch = new_pitch; }

  drums::DrumHit hit;
  float ramp = 1.0f, ramp_step = 0.0f;
  float velocity_gain = 0.0f;
  float gain_left = 1.0f, gain_right = 1.0f;
  float fade_level = 1.0f, fade_step = 0.0f;
  float pitch = 60.0f;
  float sample_rate = 48000.0f;
  std::uint32_t seed = 0;
  bool fading = false;
  bool active = false;
};

class DrumSynth : public VoiceInstrument<DrumSynth, DrumVoice, kParams, false> {
 public:
  DrumSynth(std::size_t max_block, float sample_rate);

  void prepare(std::size_t max_block, float sample_rate) override;
  void update();
  const DrumShared& shared() const { return state; }
  double ring_seconds(float pitch) override;

  DrumShared state;

 private:
  static std::vector<DrumVoice> make_voices(float sample_rate);
};

std::unique_ptr<Instrument> make(std::size_t max_block, float sample_rate);

}  // namespace dsp::instruments::drumsynth
