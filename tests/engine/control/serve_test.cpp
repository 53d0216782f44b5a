// Serve mode through the real pipes: commands of the dispatch table, the
// render command, and how the process ends.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "dsp/wav.h"
#include "support/closed_reader.h"
#include "support/jack_server.h"
#include "support/proc.h"
#include "support/telemetry_socket.h"
#include "support/time_scale.h"

using nlohmann::json;
using testsupport::Proc;
using namespace std::chrono_literals;

namespace serve_test {

Proc engine_proc() { return Proc(testsupport::bin_path("zelvo-studio-engine"), {"--no-audio"}); }

json ask(Proc& p, json req) {
  auto r = p.request(std::move(req), 10000ms);
  return r ? *r : json("no reply");
}

json fail(const json& id, const std::string& message) { return {{"id", id}, {"ok", false}, {"message", message}}; }
json ok(const json& id, json data) { return {{"id", id}, {"ok", true}, {"data", std::move(data)}}; }

TEST(Serve, EndOfInputExitsZero) {
  Proc p = engine_proc();
  ASSERT_EQ(ask(p, {{"id", 1}, {"cmd", "ping"}}), ok(1, json::object()));
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(10000ms), 0);
  EXPECT_TRUE(p.wait_stderr("[engine] stdin closed; exiting\n"));
}

TEST(Serve, ShutdownRepliesThenExitsZero) {
  Proc p = engine_proc();
  ASSERT_TRUE(p.send({{"id", "bye"}, {"cmd", "shutdown"}}));
  auto r = p.read_reply("bye", 10000ms);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, ok("bye", json::object()));
  EXPECT_EQ(p.wait_exit(10000ms), 0);
  EXPECT_EQ(p.stderr_text().find("stdin closed"), std::string::npos);
}

TEST(Serve, AClosedReaderDoesNotKillTheProcess) {
  // Every write fails, and the engine still serves to the end of its input.
  const std::string err = testsupport::run_with_closed_reader(
      "'" + testsupport::bin_path("zelvo-studio-engine") + "' --no-audio",
      {R"({"id":1,"cmd":"ping"})", R"({"id":2,"cmd":"hello","protocol":1})"});
  // MIDI input and output close their ports after the engine's last word,
  // and each of their scans without a MIDI service says so; those lines may
  // follow.
  std::string engine_err;
  for (std::size_t at = 0; at < err.size();) {
    const auto end = err.find('\n', at);
    const auto line = err.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
    if (line.rfind("[midi-out] ", 0) != 0 && line.rfind("[midi] ", 0) != 0) engine_err += line;
    at = end == std::string::npos ? err.size() : end + 1;
  }
  const std::string last = "[engine] stdin closed; exiting\nstatus 0\n";
  EXPECT_TRUE(engine_err == last || engine_err.ends_with("\n" + last)) << err;
}

TEST(Serve, LastLineWithoutLineFeedAndCrLfLinesArrive) {
  Proc p = engine_proc();
  ASSERT_TRUE(p.write_raw("{\"id\":1,\"cmd\":\"ping\"}\r\n{\"id\":2,\"cmd\":\"ping\"}\r"));
  p.close_stdin();
  EXPECT_EQ(p.read_reply(1, 10000ms), ok(1, json::object()));
  EXPECT_EQ(p.read_reply(2, 10000ms), ok(2, json::object()));
  EXPECT_EQ(p.wait_exit(10000ms), 0);
}

TEST(Serve, LongLinesArrivingInPiecesAreReadWhole) {
  // Each line is longer than one read; the second ends in CR LF split
  // between two writes, and the third shares a write with its end.
  const std::string pad(200000, 'x');
  Proc p = engine_proc();
  const std::string first = R"({"id":1,"cmd":"ping","pad":")" + pad + "\"}";
  ASSERT_TRUE(p.write_raw(first.substr(0, 150000)));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(p.write_raw(first.substr(150000) + "\n" + R"({"id":2,"cmd":"ping","pad":")" + pad + "\"}\r"));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(p.write_raw("\n{\"id\":3,\"cmd\":\"ping\"}\n"));
  for (int id : {1, 2, 3}) EXPECT_EQ(p.read_reply(id, 10000ms), ok(id, json::object())) << id;
}

