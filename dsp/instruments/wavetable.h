#pragma once
// Wavetable synth ("zelvo.wavetable"): morphs through the frames of one of
// the bank's five tables, reading the band-limit level that fits the
// highest of up to eight unison copies; sub oscillator, stereo filter, a
// mod envelope and an LFO that restarts with every note.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "dsp/blocks/env.h"
#include "dsp/instruments/voice.h"
#include "dsp/instruments/wavebank.h"

namespace dsp::instruments::wavetable {

inline constexpr std::size_t kParams = 34;

std::vector<ParamSpec> param_specs();

struct WavePatch {
  std::shared_ptr<const WaveBank> bank;
  std::size_t table = 0;
  std::size_t unison = 1;
  std::array<double, 8> unison_ratio{};
  double max_ratio = 1.0;
  std::array<float, 8> unison_left{}, unison_right{};
  double sub_ratio = 0.5;
  std::size_t lfo_shape = 0;
  double lfo_inc = 0.0;
  std::size_t filter_type = 0;
  float position = 0.0f, level = 0.0f, pitch_offset = 0.0f, sub_level = 0.0f;
  dsp::blocks::env::AhdsrParams amp_env{}, mod_env{};
  float mod_to_position = 0.0f, mod_to_cutoff = 0.0f, lfo_to_position = 0.0f, lfo_to_cutoff = 0.0f;
  float lfo_to_pitch = 0.0f, cutoff = 9000.0f, resonance = 0.0f, key_track = 0.0f;
  std::uint8_t sub_shape = 0;
  double lfo_division_beats = 1.0;
  bool lfo_sync = false;
};

// The bank level whose harmonic count fits h harmonics (NaN gives 0).
std::size_t bank_level(float h);

class WaveVoice {
 public:
  explicit WaveVoice(float sample_rate);

  void start(const WavePatch& p, const NoteStart& s);
  void render(const WavePatch& p, std::span<float> left, std::span<float> right);
  void release(const WavePatch& p);
  void fade() { fading = true; }
  void kill() {
    active = false;
    fading = false;
    amp_env.reset();
  }
  void glide_to(float pitch, float seconds) { glide.glide_to(pitch, seconds, sample_rate); }

  std::array<std::uint32_t, 8> phase{}, inc{};
  dsp::blocks::env::Ahdsr amp_env, mod_env;
  Glide glide;
  VoiceFilter filter_l, filter_r;
  double sub_phase = 0.0, sub_inc = 0.0;
  std::size_t mip = 0;
  double lfo_phase = 0.0;
  std::uint32_t coef_countdown = 0;
  float fade_gain = 1.0f, fade_step = 0.0f, attack_ramp = 1.0f, ramp_step = 0.0f;
  float vel_gain = 0.0f, velocity = 0.0f, pan_left = 1.0f, pan_right = 1.0f, note_x = 0.5f, note_y = 0.5f;
  float level = 0.8f, level_target = 0.8f, level_coef = 0.0f;
  float position = 0.67f, position_target = 0.67f, position_coef = 0.0f;
  float log_cutoff = 0.0f, log_cutoff_target = 0.0f, cutoff_coef = 0.0f;
  // (1 − cutoff_coef)^16; the last resonance's damping, cutoff exponent's
  // frequency and cutoff's prewarp (NaN: none yet), so a filter that settled
  // costs no call.
  float cutoff_decay16 = 0.0f;
  float damping_of = std::numeric_limits<float>::quiet_NaN();
  double damping = 0.0;
  float exponent_of = std::numeric_limits<float>::quiet_NaN(), cutoff_hz = 0.0f;
  float prewarp_of = std::numeric_limits<float>::quiet_NaN();
  double prewarped = 0.0;
  float sample_rate = 48000.0f;
  bool active = false;
  bool fading = false;
};

class Wavetable : public VoiceInstrument<Wavetable, WaveVoice, kParams> {
 public:
  Wavetable(std::size_t max_block, float sample_rate);

  void prepare(std::size_t max_block, float sample_rate) override;
  void update();
  const WavePatch& shared() const { return patch; }
  double ring_seconds(float pitch) override;
  void begin_block(const ProcessCtx& ctx, std::size_t n);

  WavePatch patch;
  float sample_rate = 48000.0f;
  float lfo_rate_hz = 0.5f;
  bool lfo_sync = false;

 private:
  static std::vector<WaveVoice> make_voices(float sample_rate);
};

std::unique_ptr<Instrument> make(std::size_t max_block, float sample_rate);

}  // namespace dsp::instruments::wavetable
