#pragma once
// Chord estimation for the analyze job: a grid of cells along the beats (or
// half-second steps), 108 chord hypotheses (12 roots x 9 templates) scored
// per cell from the treble chroma and a bass estimate, and a Viterbi pass
// over each run of tonal cells whose change penalty follows the bar, whose
// segments are then checked against their attacks for first inversions. Also
// gives the bass pitch-class profile that key re-ranking reads. With
// ZELVO_CHORD_DEBUG set, the decisions are traced to standard error.

#include <optional>
#include <span>
#include <vector>

#include "analyzer/key.h"
#include "analyzer/protocol.h"

namespace analyzer::chords {

struct ChordGrid {
  std::vector<float> times;  // n + 1 cell edges, from 0 to the duration
  std::vector<float> costs;  // n chord-change penalties, one per cell start
  float step = 0.5f;         // nominal cell length, seconds
};

struct ChordCell {
  key::Profile treble{};
  key::Profile bass{};  // after the semitone clean-up
  key::Profile lowest{};
  float start = 0;
  float end = 0;
  float tonal = 0;
};

struct KeyHint {
  unsigned tonic = 0;
  bool minor = false;
};

struct Chords {
  std::vector<protocol::ChordSpan> spans;  // in time order, gaps where no chord
  key::Profile bass{};                     // sums to 1, or all 0
};

Chords estimate_full(const key::Chroma& chroma, const std::optional<protocol::Beats>& beats,
                     std::optional<KeyHint> key, float duration);

// The cells: along beats with at least 4 times and a median interval above
// 0.1 s, else every half second.
ChordGrid grid(const std::optional<protocol::Beats>& beats, float duration);

// The sorted element at index count / 2 (0 for an empty list).
float median(std::vector<float> values);

// Per cell, the bass pitch-class mix: the cell's bass above the typical bass
// of the cells with clear bass, blended with its lowest treble note.
std::vector<key::Profile> bass_evidence(std::span<const ChordCell> cells);

}  // namespace analyzer::chords
