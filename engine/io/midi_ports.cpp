#include "engine/io/midi_ports.h"

#include <iostream>
#include <mutex>

#include <RtMidi.h>
#include <jack/jack.h>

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
    client = jack_client_open(kMidiClient, JackNoStartServer, &st);
  }
  ~MidiJackProbe() {
    if (!client) return;
    auto gate = audio_jack::enter_gate();  // the server may have gone since the open
    jack_client_close(client);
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

class JackInput final : public Input {
 public:
  explicit JackInput(OnPacket cb) : cb_(std::move(cb)) {}
  ~JackInput() override {
    auto gate = audio_jack::enter_gate();
    if (in_) in_->closePort();
    in_.reset();
  }
  static void on_message(double, std::vector<unsigned char>* msg, void* user) {
    if (!msg || msg->empty()) return;
    static_cast<JackInput*>(user)->cb_(std::span<const std::uint8_t>(msg->data(), msg->size()));
  }
  OnPacket cb_;
  MidiJackErrors errors;
  std::unique_ptr<RtMidiIn> in_;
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
    auto conn = std::make_unique<JackInput>(std::move(on_packet));
    auto made = make<RtMidiIn>(conn->errors, position);
    if (auto* e = std::get_if<PortError>(&made.first)) return *e;
    conn->in_ = std::move(std::get<std::unique_ptr<RtMidiIn>>(made.first));
    auto& in = *conn->in_;
    in.ignoreTypes(false, false, false);  // the sink decides about SysEx, clock and sensing
    in.setCallback(&JackInput::on_message, conn.get());
    in.openPort(made.second, kMidiInPort);
    if (conn->errors.any || !in.isPortOpen()) return PortError::CreatePort;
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
  template <class Api>
  std::optional<std::vector<std::string>> list() {
    auto gate = audio_jack::enter_gate();
    MidiJackProbe probe;
    if (!probe) return std::nullopt;
    MidiJackErrors errors;
    std::unique_ptr<Api> api;
    try {
      MidiQuietCerr quiet;
      api = std::make_unique<Api>(RtMidi::UNIX_JACK, kMidiClient);
    } catch (const RtMidiError&) {
      return std::nullopt;
    }
    api->setErrorCallback(&MidiJackErrors::record, &errors);
    std::vector<unsigned> index;
    std::vector<std::string> names;
    midi_jack_list(*api, index, names);
    auto closing = audio_jack::enter_gate();  // the server may have gone since the open
    api.reset();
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
    if (position >= index.size()) {
      auto closing = audio_jack::enter_gate();  // the server may have gone since the open
      api.reset();
      return {PortError::Disappeared, 0};
    }
    return {std::move(api), index[position]};
  }
};

}  // namespace

std::shared_ptr<Layer> jack_layer() { return std::make_shared<JackLayer>(); }

}  // namespace engine::midi_ports
