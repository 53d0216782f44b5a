#pragma once
// The relay: an MCP server on standard input and output that carries
// JSON-RPC lines to the desktop application over its Unix-domain socket,
// answers discovery offline from the application's manifest while it is
// closed, and starts it when a request needs it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mcp-shim/pipe.h"

namespace mcp {

// The program's entry: environment and command line, then the relay's run.
int main(int argc, char** argv);

namespace shim {

inline constexpr std::string_view kVersion = "0.1.0";

struct Opts {
  std::optional<std::string> config;  // mcp.json; always set once the run starts
  std::string client = "mcp-client";  // label shown in Zelvo Studio
  bool autolaunch = true;
};

struct RelayConfig {
  std::string pipe;   // "pipe": socket path
  std::string token;  // "token": sent in the hello, never checked here
  std::optional<std::string> app_exe_path;
  std::vector<std::string> app_args;
};

// Environment lookup; nothing when the variable is unset.
using Env = std::function<std::optional<std::string>(const char* name)>;
Env process_env();

// What the command line asks for.
enum class Info { none, version, help, print_config_path };

struct CommandLine {
  Opts opts;
  Info info = Info::none;
  std::vector<std::string> unknown;  // ignored arguments, in order, up to an informational one
};

// Environment first, then the arguments (after the program name) left to right.
CommandLine parse_command_line(const std::vector<std::string>& args, const Env& env);

std::string version_line();
std::string help_text();

std::filesystem::path default_config_path();
std::filesystem::path default_config_path(const Env& env);

// Never cached: every connection attempt and launch reads the file afresh.
std::optional<RelayConfig> read_config(const std::filesystem::path& path);
// The content of mcp.json as read_config takes it (after the file read).
std::optional<RelayConfig> parse_config(std::string_view bytes);

// Exactly one JSON value, surrounded by JSON white space at most, nested no
// deeper than 128 levels (deeper input is refused rather than risking the stack).
std::optional<nlohmann::json> parse_one(std::string_view text);

// A message read for routing: exactly one JSON value at any depth. What sits
// deeper than 128 levels is left out of the value (null in its place), and
// `pruned` says so: routing reads only the top levels, and the message
// itself goes on as written.
std::optional<nlohmann::json> parse_message(std::string_view text, bool& pruned);

// The text a message is read by for routing: `text` with every escape of
// half a UTF-16 surrogate pair (which JSON allows and common writers emit
// when they cut a string mid-character) as \ufffd, everything else as is.
// The message itself goes on as written.
std::string routing_text(std::string_view text);

// The object `raw` (one valid JSON object) with the value of its top-level
// "id" member replaced by the JSON text `id`, everything else as written.
// A repeated key counts last, as when parsed; with no "id", one is added.
std::string with_id(std::string_view raw, std::string_view id);

// Compact, keys sorted, invalid UTF-8 replaced.
std::string dump(const nlohmann::json& v);

// Writes the text and a line feed to standard output as one whole line.
void write_stdout(std::string_view text);
void send_json(const nlohmann::json& v);
nlohmann::json rpc_error(const nlohmann::json& id, std::int64_t code, std::string_view message);
// The failure answer: a tool-error result for "tools/call", else error -32000.
nlohmann::json failure_answer(const nlohmann::json& id, std::string_view method, bool modern,
                              std::string_view text);
// Writes a message that answers a request, its "id" being the request's id
// key: the id exactly as the client wrote it.
void send_answer(const nlohmann::json& message, std::string_view id_key);
void reply_failure(std::string_view id_key, std::string_view method, bool modern, std::string_view text);

// One diagnostic line on standard error, tagged "[zelvo-studio-mcp] ".
void diag(std::string_view message);

// UTF-8 helpers for lines from the outside.
bool valid_utf8(std::string_view s);
std::string utf8_lossy(std::string_view s);  // invalid sequences become U+FFFD
bool is_blank(std::string_view s);            // empty or only Unicode white space

// Starts a program detached from the relay (own session, standard streams on
// the null device, default signal dispositions) from an argument vector.
// The intermediate process is reaped before this returns, so no zombie stays.
// Gives the error text when the program could not be started.
std::optional<std::string> spawn_detached(const std::string& exe, const std::vector<std::string>& args);

// The events of the relay's one channel.
struct Stdin {
  std::string line;
};
struct StdinClosed {};
struct PipeLine {
  std::uint64_t gen;
  std::string line;
};
struct PipeClosed {
  std::uint64_t gen;
};
using Event = std::variant<Stdin, StdinClosed, PipeLine, PipeClosed>;

// Unbounded, many senders, one receiver.
class Channel {
 public:
  void send(Event e);
  Event recv();
  // The next line or close report of link `gen`, waiting for it; every
  // other event keeps its place.
  Event take_link(std::uint64_t gen);
  // Standard input has ended: its close report joins the queue, behind the
  // lines read before it.
  void end_input();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> q_;
};
using Sender = std::shared_ptr<Channel>;

struct NotRunning {};
struct Connected {};
struct Failed {
  std::string text;
};
using ConnectOutcome = std::variant<NotRunning, Connected, Failed>;

// Requests are known by their id key: the id's own text (base/json_ids.h),
// so that -0 and 0, or 2^64 and 2^64 + 1, stay two requests, and answers
// carry the id exactly as the client wrote it.
struct Inflight {
  std::string method;
  bool modern = false;
};

struct PendingListen {
  std::string key;
  std::string line;
  bool modern = false;
};

struct Shim {
  Sender tx;
  Opts opts;
  std::shared_ptr<pipe::Pipe> pipe;
  std::uint64_t pipe_gen = 0;
  std::uint64_t generation = 0;
  std::map<std::string, Inflight> inflight;  // id key -> request awaiting the application
  std::unique_ptr<nlohmann::json> initialize;  // the client's last "initialize" request
  // Its line, when it nests too deep to be copied whole: replayed as written.
  std::optional<std::string> initialize_line;
  bool client_initialized = false;
  std::uint64_t replay_seq = 0;
  std::set<std::string> replay_ids;
  std::vector<PendingListen> pending_listen;
  std::set<std::string> acked_subscriptions;
  // Requests the client cancelled while the application had them: their
  // answers, should any still come on this link, are not passed on.
  std::set<std::string> cancelled_ids;
  std::optional<std::chrono::steady_clock::time_point> last_launch;

  Shim(Sender tx, Opts opts);
  ~Shim();

  ConnectOutcome connect_once();
  void attach(std::shared_ptr<pipe::Pipe> p, std::string leftover);
  bool send_pipe(std::string_view line);
  // The link's reader has ended: answers every request still in flight.
  void disconnect(std::uint64_t gen, std::string_view reason);
  // A write to the application failed: first routes what the application
  // wrote before the link ended, then closes it as disconnect does.
  void write_failed();
  void on_stdin(const std::string& line);
  void on_pipe_line(std::uint64_t gen, const std::string& line);
  void shut_link();

  static std::optional<nlohmann::json> offline_answer(const std::filesystem::path& config,
                                                      const nlohmann::json& message, std::string_view method);

 private:
  void launch_path(const std::string& line, const std::string& method, const std::string& id_key, bool modern,
                   const nlohmann::json& message);
  // Starts the application when allowed and waits for its link; sets `failure` when that fails.
  // `token` is the client's progress token as it wrote it.
  void launch_and_wait(const std::optional<std::string>& token, std::string& failure);
  void acknowledge_listen(const nlohmann::json& message, const std::string& line, const std::string& id_key,
                          bool modern);
};

// The relay's run; returns when standard input has ended.
void run(Opts opts);

}  // namespace shim
}  // namespace mcp
