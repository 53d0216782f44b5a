// The launcher commands through the real engine (null driver): each reply
// and error text, the launch grid's keys, "launcherState" written only on a
// change, a launched clip in the telemetry frames, and a recorded launch
// coming back as "launchRecorded".
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/proc.h"
#include "support/telemetry_socket.h"
#include "support/time_scale.h"

namespace launcher_protocol_test {

using nlohmann::json;
using testsupport::Ms;
using testsupport::Proc;
using namespace std::chrono_literals;

json fail(int id, const std::string& message) { return {{"id", id}, {"ok", false}, {"message", message}}; }
json ok(int id, json data) { return {{"id", id}, {"ok", true}, {"data", std::move(data)}}; }

// Two tracks with a clip each in scene s1; c3 names a pattern that does not
// exist, so it never gets a slot. Launches start at once.
json project() {
  return json::parse(R"({
    "patterns": {"p": {}},
    "playlist": {"tracks": {"t1": {}, "t2": {}}},
    "session": {
      "quantize": "none",
      "scenes": {"s1": {}, "s2": {}},
      "clips": {"c1": {"trackId": "t1", "sceneId": "s1", "patternId": "p"},
                "c2": {"trackId": "t2", "sceneId": "s1", "patternId": "p"},
                "c3": {"trackId": "t1", "sceneId": "s2", "patternId": "gone"}},
      "sceneOrder": ["s1", "s2"]}})");
}

// An engine with the project loaded and applied.
struct Engine {
  Proc p{testsupport::bin_path("zelvo-studio-engine"), {"--no-audio"}};

  explicit Engine(const json& proj = project()) {
    EXPECT_EQ(p.request({{"id", 0}, {"cmd", "loadProject"}, {"version", 1}, {"project", proj}}, 10000ms)
                  .value_or(json())["ok"],
              true);
    EXPECT_TRUE(p.read_event("applied", 10000ms));
  }
  json ask(json req) { return p.request(std::move(req), 10000ms).value_or(json("no reply")); }
};

// A telemetry connection: the upgrade, then the server's text frames.
class Telemetry {
 public:
  Telemetry(unsigned port, const std::string& token) : socket_(static_cast<std::uint16_t>(port), token, 200ms) {}
  bool open() const { return socket_.ok(); }

  // The next frame with a "launcher" object that passes `check`.
  std::optional<json> launcher_where(const std::function<bool(const json&)>& check, Ms within = 5000ms) {
    auto frame = frame_where([&](const json& f) { return f.contains("launcher") && check(f["launcher"]); }, within);
    if (!frame) return std::nullopt;
    return (*frame)["launcher"];
  }
  // The next frame that passes `check`.
  std::optional<json> frame_where(const std::function<bool(const json&)>& check, Ms within = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + testsupport::scaled(within);
    while (std::chrono::steady_clock::now() < end) {
      auto text = next_text();
      if (!text) {
        fill();
        continue;
      }
      json frame = json::parse(*text, nullptr, false);
      if (frame.is_object() && check(frame)) return frame;
    }
    return std::nullopt;
  }

 private:
  void fill() {
    char chunk[65536];
    const ssize_t n = ::recv(socket_.fd(), chunk, sizeof chunk, 0);
    if (n > 0) buf_.append(chunk, static_cast<std::size_t>(n));
  }
  // One whole unmasked frame from the buffer; text frames only.
  std::optional<std::string> next_text() {
    while (buf_.size() >= 2) {
      const auto b = reinterpret_cast<const unsigned char*>(buf_.data());
      std::size_t len = b[1] & 0x7f, at = 2;
      if (len == 126) {
        if (buf_.size() < 4) return std::nullopt;
        len = static_cast<std::size_t>(b[2]) << 8 | b[3];
        at = 4;
      } else if (len == 127) {
        if (buf_.size() < 10) return std::nullopt;
        len = 0;
        for (int i = 2; i < 10; ++i) len = len << 8 | b[i];
        at = 10;
      }
      if (buf_.size() < at + len) return std::nullopt;
      const int opcode = b[0] & 0x0f;
      std::string payload = buf_.substr(at, len);
      buf_.erase(0, at + len);
      if (opcode == 1) return payload;
    }
    return std::nullopt;
  }

  testsupport::TelemetrySocket socket_;
  std::string buf_;
};

}  // namespace launcher_protocol_test

