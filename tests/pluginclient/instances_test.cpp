// Hosted instances through the fake host, over in-process blocks: start,
// the "load" line, load outcomes, registration by key and the end.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pluginclient/manager.h"
#include "tests/pluginclient/fake_host.h"

namespace instances_test {

namespace mgr = pluginclient::manager;
namespace shm = pluginclient::shm;
using fakehost::eventually;
using fakehost::HostRun;
using fakehost::read_file;
using nlohmann::json;
using namespace std::chrono_literals;

// Stands in for the channel maker: it ignores the block name it is given and returns an in-process
// channel. The maker is global state, so a test that installs it puts shm::Channel::create back at
// its end.
dsp::Result<shm::Channel> in_process(std::string_view) { return shm::Channel::in_process(); }

// Only the key and the realtime flag vary; `live` false makes the offline kind of instance, which
// is neither reported nor found by key.
mgr::StartRequest request(const std::string& key, bool live) {
  mgr::StartRequest r;
  r.key = key;
  r.type_id = "clap:com.maker.synth";
  r.name = "Synth";
  r.format = "clap";
  r.plugin_id = "com.maker.synth";
  r.path = "/plugins/synth.clap";
  r.kind = "instrument";
  r.sample_rate = 48000.0f;
  r.realtime = live;
  return r;
}

// A failed start is recorded as a test failure and gives null, not an abort, so a caller that
// can't go on has to check the pointer itself.
std::shared_ptr<mgr::Inst> start(const mgr::StartRequest& r) {
  auto inst = mgr::start_instance(r);
  EXPECT_TRUE(inst) << inst.error();
  return inst ? *inst : nullptr;
}

// Request lines the fake host logged, one per line.
std::string logged(HostRun& run) { return read_file(run.log.file("requests.txt")); }

TEST(HostedInstances, StartSendsLoadAndTheEndUnloads) {
  mgr::set_channel_maker(in_process);
  HostRun run("answer");
  ASSERT_NE(run.conn, nullptr);
  auto r = request("inst-a", true);
  r.state = "c3RhdGU=";
  auto inst = start(r);
  ASSERT_TRUE(inst);
  auto loaded = inst->wait_loaded(10s);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_TRUE(inst->has_editor);
  EXPECT_EQ(run.conn->loads_in_flight, 0);
  EXPECT_EQ(mgr::live_instance("inst-a"), inst);
  // The expected block name joins the process id, the connection id and the instance number, so
  // two instances on one connection get different names.
  const std::string base = fmt::format("ZelvoStudioPlug-{}-{}-{}", ::getpid(), run.conn->id, inst->number);
  // The line is compared as text: nlohmann::json writes object keys in sorted order, so the fields
  // stand alphabetically here. Id 1 shows the load is the first request on this connection.
  const std::string load = fmt::format(
      R"({{"cmd":"load","format":"clap","id":1,"inst":{},"kind":"instrument","maxFrames":1024,)"
      R"("path":"/plugins/synth.clap","pluginId":"com.maker.synth","realtime":true,"sampleRate":48000.0,)"
      R"("shm":"{}","state":"c3RhdGU="}})",
      inst->number, base);
  EXPECT_EQ(logged(run), load + "\n");

  // Ending it closes its block and unloads it; its key entry goes.
  const std::uint64_t number = inst->number;
  // The number was copied first because this empties the pointer, and the unload line below still
  // needs it.
  inst.reset();
  // The reply handler may still hold it for a moment.
  EXPECT_TRUE(eventually([] { return mgr::live_instance("inst-a") == nullptr; }));
  {
    // Looks in the map itself, so an entry left behind for an ended instance fails here even when
    // the lookup by key already gives null.
    std::lock_guard lock(mgr::g().by_key_mu);
    EXPECT_EQ(mgr::g().by_key.count("inst-a"), 0u);
  }
  // The host logs from its own process, so the line is waited for. The exact comparison after it
  // also rules out a second unload.
  EXPECT_TRUE(eventually([&] { return logged(run).find(R"("cmd":"unload")") != std::string::npos; }));
  EXPECT_EQ(logged(run), load + "\n" + fmt::format(R"({{"cmd":"unload","id":2,"inst":{}}})", number) + "\n");
  mgr::set_channel_maker(shm::Channel::create);
}

// Both instances share one key, so ending the older one must leave the entry that now belongs to
// the newer one.
TEST(HostedInstances, TheNewestInstanceOfAKeyWins) {
  mgr::set_channel_maker(in_process);
  HostRun run("answer");
  ASSERT_NE(run.conn, nullptr);
  auto older = start(request("same", true));
  auto newer = start(request("same", true));
  EXPECT_EQ(mgr::live_instance("same"), newer);
  older.reset();
  EXPECT_EQ(mgr::live_instance("same"), newer);
  // Both were started on one host.
  EXPECT_EQ(newer->conn, run.conn);
  mgr::set_channel_maker(shm::Channel::create);
}

TEST(HostedInstances, FailedLoadsAndTheOfflineInstance) {
  mgr::set_channel_maker(in_process);
  HostRun run("load-fails");
  ASSERT_NE(run.conn, nullptr);
  auto live = start(request("failing-live", true));
  auto offline = start(request("failing-offline", false));
  EXPECT_EQ(live->wait_loaded(10s).error(), "no such file");
  EXPECT_EQ(offline->wait_loaded(10s).error(), "no such file");
  EXPECT_EQ(live->status(), shm::Failed);
  EXPECT_TRUE(live->crashed && offline->crashed);
  // Only the live one is reported and listed.
  EXPECT_EQ(json(mgr::drain_events()),
            json::array({{{"event", "plugin"},
                          {"kind", "loadFailed"},
                          {"key", "failing-live"},
                          {"pluginId", "clap:com.maker.synth"},
                          {"message", "Synth failed to load: no such file"}}}));
  EXPECT_EQ(mgr::live_instance("failing-offline"), nullptr);
  for (const auto& i : mgr::status()["instances"]) EXPECT_NE(i["key"], "failing-offline");
  mgr::set_channel_maker(shm::Channel::create);
}

// The test plays the host here, passing reply lines straight to the connection. Only a boolean
// true sets the flag; a missing key, a string, null or an array still counts as a successful load
// without an editor.
TEST(HostedInstances, LoadRepliesSetTheEditorFlag) {
  mgr::set_channel_maker(in_process);
  HostRun run("silent");
  ASSERT_NE(run.conn, nullptr);
  struct Case {
    const char* data;
    bool has_editor;
  } cases[] = {{R"({"hasEditor":true})", true}, {R"({"hasEditor":false})", false}, {"{}", false},
               {R"({"hasEditor":"yes"})", false}, {"null", false}, {"[true]", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    auto inst = start(request("editor", true));
    // next_id is the id the next request will take, so the load just sent has the one before:
    // after a load with id 1 it stands at 2.
    const std::uint64_t id = run.conn->next_id.load() - 1;
    EXPECT_EQ(run.conn->loads_in_flight, 1);
    run.conn->handle_line(fmt::format(R"({{"id":{},"ok":true,"data":{}}})", id, c.data));
    EXPECT_EQ(inst->has_editor, c.has_editor);
    // A zero wait is enough because handle_line has run the reply handler by the time it returns.
    EXPECT_TRUE(inst->wait_loaded(0ms));
    EXPECT_EQ(run.conn->loads_in_flight, 0);
  }
  // A reply after the end only lowers the count.
  auto gone = start(request("gone", true));
  const std::uint64_t id = run.conn->next_id.load() - 1;
  gone.reset();
  // Even a failed reply queues no loadFailed event once its instance is gone.
  run.conn->handle_line(fmt::format(R"({{"id":{},"ok":false}})", id));
  EXPECT_EQ(run.conn->loads_in_flight, 0);
  EXPECT_TRUE(mgr::drain_events().empty());
  mgr::set_channel_maker(shm::Channel::create);
}

TEST(HostedInstances, NoUnloadAfterTheHostExited) {
  mgr::set_channel_maker(in_process);
  HostRun run("exit3");
  ASSERT_NE(run.conn, nullptr);
  auto inst = start(request("exits", true));
  // Waits until the connection is cleared, by which time the pending load has been failed and can
  // be read without waiting.
  ASSERT_TRUE(run.ended());
  EXPECT_EQ(inst->wait_loaded(0ms).error(), "The plugin host stopped");
  inst.reset();
  // An absent line can't be polled for, so a fixed pause gives a wrongly sent unload time to reach
  // the log.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(logged(run).find("unload"), std::string::npos);
  mgr::drain_events();
  mgr::set_channel_maker(shm::Channel::create);
}

// Runs with the real channel maker: the refusal comes back as an error from the start, leaving the
// host running and the key unregistered.
TEST(HostedInstances, OnThisPlatformTheBlockIsRefusedAfterTheHostStarts) {
  HostRun run("answer");
  ASSERT_NE(run.conn, nullptr);
  auto inst = mgr::start_instance(request("refused", true));
  ASSERT_FALSE(inst);
  EXPECT_EQ(inst.error(), "plugin hosting is only available on Windows");
  EXPECT_TRUE(run.conn->alive);
  EXPECT_EQ(mgr::live_instance("refused"), nullptr);
}

}  // namespace instances_test
