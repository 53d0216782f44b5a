#pragma once
// A recording stand-in for the zss_ shim: it writes 1.0 into every output
// frame, reports the latencies it is given, records every call, and can be
// told to fail one step.

#include <string>
#include <vector>

namespace fake_zss {

struct Call {
  std::string op;        // "create", "destroy", "transpose", "formant", "seek", "process", "flush"
  double value = 0.0;    // semitones, compensation flag or playback rate
  int in = 0, out = 0;   // frames given and asked for
  double energy = 0.0;   // sum of squares of the input frames given
};

struct Fake {
  int input_latency = 0;
  int hop_input_latency = 0;
  int output_latency = 0;
  std::string fail;  // op that returns -1
  std::vector<Call> calls;

  std::vector<Call> of(const std::string& op) const;
  int count(const std::string& op) const { return static_cast<int>(of(op).size()); }
};

// The one instance the C functions use; reset before each case.
Fake& fake();
void reset();

}  // namespace fake_zss
