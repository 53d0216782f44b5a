// The compiler session's services: descriptors, parameter values, samples,
// warnings and the slot passes of a build.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dsp/catalog.h"
#include "dsp/device.h"
#include "engine/compile/compile.h"
#include "engine/core/core.h"
#include "engine/core/program.h"
#include "engine/core/rack.h"
#include "engine/media/samples.h"

namespace compile_session_test {

namespace fs = std::filesystem;
using engine::compile::Session;
using nlohmann::json;

// Every descriptor made here is an instrument. Nothing is validated, so duplicate ids and
// impossible parameter ranges can be passed on to the session.
dsp::PluginDescriptor desc(const std::string& id, const std::string& name, std::vector<dsp::ParamSpec> params = {}) {
  dsp::PluginDescriptor d;
  d.id = id;
  d.name = name;
  d.kind = dsp::DeviceKind::Instrument;
  d.params = std::move(params);
  return d;
}

// The limits are taken as given, even with min above max. Leaving out step makes the parameter
// continuous.
dsp::ParamSpec spec(const std::string& id, float min, float max, float def, std::optional<float> step = {}) {
  dsp::ParamSpec s;
  s.id = id;
  s.min = min;
  s.max = max;
  s.default_value = def;
  s.step = step;
  return s;
}

std::vector<dsp::PluginDescriptor> listed() {
  // Three situations in one list: an id given twice, a rack id the session would otherwise add
  // itself, and a device with one good range and one whose minimum 2 lies above its maximum 1.
  return {desc("x.one", "first"), desc("x.one", "second"), desc("zelvo.rack", "ours"),
          desc("x.broken", "broken", {spec("a", 0, 1, 0), spec("b", 2, 1, 1)})};
}

// Whether a loader is passed decides how samples are fetched: with one, paths are sent to it and
// the result comes later; without one, the session loads on the spot.
std::unique_ptr<Session> session(engine::DeviceFactories f = engine::stock_factories(),
                                  std::optional<engine::channel::Sender<std::string>> loader = {}) {
  return std::make_unique<Session>(f, engine::samples::SampleCache::create(), "/nonexistent-factory", std::move(loader),
                                   48000.0f);
}

// Replaces just the model. It neither bumps the version nor builds, so tests that care about those
// do it themselves, and parse warnings are dropped.
void load(Session& s, const json& project) {
  engine::model::Warnings w;
  s.model = engine::model::Model::from_project(project, w);
}

// The deadline is the current time, so this polls without waiting. Any status other than an item,
// such as an empty queue, gives nullopt.
std::optional<std::string> next(engine::channel::Receiver<std::string>& rx) {
  std::string out;
  if (rx.recv_until(std::chrono::steady_clock::now(), out) != engine::channel::RecvStatus::Item) return std::nullopt;
  return out;
}

// Stands in for the record of an earlier build, so tests can set up installed (1) and failed (0)
// instruments without running the audio core.
engine::compile::InstRec rec(const std::string& type, std::uint8_t installed) {
  engine::compile::InstRec r;
  r.type_id = type;
  r.installed = installed;
  return r;
}

// Compares the text alone; the level is not looked at.
std::size_t count_level(const Session& s, const std::string& text) {
  std::size_t n = 0;
  for (const auto& [level, t] : s.log) n += t == text;
  return n;
}

TEST(CompileSession, DescriptorsLaterWinAndRacksDoNotOverrideTheList) {
  engine::DeviceFactories f = engine::stock_factories();
  // Must be set before session(f), which receives the factories by value.
  f.descriptors = &listed;
  auto s = session(f);
  ASSERT_TRUE(s->descriptor("x.one"));
  EXPECT_EQ(s->descriptor("x.one")->name, "second");
  EXPECT_EQ(s->descriptor("zelvo.rack")->name, "ours");
  EXPECT_TRUE(s->descriptor("zelvo.drumrack"));  // added where the list lacks it
  EXPECT_FALSE(s->descriptor("nothing.here"));
  EXPECT_FALSE(s->descriptor("vst3:abc"));
  // A parameter range no value fits makes the device unavailable.
  EXPECT_FALSE(s->descriptor("x.broken"));
}

TEST(CompileSession, ParamValuesTable) {
  auto d = desc("x", "x", {spec("missing", 0, 10, 3), spec("high", 0, 10, 3), spec("stepped", 0, 10, 0, 1.0f),
                           spec("nan", -1, 1, 0.25f)});
  engine::model::NumMap params{{"high", 20.0}, {"stepped", 2.5}, {"nan", std::nan("")}, {"unknown", 7.0}};
  // One value per descriptor parameter, in descriptor order: "missing" takes its default 3, 20 is
  // clamped to 10, 2.5 goes to 3 on a step of 1, and NaN falls back to 0.25. "unknown" has no
  // parameter and is left out.
  EXPECT_EQ(Session::param_values(&d, params), (std::vector<float>{3, 10, 3, 0.25f}));
  EXPECT_TRUE(Session::param_values(nullptr, params).empty());
}

TEST(CompileSession, WarningsAreGivenOncePerKeyAcrossBuilds) {
  auto s = session();
  for (int i = 0; i < 3; ++i) {
    s->warn_once("k:1", "first");
    s->warn_once("k:2", "second");
    // Building between the calls shows that a build does not clear the remembered keys.
    s->build(false);
  }
  EXPECT_EQ(count_level(*s, "first"), 1u);
  EXPECT_EQ(count_level(*s, "second"), 1u);
}

TEST(CompileSession, ALiveSessionAsksTheLoaderOncePerPath) {
  auto [tx, rx] = engine::channel::unbounded<std::string>();
  auto s = session(engine::stock_factories(), tx);
  const fs::path path = "/nonexistent-dir/kick.wav";
  EXPECT_FALSE(s->sample_for(path));
  // The first request is still open, so this call must not queue the path again; the empty queue
  // checked below proves it.
  EXPECT_FALSE(s->sample_for(path));
  EXPECT_EQ(next(rx), path.string());
  EXPECT_FALSE(next(rx));
  // Reported back but still not cached: asked again.
  s->sample_loaded(path);
  EXPECT_FALSE(s->sample_for(path));
  EXPECT_EQ(next(rx), path.string());
}

TEST(CompileSession, AnOfflineSessionLoadsAtOnceAndWarnsOnceForAFailure) {
  auto s = session();
  const fs::path path = "/nonexistent-dir/snare.wav";
  // The file does not exist, so both calls fail, but the second adds no log line.
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(s->sample_for(path));
  ASSERT_EQ(s->log.size(), 1u);
  EXPECT_EQ(s->log[0].first, "warn");
  EXPECT_NE(s->log[0].second.find("snare.wav"), std::string::npos) << s->log[0].second;
}

TEST(CompileSession, TheSampleCacheRemembersWhatTheLoaderDecoded) {
  auto cache = engine::samples::SampleCache::create();
  const fs::path path = "/nonexistent-dir/hat.wav";
  EXPECT_FALSE(cache->lookup(path));
  cache->preload(path);
  auto known = cache->lookup(path);
  ASSERT_TRUE(known);
  // The result has two levels: the outer one says the path was tried, the inner one holds the
  // sample. A failed decode is thus known but empty, which differs from never having been looked
  // up.
  EXPECT_FALSE(*known);
  // Pruning keeps the paths it is given, so an empty set forgets everything, failures included.
  cache->prune({});
  EXPECT_FALSE(cache->lookup(path));
}

TEST(CompileSession, SlotPassesNameEveryEntityAndRetireRemovedInstruments) {
  auto s = session();
  load(*s, {{"channels", {{"b", {{"generator", {{"type", "zelvo.fm"}}}}}, {"a", {{"generator", {{"type", "zelvo.fm"}}}}}}},
            {"patterns", {{"p1", {{"notes", json::array()}}}}},
            {"mixer", {{"inserts", {{"m", json::object()}, {"i1", json::object()}}}, {"insertOrder", {"i1", "m"}}, {"master", "m"}}}});
  s->version = 4;
  auto b = s->build(true);
  EXPECT_EQ(b->version, 4u);
  EXPECT_TRUE(b->reset_transport);
  // Insert slots follow insertOrder, so i1 comes before m. Channels have no such list here and are
  // numbered by id, giving a slot 0 although b is written first.
  EXPECT_EQ(s->names.inserts, (engine::compile::SlotNames{{0, "i1"}, {1, "m"}}));
  EXPECT_EQ(s->names.channels, (engine::compile::SlotNames{{0, "a"}, {1, "b"}}));
  EXPECT_EQ(s->names.patterns, (engine::compile::SlotNames{{0, "p1"}}));
  EXPECT_EQ(s->channel_slots.get("b"), 1u);

  // A removed channel whose instrument is installed is retired; one that had
  // failed leaves nothing to retire.
  s->instruments["a"] = rec("zelvo.fm", 1);
  s->instruments["b"] = rec("x.gone", 0);
  s->model.channels.clear();
  b = s->build(false);
  ASSERT_EQ(b->instruments.size(), 1u);
  // An instrument entry without a device tells the core to clear that slot. Slot 0 was a's; b had
  // nothing installed and gets no entry, yet both records are erased.
  EXPECT_EQ(b->instruments[0].first, 0u);
  EXPECT_FALSE(b->instruments[0].second);
  EXPECT_TRUE(s->instruments.empty());
  EXPECT_TRUE(s->names.channels.empty());
}

TEST(CompileSession, TooManyInsertsAndChannelsWarnOnce) {
  auto s = session();
  json inserts = json::object(), channels = json::object();
  // One more than fits in each case: 256 insert slots and 1024 channel slots. The zero-padded ids
  // sort by number, so the ones left out are i256 and c1024.
  for (int i = 0; i < 257; ++i) inserts[fmt::format("i{:03}", i)] = json::object();
  for (int i = 0; i < 1025; ++i) channels[fmt::format("c{:04}", i)] = {{"generator", {{"type", "zelvo.fm"}}}};
  load(*s, {{"channels", channels}, {"mixer", {{"inserts", inserts}}}});
  s->build(true);
  s->build(false);
  EXPECT_EQ(count_level(*s, "Too many mixer inserts; insert i256 is ignored"), 1u);
  EXPECT_EQ(count_level(*s, "Too many channels; channel c1024 is ignored"), 1u);
  EXPECT_FALSE(s->channel_slots.get("c1024"));
}

TEST(CompileSession, ForgetPluginsDropsFailedRecordsAndOnRequestHostedOnes) {
  auto s = session();
  s->instruments["ok"] = rec("zelvo.fm", 1);
  s->instruments["failed"] = rec("zelvo.fm", 0);
  s->instruments["hosted"] = rec("vst3:abc", 1);
  s->effects["i/fx"].type_id = "clap:def";
  s->effects["i/fx"].installed = 1;
  s->forget_plugins(false);
  // The installed "ok" and "hosted" remain. Only the call with true also drops the vst3 and clap
  // records, after which "ok" is left until forget_instances() clears it.
  EXPECT_EQ(s->instruments.size(), 2u);
  EXPECT_FALSE(s->instruments.contains("failed"));
  s->forget_plugins(true);
  EXPECT_EQ(s->instruments.size(), 1u);
  EXPECT_TRUE(s->effects.empty());
  s->forget_instances();
  EXPECT_TRUE(s->instruments.empty());
}

TEST(CompileSession, ReferencedSamplesFollowChannelsAndTheirRackChains) {
  auto s = session();
  s->base_dir = "/project";
  load(*s, json::parse(R"({
    "samples": {"s1": {"path": "kick.wav"}, "s2": {"path": "/abs/snare.wav"}, "s3": {"path": "unused.wav"}},
    "channels": {
      "a": {"generator": {"type": "zelvo.sampler", "sampleId": "s1"}},
      "r": {"generator": {"type": "zelvo.drumrack", "rack": {"kind": "drum", "chains": {
        "c2": {"instrument": {"type": "zelvo.sampler", "sampleId": "s2"}},
        "c1": {"instrument": {"type": "zelvo.sampler", "sampleId": "missing"}}}}}}}})"));
  // The ids come in chain id order, c1 before c2, whatever order the JSON uses. They are returned
  // as written, even when no such sample exists.
  EXPECT_EQ(engine::rack::generator_sample_ids(s->model.channels.at("r").generator),
            (std::vector<std::string>{"missing", "s2"}));
  // Relative paths are joined to base_dir and absolute ones stay as they are. The unknown id
  // "missing" yields no path, and s3 is absent because no channel uses it.
  EXPECT_EQ(s->referenced_samples(), (std::set<std::string>{"/abs/snare.wav", "/project/kick.wav"}));
}

TEST(CompileSession, LatenciesFollowTheAudioThreadOnceItHasTheRecordsVersion) {
  auto s = session();
  load(*s, {{"channels", {{"a", {{"generator", {{"type", "zelvo.fm"}}}}}}}});
  s->build(true);
  auto slot = *s->channel_slots.get("a");
  s->instruments["a"] = rec("zelvo.fm", 1);
  // The record belongs to version 5. While the audio thread reports 4, the latency it publishes
  // for this slot may still come from an earlier device, so it must not be taken over.
  s->instruments["a"].version = 5;
  auto shared = engine::core::Shared::create();
  shared->channel_latency[slot].store(300);
  shared->applied_version.store(4);
  EXPECT_FALSE(s->refresh_latencies(*shared));  // not installed yet
  shared->applied_version.store(5);
  EXPECT_TRUE(s->refresh_latencies(*shared));
  EXPECT_EQ(s->instruments["a"].latency, 300u);
  // The return value reports a change, so reading the same 300 again gives false.
  EXPECT_FALSE(s->refresh_latencies(*shared));
}

}  // namespace compile_session_test
