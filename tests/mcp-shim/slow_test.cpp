// The scenarios that must sit out the relay's full waits: 5 s for a
// handshake reply and 20 s for a launched application's link.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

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

// A frozen application: it listens but never takes a link, so its queue
// fills after one connection and a plain connect would wait in the kernel
// for good. Every attempt still ends within its 5 s, every request and ping
// is answered, and the end of input ends the run once what came before it
// has been handled.
TEST(RelaySlow, AnApplicationThatNeverAcceptsHoldsUpNothing) {
  Folder f;
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, f.socket.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 0), 0);

  Relay relay(f, {"--no-launch"});
  // The start-up attempt ends within its bound, whichever way the kernel
  // takes the first link (queued and never answered, or refused at once).
  ASSERT_TRUE(relay.wait_stderr("[zelvo-studio-mcp] ", 20s));
  for (int i = 0; i < 200 && relay.stderr_text().find("couldn't connect yet") == std::string::npos &&
                  relay.stderr_text().find("answering discovery offline") == std::string::npos;
       ++i)
    usleep(100'000);
  for (int id = 1; id <= 3; ++id) relay.send(tool_call(id, "echo"));
  relay.send({{"id", "p"}, {"jsonrpc", "2.0"}, {"method", "ping"}});
  for (int id = 1; id <= 3; ++id) {
    auto answer = relay.wait_id(id, 30s);
    ASSERT_TRUE(answer) << "request " << id;
    EXPECT_EQ((*answer)["result"]["isError"], true);
    EXPECT_NE((*answer)["result"]["content"][0]["text"].get<std::string>().find(kNotRunning), std::string::npos);
  }
  EXPECT_EQ(relay.wait_id("p", 10s), json::parse(R"({"id":"p","jsonrpc":"2.0","result":{}})"));

  // The client leaves while a request waits for the link: the request still
  // gets its own attempt, which ends within its 5 s, and then the run ends.
  relay.send(tool_call(4, "echo"));
  ASSERT_TRUE(relay.wait_stderr("couldn't connect"));
  relay.proc().close_stdin();
  auto last = relay.wait_id(4, 15s);
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["result"]["isError"], true);
  EXPECT_EQ((*last)["result"]["content"][0]["text"].get<std::string>().rfind(kNotRunning + " (", 0), 0u);
  EXPECT_EQ(relay.proc().wait_exit(10000ms), 0);
  ::close(listener);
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