TEST(LauncherProtocol, CommandsRepliesAndErrors) {
  using namespace launcher_protocol_test;
  Engine e;
  struct Case {
    json req;
    json reply;  // the data, or the error text when `error`
    bool error;
  };
  const Case cases[] = {
      {{{"cmd", "launch"}}, "Unknown launch clip ''", true},
      {{{"cmd", "launch"}, {"clipId", 7}}, "Unknown launch clip ''", true},
      {{{"cmd", "launch"}, {"clipId", "nope"}}, "Unknown launch clip 'nope'", true},
      {{{"cmd", "launch"}, {"clipId", "c3"}}, "Unknown launch clip 'c3'", true},
      {{{"cmd", "launch"}, {"clipId", "c1"}, {"release", true}}, json::object(), false},
      {{{"cmd", "launch"}, {"clipId", "c1"}, {"release", "yes"}}, json::object(), false},
      {{{"cmd", "launchScene"}}, "Unknown scene ''", true},
      {{{"cmd", "launchScene"}, {"sceneId", "s9"}}, "Unknown scene 's9'", true},
      {{{"cmd", "launchScene"}, {"sceneId", "s1"}}, json::object(), false},
      {{{"cmd", "launchStop"}, {"trackId", "t9"}}, "Unknown track 't9'", true},
      {{{"cmd", "launchStop"}, {"trackId", "t1"}}, json::object(), false},
      {{{"cmd", "launchStop"}, {"trackId", nullptr}}, json::object(), false},
      {{{"cmd", "launchStop"}, {"trackId", 5}}, "launchStop needs a string 'trackId' (leave it out to stop every track)", true},
      {{{"cmd", "launchStop"}, {"trackId", {"t1"}}}, "launchStop needs a string 'trackId' (leave it out to stop every track)", true},
      {{{"cmd", "launchStop"}}, json::object(), false},
      {{{"cmd", "setLaunchRecord"}}, "setLaunchRecord needs a boolean 'on'", true},
      {{{"cmd", "setLaunchRecord"}, {"on", 1}}, "setLaunchRecord needs a boolean 'on'", true},
      {{{"cmd", "setLaunchRecord"}, {"on", true}}, {{"on", true}}, false},
      {{{"cmd", "setLaunchRecord"}, {"on", false}}, {{"on", false}}, false},
      {{{"cmd", "backToArrangement"}}, json::object(), false},
  };
  int id = 1;
  for (const auto& c : cases) {
    json req = c.req;
    req["id"] = id;
    EXPECT_EQ(e.ask(req), c.error ? fail(id, c.reply.get<std::string>()) : ok(id, c.reply)) << c.req;
    ++id;
  }

  // A clip the last build rejected is refused like one never built (before,
  // it kept the slot it held and was answered ok with nothing to play).
  json c2 = project()["session"]["clips"]["c2"];
  c2["patternId"] = "gone";
  EXPECT_EQ(e.ask({{"id", id},
                   {"cmd", "apply"},
                   {"version", 2},
                   {"upserts", {{{"kind", "launchClip"}, {"id", "c2"}, {"value", c2}}}}})["ok"],
            true);
  EXPECT_TRUE(e.p.read_event("applied", 10000ms));
  ++id;
  EXPECT_EQ(e.ask({{"id", id}, {"cmd", "launch"}, {"clipId", "c2"}}), fail(id, "Unknown launch clip 'c2'"));
  // One that is gone from the model is unknown at once.
  ++id;
  EXPECT_EQ(e.ask({{"id", id}, {"cmd", "apply"}, {"version", 3}, {"deletes", {{{"kind", "launchClip"}, {"id", "c1"}}}}})["ok"],
            true);
  ++id;
  EXPECT_EQ(e.ask({{"id", id}, {"cmd", "launch"}, {"clipId", "c1"}}), fail(id, "Unknown launch clip 'c1'"));
}

// A song whose clip l1 the engine ignores (its track is missing) refuses
// to launch it whatever song was open before; once an earlier song's l1
// made it answer ok, with nothing to play.
TEST(LauncherProtocol, AnIgnoredClipIsRefusedWhateverWasOpenBefore) {
  using namespace launcher_protocol_test;
  const json earlier = json::parse(R"({
    "patterns": {"p": {}},
    "playlist": {"tracks": {"t1": {}}},
    "session": {"quantize": "none", "scenes": {"s1": {}}, "sceneOrder": ["s1"],
                "clips": {"l1": {"trackId": "t1", "sceneId": "s1", "patternId": "p"}}}})");
  json later = earlier;
  later["session"]["clips"]["l1"]["trackId"] = "gone";
  for (bool after_earlier : {false, true}) {
    SCOPED_TRACE(after_earlier ? "after an earlier song" : "on a fresh engine");
    Engine e(after_earlier ? earlier : later);
    if (after_earlier) {
      ASSERT_EQ(e.ask({{"id", 1}, {"cmd", "launch"}, {"clipId", "l1"}}), ok(1, json::object()));
      ASSERT_EQ(e.ask({{"id", 2}, {"cmd", "loadProject"}, {"version", 2}, {"project", later}})["ok"], true);
      ASSERT_TRUE(e.p.read_event("applied", 10000ms));
    }
    EXPECT_EQ(e.ask({{"id", 3}, {"cmd", "launch"}, {"clipId", "l1"}}), fail(3, "Unknown launch clip 'l1'"));
  }
}

