// The plug-in host process: where its program is, how it starts, the four
// threads that watch it, and what its end means for requests, instances and
// the desktop application.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_clean.h"
#include "base/json_words.h"
#include "base/threads.h"
#include "pluginclient/manager.h"

extern char** environ;

namespace pluginclient::manager {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kHostFile = "zelvo-studio-pluginhost.exe";
// waitid's id type for a pidfd (P_PIDFD), which older headers lack.
constexpr idtype_t kPidfdIdType = static_cast<idtype_t>(3);

std::string os_error(int err) { return std::strerror(err); }

// The host program: the override, else ZELVO_PLUGINHOST, else the file next
// to the engine.
dsp::Result<std::string> host_path() {
  {
    std::lock_guard lock(g().host_exe_mu);
    if (g().host_exe) return *g().host_exe;
  }
  if (const char* env = std::getenv("ZELVO_PLUGINHOST"); env && dsp::json_clean::valid_utf8(env)) {
    return std::string(env);
  }
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return dsp::Error{ec.message()};
  if (!exe.has_parent_path()) return dsp::Error{"engine exe has no folder"};
  const fs::path host = exe.parent_path() / kHostFile;
  if (!fs::is_regular_file(host, ec)) {
    return dsp::Error{fmt::format(
        "The plugin host ({}) was not found next to the engine. Reinstall Zelvo Studio or rebuild the engine.",
        kHostFile)};
  }
  return host.string();
}

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Calls `line` with each line of the stream, without its line end, until
// the end, a read error or a line that is not UTF-8. A long line (a state
// of many megabytes) holds back what the stream carries after it:
// `long_line(+1)` and `long_line(-1)` go around its handling, and
// `long_line(0)` follows each read that leaves one unfinished. A short line
// is never a long one, in however many writes it comes.
template <class F, class L>
void read_lines(int fd, F line, L long_line) {
  std::string pending;
  // A line of many megabytes (a state that embeds audio) arrives in pieces:
  // only the new bytes are looked at, so it is read in time proportional to
  // its length.
  std::size_t scanned = 0;
  char buf[65536];
  constexpr std::size_t kLong = sizeof buf;  // more than one read holds
  auto flush = [&](std::string_view l) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (!dsp::json_clean::valid_utf8(l)) return false;
    const bool is_long = l.size() >= kLong;
    if (is_long) long_line(+1);
    line(l);
    if (is_long) long_line(-1);
    return true;
  };
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', scanned)) != std::string::npos; start = scanned = nl + 1) {
      if (!flush(std::string_view(pending).substr(start, nl - start))) return;
    }
    pending.erase(0, start);
    scanned = pending.size();
    if (pending.size() >= kLong) long_line(0);
  }
  if (!pending.empty()) flush(pending);
}

// What stdout's long lines tell the connection's patient requests.
void long_line_on(Conn& conn, int step) {
  if (!conn.long_line_coming.load()) {
    conn.long_line_number.fetch_add(1);
    conn.long_line_coming.store(true);
  }
  if (step > 0) conn.long_lines_read.fetch_add(1);
  conn.long_line_ns.store(steady_ns());
  if (step < 0) {
    conn.long_lines_read.fetch_sub(1);
    conn.long_line_coming.store(false);
  }
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// Decides what the end of a host means for the desktop application.
void crash_decision(const std::optional<std::string>& reason, const std::string& exit_text,
                    const std::vector<std::string>& keys, const std::vector<std::string>& names) {
  if (reason && (*reason == "reload" || *reason == "shutdown")) return;
  auto event = [&](bool reloading, std::string message) {
    push_event({{"event", "plugin"},
                {"kind", "crashed"},
                {"keys", keys},
                {"names", names},
                {"reloading", reloading},
                {"message", std::move(message)}});
  };
  const std::string list = joined(names);
  if (reason) {
    bool restart;
    {
      std::lock_guard lock(g().restart_mu);
      const auto now = std::chrono::steady_clock::now();
      restart = !g().last_restart || now - *g().last_restart > 60s;
      if (restart) g().last_restart = now;
    }
    if (!names.empty()) {
      event(restart, restart ? fmt::format("The plugin host {}; it was restarted and {} reloaded.", *reason, list)
                             : fmt::format("The plugin host {} again; {} stay silent. Use Reload plugins in the "
                                           "Plugin Manager.",
                                           *reason, list));
    }
    if (restart) g().reload_all.store(true);
    return;
  }
  if (names.empty()) return;
  const bool one = names.size() == 1;
  event(false, fmt::format("The plugin host crashed{}. {} {} silent; use Reload plugins in the Plugin Manager to "
                           "bring {} back.",
                           exit_text, list, one ? "is" : "are", one ? "it" : "them"));
}

void wait_thread(std::shared_ptr<Conn> conn) {
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(kPidfdIdType, static_cast<id_t>(conn->pidfd), &info, WEXITED);
  } while (rc < 0 && errno == EINTR);
  std::string exit_text;
  if (rc == 0 && info.si_code == CLD_EXITED) exit_text = fmt::format(" (exit code {:#x})", info.si_status);

  conn->alive.store(false);
  {
    std::lock_guard lock(conn->stdin_mu);
    if (conn->stdin_fd >= 0) ::close(conn->stdin_fd);
    conn->stdin_fd = -1;
  }
  conn->fail_pending("The plugin host stopped");
  std::vector<std::shared_ptr<Inst>> insts;
  {
    std::lock_guard lock(conn->instances_mu);
    for (const auto& [number, weak] : conn->instances) {
      if (auto inst = weak.lock()) insts.push_back(std::move(inst));
    }
  }
  std::vector<std::string> keys, names;
  for (const auto& inst : insts) {
    const bool was = inst->crashed.exchange(true);
    inst->channel.word(shm::off::status).store(shm::Crashed, std::memory_order_release);
    inst->set_loaded(dsp::Error{"The plugin host stopped"});
    if (!was && inst->live) {
      keys.push_back(inst->key);
      names.push_back(inst->name);
    }
  }
  insts.clear();
  {
    std::lock_guard lock(g().conn_mu);
    if (g().conn && g().conn->id == conn->id) g().conn.reset();
  }
  std::optional<std::string> reason;
  {
    std::lock_guard lock(conn->kill_mu);
    reason = conn->kill_reason;
  }
  print_err(fmt::format("[plugins] host pid {} exited{}; reason {}\n", conn->pid, exit_text,
                        reason ? fmt::format("Some({})", dsp::json_words::quoted(*reason)) : std::string("None")));
  crash_decision(reason, exit_text, keys, names);
}

