// The input side of the JACK device layer, in process, on a private dummy
// server: a sine client's samples reach the capture state, and a server that
// goes away ends the input as "device not available".
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/io/audio_jack.h"
#include "engine/io/input.h"
#include "support/jack_server.h"
#include "support/jack_sine.h"
#include "support/time_scale.h"

namespace input_jack_test {

using namespace std::chrono_literals;
using testsupport::JackServer;

// Drains the monitor ring for `span`, returning the left channel. What the
// ring held before is dropped: it may have overflowed meanwhile.
std::vector<float> monitored_left(engine::rt::Consumer<float>& ring, std::chrono::milliseconds span) {
  std::vector<float> left;
  float v;
  while (ring.try_pop(v)) {
  }
  const auto until = std::chrono::steady_clock::now() + span;
  std::size_t n = 0;
  while (std::chrono::steady_clock::now() < until) {
    while (ring.try_pop(v))
      if (n++ % 2 == 0) left.push_back(v);
    std::this_thread::sleep_for(2ms);
  }
  return left;
}

// Peak and frequency (from rising zero crossings) of a captured sine, after
// its first block, which may predate the connection.
std::pair<float, double> sine_of(const std::vector<float>& x, double rate) {
  float peak = 0.0f;
  std::size_t first = 0, last = 0, crossings = 0;
  for (std::size_t i = 1024; i < x.size(); ++i) {
    peak = std::max(peak, std::abs(x[i]));
    if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
      if (crossings == 0) first = i;
      last = i;
      ++crossings;
    }
  }
  if (crossings < 2) return {peak, 0.0};
  return {peak, (crossings - 1) * rate / static_cast<double>(last - first)};
}

template <class F>
bool eventually(F f) {
  return testsupport::eventually(f, 10000ms);
}

// Peak and frequency of the monitored sine over 300 ms in which JACK
// reported no xrun: only such a window is evidence. Nothing when none comes
// before the deadline.
std::optional<std::pair<float, double>> clean_sine(engine::rt::Consumer<float>& ring,
                                                   const testsupport::JackSine& sine) {
  const testsupport::Deadline until(30s);
  while (!until.passed()) {
    const std::uint64_t xruns = sine.xruns();
    auto measured = sine_of(monitored_left(ring, 300ms), 48000.0);
    if (sine.xruns() == xruns) return measured;
  }
  return std::nullopt;
}

}  // namespace input_jack_test

TEST(InputJack, SineReachesTheCaptureAndALostServerEndsTheInput) {
  using namespace input_jack_test;
  if (!JackServer::available()) GTEST_SKIP() << "jackd is not installed";
  JackServer server;
  ASSERT_TRUE(server.running());
  ::setenv("JACK_DEFAULT_SERVER", server.name().c_str(), 1);
  auto sine = testsupport::JackSine::start({.server = server.name(), .frequency = 1000.0, .amplitude = 0.5f});
  ASSERT_TRUE(sine);

  auto shared = std::make_shared<engine::record::LiveShared>();
  auto ch = engine::record::live_channels(shared);
  engine::input::InputOptions o;
  o.host = engine::audio_jack::host();
  auto mgr = engine::input::InputManager::start(shared, std::move(*ch.ctl.windows), std::move(*ch.ctl.monitor),
                                                std::move(o));
  auto list = mgr.list();
  ASSERT_TRUE(list.ok()) << list.error();
  bool system = false, client = false;
  for (const auto& d : *list) {
    EXPECT_EQ(d.backend, "jack");
    EXPECT_EQ(d.sampleRates, std::vector<std::uint32_t>{48000});
    system = system || (d.id == "jack:system" && d.channels == 2 && d.isDefault);
    client = client || (d.id == "jack:zelvo-sine" && d.channels == 2 && !d.isDefault);
  }
  EXPECT_TRUE(system && client) << engine::protocol::to_json(*list).dump();
  shared->monitoring = true;

  // The sine client itself, opened by its name: the layer connects it.
  auto s = mgr.open("zelvo-sine", {1});
  ASSERT_TRUE(s.open) << s.message.value_or("");
  EXPECT_EQ(s.deviceId, "jack:zelvo-sine");
  EXPECT_EQ(s.channels, std::vector<std::uint16_t>{1});
  auto measured = clean_sine(*ch.rt.monitor, *sine);
  ASSERT_TRUE(measured) << "JACK reported xruns in every window";
  EXPECT_NEAR(measured->first, 0.5f, 0.01f);
  EXPECT_NEAR(measured->second, 1000.0, 10.0);
  EXPECT_TRUE(eventually([&] { return mgr.status().latencyMs > 0.0; }));

  // The default input, with the sine connected into the engine's ports.
  s = mgr.open(std::nullopt, {});
  ASSERT_TRUE(s.open) << s.message.value_or("");
  EXPECT_EQ(s.deviceId, "jack:system");
  EXPECT_EQ(s.sampleRate, 48000u);
  EXPECT_EQ(sine->connect_when_present("zelvo-studio-"), 2);
  measured = clean_sine(*ch.rt.monitor, *sine);
  ASSERT_TRUE(measured) << "JACK reported xruns in every window";
  EXPECT_NEAR(measured->first, 0.5f, 0.01f);
  EXPECT_NEAR(measured->second, 1000.0, 10.0);
  EXPECT_TRUE(shared->input_open);

  sine.reset();
  server.kill(SIGKILL);
  std::optional<std::string> lost;
  ASSERT_TRUE(eventually([&] { return (lost = mgr.next_lost()).has_value(); }));
  EXPECT_EQ(*lost, "the JACK server has shut down");
  EXPECT_EQ(mgr.status().message, "Audio input lost: the JACK server has shut down");
  EXPECT_FALSE(mgr.status().open);
  EXPECT_FALSE(shared->input_open);
  mgr.shutdown();
  ::unsetenv("JACK_DEFAULT_SERVER");
}
