// "loadProject" and "apply" over the engine's protocol: versions in the
// replies, project-data warnings as "warn" log lines before the reply, the
// "applied" event from the audio thread, and the session's model behind them.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "engine/compile/compile.h"
#include "engine/control/control.h"
#include "engine/control/serve.h"
#include "engine/io/capture.h"
#include "engine/model/model.h"
#include "engine/protocol/protocol.h"
#include "support/proc.h"

using nlohmann::json;
using testsupport::Proc;
using namespace std::chrono_literals;

namespace model_protocol_test {

// examples/ sits at the top of the tree, beside tests/.
std::string demo_project_text() {
  auto root = std::filesystem::path(ZELVO_FIXTURES_DIR).parent_path().parent_path();
  std::ifstream in(root / "examples" / "demo-project.json", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One request and what came back up to its reply.
struct Exchange {
  json reply;
  std::vector<std::string> warnings;  // "warn" log messages written before the reply
  std::vector<json> other_events;     // every other event before the reply
};

Exchange send(Proc& p, json req) {
  Exchange x;
  const json id = req["id"];
  EXPECT_TRUE(p.send(req));
  for (;;) {
    auto j = p.read_json(10000ms);
    if (!j) {
      x.reply = "no reply";
      return x;
    }
    if (j->contains("ok") && (*j)["id"] == id) {
      x.reply = std::move(*j);
      return x;
    }
    if (j->value("event", "") == "log" && j->value("level", "") == "warn")
      x.warnings.push_back(j->value("message", ""));
    else
      x.other_events.push_back(std::move(*j));
  }
}

json ok(int id, std::uint64_t version) { return json{{"id", id}, {"ok", true}, {"data", {{"version", version}}}}; }

// The next "applied" event, skipping whatever else comes first.
std::optional<json> applied(Proc& p) { return p.read_event("applied", 10000ms); }

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// An engine in this process, without audio, writing its lines to `cap`.
auto in_process(LineCapture& cap) {
  auto out = std::make_shared<engine::protocol::Out>();
  out->stream = cap.stream;
  engine::Args args;
  args.no_audio = true;
  auto e = engine::serve::start(args, {}, "/nonexistent-factory", out);
  e->exit_process = [](int) {};
  return e;
}

TEST(ModelProtocol, DemoProjectLoadsWithItsVersionAndAnAppliedEvent) {
  std::string text = demo_project_text();
  ASSERT_FALSE(text.empty()) << "examples/demo-project.json is missing";
  json project = json::parse(text);

  Proc p(testsupport::bin_path("zelvo-studio-engine"), {"--no-audio"});
  // Any start-up lines come before the ping's reply.
  ASSERT_EQ(send(p, {{"id", 0}, {"cmd", "ping"}}).reply, (json{{"id", 0}, {"ok", true}, {"data", json::object()}}));
  Exchange x = send(p, {{"id", 1}, {"cmd", "loadProject"}, {"version", 12}, {"project", project}});
  EXPECT_EQ(x.reply, ok(1, 12));
  // Devices and samples this build lacks are each reported once.
  std::set<std::string> distinct(x.warnings.begin(), x.warnings.end());
  EXPECT_EQ(distinct.size(), x.warnings.size()) << json(x.warnings).dump();
  for (const json& ev : x.other_events) EXPECT_NE(ev.value("level", ""), "error") << ev.dump();
  // Samples still loading when the reply goes out are reported as their
  // loads end, which may be after the "applied" event and even during the
  // next load.
  std::map<std::string, int> told;
  for (const std::string& w : x.warnings) ++told[w];
  std::optional<json> ev;
  while ((ev = p.read_json(10000ms)) && ev->value("event", "") != "applied")
    if (ev->value("event", "") == "log" && ev->value("level", "") == "warn") ++told[ev->value("message", "")];
  ASSERT_TRUE(ev) << p.stderr_text();
  EXPECT_EQ(*ev, (json{{"event", "applied"}, {"version", 12}}));

  // Loading the same document again under a new version is confirmed again,
  // and the load reports its problems again: each once per load, so at most
  // twice over the two.
  x = send(p, {{"id", 2}, {"cmd", "loadProject"}, {"version", 13}, {"project", project}});
  EXPECT_EQ(x.reply, ok(2, 13));
  for (const std::string& w : x.warnings) ++told[w];
  for (const auto& [w, n] : told) EXPECT_LE(n, 2) << w;
  ev = applied(p);
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["version"], 13);
}

TEST(ModelProtocol, LoadProjectRepliesAndWarnings) {
  struct Case {
    const char* name;
    json request;                       // "id" is added
    json data;                          // reply data; a string is the error message
    std::vector<std::string> warnings;  // each a prefix of the warning in that place
  };
  const Case cases[] = {
      {"no_project", {{"cmd", "loadProject"}, {"version", 3}}, "loadProject needs a 'project' object", {}},
      {"project_not_an_object", {{"cmd", "loadProject"}, {"project", json::array()}},
       "loadProject needs a 'project' object", {}},
      {"project_null", {{"cmd", "loadProject"}, {"project", nullptr}}, "loadProject needs a 'project' object", {}},
      // Each load reports the compiler's warnings of its project.
      {"empty_project", {{"cmd", "loadProject"}, {"version", 4}, {"project", json::object()}}, {{"version", 4}},
       {"Project has no master insert; output is silent"}},
      {"version_defaults_to_0", {{"cmd", "loadProject"}, {"project", json::object()}}, {{"version", 0}},
       {"Project has no master insert; output is silent"}},
      {"float_version_is_0", {{"cmd", "loadProject"}, {"version", 5.0}, {"project", json::object()}},
       {{"version", 0}}, {"Project has no master insert; output is silent"}},
      {"negative_version_is_0", {{"cmd", "loadProject"}, {"version", -5}, {"project", json::object()}},
       {{"version", 0}}, {"Project has no master insert; output is silent"}},
      {"bad_records_are_warnings",
       {{"cmd", "loadProject"},
        {"version", 6},
        {"project",
         {{"transport", {{"bpm", "fast"}}},
          {"channels", {{"b", {{"volume", "loud"}}}, {"a", {{"volume", 0.5}, {"generator", {{"type", "zelvo.fm"}}}}}}},
          {"patterns", json::array()}}}},
       {{"version", 6}},
       {"Skipped invalid transport : ", "Skipped invalid channel b: ", "Project has no master insert"}},
  };
  Proc p(testsupport::bin_path("zelvo-studio-engine"), {"--no-audio"});
  int id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json req = c.request;
    req["id"] = id;
    Exchange x = send(p, req);
    if (c.data.is_string())
      EXPECT_EQ(x.reply, (json{{"id", id}, {"ok", false}, {"message", c.data}}));
    else
      EXPECT_EQ(x.reply, (json{{"id", id}, {"ok", true}, {"data", c.data}}));
    ASSERT_EQ(x.warnings.size(), c.warnings.size()) << json(x.warnings).dump();
    for (std::size_t i = 0; i < c.warnings.size(); ++i)
      EXPECT_TRUE(starts_with(x.warnings[i], c.warnings[i])) << x.warnings[i];
    ++id;
  }
}

TEST(ModelProtocol, ValuesNoProjectShouldHoldAreNamedOnceWhereTheyArrive) {
  Proc p(testsupport::bin_path("zelvo-studio-engine"), {"--no-audio"});
  const json clip = {{"kind", "audio"}, {"start", -1e18}};
  Exchange x = send(p, {{"id", 1},
                        {"cmd", "loadProject"},
                        {"version", 1},
                        {"project",
                         {{"transport", {{"bpm", 0}, {"timeSig", {0, 0}}}},
                          {"playlist", {{"clips", {{"c1", clip}, {"c2", {{"kind", "audio"}, {"length", 1e300}}}}}}},
                          {"mixer", {{"inserts", {{"m", {{"isMaster", true}}}}}}}}}});
  EXPECT_EQ(x.reply, ok(1, 1));
  EXPECT_EQ(x.warnings, (std::vector<std::string>{
                            "Transport tempo 0 BPM is outside 10..999 BPM; using 10 BPM",
                            "Transport time signature 0/0 is not playable; using 4/4",
                            "Clip c1 starts at tick -1e+18, before the song begins; it will not play",
                            "Clip c2 ends at tick 1e+300, more than two hours into the song at any tempo; a render of "
                            "the song stops at two hours",
                        }));
  // Rebuilds of the same data say nothing more; the clip's next edit is read
  // afresh.
  x = send(p, {{"id", 2}, {"cmd", "apply"}, {"version", 2}});
  EXPECT_EQ(x.reply, ok(2, 2));
  EXPECT_EQ(x.warnings, std::vector<std::string>{});
  x = send(p, {{"id", 3}, {"cmd", "apply"}, {"version", 3}, {"upserts", {{{"kind", "clip"}, {"id", "c1"}, {"value", clip}}}}});
  EXPECT_EQ(x.reply, ok(3, 3));
  EXPECT_EQ(x.warnings,
            std::vector<std::string>{"Clip c1 starts at tick -1e+18, before the song begins; it will not play"});
}

TEST(ModelProtocol, ApplyRepliesWarningsAndAppliedEvents) {
  Proc p(testsupport::bin_path("zelvo-studio-engine"), {"--no-audio"});
  ASSERT_EQ(send(p, {{"id", 1}, {"cmd", "loadProject"}, {"version", 1}, {"project", json::object()}}).reply, ok(1, 1));
  ASSERT_TRUE(applied(p));

  struct Case {
    const char* name;
    json request;  // "id" and "cmd" are added
    std::uint64_t version;
    std::vector<std::string> warnings;  // each a prefix of the warning in that place
  };
  const json good_channel = {
      {"kind", "channel"}, {"id", "c1"}, {"value", {{"volume", 0.5}, {"generator", {{"type", "zelvo.fm"}}}}}};
  const Case cases[] = {
      {"upsert", {{"version", 2}, {"upserts", {good_channel}}}, 2, {}},
      {"delete", {{"version", 3}, {"deletes", {{{"kind", "channel"}, {"id", "c1"}}}}}, 3, {}},
      {"delete_of_a_missing_id", {{"version", 4}, {"deletes", {{{"kind", "clip"}, {"id", "nope"}}}}}, 4, {}},
      {"no_version_keeps_the_current_one", {{"upserts", {good_channel}}}, 4, {}},
      {"nothing_to_apply", json::object(), 4, {}},
      {"bad_record",
       {{"version", 5},
        {"upserts",
         {{{"kind", "channel"}, {"id", "c2"}, {"value", {{"volume", "loud"}}}},
          good_channel,
          {{"kind", "track"}, {"id", "t1"}, {"value", {{"mute", "yes"}}}}}}},
       5,
       {"Skipped invalid channel c2: ", "Skipped invalid track t1: "}},
      {"unknown_kinds_and_a_plain_string",
       {{"version", 6},
        {"upserts", {{{"kind", "Channel"}, {"id", "x"}, {"value", json::object()}}, "channel"}},
        {"deletes", {{{"kind", "bogus"}, {"id", "x"}}, {{"kind", "channel"}}, 7}}},
       6,
       {"Ignored upsert of unknown entity kind 'Channel'", "Ignored upsert of unknown entity kind ''",
        "Ignored delete of unknown entity kind 'bogus'"}},
      // Deletes run after every upsert, whatever the key order.
      {"deletes_after_upserts",
       {{"version", 7},
        {"deletes", {{{"kind", "bogus"}, {"id", "x"}}}},
        {"upserts", {{{"kind", "nope"}, {"id", "y"}}}}},
       7,
       {"Ignored upsert of unknown entity kind 'nope'", "Ignored delete of unknown entity kind 'bogus'"}},
  };
  int id = 10;
  std::uint64_t last_applied = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json req = c.request;
    req["id"] = id;
    req["cmd"] = "apply";
    Exchange x = send(p, req);
    EXPECT_EQ(x.reply, ok(id, c.version));
    ASSERT_EQ(x.warnings.size(), c.warnings.size()) << json(x.warnings).dump();
    for (std::size_t i = 0; i < c.warnings.size(); ++i)
      EXPECT_TRUE(starts_with(x.warnings[i], c.warnings[i])) << x.warnings[i];
    // A new version is confirmed once the audio thread has installed it.
    if (c.version != last_applied) {
      auto ev = applied(p);
      ASSERT_TRUE(ev);
      EXPECT_EQ((*ev)["version"], c.version);
      last_applied = c.version;
    }
    ++id;
  }

