#pragma once
// The live input and recording controller: audio input, MIDI input and its
// routing, take recording. It runs on the control thread; the input and MIDI
// managers' threads are reached only through their calls.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/core/midi.h"
#include "engine/core/record.h"
#include "engine/io/input.h"
#include "engine/io/input_writer.h"
#include "engine/io/midi_manager.h"
#include "engine/protocol/outcome.h"

namespace engine::protocol {
struct Out;
}
namespace engine::compile {
class Session;
}
namespace engine::midi_ports {
class Layer;
}

namespace engine::record_ctl {

// The key's value when it is a JSON string.
std::optional<std::string> s(const nlohmann::json& request, const char* key);

// One pass of a song-mode take: from its start, a loop wrap or a locate to
// where the transport left it.
struct TakePass {
  double start_tick = 0.0;
  double end_tick = 0.0;
  double sec = 0.0;     // seconds since the take started
  bool locate = false;  // it began where a locate sent the transport
  bool operator==(const TakePass&) const = default;
};

// Where a pass after the first began.
struct PassMark {
  double sec = 0.0;      // seconds since the take started
  double tick = 0.0;     // where the pass begins
  double left_at = 0.0;  // where the transport left the pass before it
  bool locate = false;   // a locate began it, not a loop wrap
};

// The passes of a take: one from the start tick, then one per mark, each to
// where the transport left it; the last to `end_tick`.
std::vector<TakePass> take_passes(const std::vector<PassMark>& marks, double start_tick, double end_tick);

// The same for a take that only wrapped, at `wraps` (seconds since its
// start), when all that is known of its end is its time: the last pass runs
// as far as the take lasted at `bpm`, at most to the loop end.
std::vector<TakePass> take_passes(const std::vector<double>& wraps, double start_tick, double loop_start,
                                  double loop_end, double end_sec, double bpm);

// One recorded note, as the "recorded" event reports it.
struct RecNote {
  std::string channel;
  std::optional<std::string> pattern;
  double tick = 0.0;
  double dur = 0.0;
  float vel = 0.0f;
  std::uint32_t pass = 0;
  std::uint8_t key = 0;
};

// A take in progress.
struct TakeAcc {
  std::vector<RecNote> notes;  // since the last report
  std::vector<PassMark> marks;  // each loop wrap and locate (song mode)
  std::optional<std::string> pattern_id;
  std::optional<std::uint64_t> ended_at;  // nanoseconds since the MIDI epoch
  std::optional<std::vector<TakePass>> passes;
  double start_tick = 0.0;
  double loop_start = 0.0;
  double loop_end = 0.0;
  std::uint32_t take = 0;
  bool song = false;
  bool audio_pending = false;  // its audio file is still awaited
  std::string audio_path;      // where its audio goes, as display text
  std::optional<std::uint64_t> writer_seen;  // when the take writer was last seen with work in hand
  bool disk_told = false;      // its wait for the disk was told
};

// What the controller runs on; tests replace the services and the clock.
struct LiveDeps {
  std::shared_ptr<midi_ports::Layer> ports;  // null: the machine's MIDI ports
  input::InputOptions input;
  // Nanoseconds since the MIDI epoch.
  std::function<std::uint64_t()> now = [] { return midi::now_ns(); };
};

class LiveControl {
 public:
  // How long a take that ended waits for its audio file while the take
  // writer has nothing in hand; as long as the disk needs while it has.
  static constexpr std::uint64_t kAudioWaitNs = 8'000'000'000ull;
  // How long after its end a take's wait for the disk is told.
  static constexpr std::uint64_t kDiskToldNs = 1'000'000'000ull;

  // Builds the controller over the control ends of the live-input rings and
  // starts the MIDI and audio input managers.
  static std::unique_ptr<LiveControl> create(record::LiveCtlEnds ends, std::shared_ptr<protocol::Out> out);
  static std::unique_ptr<LiveControl> create_with(record::LiveCtlEnds ends, std::shared_ptr<protocol::Out> out,
                                                  LiveDeps deps);

