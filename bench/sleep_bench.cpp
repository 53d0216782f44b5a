// What sleeping tracks cost, run by hand: a 15 s song of 56 silent tracks,
// each with a filter and a reverb on its insert, rendered offline, as CPU
// seconds per render:
// - nothing automated (the tracks sleep);
// - a slow filter-cutoff ramp on every track;
// - a slow reverb-mix ramp on every track;
// - nothing automated, every track kept awake (an enabled delay at mix 0).
// Aim: a track whose input is silent sleeps whatever its automation does,
// so both ramps cost about what the song without them does.
#include <benchmark/benchmark.h>

#include <time.h>

#include <atomic>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/core/factories.h"
#include "engine/media/samples.h"
#include "engine/model/model.h"
#include "engine/render/render.h"

namespace {

using nlohmann::json;

constexpr int kTracks = 56;
constexpr double kSongTicks = 15.0 * 2.0 * 960.0;  // 15 s at 120 BPM

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// kind 0: no automation; 1: cutoff ramps; 2: reverb-mix ramps; 3: kept awake.
std::shared_ptr<const engine::model::Model> song(int kind) {
  json p = {{"transport", {{"bpm", 120}}}, {"channels", json::object()}, {"automations", json::object()}};
  json inserts = {{"m", {{"name", "Master"}}}};
  json order = {"m"};
  json clips = json::object();
  for (int k = 0; k < kTracks; ++k) {
    const std::string c = "c" + std::to_string(k), i = "i" + std::to_string(k);
    p["channels"][c] = {{"generator", {{"type", "zelvo.fm"}}}, {"insertId", i}};
    json slots = {{"f", {{"type", "zelvo.filter"}, {"params", {{"lfoDepth", 0}}}}},
                  {"r", {{"type", "zelvo.reverb"}, {"mix", 0.3}}}};
    json slot_order = {"f", "r"};
    if (kind == 3) {
      slots["w"] = {{"type", "zelvo.delay"}, {"mix", 0}};
      slot_order.push_back("w");
    }
    inserts[i] = {{"name", i}, {"routes", {{"m", 1}}}, {"slots", slots}, {"slotOrder", slot_order}};
    order.push_back(i);
    if (kind == 1 || kind == 2) {
      const std::string a = "a" + std::to_string(k);
      p["automations"][a] = {{"target", "insert/" + i + (kind == 1 ? "/slot/f/cutoff" : "/slot/r/mix")},
                             {"points", {{"p0", {{"tick", 0}, {"value", 1.0}}}, {"p1", {{"tick", kSongTicks}, {"value", 0.2}}}}}};
      clips[a] = {{"kind", "automation"}, {"start", 0}, {"length", kSongTicks}, {"automationId", a}};
    }
  }
  // The song's length: one silent note at its end.
  p["patterns"] = {{"p", {{"notes", {{"c0", {{"n", {{"tick", kSongTicks - 1}, {"dur", 1}, {"key", 60}, {"vel", 0}}}}}}}}}};
  p["playlist"] = {{"tracks", {{"t", json::object()}}}, {"clips", clips}};
  p["playlist"]["clips"]["pat"] = {{"kind", "pattern"}, {"trackId", "t"}, {"start", 0}, {"length", kSongTicks},
                                   {"patternId", "p"}};
  p["mixer"] = {{"masterId", "m"}, {"insertOrder", order}, {"inserts", inserts}};
  engine::model::Warnings w;
  return std::make_shared<const engine::model::Model>(engine::model::Model::from_project(p, w));
}

void BM_SilentTracks(benchmark::State& state) {
  const auto model = song(static_cast<int>(state.range(0)));
  engine::render::RenderEnv env;
  env.factories = engine::stock_factories();
  env.cache = engine::samples::SampleCache::create();
  env.factory_dir = "/nonexistent-factory";
  env.cancel = std::make_shared<std::atomic<bool>>(false);
  env.progress = [](double) {};
  env.log = [](std::string_view, std::string_view) {};
  engine::protocol::RenderRequest req;
  req.path = "/unused.wav";
  for (auto _ : state) {
    const double t0 = cpu_seconds();
    auto r = engine::render::render_audio(*model, req, env);
    state.SetIterationTime(cpu_seconds() - t0);
    if (!r) state.SkipWithError(r.error().c_str());
    else benchmark::DoNotOptimize(r->left.data());
  }
}

BENCHMARK(BM_SilentTracks)
    ->ArgName("kind")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
