// The relay program between a client on its standard streams and a fake
// application on its socket: the handshake, offline answers, forwarding,
// losing and regaining the link, and a randomised run in which every
// request must be answered exactly once.

#include <random>
#include <set>

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mcp-shim/relay_harness.h"
#include "support/closed_reader.h"

namespace relay_test {

using namespace relaytest;
using mcpfake::FakeApp;
using mcpfake::Handshake;

struct HandshakeCase {
  const char* name;
  std::function<std::unique_ptr<FakeApp>(Folder&)> app;
  std::string diagnostic;
  int hellos;
};

TEST(RelayHandshake, Scenarios) {
  auto with = [](Handshake h, std::string raw = "") {
    return [h, raw](Folder& f) {
      auto o = f.app(h);
      o.raw_reply = raw;
      return std::make_unique<FakeApp>(o);
    };
  };
  const std::vector<HandshakeCase> cases = {
      {"welcome", with(Handshake::welcome), "connected to Zelvo Studio", 1},
      {"welcome_with_blanks_and_cr", with(Handshake::raw, "  {\"zelvo\":\"welcome\",\"extra\":[1]} \r\n"),
       "connected to Zelvo Studio", 1},
      {"bad_token_then_new_token",
       [](Folder& f) {
         auto o = f.app();
         o.token = "rotated";
         o.on_bad_token = [&f] { f.write_config({}, "rotated"); };
         return std::make_unique<FakeApp>(o);
       },
       "connected to Zelvo Studio", 2},
      {"bad_token_twice", [](Folder& f) {
         auto o = f.app();
         o.token = "other";
         return std::make_unique<FakeApp>(o);
       },
       "couldn't connect yet: wrong token", 2},
      {"refused_with_message", with(Handshake::refuse), "couldn't connect yet: Zelvo Studio is busy", 1},
      {"refusal_text_kept_on_one_line",
       [](Folder& f) {
         auto o = f.app(Handshake::refuse);
         o.refuse_message = "busy\nrecording";
         return std::make_unique<FakeApp>(o);
       },
       "couldn't connect yet: busy recording", 1},
      {"refused_without_message", with(Handshake::refuse_plain), "couldn't connect yet: handshake refused", 1},
      {"welcome_holding_half_an_emoji",
       with(Handshake::raw, R"({"project":"Drop \ud83c","zelvo":"welcome"})" "\n"), "connected to Zelvo Studio", 1},
      {"welcome_in_other_case", with(Handshake::raw, "{\"zelvo\":\"Welcome\"}\n"),
       "couldn't connect yet: handshake refused", 1},
      {"reply_is_a_string", with(Handshake::raw, "\"welcome\"\n"), "couldn't connect yet: handshake refused", 1},
      {"reply_not_json", with(Handshake::raw, "welcome\n"), "couldn't connect yet: handshake refused", 1},
      {"closed_without_answer", with(Handshake::close), "couldn't connect yet: handshake: pipe closed", 1},
      {"nothing_listening", [](Folder&) { return nullptr; },
       "Zelvo Studio isn't running; answering discovery offline until a tool needs it", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folder f;
    auto app = c.app(f);
    Relay relay(f);
    EXPECT_TRUE(relay.wait_stderr("[zelvo-studio-mcp] " + c.diagnostic + "\n")) << relay.stderr_text();
    if (app) {
      EXPECT_EQ(static_cast<int>(app->hellos().size()), c.hellos);
      EXPECT_TRUE(app->hello_errors().empty()) << app->hello_errors()[0];
    }
  }
}

TEST(RelayHandshake, HelloLineIsExact) {
  Folder f;
  FakeApp app(f.app());
  Relay relay(f);
  ASSERT_TRUE(app.wait_welcomed(1));
  EXPECT_EQ(app.hellos().at(0),
            R"({"client":"test-client","shimVersion":"0.1.0","token":")" + kToken + R"(","v":1,"zelvo":"hello"})");
}

TEST(RelayHandshake, UnusableConfigurationsCountAsNotRunning) {
  Folder f;
  FakeApp app(f.app());
  f.write_config({{"token", 5}});
  Relay relay(f);
  EXPECT_TRUE(relay.wait_stderr("answering discovery offline until a tool needs it"));
  EXPECT_EQ(app.hellos().size(), 0u);
}

TEST(RelayHandshake, OverlongSocketPathFails) {
  Folder f;
  sockaddr_un addr;
  std::string path = f.dir.path() + "/" + std::string(sizeof(addr.sun_path), 's');
  path.resize(sizeof(addr.sun_path));
  f.write_config({{"pipe", path}});
  Relay relay(f, {"--no-launch"});
  EXPECT_TRUE(relay.wait_stderr("couldn't connect yet: can't open " + path + " (os error 1)\n"));
  relay.send(tool_call(1, "echo"));
  EXPECT_EQ(relay.wait_id(1), tool_failure(1, kNotRunning + " (can't open " + path + " (os error 1))"));
}

// A listener of another user gets neither the hello nor the token.
TEST(RelayHandshake, ListenerOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user; check_peer_user has its own test";
  Folder f;
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, f.socket.data(), f.socket.size());
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(2);
    // Peer credentials are those in force at listen().
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    if (listen(fd, 4) != 0) _exit(4);
    (void)!write(report[1], "L", 1);
    // Once for the relay's start, once for the request that needs the application.
    for (int i = 0; i < 2; ++i) {
      int c = accept(fd, nullptr, nullptr);
      char buf[256];
      timeval tv{2, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ssize_t n = recv(c, buf, sizeof buf, 0);
      char verdict = n > 0 ? 'R' : 'N';  // received something / nothing
      (void)!write(report[1], &verdict, 1);
      close(c);
    }
    _exit(0);
  }
  close(report[1]);
  char ready = 0;
  ASSERT_EQ(read(report[0], &ready, 1), 1);
  std::string refusal = "the program listening on " + f.socket +
                        " runs as another user (uid 65534, not 0), so the relay did not connect to it";
  {
    Relay relay(f, {"--no-launch"});
    EXPECT_TRUE(relay.wait_stderr("[zelvo-studio-mcp] couldn't connect yet: " + refusal + "\n")) << relay.stderr_text();
    char verdict = 0;
    EXPECT_EQ(read(report[0], &verdict, 1), 1);
    EXPECT_EQ(verdict, 'N') << "the other user's program received bytes";
    relay.send(tool_call(1, "echo"));
    auto answer = relay.wait_id(1);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, tool_failure(1, kNotRunning + " (" + refusal + ")")) << answer->dump();
    EXPECT_EQ(read(report[0], &verdict, 1), 1);
    EXPECT_EQ(verdict, 'N') << "the other user's program received bytes";
  }
  close(report[0]);
  waitpid(child, nullptr, 0);
}

