// The live controller's commands through the real engine, without audio or
// MIDI hardware: argument rules, their error texts and the replies.
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "support/jack_server.h"
#include "support/proc.h"

namespace live_control_test {

using nlohmann::json;
using testsupport::Proc;
using namespace std::chrono_literals;

// No JACK server answers under this name, so the input never opens.
Proc engine_proc() {
  // Without a server, libjack still joins JACK's metadata store at every
  // client open; an engine killed inside that join (an earlier test's, at
  // its end) leaves the store locked, and every later open waits on it.
  testsupport::clear_jack_metadata();
  testsupport::ProcOptions o;
  o.env_set = {{"JACK_DEFAULT_SERVER", "zelvo-no-server-" + std::to_string(::getpid())}};
  return Proc(testsupport::bin_path("zelvo-studio-engine"), {"--no-audio"}, o);
}

json ask(Proc& p, json req) {
  auto r = p.request(std::move(req), 15000ms);
  return r ? *r : json("no reply");
}

// Requests that must succeed, each under the next id: their "data".
struct Asker {
  Proc& p;
  int id = 0;
  json operator()(json req) {
    req["id"] = ++id;
    const json r = ask(p, req);
    EXPECT_EQ(r["ok"], true) << r;
    return r.value("data", json());
  }
};

const json kClosed = {{"channels", json::array()}, {"deviceChannels", 0}, {"deviceId", nullptr}, {"latencyMs", 0.0},
                      {"name", nullptr},           {"open", false},       {"sampleRate", 0}};

}  // namespace live_control_test

TEST(LiveControl, VirtualMidiInRules) {
  using namespace live_control_test;
  Proc p = engine_proc();
  const std::string count = "virtualMidiIn takes 1..64 whole 3-byte messages";
  const std::string kinds = "virtualMidiIn only carries note and CC messages (status 0x80..0xBF + two data bytes)";
  const std::string range = "virtualMidiIn bytes must be integers 0..255";
  const std::string device = "virtualMidiIn needs a 'device' named \"Zelvo: …\" (at most 64 characters)";
  json max = json::array();
  for (int i = 0; i < 64; ++i) max.insert(max.end(), {0x90, i, 1});
  json over = max;
  over.insert(over.end(), {0x80, 1, 0});
  // 64 characters, the last of them two bytes long.
  const std::string longest = "Zelvo: " + std::string(56, 'x') + "é";
  struct Case {
    json req;
    json want;  // the reply data, or the error text
  };
  const Case cases[] = {
      {{{"device", "Zelvo: keys"}, {"bytes", {144, 60, 100, 128, 60, 0}}}, {{"messages", 2}}},
      {{{"device", "Zelvo: "}, {"bytes", {0xB0, 1, 2}}}, {{"messages", 1}}},
      {{{"device", longest}, {"bytes", {0xBF, 127, 127}}}, {{"messages", 1}}},
      {{{"device", "Zelvo: k"}, {"bytes", max}}, {{"messages", 64}}},
      {{{"device", "Zelvo: k"}, {"bytes", {144.0, 60.0, 1.0}}}, {{"messages", 1}}},
      {{{"device", longest + "x"}, {"bytes", {144, 60, 1}}}, device},
      {{{"device", "Zelvo:keys"}, {"bytes", {144, 60, 1}}}, device},
      {{{"device", "zelvo: keys"}, {"bytes", {144, 60, 1}}}, device},
      {{{"device", 7}, {"bytes", {144, 60, 1}}}, device},
      {{{"bytes", {144, 60, 1}}}, device},
      {{{"device", "Zelvo: k"}}, "virtualMidiIn needs 'bytes' (an array of 0..255)"},
      {{{"device", "Zelvo: k"}, {"bytes", "90 3c 01"}}, "virtualMidiIn needs 'bytes' (an array of 0..255)"},
      {{{"device", "Zelvo: k"}, {"bytes", {176, 7}}}, count},
      {{{"device", "Zelvo: k"}, {"bytes", json::array()}}, count},
      {{{"device", "Zelvo: k"}, {"bytes", over}}, count},
      {{{"device", "Zelvo: k"}, {"bytes", {240, 0, 0}}}, kinds},
      {{{"device", "Zelvo: k"}, {"bytes", {144, 128, 0}}}, kinds},
      {{{"device", "Zelvo: k"}, {"bytes", {0x7F, 1, 1}}}, kinds},
      {{{"device", "Zelvo: k"}, {"bytes", {144, 60, 256}}}, range},
      {{{"device", "Zelvo: k"}, {"bytes", {144, 60.5, 1}}}, range},
      {{{"device", "Zelvo: k"}, {"bytes", {144, -1, 1}}}, range},
      {{{"device", "Zelvo: k"}, {"bytes", {144, "60", 1}}}, range},
      // The first failing element decides.
      {{{"device", "Zelvo: k"}, {"bytes", {144, 300, 1, 240, 0, 0}}}, range},
      {{{"device", "Zelvo: k"}, {"bytes", {240, 0, 0, 144, 300, 1}}}, kinds},
  };
  int id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.req.dump());
    json req = c.req;
    req["id"] = id;
    req["cmd"] = "virtualMidiIn";
    const json want = c.want.is_string() ? json{{"id", id}, {"ok", false}, {"message", c.want}}
                                         : json{{"id", id}, {"ok", true}, {"data", c.want}};
    EXPECT_EQ(ask(p, req), want);
    ++id;
  }
}

