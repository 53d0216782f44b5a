// Per kind, a table of records: valid ones, each lenient default, type
// errors, unknown fields, array forms and null where null means none.
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/model/model.h"
#include "engine/model/model_support.h"

namespace model_kinds_test {

using engine::model::Model;
using engine::model::Warnings;
using modelsupport::keys;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One row of a table: a single edit and what must come of it. Rows are filled by position, so the
// order of these fields is part of every table below.
struct Case {
  const char* name;
  std::string id;     // the edit's id
  std::string value;  // JSON text
  // The complete list in the order the warnings were raised. An empty list is a check too: the
  // edit must pass in silence.
  std::vector<std::string> warnings;
  // May be left empty with {} when the warnings say enough; run() tests for that first, because
  // calling an empty std::function throws.
  std::function<void(const Model&)> check;
};

// Runs every case as one upsert of `kind` on the model `start` gives.
void run(const char* kind, const std::vector<Case>& cases,
         const std::function<Model()>& start = [] { return Model(); }) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh model per row keeps rows independent, so they can be added, moved or removed without
    // changing the others.
    Model m = start();
    Warnings w;
    m.upsert_entity(kind, c.id, json::parse(c.value), w);
    // Compares the whole list, so a surplus warning fails the row just as a missing one does.
    EXPECT_EQ(w.drain_messages(), c.warnings);
    if (c.check) c.check(m);
  }
}

// ---------------------------------------------------------------------------

TEST(ModelKinds, Transport) {
  // The bpm of 99 and the mode "song" serve as markers. After a refused edit they must still be
  // there, and after an accepted one they must have given way to the new record.
  auto start = [] {
    Model m;
    m.transport.bpm = 99;
    m.transport.mode = "song";
    return m;
  };
  using engine::model::Transport;
  // The transport is a single record and these edits carry no id, which is why the prefix has a
  // space before the colon.
  const std::string bad = "Skipped invalid transport : ";
  // An accepted edit replaces the whole transport, and one bad key refuses the whole edit. Null is
  // good for activePatternId, where it means none, but an error for timeSig and loop. A short
  // timeSig array is filled up from the default 4/4: [3] gives 3/4 and [] gives 4/4.
  run("transport", {
      {"empty object gives every default", "", "{}", {},
       [](const Model& m) { EXPECT_EQ(m.transport, Transport{}); }},
      {"one key resets the rest", "ignored", R"({"bpm":120})", {},
       [](const Model& m) {
         // The expected record is the defaults plus one key, compared as a whole. An edit that
         // merged into the old transport would still hold the mode set by start and show up here.
         Transport t;
         t.bpm = 120;
         EXPECT_EQ(m.transport, t);
       }},
      {"every key", "", R"({"bpm":87.5,"timeSig":{"num":7,"den":8},"swing":0.3,"mode":"song",
          "activePatternId":"p1","loop":{"enabled":true,"start":960,"end":7680},"metronome":true,
          "masterVolume":0.5,"unknown":[1,{"x":2}]})", {},
       [](const Model& m) {
         // The text also holds a key named "unknown" with a nested value. It must be passed over
         // without a warning, so a record with additional keys still reads.
         const Transport& t = m.transport;
         EXPECT_EQ(t.bpm, 87.5);
         EXPECT_EQ(t.time_sig.num, 7);
         EXPECT_EQ(t.time_sig.den, 8);
         EXPECT_EQ(t.swing, 0.3);
         EXPECT_EQ(t.mode, "song");
         EXPECT_EQ(t.active_pattern_id, "p1");
         EXPECT_TRUE(t.loop.enabled);
         EXPECT_EQ(t.loop.start, 960);
         EXPECT_EQ(t.loop.end, 7680);
         EXPECT_TRUE(t.metronome);
         EXPECT_EQ(t.master_volume, 0.5);
       }},
      {"array form", "", R"([100,[6,8],0,"song",null])", {},
       [](const Model& m) {
         // Array elements go by position: bpm, time signature, swing, mode, active pattern. Five
         // of the eight possible elements are given, and the time signature inside is an array
         // itself.
         EXPECT_EQ(m.transport.bpm, 100);
         EXPECT_EQ(m.transport.time_sig.num, 6);
         EXPECT_EQ(m.transport.time_sig.den, 8);
         EXPECT_EQ(m.transport.mode, "song");
       }},
      {"timeSig of one element", "", R"({"timeSig":[3]})", {},
       [](const Model& m) { EXPECT_EQ(m.transport.time_sig, (engine::model::TimeSig{3, 4})); }},
      {"timeSig empty", "", R"({"timeSig":[]})", {},
       [](const Model& m) { EXPECT_EQ(m.transport.time_sig, (engine::model::TimeSig{4, 4})); }},
      {"activePatternId null means none", "", R"({"activePatternId":null})", {},
       [](const Model& m) { EXPECT_FALSE(m.transport.active_pattern_id); }},
      {"bpm as a string", "", R"({"bpm":"120"})",
       {bad + "invalid type: a string, expected a number at bpm"},
       [](const Model& m) { EXPECT_EQ(m.transport.bpm, 99); }},
      {"activePatternId as a number", "", R"({"activePatternId":3})",
       {bad + "invalid type: a number, expected a string or null at activePatternId"}, {}},
      {"timeSig of three elements", "", R"({"timeSig":[3,4,5]})",
       {bad + "invalid length 3, expected at most 2 elements at timeSig"}, {}},
      {"timeSig null", "", R"({"timeSig":null})",
       {bad + "invalid type: null, expected an object or an array at timeSig"}, {}},
      {"loop null", "", R"({"loop":null})",
       {bad + "invalid type: null, expected an object or an array at loop"}, {}},
      {"metronome as 1", "", R"({"metronome":1})",
       {bad + "invalid type: a number, expected a boolean at metronome"},
       [](const Model& m) { EXPECT_EQ(m.transport.mode, "song"); }},
      {"not a record", "", R"("fast")",
       {bad + "invalid type: a string, expected an object or an array"}, {}},
      {"array too long", "", R"([1,[4,4],0,"song",null,{},false,1,9])",
       {bad + "invalid length 9, expected at most 8 elements"}, {}},
  }, start);
}

