#pragma once
// A capture state on synthetic blocks and a clock of the test's own, with
// every ring end it shares in reach.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/core/record.h"
#include "engine/core/rt.h"
#include "engine/io/input_capture.h"

namespace input_rig {

struct CaptureRig {
  struct Options {
    std::uint16_t channels = 2;
    std::uint16_t stride = 2;
    std::uint16_t left = 0;
    std::uint16_t right = 1;
    std::uint32_t rate = 50000;  // a frame period of exactly 20 us
    std::size_t monitor_capacity = engine::record::kMonitorRing;
    std::size_t chunk_capacity = engine::input::kChunkRing;
  };

  explicit CaptureRig(Options o) : opt(o) {
    auto [wp, wc] = engine::rt::ring<engine::record::CapWin>(engine::record::kWindowRing);
    windows_in = wp;
    windows = std::make_shared<engine::input::WindowEnd>(wc);
    auto [mp, mc] = engine::rt::ring<float>(o.monitor_capacity);
    monitor_out = mc;
    monitor = std::make_shared<engine::input::MonitorEnd>(mp);
    auto [cp, cc] = engine::rt::ring<engine::input::Chunk>(o.chunk_capacity);
    chunks = cc;
    engine::input::CapSetup s;
    s.left = o.left;
    s.right = o.right;
    s.channels = o.channels;
    s.stride = o.stride;
    s.period_ns = engine::input::frame_period_ns(o.rate);
    s.chunks = cp;
    s.shared = shared;
    s.windows = windows;
    s.monitor = monitor;
    s.latency_us = latency_us;
    s.now = [c = clock] { return c->load(); };
    setup = s;
    cap = std::make_unique<engine::input::CapState>(std::move(s));
  }
  CaptureRig() : CaptureRig(Options{}) {}

  double period() const { return engine::input::frame_period_ns(opt.rate); }

  void window(std::uint32_t kind, std::uint32_t take, std::uint64_t time) {
    engine::record::CapWin w{kind, take, time};
    windows_in.try_push(w);
  }
  void start(std::uint32_t take, std::uint64_t time) { window(0, take, time); }
  void stop(std::uint32_t take, std::uint64_t time) { window(1, take, time); }

  // A block of `frames` whole frames whose first frame was captured at t0;
  // device channel ch of frame i holds first + i + ch / 8.
  // `frame` is the device's frame clock at its first frame, when it has one.
  void block(std::size_t frames, std::uint64_t t0, float first = 0.0f, std::uint64_t latency = 0,
             std::optional<std::uint32_t> frame = std::nullopt) {
    std::vector<float> buf(frames * opt.stride);
    for (std::size_t i = 0; i < frames; ++i)
      for (std::size_t ch = 0; ch < opt.stride; ++ch)
        buf[i * opt.stride + ch] = first + static_cast<float>(i) + static_cast<float>(ch) / 8.0f;
    clock->store(t0 + latency);
    cap->on_data(buf.data(), buf.size(), latency, frame);
  }

  // The capture state of a stream opened after this one was lost: the same
  // ring ends, a chunk ring of its own until it takes over this one's.
  void reopen(bool same_clock = false) {
    engine::input::CapSetup s = setup;
    s.chunks = engine::rt::ring<engine::input::Chunk>(opt.chunk_capacity).first;
    auto next = std::make_unique<engine::input::CapState>(std::move(s));
    next->continue_from(*cap, same_clock);
    cap = std::move(next);
  }

  std::vector<engine::input::Chunk> drain() {
    std::vector<engine::input::Chunk> out;
    engine::input::Chunk c;
    while (chunks.try_pop(c)) out.push_back(c);
    return out;
  }

  Options opt;
  std::shared_ptr<engine::record::LiveShared> shared = std::make_shared<engine::record::LiveShared>();
  std::shared_ptr<std::atomic<std::uint64_t>> clock = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint32_t>> latency_us = std::make_shared<std::atomic<std::uint32_t>>(0);
  engine::rt::Producer<engine::record::CapWin> windows_in;
  std::shared_ptr<engine::input::WindowEnd> windows;
  engine::rt::Consumer<float> monitor_out;
  std::shared_ptr<engine::input::MonitorEnd> monitor;
  engine::input::ChunkConsumer chunks;
  engine::input::CapSetup setup;
  std::unique_ptr<engine::input::CapState> cap;
};

}  // namespace input_rig