TEST(RelayOffline, AnswersWithoutTheApplication) {
  Folder f;
  Relay relay(f, {"--no-launch"});
  const std::string modern_meta = R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-01-01"})";
  struct Case {
    const char* name;
    std::string line;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"not_json", "{nope", {R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"}},
      {"two_values", R"({"id":1} {"id":2})", {R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"}},
      {"array_dropped", R"([{"id":1,"jsonrpc":"2.0","method":"ping"}])", {}},
      {"ping", R"({"jsonrpc":"2.0","id":7,"method":"ping"})", {R"({"id":7,"jsonrpc":"2.0","result":{}})"}},
      {"notification_dropped", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", {}},
      {"id_without_method", R"({"jsonrpc":"2.0","id":5,"result":{}})", {}},
      {"initialize_known_version",
       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
       {R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":true}},"legacyVersions":["2024-11-05","2025-03-26","2025-06-18","2025-11-25"],"protocolVersion":"2024-11-05","serverInfo":{"name":"Zelvo Studio","version":"0.9.0"}}})"}},
      {"initialize_unknown_version",
       R"({"jsonrpc":"2.0","id":"i2","method":"initialize","params":{"protocolVersion":"1999-01-01"}})",
       {R"({"id":"i2","jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":true}},"legacyVersions":["2024-11-05","2025-03-26","2025-06-18","2025-11-25"],"protocolVersion":"2025-06-18","serverInfo":{"name":"Zelvo Studio","version":"0.9.0"}}})"}},
      {"initialize_modern",
       R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{)" + modern_meta + R"(,"protocolVersion":"2024-11-05"}})",
       {R"({"id":3,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":true}},"protocolVersion":"2026-01-01","serverInfo":{"name":"Zelvo Studio","version":"0.9.0"}}})"}},
      {"tools_list_legacy", R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})",
       {R"({"id":4,"jsonrpc":"2.0","result":{"tools":[{"description":"From the manifest","inputSchema":{"type":"object"},"name":"offline_tool"}]}})"}},
      {"server_discover_modern", R"({"jsonrpc":"2.0","id":5,"method":"server/discover","params":{)" + modern_meta + "}}",
       {R"({"id":5,"jsonrpc":"2.0","result":{"capabilities":{"prompts":{"listChanged":false},"resources":{"subscribe":true},"tools":{"listChanged":true}}}})"}},
      {"server_discover_legacy_missing", R"({"jsonrpc":"2.0","id":6,"method":"server/discover"})",
       {R"({"error":{"code":-32000,"message":"Zelvo Studio isn't running — start it and retry."},"id":6,"jsonrpc":"2.0"})"}},
      {"tools_list_error_entry_takes_launch_path",
       R"({"jsonrpc":"2.0","id":8,"method":"tools/list","params":{)" + modern_meta + "}}",
       {R"({"error":{"code":-32000,"message":"Zelvo Studio isn't running — start it and retry."},"id":8,"jsonrpc":"2.0"})"}},
      {"tools_call", R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"x"}})",
       {R"({"id":9,"jsonrpc":"2.0","result":{"content":[{"text":"Zelvo Studio isn't running — start it and retry.","type":"text"}],"isError":true}})"}},
      {"tools_call_modern", R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"x",)" + modern_meta + "}}",
       {R"({"id":10,"jsonrpc":"2.0","result":{"content":[{"text":"Zelvo Studio isn't running — start it and retry.","type":"text"}],"isError":true,"resultType":"complete"}})"}},
      {"null_id", R"({"jsonrpc":"2.0","id":null,"method":"prompts/get"})",
       {R"({"error":{"code":-32000,"message":"Zelvo Studio isn't running — start it and retry."},"id":null,"jsonrpc":"2.0"})"}},
      {"subscription_granted_from_capabilities",
       R"({"jsonrpc":"2.0","id":"s1","method":"subscriptions/listen","params":{)" + modern_meta +
           R"(,"notifications":{"promptsListChanged":true,"resourceSubscriptions":["file:///a"],"resourcesListChanged":true,"toolsListChanged":true}}})",
       {R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged","params":{"_meta":{"io.modelcontextprotocol/subscriptionId":"s1"},"notifications":{"resourceSubscriptions":["file:///a"],"toolsListChanged":true}}})"}},
      {"subscription_only_true_counts",
       R"({"jsonrpc":"2.0","id":"s2","method":"subscriptions/listen","params":{)" + modern_meta +
           R"(,"notifications":{"toolsListChanged":1}}})",
       {R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged","params":{"_meta":{"io.modelcontextprotocol/subscriptionId":"s2"},"notifications":{}}})"}},
      {"subscription_legacy_has_no_discover",
       R"({"jsonrpc":"2.0","id":"s3","method":"subscriptions/listen","params":{"notifications":{"toolsListChanged":true}}})",
       {R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged","params":{"_meta":{"io.modelcontextprotocol/subscriptionId":"s3"},"notifications":{}}})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(relay.exchange(c.line), c.expected);
  }
}

// A description cut mid-emoji in the application's manifest is still JSON:
// discovery is answered from it.
TEST(RelayOffline, AManifestHoldingHalfAnEmojiIsRead) {
  Folder f;
  Folder::write_text(f.dir.file("mcp-manifest.json"),
                     R"({"legacy":{"initialize":{"protocolVersion":"2025-06-18","serverInfo":{"name":"Zelvo Studio"}},)"
                     R"("tools/list":{"tools":[{"description":"Drums \ud83c","name":"t"}]}},"modern":{}})");
  Relay relay(f, {"--no-launch"});
  EXPECT_EQ(relay.exchange(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"),
            std::vector<std::string>{
                R"({"id":1,"jsonrpc":"2.0","result":{"protocolVersion":"2025-06-18","serverInfo":{"name":"Zelvo Studio"}}})"});
  EXPECT_EQ(relay.exchange(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"),
            std::vector<std::string>{R"({"id":2,"jsonrpc":"2.0","result":{"tools":[{"description":"Drums )"
                                     "\xEF\xBF\xBD"
                                     R"(","name":"t"}]}})"});
}

// Every answer the relay writes itself carries the id exactly as the client
// wrote it, whatever a parsed number would make of it.
TEST(RelayOffline, OwnAnswersCarryTheIdAsWritten) {
  Folder f;
  Relay relay(f, {"--no-launch"});
  const std::string modern_meta = R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-01-01"})";
  for (std::string id : {"18446744073709551617", "-0", "1e30", "1.10", "[ -0 , 2.50 ]"}) {
    SCOPED_TRACE(id);
    const std::string compact = id == "[ -0 , 2.50 ]" ? "[-0,2.50]" : id;
    EXPECT_EQ(relay.exchange(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})"),
              std::vector<std::string>{R"({"id":)" + compact + R"(,"jsonrpc":"2.0","result":{}})"});
    EXPECT_EQ(relay.exchange(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/list"})"),
              std::vector<std::string>{
                  R"({"id":)" + compact +
                  R"(,"jsonrpc":"2.0","result":{"tools":[{"description":"From the manifest","inputSchema":{"type":"object"},"name":"offline_tool"}]}})"});
    EXPECT_EQ(relay.exchange(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":"x"}})"),
              std::vector<std::string>{R"({"id":)" + compact +
                                       R"(,"jsonrpc":"2.0","result":{"content":[{"text":")" + kNotRunning +
                                       R"(","type":"text"}],"isError":true}})"});
    EXPECT_EQ(relay.exchange(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"prompts/get"})"),
              std::vector<std::string>{R"({"error":{"code":-32000,"message":")" + kNotRunning + R"("},"id":)" + compact +
                                       R"(,"jsonrpc":"2.0"})"});
    EXPECT_EQ(relay.exchange(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"subscriptions/listen","params":{)" +
                             modern_meta + "}}"),
              std::vector<std::string>{
                  R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged","params":{"_meta":{"io.modelcontextprotocol/subscriptionId":)" +
                  compact + R"(},"notifications":{}}})"});
  }
}

