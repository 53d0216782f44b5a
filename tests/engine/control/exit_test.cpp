// How the engine process ends while other threads still write protocol lines.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/control/control.h"
#include "engine/protocol/protocol.h"

namespace exit_test {

using nlohmann::json;

constexpr std::size_t kText = 1 << 16;

// A forked copy of this process starts `writers` threads that write long
// lines through one writer without pause, then ends with exit_now while they
// write. Returns everything that reached its standard output.
std::string output_of_an_exit_among_writers(int writers) {
  int fds[2];
  if (pipe(fds) != 0) return "no pipe";
  pid_t pid = fork();
  if (pid < 0) return "no fork";
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], 1);
    ::close(fds[1]);
    // Fresh streams: a stream lock that another thread of the parent held at
    // the fork would stay held here for ever.
    stdout = fdopen(1, "w");
    stderr = fopen("/dev/null", "w");
    auto out = std::make_shared<engine::protocol::Out>();
    out->stream = stdout;
    for (int i = 0; i < writers; ++i) {
      std::thread([out, i] {
        const json v = {{"n", i}, {"text", std::string(kText, 'x')}};
        for (;;) out->line(v);
      }).detach();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    engine::control::exit_now(0, out.get());
  }
  ::close(fds[1]);
  std::string text;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) text += "[exit status " + std::to_string(status) + "]";
  return text;
}

}  // namespace exit_test

TEST(EngineExit, NeverCutsALineThatAnotherThreadWrites) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string text = exit_test::output_of_an_exit_among_writers(4);
    for (std::size_t pos = 0; pos < text.size();) {
      const std::size_t nl = text.find('\n', pos);
      ASSERT_NE(nl, std::string::npos) << "a line cut after " << text.size() - pos << " bytes";
      const auto v = nlohmann::json::parse(text.substr(pos, nl - pos), nullptr, false);
      ASSERT_TRUE(v.is_object()) << text.substr(pos, 80);
      EXPECT_EQ(v["text"].get<std::string>().size(), exit_test::kText);
      pos = nl + 1;
    }
  }
}
