// Protocol overhead of a trivial job: requests per second through the real
// analyzer for jobs that fail at once (a blank path), each on its own
// thread and slot, and for "cancel" requests answered on the main thread.

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "analyzer_spawn.h"

int main() {
  using clock = std::chrono::steady_clock;
  analyzer_bench::Analyzer a;
  a.send("{\"cmd\":\"hello\",\"id\":0}");
  a.answer(0);  // warm: the runtime is loaded once

  // Requests go out while answers are read, as the desktop application does.
  const unsigned n = 5000;
  auto timed = [&](auto make) {
    auto t0 = clock::now();
    unsigned got = 0;
    std::thread reader([&] {
      while (got < n) {
        std::string s = a.line();
        if (s.empty()) break;
        if (s.find("\"ok\":") != std::string::npos) ++got;
      }
    });
    for (unsigned i = 1; i <= n; ++i) a.send(make(i), false);
    a.flush();
    reader.join();
    return std::make_pair(got, std::chrono::duration<double>(clock::now() - t0).count());
  };
  auto [got, jobs] = timed([](unsigned i) {
    return "{\"cmd\":\"extract\",\"id\":" + std::to_string(i) + ",\"args\":{\"path\":\" \",\"out\":\"x.wav\"}}";
  });
  auto [cancels, cancel] = timed([](unsigned i) {
    return "{\"cmd\":\"cancel\",\"id\":" + std::to_string(i) + ",\"args\":{\"target\":999999}}";
  });

  std::printf("trivial jobs: %u answers in %.3f s (%.0f requests/s)\n", got, jobs, got / jobs);
  std::printf("cancel:       %u answers in %.3f s (%.0f requests/s)\n", cancels, cancel, cancels / cancel);
  return 0;
}
