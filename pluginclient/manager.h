#pragma once
// All state of plug-in hosting: the process-wide Globals, one Conn per
// running host process and one Inst per hosted plug-in instance.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "pluginclient/shm.h"

namespace pluginclient::manager {

// Success data of a host request, or its error text.
using Reply = dsp::Result<std::shared_ptr<const nlohmann::json>>;

// A request still waiting for its reply: a one-shot channel a blocking
// request waits on, or a callback. Completed exactly once.
struct Waiter;

struct Inst;

// The connection to one host process.
struct Conn {
  // Takes ownership of the descriptors; -1 for none.
  Conn(std::uint64_t id, std::uint32_t pid, int stdin_fd, int pidfd = -1);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // One compact line to the host's standard input, in one whole write. Fails
  // with "The plugin host is not running" or "Plugin host pipe: {}".
  dsp::Status write_line(const nlohmann::json& message);
  // Sends a request and waits for its reply until the deadline: its data, its
  // failure text, "The plugin host stopped", or "The plugin host didn't
  // answer '{}' in time". A `patient` wait counts its deadline from when a
  // long line of the host's last moved, if that is later (see long_line_ns).
  Reply request(std::string_view cmd, const nlohmann::json& fields, std::chrono::nanoseconds deadline,
                bool patient = false);
  // Sends a request without waiting. The callback, when given, is called
  // exactly once: with the reply, the sending failure, or the host's end.
  void send_async(std::string_view cmd, const nlohmann::json& fields, std::function<void(Reply)> callback = {});
  // Handles one line of the host's standard output: a reply, an event, or
  // text that is logged.
  void handle_line(std::string_view line);
  // Takes every pending request out (the host exited) and completes each
  // with `error`.
  void fail_pending(const std::string& error);
  // Records why the engine ends the host (the first reason wins) and kills
  // it. Signals nothing once the process has exited.
  void kill(std::string reason);

  std::mutex pending_mu;
  std::unordered_map<std::uint64_t, std::unique_ptr<Waiter>> pending;
  std::mutex instances_mu;
  std::map<std::uint64_t, std::weak_ptr<Inst>> instances;  // by number
  std::mutex stdin_mu;
  int stdin_fd = -1;  // the host's standard input; -1 once the process exited
  const std::uint64_t id;
  std::atomic<std::uint64_t> next_id{1};
  std::mutex kill_mu;
  std::optional<std::string> kill_reason;
  const std::uint32_t pid;
  std::atomic<std::int32_t> loads_in_flight{0};
  std::atomic<bool> alive{true};
  // A line of the host's stdout that comes in pieces (a state of many
  // megabytes) holds back what the host writes after it: which long line
  // this is (counted from 1), whether it is still coming in, when a piece
  // of it last came (steady clock, ns), and how many the engine is reading
  // now. Whole lines (events, log text) and stderr count for nothing: a
  // host that only talks is hung.
  std::atomic<std::uint64_t> long_line_number{0};
  std::atomic<bool> long_line_coming{false};
  std::atomic<std::int64_t> long_line_ns{0};
  std::atomic<int> long_lines_read{0};
  // Refers to this process alone, even after its pid is reused; closed with
  // the Conn, after the process was waited for.
  const int pidfd;
};

// One hosted plug-in instance.
struct Inst {
  Inst(std::string key, std::string plugin_id, std::string name, std::shared_ptr<Conn> conn, std::uint64_t number,
       shm::Channel channel, bool live);
  ~Inst();
  Inst(const Inst&) = delete;
  Inst& operator=(const Inst&) = delete;

  // Stores the load outcome, replacing any earlier one, and wakes every waiter.
  void set_loaded(Reply outcome);
  // The stored outcome once there is one; "{} took too long to load" with
  // the display name when none arrives within the time-out.
  Reply wait_loaded(std::chrono::nanoseconds timeout);

  // The status word of the shared block.
  std::uint32_t status() const;

  const std::string key;        // device key
  const std::string plugin_id;  // type id, prefix included
  const std::string name;       // display name
  const std::shared_ptr<Conn> conn;
  const std::uint64_t number;  // "inst" on the wire
  const shm::Channel channel;
  const bool live;  // plays live (not an offline render)
  std::atomic<bool> crashed{false};
  std::atomic<bool> hung{false};
  std::atomic<bool> has_editor{false};

