// The project store: defaults, warnings, whole-project loads, kind dispatch,
// upserts and deletes across kinds, copies, the "apply" edit list and the
// example project.
#include "engine/model/model.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/model/model_support.h"
#include "engine/model/params.h"

namespace model_test {

using engine::model::Model;
using engine::model::Warnings;
using modelsupport::keys;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Parses the text and loads it as a whole project. The warnings are drained on each call, but
// handed over only when the caller passes a vector. That vector is replaced, not appended to, so
// one vector can serve several loads in a row.
Model load(const std::string& text, std::vector<std::string>* warnings = nullptr) {
  Warnings w;
  Model m = Model::from_project(json::parse(text), w);
  auto drained = w.drain_messages();
  if (warnings) *warnings = std::move(drained);
  return m;
}

// Later tests compare a load against `Model()` to say that nothing was read, so these values are
// also what a project without any settings gets.
TEST(Model, NewModelHoldsTheDefaults) {
  Model m;
  EXPECT_EQ(m.transport.bpm, 140);
  EXPECT_EQ(m.transport.time_sig.num, 4);
  EXPECT_EQ(m.transport.time_sig.den, 4);
  EXPECT_EQ(m.transport.swing, 0);
  EXPECT_EQ(m.transport.mode, "pattern");
  // The active pattern and, further down, the session's clip ids are tested as unset optionals,
  // which is not the same as an empty id or an empty list.
  EXPECT_FALSE(m.transport.active_pattern_id);
  EXPECT_FALSE(m.transport.loop.enabled);
  EXPECT_EQ(m.transport.loop.start, 0);
  EXPECT_EQ(m.transport.loop.end, 0);
  EXPECT_FALSE(m.transport.metronome);
  EXPECT_EQ(m.transport.master_volume, 1.0);
  EXPECT_EQ(m.session.quantize, "1bar");
  EXPECT_THAT(m.session.scene_order, IsEmpty());
  EXPECT_FALSE(m.session.clip_ids);
  EXPECT_TRUE(m.channels.empty() && m.patterns.empty() && m.tracks.empty() && m.clips.empty() &&
              m.automations.empty() && m.inserts.empty() && m.samples.empty() &&
              m.scenes.empty() && m.launch_clips.empty() && m.insert_order.empty() &&
              m.master_id.empty());
}

// ---------------------------------------------------------------------------
// Warnings

TEST(Warnings, KeepsTwentyThenSummarises) {
  // `drained` counts the messages that come out, the summary line included, so it differs from
  // `pushes` once the cap is passed.
  struct Case {
    int pushes;
    std::size_t drained;
    std::string last;
  };
  // Twenty pushes come out as they are. With 21 the first 20 are followed by a summary for the one
  // left over, again 21 messages. With 25 the size is still 21, so only the number in the last
  // text tells the two cases apart.
  for (const Case& c : {Case{0, 0, ""}, Case{20, 20, "w19"}, Case{21, 21, "…and 1 more project data warnings"},
                        Case{25, 21, "…and 5 more project data warnings"}}) {
    Warnings w;
    for (int i = 0; i < c.pushes; ++i) w.push("w" + std::to_string(i));
    auto out = w.drain_messages();
    ASSERT_EQ(out.size(), c.drained) << c.pushes;
    // The case without pushes drains to an empty vector, on which front() and back() would be
    // undefined.
    if (!out.empty()) {
      EXPECT_EQ(out.front(), "w0");
      EXPECT_EQ(out.back(), c.last);
    }
    // Draining has to reset the count of left-over warnings as well as the texts, or the summary
    // would come out a second time.
    EXPECT_THAT(w.drain_messages(), IsEmpty()) << "a second drain is empty";
    EXPECT_TRUE(w.empty());
  }
}

// Equal texts are not merged: two pushes give two messages, in the order they were pushed.
TEST(Warnings, KeepsDuplicates) {
  Warnings w;
  w.push("same");
  w.push("same");
  EXPECT_THAT(w.drain_messages(), ElementsAre("same", "same"));
}

// One Warnings object collects for the whole load, so 30 bad channels give 20 messages and a
// summary for the other 10, not a cap that starts afresh for each member.
TEST(Warnings, CapHoldsAcrossAWholeLoad) {
  json project = {{"channels", json::object()}};
  // Counting from 100 gives each id three digits, so the sorted order of the JSON keys is also the
  // numeric order. That makes c100 the first message; with c9 and c10, c10 would sort first.
  for (int i = 0; i < 30; ++i) project["channels"]["c" + std::to_string(100 + i)] = {{"volume", "loud"}};
  Warnings w;
  Model m = Model::from_project(project, w);
  auto out = w.drain_messages();
  ASSERT_EQ(out.size(), 21u);
  EXPECT_EQ(out[0], "Skipped invalid channel c100: invalid type: a string, expected a number at volume");
  EXPECT_EQ(out[20], "…and 10 more project data warnings");
  // One unreadable field drops the whole channel; it is not loaded with a default volume in its
  // place.
  EXPECT_TRUE(m.channels.empty());
}

// ---------------------------------------------------------------------------
// Whole-project load

TEST(ModelLoad, NonObjectsAndEmptyObjectsGiveANewModel) {
  // Each text is valid JSON, so load() gets past the parser, and what is tested is how the project
  // reader treats a value with no sections in it.
  for (const char* text : {"null", "[]", "{}", "[1,2]", "\"project\"", "3"}) {
    std::vector<std::string> warnings;
    Model m = load(text, &warnings);
    EXPECT_TRUE(m == Model()) << text;
    EXPECT_THAT(warnings, IsEmpty()) << text;
  }
}

TEST(ModelLoad, SectionsOfTheWrongTypeAreSkippedSilently) {
  std::vector<std::string> warnings;
  // A section of the wrong type counts as not given. This differs from a bad member inside a
  // section of the right type, which is skipped with a warning, and from a transport of null,
  // which warns too. Inside the mixer, the same silence covers an order that is a string and a
  // master id that is a number.
  Model m = load(R"({"channels":[{"id":"a"}],"patterns":3,"playlist":[],"automations":"x",
                     "mixer":{"inserts":[1],"insertOrder":"a","masterId":7},"samples":null})",
                 &warnings);
  EXPECT_THAT(warnings, IsEmpty());
  EXPECT_TRUE(m == Model());
}

