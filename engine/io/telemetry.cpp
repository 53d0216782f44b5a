/*
 * Serves telemetry frames over WebSocket, on a loopback port that the system picks, to peers whose
 * request carries the random token. start opens the listener and launches two detached threads.
 * The accept thread gives a connection its own handshake thread, which checks the upgrade and
 * appends a Client to the shared ClientList. The frame thread builds one text per tick while
 * clients are connected, queues it for them and passes their messages to the Watcher. A stream
 * belongs to its handshake thread until it is in the list, and to the frame thread afterwards.
 */
#include "engine/io/telemetry.h"

#include <utility>  // before Asio under C++20

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/threads.h"
#include "engine/core/core.h"

namespace engine::telemetry {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using WsStream = websocket::stream<tcp::socket>;

// One accepted WebSocket connection, served by the frame thread.
struct Client {
  Client(WsStream s, std::string k) : ws(std::move(s)), key(std::move(k)) {}

  WsStream ws;
  std::string key;  // peer address, names the client in the Watcher
  beast::flat_buffer in;
  std::vector<std::string> inbox;  // text messages read, in order
  std::deque<std::shared_ptr<const std::string>> queue;  // frames not yet written
  int reads_left = 0;  // messages this client may still have read this tick
  std::int64_t bytes_left = 0;  // and their bytes
  bool reading = false;
  bool writing = false;
  bool failed = false;
  // Set once the client has left the list. A read or write still pending then keeps the Client
  // alive through its callback, which sees this flag and returns.
  bool dropped = false;
};

// Shared by the handshake threads, which append under mu, and the frame thread, which holds mu
// while it serves and removes clients.
struct ClientList {
  // Sockets of accepted connections live on this context; only the frame
  // thread polls it.
  asio::io_context io;
  std::mutex mu;
  std::vector<std::shared_ptr<Client>> clients;
};

namespace {

using TelClock = std::chrono::steady_clock;
constexpr std::chrono::seconds kHandshakeLimit{3};
// About four seconds of frames; a client that falls further behind is dropped.
constexpr std::size_t kMaxQueuedFrames = 256;
// Messages, and their bytes, read from one client per tick. A read whose
// message is already buffered completes at once, so a client that writes
// without pause would otherwise keep the frame thread reading and parsing,
// and hold up every other client's frame; what it sends beyond this waits in
// its socket for later ticks. A watch message is a few hundred bytes: a
// message past the largest is a failed read, which drops the client.
constexpr int kReadsPerTick = 16;
constexpr std::int64_t kReadBytesPerTick = 16 * 1024;
constexpr std::size_t kMaxMessage = 64 * 1024;

void log_rejected(std::string_view reason) {
  std::fputs(fmt::format("[telemetry] rejected connection: {}\n", reason).c_str(), stderr);
}

// Parses everything received so far from the start, so the caller passes the whole request again
// after each read. The upgrade is tested before the token: a plain request is NotUpgrade even when
// its token is right. `out` may be null and is filled only on Accept.
Verdict parse_upgrade(std::string_view bytes, std::string_view token, http::request<http::empty_body>* out) {
  http::request_parser<http::empty_body> parser;
  beast::error_code ec;
  parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec == http::error::need_more) return Verdict::Incomplete;
  if (ec) return Verdict::NotUpgrade;
  if (!parser.is_header_done()) return Verdict::Incomplete;
  const auto& req = parser.get();
  if (!websocket::is_upgrade(req)) return Verdict::NotUpgrade;
  const auto target = req.target();
  if (!token_matches(std::string_view(target.data(), target.size()), token)) return Verdict::WrongToken;
  if (out) *out = parser.release();
  return Verdict::Accept;
}

// Writes all of `bytes` before the deadline; false otherwise.
bool send_by(int fd, std::string_view bytes, TelClock::time_point deadline) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE, which would by default
    // end the process. MSG_DONTWAIT leaves the waiting to poll below, where the deadline bounds
    // it.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TelClock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(left));
  }
  return true;
}

