#pragma once
// The audio device layer: the few operations the device managers need of the
// system's audio service, behind one small interface. A host enumerates
// devices and reads its default ones; a device tells its id, name,
// directions, default configuration and supported ranges, and builds
// streams; a stream runs once started and stops when dropped. The JACK back
// end lives in engine/audio_jack; tests use a scripted host of their own.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"

namespace engine::audio_layer {

// What went wrong with a running stream.
enum class ErrorKind : std::uint8_t {
  Xrun,                  // buffer underrun or overrun
  DeviceNotAvailable,    // disconnected, or its server went away
  HostNotAvailable,
  StreamInvalidated,     // the stream's configuration is no longer valid
  BackendError,          // an unclassified error of the back end
  DeviceBusy,
  RouteChanged,
  InvalidArgument,
  PermissionDenied,
  RealtimeRefused,
  ResourceLimit,
  UnsupportedConfig,
  UnsupportedOperation,
  Other,
};

// The layer's own description of a kind, used when an error has no message.
std::string_view describe(ErrorKind kind);

struct StreamError {
  ErrorKind kind = ErrorKind::Other;
  std::optional<std::string> message;
  // Only the device's client left; the server, and its frame clock, went on.
  bool server_went_on = false;
  // The device is still there under another configuration: the stream is
  // rebuilt at once rather than on the next retry.
  bool rebuild_now = false;
};

struct BufferRange {
  std::uint32_t min = 0;
  std::uint32_t max = 0;
};

// A sample type of a stream.
enum class SampleFormat : std::uint8_t { I8, I16, I24, I32, I64, U8, U16, U32, U64, F32, F64 };

// The layer's short name of a format: "i16", "f32"...
std::string_view format_name(SampleFormat format);

// A device's default configuration in one direction.
struct DefaultConfig {
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::optional<BufferRange> buffer;  // absent when the device reports none
  SampleFormat format = SampleFormat::F32;
};

// One supported configuration range: a channel count and a rate interval.
struct ConfigRange {
  std::uint16_t channels = 0;
  std::uint32_t min_rate = 0;
  std::uint32_t max_rate = 0;
};

struct StreamConfig {
  std::uint16_t channels = 2;
  std::uint32_t rate = 48000;
  std::optional<std::uint32_t> buffer;  // frames; absent: the device's default
};

// Host-clock instants of one buffer, in nanoseconds.
struct OutputTime {
  std::uint64_t callback_ns = 0;
  std::uint64_t playback_ns = 0;  // when the buffer's first frame is heard
  // The buffer's first frame on the server's frame clock; 0 when the device
  // keeps none.
  std::uint64_t cycle_ns = 0;
  // That frame's number on the clock; it wraps at 2^32.
  std::optional<std::uint32_t> cycle_frame{};
};
struct InputTime {
  std::uint64_t callback_ns = 0;
  std::uint64_t capture_ns = 0;  // when the buffer's first frame was captured
  // The device's own frame clock at the buffer's first frame, when it has
  // one; it wraps at 2^32.
  std::optional<std::uint32_t> frame;
};

// One buffer of interleaved input samples of the stream's format; the count
// covers every channel.
struct InputBuffer {
  SampleFormat format = SampleFormat::F32;
  const void* data = nullptr;
  std::size_t samples = 0;
};

// Output callbacks get interleaved 32-bit floats: the sample count covers
// every channel. Data callbacks run on the device's real-time thread.
using OutputFn = std::function<void(float* data, std::size_t samples, const OutputTime& time)>;
using InputFn = std::function<void(const InputBuffer& buffer, const InputTime& time)>;
// Runs on a thread of the layer, or on the real-time thread for an xrun.
using ErrorFn = std::function<void(const StreamError& error)>;

// One port of a stream and the ports of other clients it is connected to,
// by their full names.
struct PortLinks {
  std::string port;  // the stream's own port, without its client's name
  std::vector<std::string> peers;
};

class Stream {
 public:
  virtual ~Stream() = default;  // stops the stream
  virtual dsp::Result<void> play() = 0;
  // The connections of the stream's ports as the host has them now; none
  // where the host keeps no graph of its own.
  virtual std::vector<PortLinks> links() const { return {}; }
  // Connects the ports `links` names as they were, and only so; what the
  // host will not make is left as it is. Call once the stream plays.
  virtual void restore_links(const std::vector<PortLinks>&) {}
};

class Device {
 public:
  virtual ~Device() = default;
  // The device's own persistent id, without the host name; absent when the
  // layer cannot give one.
  virtual std::optional<std::string> id() const = 0;
  virtual dsp::Result<std::string> name() const = 0;
  virtual bool has_outputs() const = 0;
  virtual bool has_inputs() const = 0;
  virtual dsp::Result<DefaultConfig> default_output_config() const = 0;
  virtual dsp::Result<std::vector<ConfigRange>> output_ranges() const = 0;
  virtual dsp::Result<DefaultConfig> default_input_config() const = 0;
  virtual dsp::Result<std::vector<ConfigRange>> input_ranges() const = 0;
  virtual dsp::Result<std::unique_ptr<Stream>> build_output(const StreamConfig& config, OutputFn data,
                                                            ErrorFn error) = 0;
  // An input stream delivering samples of `format`.
  virtual dsp::Result<std::unique_ptr<Stream>> build_input(const StreamConfig& config, SampleFormat format,
                                                           InputFn data, ErrorFn error) = 0;
};

using DevicePtr = std::shared_ptr<Device>;

class Host {
 public:
  virtual ~Host() = default;
  // The host's name, the first half of every device id.
  virtual std::string name() const = 0;
  virtual dsp::Result<std::vector<DevicePtr>> devices() = 0;
  // Null when the system has no default device of that direction.
  virtual dsp::Result<DevicePtr> default_output() = 0;
  virtual dsp::Result<DevicePtr> default_input() = 0;
  // The host clock that stamps buffers, in nanoseconds.
  virtual std::uint64_t now_ns() const = 0;
};

// Lets a stream's data callback be shut out without closing the stream:
// once stopped, the callback touches nothing, and stop() waits for the one
// in flight. Closing a client may wait long on its server, or cancel the
// callback's thread wherever it stands, so the callback is shut out first.
struct CallbackGate {
  std::atomic<bool> stopped{false};
  std::atomic<bool> busy{false};

  // On the audio thread: false once stopped; a true enter is paired with leave().
  bool enter() {
    busy.store(true);
    if (!stopped.load()) return true;
    busy.store(false);
    return false;
  }
  void leave() { busy.store(false); }
  // A callback held up past `limit` is taken to be stuck.
  void stop(std::chrono::milliseconds limit) {
    stopped.store(true);
    const auto until = std::chrono::steady_clock::now() + limit;
    while (busy.load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

}  // namespace engine::audio_layer
