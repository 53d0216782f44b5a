// Audio input: the capture callback's cost per block, and the take
// writer's throughput beside sox writing the same length of float WAV.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "bench/clocks.h"
#include "engine/io/input_capture.h"
#include "engine/io/input_writer.h"

namespace {

namespace fs = std::filesystem;

// Two benchmarks for the two ends of recording: the callback that takes in device blocks, and the
// writer that turns chunks into a WAV file. The first drives the callback with a simulated clock
// and times that call alone, emptying its output rings between blocks. The second feeds one
// prepared chunk to the writer again and again, then times sox on the same length of audio.
// Results beyond the plain times are reported as counters.
constexpr std::uint32_t kInputRate = 48000;
constexpr std::size_t kInputFrames = 256;

// 256 stereo frames with monitoring on and one open window. With
// range(0) = 1 every block opens a window 10 s late (and closes it), the
// block that carries the longest lead-in.
void BM_CaptureBlock(benchmark::State& state) {
  const bool late = state.range(0) == 1;
  auto shared = std::make_shared<engine::record::LiveShared>();
  shared->monitoring = true;
  auto [wp, wc] = engine::rt::ring<engine::record::CapWin>(engine::record::kWindowRing);
  auto [mp, mc] = engine::rt::ring<float>(engine::record::kMonitorRing);
  auto [cp, cc] = engine::rt::ring<engine::input::Chunk>(engine::input::kChunkRing);
  // Simulated time in nanoseconds, shared with the callback through `s.now`. It starts at 100 s so
  // that the late case can subtract 10 s without wrapping below zero.
  auto now = std::make_shared<std::uint64_t>(100'000'000'000);
  engine::input::CapSetup s;
  s.period_ns = engine::input::frame_period_ns(kInputRate);
  s.chunks = cp;
  s.shared = shared;
  s.windows = std::make_shared<engine::input::WindowEnd>(wc);
  s.monitor = std::make_shared<engine::input::MonitorEnd>(mp);
  s.latency_us = std::make_shared<std::atomic<std::uint32_t>>(0);
  s.now = [now] { return *now; };
  engine::input::CapState cap(std::move(s));

  std::vector<float> block(2 * kInputFrames);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = 0.5f * std::sin(0.01f * static_cast<float>(i));
  // 256 frames at 48 kHz last 5,333,333 ns after truncation.
  const auto block_ns = static_cast<std::uint64_t>(kInputFrames * 1e9 / kInputRate);
  // The ordinary case opens take 1 once and never closes it, so each block falls inside the
  // window.
  if (!late) {
    engine::record::CapWin w{0, 1, *now};
    wp.try_push(w);
  }
  std::uint32_t take = 1;
  double spent = 0.0;
  engine::input::Chunk chunk;
  float sample;
  for (auto _ : state) {
    if (late) {
      // Each block gets a new take number, starting at 2, and the close below reuses it with the
      // end of this block as its time.
      engine::record::CapWin open{0, ++take, *now - 10'000'000'000};
      engine::record::CapWin close{1, take, *now + block_ns};
      wp.try_push(open);
      wp.try_push(close);
    }
    // Only on_data is inside the timer; queuing windows and draining rings are not. The result
    // goes to SetIterationTime because the benchmark is registered with UseManualTime.
    const auto t0 = std::chrono::steady_clock::now();
    cap.on_data(block.data(), block.size(), 0);
    const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    state.SetIterationTime(d.count());
    spent += d.count();
    *now += block_ns;
    while (cc.try_pop(chunk)) benchmark::DoNotOptimize(chunk.len);
    while (mc.try_pop(sample)) benchmark::DoNotOptimize(sample);
  }
  // Mean callback time as a fraction of the block's duration: 53 us out of 5.33 ms gives about
  // 0.01.
  state.counters["block_share"] = spent / static_cast<double>(state.iterations()) / (block_ns * 1e-9);
  state.counters["lost"] = shared->lost.load();
}
BENCHMARK(BM_CaptureBlock)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Ten minutes of stereo at 48 kHz written from chunks, then sox writing the
// same length of 32-bit float WAV.
void BM_TakeWriterVsSox(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("zelvo-input-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Counts interleaved samples, not frames: 600 x 48000 x 2 = 57,600,000, or about 230 MB as
  // 32-bit floats.
  constexpr std::uint64_t kSamples = 600ull * kInputRate * 2;
  engine::input::Chunk chunk;
  chunk.take = 1;
  chunk.len = engine::input::Chunk::kCapacity;
  // i / 2 gives both channels of a frame the same value.
  for (std::size_t i = 0; i < chunk.len; ++i) chunk.samples[i] = 0.5f * std::sin(0.05f * static_cast<float>(i / 2));
  auto [tx, rx] = engine::channel::unbounded<engine::input::AudioDone>();
  for (auto _ : state) {
    fs::remove(dir / "take.wav");
    fs::remove(dir / "sox.wav");
    double t0 = bench_clock::wall_now();
    auto take = engine::input::open_writer(1, dir / "take.wav", kInputRate, 2, {});
    // Whole chunks only, so the take may run past kSamples by less than one chunk.
    for (std::uint64_t done = 0; done < kSamples; done += chunk.len) engine::input::write_chunk(take, chunk, 2, kInputRate);
    // Inside the timed part, so the cost of completing the take counts too.
    engine::input::finish(std::move(take), kInputRate, 2, tx);
    const double writer = bench_clock::wall_now() - t0;
    t0 = bench_clock::wall_now();
    const std::string cmd = "sox -n -e floating-point -b 32 -r 48000 -c 2 '" + (dir / "sox.wav").string() +
                            "' synth 600 sine 440";
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("sox failed");
    const double sox = bench_clock::wall_now() - t0;
    state.counters["writer_s"] = writer;
    state.counters["sox_s"] = sox;
    state.counters["writer_vs_sox"] = writer / sox;
    state.counters["writer_rtf"] = 600.0 / writer;
  }
  fs::remove_all(dir);
}
// One iteration, as each writes ten minutes of audio twice; the counters are overwritten in each
// pass and would show only the last.
BENCHMARK(BM_TakeWriterVsSox)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