TEST(ModelLoad, MembersApplyInNameOrderWithTheirNamesAsIds) {
  // Both members claim the id "z" in their bodies; the member names win.
  Model m = load(R"({"channels":{"b":{"id":"z","volume":0.2},"a":{"id":"z","volume":0.1}}})");
  // The text names b before a, yet a comes first, because the members are taken in sorted order.
  EXPECT_THAT(keys(m.channels), ElementsAre("a", "b"));
  EXPECT_EQ(m.channels.at("a").id, "a");
  // The volume shows that each body stayed with its own member name. Had the body ids counted,
  // both channels would have landed on "z" and one would have replaced the other.
  EXPECT_EQ(m.channels.at("b").volume, 0.2);
}

TEST(ModelLoad, UnreadableTransportWarnsAndKeepsTheDefault) {
  std::vector<std::string> warnings;
  Model m = load(R"({"transport":{"bpm":"fast"}})", &warnings);
  // The transport has no id, so nothing stands between its kind and the colon, which explains the
  // space there. The session messages have the same form.
  EXPECT_THAT(warnings, ElementsAre("Skipped invalid transport : invalid type: a string, expected a number at bpm"));
  EXPECT_EQ(m.transport.bpm, 140);
  // load() replaces the contents of the vector, so the check below sees only the warning of this
  // second load.
  load(R"({"transport":null})", &warnings);
  EXPECT_THAT(warnings, ElementsAre("Skipped invalid transport : invalid type: null, expected an object or an array"));
}

TEST(ModelLoad, TransportOutsideWhatThePlayersTakeIsClampedWithAWarning) {
  // The limits belong to the range: 10 and 999 BPM pass without a warning, while 9.5 is raised to
  // 10 and 1e308 lowered to 999. The two halves of a time signature are mended separately, so
  // 7/0.5 keeps its 7 and becomes 7/4, while 0/0 becomes 4/4. Parts the JSON leaves out are
  // expected at their defaults, 140 BPM and 4/4.
  struct Case {
    const char* transport;
    double bpm, num, den;
    std::vector<std::string> warnings;
  } cases[] = {
      {R"({"bpm":0})", 10, 4, 4, {"Transport tempo 0 BPM is outside 10..999 BPM; using 10 BPM"}},
      {R"({"bpm":-5})", 10, 4, 4, {"Transport tempo -5 BPM is outside 10..999 BPM; using 10 BPM"}},
      {R"({"bpm":1e308})", 999, 4, 4, {"Transport tempo 1e+308 BPM is outside 10..999 BPM; using 999 BPM"}},
      {R"({"bpm":9.5,"timeSig":[0,0]})", 10, 4, 4,
       {"Transport tempo 9.5 BPM is outside 10..999 BPM; using 10 BPM",
        "Transport time signature 0/0 is not playable; using 4/4"}},
      {R"({"timeSig":{"num":7,"den":0.5}})", 140, 7, 4, {"Transport time signature 7/0.5 is not playable; using 7/4"}},
      {R"({"bpm":10,"timeSig":[1,1]})", 10, 1, 1, {}},
      {R"({"bpm":999,"timeSig":[13,16]})", 999, 13, 16, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transport);
    std::vector<std::string> warnings;
    Model m = load(std::string(R"({"transport":)") + c.transport + "}", &warnings);
    // Comparing the whole vector also fixes the order: the tempo warning comes before the one
    // about the time signature.
    EXPECT_EQ(warnings, c.warnings);
    EXPECT_EQ(m.transport.bpm, c.bpm);
    EXPECT_EQ(m.transport.time_sig, (engine::model::TimeSig{c.num, c.den}));
    // An edit is read the same way.
    Warnings w;
    Model edited;
    // The transport is a single object, so the id is left empty. The edit starts from a new model,
    // which lets the result be compared with the loaded transport as a whole, fields outside the
    // table included.
    edited.upsert_entity("transport", "", json::parse(c.transport), w);
    EXPECT_EQ(w.drain_messages(), c.warnings);
    EXPECT_TRUE(edited.transport == m.transport);
  }
}

