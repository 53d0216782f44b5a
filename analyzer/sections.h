#pragma once
// Section segmentation for the analyze job: beat-synchronous chroma and
// timbre per grid cell, a self-similarity measure between cells, a
// checkerboard novelty curve along its diagonal, boundaries at novelty
// peaks snapped to downbeats, boundaries where the chord progression
// changes even though the sound does not, or where it changes on a bar that
// a crash opens, boundaries between the copies of a section played twice
// running (A A B A), and letters that repeat for sections that sound alike
// and play the same progression.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "analyzer/job.h"
#include "analyzer/key.h"
#include "analyzer/protocol.h"
#include "analyzer/section_features.h"

namespace analyzer::sections {

struct Section {
  float start = 0;
  float end = 0;
  std::string label;
};

// `chords` are the analysis's chord spans in time order (none: the sound
// alone decides). Once the job's cancel flag is set, stops early with a
// meaningless result that the caller discards.
std::vector<Section> segment(std::span<const float> grid, std::span<const float> downbeats, const key::Chroma& chroma,
                             const std::vector<std::vector<float>>& band_frames, uint32_t beats_per_bar, float fps,
                             float duration, std::span<const protocol::ChordSpan> chords = {},
                             const JobCtx& ctx = {});

}  // namespace analyzer::sections
