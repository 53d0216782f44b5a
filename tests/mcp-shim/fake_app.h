#pragma once
// A stand-in for the desktop application's side of the relay socket. It
// checks every hello line, answers the handshake the way a scenario asks,
// and then plays a small MCP server: "initialize", "tools/list", "ping",
// "subscriptions/listen", and "tools/call" with the tools "echo" (answers
// with its "text"), "slow" (answers after "ms"; with "answer_on_cancel" also
// as soon as the client's cancellation of it arrives, as an application that
// ignores cancels does), "close" (drops the connection without answering)
// and "answer_then_close" (stops reading the connection until at least
// "unread" bytes wait on it, as when the relay is stuck in a write, then
// answers with its "text" and drops the connection). Used in-process by the
// tests and, through fake_app_main.cpp, as the program that the relay
// launches.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace mcpfake {

using namespace std::chrono_literals;

enum class Handshake {
  welcome,       // welcome when the token matches, else a "bad_token" refusal
  refuse,        // refusal carrying `refuse_message`
  refuse_plain,  // an object without "message"
  silent,        // never answers
  close,         // closes without answering
  raw,           // writes `raw_reply` as is (no line feed added)
};

struct Options {
  std::string socket_path;
  std::string token;
  std::string client;  // expected client label; empty accepts any
  Handshake handshake = Handshake::welcome;
  std::string refuse_message = "Zelvo Studio is busy";
  std::string raw_reply;
  // Sent in the same write as the welcome line.
  std::string after_welcome;
  // How long a welcome takes, as an application busy for a moment.
  std::chrono::milliseconds welcome_delay{0};
  // Called on a token mismatch before the refusal goes out.
  std::function<void()> on_bad_token;
  // Called with each line it records (hello lines too, prefixed "hello ").
  std::function<void(const std::string&)> on_record;
};

class FakeApp {
 public:
  explicit FakeApp(Options opts);
  ~FakeApp();
  FakeApp(const FakeApp&) = delete;
  FakeApp& operator=(const FakeApp&) = delete;

  // Stops accepting and removes the socket file: the application has quit.
  void stop_listening();
  // Drops every open connection.
  void close_connections();
  // Writes a line (plus a line feed) to the newest connection.
  bool send(const std::string& line);

  void set_handshake(Handshake h);
  void set_token(const std::string& token);

  std::vector<std::string> hellos();
  std::vector<std::string> hello_errors();
  // Lines received after a welcome, over all connections, in order.
  std::vector<std::string> received();
  int connections();
  int open_connections();
  int welcomed();

  // Waits until some received line contains `needle`; gives that line.
  std::optional<std::string> wait_line(const std::string& needle, std::chrono::milliseconds timeout = 10s);
  bool wait_welcomed(int n, std::chrono::milliseconds timeout = 10s);

 private:
  struct Conn;
  void accept_loop();
  void serve(std::shared_ptr<Conn> c);
  void handle(const std::shared_ptr<Conn>& c, const std::string& line);
  void record(std::vector<std::string>& into, const std::string& line);

  Options opts_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread accept_thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> threads_;
  std::vector<std::string> hellos_, hello_errors_, received_;
  int welcomed_ = 0;
  std::atomic<bool> stopping_{false};
};

}  // namespace mcpfake