// Requests whose ids a parsed number would merge stay apart while in flight,
// and each gets its own failure when the application dies.
TEST(RelayLinked, ClosingAnswersEachIdAsWritten) {
  Folder f;
  FakeApp app(f.app());
  Relay relay(f, {"--no-launch"});
  ASSERT_TRUE(relay.wait_stderr("connected to Zelvo Studio"));
  const std::vector<std::string> ids = {"0", "-0", "18446744073709551616", "18446744073709551617", "1e30"};
  for (const auto& id : ids)
    relay.send_raw(R"({"jsonrpc":"2.0","id":)" + id +
                   R"(,"method":"tools/call","params":{"arguments":{"ms":60000},"name":"slow"}})");
  relay.send_raw(R"({"jsonrpc":"2.0","id":"c","method":"tools/call","params":{"name":"close"}})");
  std::multiset<std::string> got;
  for (size_t i = 0; i <= ids.size(); ++i) {
    auto l = relay.line();
    ASSERT_TRUE(l) << "answers so far: " << got.size();
    got.insert(*l);
  }
  std::multiset<std::string> wanted;
  for (std::string id : ids) {
    wanted.insert(R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{"content":[{"text":")" + kClosed +
                  R"(","type":"text"}],"isError":true}})");
  }
  wanted.insert(R"({"id":"c","jsonrpc":"2.0","result":{"content":[{"text":")" + kClosed +
                R"(","type":"text"}],"isError":true}})");
  EXPECT_EQ(got, wanted);
  EXPECT_TRUE(relay.proc().drain(300ms).empty()) << "one answer each";
}

