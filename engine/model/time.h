#pragma once
// The tick time base of the project: every position and duration is a
// 64-bit float count of ticks, 960 to the quarter note. For a time signature
// num/den a beat lasts 3840/den ticks and a bar num beats.

#include "engine/model/model.h"

namespace engine::time {

inline constexpr double kTicksPerQuarter = 960;
inline constexpr double kTicksPerWhole = 3840;

// The pattern's explicit length when it has one; otherwise the end of its
// last note rounded up to whole bars, and at least one bar. A numerator or
// denominator that is not finite or below 1 counts as 4 beats of 960 ticks.
// Always finite: notes whose end overflows are not measured, and an end too
// close to the largest double to round up stays as it is.
double pattern_length(const model::Pattern& pattern, double beats_per_bar, double beat_unit);

}  // namespace engine::time
