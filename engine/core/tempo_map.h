#pragma once
// The song's tempo over its ticks, as the program's tempo automation draws
// it: read by the core while it plays, and by the compiler, which stretches
// tempo-followed audio clips along it. Nothing here allocates, locks or does
// I/O.

#include <vector>

#include "engine/core/program.h"

namespace engine::core {

// The normalised value of an automation curve at clip time t.
double curve_value(const std::vector<program::AutoPoint>& pts, double t);

// Whether the program's tempo is automated.
bool tempo_automated(const program::Program& p);

// The tempo in force at `tick`: the automation clip holding it, else the
// last one ended before it, else the target's own value.
double tempo_at(const program::Program& p, double tick);

// The seconds the song takes from `from` to `to` (0 unless from < to).
double seconds_between(const program::Program& p, double from, double to);

// The next tick after x, at most `to`, where the tempo curve may bend or
// step.
double next_tempo_break(const program::Program& p, double x, double to);

// Whether the tempo holds still from x to y, two neighbouring breaks.
bool tempo_steady(const program::Program& p, double x, double y);

}  // namespace engine::core
