#pragma once
// Attack-hold-decay-sustain-release envelope of the instrument voices.
// Every segment is a one-pole approach to a target just beyond its end, so
// the end is reached in the segment's time. Allocates nothing.

#include <cstdint>

namespace dsp::blocks::env {

// Handed to every call; changes take effect at the next segment (the
// sustain level, followed smoothly, at once).
struct AhdsrParams {
  float attack_ms = 0.0f;
  float hold_ms = 0.0f;
  float decay_ms = 0.0f;
  float sustain = 1.0f;  // read clamped to 0..1
  float release_ms = 0.0f;
};

enum class AhdsrState : std::uint8_t { Idle = 0, Attack = 1, Hold = 2, Decay = 3, Sustain = 4, Release = 5 };

struct Ahdsr {
  float level = 0.0f;
  float sample_rate = 48000.0f;  // set by the owner
  double coefficient = 0.0;      // per-sample factor of the running segment
  double target = 0.0;           // lies slightly beyond `end`
  double end = 0.0;              // where the running segment stops
  std::uint32_t hold = 0;        // samples left in Hold
  float sustain = 0.0f;          // captured at the trigger or the end of the hold
  AhdsrState state = AhdsrState::Idle;

  // Starts a note from the current level (a retriggered voice rises from
  // where it is).
  void trigger(const AhdsrParams& p);
  // Advances one sample and returns the new level.
  float next(const AhdsrParams& p);
  // Advances `frames` samples at once, as that many calls of `next` would
  // (to rounding): a note met part-way starts where its envelope is there.
  void skip(const AhdsrParams& p, std::uint64_t frames);
  // The same for a note let go after `held` of those frames: it goes on in
  // its release.
  void skip(const AhdsrParams& p, std::uint64_t frames, std::uint64_t held);
  // Moves Attack, Hold, Decay or Sustain to Release; Idle and Release stay.
  void release(float release_ms);
  // Level 0, Idle.
  void reset() {
    level = 0.0f;
    state = AhdsrState::Idle;
    hold = 0;
  }
  bool idle() const { return state == AhdsrState::Idle; }

 private:
  static float clamp01(float v) {
    if (!(v > 0.0f)) return 0.0f;  // NaN too
    return v > 1.0f ? 1.0f : v;
  }
  void segment(double from, double to, double ms, double overshoot);
  void after_peak(const AhdsrParams& p, bool reread_sustain);
};

// Inline: voices call it per operator and sample.
[[gnu::always_inline]] inline float Ahdsr::next(const AhdsrParams& p) {
  switch (state) {
    case AhdsrState::Idle:
      return 0.0f;
    case AhdsrState::Attack:
      level = static_cast<float>(target + (level - target) * coefficient);
      if (level < 1.0f) return level;
      level = 1.0f;
      after_peak(p, true);
      return 1.0f;
    case AhdsrState::Hold:
      if (hold > 0) {
        --hold;
        return level;
      }
      sustain = clamp01(p.sustain);
      if (sustain >= 0.9999f) {
        level = 1.0f;
        state = AhdsrState::Sustain;
      } else {
        segment(level, sustain, p.decay_ms, 0.001);
        state = AhdsrState::Decay;
      }
      return level;
    case AhdsrState::Decay:
      level = static_cast<float>(target + (level - target) * coefficient);
      if (level <= end) {
        level = static_cast<float>(end);
        state = sustain > 0.0f ? AhdsrState::Sustain : AhdsrState::Idle;
      }
      return level;
    case AhdsrState::Sustain: {
      const float s = clamp01(p.sustain);
      level += (s - level) * 0.002f;
      if (s <= 0.0f && level <= 1e-5f) {
        state = AhdsrState::Idle;
        level = 0.0f;
      }
      return level;
    }
    case AhdsrState::Release:
      level = static_cast<float>(target + (level - target) * coefficient);
      if (level <= 0.0f) {
        state = AhdsrState::Idle;
        level = 0.0f;
        return 0.0f;
      }
      return level;
  }
  return 0.0f;
}

}  // namespace dsp::blocks::env