TEST(ModelKinds, Channel) {
  // Channel c1 starts with a generator and a volume of 0.2, so a row can tell a replaced channel,
  // which has lost both, from one that a refused edit left alone.
  auto with_generator = [] {
    Model m;
    Warnings w;
    m.upsert_entity("channel", "c1",
                    json::parse(R"({"generator":{"type":"zelvo.triosc","params":{"cutoff":800}},"volume":0.2})"), w);
    return m;
  };
  const std::string bad = "Skipped invalid channel c1: ";
  // Null is treated key by key. It means absent for the generator's warp, rack, sampleId, state
  // and slices, and empty for params, but it is an error for generator, poly and insertId. A
  // warning for a failed read quotes the id of the edit, so the last row shows a blank although
  // the body says c3.
  run("channel", {
      {"body of one key replaces the whole channel", "c1", R"({"volume":0.5})", {},
       [](const Model& m) {
         engine::model::Channel c;
         c.id = "c1";
         c.volume = 0.5;
         // Comparing the whole channel proves that the old generator and volume are gone, which a
         // check of the new volume alone would miss.
         EXPECT_EQ(m.channels.at("c1"), c);
         // The channel c equals the stored one by now, so these lines pin the defaults to actual
         // numbers. Without them a changed default would go unnoticed, since both sides of the
         // comparison above would change together.
         EXPECT_EQ(c.volume, 0.5);
         EXPECT_EQ(c.root_key, 60);
         EXPECT_EQ(c.swing, 1.0);
         EXPECT_TRUE(c.generator.type.empty() && c.generator.params.empty());
       }},
      {"edit id wins over the body's id", "c1", R"({"id":"other"})", {},
       [](const Model& m) {
         // The edit's id is the map key and also overwrites the id inside the record, so the two
         // agree and nothing is stored under "other".
         EXPECT_THAT(keys(m.channels), ElementsAre("c1"));
         EXPECT_EQ(m.channels.at("c1").id, "c1");
       }},
      {"body id used when the edit has none", "", R"({"id":"c2"})", {},
       [](const Model& m) { EXPECT_THAT(keys(m.channels), ElementsAre("c1", "c2")); }},
      {"no id at all", "", "{}", {"Skipped channel without id"},
       [](const Model& m) { EXPECT_THAT(keys(m.channels), ElementsAre("c1")); }},
      {"every key", "c1", R"({"generator":{"type":"zelvo.sampler","params":{"gain":-3},"sampleId":"s1",
          "state":"opaque","warp":{"mode":"beats","markers":[{"id":"w2","sec":2,"beat":4},
          {"id":"w1","sec":1,"beat":2}],"beatsSlice":"1/16","beatsFadeMs":5,"grainMs":40,"flux":0.5},
          "slices":[{"id":"s","sec":0.25,"pitch":2,"reverse":true,"gain":0.5},["t",0.5]]},
          "volume":0.9,"pan":-0.25,"pitch":2,"mute":true,"insertId":"i1","rootKey":60.5,"swing":0.5,
          "poly":{"mono":true,"glideMs":30,"cutGroup":1,"cutBy":2}})", {},
       [](const Model& m) {
         const auto& c = m.channels.at("c1");
         const auto& g = c.generator;
         EXPECT_EQ(g.type, "zelvo.sampler");
         EXPECT_EQ(g.params, (engine::model::NumMap{{"gain", -3}}));
         EXPECT_EQ(g.sample_id, "s1");
         EXPECT_EQ(g.state, "opaque");
         // ASSERT guards the dereferences that follow: a missing warp ends this check instead of
         // reading an empty optional.
         ASSERT_TRUE(g.warp);
         EXPECT_EQ(g.warp->mode, "beats");
         ASSERT_EQ(g.warp->markers.size(), 2u);
         // Marker w2 lies at second 2 and w1 at second 1, so a reader that sorted by time would
         // swap them.
         EXPECT_EQ(g.warp->markers[0].id, "w2") << "markers keep their given order";
         EXPECT_EQ(g.warp->markers[1].sec, 1);
         EXPECT_EQ(g.warp->beats_slice, "1/16");
         EXPECT_EQ(g.warp->beats_fade_ms, 5);
         EXPECT_EQ(g.warp->grain_ms, 40);
         EXPECT_EQ(g.warp->flux, 0.5);
         ASSERT_TRUE(g.slices);
         ASSERT_EQ(g.slices->size(), 2u);
         EXPECT_EQ((*g.slices)[0].reverse, true);
         EXPECT_EQ((*g.slices)[0].pitch, 2);
         // The second slice is given as ["t",0.5], which sets id and sec by position.
         EXPECT_EQ((*g.slices)[1].id, "t");
         EXPECT_EQ((*g.slices)[1].sec, 0.5);
         // A slice's gain is optional, and leaving it out gives no value rather than a default
         // number.
         EXPECT_FALSE((*g.slices)[1].gain);
         EXPECT_FALSE(g.rack);
         EXPECT_EQ(c.volume, 0.9);
         EXPECT_EQ(c.pan, -0.25);
         EXPECT_EQ(c.pitch, 2);
         EXPECT_TRUE(c.mute);
         EXPECT_EQ(c.insert_id, "i1");
         // The root key is kept as a fraction; 60.5 must not be rounded to a whole key.
         EXPECT_EQ(c.root_key, 60.5);
         EXPECT_EQ(c.swing, 0.5);
         // Poly is filled by position here: mono, glideMs, cutGroup, cutBy.
         EXPECT_EQ(c.poly, (engine::model::Poly{true, 30, 1, 2}));
       }},
      {"warp defaults", "c1", R"({"generator":{"warp":{}}})", {},
       [](const Model& m) {
         // An empty object is a warp with default settings, unlike null, which is no warp.
         // Comparing the optional with a plain WarpMap also covers presence, as an empty optional
         // is not equal to any value.
         EXPECT_EQ(m.channels.at("c1").generator.warp, engine::model_ext::WarpMap{});
         EXPECT_EQ(m.channels.at("c1").generator.warp->mode, "complex");
       }},
      {"generator parts that are null are absent", "c1",
       R"({"generator":{"warp":null,"rack":null,"sampleId":null,"state":null,"slices":null}})", {},
       [](const Model& m) { EXPECT_EQ(m.channels.at("c1").generator, engine::model::Generator{}); }},
      {"empty slice list is a list", "c1", R"({"generator":{"slices":[]}})", {},
       [](const Model& m) {
         // Slices have three states: absent, empty and filled. An empty list must not collapse
         // into absent, so presence is checked before emptiness.
         const auto& s = m.channels.at("c1").generator.slices;
         ASSERT_TRUE(s);
         EXPECT_TRUE(s->empty());
       }},
      {"params keep numbers only", "c1", R"({"generator":{"params":{"b":2,"a":1.5,"s":"x","n":null,"t":true,"o":{}}}})", {},
       [](const Model& m) {
         // The string, null, boolean and object values are dropped without a warning, and a and b
         // remain. The leniency ends at the entries: params given as an array refuses the channel.
         EXPECT_EQ(m.channels.at("c1").generator.params, (engine::model::NumMap{{"a", 1.5}, {"b", 2}}));
       }},
      {"params null are empty", "c1", R"({"generator":{"params":null}})", {},
       [](const Model& m) { EXPECT_TRUE(m.channels.at("c1").generator.params.empty()); }},
      {"array form", "c1", R"(["x",{"type":"zelvo.fm"},0.5])", {},
       [](const Model& m) {
         EXPECT_EQ(m.channels.at("c1").generator.type, "zelvo.fm");
         EXPECT_EQ(m.channels.at("c1").volume, 0.5);
         // The first array element is the id "x", and the edit's id beats it just as it beats an
         // id key in an object.
         EXPECT_EQ(m.channels.at("c1").id, "c1");
       }},
      {"generator null", "c1", R"({"generator":null})",
       {bad + "invalid type: null, expected an object or an array at generator"},
       [](const Model& m) { EXPECT_EQ(m.channels.at("c1").generator.type, "zelvo.triosc"); }},
      {"poly null", "c1", R"({"poly":null})", {bad + "invalid type: null, expected an object or an array at poly"}, {}},
      {"insertId null", "c1", R"({"insertId":null})", {bad + "invalid type: null, expected a string at insertId"}, {}},
      {"params as an array", "c1", R"({"generator":{"params":[1]}})",
       {bad + "invalid type: an array, expected an object of numbers at generator.params"}, {}},
      {"warp markers null", "c1", R"({"generator":{"warp":{"markers":null}}})",
       {bad + "invalid type: null, expected an array at generator.warp.markers"}, {}},
      {"bad warp marker", "c1", R"({"generator":{"warp":{"markers":[{},{"sec":"1"}]}}})",
       {bad + "invalid type: a string, expected a number at generator.warp.markers.1.sec"}, {}},
      {"bad slice", "c1", R"({"generator":{"slices":[{"reverse":1}]}})",
       {bad + "invalid type: a number, expected a boolean or null at generator.slices.0.reverse"}, {}},
      {"volume as a string", "c1", R"({"volume":"0.5"})",
       {bad + "invalid type: a string, expected a number at volume"},
       [](const Model& m) { EXPECT_EQ(m.channels.at("c1").volume, 0.2); }},
      {"array too long", "c1", R"(["x",{},1,0,0,false,"",60,1,{},0])",
       {bad + "invalid length 11, expected at most 10 elements"}, {}},
      {"read failure names the edit's id, even when empty", "", R"({"id":"c3","mute":"yes"})",
       {"Skipped invalid channel : invalid type: a string, expected a boolean at mute"},
       [](const Model& m) { EXPECT_THAT(keys(m.channels), ElementsAre("c1")); }},
  }, with_generator);
}