TEST(ModelLoad, ClipTimingNoSongCanUseIsKeptAndNamedOnce) {
  // The upper limit is two hours at the fastest tempo the transport accepts: 120 minutes at 999
  // BPM are 119880 beats, and at 960 ticks a beat that is tick 115084800. A clip of 800 ticks from
  // 115084000 ends exactly there and passes; one of 801 ticks warns. A clip that breaks two rules,
  // such as a start of -1 with a length of 1e300, gets only the warning about its start.
  struct Case {
    const char* clip;
    std::vector<std::string> warnings;
  } cases[] = {
      {R"({"start":-1e18})", {"Clip c1 starts at tick -1e+18, before the song begins; it will not play"}},
      {R"({"start":-1,"length":1e300})", {"Clip c1 starts at tick -1, before the song begins; it will not play"}},
      {R"({"length":0.5})", {"Clip c1 is 0.5 ticks long, less than the 1 tick a clip needs; it will not play"}},
      {R"({"length":1e300})",
       {"Clip c1 ends at tick 1e+300, more than two hours into the song at any tempo; a render of the song stops at "
        "two hours"}},
      {R"({"start":115084000,"length":801})",
       {"Clip c1 ends at tick 115084801, more than two hours into the song at any tempo; a render of the song stops "
        "at two hours"}},
      {R"({"start":115084000,"length":800})", {}},
      {R"({"start":0,"length":1})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clip);
    const json clip = json::parse(c.clip);
    std::vector<std::string> warnings;
    // Builds a project whose playlist holds the one clip under the member name c1, which is the id
    // the warnings use.
    Model m = load(json{{"playlist", {{"clips", {{"c1", clip}}}}}}.dump(), &warnings);
    EXPECT_EQ(warnings, c.warnings);
    ASSERT_TRUE(m.clips.contains("c1"));
    // Unlike the transport, a clip is not corrected: start and length stay as written even when a
    // warning says it will not play. A field left out is expected as start 0 or length 1.
    EXPECT_EQ(m.clips.at("c1").start, clip.value("start", 0.0));
    EXPECT_EQ(m.clips.at("c1").length, clip.value("length", 1.0));
  }
}

TEST(ModelLoad, InsertOrderAndMaster) {
  struct Case {
    const char* mixer;
    std::vector<std::string> order;
    std::string master;
  };
  // A given order is stored as written, so "x", which names no insert, and the second "b" both
  // stay. The master id is likewise not checked against the inserts: "a" is kept although only m2
  // exists. An empty "masterId" counts as not given and falls back to the flagged m2, while null
  // with no flagged insert leaves the master empty.
  const Case cases[] = {
      // inserts fill the order in id order when no "insertOrder" is given
      {R"({"inserts":{"b":{},"a":{}}})", {"a", "b"}, ""},
      // the given order replaces it; non-strings are skipped
      {R"({"inserts":{"b":{},"a":{}},"insertOrder":["b",1,"x","b"]})", {"b", "x", "b"}, ""},
      {R"({"inserts":{"b":{},"a":{}},"insertOrder":[]})", {}, ""},
      // no "masterId": the first flagged insert in id order
      {R"({"inserts":{"m2":{"isMaster":true},"m1":{"isMaster":true}}})", {"m1", "m2"}, "m1"},
      {R"({"inserts":{"m2":{"isMaster":true}},"masterId":"a"})", {"m2"}, "a"},
      {R"({"inserts":{"m2":{"isMaster":true}},"masterId":""})", {"m2"}, "m2"},
      {R"({"inserts":{"m2":{}},"masterId":null})", {"m2"}, ""},
  };
  for (const Case& c : cases) {
    Model m = load(std::string(R"({"mixer":)") + c.mixer + "}");
    EXPECT_EQ(m.insert_order, c.order) << c.mixer;
    EXPECT_EQ(m.master_id, c.master) << c.mixer;
  }
}

TEST(ModelLoad, InsertWhoseBodyIdRepeatsAnotherMemberIsListedOnce) {
  // The empty member name sorts first, so the body that claims the id "a" is read before the
  // member "a". The later member must then hold the entry, which its name shows, without adding
  // "a" to the order again.
  Model m = load(R"({"mixer":{"inserts":{"":{"id":"a"},"a":{"name":"A"}}}})");
  EXPECT_THAT(m.insert_order, ElementsAre("a"));
  EXPECT_EQ(m.inserts.at("a").name, "A");
}

TEST(ModelLoad, OrderedInsertIdsPutTheOrderFirst) {
  // The stored order c, x, c, a turns into c, a, b: x has no insert behind it, the second c is a
  // repeat, and b, which the order leaves out, goes to the end.
  Model m = load(R"({"mixer":{"inserts":{"a":{},"b":{},"c":{}},"insertOrder":["c","x","c","a"]}})");
  EXPECT_THAT(m.ordered_insert_ids(), ElementsAre("c", "a", "b"));
  // An empty order is stored as empty, but the inserts must still be reachable, so they come out
  // in the order of their ids.
  Model none = load(R"({"mixer":{"inserts":{"b":{},"a":{}},"insertOrder":[]}})");
  EXPECT_THAT(none.ordered_insert_ids(), ElementsAre("a", "b"));
}

// A session without a scene order keeps its scenes in the order of their
// ids, and says so; none to keep, nothing to say.
TEST(ModelLoad, SessionWithoutSceneOrderKeepsItsScenesInTheOrderOfTheirIds) {
  // The two variants are a member that is absent and one that is null; both count as no scene
  // order.
  for (const char* order : {"", R"(,"sceneOrder":null)"}) {
    SCOPED_TRACE(order);
    std::vector<std::string> warnings;
    // The scenes are written with s2 first, so that the expected s1, s2 can only come from sorting
    // by id.
    Model m = load(std::string(R"({"session":{"scenes":{"s2":{"name":"Chorus"},"s1":{"name":"Verse"}},)"
                               R"("clips":{"c1":{"sceneId":"s1"}})") +
                       order + "}}",
                   &warnings);
    EXPECT_THAT(keys(m.scenes), ElementsAre("s1", "s2"));
    EXPECT_THAT(m.session.scene_order, ElementsAre("s1", "s2"));
    EXPECT_THAT(keys(m.launch_clips), ElementsAre("c1"));
    EXPECT_EQ(m.session.quantize, "1bar");
    EXPECT_THAT(warnings, ElementsAre("Session has no sceneOrder; its 2 scenes are kept in the order of their ids"));
  }
  std::vector<std::string> warnings;
  // There are clips but no scenes here, so nothing has to be ordered and no warning is due.
  Model none = load(R"({"session":{"clips":{"c1":{}}}})", &warnings);
  EXPECT_TRUE(none.session.scene_order.empty());
  EXPECT_THAT(warnings, IsEmpty());
}

TEST(ModelLoad, SessionKeepsListedScenesAndNeverPrunesClips) {
  // A given scene order also acts as a filter: s1 is not listed and is dropped. It is not checked
  // the other way round, so "gone" stays in the order without a scene. The "clipIds" list does not
  // filter: c2 is kept although only c1 is listed.
  Model m = load(R"({"session":{"scenes":{"s1":{},"s2":{}},"clips":{"c1":{},"c2":{}},
                     "quantize":"1/4","sceneOrder":["s2","gone"],"clipIds":["c1"]}})");
  EXPECT_THAT(keys(m.scenes), ElementsAre("s2"));
  EXPECT_THAT(keys(m.launch_clips), ElementsAre("c1", "c2"));
  EXPECT_EQ(m.session.quantize, "1/4");
  EXPECT_THAT(m.session.scene_order, ElementsAre("s2", "gone"));
  // The "clipIds" of the project do not reach the loaded session; the optional stays unset.
  EXPECT_FALSE(m.session.clip_ids);
}

