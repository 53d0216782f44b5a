// The project model on a large project: 1,000 channels, 1,000 patterns of
// 100 notes, 500 inserts with 8 effect slots each. Measures a whole load
// (from parsed JSON, and from text), a deep copy (what a render takes), and
// single-entity upserts of each kind and of a 10,000-edit mix.
// Aims on this machine: a load under 200 ms, an upsert under 20 µs.
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "engine/model/model.h"

namespace {

using engine::model::Model;
using engine::model::Warnings;
using nlohmann::json;

// The ids wrap so that references stay inside large_project(): sample ids at 50, insert ids at
// 500. Channel 523 gets a sampler (523 % 3 is 1), sample s23, insert i23 and a pan of 5/7 - 0.5,
// about 0.21.
json channel(std::size_t i) {
  return {{"generator", {{"type", i % 3 ? "zelvo.sampler" : "zelvo.triosc"},
                         {"params", {{"gain", -3.0}, {"cutoff", 8000.0 + i}, {"ampRelease", 120}}},
                         {"sampleId", "s" + std::to_string(i % 50)}}},
          {"volume", 0.78},
          {"pan", (i % 7) / 7.0 - 0.5},
          {"insertId", "i" + std::to_string(i % 500)},
          {"poly", {{"mono", i % 5 == 0}, {"glideMs", 20}}}};
}

// Deals the notes round-robin to four neighbouring channels, wrapping at 1000: pattern 998 writes
// to c998, c999, c0 and c1, 25 notes apiece when `notes` is 100.
json pattern(std::size_t i, std::size_t notes) {
  json groups = json::object();
  for (std::size_t n = 0; n < notes; ++n) {
    std::string group = "c" + std::to_string((i + n % 4) % 1000);
    char key[16];
    // Zero padding keeps text order equal to number order below 10,000 notes: n0009 sorts before
    // n0010.
    std::snprintf(key, sizeof key, "n%04zu", n);
    groups[group][key] = {{"tick", 240.0 * n}, {"dur", 240}, {"key", 36 + n % 48}, {"vel", 0.8},
                          {"pan", 0}, {"release", 0.5}, {"slide", false}};
  }
  return {{"length", 3840 * 4}, {"notes", groups}};
}

json insert(std::size_t i) {
  json slots = json::object();
  static const char* kTypes[] = {"zelvo.eq", "zelvo.comp", "zelvo.reverb", "zelvo.delay",
                                 "zelvo.drive", "zelvo.filter", "zelvo.chorus", "zelvo.limiter"};
  // A json object sorts its keys, so the chain order needs an array of its own; its ids must match
  // the keys of `slots`.
  json order = json::array();
  for (std::size_t s = 0; s < 8; ++s) {
    std::string id = "fx" + std::to_string(s);
    slots[id] = {{"type", kTypes[s]}, {"enabled", true}, {"mix", 1.0},
                 {"params", {{"a", 0.5}, {"b", 1.5}, {"c", 100}, {"d", -6}}}};
    order.push_back(id);
  }
  return {{"name", "Insert " + std::to_string(i)}, {"volume", 0.9}, {"slots", slots},
          {"slotOrder", order}, {"routes", {{"i0", 0.2}}}, {"isMaster", i == 0}};
}

// Built on the first call and shared from then on, so a benchmark that takes the reference before
// its loop keeps the building out of its time.
const json& large_project() {
  static const json project = [] {
    json p = {{"transport", {{"bpm", 128}, {"timeSig", {{"num", 4}, {"den", 4}}}}}};
    for (std::size_t i = 0; i < 1000; ++i) p["channels"]["c" + std::to_string(i)] = channel(i);
    for (std::size_t i = 0; i < 1000; ++i) p["patterns"]["p" + std::to_string(i)] = pattern(i, 100);
    for (std::size_t i = 0; i < 500; ++i) p["mixer"]["inserts"]["i" + std::to_string(i)] = insert(i);
    for (std::size_t i = 0; i < 50; ++i) {
      p["samples"]["s" + std::to_string(i)] = {{"path", "factory:drums/kick/punchy-club.wav"}};
    }
    // Must name the insert that insert() marks as master, number 0.
    p["mixer"]["masterId"] = "i0";
    return p;
  }();
  return project;
}

const std::string& large_project_text() {
  static const std::string text = large_project().dump();
  return text;
}

Model loaded() {
  Warnings w;
  return Model::from_project(large_project(), w);
}

void BM_Load(benchmark::State& state) {
  const json& project = large_project();
  for (auto _ : state) {
    Warnings w;
    // The model is destroyed at the end of the loop body, so its teardown counts in the measured
    // time.
    Model m = Model::from_project(project, w);
    benchmark::DoNotOptimize(m);
  }
  // 1,000 patterns of 100 notes; keep in step with large_project().
  state.counters["notes"] = 100000;
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);

void BM_ParseAndLoad(benchmark::State& state) {
  const std::string& text = large_project_text();
  for (auto _ : state) {
    json doc = json::parse(text);
    Warnings w;
    Model m = Model::from_project(doc, w);
    benchmark::DoNotOptimize(m);
  }
  state.counters["MB"] = text.size() / 1e6;
}
BENCHMARK(BM_ParseAndLoad)->Unit(benchmark::kMillisecond);

void BM_Clone(benchmark::State& state) {
  Model m = loaded();
  for (auto _ : state) {
    Model copy = m.clone();
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_Clone)->Unit(benchmark::kMillisecond);

// 10,000 single-entity upserts into the large model, mixed as an editing
// session sends them: channels, clips, inserts with 8 slots, 100-note
// patterns, transport.
struct Edit {
  std::string kind;
  std::string id;
  // Not owned: points into Edits::pool, which has to outlive the list and must not grow once
  // pointers are taken.
  const json* value;
};

// Edits of existing entities, as when a user tweaks a project. Each request
// line is parsed just before it is applied, so its value is warm in the
// cache: values come from small pools rather than 10,000 cold copies.
struct Edits {
  // Moving an Edits keeps the vector's buffer, so the pointers in `list` stay good; a copy's list
  // would still point into the original's pool.
  std::vector<json> pool;
  std::vector<Edit> list;
};

// `kind` is a slot of the ten-way mix, not an index of entity kinds: 0-3 channel, 4-6 clip, 7
// insert, 8 pattern, 9 transport. A negative value cycles through all ten, giving 40 % channels,
// 30 % clips and 10 % of each other kind.
Edits edits(int kind) {
  constexpr std::size_t kPool = 32;
  Edits out;
  out.pool.reserve(5 * kPool);
  std::size_t base[5];
  for (std::size_t k = 0; k < 5; ++k) {
    // Index of this kind's first value: 0, 32, 64, 96 and 128. The second loop takes its pointers
    // after the pool is full.
    base[k] = out.pool.size();
    for (std::size_t i = 0; i < kPool; ++i) {
      switch (k) {
        case 0: out.pool.push_back(channel(i)); break;
        case 1:
          out.pool.push_back(json{{"kind", "pattern"}, {"trackId", "t1"}, {"start", 3840.0 * i},
                                  {"length", 3840}, {"patternId", "p" + std::to_string(i)}});
          break;
        case 2: out.pool.push_back(insert(i)); break;
        case 3: out.pool.push_back(pattern(i, 100)); break;
        default: out.pool.push_back(json{{"bpm", 120 + i % 10}, {"swing", 0.1}}); break;
      }
    }
  }
  for (std::size_t i = 0; i < 10000; ++i) {
    int k = kind >= 0 ? kind : static_cast<int>(i % 10);
    const json* v;
    switch (k) {
      case 0: case 1: case 2: case 3:
        // Value and id wrap at different lengths, so an id meets a new value when it comes round:
        // c37 gets value 5 at i = 37 and value 13 at i = 1037.
        v = &out.pool[base[0] + i % kPool];
        out.list.push_back({"channel", "c" + std::to_string(i % 1000), v});
        break;
      case 4: case 5: case 6:
        v = &out.pool[base[1] + i % kPool];
        out.list.push_back({"clip", "k" + std::to_string(i % 1000), v});
        break;
      case 7:
        v = &out.pool[base[2] + i % kPool];
        out.list.push_back({"insert", "i" + std::to_string(i % 500), v});
        break;
      case 8:
        v = &out.pool[base[3] + i % kPool];
        out.list.push_back({"pattern", "p" + std::to_string(i % 1000), v});
        break;
      default:
        out.list.push_back({"transport", "", &out.pool[base[4] + i % kPool]});
        break;
    }
  }
  return out;
}

const char* kKindNames[] = {"channel", "clip", "insert (8 slots)", "pattern (100 notes)", "mixed"};

void BM_Upserts(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  // Maps the benchmark argument to a slot of edits(); the order must match kKindNames.
  static const int kKinds[] = {0, 4, 7, 8, -1};
  Edits e = edits(kKinds[which]);
  const std::vector<Edit>& list = e.list;
  // One model serves all iterations, so later ones edit what earlier ones left behind.
  Model m = loaded();
  for (auto _ : state) {
    Warnings w;
    for (const Edit& x : list) m.upsert_entity(x.kind, x.id, *x.value, w);
    benchmark::DoNotOptimize(m);
  }
  state.SetLabel(kKindNames[which]);
  // The inverted rate gives seconds per upsert: an iteration of 100 ms over 10,000 edits reads as
  // 10 µs.
  state.counters["per_upsert"] = benchmark::Counter(
      static_cast<double>(list.size()), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Upserts)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
