// The engine binary on a real device: a private JACK server on the dummy
// driver. The engine opens its "system" client, lists it, survives the
// server's death (answering throughout) and comes back when it returns.
#include "engine/io/audio_jack.h"

#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string>
#include <thread>

#include <jack/jack.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/device_open.h"
#include "support/jack_server.h"
#include "support/proc.h"

namespace audio_jack_test {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::JackServer;
using testsupport::Proc;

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

}  // namespace audio_jack_test

TEST(JackDevice, EngineOpensListsLosesAndRecoversTheServer) {
  using namespace audio_jack_test;
  if (!JackServer::available()) GTEST_SKIP() << "jackd is not installed";
  JackServer server({.playback = 4});
  ASSERT_TRUE(server.running());
  Proc p(testsupport::bin_path("zelvo-studio-engine"), {}, server.proc_options());

  json hello = ask(p, {{"id", 1}, {"cmd", "hello"}, {"protocol", 1}});
  ASSERT_TRUE(testsupport::output_opens(p, hello)) << p.stderr_text();
  if (!hello["data"]["device"].value("open", false)) hello = ask(p, {{"id", 11}, {"cmd", "hello"}, {"protocol", 1}});
  const json& dev = hello["data"]["device"];
  EXPECT_EQ(dev["id"], "jack:system");
  EXPECT_EQ(dev["name"], "system");
  EXPECT_EQ(dev["backend"], "jack");
  EXPECT_EQ(dev["open"], true);
  EXPECT_EQ(dev["sampleRate"], 48000);
  EXPECT_EQ(dev["bufferFrames"], 256);  // the server's period, as measured
  EXPECT_GT(dev["outputLatencyMs"].get<double>(), 0.0);
  EXPECT_FALSE(dev.contains("message"));

  // The engine's own client is not a device.
  json list = ask(p, {{"id", 2}, {"cmd", "listDevices"}});
  EXPECT_EQ(list["data"], json::parse(R"([{"backend":"jack","channels":4,"id":"jack:system","isDefault":true,
                                           "name":"system","sampleRates":[48000]}])"));

  json reopened = ask(p, {{"id", 3}, {"cmd", "openDevice"}, {"deviceId", "system"}, {"sampleRate", 44100}});
  EXPECT_EQ(reopened["data"]["id"], "jack:system");
  EXPECT_EQ(reopened["data"]["sampleRate"], 48000);  // the server's rate is the only one
  ASSERT_TRUE(device_event(p, "", 5000ms));

  server.kill(SIGKILL);
  auto lost = device_event(p, "Audio device lost (", 10000ms);
  ASSERT_TRUE(lost) << p.stderr_text() << " exit " << p.wait_exit(100ms).value_or(-1);
  const std::string message = (*lost)["status"]["message"];
  EXPECT_EQ(message.substr(message.size() - std::string("); retrying every 2 s").size()), "); retrying every 2 s");
  EXPECT_EQ((*lost)["status"]["open"], false);
  // Requests are still answered on the null driver, across recovery tries.
  EXPECT_EQ(ask(p, {{"id", 4}, {"cmd", "ping"}})["ok"], true);
  std::this_thread::sleep_for(4500ms);
  EXPECT_EQ(ask(p, {{"id", 5}, {"cmd", "hello"}, {"protocol", 1}})["data"]["device"]["open"], false);
  json empty = ask(p, {{"id", 6}, {"cmd", "listDevices"}});
  EXPECT_EQ(empty["data"], json::array());

  ASSERT_TRUE(server.start());
  auto back = device_event(p, "Audio device recovered", 10000ms);
  ASSERT_TRUE(back) << p.stderr_text();
  EXPECT_EQ((*back)["status"]["id"], "jack:system");
  EXPECT_EQ((*back)["status"]["open"], true);
  EXPECT_TRUE(p.wait_stderr("[info] Audio output recovered on system", 2000ms));
  // libjack says nothing of its own, even while no server answers.
  const std::string err = p.stderr_text();
  EXPECT_EQ(err.find("Cannot connect to server"), std::string::npos) << err;
  EXPECT_EQ(err.find("jack server is not running"), std::string::npos) << err;
  EXPECT_EQ(err.find("MMCSS"), std::string::npos) << err;  // a Windows-only notion

  p.close_stdin();
  EXPECT_EQ(p.wait_exit(5000ms), 0);
}

// RtAudio probes a server under fixed client names, and a client's
// notification socket is named after the client alone, whatever its
// server: probes of two processes at once would take each other's notices.
// This process's probes go by its own name.
TEST(JackDevice, ProbeClientsGoByTheProcessOwnName) {
  if (!testsupport::JackServer::available()) GTEST_SKIP() << "jackd is not installed";
  testsupport::JackServer server;
  ASSERT_TRUE(server.running());
  const std::string own = "zelvo-studio-" + std::to_string(::getpid());
  ASSERT_EQ(engine::audio_jack::probe_client_name().rfind(own, 0), 0u) << engine::audio_jack::probe_client_name();
  for (const char* fixed : {"RtApiJackCount", "RtApiJackInfo"}) {
    jack_client_t* c = jack_client_open(fixed, static_cast<jack_options_t>(JackNoStartServer | JackServerName), nullptr,
                                        server.name().c_str());
    ASSERT_NE(c, nullptr) << fixed;
    EXPECT_EQ(std::string(jack_get_client_name(c)), engine::audio_jack::probe_client_name()) << fixed;
    jack_client_close(c);
  }
}
