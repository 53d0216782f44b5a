#pragma once
// A test's own connection to the engine's telemetry stream: a WebSocket
// upgrade on 127.0.0.1, at the port and with the token that "hello" gave.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/proc.h"

namespace testsupport {

// The upgrade request for `target` ("/?token=" and the token, or any other
// target a test wants the server to judge).
std::string telemetry_upgrade_request(const std::string& target);

// Connects and upgrades; ok() when the server answered "101". The head is
// read a byte at a time, so the frames that follow it stay in the socket for
// the caller. `wait` bounds every receive on the socket, the caller's too;
// the whole head must come within 5 s (scaled). Closed with the object.
class TelemetrySocket {
 public:
  TelemetrySocket(std::uint16_t port, const std::string& token, Ms wait);
  ~TelemetrySocket();
  TelemetrySocket(const TelemetrySocket&) = delete;
  TelemetrySocket& operator=(const TelemetrySocket&) = delete;

  bool ok() const { return ok_; }
  int fd() const { return fd_; }

  // Sends one text message, masked as a client's must be.
  bool send_text(std::string_view text);
  // The next text message the server sent, or nothing when none comes
  // within the receive wait.
  std::optional<std::string> read_text();

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string buf_;
};

}  // namespace testsupport
