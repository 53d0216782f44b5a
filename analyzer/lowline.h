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

// True when the duration-weighted median key is below 56.
bool is_low(const std::vector<protocol::TranscribedNote>& notes);

// The notes of a low line; fails only when cancelled.
JobResult<std::vector<protocol::TranscribedNote>> segment(std::span<const float> samples,
                                                          const pitch::PitchTrack& track,
                                                          const pitch::SegmentParams& params, const JobCtx& ctx,
                                                          float sample_rate);

}  // namespace analyzer::lowline
