#pragma once
// Four-operator FM synth ("zelvo.fm"): eight algorithms, operator-4
// feedback, per-operator envelopes, a multimode filter with its own decaying
// envelope, vibrato. Below 88 kHz the operators run at twice the rate and
// are decimated through a half-band stage.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "dsp/blocks/env.h"
#include "dsp/blocks/oversample.h"
#include "dsp/instruments/voice.h"

namespace dsp::instruments::fm {

inline constexpr std::size_t kParams = 51;

std::vector<ParamSpec> param_specs();

class Fm;

class FmVoice {
 public:
  explicit FmVoice(float sample_rate);

  void start(const Fm& f, const NoteStart& s);
  void render(const Fm& f, std::span<float> left, std::span<float> right);
  void release(const Fm& f);
  void fade() { fading = true; }
  void kill();
  void glide_to(float pitch, float seconds) { glide.glide_to(pitch, seconds, sample_rate); }

  dsp::blocks::oversample::Stage stage{71, 9.0};
  std::array<dsp::blocks::env::Ahdsr, 4> env{};
  Glide glide;
  std::array<float, 4> vel_factor{};
  std::array<std::uint32_t, 4> phase{};
  std::array<std::uint32_t, 4> inc{};  // per operator, from the last control step
  // What `inc` was computed from: a control step with the same pitch,
  // ratios and rate keeps it.
  float inc_pitch = 0.0f;
  double inc_os = 0.0;
  std::array<double, 4> inc_mult{};
  float fb1 = 0.0f, fb2 = 0.0f;
  std::array<float, 4> amp{}, amp_target{};
  float amp_coef = 0.0f;
  float fenv = 1.0f, fenv_coef = 0.0f;
  VoiceFilter filter;
  float fade_gain = 1.0f, fade_step = 0.0f, attack_ramp = 1.0f, ramp_step = 0.0f;
  float velocity = 0.0f, pan_left = 1.0f, pan_right = 1.0f, note_x = 0.5f, timbre = 1.0f;
  float log_cutoff = 0.0f, log_cutoff_target = 0.0f, cutoff_coef = 0.0f;
  bool filter_in = false;  // the filter is in the voice's path
  // How much of the path goes through the filter: it crossfades in and out
  // rather than switching, which would step.
  float filter_mix = 0.0f, filter_mix_step = 1.0f;
  float lfo_phase = 0.0f;
  std::uint32_t coef_countdown = 0;
  float sample_rate = 48000.0f;
  bool active = false;
  bool fading = false;

 private:
  // One algorithm's operators, known at compile time: twice per sample when
  // oversampling.
  template <std::size_t Alg>
  [[gnu::always_inline]] inline float network(const Fm& f, const std::array<float, 4>& a);
  // The first pass of render over frames base .. base + run: returns the
  // frames done (fewer when the voice ends, with `ended` set).
  template <std::size_t Alg>
  std::size_t operators(const Fm& f, std::size_t base, std::size_t run, double os, float* ya, float* yb,
                        float* pitch, float* gains, bool& ended);
};

class Fm : public VoiceInstrument<Fm, FmVoice, kParams> {
 public:
  Fm(std::size_t max_block, float sample_rate);

  void prepare(std::size_t max_block, float sample_rate) override;
  void update();
  const Fm& shared() const { return *this; }
  double ring_seconds(float pitch) override;

  std::array<float, 4097> sine{};
  std::array<std::array<float, 2>, 4096> sine_pairs{};  // sine[j], sine[j + 1] − sine[j]
  std::size_t algorithm = 0;                     // index of routing and carrier
  std::array<std::array<bool, 4>, 4> routing{};  // [dst][src]
  std::array<bool, 4> carrier{};
  float carrier_norm = 1.0f;
  float feedback = 0.0f;
  std::array<double, 4> freq_mult{};
  std::array<float, 4> level_gain{};
  std::array<float, 4> vel_sens{};
  std::array<dsp::blocks::env::AhdsrParams, 4> env{};
  std::size_t filter_type = 0;
  float vibrato_rate = 5.0f, vibrato_depth = 0.0f, cutoff = 20000.0f, resonance = 0.0f;
  float filter_env_amount = 0.0f, filter_env_decay = 400.0f, key_track = 0.0f;
  bool filter_on = false;
  bool oversample = true;
  float sample_rate = 48000.0f;

 private:
  static std::vector<FmVoice> make_voices(float sample_rate);
};

std::unique_ptr<Instrument> make(std::size_t max_block, float sample_rate);

}  // namespace dsp::instruments::fm
