#pragma once
// A small JACK client for the real-input tests: it plays a known sine on its
// output ports, which it can connect to the input ports of another client
// (the engine's input stream), and it is itself a capture device that the
// engine can open by its name ("jack:<name>").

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
  unsigned channels = 2;     // output ports "out_1", "out_2", ...
};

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
  // Retries connect_to every 10 ms until it connects something or
  // `timeout_ms` pass.
  int connect_when_present(const std::string& client_prefix, int timeout_ms = 5000);

  const std::string& name() const { return name_; }
  std::uint32_t rate() const { return rate_; }
  // Frames played so far.
  std::uint64_t frames() const { return frames_.load(); }

 private:
  JackSine() = default;
  static int process(std::uint32_t frames, void* self);

  jack_client_t* client_ = nullptr;
  std::vector<jack_port_t*> ports_;
  std::string name_;
  std::uint32_t rate_ = 0;
  double step_ = 0.0;  // phase step per frame, in turns
  double phase_ = 0.0;
  float amplitude_ = 0.0f;
  std::atomic<std::uint64_t> frames_{0};
};

}  // namespace testsupport