TEST(Serve, ALineThatIsNotUtf8IsRefusedAndTheSessionGoesOn) {
  Proc p = engine_proc();
  // The bad line is answered in its turn; the lines after it, the last one
  // bad too and without its line feed, are read as usual.
  ASSERT_TRUE(p.write_raw("{\"id\":1,\"cmd\":\"ping\"}\n{\"id\":2,\"cmd\":\"p\xffing\"}\r\n{\"id\":3,\"cmd\":\"ping\"}\n"
                          "\xc3("));
  p.close_stdin();
  const char* expected[] = {
      R"({"data":{},"id":1,"ok":true})",
      R"j({"id":null,"message":"Invalid JSON request: the line is not valid UTF-8 (byte 0xFF at column 17)","ok":false})j",
      R"({"data":{},"id":3,"ok":true})",
      R"j({"id":null,"message":"Invalid JSON request: the line is not valid UTF-8 (byte 0xC3 at column 1)","ok":false})j",
  };
  for (const char* line : expected) {
    std::optional<std::string> got;
    do got = p.read_line(10000ms);
    while (got && got->find("\"event\"") != std::string::npos);
    EXPECT_EQ(got, line);
  }
  EXPECT_EQ(p.wait_exit(10000ms), 0);
  EXPECT_TRUE(p.wait_stderr("[engine] stdin closed; exiting\n"));
}

TEST(Serve, TransportLocateAndAudition) {
  Proc p = engine_proc();
  struct Step {
    json req;
    json reply;
  } steps[] = {
      {{{"cmd", "transport"}}, fail(0, "Unknown transport action '' (play, stop, pause, toggle)")},
      {{{"cmd", "transport"}, {"action", "rewind"}}, fail(0, "Unknown transport action 'rewind' (play, stop, pause, toggle)")},
      {{{"cmd", "transport"}, {"action", "toggle"}}, ok(0, {{"playing", true}})},
      {{{"cmd", "transport"}, {"action", "toggle"}}, ok(0, {{"playing", false}})},
      {{{"cmd", "transport"}, {"action", "play"}}, ok(0, {{"playing", true}})},
      {{{"cmd", "transport"}, {"action", "pause"}}, ok(0, {{"playing", false}})},
      {{{"cmd", "transport"}, {"action", "stop"}}, ok(0, {{"playing", false}})},
      {{{"cmd", "locate"}, {"tick", -5}}, ok(0, json::object())},
      {{{"cmd", "locate"}, {"tick", 1920.5}}, ok(0, json::object())},
      {{{"cmd", "locate"}, {"tick", "12"}}, fail(0, "locate needs a numeric 'tick'")},
      {{{"cmd", "locate"}}, fail(0, "locate needs a numeric 'tick'")},
      {{{"cmd", "loadProject"}, {"version", 1}, {"project", {{"channels", {{"ch1", {{"generator", {{"type", "zelvo.fm"}}}}}}}}}},
       ok(0, {{"version", 1}})},
      {{{"cmd", "audition"}, {"channelId", "ch1"}, {"key", 64}}, ok(0, json::object())},
      {{{"cmd", "audition"}, {"channelId", "ch1"}, {"on", false}}, ok(0, json::object())},
      {{{"cmd", "audition"}, {"channelId", "ch9"}}, fail(0, "Unknown channel 'ch9'")},
      {{{"cmd", "audition"}}, fail(0, "Unknown channel ''")},
      {{{"cmd", "auditionOff"}}, ok(0, json::object())},
      {{{"cmd", "stopPreview"}}, ok(0, json::object())},
      {{{"cmd", "cancelRender"}}, ok(0, json::object())},
  };
  int id = 1;
  for (auto& s : steps) {
    SCOPED_TRACE(s.req.dump());
    s.req["id"] = id;
    s.reply["id"] = id;
    EXPECT_EQ(ask(p, s.req), s.reply);
    ++id;
  }
}

