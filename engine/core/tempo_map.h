#pragma once
// The song's tempo over its ticks, as the program's tempo automation draws
// it: read by the core while it plays, and by the compiler, which stretches
// tempo-followed audio clips along it. Its answers come from the program's
// clock, which `build_clock` makes off the audio thread; the rest of this
// allocates nothing, locks nothing and does no I/O.

#include <cstdint>
#include <vector>

#include "engine/core/program.h"

namespace engine::core {

// Makes the program's clock from its tempo automation; the program's
// automation must not change after.
void build_clock(program::Program& p);

// The normalised value of an automation curve at clip time t.
double curve_value(const std::vector<program::AutoPoint>& pts, double t);

// Whether the program's tempo is automated.
bool tempo_automated(const program::Program& p);

// The tempo in force at `tick`: the automation clip holding it, else the
// last one ended before it, else the target's own value.
double tempo_at(const program::Program& p, double tick);

// The seconds the song takes from `from` to `to` (0 unless from < to).
double seconds_between(const program::Program& p, double from, double to);

// The song's time at `tick`, in seconds from tick 0 (negative before it).
double seconds_at(const program::Program& p, double tick);

// The tick the song reaches at `seconds` from tick 0: the inverse of
// seconds_at, for a program whose clock is built.
double tick_at(const program::Program& p, double seconds);

// The next tick after x, at most `to`, where the tempo curve may bend or
// step.
double next_tempo_break(const program::Program& p, double x, double to);

// How many times the tempo has been read off the automation, by every
// thread: the tempo map's work, for tests and benchmarks.
std::uint64_t tempo_reads();

// How many times the clock's knots have been searched, by every thread.
std::uint64_t clock_searches();

// Whether the tempo holds still from x to y, two neighbouring breaks.
bool tempo_steady(const program::Program& p, double x, double y);

}  // namespace engine::core
