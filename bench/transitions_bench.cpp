// The audio thread's cost of a transition: the block that carries one jump
// (a locate), one edit (a new program) or one loop wrap, late in a song of
// 64 bars or of 10 minutes, at a steady tempo or with a tempo point on every
// beat, with 100 or 4,000 notes that ring 8 s after their note-off. Figures
// in milliseconds per block of 256 frames at 48 kHz (5.3 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "engine/core/core.h"
#include "engine/core/tempo_map.h"
#include "support/core_rig.h"
#include "support/probes.h"

namespace {

using engine::program::Batch;
using engine::program::Program;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFrames = 256;
constexpr double kBar = 3840.0;
constexpr std::uint32_t kChannels = 4;

struct Shape {
  double bars;  // 64, or 300 (10 minutes at about 120 BPM)
  bool curve;   // a tempo point on every beat, 116 to 124 BPM
  int notes;    // spread evenly over the song
};

Shape shape_of(const benchmark::State& state) {
  return {state.range(0) ? 300.0 : 64.0, state.range(1) != 0, static_cast<int>(state.range(2))};
}

// What the compiler does once per program, off the audio thread.
void compile_tables(Program& p) {
  engine::core::build_clock(p);
  for (auto& pat : p.patterns)
    if (pat) {
      pat->longest_note = 1.0;
      for (const auto& n : pat->notes) pat->longest_note = std::max(pat->longest_note, std::max(n.length, 1.0));
    }
}

std::unique_ptr<Batch> song(const Shape& s, bool devices) {
  auto p = core_rig::basic_program(kChannels);
  const double length = s.bars * kBar;
  p->song_mode = true;
  p->song_length = length;
  engine::program::PatternProg pat;
  pat.length = length;
  for (int i = 0; i < s.notes; ++i) {
    engine::program::NoteProg n;
    n.tick = std::floor(length * i / s.notes);
    n.length = 240.0;
    n.channel = static_cast<std::uint32_t>(i) % kChannels;
    n.key = static_cast<std::uint8_t>(48 + i % 24);
    pat.notes.push_back(n);
  }
  p->patterns.push_back(std::move(pat));
  p->pattern_clips.push_back({.start = 0.0, .end = length, .offset = 0.0, .pattern = 0});
  p->pattern_clip_reach = length;
  if (s.curve) {
    engine::program::AutoTarget t;
    t.kind = engine::program::AutoKind::Tempo;
    t.spec.min = 10.0f;
    t.spec.max = 999.0f;
    t.base = 120.0f;
    p->targets.push_back(std::move(t));
    engine::program::AutoClipProg clip;
    for (double b = 0.0; b * 960.0 <= length; ++b)
      clip.points.push_back({b * 960.0, ((static_cast<int>(b) % 2 ? 124.0 : 116.0) - 10.0) / 989.0, 0.0});
    clip.start = 0.0;
    clip.end = length;
    clip.target = 0;
    p->auto_clips.push_back(std::move(clip));
  }
  compile_tables(*p);
  auto b = core_rig::batch_of(std::move(p));
  if (devices)
    for (std::uint32_t c = 0; c < kChannels; ++c)
      b->instruments.emplace_back(c, std::make_unique<probe::Instrument>(probe::InstrumentOptions{
                                         .sine_hz = 220.0, .amplitude = 0.05f, .capacity = 0, .ring = 8.0}));
  return b;
}

struct Player {
  core_rig::Rig rig = core_rig::make_rig();
  std::vector<float> l = std::vector<float>(kFrames), r = std::vector<float>(kFrames);
  double length = 0.0;

  explicit Player(const Shape& s) : length(s.bars * kBar) {
    rig.core->apply_batch(song(s, true));
    rig.core->play();
    block();
  }
  void block() { rig.core->process_stereo(l, r); }
  // Milliseconds of `act` and the block that carries it.
  template <class F>
  double timed(F act) {
    const auto t0 = Clock::now();
    act();
    block();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }
  double timed_block() {
    return timed([] {});
  }
};

void report(benchmark::State& state, std::vector<double>& ms) {
  std::sort(ms.begin(), ms.end());
  state.counters["ms_median"] = ms[ms.size() / 2];
  state.counters["ms_max"] = ms.back();
}

// A locate late in the song, to one of two places in turn.
void BM_Jump(benchmark::State& state) {
  Player p(shape_of(state));
  std::vector<double> ms;
  int k = 0;
  for (auto _ : state) {
    const double to = p.length * (++k % 2 ? 0.93 : 0.9);
    const double d = p.timed([&] { p.rig.core->locate(to); });
    state.SetIterationTime(d / 1000.0);
    ms.push_back(d);
  }
  report(state, ms);
  p.rig.drain_retired();
}

// A new program of the same song while it plays late in it.
void BM_Edit(benchmark::State& state) {
  const Shape s = shape_of(state);
  Player p(s);
  p.rig.core->locate(p.length * 0.93);
  p.block();
  std::vector<double> ms;
  for (auto _ : state) {
    auto b = song(s, false);
    p.rig.drain_retired();
    const double d = p.timed([&] { p.rig.core->apply_batch(std::move(b)); });
    state.SetIterationTime(d / 1000.0);
    ms.push_back(d);
  }
  report(state, ms);
  p.rig.drain_retired();
}

// A one-bar loop late in the song: the block in which it wraps.
void BM_Wrap(benchmark::State& state) {
  Player p(shape_of(state));
  const double end = std::floor(p.length * 0.93 / kBar) * kBar;
  p.rig.core->program().loop_start = end - kBar;
  p.rig.core->program().loop_end = end;
  p.rig.core->program().loop_enabled = true;
  std::vector<double> ms;
  for (auto _ : state) {
    // Two blocks before the loop's end, then the block that wraps.
    p.rig.core->locate(end - 15.0);
    p.block();
    const double d = p.timed_block();
    state.SetIterationTime(d / 1000.0);
    ms.push_back(d);
  }
  report(state, ms);
  p.rig.drain_retired();
}

void shapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"ten_min", "curve", "notes"});
  for (int ten : {0, 1})
    for (int curve : {0, 1})
      for (int notes : {100, 4000}) b->Args({ten, curve, notes});
  b->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_Jump)->Apply(shapes);
BENCHMARK(BM_Edit)->Apply(shapes);
BENCHMARK(BM_Wrap)->Apply(shapes);

BENCHMARK_MAIN();
