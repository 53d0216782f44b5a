/*
 * Listens on a Unix socket and plays the application's end of a line-based JSON conversation.
 * accept_loop() gives each connection a thread, on which serve() cuts the byte stream into lines,
 * takes the first as the hello and passes later ones to handle() to be recorded and answered. mu_
 * guards the recorded lines, the counters and the lists of connections and threads, and cv_ wakes
 * whoever waits for them to change. Each connection has its own lock for writing; where both are
 * held, mu_ is taken first.
 */
#include "mcp-shim/fake_app.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace mcpfake {

using json = nlohmann::json;

struct FakeApp::Conn {
  int fd;
  std::mutex mu;
  bool closed = false;
  // Answers to send when the call's cancellation comes, by id text. Only
  // the connection's own thread touches it.
  std::map<std::string, std::string> answer_on_cancel;

  bool write(const std::string& bytes) {
    // Held for the whole text, so a delayed answer from another thread cannot land in the middle
    // of a line.
    std::lock_guard lk(mu);
    if (closed) return false;
    std::string_view rest = bytes;
    while (!rest.empty()) {
      // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would
      // end the process. A send may be partial: if 4 of 10 bytes go out, the loop sends the other
      // 6.
      ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // The shutdown makes a recv() blocked in serve() return, so that thread leaves its loop and
  // closes the descriptor itself. Later writes see the flag and return false.
  void drop() {
    std::lock_guard lk(mu);
    closed = true;
    ::shutdown(fd, SHUT_RDWR);
  }
  bool is_closed() {
    std::lock_guard lk(mu);
    return closed;
  }
  // Bytes received and not yet read.
  int unread() {
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
  }
};

FakeApp::FakeApp(Options opts) : opts_(std::move(opts)) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // One byte must stay free for the ending zero, which the zeroed addr supplies: if sun_path holds
  // 108 bytes, the longest path accepted is 107.
  if (opts_.socket_path.size() >= sizeof addr.sun_path) throw std::runtime_error("fake app: socket path too long");
  std::memcpy(addr.sun_path, opts_.socket_path.data(), opts_.socket_path.size());
  ::unlink(opts_.socket_path.c_str());
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error(std::string("fake app: cannot listen: ") + std::strerror(errno));
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("fake app: pipe failed");
  accept_thread_ = std::thread([this] { accept_loop(); });
}

FakeApp::~FakeApp() {
  // The accept thread has to end first: a connection accepted after close_connections() would not
  // be dropped, and joining its thread could hang.
  stop_listening();
  stopping_ = true;
  cv_.notify_all();
  close_connections();
  // Joined outside the lock: a connection may still start a "slow" answer.
  for (;;) {
    // While one round joins connection threads, these may add delayed answers to threads_. The
    // next round joins those, and since they start no threads, the loop ends.
    std::vector<std::thread> threads;
    {
      std::lock_guard lk(mu_);
      threads.swap(threads_);
    }
    if (threads.empty()) break;
    for (auto& t : threads) t.join();
  }
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void FakeApp::stop_listening() {
  // The two conditions allow a second call, as when a test has stopped listening before the
  // destructor runs. Joining before closing keeps accept_loop() from polling a closed descriptor.
  if (accept_thread_.joinable()) {
    (void)!::write(wake_[1], "x", 1);
    accept_thread_.join();
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    ::unlink(opts_.socket_path.c_str());
  }
}

void FakeApp::close_connections() {
  std::lock_guard lk(mu_);
  for (auto& c : conns_) c->drop();
}

bool FakeApp::send(const std::string& line) {
  // Holding a shared copy lets the write run without mu_, so a slow peer does not hold up
  // recording.
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lk(mu_);
    if (conns_.empty()) return false;
    c = conns_.back();
  }
  return c->write(line + "\n");
}

void FakeApp::set_handshake(Handshake h) {
  std::lock_guard lk(mu_);
  opts_.handshake = h;
}

void FakeApp::set_token(const std::string& token) {
  std::lock_guard lk(mu_);
  opts_.token = token;
}

std::vector<std::string> FakeApp::hellos() {
  std::lock_guard lk(mu_);
  return hellos_;
}
std::vector<std::string> FakeApp::hello_errors() {
  std::lock_guard lk(mu_);
  return hello_errors_;
}
std::vector<std::string> FakeApp::received() {
  std::lock_guard lk(mu_);
  return received_;
}
// Counts connections ever accepted, since conns_ is never shortened.
int FakeApp::connections() {
  std::lock_guard lk(mu_);
  return static_cast<int>(conns_.size());
}
int FakeApp::open_connections() {
  std::lock_guard lk(mu_);
  int n = 0;
  for (auto& c : conns_) {
    std::lock_guard ck(c->mu);
    n += c->closed ? 0 : 1;
  }
  return n;
}
int FakeApp::welcomed() {
  std::lock_guard lk(mu_);
  return welcomed_;
}

std::optional<std::string> FakeApp::wait_line(const std::string& needle, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  std::optional<std::string> found;
  // The scan starts at the oldest line, so one that arrived before the call counts at once. On
  // timeout the result stays empty.
  cv_.wait_for(lk, timeout, [&] {
    for (auto& l : received_)
      if (l.find(needle) != std::string::npos) {
        found = l;
        return true;
      }
    return false;
  });
  return found;
}

bool FakeApp::wait_welcomed(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return welcomed_ >= n; });
}