TEST(ModelKinds, Pattern) {
  // The three notes under c1 show whether an edit touched the pattern: a refused one leaves all
  // three, an accepted one replaces them.
  auto with_notes = [] {
    Model m;
    Warnings w;
    m.upsert_entity("pattern", "p1", json::parse(R"({"notes":{"c1":{"a":{},"b":{},"c":{}}}})"), w);
    return m;
  };
  // A pattern is read more leniently than a channel. An id, length or notes value of the wrong
  // type counts as not given instead of refusing the pattern. A length must also be above zero, so
  // 0 and -3840 give none while 3840.5 is kept. Without an edit id the id must come from an object
  // body; the array ["p2"] does not supply one.
  run("pattern", {
      {"edit id wins", "p1", R"({"id":"other"})", {},
       [](const Model& m) {
         EXPECT_THAT(keys(m.patterns), ElementsAre("p1"));
         EXPECT_EQ(m.patterns.at("p1").id, "p1");
         EXPECT_TRUE(m.patterns.at("p1").notes.empty()) << "replaced, not merged";
       }},
      {"body id with empty notes", "", R"({"id":"p2","notes":{}})", {},
       [](const Model& m) {
         EXPECT_TRUE(m.patterns.at("p2").notes.empty());
         EXPECT_FALSE(m.patterns.at("p2").length);
       }},
      {"array without an edit id", "", R"(["p2"])", {"Skipped pattern without id"}, {}},
      {"object without any id", "", R"({"id":7})", {"Skipped pattern without id"}, {}},
      {"not an object", "p1", R"("p")", {"Skipped invalid pattern p1: not an object"},
       [](const Model& m) { EXPECT_EQ(m.patterns.at("p1").notes.at("c1").size(), 3u); }},
      {"length zero", "p1", R"({"length":0})", {}, [](const Model& m) { EXPECT_FALSE(m.patterns.at("p1").length); }},
      {"length negative", "p1", R"({"length":-3840})", {}, [](const Model& m) { EXPECT_FALSE(m.patterns.at("p1").length); }},
      {"length as a string", "p1", R"({"length":"3840"})", {}, [](const Model& m) { EXPECT_FALSE(m.patterns.at("p1").length); }},
      {"length whole", "p1", R"({"length":3840})", {}, [](const Model& m) { EXPECT_EQ(m.patterns.at("p1").length, 3840); }},
      {"length fractional", "p1", R"({"length":3840.5})", {}, [](const Model& m) { EXPECT_EQ(m.patterns.at("p1").length, 3840.5); }},
      {"notes in key order, not time order", "p1", R"({"notes":{"c1":{"b":{"tick":0},"a":{"tick":960}}}})", {},
       [](const Model& m) {
         // The text gives b at tick 0 before a at tick 960, and the list comes out as a, b. Code
         // that needs notes in time order has to sort them itself.
         const auto& notes = m.patterns.at("p1").notes.at("c1");
         ASSERT_EQ(notes.size(), 2u);
         EXPECT_EQ(notes[0].id, "a");
         EXPECT_EQ(notes[0].tick, 960);
         EXPECT_EQ(notes[1].id, "b");
         // Neither note gives any of these keys, so the loop pins the note defaults.
         for (const auto& n : notes) {
           EXPECT_EQ(n.dur, 240);
           EXPECT_EQ(n.key, 60);
           EXPECT_EQ(n.vel, 0.78);
           EXPECT_EQ(n.release, 0.5);
           EXPECT_EQ(n.mod_x, 0.5);
           EXPECT_EQ(n.mod_y, 0.5);
           EXPECT_FALSE(n.slide || n.mute);
         }
       }},
      {"groups in key order", "p1", R"({"notes":{"z":{},"a":{"n":{}}}})", {},
       [](const Model& m) {
         // The groups z and a come out sorted, and the empty group z still has an entry with an
         // empty list.
         EXPECT_THAT(keys(m.patterns.at("p1").notes), ElementsAre("a", "z"));
         EXPECT_TRUE(m.patterns.at("p1").notes.at("z").empty());
       }},
      {"every note key", "p1", R"({"notes":{"c1":{"n":{"id":"own","tick":10,"dur":20,"key":-5,"vel":3,
          "pan":-1,"release":0.1,"fine":25,"slide":true,"modX":0,"modY":1,"mute":true,"extra":{}}}}})", {},
       [](const Model& m) {
         // Filled by position in the order of the keys in the text. A key of -5 and a velocity of
         // 3 come through unchanged, so reading a note does not limit its values. The note's own
         // id "own" also stands against its map key n.
         engine::model::Note n{"own", 10, 20, -5, 3, -1, 0.1, 25, true, 0, 1, true};
         EXPECT_THAT(m.patterns.at("p1").notes.at("c1"), ElementsAre(n));
       }},
      {"empty note id takes the key", "p1", R"({"notes":{"c1":{"k7":{"id":""}}}})", {},
       [](const Model& m) { EXPECT_EQ(m.patterns.at("p1").notes.at("c1")[0].id, "k7"); }},
      {"note in array form", "p1", R"({"notes":{"c1":{"k":["n",10,20,64]}}})", {},
       [](const Model& m) {
         // The four elements are id, tick, dur and key; the velocity and what follows take their
         // defaults.
         const auto& n = m.patterns.at("p1").notes.at("c1")[0];
         EXPECT_EQ(n.id, "n");
         EXPECT_EQ(n.tick, 10);
         EXPECT_EQ(n.dur, 20);
         EXPECT_EQ(n.key, 64);
         EXPECT_EQ(n.vel, 0.78);
       }},
      {"bad notes are skipped alone", "p1",
       R"({"notes":{"c1":{"a":{"tick":"0"},"b":{},"c":[1],"d":"x","e":["e",0,1,2,3,4,5,6,false,0,0,false,9]}}})",
       {"Skipped invalid note a: invalid type: a string, expected a number at tick",
        "Skipped invalid note c: invalid type: a number, expected a string at id",
        "Skipped invalid note d: invalid type: a string, expected an object or an array",
        "Skipped invalid note e: invalid length 13, expected at most 12 elements"},
       [](const Model& m) {
         // A bad note costs itself and not the pattern, with one warning apiece in key order. Note
         // c fails because the first array element is the id and 1 is no string; note e has 13
         // elements where 12 fit.
         const auto& notes = m.patterns.at("p1").notes.at("c1");
         ASSERT_EQ(notes.size(), 1u);
         EXPECT_EQ(notes[0].id, "b");
       }},
      {"group values that are not objects give empty lists", "p1", R"({"notes":{"a":3,"b":[{"tick":0}]}})", {},
       [](const Model& m) {
         // A number or an array in place of a group still creates the entry, with no notes and no
         // warning. The record inside b's array is not read as a note.
         EXPECT_THAT(keys(m.patterns.at("p1").notes), ElementsAre("a", "b"));
         EXPECT_TRUE(m.patterns.at("p1").notes.at("b").empty());
       }},
      {"notes that are not an object", "p1", R"({"notes":[1]})", {},
       [](const Model& m) { EXPECT_TRUE(m.patterns.at("p1").notes.empty()); }},
  }, with_notes);
}

