#pragma once
// 808-style bass drum ("zelvo.kick808"): a sine falling from a raised start
// to the note's pitch under a fixed-curve envelope as long as Decay, with a
// click, normalised drive, a tone low pass and a DC blocker; one-shot or
// gated. render_note plays one note offline.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "dsp/blocks/filters.h"
#include "dsp/instruments/voice.h"

namespace dsp::instruments::kick808 {

inline constexpr std::size_t kParams = 9;

std::vector<ParamSpec> param_specs();

struct KickShared {
  float tune = 0.0f;
  float decay_ms = 900.0f;  // the note lasts exactly this long
  float punch = 24.0f;
  float punch_tau = 0.04f / 3.0f;
  float click = 0.2f;
  float drive_k = 1.0f;
  float drive_norm = 1.0f;
  float tone = 6000.0f;
  bool gate = false;
};

// Progress along a curve whose speed is a setting, carried across a change
// of the setting: from frame `from` on it grows from `at_from` at the speed
// of `setting`, so a sounding note's curve moves on from where it stands
// instead of jumping to where the new speed would have put it by now.
// `grow(frames, setting)` is the progress over that many frames.
struct CarriedProgress {
  double at_from = 0.0;
  std::uint32_t from = 0;
  float setting = 0.0f;

  void start(float s) {
    at_from = 0.0;
    from = 0;
    setting = s;
  }
  template <class Grow>
  double at(std::uint32_t frame, Grow&& grow) const {
    return at_from + grow(frame - from, setting);
  }
  template <class Grow>
  void follow(float s, std::uint32_t frame, Grow&& grow) {
    if (s == setting) return;
    at_from = at(frame, grow);
    from = frame;
    setting = s;
  }
};

class Voice808 {
 public:
  Voice808(std::size_t index, float sample_rate);

  void start(const KickShared& d, const NoteStart& s);
  void render(const KickShared& d, std::span<float> left, std::span<float> right);
  void release(const KickShared& d) {
    if (d.gate) released = true;
  }
  void fade() { fading = true; }
  void kill() {
    active = false;
    fading = false;
  }
  void glide_to(float pitch, float seconds) { glide.glide_to(pitch, seconds, sample_rate); }

  Glide glide;
  double osc_phase = 0.0;
  dsp::blocks::filters::Svf click_filter, tone_filter;
  float attack_ramp = 1.0f, ramp_step = 0.0f, env_gain = 1.0f, fade_step = 0.0f, release_coef = 0.0f;
  std::uint32_t frame_count = 0;
  // Progress through the level's fall (at the speed of Decay) and through
  // the pitch sweep (of Punch decay), each carried across a change of its
  // setting.
  CarriedProgress decay, sweep;
  // The tone low pass's cut-off in octaves, gliding to Tone's.
  float log_tone = 0.0f, tone_coef = 0.0f;
  std::uint32_t tone_countdown = 0;
  float vel_gain = 0.0f, pan_left = 1.0f, pan_right = 1.0f;
  std::uint32_t noise_state = 1;
  float tone_cached = -1.0f;
  float dc_x1 = 0.0f, dc_y1 = 0.0f;
  float sample_rate = 48000.0f;
  bool active = false;
  bool fading = false;
  bool released = false;
};

class Kick808 : public VoiceInstrument<Kick808, Voice808, kParams> {
 public:
  Kick808(std::size_t max_block, float sample_rate);

  void prepare(std::size_t max_block, float sample_rate) override;
  void update();
  const KickShared& shared() const { return derived; }
  double ring_seconds(float pitch) override;

  // One note (key 60 at `pitch`, velocity 1, never released) rendered in
  // 512-frame blocks for sample_rate × seconds frames; the left channel.
  static std::vector<float> render_note(std::span<const std::pair<std::size_t, float>> params, float sample_rate,
                                        float pitch, float seconds);

  KickShared derived;

 private:
  static std::vector<Voice808> make_voices(float sample_rate);
};

std::unique_ptr<Instrument> make(std::size_t max_block, float sample_rate);

}  // namespace dsp::instruments::kick808
