// The MIDI sink over any bytes from any port: packets are cut from the input
// by a leading length byte, the next byte picks the port. Nothing crashes and
// the counters only grow.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "engine/core/clock.h"
#include "engine/core/midi.h"
#include "engine/core/record.h"

// The sink, clock and grid filter are built anew for each input, so a failing input replays on its
// own.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto shared = std::make_shared<engine::record::LiveShared>();
  auto ch = engine::record::live_channels(shared);
  engine::clock::ClockShared clock;
  auto& sink = *ch.ctl.sink;
  sink.set_sync_ring(*clock.take_sync_in());
  auto sync = std::move(clock.take_rt()->sync);
  auto [hits_tx, hits_rx] = engine::channel::unbounded<engine::midi::GridHit>();
  engine::midi::GridFilter grid;
  grid.hits = hits_tx;
  for (int k = 36; k < 52; ++k) grid.notes[k] = true;
  grid.cc = true;
  sink.set_grid(std::move(grid));
  sink.set_sync_device("sync");
  // The first name equals the sync device set above, the second differs, and the third id is a
  // null pointer.
  const engine::midi::PortId ports[] = {std::make_shared<const std::string>("sync"),
                                        std::make_shared<const std::string>("keys"), nullptr};
  std::uint32_t received = 0;
  std::uint32_t lost = 0;
  std::size_t at = 0;
  std::uint64_t t = 0;
  while (at + 2 <= size) {
    // The length byte is cut to what is left: 10 bytes of input starting with 200 give 10 - 0 - 2
    // = 8. Even a zero length moves at on by 2, so the loop ends.
    const std::size_t len = std::min<std::size_t>(data[at], size - at - 2);
    const auto& port = ports[data[at + 1] % 3];
    std::uint8_t running = 0;
    sink.feed_at(t += 1000, port, std::span<const std::uint8_t>(data + at + 2, len), running);
    at += 2 + len;
    const auto r = shared->midi_received.load();
    const auto l = shared->lost.load();
    if (r < received || l < lost) std::abort();
    received = r;
    lost = l;
    // Tests the packet's last byte, or its port byte when len is 0. Even values leave both queues
    // unread, so events can pile up across packets.
    if (data[at - 1] & 1) {
      engine::midi::LiveEv ev;
      while (ch.rt.midi->try_pop(ev)) {
      }
      engine::clock::SyncEv s;
      while (sync.try_pop(s)) {
      }
    }
  }
  return 0;
}
