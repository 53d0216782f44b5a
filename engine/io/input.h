#pragma once
// The audio input: the "audio-input" thread that alone opens and closes the
// input stream, lists the input devices, registers take files with the take
// writer and turns a failing stream into a lost report. The samples are
// handled in the stream's callback by the capture state (engine/input_capture).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "engine/core/channel.h"
#include "engine/core/record.h"
#include "engine/core/rt.h"
#include "engine/io/audio_layer.h"
#include "engine/io/input_capture.h"
#include "engine/io/input_writer.h"
#include "engine/protocol/protocol.h"

namespace engine::input {

// The state of the input as the application sees it.
struct InputStatus {
  bool open = false;
  std::optional<std::string> deviceId;
  std::optional<std::string> name;
  std::uint32_t sampleRate = 0;
  std::vector<std::uint16_t> channels;  // captured device channels, left first
  std::uint16_t deviceChannels = 0;
  double latencyMs = 0.0;
  std::optional<std::string> message;

  bool operator==(const InputStatus&) const = default;
};

// A closed status with at most a message.
InputStatus closed_status(std::optional<std::string> message = std::nullopt);

// {"channels","deviceChannels","deviceId","latencyMs","message","name","open",
// "sampleRate"}: absent id and name are null, an absent message is left out.
nlohmann::json to_json(const InputStatus& s);

// How long the calls wait for the thread, and how long the thread waits for
// a command before it refreshes the latency. Tests shorten them.
struct InputTimes {
  std::chrono::milliseconds list{5000};
  std::chrono::milliseconds open{10000};
  std::chrono::milliseconds close{5000};
  std::chrono::milliseconds shutdown{1500};
  std::chrono::milliseconds idle{500};
};

struct InputOptions {
  std::shared_ptr<audio_layer::Host> host;  // null: the JACK host
  InputTimes times;
  WriterClock writer_clock = WriterClock::system();
  std::filesystem::path private_root;  // the writer's fallback folder root; empty: the private temporary folder
  CaptureClock capture_now;            // empty: the live-input clock
  std::uint64_t backlog = 0;           // the take writer's bound in samples; 0: its own
  std::shared_ptr<WriterProgress> progress;  // where the take writer shows its work; null: its own
};

// The take writer's work in hand, as a wait for it sees it.
struct DiskWait {
  std::uint32_t take = 0;
  std::string path;            // the take's final path, as display text
  std::string part;            // its part file, as display text
  double unwritten_sec = 0.0;  // received and not yet on disk
  double kept_sec = 0.0;       // on disk, the part file's header to match
  double held_sec = 0.0;       // how long the disk call in flight has waited; 0: none in flight
};

struct InCmd;
struct InputChannels;

class InputManager {
 public:
  // Starts the "audio-input" thread over the live shared state and the
  // control ends of the capture-window and monitor rings. When the thread
  // cannot start, the manager is still returned and every call fails.
  static InputManager start(std::shared_ptr<record::LiveShared> shared, rt::Consumer<record::CapWin> windows,
                            rt::Producer<float> monitor, InputOptions options = {});

  InputManager();
  InputManager(InputManager&&) noexcept;
  InputManager& operator=(InputManager&&) noexcept;
  ~InputManager();

  dsp::Result<std::vector<protocol::DeviceInfo>> list();
  // Closes any open input (finishing its take), then opens the device by id
  // or display name (none: the system default) with the requested channels.
  InputStatus open(std::optional<std::string> device_id, std::vector<std::uint16_t> channels);
  InputStatus close();
  // Closes the input and ends the thread, waiting at most 1.5 s for it;
  // past that, still waits until the take in progress is finished. A wait
  // that a disk holds up is told once to `waiting`.
  void shutdown(const std::function<void(const DiskWait&)>& waiting = {});
  // A copy of the shared status; sends nothing.
  InputStatus status() const;
  // Stops capture and lets the take in progress finish, waiting at most
  // `limit`; callable on any thread, also while the manager shuts down.
  // A take still unfinished then is given up: nothing more is written to
  // it, and the finisher returns once no write to it is in flight, its part
  // file's header counting what the file holds. `tell` hears of a given-up
  // take: with false while a write the disk holds keeps the process from
  // ending, with true once it can end.
  std::function<void()> take_finisher(std::chrono::milliseconds limit,
                                      std::function<void(const DiskWait&, bool)> tell = {}) const;
  // The take writer's work in hand, for `take` (none: the take it writes):
  // none while it has nothing to write.
  std::optional<DiskWait> disk_wait(std::optional<std::uint32_t> take = std::nullopt) const;

  // Registers the file of a take that is starting. With no input open, an
  // error result comes back at once on the take results.
  void register_take(std::filesystem::path path, std::uint32_t take);
  // The next finished take, or false when none is waiting.
  bool next_done(AudioDone& out);
  // The text of the next lost input, or nothing.
  std::optional<std::string> next_lost();

 private:
  std::unique_ptr<InputChannels> ch_;
  InputTimes times_;
};

// The input devices the host offers now, each with its default rate only.
dsp::Result<std::vector<protocol::DeviceInfo>> list_input_devices(audio_layer::Host& host);

// The channels a request captures on a device of `device_channels` (at least
// 1): the first two requested indices below the count, repeats allowed, else
// [0] on a mono device and [0, 1] otherwise.
std::vector<std::uint16_t> choose_channels(const std::vector<std::uint16_t>& requested,
                                           std::uint16_t device_channels);

// What the stream's error callback sends: a lost text for the four kinds that
// end a stream, nothing for the others.
std::optional<std::string> lost_text(const audio_layer::StreamError& error);

}  // namespace engine::input