TEST(ModelKinds, PatternNotesWithNonFiniteValuesAreSkipped) {
  // JSON text cannot express infinity or NaN, so this test builds its values in code instead of
  // using the table.
  const double inf = std::numeric_limits<double>::infinity();
  Model m;
  Warnings w;
  // nlohmann turns a brace list into an object when its elements are pairs that start with a
  // string, which is why the inner braces are doubled.
  json notes = {{"a", {{"tick", inf}}}, {"b", {{"dur", std::nan("")}}}, {"c", {{"key", -inf}}},
                {"d", {{"vel", inf}}}};
  m.upsert_entity("pattern", "p", {{"notes", {{"g", notes}}}}, w);
  EXPECT_THAT(w.drain_messages(), ElementsAre("Skipped note a with non-finite values",
                                              "Skipped note b with non-finite values",
                                              "Skipped note c with non-finite values"));
  // The survivor is d, whose velocity is infinite. Code that uses a velocity cannot rely on this
  // check to have made it finite.
  ASSERT_EQ(m.patterns.at("p").notes.at("g").size(), 1u) << "only tick, dur and key are checked";
}

TEST(ModelKinds, Track) {
  // A track without an id is dropped without a warning, unlike a channel or a pattern. In array
  // form the first element does supply the id, as ["t2",true,true] shows.
  run("track", {
      {"defaults", "t1", "{}", {},
       [](const Model& m) { EXPECT_EQ(m.tracks.at("t1"), (engine::model::Track{"t1", false, false})); }},
      {"array form", "", R"(["t2",true,true])", {},
       [](const Model& m) { EXPECT_EQ(m.tracks.at("t2"), (engine::model::Track{"t2", true, true})); }},
      {"edit id wins", "t1", R"({"id":"t9","solo":true})", {},
       [](const Model& m) { EXPECT_THAT(keys(m.tracks), ElementsAre("t1")); }},
      {"array too long", "t1", R"(["t",true,true,1])",
       {"Skipped invalid track t1: invalid length 4, expected at most 3 elements"}, {}},
      {"flag as a number", "t1", R"({"mute":1})",
       {"Skipped invalid track t1: invalid type: a number, expected a boolean at mute"}, {}},
      {"no id is dropped silently", "", R"({"mute":true})", {},
       [](const Model& m) { EXPECT_TRUE(m.tracks.empty()); }},
  });
}

