#pragma once
// What the sound alone marks where sections start: a crash opening a bar,
// and a section played again level for level (A A B A).

#include <cstddef>
#include <span>
#include <vector>

#include "analyzer/job.h"

namespace analyzer::sections {

// The cells where bars open whose top octave flares up.
std::vector<size_t> flared_bars(std::span<const float> grid, std::span<const float> downbeats,
                                const std::vector<std::vector<float>>& band_frames, float fps);

// A section played again: the cells [lo, at) sound again, level for level in
// every band down to a quarter beat, in [at, hi) and once more from `back`;
// or, `between` another section, only from `back` (which is `hi`).
struct Again {
  size_t lo = 0, at = 0, hi = 0, back = 0;
  bool between = false;
};

// The song form A A B A: a section played twice running, then
// another, then the first once more, alone, to close the song. Each A
// repeats the last (melody, chords and drums alike): the bars from a
// downbeat sound as the bars before them far closer than anywhere else at
// that lag, the pair is not heard again (a progression going round, or a
// verse that plays its progression twice and comes back as a whole), and
// one copy comes back after the pair, with less than a copy's length after
// it. Cells are beats of `bpb` to the bar.
std::vector<Again> played_again(std::span<const float> grid, std::span<const float> downbeats,
                                const std::vector<std::vector<float>>& band_frames, float fps, long bpb,
                                const CancelFlag& cancel);

// Beats of the grid's usual length from its first beat of that length to
// its end.
std::vector<float> even_grid(std::span<const float> grid);

}  // namespace analyzer::sections
