#pragma once
// The engine's control thread: it reads request lines, dispatches commands,
// runs background jobs, answers every request, turns what the audio thread
// publishes into events, and hands compiled updates to the audio thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "engine/compile/launcher_ctl.h"
#include "engine/core/channel.h"
#include "engine/core/core.h"
#include "engine/core/factories.h"
#include "engine/core/record.h"
#include "engine/core/rt.h"
#include "engine/media/variants.h"
#include "engine/protocol/outcome.h"

namespace dsp {
struct SampleData;
}
namespace engine::protocol {
struct Out;
}
namespace engine::audio {
class DeviceManager;
}
namespace engine::record_ctl {
class LiveControl;
}
namespace engine::hardware_ctl {
class HardwareCtl;
}
namespace engine::compile {
class Session;
struct SharedNames;
}  // namespace engine::compile
namespace engine::samples {
class SampleCache;
}

namespace engine::control {

using Clock = std::chrono::steady_clock;
using JsonPtr = std::shared_ptr<const nlohmann::json>;

// Messages of the control channel.
struct Line {
  std::string text;
};
struct StdinClosed {};
struct SampleLoaded {
  std::string path;
};
struct VariantDone {
  variants::VariantKey key;
  variants::Outcome outcome;
};
class Answer;
struct PreviewReady {
  std::shared_ptr<Answer> answer;
  dsp::Result<std::shared_ptr<const dsp::SampleData>> sample;
  float gain = 1.0f;
  std::uint64_t request = 0;  // which preview request this is, in order
};
// The render thread's end and its reply, which the loop writes once it has
// freed the render slot.
struct RenderDone {
  JsonPtr data;  // absent when the render failed
  std::string error;
};
using Msg = std::variant<Line, StdinClosed, SampleLoaded, VariantDone, PreviewReady, RenderDone>;

// The one reply to a request answered off the control thread. Whoever gives
// it first writes it; later attempts write nothing, so a request the end of
// the session answered in its place stays answered once. It counts as given
// only once its whole line is written, so the end waits for a long one.
class Answer {
 public:
  Answer(JsonPtr id, std::string cmd, std::shared_ptr<protocol::Out> out)
      : id_(std::move(id)), cmd_(std::move(cmd)), out_(std::move(out)) {}
  void ok(nlohmann::json data);
  void err(std::string_view message);
  bool given() const { return given_.load(); }
  const std::string& cmd() const { return cmd_; }

 private:
  JsonPtr id_;
  std::string cmd_;
  std::shared_ptr<protocol::Out> out_;
  std::atomic<bool> given_{false};
};

// A slow request handed to a worker. It owns what it needs and gives its
// own answer; if it faults, the worker answers for it.
struct Job {
  std::shared_ptr<Answer> answer;
  std::function<void()> run;
};

// What process entry hands to the control engine.
struct StartItems {
  std::shared_ptr<audio::DeviceManager> devices;
  record::LiveCtlEnds live;
  std::uint16_t telemetry_port = 0;
  std::string telemetry_token;
  std::filesystem::path factory_dir;
  std::optional<std::filesystem::path> packs_dir;
  std::shared_ptr<protocol::Out> out;
  DeviceFactories factories;
  std::shared_ptr<samples::SampleCache> cache;
  std::shared_ptr<core::Shared> shared;
  std::shared_ptr<rt::TryCell<core::Core>> core;
  rt::Producer<core::Cmd> cmds;
  rt::Consumer<core::Garbage> garbage;
  std::shared_ptr<compile::SharedNames> names;
};

class Engine;

// How a command runs: answered on the control thread before the next line is
// read, or handed to a worker (a render to its own thread) that answers when
// it is done, while the loop goes on.
enum class Runs { Inline, Job };

// One command of the protocol: its name, how it runs and its handler.
struct Command {
  std::string_view name;
  Runs runs;
  void (*handle)(Engine& engine, const nlohmann::json& id, const std::string& cmd, const nlohmann::json& request);
};

class Engine {
 public:
  // Every command the engine answers, sorted by name. A name that is not
  // here gets "Unknown command '<name>'".
  static std::span<const Command> commands();

