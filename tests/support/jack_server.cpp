#include "support/jack_server.h"

#include "support/time_scale.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

namespace {

// Runs a program with its output thrown away; its pid, or -1.
// With a `log` path, its output goes there instead.
pid_t jack_spawn_quiet(const std::vector<std::string>& args, const std::string& log = {}) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  int devnull = open("/dev/null", O_RDWR);
  if (devnull >= 0) {
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
  }
  if (!log.empty()) {
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
  }
  close_inherited_fds();
  // jackd moves itself into a session of its own. A kernel that shares CPU
  // time between sessions (autogroup) can leave a new session's threads
  // unrun for minutes on cores a CPU hog of another session fills: a server
  // that never answers its clients. A process-group leader cannot start a
  // session, so the server stays in the test's, and is shared with as the
  // test's own threads are.
  setpgid(0, 0);
  setenv("JACK_NO_START_SERVER", "1", 1);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  _exit(127);
}

// Reaps `pid` within `ms` milliseconds (scaled), killing it when it takes
// longer (a client can hang in its open when the server hangs); true when it
// ended by itself.
bool jack_reap_within(pid_t pid, int ms, int* status) {
  if (eventually([&] { return waitpid(pid, status, WNOHANG) == pid; }, std::chrono::milliseconds(ms))) return true;
  ::kill(pid, SIGKILL);
  waitpid(pid, status, 0);
  return false;
}

bool jack_on_path(const char* program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string p = path;
  std::size_t at = 0;
  while (at <= p.size()) {
    std::size_t end = p.find(':', at);
    if (end == std::string::npos) end = p.size();
    const std::string candidate = p.substr(at, end - at) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return true;
    at = end + 1;
  }
  return false;
}

// The names of this user's test servers in JACK's registry of servers. It
// holds eight; an entry is freed only by its own server's clean stop, or by
// a later server of the same name.
std::vector<std::string> jack_registered_test_servers() {
  std::vector<std::string> names;
  std::FILE* f = std::fopen("/dev/shm/jack-shm-registry", "rb");
  if (!f) return names;
  std::string bytes;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.append(buf, n);
  std::fclose(f);
  const std::string prefix = "jack-" + std::to_string(::getuid()) + ":zelvo-test-";
  for (std::size_t at = bytes.find(prefix); at != std::string::npos; at = bytes.find(prefix, at + 1)) {
    const std::size_t from = at + prefix.size() - std::string("zelvo-test-").size();
    const std::size_t end = bytes.find(':', from);
    if (end != std::string::npos && end - from < 64) names.push_back(bytes.substr(from, end - from));
  }
  return names;
}

}  // namespace

void clear_jack_metadata() {
  std::error_code ec;
  std::filesystem::remove_all("/dev/shm/jack_db-" + std::to_string(::getuid()), ec);
}

// Test servers that were killed (here or in another test process) keep
// their registry entries; once eight are left no server starts. Each is
// freed by a brief server of its name; a name whose server still runs
// refuses the second one, which is harmless.
void reclaim_jack_registry() {
  clear_jack_metadata();
  for (const auto& name : jack_registered_test_servers()) {
    const pid_t pid = jack_spawn_quiet({"jackd", "-n", name, "-d", "dummy", "-r", "48000", "-p", "256"});
    if (pid <= 0) continue;
    const pid_t waiter = jack_spawn_quiet({"jack_wait", "-s", name, "-w", "-t", "5"});
    int status = 0;
    if (waiter > 0) jack_reap_within(waiter, 6000, &status);
    ::kill(pid, SIGTERM);
    jack_reap_within(pid, 3000, &status);
  }
}

bool JackServer::available() { return jack_on_path("jackd") && jack_on_path("jack_wait"); }

JackServer::JackServer(JackServerOptions o) : opt_(o) {
  // A fresh metadata store: one that an earlier test's killed process left
  // locked holds up every client open of this server.
  clear_jack_metadata();
  static std::atomic<int> counter{0};
  name_ = "zelvo-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  start();
}

JackServer::~JackServer() {
  kill(SIGTERM);
  // A server that died without its own shutdown leaves its entry in JACK's
  // registry of eight servers, and only a server of the same name frees it:
  // a brief start and a clean stop does.
  if (stale_ && start()) kill(SIGTERM);
  clear_jack_metadata();
}

// A start can fail on a busy machine, or on a registry that killed servers
// filled; once freed, a second start goes through.
bool JackServer::start() {
  if (start_once()) return true;
  reclaim_jack_registry();
  return start_once();
}

bool JackServer::start_once() {
  if (pid_ > 0) return true;
  // A server killed without its own shutdown may have died holding a lock of
  // JACK's metadata database, and a new server waits on it for ever.
  if (stale_) clear_jack_metadata();
  // Clients get a long time to answer the server (-t, in ms): on a busy
  // machine the default half second drops clients that are merely slow.
  const auto client_ms = std::to_string(opt_.client_timeout_ms ? opt_.client_timeout_ms
                                                                 : scaled(std::chrono::seconds(5)).count());
  pid_ = jack_spawn_quiet({"jackd", "-n", name_, "-t", client_ms, "-d", "dummy", "-r", std::to_string(opt_.rate), "-p",
                           std::to_string(opt_.period), "-C", std::to_string(opt_.capture), "-P",
                           std::to_string(opt_.playback)},
                          opt_.log);
  if (pid_ <= 0) {
    pid_ = -1;
    return false;
  }
  const auto wait_sec = std::to_string(scaled(std::chrono::seconds(10)).count() / 1000);
  const pid_t waiter = jack_spawn_quiet({"jack_wait", "-s", name_, "-w", "-t", wait_sec});
  int status = 0;
  if (waiter <= 0 || !jack_reap_within(waiter, 12000, &status) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    kill(SIGKILL);
    return false;
  }
  // jackd may have died right after answering.
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  stale_ = false;
  return true;
}

void JackServer::kill(int sig) {
  if (pid_ <= 0) return;
  ::kill(pid_, sig);
  int status = 0;
  if (!eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(3))) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  // A server that did not shut down itself may have died holding a lock of
  // JACK's metadata database; every client that joins it after this would
  // wait for ever, so it goes at once, before the clients try again.
  if (!WIFEXITED(status)) {
    stale_ = true;
    clear_jack_metadata();
  }
  pid_ = -1;
}

ProcOptions JackServer::proc_options() const {
  ProcOptions o;
  o.env_set.push_back(env());
  return o;
}

}  // namespace testsupport
