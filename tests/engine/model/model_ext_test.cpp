// Rack definitions: chains, zones, instruments, strict device maps, macros,
// the chain order and the nesting limit.
#include "engine/model/model_ext.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/model/model.h"

namespace model_ext_test {

using engine::model::Model;
using engine::model::Warnings;
using engine::model_ext::RackDef;
using engine::model_ext::read_rack;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Parses and reads a rack that is expected to be good. A failed read marks the test as failed with
// the reader's message, but the function must still return something, hence EXPECT instead of
// ASSERT and an empty RackDef as the fallback. Text that is not JSON throws in json::parse before
// the reader sees it.
RackDef rack(const char* text) {
  auto r = read_rack(json::parse(text));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
  return r.ok() ? *r : RackDef{};
}

// Gives the reader's error text, or the word "read" when the rack was accepted, so a row that
// expects an error fails as a plain text mismatch.
std::string rack_error(const char* text) {
  auto r = read_rack(json::parse(text));
  return r.ok() ? "read" : r.error().text();
}

TEST(Rack, EmptyObjectGivesTheDefaults) {
  RackDef d = rack("{}");
  EXPECT_EQ(d.kind, "instrument");
  EXPECT_TRUE(d.chains.empty() && d.chain_order.empty() && d.macros.empty());
}

TEST(Rack, ReadsChainsAndMacros) {
  // The kick chain carries an unknown key "other", which the reader passes over, and hat is empty
  // to show the defaults. The chain order names hat alone, yet both chains are stored.
  RackDef d = rack(R"({"kind":"drum","chains":{
      "kick":{"id":"k","volume":0.8,"pan":-0.2,"mute":true,"solo":true,"zone":{"keyLo":36,"keyHi":36},
              "instrument":{"type":"zelvo.drumsynth","params":{"voice":0}},
              "devices":{"d1":{"type":"zelvo.eq"},"d2":{"id":"","type":"zelvo.comp","params":{"ratio":4}}},
              "deviceOrder":["d2","d1"],"choke":1,"other":true},
      "hat":{}},
    "chainOrder":["hat"],
    "macros":[{"name":"Tone","maps":{"m1":{"id":"x","target":{"chainId":"kick","kind":"device","deviceId":"d1","param":"gain"},
                                          "min":0.8,"max":0.2}}},
              {"name":"Empty"}]})");
  EXPECT_EQ(d.kind, "drum");
  const auto& kick = d.chains.at("kick");
  EXPECT_EQ(kick.id, "k") << "the chain id is kept as read";
  EXPECT_EQ(kick.volume, 0.8);
  EXPECT_EQ(kick.pan, -0.2);
  EXPECT_TRUE(kick.mute && kick.solo);
  ASSERT_TRUE(kick.zone);
  // The text gives keyLo and keyHi; the last two members, 0 and 1, come from the defaults.
  EXPECT_EQ(*kick.zone, (engine::model_ext::RackZone{36, 36, 0, 1}));
  ASSERT_TRUE(kick.instrument);
  EXPECT_EQ(kick.instrument->type, "zelvo.drumsynth");
  // The map key is d2 but the given id is an empty string. A pattern note in the same state takes
  // its key as id; a chain device must not.
  EXPECT_EQ(kick.devices.at("d2").id, "") << "strict maps keep slot ids as read";
  EXPECT_EQ(kick.devices.at("d2").params.at("ratio"), 4);
  // The order comes from deviceOrder, so d2 stays ahead of d1 although the devices object lists d1
  // first.
  EXPECT_THAT(kick.device_order, ElementsAre("d2", "d1"));
  EXPECT_EQ(kick.choke, 1);
  const auto& hat = d.chains.at("hat");
  EXPECT_FALSE(hat.zone);
  EXPECT_FALSE(hat.instrument);
  EXPECT_FALSE(hat.choke);
  EXPECT_EQ(hat.volume, 1.0);
  ASSERT_EQ(d.macros.size(), 2u);
  const auto& map = d.macros[0].maps.at("m1");
  EXPECT_EQ(map.id, "x");
  EXPECT_EQ(map.target, (engine::model_ext::MacroTarget{"kick", "device", "d1", "gain"}));
  EXPECT_EQ(map.min, 0.8) << "min above max is kept";
  EXPECT_EQ(map.max, 0.2);
  EXPECT_TRUE(d.macros[1].maps.empty());
}