  // Periodic live-input work of the control loop: MIDI routing and events,
  // takes, input losses and idle input.
  void tick(compile::Session& session);
  // Offered every command name that nobody else knows.
  Outcome dispatch(std::string_view cmd, const nlohmann::json& request, compile::Session& session);
  // Opens, keeps or closes the input for what the settings need, then
  // decides monitoring.
  void apply_input(compile::Session& session);
  void update_monitor(compile::Session& session);
  nlohmann::json record_status() const;
  // Audio input first, then MIDI input. A take whose writes the disk holds
  // is waited for, and the wait is told.
  void shutdown();
  // After shutdown, as the session ends: every take still open gets its
  // final "recorded" event, with its notes so far and the audio the input's
  // close finished.
  void end_takes(compile::Session& session);
  // See InputManager::take_finisher; a take given up is told.
  std::function<void()> take_finisher(std::chrono::milliseconds limit) const;

  const std::vector<TakeAcc>& takes() const { return takes_; }

 private:
  // The device and channels the input was last opened with.
  struct Opened {
    std::optional<std::string> device;
    std::vector<std::uint16_t> channels;
  };

  Outcome set_midi_inputs(const nlohmann::json& request);
  Outcome set_audio_input(const nlohmann::json& request, compile::Session& session);
  Outcome virtual_midi_in(const nlohmann::json& request);
  Outcome set_record(const nlohmann::json& request, compile::Session& session);
  // Stores the target's slot and answers whether one was found.
  bool resolve_target(const compile::Session& session);
  bool waiting_for_audio() const;
  void close_input();

  // A take result that waits until its take has ended.
  struct HeldResult {
    input::AudioDone done;
    std::optional<std::uint64_t> idle_since;  // when recording was seen stopped without the take's end
    bool told = false;  // its error was logged while the take still ran
  };

  void on_record(const record::RecMsg& m, compile::Session& session, std::uint64_t now);
  // Inputs lost since the last look, and a lost input back with its device.
  void take_lost_inputs(compile::Session& session);
  void on_done(const input::AudioDone& done, bool told = false);
  // One "recorded" event; `audio` null leaves the key out, and so does an
  // absent error.
  void emit(const TakeAcc& take, const std::vector<RecNote>& notes, bool final, bool audio_pending,
            const nlohmann::json* audio, const std::optional<std::string>& error);
  void event(const nlohmann::json& value);

  std::optional<midi::MidiManager> midi_;
  std::optional<input::InputManager> input_;
  channel::Receiver<midi::CcEv> cc_;
  channel::Receiver<midi::InputList> lists_;
  std::vector<TakeAcc> takes_;
  std::vector<HeldResult> held_;
  std::vector<std::uint16_t> channels_;
  std::string take_name_ = "Recording";
  std::optional<std::string> target_;
  std::optional<std::string> device_;
  std::optional<std::string> folder_;
  std::filesystem::path default_folder_;
  std::optional<Opened> opened_;
  // What was open when the input was lost: the input manager opens it again
  // by itself when its device returns.
  std::optional<Opened> lost_opened_;
  bool input_asked_open_ = false;  // the input opens only when asked, so until then its status needs no look
  std::shared_ptr<protocol::Out> out_;
  std::shared_ptr<record::LiveShared> shared_;
  std::shared_ptr<midi::MidiSink> sink_;
  std::optional<rt::Consumer<record::RecMsg>> records_;
  midi::CcThrottle throttle_;
  std::function<std::uint64_t()> now_;
  std::uint32_t reported_lost_ = 0;
  bool overflow_told_ = false;  // since the last take started
  bool armed_ = false;
  bool audio_ = false;
  bool monitor_ = false;
  bool meter_ = false;
  bool rate_warned_ = false;
  bool input_deferred_ = false;  // an input choice waits for the take to end
};

}  // namespace engine::record_ctl
