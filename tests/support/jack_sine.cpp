/*
 * Opens a JACK client that generates test audio and wires it into other clients' inputs. JACK
 * calls process for each cycle, which fills every output port from the server's frame clock and
 * bumps atomic counters. The test's own thread reads those counters to wait for cycles or judge
 * whether a recording is usable. The settings process reads are written before activation and not
 * changed afterwards, so they need no lock.
 */
#include "support/jack_sine.h"

#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>

#include <jack/jack.h>

#include "support/time_scale.h"

namespace testsupport {

std::unique_ptr<JackSine> JackSine::start(JackSineOptions o) {
  auto s = std::unique_ptr<JackSine>(new JackSine());
  jack_status_t status;
  s->client_ = jack_client_open(o.name.c_str(),
                                static_cast<jack_options_t>(JackNoStartServer | JackServerName | JackUseExactName),
                                &status, o.server.c_str());
  if (!s->client_) return nullptr;
  s->name_ = jack_get_client_name(s->client_);
  s->rate_ = jack_get_sample_rate(s->client_);
  s->step_ = o.frequency / static_cast<double>(s->rate_);
  s->amplitude_ = o.amplitude;
  s->gains_ = o.gains;
  s->ramp_ = o.ramp;
  for (unsigned i = 0; i < o.channels; ++i) {
    const std::string port = "out_" + std::to_string(i + 1);
    jack_port_t* p = jack_port_register(s->client_, port.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    // An early return here destroys the half-built object, and its destructor closes the client.
    if (!p) return nullptr;
    s->ports_.push_back(p);
  }
  // Callbacks are installed before activation, and the raw pointer stays valid because the
  // destructor deactivates the client before the members go.
  jack_set_process_callback(s->client_, &JackSine::process, s.get());
  jack_set_xrun_callback(s->client_, &JackSine::on_xrun, s.get());
  if (jack_activate(s->client_) != 0) return nullptr;
  return s;
}

JackSine::~JackSine() {
  if (!client_) return;
  jack_deactivate(client_);
  jack_client_close(client_);
}

int JackSine::process(std::uint32_t frames, void* arg) {
  auto* self = static_cast<JackSine*>(arg);
  const std::uint32_t first = jack_last_frame_time(self->client_);
  // With 256-frame cycles, a cycle at 1024 expects 1280 next: reading 1536 counts a skip, while
  // reading 1024 again counts both a skip and a repeat.
  if (self->ran_ && first != self->next_frame_) {
    self->skips_.fetch_add(1);
    if (first + frames == self->next_frame_) self->repeats_.fetch_add(1);
  }
  self->ran_ = true;
  self->next_frame_ = first + frames;
  if (self->ramp_) {
    for (jack_port_t* p : self->ports_) {
      auto* out = static_cast<float*>(jack_port_get_buffer(p, frames));
      for (std::uint32_t i = 0; i < frames; ++i) out[i] = static_cast<float>((first + i) & 0xFFFF) / 65536.0f;
    }
    self->frames_.fetch_add(frames);
    self->cycles_.fetch_add(1);
    return 0;
  }
  // The phase of the cycle's first frame on the server's clock.
  const double start = static_cast<double>(first) * self->step_;
  // Only the fraction of a turn matters: at 440 Hz and 48000 frames/s, frame 150 is at 1.375
  // turns, so the phase is 0.375. Starting afresh from the clock keeps rounding errors from
  // building up across cycles.
  const double phase0 = start - std::floor(start);
  for (std::size_t k = 0; k < self->ports_.size(); ++k) {
    auto* out = static_cast<float*>(jack_port_get_buffer(self->ports_[k], frames));
    const float amp = self->gains_.empty() ? self->amplitude_ : self->gains_[k % self->gains_.size()];
    double phase = phase0;
    for (std::uint32_t i = 0; i < frames; ++i) {
      out[i] = amp * static_cast<float>(std::sin(2.0 * std::numbers::pi * phase));
      phase += self->step_;
      if (phase >= 1.0) phase -= 1.0;
    }
  }
  self->frames_.fetch_add(frames);
  self->cycles_.fetch_add(1);
  return 0;
}

std::uint32_t JackSine::clock() const { return jack_frame_time(client_); }

int JackSine::on_xrun(void* arg) {
  static_cast<JackSine*>(arg)->xruns_.fetch_add(1);
  return 0;
}

bool JackSine::connected(const std::string& port) const {
  jack_port_t* p = jack_port_by_name(client_, port.c_str());
  return p && jack_port_connected(p) > 0;
}

bool JackSine::wait_cycles(unsigned cycles, int timeout_ms) const {
  const std::uint64_t from = cycles_.load();
  return eventually([&] { return cycles_.load() >= from + cycles; }, std::chrono::milliseconds(timeout_ms),
                    std::chrono::milliseconds(1));
}

int JackSine::connect_to(const std::string& client_prefix) {
  const char** inputs = jack_get_ports(client_, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput);
  if (!inputs) return 0;
  int made = 0;
  std::size_t k = 0;
  for (const char** p = inputs; *p; ++p) {
    const std::string port = *p;
    if (port.rfind(client_prefix, 0) != 0) continue;
    jack_port_t* from = ports_[k % ports_.size()];
    // Advances even when the pair is already connected, so a repeated call keeps the same pairing;
    // with two outputs, the third matching input gets out_1.
    ++k;
    if (jack_port_connected_to(from, port.c_str())) continue;
    if (jack_connect(client_, jack_port_name(from), port.c_str()) == 0) ++made;
  }
  jack_free(inputs);
  return made;
}

// Only new connections count, so if every matching input is already connected this waits out the
// timeout and returns 0.
int JackSine::connect_when_present(const std::string& client_prefix, int timeout_ms) {
  int made = 0;
  eventually([&] { return (made = connect_to(client_prefix)) > 0; }, std::chrono::milliseconds(timeout_ms));
  return made;
}

}  // namespace testsupport
