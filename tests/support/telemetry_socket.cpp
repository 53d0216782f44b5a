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
  timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string req = telemetry_upgrade_request("/?token=" + token);
  if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return;
  std::string head;
  char c;
  const Deadline until(5s);
  while (!head.ends_with("\r\n\r\n") && !until.passed()) {
    const ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n == 1) head += c;
    else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
  }
  ok_ = head.ends_with("\r\n\r\n") && head.starts_with("HTTP/1.1 101 ");
}

TelemetrySocket::~TelemetrySocket() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace testsupport
