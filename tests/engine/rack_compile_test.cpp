// Rack planning: warnings, chain and device limits, zones, macro maps, the
// flat parameter space, the target table and the structure key.
#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "compile_support.h"
#include "dsp/catalog.h"
#include "dsp/wav.h"
#include "engine/compile.h"
#include "engine/rack.h"
#include "engine/samples.h"
#include "support/proc.h"

namespace rack_compile_test {

namespace fs = std::filesystem;
using engine::compile::Session;
using engine::rack::RackKind;
using engine::rack::RackPlan;
using nlohmann::json;

// Holds one session across several calls to plan, so a test can see what the session remembers,
// such as warnings already given. The model is replaced by each call, so a reference taken into it
// by an earlier call must not be used after the next one.
struct Planner {
  // Has to stay above the session: members are initialised in the order they are declared, and the
  // session's initialiser reads this one.
  std::shared_ptr<engine::samples::SampleCache> cache = engine::samples::SampleCache::create();
  Session s{compile_support::probe_factories(), cache, "/nonexistent-factory", std::nullopt, 48000.0f};
  engine::model::Model m;

  // Wraps a rack in the smallest project that can hold it, one channel "c" with one generator, and
  // sends it through the real project loader before planning. The kind is passed separately from
  // the rack's own "kind" field, so the two can be made to disagree.
  RackPlan plan(const json& rack, RackKind kind = RackKind::Drum, json params = json::object(),
                json samples = json::object()) {
    json gen = {{"type", "zelvo.drumrack"}, {"params", params}};
    // A null rack leaves the key out altogether instead of storing a null, which is how the last
    // test plans a device without a definition.
    if (!rack.is_null()) gen["rack"] = rack;
    json project = {{"samples", samples}, {"channels", {{"c", {{"generator", gen}}}}}};
    engine::model::Warnings w;
    m = engine::model::Model::from_project(project, w);
    // Loading must be silent, so that whatever said returns afterwards comes from planning and not
    // from the loader.
    EXPECT_EQ(w.drain_messages(), std::vector<std::string>{});
    const auto& g = m.channels.at("c").generator;
    return s.rack_plan(m.samples, "c", kind, g.params, g.rack.get());
  }
  // Returns the log's texts without their levels and empties the log, so the next call reports
  // only what was logged in between.
  std::vector<std::string> said() {
    std::vector<std::string> out;
    for (auto& [level, text] : s.log) out.push_back(text);
    s.log.clear();
    return out;
  }
};

// Takes the size from the descriptors, so the offsets worked out below follow a device whose
// parameter list grows. An unknown id gives 0, which would quietly shift every offset after it.
std::size_t param_count(const std::string& id) {
  for (const auto& d : compile_support::every_descriptor())
    if (d.id == id) return d.params.size();
  return 0;
}

// The update is shallow: a key in more replaces the whole value, the id included.
json chain(json more = json::object()) {
  json c = {{"id", "a"}};
  c.update(more);
  return c;
}

// Says "drum" unless more brings its own kind; more also carries top-level keys such as macros and
// chainOrder.
json rack_of(json chains, json more = json::object()) {
  json r = {{"kind", "drum"}, {"chains", chains}};
  r.update(more);
  return r;
}

// Each row is planned once and must give its warnings exactly, in number and order, before its
// check looks at what is left in the plan.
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
  // The chain itself stays in the plan; only its instrument is dropped.
  auto no_inst = [](const RackPlan& p) {
    ASSERT_EQ(p.chains.size(), 1u);
    EXPECT_FALSE(p.chains[0].instrument);
  };
  json twelve = chain();
  // Twelve ids are put in order but d05 gets no definition, so eleven real effects remain, one
  // more than a chain plays.
  for (int i = 0; i < 12; ++i) {
    std::string id = fmt::format("d{:02}", i);
    twelve["deviceOrder"].push_back(id);
    if (i != 5) twelve["devices"][id] = dev("zelvo.eq");
  }
  json many = json::object();
  // The ids are padded to three digits because JSON objects keep their keys sorted as text:
  // without the padding c10 would come before c2, and the 128th chain would not be c127.
  for (int i = 0; i < 130; ++i) many[fmt::format("c{:03}", i)] = {{"id", fmt::format("c{:03}", i)}};
  const Case cases[] = {
      {"kind_mismatch", rack_of(json::object(), {{"kind", "instrument"}}), RackKind::Drum,
       {"Rack c says it is a 'instrument' rack but its device is a drum rack; it plays as a drum rack"},
       [](const RackPlan& p) { EXPECT_EQ(p.structure_key, "drum"); }},
      {"chains_over_128", rack_of(many), RackKind::Drum, {"Rack c has 130 chains; only the first 128 play"},
       [](const RackPlan& p) {
         ASSERT_EQ(p.chains.size(), 128u);
         EXPECT_EQ(p.chains.back().id, "c127");
       }},
      {"nested_instrument", inst_chain("zelvo.rack"), RackKind::Drum,
       {"Rack c: racks inside racks aren't supported yet; chain a's zelvo.rack is skipped"}, no_inst},
      {"hosted_instrument", inst_chain("vst3:abc"), RackKind::Drum,
       {"Rack c: third-party plugins can't go inside a rack yet; chain a's vst3:abc is skipped"}, no_inst},
      {"clip_player", inst_chain("zelvo.audioclip"), RackKind::Drum,
       {"Rack c: audio clip players can't go inside a rack; chain a is silent (use the sampler)"}, no_inst},
      {"unknown_instrument", inst_chain("zelvo.nothing"), RackKind::Drum,
       {"Rack c: instrument 'zelvo.nothing' is not available; chain a is silent"}, no_inst},
      {"effect_as_instrument", inst_chain("zelvo.eq"), RackKind::Drum,
       {"Rack c: instrument 'zelvo.eq' is not available; chain a is silent"}, no_inst},
      {"instrument_in_effect_rack", rack_of({{"a", chain({{"instrument", {{"type", "zelvo.fm"}}}})}}, {{"kind", "effect"}}),
       RackKind::Effect,
       {"Effect rack c: chain a has an instrument, which only instrument and drum racks play; ignored"}, no_inst},
      {"missing_sample", rack_of({{"a", chain({{"instrument", {{"type", "zelvo.sampler"}, {"sampleId", "gone"}}}})}}),
       RackKind::Drum, {"Rack c: chain a references missing sample gone"},
       [](const RackPlan& p) { EXPECT_EQ(p.chains[0].instrument->root_key, 60.0f); }},
      {"twelve_devices_one_missing", rack_of({{"a", twelve}}), RackKind::Drum,
       {"Rack c: chain a has 11 effects; only the first 10 play"},
       [](const RackPlan& p) {
         EXPECT_EQ(p.chains[0].devices.size(), 10u);
         // The missing d05 doesn't use up a place: the ten that play are d00 to d04 and d06 to
         // d10, and d11 is the one cut.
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
         // The key names just the devices that play, in deviceOrder's order. The id "unlisted" has
         // no definition and is passed over without a warning, and so is the equaliser's
         // sidechainFrom, while the compressor's is reported.
         EXPECT_EQ(p.structure_key, "drum|c:a|d:s:zelvo.comp|d:q:zelvo.eq");
       }},
      {"map_to_missing_chain",
       rack_of({{"a", chain()}},
               {{"macros",
                 {{{"name", "one"}},
                  {{"name", "two"}, {"maps", {{"m7", {{"target", {{"chainId", "x"}, {"kind", "chain"}, {"param", "pan"}}}}}}}}}}}),
       RackKind::Drum, {"Rack c: macro 2 maps to 'pan' on chain x, which isn't in the rack; the mapping is ignored"},
       [](const RackPlan& p) {
         // Both targets (volume, pan) stay unmapped.
         const std::size_t base = 8 + 7;
         // The second of a target's four slots is the number of the macro that drives it, counted
         // from 1, so 0 means none. With one chain and no devices the targets start at 15, which
         // makes these slots 16 and 20.
         for (std::size_t t = 0; t < 2; ++t) EXPECT_EQ(p.values[base + 4 * t + 1], 0.0f);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new session for each row: a shared one would keep back a text that an earlier row had
    // already caused.
    Planner pl;
    auto plan = pl.plan(c.rack, c.kind);
    EXPECT_EQ(pl.said(), c.warnings);
    c.check(plan);
    pl.plan(c.rack, c.kind);  // once per session
    EXPECT_TRUE(pl.said().empty());
  }
}

TEST(RackPlan, ZonesChokeRootKeysAndMacroMaps) {
  testsupport::TempDir dir;
  fs::path wav = fs::path(dir.path()) / "hit.wav";
  ASSERT_TRUE(dsp::wav::write_wav(wav, {std::vector<float>(64, 0.5f)}, 48000, dsp::wav::WavFormat::Float32));
  const json to_b_volume = {{"chainId", "b"}, {"kind", "chain"}, {"param", "volume"}};
  json macros = json::array();
  // Both macros aim at the same target, chain b's volume, with ranges that reach outside 0 to 1,
  // to show which one is kept and how its range is limited.
  macros.push_back({{"name", "1"}, {"maps", {{"m", {{"target", to_b_volume}, {"min", 0.2}, {"max", 5}}}}}});
  macros.push_back({{"name", "2"}, {"maps", {{"m", {{"target", to_b_volume}, {"min", -1}, {"max", 0.6}}}}}});
  json rack = rack_of({{"a", chain({{"zone", {{"keyLo", 35.5}, {"keyHi", 200}, {"velLo", -1}, {"velHi", 0.5}}},
                                    {"choke", 40},
                                    {"instrument", {{"type", "zelvo.sampler"}, {"sampleId", "s1"}}}})},
                       {"b", {{"id", "b"}, {"mute", true}, {"instrument", {{"type", "zelvo.fm"}}}}}},
                      {{"macros", macros}});
  json samples = {{"s1", {{"path", wav.string()}}}};
  Planner pl;
  auto drum = pl.plan(rack, RackKind::Drum, {{"macro1", 2}, {"macro2", -1}, {"macro3", 0.25}}, samples);
  // Values out of range are brought into range without a warning.
  EXPECT_TRUE(pl.said().empty());
  ASSERT_EQ(drum.chains.size(), 2u);
  EXPECT_EQ(drum.chains[0].instrument->root_key, 60.0f);  // a sample without a root key
  EXPECT_TRUE(drum.chains[0].instrument->sample);
  EXPECT_FALSE(drum.chains[1].instrument->root_key);  // a synth
  // Eight macros come first, then seven slots per chain. Macros 2 and -1 become 1 and 0. For chain
  // a, keyLo 35.5 rounds to 36, keyHi 200 stops at 127, velLo -1 at 0 and choke 40 at 32. Chain
  // b's leading 1 is its mute, and the rest are the defaults of a chain without a zone.
  const std::vector<float> head{1, 0, 0.25f, 0, 0, 0, 0, 0, /*a*/ 0, 0, 36, 127, 0, 0.5f, 32, /*b*/ 1, 0, 0, 127, 0, 1, 0};
  ASSERT_GE(drum.values.size(), head.size());
  EXPECT_EQ(std::vector<float>(drum.values.begin(), drum.values.begin() + head.size()), head);
  // Chain b's volume: the later macro wins with its clamped range.
  const std::size_t sampler = param_count("zelvo.sampler");
  // Chain a's targets come first: volume, pan, then the sampler's parameters. Chain b's volume
  // follows them directly.
  const std::size_t b_volume = 2 + sampler;
  const std::size_t at = 8 + 14 + 4 * b_volume;
  // The four slots are the base value 1, macro 2, and the range -1 to 0.6 cut to 0 to 0.6. Nothing
  // of macro 1's mapping is left.
  EXPECT_EQ(std::vector<float>(drum.values.begin() + at, drum.values.begin() + at + 4),
            (std::vector<float>{1, 2, 0, 0.6f}));

  auto inst = pl.plan(rack, RackKind::Instrument, json::object(), samples);
  EXPECT_EQ(inst.values[8 + 6], 0.0f);  // choke groups are for drum racks
}

TEST(RackPlan, ParameterSpaceAndTargetTable) {
  Planner pl;
  json rack = rack_of({{"x", {{"id", "x"},
                              {"volume", 9},
                              {"pan", -0.5},
                              {"instrument", {{"type", "zelvo.fm"}}},
                              {"devices", {{"e", {{"type", "zelvo.eq"}, {"enabled", false}, {"mix", 0.5}}}}},
                              {"deviceOrder", {"e"}}}},
                       {"y", {{"id", "y"}}}});
  auto plan = pl.plan(rack, RackKind::Instrument);
  const std::size_t fm = param_count("zelvo.fm"), eq = param_count("zelvo.eq");
  // In order: x's volume and pan, its instrument's parameters, the device's mix, the device's
  // parameters, then y's volume and pan. Chain y has no instrument or devices, so it adds just
  // two.
  const std::size_t targets = 2 + fm + 1 + eq + 2;
  ASSERT_EQ(plan.targets.size(), targets);
  // Eight macros, seven slots for each of the two chains, one on/off slot for the single device,
  // then four slots per target.
  ASSERT_EQ(plan.values.size(), 8 + 7 * 2 + 1 + 4 * targets);
  EXPECT_EQ(plan.values[8 + 14], 0.0f);  // the equaliser is switched off
  const std::size_t tb = 8 + 14 + 1;
  EXPECT_EQ(plan.values[tb + 0], 2.0f);   // x volume, clamped
  EXPECT_EQ(plan.values[tb + 4], -0.5f);  // x pan
  const std::size_t mix = 2 + fm;
  EXPECT_EQ(plan.targets[mix].kind, engine::rack::DevMix);
  EXPECT_EQ(plan.values[tb + 4 * mix], 0.5f);
  EXPECT_EQ(plan.targets[mix + 1].kind, engine::rack::DevParam);
  // Counted within the device, so it starts again at 0 although the target's place in the whole
  // list is mix + 1.
  EXPECT_EQ(plan.targets[mix + 1].param_index, 0u);
  EXPECT_EQ(plan.targets[targets - 2].chain, 1u);  // y volume
  for (std::size_t t = 0; t < targets; ++t) EXPECT_EQ(plan.values[tb + 4 * t + 3], 1.0f) << t;  // unmapped: 0..1

  // Planning also leaves this table in the session, under the channel's id. Its indices are places
  // in plan.targets, not offsets into plan.values.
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
  // The same parameter id is found on x but not on y, which has no instrument: a lookup is tied to
  // its chain.
  EXPECT_FALSE(table.find("y", InstrumentParam{plan.targets[2].spec.id}));
  EXPECT_FALSE(table.find("x", DeviceParam{"nope", "mix"}));
  EXPECT_FALSE(table.find("z", ChainParam{"volume"}));
  EXPECT_FALSE(table.find("x", ChainParam{"width"}));
}

TEST(RackPlan, StructureKeyAndChainsListedTwice) {
  testsupport::TempDir dir;
  // Uses EXPECT because the lambda returns a path, and gtest's ASSERT macros only work in
  // functions returning void.
  auto write = [&](const char* name) {
    fs::path p = fs::path(dir.path()) / name;
    EXPECT_TRUE(dsp::wav::write_wav(p, {std::vector<float>(64, 0.5f)}, 48000, dsp::wav::WavFormat::Float32));
    return p;
  };
  fs::path one = write("one.wav"), two = write("two.wav");
  json rack = rack_of({{"a", chain({{"instrument", {{"type", "zelvo.sampler"}, {"sampleId", "s1"}}}})}});
  Planner pl;
  auto first = pl.plan(rack, RackKind::Drum, json::object(), {{"s1", {{"path", one.string()}}}});
  EXPECT_TRUE(first.structure_key.starts_with("drum|c:a:zelvo.sampler:s"));
  // A volume is a value and not part of the structure, so the key must stay the same.
  rack["chains"]["a"]["volume"] = 0.5;
  EXPECT_EQ(pl.plan(rack, RackKind::Drum, json::object(), {{"s1", {{"path", one.string()}}}}).structure_key,
            first.structure_key);
  // The sample id is still s1 and both files hold the same audio; only the path differs, and that
  // alone must change the key.
  EXPECT_NE(pl.plan(rack, RackKind::Drum, json::object(), {{"s1", {{"path", two.string()}}}}).structure_key,
            first.structure_key);

  // Without a definition only the macros remain.
  auto bare = pl.plan(nullptr, RackKind::Drum, {{"macro8", 0.5}});
  EXPECT_TRUE(bare.chains.empty());
  EXPECT_EQ(bare.values, (std::vector<float>{0, 0, 0, 0, 0, 0, 0, 0.5f}));
  EXPECT_EQ(bare.structure_key, "drum");

  // A chain listed twice plays twice; its keys point at the later copy.
  auto twice = pl.plan(rack_of({{"a", chain()}}, {{"chainOrder", {"a", "a"}}}));
  ASSERT_EQ(twice.chains.size(), 2u);
  // Each copy has two targets, volume and pan: the first copy takes 0 and 1, so the second copy's
  // volume is 2.
  EXPECT_EQ(twice.target_keys.at({"a", "chain", "", "volume"}), 2u);
}

}  // namespace rack_compile_test