TEST(ModelKinds, Clip) {
  // The clip starts with kind "audio" and a gain of 0.5, so a refused edit can be recognised by
  // the kind it leaves and an accepted one by the gain it clears.
  auto with_clip = [] {
    Model m;
    Warnings w;
    m.upsert_entity("clip", "c9", json::parse(R"({"kind":"audio","trackId":"t","length":960,"gain":0.5})"), w);
    return m;
  };
  const std::string bad = "Skipped invalid clip c9: ";
  run("clip", {
      {"empty object gives the defaults", "c9", "{}", {},
       [](const Model& m) {
         engine::model::Clip c;
         c.id = "c9";
         // The comparison as a whole shows that kind, track and gain of the old clip are gone. The
         // next line then fixes the default length at 1.0.
         EXPECT_EQ(m.clips.at("c9"), c);
         EXPECT_EQ(c.length, 1.0);
       }},
      {"edit id wins", "c9", R"({"id":"x"})", {}, [](const Model& m) { EXPECT_EQ(m.clips.at("c9").id, "c9"); }},
      {"every key", "c9", R"({"kind":"pattern","trackId":"t1","start":3840,"length":7680,"offset":960,
          "mute":true,"patternId":"p1","channelId":"c1","automationId":"a1","gain":0.8,"fadeIn":10,"fadeOut":20})", {},
       [](const Model& m) {
         // Filled by position, so a field added in the middle of Clip would shift the values here.
         // The text has no id key; c9 comes from the edit.
         engine::model::Clip c{"c9", "pattern", "t1", 3840, 7680, 960, true, "p1", "c1", "a1", 0.8, 10, 20};
         EXPECT_EQ(m.clips.at("c9"), c);
       }},
      {"optional parts null are absent", "c9", R"({"gain":null,"patternId":null,"fadeIn":null})", {},
       [](const Model& m) {
         // The clip had a gain of 0.5 before the edit. Null leaves it without one and does not
         // mean "keep the old value".
         EXPECT_FALSE(m.clips.at("c9").gain);
         EXPECT_FALSE(m.clips.at("c9").pattern_id);
       }},
      {"start as a string", "c9", R"({"start":"0"})", {bad + "invalid type: a string, expected a number at start"},
       [](const Model& m) { EXPECT_EQ(m.clips.at("c9").kind, "audio"); }},
      {"kind null", "c9", R"({"kind":null})", {bad + "invalid type: null, expected a string at kind"}, {}},
      {"trackId null", "c9", R"({"trackId":null})", {bad + "invalid type: null, expected a string at trackId"}, {}},
      {"no id is dropped silently", "", "{}", {}, [](const Model& m) { EXPECT_THAT(keys(m.clips), ElementsAre("c9")); }},
  }, with_clip);

  // These values cannot be written as JSON text, so they stand outside the table with a model of
  // their own.
  Model m;
  Warnings w;
  // Either edit has one bad time and is refused as a whole, with a wording of its own because the
  // type, a number, was right. Nothing is stored for k.
  m.upsert_entity("clip", "k", {{"start", std::numeric_limits<double>::infinity()}}, w);
  m.upsert_entity("clip", "k", {{"offset", std::nan("")}}, w);
  EXPECT_THAT(w.drain_messages(), ElementsAre("Skipped clip k with non-finite timing",
                                              "Skipped clip k with non-finite timing"));
  EXPECT_TRUE(m.clips.empty());
}

TEST(ModelKinds, Automation) {
  // An automation reads like a pattern: target and points of the wrong type count as not given,
  // and a bad point is skipped alone. A body that is no object warns if the edit has an id, and is
  // dropped in silence if it has none.
  run("automation", {
      {"target and points in key order", "a1",
       R"({"target":"channel/c1/volume","points":{"p9":{"tick":0,"value":1},"p10":{"tick":960,"value":0.5,"tension":0.2}}})", {},
       [](const Model& m) {
         const auto& a = m.automations.at("a1");
         EXPECT_EQ(a.target, "channel/c1/volume");
         ASSERT_EQ(a.points.size(), 2u);
         // Keys are compared as text, so "p10" comes before "p9" and the point at tick 960
         // precedes the one at tick 0. The list is therefore not in time order.
         EXPECT_EQ(a.points[0], (engine::model::AutomationPoint{"p10", 960, 0.5, 0.2}));
         EXPECT_EQ(a.points[1], (engine::model::AutomationPoint{"p9", 0, 1, 0}));
       }},
      {"empty object is a lane", "a1", "{}", {},
       [](const Model& m) {
         // A lane without a target or points is stored all the same, so users of a lane must allow
         // for both being absent.
         EXPECT_FALSE(m.automations.at("a1").target);
         EXPECT_TRUE(m.automations.at("a1").points.empty());
       }},
      {"body id", "", R"({"id":"a2"})", {}, [](const Model& m) { EXPECT_THAT(keys(m.automations), ElementsAre("a2")); }},
      {"array body", "a1", "[]", {"Skipped invalid automation a1: not an object"}, {}},
      {"array body without id", "", "[]", {}, [](const Model& m) { EXPECT_TRUE(m.automations.empty()); }},
      {"target of another type", "a1", R"({"target":3})", {},
       [](const Model& m) { EXPECT_FALSE(m.automations.at("a1").target); }},
      {"points as an array", "a1", R"({"points":[{"tick":0}]})", {},
       [](const Model& m) { EXPECT_TRUE(m.automations.at("a1").points.empty()); }},
      {"point id and array form", "a1", R"({"points":{"k":["",5,0.5]}})", {},
       [](const Model& m) {
         // The empty id in first place is replaced by the map key k, as with notes, and the
         // missing fourth element leaves the tension at 0.
         EXPECT_EQ(m.automations.at("a1").points[0], (engine::model::AutomationPoint{"k", 5, 0.5, 0}));
       }},
      {"bad point skipped alone", "a1", R"({"points":{"a":{"tick":"0"},"b":{}}})",
       {"Skipped invalid automation point a: invalid type: a string, expected a number at tick"},
       [](const Model& m) { EXPECT_EQ(m.automations.at("a1").points.size(), 1u); }},
  });

  Model m;
  Warnings w;
  // Point x has a NaN value and goes, while the empty record y reads as a point with defaults.
  // Notes with non-finite times warn in the same situation; points do not.
  m.upsert_entity("automation", "a", {{"points", {{"x", {{"value", std::nan("")}}}, {"y", json::object()}}}}, w);
  EXPECT_THAT(w.drain_messages(), IsEmpty()) << "non-finite points are dropped silently";
  ASSERT_EQ(m.automations.at("a").points.size(), 1u);
  EXPECT_EQ(m.automations.at("a").points[0].id, "y");
}

TEST(ModelKinds, Sample) {
  // The path is stored as text with its prefix, such as "pack:" or "factory:", still in place.
  // Null is an error here, and a sample without an id is dropped silently.
  run("sample", {
      {"path kept as given", "s1", R"({"path":"pack:piano/Grand.sfz"})", {},
       [](const Model& m) { EXPECT_EQ(m.samples.at("s1"), (engine::model::SampleRef{"s1", "pack:piano/Grand.sfz"})); }},
      {"array form", "", R"(["s2","factory:drums/kick.wav"])", {},
       [](const Model& m) { EXPECT_EQ(m.samples.at("s2").path, "factory:drums/kick.wav"); }},
      {"path null", "s1", R"({"path":null})",
       {"Skipped invalid sample s1: invalid type: null, expected a string at path"}, {}},
      {"no id", "", "{}", {}, [](const Model& m) { EXPECT_TRUE(m.samples.empty()); }},
  });
}

