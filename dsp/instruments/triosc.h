#pragma once
// Three-oscillator subtractive synth ("zelvo.triosc"): three detuned
// unison-pair oscillators with analogue drift, a stereo filter with its own
// envelope, two LFOs at an 8-frame control rate whose shared phase locks to
// the song position while the transport plays.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "dsp/blocks/env.h"
#include "dsp/instruments/voice.h"

namespace dsp::instruments::triosc {

inline constexpr std::size_t kParams = 51;

std::vector<ParamSpec> param_specs();

struct TriLfo {
  std::size_t shape = 0;
  std::size_t dest = 0;
  double inc = 0.0;    // cycles per frame
  double phase = 0.0;  // free-running phase at the start of the current chunk
  double per_beat = 0.0;  // cycles per beat, when synced to the tempo
  float amount = 0.0f;
  float fade_frames = 0.0f;
  std::uint32_t seed = 0;
  bool retrig = false;
};

struct TriOscSet {
  double ratio_down = 1.0, ratio_up = 1.0;
  std::array<float, 2> gain_left{}, gain_right{};  // copy down, copy up
  std::array<double, 2> start_phase{};
  float level = 0.0f;
  std::uint8_t shape = 0;
};

struct TriPatch {
  std::array<TriLfo, 2> lfo{};
  std::array<TriOscSet, 3> osc{};
  std::size_t filter_type = 0;
  float drift = 0.0f;
  dsp::blocks::env::AhdsrParams amp_env{}, filter_env{};
  float cutoff = 8000.0f, resonance = 0.0f, filter_env_amount = 0.0f, key_track = 0.0f;
};

struct LfoTiming {
  double division_beats = 1.0;
  float rate_hz = 5.0f;
  bool sync = false;
  bool bar_division = false;
};

struct LfoClock {
  double carry_phase = 0.0;
  double expected_pos = 0.0;
  bool has_expected = false;
};

// A linear ramp: current moves by step once per frame.
struct Ramp {
  float current = 1.0f;
  float step = 0.0f;
};

// What the control side of a voice hands its oscillators and output over a
// run of at most kRun frames.
inline constexpr std::size_t kRun = 32;
struct TriRun {
  // Spans of frames over which the increments hold: span s starts at
  // start[s]; per oscillator and span the increments and their limited dt
  // (blep_wave's).
  std::size_t spans = 0;
  std::size_t start[kRun + 1];
  double inc_down[3][kRun], inc_up[3][kRun], dt_down[3][kRun], dt_up[3][kRun];
  // Levels per frame, or one per oscillator when they hold over the run.
  float level[3][kRun], held_level[3];
  bool levels_held = false;
  float noise_down[3][kRun], noise_up[3][kRun];
  double prewarped[kRun], damping[kRun];
  float amp[kRun], gain_left[kRun], gain_right[kRun];
  bool design[kRun];
};

class TriVoice {
 public:
  TriVoice(std::uint32_t seed, float sample_rate);

  void start(const TriPatch& p, const NoteStart& s);
  void render(const TriPatch& p, std::span<float> left, std::span<float> right);
  void release(const TriPatch& p);
  void fade() { fading = true; }
  void kill() {
    active = false;
    fading = false;
    amp_env.reset();
  }
  void glide_to(float pitch, float seconds);

  dsp::blocks::env::Ahdsr amp_env, filter_env;
  Glide glide;
  std::array<double, 6> phase{};
  VoiceFilter filter_l, filter_r;
  std::array<double, 2> lfo_phase{};
  std::array<float, 2> lfo_depth{}, lfo_depth_target{}, lfo_value{};
  float lfo_depth_coef = 0.0f, lfo_coef = 0.0f;
  std::uint32_t lfo_countdown = 0;
  bool lfo_on = false, lfo_first = true;
  double pitch_ratio = 1.0, detune_down = 1.0, detune_up = 1.0;
  float cutoff_octaves = 0.0f;
  Ramp amp_mod, pan_left_mod, pan_right_mod, mix1, mix2;
  std::array<double, 3> drift_ratio{1.0, 1.0, 1.0};
  std::array<float, 3> drift_value{}, drift_target{}, drift_offset{};
  std::uint32_t drift_countdown = 0;
  std::array<float, 3> level{}, level_target{};
  float level_coef = 0.0f;
  float cutoff = 8000.0f, cutoff_target = 8000.0f, cutoff_coef = 0.0f;
  float resonance = 0.0f, resonance_target = 0.0f, resonance_coef = 0.0f;
  std::uint32_t filter_countdown = 0;
  // (1 − coef)^8 of the three 8-frame smoothings; the last resonance's
  // damping, octave offset's factor and cutoff's prewarp (NaN: none yet), so
  // a filter that settled costs no call.
  float cutoff_decay8 = 0.0f, resonance_decay8 = 0.0f, lfo_depth_decay8 = 0.0f;
  float damping_of = std::numeric_limits<float>::quiet_NaN();
  double damping = 0.0;
  float octave_of = std::numeric_limits<float>::quiet_NaN(), octave_factor = 1.0f;
  float prewarp_of = std::numeric_limits<float>::quiet_NaN();
  double prewarped = 0.0;
  double base_inc = 0.0;
  float velocity = 0.0f, vel_gain = 0.0f, pan_left = 1.0f, pan_right = 1.0f, note_pan = 0.0f;
  float note_x = 0.5f, note_y = 0.5f;
  float attack_ramp = 1.0f, ramp_step = 0.0f, fade_gain = 1.0f, fade_step = 0.0f;
  std::uint32_t rng = 1, seed = 0, note_count = 0;
  float note_random = 0.0f;
  std::size_t block_pos = 0;
  std::uint32_t age = 0;
  float sample_rate = 48000.0f;
  bool active = false;
  bool fading = false;

 private:
  void update_drift(float d);
  void lfo_tick(const TriPatch& p);
  // Renders n <= kRun frames; false when the voice ended in them.
  bool render_run(const TriPatch& p, float* left, float* right, std::size_t n);
  std::uint32_t draw();
};

class TriOsc : public VoiceInstrument<TriOsc, TriVoice, kParams> {
 public:
  TriOsc(std::size_t max_block, float sample_rate);

  void prepare(std::size_t max_block, float sample_rate) override;
  void update();
  TriPatch& shared() { return patch; }
  double ring_seconds(float pitch) override;
  void begin_block(const ProcessCtx& ctx, std::size_t n);
  void after_chunk(std::size_t chunk);
  void end_block();

  std::array<LfoTiming, 2> lfo_timing{};
  std::array<LfoClock, 2> lfo_clock{};
  TriPatch patch;
  float sample_rate = 48000.0f;

 private:
  static std::vector<TriVoice> make_voices(float sample_rate);
};

std::unique_ptr<Instrument> make(std::size_t max_block, float sample_rate);

}  // namespace dsp::instruments::triosc
