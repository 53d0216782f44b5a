// Takes and live playing through the engine binary on a private JACK server,
// as a musician records: a peer client plays keys at exact frames of the
// server's clock and hears the engine's output; a sine client stands in for
// an interface's inputs. What a take reports is held against the frames the
// peer played at. Only runs without an xrun count as evidence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "engine/io/midi_peer.h"
#include "support/device_open.h"
#include "support/file_bytes.h"
#include "support/jack_server.h"
#include "support/jack_sine.h"
#include "support/proc.h"
#include "support/sh.h"
#include "support/time_scale.h"

namespace record_jack_test {

using namespace std::chrono_literals;
using midi_peer::Peer;
using nlohmann::json;
using testsupport::JackServer;
using testsupport::Proc;

constexpr double kRate = 48000.0;

json ask(Proc& p, json req) {
  auto r = p.request(req, 15000ms);
  if (r) return *r;
  ADD_FAILURE() << "no reply to " << req.dump() << "; the engine wrote:\n" << p.stderr_text();
  return json::object();
}

// A project with one synth whose notes hold while their keys do and end at
// once on release, on
// `transport` (song mode, 120 BPM unless it says otherwise).
json project(json transport, json extra = json::object()) {
  if (!transport.contains("bpm")) transport["bpm"] = 120;
  transport["mode"] = "song";
  json p = {{"transport", transport},
            {"channels",
             {{"keys",
               {{"generator",
                 {{"type", "zelvo.fm"},
                  {"params",
                   {{"op1Release", 1}, {"op2Release", 1}, {"op3Release", 1}, {"op4Release", 1}, {"op1Sustain", 1},
                    {"op2Sustain", 1}, {"op3Sustain", 1}, {"op4Sustain", 1}}}}},
                {"insertId", "master"}}}}},
            {"mixer",
             {{"inserts", {{"master", {{"name", "Master"}, {"isMaster", true}}}}},
              {"insertOrder", {"master"}},
              {"masterId", "master"}}}};
  p.update(extra);
  return p;
}

// A private folder for takes.
struct TakeDir {
  std::filesystem::path path;
  TakeDir() {
    char tmpl[] = "/tmp/zelvo-record-jack-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    path = made ? made : "/tmp";
  }
  ~TakeDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// The engine on its own server with its output open, the project's synth
// as the live target, and each keyboard peer's notes enabled. The first
// keyboard also hears the engine's output.
// A long cycle, for fewer xruns on a busy machine.
constexpr unsigned kPeriod = 1024;

struct Rig {
  Rig() = default;
  explicit Rig(testsupport::JackServerOptions o) : server(std::move(o)) {}
  JackServer server{{.period = kPeriod}};
  std::vector<std::unique_ptr<Peer>> keys;
  std::unique_ptr<Proc> engine;
  TakeDir dir;
  int id = 0;
  int version = 0;

