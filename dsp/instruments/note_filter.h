#pragma once
// The per-note stereo filter of the sample players: cutoff and resonance
// offset by the note's mod X and mod Y, smoothed and turned into
// coefficients every 16 frames, bypassed while wide open.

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

  void prepare(float sample_rate) { coef = one_pole_coef(sample_rate * 0.01f); }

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
  }

  // New targets from the parameters (kept when not finite); false while the
  // filter is wide open and costs nothing.
  bool retarget(float cutoff, float reso, std::size_t type) {
    const float c = note_cutoff(cutoff);
    const float r = note_reso(reso);
    if (std::isfinite(c)) cutoff_target = c;
    if (std::isfinite(r)) reso_target = r;
    return reso_target >= 0.02f || cutoff_target < 19500.0f || type != 0;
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
      smooth_over(cutoff_current, cutoff_target, coef, 16.0f);
      smooth_over(reso_current, reso_target, coef, 16.0f);
      left.design(prewarp(cutoff_current, sample_rate), resonance_damping(reso_current));
      right.copy_coefficients(left);
      countdown = 15;
    } else {
      --countdown;
    }
    l = static_cast<float>(left.tick(l, type, true));
    r = static_cast<float>(right.tick(r, type, true));
  }
};

}  // namespace dsp::instruments