TEST(Serve, CommandsNobodyHandlesAreUnknown) {
  Proc p = engine_proc();
  const char* names[] = {"Ping", "plugins.", "plugins.list", "whatever"};
  int id = 1;
  for (const char* n : names) {
    EXPECT_EQ(ask(p, {{"id", id}, {"cmd", n}}), fail(id, std::string("Unknown command '") + n + "'"));
    ++id;
  }
}

TEST(Serve, OpenDeviceRefusesRatesNoRenderTakes) {
  Proc p = engine_proc();
  struct Case {
    json rate;
    const char* message;  // nullptr: opened at the rounded rate
  } cases[] = {
      {-5, "Unsupported sample rate -5 Hz: choose 8000 to 384000 Hz"},
      {0, "Unsupported sample rate 0 Hz: choose 8000 to 384000 Hz"},
      {7999.4, "Unsupported sample rate 7999.4 Hz: choose 8000 to 384000 Hz"},
      {384001, "Unsupported sample rate 384001 Hz: choose 8000 to 384000 Hz"},
      {1e12, "Unsupported sample rate 1000000000000 Hz: choose 8000 to 384000 Hz"},
      {7999.5, nullptr},
      {384000, nullptr},
      {22050, nullptr},
  };
  int id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate.dump());
    json r = ask(p, {{"id", id}, {"cmd", "openDevice"}, {"sampleRate", c.rate}});
    json hello = ask(p, {{"id", id + 1}, {"cmd", "hello"}, {"protocol", 1}});
    if (c.message) {
      EXPECT_EQ(r, fail(id, c.message));
    } else {
      ASSERT_EQ(r["ok"], true) << r;
      EXPECT_EQ(r["data"]["sampleRate"], std::round(c.rate.get<double>()));
    }
    // A refused rate leaves the engine at the rate it had.
    EXPECT_EQ(hello["data"]["device"]["sampleRate"], c.message ? 48000.0 : std::round(c.rate.get<double>()));
    if (!c.message) ASSERT_EQ(ask(p, {{"id", id + 2}, {"cmd", "openDevice"}, {"sampleRate", 48000}})["ok"], true);
    id += 3;
  }
}

TEST(Serve, DevicesWithoutAudioOutput) {
  Proc p = engine_proc();
  EXPECT_EQ(ask(p, {{"id", 1}, {"cmd", "listDevices"}}), ok(1, json::array()));
  json r = ask(p, {{"id", 2}, {"cmd", "openDevice"}, {"sampleRate", 44100.4}, {"bufferFrames", 8}});
  ASSERT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["data"]["sampleRate"], 44100);
  EXPECT_EQ(r["data"]["open"], false);
  EXPECT_EQ(r["data"]["message"], "Audio output disabled (--no-audio); running the null driver");
  json hello = ask(p, {{"id", 3}, {"cmd", "hello"}, {"protocol", 1}});
  EXPECT_EQ(hello["data"]["device"]["sampleRate"], 44100);
  // No "device" event with --no-audio.
  for (const auto& line : p.drain(testsupport::scaled(300ms)))
    EXPECT_EQ(line.find("\"device\""), std::string::npos) << line;
}

