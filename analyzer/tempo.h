#pragma once
// Tempo and beat-grid routines of the analyze job: the global tempo from the
// onset envelope's autocorrelation, a dynamic-programming beat tracker, the
// tempo of a beat list, gap filling and smoothing of a grid, the bar phase
// and metre, and the swing of the off-beats. Pure functions over 32-bit
// float lists: nothing found gives an empty list or no value.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "analyzer/job.h"

namespace analyzer::tempo {

struct TempoEstimate {
  float bpm = 0;
  float confidence = 0;             // 0..1
  std::vector<float> alternatives;  // half and/or double tempo, best first
};

// Tempo of an onset envelope at `fps` frames per second; nothing for less
// than 2 s, under 4 s for less than a bar of the tempo found, for a flat
// envelope, too few onsets (ascending frames) or a weak pulse. Nothing
// either once the job's cancel flag is set.
std::optional<TempoEstimate> estimate_tempo(std::span<const float> envelope, std::span<const size_t> onset_frames,
                                            float fps, const JobCtx& ctx = {});

// Beat positions in (fractional) frames for a beat period in frames.
std::vector<float> track_beats(std::span<const float> envelope, float period, float tightness);

// Tempo of beat times in seconds, robust to a skipped beat.
std::optional<float> bpm_from_beats(std::span<const float> times);

// Fills gaps of 2..64 periods and extends the grid to the ends of the audio
// where onsets (seconds) support it.
std::vector<float> regularize_beats(std::span<const float> beats, std::span<const float> onsets, float period,
                                    float end);

// Local straight-line fit over up to 2 * half_width + 1 beats; none before 0 s.
std::vector<float> smooth_beats(std::span<const float> times, size_t half_width);

struct Downbeats {
  std::vector<size_t> indices;  // into the beat list
  uint32_t beats_per_bar = 4;
};

// Bar phase and metre (3 or 4) of beats in frames, from the low-band and
// full-band flux and a per-beat harmonic change (missing values count 0).
// One beat of the bar, and no other, anticipated bar after bar by a chord
// and bass struck an eighth early is beat 1, where the strongest beats then
// fall on 1 or the half bar.
Downbeats downbeats_dsp(std::span<const float> beats, std::span<const float> low_flux,
                        std::span<const float> full_flux, std::span<const float> change);

// How late the off-beats fall, 0 (straight) to 1 (three eighths or later),
// from an onset-strength curve and beats in frames.
std::optional<float> swing(std::span<const float> curve, std::span<const float> beats, float fps);

}  // namespace analyzer::tempo
