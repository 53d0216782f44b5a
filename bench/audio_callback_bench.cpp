// The output callback's cost as a fraction of a 128-frame block at 48 kHz:
// around an idle core (the driver's own overhead over calling the core
// directly), and with the core playing the 16-track reference project
// (bench/reference-project.json, made by bench/make_reference_project.py):
// mean, p99 and worst over 60 s of audio. Beside it, the JACK server's own
// DSP load on the dummy driver while the engine plays through it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include <jack/jack.h>
#include <nlohmann/json.hpp>

#include "engine/compile/compile.h"
#include "engine/core/core.h"
#include "engine/core/factories.h"
#include "engine/core/midi.h"
#include "engine/io/audio.h"
#include "engine/media/samples.h"
#include "support/core_rig.h"
#include "support/jack_server.h"
#include "support/proc.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kFrames = 128;
constexpr double kBudgetNs = kFrames * 1e9 / 48000.0;

// A host that is only a clock, for the callback's work timing.
class BenchClockHost final : public engine::audio_layer::Host {
 public:
  std::string name() const override { return "bench"; }
  dsp::Result<std::vector<engine::audio_layer::DevicePtr>> devices() override {
    return std::vector<engine::audio_layer::DevicePtr>{};
  }
  dsp::Result<engine::audio_layer::DevicePtr> default_output() override { return engine::audio_layer::DevicePtr{}; }
  dsp::Result<engine::audio_layer::DevicePtr> default_input() override { return engine::audio_layer::DevicePtr{}; }
  std::uint64_t now_ns() const override { return engine::midi::now_ns(); }
};

struct Played {
  core_rig::Rig rig = core_rig::make_rig();
  std::shared_ptr<engine::audio::CoreCell> cell;

  explicit Played(bool reference) {
    if (reference) {
      std::ifstream in(std::string(ZELVO_SOURCE_DIR) + "/bench/reference-project.json");
      const auto project = nlohmann::json::parse(in);
      engine::compile::Session s(engine::stock_factories(), engine::samples::SampleCache::create(),
                                 "/nonexistent-factory", std::nullopt, 48000.0f);
      engine::model::Warnings w;
      s.model = engine::model::Model::from_project(project, w);
      rig.core->apply_batch(s.build(true));
      rig.core->play();
    }
    cell = std::make_shared<engine::audio::CoreCell>(std::move(*rig.core));
    rig.core.reset();
  }
};

void report(benchmark::State& state, std::vector<double> ns) {
  std::sort(ns.begin(), ns.end());
  double sum = 0.0;
  for (double v : ns) sum += v;
  state.counters["mean_pct"] = 100.0 * sum / ns.size() / kBudgetNs;
  state.counters["p99_pct"] = 100.0 * ns[ns.size() * 99 / 100] / kBudgetNs;
  state.counters["worst_pct"] = 100.0 * ns.back() / kBudgetNs;
  state.counters["over_budget"] = static_cast<double>(std::count_if(ns.begin(), ns.end(), [](double v) {
    return v > kBudgetNs;
  }));
}

// The driver's own cost: the callback around an idle core minus the core
// called directly, per block.
void BM_CallbackOverheadIdleCore(benchmark::State& state) {
  Played p(false);
  engine::audio::OutputCallback cb(p.cell, p.rig.shared, 2, 48000.0, std::make_shared<BenchClockHost>());
  std::vector<float> buf(kFrames * 2);
  const std::size_t blocks = 20000;
  std::vector<double> through, direct;
  for (auto _ : state) {
    through.clear();
    direct.clear();
    for (std::size_t i = 0; i < blocks; ++i) {
      const auto a = Clock::now();
      const auto now = engine::midi::now_ns();
      cb(buf.data(), buf.size(), {now, now + 5'000'000});
      const auto b = Clock::now();
      engine::core::Core* c = p.cell->try_lock();
      c->process_interleaved(buf.data(), buf.size(), 2);
      p.cell->unlock();
      const auto d = Clock::now();
      through.push_back(std::chrono::duration<double, std::nano>(b - a).count());
      direct.push_back(std::chrono::duration<double, std::nano>(d - b).count());
    }
  }
  double t = 0.0, c = 0.0;
  for (std::size_t i = 0; i < through.size(); ++i) {
    t += through[i];
    c += direct[i];
  }
  state.counters["overhead_pct"] = 100.0 * (t - c) / through.size() / kBudgetNs;
  state.counters["idle_core_pct"] = 100.0 * c / through.size() / kBudgetNs;
}
BENCHMARK(BM_CallbackOverheadIdleCore)->Iterations(1)->Unit(benchmark::kMillisecond);

// 60 s of the reference project through the callback, block by block.
void BM_CallbackReferenceProject(benchmark::State& state) {
  Played p(true);
  engine::audio::OutputCallback cb(p.cell, p.rig.shared, 2, 48000.0, std::make_shared<BenchClockHost>());
  std::vector<float> buf(kFrames * 2);
  const std::size_t blocks = 60 * 48000 / kFrames;
  std::vector<double> ns;
  ns.reserve(blocks);
  for (auto _ : state) {
    ns.clear();
    for (std::size_t i = 0; i < blocks; ++i) {
      const auto a = Clock::now();
      const auto now = engine::midi::now_ns();
      cb(buf.data(), buf.size(), {now, now + 5'000'000});
      ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - a).count());
      engine::core::Garbage g;
      while (p.rig.retired.try_pop(g)) {
      }
    }
  }
  report(state, std::move(ns));
}
BENCHMARK(BM_CallbackReferenceProject)->Iterations(1)->Unit(benchmark::kMillisecond);

// The JACK server's DSP load (its own figure, in percent of its period) on
// the dummy driver at 128 frames while the engine plays the reference
// project through it.
void BM_JackServerLoad(benchmark::State& state) {
  if (!testsupport::JackServer::available()) {
    state.SkipWithError("jackd is not installed");
    return;
  }
  testsupport::JackServer server({.period = 128});
  if (!server.running()) {
    state.SkipWithError("the JACK server did not start");
    return;
  }
  testsupport::Proc engine(testsupport::bin_path("zelvo-studio-engine"), {}, server.proc_options());
  std::ifstream in(std::string(ZELVO_SOURCE_DIR) + "/bench/reference-project.json");
  auto project = nlohmann::json::parse(in);
  engine.request({{"id", 1}, {"cmd", "loadProject"}, {"project", project}}, std::chrono::milliseconds(20000));
  engine.request({{"id", 2}, {"cmd", "transport"}, {"action", "play"}});
  jack_status_t st;
  jack_client_t* client = jack_client_open("zelvo-bench-load",
                                           static_cast<jack_options_t>(JackNoStartServer | JackServerName), &st,
                                           server.name().c_str());
  if (!client) {
    state.SkipWithError("cannot reach the JACK server");
    return;
  }
  for (auto _ : state) {
    double sum = 0.0, worst = 0.0;
    int n = 0;
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const double load = jack_cpu_load(client);
      sum += load;
      worst = std::max(worst, load);
      ++n;
    }
    state.counters["server_dsp_mean_pct"] = sum / n;
    state.counters["server_dsp_worst_pct"] = worst;
  }
  jack_client_close(client);
}
BENCHMARK(BM_JackServerLoad)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