TEST(Serve, DevicesWithAudioOutputButNoDevice) {
  // A server name nobody runs: a JACK server of the machine's own, under
  // the default name, would be a device. A metadata store an earlier
  // engine left locked would hold up every open past the wait.
  testsupport::clear_jack_metadata();
  testsupport::ProcOptions none;
  none.env_set.push_back({"JACK_DEFAULT_SERVER", "zelvo-test-none-" + std::to_string(::getpid())});
  Proc p(testsupport::bin_path("zelvo-studio-engine"), {}, none);
  // The engine waits 5 s for its device thread's first open, which on a
  // busy machine can take longer; the status reads "Starting" until then,
  // and that open emits no event.
  json hello = ask(p, {{"id", 1}, {"cmd", "hello"}, {"protocol", 1}});
  const testsupport::Deadline opened(20s);
  for (int id = 100; hello["data"]["device"]["message"] == "Starting" && !opened.passed(); ++id) {
    std::this_thread::sleep_for(50ms);
    hello = ask(p, {{"id", id}, {"cmd", "hello"}, {"protocol", 1}});
  }
  EXPECT_EQ(hello["data"]["device"]["message"],
            "No audio output device could be opened: no default output device. Retrying every 2 s.");
  json r = ask(p, {{"id", 2}, {"cmd", "openDevice"}, {"deviceId", "jack:nope"}});
  EXPECT_EQ(r["data"]["message"],
            "No audio output device could be opened: device 'jack:nope' not found; default device: no default "
            "output device. Retrying every 2 s.");
  EXPECT_TRUE(p.read_event("device", 10000ms));
}