  void open(std::vector<const char*> names = {Peer::kName}) {
    if (!JackServer::available()) GTEST_SKIP() << "jackd is not installed";
    ASSERT_TRUE(server.running());
    // A busy server may refuse a client for a moment.
    for (const char* n : names) {
      std::unique_ptr<Peer> peer;
      testsupport::eventually([&] { return (peer = Peer::start(server.name(), n)) != nullptr; }, 10s, 100ms);
      ASSERT_TRUE(peer);
      keys.push_back(std::move(peer));
    }
    engine = std::make_unique<Proc>(testsupport::bin_path("zelvo-studio-engine"), std::vector<std::string>{},
                                    server.proc_options());
    ASSERT_TRUE(testsupport::output_opens(*engine, call({{"cmd", "hello"}, {"protocol", 1}})))
        << engine->stderr_text();
    ASSERT_NO_FATAL_FAILURE(load(project(json::object())));
    ASSERT_EQ(call({{"cmd", "setMidiTarget"}, {"channelId", "keys"}})["data"]["resolved"], true);
    json enabled = json::object();
    for (const char* n : names) enabled[std::string(n) + ":notes"] = true;
    ASSERT_TRUE(testsupport::eventually(
        [&] {
          call({{"cmd", "setMidiInputs"}, {"enabled", enabled}, {"autoEnable", false}});
          return std::all_of(names.begin(), names.end(),
                             [&](const char* n) { return keys[0]->connected((std::string(n) + ":notes").c_str()); });
        },
        10s))
        << engine->stderr_text();
    ASSERT_TRUE(testsupport::eventually([&] { return keys[0]->connect_engine_output(engine->pid()) > 0; }, 10s));
  }
  json call(json req) {
    req["id"] = ++id;
    return ask(*engine, std::move(req));
  }
  void load(const json& p) {
    ASSERT_EQ(call({{"cmd", "loadProject"}, {"version", ++version}, {"project", p}})["ok"], true)
        << engine->stderr_text();
  }
  Peer& peer() { return *keys[0]; }
  jack_nframes_t frames(double sec) const { return static_cast<jack_nframes_t>(std::lround(sec * kRate)); }
  // Waits on the server's clock until `frame` has passed.
  void wait_until(jack_nframes_t frame) {
    testsupport::eventually([&] { return static_cast<std::int32_t>(peer().now() - frame) >= 0; }, 60s, 1ms);
  }
  // A note of `key` from `at` for `sec`.
  void note(jack_nframes_t at, std::uint8_t key, double sec, Peer* on = nullptr) {
    Peer& p = on ? *on : peer();
    p.schedule(at, {0x90, key, 100});
    p.schedule(at + frames(sec), {0x80, key, 0});
  }
  // Runs a take until JACK reports no xrun while it runs (the take sets
  // `clean`), a few times at most: only such a take is evidence.
  template <class F>
  void until_clean(F take) {
    bool clean = false;
    const testsupport::Deadline until(100s);
    for (int attempt = 0; !clean && attempt < 6 && !until.passed(); ++attempt) {
      take(clean);
      if (::testing::Test::HasFatalFailure()) return;
    }
    EXPECT_TRUE(clean) << "JACK reported xruns during every take";
  }
  // jack_bufsize on the rig's server, as `jack_bufsize <frames>` from a
  // musician's shell: a busy server may refuse a change outright, and one
  // that hangs is killed. What the tool said, with its exit status.
  std::string resize(unsigned frames) {
    const std::string bound = std::to_string(testsupport::scaled(30s).count() / 1000);
    std::string said;
    for (int tried = 0; tried < 3 && said.find("exit 0") == std::string::npos &&
                        said.find("exit 137") == std::string::npos;
         ++tried)
      said = dsptest::sh_out("JACK_DEFAULT_SERVER=" + server.name() + " timeout -s KILL " + bound + " jack_bufsize " +
                             std::to_string(frames) + " 2>&1; echo \"exit $?\"");
    return said;
  }
  // The next `event` ("device" or "inputStatus") whose status is open.
  bool reopened(const char* event) {
    const testsupport::Deadline until(30s);
    while (!until.passed()) {
      const auto e = engine->read_event(event, until.left());
      if (!e) return false;
      if ((*e)["status"].value("open", false)) return true;
    }
    return false;
  }
  // The server killed and started again at `rate`, as after a crash, once
  // the test has closed its own clients: the keyboards come back as new
  // clients of their old names, `clients` starts the test's own again, and
  // the engine's output, input and keyboards are back.
  template <class F>
  void server_back(unsigned rate, F clients) {
    std::vector<std::string> names;
    for (auto& k : keys) names.emplace_back(jack_get_client_name(k->client()));
    keys.clear();
    server.kill(SIGKILL);
    const auto status = [&](const char* event, bool open) {
      const testsupport::Deadline until(30s);
      while (!until.passed()) {
        const auto e = engine->read_event(event, until.left());
        if (!e) return false;
        if ((*e)["status"].value("open", false) == open) return true;
      }
      return false;
    };
    ASSERT_TRUE(status("device", false)) << engine->stderr_text();
    ASSERT_TRUE(status("inputStatus", false)) << engine->stderr_text();
    server.set_rate(rate);
    ASSERT_TRUE(server.start());
    for (const auto& n : names) {
      std::unique_ptr<Peer> peer;
      testsupport::eventually([&] { return (peer = Peer::start(server.name(), n.c_str())) != nullptr; }, 10s, 100ms);
      ASSERT_TRUE(peer);
      keys.push_back(std::move(peer));
    }
    ASSERT_TRUE(clients());
    ASSERT_TRUE(status("device", true)) << engine->stderr_text();
    ASSERT_TRUE(status("inputStatus", true)) << engine->stderr_text();
    ASSERT_TRUE(testsupport::eventually(
        [&] {
          return std::all_of(names.begin(), names.end(),
                             [&](const std::string& n) { return keys[0]->connected((n + ":notes").c_str()); });
        },
        10s))
        << "the keyboards were not connected again\n"
        << engine->stderr_text();
    ASSERT_TRUE(testsupport::eventually([&] { return keys[0]->connect_engine_output(engine->pid()) > 0; }, 10s));
  }
  // Ends the engine as the application does.
  void finish() {
    engine->close_stdin();
    EXPECT_EQ(engine->wait_exit(10000ms), 0);
  }
  // The events of one take, up to its final one.
  std::vector<json> take() {
    std::vector<json> rec;
    while (rec.empty() || rec.back()["final"] != true) {
      auto e = engine->read_event("recorded", 15000ms);
      if (!e) {
        ADD_FAILURE() << "no final \"recorded\" event; the engine wrote:\n" << engine->stderr_text();
        break;
      }
      rec.push_back(*e);
    }
    return rec;
  }
};

// The notes of a take's events, by key.
std::map<int, json> notes_of(const std::vector<json>& rec) {
  std::map<int, json> out;
  for (const auto& r : rec)
    for (const auto& n : r["notes"]) out[n["key"].get<int>()] = n;
  return out;
}

// The pass list of a take's events.
json passes_of(const std::vector<json>& rec) {
  for (const auto& r : rec)
    if (r.contains("passes")) return r["passes"];
  return json::array();
}

}  // namespace record_jack_test

// A locate while a take records: what is played after it stands at the
// ticks where it was played, and the take's passes say where the transport
// jumped, for MIDI and for audio. A note in the first pass ties the peer's
// frames to the take's ticks, and the first pass's end gives the frame of
// the jump; the notes after it are held against both. The take's audio
// file, in the device's frames, holds every tick the passes say were played.
TEST(RecordJack, ALocateWhileRecordingPlacesWhatFollowsWhereItWasPlayed) {
  using namespace record_jack_test;
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.open());
  const json loop_on = {{"enabled", true}, {"start", 3840}, {"end", 7680}};
  const json loop_off = {{"enabled", false}, {"start", 3840}, {"end", 7680}};
  struct Case {
    const char* what;
    json loop;
    double from;       // where the take starts
    double locate_at;  // seconds after play
    double to;         // where the locate sends the transport
    bool audio;
  };
  const Case cases[] = {
      {"back to the song's start with the loop on", loop_on, 0, 3.0, 0, false},
      {"back before a loop that the take began in", loop_on, 4000, 1.5, 0, false},
      {"back with the loop off", loop_off, 0, 3.0, 1920, false},
      {"forward during an audio take", loop_off, 0, 2.5, 11520, true},
  };
  constexpr double kTicksPerFrame = 1920.0 / kRate;  // 120 BPM
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(rig.load(project({{"loop", c.loop}})));
    rig.until_clean([&](bool& clean) {
      ASSERT_EQ(rig.call({{"cmd", "setRecord"},
                          {"armed", true},
                          {"audio", c.audio},
                          {"countInBars", 0},
                          {"dir", rig.dir.path.string()}})["ok"],
                true);
      rig.call({{"cmd", "locate"}, {"tick", c.from}});
      const std::uint64_t xruns = rig.peer().xruns();
      ASSERT_EQ(rig.call({{"cmd", "transport"}, {"action", "play"}})["ok"], true);
      const jack_nframes_t played = rig.peer().now();
      const jack_nframes_t f0 = played + rig.frames(0.5);
      rig.note(f0, 60, 0.2);
      rig.wait_until(played + rig.frames(c.locate_at));
      rig.call({{"cmd", "locate"}, {"tick", c.to}});
      const jack_nframes_t located = rig.peer().now();
      const jack_nframes_t f1 = located + rig.frames(0.5), f2 = located + rig.frames(1.5);
      rig.note(f1, 62, 0.2);
      rig.note(f2, 64, 0.2);
      rig.wait_until(located + rig.frames(2.0));
      ASSERT_EQ(rig.call({{"cmd", "transport"}, {"action", "stop"}})["ok"], true);
      rig.call({{"cmd", "setRecord"}, {"armed", false}});
      const auto rec = rig.take();
      ASSERT_FALSE(rec.empty());
      clean = rig.peer().xruns() == xruns;
      if (!clean) return;

      const auto notes = notes_of(rec);
      ASSERT_EQ(notes.size(), 3u) << json(rec);
      const double start = rec.front()["startTick"];
      EXPECT_NEAR(start, c.from, 40.0);
      const json passes = passes_of(rec);
      ASSERT_EQ(passes.size(), 2u) << json(rec);
      EXPECT_FALSE(passes[0].contains("locate")) << passes;
      EXPECT_EQ(passes[1].value("locate", false), true) << passes;
      EXPECT_EQ(passes[1]["startTick"], c.to) << passes;
      // The jump came once the locate was asked for, and its time in the
      // take is that of the ticks played before it.
      const double left_at = passes[0]["endTick"];
      EXPECT_GE(left_at, c.from + (c.locate_at - 0.1) * 1920.0) << passes;
      EXPECT_LE(left_at, c.from + (c.locate_at + 0.5) * 1920.0) << passes;
      EXPECT_NEAR(passes[1]["sec"].get<double>(), (left_at - start) / 1920.0, 0.1) << passes;
      const json& n0 = notes.at(60);
      EXPECT_EQ(n0["pass"], 0);
      // The peer's frame at which the transport left the first pass.
      const double jump = static_cast<double>(f0) + (left_at - n0["tick"].get<double>()) / kTicksPerFrame;
      for (const auto& [key, frame] : {std::pair{62, f1}, std::pair{64, f2}}) {
        SCOPED_TRACE(key);
        const json& n = notes.at(key);
        EXPECT_NEAR(n["tick"].get<double>(), c.to + (static_cast<double>(frame) - jump) * kTicksPerFrame, 30.0) << n;
        EXPECT_EQ(n["pass"], 1) << n;
        EXPECT_NEAR(n["dur"].get<double>(), 0.2 * 1920.0, 30.0) << n;
      }
      if (c.audio) {
        const json& audio = rec.back()["audio"];
        ASSERT_TRUE(audio.is_object()) << rec.back();
        const double played_ticks = (left_at - start) + (passes[1]["endTick"].get<double>() - c.to);
        EXPECT_NEAR(audio["frames"].get<double>() * kTicksPerFrame, played_ticks, 30.0) << passes << audio;
      }
    });
    if (::testing::Test::HasFatalFailure()) return;
  }
  rig.finish();
}

