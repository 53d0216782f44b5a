#pragma once
// A small JACK client for the real-input tests: it plays a known sine on its
// output ports, which it can connect to the input ports of another client
// (the engine's input stream), and it is itself a capture device that the
// engine can open by its name ("jack:<name>"). It counts the xruns the
// server reports: audio measured across the graph is evidence only over a
// window without one. The sine follows the server's frame clock, so a cycle
// the server skips leaves no phase step behind.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

typedef struct _jack_client jack_client_t;
typedef struct _jack_port jack_port_t;

namespace testsupport {

struct JackSineOptions {
  std::string server;        // the server's name (JackServer::name())
  std::string name = "zelvo-sine";
  double frequency = 440.0;  // Hz
  float amplitude = 0.5f;    // peak of every channel
  // When given, each channel's own peak in turn instead (channel k plays
  // gains[k % size]), so that a recording tells which channel it holds.
  std::vector<float> gains{};
  unsigned channels = 2;     // output ports "out_1", "out_2", ...
  // Instead of the sine, a ramp that tells each sample's true place: frame
  // n of the server's clock plays (n mod 65536) / 65536 on every port.
  bool ramp = false;
};

// The frame (mod 65536) that a ramp sample stands for.
inline std::uint32_t ramp_frame(float sample) {
  return static_cast<std::uint32_t>(static_cast<std::int64_t>(sample * 65536.0f) & 0xFFFF);
}

class JackSine {
 public:
  // Opens and activates the client; null when the server cannot be reached.
  static std::unique_ptr<JackSine> start(JackSineOptions options);
  ~JackSine();
  JackSine(const JackSine&) = delete;
  JackSine& operator=(const JackSine&) = delete;

  // Connects the sine to the audio input ports of every client whose name
  // starts with `client_prefix` (output k to their k-th input port, in port
  // order, wrapping around). Returns the number of connections made.
  int connect_to(const std::string& client_prefix);
  // Tries connect_to every 10 ms until it connects something or
  // `timeout_ms` (scaled by ZELVO_TEST_TIME_SCALE) pass.
  int connect_when_present(const std::string& client_prefix, int timeout_ms = 5000);
  // Whether the port of that full name has a connection in the graph.
  bool connected(const std::string& port) const;

  const std::string& name() const { return name_; }
  std::uint32_t rate() const { return rate_; }
  // Frames played so far.
  std::uint64_t frames() const { return frames_.load(); }
  // The server's frame clock now.
  std::uint32_t clock() const;
  // Xruns the server has reported since the client opened.
  std::uint64_t xruns() const { return xruns_.load(); }
  // Cycles this client itself did not run: its ports played stale audio
  // then, and a ramp recorded over them is not evidence.
  std::uint64_t skips() const { return skips_.load(); }
  // Of those, cycles that read the clock the cycle before had read: that
  // one ran so late that it read this one's, and played a cycle ahead.
  std::uint64_t repeats() const { return repeats_.load(); }
  // Waits until the client has run `cycles` more process cycles, so that a
  // change to the graph made before the call is in effect; false when the
  // deadline (scaled) passes first.
  bool wait_cycles(unsigned cycles = 2, int timeout_ms = 5000) const;

 private:
  JackSine() = default;
  static int process(std::uint32_t frames, void* self);
  static int on_xrun(void* self);

  jack_client_t* client_ = nullptr;
  std::vector<jack_port_t*> ports_;
  std::string name_;
  std::uint32_t rate_ = 0;
  double step_ = 0.0;  // phase step per frame, in turns
  float amplitude_ = 0.0f;
  std::vector<float> gains_;
  bool ramp_ = false;
  bool ran_ = false;              // the process thread's own
  std::uint32_t next_frame_ = 0;  // the process thread's own
  std::atomic<std::uint64_t> skips_{0};
  std::atomic<std::uint64_t> repeats_{0};
  std::atomic<std::uint64_t> frames_{0};
  std::atomic<std::uint64_t> cycles_{0};
  std::atomic<std::uint64_t> xruns_{0};
};

}  // namespace testsupport
