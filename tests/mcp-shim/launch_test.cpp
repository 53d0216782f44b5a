// Starting the application on demand: the launch command, the wait for its
// link with progress, the once-a-minute limit and the switches that turn
// launching off. The fake application program stands in for the real one.

#include "mcp-shim/launch_harness.h"

#include <sys/stat.h>

namespace launch_test {

using namespace relaytest;

TEST(RelayLaunch, StartsTheApplicationOnDemandAtMostOnceAMinute) {
  Folder f;
  LaunchedApps apps{f};
  f.write_config(launch_config(f, {"--listen-delay-ms", "2000"}));
  Relay relay(f, {"--client", "my agent"});
  ASSERT_TRUE(relay.wait_stderr("answering discovery offline until a tool needs it"));
  relay.send_raw(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
  ASSERT_TRUE(relay.wait_id(1));
  relay.send_raw(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");

  relay.send(tool_call("go", "echo", {{"text", "hi"}}, {{"progressToken", "pt-1"}}));
  EXPECT_EQ(relay.wait_id("go", 30s), echo_answer("go", "hi"));
  EXPECT_TRUE(relay.wait_stderr(std::string("[zelvo-studio-mcp] launched ") + ZELVO_MCP_FAKE_APP + "\n"));

  // Progress while waiting, each value above the one before.
  long long last = -1;
  int notes = 0;
  for (auto& m : relay.others) {
    ASSERT_EQ(m["method"], "notifications/progress") << m.dump();
    EXPECT_EQ(m["params"]["message"], "Starting Zelvo Studio…");
    EXPECT_EQ(m["params"]["progressToken"], "pt-1");
    EXPECT_EQ(m["params"]["total"], 20);
    long long p = m["params"]["progress"].get<long long>();
    EXPECT_GT(p, last);
    last = p;
    ++notes;
  }
  EXPECT_GE(notes, 1);
  relay.others.clear();

  // One argument vector; the label is one argument however it is spelt.
  auto started = f.log_events().at(0);
  ASSERT_EQ(started["event"], "started");
  std::vector<std::string> argv = {ZELVO_MCP_FAKE_APP};
  for (auto& a : fake_args(f, {"--listen-delay-ms", "2000"})) argv.push_back(a);
  argv.push_back("--launched-by-agent=my agent");
  EXPECT_EQ(started["argv"], json(argv));

  // The new link first brings the application up to date, then the request.
  std::vector<std::string> lines;
  for (auto& e : f.log_events())
    if (e.value("event", "") == "line") lines.push_back(e["line"]);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(json::parse(lines[0])["id"], "zelvo-shim-replay-1");
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(json::parse(lines[2])["id"], "go");

  EXPECT_EQ(children_of(relay.proc().pid()), "") << "no child left behind, zombie or not";

  // The application quits; a new start is not allowed within the minute.
  relay.send(tool_call("bye", "close"));
  EXPECT_EQ(relay.wait_id("bye"), tool_failure("bye", kClosed));
  ASSERT_TRUE(apps.wait_event("exit"));
  relay.send(tool_call("again", "echo"));
  EXPECT_EQ(relay.wait_id("again", 5s), tool_failure("again", kNotRunning));
  relay.send({{"id", "other"}, {"jsonrpc", "2.0"}, {"method", "prompts/get"}});
  EXPECT_EQ(relay.wait_id("other", 5s),
            json::parse(R"({"error":{"code":-32000,"message":")" + kNotRunning + R"("},"id":"other","jsonrpc":"2.0"})"));
  EXPECT_EQ(f.log_count("started"), 1);
}

// The progress written while the application starts carries the client's
// token as the client wrote it, as every answer carries its id.
TEST(RelayLaunch, ProgressCarriesTheTokenAsWritten) {
  const std::vector<std::string> tokens = {"1e30", "18446744073709551617", "-0", "2.50", R"("pt-1")"};
  struct Run {
    std::unique_ptr<Folder> f = std::make_unique<Folder>();
    std::unique_ptr<LaunchedApps> apps{new LaunchedApps{*f}};
    std::unique_ptr<Relay> relay;
  };
  // A relay each, side by side: one relay launches at most once a minute.
  std::vector<Run> runs(tokens.size());
  for (size_t i = 0; i < tokens.size(); ++i) {
    runs[i].f->write_config(launch_config(*runs[i].f, {"--listen-delay-ms", "2500"}));
    runs[i].relay = std::make_unique<Relay>(*runs[i].f);
  }
  for (size_t i = 0; i < tokens.size(); ++i) {
    ASSERT_TRUE(runs[i].relay->wait_stderr("answering discovery offline"));
    runs[i].relay->send_raw(R"({"jsonrpc":"2.0","id":"go","method":"tools/call","params":{"_meta":{"progressToken":)" +
                            tokens[i] + R"(},"arguments":{"text":"hi"},"name":"echo"}})");
  }
  const std::string head =
      R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"message":"Starting Zelvo Studio…","progress":)";
  for (size_t i = 0; i < tokens.size(); ++i) {
    SCOPED_TRACE(tokens[i]);
    const std::string tail = R"(,"progressToken":)" + tokens[i] + R"(,"total":20}})";
    int notes = 0;
    for (;;) {
      auto line = runs[i].relay->line(30s);
      ASSERT_TRUE(line);
      if (json::parse(*line, nullptr, false).value("id", json()) == "go") break;
      EXPECT_TRUE(line->starts_with(head) && line->ends_with(tail)) << *line;
      ++notes;
    }
    EXPECT_GE(notes, 1);
  }
}

TEST(RelayLaunch, InitializeThatLaunchesReachesTheApplicationWithItsOwnId) {
  Folder f;
  LaunchedApps apps{f};
  f.write_manifest(json::parse(R"({"legacy":{"initialize":null},"modern":{}})"));
  f.write_config(launch_config(f));
  Relay relay(f);
  ASSERT_TRUE(relay.wait_stderr("answering discovery offline"));
  relay.send_raw(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
  auto init = relay.wait_id(1, 30s);
  ASSERT_TRUE(init);
  EXPECT_EQ((*init)["result"]["serverInfo"]["name"], "fake-app");
  std::vector<std::string> lines;
  for (auto& e : f.log_events())
    if (e.value("event", "") == "line") lines.push_back(e["line"]);
  ASSERT_EQ(lines.size(), 1u) << "no replayed copy on the link it started";
  EXPECT_EQ(json::parse(lines[0])["id"], 1);

  // The end of input closes the link; the application, alone, quits.
  relay.proc().close_stdin();
  EXPECT_EQ(relay.proc().wait_exit(), 0);
  EXPECT_TRUE(apps.wait_event("exit"));
}

// A client that writes a call and closes at once still has the application
// started for it, and the call delivered.
TEST(RelayLaunch, ACallWrittenJustBeforeTheInputEndsReachesTheApplicationItStarts) {
  Folder f;
  LaunchedApps apps{f};
  f.write_config(launch_config(f, {"--listen-delay-ms", "1000"}));
  Relay relay(f);
  ASSERT_TRUE(relay.wait_stderr("answering discovery offline"));
  relay.send(tool_call("go", "echo", {{"text", "started and closed"}}));
  relay.proc().close_stdin();
  EXPECT_EQ(relay.proc().wait_exit(30000ms), 0);
  std::vector<std::string> lines;
  for (auto& e : f.log_events())
    if (e.value("event", "") == "line") lines.push_back(e["line"]);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(json::parse(lines[0])["id"], "go");
  EXPECT_TRUE(apps.wait_event("exit"));
}

TEST(RelayLaunch, NoLaunchWhenSwitchedOffOrImpossible) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::function<json(Folder&)> config;
    std::string diagnostic;
  };
  auto fake = [](Folder& f) { return launch_config(f); };
  const std::vector<Case> cases = {
      {"no_launch_option", {"--no-launch"}, {}, fake, ""},
      {"env_false", {}, {{"ZELVO_AUTOLAUNCH", "False"}}, fake, ""},
      {"env_zero", {}, {{"ZELVO_AUTOLAUNCH", "0"}}, fake, ""},
      {"no_app_path", {}, {}, [](Folder&) { return json::object(); }, ""},
      {"app_path_missing", {}, {}, [](Folder& f) { return json{{"appExePath", f.dir.file("gone")}}; }, ""},
      {"app_not_executable", {}, {},
       [](Folder& f) {
         Folder::write_text(f.dir.file("not-a-program"), "text");
         chmod(f.dir.file("not-a-program").c_str(), 0644);
         return json{{"appExePath", f.dir.file("not-a-program")}};
       },
       "couldn't launch {}: Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folder f;
    LaunchedApps apps{f};
    f.write_config(c.config(f));
    testsupport::ProcOptions po;
    po.env_set = c.env;
    Relay relay(f, c.args, po);
    ASSERT_TRUE(relay.wait_stderr("answering discovery offline"));
    relay.send(tool_call(1, "echo"));
    EXPECT_EQ(relay.wait_id(1, 5s), tool_failure(1, kNotRunning));
    EXPECT_EQ(f.log_count("started"), 0);
    if (!c.diagnostic.empty()) {
      std::string expected = c.diagnostic;
      expected.replace(expected.find("{}"), 2, f.dir.file("not-a-program"));
      // Standard error is read on its own, so it may trail the answer.
      EXPECT_TRUE(relay.wait_stderr(expected)) << relay.stderr_text();
    }
    std::string err = relay.stderr_text();
    EXPECT_EQ(err.find("launched"), std::string::npos) << err;
  }
}

}  // namespace launch_test