TEST(ModelLoad, SessionThatIsNotAnObjectStillResetsTheSettings) {
  std::vector<std::string> warnings;
  // An array in place of the session is passed over without a warning and gives default settings.
  // An object with an unreadable field, as in the second load, does warn.
  Model m = load(R"({"session":[1]})", &warnings);
  EXPECT_THAT(warnings, IsEmpty());
  EXPECT_EQ(m.session, engine::model_ext::SessionCfg{});
  load(R"({"session":{"quantize":null}})", &warnings);
  EXPECT_THAT(warnings, ElementsAre("Skipped invalid session : invalid type: null, expected a string at quantize"));
}

// ---------------------------------------------------------------------------
// Kind dispatch, upserts and deletes

TEST(ModelEdit, UnknownKindsWarnAndChangeNothing) {
  // Kinds are matched letter for letter: a plural, a capital, a leading space or "launchclip" for
  // "launchClip" makes a kind unknown, for upserts and deletes alike.
  struct Case {
    const char* kind;
    bool upsert;
    const char* warning;
  };
  const Case cases[] = {
      {"channels", true, "Ignored upsert of unknown entity kind 'channels'"},
      {"Channel", true, "Ignored upsert of unknown entity kind 'Channel'"},
      {" channel", true, "Ignored upsert of unknown entity kind ' channel'"},
      {"", true, "Ignored upsert of unknown entity kind ''"},
      {"launchclip", false, "Ignored delete of unknown entity kind 'launchclip'"},
      {"", false, "Ignored delete of unknown entity kind ''"},
  };
  for (const Case& c : cases) {
    Model m;
    Warnings w;
    // The value is one a channel could read, so the kind is the only reason for the refusal.
    if (c.upsert) m.upsert_entity(c.kind, "c1", json::parse(R"({"volume":0.5})"), w);
    else m.delete_entity(c.kind, "c1", w);
    EXPECT_THAT(w.drain_messages(), ElementsAre(c.warning));
    EXPECT_TRUE(m == Model());
  }
}

