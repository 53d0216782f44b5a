#pragma once
// Starting the fake plug-in host from tests: a run with a scenario and a log
// folder, and small waiting and reading helpers.

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "pluginclient/manager.h"
#include "support/proc.h"

namespace fakehost {

namespace mgr = pluginclient::manager;
namespace shm = pluginclient::shm;
using namespace std::chrono_literals;

inline std::string fake_host() { return testsupport::bin_path("zelvo-fake-pluginhost"); }

inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  const auto start = std::chrono::steady_clock::now();
  while (!done()) {
    if (std::chrono::steady_clock::now() - start > timeout) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The queued events once there are at least `n` (the host's end reports
// after it has cleared the connection).
inline std::vector<nlohmann::json> events_once(std::size_t n) {
  std::vector<nlohmann::json> all;
  eventually([&] {
    for (auto& e : mgr::drain_events()) all.push_back(std::move(e));
    return all.size() >= n;
  });
  return all;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A host started with a scenario, logging into its own folder; it becomes
// the current connection. The standard error of the whole run is captured.
struct HostRun {
  testsupport::TempDir log;
  std::shared_ptr<mgr::Conn> conn;

  explicit HostRun(const char* scenario, std::optional<std::string> exe = fake_host()) {
    std::signal(SIGPIPE, SIG_IGN);
    ::setenv("ZELVO_FAKE_HOST", scenario, 1);
    ::setenv("ZELVO_FAKE_HOST_LOG", log.path().c_str(), 1);
    mgr::set_host_exe(std::move(exe));
    mgr::drain_events();
    mgr::g().reload_all = false;
    testing::internal::CaptureStderr();
    auto c = mgr::connection();
    if (c) conn = *c;
  }
  ~HostRun() {
    if (conn) {
      conn->kill("shutdown");
      eventually([&] { return !conn->alive.load(); });
    }
    if (!captured) testing::internal::GetCapturedStderr();
  }
  std::string err() {
    captured = true;
    return testing::internal::GetCapturedStderr();
  }
  std::shared_ptr<mgr::Inst> inst(const std::string& key, const std::string& name, bool live) {
    auto i = std::make_shared<mgr::Inst>(key, "clap:fake", name, conn, mgr::g().next_inst.fetch_add(1),
                                         shm::Channel::in_process(), live);
    std::lock_guard lock(conn->instances_mu);
    conn->instances[i->number] = i;
    return i;
  }
  bool ended() {
    return eventually([&] { return !conn->alive.load(); }) && eventually([&] {
             std::lock_guard lock(mgr::g().conn_mu);
             return mgr::g().conn == nullptr;
           });
  }
  bool captured = false;
};

}  // namespace fakehost
