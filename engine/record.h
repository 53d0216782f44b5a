#pragma once
// The live-input ring set between the input threads, the control side and
// the real-time core.

#include <atomic>
#include <cstdint>
#include <memory>

namespace engine::midi {
class MidiSink;
}

namespace engine::record {

// Real-time ends, installed in the core.
struct LiveRt {
  std::shared_ptr<std::atomic<std::uint32_t>> live;
};

// Control ends, held by the live-input controller.
struct LiveCtlEnds {
  std::shared_ptr<std::atomic<std::uint32_t>> live;
  std::shared_ptr<midi::MidiSink> sink;
};

struct LiveChannels {
  LiveRt rt;
  LiveCtlEnds ctl;
};

LiveChannels live_channels(std::shared_ptr<std::atomic<std::uint32_t>> live);

}  // namespace engine::record