// One entity of every map kind, then a delete of each (and of ids that do
// not exist) takes exactly that entity away.
TEST(ModelEdit, UpsertsAndDeletesAcrossKinds) {
  // The order of this table must match the order of the maps in sizes() below, because the delete
  // loop uses one index for both. The ids t1, p1 and c1 name nothing in this model; an upsert does
  // not check its references, so no warning is expected.
  const std::pair<const char*, const char*> kinds[] = {
      {"channel", R"({"generator":{"type":"zelvo.fm"}})"},
      {"pattern", R"({"notes":{"c1":{"n1":{"tick":0}}}})"},
      {"track", "{}"},
      {"clip", R"({"kind":"pattern","trackId":"t1","patternId":"p1"})"},
      {"automation", R"({"target":"channel/c1/volume","points":{"a":{"tick":0,"value":1}}})"},
      {"sample", R"({"path":"factory:drums/kick.wav"})"},
      {"insert", R"({"name":"Drums"})"},
      {"scene", R"({"name":"Intro"})"},
      {"launchClip", R"({"trackId":"t1","sceneId":"x1"})"},
  };
  Model m;
  Warnings w;
  // The kinds all use the id x1, so an upsert or delete that reached the wrong map would show in
  // the sizes.
  for (const auto& [kind, value] : kinds) m.upsert_entity(kind, "x1", json::parse(value), w);
  EXPECT_THAT(w.drain_messages(), IsEmpty());
  auto sizes = [&] {
    return std::vector<std::size_t>{m.channels.size(), m.patterns.size(),    m.tracks.size(),
                                    m.clips.size(),    m.automations.size(), m.samples.size(),
                                    m.inserts.size(),  m.scenes.size(),      m.launch_clips.size()};
  };
  EXPECT_EQ(sizes(), std::vector<std::size_t>(9, 1));
  // Upserting an insert also enters it in the insert order; no separate edit is needed for that.
  EXPECT_THAT(m.insert_order, ElementsAre("x1"));

  // Deleting an id that does not exist must leave x1 of the same kind in place.
  for (const auto& [kind, value] : kinds) m.delete_entity(kind, "missing", w);
  EXPECT_EQ(sizes(), std::vector<std::size_t>(9, 1));
  for (std::size_t i = 0; i < std::size(kinds); ++i) {
    m.delete_entity(kinds[i].first, "x1", w);
    auto s = sizes();
    EXPECT_EQ(s[i], 0u) << kinds[i].first;
    // After the delete at index i exactly i + 1 maps may be empty, for example three after the
    // track. A delete that took something else along would raise the count early. The launch clip
    // tests this for real, since its scene x1 is deleted just before it.
    EXPECT_EQ(std::count(s.begin(), s.end(), 0u), static_cast<long>(i + 1)) << kinds[i].first;
  }
  EXPECT_THAT(w.drain_messages(), IsEmpty()) << "deletes of missing ids are not errors";
  EXPECT_THAT(m.insert_order, IsEmpty());
}

