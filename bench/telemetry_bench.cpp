// Cost of a telemetry frame as a fraction of its 16 ms tick, with full tables
// (256 inserts, 1024 channels, 4096 gain-reduction cells, 4 watched slots)
// and the text handed to 4 clients' queues; the worst tick is a spectrum
// tick on which every watched slot catches up 8192 samples. Beside it, the
// same frame written directly and built and dumped as a JSON value.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_clean.h"
#include "engine/core/core.h"
#include "engine/io/telemetry.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kTick = 0.016;

// CPU time of the calling thread: on a busy machine the wall clock also
// counts the time other processes held the core.
double thread_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void raise_all(engine::core::Shared& s) {
  const auto bits = std::bit_cast<std::uint32_t>(0.5f);
  for (auto& cell : s.insert_peaks) {
    cell[0].store(bits, std::memory_order_relaxed);
    cell[1].store(bits, std::memory_order_relaxed);
  }
  for (auto& cell : s.channel_peaks) cell.store(bits, std::memory_order_relaxed);
  const auto gr = std::bit_cast<std::uint32_t>(3.25f);
  for (auto& cell : s.meters.gain_reduction) cell.store(gr, std::memory_order_relaxed);
}

struct FrameRig {
  std::shared_ptr<engine::core::Shared> shared = engine::core::Shared::create();
  std::shared_ptr<engine::compile::SharedNames> names = std::make_shared<engine::compile::SharedNames>();
  engine::rt::Producer<float> scope_tx;
  std::unique_ptr<engine::telemetry::Frames> frames;
  std::vector<std::deque<std::shared_ptr<const std::string>>> queues = std::vector<std::deque<std::shared_ptr<const std::string>>>(4);

  FrameRig() {
    auto [tx, rx] = engine::rt::ring<float>(32768);
    scope_tx = std::move(tx);
    frames = std::make_unique<engine::telemetry::Frames>(shared, names, std::move(rx));
    auto& n = names->names;
    for (std::uint32_t i = 0; i < 256; ++i) n.inserts.emplace_back(i, "insert-" + std::to_string(i));
    for (std::uint32_t i = 0; i < 1024; ++i) n.channels.emplace_back(i, "channel-" + std::to_string(i));
    for (std::uint32_t i = 0; i < 4096; ++i) {
      n.effects.emplace_back(i, "insert-" + std::to_string(i / 16) + "/fx-" + std::to_string(i % 16));
    }
    frames->watcher().on_message("c", R"({"t":"watch","slots":["insert-0/fx-0","insert-1/fx-0","insert-2/fx-0","insert-3/fx-0"]})");
    shared->playing = true;
  }

  // One tick as the frame thread runs it, with the text queued for 4 clients.
  void tick() {
    frames->begin_tick();
    auto text = std::make_shared<const std::string>(frames->build(1234.5));
    for (auto& q : queues) {
      q.push_back(text);
      if (q.size() > 8) q.pop_front();
    }
    frames->end_tick();
  }

  // Audio for every watched slot and the spectrum, as 8192 frames would leave.
  void feed_audio(std::size_t n) {
    std::vector<float> block(n);
    for (std::size_t i = 0; i < n; ++i) block[i] = 0.5f * std::sin(static_cast<float>(i) * 0.05f);
    for (std::uint32_t slot = 0; slot < 64; slot += 16) shared->meters.tap(slot, block.data(), block.data(), n);
    for (std::size_t i = 0; i < std::min<std::size_t>(n, 8192); ++i) {
      float v = block[i];
      scope_tx.try_push(v);
    }
  }
};

// Wall-clock cost per tick (mean and max) and the mean in CPU time.
void report(benchmark::State& state, std::vector<double>& costs, const std::vector<double>& cpu) {
  std::sort(costs.begin(), costs.end());
  double sum = 0.0, cpu_sum = 0.0;
  for (double c : costs) sum += c;
  for (double c : cpu) cpu_sum += c;
  state.counters["tick_mean"] = sum / static_cast<double>(costs.size());
  state.counters["tick_max"] = costs.back();
  state.counters["tick_cpu_mean"] = cpu_sum / static_cast<double>(cpu.size());
}

// Every tick with full tables; the spectrum and scopes on every second one.
void BM_FrameTick(benchmark::State& state) {
  FrameRig rig;
  rig.tick();
  std::vector<double> costs, cpu;
  for (auto _ : state) {
    state.PauseTiming();
    raise_all(*rig.shared);
    rig.feed_audio(768);  // 16 ms of audio at 48 kHz
    state.ResumeTiming();
    const double c0 = thread_cpu();
    const auto t0 = Clock::now();
    rig.tick();
    costs.push_back(std::chrono::duration<double>(Clock::now() - t0).count() / kTick);
    cpu.push_back((thread_cpu() - c0) / kTick);
  }
  report(state, costs, cpu);
}
BENCHMARK(BM_FrameTick)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// Only spectrum ticks on which every watched slot catches up 8192 samples.
void BM_FrameTickWorst(benchmark::State& state) {
  FrameRig rig;
  std::vector<double> costs, cpu;
  for (auto _ : state) {
    state.PauseTiming();
    rig.tick();  // an odd tick, so the measured one carries the spectrum
    raise_all(*rig.shared);
    rig.feed_audio(8192);
    state.ResumeTiming();
    const double c0 = thread_cpu();
    const auto t0 = Clock::now();
    rig.tick();
    costs.push_back(std::chrono::duration<double>(Clock::now() - t0).count() / kTick);
    cpu.push_back((thread_cpu() - c0) / kTick);
  }
  report(state, costs, cpu);
}
BENCHMARK(BM_FrameTickWorst)->Iterations(500)->Unit(benchmark::kMicrosecond);