// A "session" upsert that gives no "sceneOrder" (only the quantize, say)
// keeps every scene in the order in force; a scene that an explicit order
// leaves out goes with a warning naming it, on load as on upsert (before,
// the quantize change made every "launchScene" answer "Unknown scene", and
// a scene with no clip went without a word).
TEST(LauncherProtocol, ASessionUpsertWithoutAnOrderKeepsTheScenes) {
  using namespace launcher_protocol_test;
  auto warnings_of = [](Engine& e, json req) {
    const json id = req["id"];
    EXPECT_TRUE(e.p.send(req));
    std::vector<std::string> warnings;
    for (;;) {
      auto line = e.p.read_json(10000ms);
      if (!line) return std::vector<std::string>{"no reply"};
      if (line->contains("ok") && (*line)["id"] == id) {
        EXPECT_EQ((*line)["ok"], true) << line->dump();
        return warnings;
      }
      if (line->value("event", "") == "log" && line->value("level", "") == "warn")
        warnings.push_back(line->value("message", ""));
    }
  };
  Engine e;  // scenes s1 (two clips) and s2 (only c3, which is ignored)
  EXPECT_EQ(warnings_of(e, {{"id", 1},
                            {"cmd", "apply"},
                            {"version", 2},
                            {"upserts", {{{"kind", "session"}, {"id", ""}, {"value", {{"quantize", "1/4"}}}}}}}),
            std::vector<std::string>{});
  for (const char* scene : {"s1", "s2"})
    EXPECT_EQ(e.ask({{"id", 2}, {"cmd", "launchScene"}, {"sceneId", scene}}), ok(2, json::object())) << scene;

  EXPECT_EQ(warnings_of(e, {{"id", 3},
                            {"cmd", "apply"},
                            {"version", 3},
                            {"upserts", {{{"kind", "session"}, {"id", ""}, {"value", {{"sceneOrder", {"s1"}}}}}}}}),
            (std::vector<std::string>{"Removed scene 's2': the session's sceneOrder does not list it",
                                      "Launch clip c3 is in a missing scene; ignored"}));
  EXPECT_EQ(e.ask({{"id", 4}, {"cmd", "launchScene"}, {"sceneId", "s2"}}), fail(4, "Unknown scene 's2'"));

  json empty_order = project();
  empty_order["session"]["sceneOrder"] = json::array();
  empty_order["session"]["clips"] = json::object();
  std::vector<std::string> removed;
  for (const std::string& w : warnings_of(e, {{"id", 5}, {"cmd", "loadProject"}, {"version", 4}, {"project", empty_order}}))
    if (w.starts_with("Removed scene")) removed.push_back(w);
  EXPECT_EQ(removed, (std::vector<std::string>{"Removed scene 's1': the session's sceneOrder does not list it",
                                               "Removed scene 's2': the session's sceneOrder does not list it"}));
}