TEST(ModelEdit, SingletonDeletesChangeNothing) {
  Model m = load(R"({"transport":{"bpm":90},"mixer":{"masterId":"m"},"session":{"quantize":"1/8"}})");
  Warnings w;
  // These three kinds are known, so there is no warning about them, but there is only one of each
  // and nothing to remove, whatever the id says.
  for (const char* kind : {"transport", "session", "mixer"}) m.delete_entity(kind, "anything", w);
  EXPECT_THAT(w.drain_messages(), IsEmpty());
  EXPECT_EQ(m.transport.bpm, 90);
  EXPECT_EQ(m.master_id, "m");
  EXPECT_EQ(m.session.quantize, "1/8");
}

TEST(ModelEdit, DeletesLeaveReferringEntitiesAlone) {
  // Each entity deleted below is referred to by something that stays: the track and pattern by
  // both clips, the scene by a launch clip and the scene order, and the insert as master.
  Model m = load(R"({
    "patterns":{"p1":{}},
    "playlist":{"tracks":{"t1":{}},"clips":{"k1":{"trackId":"t1","patternId":"p1"}}},
    "mixer":{"inserts":{"m":{}},"masterId":"m"},
    "session":{"scenes":{"s1":{}},"clips":{"c1":{"sceneId":"s1","trackId":"t1","patternId":"p1"}},
               "sceneOrder":["s1"]}})");
  Warnings w;
  m.delete_entity("track", "t1", w);
  m.delete_entity("pattern", "p1", w);
  m.delete_entity("scene", "s1", w);
  m.delete_entity("insert", "m", w);
  EXPECT_THAT(keys(m.clips), ElementsAre("k1"));
  EXPECT_THAT(keys(m.launch_clips), ElementsAre("c1"));
  // The scene order keeps the id of a deleted scene, while the insert order drops that of a
  // deleted insert, as the next test shows.
  EXPECT_THAT(m.session.scene_order, ElementsAre("s1"));
  EXPECT_EQ(m.master_id, "m");
}

TEST(ModelEdit, InsertDeleteRemovesEveryOccurrenceFromTheOrder) {
  Model m = load(R"({"mixer":{"inserts":{"a":{},"b":{}},"insertOrder":["a","b","a","ghost"]}})");
  Warnings w;
  m.delete_entity("insert", "a", w);
  EXPECT_THAT(m.insert_order, ElementsAre("b", "ghost"));
  // No insert is called "ghost", yet deleting it still clears the id from the order, so the order
  // has to be cleaned whether or not an insert was found.
  m.delete_entity("insert", "ghost", w);
  EXPECT_THAT(m.insert_order, ElementsAre("b"));
  EXPECT_THAT(keys(m.inserts), ElementsAre("b"));
}

TEST(ModelEdit, ApplyEditsRunsUpsertsBeforeDeletes) {
  Model m;
  Warnings w;
  m.upsert_entity("channel", "c0", json::object(), w);
  // The deletes come first in the text, but the upserts run first. In the end c0 is gone, c2 is
  // new, and c1, which stands in both lists, survives.
  m.apply_edits(json::parse(R"({
    "deletes":[{"kind":"channel","id":"c0"},{"kind":"channel","id":"c1"},{"kind":"channel"},7,{"kind":"nope","id":"x"}],
    "upserts":[{"kind":"channel","id":"c1","value":{}},{"kind":"channel","id":"c2","value":{}},
               5,{"kind":"track","id":"t1"},{"kind":3,"id":"t2","value":{}}]})"),
                w);
  // c1, deleted and re-created by one batch (an undo), stays as upserted.
  EXPECT_THAT(keys(m.channels), ElementsAre("c1", "c2"));
  EXPECT_THAT(keys(m.tracks), IsEmpty()) << "a missing value is null, which no track reads";
  // The warnings for upserts come before the one for a delete. An upsert that is no object, or
  // whose kind is no string, is reported as kind ''. In the deletes, the 7 and the entry without
  // an id pass silently.
  EXPECT_THAT(w.drain_messages(),
              ElementsAre("Ignored upsert of unknown entity kind ''",
                          "Skipped invalid track t1: invalid type: null, expected an object or an array",
                          "Ignored upsert of unknown entity kind ''",
                          "Ignored delete of unknown entity kind 'nope'"));
  // Edit lists that are absent or of the wrong type count as empty.
  for (const char* text : {"null", "[]", "{}", R"({"upserts":{},"deletes":"x"})"}) {
    m.apply_edits(json::parse(text), w);
    EXPECT_THAT(w.drain_messages(), IsEmpty()) << text;
  }
}