// Ids in byte order, kept for the life of the program: frames view them.
const std::vector<std::string>& bench_ids(const std::string& prefix, int n, bool fx) {
  static std::map<std::string, std::vector<std::string>> all;
  auto& ids = all[prefix + (fx ? "/fx" : "")];
  if (ids.empty()) {
    for (int i = 0; i < n; ++i) {
      ids.push_back(fx ? prefix + std::to_string(i / 16) + "/fx-" + std::to_string(i % 16) : prefix + std::to_string(i));
    }
    std::sort(ids.begin(), ids.end());
  }
  return ids;
}

engine::telemetry::Frame full_frame() {
  engine::telemetry::Frame f;
  f.playing = true;
  f.tick = 12345.678;
  f.sec = 6.4321;
  f.bpm = 128.0;
  f.pattern_id = "pattern-1";
  f.clock_ms = 98765.4321;
  float x = 0.5f;
  for (const auto& id : bench_ids("insert-", 256, false)) f.meters.emplace_back(id, std::array<float, 2>{x += 1e-3f, 0.25f});
  for (const auto& id : bench_ids("channel-", 1024, false)) f.channels.emplace_back(id, x += 1e-4f);
  f.spectrum = std::vector<float>(64, -42.5f);
  f.cpu = 0.33f;
  f.xruns = 2;
  f.applied_version = 17;
  for (const auto& id : bench_ids("insert-", 4096, true)) f.gr.emplace_back(id, 3.2f);
  f.scopes.emplace();
  for (int i = 0; i < 4; ++i) {
    dsp::scope::ScopeData d;
    d.lufsM = -14.2f;
    d.lufsS = -15.1f;
    d.truePeak = -0.3f;
    d.correlation = 0.98f;
    d.spectrum = std::vector<float>(96, -60.25f);
    d.scope = std::vector<float>(256, 0.125f);
    (*f.scopes)["insert-" + std::to_string(i) + "/fx-0"] = d;
  }
  return f;
}

void BM_WriteFrameDirect(benchmark::State& state) {
  const auto f = full_frame();
  std::string out;
  for (auto _ : state) {
    engine::telemetry::write_frame(f, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_WriteFrameDirect)->Unit(benchmark::kMicrosecond);

// The same frame as a JSON value, then dumped (its objects sort every key,
// the top level included, so only the cost compares).
void BM_WriteFrameJsonValue(benchmark::State& state) {
  namespace jc = dsp::json_clean;
  const auto f = full_frame();
  std::string out;
  for (auto _ : state) {
    nlohmann::json j;
    j["t"] = "frame";
    j["playing"] = f.playing;
    j["tick"] = f.tick;
    j["sec"] = f.sec;
    j["bpm"] = f.bpm;
    j["mode"] = f.song ? "song" : "pattern";
    j["patternId"] = *f.pattern_id;
    j["clockMs"] = f.clock_ms;
    auto& meters = j["meters"] = nlohmann::json::object();
    for (const auto& [k, v] : f.meters) meters[k] = {jc::widen(v[0]), jc::widen(v[1])};
    auto& channels = j["channels"] = nlohmann::json::object();
    for (const auto& [k, v] : f.channels) channels[k] = jc::widen(v);
    auto& spectrum = j["spectrum"] = nlohmann::json::array();
    for (float v : *f.spectrum) spectrum.push_back(jc::widen(v));
    j["cpu"] = jc::widen(f.cpu);
    j["xruns"] = f.xruns;
    j["appliedVersion"] = f.applied_version;
    j["midiIn"] = f.midi_in;
    auto& gr = j["gr"] = nlohmann::json::object();
    for (const auto& [k, v] : f.gr) gr[k] = jc::widen(v);
    auto& scopes = j["scopes"] = nlohmann::json::object();
    for (const auto& [k, d] : *f.scopes) {
      nlohmann::json s;
      s["lufsM"] = jc::opt_f32(d.lufsM);
      s["lufsS"] = jc::opt_f32(d.lufsS);
      s["lufsI"] = jc::opt_f32(d.lufsI);
      s["truePeak"] = jc::opt_f32(d.truePeak);
      s["correlation"] = jc::opt_f32(d.correlation);
      auto& sp = s["spectrum"] = nlohmann::json::array();
      for (float v : *d.spectrum) sp.push_back(jc::widen(v));
      auto& sc = s["scope"] = nlohmann::json::array();
      for (float v : *d.scope) sc.push_back(jc::widen(v));
      scopes[k] = std::move(s);
    }
    out = jc::dump(j);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_WriteFrameJsonValue)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