TEST(LiveControl, RecordAndInputSettings) {
  using namespace live_control_test;
  Proc p = engine_proc();
  auto status = [](bool armed) { return json{{"armed", armed}, {"state", "idle"}, {"input", kClosed}}; };
  EXPECT_EQ(ask(p, {{"id", 1}, {"cmd", "recordStatus"}}), json({{"id", 1}, {"ok", true}, {"data", status(false)}}));
  for (const json& bars : {json(9), json(2.5), json(-1), json(nullptr)}) {
    SCOPED_TRACE(bars.dump());
    const json r = ask(p, {{"id", 2}, {"cmd", "setRecord"}, {"armed", true}, {"countInBars", bars}, {"midi", false}});
    EXPECT_EQ(r, json({{"id", 2}, {"ok", true}, {"data", status(true)}}));
  }
  // Without "armed" the arm stays; "midi" missing is no error.
  EXPECT_EQ(ask(p, {{"id", 3}, {"cmd", "setRecord"}, {"dir", ""}, {"name", ""}}),
            json({{"id", 3}, {"ok", true}, {"data", status(true)}}));
  EXPECT_EQ(ask(p, {{"id", 4}, {"cmd", "setRecord"}, {"armed", false}}),
            json({{"id", 4}, {"ok", true}, {"data", status(false)}}));

  // Only needing the input opens it: no flag, no attempt.
  EXPECT_EQ(ask(p, {{"id", 5}, {"cmd", "setAudioInput"}, {"deviceId", nullptr}, {"channels", {5, "x", 70, 1, 2}}}),
            json({{"id", 5}, {"ok", true}, {"data", kClosed}}));
  // Metering needs it; without a server the open fails, and that is the
  // status's message, not an error of the command.
  const json r = ask(p, {{"id", 6}, {"cmd", "setAudioInput"}, {"meter", true}});
  ASSERT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["data"]["open"], false);
  EXPECT_TRUE(r["data"].value("message", "").starts_with("Couldn't open the audio input: ")) << r << p.stderr_text();
  EXPECT_TRUE(p.wait_stderr("[warn] Couldn't open the audio input: ")) << p.stderr_text();
  EXPECT_EQ(ask(p, {{"id", 7}, {"cmd", "setAudioInput"}, {"meter", false}})["data"]["open"], false);
}

TEST(LiveControl, MidiTargetAndInputsThroughTheEngine) {
  using namespace live_control_test;
  Proc p = engine_proc();
  Asker data{p, 100};
  EXPECT_EQ(data({{"cmd", "setMidiTarget"}, {"channelId", "lead"}}), json({{"resolved", false}}));
  data({{"cmd", "loadProject"},
        {"version", 1},
        {"project", {{"channels", {{"lead", {{"generator", {{"type", "zelvo.fm"}}}}}}}}}});
  EXPECT_EQ(data({{"cmd", "setMidiTarget"}, {"channelId", "lead"}}), json({{"resolved", true}}));
  EXPECT_EQ(data({{"cmd", "setMidiTarget"}}), json({{"resolved", false}}));
  // Without a MIDI service the lists are empty.
  EXPECT_EQ(data({{"cmd", "listMidiInputs"}}), json::array());
  EXPECT_EQ(data({{"cmd", "setMidiInputs"}, {"enabled", {{"x", true}}}, {"autoEnable", false}}), json::array());
}

