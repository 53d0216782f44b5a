#pragma once
// Many MIDI ports on one JACK client, opened and closed while its process
// callback runs, for tests of ports coming and going. The callback touches a
// port only while it is published, and a port is unregistered only once the
// callback has let go of it.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <jack/jack.h>
#include <jack/midiport.h>

#include "support/time_scale.h"

namespace testsupport {

// `Owner` has `static void each(Owner&, int k, void* buffer, jack_nframes_t
// frames, std::uint64_t cycle)`, run in the process callback for every
// published port, and `std::string port_name(int k)`.
template <class Owner, int N>
class ChurnPorts {
 public:
  ChurnPorts(Owner& owner, unsigned long flags) : owner_(owner), flags_(flags) {}
  ~ChurnPorts() {
    if (!client_) return;
    jack_deactivate(client_);
    jack_client_close(client_);
  }
  ChurnPorts(const ChurnPorts&) = delete;
  ChurnPorts& operator=(const ChurnPorts&) = delete;

  bool start(const std::string& name, const std::string& server) {
    jack_status_t st{};
    client_ = jack_client_open(name.c_str(),
                               static_cast<jack_options_t>(JackNoStartServer | JackServerName | JackUseExactName),
                               &st, server.c_str());
    return client_ && jack_set_process_callback(client_, &ChurnPorts::process, this) == 0 &&
           jack_activate(client_) == 0;
  }

  bool present(int k) const { return ports_[k] != nullptr; }

  // A busy server can refuse a registration; it is tried again later.
  bool open(int k) {
    if (ports_[k]) return true;
    ports_[k] = jack_port_register(client_, owner_.port_name(k).c_str(), JACK_DEFAULT_MIDI_TYPE, flags_, 0);
    if (ports_[k]) live_[k].store(ports_[k]);
    return ports_[k] != nullptr;
  }

  void close(const std::vector<int>& ks) {
    using namespace std::chrono_literals;
    if (ks.empty()) return;
    for (int k : ks) live_[k].store(nullptr);
    // A callback in flight may still hold a port: wait for the next one
    // to finish.
    const std::uint64_t from = cycles_.load();
    if (!eventually([&] { return cycles_.load() >= from + 2; }, 2s, 1ms)) {
      // The server ran no cycle meanwhile: a callback may still hold a port,
      // so they stay registered, and are closed on a later turn.
      for (int k : ks) live_[k].store(ports_[k]);
      return;
    }
    for (int k : ks) {
      jack_port_unregister(client_, ports_[k]);
      ports_[k] = nullptr;
    }
  }

  // The ports on the server with `flags` whose names `match` takes.
  template <class Match>
  int count(unsigned long flags, Match match) const {
    const char** ports = jack_get_ports(client_, nullptr, JACK_DEFAULT_MIDI_TYPE, flags);
    int n = 0;
    for (const char** p = ports; p && *p; ++p) n += match(*p) ? 1 : 0;
    if (ports) jack_free(ports);
    return n;
  }

  // How many ports whose names `match` takes each present port is connected to.
  template <class Match>
  std::array<int, N> links(Match match) const {
    std::array<int, N> links{};
    for (int k = 0; k < N; ++k) {
      if (!ports_[k]) continue;
      const char** conns = jack_port_get_all_connections(client_, ports_[k]);
      for (const char** c = conns; c && *c; ++c) links[k] += match(*c) ? 1 : 0;
      if (conns) jack_free(conns);
    }
    return links;
  }

 private:
  static int process(jack_nframes_t frames, void* user) {
    auto* self = static_cast<ChurnPorts*>(user);
    const std::uint64_t cycle = self->cycles_.load();
    for (int k = 0; k < N; ++k) {
      jack_port_t* p = self->live_[k].load();
      if (!p) continue;
      if (void* buf = jack_port_get_buffer(p, frames)) Owner::each(self->owner_, k, buf, frames, cycle);
    }
    self->cycles_.fetch_add(1);
    return 0;
  }

  Owner& owner_;
  const unsigned long flags_;
  jack_client_t* client_ = nullptr;
  std::array<jack_port_t*, N> ports_{};  // the churning thread's
  std::array<std::atomic<jack_port_t*>, N> live_{};
  std::atomic<std::uint64_t> cycles_{0};
};

}  // namespace testsupport