TEST(RelayLinked, ForwardsBothWaysUnchanged) {
  Folder f;
  auto o = f.app();
  o.after_welcome = "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/tools/list_changed\"}\n";
  FakeApp app(o);
  Relay relay(f);
  ASSERT_TRUE(relay.wait_stderr("connected to Zelvo Studio"));
  // What came with the welcome reaches the client first.
  EXPECT_EQ(relay.line(), R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");

  std::string call = R"({ "jsonrpc" : "2.0", "id" : "c1", "method" : "tools/call", "params" : {"name":"echo","arguments":{"text":"la"}} })";
  relay.send_raw(call);
  EXPECT_EQ(relay.wait_id("c1"), echo_answer("c1", "la"));
  EXPECT_EQ(app.wait_line("\"c1\"").value_or(""), call) << "forwarded as written";

  relay.send_raw("{nope");
  relay.send_raw(R"([{"id":1}])");
  relay.send_raw(R"({"jsonrpc":"2.0","id":7,"method":"ping"})");
  EXPECT_EQ(relay.wait_id(7), json::parse(R"({"id":7,"jsonrpc":"2.0","result":{}})"));
  EXPECT_TRUE(app.wait_line("{nope"));
  EXPECT_TRUE(app.wait_line(R"([{"id":1}])"));

  app.send("not json at all\r\r");
  app.send("   ");
  app.send("{\"id\": \"never-asked\", \"result\": 1}");
  EXPECT_EQ(relay.line(), "not json at all");
  EXPECT_EQ(relay.line(), "{\"id\": \"never-asked\", \"result\": 1}");
  EXPECT_TRUE(relay.others.empty());
}

TEST(RelayLinked, ClosingInTheMiddleOfARequestAnswersItOnce) {
  Folder f;
  FakeApp app(f.app());
  Relay relay(f, {"--no-launch"});
  ASSERT_TRUE(relay.wait_stderr("connected to Zelvo Studio"));
  relay.send(tool_call(1, "slow", {{"ms", 60000}}));
  json modern_meta = {{"io.modelcontextprotocol/protocolVersion", "2026-01-01"}};
  relay.send(tool_call(2, "slow", {{"ms", 60000}}, modern_meta));
  relay.send({{"id", 3}, {"jsonrpc", "2.0"}, {"method", "prompts/get"}});
  ASSERT_TRUE(app.wait_line("prompts/get"));
  relay.send(tool_call(4, "close"));
  EXPECT_EQ(relay.wait_id(1), tool_failure(1, kClosed));
  EXPECT_EQ(relay.wait_id(2), tool_failure(2, kClosed, true));
  auto three = relay.wait_id(3);
  ASSERT_TRUE(three);
  EXPECT_EQ((*three)["error"], json::parse(R"({"code":-32601,"message":"Method not found"})"))
      << "the application had answered it already";
  EXPECT_EQ(relay.wait_id(4), tool_failure(4, kClosed));
  EXPECT_TRUE(relay.wait_stderr("disconnected from Zelvo Studio (the app closed the connection)"));
  EXPECT_TRUE(relay.proc().drain(300ms).empty()) << "one answer each";
}

// The application answers a call and drops the link while the relay is
// stuck writing a later line to it. The answer it wrote reaches the client,
// unless the client had cancelled that call; only the call never answered
// hears that the application closed, and the line whose write failed is
// answered as if the relay had not been linked.
TEST(RelayLinked, AnswersWrittenBeforeTheLinkEndsAreNotLost) {
  struct Case {
    const char* name;
    bool cancel;
  };
  for (const Case c : {Case{"answered", false}, Case{"answered_after_a_cancel", true}}) {
    SCOPED_TRACE(c.name);
    Folder f;
    FakeApp app(f.app());
    Relay relay(f, {"--no-launch"});
    ASSERT_TRUE(relay.wait_stderr("connected to Zelvo Studio"));
    relay.send(tool_call(1, "answer_then_close", {{"text", "it ran"}, {"unread", 32768}}));
    relay.send(tool_call(2, "slow", {{"ms", 60000}}));
    if (c.cancel) relay.send_raw(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})");
    // Far more than the socket holds: the relay is still writing it when the link ends.
    relay.send({{"id", "big"}, {"jsonrpc", "2.0"}, {"method", "ping"}, {"params", {{"pad", std::string(1 << 20, 'x')}}}});
    EXPECT_EQ(relay.wait_id(2), tool_failure(2, kClosed));
    EXPECT_EQ(relay.wait_id("big"), json::parse(R"({"id":"big","jsonrpc":"2.0","result":{}})"));
    // Anything for the first call came before these.
    if (!c.cancel) {
      EXPECT_EQ(relay.wait_id(1), echo_answer(1, "it ran"));
    }
    EXPECT_TRUE(relay.others.empty()) << relay.others.at(0).dump();
    EXPECT_TRUE(relay.wait_stderr("disconnected from Zelvo Studio (write failed)")) << relay.stderr_text();
    EXPECT_TRUE(relay.proc().drain(300ms).empty()) << "one answer each";
  }
}

