#pragma once
// SIGTERM, SIGINT and SIGHUP end serve mode the way the end of standard
// input does. The handler only writes the signal's number to a pipe that the
// control loop reads; the loop then finishes takes and closes devices. A
// second signal during that end ends the process soon: first the finisher
// (below) gets the take in progress onto disk, on a thread of its own, then
// the signal takes its default action. A third ends the process at once.

#include <functional>

namespace engine::stop_signals {

// Makes the pipe, starts the finisher's thread and installs the handlers;
// false when the pipe or a handler failed (the signals then keep their
// default action).
bool install();

// The number of the signal that asked for the end, once; 0 when none did or
// nothing was installed. Never blocks.
int take();

// What a second signal runs before the process ends; it must return within
// a limit of its own. A second signal that comes before it is set waits for
// it (10 s at most). When the finisher's thread could not start, a second
// signal ends the process at once.
void set_finisher(std::function<void()> finish);

}  // namespace engine::stop_signals
