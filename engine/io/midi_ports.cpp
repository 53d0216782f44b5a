#include "engine/io/midi_ports.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <thread>
#include <type_traits>

#include <RtMidi.h>
#include <jack/jack.h>
#include <jack/midiport.h>

#include "engine/core/midi.h"

#include "engine/io/audio_jack.h"

namespace engine::midi_ports {

namespace {

constexpr const char* kMidiClient = "Zelvo Studio";
constexpr const char* kMidiInPort = "zelvo-studio-in";
constexpr const char* kMidiOutPort = "zelvo-studio-out";

void midi_jack_quiet_message(const char*) {}

// RtMidi prints its own complaint to std::cerr when its client cannot
// connect, before an error callback can be set. A server that is starting
// or stopping can answer the probe below and refuse RtMidi a moment later,
// so std::cerr says nothing while an RtMidi object is made. Nothing of the
// engine writes to std::cerr; only RtAudio may, and loses nothing of ours.
// Inside the JACK gate, so one at a time.
struct MidiQuietCerr {
  std::streambuf* saved = std::cerr.rdbuf(nullptr);
  MidiQuietCerr() = default;
  MidiQuietCerr(const MidiQuietCerr&) = delete;
  MidiQuietCerr& operator=(const MidiQuietCerr&) = delete;
  ~MidiQuietCerr() { std::cerr.rdbuf(saved); }
};

// A probe client tells whether a server answers, without starting one and
// without libjack's complaints on stderr. No RtMidi object is made unless
// the probe answered; the probe stays connected until the object is made.
// Take it inside the JACK gate.
struct MidiJackProbe {
  jack_client_t* client = nullptr;
  MidiJackProbe() {
    static std::once_flag quiet;
    std::call_once(quiet, [] {
      jack_set_error_function(&midi_jack_quiet_message);
      jack_set_info_function(&midi_jack_quiet_message);
    });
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

// Our own ports are "Zelvo Studio[-NN]:zelvo-studio-in|out".
bool midi_jack_is_own(const std::string& full) {
  const auto colon = full.find(':');
  if (colon == std::string::npos || full.rfind(kMidiClient, 0) != 0) return false;
  const auto port = full.substr(colon + 1);
  return port == kMidiInPort || port == kMidiOutPort;
}

// RtMidi reports through this callback instead of printing or throwing.
struct MidiJackErrors {
  std::string last;
  bool any = false;
  static void record(RtMidiError::Type type, const std::string& text, void* user) {
    if (type == RtMidiError::WARNING || type == RtMidiError::DEBUG_WARNING) return;
    auto* self = static_cast<MidiJackErrors*>(user);
    self->last = text;
    self->any = true;
  }
};

// Indices in RtMidi's list of the ports that are not ours, and their names.
template <class Api>
void midi_jack_list(Api& api, std::vector<unsigned>& index, std::vector<std::string>& names) {
  const unsigned n = api.getPortCount();
  for (unsigned i = 0; i < n; ++i) {
    auto name = api.getPortName(i);
    if (midi_jack_is_own(name)) continue;
    index.push_back(i);
    names.push_back(std::move(name));
  }
}

// An input port on a JACK client of its own, read in the client's process
// callback: every event keeps the time of its own frame. (RtMidi stamps all
// the events of a period with the time of the callback, which turns a steady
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
    if (client_) jack_client_close(client_);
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
    // JACK's clock against ours, read back to back.
    const auto jack_now = static_cast<std::int64_t>(jack_get_time());
    const auto now = static_cast<std::int64_t>(midi::now_ns());
    const jack_nframes_t cycle = jack_last_frame_time(self->client_);
    for (std::uint32_t i = 0; i < count; ++i) {
      jack_midi_event_t ev;
      if (jack_midi_event_get(&ev, buf, i) != 0 || ev.size == 0) continue;
      const auto at = static_cast<std::int64_t>(jack_frames_to_time(self->client_, cycle + ev.time));
      const std::int64_t t = now + (at - jack_now) * 1000;
      self->cb_(std::span<const std::uint8_t>(ev.buffer, ev.size), static_cast<std::uint64_t>(std::max<std::int64_t>(t, 0)));
    }
    return 0;
  }
  OnPacket cb_;
  jack_client_t* client_ = nullptr;
  jack_port_t* port_ = nullptr;
  std::atomic<bool> closing_{false};
  std::atomic<bool> busy_{false};
};

class JackOutput final : public Output {
 public:
  ~JackOutput() override {
    auto gate = audio_jack::enter_gate();
    if (out_) out_->closePort();
    out_.reset();
  }
  bool send(std::span<const std::uint8_t> bytes) override {
    errors.any = false;
    out_->sendMessage(bytes.data(), bytes.size());
    return !errors.any;
  }
  MidiJackErrors errors;
  std::unique_ptr<RtMidiOut> out_;
};

class JackLayer final : public Layer {
 public:
  std::optional<std::vector<std::string>> sources() override { return list<RtMidiIn>(); }
  std::optional<std::vector<std::string>> destinations() override { return list<RtMidiOut>(); }

