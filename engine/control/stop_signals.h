#pragma once
// SIGTERM, SIGINT and SIGHUP end serve mode the way the end of standard
// input does. The handler only writes the signal's number to a pipe that the
// control loop reads; the loop then finishes takes and closes devices. A
// second signal during that end ends the process at once: the handler hands
// all three back to their default action as soon as it has run.

namespace engine::stop_signals {

// Makes the pipe and installs the handlers; false when either failed (the
// signals then keep their default action).
bool install();

// The number of the signal that asked for the end, once; 0 when none did or
// nothing was installed. Never blocks.
int take();

}  // namespace engine::stop_signals
