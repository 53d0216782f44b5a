#include "engine/io/midi_ports.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>

#include "engine/core/midi.h"

#include "engine/io/audio_jack.h"

namespace engine::midi_ports {

namespace {

constexpr const char* kMidiClient = "Zelvo Studio";
constexpr const char* kMidiInPort = "zelvo-studio-in";
constexpr const char* kMidiOutPort = "zelvo-studio-out";

void midi_jack_quiet_message(const char*) {}

// libjack's complaints about a missing server go nowhere.
void midi_jack_quiet() {
  static std::once_flag quiet;
  std::call_once(quiet, [] {
    jack_set_error_function(&midi_jack_quiet_message);
    jack_set_info_function(&midi_jack_quiet_message);
  });
}

// A probe client lists the ports, without starting a server and without
// libjack's complaints on stderr. Take it inside the JACK gate.
struct MidiJackProbe {
  jack_client_t* client = nullptr;
  MidiJackProbe() {
    midi_jack_quiet();
    jack_status_t st{};
    client = jack_client_open(audio_jack::probe_client_name().c_str(), JackNoStartServer, &st);
  }
  ~MidiJackProbe() {
    if (client) jack_client_close(client);
  }
  MidiJackProbe(const MidiJackProbe&) = delete;
  MidiJackProbe& operator=(const MidiJackProbe&) = delete;
  explicit operator bool() const { return client != nullptr; }
};

// The clients of our open ports, on the server a probe would reach. Read
// and changed inside the JACK gate only.
std::vector<jack_client_t*>& midi_jack_clients() {
  static std::vector<jack_client_t*> clients;
  return clients;
}

// Closes a port's client and forgets it. Inside the gate.
void midi_jack_close(jack_client_t* client) {
  if (!client) return;
  std::erase(midi_jack_clients(), client);
  jack_client_close(client);
}

// Our own ports are "Zelvo Studio[-NN]:zelvo-studio-in|out".
bool midi_jack_is_own(const std::string& full) {
  const auto colon = full.find(':');
  if (colon == std::string::npos || full.rfind(kMidiClient, 0) != 0) return false;
  const auto port = full.substr(colon + 1);
  return port == kMidiInPort || port == kMidiOutPort;
}

// The MIDI ports of one direction that are not ours, in the server's order.
std::vector<std::string> midi_jack_ports(jack_client_t* client, unsigned long flags) {
  const char** ports = jack_get_ports(client, nullptr, JACK_DEFAULT_MIDI_TYPE, flags);
  std::vector<std::string> names;
  for (const char** p = ports; p && *p; ++p)
    if (!midi_jack_is_own(*p)) names.emplace_back(*p);
  if (ports) jack_free(ports);
  return names;
}

// Whether a MIDI port of that name, not ours, is there to connect to: an
// input when `sends`, else an output.
bool midi_jack_present(jack_client_t* client, const std::string& name, bool sends) {
  jack_port_t* p = jack_port_by_name(client, name.c_str());
  if (!p || midi_jack_is_own(name) || std::string_view(jack_port_type(p)) != JACK_DEFAULT_MIDI_TYPE) return false;
  return (jack_port_flags(p) & (sends ? JackPortIsInput : JackPortIsOutput)) != 0;
}

// Whether our port is still connected to the other one. JACK drops the
// connection when the other port goes away, and a port of the same name
// that comes back is a new one, connected to nothing. The connect callback
// tells of the drop; the graph tells of one whose callback has not come
// yet. A connection just made can take a cycle to show in the graph, so
// one not seen there yet counts as made, but only for a moment: the other
// port may have left before our graph ever showed the connection, and a
// drop whose callback never came would leave the port listed open and deaf.
struct MidiJackLink {
  static constexpr auto kUnseenGrace = std::chrono::seconds(2);
  jack_client_t* client = nullptr;
  jack_port_t* port = nullptr;
  std::string other;
  std::atomic<bool> dropped{false};
  mutable std::atomic<bool> seen{false};
  std::chrono::steady_clock::time_point made{};  // when the connect succeeded
  OnGone gone;  // told of the drop, once

