#include "engine/core/record.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace engine::record {

LiveChannels live_channels(std::shared_ptr<LiveShared> shared) {
  LiveChannels c;
  auto [midi_tx, midi_rx] = rt::ring<midi::LiveEv>(kLiveMidiRing);
  auto [rec_tx, rec_rx] = rt::ring<RecMsg>(kRecordRing);
  auto [win_tx, win_rx] = rt::ring<CapWin>(kWindowRing);
  auto [mon_tx, mon_rx] = rt::ring<float>(kMonitorRing);
  c.rt.shared = shared;
  c.rt.midi = std::move(midi_rx);
  c.rt.records = std::move(rec_tx);
  c.rt.windows = std::move(win_tx);
  c.rt.monitor = std::move(mon_rx);
  auto [cc_tx, cc_rx] = channel::unbounded<midi::CcEv>();
  c.ctl.cc = std::move(cc_rx);
  c.ctl.sink = std::make_shared<midi::MidiSink>(std::move(midi_tx), std::move(cc_tx), shared);
  c.ctl.shared = std::move(shared);
  c.ctl.records = std::move(rec_rx);
  c.ctl.windows = std::move(win_rx);
  c.ctl.monitor = std::move(mon_tx);
  return c;
}

void LiveRt::attach(LiveRtEnds ends) {
  shared = std::move(ends.shared);
  midi = std::move(ends.midi);
  records = std::move(ends.records);
  windows = std::move(ends.windows);
  monitor = std::move(ends.monitor);
}

void LiveRt::begin_block(std::uint64_t now, std::size_t block_frames, float rate) {
  window_start = started ? block_start : now;
  started = true;
  block_start = now;
  frames = block_frames;
  pending.clear();
  cursor = 0;
  done = 0;
  std::swap(carried, early);  // swapping never allocates
  early.clear();
  if (!midi) {
    carried.clear();
    return;
  }
  std::uint32_t arrival = 0;
  const auto place = [&](const midi::LiveEv& ev) {
    if (pending.size() >= kMaxPending) {
      if (shared) shared->lost.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    std::uint32_t offset = 0;
    if (frames > 0) {
      const double since = ev.t_ns > window_start ? static_cast<double>(ev.t_ns - window_start) : 0.0;
      const double f = std::round(static_cast<double>(rate) * since * 1e-9);
      offset = static_cast<std::uint32_t>(std::min(f, static_cast<double>(frames - 1)));
    }
    pending.push_back(Pending{ev.word, offset, arrival++});
  };
  for (const auto& ev : carried) place(ev);
  carried.clear();
  // A port that stamps its events on the server's frame clock can run its
  // cycle before this block's callback: its events then lie within this
  // block's own span. Taking them now would put them at the block's last
  // frame, or not, by the order the clients ran in. (A clock that stands
  // still tells no block from the last; nothing waits then.)
  const double span_ns = rate > 0.0f && now > window_start
                             ? static_cast<double>(frames) * 1e9 / static_cast<double>(rate)
                             : 0.0;
  midi::LiveEv ev;
  while (midi->try_pop(ev)) {
    const bool within = ev.t_ns >= now && static_cast<double>(ev.t_ns - now) < span_ns;
    if (within && early.size() < kMaxPending) early.push_back(ev);
    else place(ev);
  }
  // std::sort, unlike std::stable_sort, never allocates; the arrival index
  // keeps equal offsets in order.
  std::sort(pending.begin(), pending.end(), [](const Pending& a, const Pending& b) {
    return a.offset != b.offset ? a.offset < b.offset : a.arrival < b.arrival;
  });
}

}  // namespace engine::record