// After a one-bar count-in, keys pressed 77, 37, 17 and 7 ms before the
// downbeat and held into the take are in it from its first tick to their
// note-offs, as is one pressed 8 ms after it. The count-in's first click,
// heard by the peer, gives the downbeat's frame; a note played later in the
// take ties the peer's frames to the take's ticks.
TEST(RecordJack, KeysPressedJustBeforeTheDownbeatAndHeldAreInTheTake) {
  using namespace record_jack_test;
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.open());
  constexpr double kTicksPerFrame = 1920.0 / kRate;
  struct Key {
    std::uint8_t key;
    double ms;  // from the downbeat
  };
  const Key pressed[] = {{60, -77}, {62, -37}, {64, -17}, {65, -7}, {67, 8}};
  constexpr std::uint8_t kLater = 72;  // pressed 600 ms after the downbeat, for 100 ms
  rig.until_clean([&](bool& clean) {
    ASSERT_EQ(rig.call({{"cmd", "setRecord"}, {"armed", true}, {"audio", false}, {"countInBars", 1}})["ok"], true);
    rig.call({{"cmd", "locate"}, {"tick", 0}});
    const std::uint64_t xruns = rig.peer().xruns();
    const std::size_t rises = rig.peer().rises().size();
    ASSERT_EQ(rig.call({{"cmd", "transport"}, {"action", "play"}})["ok"], true);
    ASSERT_TRUE(testsupport::eventually([&] { return rig.peer().rises().size() > rises; }, 10s))
        << "the count-in's first click was never heard";
    const jack_nframes_t downbeat = rig.peer().rises()[rises].frame + rig.frames(2.0);
    const auto at = [&](double ms) { return downbeat + static_cast<jack_nframes_t>(std::lround(ms * 48.0)); };
    for (const auto& k : pressed) rig.peer().schedule(at(k.ms), {0x90, k.key, 100});
    for (const auto& k : pressed) rig.peer().schedule(at(k.ms + 400.0), {0x80, k.key, 0});
    rig.note(at(600.0), kLater, 0.1);
    rig.wait_until(downbeat + rig.frames(1.0));
    ASSERT_EQ(rig.call({{"cmd", "transport"}, {"action", "stop"}})["ok"], true);
    rig.call({{"cmd", "setRecord"}, {"armed", false}, {"countInBars", 0}});
    const auto rec = rig.take();
    clean = rig.peer().xruns() == xruns;
    if (!clean) return;
    const auto notes = notes_of(rec);
    const double start = rec.front()["startTick"];
    ASSERT_TRUE(notes.contains(kLater)) << json(rec);
    // The take's tick of a frame of the peer's.
    const auto tick_of = [&](jack_nframes_t frame) {
      return notes.at(kLater)["tick"].get<double>() +
             (static_cast<double>(frame) - static_cast<double>(at(600.0))) * kTicksPerFrame;
    };
    for (const auto& k : pressed) {
      SCOPED_TRACE(k.ms);
      ASSERT_TRUE(notes.contains(k.key)) << json(rec);
      const json& n = notes.at(k.key);
      const double tick = n["tick"], dur = n["dur"];
      EXPECT_NEAR(tick, std::max(tick_of(at(k.ms)), start), 25.0) << n;
      EXPECT_NEAR(tick + dur, tick_of(at(k.ms + 400.0)), 25.0) << n;
    }
  });
  if (::testing::Test::HasFatalFailure()) return;
  rig.finish();
}

