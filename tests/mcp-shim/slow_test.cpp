// The scenarios that must sit out the relay's full waits: 5 s for a
// handshake reply and 20 s for a launched application's link.

#include "mcp-shim/launch_harness.h"

namespace slow_test {

using namespace relaytest;
using mcpfake::FakeApp;
using mcpfake::Handshake;

TEST(RelaySlow, SilentApplicationTimesOutTheHandshake) {
  Folder f;
  FakeApp app(f.app(Handshake::silent));
  Relay relay(f, {"--no-launch"});
  // Waits in the channel while the handshake blocks, answered afterwards.
  relay.send({{"id", 1}, {"jsonrpc", "2.0"}, {"method", "ping"}});
  EXPECT_TRUE(relay.wait_stderr("[zelvo-studio-mcp] couldn't connect yet: handshake: pipe I/O timed out\n", 20s));
  EXPECT_EQ(relay.wait_id(1), json::parse(R"({"id":1,"jsonrpc":"2.0","result":{}})"));
  EXPECT_EQ(app.hellos().size(), 1u);
}

TEST(RelaySlow, LaunchedApplicationWithoutLinkFailsAfterTwentySeconds) {
  Folder f;
  LaunchedApps apps{f};
  f.write_config(launch_config(f, {"--listen-delay-ms", "60000"}));
  Relay relay(f);
  ASSERT_TRUE(relay.wait_stderr("answering discovery offline"));
  relay.send(tool_call(1, "echo", json::object(), {{"progressToken", 5}}));
  auto answer = relay.wait_id(1, 40s);
  EXPECT_EQ(answer, tool_failure(1, kNotRunning + " (it was launched but didn't open its agent connection within 20 s)"));

  // About every 0.9 s, whole seconds, never the same value twice.
  long long last = -1;
  for (auto& m : relay.others) {
    ASSERT_EQ(m["method"], "notifications/progress");
    EXPECT_EQ(m["params"]["progressToken"], 5);
    long long p = m["params"]["progress"].get<long long>();
    EXPECT_GT(p, last);
    EXPECT_LE(p, 20);
    last = p;
  }
  EXPECT_GE(relay.others.size(), 15u);
  EXPECT_EQ(relay.others.at(0)["params"]["progress"], 0);

  // Less than a minute later: no second start, an answer at once.
  relay.send(tool_call(2, "echo"));
  EXPECT_EQ(relay.wait_id(2, 5s), tool_failure(2, kNotRunning));
  EXPECT_EQ(f.log_count("started"), 1);
}

}  // namespace slow_test