// Reads the upgrade request within the limit. The reason for a failure never
// quotes the request: its target carries the token.
void handshake(int fd, const std::string& token, const std::shared_ptr<ClientList>& clients) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The same three seconds as kHandshakeLimit, written out again, so change both together.
  const timeval limit{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const auto deadline = TelClock::now() + kHandshakeLimit;
  auto reject = [&](std::string_view reason) {
    log_rejected(reason);
    ::close(fd);
  };

  std::string bytes;
  http::request<http::empty_body> req;
  Verdict verdict = Verdict::Incomplete;
  char buf[4096];
  while (verdict == Verdict::Incomplete) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TelClock::now()).count();
    if (left <= 0) return reject("timed out");
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) return reject("connection failed");
    // A timeout or an interrupted poll goes back to the deadline test, which decides whether to
    // give up.
    if (ready <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return reject("peer closed the connection");
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return reject("peer closed the connection");
    }
    bytes.append(buf, static_cast<std::size_t>(n));
    verdict = parse_upgrade(bytes, token, &req);
  }
  if (verdict == Verdict::NotUpgrade) return reject("not a WebSocket upgrade");
  if (verdict == Verdict::WrongToken) {
    // This peer spoke proper WebSocket, so it gets an answer before the close; the other
    // rejections just close.
    send_by(fd, kUnauthorized, deadline);
    return reject("wrong token");
  }

  beast::error_code ec;
  tcp::socket sock(clients->io);
  // Once this succeeds the socket owns fd and closes it when destroyed, so the later failures must
  // not go through reject, which would close it a second time.
  sock.assign(tcp::v4(), fd, ec);
  if (ec) return reject("connection failed");
  std::string key;
  if (const auto peer = sock.remote_endpoint(ec); !ec) key = fmt::format("{}:{}", peer.address().to_string(), peer.port());
  WsStream ws(std::move(sock));
  // The answer is a few hundred bytes into an empty send buffer, so this
  // write does not wait on the peer.
  ws.accept(req, ec);
  if (ec) {
    log_rejected(ec == websocket::condition::handshake_failed ? "not a WebSocket upgrade" : "peer closed the connection");
    return;  // the stream closes the socket
  }
  ws.next_layer().non_blocking(true, ec);
  if (ec) return;
  ws.text(true);
  ws.read_message_max(kMaxMessage);
  auto client = std::make_shared<Client>(std::move(ws), std::move(key));
  std::lock_guard lock(clients->mu);
  clients->clients.push_back(std::move(client));
}

// Starts a read; none may be pending, since a stream takes one at a time. The callback runs inside
// the frame thread's poll and chains the next read while this tick's allowance lasts.
void read_next(const std::shared_ptr<Client>& c) {
  c->reading = true;
  c->ws.async_read(c->in, [c](beast::error_code ec, std::size_t) {
    c->reading = false;
    if (c->dropped) return;
    if (ec) {
      c->failed = true;
      return;
    }
    if (c->ws.got_text()) c->inbox.push_back(beast::buffers_to_string(c->in.data()));
    c->bytes_left -= static_cast<std::int64_t>(c->in.size());
    c->in.consume(c->in.size());
    // The allowance is checked after a message, so the last one may overshoot it: with 16384
    // bytes, two messages of 10000 are both read, leaving -3616, and reading stops.
    if (--c->reads_left > 0 && c->bytes_left > 0) read_next(c);
  });
}

void write_next(const std::shared_ptr<Client>& c) {
  if (c->writing || c->failed || c->queue.empty()) return;
  c->writing = true;
  // The write refers to this text without copying it, so the frame stays at the front of the queue
  // until the write has finished.
  const auto& text = *c->queue.front();
  c->ws.async_write(asio::buffer(text.data(), text.size()), [c](beast::error_code ec, std::size_t) {
    c->writing = false;
    if (c->dropped) return;
    if (ec) {
      c->failed = true;
      return;
    }
    c->queue.pop_front();
    write_next(c);
  });
}

