// The fake application as a program, for the relay to launch and for the
// SDK client test to run beside it.
//
//   mcp_fake_app --socket PATH --token TOKEN [--handshake welcome|refuse|silent|close]
//                [--listen-delay-ms N] [--welcome-delay-ms N] [--log FILE] [--exit-when-closed] [--max-life-ms N]
//                [--launched-by-agent=LABEL]
//
// --log appends one JSON line per event: {"argv":[...],"event":"started","pid":N},
// {"event":"hello","line":...}, {"event":"line","line":...}.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "mcp-shim/fake_app.h"

namespace {

int g_log = -1;

void log_event(const nlohmann::json& v) {
  if (g_log < 0) return;
  std::string line = v.dump() + "\n";
  (void)!::write(g_log, line.data(), line.size());  // O_APPEND: one whole line per write
}

}  // namespace

int main(int argc, char** argv) {
  mcpfake::Options o;
  int listen_delay_ms = 0;
  int max_life_ms = 60'000;
  bool exit_when_closed = false;
  std::vector<std::string> args(argv, argv + argc);
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto next = [&]() -> std::string { return i + 1 < args.size() ? args[++i] : std::string(); };
    if (a == "--socket") o.socket_path = next();
    else if (a == "--token") o.token = next();
    else if (a == "--listen-delay-ms") listen_delay_ms = std::stoi(next());
    else if (a == "--max-life-ms") max_life_ms = std::stoi(next());
    else if (a == "--welcome-delay-ms") o.welcome_delay = std::chrono::milliseconds(std::stoi(next()));
    else if (a == "--exit-when-closed") exit_when_closed = true;
    else if (a == "--log") {
      g_log = ::open(next().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    } else if (a == "--handshake") {
      std::string h = next();
      o.handshake = h == "refuse" ? mcpfake::Handshake::refuse
                    : h == "silent" ? mcpfake::Handshake::silent
                    : h == "close" ? mcpfake::Handshake::close
                                   : mcpfake::Handshake::welcome;
    }
  }
  log_event({{"argv", args}, {"event", "started"}, {"pid", ::getpid()}});
  o.on_record = [](const std::string& line) {
    if (line.rfind("hello ", 0) == 0)
      log_event({{"event", "hello"}, {"line", line.substr(6)}});
    else
      log_event({{"event", "line"}, {"line", line}});
  };
  if (listen_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(listen_delay_ms));

  {
    mcpfake::FakeApp app(o);
    auto started = std::chrono::steady_clock::now();
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (std::chrono::steady_clock::now() - started > std::chrono::milliseconds(max_life_ms)) break;
      // Ends once its welcomed relays have gone, like an application that quits with its last agent.
      if (exit_when_closed && app.welcomed() > 0 && app.open_connections() == 0) break;
    }
  }
  // Only once the socket is gone: a relay that sees "exit" finds nothing listening.
  log_event({{"event", "exit"}});
  return 0;
}
