// Parameter references as a table of valid and invalid texts.
#include "engine/model/params.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace model_params_test {

using namespace engine::params;


// Comparing whole values checks both which kind of reference a text becomes and every field in it.
// Plain forms accept empty ids: "insert//slot//" splits into five segments, the three empty ones
// becoming the insert, slot and parameter. A slot path ending in "rack" is still a SlotParam named
// "rack"; only further segments after that word make it a RackTarget.
TEST(ParamRef, ValidReferences) {
  struct Case {
    std::string text;
    ParamRef ref;
  };
  const std::vector<Case> cases = {
      {"transport/bpm", TransportParam{TransportWhich::Bpm}},
      {"transport/swing", TransportParam{TransportWhich::Swing}},
      {"transport/masterVolume", TransportParam{TransportWhich::MasterVolume}},
      {"channel/c1/volume", ChannelParam{"c1", ChannelWhich::Volume}},
      {"channel/c1/pan", ChannelParam{"c1", ChannelWhich::Pan}},
      {"channel/c1/pitch", ChannelParam{"c1", ChannelWhich::Pitch}},
      {"channel//volume", ChannelParam{"", ChannelWhich::Volume}},
      {"channel/c1/gen/cutoff", GeneratorParam{"c1", "cutoff"}},
      {"channel/c1/gen/", GeneratorParam{"c1", ""}},
      {"insert/i1/volume", InsertParam{"i1", InsertWhich::Volume}},
      {"insert/i1/pan", InsertParam{"i1", InsertWhich::Pan}},
      {"insert/i1/stereoSep", InsertParam{"i1", InsertWhich::StereoSep}},
      {"insert/i1/route/master", InsertRoute{"i1", "master"}},
      {"insert/i1/slot/s1/mix", SlotParam{"i1", "s1", "mix"}},
      {"insert/i1/slot/s1/rack", SlotParam{"i1", "s1", "rack"}},
      {"insert//slot//", SlotParam{"", "", ""}},
      {"channel/c1/rack/ch1/volume", RackTarget{ChannelRack{"c1"}, "ch1", ChainParam{"volume"}}},
      {"channel/c1/rack/ch1/pan", RackTarget{ChannelRack{"c1"}, "ch1", ChainParam{"pan"}}},
      {"channel/c1/rack/ch1/inst/cutoff", RackTarget{ChannelRack{"c1"}, "ch1", InstrumentParam{"cutoff"}}},
      {"channel/c1/rack/ch1/dev/d1/gain", RackTarget{ChannelRack{"c1"}, "ch1", DeviceParam{"d1", "gain"}}},
      {"insert/i1/slot/s1/rack/ch1/volume", RackTarget{SlotRack{"i1", "s1"}, "ch1", ChainParam{"volume"}}},
      {"insert/i1/slot/s1/rack/ch1/inst/pitch", RackTarget{SlotRack{"i1", "s1"}, "ch1", InstrumentParam{"pitch"}}},
      {"insert/i1/slot/s1/rack/ch1/dev/d1/mix", RackTarget{SlotRack{"i1", "s1"}, "ch1", DeviceParam{"d1", "mix"}}},
      {"channel/ü/rack/ch 1/dev/d.1/x y", RackTarget{ChannelRack{"ü"}, "ch 1", DeviceParam{"d.1", "x y"}}},
  };
  for (const Case& c : cases) {
    auto r = parse_param_ref(c.text);
    // Must be an ASSERT: the next line dereferences the optional, which is undefined when it is
    // empty.
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_TRUE(*r == c.ref) << c.text;
  }
}

// Matching is exact: case counts, spaces are not trimmed, and a trailing slash adds an empty
// segment, so "transport/bpm/" has three segments and fails. Rack paths are stricter than the
// plain forms about empty segments: "channel//volume" parses, but "channel//rack/ch1/volume" does
// not. The last text has twelve segments, more than the nine of the longest valid form in the
// table above.
TEST(ParamRef, InvalidReferences) {
  const char* cases[] = {
      "",
      "transport",
      "transport/tempo",
      "Transport/bpm",
      "transport/bpm/",
      "/transport/bpm",
      "transport/BPM",
      " transport/bpm",
      "channel/c1",
      "channel/c1/gain",
      "channel/c1/gen",
      "channel/c1/gen/a/b",
      "channel/c1/rack",
      "channel/c1/rack/ch1",
      "channel/c1/rack/ch1/mute",
      "channel/c1/rack/ch1/dev/d1",
      "channel/c1/rack/ch1/inst",
      "channel/c1/rack/ch1/inst/a/b",
      "channel/c1/rack/ch1/dev/d1/a/b",
      "channel//rack/ch1/volume",
      "channel/c1/rack//volume",
      "channel/c1/rack/ch1/inst/",
      "channel/c1/volume/extra",
      "insert/i1/pitch",
      "insert/i1/route",
      "insert/i1/route/a/b",
      "insert/i1/slot/s1",
      "insert/i1/plug/s1/mix",
      "insert/i1/slot/s1/rack/ch1",
      "insert/i1/slot/s1/x/ch1/volume",
      "insert/i1/slot//rack/ch1/volume",
      "insert/i1/slot/s1/rack/ch1/dev/d1/a/b",
      "insert/i1/slot/s1/rack/ch1/inst/a/b/c/d",
      "mixer/i1/volume",
      "channel/c1/rack/ch1/volume/",
      "a/b/c/d/e/f/g/h/i/j/k/l",
  };
  for (const char* text : cases) EXPECT_FALSE(parse_param_ref(text).has_value()) << text;
}

// Inserting an enumerator ahead of these shifts their numbers and fails here.
TEST(ParamRef, WhichValuesKeepTheirOrder) {
  EXPECT_EQ(static_cast<int>(TransportWhich::MasterVolume), 2);
  EXPECT_EQ(static_cast<int>(ChannelWhich::Pitch), 2);
  EXPECT_EQ(static_cast<int>(InsertWhich::StereoSep), 2);
  // The index counts from zero, so six alternatives come before RackTarget; adding or moving one
  // ahead of it changes this number.
  EXPECT_EQ(ParamRef(RackTarget{}).index(), 6u);
}

TEST(ParamRef, RackTailOnItsOwn) {
  std::string_view segs[] = {"channel", "c1", "rack", "ch", "dev", "d", "p"};
  // 7 is the segment count and 2 the index of "rack", so the tail read is "ch", "dev", "d", "p".
  // In an insert's slot path "rack" sits at index 4 instead.
  auto tail = parse_rack_tail(segs, 7, 2);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->first, "ch");
  EXPECT_TRUE(tail->second == RackParam(DeviceParam{"d", "p"}));
  // A smaller count cuts the same array short: 3 ends it at "rack".
  EXPECT_FALSE(parse_rack_tail(segs, 3, 2)) << "no chain key";
  // 5 ends it at "dev", leaving neither a device id nor a parameter.
  EXPECT_FALSE(parse_rack_tail(segs, 5, 2)) << "dev without its parameter";
}

}  // namespace model_params_test
