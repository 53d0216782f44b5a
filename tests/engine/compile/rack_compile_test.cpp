// Rack planning: warnings, chain and device limits, zones, macro maps, the
// flat parameter space, the target table and the structure key.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "dsp/catalog.h"
#include "dsp/wav.h"
#include "engine/compile/compile.h"
#include "engine/compile/compile_support.h"
#include "engine/core/core.h"
#include "engine/core/program.h"
#include "engine/core/rack.h"
#include "engine/media/samples.h"
#include "support/core_rig.h"
#include "support/probes.h"
#include "support/proc.h"

namespace rack_compile_test {

namespace fs = std::filesystem;
using engine::compile::Session;
using engine::rack::RackKind;
using engine::rack::RackPlan;
using nlohmann::json;
using namespace std::chrono_literals;

// Turns rack definitions into plans, batches and sound and checks each stage: the plan's warnings,
// values, target table and structure key, then what a build makes anew or sends as a parameter,
// and last the engine process itself. Planner asks a session for the plan of one rack. Project
// builds whole projects through a session that lives on, so a later build shows what changed. The
// structure key separates the two paths: a new key means a new device, while under an equal key
// changed values travel as parameters.
struct Planner {
  std::shared_ptr<engine::samples::SampleCache> cache = engine::samples::SampleCache::create();
  Session s{compile_support::probe_factories(), cache, "/nonexistent-factory", std::nullopt, 48000.0f};
  engine::model::Model m;

