#include "pluginclient/manager.h"

#include <unistd.h>

#include <functional>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace pluginclient::manager {

struct OneShot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Reply> value;
};

struct Waiter {
  std::variant<std::shared_ptr<OneShot>, std::function<void(Reply)>> to;
};

Conn::Conn(std::uint64_t id_, std::uint32_t pid_, int stdin_fd_) : stdin_fd(stdin_fd_), id(id_), pid(pid_) {}

Conn::~Conn() {
  if (stdin_fd >= 0) ::close(stdin_fd);
}

Inst::Inst(std::string key_, std::string plugin_id_, std::string name_, std::shared_ptr<Conn> conn_,
           std::uint64_t number_, shm::Channel channel_, bool live_)
    : key(std::move(key_)),
      plugin_id(std::move(plugin_id_)),
      name(std::move(name_)),
      conn(std::move(conn_)),
      number(number_),
      channel(std::move(channel_)),
      live(live_) {}

Inst::~Inst() = default;

void Inst::set_loaded(Reply outcome) {
  {
    std::lock_guard lock(loaded_mu_);
    loaded_ = std::move(outcome);
  }
  loaded_cv_.notify_all();
}

Reply Inst::wait_loaded(std::chrono::nanoseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  std::unique_lock lock(loaded_mu_);
  for (;;) {
    if (loaded_) return *loaded_;
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed >= timeout) return dsp::Error{fmt::format("{} took too long to load", name)};
    loaded_cv_.wait_for(lock, timeout - elapsed);
  }
}

std::uint32_t Inst::status() const { return channel.word(shm::off::status).load(std::memory_order_acquire); }

Globals& g() {
  // Never freed: host threads may still touch it while the process ends.
  static Globals* globals = new Globals();
  return *globals;
}

std::string_view state_name(std::uint32_t status) {
  switch (status) {
    case shm::Loading: return "loading";
    case shm::Ok: return "ok";
    case shm::Paused: return "paused";
    case shm::Failed: return "failed";
    default: return "crashed";
  }
}

std::shared_ptr<Inst> live_instance(std::string_view key) {
  Globals& gl = g();
  std::lock_guard lock(gl.by_key_mu);
  auto it = gl.by_key.find(std::string(key));
  return it == gl.by_key.end() ? nullptr : it->second.lock();
}

std::vector<std::shared_ptr<Inst>> live_instances() {
  Globals& gl = g();
  std::vector<std::shared_ptr<Inst>> out;
  std::lock_guard lock(gl.by_key_mu);
  for (const auto& [key, weak] : gl.by_key) {
    if (auto inst = weak.lock()) out.push_back(std::move(inst));
  }
  return out;
}

void set_host_exe(std::optional<std::string> path) {
  std::lock_guard lock(g().host_exe_mu);
  g().host_exe = std::move(path);
}

std::vector<nlohmann::json> drain_events() {
  std::lock_guard lock(g().events_mu);
  return std::exchange(g().events, {});
}

void push_event(nlohmann::json event) {
  std::lock_guard lock(g().events_mu);
  g().events.push_back(std::move(event));
}

}  // namespace pluginclient::manager
