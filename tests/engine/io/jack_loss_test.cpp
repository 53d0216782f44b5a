// The engine binary while its JACK server dies, by SIGTERM and by SIGKILL,
// in the middle of playing a project and of recording a take. Every loss is
// reported, requests are answered throughout, the take that was recording
// ends as a readable file, and the device comes back with the server, at
// its own rate or another.
// ZELVO_JACK_LOSS_ROUNDS sets the number of rounds (each one kills the
// server four times); a few are enough for a test run, more make a soak.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/io/sync_peer.h"
#include "support/device_open.h"
#include "support/file_bytes.h"
#include "support/jack_server.h"
#include "support/jack_sine.h"
#include "support/proc.h"
#include "support/sh.h"
#include "support/time_scale.h"

namespace jack_loss_test {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::JackServer;
using testsupport::Proc;
using testsupport::scaled;

// Zero unless asked for: each round stops and restarts the server four
// times, half a minute or more on a busy machine.
int rounds() {
  const char* s = std::getenv("ZELVO_JACK_LOSS_ROUNDS");
  const int n = s ? std::atoi(s) : 0;
  return n > 0 ? n : 0;
}

json ask(Proc& p, json req) {
  auto r = p.request(std::move(req), 10000ms);
  return r ? *r : json();
}

// The next "device" event whose message starts with `prefix`.
std::optional<json> device_event(Proc& p, const std::string& prefix, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto e = p.read_event("device", std::chrono::duration_cast<std::chrono::milliseconds>(
                                        until - std::chrono::steady_clock::now()));
    if (!e) return std::nullopt;
    if ((*e)["status"].value("message", "").rfind(prefix, 0) == 0) return e;
  }
  return std::nullopt;
}

json demo_project() {
  std::ifstream f(std::string(ZELVO_FIXTURES_DIR) + "/../../examples/demo-project.json");
  return json::parse(f);
}

// The engine's output opened on the server and the example project loaded.
void open_with_demo(Proc& p) {
  ASSERT_TRUE(testsupport::output_opens(p, ask(p, {{"id", 1}, {"cmd", "hello"}, {"protocol", 1}})))
      << p.stderr_text();
  ASSERT_EQ(ask(p, {{"id", 2}, {"cmd", "loadProject"}, {"version", 1}, {"project", demo_project()}})["ok"], true);
}

}  // namespace jack_loss_test

TEST(JackLoss, ServerDeathWhilePlayingAndRecordingNeverCrashesAndLosesNoTake) {
  using namespace jack_loss_test;
  if (!JackServer::available()) GTEST_SKIP() << "jackd is not installed";
  JackServer server;
  ASSERT_TRUE(server.running());
  Proc p(testsupport::bin_path("zelvo-studio-engine"), {}, server.proc_options());
  ASSERT_NO_FATAL_FAILURE(open_with_demo(p));

  int id = 10;
  const int n = rounds();
  if (n == 0) GTEST_SKIP() << "set ZELVO_JACK_LOSS_ROUNDS (2 for a quick run, 20 for a soak)";
  for (int round = 0; round < n; ++round) {
    for (int sig : {SIGTERM, SIGKILL}) {
      for (bool record : {false, true}) {
        SCOPED_TRACE(testing::Message() << "round " << round << ", signal " << sig << (record ? ", recording" : ", playing"));
        testsupport::TempDir dir;
        if (record) {
          const json st = ask(p, {{"id", ++id}, {"cmd", "setRecord"}, {"armed", true}, {"audio", true}, {"dir", dir.path()}});
          ASSERT_EQ(st["data"]["input"]["open"], true) << st << p.stderr_text();
        }
        ASSERT_EQ(ask(p, {{"id", ++id}, {"cmd", "transport"}, {"action", "play"}})["ok"], true);
        std::this_thread::sleep_for(scaled(600ms));

        server.kill(sig);
        ASSERT_TRUE(device_event(p, "Audio device lost (", scaled(30000ms)))
            << p.stderr_text() << " exit " << p.wait_exit(100ms).value_or(-1);
        EXPECT_EQ(ask(p, {{"id", ++id}, {"cmd", "ping"}})["ok"], true);
        ASSERT_EQ(ask(p, {{"id", ++id}, {"cmd", "transport"}, {"action", "stop"}})["ok"], true);

        if (record) {
          // The lost input finished the take early; stopping ends it.
          std::optional<json> last = p.read_final_recorded();
          ASSERT_TRUE(last) << p.stderr_text();
          ASSERT_TRUE((*last)["audio"].is_object()) << *last;
          const std::string path = (*last)["audio"]["path"];
          EXPECT_EQ(std::filesystem::path(path).parent_path(), std::filesystem::path(dir.path()));
          EXPECT_TRUE(dsptest::sh("soxi -D " + dsptest::q(path))) << path;
          EXPECT_GT(std::atof(dsptest::sh_out("soxi -D " + dsptest::q(path)).c_str()), 0.0) << path;
          for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            EXPECT_EQ(e.path().extension(), ".wav") << e.path();
          ASSERT_EQ(ask(p, {{"id", ++id}, {"cmd", "setRecord"}, {"armed", false}})["ok"], true);
        }

        ASSERT_TRUE(server.start());
        auto back = device_event(p, "Audio device recovered", scaled(30000ms));
        ASSERT_TRUE(back) << p.stderr_text();
        EXPECT_EQ((*back)["status"]["open"], true);
      }
    }
  }

  p.close_stdin();
  EXPECT_EQ(p.wait_exit(10000ms), 0) << p.stderr_text();
  // Only the engine's own tagged lines reach standard error: neither RtMidi's
  // complaints about a missing server nor RtAudio's about a close of its own.
  std::istringstream err(p.stderr_text());
  for (std::string line; std::getline(err, line);) {
    if (!line.empty()) {
      EXPECT_EQ(line.front(), '[') << line;
    }
  }
}

