#pragma once
// Bass lines in "mono" transcription: whether a first note list is a bass
// line, and a second segmentation made for low pitches (spectral pitch at a
// 10 ms hop preferring the lower octave, checked against the pitch track,
// a level that follows the pitch period, splits on pitch changes and
// re-attacks, short fragments merged, ends refined on 2.5 ms blocks).

#include <span>
#include <vector>

#include "analyzer/job.h"
#include "analyzer/pitch.h"
#include "analyzer/protocol.h"

namespace analyzer::lowline {

// What the run finder reads of each 10 ms frame.
struct Frames {
  std::vector<float> midi;    // spectral pitch, NaN when none
  std::vector<float> level;   // dB over 2.5 pitch periods
  std::vector<char> agree;    // the pitch track agrees within a semitone
  std::vector<char> active;
  // The rise in dB of the level over one pitch period, on 2.5 ms steps, from
  // the lowest of the 30 ms before the frame to the highest within it, or
  // twice the dip where a flat held tone fell into that low and came back;
  // may be empty.
  std::vector<float> attack;
  // Where the waveform stops repeating at its period after a stretch that
  // held it: the highest aperiodicity within the frame, 0 elsewhere; may be
  // empty.
  std::vector<float> restart;
};

// A run of frames [start, end).
struct Run {
  long start = 0;
  long end = 0;
  long len() const { return end - start; }
};

// Runs cut at inactive frames, confirmed pitch changes and re-attacks: a
// frame's level `split_db` (clamped to 3..12 dB) over the three before it;
// from 120 ms into a run, an attack 3 dB less that reaches within 6 dB of
// the run's loudest frame; or, from 40 ms, a restart whose level stays
// within 6 dB of the loudest for the 50 ms after it.
std::vector<Run> split_runs(const Frames& frames, float split_db);

// The pitch of a run from its frames' readings (NaN where none) and levels:
// the median of the readings from where a struck string has settled (12
// frames in, or a third of the way in a shorter run; it reads sharp or at a
// harmonic before) to where it dies away (20 dB below the run's loudest).
// Where a third of those read a fifth or an octave below the median, the
// rest are a harmonic (the third read halved, or the second) and the median
// of that third is taken.
float run_pitch(std::span<const float> midi, std::span<const float> level);

// Runs shorter than `min_len` frames join a neighbour at most 2 frames
// away; alone, they stay from 3 frames on and go below that.
std::vector<Run> merge_runs(std::vector<Run> runs, long min_len);

// True when the duration-weighted median key is below 56.
bool is_low(const std::vector<protocol::TranscribedNote>& notes);

// The notes of a low line; fails only when cancelled.
JobResult<std::vector<protocol::TranscribedNote>> segment(std::span<const float> samples,
                                                          const pitch::PitchTrack& track,
                                                          const pitch::SegmentParams& params, const JobCtx& ctx,
                                                          float sample_rate);

}  // namespace analyzer::lowline
