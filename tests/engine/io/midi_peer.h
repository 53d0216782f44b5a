#pragma once
// A JACK client that plays a keyboard and hears the engine, at exact frames
// of the server's clock: the live-input tests' peer.
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <jack/jack.h>
#include <jack/midiport.h>

namespace midi_peer {

// A JACK client with a MIDI output ("notes"), a MIDI input ("clock") and an
// audio input ("in"). Notes leave at the frames given; the first frame
// after each note-on at which the input rises above a threshold is its
// onset; every clock pulse received is kept with its frame. Each note and
// pulse keeps the xrun count of its cycle.
class Peer {
 public:
  static constexpr const char* kName = "zelvo-timing-peer";
  static constexpr std::size_t kNotes = 1024;
  static constexpr std::size_t kPulses = 8192;
  static constexpr float kThreshold = 0.01f;
  static constexpr float kQuiet = 0.001f;  // below it the input counts as silent

  struct Note {
    jack_nframes_t frame = 0;
    std::array<std::uint8_t, 3> bytes{};
    // Filled by the process callback.
    std::atomic<bool> sent{false};
    std::atomic<bool> heard{false};
    jack_nframes_t offset = 0;  // within the period it left in
    std::uint64_t xruns_sent = 0;
    jack_nframes_t onset = 0;
    std::uint64_t xruns = 0;  // at the onset
  };
  struct Pulse {
    jack_nframes_t frame = 0;
    std::uint64_t xruns = 0;
  };