// The input chosen for an armed take comes back with its server, as the
// output does, so the next take records audio again.
TEST(JackLoss, ArmedInputReopensWhenTheServerReturns) {
  using namespace jack_loss_test;
  if (!JackServer::available()) GTEST_SKIP() << "jackd is not installed";
  JackServer server;
  ASSERT_TRUE(server.running());
  Proc p(testsupport::bin_path("zelvo-studio-engine"), {}, server.proc_options());
  ASSERT_NO_FATAL_FAILURE(open_with_demo(p));
  testsupport::TempDir dir;
  const json armed = ask(p, {{"id", 3}, {"cmd", "setRecord"}, {"armed", true}, {"audio", true}, {"dir", dir.path()}});
  ASSERT_EQ(armed["data"]["input"]["open"], true) << armed << p.stderr_text();
  const json device = armed["data"]["input"]["deviceId"];

  server.kill(SIGKILL);
  auto lost = p.read_event("inputStatus", scaled(30000ms));
  ASSERT_TRUE(lost) << p.stderr_text();
  EXPECT_EQ((*lost)["status"]["open"], false);
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(device_event(p, "Audio device recovered", scaled(30000ms))) << p.stderr_text();

  int id = 10;
  json input;
  EXPECT_TRUE(testsupport::eventually(
      [&] {
        input = ask(p, {{"id", ++id}, {"cmd", "recordStatus"}})["data"]["input"];
        return input["open"] == true;
      },
      20s, 100ms))
      << input;
  EXPECT_EQ(input["deviceId"], device);
  EXPECT_FALSE(input.contains("message")) << input;
  // The application hears of it as it heard of the loss.
  std::optional<json> back;
  while (!back || (*back)["status"]["open"] != true) {
    back = p.read_event("inputStatus", scaled(10000ms));
    ASSERT_TRUE(back) << p.stderr_text();
  }

  ASSERT_EQ(ask(p, {{"id", ++id}, {"cmd", "transport"}, {"action", "play"}})["ok"], true);
  std::this_thread::sleep_for(scaled(800ms));
  ASSERT_EQ(ask(p, {{"id", ++id}, {"cmd", "transport"}, {"action", "stop"}})["ok"], true);
  std::optional<json> last = p.read_final_recorded();
  ASSERT_TRUE(last) << p.stderr_text();
  ASSERT_TRUE((*last)["audio"].is_object()) << *last;
  const std::string path = (*last)["audio"]["path"];
  EXPECT_GT(std::atof(dsptest::sh_out("soxi -D " + dsptest::q(path)).c_str()), 0.0) << path;
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(10000ms), 0) << p.stderr_text();
}