  // rack is the definition and kind is what the device is, and the two may disagree. A null rack
  // is left out of the project, so the session gets no definition at all. The project must load
  // without model warnings, which leaves the session's log as the one place where a rack's
  // problems are told.
  RackPlan plan(const json& rack, RackKind kind = RackKind::Drum, json params = json::object(),
                json samples = json::object()) {
    json gen = {{"type", "zelvo.drumrack"}, {"params", params}};
    if (!rack.is_null()) gen["rack"] = rack;
    json project = {{"samples", samples}, {"channels", {{"c", {{"generator", gen}}}}}};
    engine::model::Warnings w;
    m = engine::model::Model::from_project(project, w);
    EXPECT_EQ(w.drain_messages(), std::vector<std::string>{});
    const auto& g = m.channels.at("c").generator;
    return s.rack_plan(m.samples, "c", kind, g.params, g.rack.get());
  }
  // Empties the log while reading it, so the next call returns only what was said in between. The
  // level of each line is dropped.
  std::vector<std::string> said() {
    std::vector<std::string> out;
    for (auto& [level, text] : s.log) out.push_back(text);
    s.log.clear();
    return out;
  }
};

// Target indexes depend on how many parameters a device has, so the tests take that number from
// the catalogue. An unknown id gives 0.
std::size_t param_count(const std::string& id) {
  for (const auto& d : compile_support::every_descriptor())
    if (d.id == id) return d.params.size();
  return 0;
}

// A chain with the id a. update() replaces whole top-level members and doesn't merge inside them.
json chain(json more = json::object()) {
  json c = {{"id", "a"}};
  c.update(more);
  return c;
}

// A drum rack, unless more names another kind.
json rack_of(json chains, json more = json::object()) {
  json r = {{"kind", "drum"}, {"chains", chains}};
  r.update(more);
  return r;
}

TEST(RackPlan, WarningsAndWhatEachLeavesOut) {
  struct Case {
    const char* name;
    json rack;
    RackKind kind;
    std::vector<std::string> warnings;
    std::function<void(const RackPlan&)> check;
  };
  auto dev = [](const std::string& type, json more = json::object()) {
    json d = {{"type", type}};
    d.update(more);
    return d;
  };
  auto inst_chain = [](const std::string& type) { return rack_of({{"a", chain({{"instrument", {{"type", type}}}})}}); };
  // Only the instrument is left out; its chain stays in the plan.
  auto no_inst = [](const RackPlan& p) {
    ASSERT_EQ(p.chains.size(), 1u);
    EXPECT_FALSE(p.chains[0].instrument);
  };
  // Twelve ids are listed but d05 has no definition, which is why the warning says 11. The first
  // ten of those are d00 to d04 and d06 to d10, so d10 is in the structure key and d11 is not.
  json twelve = chain();
  for (int i = 0; i < 12; ++i) {
    std::string id = fmt::format("d{:02}", i);
    twelve["deviceOrder"].push_back(id);
    if (i != 5) twelve["devices"][id] = dev("zelvo.eq");
  }
  // Zero-padded ids sort in numeric order, so the 128 chains that are kept run from c000 to c127.
  json many = json::object();
  for (int i = 0; i < 130; ++i) many[fmt::format("c{:03}", i)] = {{"id", fmt::format("c{:03}", i)}};
  const Case cases[] = {
      {"kind_mismatch",
       rack_of(json::object(), {{"kind", "instrument"}}),
       RackKind::Drum,
       {"Rack c says it is a 'instrument' rack but its device is a drum rack; it plays as a drum rack"},
       [](const RackPlan& p) { EXPECT_EQ(p.structure_key, "drum"); }},
      {"chains_over_128",
       rack_of(many),
       RackKind::Drum,
       {"Rack c has 130 chains; only the first 128 play"},
       [](const RackPlan& p) {
         ASSERT_EQ(p.chains.size(), 128u);
         EXPECT_EQ(p.chains.back().id, "c127");
       }},
      {"nested_instrument",
       inst_chain("zelvo.rack"),
       RackKind::Drum,
       {"Rack c: racks inside racks aren't supported yet; chain a's zelvo.rack is skipped"},
       no_inst},
      {"hosted_instrument",
       inst_chain("vst3:abc"),
       RackKind::Drum,
       {"Rack c: third-party plugins can't go inside a rack yet; chain a's vst3:abc is skipped"},
       no_inst},
      {"clip_player",
       inst_chain("zelvo.audioclip"),
       RackKind::Drum,
       {"Rack c: audio clip players can't go inside a rack; chain a is silent (use the sampler)"},
       no_inst},
      {"unknown_instrument",
       inst_chain("zelvo.nothing"),
       RackKind::Drum,
       {"Rack c: instrument 'zelvo.nothing' is not available; chain a is silent"},
       no_inst},
      {"effect_as_instrument",
       inst_chain("zelvo.eq"),
       RackKind::Drum,
       {"Rack c: instrument 'zelvo.eq' is not available; chain a is silent"},
       no_inst},
      {"instrument_in_effect_rack",
       rack_of({{"a", chain({{"instrument", {{"type", "zelvo.fm"}}}})}}, {{"kind", "effect"}}),
       RackKind::Effect,
       {"Effect rack c: chain a has an instrument, which only instrument and drum racks play; ignored"},
       no_inst},
      {"missing_sample",
       rack_of({{"a", chain({{"instrument", {{"type", "zelvo.sampler"}, {"sampleId", "gone"}}}})}}),
       RackKind::Drum,
       {"Rack c: chain a references missing sample gone"},
       [](const RackPlan& p) { EXPECT_EQ(p.chains[0].instrument->root_key, 60.0f); }},
      {"unresolvable_sample",
       rack_of({{"a", chain({{"instrument", {{"type", "zelvo.sampler"}, {"sampleId", "bad"}}}})}}),
       RackKind::Drum,
       {"Sound pack drums isn't installed or the packs folder is unknown (the engine was started without "
        "--packs-dir). Channels that use it stay silent."},
       [](const RackPlan& p) { EXPECT_EQ(p.chains[0].instrument->root_key, 60.0f); }},
      {"sfz_on_a_sampler",
       rack_of({{"a", chain({{"instrument", {{"type", "zelvo.sampler"}, {"sampleId", "sfz"}}}})}}),
       RackKind::Drum,
       {"Rack c: /nowhere/piano.sfz is an SFZ instrument, which only Zelvo Multisampler plays; chain a stays silent"},
       [](const RackPlan& p) {
         // The sampler stays in the plan without a sample and still has root key 60, as in the two
         // sample cases above.
         EXPECT_FALSE(p.chains[0].instrument->sample);
         EXPECT_EQ(p.chains[0].instrument->root_key, 60.0f);
       }},
      {"sfz_on_the_multisampler",
       rack_of({{"a", chain({{"instrument", {{"type", "zelvo.multisampler"}, {"sampleId", "sfz"}}}})}}),
       RackKind::Drum,
       {"Cannot open /nowhere/piano.sfz: No such file or directory"},  // the set is asked for, and failed
       [](const RackPlan& p) {
         // A multisampler has no root key of its own, unlike the samplers above, which fall back
         // to 60.
         EXPECT_FALSE(p.chains[0].instrument->multisample);
         EXPECT_FALSE(p.chains[0].instrument->root_key);
       }},
      {"twelve_devices_one_missing",
       rack_of({{"a", twelve}}),
       RackKind::Drum,
       {"Rack c: chain a has 11 effects; only the first 10 play"},
       [](const RackPlan& p) {
         EXPECT_EQ(p.chains[0].devices.size(), 10u);
         EXPECT_NE(p.structure_key.find("|d:d10:zelvo.eq"), std::string::npos);
         EXPECT_EQ(p.structure_key.find("|d:d11:"), std::string::npos);
       }},
      {"device_checks",
       rack_of({{"a", chain({{"devices",
                              {{"r", dev("zelvo.fxrack")},
                               {"p", dev("clap:x")},
                               {"n", dev("zelvo.nothing")},
                               {"i", dev("zelvo.fm")},
                               {"s", dev("zelvo.comp", {{"sidechainFrom", "bus"}})},
                               {"q", dev("zelvo.eq", {{"sidechainFrom", "bus"}})}}},
                             {"deviceOrder", {"r", "p", "n", "i", "s", "q", "unlisted"}}})}}),
       RackKind::Drum,
       {"Rack c: racks inside racks aren't supported yet; chain a's zelvo.fxrack is skipped",
        "Rack c: third-party plugins can't go inside a rack yet; chain a's clap:x is skipped",
        "Rack c: effect 'zelvo.nothing' is not available; chain a skips it",
        "Rack c: effect 'zelvo.fm' is not available; chain a skips it",
        "Rack c: sidechain inputs inside a rack aren't supported yet; chain a's Zelvo Comp runs without one"},
       [](const RackPlan& p) {
         ASSERT_EQ(p.chains[0].devices.size(), 2u);  // the compressor plays, without its sidechain
         // The entry unlisted has no definition and is passed over without a warning. The
         // equaliser names a sidechain too, but only the compressor is reported for it. The key
         // holds the devices that play, in device order.
         EXPECT_EQ(p.structure_key, "drum|c:a|d:s:zelvo.comp|d:q:zelvo.eq");
       }},
      {"map_to_missing_chain",
       rack_of({{"a", chain()}},
               {{"macros",
                 {{{"name", "one"}},
                  {{"name", "two"},
                   {"maps", {{"m7", {{"target", {{"chainId", "x"}, {"kind", "chain"}, {"param", "pan"}}}}}}}}}}}),
       RackKind::Drum,
       {"Rack c: macro 2 maps to 'pan' on chain x, which isn't in the rack; the mapping is ignored"},
       [](const RackPlan& p) {
         // Both targets (volume, pan) stay unmapped.
         const std::size_t base = 8 + 7;
         // Eight macros and the seven values of the one chain come before the targets. Each target
         // takes four values, and the second is the number of the macro that drives it, with 0 for
         // none.
         for (std::size_t t = 0; t < 2; ++t) EXPECT_EQ(p.values[base + 4 * t + 1], 0.0f);
       }},
      {"map_to_removed_effect",
       rack_of({{"a", chain({{"devices", {{"u", dev("zelvo.eq")}}}, {"deviceOrder", {"u"}}})}},
               {{"macros",
                 {{{"name", "one"},
                   {"maps",
                    {{"m1", {{"target", {{"chainId", "a"}, {"kind", "device"}, {"deviceId", "gone"}, {"param", "gain"}}}}}}}}}}}),
       RackKind::Drum,
       {"Rack c: macro 1 maps to 'gain' on effect gone of chain a, which isn't in that chain; the mapping is ignored"},
       [](const RackPlan&) {}},
      {"map_to_missing_parameter",
       rack_of({{"a", chain()}},
               {{"macros",
                 {{{"name", "one"},
                   {"maps", {{"m1", {{"target", {{"chainId", "a"}, {"kind", "chain"}, {"param", "tilt"}}}}}}}}}}}),
       RackKind::Drum,
       {"Rack c: macro 1 maps to 'tilt' on chain a, which has no such parameter; the mapping is ignored"},
       [](const RackPlan&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Planner pl;
    // One sample points into a sound pack this session can't find, the other at an SFZ file that
    // doesn't exist. Both are offered to all cases, but a warning comes only where a chain uses
    // them.
    const json samples = {{"bad", {{"path", "pack:drums/x.wav"}}}, {"sfz", {{"path", "/nowhere/piano.sfz"}}}};
    auto plan = pl.plan(c.rack, c.kind, json::object(), samples);
    EXPECT_EQ(pl.said(), c.warnings);
    c.check(plan);
    pl.plan(c.rack, c.kind, json::object(), samples);  // once per session
    EXPECT_TRUE(pl.said().empty());
  }
}

TEST(RackPlan, ZonesChokeRootKeysAndMacroMaps) {
  testsupport::TempDir dir;
  fs::path wav = fs::path(dir.path()) / "hit.wav";
  // One channel of 64 samples is enough, since the plan needs a file that loads and nothing is
  // played.
  ASSERT_TRUE(dsp::wav::write_wav(wav, {std::vector<float>(64, 0.5f)}, 48000, dsp::wav::WavFormat::Float32));
  const json to_b_volume = {{"chainId", "b"}, {"kind", "chain"}, {"param", "volume"}};
  json macros = json::array();
  // Both macros aim at chain b's volume, and each range reaches outside 0..1 on one side.
  macros.push_back({{"name", "1"}, {"maps", {{"m", {{"target", to_b_volume}, {"min", 0.2}, {"max", 5}}}}}});
  macros.push_back({{"name", "2"}, {"maps", {{"m", {{"target", to_b_volume}, {"min", -1}, {"max", 0.6}}}}}});
  json rack = rack_of({{"a", chain({{"zone", {{"keyLo", 35.5}, {"keyHi", 200}, {"velLo", -1}, {"velHi", 0.5}}},
                                    {"choke", 40},
                                    {"instrument", {{"type", "zelvo.sampler"}, {"sampleId", "s1"}}}})},
                       {"b", {{"id", "b"}, {"mute", true}, {"instrument", {{"type", "zelvo.fm"}}}}}},
                      {{"macros", macros}});
  json samples = {{"s1", {{"path", wav.string()}}}};
  Planner pl;
  // Macro values are clamped to 0..1: 2 becomes 1 and -1 becomes 0. The five macros that are not
  // given stay at 0.
  auto drum = pl.plan(rack, RackKind::Drum, {{"macro1", 2}, {"macro2", -1}, {"macro3", 0.25}}, samples);
  EXPECT_TRUE(pl.said().empty());
  ASSERT_EQ(drum.chains.size(), 2u);
  EXPECT_EQ(drum.chains[0].instrument->root_key, 60.0f);  // a sample without a root key
  EXPECT_TRUE(drum.chains[0].instrument->sample);
  EXPECT_FALSE(drum.chains[1].instrument->root_key);  // a synth
  // Eight macros, then seven values per chain. For a, low key 35.5 rounds to 36, high key 200 is
  // cut to 127, low velocity -1 becomes 0 and choke group 40 becomes 32. Chain b names no zone and
  // gets keys 0..127 and velocities 0..1; its leading 1 is the mute.
  const std::vector<float> head{1,   0, 0.25f, 0,  0,       0, 0, 0,   /*a*/ 0, 0, 36,
                                127, 0, 0.5f,  32, /*b*/ 1, 0, 0, 127, 0,       1, 0};
  ASSERT_GE(drum.values.size(), head.size());
  EXPECT_EQ(std::vector<float>(drum.values.begin(), drum.values.begin() + head.size()), head);
  // Chain b's volume: the later macro wins with its clamped range.
  const std::size_t sampler = param_count("zelvo.sampler");
  // Targets run through the chains in order. Chain a takes up its volume, its pan and the
  // sampler's parameters, so chain b's volume is target 2 + sampler.
  const std::size_t b_volume = 2 + sampler;
  // Neither chain has effects, so there are no switches and the targets start at 8 + 2 * 7 = 22,
  // with four values each.
  const std::size_t at = 8 + 14 + 4 * b_volume;
  // These are the plain volume 1, the macro's number counted from one, and the range it sweeps,
  // where -1 was cut to 0 and 0.6 stayed.
  EXPECT_EQ(std::vector<float>(drum.values.begin() + at, drum.values.begin() + at + 4),
            (std::vector<float>{1, 2, 0, 0.6f}));

  auto inst = pl.plan(rack, RackKind::Instrument, json::object(), samples);
  // The same rack gave 32 in this place as a drum rack.
  EXPECT_EQ(inst.values[8 + 6], 0.0f);  // choke groups are for drum racks
}

TEST(RackPlan, ParameterSpaceAndTargetTable) {
  Planner pl;
  json rack = rack_of({{"x",
                        {{"id", "x"},
                         {"volume", 9},
                         {"pan", -0.5},
                         {"instrument", {{"type", "zelvo.fm"}}},
                         {"devices", {{"e", {{"type", "zelvo.eq"}, {"enabled", false}, {"mix", 0.5}}}}},
                         {"deviceOrder", {"e"}}}},
                       {"y", {{"id", "y"}}}});
  auto plan = pl.plan(rack, RackKind::Instrument);
  const std::size_t fm = param_count("zelvo.fm"), eq = param_count("zelvo.eq");
  // In order: x's volume and pan, the synth's parameters, the effect's mix, the effect's
  // parameters, then y's volume and pan. y has neither instrument nor effects and so adds just
  // two.
  const std::size_t targets = 2 + fm + 1 + eq + 2;
  ASSERT_EQ(plan.targets.size(), targets);
  // Eight macros, seven values for each of the two chains, one switch for the single effect, then
  // four values per target. A change to this layout shifts the later offsets in these tests.
  ASSERT_EQ(plan.values.size(), 8 + 7 * 2 + 1 + 4 * targets);
  EXPECT_EQ(plan.values[8 + 14], 0.0f);  // the equaliser is switched off
  // The targets begin after the effect's switch, at 23. The first of a target's four values is its
  // plain value.
  const std::size_t tb = 8 + 14 + 1;
  EXPECT_EQ(plan.values[tb + 0], 2.0f);   // x volume, clamped
  EXPECT_EQ(plan.values[tb + 4], -0.5f);  // x pan
  const std::size_t mix = 2 + fm;
  EXPECT_EQ(plan.targets[mix].kind, engine::rack::DevMix);
  EXPECT_EQ(plan.values[tb + 4 * mix], 0.5f);
  EXPECT_EQ(plan.targets[mix + 1].kind, engine::rack::DevParam);
  EXPECT_EQ(plan.targets[mix + 1].param_index, 0u);
  EXPECT_EQ(plan.targets[targets - 2].chain, 1u);                                               // y volume
  for (std::size_t t = 0; t < targets; ++t) EXPECT_EQ(plan.values[tb + 4 * t + 3], 1.0f) << t;  // unmapped: 0..1

  // Planning also leaves a table in the session under the channel's id, which finds a target by
  // chain and parameter name. Its index is the target's place in plan.targets, not a place in
  // values.
  const auto& table = pl.s.rack_targets.at("c");
  using engine::params::ChainParam;
  using engine::params::DeviceParam;
  using engine::params::InstrumentParam;
  auto vol = table.find("x", ChainParam{"volume"});
  ASSERT_TRUE(vol);
  EXPECT_EQ(vol->index, 0u);
  EXPECT_EQ(vol->value, 2.0f);
  EXPECT_EQ(vol->spec.scale, "gain");
  auto dmix = table.find("x", DeviceParam{"e", "mix"});
  ASSERT_TRUE(dmix);
  EXPECT_EQ(dmix->index, mix);
  EXPECT_EQ(dmix->spec.unit, "%");
  auto first_fm = table.find("x", InstrumentParam{plan.targets[2].spec.id});
  ASSERT_TRUE(first_fm);
  EXPECT_EQ(first_fm->index, 2u);
  // A miss comes back empty: y has no instrument, x has no effect called nope, there is no chain
  // z, and a chain has no width.
  EXPECT_FALSE(table.find("y", InstrumentParam{plan.targets[2].spec.id}));
  EXPECT_FALSE(table.find("x", DeviceParam{"nope", "mix"}));
  EXPECT_FALSE(table.find("z", ChainParam{"volume"}));
  EXPECT_FALSE(table.find("x", ChainParam{"width"}));
}

TEST(RackPlan, StructureKeyAndChainsListedTwice) {
  testsupport::TempDir dir;
  auto write = [&](const char* name) {
    fs::path p = fs::path(dir.path()) / name;
    EXPECT_TRUE(dsp::wav::write_wav(p, {std::vector<float>(64, 0.5f)}, 48000, dsp::wav::WavFormat::Float32));
    return p;
  };
  fs::path one = write("one.wav"), two = write("two.wav");
  json rack = rack_of({{"a", chain({{"instrument", {{"type", "zelvo.sampler"}, {"sampleId", "s1"}}}})}});
  Planner pl;
  auto first = pl.plan(rack, RackKind::Drum, json::object(), {{"s1", {{"path", one.string()}}}});
  // The key names the rack kind, then the chain with its instrument type, and goes on with a part
  // for the loaded sample.
  EXPECT_TRUE(first.structure_key.starts_with("drum|c:a:zelvo.sampler:s"));
  rack["chains"]["a"]["volume"] = 0.5;
  // A volume is a value and not structure, so the key must not move; otherwise turning a knob
  // would build the rack again.
  EXPECT_EQ(pl.plan(rack, RackKind::Drum, json::object(), {{"s1", {{"path", one.string()}}}}).structure_key,
            first.structure_key);
  // The id s1 is the same and both files hold the same 64 samples, so the key has to follow the
  // file that was loaded, not the id or the sound in it.
  EXPECT_NE(pl.plan(rack, RackKind::Drum, json::object(), {{"s1", {{"path", two.string()}}}}).structure_key,
            first.structure_key);

  // An SFZ set on the multisampler: its identity keys the structure.
  const fs::path sfz = fs::path(dir.path()) / "kit.sfz";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // plan reads it. Its region names one.wav, which was written next to it above.
  std::ofstream(sfz) << "<region> sample=one.wav\n";
  json multi = rack_of({{"a", chain({{"instrument", {{"type", "zelvo.multisampler"}, {"sampleId", "k"}}}})}});
  auto set = pl.plan(multi, RackKind::Drum, json::object(), {{"k", {{"path", sfz.string()}}}});
  ASSERT_TRUE(set.chains[0].instrument->multisample);
  EXPECT_TRUE(set.structure_key.starts_with("drum|c:a:zelvo.multisampler:m"));

  // Without a definition only the macros remain.
  auto bare = pl.plan(nullptr, RackKind::Drum, {{"macro8", 0.5}});
  // With no chains there are no chain values, switches or targets, so the values are just the
  // eight macros and the key is the bare rack kind.
  EXPECT_TRUE(bare.chains.empty());
  EXPECT_EQ(bare.values, (std::vector<float>{0, 0, 0, 0, 0, 0, 0, 0.5f}));
  EXPECT_EQ(bare.structure_key, "drum");

  // A chain listed twice plays twice; its keys point at the later copy.
  auto twice = pl.plan(rack_of({{"a", chain()}}, {{"chainOrder", {"a", "a"}}}));
  ASSERT_EQ(twice.chains.size(), 2u);
  // The first copy holds targets 0 and 1, its volume and pan. The second copy's volume is target
  // 2, and it takes over the key the two copies share.
  EXPECT_EQ(twice.target_keys.at({"a", "chain", "", "volume"}), 2u);
}

}  // namespace rack_compile_test

// ---- Compiled racks, built and played ----

namespace rack_compile_test {

using engine::program::Batch;

// Probe sines: a distinct pitch per chain instrument type.
std::unique_ptr<dsp::Instrument> sine_instrument(std::string_view id, std::size_t, float) {
  probe::InstrumentOptions o;
  // In the 9600 samples of the drum test, a fifth of a second, both pitches fit a whole number of
  // times: 440 Hz makes 88 cycles and 1500 Hz makes 300. Neither then leaks into the measurement
  // of the other.
  o.sine_hz = id == "zelvo.fm" ? 440.0 : 1500.0;
  return std::make_unique<probe::Instrument>(o);
}

// Keeps one session over several builds. A test edits the JSON between them, and what the next
// batch holds shows how the session took the change.
struct Project {
  std::shared_ptr<engine::samples::SampleCache> cache = engine::samples::SampleCache::create();
  std::unique_ptr<Session> s;
  json project = json::object();

  explicit Project(engine::DeviceFactories f = compile_support::probe_factories()) {
    s = std::make_unique<Session>(f, cache, "/nonexistent-factory", std::nullopt, 48000.0f);
  }
  // Puts a fresh model of the project into the session and raises the version before building. The
  // devices in the batch are the ones that had to be made anew, so an empty list means the old
  // ones play on.
  std::unique_ptr<Batch> build() {
    engine::model::Warnings w;
    s->model = engine::model::Model::from_project(project, w);
    ++s->version;
    return s->build(false);
  }
};

json drum_channel(json chains) {
  return {{"generator", {{"type", "zelvo.drumrack"}, {"rack", {{"kind", "drum"}, {"chains", chains}}}}}};
}

// Correlates the signal with a cosine and a sine at hz and takes the length of the two sums
// together, so the phase doesn't matter. A sine of amplitude A gives about A / 2 when whole cycles
// fit. The signal must not be empty, because the result is divided by its length.
double level_at(const std::vector<float>& x, double hz) {
  double re = 0, im = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double a = 2.0 * M_PI * hz * static_cast<double>(i) / 48000.0;
    re += x[i] * std::cos(a);
    im += x[i] * std::sin(a);
  }
  return std::hypot(re, im) / static_cast<double>(x.size());
}

TEST(RackCompile, DrumRackNotesSoundOnlyTheirChains) {
  auto f = compile_support::probe_factories();
  f.instrument = &sine_instrument;
  // Project and core are made new for each key, so nothing of the first note can sound in the
  // second round.
  for (std::uint8_t key : {36, 38}) {
    SCOPED_TRACE(int(key));
    Project p(f);
    p.project = {
        {"channels",
         {{"drums",
           drum_channel(
               {{"kick",
                 {{"id", "kick"}, {"zone", {{"keyLo", 36}, {"keyHi", 36}}}, {"instrument", {{"type", "zelvo.fm"}}}}},
                {"snare",
                 {{"id", "snare"},
                  {"zone", {{"keyLo", 38}, {"keyHi", 38}}},
                  {"instrument", {{"type", "zelvo.triosc"}}}}}})}}}};
    p.project["mixer"] = {{"inserts", {{"m", json::object()}}}, {"masterId", "m"}};
    auto compiled = p.build();
    ASSERT_EQ(compiled->instruments.size(), 1u);
    ASSERT_TRUE(dynamic_cast<engine::rack::RackInstrument*>(compiled->instruments[0].second.get()));
    auto rig = core_rig::make_rig();
    // The batch is given away here, so its instruments have to be looked at before this.
    rig.core->apply_batch(std::move(compiled));
    rig.push(engine::core::Cmd::note_on(key, 0, 1.0f));
    auto out = rig.render(9600);
    // The chain under the played key must be more than 100 times as strong as the other, which is
    // 40 dB. The floor further down rules out a pass on two levels that are both close to nothing.
    const double low = level_at(out.left, 440.0), high = level_at(out.left, 1500.0);
    if (key == 36)
      EXPECT_GT(low, 100 * high);
    else
      EXPECT_GT(high, 100 * low);
    EXPECT_GT(std::max(low, high), 0.05);
  }
}

TEST(RackCompile, RackTargetAutomationOverridesUntilItGoes) {
  Project p;
  const json chain_a = {{"id", "a"}, {"instrument", {{"type", "zelvo.fm"}}}};
  p.project = {
      {"transport", {{"mode", "song"}}},
      {"mixer",
       {{"inserts",
         {{"m",
           {{"slots", {{"r", {{"type", "zelvo.fxrack"}, {"rack", {{"kind", "effect"}, {"chains", {{"a", {{"id", "a"}}}}}}}}}}},
            {"slotOrder", {"r"}}}}}},
        {"masterId", "m"}}},
      {"channels",
       {{"keys", {{"generator", {{"type", "zelvo.rack"}, {"rack", {{"kind", "instrument"}, {"chains", {{"a", chain_a}}}}}}}}}}}};
  auto first = p.build();
  // This pointer and the one to the probe inside it are used long after the batch is moved. They
  // stay good because the rack lives on in the core and the second build makes no new one.
  auto* rack = dynamic_cast<engine::rack::RackInstrument*>(first->instruments.at(0).second.get());
  ASSERT_TRUE(rack);
  auto* inst = dynamic_cast<probe::Instrument*>(rack->core().chains.at(0).instrument.get());
  ASSERT_TRUE(inst);
  // Targets 0 and 1 are the chain's volume and pan, so target 2 is the synth's first parameter.
  const std::string param = rack->core().targets.at(2).spec.id;
  auto planned = p.s->rack_targets.at("keys").find("a", engine::params::InstrumentParam{param});
  ASSERT_TRUE(planned);

  // Lanes on a rack instrument parameter (kind 13) and an effect rack chain's pan (kind 14).
  p.project["automations"] = {
      {"inst", {{"target", "channel/keys/rack/a/inst/" + param}, {"points", {{"p", {{"tick", 0}, {"value", 1}}}}}}},
      {"pan", {{"target", "insert/m/slot/r/rack/a/pan"}, {"points", {{"p", {{"tick", 0}, {"value", 0}}}}}}}};
  json clips = json::object();
  // A lane acts through its clip on the playlist. The test later takes the playlist away and
  // leaves the automations in the project, and that is enough to end the override.
  for (const char* lane : {"inst", "pan"})
    clips[lane] = {{"kind", "automation"}, {"trackId", "t"}, {"start", 0}, {"length", 3840}, {"automationId", lane}};
  p.project["playlist"] = {{"tracks", {{"t", json::object()}}}, {"clips", clips}};
  auto second = p.build();
  // Adding lanes changes the program and not the rack's structure, so no instrument is built.
  EXPECT_TRUE(second->instruments.empty());
  ASSERT_TRUE(second->program);
  const auto& targets = second->program->targets;
  ASSERT_EQ(targets.size(), 2u);
  std::vector<engine::program::AutoKind> kinds{targets[0].kind, targets[1].kind};
  // The order of the targets in the program is left open, so the kinds are sorted before they are
  // compared.
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector{engine::program::AutoKind::RackInstrument, engine::program::AutoKind::RackEffect}));
  for (const auto& t : targets)
    if (t.kind == engine::program::AutoKind::RackInstrument) {
      // The program addresses the parameter by the same index as the target table. Its base is the
      // planned value, the one that comes back once the lanes are gone.
      EXPECT_EQ(t.index, planned->index);
      EXPECT_EQ(t.base, planned->value);
      EXPECT_EQ(t.slot, *p.s->channel_slots.get("keys"));
    } else {
      EXPECT_EQ(t.index, 1u);  // the chain's pan
      EXPECT_EQ(t.spec.min, -1.0f);
      // The effect rack's slot is filed under the insert id and the slot id joined by a slash.
      EXPECT_EQ(t.slot, *p.s->effect_slots.get("m/r"));
    }

