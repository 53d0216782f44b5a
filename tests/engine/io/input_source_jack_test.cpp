// The engine recording from another JACK client's ports while that client
// ends and a client of the same name comes back: the input is lost and
// found again as across a server loss, and the take goes on in one file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/device_open.h"
#include "support/jack_server.h"
#include "support/jack_sine.h"
#include "support/proc.h"
#include "support/sh.h"
#include "support/time_scale.h"

namespace input_source_jack_test {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::JackServer;
using testsupport::Proc;

json ask(Proc& p, json req) {
  auto r = p.request(req, 15000ms);
  if (r) return *r;
  ADD_FAILURE() << "no reply to " << req.dump() << "; the engine wrote:\n" << p.stderr_text();
  return json::object();
}

// The next "inputStatus" event whose "open" is `open`.
std::optional<json> input_status(Proc& p, bool open, std::chrono::milliseconds limit) {
  const testsupport::Deadline until(limit);
  while (!until.passed()) {
    auto e = p.read_event("inputStatus", until.left());
    if (!e) return std::nullopt;
    if ((*e)["status"]["open"] == open) return e;
  }
  return std::nullopt;
}

// The peak of the last half second of a file, as sox reads it; -1 when it
// cannot.
double tail_peak(const std::string& path) {
  const std::string label = "Maximum amplitude:";
  const std::string report = dsptest::sh_out("(sox " + dsptest::q(path) + " -n trim -0.5 stat 2>&1)");
  const auto at = report.find(label);
  return at == std::string::npos ? -1.0 : std::atof(report.c_str() + at + label.size());
}

}  // namespace input_source_jack_test

TEST(InputSourceJack, ATakeGoesOnWhenItsSourceClientLeavesAndComesBack) {
  using namespace input_source_jack_test;
  if (!JackServer::available()) GTEST_SKIP() << "jackd is not installed";
  JackServer server({.period = 1024});  // a long cycle, for fewer xruns on a busy machine
  ASSERT_TRUE(server.running());
  const testsupport::JackSineOptions sine_options{
      .server = server.name(), .name = "zelvo-source-sine", .frequency = 440.0, .amplitude = 0.5f};
  auto sine = testsupport::JackSine::start(sine_options);
  ASSERT_TRUE(sine);
  testsupport::TempDir dir;
  Proc p(testsupport::bin_path("zelvo-studio-engine"), {}, server.proc_options());
  ASSERT_TRUE(testsupport::output_opens(p, ask(p, {{"id", 1}, {"cmd", "hello"}, {"protocol", 1}})))
      << p.stderr_text();
  ask(p, {{"id", 2}, {"cmd", "setAudioInput"}, {"deviceId", "jack:zelvo-source-sine"}});
  const json armed =
      ask(p, {{"id", 3}, {"cmd", "setRecord"}, {"armed", true}, {"audio", true}, {"dir", dir.path()}});
  ASSERT_EQ(armed["data"]["input"]["open"], true) << armed << p.stderr_text();
  ASSERT_EQ(armed["data"]["input"]["deviceId"], "jack:zelvo-source-sine") << armed;

  int id = 10;
  ASSERT_EQ(ask(p, {{"id", ++id}, {"cmd", "transport"}, {"action", "play"}})["ok"], true);
  ASSERT_TRUE(testsupport::eventually(
      [&] { return ask(p, {{"id", ++id}, {"cmd", "recordStatus"}})["data"]["state"] == "recording"; }, 5s, 20ms));
  const auto recording = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1000ms);

  // The source ends: the application hears that the input is lost.
  const auto gone = std::chrono::steady_clock::now();
  sine.reset();
  auto lost = input_status(p, false, 10000ms);
  ASSERT_TRUE(lost) << p.stderr_text();
  EXPECT_TRUE((*lost)["status"].value("message", "").starts_with("Audio input lost: ")) << *lost;
  EXPECT_TRUE(p.wait_stderr("[warn] Audio input lost: ")) << p.stderr_text();
  std::this_thread::sleep_for(1000ms);

  // A client of the same name comes back, and the input with it.
  const auto returned = std::chrono::steady_clock::now();
  sine = testsupport::JackSine::start(sine_options);
  ASSERT_TRUE(sine);
  auto back = input_status(p, true, 20000ms);
  ASSERT_TRUE(back) << p.stderr_text();
  const auto reopened = std::chrono::steady_clock::now();
  EXPECT_EQ((*back)["status"]["deviceId"], "jack:zelvo-source-sine") << *back;
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(ask(p, {{"id", ++id}, {"cmd", "transport"}, {"action", "stop"}})["ok"], true);
  const double played = std::chrono::duration<double>(std::chrono::steady_clock::now() - recording).count();

  std::optional<json> last;
  while (!last || (*last)["final"] != true) {
    last = p.read_event("recorded", 30000ms);
    ASSERT_TRUE(last) << p.stderr_text();
  }
  ASSERT_TRUE((*last)["audio"].is_object()) << *last;
  const json& audio = (*last)["audio"];
  const std::string path = audio["path"];
  // One take, one file, as long as the take ran.
  const double sec = audio["frames"].get<double>() / audio["sampleRate"].get<double>();
  EXPECT_GT(sec, played - 1.0) << *last;
  EXPECT_LT(sec, played + 1.0) << *last;
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().string(), path);
    ++files;
  }
  EXPECT_EQ(files, 1);
  // The silence stands for the time the source was away, no less than its
  // absence and no more than until the input was back.
  EXPECT_GE(audio["gaps"], 1) << *last;
  ASSERT_TRUE(audio.contains("inputLostSec")) << *last;
  const double lost_sec = audio["inputLostSec"].get<double>();
  EXPECT_GT(lost_sec, std::chrono::duration<double>(returned - gone).count() - 0.5) << *last;
  const double margin = std::chrono::duration<double>(testsupport::scaled(500ms)).count();
  EXPECT_LT(lost_sec, std::chrono::duration<double>(reopened - gone).count() + margin) << *last;
  EXPECT_TRUE(p.wait_stderr("[warn] The audio input was lost for ", 5000ms)) << p.stderr_text();
  EXPECT_EQ(p.stderr_text().find("input closed before the take ended"), std::string::npos) << p.stderr_text();
  // After the return the take holds the source's sine again.
  EXPECT_NEAR(tail_peak(path), 0.5, 0.01) << path;
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(10000ms), 0) << p.stderr_text();
}
