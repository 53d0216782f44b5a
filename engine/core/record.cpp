#include "engine/core/record.h"

#include <algorithm>
#include <cmath>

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
  if (!midi) return;
  midi::LiveEv ev;
  std::uint32_t arrival = 0;
  while (midi->try_pop(ev)) {
    if (pending.size() >= kMaxPending) {
      if (shared) shared->lost.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    std::uint32_t offset = 0;
    if (frames > 0) {
      const double since = ev.t_ns > window_start ? static_cast<double>(ev.t_ns - window_start) : 0.0;
      const double f = std::round(static_cast<double>(rate) * since * 1e-9);
      offset = static_cast<std::uint32_t>(std::min(f, static_cast<double>(frames - 1)));
    }
    pending.push_back(Pending{ev.word, offset, arrival++});
  }
  // std::sort, unlike std::stable_sort, never allocates; the arrival index
  // keeps equal offsets in order.
  std::sort(pending.begin(), pending.end(), [](const Pending& a, const Pending& b) {
    return a.offset != b.offset ? a.offset < b.offset : a.arrival < b.arrival;
  });
}

}  // namespace engine::record
