// The compiler on generated projects, with probe devices behind every type:
// - large: 1,024 channels, 256 inserts of 4 effect slots, 1,000 patterns of
//   100 notes, 200 automation clips; the first build, a rebuild with nothing
//   changed and a one-parameter edit, with the peak memory of the process;
// - typical: 64 channels, 32 inserts, 200 patterns; a one-parameter edit.
// Aims on this machine: a large first build under 200 ms, an edit under
// 20 ms; a typical edit under 2 ms.
#include <sys/resource.h>

#include <cstddef>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "dsp/catalog.h"
#include "engine/compile/compile.h"
#include "engine/core/fxmix.h"
#include "engine/core/program.h"
#include "engine/media/samples.h"
#include "engine/model/model.h"
#include "support/probes.h"

namespace {

using engine::compile::Session;
using nlohmann::json;

// Probes that record few calls: what is timed is the compiler, not the
// probes' call logs.
std::unique_ptr<dsp::Instrument> bench_instrument(std::string_view, std::size_t, float) {
  return std::make_unique<probe::Instrument>(probe::InstrumentOptions{.capacity = 64});
}
std::unique_ptr<dsp::Effect> bench_effect(std::string_view, float) {
  return std::make_unique<probe::Effect>(probe::EffectOptions{.capacity = 64});
}
// Gives the compiler the descriptors of the whole catalogue, while the two factories above hand
// out probes whatever type is asked for.
std::vector<dsp::PluginDescriptor> bench_descriptors() {
  std::vector<dsp::PluginDescriptor> out;
  for (const auto& e : dsp::catalog::entries()) out.push_back(dsp::catalog::describe(e));
  return out;
}

// Slots count per insert and notes per pattern, so the large project has 256 * 4 = 1024 effects
// and 1000 * 100 = 100,000 notes.
struct Size {
  std::size_t channels, inserts, slots, patterns, notes, auto_clips;
};
constexpr Size kLarge{1024, 256, 4, 1000, 100, 200};
constexpr Size kTypical{64, 32, 4, 200, 100, 20};

// Builds the document that Model::from_project reads. Ids are a prefix and an index, and
// references wrap with a modulo so that they name something that exists. That needs at least one
// channel and one insert, and two slots, since the automation below names fx1.
json project(const Size& n) {
  static const char* kInstruments[] = {"zelvo.fm", "zelvo.triosc", "zelvo.wavetable", "zelvo.kick808"};
  static const char* kEffects[] = {"zelvo.eq", "zelvo.comp", "zelvo.delay", "zelvo.chorus"};
  json p = {{"transport", {{"bpm", 128}, {"mode", "song"}}}};
  auto& mixer = p["mixer"];
  mixer["masterId"] = "i0";
  for (std::size_t i = 0; i < n.inserts; ++i) {
    json ins = {{"volume", 0.9}, {"routes", json::object()}};
    // The master i0 gets no route, so it never feeds itself.
    if (i > 0) ins["routes"]["i0"] = 1.0;
    // A second path for i8, i16 and so on; i1 itself routes only to i0, so the routing has no
    // cycle.
    if (i > 1 && i % 8 == 0) ins["routes"]["i1"] = 0.3;
    for (std::size_t s = 0; s < n.slots; ++s) {
      std::string id = "fx" + std::to_string(s);
      ins["slots"][id] = {{"type", kEffects[s % 4]}, {"mix", 1.0}, {"params", {{"a", 0.5}, {"b", 0.25}}}};
      // The object of slots is sorted by key, so the order of the chain is given apart from it.
      ins["slotOrder"].push_back(id);
    }
    mixer["inserts"]["i" + std::to_string(i)] = ins;
  }
  for (std::size_t i = 0; i < n.channels; ++i)
    p["channels"]["c" + std::to_string(i)] = {
        {"generator", {{"type", kInstruments[i % 4]}, {"params", {{"gain", -3.0}}}}},
        {"insertId", "i" + std::to_string(i % n.inserts)}};
  for (std::size_t i = 0; i < n.patterns; ++i) {
    json notes = json::object();
    // Pattern i spreads its notes over four neighbouring channels, wrapping at the end: with 64
    // channels, pattern 62 uses c62, c63, c0 and c1. The 100 notes reach tick 24000, though the
    // clips below have a length of 3840.
    for (std::size_t k = 0; k < n.notes; ++k)
      notes["c" + std::to_string((i + k % 4) % n.channels)]["n" + std::to_string(k)] = {
          {"tick", 240.0 * k}, {"dur", 240}, {"key", 36 + k % 48}};
    p["patterns"]["p" + std::to_string(i)] = {{"notes", notes}};
    // Starts repeat after 64 patterns, so the clips pile up: 1000 of them put 15 or 16 at each
    // start.
    p["playlist"]["clips"]["k" + std::to_string(i)] = {
        {"kind", "pattern"}, {"start", 3840.0 * (i % 64)}, {"length", 3840}, {"patternId", "p" + std::to_string(i)}};
  }
  for (std::size_t i = 0; i < n.auto_clips; ++i) {
    std::string id = "a" + std::to_string(i);
    // Odd clips drive a channel's volume and even ones the mix of an insert's second slot. With
    // both sizes used here no two clips share a target.
    std::string target = i % 2 ? "channel/c" + std::to_string(i % n.channels) + "/volume"
                               : "insert/i" + std::to_string(i % n.inserts) + "/slot/fx1/mix";
    p["automations"][id] = {{"target", target},
                            {"points", {{"p0", {{"tick", 0}, {"value", 0}}}, {"p1", {{"tick", 3840}, {"value", 1}}}}}};
    // The prefix ka keeps these apart from the pattern clips, which sit in the same object under
    // k.
    p["playlist"]["clips"]["ka" + std::to_string(i)] = {
        {"kind", "automation"}, {"start", 3840.0 * (i % 32)}, {"length", 7680}, {"automationId", id}};
  }
  return p;
}

// Each call makes its own sample cache and session, so nothing one session has built is there for
// the next.
std::unique_ptr<Session> session_for(const json& doc) {
  auto s = std::make_unique<Session>(engine::DeviceFactories{&bench_instrument, &bench_effect, &bench_descriptors},
                                     engine::samples::SampleCache::create(), "/nonexistent-factory", std::nullopt,
                                     48000.0f);
  engine::model::Warnings w;
  s->model = engine::model::Model::from_project(doc, w);
  return s;
}

// On Linux ru_maxrss is in KiB. It is the high-water mark of the whole process and never falls, so
// a benchmark run later also reports the peak of those before it.
double peak_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024.0;
}