TEST(Serve, RenderCommandChecksItsJob) {
  Proc p = engine_proc();
  struct Case {
    std::string line;
    std::string message;
  } cases[] = {
      {R"({"id":1,"cmd":"render"})", "render needs a 'job'"},
      {R"({"id":1,"cmd":"render","job":{}})", "Invalid render job: missing field `path`"},
      {R"({"id":1,"cmd":"render","job":{"path":"a.wav","path":"b.wav"}})", "Invalid render job: duplicate field `path`"},
      {"\xe2\x80\x83" R"({"id":1,"cmd":"render","job":{"path":"a.wav","path":"b.wav"}})",
       "Invalid render job: duplicate field `path`"},
      {R"({"id":1,"cmd":"render","job":{"path":"a.wav","scope":null}})",
       "Invalid render job: invalid type: null, expected a render scope object with a \"kind\""},
      {R"({"id":1,"cmd":"render","job":{"path":"a.wav","scope":{"kind":"range","startTick":0}}})",
       "Invalid render job: missing field `endTick`"},
      {R"({"id":1,"cmd":"render","job":{"path":"a.wav","scope":{"kind":"range","startTick":100,"endTick":50}}})",
       "Invalid render range 100..50"},
      {R"({"id":1,"cmd":"render","job":{"path":"  "}})", "Render path is empty"},
      {R"({"id":1,"cmd":"render","job":{"path":"","stems":true}})", "Stem export needs a folder"},
      {R"({"id":1,"cmd":"render","job":{"path":"a.mp3","format":"mp3"}})",
       "MP3 export needs Windows' MP3 encoder (Media Foundation), which only Windows has"},
      {R"({"id":1,"cmd":"render","job":{"path":"a.mp3","format":"mp3","mp3Kbps":100}})",
       "MP3 bitrate 100 kbps is not supported: use 128, 192, 256 or 320"},
      {R"({"id":1,"cmd":"render","job":{"path":"a","format":"ogg"}})",
       "Unknown render format 'ogg' (use wav16, wav24, wav32f or mp3)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_TRUE(p.write_line(c.line));
    EXPECT_EQ(p.read_reply(1, 10000ms), fail(1, c.message));
  }
  // A valid job (an unknown key is ignored) renders, and the render slot is
  // free again by the time its answer is read.
  testsupport::TempDir dir;
  ASSERT_TRUE(p.write_line(json{{"id", 2}, {"cmd", "render"}, {"job", {{"path", dir.file("a.wav")}, {"unknownKey", 1}}}}
                               .dump()));
  json first = *p.read_reply(2, 30000ms);
  EXPECT_EQ(first["ok"], true) << first.dump();
  EXPECT_EQ(first["data"]["files"], json::array({dir.file("a.wav")}));
  json again = ask(p, {{"id", 3}, {"cmd", "render"}, {"job", {{"path", dir.file("b.wav")}, {"format", "wav16"}}}});
  EXPECT_EQ(again["ok"], true) << again.dump();
  EXPECT_TRUE(std::filesystem::exists(dir.file("b.wav")));
}

// What the song plays when an export removes its earlier set is what
// counts: a stem the song takes up while a second export runs stays, where
// once the export, going by its copy of the song from its start, removed
// it and the next render could not open it.
TEST(Serve, AStemTheSongTakesUpWhileAnExportRunsStays) {
  Proc p = engine_proc();
  testsupport::TempDir dir;
  const json project = json::parse(R"({
    "transport": {"bpm": 120, "activePatternId": "p"},
    "channels": {"a": {"generator": {"type": "zelvo.triosc"}, "insertId": "i1"},
                 "b": {"generator": {"type": "zelvo.triosc"}, "insertId": "i2"}},
    "patterns": {"p": {"notes": {"a": {"n": {"tick": 0, "dur": 1920, "key": 60, "vel": 1}},
                                 "b": {"n": {"tick": 0, "dur": 1920, "key": 48, "vel": 1}}}}},
    "mixer": {"masterId": "m", "insertOrder": ["m", "i1", "i2"],
              "inserts": {"m": {"name": "Master"}, "i1": {"name": "Keys", "routes": {"m": 1}},
                          "i2": {"name": "Bass", "routes": {"m": 1}}}}})");
  ASSERT_EQ(ask(p, {{"id", 1}, {"cmd", "loadProject"}, {"project", project}})["ok"], true);
  const std::string folder = dir.file("Stems");
  auto job = [&](json inserts, int loops) {
    return json{{"path", folder}, {"stems", true}, {"stemInserts", std::move(inserts)}, {"format", "wav16"},
                {"sampleRate", 8000}, {"scope", {{"kind", "pattern"}, {"patternId", "p"}}}, {"loops", loops}};
  };
  ASSERT_EQ(p.request({{"id", 2}, {"cmd", "render"}, {"job", job({"i1", "i2"}, 1)}}, 30000ms).value_or(json())["ok"],
            true);
  const std::string keys = folder + "/01 Keys.wav";
  const auto kept = std::filesystem::file_size(keys);

  // A long export that leaves "01 Keys.wav" out of its set; once it is
  // under way, the song takes that stem up.
  ASSERT_TRUE(p.send({{"id", 3}, {"cmd", "render"}, {"job", job({"i2"}, 300)}}));
  std::optional<json> answer;
  for (;;) {
    auto line = p.read_json(60000ms);
    ASSERT_TRUE(line) << "no answer";
    if (line->value("event", "") == "renderProgress") break;
    ASSERT_FALSE(line->contains("ok")) << "the export ended before the song changed: " << line->dump();
  }
  const json apply = {
      {"id", 4},
      {"cmd", "apply"},
      {"upserts",
       {{{"kind", "sample"}, {"id", "s"}, {"value", {{"path", keys}}}},
        {{"kind", "channel"},
         {"id", "c"},
         {"value", {{"generator", {{"type", "zelvo.audioclip"}, {"sampleId", "s"}}}, {"insertId", "m"}}}}}}};
  ASSERT_TRUE(p.send(apply));
  for (int pending = 2; pending > 0;) {
    auto line = p.read_json(120000ms);
    ASSERT_TRUE(line) << "no answer";
    if (!line->contains("ok")) continue;
    --pending;
    EXPECT_EQ((*line)["ok"], true) << line->dump();
  }
  ASSERT_TRUE(std::filesystem::exists(keys));
  EXPECT_EQ(std::filesystem::file_size(keys), kept);
}

// An application that sends the next render as soon as it reads the answer
// to the last is never turned away: the render slot is free by then. Short
// renders, while every core is kept busy, leave the widest gap between a
// render's end and its answer.
TEST(Serve, ARenderSentRightAfterTheLastAnswerIsTakenUnderLoad) {
  Proc p = engine_proc();
  testsupport::TempDir dir;
  std::atomic<bool> stop{false};
  std::vector<std::thread> load;
  for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i)
    load.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
      }
    });
  const json job = {{"path", dir.file("short.wav")}, {"tailSec", 0}, {"scope", {{"kind", "range"}, {"startTick", 0}, {"endTick", 1}}}};
  std::vector<json> refused;
  for (int id = 1; id <= 40; ++id) {
    auto r = p.request({{"id", id}, {"cmd", "render"}, {"job", job}}, 30000ms);
    if (!r) break;
    if ((*r)["ok"] != true) refused.push_back(*r);
  }
  stop = true;
  for (auto& t : load) t.join();
  EXPECT_EQ(refused, std::vector<json>{});
  EXPECT_TRUE(std::filesystem::exists(dir.file("short.wav")));
}