// A take recording when the server dies goes on once the server and the
// input are back: the take is as long as it recorded, the time without
// input is silence counted in "gaps", and the final event and a warning say
// for how long the input was lost.
TEST(JackLoss, ATakeGoesOnAcrossAServerLossAndSaysHowLongTheInputWasLost) {
  using namespace jack_loss_test;
  if (!JackServer::available()) GTEST_SKIP() << "jackd is not installed";
  JackServer server;
  ASSERT_TRUE(server.running());
  const testsupport::JackSineOptions sine_options{.server = server.name(), .name = "zelvo-takes-sine"};
  auto sine = testsupport::JackSine::start(sine_options);
  ASSERT_TRUE(sine);
  Proc p(testsupport::bin_path("zelvo-studio-engine"), {}, server.proc_options());
  ASSERT_NO_FATAL_FAILURE(open_with_demo(p));
  testsupport::TempDir dir;
  const json armed = ask(p, {{"id", 3}, {"cmd", "setRecord"}, {"armed", true}, {"audio", true}, {"dir", dir.path()}});
  ASSERT_EQ(armed["data"]["input"]["open"], true) << armed << p.stderr_text();
  const std::string engine_in = "zelvo-studio-" + std::to_string(p.pid()) + "-in";
  ASSERT_GT(sine->connect_when_present(engine_in), 0);
  int id = 10;
  ASSERT_EQ(ask(p, {{"id", ++id}, {"cmd", "transport"}, {"action", "play"}})["ok"], true);
  ASSERT_TRUE(testsupport::eventually(
      [&] { return ask(p, {{"id", ++id}, {"cmd", "recordStatus"}})["data"]["state"] == "recording"; }, 5s, 20ms));
  const auto recording = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1000ms);

  sine.reset();
  server.kill(SIGKILL);
  auto lost = p.read_event("inputStatus", 30000ms);
  ASSERT_TRUE(lost) << p.stderr_text();
  EXPECT_EQ((*lost)["status"]["open"], false);
  ASSERT_TRUE(server.start());
  sine = testsupport::JackSine::start(sine_options);
  ASSERT_TRUE(sine);
  std::optional<json> back;
  while (!back || (*back)["status"]["open"] != true) {
    back = p.read_event("inputStatus", 30000ms);
    ASSERT_TRUE(back) << p.stderr_text();
  }
  ASSERT_GT(sine->connect_when_present(engine_in), 0);
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(ask(p, {{"id", ++id}, {"cmd", "transport"}, {"action", "stop"}})["ok"], true);
  const double played = std::chrono::duration<double>(std::chrono::steady_clock::now() - recording).count();
  std::optional<json> last = p.read_final_recorded();
  ASSERT_TRUE(last) << p.stderr_text();
  ASSERT_TRUE((*last)["audio"].is_object()) << *last;
  const json& audio = (*last)["audio"];
  const std::string path = audio["path"];
  // From the first "recording" seen to the answer to stop; the take began
  // a little before the one and ended a little before the other.
  const double sec = audio["frames"].get<double>() / audio["sampleRate"].get<double>();
  EXPECT_GT(sec, played - 1.0) << *last;
  EXPECT_LT(sec, played + 1.0) << *last;
  EXPECT_GE(audio["gaps"], 1) << *last;
  ASSERT_TRUE(audio.contains("inputLostSec")) << *last;
  EXPECT_GT(audio["inputLostSec"].get<double>(), 0.0);
  EXPECT_LT(audio["inputLostSec"].get<double>(), played);
  EXPECT_TRUE(p.wait_stderr("[warn] The audio input was lost for ", 5000ms)) << p.stderr_text();
  EXPECT_EQ(p.stderr_text().find("input closed before the take ended"), std::string::npos) << p.stderr_text();
  // The audio after the return is in the take: its last half second holds
  // the sine.
  const std::string tail_peak = dsptest::sh_out("sox " + dsptest::q(path) + " -n trim -0.5 stat 2>&1 | awk '/Maximum amplitude/ {print $3}'");
  EXPECT_GT(std::atof(tail_peak.c_str()), 0.4) << tail_peak;
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(10000ms), 0) << p.stderr_text();
}