  // Before the client is activated.
  bool watch() { return jack_set_port_connect_callback(client, &MidiJackLink::on_connect, this) == 0; }
  // On libjack's notification thread, as the server drops the connection:
  // an unplugged keyboard lets go of its keys then, not at the next scan.
  static void on_connect(jack_port_id_t a, jack_port_id_t b, int connect, void* user) {
    auto* self = static_cast<MidiJackLink*>(user);
    if (connect || !self->port) return;
    if (jack_port_by_id(self->client, a) != self->port && jack_port_by_id(self->client, b) != self->port) return;
    if (!self->dropped.exchange(true) && self->gone) self->gone();
  }
  bool connected() const {
    if (dropped.load()) return false;
    if (jack_port_connected_to(port, other.c_str()) > 0) {
      seen.store(true);
      return true;
    }
    return !seen.load() && std::chrono::steady_clock::now() - made < kUnseenGrace;
  }
};

// An input port on a JACK client of its own, read in the client's process
// callback: every event keeps the time of its own frame. (Stamping all the
// events of a period with the time of the callback would turn a steady
// clock into one that jumps by whole periods.)
class JackInput final : public Input {
 public:
  explicit JackInput(OnPacket cb) : cb_(std::move(cb)) {}
  // libjack cancels the process thread wherever it is when the client
  // closes, and the callback takes the MIDI sink's locks: once the close
  // begins the callback touches nothing, and the close waits (at most 2 s)
  // for the one in flight.
  ~JackInput() override {
    closing_.store(true);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (busy_.load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto gate = audio_jack::enter_gate();
    midi_jack_close(client_);
  }
  // Marks the process callback in flight; false once the close has begun.
  struct Busy {
    JackInput& in;
    explicit Busy(JackInput& i) : in(i) { in.busy_.store(true); }
    ~Busy() { in.busy_.store(false); }
    explicit operator bool() const { return !in.closing_.load(); }
  };
  static int process(jack_nframes_t frames, void* user) {
    auto* self = static_cast<JackInput*>(user);
    const Busy busy(*self);
    if (!busy) return 0;
    void* buf = jack_port_get_buffer(self->port_, frames);
    const std::uint32_t count = buf ? jack_midi_get_event_count(buf) : 0;
    if (count == 0) return 0;
    const auto cycle = audio_jack::cycle_of(self->client_);
    for (std::uint32_t i = 0; i < count; ++i) {
      jack_midi_event_t ev;
      if (jack_midi_event_get(&ev, buf, i) != 0 || ev.size == 0) continue;
      const std::span<const std::uint8_t> bytes(ev.buffer, ev.size);
      if (cycle) self->cb_(bytes, cycle->at(ev.time));
      else self->cb_(bytes, std::nullopt);
    }
    return 0;
  }
  bool connected() const override { return link_.connected(); }
  OnPacket cb_;
  jack_client_t* client_ = nullptr;
  jack_port_t* port_ = nullptr;
  MidiJackLink link_;
  std::atomic<bool> closing_{false};
  std::atomic<bool> busy_{false};
};

// An output port on a JACK client of its own. Messages to send at once wait
// in one ring and leave in the next cycle, in order; messages with a due
// time wait in another, each for the cycle that holds its due frame (or the
// next, once it is past), so that they never hold up the others. What the
// port's buffer cannot take waits for the cycle after.
class JackOutput final : public Output {
 public:
  static constexpr std::size_t kRing = 16384;
  struct Head {
    std::uint64_t due = 0;  // 0: at once
    std::uint64_t number = 0;  // of a message of send(); 0 for a timed one
    std::uint32_t size = 0;
  };

  // The callback takes no lock, so libjack may end it anywhere; the rings
  // outlive the client.
  ~JackOutput() override {
    {
      auto gate = audio_jack::enter_gate();
      midi_jack_close(client_);
    }
    if (ring_) jack_ringbuffer_free(ring_);
    if (timed_) jack_ringbuffer_free(timed_);
  }
  // One writer at a time (the callers hold the open-port list's lock).
  bool send(std::span<const std::uint8_t> bytes) override {
    if (!put(ring_, bytes, 0, taken_ + 1)) return false;
    ++taken_;
    return true;
  }
  bool send_at(std::span<const std::uint8_t> bytes, std::uint64_t due_ns) override {
    return put(timed_, bytes, std::max<std::uint64_t>(due_ns, 1), 0);
  }
  Passing passing() const override {
    return {taken_, settled_.load(std::memory_order_acquire), lost_.load(std::memory_order_relaxed)};
  }
  std::uint64_t withdraw(std::uint64_t through) override {
    std::uint64_t at = settled_.load(std::memory_order_acquire);
    while (at < through && !settled_.compare_exchange_weak(at, through, std::memory_order_acq_rel)) {
    }
    return std::min(at, through);
  }
  // Four periods and a little: a message is in its ring well before the
  // cycle of its frame starts, even when the hand-over is held up.
  std::uint64_t lead_ns() const override {
    const jack_nframes_t rate = jack_get_sample_rate(client_);
    if (rate == 0) return 0;
    return static_cast<std::uint64_t>(4.0 * jack_get_buffer_size(client_) * 1e9 / rate) + 2'000'000;
  }
  bool has_room(std::size_t size) const override {
    const std::size_t need = sizeof(Head) + size;
    return need >= kRing || jack_ringbuffer_write_space(ring_) >= need;
  }
  bool connected() const override { return link_.connected(); }