TEST(ModelKinds, Insert) {
  // Two inserts are needed to see the order, and a carries a name, a slot and a route so that a
  // row can tell whether it was replaced.
  auto with_insert = [] {
    Model m;
    Warnings w;
    m.upsert_entity("insert", "a", json::parse(R"({"name":"Old","slots":{"x":{}},"routes":{"m":1}})"), w);
    m.upsert_entity("insert", "b", json::parse("{}"), w);
    return m;
  };
  // The warning says "mixer insert" although the edit's kind is "insert".
  const std::string bad = "Skipped invalid mixer insert a: ";
  // Errors differ in reach. A bad slot is dropped alone, but bad slots, slotOrder or routes as a
  // whole refuse the insert. The swap flag is accepted as swapLR and swapLr; giving both is a
  // duplicate field error, even when they agree.
  run("insert", {
      {"replaced whole and keeps its place", "a", R"({"id":"b","volume":0.5})", {},
       [](const Model& m) {
         engine::model::Insert in;
         in.id = "a";
         in.volume = 0.5;
         // The new record holds just an id and a volume, so the old name, slot and route must be
         // gone. The body's id "b" does not redirect the edit to the other insert.
         EXPECT_EQ(m.inserts.at("a"), in);
         // An existing insert keeps its position when it is replaced; moving a to the end would
         // reorder the mixer on an ordinary change.
         EXPECT_THAT(m.insert_order, ElementsAre("a", "b"));
       }},
      {"new insert appends", "", R"({"id":"c","isMaster":true})", {},
       [](const Model& m) {
         // An id not seen before goes to the end of the order.
         EXPECT_THAT(m.insert_order, ElementsAre("a", "b", "c"));
         EXPECT_TRUE(m.inserts.at("c").is_master);
         EXPECT_EQ(m.master_id, "") << "the flag does not set the master";
       }},
      {"every key", "a", R"({"name":"Drums","volume":0.7,"pan":0.1,"stereoSep":-0.5,"mute":true,"solo":true,
          "phaseInvert":true,"swapLR":true,"slots":{"s1":{"type":"zelvo.comp","enabled":false,"mix":0.5,
          "params":{"ratio":4,"x":"y"},"sidechainFrom":"kick","state":"abc"}},"slotOrder":["s1","gone"],
          "routes":{"b":0.5,"c":"x"},"isMaster":false})", {},
       [](const Model& m) {
         const auto& in = m.inserts.at("a");
         EXPECT_EQ(in.name, "Drums");
         EXPECT_EQ(in.volume, 0.7);
         EXPECT_EQ(in.pan, 0.1);
         EXPECT_EQ(in.stereo_sep, -0.5);
         EXPECT_TRUE(in.mute && in.solo && in.phase_invert && in.swap_lr);
         // The slot order is kept as given, including "gone", for which there is no slot. Whoever
         // walks the order has to expect such names.
         EXPECT_THAT(in.slot_order, ElementsAre("s1", "gone"));
         // The route to c has a string as its level and is dropped without a warning, the same way
         // as the slot's parameter x.
         EXPECT_EQ(in.routes, (engine::model::NumMap{{"b", 0.5}}));
         const auto& s = in.slots.at("s1");
         // The slot record has no id, so it takes the map key.
         EXPECT_EQ(s.id, "s1");
         EXPECT_EQ(s.type, "zelvo.comp");
         EXPECT_FALSE(s.enabled);
         EXPECT_EQ(s.mix, 0.5);
         EXPECT_EQ(s.params, (engine::model::NumMap{{"ratio", 4}}));
         EXPECT_EQ(s.sidechain_from, "kick");
         EXPECT_EQ(s.state, "abc");
         EXPECT_FALSE(s.rack);
       }},
      {"swapLr spelling", "a", R"({"swapLr":true})", {}, [](const Model& m) { EXPECT_TRUE(m.inserts.at("a").swap_lr); }},
      {"both spellings", "a", R"({"swapLr":true,"swapLR":true})", {bad + "duplicate field `swapLR`"},
       [](const Model& m) { EXPECT_EQ(m.inserts.at("a").name, "Old"); }},
      {"swapLr of the wrong type", "a", R"({"swapLr":1})", {bad + "invalid type: a number, expected a boolean at swapLr"}, {}},
      {"bad slot dropped alone", "a", R"({"slots":{"s1":{},"s2":{"mix":"0.5"},"s3":{"id":"own"}}})",
       {"Skipped invalid FX slot s2: invalid type: a string, expected a number at mix"},
       [](const Model& m) {
         const auto& slots = m.inserts.at("a").slots;
         // Slot s2 is dropped for its mix given as a string, and its neighbours on both sides are
         // still read.
         EXPECT_THAT(keys(slots), ElementsAre("s1", "s3"));
         EXPECT_EQ(slots.at("s1").id, "s1");
         EXPECT_EQ(slots.at("s3").id, "own") << "a given slot id is kept";
         EXPECT_TRUE(slots.at("s1").enabled);
         EXPECT_EQ(slots.at("s1").mix, 1.0);
       }},
      {"slot parts null are absent", "a", R"({"slots":{"s":{"params":null,"sidechainFrom":null,"state":null,"rack":null}}})", {},
       [](const Model& m) {
         engine::model::FxSlot s;
         s.id = "s";
         // The slot equals a default one with an id, so null for params, sidechainFrom, state and
         // rack has the same effect as leaving them out.
         EXPECT_EQ(m.inserts.at("a").slots.at("s"), s);
       }},
      {"routes null are empty", "a", R"({"routes":null})", {}, [](const Model& m) { EXPECT_TRUE(m.inserts.at("a").routes.empty()); }},
      {"slots null", "a", R"({"slots":null})", {bad + "invalid type: null, expected an object of effect slots at slots"}, {}},
      {"slotOrder with a number", "a", R"({"slotOrder":["s",1]})", {bad + "invalid type: a number, expected a string at slotOrder.1"}, {}},
      {"slotOrder null", "a", R"({"slotOrder":null})", {bad + "invalid type: null, expected an array of strings at slotOrder"}, {}},
      {"routes as an array", "a", R"({"routes":[]})", {bad + "invalid type: an array, expected an object of numbers at routes"}, {}},
      {"array form", "a", R"(["z","Arr",0.25])", {},
       [](const Model& m) {
         // Elements go by position: id, name, volume. The edit's id beats "z" here, but a later
         // row shows that an insert given as an array without an edit id is dropped, although its
         // first element would be an id.
         EXPECT_EQ(m.inserts.at("a").id, "a");
         EXPECT_EQ(m.inserts.at("a").name, "Arr");
         EXPECT_EQ(m.inserts.at("a").volume, 0.25);
       }},
      {"no usable id changes nothing", "", "[\"a\"]", {}, [](const Model& m) { EXPECT_EQ(m.inserts.at("a").name, "Old"); }},
      {"no id in the body", "", "{}", {}, [](const Model& m) { EXPECT_EQ(m.inserts.size(), 2u); }},
  }, with_insert);
}

