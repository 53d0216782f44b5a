#pragma once
// A scripted session of the real-time core with a real audio thread: the
// control side pushes batches that replace probe devices, notes, previews and
// transport commands and frees what comes back, while the audio thread
// renders blocks as the null driver does. Run under the allocation guard it
// shows that the audio thread allocates and frees nothing; run under
// ThreadSanitizer, that the two sides do not race.

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "dsp/sample_data.h"
#include "engine/core/core.h"
#include "engine/core/fxmix.h"
#include "support/core_rig.h"
#include "support/probes.h"

namespace core_session {

struct Outcome {
  std::size_t allocations = 0;  // on the audio thread, while it rendered
  std::size_t frees = 0;
  std::size_t blocks = 0;
  std::size_t probes = 0;                // devices made by the script
  std::size_t destroyed_on_control = 0;  // of those, destroyed on the control thread
  std::uint64_t applied = 0;
  std::uint32_t retire_overflow = 0;
};

struct NoGuard {
  std::size_t allocations() const { return 0; }
  std::size_t frees() const { return 0; }
};

// `Guard` is constructed on the audio thread around its render loop.
template <class Guard>
Outcome run(int rounds = 60) {
  using engine::core::Cmd;
  using engine::program::Batch;
  Outcome out;
  auto rig = core_rig::make_rig();
  std::vector<std::shared_ptr<probe::Life>> lives;

  auto instrument = [&](probe::InstrumentOptions o) {
    auto p = std::make_unique<probe::Instrument>(o);
    lives.push_back(p->life());
    return p;
  };
  auto effect = [&](probe::EffectOptions o, bool aligned) -> std::unique_ptr<dsp::Effect> {
    auto p = std::make_unique<probe::Effect>(o);
    lives.push_back(p->life());
    if (aligned) return std::make_unique<engine::fxmix::LatencyAligned>(std::move(p));
    return p;
  };
  // A pattern-mode program of four channels with chords, a delayed channel,
  // an effect insert and the master, and the devices to go with it.
  auto batch = [&](std::uint64_t version, bool with_devices) {
    auto p = core_rig::basic_program(4);
    p->metronome = true;
    p->channels[1].delay = engine::program::DelayLine(100);
    engine::program::PatternProg pat;
    pat.length = 1920.0;
    for (int k = 0; k < 8; ++k)
      for (std::uint32_t c = 0; c < 4; ++c) {
        engine::program::NoteProg n;
        n.tick = k * 240.0;
        n.length = 200.0;
        n.channel = c;
        n.key = static_cast<std::uint8_t>(48 + k + c);
        pat.notes.push_back(n);
      }
    p->patterns.push_back(std::move(pat));
    p->pattern_slot = 0;
    p->swing = 0.5;
    p->inserts[0].fx.push_back({.slot = 0, .mix = 0.5f});
    p->inserts[0].fx.push_back({.slot = 1});
    p->inserts[0].sleep_frames = 4800;
    auto b = core_rig::batch_of(std::move(p), version);
    if (with_devices) {
      for (std::uint32_t c = 0; c < 4; ++c) b->instruments.emplace_back(c, instrument({.sine_hz = 200.0 + 50.0 * c}));
      b->effects.emplace_back(0u, effect({.latency = 64}, true));
      b->effects.emplace_back(1u, effect({.gain_reduction = 2.0f}, false));
    }
    b->instrument_params.push_back({1, 0, 0.5f});
    return b;
  };
  auto sample = std::make_shared<dsp::SampleData>();
  sample->channels = {std::vector<float>(4410, 0.1f), std::vector<float>(4410, -0.1f)};
  sample->sample_rate = 44100.0f;

  auto cell = std::make_shared<engine::rt::TryCell<engine::core::Core>>(std::move(*rig.core));
  rig.core.reset();
  std::atomic<bool> stop{false};
  std::thread audio([&] {
    std::vector<float> l(128), r(128);
    Guard guard;
    while (!stop.load(std::memory_order_acquire)) {
      if (engine::core::Core* c = cell->try_lock()) {
        c->process_stereo(l, r);
        cell->unlock();
        ++out.blocks;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    out.allocations = guard.allocations();
    out.frees = guard.frees();
  });

  auto push = [&](Cmd c) {
    while (!rig.push(std::move(c))) std::this_thread::sleep_for(std::chrono::microseconds(200));
  };
  auto drain = [&] { rig.drain_retired(); };

  std::uint64_t version = 1;
  push(Cmd::install(batch(version, true)));
  push(Cmd::simple(Cmd::Play));
  for (int i = 0; i < rounds; ++i) {
    push(Cmd::note_on(static_cast<std::uint8_t>(60 + i % 12), i % 4, 0.7f));
    if (i % 2) push(Cmd::note_off(static_cast<std::uint8_t>(60 + (i - 1) % 12), (i - 1) % 4));
    if (i % 5 == 0) push(Cmd::install(batch(++version, i % 10 == 0)));
    if (i % 7 == 0) {
      auto pv = std::make_unique<engine::core::Preview>();
      pv->sample = sample;
      push(Cmd::preview(std::move(pv)));
    }
    if (i % 13 == 0) push(Cmd::preview(nullptr));
    if (i % 11 == 0) push(Cmd::locate(480.0 * (i % 4)));
    if (i % 17 == 0) push(Cmd::simple(Cmd::Pause));
    if (i % 17 == 1) push(Cmd::simple(Cmd::Toggle));
    if (i % 19 == 0) push(Cmd::simple(Cmd::AllNotesOff));
    drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // A project load that empties every slot the script filled.
  auto last = std::make_unique<Batch>();
  last->version = ++version;
  last->reset_transport = true;
  last->program = std::make_unique<engine::program::Program>();
  for (std::uint32_t c = 0; c < 4; ++c) last->instruments.emplace_back(c, nullptr);
  last->effects.emplace_back(0u, nullptr);
  last->effects.emplace_back(1u, nullptr);
  push(Cmd::install(std::move(last)));
  while (rig.shared->applied_version.load(std::memory_order_acquire) != version) {
    drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop.store(true, std::memory_order_release);
  audio.join();
  drain();
  cell.reset();

  const auto me = std::this_thread::get_id();
  out.probes = lives.size();
  for (const auto& life : lives)
    if (life->destroyed.load() && life->destroyed_on == me) ++out.destroyed_on_control;
  out.applied = version;
  out.retire_overflow = rig.shared->retire_overflow.load();
  return out;
}

}  // namespace core_session
