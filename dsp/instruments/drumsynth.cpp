/*
 * Plays drum hits as an instrument with a pool of voices. update() copies the parameter bank into
 * a DrumShared, from which a starting voice takes its kind and settings for its own DrumHit.
 * DrumVoice::render() ignores that shared state, so a change of kind or shape is heard from the
 * next note on. The voice adds its hit to the output, scaled by velocity, pan and short ramps, and
 * goes inactive when the hit ends.
 */
#include "dsp/instruments/drumsynth.h"

#include <algorithm>

#include "dsp/blocks/shared.h"

namespace dsp::instruments::drumsynth {

using dsp::blocks::shared::guard_rate;

std::vector<ParamSpec> param_specs() {
  // update() reads the values by position, so the row order must match its indices.
  static const SpecRow kRows[] = {
      {"voice", "Voice", 0, 9, 0, "", "linear", 1, "Drum"},
      {"tune", "Tune", -24, 24, 0, "st", "linear", 0, "Drum"},
      {"decay", "Decay", 5, 4000, 250, "ms", "log", 0, "Drum"},
      {"tone", "Tone", 0, 1, 0.5f, "%", "linear", 0, "Drum"},
      {"snap", "Snap / noise", 0, 1, 0.5f, "%", "linear", 0, "Drum"},
      {"drive", "Drive", 0, 1, 0.1f, "%", "linear", 0, "Drum"},
      {"gain", "Gain", -24, 12, -3, "dB", "linear", 0, "Drum"},
  };
  auto specs = build_specs(kRows);
  // Labels follow DrumKind's order, because update() casts the chosen index to that enum.
  set_options(specs, "voice",
              {"Kick", "Snare", "Clap", "Closed hat", "Open hat", "Tom", "Rim", "Cowbell", "Crash", "Perc"});
  return specs;
}

DrumVoice::DrumVoice(std::uint32_t s, float sr) : hit(sr), sample_rate(sr), seed(s) {
  // Both ramps take 2 ms, or 96 frames at 48000 Hz.
  ramp_step = 1.0f / (0.002f * sr);
  fade_step = 1.0f / (0.002f * sr);
}

void DrumVoice::start(const DrumShared& sh, const NoteStart& s) {
  // Steps the voice's seed, wrapping at 32 bits, so repeated notes differ yet replay the same from
  // the same initial seed.
  seed = seed * 1664525u + 1013904223u;
  drums::DrumParams p = sh.params;
  // Pitch 72 adds 12 semitones to the set tune; trigger() limits the sum to -48..48.
  p.tune = p.tune + (s.pitch - 60.0f);
  hit.trigger(sh.kind, p, seed);
  ramp = s.retrigger ? 0.0f : 1.0f;
  velocity_gain = instruments::velocity_gain(s.velocity);
  const PanGains g = pan_gains(s.meta.pan);
  gain_left = g.left;
  gain_right = g.right;
  fade_level = 1.0f;
  fading = false;
  active = true;
  pitch = s.pitch;
  // Met part-way, the hit starts where it stands there (over the voice's
  // short ramp), or not at all once it has ended.
  if (const std::uint64_t skip = start_frames(s.meta, sample_rate)) {
    hit.skip(skip);
    ramp = 0.0f;
    if (hit.done) active = false;
  }
}

void DrumVoice::render(const DrumShared&, std::span<float> left, std::span<float> right) {
  for (std::size_t i = 0; i < left.size() && active; ++i) {
    float y = hit.next() * velocity_gain;
    if (ramp < 1.0f) {
      ramp = std::min(ramp + ramp_step, 1.0f);
      y *= ramp;
    }
    if (fading) {
      fade_level -= fade_step;
      if (fade_level <= 0.0f) {
        // Returning mid-block is fine because output is added: the remaining frames keep what
        // other voices wrote.
        kill();
        return;
      }
      y *= fade_level;
    }
    left[i] += y * gain_left;
    right[i] += y * gain_right;
    if (hit.done) {
      active = false;
      fading = false;
    }
  }
}

std::vector<DrumVoice> DrumSynth::make_voices(float sr) {
  std::vector<DrumVoice> v;
  v.reserve(pool_size(8));
  for (std::uint32_t i = 0; i < pool_size(8); ++i) v.emplace_back(130u + 31u * i, sr);
  return v;
}

DrumSynth::DrumSynth(std::size_t max_block, float rate)
    : VoiceInstrument(make_voices(guard_rate(rate)), 8, param_specs(), max_block, guard_rate(rate)) {
  update();
  out.gain = out.target_gain;
}

void DrumSynth::prepare(std::size_t max_block, float rate) {
  const float sr = guard_rate(rate);
  reset_framework(max_block, sr);
  // Same seeds as make_voices(), so the voices' random sequences start over.
  for (std::uint32_t i = 0; i < voices.voices.size(); ++i) voices.voices[i] = DrumVoice(130u + 31u * i, sr);
}

double DrumSynth::ring_seconds(float) {
  settle();
  // Pitch is ignored because tuning does not alter a hit's length.
  return drums::hit_seconds(state.kind, state.params.decay);
}

void DrumSynth::update() {
  const auto& v = bank.value;
  state.kind = static_cast<drums::DrumKind>(option_index(v[0], 9));
  state.params = {v[1], v[2], v[3], v[4], v[5]};
  set_gain_db(v[6]);
}

std::unique_ptr<Instrument> make(std::size_t max_block, float sample_rate) {
  return std::make_unique<DrumSynth>(max_block, sample_rate);
}

}  // namespace dsp::instruments::drumsynth