// A batch is read as a whole: a scene the batch deletes goes without a
// warning when its session upsert leaves it out, and of two session upserts
// the last one stands, as for every other kind (before, the first dropped
// a scene the second lists, for good).
TEST(LauncherProtocol, ABatchsSessionIsItsLastAndItsDeletedScenesGoQuietly) {
  using namespace launcher_protocol_test;
  const json only_s1 = {{"kind", "session"}, {"id", ""}, {"value", {{"quantize", "none"}, {"sceneOrder", {"s1"}}}}};
  const json both = {{"kind", "session"}, {"id", ""}, {"value", {{"quantize", "none"}, {"sceneOrder", {"s1", "s2"}}}}};
  struct Row {
    const char* what;
    json upserts;
    json deletes;
    std::vector<std::string> warnings;
    bool s2_stays;
  } rows[] = {
      {"s2 and its clip deleted, the session without it",
       {only_s1},
       {{{"kind", "scene"}, {"id", "s2"}}, {{"kind", "launchClip"}, {"id", "c3"}}},
       {},
       false},
      {"the session set twice, the last listing s2", {only_s1, both}, json::array(), {}, true},
      {"the session set twice, the last leaving s2 out",
       {both, only_s1},
       json::array(),
       {"Removed scene 's2': the session's sceneOrder does not list it",
        "Launch clip c3 is in a missing scene; ignored"},
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Engine e;
    ASSERT_TRUE(e.p.send(
        {{"id", 1}, {"cmd", "apply"}, {"version", 2}, {"upserts", row.upserts}, {"deletes", row.deletes}}));
    std::vector<std::string> warnings;
    for (;;) {
      auto line = e.p.read_json(10000ms);
      ASSERT_TRUE(line);
      if (line->contains("ok") && (*line)["id"] == 1) break;
      if (line->value("event", "") == "log" && line->value("level", "") == "warn")
        warnings.push_back(line->value("message", ""));
    }
    EXPECT_EQ(warnings, row.warnings);
    EXPECT_EQ(e.ask({{"id", 2}, {"cmd", "launchScene"}, {"sceneId", "s1"}}), ok(2, json::object()));
    EXPECT_EQ(e.ask({{"id", 3}, {"cmd", "launchScene"}, {"sceneId", "s2"}}),
              row.s2_stays ? ok(3, json::object()) : fail(3, "Unknown scene 's2'"));
  }
}

TEST(LauncherProtocol, GridKeys) {
  using namespace launcher_protocol_test;
  Engine e;
  const json clip = {{"clipId", "c1"}};
  struct Case {
    json notes;  // null: no "notes"
    json reply;  // the number of notes, or the error text
  };
  const Case cases[] = {
      {{{"+60", clip}}, 1},
      {{{" 060 ", clip}}, 1},
      {{{"60", clip}, {"060", clip}, {"0", {{"sceneId", "s1"}}}}, 2},
      {{{"127", {{"stopTrackId", nullptr}}}}, 1},
      {{{"128", clip}}, "setLaunchGrid: '128' is not a MIDI note number (0..127)"},
      {{{"-1", clip}}, "setLaunchGrid: '-1' is not a MIDI note number (0..127)"},
      {{{"", clip}}, "setLaunchGrid: '' is not a MIDI note number (0..127)"},
      {{{"+", clip}}, "setLaunchGrid: '+' is not a MIDI note number (0..127)"},
      {{{"6 0", clip}}, "setLaunchGrid: '6 0' is not a MIDI note number (0..127)"},
      {{{"99999999999999999999", clip}}, "setLaunchGrid: '99999999999999999999' is not a MIDI note number (0..127)"},
      {{{"36", json::object()}}, "setLaunchGrid: note 36 needs clipId, sceneId or stopTrackId"},
      {{{"036", {{"clipId", 3}}}}, "setLaunchGrid: note 36 needs clipId, sceneId or stopTrackId"},
      {json::array({1}), 0},
      {nullptr, 0},
  };
  int id = 1;
  for (const auto& c : cases) {
    json req = {{"id", id}, {"cmd", "setLaunchGrid"}, {"device", "Pads"}, {"channel", 3}};
    if (!c.notes.is_null()) req["notes"] = c.notes;
    EXPECT_EQ(e.ask(req), c.reply.is_string() ? fail(id, c.reply) : ok(id, {{"notes", c.reply}})) << c.notes;
    ++id;
  }
}

TEST(LauncherProtocol, LaunchedClipInTelemetryAndStateOnlyOnAChange) {
  using namespace launcher_protocol_test;
  Engine e;
  // The first pass wrote the empty state; a program with launch clips but
  // nothing launched reads the same, so nothing more comes.
  auto first = e.p.read_event("launcherState", 5000ms);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, json({{"event", "launcherState"}, {"overridden", json::array()}, {"playing", json::object()},
                          {"queued", json::object()}, {"recording", false}}));

  const json hello = e.ask({{"id", 1}, {"cmd", "hello"}, {"protocol", 1}});
  Telemetry tel(hello["data"]["telemetry"]["port"].get<unsigned>(), hello["data"]["telemetry"]["token"]);
  ASSERT_TRUE(tel.open());
  auto idle = tel.launcher_where([](const json&) { return true; });
  ASSERT_TRUE(idle);
  EXPECT_EQ(*idle, json::parse(R"({"playing":{},"queued":{},"progress":{},"overridden":[],"recording":false})"));

  EXPECT_EQ(e.ask({{"id", 2}, {"cmd", "launch"}, {"clipId", "c1"}}), ok(2, json::object()));
  auto playing = tel.launcher_where(
      [](const json& l) { return l["playing"] == json{{"t1", "c1"}} && l["overridden"] == json::array({"t1"}); });
  ASSERT_TRUE(playing);
  EXPECT_EQ((*playing)["queued"], json::object());
  ASSERT_TRUE((*playing)["progress"]["t1"].is_number());
  EXPECT_GE((*playing)["progress"]["t1"].get<double>(), 0.0);
  EXPECT_LE((*playing)["progress"]["t1"].get<double>(), 1.0);

  // The audio thread's cells may be read between two of its stores; the
  // state settles within a few events.
  const json now_playing = {{"event", "launcherState"}, {"overridden", {"t1"}}, {"playing", {{"t1", "c1"}}},
                            {"queued", json::object()}, {"recording", false}};
  auto state = e.p.read_event("launcherState", 5000ms);
  for (int i = 0; state && *state != now_playing && i < 3; ++i) state = e.p.read_event("launcherState", 5000ms);
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, now_playing);
  // The clip plays on and its progress moves, but the state stays the same.
  for (const auto& line : e.p.drain(600ms)) EXPECT_EQ(line.find("launcherState"), std::string::npos) << line;

  EXPECT_EQ(e.ask({{"id", 3}, {"cmd", "setLaunchRecord"}, {"on", true}}), ok(3, {{"on", true}}));
  state = e.p.read_event("launcherState", 5000ms);
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["recording"], true);
}

