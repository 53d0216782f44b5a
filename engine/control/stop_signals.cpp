#include "engine/control/stop_signals.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "base/threads.h"

namespace engine::stop_signals {

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Written once by install, before any handler can run.
int stop_read_fd = -1;
int stop_write_fd = -1;
// Set by the handler, so that the loop reads the pipe only when a signal came.
std::atomic<bool> stop_pending{false};
static_assert(std::atomic<bool>::is_always_lock_free);
// Signals seen by the handler.
std::atomic<int> stop_count{0};
static_assert(std::atomic<int>::is_always_lock_free);
// The finisher's thread waits on this pipe; -1 while there is none.
std::atomic<int> finish_write_fd{-1};
// What the finisher's thread runs; null until set. Kept for the life of the
// process: the thread may run it during exit.
std::atomic<std::function<void()>*> finisher{nullptr};
constexpr auto kFinisherWait = std::chrono::seconds(10);

void stop_default_all() {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  for (int s : kStopSignals) ::sigaction(s, &sa, nullptr);
}

// Only async-signal-safe calls here.
void stop_handler(int sig) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  if (stop_count.fetch_add(1) == 0) {
    stop_pending.store(true, std::memory_order_release);
    (void)!::write(stop_write_fd, &byte, 1);  // non-blocking; the first byte is all that counts
  } else {
    stop_default_all();
    const int fd = finish_write_fd.load();
    // The signal is blocked in here: raised again, it takes its default
    // action as the handler returns.
    if (fd < 0 || ::write(fd, &byte, 1) != 1) ::raise(sig);
  }
  errno = saved;
}

// On the finisher's thread: waits for a second signal, then for the
// finisher when start-up has not yet set it, runs it, and raises that
// signal, whose action is the default by then.
void finish_then_end(int fd) {
  unsigned char byte = 0;
  ssize_t n;
  do {
    n = ::read(fd, &byte, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) return;
  const auto until = std::chrono::steady_clock::now() + kFinisherWait;
  std::function<void()>* finish = finisher.load();
  while (!finish && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    finish = finisher.load();
  }
  if (finish && *finish) (*finish)();
  ::raise(byte);
}

// The finisher's thread and its pipe, before any handler can run.
void start_finisher_thread() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  if (::fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  const int read_fd = fds[0];
  if (!threads::spawn_detached("stop-finish", [read_fd] { finish_then_end(read_fd); })) {
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  finish_write_fd.store(fds[1]);
}

}  // namespace

bool install() {
  if (stop_read_fd >= 0) return true;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  stop_read_fd = fds[0];
  stop_write_fd = fds[1];
  start_finisher_thread();
  struct sigaction sa {};
  sa.sa_handler = &stop_handler;
  sigemptyset(&sa.sa_mask);
  for (int s : kStopSignals) sigaddset(&sa.sa_mask, s);  // one handler at a time
  sa.sa_flags = SA_RESTART;
  bool ok = true;
  for (int s : kStopSignals) ok = ::sigaction(s, &sa, nullptr) == 0 && ok;
  return ok;
}

int take() {
  if (stop_read_fd < 0 || !stop_pending.load(std::memory_order_acquire)) return 0;
  unsigned char byte = 0;
  ssize_t n;
  do {
    n = ::read(stop_read_fd, &byte, 1);
  } while (n < 0 && errno == EINTR);
  return n == 1 ? byte : 0;
}

void set_finisher(std::function<void()> finish) {
  if (!finish || finisher.load()) return;
  finisher.store(new std::function<void()>(std::move(finish)));
}

}  // namespace engine::stop_signals