// The project at 120 BPM, automation holding 60: a take on a 2-second loop,
// stopped a second into its second pass, ends that pass where the
// transport stopped, at the tempo that played: the ticks its passes played
// are those of its audio file's frames at 60 BPM.
TEST(RecordJack, ATakesLastPassEndsWhereTheTransportStoppedAtTheTempoThatPlayed) {
  using namespace record_jack_test;
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.open());
  constexpr double kTicksPerFrame = 960.0 / kRate;  // 60 BPM
  const json extra = {
      {"automations",
       {{"t", {{"target", "transport/bpm"}, {"points", {{"x", {{"tick", 0}, {"value", (60.0 - 10.0) / 989.0}}}}}}}}},
      {"playlist",
       {{"clips", {{"tempo", {{"kind", "automation"}, {"start", 0}, {"length", 384000}, {"automationId", "t"}}}}}}}};
  ASSERT_NO_FATAL_FAILURE(
      rig.load(project({{"loop", {{"enabled", true}, {"start", 3840}, {"end", 5760}}}}, extra)));
  for (int count_in : {0, 1}) {
    SCOPED_TRACE(count_in);
    rig.until_clean([&](bool& clean) {
      ASSERT_EQ(rig.call({{"cmd", "setRecord"},
                          {"armed", true},
                          {"audio", true},
                          {"countInBars", count_in},
                          {"dir", rig.dir.path.string()}})["ok"],
                true);
      rig.call({{"cmd", "locate"}, {"tick", 3840}});
      const std::uint64_t xruns = rig.peer().xruns();
      ASSERT_EQ(rig.call({{"cmd", "transport"}, {"action", "play"}})["ok"], true);
      ASSERT_TRUE(testsupport::eventually(
          [&] { return rig.call({{"cmd", "recordStatus"}})["data"]["state"] == "recording"; }, 20s));
      const jack_nframes_t began = rig.peer().now();
      rig.wait_until(began + rig.frames(3.0));
      ASSERT_EQ(rig.call({{"cmd", "transport"}, {"action", "stop"}})["ok"], true);
      const auto rec = rig.take();
      clean = rig.peer().xruns() == xruns;
      if (!clean) return;
      const json passes = passes_of(rec);
      ASSERT_EQ(passes.size(), 2u) << json(rec);
      const json& audio = rec.back()["audio"];
      ASSERT_TRUE(audio.is_object()) << rec.back();
      EXPECT_NEAR(passes[0]["endTick"].get<double>(), 5760.0, 1e-6) << passes;
      const double first = 5760.0 - rec.front()["startTick"].get<double>();
      const json& last = passes.back();
      EXPECT_NEAR(last["endTick"].get<double>(),
                  last["startTick"].get<double>() + audio["frames"].get<double>() * kTicksPerFrame - first, 25.0)
          << passes << audio;
    });
    if (::testing::Test::HasFatalFailure()) return;
  }
  rig.finish();
}