  // Starts the background threads and the controllers, then the compiler
  // session.
  static std::unique_ptr<Engine> create(StartItems items);
  ~Engine();

  // Starts the "stdin" reader and loops until standard input ends.
  void run();
  // One pass of the loop: waits until `deadline` for a message, handles at
  // most one, then runs every periodic duty. False once input has ended.
  bool step(Clock::time_point deadline);
  // Frames one request line and dispatches it inside the fault boundary.
  void handle_line(std::string_view line);

  void dispatch(const nlohmann::json& id, const std::string& cmd, const nlohmann::json& request);
  void push(core::Cmd cmd);
  void rebuild(bool full);
  void spawn_job(Job job);
  // The answer to a request that is answered later, off the control
  // thread; the end of the session answers it if nothing else has.
  std::shared_ptr<Answer> open_answer(const nlohmann::json& id, std::string cmd);

  // How "shutdown" ends the process (flush and exit without static
  // destructors); in-process harnesses replace it.
  std::function<void(int)> exit_process;
  compile::Session& session() { return *session_; }
  // Jobs queued or running on the workers.
  int jobs_in_flight() const { return jobs_in_flight_->load(); }
  // A render thread runs (its reply is still to come).
  bool render_running() const { return render_cancel_ != nullptr; }
  // Messages waiting on the control channel.
  bool messages_pending() const { return !inbox_.empty() || !msg_rx_.empty(); }
  // Waits at most `limit` for the session's end to finish its takes and
  // tell them; past that, stops audio capture and lets the take in progress
  // finish, waiting at most `limit` again. Callable on any thread.
  std::function<void()> take_finisher(std::chrono::milliseconds limit) const;

 private:
  Engine() = default;
  void handle(Msg& msg);
  void duties();
  void on_stdin_closed();
  // SIGTERM, SIGINT or SIGHUP: the same end as the end of standard input.
  void on_stop_signal(int sig);
  // Finishes takes, closes the devices and ends the loop.
  void end_session();
  // Cancels a running render and waits for its reply, so that the render
  // is answered before the process ends. When it does not end in time, its
  // request is answered "Render cancelled" here instead.
  void finish_render();
  // Frees the render slot, then writes the render's reply.
  void answer_render(RenderDone& done);
  // No render runs any more.
  void forget_render();
  // Waits a short while for the requests still open to be answered,
  // answering previews as they arrive, then answers the rest with a
  // refusal.
  void finish_answers();
  // Requests read but not yet run when the session ends are refused, so
  // each still gets its one reply.
  void refuse_waiting_lines();
  // Each as a launcher command; a press or a scene launch also marks the
  // transport as playing.
  void push_launch(const std::vector<launcher::LaunchCmd>& cmds);

  // Command handlers (dispatch.cpp).
  void cmd_hello(const nlohmann::json& id, const nlohmann::json& req);
  void cmd_transport(const nlohmann::json& id, const nlohmann::json& req);
  void cmd_locate(const nlohmann::json& id, const nlohmann::json& req);
  void cmd_audition(const nlohmann::json& id, const nlohmann::json& req);
  void cmd_preview_file(const nlohmann::json& id, const nlohmann::json& req);
  void cmd_open_device(const nlohmann::json& id, const nlohmann::json& req);
  void cmd_load_project(const nlohmann::json& id, const nlohmann::json& req);
  void cmd_apply(const nlohmann::json& id, const nlohmann::json& req);
  void cmd_path_job(const nlohmann::json& id, const std::string& cmd, const nlohmann::json& req);
  void cmd_render(const nlohmann::json& id, const nlohmann::json& req);
  void cmd_shutdown(const nlohmann::json& id);
  void cmd_launcher(const nlohmann::json& id, const std::string& cmd, const nlohmann::json& req);
  void cmd_hardware(const nlohmann::json& id, const std::string& cmd, const nlohmann::json& req);
  void cmd_midi_send(const nlohmann::json& id, const nlohmann::json& req);
  void cmd_live(const nlohmann::json& id, const std::string& cmd, const nlohmann::json& req);
  void cmd_plugins(const nlohmann::json& id, const std::string& cmd, const nlohmann::json& req);
  void reply(const nlohmann::json& id, const std::string& cmd, Outcome outcome);

