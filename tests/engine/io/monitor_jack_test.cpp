// The monitored input as a listener hears it through the engine's output,
// on a private JACK server at the periods a musician may set.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/io/sync_peer.h"
#include "support/device_open.h"
#include "support/jack_server.h"
#include "support/jack_sine.h"
#include "support/proc.h"
#include "support/time_scale.h"

namespace monitor_jack_test {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::JackServer;
using testsupport::Proc;

json ask(Proc& p, json req) {
  auto r = p.request(std::move(req), 15000ms);
  return r ? *r : json();
}

// A master and nothing else.
json bare_project() {
  return json::parse(R"({
    "transport": {"bpm": 120, "mode": "song", "metronome": false},
    "mixer": {"inserts": {"master": {"name": "Master", "isMaster": true}},
              "insertOrder": ["master"], "masterId": "master"}})");
}

// The share of `from`..`to`, in stretches of 128 frames (more than one
// turn of a 440 Hz sine), in which the sine is heard near its level.
double heard_share(const sync_peer::Peer& peer, jack_nframes_t from, jack_nframes_t to, float level) {
  std::size_t stretches = 0, heard = 0;
  for (jack_nframes_t at = from; static_cast<std::int32_t>(to - at) >= 128; at += 128) {
    float peak = 0.0f;
    for (jack_nframes_t i = 0; i < 128; ++i) peak = std::max(peak, std::fabs(peer.sample(at + i).value_or(0.0f)));
    ++stretches;
    if (peak > 0.8f * level) ++heard;
  }
  return stretches ? static_cast<double>(heard) / static_cast<double>(stretches) : 0.0;
}

}  // namespace monitor_jack_test

// A 440 Hz input monitored at a short, a long and the longest period: the
// listener hears it whole, over a stretch of several periods in which the
// server reported no xrun.
TEST(MonitorJack, TheMonitoredInputIsHeardWholeAtEveryPeriod) {
  using namespace monitor_jack_test;
  if (!JackServer::available()) GTEST_SKIP() << "jackd is not installed";
  constexpr float kLevel = 0.25f;
  for (const unsigned period : {256u, 4096u, 8192u}) {
    SCOPED_TRACE(testing::Message() << period << " frames");
    JackServer server({.period = period});
    ASSERT_TRUE(server.running());
    auto sine = testsupport::JackSine::start(
        {.server = server.name(), .name = "zelvo-monitor-sine", .frequency = 440.0, .amplitude = kLevel});
    ASSERT_TRUE(sine);
    Proc p(testsupport::bin_path("zelvo-studio-engine"), {}, server.proc_options());
    ASSERT_TRUE(testsupport::output_opens(p, ask(p, {{"id", 1}, {"cmd", "hello"}, {"protocol", 1}})))
        << p.stderr_text();
    ASSERT_EQ(ask(p, {{"id", 2}, {"cmd", "loadProject"}, {"version", 1}, {"project", bare_project()}})["ok"], true);
    ASSERT_TRUE(p.read_event("applied", 10000ms)) << p.stderr_text();
    const json input =
        ask(p, {{"id", 3}, {"cmd", "setAudioInput"}, {"deviceId", "jack:zelvo-monitor-sine"}, {"monitor", true}});
    ASSERT_EQ(input["data"]["open"], true) << input << p.stderr_text();
    auto peer = sync_peer::Peer::start(server.name());
    ASSERT_TRUE(peer);
    ASSERT_TRUE(testsupport::eventually([&] { return peer->connect_engine_output(p.pid()) > 0; }, 10s));
    // Once the listener hears the input at all.
    ASSERT_TRUE(testsupport::eventually(
        [&] {
          const jack_nframes_t to = peer->heard_to();
          return heard_share(*peer, to - 4 * period, to, kLevel) > 0.0;
        },
        20s, 20ms))
        << p.stderr_text();

    // Stretches of four periods and two seconds at least, from half a
    // second after the last one, until one passes without an xrun.
    const jack_nframes_t span = std::max<jack_nframes_t>(4 * period, 96000);
    double share = 0.0;
    bool clean = false;
    const testsupport::Deadline until(90s);
    for (int tried = 0; tried < 5 && !clean && !until.passed(); ++tried) {
      const jack_nframes_t from = peer->heard_to() + 24000 + 2 * period, to = from + span;
      ASSERT_TRUE(testsupport::eventually(
          [&] { return static_cast<std::int32_t>(peer->heard_to() - to) >= 0; }, 60s, 20ms));
      clean = peer->xruns_at(from) == peer->xruns_at(to - 1);
      share = heard_share(*peer, from, to, kLevel);
    }
    testing::Test::RecordProperty("heard" + std::to_string(period), std::to_string(share));
    ASSERT_TRUE(clean) << "JACK reported xruns in every stretch";
    EXPECT_GT(share, 0.99) << p.stderr_text();
    p.close_stdin();
    EXPECT_EQ(p.wait_exit(10000ms), 0) << p.stderr_text();
  }
}