// Once the client has cancelled a request, the application's answer to it
// (one that ignores the cancel, or crosses it) is not passed on. Ids are
// told apart by their own text, and an id is forgotten once its answer came.
TEST(RelayLinked, AnswersToCancelledRequestsAreDropped) {
  Folder f;
  FakeApp app(f.app());
  Relay relay(f, {"--no-launch"});
  ASSERT_TRUE(relay.wait_stderr("connected to Zelvo Studio"));
  const std::vector<std::string> ids = {"0", "-0", "18446744073709551616", "18446744073709551617", R"("s")", "1e30"};
  const std::set<std::string> cancelled = {"-0", "18446744073709551617", R"("s")", "1e30"};
  for (const auto& id : ids)
    relay.send_raw(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"arguments":{"ms":60000},"name":"slow"}})");
  for (const auto& id : cancelled)
    relay.send_raw(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"reason":"timed out","requestId":)" + id + "}}");
  // Every cancellation has reached the application, so the relay has handled them all.
  for (const auto& id : cancelled) ASSERT_TRUE(app.wait_line(R"("requestId":)" + id + "}"));
  auto answer = [](const std::string& id, const std::string& text) {
    return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{"content":[{"text":")" + text + R"(","type":"text"}]}})";
  };
  for (const auto& id : ids) ASSERT_TRUE(app.send(answer(id, "late")));
  EXPECT_EQ(relay.exchange(R"({"jsonrpc":"2.0","method":"notifications/progress","params":{}})"),
            (std::vector<std::string>{answer("0", "late"), answer("18446744073709551616", "late")}));
  // Its answer came and went: a second one is passed on like any answer the relay was not waiting for.
  ASSERT_TRUE(app.send(answer("-0", "again")));
  EXPECT_EQ(relay.line(), answer("-0", "again"));
}

// The client's state reaches a new link before anything else: the stored
// initialize under a replay id, the initialized notification, and the
// subscriptions acknowledged offline. Their echoes never reach the client.
TEST(RelayLinked, ReconnectionReplaysClientState) {
  Folder f;
  Relay relay(f, {"--no-launch"});
  ASSERT_TRUE(relay.wait_stderr("answering discovery offline"));
  const std::string meta = R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-01-01"})";
  relay.send_raw(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
  ASSERT_TRUE(relay.wait_id(1));
  relay.send_raw(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  relay.send_raw(R"({"jsonrpc":"2.0","id":11,"method":"subscriptions/listen","params":{)" + meta + "}}");
  relay.send_raw(R"({"jsonrpc":"2.0","id":12,"method":"subscriptions/listen","params":{)" + meta + "}}");
  std::string relisten = R"({"jsonrpc":"2.0","id":12,"method":"subscriptions/listen","params":{)" + meta + R"(,"again":true}})";
  relay.send_raw(relisten);
  relay.send_raw(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":11}})");
  for (int i = 0; i < 3; ++i) {
    auto ack = relay.next();
    ASSERT_TRUE(ack);
    EXPECT_EQ((*ack)["method"], "notifications/subscriptions/acknowledged");
  }

  auto app = std::make_unique<FakeApp>(f.app());
  relay.send(tool_call("t1", "echo", {{"text", "first"}}));
  EXPECT_EQ(relay.wait_id("t1"), echo_answer("t1", "first"));
  auto lines = app->received();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0],
            R"({"id":"zelvo-shim-replay-1","jsonrpc":"2.0","method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(lines[2], relisten) << "only the later line of the re-sent subscription, none for the cancelled one";
  EXPECT_EQ(json::parse(lines[3])["id"], "t1");

  // The application's own acknowledgement was dropped once; a later one passes.
  std::string ack = R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged","params":{"_meta":{"io.modelcontextprotocol/subscriptionId":12},"notifications":{}}})";
  app->send(ack);
  EXPECT_EQ(relay.line(), ack);

  // Quit and come back: the next link replays again, with the next number.
  app->close_connections();
  ASSERT_TRUE(relay.wait_stderr("disconnected from Zelvo Studio"));
  app.reset();
  app = std::make_unique<FakeApp>(f.app());
  relay.send(tool_call("t2", "echo", {{"text", "second"}}));
  EXPECT_EQ(relay.wait_id("t2"), echo_answer("t2", "second"));
  EXPECT_EQ(json::parse(app->received().at(0))["id"], "zelvo-shim-replay-2");
  EXPECT_TRUE(app->hello_errors().empty());
  // The subscription was in flight on the lost link: it got its one failure.
  ASSERT_EQ(relay.others.size(), 1u);
  EXPECT_EQ(relay.others[0], json::parse(R"({"error":{"code":-32000,"message":")" + kClosed + R"("},"id":12,"jsonrpc":"2.0"})"));
  EXPECT_TRUE(relay.proc().drain(200ms).empty());
}

TEST(RelayLinked, InitializeWhileLinkedIsForwardedAndKept) {
  Folder f;
  auto app = std::make_unique<FakeApp>(f.app());
  Relay relay(f, {"--no-launch"});
  ASSERT_TRUE(relay.wait_stderr("connected to Zelvo Studio"));
  relay.send_raw(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})");
  auto init = relay.wait_id(1);
  ASSERT_TRUE(init);
  EXPECT_EQ((*init)["result"]["serverInfo"]["name"], "fake-app");
  app->close_connections();
  ASSERT_TRUE(relay.wait_stderr("disconnected from Zelvo Studio"));
  relay.send(tool_call(2, "echo"));
  EXPECT_EQ(relay.wait_id(2), echo_answer(2, "echo"));
  auto lines = app->received();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(json::parse(lines[1])["id"], "zelvo-shim-replay-1");
  EXPECT_TRUE(relay.proc().drain(200ms).empty());
}

