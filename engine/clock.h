#pragma once
// The link between the MIDI clock follower on the control side and the
// real-time core: two rings whose audio-thread ends are taken out once at
// start-up.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "engine/rt.h"

namespace engine::clock {

// Audio-thread ends of the clock rings: incoming clock ticks (timestamps in
// nanoseconds since the MIDI epoch) and outgoing transport positions.
struct ClockRtEnds {
  rt::Consumer<std::uint64_t> ticks;
  rt::Producer<double> positions;
};

class ClockShared {
 public:
  ClockShared();
  // Takes the audio-thread ends out; a second call finds them gone.
  std::optional<ClockRtEnds> take_rt();

 private:
  std::mutex mu_;
  std::optional<ClockRtEnds> rt_;
  rt::Producer<std::uint64_t> ticks_in_;
  rt::Consumer<double> positions_out_;
};

// The clock state of the real-time core.
struct ClockRt {
  std::optional<ClockRtEnds> ends;
};

}  // namespace engine::clock
