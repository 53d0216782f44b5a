#pragma once
// Automation lanes as the compiler hands them to the audio thread.

#include <vector>

#include "engine/model/model.h"

namespace engine::automation {

// Ascending ticks; points at one tick (or at ticks that do not compare) in
// byte order of their ids, so the order never depends on how they were stored.
void sort_points(std::vector<model::AutomationPoint>& points);

}  // namespace engine::automation
