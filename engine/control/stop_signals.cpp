#include "engine/control/stop_signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace engine::stop_signals {

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Written once by install, before any handler can run.
int stop_read_fd = -1;
int stop_write_fd = -1;
// Set by the handler, so that the loop reads the pipe only when a signal came.
std::atomic<bool> stop_pending{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void stop_default_all() {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  for (int s : kStopSignals) ::sigaction(s, &sa, nullptr);
}

// Only async-signal-safe calls here.
void stop_handler(int sig) {
  const int saved = errno;
  stop_default_all();
  stop_pending.store(true, std::memory_order_release);
  const unsigned char byte = static_cast<unsigned char>(sig);
  (void)!::write(stop_write_fd, &byte, 1);  // non-blocking; the first byte is all that counts
  errno = saved;
}

}  // namespace

bool install() {
  if (stop_read_fd >= 0) return true;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  stop_read_fd = fds[0];
  stop_write_fd = fds[1];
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

}  // namespace engine::stop_signals
