#pragma once
// The engine on a private JACK server as a clock master and a listener see
// it: a peer client sends MIDI messages (clock, start, stop, song position,
// notes) at frames of its choosing and records the engine's output to the
// frame; a telemetry reader keeps every frame with the server's frame time
// at its arrival.
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <nlohmann/json.hpp>

#include "support/device_open.h"
#include "support/jack_server.h"
#include "support/proc.h"
#include "support/telemetry_socket.h"
#include "support/time_scale.h"

namespace sync_peer {

using namespace std::chrono_literals;
using nlohmann::json;

inline constexpr jack_nframes_t kRate = 48000;

// A JACK client with a MIDI output ("midi") and an audio input ("in").
// Messages leave at the frames given; every frame of the input from the
// first cycle on is kept, with the xrun count of its cycle.
class Peer {
 public:
  static constexpr const char* kName = "zelvo-sync-peer";
  static constexpr std::size_t kMessages = 16384;
  static constexpr std::size_t kFrames = kRate * 60;

  struct Message {
    jack_nframes_t frame = 0;
    std::uint8_t size = 1;
    std::array<std::uint8_t, 3> bytes{};
  };

  static std::unique_ptr<Peer> start(const std::string& server) {
    auto p = std::unique_ptr<Peer>(new Peer);
    jack_status_t st{};
    p->client_ = jack_client_open(kName, static_cast<jack_options_t>(JackNoStartServer | JackServerName), &st,
                                  server.c_str());
    if (!p->client_) return nullptr;
    p->midi_out_ = jack_port_register(p->client_, "midi", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    p->audio_in_ = jack_port_register(p->client_, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    if (!p->midi_out_ || !p->audio_in_) return nullptr;
    jack_set_process_callback(p->client_, &Peer::process, p.get());
    jack_set_xrun_callback(
        p->client_, [](void* self) { return static_cast<Peer*>(self)->xruns_.fetch_add(1), 0; }, p.get());
    if (jack_activate(p->client_) != 0) return nullptr;
    return p;
  }
  ~Peer() {
    if (client_) jack_client_close(client_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  std::string port() const { return std::string(kName) + ":midi"; }
  jack_nframes_t now() const { return jack_frame_time(client_); }
  // The frame after the last one recorded.
  jack_nframes_t heard_to() const {
    return first_ + static_cast<jack_nframes_t>(recorded_.load(std::memory_order_acquire));
  }
  std::uint64_t xruns() const { return xruns_.load(); }

  // Before their frames come, in frame order.
  void send_at(jack_nframes_t frame, std::initializer_list<std::uint8_t> bytes) {
    const std::size_t i = scheduled_.load();
    if (i >= kMessages) return;
    Message& m = messages_[i];
    m.frame = frame;
    m.size = static_cast<std::uint8_t>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), m.bytes.begin());
    scheduled_.store(i + 1, std::memory_order_release);
  }
  // The messages the callback could not write in their cycle.
  std::size_t missed() const { return missed_.load(); }

  // Mean square of the recorded input over [from, to); nothing when those
  // frames are not all recorded yet.
  std::optional<double> power(jack_nframes_t from, jack_nframes_t to) const {
    const std::size_t have = recorded_.load(std::memory_order_acquire);
    const auto a = static_cast<std::int64_t>(static_cast<std::int32_t>(from - first_));
    const auto b = static_cast<std::int64_t>(static_cast<std::int32_t>(to - first_));
    if (a < 0 || b <= a || static_cast<std::size_t>(b) > have) return std::nullopt;
    double s = 0.0;
    for (auto i = a; i < b; ++i) s += static_cast<double>(audio_[i]) * audio_[i];
    return s / static_cast<double>(b - a);
  }
  // The recorded sample at `frame`; nothing when it is not recorded yet.
  std::optional<float> sample(jack_nframes_t frame) const {
    const auto i = static_cast<std::int64_t>(static_cast<std::int32_t>(frame - first_));
    if (i < 0 || static_cast<std::size_t>(i) >= recorded_.load(std::memory_order_acquire)) return std::nullopt;
    return audio_[static_cast<std::size_t>(i)];
  }
  // The xrun count of the cycle that recorded `frame` (0 when not recorded).
  std::uint64_t xruns_at(jack_nframes_t frame) const {
    const auto i = static_cast<std::int64_t>(static_cast<std::int32_t>(frame - first_));
    if (i < 0 || static_cast<std::size_t>(i) >= recorded_.load(std::memory_order_acquire)) return 0;
    return xrun_marks_[static_cast<std::size_t>(i) / kMark];
  }

  // Connects every output port of the engine's client to "in".
  int connect_engine_output(pid_t engine) {
    const std::string pattern = "^zelvo-studio-" + std::to_string(engine) + "-out:";
    const char** ports = jack_get_ports(client_, pattern.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
    int made = 0;
    for (const char** p = ports; p && *p; ++p)
      if (jack_connect(client_, *p, jack_port_name(audio_in_)) == 0 || jack_port_connected(audio_in_) > 0) ++made;
    if (ports) jack_free(ports);
    return made;
  }
  bool connected() const { return jack_port_connected(midi_out_) > 0; }

 private:
  static constexpr std::size_t kMark = 64;  // frames per xrun mark
  Peer() : audio_(kFrames), xrun_marks_(kFrames / kMark + 1) {}

  static int process(jack_nframes_t frames, void* user) {
    auto* self = static_cast<Peer*>(user);
    const jack_nframes_t f0 = jack_last_frame_time(self->client_);
    const std::uint64_t xruns = self->xruns_.load();
    void* out = jack_port_get_buffer(self->midi_out_, frames);
    jack_midi_clear_buffer(out);
    const std::size_t scheduled = self->scheduled_.load(std::memory_order_acquire);
    for (; self->next_ < scheduled; ++self->next_) {
      const Message& m = self->messages_[self->next_];
      const auto ahead = static_cast<std::int32_t>(m.frame - f0);
      if (ahead >= static_cast<std::int32_t>(frames)) break;
      // A message whose frame has passed (an xrun) still goes, first.
      const auto at = static_cast<jack_nframes_t>(std::max(ahead, 0));
      if (jack_midi_event_write(out, at, m.bytes.data(), m.size) != 0) self->missed_.fetch_add(1);
    }
    const auto* in = static_cast<const float*>(jack_port_get_buffer(self->audio_in_, frames));
    if (!self->started_) {
      self->first_ = f0;
      self->started_ = true;
    }
    std::size_t at = self->recorded_.load(std::memory_order_relaxed);
    // A skipped cycle leaves its frames as silence, so frames keep their place.
    const auto want = static_cast<std::size_t>(static_cast<std::uint32_t>(f0 - self->first_));
    for (; at < want && at < kFrames; ++at) {
      self->audio_[at] = 0.0f;
      self->xrun_marks_[at / kMark] = xruns + 1;
    }
    for (jack_nframes_t i = 0; i < frames && at < kFrames; ++i, ++at) {
      self->audio_[at] = in[i];
      self->xrun_marks_[at / kMark] = std::max(self->xrun_marks_[at / kMark], xruns);
    }
    self->recorded_.store(at, std::memory_order_release);
    return 0;
  }

  jack_client_t* client_ = nullptr;
  jack_port_t* midi_out_ = nullptr;
  jack_port_t* audio_in_ = nullptr;
  std::atomic<std::uint64_t> xruns_{0};
  std::array<Message, kMessages> messages_{};
  std::atomic<std::size_t> scheduled_{0};
  std::atomic<std::size_t> missed_{0};
  std::size_t next_ = 0;  // process thread
  bool started_ = false;  // process thread
  jack_nframes_t first_ = 0;
  std::vector<float> audio_;
  std::vector<std::uint64_t> xrun_marks_;
  std::atomic<std::size_t> recorded_{0};
};

// One telemetry frame as the test keeps it.
struct Seen {
  jack_nframes_t frame = 0;  // the server's frame time when it was written
  bool playing = false;
  double tick = 0.0;
};

// Reads the telemetry stream on a thread of its own and keeps every frame.
class Telemetry {
 public:
  Telemetry(std::uint16_t port, const std::string& token, const Peer& peer)
      : peer_(peer), socket_(port, token, 200ms) {
    if (socket_.ok()) reader_ = std::thread([this] { run(); });
  }
  ~Telemetry() {
    stop_.store(true);
    if (reader_.joinable()) reader_.join();
  }
  bool ok() const { return socket_.ok(); }

  // The frames written within [from, to). A frame arrives some time after
  // it was written: the reader parses frames of a hundred kilobytes and a
  // busy machine can hold it back for a good part of a second. Each frame
  // is placed by its own "clockMs", on the frame clock through the least
  // delay seen within a second of it: the frames that came at once.
  std::vector<Seen> between(jack_nframes_t from, jack_nframes_t to) const {
    std::lock_guard lk(mu_);
    std::vector<Seen> out;
    for (std::size_t i = 0; i < seen_.size(); ++i) {
      const Arrival& a = seen_[i];
      double least = a.delay();
      for (std::size_t j = i; j-- > 0 && a.clock_ms - seen_[j].clock_ms <= 1000.0;)
        least = std::min(least, seen_[j].delay());
      for (std::size_t j = i + 1; j < seen_.size() && seen_[j].clock_ms - a.clock_ms <= 1000.0; ++j)
        least = std::min(least, seen_[j].delay());
      Seen s = a.seen;
      s.frame = static_cast<jack_nframes_t>(std::llround(a.clock_ms * kRate / 1000.0 + least));
      if (static_cast<std::int32_t>(s.frame - from) >= 0 && static_cast<std::int32_t>(s.frame - to) < 0)
        out.push_back(s);
    }
    return out;
  }
  // The longest a frame took to arrive beyond the least, in seconds.
  double worst_lag() const {
    std::lock_guard lk(mu_);
    if (seen_.empty()) return 0.0;
    double lo = seen_.front().delay(), hi = lo;
    for (const Arrival& a : seen_) lo = std::min(lo, a.delay()), hi = std::max(hi, a.delay());
    return (hi - lo) / kRate;
  }

 private:
  void run() {
    std::string buf;
    char chunk[65536];
    while (!stop_.load()) {
      const ssize_t n = ::recv(socket_.fd(), chunk, sizeof chunk, 0);
      if (n > 0) buf.append(chunk, static_cast<std::size_t>(n));
      else if (n == 0) return;
      for (;;) {
        if (buf.size() < 2) break;
        const auto* b = reinterpret_cast<const unsigned char*>(buf.data());
        std::size_t len = b[1] & 0x7f, at = 2;
        if (len == 126) {
          if (buf.size() < 4) break;
          len = static_cast<std::size_t>(b[2]) << 8 | b[3];
          at = 4;
        } else if (len == 127) {
          if (buf.size() < 10) break;
          len = 0;
          for (int i = 2; i < 10; ++i) len = len << 8 | b[i];
          at = 10;
        }
        if (buf.size() < at + len) break;
        const bool text = (b[0] & 0x0f) == 1;
        const std::string payload = buf.substr(at, len);
        buf.erase(0, at + len);
        if (!text) continue;
        const json f = json::parse(payload, nullptr, false);
        if (!f.is_object() || !f.contains("playing")) continue;
        std::lock_guard lk(mu_);
        seen_.push_back(Arrival{Seen{peer_.now(), f.value("playing", false), f.value("tick", 0.0)},
                                f.value("clockMs", 0.0)});
      }
    }
  }

  // A frame as it came: `seen.frame` the frame time of its arrival.
  struct Arrival {
    Seen seen;
    double clock_ms = 0.0;
    // Frames from the writing to the arrival, less an unknown constant.
    double delay() const { return static_cast<double>(seen.frame) - clock_ms * kRate / 1000.0; }
  };

  const Peer& peer_;
  testsupport::TelemetrySocket socket_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  mutable std::mutex mu_;
  std::vector<Arrival> seen_;
};

inline json ask(testsupport::Proc& p, json req) {
  auto r = p.request(req, 15000ms);
  if (r) return *r;
  ADD_FAILURE() << "no reply to " << req.dump() << "; the engine wrote:\n" << p.stderr_text();
  return json::object();
}

// A synth whose notes end at once, on the master: a note sounds only for
// its length.
inline json project(json patterns, json playlist, json session = json::object()) {
  json p = json::parse(R"({
    "transport": {"bpm": 120, "mode": "song", "metronome": false},
    "channels": {"keys": {"generator": {"type": "zelvo.fm", "params": {"op1Release": 1, "op2Release": 1,
                                                                        "op3Release": 1, "op4Release": 1}},
                          "insertId": "master"}},
    "mixer": {"inserts": {"master": {"name": "Master", "isMaster": true}},
              "insertOrder": ["master"], "masterId": "master"}})");
  p["patterns"] = std::move(patterns);
  p["playlist"] = std::move(playlist);
  if (!session.empty()) p["session"] = std::move(session);
  return p;
}

// The engine on its own server with a project loaded, its output heard by
// the peer and, with `sync`, the peer's MIDI port followed as the clock.
struct Rig {
  testsupport::JackServer server{{.period = 512}};
  std::unique_ptr<Peer> peer;
  std::unique_ptr<testsupport::Proc> engine;
  std::unique_ptr<Telemetry> telemetry;
  int id = 0;

  void open(const json& proj, bool sync) {
    if (!testsupport::JackServer::available()) GTEST_SKIP() << "jackd is not installed";
    ASSERT_TRUE(server.running());
    peer = Peer::start(server.name());
    ASSERT_TRUE(peer);
    engine = std::make_unique<testsupport::Proc>(testsupport::bin_path("zelvo-studio-engine"),
                                                 std::vector<std::string>{}, server.proc_options());
    testsupport::Proc& p = *engine;
    const json hello = ask(p, {{"id", ++id}, {"cmd", "hello"}, {"protocol", 1}});
    ASSERT_TRUE(testsupport::output_opens(p, hello)) << p.stderr_text();
    ASSERT_EQ(ask(p, {{"id", ++id}, {"cmd", "loadProject"}, {"version", 1}, {"project", proj}})["ok"], true);
    ASSERT_TRUE(p.read_event("applied", 10000ms)) << p.stderr_text();
    ASSERT_TRUE(testsupport::eventually([&] { return peer->connect_engine_output(p.pid()) > 0; }, 10s));
    const json tel = hello["data"]["telemetry"];
    telemetry = std::make_unique<Telemetry>(static_cast<std::uint16_t>(tel["port"].get<int>()),
                                            tel["token"].get<std::string>(), *peer);
    ASSERT_TRUE(telemetry->ok());
    if (!sync) return;
    const std::string port = peer->port();
    ASSERT_TRUE(testsupport::eventually(
        [&] {
          ask(p, {{"id", ++id}, {"cmd", "setMidiInputs"}, {"enabled", {{port, true}}}, {"autoEnable", false}});
          return peer->connected();
        },
        10s))
        << p.stderr_text();
    ASSERT_EQ(ask(p, {{"id", ++id}, {"cmd", "setMidiSync"}, {"device", port}})["data"]["device"], port);
  }

  // Waits until the server's frame clock has passed `frame`.
  bool wait_for(jack_nframes_t frame, std::chrono::seconds limit = 60s) const {
    return testsupport::eventually([&] { return static_cast<std::int32_t>(peer->now() - frame) > 0; }, limit);
  }
};

// Frames in `s` seconds.
inline jack_nframes_t frames(double s) { return static_cast<jack_nframes_t>(std::llround(s * kRate)); }

}  // namespace sync_peer