namespace jack_loss_test {

// The amplitude of the `hz` tone in the last half second of a take's first
// channel at `rate`; the silence of skipped cycles in it counts as silence.
double tail_tone(const std::string& path, unsigned rate, double hz) {
  const std::vector<float> take = dsptest::take_left(path);
  const std::size_t n = std::min<std::size_t>(take.size(), rate / 2);
  std::complex<double> sum;
  for (std::size_t i = 0; i < n; ++i)
    sum += static_cast<double>(take[take.size() - n + i]) * std::polar(1.0, -2.0 * M_PI * hz * i / rate);
  return n > 0 ? 2.0 * std::abs(sum) / n : 0.0;
}

}  // namespace jack_loss_test

// A take recording when the server goes away goes on when it comes back,
// at the take's own rate or at another: what follows is in the take, at the
// take's rate and pitch, after silence for the time the input was lost.
TEST(JackLoss, ATakeGoesOnWhenTheServerComesBackAtItsOwnRateOrAnother) {
  using namespace jack_loss_test;
  if (!JackServer::available()) GTEST_SKIP() << "jackd is not installed";
  for (const unsigned back_at : {48000u, 44100u}) {
    SCOPED_TRACE(testing::Message() << "back at " << back_at << " Hz");
    JackServer server;
    ASSERT_TRUE(server.running());
    const testsupport::JackSineOptions sine_options{
        .server = server.name(), .name = "zelvo-rate-sine", .frequency = 440.0, .amplitude = 0.5f};
    auto sine = testsupport::JackSine::start(sine_options);
    ASSERT_TRUE(sine);
    Proc p(testsupport::bin_path("zelvo-studio-engine"), {}, server.proc_options());
    ASSERT_TRUE(testsupport::output_opens(p, ask(p, {{"id", 1}, {"cmd", "hello"}, {"protocol", 1}})))
        << p.stderr_text();
    testsupport::TempDir dir;
    ask(p, {{"id", 2}, {"cmd", "setAudioInput"}, {"deviceId", "jack:zelvo-rate-sine"}});
    const json armed =
        ask(p, {{"id", 3}, {"cmd", "setRecord"}, {"armed", true}, {"audio", true}, {"dir", dir.path()}});
    ASSERT_EQ(armed["data"]["input"]["open"], true) << armed << p.stderr_text();
    int id = 10;
    ASSERT_EQ(ask(p, {{"id", ++id}, {"cmd", "transport"}, {"action", "play"}})["ok"], true);
    ASSERT_TRUE(testsupport::eventually(
        [&] { return ask(p, {{"id", ++id}, {"cmd", "recordStatus"}})["data"]["state"] == "recording"; }, 5s, 20ms));
    const auto recording = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1000ms);

    std::uint64_t xruns = sine->xruns() + sine->skips();
    sine.reset();
    server.kill(SIGKILL);
    std::optional<json> lost;
    while (!lost || (*lost)["status"]["open"] != false) {
      lost = p.read_event("inputStatus", scaled(30000ms));
      ASSERT_TRUE(lost) << p.stderr_text();
    }
    server.set_rate(back_at);
    ASSERT_TRUE(server.start());
    sine = testsupport::JackSine::start(sine_options);
    ASSERT_TRUE(sine);
    std::optional<json> back;
    while (!back || (*back)["status"]["open"] != true) {
      back = p.read_event("inputStatus", scaled(30000ms));
      ASSERT_TRUE(back) << p.stderr_text();
    }
    EXPECT_EQ((*back)["status"]["sampleRate"], back_at) << *back;
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(ask(p, {{"id", ++id}, {"cmd", "recordStatus"}})["data"]["state"], "recording");
    ASSERT_EQ(ask(p, {{"id", ++id}, {"cmd", "transport"}, {"action", "stop"}})["ok"], true);
    const double played = std::chrono::duration<double>(std::chrono::steady_clock::now() - recording).count();
    xruns += sine->xruns() + sine->skips();
    std::optional<json> last = p.read_final_recorded();
    ASSERT_TRUE(last) << p.stderr_text();
    ASSERT_TRUE((*last)["audio"].is_object()) << *last;
    const json& audio = (*last)["audio"];
    const std::string path = audio["path"];
    ASSERT_TRUE(audio.contains("inputLostSec")) << *last;
    const double lost_sec = audio["inputLostSec"].get<double>();
    // One file at the take's own rate, as long as the take ran.
    EXPECT_EQ(audio["sampleRate"], 48000) << *last;
    EXPECT_EQ(std::atof(dsptest::sh_out("soxi -r " + dsptest::q(path)).c_str()), 48000.0) << path;
    const double sec = audio["frames"].get<double>() / audio["sampleRate"].get<double>();
    testing::Test::RecordProperty("take" + std::to_string(back_at),
                                  (testing::Message() << sec << " s of a " << played << " s take, " << lost_sec
                                                      << " s lost, " << xruns << " xruns and skips")
                                      .GetString());
    // The silence of the loss, and the 2.5 s played around it. A server that
    // fell behind serves fewer frames than the time: the take's length is
    // evidence to the second only where it kept time.
    EXPECT_GT(lost_sec, 0.0);
    EXPECT_GT(sec - lost_sec, 1.5) << *last;
    EXPECT_LT(sec, played + 1.0) << *last;
    if (xruns == 0) EXPECT_GT(sec, played - 1.0) << *last;
    EXPECT_TRUE(p.wait_stderr("[warn] The audio input was lost for ", 5000ms)) << p.stderr_text();
    const std::string converted = "[warn] The audio input came back at 44100 Hz during take 1; what followed was "
                                  "converted to the take's 48000 Hz in ";
    if (back_at == 44100)
      EXPECT_TRUE(p.wait_stderr(converted, 5000ms)) << p.stderr_text();
    else
      EXPECT_EQ(p.stderr_text().find("The audio input came back at"), std::string::npos) << p.stderr_text();
    // The audio after the return is in the take at its own pitch: the 440 Hz
    // sine, not one the rates moved to 479 or 404 Hz.
    EXPECT_GT(tail_tone(path, 48000, 440.0), 0.3) << path;
    p.close_stdin();
    EXPECT_EQ(p.wait_exit(10000ms), 0) << p.stderr_text();
  }
}