TEST(Rack, RecordDefaultsAndArrayForms) {
  // An empty object is a zone with default limits, while null is no zone. In array form values go
  // by position, so ["bee",0.5] sets id and volume and leaves the rest at their defaults.
  RackDef d = rack(R"({"chains":{"a":{"zone":{}},"b":["bee",0.5],"c":{"zone":null}},
                       "macros":[{"maps":{"m":{}}},["Knob",{"n":{"target":["a","chain",null,"volume"]}}]]})");
  EXPECT_EQ(*d.chains.at("a").zone, (engine::model_ext::RackZone{0, 127, 0, 1}));
  EXPECT_EQ(d.chains.at("b").id, "bee");
  EXPECT_EQ(d.chains.at("b").volume, 0.5);
  EXPECT_FALSE(d.chains.at("b").zone);
  EXPECT_FALSE(d.chains.at("c").zone);
  const auto& m = d.macros[0].maps.at("m");
  EXPECT_EQ(m.target, engine::model_ext::MacroTarget{});
  EXPECT_EQ(m.min, 0);
  EXPECT_EQ(m.max, 1);
  EXPECT_EQ(d.macros[1].name, "Knob");
  // The null in third place is the device id, which may be absent when the target is the chain
  // itself.
  EXPECT_EQ(d.macros[1].maps.at("n").target, (engine::model_ext::MacroTarget{"a", "chain", std::nullopt, "volume"}));
}

TEST(Rack, AnyBadPartFailsTheRack) {
  struct Case {
    const char* text;
    const char* error;
  };
  // An expected text is a reason, then " at " and the path of keys and array indexes, as in
  // chainOrder.1 for the second name. An error at the root has no path. The row with 11 elements
  // starts with a number where the id belongs, yet reports the length, so the length is checked
  // before the elements.
  const Case cases[] = {
      {R"({"kind":null})", "invalid type: null, expected a string at kind"},
      {R"({"chains":null})", "invalid type: null, expected an object at chains"},
      {R"({"chainOrder":null})", "invalid type: null, expected an array of strings at chainOrder"},
      {R"({"chainOrder":["a",1]})", "invalid type: a number, expected a string at chainOrder.1"},
      {R"({"macros":null})", "invalid type: null, expected an array at macros"},
      {R"({"macros":[{"maps":null}]})", "invalid type: null, expected an object at macros.0.maps"},
      {R"({"macros":[{"maps":{"m":{"target":{"param":3}}}}]})",
       "invalid type: a number, expected a string at macros.0.maps.m.target.param"},
      {R"({"macros":[{"maps":{"m":{"target":{"deviceId":false}}}}]})",
       "invalid type: a boolean, expected a string or null at macros.0.maps.m.target.deviceId"},
      {R"({"chains":{"a":{"volume":null}}})", "invalid type: null, expected a number at chains.a.volume"},
      {R"({"chains":{"a":{"mute":null}}})", "invalid type: null, expected a boolean at chains.a.mute"},
      {R"({"chains":{"a":[1,2,3,4,5,6,7,8,9,10,11]}})", "invalid length 11, expected at most 10 elements at chains.a"},
      {R"({"chains":{"a":{"devices":null}}})", "invalid type: null, expected an object at chains.a.devices"},
      {R"({"chains":{"a":{"devices":{"ok":{},"bad":{"enabled":"yes"}}}}})",
       "invalid type: a string, expected a boolean at chains.a.devices.bad.enabled"},
      {R"({"chains":{"a":{"instrument":{"params":[]}}}})",
       "invalid type: an array, expected an object of numbers at chains.a.instrument.params"},
      {R"({"chains":{"a":{"deviceOrder":[null]}}})", "invalid type: null, expected a string at chains.a.deviceOrder.0"},
      {R"(true)", "invalid type: a boolean, expected an object or an array"},
  };
  for (const Case& c : cases) EXPECT_EQ(rack_error(c.text), c.error) << c.text;
}

// A bad rack costs the whole channel, but just the one slot of an insert. The path in the warning
// starts at the part that is skipped, so it begins with generator.rack for a channel and with rack
// for a slot.
TEST(Rack, BadRackSkipsTheEntityHoldingIt) {
  Model m;
  Warnings w;
  m.upsert_entity("channel", "c1", json::parse(R"({"generator":{"type":"zelvo.rack","rack":{"chainOrder":null}}})"), w);
  m.upsert_entity("insert", "i1",
                  json::parse(R"({"slots":{"fx":{"type":"zelvo.fxrack","rack":{"chains":{"a":{"pan":"left"}}}},"ok":{}}})"), w);
  m.upsert_entity("channel", "c2", json::parse(R"({"generator":{"rack":7}})"), w);
  EXPECT_THAT(w.drain_messages(),
              ElementsAre("Skipped invalid channel c1: invalid type: null, expected an array of strings at generator.rack.chainOrder",
                          "Skipped invalid FX slot fx: invalid type: a string, expected a number at rack.chains.a.pan",
                          "Skipped invalid channel c2: invalid type: a number, expected an object or an array at generator.rack"));
  EXPECT_TRUE(m.channels.empty());
  EXPECT_THAT(m.inserts.at("i1").slots.size(), 1u);
}