  Opened<Input> open_source(std::size_t position, OnPacket on_packet) override {
    auto gate = audio_jack::enter_gate();
    std::string source;
    {
      MidiJackErrors errors;
      auto made = make<RtMidiIn>(errors, position);
      if (auto* e = std::get_if<PortError>(&made.first)) return *e;
      source = std::get<std::unique_ptr<RtMidiIn>>(made.first)->getPortName(made.second);
    }
    auto conn = std::make_unique<JackInput>(std::move(on_packet));
    jack_status_t st{};
    conn->client_ = jack_client_open(kMidiClient, JackNoStartServer, &st);
    if (!conn->client_) return PortError::Unavailable;
    conn->port_ = jack_port_register(conn->client_, kMidiInPort, JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    if (!conn->port_ || jack_set_process_callback(conn->client_, &JackInput::process, conn.get()) != 0 ||
        jack_activate(conn->client_) != 0)
      return PortError::CreatePort;
    if (jack_connect(conn->client_, source.c_str(), jack_port_name(conn->port_)) != 0) return PortError::Connect;
    return std::unique_ptr<Input>(std::move(conn));
  }

  Opened<Output> open_destination(std::size_t position) override {
    auto gate = audio_jack::enter_gate();
    auto conn = std::make_unique<JackOutput>();
    auto made = make<RtMidiOut>(conn->errors, position);
    if (auto* e = std::get_if<PortError>(&made.first)) return *e;
    conn->out_ = std::move(std::get<std::unique_ptr<RtMidiOut>>(made.first));
    conn->out_->openPort(made.second, kMidiOutPort);
    if (conn->errors.any || !conn->out_->isPortOpen()) return PortError::CreatePort;
    return std::unique_ptr<Output>(std::move(conn));
  }

 private:
  // The probe's own client lists the ports as RtMidi would (MIDI ports of
  // the other direction, in the server's order): a rescan every pause with
  // a second client of RtMidi's kept the JACK gate twice as long, and on a
  // busy machine that held up the audio input's opens.
  template <class Api>
  std::optional<std::vector<std::string>> list() {
    auto gate = audio_jack::enter_gate();
    MidiJackProbe probe;
    if (!probe) return std::nullopt;
    const unsigned long flags = std::is_same_v<Api, RtMidiIn> ? JackPortIsOutput : JackPortIsInput;
    const char** ports = jack_get_ports(probe.client, nullptr, JACK_DEFAULT_MIDI_TYPE, flags);
    std::vector<std::string> names;
    for (const char** p = ports; p && *p; ++p)
      if (!midi_jack_is_own(*p)) names.emplace_back(*p);
    if (ports) jack_free(ports);
    return names;
  }

  // A client of its own for one port, and RtMidi's index of the position.
  template <class Api>
  std::pair<std::variant<std::unique_ptr<Api>, PortError>, unsigned> make(MidiJackErrors& errors,
                                                                          std::size_t position) {
    std::unique_ptr<Api> api;
    {
      MidiJackProbe probe;
      if (!probe) return {PortError::Unavailable, 0};
      try {
        MidiQuietCerr quiet;
        api = std::make_unique<Api>(RtMidi::UNIX_JACK, kMidiClient);
      } catch (const RtMidiError&) {
        return {PortError::Unavailable, 0};
      }
    }
    api->setErrorCallback(&MidiJackErrors::record, &errors);
    std::vector<unsigned> index;
    std::vector<std::string> names;
    midi_jack_list(*api, index, names);
    if (position >= index.size()) return {PortError::Disappeared, 0};
    return {std::move(api), index[position]};
  }
};

}  // namespace

std::shared_ptr<Layer> jack_layer() { return std::make_shared<JackLayer>(); }

}  // namespace engine::midi_ports
