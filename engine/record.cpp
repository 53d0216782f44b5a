/*
 * Gives both live-input ends the same atomic, and the control end a new sink.
 */
#include "engine/record.h"

#include "engine/midi.h"

namespace engine::record {

LiveChannels live_channels(std::shared_ptr<std::atomic<std::uint32_t>> live) {
  LiveChannels c;
  // Copied here because the next line empties the parameter.
  c.rt.live = live;
  c.ctl.live = std::move(live);
  c.ctl.sink = std::make_shared<midi::MidiSink>();
  return c;
}

}  // namespace engine::record