  auto rig = core_rig::make_rig();
  rig.core->apply_batch(std::move(first));
  // The order matters: the second batch brings no instrument, and its targets need the racks that
  // came with the first.
  rig.core->apply_batch(std::move(second));
  rig.core->play();
  rig.render(256);
  auto sets = inst->calls_of(probe::Call::SetParam);
  ASSERT_FALSE(sets.empty());
  // The probe counts its own parameters from 0, while the rack knows this one as target 2. The
  // lane's value of 1 is the top of the range, so the probe receives the parameter's maximum.
  EXPECT_EQ(sets.back().index, 0u);
  EXPECT_FLOAT_EQ(sets.back().value, planned->spec.max);

  // The lanes go: the override is cleared and the planned value returns.
  p.project.erase("playlist");
  // No block is rendered after this, so the planned value has to reach the instrument while the
  // batch is applied.
  rig.core->apply_batch(p.build());
  sets = inst->calls_of(probe::Call::SetParam);
  EXPECT_FLOAT_EQ(sets.back().value, planned->value);
}

TEST(RackCompile, SamplesRebuildAndValuesTravelAsParameters) {
  testsupport::TempDir dir;
  auto write = [&](const char* name) {
    fs::path p = fs::path(dir.path()) / name;
    EXPECT_TRUE(dsp::wav::write_wav(p, {std::vector<float>(64, 0.5f)}, 48000, dsp::wav::WavFormat::Float32));
    return p.string();
  };
  Project p;
  p.project = {
      {"samples", {{"s1", {{"path", write("one.wav")}}}}},
      {"channels",
       {{"d", drum_channel({{"a", {{"id", "a"}, {"instrument", {{"type", "zelvo.sampler"}, {"sampleId", "s1"}}}}}})}}}};
  // The first build has nothing to compare with, so the rack is always made here.
  ASSERT_EQ(p.build()->instruments.size(), 1u);
  p.project["channels"]["d"]["generator"]["rack"]["chains"]["a"]["volume"] = 0.5;
  auto b = p.build();
  // Only a number changed, so the rack stays and one parameter is sent in its place.
  EXPECT_TRUE(b->instruments.empty());
  ASSERT_EQ(b->instrument_params.size(), 1u);
  EXPECT_EQ(b->instrument_params[0].value, 0.5f);
  // Index 15 comes from eight macros, seven chain values and no effect switches; there the first
  // value of target 0 begins, the chain's volume.
  EXPECT_EQ(b->instrument_params[0].index, 8u + 7 + 0);  // the first target's plain value
  // The sample keeps its id but gets another file, so the key changes and the rack is built again.
  // One more build with no edit then finds nothing to do.
  p.project["samples"]["s1"]["path"] = write("two.wav");
  EXPECT_EQ(p.build()->instruments.size(), 1u);
  EXPECT_TRUE(p.build()->instruments.empty());
}