TEST(LauncherProtocol, RecordedLaunchComesBackAsOneEvent) {
  using namespace launcher_protocol_test;
  Engine e;
  EXPECT_EQ(e.ask({{"id", 1}, {"cmd", "setLaunchRecord"}, {"on", true}}), ok(1, {{"on", true}}));
  EXPECT_EQ(e.ask({{"id", 2}, {"cmd", "launch"}, {"clipId", "c1"}}), ok(2, json::object()));
  // Playing, in song mode for the launch.
  auto state = e.p.read_event("launcherState", 5000ms);
  for (int i = 0; state && (*state)["playing"] != json{{"t1", "c1"}} && i < 10; ++i)
    state = e.p.read_event("launcherState", 5000ms);
  ASSERT_TRUE(state);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(e.ask({{"id", 3}, {"cmd", "setLaunchRecord"}, {"on", false}}), ok(3, {{"on", false}}));
  auto recorded = e.p.read_event("launchRecorded", 5000ms);
  ASSERT_TRUE(recorded);
  ASSERT_EQ((*recorded)["entries"].size(), 1u) << *recorded;
  const json& span = (*recorded)["entries"][0];
  EXPECT_EQ(span["clipId"], "c1");
  EXPECT_EQ(span["trackId"], "t1");
  EXPECT_EQ(span["offset"], 0.0);
  EXPECT_EQ(span["startTick"], 0.0);
  EXPECT_GT(span["endTick"].get<double>(), 0.0);
  for (const auto& line : e.p.drain(300ms)) EXPECT_EQ(line.find("launchRecorded"), std::string::npos) << line;
}

// A scene's tempo sets the pace from the scene's launch; the project's own
// comes back with the arrangement.
TEST(LauncherProtocol, SceneTempoHoldsUntilBackToArrangement) {
  using namespace launcher_protocol_test;
  json proj = project();
  proj["transport"] = {{"bpm", 120}};
  proj["session"]["scenes"]["s1"]["tempo"] = 96;
  Engine e(proj);
  const json hello = e.ask({{"id", 1}, {"cmd", "hello"}, {"protocol", 1}});
  Telemetry tel(hello["data"]["telemetry"]["port"].get<unsigned>(), hello["data"]["telemetry"]["token"]);
  ASSERT_TRUE(tel.open());
  auto bpm_is = [](double bpm) { return [bpm](const json& f) { return f.value("bpm", 0.0) == bpm; }; };
  EXPECT_TRUE(tel.frame_where(bpm_is(120.0)));

  EXPECT_EQ(e.ask({{"id", 2}, {"cmd", "launchScene"}, {"sceneId", "s1"}}), ok(2, json::object()));
  auto launched = tel.frame_where(bpm_is(96.0));
  ASSERT_TRUE(launched);
  EXPECT_EQ((*launched)["playing"], true);

  EXPECT_EQ(e.ask({{"id", 3}, {"cmd", "backToArrangement"}}), ok(3, json::object()));
  EXPECT_TRUE(tel.frame_where(bpm_is(120.0)));
}
