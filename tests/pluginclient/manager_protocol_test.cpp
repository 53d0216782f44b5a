// The host line protocol over a pipe pair: requests, replies, events, the
// event queue and the status report. The test plays the host.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pluginclient/manager.h"

namespace manager_protocol_test {

namespace mgr = pluginclient::manager;
namespace shm = pluginclient::shm;
using nlohmann::json;
using namespace std::chrono_literals;

// A connection whose standard input is a pipe the test reads.
struct Host {
  // The value -1 marks an end that is already closed, which the destructor checks before it closes
  // anything.
  int read_fd = -1;
  std::shared_ptr<mgr::Conn> conn;

  Host() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_fd = fds[0];
    // The connection gets the write end, so whatever it sends to its host can be read from
    // read_fd. The 4242 is the process id that the status test looks for.
    conn = std::make_shared<mgr::Conn>(mgr::g().next_conn.fetch_add(1), 4242, fds[1]);
  }
  ~Host() {
    // The broken-pipe part closes this end itself and sets read_fd to -1. Without the check the
    // same number would be closed twice, and by then it could belong to another file.
    if (read_fd >= 0) ::close(read_fd);
  }
  // The next request line, without its line feed.
  std::string line() {
    // Reading one byte at a time takes nothing past the line feed, so the next call starts at the
    // next request. The read blocks until the connection writes, and at end of file the text
    // gathered so far comes back.
    std::string out;
    char c;
    while (::read(read_fd, &c, 1) == 1 && c != '\n') out += c;
    return out;
  }
  std::shared_ptr<mgr::Inst> inst(const std::string& key, bool live) {
    auto i = std::make_shared<mgr::Inst>(key, "vst3:p", "Plug " + key, conn, mgr::g().next_inst.fetch_add(1),
                                         shm::Channel::in_process(), live);
    // The host's events name an instance by its number, so it has to be in this map before
    // handle_line can match one to it.
    std::lock_guard lock(conn->instances_mu);
    conn->instances[i->number] = i;
    return i;
  }
};