// A keyboard that leaves the server, or that the application turns off,
// while it holds a key or its sustain pedal lets go of what it holds: the
// output falls silent, and another keyboard's short note ends as it should.
TEST(RecordJack, AKeyboardThatLeavesOrIsTurnedOffLetsGoOfWhatItHolds) {
  using namespace record_jack_test;
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.open({"zelvo-keys-c", "zelvo-keys-a", "zelvo-keys-b"}));
  Peer& c = *rig.keys[0];
  Peer& a = *rig.keys[1];
  Peer& b = *rig.keys[2];
  // Silent for half a second by `within` seconds from now.
  const auto falls_silent = [&](double within) {
    const jack_nframes_t from = c.now();
    return testsupport::eventually(
        [&] {
          const jack_nframes_t now = c.now(), loud = c.last_loud();
          return static_cast<std::int32_t>(now - from) > 0 &&
                 static_cast<std::int32_t>(now - loud) > static_cast<std::int32_t>(rig.frames(0.5));
        },
        std::chrono::milliseconds(static_cast<int>(within * 1000)));
  };
  const auto sounds = [&] {
    return testsupport::eventually(
        [&] { return static_cast<std::int32_t>(c.now() - c.last_loud()) < static_cast<std::int32_t>(rig.frames(0.05)); },
        2s);
  };

  {
    SCOPED_TRACE("a key held on a keyboard turned off");
    a.schedule(a.now() + rig.frames(0.05), {0x90, 60, 100});
    ASSERT_TRUE(sounds());
    rig.call({{"cmd", "setMidiInputs"},
              {"enabled", {{"zelvo-keys-c:notes", true}, {"zelvo-keys-a:notes", false}, {"zelvo-keys-b:notes", true}}},
              {"autoEnable", false}});
    EXPECT_TRUE(falls_silent(5.0));
  }
  {
    SCOPED_TRACE("a key held on a keyboard that leaves");
    b.schedule(b.now() + rig.frames(0.05), {0x90, 62, 100});
    ASSERT_TRUE(sounds());
    b.leave();
    EXPECT_TRUE(falls_silent(8.0));
  }
  {
    SCOPED_TRACE("the pedal down on a keyboard that leaves");
    // A again, with its pedal down, then gone: C's short note ends.
    rig.call({{"cmd", "setMidiInputs"},
              {"enabled", {{"zelvo-keys-c:notes", true}, {"zelvo-keys-a:notes", true}}},
              {"autoEnable", false}});
    ASSERT_TRUE(testsupport::eventually([&] { return c.connected("zelvo-keys-a:notes"); }, 10s));
    a.schedule(a.now() + rig.frames(0.05), {0xB0, 64, 127});
    ASSERT_TRUE(testsupport::eventually([&] { return a.note(1).sent.load(); }, 2s));
    std::this_thread::sleep_for(200ms);
    a.leave();
    // Once the engine has seen A go, a 0.1 s note from C.
    ASSERT_TRUE(testsupport::eventually(
        [&] {
          const json list = rig.call({{"cmd", "listMidiInputs"}})["data"];
          return std::none_of(list.begin(), list.end(), [](const json& p) { return p["id"] == "zelvo-keys-a:notes"; });
        },
        10s));
    std::this_thread::sleep_for(500ms);
    rig.note(c.now() + rig.frames(0.05), 64, 0.1);
    ASSERT_TRUE(sounds());
    EXPECT_TRUE(falls_silent(2.5));
  }
  rig.finish();
}

// A keyboard unplugged during the count-in while it holds a key lets go of
// it as it leaves: the key, pressed 1.5 s before the downbeat and held, is
// not in the take. The inputs are listed just before the unplug, so the
// manager's next periodic scan falls after the downbeat; a key let go only
// by that scan was recorded from the take's first tick.
TEST(RecordJack, AKeyHeldOnAKeyboardUnpluggedInTheCountInIsNotInTheTake) {
  using namespace record_jack_test;
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.open({Peer::kName, "zelvo-keys-unplugged"}));
  Peer& ear = *rig.keys[0];
  Peer& gone = *rig.keys[1];
  constexpr std::uint8_t kHeld = 60, kLater = 72;
  ASSERT_EQ(rig.call({{"cmd", "setRecord"}, {"armed", true}, {"audio", false}, {"countInBars", 1}})["ok"], true);
  rig.call({{"cmd", "locate"}, {"tick", 0}});
  const std::size_t rises = ear.rises().size();
  ASSERT_EQ(rig.call({{"cmd", "transport"}, {"action", "play"}})["ok"], true);
  ASSERT_TRUE(testsupport::eventually([&] { return ear.rises().size() > rises; }, 10s))
      << "the count-in's first click was never heard";
  const jack_nframes_t downbeat = ear.rises()[rises].frame + rig.frames(2.0);
  gone.schedule(downbeat - rig.frames(1.5), {0x90, kHeld, 100});
  rig.note(downbeat + rig.frames(0.3), kLater, 0.1);
  rig.wait_until(downbeat - rig.frames(0.8));
  ASSERT_TRUE(gone.note(0).sent.load());
  rig.call({{"cmd", "listMidiInputs"}});
  gone.leave();
  // Unplugged well before the downbeat, or the run says nothing.
  const bool early = static_cast<std::int32_t>(downbeat - ear.now()) > static_cast<std::int32_t>(rig.frames(0.3));
  rig.wait_until(downbeat + rig.frames(1.0));
  ASSERT_EQ(rig.call({{"cmd", "transport"}, {"action", "stop"}})["ok"], true);
  const auto notes = notes_of(rig.take());
  EXPECT_TRUE(notes.contains(kLater));
  if (early) EXPECT_FALSE(notes.contains(kHeld)) << notes.at(kHeld);
  rig.finish();
}

