// MIDI side: the clock sender's timing over a minute of clock, placing the
// worst burst of live MIDI into a block, and the sink's throughput.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <sys/resource.h>

#include "engine/core/midi.h"
#include "engine/core/record.h"
#include "engine/io/midi_out.h"

namespace {

class NullPort final : public engine::midi_out::OutPort {
 public:
  std::optional<std::string> send(std::span<const std::uint8_t>) override { return std::nullopt; }
};

double midi_bench_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// A clock sender on one null port, and the ring the audio thread fills.
struct NullClockRig {
  std::shared_ptr<engine::clock::ClockShared> clock = std::make_shared<engine::clock::ClockShared>();
  decltype(clock->take_rt()->out) out = std::move(clock->take_rt()->out);
  std::shared_ptr<engine::midi_out::TimingList> timing = std::make_shared<engine::midi_out::TimingList>();
  engine::channel::Receiver<engine::midi_out::OutputList> lists;
  engine::midi_out::MidiOutManager mgr = start();

  engine::midi_out::MidiOutManager start() {
    auto [tx, rx] = engine::channel::unbounded<engine::midi_out::OutputList>();
    lists = std::move(rx);
    auto m = engine::midi_out::MidiOutManager::start_with(
        clock, std::move(tx),
        [] { return dsp::Result<engine::midi_out::PortNames>(engine::midi_out::PortNames{{"Null", "Null"}}); },
        [](const std::string&, std::size_t, const std::string&) {
          return engine::midi_out::OpenResult(std::make_unique<NullPort>());
        },
        timing);
    (void)m.set_enabled({"Null"});
    m.set_clock({"Null"}, 0);
    return m;
  }
};

// 60 s of clock at 120 BPM: 48 messages a second through the clock-out ring.
void BM_ClockSender(benchmark::State& state) {
  for (auto _ : state) {
    NullClockRig rig;
    auto& clock = rig.clock;
    auto& out = rig.out;
    auto& timing = rig.timing;
    auto& mgr = rig.mgr;
    const double cpu0 = midi_bench_cpu_seconds();
    const auto start = engine::midi::now_ns() + 50'000'000;
    const int total = 60 * 48;
    const std::uint64_t period = 1'000'000'000ull / 48;
    for (int i = 0; i < total; ++i) {
      const auto due = start + static_cast<std::uint64_t>(i) * period;
      // Queue each pulse a little ahead, as the audio thread does.
      while (engine::midi::now_ns() + 30'000'000 < due) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      engine::clock::ClockEv ev{static_cast<std::int64_t>(due), 1, 0xF8, 0, 0};
      if (out.try_push(ev)) clock->sender_wake.post_rt();
    }
    while (clock->sent.load() < static_cast<std::uint64_t>(total)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const double cpu = midi_bench_cpu_seconds() - cpu0;
    std::vector<double> late;
    {
      std::lock_guard lk(timing->mu);
      for (auto [due, sent] : timing->entries) late.push_back(static_cast<double>(sent) - static_cast<double>(due));
    }
    std::sort(late.begin(), late.end());
    state.counters["p50_us"] = late[late.size() / 2] / 1000.0;
    state.counters["p99_us"] = late[late.size() * 99 / 100] / 1000.0;
    state.counters["worst_us"] = late.back() / 1000.0;
    state.counters["cpu_share"] = cpu / 60.0;
    mgr.shutdown();
  }
}
BENCHMARK(BM_ClockSender)->Iterations(1)->Unit(benchmark::kSecond);

// CPU time in ns of each thread of this process named `name`, by thread id
// (the first field of the task's schedstat).
std::map<std::string, std::uint64_t> midi_bench_thread_cpu(const std::string& name) {
  std::map<std::string, std::uint64_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string n;
    std::getline(comm, n);
    if (n != name) continue;
    std::ifstream stat(e.path() / "schedstat");
    std::uint64_t ns = 0;
    if (stat >> ns) out[e.path().filename().string()] = ns;
  }
  return out;
}

// The "midi-clock" thread's share of a core over 10 s with a clock port set:
// stopped (nothing queued), and playing at 240 BPM, the pulses queued the way
// the audio thread queues them: once per 256-frame block at 48 kHz, each due
// one block after its block starts (the output latency) plus its frame.
void BM_ClockSenderThreadCpu(benchmark::State& state) {
  const double bpm = static_cast<double>(state.range(0));
  for (auto _ : state) {
    NullClockRig rig;
    auto& out = rig.out;
    auto& timing = rig.timing;
    auto& mgr = rig.mgr;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto before = midi_bench_thread_cpu("midi-clock");
    const auto wall0 = engine::midi::now_ns();
    constexpr double kBlockNs = 256.0 / 48000.0 * 1e9;
    constexpr std::uint64_t kRunNs = 10'000'000'000;
    const double pulse_ns = bpm > 0.0 ? 60e9 / (bpm * 24.0) : 0.0;
    double next_pulse = static_cast<double>(wall0) + kBlockNs;
    for (std::uint64_t block = 0;; ++block) {
      const auto at = wall0 + static_cast<std::uint64_t>(static_cast<double>(block) * kBlockNs);
      if (at > wall0 + kRunNs) break;
      const auto now = engine::midi::now_ns();
      if (at > now) std::this_thread::sleep_for(std::chrono::nanoseconds(at - now));
      const double block_time = static_cast<double>(at) + kBlockNs;
      while (bpm > 0.0 && next_pulse < block_time + kBlockNs) {
        engine::clock::ClockEv ev{static_cast<std::int64_t>(std::max(next_pulse, block_time)), 1, 0xF8, 0, 0};
        if (out.try_push(ev)) rig.clock->sender_wake.post_rt();
        next_pulse += pulse_ns;
      }
    }
    const auto wall = engine::midi::now_ns() - wall0;
    const auto after = midi_bench_thread_cpu("midi-clock");
    std::uint64_t cpu = 0;
    for (const auto& [tid, ns] : after)
      if (auto it = before.find(tid); it != before.end()) cpu += ns - it->second;
    state.counters["cpu_share"] = static_cast<double>(cpu) / static_cast<double>(wall);
    std::vector<double> late;
    {
      std::lock_guard lk(timing->mu);
      for (auto [due, sent] : timing->entries) late.push_back(static_cast<double>(sent) - static_cast<double>(due));
    }
    std::sort(late.begin(), late.end());
    state.counters["sent"] = static_cast<double>(late.size());
    if (!late.empty()) {
      state.counters["p50_us"] = late[late.size() / 2] / 1000.0;
      state.counters["p99_us"] = late[late.size() * 99 / 100] / 1000.0;
      state.counters["worst_us"] = late.back() / 1000.0;
    }
    mgr.shutdown();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}
BENCHMARK(BM_ClockSenderThreadCpu)->Arg(0)->Arg(240)->Iterations(1)->Unit(benchmark::kSecond);

// 1024 events in reverse order: the worst case of one block's placement.
void BM_BeginBlockWorstCase(benchmark::State& state) {
  auto shared = std::make_shared<engine::record::LiveShared>();
  auto ch = engine::record::live_channels(shared);
  auto [tx, rx] = engine::rt::ring<engine::midi::LiveEv>(engine::record::kLiveMidiRing);
  ch.rt.midi = std::move(rx);
  engine::record::LiveRt rt;
  rt.attach(std::move(ch.rt));
  rt.begin_block(1'000'000, 128, 48000.0f);
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 1024; ++i) {
      engine::midi::LiveEv ev{1'000'000 + static_cast<std::uint64_t>(1023 - i) * 2600, engine::midi::LiveEv::note_on(0, 60, 1)};
      tx.try_push(ev);
    }
    rt.block_start = 1'000'000;
    state.ResumeTiming();
    rt.begin_block(3'666'667, 128, 48000.0f);
    benchmark::DoNotOptimize(rt.pending.data());
  }
  // Compare the time per iteration with a 128-frame block at 48 kHz: 2.667 ms.
}
BENCHMARK(BM_BeginBlockWorstCase);

// Notes, bends, sustain and other controllers from one port, drained as
// they arrive.
void BM_SinkThroughput(benchmark::State& state) {
  auto shared = std::make_shared<engine::record::LiveShared>();
  auto ch = engine::record::live_channels(shared);
  const auto port = std::make_shared<const std::string>("keys");
  const std::uint8_t packet[] = {0x90, 60, 100, 0xE0, 0, 64, 0xB0, 64, 127, 0xB0, 1, 40, 0x80, 60, 0, 0xF8};
  std::int64_t messages = 0;
  for (auto _ : state) {
    std::uint8_t running = 0;
    ch.ctl.sink->feed_at(1000, port, packet, running);
    messages += 5;
    if (messages % 5000 != 0) continue;  // drain now and then, as the audio and control threads do
    state.PauseTiming();
    engine::midi::LiveEv ev;
    while (ch.rt.midi->try_pop(ev)) {
    }
    engine::midi::CcEv cc;
    while (ch.ctl.cc.recv_until(std::chrono::steady_clock::time_point{}, cc) == engine::channel::RecvStatus::Item) {
    }
    state.ResumeTiming();
  }
  state.counters["messages_per_s"] = benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SinkThroughput);

}  // namespace

BENCHMARK_MAIN();