TEST(ModelKinds, Mixer) {
  // The master starts as "m", so a row can tell a cleared or changed master from an untouched one.
  auto with_master = [] {
    Model m;
    m.master_id = "m";
    return m;
  };
  // The mixer edit sets its two keys independently. One with the wrong type is skipped without a
  // warning, and so is a body that is no object, while keys it does not know are named in one
  // warning. An empty string clears the master, but null leaves it.
  run("mixer", {
      {"sets the master and the insert order", "ignored", R"({"masterId":"x","insertOrder":["B","A",7,"M"]})", {},
       [](const Model& m) {
         EXPECT_EQ(m.master_id, "x");
         // The 7 is dropped from the list and the names keep their order. No inserts exist in this
         // model, so the order may name inserts that are not there.
         EXPECT_EQ(m.insert_order, (std::vector<std::string>{"B", "A", "M"}));
       }},
      {"names what it ignores", "", R"({"inserts":{"M":{}},"masterId":"M","solo":true})",
       {"Mixer upsert ignored 'inserts', 'solo' (it sets only 'insertOrder' and 'masterId'; inserts are upserted "
        "and deleted as kind \"insert\")"},
       [](const Model& m) {
         // The ignored keys do not stop the rest of the edit: the master is set even though
         // inserts and solo are refused.
         EXPECT_EQ(m.master_id, "M");
         EXPECT_TRUE(m.inserts.empty());
       }},
      {"an insertOrder that is no array changes nothing", "", R"({"insertOrder":"B"})",
       {}, [](const Model& m) { EXPECT_TRUE(m.insert_order.empty()); }},
      {"empty string clears it", "", R"({"masterId":""})", {}, [](const Model& m) { EXPECT_EQ(m.master_id, ""); }},
      {"null changes nothing", "", R"({"masterId":null})", {}, [](const Model& m) { EXPECT_EQ(m.master_id, "m"); }},
      {"not an object", "", R"("x")", {}, [](const Model& m) { EXPECT_EQ(m.master_id, "m"); }},
  }, with_master);
}

TEST(ModelKinds, Scene) {
  // A scene's tempo is optional, and null or a missing key gives none; a string is an error. The
  // edit's id beats the body's "x", and without an edit id the array form supplies "s2".
  run("scene", {
      {"defaults", "s1", "{}", {}, [](const Model& m) { EXPECT_EQ(m.scenes.at("s1"), (engine::model_ext::Scene{"s1", "", {}})); }},
      {"every key", "s1", R"({"id":"x","name":"Drop","tempo":128})", {},
       [](const Model& m) { EXPECT_EQ(m.scenes.at("s1"), (engine::model_ext::Scene{"s1", "Drop", 128})); }},
      {"tempo null is none", "", R"(["s2","B",null])", {}, [](const Model& m) { EXPECT_FALSE(m.scenes.at("s2").tempo); }},
      {"tempo as a string", "s1", R"({"tempo":"128"})",
       {"Skipped invalid scene s1: invalid type: a string, expected a number or null at tempo"}, {}},
      {"no id", "", "{}", {}, [](const Model& m) { EXPECT_TRUE(m.scenes.empty()); }},
  });
}

TEST(ModelKinds, LaunchClip) {
  const std::string bad = "Skipped invalid launch clip c1: ";
  // The shortest allowed length is one tick, inclusive: 0.5 is refused and 1 is stored. The id is
  // looked for before the timing, so an edit with no id and a length of 0 is dropped without the
  // timing warning.
  run("launchClip", {
      {"defaults", "c1", R"({"trackId":"t1","sceneId":"s1"})", {},
       [](const Model& m) {
         engine::model_ext::LaunchClip c;
         c.id = "c1";
         c.track_id = "t1";
         c.scene_id = "s1";
         // The text gives the track and the scene; the lines after this one fix the other defaults
         // to actual values, as c equals the stored clip.
         EXPECT_EQ(m.launch_clips.at("c1"), c);
         EXPECT_EQ(c.kind, "pattern");
         EXPECT_EQ(c.length, 3840);
         EXPECT_TRUE(c.loop);
         EXPECT_EQ(c.launch_mode, "trigger");
       }},
      {"every key", "c1", R"({"id":"c2","trackId":"t","sceneId":"s","kind":"audio","patternId":null,"channelId":"ch",
          "length":1920,"offset":-960,"loop":false,"launchMode":"gate","quantize":"1/4",
          "follow":{"action":"next","chance":0.5,"otherAction":"stop","afterBars":2},"gain":0.7})", {},
       [](const Model& m) {
         // Filled by position, with {} for the pattern id that was null. A negative offset is
         // allowed, as the timing check refuses short lengths and non-finite numbers but not -960.
         engine::model_ext::LaunchClip c{"c1", "t", "s", "audio", {}, "ch", 1920, -960, false, "gate", "1/4",
                                          engine::model_ext::FollowRule{"next", 0.5, "stop", 2}, 0.7};
         EXPECT_EQ(m.launch_clips.at("c1"), c);
       }},
      {"body id", "", R"({"id":"c2"})", {}, [](const Model& m) { EXPECT_THAT(keys(m.launch_clips), ElementsAre("c2")); }},
      {"follow defaults", "c1", R"({"follow":{"action":"next"}})", {},
       [](const Model& m) { EXPECT_EQ(m.launch_clips.at("c1").follow, (engine::model_ext::FollowRule{"next", 1.0, "none", 1.0})); }},
      {"follow null", "c1", R"({"follow":null})", {}, [](const Model& m) { EXPECT_FALSE(m.launch_clips.at("c1").follow); }},
      {"follow invalid", "c1", R"({"follow":{"chance":"1"}})", {bad + "invalid type: a string, expected a number at follow.chance"}, {}},
      {"length below one tick", "c1", R"({"length":0.5})", {"Skipped launch clip c1 with bad timing"},
       [](const Model& m) { EXPECT_TRUE(m.launch_clips.empty()); }},
      {"length exactly one tick", "c1", R"({"length":1})", {}, [](const Model& m) { EXPECT_EQ(m.launch_clips.size(), 1u); }},
      {"no id is dropped before the timing check", "", R"({"length":0})", {}, [](const Model& m) { EXPECT_TRUE(m.launch_clips.empty()); }},
      {"loop as a string", "c1", R"({"loop":"true"})", {bad + "invalid type: a string, expected a boolean at loop"}, {}},
  });
  Model m;
  Warnings w;
  // Infinity is above the minimum of one tick, so the length needs a separate test for being
  // finite. A NaN offset is refused with the same wording.
  m.upsert_entity("launchClip", "c", {{"length", std::numeric_limits<double>::infinity()}}, w);
  m.upsert_entity("launchClip", "c", {{"offset", std::nan("")}}, w);
  EXPECT_THAT(w.drain_messages(), ElementsAre("Skipped launch clip c with bad timing", "Skipped launch clip c with bad timing"));
}