// An input channel picked while a take records: the take keeps its channel,
// the application hears that the change waits, and once the take has ended
// the input moves to the new channel, said by "inputStatus"; the next take
// records it. Channel 1 carries a sine at 0.5, channel 2 one at 0.25.
TEST(RecordJack, AnInputChannelPickedDuringATakeAppliesWhenTheTakeEnds) {
  using namespace record_jack_test;
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.open());
  auto sine = testsupport::JackSine::start({.server = rig.server.name(), .frequency = 440.0, .gains = {0.5f, 0.25f}});
  ASSERT_TRUE(sine);
  const json first = rig.call({{"cmd", "setAudioInput"}, {"channels", {0}}});
  ASSERT_EQ(first["ok"], true) << first;
  ASSERT_EQ(rig.call({{"cmd", "setRecord"}, {"armed", true}, {"audio", true}, {"dir", rig.dir.path.string()}})["ok"],
            true);
  ASSERT_GT(sine->connect_when_present("zelvo-studio-" + std::to_string(rig.engine->pid()) + "-in"), 0);
  ASSERT_TRUE(sine->wait_cycles(4));

  const auto record = [&](auto during) {
    ASSERT_EQ(rig.call({{"cmd", "transport"}, {"action", "play"}})["ok"], true);
    ASSERT_TRUE(testsupport::eventually(
        [&] { return rig.call({{"cmd", "recordStatus"}})["data"]["state"] == "recording"; }, 10s));
    during();
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(rig.call({{"cmd", "transport"}, {"action", "stop"}})["ok"], true);
  };
  ASSERT_NO_FATAL_FAILURE(record([&] {
    const json r = rig.call({{"cmd", "setAudioInput"}, {"channels", {1}}});
    EXPECT_EQ(r["ok"], true) << r;
    EXPECT_EQ(r["data"]["channels"], json({0})) << r;
  }));
  const auto take1 = rig.take();
  ASSERT_TRUE(take1.back()["audio"].is_object()) << take1.back();
  const auto status = rig.engine->read_event("inputStatus", 10000ms);
  ASSERT_TRUE(status) << rig.engine->stderr_text();
  EXPECT_EQ((*status)["status"]["channels"], json({1})) << *status;
  EXPECT_NE(rig.engine->stderr_text().find("The audio input changes once the take being recorded has ended."),
            std::string::npos);
  ASSERT_TRUE(sine->connect_when_present("zelvo-studio-" + std::to_string(rig.engine->pid()) + "-in"));
  ASSERT_TRUE(sine->wait_cycles(4));
  ASSERT_NO_FATAL_FAILURE(record([] {}));
  const auto take2 = rig.take();
  const json& audio = take2.back()["audio"];
  ASSERT_TRUE(audio.is_object()) << take2.back();
  EXPECT_NEAR(audio["peak"].get<double>(), 0.25, 0.01) << audio;
  rig.finish();
}

// The server's buffer size changed while the engine plays and records: the
// device is opened again at the new size and says so, the metronome goes
// on, the take goes on, and a stop ends it with its "recorded" event. Then
// the size returns, and the same holds, twice. The engine's clients never
// hold the server up: it never waits in vain for one of them to answer
// (RtAudio's client once left the graph from its own process thread at the
// new size, and the server's questions to it then timed out, holding
// jack_bufsize for seconds), and jack_bufsize itself is bounded.
TEST(RecordJack, ABufferSizeChangeWhilePlayingAndRecordingKeepsTheEngineGoing) {
  using namespace record_jack_test;
  const std::string log = "/tmp/zelvo-jackd-" + std::to_string(::getpid()) + "-bufsize.log";
  std::filesystem::remove(log);
  struct RemoveLog {
    std::string path;
    ~RemoveLog() { std::filesystem::remove(path); }
  } remove_log{log};
  Rig rig({.period = kPeriod, .log = log});
  ASSERT_NO_FATAL_FAILURE(rig.open());
  auto sine = testsupport::JackSine::start({.server = rig.server.name(), .frequency = 440.0, .amplitude = 0.25f});
  ASSERT_TRUE(sine);
  ASSERT_NO_FATAL_FAILURE(rig.load(project({{"metronome", true}})));
  ASSERT_EQ(rig.call({{"cmd", "setRecord"}, {"armed", true}, {"audio", true}, {"dir", rig.dir.path.string()}})["ok"],
            true);
  const std::string in = "zelvo-studio-" + std::to_string(rig.engine->pid()) + "-in";
  ASSERT_GT(sine->connect_when_present(in), 0);
  Peer& ear = rig.peer();
  const auto clicks_go_on = [&] {
    // The metronome clicks every half second.
    const jack_nframes_t from = ear.now();
    return testsupport::eventually(
        [&] { return static_cast<std::int32_t>(ear.last_loud() - from) > static_cast<std::int32_t>(rig.frames(0.6)); },
        5s);
  };
  for (unsigned size : {512u, kPeriod, 512u, kPeriod}) {
    SCOPED_TRACE(size);
    rig.call({{"cmd", "locate"}, {"tick", 0}});
    ASSERT_EQ(rig.call({{"cmd", "transport"}, {"action", "play"}})["ok"], true);
    ASSERT_TRUE(clicks_go_on()) << rig.engine->stderr_text();
    const std::string changed = rig.resize(size);
    ASSERT_EQ(changed.find("exit 137"), std::string::npos) << "jack_bufsize hung:\n" << changed;
    ASSERT_NE(changed.find("exit 0"), std::string::npos) << "jack_bufsize failed:\n" << changed;
    // The output says it was opened again.
    std::optional<json> device;
    const testsupport::Deadline until(10s);
    while (!until.passed()) {
      device = rig.engine->read_event("device", until.left());
      if (!device || (*device)["status"].value("open", false)) break;
    }
    ASSERT_TRUE(device) << changed << "\n" << rig.engine->stderr_text();
    EXPECT_EQ((*device)["status"]["open"], true) << *device;
    // The listener and the interface are connected again with the device.
    ASSERT_TRUE(testsupport::eventually([&] { return ear.connected((std::string(Peer::kName) + ":in").c_str()); }, 10s));
    EXPECT_TRUE(testsupport::eventually([&] { return sine->connected(sine->name() + ":out_1"); }, 10s));
    EXPECT_TRUE(clicks_go_on()) << rig.engine->stderr_text();
    EXPECT_EQ(rig.call({{"cmd", "recordStatus"}})["data"]["state"], "recording");
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(rig.call({{"cmd", "transport"}, {"action", "stop"}})["ok"], true);
    const auto rec = rig.take();
    ASSERT_FALSE(rec.empty());
    EXPECT_TRUE(rec.back()["audio"].is_object()) << rec.back();
    EXPECT_EQ(rig.call({{"cmd", "recordStatus"}})["data"]["state"], "idle");
  }
  rig.finish();
  // jackd says "ClientNotify fails name = <client> ..." when a client left
  // it waiting for an answer.
  std::ifstream server_log(log);
  const std::string own = "zelvo-studio-" + std::to_string(rig.engine->pid());
  for (std::string line; std::getline(server_log, line);)
    if (line.find("ClientNotify fails") != std::string::npos)
      EXPECT_TRUE(line.find(own) == std::string::npos && line.find("Zelvo Studio") == std::string::npos) << line;
}