  static int process(jack_nframes_t frames, void* user) {
    static_cast<JackOutput*>(user)->drain(frames);
    return 0;
  }

  jack_client_t* client_ = nullptr;
  jack_port_t* port_ = nullptr;
  jack_ringbuffer_t* ring_ = nullptr;
  jack_ringbuffer_t* timed_ = nullptr;
  MidiJackLink link_;

 private:
  // The writer's count of messages of send(); the callback's mark of the
  // last one it took (or the writer withdrew), moved by whichever of the
  // two gets there first, so a message either goes out or is withdrawn.
  std::uint64_t taken_ = 0;
  std::atomic<std::uint64_t> settled_{0};
  std::atomic<std::uint64_t> lost_{0};

  std::uint64_t claimed_ = 0;  // the callback's own: the last number it took
  jack_time_t last_cycle_us_ = 0;  // the callback's own: when the last cycle began

  // The callback takes message `number` unless it was withdrawn; one taken
  // in a cycle that had no room left stays taken.
  bool claim(std::uint64_t number) {
    if (number == claimed_) return true;
    std::uint64_t at = settled_.load(std::memory_order_acquire);
    while (at < number && !settled_.compare_exchange_weak(at, number, std::memory_order_acq_rel)) {
    }
    if (at >= number) return false;
    claimed_ = number;
    return true;
  }

  static bool put(jack_ringbuffer_t* ring, std::span<const std::uint8_t> bytes, std::uint64_t due,
                  std::uint64_t number) {
    const Head h{due, number, static_cast<std::uint32_t>(bytes.size())};
    if (h.size == 0 || jack_ringbuffer_write_space(ring) < sizeof h + h.size) return false;
    jack_ringbuffer_write(ring, reinterpret_cast<const char*>(&h), sizeof h);
    jack_ringbuffer_write(ring, reinterpret_cast<const char*>(bytes.data()), h.size);
    return true;
  }

  // What one cycle has written so far: events go into the buffer in time
  // order.
  struct Fill {
    void* buf = nullptr;
    jack_nframes_t frames = 0;
    std::optional<audio_jack::Cycle> cycle;  // read for the first timed message
    bool timed = false;
    bool wrote = false;
    jack_nframes_t last = 0;
  };

  void drain(jack_nframes_t frames) {
    Fill f;
    f.buf = jack_port_get_buffer(port_, frames);
    if (!f.buf) return;
    jack_midi_clear_buffer(f.buf);
    if (!steady(frames)) return;
    f.frames = frames;
    drain_ring(ring_, f);
    drain_ring(timed_, f);
  }

  // Whether this cycle comes about one period after the last: only then
  // does what it writes reach the ports it feeds. A server that falls
  // behind (stalled, or after an xrun) starts the next cycle at once and
  // runs the graph again before the clients downstream have read this one:
  // what a cycle after such a gap wrote is cleared by the next unread, and
  // a cycle run back to back may be followed by another. Such cycles write
  // nothing, and the messages wait for a steady one.
  bool steady(jack_nframes_t frames) {
    const jack_time_t now = jack_get_time();
    const jack_time_t last = std::exchange(last_cycle_us_, now);
    const jack_nframes_t rate = jack_get_sample_rate(client_);
    if (last == 0 || rate == 0 || now < last) return false;
    const double period_us = static_cast<double>(frames) * 1e6 / rate;
    const auto since = static_cast<double>(now - last);
    return since >= 0.25 * period_us && since <= 1.75 * period_us;
  }

  void drain_ring(jack_ringbuffer_t* ring, Fill& f) {
    for (;;) {
      Head h;
      const auto ready = jack_ringbuffer_read_space(ring);
      if (ready < sizeof h) return;
      jack_ringbuffer_peek(ring, reinterpret_cast<char*>(&h), sizeof h);
      if (ready < sizeof h + h.size) return;
      jack_nframes_t frame = 0;
      if (h.due != 0 && !f.timed) {
        f.cycle = audio_jack::cycle_of(client_);
        f.timed = true;
      }
      if (h.due != 0 && f.cycle && h.due > f.cycle->start_ns) {
        const double at = std::round(static_cast<double>(h.due - f.cycle->start_ns) * f.cycle->rate * 1e-9);
        if (at >= static_cast<double>(f.frames)) return;  // due in a later cycle
        frame = static_cast<jack_nframes_t>(at);
      }
      frame = std::max(frame, f.last);
      // Whether it goes out is settled before it is reserved: a reserved
      // event cannot be taken back.
      if (h.number != 0 && !claim(h.number)) {
        jack_ringbuffer_read_advance(ring, sizeof h + h.size);
        continue;
      }
      jack_midi_data_t* at = jack_midi_event_reserve(f.buf, frame, h.size);
      // A message that does not fit an empty buffer never will.
      if (!at && f.wrote) return;
      jack_ringbuffer_read_advance(ring, sizeof h);
      if (!at && h.number != 0) lost_.fetch_add(1, std::memory_order_relaxed);
      if (at) {
        jack_ringbuffer_read(ring, reinterpret_cast<char*>(at), h.size);
        f.wrote = true;
        f.last = frame;
      } else {
        jack_ringbuffer_read_advance(ring, h.size);
      }
    }
  }
};

class JackLayer final : public Layer {
 public:
  std::optional<std::vector<std::string>> sources() override { return list(JackPortIsOutput); }
  std::optional<std::vector<std::string>> destinations() override { return list(JackPortIsInput); }

