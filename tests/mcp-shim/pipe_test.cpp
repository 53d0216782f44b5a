// The socket wrapper: reads, writes, their failure texts, connecting, and
// the check of who listens on the other end.

#include "mcp-shim/pipe.h"

#include <cstring>
#include <thread>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/proc.h"

namespace pipe_test {

using mcp::pipe::Pipe;

struct Pair {
  Pair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a = fds[0];
    b = fds[1];
  }
  ~Pair() {
    if (b >= 0) close(b);
  }
  int a, b;
};

TEST(RelayPipe, ReadsWritesAndTheirFailures) {
  Pair s;
  Pipe p(s.a);
  char buf[16];

  EXPECT_EQ(p.read(buf, 0).error(), "cannot set a 0 duration timeout");
  EXPECT_EQ(p.read(buf, 50).error(), "pipe I/O timed out");

  ASSERT_TRUE(p.write_all("hello\n"));
  char got[6];
  ASSERT_EQ(recv(s.b, got, sizeof got, MSG_WAITALL), 6);
  EXPECT_EQ(std::string(got, 6), "hello\n");

  ASSERT_EQ(send(s.b, "abc", 3, 0), 3);
  auto r = p.read(buf, 1000);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(buf, r.value()), "abc");

  close(s.b);
  s.b = -1;
  EXPECT_EQ(p.read(buf, std::nullopt).error(), "pipe closed");
  auto w = p.write_all("more");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "Broken pipe (os error 32)");
}

TEST(RelayPipe, ShutDownWakesABlockedReader) {
  Pair s;
  Pipe p(s.a);
  std::string seen;
  std::thread reader([&] {
    char buf[16];
    seen = p.read(buf, std::nullopt).error();
  });
  usleep(100'000);
  p.shut_down();
  reader.join();
  EXPECT_TRUE(seen == "pipe closed" || seen == "pipe shut down") << seen;
  char buf[4];
  EXPECT_EQ(p.read(buf, 10).error(), "pipe shut down");
  EXPECT_EQ(p.write_all("x").error(), "pipe shut down");
}

TEST(RelayPipe, ConnectFailuresTellNotRunningFromFaults) {
  testsupport::TempDir dir;
  using mcp::pipe::ConnectFailure;

  auto missing = mcp::pipe::connect_unix(dir.file("none.sock"));
  ASSERT_TRUE(std::holds_alternative<ConnectFailure>(missing));
  EXPECT_TRUE(std::get<ConnectFailure>(missing).not_running);

  // A socket file that nobody listens on.
  std::string dead = dir.file("dead.sock");
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, dead.data(), dead.size());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto refused = mcp::pipe::connect_unix(dead);
  close(fd);
  ASSERT_TRUE(std::holds_alternative<ConnectFailure>(refused));
  EXPECT_TRUE(std::get<ConnectFailure>(refused).not_running);

  std::string too_long = "/tmp/" + std::string(sizeof(addr.sun_path) - 5, 'x');
  ASSERT_EQ(too_long.size(), sizeof(addr.sun_path));
  auto long_path = mcp::pipe::connect_unix(too_long);
  ASSERT_TRUE(std::holds_alternative<ConnectFailure>(long_path));
  EXPECT_FALSE(std::get<ConnectFailure>(long_path).not_running);
  EXPECT_EQ(std::get<ConnectFailure>(long_path).os_error, 0);

  auto nul = mcp::pipe::connect_unix(std::string("/tmp/a\0b", 8));
  ASSERT_TRUE(std::holds_alternative<ConnectFailure>(nul));
  EXPECT_EQ(std::get<ConnectFailure>(nul).os_error, 0);
}

TEST(RelayPipe, PeerOfAnotherUserIsRefused) {
  Pair s;
  EXPECT_EQ(mcp::pipe::check_peer_user(s.a, geteuid(), "/run/app.sock"), std::nullopt);
  uid_t other = geteuid() + 1;
  auto refusal = mcp::pipe::check_peer_user(s.a, other, "/run/app.sock");
  ASSERT_TRUE(refusal);
  EXPECT_EQ(*refusal, "the program listening on /run/app.sock runs as another user (uid " + std::to_string(geteuid()) +
                          ", not " + std::to_string(other) + "), so the relay did not connect to it");
  close(s.a);
}

}  // namespace pipe_test
