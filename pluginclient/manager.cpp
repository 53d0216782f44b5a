#include "pluginclient/manager.h"

#include <mutex>

#include <nlohmann/json.hpp>

namespace pluginclient::manager {

namespace {

struct State {
  std::mutex mu;
  std::optional<std::string> host_exe;
  std::mutex event_mu;
  std::vector<nlohmann::json> events;
  std::atomic<bool> reload_all{false};
  std::atomic<bool> reload_failed{false};
};

State& state() {
  // Never destroyed: host threads may still touch it while the process ends.
  static State* s = new State();
  return *s;
}

}  // namespace

void set_host_exe(std::optional<std::string> path) {
  std::lock_guard lk(state().mu);
  state().host_exe = std::move(path);
}

std::optional<std::string> host_exe() {
  std::lock_guard lk(state().mu);
  return state().host_exe;
}

std::vector<nlohmann::json> drain_events() {
  std::lock_guard lk(state().event_mu);
  return std::exchange(state().events, {});
}

void push_event(nlohmann::json event) {
  std::lock_guard lk(state().event_mu);
  state().events.push_back(std::move(event));
}

std::atomic<bool>& reload_all_flag() { return state().reload_all; }
std::atomic<bool>& reload_failed_flag() { return state().reload_failed; }

}  // namespace pluginclient::manager