TEST(ModelEdit, CloneIsDeepAndEqual) {
  Model m = load(R"({"channels":{"c1":{"generator":{"type":"zelvo.rack","rack":{"chains":{
      "a":{"instrument":{"type":"zelvo.fm","rack":{"chains":{"in":{}}}},"devices":{"d":{"type":"zelvo.eq"}}}}}}}}})");
  // The clone is changed two levels down, in the rack inside a chain's instrument and in the
  // parameters of a device. A copy that shared its nested racks would pass the first comparison
  // but let these changes through to the original.
  Model copy = m.clone();
  EXPECT_TRUE(copy == m);
  auto& chain = copy.channels.at("c1").generator.rack->chains.at("a");
  chain.instrument->rack->chains.at("in").volume = 0.1;
  chain.devices.at("d").params["gain"] = 2;
  EXPECT_FALSE(copy == m);
  const auto& orig = m.channels.at("c1").generator.rack->chains.at("a");
  // The original still has the default volume of 1.0 and no parameters, so nothing was shared.
  EXPECT_EQ(orig.instrument->rack->chains.at("in").volume, 1.0);
  EXPECT_TRUE(orig.devices.at("d").params.empty());
}

// ---------------------------------------------------------------------------
// Nesting

TEST(ModelNesting, DepthPreCheck) {
  struct Case {
    std::string text;
    std::size_t max;
    bool within;
  };
  // Objects and arrays both count as a level, so "[[]]" is two deep, and the row with a limit of 3
  // is four deep: array, object, array, object. Closers without an opener do not offset later
  // openers: "]]]]][" still counts as one level.
  const Case cases[] = {
      {"{}", 1, true},
      {"[[]]", 1, false},
      {"[[]]", 2, true},
      {R"({"a":"[[[[{{{{"})", 1, true},      // brackets inside strings do not count
      {R"({"a":"\"[[[[","b":[1]})", 2, true},  // nor after an escaped quote
      {R"([{"a":[{}]}])", 3, false},
      {"]]]]][", 1, true},  // malformed text is the parser's to refuse
      {std::string(100000, '['), 512, false},
      {"", 0, true},
  };
  for (const Case& c : cases) {
    // The text is cut to 40 characters for the failure message, since one case has 100000
    // brackets.
    EXPECT_EQ(engine::model::json_depth_within(c.text, c.max), c.within) << c.text.substr(0, 40);
  }
  // Asked for it, the scan reports the deepest level, also past the limit.
  std::size_t deepest = 0;
  // The deepest level is the object inside two arrays, so 3; the brackets in its string are not
  // counted. With a limit of 2 the scan must go on after the limit is passed to find that number.
  EXPECT_FALSE(engine::model::json_depth_within(R"([[{"a":"[[[["}],[]]])", 2, &deepest));
  EXPECT_EQ(deepest, 3u);
  EXPECT_TRUE(engine::model::json_depth_within("[[],[[]]]", 3, &deepest));
  EXPECT_EQ(deepest, 3u);
}

// Deeply nested values anywhere in a document are read without recursing into
// them: parsing, loading, applying and dropping them must not exhaust the stack.
TEST(ModelNesting, DeepDocumentsLoadWithoutExhaustingTheStack) {
  constexpr std::size_t kDepth = 200000;
  std::string deep = std::string(kDepth, '[') + std::string(kDepth, ']');
  // The same deep array is placed in four sections, so that the readers of the transport, a
  // generator, a note and the session each meet it.
  std::string text = R"({"transport":)" + deep + R"(,"channels":{"c":{"generator":)" + deep +
                     R"(}},"patterns":{"p":{"notes":{"g":{"n":)" + deep + R"(}}}},"session":{"sceneOrder":)" +
                     deep + "}}";
  json doc = json::parse(text);
  Warnings w;
  Model m = Model::from_project(doc, w);
  auto out = w.drain_messages();
  // Objects may also be given as arrays by position, so the reader takes the outer array and looks
  // at its first element: bpm for the transport, type for a generator, id for a note. That element
  // is again an array, which is the wrong type, and reading stops there.
  EXPECT_THAT(out, ElementsAre(
                       "Skipped invalid transport : invalid type: an array, expected a number at bpm",
                       "Skipped invalid channel c: invalid type: an array, expected a string at generator.type",
                       "Skipped invalid note n: invalid type: an array, expected a string at id",
                       "Skipped invalid session : invalid type: an array, expected a string at sceneOrder.0"));
  // A bad note costs only itself; its pattern and its group remain.
  EXPECT_TRUE(m.patterns.at("p").notes.at("g").empty());

  // This time the deep value stands for a rack chain, where the first position is the id. The
  // error travels up and the whole channel is refused.
  json edit = json::parse(R"({"upserts":[{"kind":"channel","id":"c","value":{"generator":{"rack":{"chains":{"a":)" +
                          deep + "}}}}}]}");
  m.apply_edits(edit, w);
  EXPECT_THAT(w.drain_messages(),
              ElementsAre("Skipped invalid channel c: invalid type: an array, expected a string at "
                          "generator.rack.chains.a.id"));
}

// ---------------------------------------------------------------------------
// The example project

json example_project() {
  // The path starts from this source file, not from the working directory, so the test can be run
  // from elsewhere as long as the source tree is where it was compiled.
  auto path = std::filesystem::path(__FILE__).parent_path() / "../../../examples/demo-project.json";
  std::ifstream in(path);
  // This check does not stop the function. If the file is missing, the parser then throws, and the
  // test fails on that as well.
  EXPECT_TRUE(in.good());
  return json::parse(in);
}

TEST(ModelExample, LoadsEveryKindWithoutWarnings) {
  json project = example_project();
  Warnings w;
  Model m = Model::from_project(project, w);
  EXPECT_THAT(w.drain_messages(), IsEmpty());
  // The maps must be filled for the loops below to mean anything, since a loop over an empty map
  // would pass without checking a reference.
  EXPECT_FALSE(m.channels.empty());
  EXPECT_FALSE(m.patterns.empty());
  EXPECT_FALSE(m.tracks.empty());
  EXPECT_FALSE(m.clips.empty());
  EXPECT_FALSE(m.automations.empty());
  EXPECT_FALSE(m.inserts.empty());
  EXPECT_FALSE(m.samples.empty());
  EXPECT_FALSE(m.scenes.empty());
  EXPECT_FALSE(m.launch_clips.empty());
  EXPECT_FALSE(m.master_id.empty());
  EXPECT_TRUE(m.inserts.count(m.master_id));
  EXPECT_TRUE(m.transport.active_pattern_id && m.patterns.count(*m.transport.active_pattern_id));

  // Every reference inside the example names something that exists.
  for (const auto& [id, c] : m.channels) {
    // An empty insert id is allowed and means that the channel names no insert.
    EXPECT_TRUE(c.insert_id.empty() || m.inserts.count(c.insert_id)) << id;
    if (c.generator.sample_id) {
      EXPECT_TRUE(m.samples.count(*c.generator.sample_id)) << id;
    }
  }
  for (const auto& [id, p] : m.patterns) {
    // The notes of a pattern are grouped by channel, so each group name has to be a channel id.
    for (const auto& [group, notes] : p.notes) {
      EXPECT_TRUE(m.channels.count(group)) << id;
    }
  }
  // A set, so that the kinds come out sorted and without repeats. The example must use exactly
  // these three: losing one or adding a fourth fails the comparison further down.
  std::set<std::string> kinds;
  for (const auto& [id, c] : m.clips) {
    kinds.insert(c.kind);
    EXPECT_TRUE(m.tracks.count(c.track_id)) << id;
    if (c.pattern_id) {
      EXPECT_TRUE(m.patterns.count(*c.pattern_id)) << id;
    }
    if (c.channel_id) {
      EXPECT_TRUE(m.channels.count(*c.channel_id)) << id;
    }
    if (c.automation_id) {
      EXPECT_TRUE(m.automations.count(*c.automation_id)) << id;
    }
  }
  EXPECT_THAT(kinds, ElementsAre("audio", "automation", "pattern"));
  for (const auto& [id, a] : m.automations) {
    // This has to be an ASSERT, because the next line dereferences the target.
    ASSERT_TRUE(a.target) << id;
    // Only the form of the target is checked here, not whether the entity it names exists.
    EXPECT_TRUE(engine::params::parse_param_ref(*a.target)) << *a.target;
    EXPECT_FALSE(a.points.empty()) << id;
  }
  for (const auto& [id, in] : m.inserts) {
    // Routes are keyed by the id of the insert they lead to.
    for (const auto& [dest, amount] : in.routes) {
      EXPECT_TRUE(m.inserts.count(dest)) << id;
    }
    for (const auto& [sid, s] : in.slots) {
      if (s.sidechain_from) {
        EXPECT_TRUE(m.inserts.count(*s.sidechain_from)) << sid;
      }
    }
  }
  for (const auto& [id, c] : m.launch_clips) {
    EXPECT_TRUE(m.tracks.count(c.track_id)) << id;
    EXPECT_TRUE(m.scenes.count(c.scene_id)) << id;
  }
  // One rack of each sort anywhere in the example is enough. For an instrument it counts only if
  // it has macros; for an effect slot its presence will do.
  bool instrument_rack = false, fx_rack = false;
  for (const auto& [id, c] : m.channels) instrument_rack |= c.generator.rack && !c.generator.rack->macros.empty();
  for (const auto& [id, in] : m.inserts) {
    for (const auto& [sid, s] : in.slots) fx_rack |= s.rack.has_value();
  }
  EXPECT_TRUE(instrument_rack);
  EXPECT_TRUE(fx_rack);
  // Unlike the small model in the clone test, this one has entities in each of the nine maps.
  EXPECT_TRUE(m.clone() == m);
}

}  // namespace model_test
