// The plug-in manager's records: load outcomes, live instances by key and
// the state names.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "pluginclient/manager.h"

namespace manager_test {

namespace mgr = pluginclient::manager;
namespace shm = pluginclient::shm;
using namespace std::chrono_literals;

// The connection has no process and no pipe (-1), which is enough for tests of the records alone.
// A live instance replaces an earlier one under the same key. The map doesn't keep it alive, so
// the caller must hold the returned pointer.
std::shared_ptr<mgr::Inst> make_inst(const std::string& key, bool live) {
  auto conn = std::make_shared<mgr::Conn>(mgr::g().next_conn.fetch_add(1), 0, -1);
  auto inst = std::make_shared<mgr::Inst>(key, "clap:x", "Synth " + key, conn, mgr::g().next_inst.fetch_add(1),
                                          shm::Channel::in_process(), live);
  if (live) {
    std::lock_guard lock(mgr::g().by_key_mu);
    mgr::g().by_key[key] = inst;
  }
  return inst;
}

TEST(PluginManager, CountersStartAtOne) {
  // A separate object is checked because other tests have already moved the counters of the shared
  // one.
  const mgr::Globals fresh;
  EXPECT_EQ(fresh.next_inst.load(), 1u);
  EXPECT_EQ(fresh.next_conn.load(), 1u);
  EXPECT_EQ(fresh.owner_hwnd.load(), 0u);
  EXPECT_FALSE(fresh.reload_all.load() || fresh.registry_changed.load() || fresh.conn || fresh.last_restart);
}

TEST(PluginManager, LiveInstancesByKey) {
  auto older = make_inst("mgr-a", true);
  auto newer = make_inst("mgr-a", true);
  auto offline = make_inst("mgr-b", false);
  EXPECT_EQ(mgr::live_instance("mgr-a"), newer);
  EXPECT_EQ(mgr::live_instance("mgr-b"), nullptr);
  auto other = make_inst("mgr-c", true);
  auto all = mgr::live_instances();
  EXPECT_NE(std::find(all.begin(), all.end(), newer), all.end());
  EXPECT_NE(std::find(all.begin(), all.end(), other), all.end());
  // The older instance still exists, but its key now leads to the newer one.
  EXPECT_EQ(std::find(all.begin(), all.end(), older), all.end());
  EXPECT_EQ(std::find(all.begin(), all.end(), offline), all.end());
  // An entry whose instance has ended reads as absent.
  all.clear();
  // The list held a second reference, so both had to go before the instance could end.
  other.reset();
  EXPECT_EQ(mgr::live_instance("mgr-c"), nullptr);
  EXPECT_GT(newer->number, older->number);
}

TEST(PluginManager, WaitLoaded) {
  auto inst = make_inst("mgr-wait", false);
  // Nothing within the time-out; the instance lives on.
  auto none = inst->wait_loaded(20ms);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Synth mgr-wait took too long to load");

  // An outcome stored from another thread wakes the waiter.
  std::thread host([&] {
    // The pause makes it likely that the main thread is already waiting when the outcome is
    // stored.
    std::this_thread::sleep_for(10ms);
    inst->set_loaded(std::make_shared<const nlohmann::json>(nlohmann::json{{"hasEditor", true}}));
  });
  auto ok = inst->wait_loaded(10s);
  host.join();
  ASSERT_TRUE(ok);
  EXPECT_EQ(**ok, (nlohmann::json{{"hasEditor", true}}));

  // A later failure replaces it.
  inst->set_loaded(dsp::Error{"The plugin host stopped"});
  // No waiting is needed, since an outcome is already there. The error shows that the second call
  // replaced the first outcome.
  auto stopped = inst->wait_loaded(0ms);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "The plugin host stopped");
}

TEST(PluginManager, StateNames) {
  auto inst = make_inst("mgr-state", true);
  // Words above 4 have no name of their own and read as crashed, so a damaged status word isn't
  // taken for a working plug-in.
  const std::pair<std::uint32_t, const char*> cases[] = {
      {0, "loading"}, {1, "ok"}, {2, "paused"}, {3, "crashed"}, {4, "failed"}, {5, "crashed"}, {0xffffffff, "crashed"}};
  for (auto [word, name] : cases) {
    // The word is written straight into the block, as a host would do it, and status() has to pick
    // it up on the next call.
    inst->channel.word(shm::off::status).store(word);
    EXPECT_EQ(mgr::state_name(inst->status()), name);
  }
}

}  // namespace manager_test