// Armed in song mode with the loop off, a take runs on past the song's end
// (an empty song lasts one bar, a quarter of a second at 999 BPM) as one
// pass: its notes stand at rising ticks past that bar, and the take reports
// no passes.
TEST(LiveControl, ASongTakeRunsOnPastTheSongsEndInOnePass) {
  using namespace live_control_test;
  Proc p = engine_proc();
  Asker data{p};
  data({{"cmd", "loadProject"},
        {"version", 1},
        {"project",
         {{"transport", {{"bpm", 999}, {"mode", "song"}}},
          {"channels", {{"keys", {{"generator", {{"type", "zelvo.fm"}}}}}}}}}});
  EXPECT_EQ(data({{"cmd", "setMidiTarget"}, {"channelId", "keys"}}), json({{"resolved", true}}));
  data({{"cmd", "setRecord"}, {"armed", true}});
  data({{"cmd", "transport"}, {"action", "play"}});
  for (int key = 60; key < 63; ++key) {
    std::this_thread::sleep_for(150ms);
    data({{"cmd", "virtualMidiIn"}, {"device", "Zelvo: keys"}, {"bytes", {0x90, key, 100}}});
    std::this_thread::sleep_for(150ms);
    data({{"cmd", "virtualMidiIn"}, {"device", "Zelvo: keys"}, {"bytes", {0x80, key, 0}}});
  }
  data({{"cmd", "transport"}, {"action", "stop"}});
  std::vector<json> notes;
  std::optional<json> last;
  while (!last || last->value("final", false) != true) {
    last = p.read_event("recorded", 10000ms);
    ASSERT_TRUE(last) << p.stderr_text();
    for (const auto& n : (*last)["notes"]) notes.push_back(n);
  }
  EXPECT_FALSE(last->contains("passes")) << *last;
  ASSERT_EQ(notes.size(), 3u) << *last;
  for (std::size_t i = 1; i < notes.size(); ++i)
    EXPECT_GT(notes[i]["tick"].get<double>(), notes[i - 1]["tick"].get<double>()) << *last;
  EXPECT_GT(notes.back()["tick"].get<double>(), 3840.0) << *last;
}

// A take started before the song's loop (here 2.4 s ahead at 999 BPM)
// starts at its own tick, and a note of its lead-in stands where it was
// played, not at the loop.
TEST(LiveControl, ATakeStartedBeforeTheLoopKeepsItsLeadIn) {
  using namespace live_control_test;
  Proc p = engine_proc();
  Asker data{p};
  data({{"cmd", "loadProject"},
        {"version", 1},
        {"project",
         {{"transport",
           {{"bpm", 999}, {"mode", "song"}, {"loop", {{"enabled", true}, {"start", 38400}, {"end", 42240}}}}},
          {"channels", {{"keys", {{"generator", {{"type", "zelvo.fm"}}}}}}}}}});
  EXPECT_EQ(data({{"cmd", "setMidiTarget"}, {"channelId", "keys"}}), json({{"resolved", true}}));
  data({{"cmd", "setRecord"}, {"armed", true}});
  data({{"cmd", "transport"}, {"action", "play"}});
  std::this_thread::sleep_for(200ms);
  data({{"cmd", "virtualMidiIn"}, {"device", "Zelvo: keys"}, {"bytes", {0x90, 60, 100}}});
  std::this_thread::sleep_for(100ms);
  data({{"cmd", "virtualMidiIn"}, {"device", "Zelvo: keys"}, {"bytes", {0x80, 60, 0}}});
  data({{"cmd", "transport"}, {"action", "stop"}});
  std::vector<json> notes;
  std::optional<json> last;
  while (!last || last->value("final", false) != true) {
    last = p.read_event("recorded", 10000ms);
    ASSERT_TRUE(last) << p.stderr_text();
    for (const auto& n : (*last)["notes"]) notes.push_back(n);
  }
  EXPECT_EQ((*last)["startTick"], 0.0) << *last;
  ASSERT_EQ(notes.size(), 1u) << *last;
  EXPECT_GT(notes[0]["tick"].get<double>(), 0.0) << *last;
  EXPECT_LT(notes[0]["tick"].get<double>(), 38400.0) << *last;
}
