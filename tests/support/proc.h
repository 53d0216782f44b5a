#pragma once
// Drives a real program over its standard streams, the way the desktop
// application does: write request lines, read reply and event lines with
// timeouts, watch standard error, and collect the exit status.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <sys/types.h>

namespace testsupport {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

// Absolute path of a program built by this tree (build/bin/NAME).
std::string bin_path(const std::string& name);

// A fresh private folder under the system temporary folder; removed by the
// returned guard's destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A job's run as the application sees it: its events in arrival order
// (progress of that job and log lines, which carry no id) and its answer.
struct JobRun {
  std::vector<nlohmann::json> events;
  std::vector<nlohmann::json> answer_line;  // the answer, alone

  const nlohmann::json& answer() const;
};

// In a child between fork and exec: closes every descriptor but the three
// standard ones. A program started from a test must not keep the test's own
// sockets open: a JACK client the test closed, whose sockets a child still
// holds, stays on its server, which goes on waiting for its answers.
void close_inherited_fds();

struct ProcOptions {
  std::vector<std::pair<std::string, std::string>> env_set;
  std::vector<std::string> env_unset;
  std::string cwd;
};

class Proc {
 public:
  Proc(const std::string& exe, std::vector<std::string> args = {}, ProcOptions opts = {});
  ~Proc();
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  pid_t pid() const { return pid_; }

  // Writes text plus a line feed. Returns false once the child stopped reading.
  bool write_line(std::string_view line);
  bool write_raw(std::string_view bytes);
  bool send(const nlohmann::json& request);
  void close_stdin();
  // Leaves standard output unread for `d` from now (not scaled; 0 reads on
  // at once), as an application busy elsewhere does: once the pipe is full,
  // the child's writes wait.
  void hold_stdout(Ms d);

  // Every timeout below is stretched by ZELVO_TEST_TIME_SCALE (time_scale.h).
  // Next standard-output line, or nothing when none arrives in time.
  std::optional<std::string> read_line(Ms timeout = 5000ms);
  // Next standard-output line parsed as JSON (a line that is not JSON fails the read).
  std::optional<nlohmann::json> read_json(Ms timeout = 5000ms);
  // Next line that carries "id" equal to `id` and an "ok" key; event lines read
  // on the way are kept for read_event.
  std::optional<nlohmann::json> read_reply(const nlohmann::json& id, Ms timeout = 5000ms);
  // Next line whose "event" equals `name` (kept events first).
  std::optional<nlohmann::json> read_event(const std::string& name, Ms timeout = 5000ms);
  // The "recorded" event that ends a take (its "final" one), each event read
  // within `timeout`.
  std::optional<nlohmann::json> read_final_recorded(Ms timeout = 30000ms);
  // Sends a request with the given id and waits for its reply.
  std::optional<nlohmann::json> request(nlohmann::json req, Ms timeout = 5000ms);
  // Sends a job request (it must carry an "id") and collects its events until
  // its answer; lines of other jobs are kept for read_reply and read_event.
  std::optional<JobRun> job(const nlohmann::json& req, Ms timeout = 30000ms);
  // Every standard-output line until none arrives for `quiet` (not scaled).
  std::vector<std::string> drain(Ms quiet = 300ms);

  // Everything written to standard error so far.
  std::string stderr_text();
  // Waits until standard error contains `needle`.
  bool wait_stderr(std::string_view needle, Ms timeout = 5000ms);
  // Reads the standard-output stream to its end (the child closed it).
  bool wait_stdout_closed(Ms timeout = 5000ms);
  // Reads the standard-error stream to its end.
  bool wait_stderr_closed(Ms timeout = 5000ms);

  // Exit code, or 128 + signal number; nothing when the child still runs.
  std::optional<int> wait_exit(Ms timeout = 5000ms);
  void kill_now(int sig = 9);

 private:
  void pump(int fd, bool is_stdout);
  // read_line and read_json with the timeout as given.
  std::optional<std::string> next_line(Ms timeout);
  std::optional<nlohmann::json> next_json(Ms timeout);

  pid_t pid_ = -1;
  int in_fd_ = -1;
  int exit_code_ = -1;
  bool exited_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  std::string partial_;
  std::string err_;
  bool out_closed_ = false;
  bool err_closed_ = false;
  std::chrono::steady_clock::time_point stdout_held_until_{};
  std::vector<nlohmann::json> kept_events_;
  std::thread out_thread_, err_thread_;
};

// What a program that ran to its end left behind.
struct Finished {
  int status;       // exit code, 128 + signal, or -1 when it did not end in time
  std::string out;  // every standard-output line, each with its line feed
  std::string err;
};

// Runs a program with standard input closed until it exits (or `timeout`
// passes) and collects both streams.
Finished run_to_exit(const std::string& exe, std::vector<std::string> args, ProcOptions opts = {},
                     Ms timeout = 20000ms);

}  // namespace testsupport
