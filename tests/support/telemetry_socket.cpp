/*
 * Speaks the client side of WebSocket over a loopback TCP socket, as far as text messages need it.
 * The constructor connects, sends the upgrade request and sets ok_ once a full 101 head has come;
 * an early return leaves ok_ false, and the destructor closes whatever descriptor was opened.
 * After that, send_text writes one frame per call, while read_text cuts frames out of buf_, which
 * carries leftover bytes from one call to the next.
 */
#include "support/telemetry_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "support/time_scale.h"

namespace testsupport {

std::string telemetry_upgrade_request(const std::string& target) {
  return "GET " + target +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

TelemetrySocket::TelemetrySocket(std::uint16_t port, const std::string& token, Ms wait) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us.
  timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string req = telemetry_upgrade_request("/?token=" + token);
  if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return;
  std::string head;
  char c;
  const Deadline until(5s);
  while (!head.ends_with("\r\n\r\n") && !until.passed()) {
    // A receive that times out fails with EAGAIN or EWOULDBLOCK and is tried again until the
    // deadline; a closed connection or another error gives up at once.
    const ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n == 1) head += c;
    else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
  }
  ok_ = head.ends_with("\r\n\r\n") && head.starts_with("HTTP/1.1 101 ");
}

bool TelemetrySocket::send_text(std::string_view text) {
  std::string f(1, static_cast<char>(0x81));
  const std::size_t n = text.size();
  if (n < 126) {
    f += static_cast<char>(0x80 | n);
  } else if (n < 65536) {
    // Lengths from 126 to 65535 take two more bytes, high byte first: 300 goes out as 0x01, 0x2c.
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xff);
  } else {
    f += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xff);
  }
  const unsigned char key[4] = {0x12, 0x34, 0x56, 0x78};
  f.append(reinterpret_cast<const char*>(key), 4);
  for (std::size_t i = 0; i < n; ++i) f += static_cast<char>(text[i] ^ key[i % 4]);
  return ::send(fd_, f.data(), f.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(f.size());
}

std::optional<std::string> TelemetrySocket::read_text() {
  for (;;) {
    while (buf_.size() >= 2) {
      const auto b = reinterpret_cast<const unsigned char*>(buf_.data());
      std::size_t len = b[1] & 0x7f, at = 2;
      if (len == 126) {
        if (buf_.size() < 4) break;
        len = static_cast<std::size_t>(b[2]) << 8 | b[3];
        at = 4;
      } else if (len == 127) {
        if (buf_.size() < 10) break;
        len = 0;
        for (int i = 2; i < 10; ++i) len = len << 8 | b[i];
        at = 10;
      }
      // An incomplete frame stays in buf_ until a later receive adds the rest.
      if (buf_.size() < at + len) break;
      const int opcode = b[0] & 0x0f;
      std::string payload = buf_.substr(at, len);
      buf_.erase(0, at + len);
      // Frames with any other opcode, such as pings, are dropped unanswered.
      if (opcode == 1) return payload;
    }
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // Timeout, close and error all end here alike; buf_ keeps any partial frame for the next call.
    if (n <= 0) return std::nullopt;
    buf_.append(chunk, static_cast<std::size_t>(n));
  }
}

TelemetrySocket::~TelemetrySocket() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace testsupport
