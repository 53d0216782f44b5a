/*
 * Works out how long a pattern lasts in ticks: its own length when that is set and positive,
 * otherwise enough whole bars to hold its last note.
 */
#include "engine/time.h"

#include <algorithm>
#include <cmath>

namespace engine::time {

double pattern_length(const model::Pattern& pattern, double beats_per_bar, double beat_unit) {
  const double beat = std::isfinite(beat_unit) && beat_unit >= 1
                          ? kTicksPerWhole / std::round(beat_unit)
                          : kTicksPerQuarter;
  const double beats =
      std::isfinite(beats_per_bar) && beats_per_bar >= 1 ? std::round(beats_per_bar) : 4;
  if (pattern.length && *pattern.length > 0) return *pattern.length;

  double end = 0;
  for (const auto& [group, notes] : pattern.notes) {
    for (const model::Note& n : notes) end = std::max(end, n.tick + n.dur);
  }
  const double bar = beats * beat;
  // Notes ending 2.25 bars in give 3 bars; no notes give one.
  return std::max(1.0, std::ceil(end / bar)) * bar;
}

}  // namespace engine::time
