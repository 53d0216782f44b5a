/*
 * Connects to a Unix stream socket and moves bytes over it with time-outs, turning failures into
 * text for the caller. connect_unix yields a bare descriptor that the caller must close or hand
 * on, and check_peer_user can vet it before any bytes are sent. A Pipe closes its descriptor only
 * on destruction; ending the connection earlier goes through ::shutdown, which wakes a blocked
 * read while the descriptor number stays reserved.
 */
#include "mcp-shim/pipe.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace mcp::pipe {

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

Pipe::~Pipe() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// Without a value the zeroed timeval makes the socket wait without limit. An explicit 0 is
// therefore refused, as it would mean the same. 1500 ms becomes 1 s and 500000 us.
bool set_timeout(int fd, int opt, std::optional<long long> ms, std::string& error) {
  timeval tv{};
  if (ms) {
    if (*ms == 0) {
      error = "cannot set a 0 duration timeout";
      return false;
    }
    tv.tv_sec = static_cast<time_t>(*ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((*ms % 1000) * 1000);
  }
  if (setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv) != 0) {
    error = os_error_text(errno);
    return false;
  }
  return true;
}

}  // namespace

// Returns as soon as some bytes arrive, so a message may take several calls. End of stream is a
// failure, never a count of 0.
Result<std::size_t> Pipe::read(std::span<char> buf, std::optional<long long> timeout_ms) {
  using R = Result<std::size_t>;
  if (shut.load()) return R::failure("pipe shut down");
  std::string error;
  if (!set_timeout(fd_, SO_RCVTIMEO, timeout_ms, error)) return R::failure(error);
  ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
  if (n > 0) return static_cast<std::size_t>(n);
  if (n == 0) return R::failure("pipe closed");
  if (errno == EAGAIN || errno == EWOULDBLOCK) return R::failure("pipe I/O timed out");
  return R::failure(os_error_text(errno));
}

Result<Done> Pipe::write_all(std::string_view bytes) {
  using R = Result<Done>;
  if (shut.load()) return R::failure("pipe shut down");
  std::string error;
  // The 30 seconds bound each send, not the whole write; a failure can leave part of the bytes
  // sent.
  if (!set_timeout(fd_, SO_SNDTIMEO, 30'000, error)) return R::failure(error);
  while (!bytes.empty()) {
    std::size_t chunk = std::min<std::size_t>(bytes.size(), INT_MAX);
    // MSG_NOSIGNAL: a closed peer is an error here, never a signal.
    ssize_t n = ::send(fd_, bytes.data(), chunk, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return R::failure(os_error_text(errno));
    }
    if (n == 0) return R::failure("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Done{};
}

void Pipe::shut_down() {
  // Set before the shutdown, so a read or write begun after the wake-up fails at its first check.
  shut.store(true);
  ::shutdown(fd_, SHUT_RDWR);
}

// Leaves the flag alone, so a later read reports the end of the stream rather than a local
// shutdown.
void Pipe::hang_up() { ::shutdown(fd_, SHUT_RDWR); }

std::variant<int, ConnectFailure> connect_unix(const std::string& path,
                                               std::optional<std::chrono::steady_clock::time_point> deadline) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.find('\0') != std::string::npos) return ConnectFailure{false, 0, "paths must not contain interior null bytes"};
  // One byte stays free for the terminating zero, which the zeroed addr already holds.
  if (path.size() >= sizeof addr.sun_path) return ConnectFailure{false, 0, "path must be shorter than SUN_LEN"};
  std::memcpy(addr.sun_path, path.data(), path.size());

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return ConnectFailure{false, errno, os_error_text(errno)};
  int rc;
  for (;;) {
    // The send time-out bounds how long a connect waits for room in the
    // listener's queue.
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
      // At least 1 ms, since a zero time-out would wait forever; a deadline already past still
      // gets one short try.
      long long slice = std::max<long long>(left, 1);
      timeval tv{static_cast<time_t>(slice / 1000), static_cast<suseconds_t>((slice % 1000) * 1000)};
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    if (rc == 0 || errno == EINTR) {
      if (rc == 0) break;
      continue;
    }
    // With a deadline, a full queue is retried with the time left; other errors end the loop at
    // once.
    if (errno != EAGAIN || !deadline) break;
    if (std::chrono::steady_clock::now() >= *deadline) break;
  }
  if (rc != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return ConnectFailure{err == ENOENT || err == ECONNREFUSED, err, os_error_text(err)};
  }
  return fd;
}

// Returns nothing when the peer's uid matches, otherwise the text of the refusal; the descriptor
// stays open either way.
std::optional<std::string> check_peer_user(int fd, uid_t expected_uid, std::string_view path) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
    return fmt::format("couldn't check which user listens on {}: {}", path, os_error_text(errno));
  if (cred.uid != expected_uid)
    return fmt::format(
        "the program listening on {} runs as another user (uid {}, not {}), so the relay did not connect to it",
        path, cred.uid, expected_uid);
  return std::nullopt;
}

}  // namespace mcp::pipe
