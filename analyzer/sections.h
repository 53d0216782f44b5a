#pragma once
// Section segmentation for the analyze job: beat-synchronous chroma and
// timbre per grid cell, a self-similarity measure between cells, a
// checkerboard novelty curve along its diagonal, boundaries at novelty
// peaks snapped to downbeats, boundaries where the chord progression
// changes even though the sound does not, or where it changes on a bar that
// a crash opens, boundaries between the copies of a section played twice
// running (A A B A), and letters that repeat for sections that sound alike
// and play the same progression.
//
// The similarity matrix is never held whole (a three-hour file has some
// 20000 beats): novelty reads a band around the diagonal, and the section
// means are summed pair by pair from the cell features.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "analyzer/job.h"
#include "analyzer/key.h"
#include "analyzer/protocol.h"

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

// The smoothed features of the grid cells and the similarity between two
// cells, exposed so that tests can check the banded sums against a full
// matrix.
struct CellFeatures {
  size_t cells = 0;
  size_t bands = 0;
  std::vector<float> chroma;  // cells x 12, smoothed
  std::vector<float> timbre;  // cells x bands, normalised and smoothed
  std::vector<float> chroma_norm2;
  std::vector<float> timbre_norm2;

  float similarity(size_t i, size_t j) const;
};

CellFeatures cell_features(std::span<const float> grid, const key::Chroma& chroma,
                           const std::vector<std::vector<float>>& band_frames, float fps);
// Checkerboard novelty with kernel half-width `half`, one value per cell.
std::vector<float> novelty(const CellFeatures& f, size_t half);
// Mean similarity over all pairs (i in [a0, a1), j in [b0, b1)), summed row
// by row; 0 for an empty block. With a cancel flag that is set, stops early.
float block_mean(const CellFeatures& f, size_t a0, size_t a1, size_t b0, size_t b1, const CancelFlag& cancel = {});
// "A".."Z", then "AA", "AB", ...
std::string label(size_t cluster);

}  // namespace analyzer::sections
