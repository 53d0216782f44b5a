#pragma once
// A scripted audio host for tests of the device managers: devices with their
// configurations and ranges, injected failures, and streams whose callbacks
// the test drives on a manual clock (or that run on a thread of their own,
// a callback per millisecond, when `auto_run` is set). Every stream built is
// kept as a record, so a test can still raise an error from a stream the
// manager has already dropped. Input streams never run by themselves: a test
// feeds each of their buffers.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/io/audio_layer.h"

namespace fake_audio {

namespace al = engine::audio_layer;

struct DeviceSpec {
  std::optional<std::string> id;  // the device's own id; none: the layer gives none
  std::string name;
  std::optional<std::string> name_error;  // name() fails with it
  std::uint16_t outputs = 2;
  std::uint16_t inputs = 0;
  std::uint32_t rate = 48000;  // default configuration
  std::optional<al::BufferRange> buffer_range;
  std::optional<std::string> config_error;  // default_output_config() fails with it
  std::vector<al::ConfigRange> ranges;      // empty: one range [rate, rate] at `outputs` channels
  std::optional<std::string> ranges_error;
  // Input side: `inputs` channels at `input_rate` (0: `rate`) in `input_format`.
  std::uint32_t input_rate = 0;
  al::SampleFormat input_format = al::SampleFormat::F32;
  std::optional<std::string> input_config_error;  // default_input_config() fails with it
};

// One stream as built: what it was asked for and its callbacks.
struct StreamRecord {
  std::string device;  // the device's name
  al::StreamConfig config;
  al::OutputFn data;  // output streams
  al::InputFn input;  // input streams
  al::SampleFormat format = al::SampleFormat::F32;
  al::ErrorFn error;
  std::atomic<bool> started{false};
  std::atomic<bool> alive{true};
  std::atomic<std::uint64_t> callbacks{0};
  std::uint64_t next_ns = 0;  // callback time of the next automatic buffer

  // Runs one buffer of `frames` frames through the data callback.
  void drive(std::size_t frames, std::uint64_t callback_ns, std::uint64_t playback_ns);
  void raise(al::ErrorKind kind, std::optional<std::string> message = std::nullopt);

  // Runs one input buffer through the data callback, in the stream's format.
  // False (and nothing run) once the stream has been dropped.
  template <class T>
  bool feed(const std::vector<T>& samples, al::InputTime time = {}) {
    if (!alive) return false;
    input(al::InputBuffer{format, samples.data(), samples.size()}, time);
    callbacks.fetch_add(1);
    return true;
  }
};

class FakeHost final : public al::Host, public std::enable_shared_from_this<FakeHost> {
 public:
  // The script, read under `mu` by every call.
  mutable std::mutex mu;
  std::vector<DeviceSpec> specs;
  std::optional<std::string> default_id;  // the own id of the default device; none: no default
  std::optional<std::string> default_input_id;  // likewise for input
  std::optional<std::string> enumerate_error;
  int failing_builds = 0;  // the next builds fail with `build_error`
  std::string build_error = "the fake device refused the stream";
  bool refuse_fixed = false;  // builds that ask for a fixed buffer fail
  std::optional<std::string> start_error;
  bool auto_run = true;
  std::uint32_t default_frames = 256;  // a stream's buffer without a fixed size
  std::uint64_t latency_ns = 5'000'000;  // playback time minus callback time
  std::chrono::milliseconds build_delay{0};  // every build takes this long
  std::chrono::milliseconds close_delay{0};  // every stream's drop takes this long (a server slow to answer)

  std::atomic<std::uint64_t> clock_ns{1'000'000'000};
  std::atomic<int> builds{0};

  std::string name() const override { return "fake"; }
  dsp::Result<std::vector<al::DevicePtr>> devices() override;
  dsp::Result<al::DevicePtr> default_output() override;
  dsp::Result<al::DevicePtr> default_input() override;
  std::uint64_t now_ns() const override { return clock_ns.load(); }

  // Every stream built so far, oldest first.
  std::vector<std::shared_ptr<StreamRecord>> streams() const;
  std::shared_ptr<StreamRecord> last_stream() const;

 private:
  friend class FakeDevice;
  friend class FakeStream;
  al::DevicePtr device_with(const std::optional<std::string>& id);
  dsp::Result<std::unique_ptr<al::Stream>> record(std::shared_ptr<StreamRecord> rec);
  std::vector<std::shared_ptr<StreamRecord>> streams_;
};

std::shared_ptr<FakeHost> make_host();

}  // namespace fake_audio
