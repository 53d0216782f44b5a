#pragma once
// The local telemetry WebSocket server that streams engine state to the
// application: the server and its handshake, the 16 ms frames, and the
// spectrum those frames carry.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "dsp/fft.h"
#include "dsp/scope.h"
#include "engine/compile/compile.h"
#include "engine/core/launcher.h"
#include "engine/core/meters.h"
#include "engine/core/rt.h"

namespace engine::core {
struct Shared;
}

namespace engine::telemetry {

struct Endpoint {
  std::uint16_t port = 0;
  std::string token;
};

// The accepted connections, handed from the handshake threads to the frame
// thread; defined beside the server.
struct ClientList;

// Fills the buffer from the system's random source, waiting until it is
// ready; false when the source fails.
using RandomFn = std::function<bool(std::span<std::uint8_t>)>;
bool system_random(std::span<std::uint8_t> out);

// Binds 127.0.0.1 on a port the system chooses, makes the access token and
// starts the server's threads; or the reason it could not, with everything
// it took released.
dsp::Result<Endpoint> start(std::shared_ptr<core::Shared> shared, std::shared_ptr<compile::SharedNames> names,
                            rt::Consumer<float> scope, const RandomFn& random = system_random);

// 32 lower-case hex digits, two per byte, in order.
std::string token_text(std::span<const std::uint8_t> bytes);

// The handshake's check of a request target: some "&"-separated piece of its
// query is exactly token=<token>. Compares in constant time per candidate.
bool token_matches(std::string_view target, std::string_view token);

// What the handshake makes of the bytes of an upgrade request read so far.
enum class Verdict { Incomplete, Accept, WrongToken, NotUpgrade };
Verdict check_request(std::string_view bytes, std::string_view token);

// The exact answer to a rejected token.
inline constexpr std::string_view kUnauthorized = "HTTP/1.1 401 Unauthorized\r\n\r\ninvalid telemetry token";

// One pass of the accept loop: takes one connection from `accept` (a
// connected descriptor, or -errno) and starts its handshake thread. After a
// failed accept it pauses, so a process that has run out of descriptors does
// not spin.
using AcceptFn = std::function<int()>;
using PauseFn = std::function<void(std::chrono::milliseconds)>;
inline constexpr std::chrono::milliseconds kAcceptPause{50};
void accept_pass(const AcceptFn& accept, const PauseFn& pause, const std::string& token,
                 const std::shared_ptr<ClientList>& clients);

// The 64 band levels in dB (-120..+6) of the newest 2048 scope samples,
// from 20 Hz to 20 kHz.
class Spectrum {
 public:
  static constexpr std::size_t kSize = 2048;
  static constexpr std::size_t kBands = 64;

  Spectrum();
  void write(float sample);  // not finite is written as 0
  std::vector<float> compute(float sample_rate);

 private:
  std::vector<float> ring_;
  std::size_t pos_ = 0;
  std::vector<float> window_;
  std::vector<dsp::fft::Complex> work_;
  dsp::fft::Fft fft_;
};

// The frame's "sync" object; a `bpm` that is not finite is written as null.
struct SyncTel {
  double bpm = 0.0;
  bool running = false;
  bool locked = false;
};

// An object keyed by id: ids in byte order, each once. The ids are views into
// the slot names the frame was built from.
template <class T>
using IdMap = std::vector<std::pair<std::string_view, T>>;

// One telemetry frame, written field by field in this order; absent optional
// fields leave their keys out.
struct Frame {
  bool playing = false;
  double tick = 0.0;
  double sec = 0.0;
  double bpm = 0.0;
  bool song = false;
  std::optional<std::string> pattern_id;  // written as null when absent
  double clock_ms = 0.0;
  IdMap<std::array<float, 2>> meters;
  IdMap<float> channels;
  std::optional<std::vector<float>> spectrum;
  float cpu = 0.0f;
  std::uint32_t xruns = 0;
  std::uint64_t applied_version = 0;
  std::uint32_t midi_in = 0;
  std::uint8_t rec = 0;  // 1 counting in, 2 recording; 0 leaves "rec" out
  std::optional<std::uint32_t> count_in;
  std::optional<std::array<float, 2>> input_peak;
  std::optional<float> monitor_peak;
  std::optional<launcher::LauncherTel> launcher;
  std::optional<SyncTel> sync;
  IdMap<float> gr;  // empty leaves "gr" out
  std::optional<std::map<std::string, dsp::scope::ScopeData>> scopes;
};

// Compact JSON text of a frame, replacing `out`'s content.
void write_frame(const Frame& f, std::string& out);

// The 16 ms schedule: no catch-up after a late tick.
struct Cadence {
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::nanoseconds kPeriod{16'000'000};

  Clock::time_point deadline;
  // Advances the deadline; the instant to sleep until, or nothing when the
  // tick is already late (the schedule then restarts from `now`).
  std::optional<Clock::time_point> next(Clock::time_point now);
};

// The frame thread's state between ticks.
class Frames {
 public:
  Frames(std::shared_ptr<core::Shared> shared, std::shared_ptr<compile::SharedNames> names,
         rt::Consumer<float> scope);

  // Every tick, clients or not: flips the spectrum toggle, drains the scope
  // ring and takes the insert and channel meters.
  void begin_tick();
  // On ticks with clients: the frame text, valid until the next call.
  std::string_view build(double clock_ms);
  // After the frame went out.
  void end_tick() { prev_playing_ = frame_.playing; }

  meters::Watcher& watcher() { return watcher_; }

 private:
  std::shared_ptr<core::Shared> shared_;
  std::shared_ptr<compile::SharedNames> names_;
  rt::Consumer<float> scope_;
  Spectrum spectrum_;
  meters::Watcher watcher_;
  // The names as of the last change, and per table the indices of the pairs
  // a frame writes, in id order (the last pair of an id wins).
  compile::Names copy_;
  std::vector<std::uint32_t> insert_order_, channel_order_, effect_order_;
  std::vector<std::array<float, 2>> insert_values_;
  std::vector<float> channel_values_, effect_values_;
  Frame frame_;
  std::string text_;
  bool spectrum_tick_ = false;
  bool toggle_ = false;
  bool prev_playing_ = false;
};

// The "telemetry-frames" thread's body; never returns.
[[noreturn]] void frame_loop(std::shared_ptr<core::Shared> shared, std::shared_ptr<compile::SharedNames> names,
                             rt::Consumer<float> scope, std::shared_ptr<ClientList> clients);

}  // namespace engine::telemetry