// The capture is global to the process, so f must not start another one. What f prints comes back
// instead of reaching the terminal.
std::string stderr_of(const std::function<void()>& f) {
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

TEST(HostLines, RepliesCompleteTheirRequest) {
  // Literal braces are doubled because the reply is a format string. An empty data means that the
  // request must fail with error. Only a boolean true counts as success, so "yes" fails, and a
  // message that isn't text gives way to the general sentence.
  struct Case {
    const char* reply;  // {} is the request id
    std::optional<json> data;
    std::string error;
  } cases[] = {
      {R"({{"id":{},"ok":true}})", json(nullptr), ""},
      {R"({{"id":{},"ok":true,"data":{{"state":"abc"}}}})", json{{"state", "abc"}}, ""},
      {R"({{"id":{},"ok":false}})", std::nullopt, "Plugin host error"},
      {R"({{"id":{},"ok":false,"message":7}})", std::nullopt, "Plugin host error"},
      {R"({{"id":{},"ok":"yes","message":"no such plug-in"}})", std::nullopt, "no such plug-in"},
      {R"(  {{"id":{},"ok":true}}  )", json(nullptr), ""},
  };
  Host h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    // request() blocks until its reply arrives, so it runs on a thread of its own while this one
    // plays the host.
    auto pending = std::async(std::launch::async, [&] { return h.conn->request("ping", json(), 10s); });
    // The id is taken from the line that was really sent. Reading that line also makes sure the
    // request is out before it is answered.
    json sent = json::parse(h.line());
    EXPECT_EQ(sent["cmd"], "ping");
    h.conn->handle_line(fmt::format(fmt::runtime(c.reply), sent["id"].get<std::uint64_t>()));
    mgr::Reply r = pending.get();
    if (c.data) {
      ASSERT_TRUE(r) << r.error();
      // The first dereference opens the result, the second follows the pointer to the JSON value
      // in it.
      EXPECT_EQ(**r, *c.data);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(HostLines, RequestLinesAndSendingFailures) {
  Host h;
  // Compact, sorted, "cmd" and "id" written over the fields.
  h.conn->send_async("getState", {{"inst", 3}, {"id", 99}, {"cmd", "x"}, {"title", "Ä b"}});
  EXPECT_EQ(h.line(), R"({"cmd":"getState","id":1,"inst":3,"title":"Ä b"})");
  // Fields that aren't an object add nothing: the line has only the command and the id.
  h.conn->send_async("ping", json::array());
  EXPECT_EQ(h.line(), R"({"cmd":"ping","id":2})");

  // A reply that comes after the deadline is dropped.
  auto late = h.conn->request("ping", json(), 20ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "The plugin host didn't answer 'ping' in time");
  // Two lines went out before the late request, so its id is 3. The time-out has already taken it
  // off the pending list, and this reply must neither fail nor put it back.
  h.conn->handle_line(R"({"id":3,"ok":true})");
  EXPECT_TRUE(h.conn->pending.empty());

  // The host's end completes what waits, once.
  int calls = 0;
  // This request gets id 4 and the blocking one below gets id 5, so next_id reads 6 once both have
  // drawn theirs.
  h.conn->send_async("load", json::object(), [&](mgr::Reply r) {
    ++calls;
    EXPECT_EQ(r.error(), "The plugin host stopped");
  });
  auto blocked = std::async(std::launch::async, [&] { return h.conn->request("getState", json(), 10s); });
  while (h.conn->next_id.load() < 6) std::this_thread::yield();
  // Having drawn an id doesn't prove that a request is on the pending list yet. If fail_pending
  // ran too early, the blocked request would miss it and end with the time-out text instead. The
  // lock is released on each round so that the other thread can add its entry.
  for (;;) {
    std::lock_guard lock(h.conn->pending_mu);
    if (h.conn->pending.size() == 2) break;
  }
  h.conn->fail_pending("The plugin host stopped");
  EXPECT_EQ(blocked.get().error(), "The plugin host stopped");
  // Id 4 has been completed by the failure, so a reply to it must not run the callback a second
  // time.
  h.conn->handle_line(R"({"id":4,"ok":true})");
  EXPECT_EQ(calls, 1);

  // A broken pipe.
  std::signal(SIGPIPE, SIG_IGN);
  ::close(h.read_fd);
  // The destructor must not close this descriptor again. With SIGPIPE ignored, a write to a pipe
  // without a reader returns an error, where the signal's default action would end the test
  // process.
  h.read_fd = -1;
  std::string error;
  h.conn->send_async("load", json::object(), [&](mgr::Reply r) { error = r.error(); });
  // The text is checked right after the call, so the callback has to run before send_async returns
  // when the write fails.
  EXPECT_EQ(error, "Plugin host pipe: Broken pipe");
  EXPECT_TRUE(h.conn->pending.empty());
  EXPECT_EQ(h.conn->request("ping", json(), 1s).error(), "Plugin host pipe: Broken pipe");

  // An exited host.
  h.conn->alive = false;
  {
    // The descriptor is closed and set to -1 under one lock, so a writer holding stdin_mu never
    // meets a number that is closed but still stored.
    std::lock_guard lock(h.conn->stdin_mu);
    ::close(h.conn->stdin_fd);
    h.conn->stdin_fd = -1;
  }
  EXPECT_EQ(h.conn->request("ping", json(), 1s).error(), "The plugin host is not running");
  EXPECT_EQ(h.conn->write_line(json::object()).error(), "The plugin host is not running");
  h.conn->send_async("load", json::object(), [&](mgr::Reply r) { error = r.error(); });
  EXPECT_EQ(error, "The plugin host is not running");
}

TEST(HostLines, EventsAndLoggedLines) {
  Host h;
  auto live = h.inst("lines-live", true);
  auto offline = h.inst("lines-offline", false);
  // The event queue belongs to the process. Events left by other tests would otherwise turn up in
  // the first case.
  mgr::drain_events();
  // Incoming events carry the instance number, while the events passed on carry its key.
  const std::string n = std::to_string(live->number);
  const std::string off = std::to_string(offline->number);
  const std::string long_text(1000, 'x');
  // Text that isn't JSON goes to stderr, cut to 300 characters. Log lines are printed too, but
  // only warn and error also become events; a level that isn't text reads as info. Events of an
  // offline or unknown instance are dropped, and an unusable parameter id or value becomes 0.
  struct Case {
    std::string line;
    std::string err;
    json events;
  } cases[] = {
      {" \t ", "", json::array()},
      {long_text, "[pluginhost:stdout] " + long_text.substr(0, 300) + "\n", json::array()},
      {std::string(350, 'a') + "\xc3\xa4", "[pluginhost:stdout] " + std::string(300, 'a') + "\n", json::array()},
      {"[1,2]", "", json::array()},
      {R"({"event":5})", "", json::array()},
      {R"({"id":1,"event":"log","level":"info","message":"hello"})", "[pluginhost] [info] hello\n", json::array()},
      {R"({"event":"log","level":"error","message":"bad"})", "[pluginhost] [error] bad\n",
       json::array({{{"event", "log"}, {"level", "error"}, {"message", "Plugin host: bad"}}})},
      {R"({"event":"log","level":"warn"})", "[pluginhost] [warn] \n",
       json::array({{{"event", "log"}, {"level", "warn"}, {"message", "Plugin host: "}}})},
      {R"({"event":"log","level":3,"message":"m"})", "[pluginhost] [info] m\n", json::array()},
      {R"({"event":"param","inst":)" + n + R"(,"paramId":12,"value":0.5})", "",
       json::array({{{"event", "plugin"}, {"kind", "param"}, {"key", "lines-live"}, {"paramId", "12"}, {"value", 0.5}}})},
      {R"({"event":"param","inst":)" + n + R"(,"paramId":-4,"value":"x"})", "",
       json::array({{{"event", "plugin"}, {"kind", "param"}, {"key", "lines-live"}, {"paramId", "0"}, {"value", 0}}})},
      {R"({"event":"param","inst":)" + off + R"(,"paramId":12,"value":0.5})", "", json::array()},
      {R"({"event":"param","inst":999999,"paramId":12,"value":0.5})", "", json::array()},
      {R"({"event":"editorClosed","inst":)" + n + "}", "",
       json::array({{{"event", "plugin"}, {"kind", "editor"}, {"key", "lines-live"}, {"open", false}}})},
      {R"({"event":"editorClosed","inst":)" + off + "}", "", json::array()},
      {R"({"event":"pluginError","inst":)" + n + "}", "",
       json::array({{{"event", "plugin"},
                     {"kind", "crashed"},
                     {"keys", {"lines-live"}},
                     {"names", {"Plug lines-live"}},
                     {"message", "Plug lines-live stopped working; it is silent until you reload plugins."}}})},
      {R"({"event":"pluginError","inst":)" + off + R"(,"message":"divided by zero"})", "", json::array()},
      {R"({"event":"unknown","inst":)" + n + "}", "", json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 80));
    EXPECT_EQ(stderr_of([&] { h.conn->handle_line(c.line); }), c.err);
    // Draining also empties the queue, so the next case sees its own events alone.
    EXPECT_EQ(json(mgr::drain_events()), c.events);
  }
  // The offline instance was marked as crashed too, although its error produced no event.
  EXPECT_TRUE(live->crashed && offline->crashed);
  EXPECT_EQ(live->status(), shm::Crashed);
  EXPECT_EQ(offline->status(), shm::Crashed);
}

TEST(HostLines, TheEventQueueKeepsTheFirst4096) {
  mgr::drain_events();
  // The values 0 to 4095 fill the queue, and the last one, 4096, is the one that must be dropped.
  for (int i = 0; i < 4097; ++i) mgr::push_event(i);
  auto events = mgr::drain_events();
  ASSERT_EQ(events.size(), 4096u);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(events[i], i);
  EXPECT_TRUE(mgr::drain_events().empty());
}

TEST(HostLines, StatusListsLiveInstancesAndTheRunningHost) {
  // This needs a process without a current connection, which is why the test clears the global one
  // again at its end.
  json none = mgr::status();
  EXPECT_EQ(none["hostPid"], nullptr);
  Host h;
  auto live = h.inst("status-live", true);
  auto offline = h.inst("status-offline", false);
  {
    // The status report goes by this map. The offline instance is left out of it and so must not
    // be listed.
    std::lock_guard lock(mgr::g().by_key_mu);
    mgr::g().by_key["status-live"] = live;
  }
  live->has_editor = true;
  live->channel.word(shm::off::status).store(shm::Paused);
  {
    std::lock_guard lock(mgr::g().conn_mu);
    mgr::g().conn = h.conn;
  }
  json s = mgr::status();
  EXPECT_EQ(s["hostPid"], 4242);
  json want = {{"key", "status-live"}, {"pluginId", "vst3:p"}, {"name", "Plug status-live"}, {"state", "paused"},
               {"hasEditor", true}};
  // Searching for the entry, rather than comparing the whole list, allows for instances that other
  // tests registered.
  EXPECT_NE(std::find(s["instances"].begin(), s["instances"].end(), want), s["instances"].end()) << s;
  for (const auto& i : s["instances"]) EXPECT_NE(i["key"], "status-offline");
  // The connection is still the current one, but a host that is no longer alive has no process id
  // to report.
  h.conn->alive = false;
  EXPECT_EQ(mgr::status()["hostPid"], nullptr);
  std::lock_guard lock(mgr::g().conn_mu);
  // The Host object still holds the connection, so this reset doesn't destroy it while conn_mu is
  // locked.
  mgr::g().conn.reset();
}

}  // namespace manager_protocol_test
