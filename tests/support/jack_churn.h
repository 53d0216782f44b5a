#pragma once
// Many MIDI ports that come and go while the server runs, for tests of
// ports coming and going. Each port lives on a JACK client of its own,
// opened with it and closed with it: libjack walks a client's list of ports
// on its notification thread, unguarded, whenever the server recomputes
// latencies, so a port unregistered from another thread of an active client
// can be freed under that walk.

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <jack/jack.h>
#include <jack/midiport.h>

namespace testsupport {

// `Owner` has `static void each(Owner&, int k, void* buffer, jack_nframes_t
// frames, std::uint64_t cycle)`, run in the process callback of every open
// port, and `std::string port_name(int k)`. Port k is
// "<name>-<port_name(k)>:<port_name(k)>".
template <class Owner, int N>
class ChurnPorts {
 public:
  ChurnPorts(Owner& owner, unsigned long flags) : owner_(owner), flags_(flags) {}
  ~ChurnPorts() {
    for (int k = 0; k < N; ++k) close_one(k);
    if (query_) jack_client_close(query_);
  }
  ChurnPorts(const ChurnPorts&) = delete;
  ChurnPorts& operator=(const ChurnPorts&) = delete;

  // Opens the client that only asks the server, under `name`.
  bool start(const std::string& name, const std::string& server) {
    name_ = name;
    server_ = server;
    query_ = open_client(name);
    return query_ != nullptr;
  }

  std::string client_name(int k) const { return name_ + "-" + owner_.port_name(k); }
  std::string full_name(int k) const { return client_name(k) + ":" + owner_.port_name(k); }

  bool present(int k) const { return ports_[k].client != nullptr; }

  // A busy server can refuse a client or a registration; it is tried again
  // later.
  bool open(int k) {
    Port& p = ports_[k];
    if (p.client) return true;
    p.self = this;
    p.k = k;
    p.client = open_client(client_name(k));
    if (!p.client) return false;
    p.port = jack_port_register(p.client, owner_.port_name(k).c_str(), JACK_DEFAULT_MIDI_TYPE, flags_, 0);
    if (!p.port || jack_set_process_callback(p.client, &ChurnPorts::process, &p) != 0 ||
        jack_activate(p.client) != 0) {
      jack_client_close(p.client);
      p.client = nullptr;
      p.port = nullptr;
      return false;
    }
    return true;
  }

  void close(const std::vector<int>& ks) {
    for (int k : ks) close_one(k);
  }

  // The ports on the server with `flags` whose names `match` takes.
  template <class Match>
  int count(unsigned long flags, Match match) const {
    const char** ports = jack_get_ports(query_, nullptr, JACK_DEFAULT_MIDI_TYPE, flags);
    int n = 0;
    for (const char** p = ports; p && *p; ++p) n += match(*p) ? 1 : 0;
    if (ports) jack_free(ports);
    return n;
  }

  // How many ports whose names `match` takes each open port is connected to.
  template <class Match>
  std::array<int, N> links(Match match) const {
    std::array<int, N> links{};
    for (int k = 0; k < N; ++k) {
      const Port& p = ports_[k];
      if (!p.client) continue;
      const char** conns = jack_port_get_all_connections(p.client, p.port);
      for (const char** c = conns; c && *c; ++c) links[k] += match(*c) ? 1 : 0;
      if (conns) jack_free(conns);
    }
    return links;
  }

 private:
  struct Port {
    ChurnPorts* self = nullptr;
    int k = 0;
    jack_client_t* client = nullptr;
    jack_port_t* port = nullptr;
    std::atomic<std::uint64_t> cycles{0};  // the process thread's
  };

  jack_client_t* open_client(const std::string& name) const {
    jack_status_t st{};
    return jack_client_open(name.c_str(),
                            static_cast<jack_options_t>(JackNoStartServer | JackServerName | JackUseExactName), &st,
                            server_.c_str());
  }

  void close_one(int k) {
    Port& p = ports_[k];
    if (!p.client) return;
    jack_deactivate(p.client);
    jack_client_close(p.client);
    p.client = nullptr;
    p.port = nullptr;
  }

  static int process(jack_nframes_t frames, void* user) {
    auto* p = static_cast<Port*>(user);
    if (void* buf = jack_port_get_buffer(p->port, frames))
      Owner::each(p->self->owner_, p->k, buf, frames, p->cycles.load(std::memory_order_relaxed));
    p->cycles.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }

  Owner& owner_;
  const unsigned long flags_;
  std::string name_;
  std::string server_;
  jack_client_t* query_ = nullptr;  // holds no port
  std::array<Port, N> ports_{};     // the churning thread's
};

}  // namespace testsupport