// Messages nested deeper than the relay copies are still routed by their
// ids: answered offline, counted in flight, and settled by their answers.
TEST(RelayLinked, DeeplyNestedMessagesAreRoutedByTheirIds) {
  const std::string deep = std::string(130, '[') + std::string(130, ']');
  auto slow_call = [&](const std::string& id) {
    return R"({"jsonrpc":"2.0","id":")" + id + R"(","method":"tools/call","params":{"name":"slow","arguments":{"ms":60000,"deep":)" +
           deep + "}}}";
  };
  Folder f;
  {
    Relay offline(f, {"--no-launch"});
    EXPECT_EQ(offline.exchange(slow_call("off")),
              std::vector<std::string>{R"({"id":"off","jsonrpc":"2.0","result":{"content":[{"text":")" + kNotRunning +
                                       R"(","type":"text"}],"isError":true}})"});
  }
  FakeApp app(f.app());
  Relay relay(f, {"--no-launch"});
  ASSERT_TRUE(relay.wait_stderr("connected to Zelvo Studio"));
  relay.send_raw(slow_call("in-flight"));
  relay.send_raw(slow_call("answered"));
  ASSERT_TRUE(app.wait_line("\"answered\""));
  const std::string answer = R"({"id":"answered","jsonrpc":"2.0","result":{"deep":)" + deep + "}}";
  app.send(answer);
  EXPECT_EQ(relay.line(), answer);
  relay.send(tool_call("c", "close"));
  EXPECT_EQ(relay.wait_id("in-flight"), tool_failure("in-flight", kClosed));
  EXPECT_EQ(relay.wait_id("c"), tool_failure("c", kClosed));
  EXPECT_TRUE(relay.proc().drain(300ms).empty()) << "the answered call is not answered again";
  EXPECT_TRUE(relay.others.empty());
}

// Half of a surrogate pair is valid JSON (writers emit it when they cut a
// string mid-emoji): such messages are routed by their ids like any other,
// offline and linked, and every request gets exactly one answer.
TEST(RelayLinked, AHalfEmojiIsRoutedByItsId) {
  auto call = [](const std::string& id, const std::string& name) {
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":")" + name +
           R"(","arguments":{"text":"la \ud83c","ms":60000}}})";
  };
  Folder f;
  {
    Relay offline(f, {"--no-launch"});
    EXPECT_EQ(offline.exchange(call("41", "echo")),
              std::vector<std::string>{R"({"id":41,"jsonrpc":"2.0","result":{"content":[{"text":")" + kNotRunning +
                                       R"(","type":"text"}],"isError":true}})"});
    EXPECT_EQ(offline.exchange(R"({"jsonrpc":"2.0","id":1e30,"method":"ping","params":{"x":"\udfb5\ud83c"}})"),
              std::vector<std::string>{R"({"id":1e30,"jsonrpc":"2.0","result":{}})"});
  }
  FakeApp app(f.app());
  Relay relay(f, {"--no-launch"});
  ASSERT_TRUE(relay.wait_stderr("connected to Zelvo Studio"));
  relay.send_raw(call("\"in-flight\"", "slow"));
  relay.send_raw(call("\"answered\"", "slow"));
  ASSERT_TRUE(app.wait_line("\"answered\""));
  const std::string answer =
      R"({"id":"answered","jsonrpc":"2.0","result":{"content":[{"text":"\ud83c","type":"text"}],"isError":false}})";
  app.send(answer);
  EXPECT_EQ(relay.line(), answer) << "passed on as written";
  relay.send(tool_call("c", "close"));
  EXPECT_EQ(relay.wait_id("in-flight"), tool_failure("in-flight", kClosed));
  EXPECT_EQ(relay.wait_id("c"), tool_failure("c", kClosed));
  EXPECT_TRUE(relay.proc().drain(300ms).empty()) << "the answered call is not answered again";
  EXPECT_TRUE(relay.others.empty());
}