// Hands the clients' messages to the Watcher, sends the frame and drops the
// clients that failed. The client list is locked.
void serve_clients(ClientList& list, meters::Watcher& watcher, const std::shared_ptr<const std::string>& frame) {
  list.io.poll();  // finished reads and writes
  for (auto& c : list.clients) {
    if (!c->reading && !c->failed) {
      c->reads_left = kReadsPerTick;
      c->bytes_left = kReadBytesPerTick;
      read_next(c);
    }
    // Messages read before a failure still reach the Watcher, ahead of the drop_client call below.
    for (const std::string& msg : c->inbox) watcher.on_message(c->key, msg);
    c->inbox.clear();
    if (c->failed) continue;
    if (c->queue.size() >= kMaxQueuedFrames) {
      c->failed = true;
      continue;
    }
    c->queue.push_back(frame);
    write_next(c);
  }
  // Picks up what completed at once, so a failure seen here drops the client in this tick.
  // Messages read here wait in the inbox for the next one.
  list.io.poll();
  std::erase_if(list.clients, [&](const std::shared_ptr<Client>& c) {
    if (!c->failed) return false;
    watcher.drop_client(c->key);
    c->dropped = true;
    beast::error_code ignored;
    c->ws.next_layer().close(ignored);
    return true;
  });
}

}  // namespace

// getrandom may return fewer bytes than asked or be interrupted, so it is called until the span is
// full. On an error errno is left set, and start puts it in its message.
bool system_random(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// Two lowercase hex digits per byte, high half first: 0x3f gives "3f", and 16 bytes give 32
// characters.
std::string token_text(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Looks through the query for a piece named exactly "token": in "/x?a=1&token=3f" it skips "a=1"
// and compares "3f". Values are compared as written, without percent-decoding, which hex digits do
// not need. A wrong token piece does not end the search.
bool token_matches(std::string_view target, std::string_view token) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return false;
  std::string_view query = target.substr(q + 1);
  for (;;) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const auto eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == "token") {
      const std::string_view value = piece.substr(eq + 1);
      if (value.size() == token.size()) {
        // Differences are gathered over the full length instead of stopping at the first, so the
        // time taken does not tell how many leading characters were right.
        unsigned diff = 0;
        for (std::size_t i = 0; i < value.size(); ++i) diff |= static_cast<unsigned char>(value[i] ^ token[i]);
        if (diff == 0) return true;
      }
    }
    if (amp == std::string_view::npos) return false;
    query.remove_prefix(amp + 1);
  }
}

Verdict check_request(std::string_view bytes, std::string_view token) { return parse_upgrade(bytes, token, nullptr); }

// Handles one result of accept. A failure pauses first, because an error that persists, such as
// running out of descriptors, would otherwise spin the loop. The handshake gets its own thread so
// that a slow peer does not hold up the next connection.
void accept_pass(const AcceptFn& accept, const PauseFn& pause, const std::string& token,
                 const std::shared_ptr<ClientList>& clients) {
  const int fd = accept();
  if (fd < 0) {
    pause(kAcceptPause);
    return;
  }
  if (!threads::spawn_detached("telemetry-handshake", [fd, token, clients] { handshake(fd, token, clients); })) {
    ::close(fd);
  }
}