TEST(ModelKinds, Session) {
  // The launcher gets two scenes and two clips. The clips name no track or scene, so what happens
  // to them in a row comes from the session edit and not from a scene being removed.
  auto with_launcher = [] {
    Model m;
    Warnings w;
    m.apply_edits(json::parse(R"({"upserts":[{"kind":"scene","id":"s1","value":{}},{"kind":"scene","id":"s2","value":{}},
        {"kind":"launchClip","id":"a","value":{}},{"kind":"launchClip","id":"b","value":{}}]})"),
                  w);
    return m;
  };
  // A session edit also prunes the model. Scenes missing from sceneOrder are removed with a
  // warning apiece, clips missing from clipIds without one. Leaving a list out removes nothing,
  // and an empty clipIds removes every clip. A bad key refuses the edit before anything is
  // removed.
  run("session", {
      {"scene order keeps only listed scenes, naming the others", "", R"({"sceneOrder":["s2"]})",
       {"Removed scene 's1': the session's sceneOrder does not list it"},
       [](const Model& m) {
         EXPECT_THAT(keys(m.scenes), ElementsAre("s2"));
         // Removing scene s1 leaves the launch clips in place; they go by clipIds alone.
         EXPECT_THAT(keys(m.launch_clips), ElementsAre("a", "b"));
         EXPECT_EQ(m.session.quantize, "1bar");
       }},
      {"no scene order keeps every scene", "", "{}", {},
       [](const Model& m) {
         EXPECT_THAT(keys(m.scenes), ElementsAre("s1", "s2"));
         // With no order given, the session still ends up with one, made from the scenes that
         // exist in the order of their ids.
         EXPECT_THAT(m.session.scene_order, ElementsAre("s1", "s2"));
       }},
      {"clip ids keep only the named clips", "", R"({"sceneOrder":["s1","s2"],"clipIds":["a"]})", {},
       [](const Model& m) {
         EXPECT_THAT(keys(m.launch_clips), ElementsAre("a"));
         EXPECT_THAT(keys(m.scenes), ElementsAre("s1", "s2"));
         EXPECT_EQ(m.session.clip_ids, (std::vector<std::string>{"a"}));
       }},
      {"empty clip ids remove every clip", "", R"({"clipIds":[]})", {}, [](const Model& m) { EXPECT_TRUE(m.launch_clips.empty()); }},
      {"null clip ids remove none", "", R"({"clipIds":null,"quantize":"2bars"})", {},
       [](const Model& m) {
         // Null for clipIds counts as not given, in contrast to null for sceneOrder or quantize,
         // which refuses the edit.
         EXPECT_EQ(m.launch_clips.size(), 2u);
         EXPECT_EQ(m.session.quantize, "2bars");
       }},
      {"quantize null changes nothing", "", R"({"quantize":null})",
       {"Skipped invalid session : invalid type: null, expected a string at quantize"},
       [](const Model& m) {
         // The refused edit must leave the launcher as it was, so both counts are still 2.
         EXPECT_EQ(m.scenes.size(), 2u);
         EXPECT_EQ(m.launch_clips.size(), 2u);
       }},
      {"scene order null", "", R"({"sceneOrder":null})",
       {"Skipped invalid session : invalid type: null, expected an array of strings at sceneOrder"},
       [](const Model& m) { EXPECT_EQ(m.scenes.size(), 2u); }},
  }, with_launcher);

  // A scene added after the session upsert lives until the next one.
  Model m = with_launcher();
  Warnings w;
  m.upsert_entity("session", "", json::parse(R"({"sceneOrder":["s1"]})"), w);
  // This scene is not in the session's order, and adding it does not update or enforce that order;
  // pruning waits for the next session edit.
  m.upsert_entity("scene", "s3", json::object(), w);
  EXPECT_THAT(keys(m.scenes), ElementsAre("s1", "s3"));
  // The same edit as before now finds s3 unlisted and removes it, because pruning looks at the
  // scenes present at that moment.
  m.upsert_entity("session", "", json::parse(R"({"sceneOrder":["s1"]})"), w);
  EXPECT_THAT(keys(m.scenes), ElementsAre("s1"));
  // The warnings were not drained in between, so s2 from the first session edit and s3 from the
  // second arrive together.
  EXPECT_THAT(w.drain_messages(), ElementsAre("Removed scene 's2': the session's sceneOrder does not list it",
                                              "Removed scene 's3': the session's sceneOrder does not list it"));

  // Without an order, the order in force stays, and a scene added since
  // follows it in the order of its id.
  m.upsert_entity("session", "", json::parse(R"({"sceneOrder":["s9","s1"]})"), w);
  // The order in force is s9, s1, although s9 did not exist when it was set. Adding s0 and s9 now
  // makes one scene that the order already names and one that it does not.
  m.upsert_entity("scene", "s0", json::object(), w);
  m.upsert_entity("scene", "s9", json::object(), w);
  m.upsert_entity("session", "", json::parse(R"({"quantize":"1/4"})"), w);
  // The names s9 and s1 keep their places from the earlier order, and s0 is appended although its
  // id sorts first.
  EXPECT_THAT(m.session.scene_order, ElementsAre("s9", "s1", "s0"));
  EXPECT_THAT(keys(m.scenes), ElementsAre("s0", "s1", "s9"));
  EXPECT_EQ(m.session.quantize, "1/4");
  // The drain above emptied the list, so this shows that the last two session edits removed no
  // scene.
  EXPECT_THAT(w.drain_messages(), IsEmpty());
}

}  // namespace model_kinds_test
