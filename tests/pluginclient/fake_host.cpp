// A stand-in for the plug-in host program, for tests. It records how it was
// started (argv, working folder, open descriptors) and every request line in
// the folder named by ZELVO_FAKE_HOST_LOG (in requests.txt, and in
// requests-<pid>.txt those of this host alone), and plays the scenario named by
// ZELVO_FAKE_HOST:
//   answer       every request succeeds ("load" with "hasEditor" true,
//                "getState" with a state);
//   ping-fails   "ping" is answered with "ok": false;
//   silent       nothing is answered;
//   exit3        exits with status 3 after the first "load";
//   load-fails   "load" is answered with "ok": false and a message;
//   noise        writes stray output first, then answers everything;
//   big-state    as answer, but "getState" gives a state of 32 MiB (a sampler
//                that embeds its audio), streamed, then one stderr line as long;
//   slow-state   as answer, but "getState" gives a state of 4 MiB streamed
//                over about 6 s, as a host on a loaded machine writes it;
//   late-4s      every request is answered 4 s after it came;
//   silent-stderr-0.5s, silent-stderr-2s, silent-log, silent-param
//                nothing is answered, while a stderr line, or a "log" or
//                "param" event on stdout, comes every 0.5 s (or 2 s): a host
//                whose window hangs while its other threads still talk;
//   silent-stderr-long-1s, silent-stderr-long-2.5s, silent-log-long-1s
//                as those, with lines of 70,000 characters every 1 s (or
//                2.5 s).
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace {

std::string log_dir() {
  const char* d = std::getenv("ZELVO_FAKE_HOST_LOG");
  return d ? d : "";
}

void record_start(int argc, char** argv) {
  if (log_dir().empty()) return;
  // The descriptors first, before this program opens any of its own.
  std::string fds;
  if (DIR* d = opendir("/proc/self/fd")) {
    const int own = dirfd(d);
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != ".." && std::stoi(n) != own) fds += n + "\n";
    }
    closedir(d);
  }
  {
    std::ofstream a(log_dir() + "/argv.txt");
    for (int i = 0; i < argc; ++i) a << argv[i] << "\n";
  }
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd)) std::ofstream(log_dir() + "/cwd.txt") << cwd << "\n";
  std::ofstream(log_dir() + "/fds.txt") << fds;
}

std::mutex out_mu;  // the chatter thread writes beside the answers

void say(const nlohmann::json& j) {
  std::lock_guard lock(out_mu);
  std::cout << j.dump() << "\n" << std::flush;
}

// What a hung host's other threads go on writing, and how often.
void chatter(const std::string& scenario) {
  using namespace std::chrono_literals;
  const auto every = scenario.ends_with("-2s")     ? 2000ms
                     : scenario.ends_with("-2.5s") ? 2500ms
                     : scenario.ends_with("-1s")   ? 1000ms
                                                   : 500ms;
  const std::string padding = scenario.find("-long") != std::string::npos ? std::string(70000, 'x') : "";
  for (int n = 0;; ++n) {
    std::this_thread::sleep_for(every);
    if (scenario.starts_with("silent-stderr")) {
      std::cerr << "still drawing " << n << padding << "\n" << std::flush;
    } else if (scenario.starts_with("silent-log")) {
      say({{"event", "log"}, {"level", "info"}, {"message", "tick " + std::to_string(n) + padding}});
    } else if (scenario == "silent-param") {
      say({{"event", "param"}, {"inst", 1}, {"paramId", 0}, {"value", n % 2}});
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  record_start(argc, argv);
  const std::string scenario = std::getenv("ZELVO_FAKE_HOST") ? std::getenv("ZELVO_FAKE_HOST") : "answer";
  if (scenario == "noise") {
    std::cout << "not json\n" << std::string(1000, 'y') << "\n \t \n" << std::flush;
    std::cerr << "warming up\r\nready\n" << std::flush;
  }
  if (scenario.starts_with("silent-")) std::thread(chatter, scenario).detach();
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!log_dir().empty()) {
      std::ofstream(log_dir() + "/requests.txt", std::ios::app) << line << "\n";
      std::ofstream(log_dir() + "/requests-" + std::to_string(::getpid()) + ".txt", std::ios::app) << line << "\n";
    }
    auto req = nlohmann::json::parse(line, nullptr, false);
    if (!req.is_object()) continue;
    const std::string cmd = req.value("cmd", "");
    const auto id = req.value("id", 0);
    if (scenario.starts_with("silent")) continue;
    if (scenario == "late-4s") std::this_thread::sleep_for(std::chrono::seconds(4));
    if (scenario == "exit3" && cmd == "load") return 3;
    if (scenario == "load-fails" && cmd == "load") {
      say({{"id", id}, {"ok", false}, {"message", "no such file"}});
      continue;
    }
    if (scenario == "ping-fails" && cmd == "ping") {
      say({{"id", id}, {"ok", false}});
      continue;
    }
    nlohmann::json data = nullptr;
    if (cmd == "load") data = {{"hasEditor", true}};
    if (cmd == "getState") data = {{"state", "c3RhdGU="}};
    if (cmd == "getState" && scenario == "big-state") {
      // Streamed as it is made, as a host writing out a large state does:
      // its first bytes leave at once, the ping's answer waits behind it.
      const std::string piece(64 << 10, 'A');
      std::cout << R"({"id":)" << id << R"(,"ok":true,"data":{"state":")";
      for (int i = 0; i < 512; ++i) std::cout << piece;
      std::cout << "\"}}\n" << std::flush;
      const std::string err_piece(64 << 10, 'e');
      for (int i = 0; i < 512; ++i) std::cerr << err_piece;
      std::cerr << "\n" << std::flush;
      continue;
    }
    if (cmd == "getState" && scenario == "slow-state") {
      const std::string piece(64 << 10, 'B');
      std::cout << R"({"id":)" << id << R"(,"ok":true,"data":{"state":")" << std::flush;
      for (int i = 0; i < 64; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::cout << piece << std::flush;
      }
      std::cout << "\"}}\n" << std::flush;
      continue;
    }
    say({{"id", id}, {"ok", true}, {"data", data}});
  }
  return 0;
}