[[noreturn]] void frame_loop(std::shared_ptr<core::Shared> shared, std::shared_ptr<compile::SharedNames> names,
                             rt::Consumer<float> scope, std::shared_ptr<ClientList> clients) {
  const auto started = TelClock::now();
  Frames frames(std::move(shared), std::move(names), std::move(scope));
  Cadence cadence{TelClock::now()};
  // Without this guard, a poll that finds no work would stop the context, and later polls would
  // return at once without running anything.
  auto keep_polling = asio::make_work_guard(clients->io);
  for (;;) {
    if (const auto until = cadence.next(TelClock::now())) std::this_thread::sleep_until(*until);
    frames.begin_tick();
    std::lock_guard lock(clients->mu);
    // With nobody connected no frame is built and end_tick is not called, though begin_tick has
    // run. The lock is released before the next sleep, which lets handshake threads add clients.
    if (clients->clients.empty()) continue;
    const auto since = TelClock::now() - started;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - whole);
    // 2.5 seconds is 2 whole seconds and 500000000 nanoseconds, which gives 2500 ms.
    const double clock_ms = (static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
    const auto text = std::make_shared<const std::string>(frames.build(clock_ms));
    serve_clients(*clients, frames.watcher(), text);
    frames.end_tick();
  }
}

dsp::Result<Endpoint> start(std::shared_ptr<core::Shared> shared, std::shared_ptr<compile::SharedNames> names,
                            rt::Consumer<float> scope, const RandomFn& random) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  // Port 0 lets the system choose a free port, which getsockname reads back once the socket is
  // bound.
  if (const int rc = ::getaddrinfo("127.0.0.1", "0", &hints, &found); rc != 0) {
    return dsp::Error{fmt::format("could not resolve 127.0.0.1:0 ({})", ::gai_strerror(rc))};
  }
  if (!found) return dsp::Error{"127.0.0.1:0 resolves to no address"};
  int listener = -1;
  int bind_errno = 0;
  for (addrinfo* a = found; a && listener < 0; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      bind_errno = errno;
      continue;
    }
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) {
      listener = fd;
    } else {
      bind_errno = errno;
      ::close(fd);
    }
  }
  ::freeaddrinfo(found);
  if (listener < 0) return dsp::Error{fmt::format("could not listen on 127.0.0.1 ({})", std::strerror(bind_errno))};

  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    const int e = errno;
    ::close(listener);
    return dsp::Error{fmt::format("could not read the listening port ({})", std::strerror(e))};
  }
  const std::uint16_t port = ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(local).sin6_port
                                                               : reinterpret_cast<sockaddr_in&>(local).sin_port);

  std::array<std::uint8_t, 16> bytes{};
  // Cleared so that a random source that fails without setting errno is not reported with a stale
  // error. It is copied below before close can change it.
  errno = 0;
  if (!random(bytes)) {
    const int e = errno;
    ::close(listener);
    if (e == 0) return dsp::Error{"the system's random source failed"};
    return dsp::Error{fmt::format("the system's random source failed ({})", std::strerror(e))};
  }
  Endpoint endpoint{port, token_text(bytes)};
  auto clients = std::make_shared<ClientList>();

  std::string error;
  // The thread that runs this loops for good and uses the listener throughout, so start closes the
  // listener itself only if the thread could not be started.
  auto accept_body = [listener, token = endpoint.token, clients] {
    const AcceptFn accept = [listener] {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      return fd >= 0 ? fd : -errno;
    };
    const PauseFn pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    for (;;) accept_pass(accept, pause, token, clients);
  };
  if (!threads::spawn_detached("telemetry-accept", accept_body, &error)) {
    ::close(listener);
    return dsp::Error{fmt::format("could not start the telemetry-accept thread ({})", error)};
  }
  auto frame_state = std::make_shared<rt::Consumer<float>>(std::move(scope));
  // Mutable because the body moves its captures into frame_loop, so it can run only once.
  auto frames_body = [shared = std::move(shared), names = std::move(names), frame_state, clients]() mutable {
    frame_loop(std::move(shared), std::move(names), std::move(*frame_state), std::move(clients));
  };
  if (!threads::spawn_detached("telemetry-frames", std::move(frames_body), &error)) {
    return dsp::Error{fmt::format("could not start the telemetry-frames thread ({})", error)};
  }
  return endpoint;
}

}  // namespace engine::telemetry
