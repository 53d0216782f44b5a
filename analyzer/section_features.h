#pragma once
// The cell features sections are found from: beat-synchronous chroma and
// timbre per grid cell, the likeness of two cells, a checkerboard novelty
// curve along the diagonal of their self-similarity, and the mean likeness
// of two stretches of cells.
//
// The similarity matrix is never held whole (a three-hour file has some
// 20000 beats): novelty reads a band around the diagonal, and the section
// means are summed pair by pair from the cell features.

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "analyzer/job.h"
#include "analyzer/key.h"

namespace analyzer::sections {

// Frame index of a time, negative times at frame 0.
size_t frame_at(float fps, float t, size_t frames);

// Timbre bands at most: the 48 log-spaced onset bands in groups of six, each
// about an octave wide.
constexpr size_t kTimbreBands = 8;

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
