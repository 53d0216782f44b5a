// The plug-in host path:
// - "ping" round trips through Conn::request to a minimal host (this program
//   started with "--serve"), beside the same line echoed through a bare pipe
//   pair to the same child (started with "--echo") as the floor. Aim: within
//   2x of the bare round trip.
// - Core::exchange over an in-process block with a spinning host thread, at
//   512 frames and 64 events, with its median and 99th percentile, beside a
//   plain copy of the same bytes in and out. The live budget at 512 frames and
//   48 kHz is 10.7 ms; aim for a median under 10 us, so the spin phase, never
//   the sleep phase, carries a block.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "pluginclient/manager.h"
#include "pluginclient/remote.h"

extern char** environ;

namespace {

namespace mgr = pluginclient::manager;
namespace shm = pluginclient::shm;
namespace off = pluginclient::shm::off;
using nlohmann::json;
using namespace std::chrono_literals;

std::string self_path() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// The minimal host: every request line is answered with success.
int serve() {
  std::string line;
  while (std::getline(std::cin, line)) {
    auto req = json::parse(line, nullptr, false);
    if (req.is_object()) std::cout << json{{"id", req.value("id", 0)}, {"ok", true}}.dump() << "\n" << std::flush;
  }
  return 0;
}

// The floor: every line comes back as it is.
int echo() {
  std::string line;
  while (std::getline(std::cin, line)) std::cout << line << "\n" << std::flush;
  return 0;
}

void BM_PingThroughConn(benchmark::State& state) {
  mgr::set_host_exe(self_path());
  auto conn = mgr::connection();
  if (!conn) {
    state.SkipWithError(conn.error().c_str());
    return;
  }
  for (auto _ : state) {
    if (!(*conn)->request("ping", json::object(), 3s)) state.SkipWithError("ping failed");
  }
  mgr::kill_host("shutdown");
}
BENCHMARK(BM_PingThroughConn)->Unit(benchmark::kMicrosecond);

void BM_PingThroughBarePipes(benchmark::State& state) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return state.SkipWithError("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string exe = self_path(), flag = "--echo";
  char* argv[] = {exe.data(), flag.data(), nullptr};
  pid_t pid;
  if (::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ) != 0) return state.SkipWithError("spawn");
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  const std::string line = R"({"cmd":"ping","id":1})" "\n";
  char buf[256];
  for (auto _ : state) {
    if (::write(in[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) state.SkipWithError("write");
    std::size_t got = 0;
    while (got < line.size()) {
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) return state.SkipWithError("read");
      got += static_cast<std::size_t>(n);
    }
  }
  ::close(in[1]);
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
}
BENCHMARK(BM_PingThroughBarePipes)->Unit(benchmark::kMicrosecond);

void BM_Exchange(benchmark::State& state) {
  auto conn = std::make_shared<mgr::Conn>(1, 1, -1);
  auto inst = std::make_shared<mgr::Inst>("bench", "clap:bench", "Bench", conn, 1, shm::Channel::in_process(), true);
  const shm::Channel& ch = inst->channel;
  ch.word(off::status).store(shm::Ok);
  std::atomic<bool> stop{false};
  std::thread host([&] {
    std::uint32_t last = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      const std::uint32_t seq = ch.word(off::request).load(std::memory_order_acquire);
      if (seq == last) continue;
      last = seq;
      const std::uint32_t n = ch.word(off::frames).load(std::memory_order_relaxed);
      std::memcpy(ch.samples(off::out_left), ch.samples(off::in_left), n * sizeof(float));
      std::memcpy(ch.samples(off::out_right), ch.samples(off::in_right), n * sizeof(float));
      ch.word(off::done).store(seq, std::memory_order_release);
    }
  });
  auto numbers = std::make_shared<const std::vector<std::uint32_t>>(std::vector<std::uint32_t>(8, 0));
  pluginclient::remote::Core core(inst, numbers, std::vector<float>(8, NAN), true, 48000.0f);
  std::vector<float> l(512, 0.25f), r(512, 0.25f);
  dsp::ProcessCtx ctx;
  ctx.frames = 512;
  std::vector<double> us;
  us.reserve(1 << 20);
  double late = 0;
  for (auto _ : state) {
    for (int e = 0; e < 64; ++e) core.queue({shm::NoteOn, static_cast<std::uint32_t>(e), 60, 0, 0.5, 0.0});
    const auto t0 = std::chrono::steady_clock::now();
    const bool done = core.exchange(ctx, l.data(), r.data(), 512);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (!done) ++late;  // a busy machine can keep the host thread off a core for 30 ms
  }
  state.counters["late_blocks"] = late;
  stop = true;
  host.join();
  if (!us.empty()) {
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
  }
  conn->alive = false;
}
BENCHMARK(BM_Exchange)->Unit(benchmark::kMicrosecond);

// The same bytes in and out with nobody on the other side.
void BM_PlainCopy(benchmark::State& state) {
  auto block = shm::Channel::in_process();
  std::vector<float> l(512, 0.25f), r(512, 0.25f), ol(512), orr(512);
  std::vector<shm::Ev> events(64);
  for (auto _ : state) {
    std::memcpy(block.events(), events.data(), events.size() * sizeof(shm::Ev));
    std::memcpy(block.samples(off::in_left), l.data(), 512 * sizeof(float));
    std::memcpy(block.samples(off::in_right), r.data(), 512 * sizeof(float));
    std::memcpy(ol.data(), block.samples(off::in_left), 512 * sizeof(float));
    std::memcpy(orr.data(), block.samples(off::in_right), 512 * sizeof(float));
    benchmark::DoNotOptimize(ol.data());
    benchmark::DoNotOptimize(orr.data());
  }
}
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--serve") return serve();
    if (std::string(argv[i]) == "--echo") return echo();
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