void watchdog_thread(std::shared_ptr<Conn> conn) {
  bool missed = false;
  while (conn->alive.load()) {
    std::this_thread::sleep_for(500ms);
    if (!conn->alive.load()) return;
    bool hung = false;
    {
      std::lock_guard lock(conn->instances_mu);
      for (const auto& [number, weak] : conn->instances) {
        auto inst = weak.lock();
        if (inst && inst->hung.load() && !inst->crashed.load()) hung = true;
      }
    }
    if (hung) {
      print_err("[plugins] a plugin's audio processing hung; killing the plugin host\n");
      conn->kill("stopped processing audio (a plugin hung)");
      return;
    }
    const auto deadline = conn->loads_in_flight.load() != 0 ? 60s : 3s;
    // Only the ping's own answer counts. It may wait behind a long reply
    // that a host, or a busy engine, is still moving: its deadline runs from
    // that reply's last piece, for one such line per ping. A ping answered
    // with a failure is a miss.
    if (conn->request("ping", nlohmann::json::object(), deadline, true)) {
      missed = false;
      continue;
    }
    if (!conn->alive.load()) return;
    if (missed) {
      print_err("[plugins] plugin host UI thread stopped responding; killing it\n");
      conn->kill("stopped responding (a plugin window hung)");
      return;
    }
    missed = true;
  }
}

}  // namespace

void Conn::kill(std::string reason) {
  {
    std::lock_guard lock(kill_mu);
    if (!kill_reason) kill_reason = std::move(reason);
  }
  if (pidfd >= 0) ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
}

dsp::Result<std::shared_ptr<Conn>> spawn() {
  auto path = host_path();
  if (!path) return dsp::Error{path.error()};
  auto fail = [&](int err) {
    return dsp::Error{fmt::format("Couldn't start the plugin host ({}): {}", *path, os_error(err))};
  };
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return fail(errno);
  if (::pipe2(out, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(in[0]), ::close(in[1]);
    return fail(e);
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
    return fail(e);
  }
  // The child changes folder before it runs the program, so a relative path
  // with a folder part is made absolute first; argv[0] stays as given.
  const fs::path host(*path);
  const fs::path folder = host.parent_path();
  std::string program = *path;
  if (!folder.empty() && host.is_relative()) program = fs::absolute(host).string();
  const std::string engine_pid = std::to_string(::getpid());
  std::string args[] = {*path, "--serve", "--parent-pid", engine_pid};
  char* argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // Only the three pipes reach the host, whatever the engine inherited.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]), ::close(out[1]), ::close(err[1]);
  int pidfd = rc == 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1;
  if (rc != 0 || pidfd < 0) {
    const int e = rc != 0 ? rc : errno;
    if (rc == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    ::close(in[1]), ::close(out[0]), ::close(err[0]);
    return fail(e);
  }
  ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);

  auto conn = std::make_shared<Conn>(g().next_conn.fetch_add(1), static_cast<std::uint32_t>(pid), in[1], pidfd);
  print_err(fmt::format("[plugins] started plugin host pid {} ({})\n", pid, *path));

  const int out_fd = out[0];
  const int err_fd = err[0];
  if (!engine::threads::spawn_detached("pluginhost-out", [conn, out_fd]() mutable {
        read_lines(
            out_fd, [&](std::string_view line) { conn->handle_line(line); },
            [&](int step) { long_line_on(*conn, step); });
        ::close(out_fd);
        conn.reset();
      })) {
    ::close(out_fd);
  }
  // Holds no connection: a child that keeps the host's stderr open must not
  // keep it alive, and stderr never carries an answer to wait for.
  if (!engine::threads::spawn_detached("pluginhost-err", [err_fd] {
        read_lines(
            err_fd, [](std::string_view line) { print_err(fmt::format("[pluginhost] {}\n", line)); }, [](int) {});
        ::close(err_fd);
      })) {
    ::close(err_fd);
  }
  engine::threads::spawn_detached("pluginhost-wait", [conn] { wait_thread(conn); });
  engine::threads::spawn_detached("pluginhost-watchdog", [conn] { watchdog_thread(conn); });
  return conn;
}

dsp::Result<std::shared_ptr<Conn>> connection() {
  std::lock_guard lock(g().conn_mu);
  if (g().conn && g().conn->alive.load()) return g().conn;
  auto started = spawn();
  if (started) g().conn = *started;
  return started;
}

void kill_host(std::string reason) {
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lock(g().conn_mu);
    conn = g().conn;
  }
  if (!conn) return;
  conn->kill(std::move(reason));
  const auto start = std::chrono::steady_clock::now();
  while (conn->alive.load() && std::chrono::steady_clock::now() - start < 2s) std::this_thread::sleep_for(10ms);
}

}  // namespace pluginclient::manager
