#pragma once
// The fake application as the program that the relay launches.

#include <csignal>
#include <filesystem>
#include <fstream>

#include "mcp-shim/relay_harness.h"

namespace relaytest {

inline std::vector<std::string> fake_args(const Folder& f, std::vector<std::string> extra = {}) {
  std::vector<std::string> a = {"--socket", f.socket,           "--token",       kToken, "--log",
                                f.log,      "--exit-when-closed", "--max-life-ms", "40000"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

inline json launch_config(const Folder& f, std::vector<std::string> extra = {}) {
  return {{"appArgs", fake_args(f, std::move(extra))}, {"appExePath", ZELVO_MCP_FAKE_APP}};
}

// Ends every fake application that a test's relay started, whatever happened.
struct LaunchedApps {
  const Folder& f;
  ~LaunchedApps() {
    for (auto& e : f.log_events())
      if (e.value("event", "") == "started") ::kill(e["pid"].get<int>(), SIGKILL);
  }
  bool wait_event(const std::string& event, int count = 1, testsupport::Ms t = 10s) const {
    auto deadline = std::chrono::steady_clock::now() + t;
    while (f.log_count(event) < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
};

// The relay keeps no child of its own: launched programs are reaped or handed on.
inline std::string children_of(pid_t pid) {
  std::string out;
  for (auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream in(task.path() / "children");
    std::string s;
    std::getline(in, s);
    out += s;
  }
  return out;
}

}  // namespace relaytest