// The full catalogue with one spoiled entry: the synth's first parameter gets a lower bound above
// its upper one, a range no value can lie in. The change is made to a copy of the list.
std::vector<dsp::PluginDescriptor> broken_fm() {
  auto out = compile_support::every_descriptor();
  for (auto& d : out)
    if (d.id == "zelvo.fm" && !d.params.empty()) d.params[0].min = d.params[0].max + 1;
  return out;
}

TEST(RackCompile, ABrokenCatalogueSpecInAChainStopsTheBuild) {
  auto f = compile_support::probe_factories();
  f.descriptors = &broken_fm;
  Project p(f);
  p.project = {{"channels", {{"d", drum_channel({{"a", {{"id", "a"}, {"instrument", {{"type", "zelvo.fm"}}}}}})}}}};
  auto b = p.build();
  // The build still returns a batch, but one without a program, and the last log line is an error.
  // A caller has to check for the program before counting on it.
  EXPECT_FALSE(b->program);
  ASSERT_FALSE(p.s->log.empty());
  EXPECT_EQ(p.s->log.back(),
            (engine::compile::LogLine{"error", "Internal error while compiling the project; the previous state keeps playing"}));
}

TEST(RackCompile, EffectRacksBuildSleepAndRebuildOnNewChains) {
  Project p;
  // Writes the device order from the ids of the given devices, which the JSON object holds sorted,
  // so a test names its devices just once.
  auto fx_rack = [](json devices) {
    json order = json::array();
    for (auto& [id, d] : devices.items()) order.push_back(id);
    return json{
        {"type", "zelvo.fxrack"},
        {"rack",
         {{"kind", "effect"}, {"chains", {{"a", {{"id", "a"}, {"devices", devices}, {"deviceOrder", order}}}}}}}};
  };
  p.project = {
      {"mixer",
       {{"inserts", {{"m", {{"slots", {{"r", fx_rack({{"e", {{"type", "zelvo.delay"}}}})}}}, {"slotOrder", {"r"}}}}}},
        {"masterId", "m"}}}};
  auto b = p.build();
  ASSERT_EQ(b->effects.size(), 1u);
  // A delay can go on sounding after its input has stopped, so the insert may not sleep while the
  // delay is switched on.
  EXPECT_FALSE(p.s->chains().at("m").may_sleep);
  // Both records of an effect rack use the insert id and slot id as their key. The stored
  // structure key is what a later build can compare its new plan with.
  EXPECT_TRUE(p.s->rack_targets.contains("m/r"));
  EXPECT_TRUE(p.s->effects.at("m/r").structure_key);

  p.project["mixer"]["inserts"]["m"]["slots"]["r"]["rack"]["chains"]["a"]["devices"]["e"]["enabled"] = false;
  b = p.build();
  // Switching a device off is a value and not structure: the rack stays, one parameter is sent,
  // and the insert may sleep now that the delay no longer plays.
  EXPECT_TRUE(b->effects.empty());
  EXPECT_EQ(b->effect_params.size(), 1u);  // the device switch
  EXPECT_TRUE(p.s->chains().at("m").may_sleep);

  p.project["mixer"]["inserts"]["m"]["slots"]["r"]["rack"]["chains"]["b"] = {{"id", "b"}};
  // A new chain changes the structure key even though it holds no instrument or device, so the
  // effect rack is built again.
  EXPECT_EQ(p.build()->effects.size(), 1u);
}

}  // namespace rack_compile_test

