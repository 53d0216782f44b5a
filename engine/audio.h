#pragma once
// The audio output: the "device" thread that opens, replaces and recovers
// the output and lists devices, and the device-less null driver.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "engine/channel.h"
#include "engine/protocol.h"
#include "engine/rt.h"

namespace engine::core {
class Core;
}

namespace engine::audio {

using CoreCell = rt::TryCell<core::Core>;

// Renders the core on a clock of its own when there is no device; the output
// is discarded so transport, meters and the command ring keep moving.
class NullDriver {
 public:
  static std::unique_ptr<NullDriver> start(std::shared_ptr<CoreCell> core, std::uint32_t rate);
  ~NullDriver();  // stops and joins the thread

 private:
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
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
  // the thread then runs the null driver instead of opening a device.
  static std::shared_ptr<DeviceManager> start(std::shared_ptr<CoreCell> core, std::shared_ptr<protocol::Out> out,
                                              bool enabled);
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

}  // namespace engine::audio