  // More than 20 warnings in one request: 20 texts, then the summary line.
  json many = json::array();
  for (int i = 0; i < 25; ++i) many.push_back({{"kind", "k" + std::to_string(i)}, {"id", "x"}});
  Exchange x = send(p, {{"id", 99}, {"cmd", "apply"}, {"upserts", many}});
  EXPECT_EQ(x.reply, ok(99, 7));
  ASSERT_EQ(x.warnings.size(), 21u);
  EXPECT_EQ(x.warnings.front(), "Ignored upsert of unknown entity kind 'k0'");
  EXPECT_EQ(x.warnings[19], "Ignored upsert of unknown entity kind 'k19'");
  EXPECT_EQ(x.warnings.back(), "…and 5 more project data warnings");
}

// The same requests in process, to look at the model they leave behind.
TEST(ModelProtocol, LoadAndApplyChangeTheSessionModel) {
  LineCapture cap;
  auto e = in_process(cap);
  auto& session = e->session();

  e->handle_line(json{{"id", 1},
                      {"cmd", "loadProject"},
                      {"version", 2},
                      {"project",
                       {{"transport", {{"bpm", 98}}},
                        {"channels", {{"a", json::object()}, {"b", json::object()}}},
                        {"mixer", {{"inserts", {{"m", {{"isMaster", true}}}}}}}}}}
                     .dump());
  EXPECT_EQ(session.version, 2u);
  EXPECT_EQ(session.model.transport.bpm, 98);
  EXPECT_EQ(session.model.channels.size(), 2u);
  EXPECT_EQ(session.master_id(), "m");
  auto before = session.snapshot();

  e->handle_line(json{{"id", 2},
                      {"cmd", "apply"},
                      {"upserts", {{{"kind", "channel"}, {"id", "c"}, {"value", {{"volume", 0.25}}}}}},
                      {"deletes", {{{"kind", "channel"}, {"id", "a"}}, {{"kind", "insert"}, {"id", "m"}}}}}
                     .dump());
  EXPECT_EQ(session.version, 2u);
  std::vector<std::string> ids;
  for (const auto& [id, ch] : session.model.channels) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(session.model.channels.at("c").volume, 0.25);
  EXPECT_TRUE(session.model.inserts.empty());
  EXPECT_EQ(session.master_id(), "m");  // removing the master insert keeps the id

  // A render's copy is taken whole and is not touched by later edits.
  ASSERT_TRUE(before);
  EXPECT_EQ(before->channels.size(), 2u);
  EXPECT_TRUE(before->channels.contains("a"));
  EXPECT_EQ(*session.snapshot(), session.model);

  // A second load replaces the model whole.
  e->handle_line(R"({"id":3,"cmd":"loadProject","project":{}})");
  EXPECT_EQ(session.version, 0u);
  EXPECT_EQ(session.model, engine::model::Model{});

  std::vector<json> replies;
  while (auto line = cap.next(2000ms)) {
    json j = json::parse(*line);
    if (j.contains("ok")) replies.push_back(j);
    if (replies.size() == 3) break;
  }
  EXPECT_EQ(replies, (std::vector<json>{ok(1, 2), ok(2, 2), ok(3, 0)}));
}

