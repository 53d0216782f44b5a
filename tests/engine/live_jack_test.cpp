// Real audio input under a private JACK server on the dummy driver: the
// engine lists and opens the server's capture side, meters it, loses it
// with the server, and records takes that sox reads back.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/jack_server.h"
#include "support/proc.h"

namespace live_jack_test {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::JackServer;
using testsupport::Proc;

json ask(Proc& p, json req) {
  auto r = p.request(std::move(req), 15000ms);
  return r ? *r : json("no reply");
}

// A minimal WebSocket reader of the telemetry stream: the upgrade, then the
// server's unmasked text frames.
class FrameReader {
 public:
  FrameReader(std::uint16_t port, const std::string& token) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string req = "GET /?token=" + token +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return;
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) head += c;
    ok_ = head.starts_with("HTTP/1.1 101");
  }
  ~FrameReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

  // The next text frame as JSON, or nothing.
  std::optional<json> next() {
    for (;;) {
      std::uint8_t h[2];
      if (!read(h, 2)) return std::nullopt;
      std::uint64_t len = h[1] & 0x7f;
      if (len >= 126) {
        std::uint8_t b[8];
        const std::size_t n = len == 126 ? 2 : 8;
        if (!read(b, n)) return std::nullopt;
        len = 0;
        for (std::size_t i = 0; i < n; ++i) len = len << 8 | b[i];
      }
      std::string payload(len, '\0');
      if (!read(payload.data(), len)) return std::nullopt;
      if ((h[0] & 0x0f) == 1) return json::parse(payload, nullptr, false);
    }
  }

 private:
  bool read(void* p, std::size_t n) {
    auto* at = static_cast<char*>(p);
    while (n > 0) {
      const ssize_t got = ::recv(fd_, at, n, 0);
      if (got <= 0) return false;
      at += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  int fd_ = -1;
  bool ok_ = false;
};

// The next event of that name whose test holds, within the limit.
template <class F>
std::optional<json> event_where(Proc& p, const std::string& name, F test, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto e = p.read_event(name, std::chrono::duration_cast<std::chrono::milliseconds>(
                                    until - std::chrono::steady_clock::now()));
    if (!e) return std::nullopt;
    if (test(*e)) return e;
  }
  return std::nullopt;
}

}  // namespace live_jack_test

TEST(LiveJack, ListsOpensAndLosesTheServersInput) {
  using namespace live_jack_test;
  if (!JackServer::available()) GTEST_SKIP() << "jackd is not installed";
  JackServer server({.capture = 8});
  ASSERT_TRUE(server.running());
  Proc p(testsupport::bin_path("zelvo-studio-engine"), {"--no-audio"}, server.proc_options());

  EXPECT_EQ(ask(p, {{"id", 1}, {"cmd", "listInputDevices"}}),
            json::parse(R"({"id":1,"ok":true,"data":[{"backend":"wasapi","channels":8,"id":"jack:system",
                            "isDefault":true,"name":"system","sampleRates":[48000]}]})"));
  // Elements that are not whole numbers 0..63 are skipped; two are kept.
  json r = ask(p, {{"id", 2}, {"cmd", "setAudioInput"}, {"deviceId", nullptr}, {"channels", {5, "x", 70, 1, 2}},
                   {"meter", true}});
  ASSERT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["data"]["open"], true) << r;
  EXPECT_EQ(r["data"]["deviceId"], "jack:system");
  EXPECT_EQ(r["data"]["channels"], json({5, 1}));
  EXPECT_EQ(r["data"]["deviceChannels"], 8);
  EXPECT_EQ(r["data"]["sampleRate"], 48000);
  EXPECT_TRUE(p.wait_stderr("[info] Audio input: system (48000 Hz, channels 6+2)\n"));
  // The same request again keeps the stream; by name it opens the same device.
  EXPECT_EQ(ask(p, {{"id", 3}, {"cmd", "setAudioInput"}, {"meter", true}})["data"]["channels"], json({5, 1}));
  r = ask(p, {{"id", 4}, {"cmd", "setAudioInput"}, {"deviceId", "system"}, {"channels", {3}}});
  EXPECT_EQ(r["data"]["channels"], json({3})) << r;
  EXPECT_TRUE(p.wait_stderr("[info] Audio input: system (48000 Hz, channel 4)\n"));

  server.kill(SIGKILL);
  auto lost = event_where(
      p, "inputStatus", [](const json&) { return true; }, 10000ms);
  ASSERT_TRUE(lost) << p.stderr_text();
  EXPECT_EQ((*lost)["status"]["open"], false);
  EXPECT_TRUE((*lost)["status"].value("message", "").starts_with("Audio input lost: ")) << *lost;
  EXPECT_TRUE(p.wait_stderr("[warn] Audio input lost: "));
  EXPECT_EQ(ask(p, {{"id", 5}, {"cmd", "recordStatus"}})["data"]["input"]["open"], false);
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(10000ms), 0);
}