void FakeApp::record(std::vector<std::string>& into, const std::string& line) {
  {
    std::lock_guard lk(mu_);
    into.push_back(line);
  }
  cv_.notify_all();
}

void FakeApp::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the listener, so a stop wins over a client still waiting to be accepted.
    if (fds[1].revents) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto c = std::make_shared<Conn>();
    c->fd = fd;
    std::lock_guard lk(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    conns_.push_back(c);
    threads_.emplace_back([this, c] { serve(c); });
  }
}

namespace {

// The hello must be the compact, key-sorted object with exactly these members.
std::string check_hello(const std::string& line, const std::string& client) {
  json v = json::parse(line, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return "hello is not a JSON object";
  // A json object keeps its keys sorted and dump() adds no spaces, so comparing the texts catches
  // extra spaces, another key order and repeated keys alike.
  if (v.dump() != line) return "hello is not compact with sorted keys";
  if (v.size() != 5) return "hello has other members than client, shimVersion, token, v, zelvo";
  if (v.value("zelvo", "") != "hello") return "hello lacks \"zelvo\":\"hello\"";
  // Reading a missing key with [] adds a null, which fails the type test, so a misnamed member
  // ends in a message.
  if (!v["v"].is_number_integer() || v["v"] != 1) return "hello lacks \"v\":1";
  if (v.value("shimVersion", "") != "0.1.0") return "hello lacks \"shimVersion\":\"0.1.0\"";
  if (!v["client"].is_string() || !v["token"].is_string()) return "hello lacks a string client or token";
  if (!client.empty() && v["client"] != client) return "hello names another client";
  return "";
}

json result_for(const json& id, json result) { return {{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}}; }

}  // namespace

void FakeApp::serve(std::shared_ptr<Conn> c) {
  std::string buf;
  char chunk[65536];
  bool handshaken = false;
  for (;;) {
    size_t nl;
    // One recv() may bring several lines or part of one: from "a\nb", "a" is handled now and "b"
    // waits for its line feed.
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      if (handshaken) {
        handle(c, line);
        continue;
      }
      handshaken = true;
      // A copy taken at each hello lets set_token() and set_handshake() apply to the next
      // connection, and keeps the callbacks and the delay below outside the lock.
      Options o;
      {
        std::lock_guard lk(mu_);
        o = opts_;
      }
      record(hellos_, line);
      if (o.on_record) o.on_record("hello " + line);
      std::string fault = check_hello(line, o.client);
      if (!fault.empty()) {
        record(hello_errors_, fault);
        c->write(json{{"message", "fake app: " + fault}, {"zelvo", "error"}}.dump() + "\n");
        c->drop();
        continue;
      }
      json hello = json::parse(line);
      switch (o.handshake) {
        case Handshake::welcome:
          if (hello["token"] != o.token) {
            if (o.on_bad_token) o.on_bad_token();
            c->write(R"({"code":"bad_token","message":"wrong token","zelvo":"error"})"
                     "\n");
            c->drop();
          } else {
            if (o.welcome_delay.count() > 0) std::this_thread::sleep_for(o.welcome_delay);
            {
              std::lock_guard lk(mu_);
              // Counted before the welcome is written, so a client that has read it is already
              // included in welcomed().
              ++welcomed_;
            }
            cv_.notify_all();
            c->write(std::string(R"({"zelvo":"welcome"})") + "\n" + o.after_welcome);
          }
          break;
        case Handshake::refuse:
          c->write(json{{"code", "busy"}, {"message", o.refuse_message}, {"zelvo", "error"}}.dump() + "\n");
          c->drop();
          break;
        case Handshake::refuse_plain:
          c->write(R"({"zelvo":"nope"})"
                   "\n");
          c->drop();
          break;
        case Handshake::silent:
          break;
        case Handshake::close:
          c->drop();
          break;
        case Handshake::raw:
          c->write(o.raw_reply);
          break;
      }
    }
    ssize_t n = ::recv(c->fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
  }
  {
    // Marked under the write lock before the close, so a delayed answer still pending fails in
    // write() instead of using a closed descriptor.
    std::lock_guard lk(c->mu);
    c->closed = true;
  }
  ::close(c->fd);
}

void FakeApp::handle(const std::shared_ptr<Conn>& c, const std::string& line) {
  // Recorded before parsing and answering: malformed lines are kept too, and once an answer
  // arrives, its request is already in received().
  record(received_, line);
  if (opts_.on_record) opts_.on_record(line);
  json m = json::parse(line, nullptr, false);
  if (!m.is_discarded() && m.is_object() && m.value("method", json()) == "notifications/cancelled" &&
      !c->answer_on_cancel.empty()) {
    const json* params = m.contains("params") && m["params"].is_object() ? &m["params"] : nullptr;
    if (params && params->contains("requestId")) {
      // dump() keeps types apart: the number 7 and the string "7", quotes included, are different
      // keys, so cancelling one does not answer the other.
      auto it = c->answer_on_cancel.find((*params)["requestId"].dump());
      if (it != c->answer_on_cancel.end()) {
        c->write(it->second);
        // Erased so that a repeated cancellation is not answered again. The delayed thread does
        // not look here and still sends its own answer when its time is up.
        c->answer_on_cancel.erase(it);
      }
    }
    return;
  }
  // Notifications have no id and responses no method; neither gets an answer.
  if (m.is_discarded() || !m.is_object() || !m.contains("id") || !m.contains("method") || !m["method"].is_string())
    return;
  const json& id = m["id"];
  std::string method = m["method"];
  json params = m.value("params", json::object());
  if (method == "initialize") {
    c->write(result_for(id, {{"capabilities", {{"tools", {{"listChanged", true}}}}},
                             {"protocolVersion", params.value("protocolVersion", "2025-06-18")},
                             {"serverInfo", {{"name", "fake-app"}, {"version", "1.0.0"}}}})
                 .dump() +
             "\n");
  } else if (method == "tools/list") {
    json tool = {{"description", "Echoes its text"},
                 {"inputSchema", {{"properties", {{"text", {{"type", "string"}}}}}, {"type", "object"}}},
                 {"name", "echo"}};
    c->write(result_for(id, {{"tools", json::array({tool})}}).dump() + "\n");
  } else if (method == "ping") {
    c->write(result_for(id, json::object()).dump() + "\n");
  } else if (method == "subscriptions/listen") {
    json note = {{"jsonrpc", "2.0"},
                 {"method", "notifications/subscriptions/acknowledged"},
                 {"params", {{"_meta", {{"io.modelcontextprotocol/subscriptionId", id}}}, {"notifications", json::object()}}}};
    c->write(note.dump() + "\n");
  } else if (method == "tools/call") {
    std::string name = params.value("name", "");
    json args = params.value("arguments", json::object());
    auto answer = [id, args] {
      std::string text = args.contains("text") && args["text"].is_string() ? args["text"].get<std::string>() : "echo";
      json item = {{"text", text}, {"type", "text"}};
      return result_for(id, {{"content", json::array({item})}, {"isError", false}}).dump() + "\n";
    };
    if (name == "close") {
      c->drop();
    } else if (name == "answer_then_close") {
      // This is the only thread that reads the connection, so while it waits here, incoming bytes
      // pile up in the kernel, where unread() counts them.
      int unread = args.value("unread", 0);
      while (c->unread() < unread && !c->is_closed() && !stopping_) std::this_thread::sleep_for(1ms);
      c->write(answer());
      c->drop();
    } else if (name == "slow") {
      int ms = args.value("ms", 100);
      if (args.value("answer_on_cancel", false)) c->answer_on_cancel[id.dump()] = answer();
      std::lock_guard lk(mu_);
      // Waiting on cv_ instead of sleeping lets the destructor cut the delay short, in which case
      // no answer is sent. Wake-ups from record() only recheck stopping_. The captured pointer
      // keeps the connection object alive after serve() has ended.
      threads_.emplace_back([this, c, ms, text = answer()] {
        std::unique_lock wait(mu_);
        if (cv_.wait_for(wait, std::chrono::milliseconds(ms), [this] { return stopping_.load(); })) return;
        // Released first because the write may block while other threads need mu_.
        wait.unlock();
        c->write(text);
      });
    } else {
      c->write(answer());
    }
  } else {
    json err = {{"error", {{"code", -32601}, {"message", "Method not found"}}}, {"id", id}, {"jsonrpc", "2.0"}};
    c->write(err.dump() + "\n");
  }
}

}  // namespace mcpfake