// Requests that end on other threads are answered once each, before the
// process ends: at the end of input, and before the reply to "shutdown".
TEST(Serve, EveryFileRequestIsAnsweredAtTheEnd) {
  testsupport::TempDir dir;
  const std::string wav = dir.file("a.wav");
  ASSERT_TRUE(dsp::wav::write_wav(wav, {std::vector<float>(4800, 0.25f)}, 48000, dsp::wav::WavFormat::Float32));
  for (bool shutdown : {false, true}) {
    SCOPED_TRACE(shutdown ? "shutdown" : "end of input");
    Proc p = engine_proc();
    ASSERT_TRUE(p.send({{"id", 1}, {"cmd", "previewFile"}, {"path", wav}}));
    ASSERT_TRUE(p.send({{"id", 2}, {"cmd", "sampleInfo"}, {"path", wav}}));
    ASSERT_TRUE(p.send({{"id", 3}, {"cmd", "peaks"}, {"path", wav}, {"buckets", 4}}));
    ASSERT_TRUE(p.send({{"id", 4}, {"cmd", "analyzeFile"}, {"path", wav}}));
    // A request that follows "shutdown" in the same write is read before the
    // session ends, and is refused rather than left unanswered.
    if (shutdown) ASSERT_TRUE(p.write_line(R"({"id":5,"cmd":"shutdown"})" "\n" R"({"id":6,"cmd":"sampleInfo","path":"x.wav"})"));
    else p.close_stdin();
    std::vector<json> ids;
    json preview, late;
    while (auto line = p.read_json(10000ms)) {
      if (!line->contains("id")) continue;
      ids.push_back((*line)["id"]);
      if ((*line)["id"] == 1) preview = *line;
      if ((*line)["id"] == 6) late = *line;
    }
    std::vector<json> want = {1, 2, 3, 4};
    std::vector<json> heard = ids;
    std::sort(heard.begin(), heard.end());
    if (shutdown) {
      want.push_back(5);
      want.push_back(6);
      ASSERT_FALSE(ids.empty());
      EXPECT_EQ(ids.back(), 5);
      EXPECT_EQ(late, fail(6, "The engine shut down before running 'sampleInfo'"));
    }
    EXPECT_EQ(heard, want);
    EXPECT_EQ(preview, ok(1, {{"durationSec", 0.1}}));
    EXPECT_EQ(p.wait_exit(10000ms), 0);
  }
}