  static std::unique_ptr<Peer> start(const std::string& server, const char* name = kName) {
    auto p = std::unique_ptr<Peer>(new Peer);
    jack_status_t st{};
    p->client_ = jack_client_open(name, static_cast<jack_options_t>(JackNoStartServer | JackServerName), &st,
                                  server.c_str());
    if (!p->client_) return nullptr;
    p->notes_out_ = jack_port_register(p->client_, "notes", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    p->clock_in_ = jack_port_register(p->client_, "clock", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    p->audio_in_ = jack_port_register(p->client_, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    if (!p->notes_out_ || !p->clock_in_ || !p->audio_in_) return nullptr;
    jack_set_process_callback(p->client_, &Peer::process, p.get());
    jack_set_xrun_callback(
        p->client_, [](void* self) { return static_cast<Peer*>(self)->xruns_.fetch_add(1), 0; }, p.get());
    if (jack_activate(p->client_) != 0) return nullptr;
    return p;
  }
  ~Peer() { leave(); }
  // Closes the client: its ports leave the server, as an unplugged device's do.
  void leave() {
    if (client_) jack_client_close(client_);
    client_ = nullptr;
  }

  jack_client_t* client() const { return client_; }
  std::uint64_t xruns() const { return xruns_.load(); }
  jack_nframes_t now() const { return jack_frame_time(client_); }

  // Before the frames come; at most kNotes in all, in frame order.
  void schedule(jack_nframes_t frame, std::array<std::uint8_t, 3> bytes) {
    const std::size_t i = scheduled_.load();
    notes_[i].frame = frame;
    notes_[i].bytes = bytes;
    scheduled_.store(i + 1, std::memory_order_release);
  }
  const Note& note(std::size_t i) const { return notes_[i]; }

  // The frames of the Starts and Continues received, and the frames at
  // which the input rose out of at least 50 ms of silence, each with the
  // xrun count of its cycle.
  std::vector<Pulse> starts() const {
    const std::size_t n = std::min(start_count_.load(std::memory_order_acquire), kRises);
    return {starts_.begin(), starts_.begin() + static_cast<std::ptrdiff_t>(n)};
  }
  std::vector<Pulse> rises() const {
    const std::size_t n = std::min(rise_count_.load(std::memory_order_acquire), kRises);
    return {rises_.begin(), rises_.begin() + static_cast<std::ptrdiff_t>(n)};
  }

  // The last frame at which the input was above kQuiet.
  jack_nframes_t last_loud() const { return last_loud_.load(std::memory_order_relaxed); }

  std::vector<Pulse> pulses() const {
    const std::size_t n = std::min(pulse_count_.load(std::memory_order_acquire), kPulses);
    return {pulses_.begin(), pulses_.begin() + static_cast<std::ptrdiff_t>(n)};
  }

  // Connects every port of the engine's output client to "in".
  int connect_engine_output(pid_t engine) {
    const std::string pattern = "^zelvo-studio-" + std::to_string(engine) + "-out:";
    const char** ports = jack_get_ports(client_, pattern.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
    int made = 0;
    for (const char** p = ports; p && *p; ++p)
      if (jack_connect(client_, *p, jack_port_name(audio_in_)) == 0) ++made;
    if (ports) jack_free(ports);
    return made;
  }
  bool connected(const char* port) const {
    jack_port_t* p = jack_port_by_name(client_, port);
    return p && jack_port_connected(p) > 0;
  }

 private:
  Peer() = default;

  static int process(jack_nframes_t frames, void* user) {
    auto* self = static_cast<Peer*>(user);
    const jack_nframes_t f0 = jack_last_frame_time(self->client_);
    const std::uint64_t xruns = self->xruns_.load();
    // Notes due in this cycle; one whose frame has passed is never sent.
    void* out = jack_port_get_buffer(self->notes_out_, frames);
    jack_midi_clear_buffer(out);
    const std::size_t scheduled = self->scheduled_.load(std::memory_order_acquire);
    for (; self->next_ < scheduled; ++self->next_) {
      Note& n = self->notes_[self->next_];
      const auto ahead = static_cast<std::int32_t>(n.frame - f0);
      if (ahead >= static_cast<std::int32_t>(frames)) break;
      if (ahead < 0) continue;
      if (jack_midi_event_write(out, static_cast<jack_nframes_t>(ahead), n.bytes.data(), 3) != 0) continue;
      n.offset = static_cast<jack_nframes_t>(ahead);
      n.xruns_sent = xruns;
      n.sent.store(true);
    }
    // Onsets of the notes sent, in order: the first loud frame at or after
    // each note-on.
    const auto* in = static_cast<const float*>(jack_port_get_buffer(self->audio_in_, frames));
    for (jack_nframes_t i = 0; i < frames && self->watch_ < self->next_;) {
      Note& n = self->notes_[self->watch_];
      if ((n.bytes[0] & 0xF0) != 0x90 || !n.sent.load()) {
        ++self->watch_;
        continue;
      }
      const auto from = static_cast<std::int32_t>(n.frame - f0);
      if (from >= static_cast<std::int32_t>(frames)) break;
      i = std::max<jack_nframes_t>(i, static_cast<jack_nframes_t>(std::max(from, 0)));
      for (; i < frames && std::fabs(in[i]) <= kThreshold; ++i) {
      }
      if (i == frames) break;
      n.onset = f0 + i;
      n.xruns = xruns;
      n.heard.store(true);
      ++self->watch_;
    }
    for (jack_nframes_t i = 0; i < frames; ++i) {
      if (std::fabs(in[i]) > kQuiet) self->last_loud_.store(f0 + i, std::memory_order_relaxed);
      if (std::fabs(in[i]) <= kThreshold) {
        ++self->quiet_;
        continue;
      }
      const std::size_t k = self->rise_count_.load(std::memory_order_relaxed);
      if (self->quiet_ >= 2400 && k < kRises) {
        self->rises_[k] = Pulse{f0 + i, xruns};
        self->rise_count_.store(k + 1, std::memory_order_release);
      }
      self->quiet_ = 0;
    }
    // Clock pulses, and the first Start or Continue.
    void* clock = jack_port_get_buffer(self->clock_in_, frames);
    const std::uint32_t count = jack_midi_get_event_count(clock);
    for (std::uint32_t i = 0; i < count; ++i) {
      jack_midi_event_t ev;
      if (jack_midi_event_get(&ev, clock, i) != 0 || ev.size != 1) continue;
      if (ev.buffer[0] == 0xFA || ev.buffer[0] == 0xFB) {
        const std::size_t k = self->start_count_.load(std::memory_order_relaxed);
        if (k < kRises) {
          self->starts_[k] = Pulse{f0 + ev.time, xruns};
          self->start_count_.store(k + 1, std::memory_order_release);
        }
      }
      if (ev.buffer[0] != 0xF8) continue;
      const std::size_t k = self->pulse_count_.load(std::memory_order_relaxed);
      if (k >= kPulses) break;
      self->pulses_[k] = Pulse{f0 + ev.time, xruns};
      self->pulse_count_.store(k + 1, std::memory_order_release);
    }
    return 0;
  }

  jack_client_t* client_ = nullptr;
  jack_port_t* notes_out_ = nullptr;
  jack_port_t* clock_in_ = nullptr;
  jack_port_t* audio_in_ = nullptr;
  std::atomic<std::uint64_t> xruns_{0};
  std::array<Note, kNotes> notes_{};
  std::atomic<std::size_t> scheduled_{0};
  std::size_t next_ = 0;   // process thread: the next note to send
  std::size_t watch_ = 0;  // process thread: the next note-on to hear
  std::array<Pulse, kPulses> pulses_{};
  std::atomic<std::size_t> pulse_count_{0};
  static constexpr std::size_t kRises = 64;
  std::uint64_t quiet_ = 0;  // process thread: frames since the input was last loud
  std::atomic<jack_nframes_t> last_loud_{0};
  std::array<Pulse, kRises> rises_{};
  std::atomic<std::size_t> rise_count_{0};
  std::array<Pulse, kRises> starts_{};
  std::atomic<std::size_t> start_count_{0};
};

}  // namespace midi_peer
