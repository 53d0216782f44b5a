#pragma once
// The per-note stereo filter of the sample players: cutoff and resonance
// offset by the note's mod X and mod Y, smoothed and turned into
// coefficients every 16 frames, bypassed while wide open. It goes in and
// out of the path over a short crossfade, and goes out only once its
// cutoff has glided open: a switch at once would step.

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "dsp/instruments/voice.h"

namespace dsp::instruments {

struct NoteFilter {
  VoiceFilter left, right;
  float cutoff_current = 20000.0f, cutoff_target = 20000.0f;
  float reso_current = 0.0f, reso_target = 0.0f;
  float coef = 0.0f;  // the smoothing one-pole, 10 ms
  std::uint32_t countdown = 0;
  float mod_x = 0.5f, mod_y = 0.5f;
  // How much of the path goes through the filter (0 bypassed, 1 filtered),
  // and where it is heading.
  float mix = 0.0f, mix_step = 1.0f;
  bool wanted = false, fresh = true;

  void prepare(float sample_rate) {
    coef = one_pole_coef(sample_rate * 0.01f);
    mix_step = 1.0f / std::max(sample_rate * 0.01f, 1.0f);
  }

  // cutoff × 2^(4·(mod X − 0.5)) within 20..20000 Hz.
  float note_cutoff(float cutoff) const { return std::clamp(cutoff * std::exp2(4.0f * (mod_x - 0.5f)), 20.0f, 20000.0f); }
  // reso + (mod Y − 0.5)/2 within 0..1.
  float note_reso(float reso) const { return std::clamp(reso + 0.5f * (mod_y - 0.5f), 0.0f, 1.0f); }

  // A new note: cleared state, targets taken at once (wide open where they
  // are not finite).
  void start(float cutoff, float reso, float note_mod_x, float note_mod_y) {
    mod_x = note_mod_x;
    mod_y = note_mod_y;
    left.ic1eq = left.ic2eq = right.ic1eq = right.ic2eq = 0.0;
    const float c = note_cutoff(cutoff);
    const float r = note_reso(reso);
    cutoff_current = cutoff_target = std::isfinite(c) ? c : 20000.0f;
    reso_current = reso_target = std::isfinite(r) ? r : 0.0f;
    countdown = 0;
    fresh = true;
  }

  // New targets from the parameters (kept when not finite); false while the
  // filter is wide open and out of the path, where it costs nothing.
  bool retarget(float cutoff, float reso, std::size_t type) {
    const float c = note_cutoff(cutoff);
    const float r = note_reso(reso);
    if (std::isfinite(c)) cutoff_target = c;
    if (std::isfinite(r)) reso_target = r;
    wanted = reso_target >= 0.02f || cutoff_target < 19500.0f || type != 0 || reso_current >= 0.02f ||
             cutoff_current < 19500.0f;
    if (fresh) {
      // A note starts with its filter where its settings put it.
      fresh = false;
      mix = wanted ? 1.0f : 0.0f;
    } else if (wanted && mix == 0.0f) {
      left.ic1eq = left.ic2eq = right.ic1eq = right.ic2eq = 0.0;  // enters from rest
      countdown = 0;
    }
    return wanted || mix > 0.0f;
  }

  // One frame of both channels. A frame that is not finite (a NaN or an
  // infinity in the sample) is lost alone: it comes out as 0 and leaves the
  // state as it was, where it would poison the rest of the note.
  void tick(float& l, float& r, std::size_t type, float sample_rate) {
    if (!std::isfinite(l) || !std::isfinite(r)) {
      l = r = 0.0f;
      return;
    }
    if (countdown == 0) {
      if (cutoff_current != cutoff_target) {
        // Glided in octaves: a move across the range is even in pitch, not
        // crowded into its first milliseconds as a glide in hertz would be.
        float lc = std::log2(cutoff_current);
        const float lt = std::log2(cutoff_target);
        smooth_over(lc, lt, coef, 16.0f);
        cutoff_current = lc == lt ? cutoff_target : std::exp2(lc);
      }
      smooth_over(reso_current, reso_target, coef, 16.0f);
      left.design(prewarp(cutoff_current, sample_rate), resonance_damping(reso_current));
      right.copy_coefficients(left);
      countdown = 15;
    } else {
      --countdown;
    }
    const float fl = static_cast<float>(left.tick(l, type, true));
    const float fr = static_cast<float>(right.tick(r, type, true));
    mix = wanted ? std::min(mix + mix_step, 1.0f) : std::max(mix - mix_step, 0.0f);
    if (mix >= 1.0f) {
      l = fl;
      r = fr;
    } else {
      l += (fl - l) * mix;
      r += (fr - r) * mix;
    }
  }
};

}  // namespace dsp::instruments