// Clicking through files: a preview still decoding when a later preview or
// a stop is asked for never starts. Its request is still answered; what
// the master plays afterwards is the later request's alone.
TEST(Serve, OnlyTheLastPreviewRequestPlays) {
  testsupport::TempDir dir;
  const std::string slow = dir.file("long.wav"), quick = dir.file("short.wav");
  // Long enough that its decode is still running when the next request
  // comes; the short one decodes at once beside it.
  ASSERT_TRUE(dsp::wav::write_wav(slow, {std::vector<float>(48000 * 240, 0.375f), std::vector<float>(48000 * 240, 0.375f)},
                                  48000, dsp::wav::WavFormat::Pcm24));
  ASSERT_TRUE(dsp::wav::write_wav(quick, {std::vector<float>(48000 * 20, 0.1f)}, 48000, dsp::wav::WavFormat::Float32));
  const json project = json::parse(R"({"mixer": {"inserts": {"master": {"name": "Master", "isMaster": true}},
                                                 "insertOrder": ["master"], "masterId": "master"}})");
  struct Row {
    const char* name;
    std::optional<std::string> then;  // the later preview, or a stop
    float master;                     // the master's peak once both are answered
  };
  for (const Row& row : {Row{"a later preview", quick, 0.1f}, Row{"stopPreview", std::nullopt, 0.0f}}) {
    SCOPED_TRACE(row.name);
    Proc p = engine_proc();
    const json hello = ask(p, {{"id", "h"}, {"cmd", "hello"}, {"protocol", 1}});
    ASSERT_EQ(ask(p, {{"id", "l"}, {"cmd", "loadProject"}, {"version", 1}, {"project", project}})["ok"], true);
    ASSERT_TRUE(p.read_event("applied", 10000ms));
    testsupport::TelemetrySocket tel(hello["data"]["telemetry"]["port"].get<std::uint16_t>(),
                                     hello["data"]["telemetry"]["token"], 1000ms);
    ASSERT_TRUE(tel.ok());
    ASSERT_TRUE(p.send({{"id", 1}, {"cmd", "previewFile"}, {"path", slow}}));
    if (row.then) ASSERT_TRUE(p.send({{"id", 2}, {"cmd", "previewFile"}, {"path", *row.then}}));
    else ASSERT_TRUE(p.send({{"id", 2}, {"cmd", "stopPreview"}}));
    // Both answered, in whichever order the decodes end.
    std::map<int, json> replies;
    while (replies.size() < 2) {
      auto line = p.read_json(30000ms);
      ASSERT_TRUE(line) << "no reply";
      if (line->contains("id") && (*line)["id"].is_number()) replies[(*line)["id"].get<int>()] = *line;
    }
    EXPECT_EQ(replies[1], ok(1, {{"durationSec", 240}}));
    EXPECT_EQ(replies[2], ok(2, row.then ? json{{"durationSec", 20}} : json::object()));
    // Half a second of frames after the last answer.
    float peak = 0.0f;
    std::size_t frames = 0;
    const auto until = std::chrono::steady_clock::now() + 500ms;
    while (std::chrono::steady_clock::now() < until) {
      auto text = tel.read_text();
      ASSERT_TRUE(text);
      const json frame = json::parse(*text, nullptr, false);
      if (!frame.is_object() || !frame.contains("meters") || !frame["meters"].contains("master")) continue;
      for (const auto& side : frame["meters"]["master"]) peak = std::max(peak, side.get<float>());
      ++frames;
    }
    EXPECT_GT(frames, 0u);
    EXPECT_NEAR(peak, row.master, 1e-3f);
  }
}

// A reply far longer than the pipe holds, to an application slow to read
// it, is whole on standard output before the process ends, however the
// session ends.
constexpr std::size_t kLongPeaks = 50000;  // buckets: a reply line of about 1 MB

// A "peaks" request whose reply is far longer than a pipe holds, on a 2 s
// file written under `dir`.
json long_peaks_request(const testsupport::TempDir& dir) {
  const std::string wav = dir.file("ramp.wav");
  std::vector<float> ramp(96000);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i % 4801) / 4800.0f - 0.5f;
  if (!dsp::wav::write_wav(wav, {ramp}, 48000, dsp::wav::WavFormat::Float32)) return nullptr;
  return {{"id", 1}, {"cmd", "peaks"}, {"path", wav}, {"buckets", kLongPeaks}};
}

