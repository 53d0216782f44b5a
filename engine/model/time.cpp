#include "engine/model/time.h"

#include <algorithm>
#include <cmath>

namespace engine::time {

double pattern_length(const model::Pattern& pattern, double beats_per_bar, double beat_unit) {
  const double beat = std::isfinite(beat_unit) && beat_unit >= 1
                          ? kTicksPerWhole / std::round(beat_unit)
                          : kTicksPerQuarter;
  const double beats =
      std::isfinite(beats_per_bar) && beats_per_bar >= 1 ? std::round(beats_per_bar) : 4;
  if (pattern.length && *pattern.length > 0 && std::isfinite(*pattern.length)) return *pattern.length;

  // The audio thread turns this length into frames and loops on it, so it
  // must stay finite: a note whose end overflows is not measured.
  double end = 0;
  for (const auto& [group, notes] : pattern.notes) {
    for (const model::Note& n : notes) {
      const double e = n.tick + n.dur;
      if (std::isfinite(e)) end = std::max(end, e);
    }
  }
  const double bar = beats * beat;
  const double length = std::max(1.0, std::ceil(end / bar)) * bar;
  return std::isfinite(length) ? length : end;
}

}  // namespace engine::time