TEST(Rack, OrderedChains) {
  struct Case {
    const char* text;
    std::vector<std::string> order;  // chain ids in processing order
  };
  // In the first row the order c, x, c gives c twice, skips x because no chain has that key, and
  // then adds the unlisted a and b in key order.
  const Case cases[] = {
      {R"({"chains":{"b":{"id":"b"},"a":{"id":"a"},"c":{"id":"c"}},"chainOrder":["c","x","c"]})", {"c", "c", "a", "b"}},
      {R"({"chains":{"b":{"id":"b"},"a":{"id":"a"}}})", {"a", "b"}},
      {R"({"chains":{"b":{"id":"b"},"a":{"id":"a"}},"chainOrder":["b","a"]})", {"b", "a"}},
      {R"({"chains":{},"chainOrder":["x"]})", {}},
  };
  for (const Case& c : cases) {
    RackDef d = rack(c.text);
    std::vector<std::string> ids;
    // The chains repeat their key as id because the id is what this loop compares, and the reader
    // does not fill it in from the key.
    for (const auto* chain : d.ordered_chains()) ids.push_back(chain->id);
    EXPECT_EQ(ids, c.order) << c.text;
  }
}

// Racks inside chain instruments and devices nest; the 64th level reads and
// the 65th fails the entity with its kind's warning.
std::string nested_rack(int levels, bool through_devices) {
  std::string text = "{}";
  // The innermost rack {} counts as level 1, so the loop starts at 1 and 64 levels take 63 wraps.
  for (int i = 1; i < levels; ++i) {
    // The closing braces must match what a wrap opens: five objects on the way through a device,
    // four through an instrument.
    text = through_devices ? R"({"kind":"effect","chains":{"a":{"devices":{"d":{"type":"zelvo.fxrack","rack":)" + text + "}}}}}"
                           : R"({"chains":{"a":{"instrument":{"type":"zelvo.rack","rack":)" + text + "}}}}";
  }
  return text;
}

TEST(Rack, NestingStopsAtSixtyFourLevels) {
  for (bool devices : {false, true}) {
    SCOPED_TRACE(devices ? "through devices" : "through instruments");
    Model m;
    Warnings w;
    m.upsert_entity("channel", "ok",
                    json::parse(R"({"generator":{"type":"zelvo.rack","rack":)" + nested_rack(64, devices) + "}}"), w);
    m.upsert_entity("insert", "i", json::parse(R"({"slots":{"fx":{"rack":)" + nested_rack(64, devices) + "}}}"), w);
    EXPECT_THAT(w.drain_messages(), IsEmpty());
    ASSERT_TRUE(m.channels.count("ok"));
    ASSERT_TRUE(m.inserts.at("i").slots.count("fx"));

    m.upsert_entity("channel", "deep",
                    json::parse(R"({"generator":{"type":"zelvo.rack","rack":)" + nested_rack(65, devices) + "}}"), w);
    // Upserting the same insert replaces it, so the good fx slot stored above must be gone as well
    // once the new one is refused.
    m.upsert_entity("insert", "i", json::parse(R"({"slots":{"fx":{"rack":)" + nested_rack(65, devices) + "}}}"), w);
    auto out = w.drain_messages();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_THAT(out[0], ::testing::StartsWith("Skipped invalid channel deep: racks nest deeper than 64 levels at generator.rack.chains.a."));
    EXPECT_THAT(out[1], ::testing::StartsWith("Skipped invalid FX slot fx: racks nest deeper than 64 levels at rack.chains.a."));
    // One level adds about 25 characters, such as "rack.chains.a.instrument.", so the full path
    // would run to some 1600.
    EXPECT_LT(out[0].size(), 300u) << "the path of a deep error is cut short";
    EXPECT_FALSE(m.channels.count("deep"));
    EXPECT_TRUE(m.inserts.at("i").slots.empty());

    // The deepest rack a model holds copies and compares like any other.
    Model copy = m.clone();
    EXPECT_TRUE(copy == m);
  }
}

}  // namespace model_ext_test