// An "initialize" too deep to copy is replayed to a new link as written,
// under the relay's own id.
TEST(RelayLinked, ADeepInitializeIsReplayedAsWritten) {
  Folder f;
  Relay relay(f, {"--no-launch"});
  ASSERT_TRUE(relay.wait_stderr("answering discovery offline"));
  const std::string init = R"({"jsonrpc":"2.0", "id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","x":)" +
                           std::string(130, '[') + std::string(130, ']') + "}}";
  relay.send_raw(init);
  auto answer = relay.wait_id(1);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["result"]["protocolVersion"], "2025-06-18");
  FakeApp app(f.app());
  relay.send(tool_call("t", "echo", {{"text", "la"}}));
  EXPECT_EQ(relay.wait_id("t"), echo_answer("t", "la"));
  auto lines = app.received();
  ASSERT_FALSE(lines.empty());
  std::string want = init;
  want.replace(want.find("1,"), 1, "\"zelvo-shim-replay-1\"");
  EXPECT_EQ(lines[0], want);
}

TEST(RelayLinked, EndOfInputEndsTheRunAndShutsTheLink) {
  Folder f;
  FakeApp app(f.app());
  Relay relay(f);
  ASSERT_TRUE(relay.wait_stderr("connected to Zelvo Studio"));
  relay.send(tool_call(1, "slow", {{"ms", 2000}}));
  ASSERT_TRUE(app.wait_line("slow"));
  relay.proc().close_stdin();
  EXPECT_EQ(relay.proc().wait_exit(5000ms), 0);
  EXPECT_TRUE(relay.proc().wait_stdout_closed());
  EXPECT_FALSE(relay.line(100ms)) << "requests in flight get no answer";
  for (int i = 0; i < 100 && app.open_connections() > 0; ++i) usleep(20'000);
  EXPECT_EQ(app.open_connections(), 0);
  EXPECT_EQ(relay.stderr_text().find("disconnected"), std::string::npos);
}

// A script pipes a call in and closes its input at once: the call is still
// handled in full, whatever the link is doing when the input ends.
TEST(RelayLinked, ARequestWrittenJustBeforeTheInputEndsIsHandled) {
  {
    SCOPED_TRACE("an application that takes a moment to welcome the link");
    Folder f;
    auto o = f.app();
    o.welcome_delay = 600ms;
    FakeApp app(o);
    Relay relay(f, {"--no-launch"});
    relay.send(tool_call(1, "echo", {{"text", "piped in"}}));
    relay.proc().close_stdin();
    EXPECT_TRUE(app.wait_line("piped in"));
    EXPECT_EQ(relay.proc().wait_exit(15000ms), 0);
    EXPECT_EQ(relay.stderr_text().find("isn't running"), std::string::npos) << relay.stderr_text();
    EXPECT_EQ(relay.stderr_text().find("couldn't connect"), std::string::npos) << relay.stderr_text();
  }
  {
    SCOPED_TRACE("no application");
    Folder f;
    Relay relay(f, {"--no-launch"});
    relay.send(tool_call(1, "echo"));
    relay.send({{"id", 2}, {"jsonrpc", "2.0"}, {"method", "resources/read"}});
    relay.proc().close_stdin();
    EXPECT_EQ(relay.wait_id(1), tool_failure(1, kNotRunning));
    auto other = relay.wait_id(2);
    ASSERT_TRUE(other);
    EXPECT_EQ((*other)["error"], json({{"code", -32000}, {"message", kNotRunning}}));
    EXPECT_EQ(relay.proc().wait_exit(5000ms), 0);
  }
}

TEST(RelayInput, ALineThatIsNotUtf8GetsAParseErrorAndTheRunGoesOn) {
  const std::string bad = "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\",\"x\":\"\xff\"}";
  const std::string parse_error = R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";
  const std::string diagnostic =
      "[zelvo-studio-mcp] standard input: the line is not valid UTF-8 (byte 0xFF at column 46); answered with a "
      "parse error\n";
  {
    SCOPED_TRACE("offline");
    Folder f;
    Relay relay(f, {"--no-launch"});
    relay.send_raw(bad);
    EXPECT_EQ(relay.line(), parse_error);
    relay.send_raw(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
    EXPECT_EQ(relay.wait_id(3), json::parse(R"({"id":3,"jsonrpc":"2.0","result":{}})"));
    EXPECT_TRUE(relay.wait_stderr(diagnostic)) << relay.stderr_text();
  }
  {
    // Linked, the relay answers the line itself: the application never
    // sees bytes that are not text.
    SCOPED_TRACE("linked");
    Folder f;
    FakeApp app(f.app());
    Relay relay(f);
    ASSERT_TRUE(relay.wait_stderr("connected to Zelvo Studio"));
    relay.send_raw(bad);
    EXPECT_EQ(relay.line(), parse_error);
    relay.send_raw(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
    EXPECT_EQ(relay.wait_id(3), json::parse(R"({"id":3,"jsonrpc":"2.0","result":{}})"));
    EXPECT_TRUE(relay.wait_stderr(diagnostic)) << relay.stderr_text();
    for (const auto& line : app.received()) EXPECT_EQ(line.find("\"id\":2"), std::string::npos) << line;
  }
}

TEST(RelayInput, AClosedReaderDoesNotKillTheProcess) {
  // Every answer written fails, and the relay still serves to the end of its input.
  Folder f;
  EXPECT_EQ(testsupport::run_with_closed_reader(
                "'" + testsupport::bin_path("zelvo-studio-mcp") + "' --config '" + f.config + "' --no-launch",
                {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"}),
            "[zelvo-studio-mcp] Zelvo Studio isn't running; answering discovery offline until a tool needs it\n"
            "status 0\n");
}

// A read error on standard input ends the run; the line it cut short is not
// handed on. Standard input is a socket whose peer closes with bytes unread,
// so the relay's read after the partial line fails with a reset.
TEST(RelayInput, ReadErrorDropsTheUnfinishedLine) {
  Folder f;
  int in[2], out[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  std::string exe = testsupport::bin_path("zelvo-studio-mcp");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    execl(exe.c_str(), exe.c_str(), "--config", f.config.c_str(), "--no-launch", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string partial = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  ASSERT_EQ(write(in[1], partial.data(), partial.size()), static_cast<ssize_t>(partial.size()));
  ASSERT_EQ(write(in[0], "x", 1), 1);  // left unread by the closing end
  close(in[1]);
  close(in[0]);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(got, "");
}

// Random requests against an application that answers, stalls, drops the
// link (after an answer or without one), quits and comes back: every request
// gets exactly one answer.
TEST(RelayRandomised, EveryRequestIsAnsweredExactlyOnce) {
  unsigned seed = std::random_device{}();
  if (const char* s = std::getenv("ZELVO_TEST_SEED")) seed = static_cast<unsigned>(std::stoul(s));
  SCOPED_TRACE("seed " + std::to_string(seed) + " (set ZELVO_TEST_SEED to replay)");
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };

  Folder f;
  auto app = std::make_unique<FakeApp>(f.app());
  Relay relay(f, {"--no-launch"});
  ASSERT_TRUE(relay.wait_stderr("connected to Zelvo Studio"));
  relay.send_raw(R"({"jsonrpc":"2.0","id":"init","method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
  relay.send_raw(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");

  std::vector<json> ids = {"init"};
  for (int step = 0; step < 300; ++step) {
    json id = pick(2) ? json(step) : json("r" + std::to_string(step));
    switch (pick(13)) {
      case 0:
      case 1:
      case 2:
        relay.send(tool_call(id, "echo", {{"text", "t" + std::to_string(step)}}));
        break;
      case 3:
      case 4:
        relay.send(tool_call(id, "slow", {{"ms", pick(40)}}));
        break;
      case 5:
        relay.send(tool_call(id, "close"));
        break;
      case 6:
        relay.send({{"id", id}, {"jsonrpc", "2.0"}, {"method", pick(2) ? "ping" : "tools/list"}});
        break;
      case 7:
        relay.send({{"id", id}, {"jsonrpc", "2.0"}, {"method", "resources/read"}});
        break;
      case 8:
        relay.send_raw(R"({"jsonrpc":"2.0","method":"notifications/progress","params":{}})");
        continue;
      case 9:
        if (app) app->close_connections();
        continue;
      case 10:
        if (app) {
          app.reset();  // the application quits
        } else {
          app = std::make_unique<FakeApp>(f.app());
        }
        continue;
      case 11:
        if (!app) app = std::make_unique<FakeApp>(f.app());
        usleep(static_cast<useconds_t>(pick(20'000)));
        continue;
      case 12:
        relay.send(tool_call(id, "answer_then_close"));
        break;
    }
    ids.push_back(id);
    if (pick(4) == 0) usleep(static_cast<useconds_t>(pick(5'000)));
  }

  std::map<std::string, int> answers;
  std::set<std::string> wanted;
  for (auto& id : ids) wanted.insert(id.dump());
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    bool all = true;
    for (auto& w : wanted) all = all && answers.count(w);
    if (all) break;
    auto m = relay.next(2s);
    if (!m) {
      if (!app) app = std::make_unique<FakeApp>(f.app());
      continue;
    }
    ASSERT_TRUE(m->is_object()) << m->dump();
    if (!m->contains("id")) continue;
    std::string key = (*m)["id"].dump();
    EXPECT_TRUE(wanted.count(key)) << "answer to an unknown id: " << m->dump();
    ++answers[key];
  }
  for (auto& line : relay.proc().drain(500ms)) {
    auto m = json::parse(line, nullptr, false);
    if (m.is_object() && m.contains("id")) ++answers[m["id"].dump()];
  }
  for (auto& w : wanted) EXPECT_EQ(answers[w], 1) << "id " << w;
  EXPECT_EQ(answers.size(), wanted.size());
  // The run did lose and regain its link along the way.
  std::string err = relay.stderr_text();
  size_t links = 0;
  for (size_t at = 0; (at = err.find("connected to Zelvo Studio\n", at)) != std::string::npos; ++at) ++links;
  EXPECT_GE(links, 3u) << err;
}

}  // namespace relay_test