// An undo or a reset deletes an entity and re-creates it in one "apply":
// the entity stays, as upserted, for every kind (before, the delete ran
// last and took it: a clip went silent, a channel lost its sample, a scene
// became unknown).
TEST(ModelProtocol, ABatchThatDeletesAndReCreatesAnEntityKeepsIt) {
  const json project = json::parse(demo_project_text());
  LineCapture cap;
  auto e = in_process(cap);
  auto& session = e->session();
  e->handle_line(json{{"id", 1}, {"cmd", "loadProject"}, {"version", 1}, {"project", project}}.dump());
  const engine::model::Model loaded = session.model.clone();

  const std::pair<const char*, json::json_pointer> kinds[] = {
      {"channel", json::json_pointer("/channels")},        {"pattern", json::json_pointer("/patterns")},
      {"track", json::json_pointer("/playlist/tracks")},   {"clip", json::json_pointer("/playlist/clips")},
      {"automation", json::json_pointer("/automations")},  {"sample", json::json_pointer("/samples")},
      {"insert", json::json_pointer("/mixer/inserts")},    {"scene", json::json_pointer("/session/scenes")},
      {"launchClip", json::json_pointer("/session/clips")},
  };
  int id = 10;
  // The upsert names the entity by its own id, or leaves that empty or out
  // and lets the value's "id" name it.
  enum class Named { by_edit, by_value_with_empty_edit_id, by_value_alone };
  for (const auto& [kind, where] : kinds) {
    ASSERT_FALSE(project.at(where).empty()) << kind;
    const std::string entity = project.at(where).begin().key();
    json value = project.at(where).begin().value();
    for (Named named : {Named::by_edit, Named::by_value_with_empty_edit_id, Named::by_value_alone}) {
      json upsert = {{"kind", kind}, {"value", value}};
      if (named == Named::by_edit) upsert["id"] = entity;
      if (named != Named::by_edit) upsert["value"]["id"] = entity;
      if (named == Named::by_value_with_empty_edit_id) upsert["id"] = "";
      e->handle_line(json{{"id", id++},
                          {"cmd", "apply"},
                          {"deletes", {{{"kind", kind}, {"id", entity}}}},
                          {"upserts", {upsert}}}
                         .dump());
      EXPECT_TRUE(session.model == loaded) << kind << " " << entity << " named " << static_cast<int>(named);
    }
  }
  // Deleted alone, it goes.
  e->handle_line(R"({"id":99,"cmd":"apply","deletes":[{"kind":"scene","id":"sc-intro"}]})");
  EXPECT_FALSE(session.model.scenes.contains("sc-intro"));
}

}  // namespace model_protocol_test