// The musician's own connections to the engine survive a change of the
// server's buffer size: the output played to a recorder beside the system's
// playback, an interface's outputs patched into the engine's input, a
// keyboard into the engine's MIDI input. Each is there again once the
// output and the input have been opened at the new size, and nothing else
// is: the output plays to the system's playback only as it did.
TEST(RecordJack, TheMusiciansConnectionsComeBackAfterABufferSizeChange) {
  using namespace record_jack_test;
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.open());
  auto sine = testsupport::JackSine::start({.server = rig.server.name(), .frequency = 440.0, .amplitude = 0.25f});
  ASSERT_TRUE(sine);
  ASSERT_EQ(rig.call({{"cmd", "setRecord"}, {"armed", true}, {"audio", true}, {"dir", rig.dir.path.string()}})["ok"],
            true);
  const std::string own = "zelvo-studio-" + std::to_string(rig.engine->pid());
  ASSERT_GT(sine->connect_when_present(own + "-in"), 0);
  Peer& recorder = rig.peer();
  const std::string heard = std::string(Peer::kName) + ":in", keys = std::string(Peer::kName) + ":notes";
  const std::string patched = sine->name() + ":out_1";
  ASSERT_TRUE(recorder.connected(heard.c_str()));
  ASSERT_TRUE(sine->connected(patched));
  const auto links_of = [&](const std::string& port) {
    std::vector<std::string> out;
    jack_port_t* p = jack_port_by_name(recorder.client(), port.c_str());
    if (const char** peers = p ? jack_port_get_all_connections(recorder.client(), p) : nullptr) {
      for (std::size_t i = 0; peers[i]; ++i) out.emplace_back(peers[i]);
      jack_free(peers);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto output_before = links_of(own + "-out:outport 0");
  ASSERT_GE(output_before.size(), 2u);

  const std::string changed = rig.resize(512);
  ASSERT_NE(changed.find("exit 0"), std::string::npos) << "jack_bufsize failed:\n" << changed;
  ASSERT_TRUE(rig.reopened("device")) << rig.engine->stderr_text();
  ASSERT_TRUE(rig.reopened("inputStatus")) << rig.engine->stderr_text();

  EXPECT_TRUE(testsupport::eventually([&] { return recorder.connected(heard.c_str()); }, 5s))
      << "the recorder no longer hears the engine";
  EXPECT_TRUE(testsupport::eventually([&] { return sine->connected(patched); }, 5s))
      << "the interface's output no longer reaches the engine's input";
  EXPECT_EQ(links_of(own + "-out:outport 0"), output_before);
  EXPECT_TRUE(recorder.connected(keys.c_str())) << "the keyboard no longer reaches the engine";
  rig.finish();
}

namespace record_jack_test {

// How far the take's audio at a note's place lies behind the note: the
// frame the ramp played there, against the frame the note was played at,
// in frames (the ramp turns every 65536 frames). Nothing when the take
// holds no sound there.
std::optional<int> audio_behind(const std::vector<float>& take, const std::vector<json>& rec, int key,
                                jack_nframes_t played) {
  const auto notes = notes_of(rec);
  if (!notes.contains(key)) return std::nullopt;
  constexpr double kTicksPerFrame = 1920.0 / kRate;
  const double at = (notes.at(key).value("tick", 0.0) - rec.front().value("startTick", 0.0)) / kTicksPerFrame;
  const auto k = static_cast<std::size_t>(std::max(std::lround(at), 0L));
  if (k >= take.size() || take[k] == 0.0f) return std::nullopt;
  return static_cast<std::int16_t>((played - testsupport::ramp_frame(take[k])) & 0xFFFF);
}

}  // namespace record_jack_test

// A player sends a ramp into the input and plays a note at the same frame,
// before and after the device changes under a take: the buffer size moves
// up or down, the server stalls for a tenth of a second, or it goes away and
// comes back at its own rate or another, with the player back as a new
// client of the same name. Where the song does not play meanwhile, the take
// holds no audio for that time: at each note's place in the take its audio
// is the one played with it: a few frames off at most before the change
// (JACK gives another program's ports no capture latency, whatever the
// buffer size), within 40 ms after it.
TEST(RecordJack, AudioAndNotesPlayedTogetherStayTogetherAcrossADeviceChange) {
  using namespace record_jack_test;
  enum class Change { none, resize, stall, server_back };
  struct Case {
    const char* what;
    const char* key;  // of the figures' property
    Change change;
    unsigned back_at = 48000;
    unsigned period = 512;
    unsigned resize_to = 1024;
  };
  // Audio and a note played at one frame sit this close in a take: a
  // millisecond.
  constexpr int kFew = 48;
  for (const Case c : {Case{"the buffer size changes", "bufsize", Change::resize},
                       Case{"the buffer size grows from 256 to 1024", "bufsize256to1024", Change::resize, 48000, 256},
                       Case{"the buffer size shrinks from 1024 to 256", "bufsize1024to256", Change::resize, 48000,
                            1024, 256},
                       Case{"the buffer size grows from 128 to 2048", "bufsize128to2048", Change::resize, 48000,
                            128, 2048},
                       Case{"the buffer size stays 256", "bufsize256", Change::none, 48000, 256},
                       Case{"the buffer size stays 1024", "bufsize1024", Change::none, 48000, 1024},
                       Case{"the buffer size stays 2048", "bufsize2048", Change::none, 48000, 2048},
                       Case{"the server stalls", "stall", Change::stall},
                       Case{"the server comes back", "back", Change::server_back},
                       Case{"the server comes back at 44.1 kHz", "back44100", Change::server_back, 44100}}) {
    SCOPED_TRACE(c.what);
    Rig rig({.period = c.period});
    ASSERT_NO_FATAL_FAILURE(rig.open());
    const testsupport::JackSineOptions ramp_options{
        .server = rig.server.name(), .name = "zelvo-take-ramp", .ramp = true};
    auto ramp = testsupport::JackSine::start(ramp_options);
    ASSERT_TRUE(ramp);
    rig.call({{"cmd", "setAudioInput"}, {"deviceId", "jack:zelvo-take-ramp"}});
    ASSERT_EQ(
        rig.call({{"cmd", "setRecord"}, {"armed", true}, {"audio", true}, {"dir", rig.dir.path.string()}})["data"]
                ["input"]["open"],
        true);
    rig.call({{"cmd", "locate"}, {"tick", 0}});
    ASSERT_EQ(rig.call({{"cmd", "transport"}, {"action", "play"}})["ok"], true);
    ASSERT_TRUE(testsupport::eventually(
        [&] { return rig.call({{"cmd", "recordStatus"}})["data"]["state"] == "recording"; }, 10s));
    const std::uint64_t xruns_a = rig.peer().xruns();
    const jack_nframes_t a = rig.peer().now() + rig.frames(0.5);
    rig.note(a, 60, 0.1);
    rig.wait_until(a + rig.frames(0.3));
    const bool clean_a = rig.peer().xruns() == xruns_a;

    if (c.change == Change::stall) {
      ::kill(rig.server.pid(), SIGSTOP);
      std::this_thread::sleep_for(100ms);
      ::kill(rig.server.pid(), SIGCONT);
    } else if (c.change == Change::resize) {
      const std::string changed = rig.resize(c.resize_to);
      ASSERT_NE(changed.find("exit 0"), std::string::npos) << "jack_bufsize failed:\n" << changed;
      ASSERT_TRUE(rig.reopened("inputStatus")) << rig.engine->stderr_text();
      ASSERT_TRUE(rig.reopened("device")) << rig.engine->stderr_text();
    } else if (c.change == Change::server_back) {
      ramp.reset();
      ASSERT_NO_FATAL_FAILURE(
          rig.server_back(c.back_at, [&] { return (ramp = testsupport::JackSine::start(ramp_options)) != nullptr; }));
    }
    // Notes after the change until one is played without an xrun around
    // it: the server may report some for a while after a stall.
    jack_nframes_t b = 0;
    int key_b = 62;
    bool clean_b = false;
    for (; key_b < 67 && !clean_b; ++key_b) {
      const std::uint64_t xruns_b = rig.peer().xruns();
      b = rig.peer().now() + rig.frames(0.5);
      rig.note(b, static_cast<std::uint8_t>(key_b), 0.1);
      rig.wait_until(b + rig.frames(0.5));
      clean_b = rig.peer().xruns() == xruns_b;
    }
    --key_b;
    ASSERT_EQ(rig.call({{"cmd", "transport"}, {"action", "stop"}})["ok"], true);
    auto rec = rig.take();
    ASSERT_FALSE(rec.empty());
    ASSERT_TRUE(rec.back().contains("audio") && rec.back()["audio"].is_object()) << json(rec);
    const auto take = dsptest::take_left(rec.back()["audio"]["path"]);
    const auto before = audio_behind(take, rec, 60, a), after = audio_behind(take, rec, key_b, b);
    const std::string figures = (testing::Message() << "behind the note before " << before.value_or(99999)
                                                    << ", after " << after.value_or(99999) << " frames")
                                    .GetString();
    testing::Test::RecordProperty(c.key, figures);
    SCOPED_TRACE(figures);
    if (clean_a) {
      ASSERT_TRUE(before) << json(rec);
      EXPECT_LE(std::abs(*before), kFew);
    }
    ASSERT_TRUE(clean_b) << "JACK reported xruns around the note after the change";
    ASSERT_TRUE(after) << json(rec);
    if (c.change == Change::none)
      EXPECT_LE(std::abs(*after), kFew);
    else
      EXPECT_LE(std::abs(*after), static_cast<int>(0.04 * c.back_at));  // 40 ms at the rate the note was played
    rig.finish();
  }
}