  // JACK's port names are unique: there is no second port of a name. The
  // other port is found and connected by that name alone.
  Opened<Input> open_source(const std::string& name, std::size_t rank, OnPacket on_packet, OnGone on_gone) override {
    if (rank != 0) return PortError::Disappeared;
    auto gate = audio_jack::enter_gate();
    auto conn = std::make_unique<JackInput>(std::move(on_packet));
    conn->link_.gone = std::move(on_gone);
    if (auto e = connect_port(*conn, name, false)) return *e;
    return std::unique_ptr<Input>(std::move(conn));
  }

  Opened<Output> open_destination(const std::string& name, std::size_t rank) override {
    if (rank != 0) return PortError::Disappeared;
    auto gate = audio_jack::enter_gate();
    auto conn = std::make_unique<JackOutput>();
    conn->ring_ = jack_ringbuffer_create(JackOutput::kRing);
    conn->timed_ = jack_ringbuffer_create(JackOutput::kRing);
    if (!conn->ring_ || !conn->timed_) return PortError::CreatePort;
    if (auto e = connect_port(*conn, name, true)) return *e;
    return std::unique_ptr<Output>(std::move(conn));
  }

 private:
  // The MIDI ports of the other direction, in the server's order. The
  // client of one of our open ports lists them, once its server has
  // answered: a probe opened and closed at every scan costs a busy server a
  // round of notices to every client each time, and a server that cannot
  // take one more client just then would read as one without ports, closing
  // every port that still works. Without an open port a probe lists them;
  // a rescan every pause with a second client kept the JACK gate twice as
  // long, and on a busy machine that held up the audio input's opens.
  std::optional<std::vector<std::string>> list(unsigned long flags) {
    auto gate = audio_jack::enter_gate();
    for (jack_client_t* client : midi_jack_clients())
      if (audio_jack::client_answers(client)) return midi_jack_ports(client, flags);
    MidiJackProbe probe;
    if (!probe) return std::nullopt;
    return midi_jack_ports(probe.client, flags);
  }

  // A client of its own for one port: ours, connected to the other port by
  // its full name, its link watched, its process callback running. `sends`:
  // ours is an output.
  template <class Conn>
  std::optional<PortError> connect_port(Conn& conn, const std::string& other, bool sends) {
    midi_jack_quiet();
    jack_status_t st{};
    conn.client_ = jack_client_open(kMidiClient, JackNoStartServer, &st);
    if (!conn.client_) return PortError::Unavailable;
    midi_jack_clients().push_back(conn.client_);
    if (!midi_jack_present(conn.client_, other, sends)) return PortError::Disappeared;
    conn.port_ = jack_port_register(conn.client_, sends ? kMidiOutPort : kMidiInPort, JACK_DEFAULT_MIDI_TYPE,
                                    sends ? JackPortIsOutput : JackPortIsInput, 0);
    conn.link_.client = conn.client_;
    conn.link_.port = conn.port_;
    conn.link_.other = other;
    if (!conn.port_ || !conn.link_.watch() || jack_set_process_callback(conn.client_, &Conn::process, &conn) != 0 ||
        jack_activate(conn.client_) != 0)
      return PortError::CreatePort;
    const char* ours = jack_port_name(conn.port_);
    // A failed connect with the other port there may have met it going and
    // a new one of its name coming back; only one that fails on a port that
    // stays is the server's refusal, which is remembered.
    constexpr int kTries = 3;
    for (int tried = 1;; ++tried) {
      if (jack_connect(conn.client_, sends ? ours : other.c_str(), sends ? other.c_str() : ours) == 0) {
        conn.link_.made = std::chrono::steady_clock::now();
        return std::nullopt;
      }
      if (!midi_jack_present(conn.client_, other, sends)) return PortError::Disappeared;
      if (tried == kTries) return PortError::Connect;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
};

}  // namespace

std::shared_ptr<Layer> jack_layer() { return std::make_shared<JackLayer>(); }

}  // namespace engine::midi_ports
