#pragma once
// The relay's end of the application's Unix-domain socket: connecting, the
// owner check of the listening process, and reads and writes that report
// failures as sentences.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <sys/types.h>

namespace mcp::pipe {

// A value, or the text that says why there is none.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  static Result failure(std::string text) { return Result(std::in_place_index<1>, std::move(text)); }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const T& value() const { return std::get<0>(v_); }
  const std::string& error() const { return std::get<1>(v_); }

 private:
  template <std::size_t I>
  Result(std::in_place_index_t<I> i, auto&& x) : v_(i, std::forward<decltype(x)>(x)) {}
  std::variant<T, std::string> v_;
};

struct Done {};

// "Connection refused (os error 111)": the platform's text for an errno.
std::string os_error_text(int err);

// One connection to the application. Shared by the main loop and the
// connection's reader; the socket closes when both have let go.
class Pipe {
 public:
  explicit Pipe(int fd) : fd_(fd) {}
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // Bytes received (at least 1). No time-out blocks without limit.
  Result<std::size_t> read(std::span<char> buf, std::optional<long long> timeout_ms);
  // Every byte or a failure; each call allows 30 s of send time.
  Result<Done> write_all(std::string_view bytes);
  // Sets `shut` and shuts the socket down both ways, which wakes a blocked reader.
  void shut_down();
  // Shuts the socket down both ways but lets the reader go on: it still gets
  // every byte that had arrived, then the end. The peer can add nothing more.
  void hang_up();

  int fd() const { return fd_; }
  std::atomic<bool> shut{false};

 private:
  int fd_;
};

// Why a connection could not be made.
struct ConnectFailure {
  bool not_running = false;  // nothing listens there (missing path, refused)
  int os_error = 0;          // 0 when the fault is not the system's (bad path)
  std::string text;
};

// A connected stream socket (close-on-exec), or why not. A listener whose
// queue is full holds a connect in the kernel: the wait ends at `deadline`
// (EAGAIN).
std::variant<int, ConnectFailure> connect_unix(
    const std::string& path, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// Checks that the process at the other end of a connected Unix socket runs as
// `expected_uid`. Gives a sentence when it does not (or cannot be checked),
// so that the caller never sends that process a secret.
std::optional<std::string> check_peer_user(int fd, uid_t expected_uid, std::string_view path);

}  // namespace mcp::pipe