 private:
  std::mutex loaded_mu_;
  std::condition_variable loaded_cv_;
  std::optional<Reply> loaded_;
};

struct Globals {
  std::mutex by_key_mu;
  std::unordered_map<std::string, std::weak_ptr<Inst>> by_key;
  std::mutex restart_mu;
  std::optional<std::chrono::steady_clock::time_point> last_restart;
  std::mutex events_mu;
  std::vector<nlohmann::json> events;
  std::atomic<bool> has_events{false};  // set with `events` under the lock; read without it
  std::mutex host_exe_mu;
  std::optional<std::string> host_exe;
  std::atomic<std::uint64_t> owner_hwnd{0};
  std::mutex conn_mu;
  std::shared_ptr<Conn> conn;
  std::atomic<std::uint64_t> next_inst{1};
  std::atomic<std::uint64_t> next_conn{1};
  // Forget every hosted device and rebuild (host stopped, or reload asked).
  std::atomic<bool> reload_all{false};
  // The registry changed: devices that failed may now build.
  std::atomic<bool> registry_changed{false};
};

// The one Globals, created on first use and never freed.
Globals& g();

// The name of a status word: "loading", "ok", "paused", "crashed", "failed";
// any other value reads "crashed".
std::string_view state_name(std::uint32_t status);

// The live instance registered under a device key, if it still exists.
std::shared_ptr<Inst> live_instance(std::string_view key);
// Every live instance registered by key that still exists.
std::vector<std::shared_ptr<Inst>> live_instances();

// The host program to start next time (none: the default).
void set_host_exe(std::optional<std::string> path);

// Starts a host process with its four threads ("pluginhost-out", "-err",
// "-wait", "-watchdog"). Fails with the executable rules' sentences or
// "Couldn't start the plugin host ({}): {}".
dsp::Result<std::shared_ptr<Conn>> spawn();
// The current connection while its host runs; otherwise a new host, which
// becomes the current connection. The lock is held through the start, so
// concurrent callers start one host.
dsp::Result<std::shared_ptr<Conn>> connection();
// Kills the current host, if any, and waits up to 2 s for it to end.
void kill_host(std::string reason);

// What a device creation asks of a new hosted instance.
struct StartRequest {
  std::string key;        // device key
  std::string type_id;    // "vst3:…" or "clap:…"
  std::string name;       // display name
  std::string format;     // "vst3" or "clap"
  std::string plugin_id;  // the type id without its prefix
  std::string path;       // the plug-in file
  std::string kind;       // "instrument" or "effect"
  std::optional<std::string> state;
  float sample_rate = 48000.0f;
  bool realtime = true;
};

// Starts an instance: makes sure a host runs, gives the instance its number
// and block, registers it and sends "load". Returns at once; the outcome
// arrives through Inst::loaded. The end of the instance (its last reference)
// closes its block and unloads it.
dsp::Result<std::shared_ptr<Inst>> start_instance(const StartRequest& req);

// Where instance blocks come from: shm::Channel::create, unless a test
// supplies in-process blocks.
using ChannelMaker = dsp::Result<shm::Channel> (*)(std::string_view base);
void set_channel_maker(ChannelMaker make);

// Why no hosted instance can run on this platform ("plugin hosting is only
// available on Windows"), or nothing when blocks can be made.
std::optional<std::string> platform_refusal();

// At most this many events wait for the control loop; newer ones are dropped.
inline constexpr std::size_t kMaxEvents = 4096;
// Takes every queued event, in the order pushed.
std::vector<nlohmann::json> drain_events();
// Queues one event for the desktop application, unless kMaxEvents wait.
void push_event(nlohmann::json event);

// {"hostPid":…,"instances":[{"key","pluginId","name","state","hasEditor"}…]}
// for "plugins.status".
nlohmann::json status();

// Writes a diagnostic line to standard error in one call, so lines of
// different threads never interleave.
void print_err(const std::string& line);

}  // namespace pluginclient::manager