TEST(Serve, ALongReplyIsWholeBeforeTheEnd) {
  testsupport::TempDir dir;
  const json peaks = long_peaks_request(dir);
  ASSERT_FALSE(peaks.is_null());
  enum class End { Input, Shutdown, Signal };
  const std::pair<End, const char*> ends[] = {
      {End::Input, "end of input"}, {End::Shutdown, "shutdown"}, {End::Signal, "SIGTERM"}};
  // Side by side, so that their lags overlap.
  std::vector<std::unique_ptr<Proc>> procs;
  for (const auto& [end, name] : ends) {
    SCOPED_TRACE(name);
    Proc& p = *procs.emplace_back(std::make_unique<Proc>(testsupport::bin_path("zelvo-studio-engine"),
                                                         std::vector<std::string>{"--no-audio"}));
    ASSERT_EQ(ask(p, {{"id", 0}, {"cmd", "ping"}}), ok(0, json::object()));
    // Longer than the end waits for replies still to come.
    p.hold_stdout(3s);
    ASSERT_TRUE(p.send(peaks));
    if (end == End::Input) {
      p.close_stdin();
    } else if (end == End::Shutdown) {
      ASSERT_TRUE(p.send({{"id", 2}, {"cmd", "shutdown"}}));
    } else {
      std::this_thread::sleep_for(testsupport::scaled(300ms));  // the request is running
      p.kill_now(SIGTERM);
    }
  }
  for (std::size_t i = 0; i < procs.size(); ++i) {
    SCOPED_TRACE(ends[i].second);
    Proc& p = *procs[i];
    EXPECT_EQ(p.wait_exit(10000ms), 0);
    std::vector<json> replies;
    while (auto line = p.read_line(10000ms)) {
      auto v = json::parse(*line, nullptr, false);
      EXPECT_TRUE(v.is_object()) << "a line cut after " << line->size() << " bytes";
      if (v.is_object() && v.contains("id")) replies.push_back(std::move(v));
    }
    if (replies.empty()) {
      ADD_FAILURE() << "no reply at all";
      continue;
    }
    const json& first = replies[0];
    EXPECT_EQ(first.value("id", json()), 1);
    EXPECT_EQ(first.value("ok", false), true) << first.dump().substr(0, 200);
    EXPECT_EQ(first.value("data", json::object()).value("data", json::array()).size(), 2 * kLongPeaks);
    if (ends[i].first == End::Shutdown) EXPECT_EQ(replies, (std::vector<json>{first, ok(2, json::object())}));
    else EXPECT_EQ(replies.size(), 1u);
  }
}

// An application that stops reading in the middle of a long reply does not
// keep the engine from ending.
TEST(Serve, AReaderThatStopsReadingDoesNotHoldTheEnd) {
  testsupport::TempDir dir;
  const json peaks = long_peaks_request(dir);
  ASSERT_FALSE(peaks.is_null());
  Proc p = engine_proc();
  ASSERT_EQ(ask(p, {{"id", 0}, {"cmd", "ping"}}), ok(0, json::object()));
  p.hold_stdout(3600s);
  ASSERT_TRUE(p.send(peaks));
  std::this_thread::sleep_for(testsupport::scaled(300ms));  // the reply is going out
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(20000ms), 0);
}

TEST(Serve, PathCommandsNeedAResolvablePath) {
  testsupport::TempDir dir;
  Proc p(testsupport::bin_path("zelvo-studio-engine"), {"--no-audio", "--packs-dir", dir.path()});
  EXPECT_EQ(ask(p, {{"id", 1}, {"cmd", "sampleInfo"}}), fail(1, "sampleInfo needs a 'path'"));
  EXPECT_EQ(ask(p, {{"id", 2}, {"cmd", "peaks"}, {"path", 3}}), fail(2, "peaks needs a 'path'"));
  EXPECT_EQ(ask(p, {{"id", 3}, {"cmd", "previewFile"}}), fail(3, "previewFile needs a 'path'"));
  EXPECT_EQ(ask(p, {{"id", 4}, {"cmd", "peaks"}, {"path", "pack:Bad/a.wav"}}),
            fail(4, "'pack:Bad/a.wav' is not a valid sound pack path (expected pack:<pack id>/<file>)"));
  EXPECT_EQ(ask(p, {{"id", 5}, {"cmd", "sampleInfo"}, {"path", "pack:lofi/a.wav"}}),
            fail(5, "Sound pack lofi isn't installed: download it in Home > Sounds > Sound packs"));
  json r = ask(p, {{"id", 6}, {"cmd", "sampleInfo"}, {"path", dir.file("missing.wav")}});
  EXPECT_EQ(r["ok"], false);
  EXPECT_NE(r["message"].get<std::string>().find(dir.file("missing.wav")), std::string::npos) << r;
}

}  // namespace serve_test