namespace jack_loss_test {

// The amplitude of the `hz` tone in the last `sec` seconds the peer heard,
// at the server's `rate`; none while it has not heard that much.
std::optional<double> tone_level(const sync_peer::Peer& peer, unsigned rate, double hz, double sec = 0.25) {
  const auto n = static_cast<jack_nframes_t>(sec * rate);
  const jack_nframes_t to = peer.heard_to();
  std::complex<double> sum;
  for (jack_nframes_t i = 0; i < n; ++i) {
    const auto x = peer.sample(to - n + i);
    if (!x) return std::nullopt;
    sum += static_cast<double>(*x) * std::polar(1.0, -2.0 * M_PI * hz * i / rate);
  }
  return 2.0 * std::abs(sum) / n;
}

// A 1 kHz sine at 0.25 for 60 s on an audio clip, into the master.
json clip_project(const std::string& wav) {
  json p = json::parse(R"({
    "transport": {"bpm": 120, "mode": "song", "metronome": false},
    "channels": {"c": {"generator": {"type": "zelvo.audioclip", "sampleId": "s"}, "volume": 1, "insertId": "master"}},
    "playlist": {"tracks": {"t": {}},
                 "clips": {"a": {"kind": "audio", "channelId": "c", "start": 0, "length": 115200}}},
    "mixer": {"inserts": {"master": {"name": "Master", "isMaster": true}},
              "insertOrder": ["master"], "masterId": "master"}})");
  p["samples"] = {{"s", {{"path", wav}}}};
  return p;
}

}  // namespace jack_loss_test

