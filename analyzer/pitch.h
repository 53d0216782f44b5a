#pragma once
// Monophonic pitch: a probabilistic YIN tracker smoothed by a Viterbi pass
// over its candidates, and the cutting of the track into notes (steady
// pitch runs, onsets and ends placed on a fine energy curve, repeated notes
// split at re-attacks). Used by "transcribe" in "mono" mode and by the
// low-line segmenter.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "analyzer/job.h"
#include "analyzer/protocol.h"

namespace analyzer::pitch {

struct PitchTrack {
  std::vector<float> midi;         // per frame; NaN when unvoiced
  std::vector<float> voiced_prob;  // per frame; -0.0 without any candidate
  std::vector<float> frame_db;     // per frame, 20 log10(rms + 1e-9)
  std::vector<float> energy_db;    // per 64 samples
  size_t hop = 256;
  float sample_rate = 0;
};

// One pitch candidate of a frame.
struct Cand {
  float midi = 0;
  float prob = 0;
};

struct SegmentParams {
  float voicing_threshold = 0.3f;
  float split_db = 7.5f;  // energy rise that starts a repeated note
  float min_note_sec = 0.06f;
  uint8_t min_key = 0;
  uint8_t max_key = 127;
};

// One run of steady pitch, in frames (end excluded).
struct Seg {
  size_t start = 0;
  size_t end = 0;
  bool split_start = false;  // the previous run was cut here for a pitch change
  bool split_end = false;    // this run was cut for a pitch change
};

// The YIN difference function of one 2048-sample frame, for lags 0..tau_max,
// from one complex FFT that carries both real sequences.
class Difference {
 public:
  Difference();
  ~Difference();
  Difference(const Difference&) = delete;
  Difference& operator=(const Difference&) = delete;
  // frame: 2048 samples; d: at least tau_max + 1 values.
  void compute(std::span<const float> frame, size_t tau_max, std::span<float> d);

 private:
  struct Impl;
  Impl* impl_;
};

// The track of a signal between lo_hz and hi_hz; fails only when cancelled.
JobResult<PitchTrack> track(std::span<const float> samples, const JobCtx& ctx, float sample_rate, float lo_hz,
                            float hi_hz);

// The runs of steady pitch of a track.
std::vector<Seg> runs(const PitchTrack& track, const SegmentParams& params);

// The notes of a track, in time order.
// With the tracked samples, a note that starts at a pitch change starts where
// the waveform turns to the new period rather than at the frame that showed it.
std::vector<protocol::TranscribedNote> segment(const PitchTrack& track, const SegmentParams& params,
                                               std::span<const float> samples = {});

// How far a waveform is from repeating at `period` samples just before
// sample p: the normalised squared difference of the `window` samples ending
// at p with those a period earlier, at the best whole lag within 3 % of the
// period. About 0 for a steady tone, 1 for unrelated sound; 1 where the
// window falls outside x.
float aperiodicity(std::span<const float> x, double period, long window, long p);

}  // namespace analyzer::pitch