namespace rack_compile_test {

// Every "warn" message up to the next "applied" event, and that event.
std::pair<std::vector<std::string>, std::optional<json>> warnings_until_applied(testsupport::Proc& p) {
  std::vector<std::string> warns;
  // Each read waits up to 10 seconds, so a silent engine ends the loop and the event comes back
  // empty. Other events and log levels are passed over.
  while (auto j = p.read_json(10000ms)) {
    if (j->value("event", "") == "applied") return {warns, *j};
    if (j->value("event", "") == "log" && j->value("level", "") == "warn") warns.push_back(j->value("message", ""));
  }
  return {warns, std::nullopt};
}

TEST(RackProtocol, TheDemoProjectsRacksLoadAndTheirProblemsAreToldOnce) {
  auto root = fs::path(ZELVO_FIXTURES_DIR).parent_path().parent_path();
  std::ifstream in(root / "examples" / "demo-project.json", std::ios::binary);
  json project = json::parse(in);
  // A reference into the project, so the edits below are part of what is sent.
  json& drums = project["channels"]["ch-drums"]["generator"]["rack"];
  ASSERT_TRUE(drums.is_object());
  drums["chains"]["extra"] = {{"id", "extra"},
                              {"instrument", {{"type", "zelvo.rack"}}},
                              {"devices", {{"p", {{"type", "vst3:nowhere"}}}}},
                              {"deviceOrder", {"p"}}};
  // Index 0 in the project is macro 1 in the message, because messages count macros from one.
  drums["macros"][0]["maps"]["gone"] = {{"target", {{"chainId", "ghost"}, {"kind", "chain"}, {"param", "pan"}}}};
  // The order counts: the chain's instrument comes before its effects, and the macro mappings come
  // last.
  const std::vector<std::string> expected{
      "Rack ch-drums: racks inside racks aren't supported yet; chain extra's zelvo.rack is skipped",
      "Rack ch-drums: third-party plugins can't go inside a rack yet; chain extra's vst3:nowhere is skipped",
      "Rack ch-drums: macro 1 maps to 'pan' on chain ghost, which isn't in the rack; the mapping is ignored"};

  testsupport::Proc p(testsupport::bin_path("zelvo-studio-engine"), {"--no-audio"});
  // The same project is sent twice with a rising version. A rack planned again within one session
  // says nothing new, but each load starts afresh, so both rounds expect the whole list.
  for (std::uint64_t version : {1u, 2u}) {
    ASSERT_TRUE(p.send({{"id", version}, {"cmd", "loadProject"}, {"version", version}, {"project", project}}));
    auto [warns, applied] = warnings_until_applied(p);
    ASSERT_TRUE(applied) << p.stderr_text();
    EXPECT_EQ((*applied)["version"], version);
    // Warnings from elsewhere in the demo project don't count here; only lines that begin with the
    // rack wording are compared.
    std::vector<std::string> racks;
    for (auto& w : warns)
      if (w.starts_with("Rack ")) racks.push_back(w);
    EXPECT_EQ(racks, expected);  // each load reports its problems, each once
  }
}

}  // namespace rack_compile_test