// A song playing an audio clip while an input is monitored, as a listener
// hears it: when the server comes back at its own rate or another, both play
// on as they did before it went, as after an "openDevice" at that rate, also
// while a take records the input. The source and the listener may come back
// before the engine has its output again, and the metronome may click
// meanwhile.
TEST(JackLoss, TheSongAndTheMonitoredInputPlayOnWhenTheServerComesBackAtAnotherRate) {
  using namespace jack_loss_test;
  if (!JackServer::available()) GTEST_SKIP() << "jackd is not installed";
  testsupport::TempDir dir;
  const std::string wav = dir.file("sine.wav");
  ASSERT_TRUE(dsptest::sh("sox -n -r 48000 -c 1 -b 16 " + dsptest::q(wav) + " synth 60 sine 1000 vol 0.25"));
  struct Case {
    unsigned back_at;
    bool take;
    unsigned period = 512;
    const char* source = "zelvo-monitor-sine";
    double hz = 300.0;
    // The metronome clicks, and the source and the listener start again as
    // soon as the server is back, before the engine's output is.
    bool peers_first = false;
    // The server is stopped by a signal it shuts down on, and the source,
    // a program of its own, is killed rather than closed.
    bool killed = false;
  };
  for (const Case c : {Case{48000, false}, Case{44100, false}, Case{44100, true},
                       Case{44100, true, 256, "src", 440.0, true},
                       Case{44100, true, 256, "src", 440.0, true, true}}) {
    const unsigned back_at = c.back_at;
    SCOPED_TRACE(testing::Message() << "back at " << back_at << " Hz" << (c.take ? ", a take recording" : "")
                                    << ", period " << c.period << ", source " << c.source);
    JackServer server({.period = c.period});
    ASSERT_TRUE(server.running());
    const testsupport::JackSineOptions sine_options{
        .server = server.name(), .name = c.source, .frequency = c.hz, .amplitude = 0.2f};
    std::unique_ptr<testsupport::JackSine> sine;
    std::optional<Proc> source;
    const auto start_source = [&] {
      if (!c.killed) return (sine = testsupport::JackSine::start(sine_options)) != nullptr;
      source.reset();
      source.emplace(testsupport::bin_path("zelvo-jack-sine"),
                     std::vector<std::string>{server.name(), c.source, std::to_string(c.hz), "0.2"},
                     server.proc_options());
      return source->read_line(scaled(10000ms)) == "ready";
    };
    ASSERT_TRUE(start_source());
    Proc p(testsupport::bin_path("zelvo-studio-engine"), {}, server.proc_options());
    ASSERT_TRUE(testsupport::output_opens(p, ask(p, {{"id", 1}, {"cmd", "hello"}, {"protocol", 1}})))
        << p.stderr_text();
    json project = clip_project(wav);
    project["transport"]["metronome"] = c.peers_first;
    ASSERT_EQ(ask(p, {{"id", 2}, {"cmd", "loadProject"}, {"version", 1}, {"project", project}})["ok"], true);
    ASSERT_TRUE(p.read_event("applied", 10000ms)) << p.stderr_text();
    const json input = ask(p, {{"id", 3}, {"cmd", "setAudioInput"}, {"deviceId", std::string("jack:") + c.source},
                               {"monitor", true}});
    ASSERT_EQ(input["data"]["open"], true) << input << p.stderr_text();
    int id = 10;
    if (c.take)
      ASSERT_EQ(ask(p, {{"id", ++id}, {"cmd", "setRecord"}, {"armed", true}, {"audio", true}, {"dir", dir.path()}})["ok"],
                true);
    ASSERT_EQ(ask(p, {{"id", ++id}, {"cmd", "transport"}, {"action", "play"}})["ok"], true);

    // What a listener hears: the clip's 1 kHz and the input's tone.
    auto peer = sync_peer::Peer::start(server.name());
    ASSERT_TRUE(peer);
    ASSERT_TRUE(testsupport::eventually([&] { return peer->connect_engine_output(p.pid()) > 0; }, 10s));
    double clip_before = 0.0, input_before = 0.0;
    ASSERT_TRUE(testsupport::eventually(
        [&] {
          const auto clip = tone_level(*peer, 48000, 1000.0);
          const auto in = tone_level(*peer, 48000, c.hz);
          clip_before = clip.value_or(0.0);
          input_before = in.value_or(0.0);
          return clip_before > 0.1 && input_before > 0.1;
        },
        10s, 50ms))
        << "clip " << clip_before << ", input " << input_before << "\n"
        << p.stderr_text();

    // Under a take, the server goes a while after play and stays away a
    // while, as a musician's does.
    if (c.take) std::this_thread::sleep_for(1500ms);
    if (c.killed) {
      server.kill(SIGTERM);
      ::kill(source->pid(), SIGKILL);
    }
    peer.reset();
    sine.reset();
    if (!c.killed) server.kill(SIGKILL);
    ASSERT_TRUE(device_event(p, "Audio device lost (", scaled(30000ms))) << p.stderr_text();
    if (c.take) std::this_thread::sleep_for(1500ms);
    server.set_rate(back_at);
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(start_source());
    if (c.peers_first) {
      peer = sync_peer::Peer::start(server.name());
      ASSERT_TRUE(peer);
      ASSERT_TRUE(testsupport::eventually([&] { return peer->connect_engine_output(p.pid()) > 0; }, scaled(30000ms)));
    }
    auto back = device_event(p, "Audio device recovered", scaled(30000ms));
    ASSERT_TRUE(back) << p.stderr_text();
    EXPECT_EQ((*back)["status"]["sampleRate"], back_at) << *back;
    if (!c.peers_first) {
      peer = sync_peer::Peer::start(server.name());
      ASSERT_TRUE(peer);
    }
    ASSERT_TRUE(testsupport::eventually([&] { return peer->connect_engine_output(p.pid()) > 0; }, 10s));
    // In that order, the input sounds within 3 s of its "inputStatus" open.
    if (c.peers_first) {
      bool lost = false, open = false;
      const testsupport::Deadline until(scaled(30000ms));
      while (!open && !until.passed()) {
        const auto e = p.read_event("inputStatus", until.left());
        if (!e) break;
        const bool is_open = (*e)["status"].value("open", false);
        lost = lost || !is_open;
        open = lost && is_open;
      }
      ASSERT_TRUE(open) << p.stderr_text();
    }

    // Both play on at the new rate as loud as before, once the input is back.
    // (An input back before the output may be refused against the null
    // driver's old rate meanwhile; monitoring follows once the output is back.)
    double clip_after = 0.0, input_after = 0.0;
    const bool as_before = testsupport::eventually(
        [&] {
          clip_after = tone_level(*peer, back_at, 1000.0).value_or(0.0);
          input_after = tone_level(*peer, back_at, c.hz).value_or(0.0);
          // Xruns only ever lower a level: the one before is the least it may be.
          auto near = [](double after, double before) { return after > 0.8 * before && after < 0.6; };
          return near(clip_after, clip_before) && near(input_after, input_before);
        },
        c.peers_first ? std::chrono::milliseconds(scaled(3000ms)) : std::chrono::milliseconds(20s), 50ms);
    testing::Test::RecordProperty("levels" + std::to_string(back_at) + (c.take ? "take" : "") + c.source,
                                  (testing::Message() << "clip " << clip_before << " -> " << clip_after << ", input "
                                                      << input_before << " -> " << input_after)
                                      .GetString());
    EXPECT_TRUE(as_before) << "clip " << clip_before << " -> " << clip_after << ", input " << input_before << " -> "
                           << input_after << "\n"
                           << p.stderr_text();
    const json hello = ask(p, {{"id", ++id}, {"cmd", "hello"}, {"protocol", 1}});
    EXPECT_EQ(hello["data"]["device"]["sampleRate"], back_at) << hello;
    if (c.take) {
      EXPECT_EQ(ask(p, {{"id", ++id}, {"cmd", "recordStatus"}})["data"]["state"], "recording");
      ASSERT_EQ(ask(p, {{"id", ++id}, {"cmd", "transport"}, {"action", "stop"}})["ok"], true);
      const auto last = p.read_final_recorded();
      ASSERT_TRUE(last) << p.stderr_text();
      EXPECT_TRUE((*last)["audio"].is_object()) << *last;
    }
    p.close_stdin();
    EXPECT_EQ(p.wait_exit(10000ms), 0) << p.stderr_text();
  }
}