  struct PathParam {
    enum { Missing, Failed, Found } kind = Missing;
    std::string raw;
    std::string error;
    std::filesystem::path path;
  };
  PathParam path_param(const nlohmann::json& req) const;

  std::shared_ptr<audio::DeviceManager> devices_;
  std::unique_ptr<record_ctl::LiveControl> live_;
  std::unique_ptr<launcher::LauncherCtl> launcher_;
  std::unique_ptr<hardware_ctl::HardwareCtl> hardware_;
  std::unique_ptr<compile::Session> session_;

  channel::Receiver<Msg> msg_rx_;
  std::deque<Msg> inbox_;  // taken from the channel under one lock, handled one per pass
  channel::Sender<Msg> msg_tx_;
  channel::Sender<Job> job_tx_;

  rt::Producer<core::Cmd> cmds_;
  std::deque<core::Cmd> backlog_;
  rt::Consumer<core::Garbage> garbage_;

  std::shared_ptr<core::Shared> shared_;
  std::shared_ptr<rt::TryCell<core::Core>> core_;
  std::shared_ptr<samples::SampleCache> cache_;
  std::shared_ptr<protocol::Out> out_;
  std::shared_ptr<compile::SharedNames> names_;
  DeviceFactories factories_;

  std::shared_ptr<std::atomic<bool>> render_cancel_;
  // The sample references of the song as it plays, published at each
  // build, for the render that runs beside it.
  struct PlayedRefs {
    std::mutex mu;
    std::vector<std::string> refs;
  };
  std::shared_ptr<PlayedRefs> played_refs_ = std::make_shared<PlayedRefs>();
  // The running render's request id.
  JsonPtr render_id_;
  // Requests answered off the control thread, until they are.
  std::vector<std::shared_ptr<Answer>> open_answers_;
  // Counts "previewFile" and "stopPreview" requests: a decode that finishes
  // after a later one was asked for must not start over it or after a stop.
  std::uint64_t preview_requests_ = 0;
  std::uint16_t telemetry_port_ = 0;
  std::string telemetry_token_;
  std::filesystem::path factory_dir_;
  std::optional<std::filesystem::path> packs_dir_;

  std::uint64_t seen_applied_ = 0;
  std::uint64_t seen_latency_moves_ = 0;
  std::uint32_t seen_xruns_ = 0;
  std::uint32_t seen_overflow_ = 0;
  std::vector<std::string> announced_waiting_;
  Clock::time_point last_xrun_event_, last_prune_, last_latency_;
  bool playing_ = false;
  bool dirty_ = false;
  bool crash_reported_ = false;
  bool ended_ = false;
  // Set once the session's end has finished its takes and told them.
  struct EndDone {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  std::shared_ptr<EndDone> end_done_ = std::make_shared<EndDone>();

  std::string_view current_line_;  // the request line being dispatched
  std::shared_ptr<std::atomic<int>> jobs_in_flight_ = std::make_shared<std::atomic<int>>(0);
};

// Flushes both standard streams and ends the process at once, without
// running static destructors under threads that still run. With `out`, its
// line lock is taken first (waiting while the line being written moves, up
// to 2 s without a byte going out) and kept, so a line being written is
// finished and no new one is begun.
[[noreturn]] void exit_now(int status, protocol::Out* out = nullptr);

}  // namespace engine::control
