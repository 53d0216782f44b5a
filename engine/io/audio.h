#pragma once
// The audio output: the "device" thread that opens, replaces and recovers
// the output stream and lists devices, the output callback that drives the
// real-time core once per device buffer, and the device-less null driver.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "engine/core/channel.h"
#include "engine/core/rt.h"
#include "engine/io/audio_layer.h"
#include "engine/protocol/protocol.h"

namespace engine::core {
class Core;
struct Shared;
}  // namespace engine::core

namespace engine::audio {

using CoreCell = rt::TryCell<core::Core>;

// "host:device id", or nothing when the layer gives the device no id.
std::optional<std::string> device_id(const audio_layer::Host& host, const audio_layer::Device& device);

// The null driver's clock, in nanoseconds; tests inject their own.
struct DriverClock {
  std::function<std::uint64_t()> now;
  std::function<void(std::uint64_t)> sleep_until;
};
DriverClock steady_driver_clock();

// Renders the core on a clock of its own when there is no device; the output
// is discarded so transport, meters and the command ring keep moving.
class NullDriver {
 public:
  static std::unique_ptr<NullDriver> start(std::shared_ptr<CoreCell> core, std::uint32_t rate,
                                           DriverClock clock = steady_driver_clock());
  ~NullDriver();  // stops and joins the thread

 private:
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
};

// One output stream's callback: renders each device buffer through the core
// (silence when the core is busy), and publishes the load, the xruns, the
// buffer size and the output latency. It only tries the core's lock and
// allocates nothing.
class OutputCallback {
 public:
  OutputCallback(std::shared_ptr<CoreCell> core, std::shared_ptr<core::Shared> shared, std::size_t channels,
                 double rate, std::shared_ptr<audio_layer::Host> clock);
  void operator()(float* data, std::size_t samples, const audio_layer::OutputTime& time);

 private:
  std::shared_ptr<CoreCell> core_;
  std::shared_ptr<core::Shared> shared_;
  std::shared_ptr<audio_layer::Host> clock_;  // for the time the work takes
  std::size_t channels_;
  double rate_;
  std::optional<std::uint64_t> previous_ns_;
  std::uint32_t warm_up_ = 8;
  float cpu_ = 0.0f;
};

struct StatusCell {
  std::mutex mu;
  protocol::DeviceStatus status;
};

struct DevCmd;

class DeviceManager {
 public:
  // Publishes the first status ("Starting"), starts the "device" thread and
  // waits up to 5 s for its first open. `enabled` is false with --no-audio:
  // the thread then runs the null driver instead of opening a device. Without
  // a host the JACK host is used.
  static std::shared_ptr<DeviceManager> start(std::shared_ptr<CoreCell> core, std::shared_ptr<protocol::Out> out,
                                              bool enabled, std::shared_ptr<audio_layer::Host> host = nullptr);
  ~DeviceManager();

  protocol::DeviceStatus status() const;
  dsp::Result<std::vector<protocol::DeviceInfo>> list();
  dsp::Result<protocol::DeviceStatus> open(std::optional<std::string> id, std::optional<std::uint32_t> buffer,
                                           std::optional<std::uint32_t> rate);
  // Stops the device thread, waiting at most 300 ms for it. Never fails.
  void shutdown();

 private:
  channel::Sender<std::shared_ptr<DevCmd>> cmds_;
  std::shared_ptr<StatusCell> status_;
};

// The output devices the host offers now, with the standard rates each
// supports.
dsp::Result<std::vector<protocol::DeviceInfo>> list_devices(audio_layer::Host& host);

}  // namespace engine::audio