namespace jack_loss_test {

// The frames at which the peer heard a sound begin after a quarter of a
// second of silence, from `from` on.
std::vector<jack_nframes_t> onsets(const sync_peer::Peer& peer, jack_nframes_t from, unsigned rate) {
  std::vector<jack_nframes_t> out;
  const jack_nframes_t quiet_for = rate / 4;
  jack_nframes_t quiet = 0;
  for (jack_nframes_t f = from; static_cast<std::int32_t>(peer.heard_to() - f) > 0; ++f) {
    const float x = std::fabs(peer.sample(f).value_or(0.0f));
    if (x > 0.01f && quiet >= quiet_for) out.push_back(f);
    quiet = x < 0.001f ? quiet + 1 : 0;
  }
  return out;
}

}  // namespace jack_loss_test

// A four-bar count-in at 60 BPM while the server goes away after its
// second click and comes back at 44.1 kHz: the clicks after the return
// come a second apart at the new rate, and the take starts at the end of
// the count-in.
TEST(JackLoss, ACountInKeepsTheSongsTempoWhenTheServerComesBackAtAnotherRate) {
  using namespace jack_loss_test;
  if (!JackServer::available()) GTEST_SKIP() << "jackd is not installed";
  JackServer server({.period = 512});
  ASSERT_TRUE(server.running());
  Proc p(testsupport::bin_path("zelvo-studio-engine"), {}, server.proc_options());
  ASSERT_TRUE(testsupport::output_opens(p, ask(p, {{"id", 1}, {"cmd", "hello"}, {"protocol", 1}})))
      << p.stderr_text();
  const json project = json::parse(R"({
    "transport": {"bpm": 60, "mode": "song", "metronome": false},
    "mixer": {"inserts": {"master": {"name": "Master", "isMaster": true}},
              "insertOrder": ["master"], "masterId": "master"}})");
  ASSERT_EQ(ask(p, {{"id", 2}, {"cmd", "loadProject"}, {"version", 1}, {"project", project}})["ok"], true);
  ASSERT_EQ(ask(p, {{"id", 3}, {"cmd", "setRecord"}, {"armed", true}, {"audio", false}, {"countInBars", 4}})["ok"],
            true);
  auto peer = sync_peer::Peer::start(server.name());
  ASSERT_TRUE(peer);
  ASSERT_TRUE(testsupport::eventually([&] { return peer->connect_engine_output(p.pid()) > 0; }, 10s));
  const jack_nframes_t listening = peer->heard_to();
  int id = 10;
  ASSERT_EQ(ask(p, {{"id", ++id}, {"cmd", "transport"}, {"action", "play"}})["ok"], true);
  ASSERT_TRUE(testsupport::eventually([&] { return onsets(*peer, listening, 48000).size() >= 2; }, 10s))
      << "the count-in's clicks were not heard";

  peer.reset();
  server.kill(SIGKILL);
  ASSERT_TRUE(device_event(p, "Audio device lost (", scaled(30000ms))) << p.stderr_text();
  server.set_rate(44100);
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(device_event(p, "Audio device recovered", scaled(30000ms))) << p.stderr_text();
  peer = sync_peer::Peer::start(server.name());
  ASSERT_TRUE(peer);
  ASSERT_TRUE(testsupport::eventually([&] { return peer->connect_engine_output(p.pid()) > 0; }, 10s));
  const jack_nframes_t back = peer->heard_to();
  json state;
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        state = ask(p, {{"id", ++id}, {"cmd", "recordStatus"}})["data"];
        return state["state"] == "recording";
      },
      30s, 50ms))
      << state;

  // Each pair of clicks heard after the return without an xrun between.
  const auto clicks = onsets(*peer, back, 44100);
  std::vector<std::int64_t> apart;
  for (std::size_t i = 1; i < clicks.size(); ++i)
    if (peer->xruns_at(clicks[i - 1]) == peer->xruns_at(clicks[i]))
      apart.push_back(static_cast<std::int32_t>(clicks[i] - clicks[i - 1]));
  std::string figures;
  for (auto a : apart) figures += " " + std::to_string(a);
  testing::Test::RecordProperty("clicksApart", figures);
  ASSERT_FALSE(apart.empty()) << "no two clicks heard after the return without an xrun between";
  EXPECT_TRUE(std::all_of(apart.begin(), apart.end(), [](std::int64_t a) { return std::abs(a - 44100) <= 64; }))
      << "clicks apart, in frames:" << figures;
  ASSERT_EQ(ask(p, {{"id", ++id}, {"cmd", "transport"}, {"action", "stop"}})["ok"], true);
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(10000ms), 0) << p.stderr_text();
}