void BM_LargeFirstBuild(benchmark::State& state) {
  const json doc = project(kLarge);
  for (auto _ : state) {
    // Loading the model is kept out of the time, as is freeing the batch and the session below;
    // only build(true) is measured.
    state.PauseTiming();
    auto s = session_for(doc);
    state.ResumeTiming();
    auto batch = s->build(true);
    state.PauseTiming();
    batch.reset();
    s.reset();
    state.ResumeTiming();
  }
  state.counters["peak_MB"] = peak_mb();
}
BENCHMARK(BM_LargeFirstBuild)->Unit(benchmark::kMillisecond);

// For scale: only the devices a large first build makes, each effect in the
// wrapper that aligns its dry signal.
void BM_LargeDevicesAlone(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::unique_ptr<dsp::Instrument>> inst;
    std::vector<std::unique_ptr<dsp::Effect>> fx;
    // The probe makers ignore the type, size and rate passed here.
    for (std::size_t i = 0; i < kLarge.channels; ++i) inst.push_back(bench_instrument("", 1024, 48000.0f));
    for (std::size_t i = 0; i < kLarge.inserts * kLarge.slots; ++i)
      fx.push_back(std::make_unique<engine::fxmix::LatencyAligned>(bench_effect("", 48000.0f)));
    benchmark::DoNotOptimize(fx.data());
    state.PauseTiming();
    inst.clear();
    fx.clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LargeDevicesAlone)->Unit(benchmark::kMillisecond);

// A rebuild of an unchanged model, or after one changed channel parameter.
void rebuild(benchmark::State& state, const Size& size, bool edit) {
  const json doc = project(size);
  auto s = session_for(doc);
  // The full build is done once, outside the loop, so the timed builds start from a session that
  // has already compiled this model.
  s->build(true);
  // This reference points into the session's model, so the model must not be replaced while the
  // loop runs.
  auto& params = s->model.channels.at("c0").generator.params;
  double gain = -3.0;
  for (auto _ : state) {
    // The gain starts at the document's -3 and flips between -4 and -3, so every pass makes a real
    // change; writing one fixed value would change nothing from the second pass on.
    if (edit) params["gain"] = gain = gain == -3.0 ? -4.0 : -3.0;
    // Raised with or without an edit, so both cases hand the build a new version.
    ++s->version;
    auto batch = s->build(false);
    benchmark::DoNotOptimize(batch);
    state.PauseTiming();
    batch.reset();
    state.ResumeTiming();
  }
  state.counters["peak_MB"] = peak_mb();
}
void BM_LargeRebuildNoChange(benchmark::State& state) { rebuild(state, kLarge, false); }
void BM_LargeOneParameterEdit(benchmark::State& state) { rebuild(state, kLarge, true); }
void BM_TypicalOneParameterEdit(benchmark::State& state) { rebuild(state, kTypical, true); }
BENCHMARK(BM_LargeRebuildNoChange)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeOneParameterEdit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TypicalOneParameterEdit)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
