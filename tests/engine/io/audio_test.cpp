// The output callback and the null driver: xrun rules, published figures,
// silence on a busy or crashed core, the null driver's pace, and the crash
// path (a core whose device throws stays in use, silent, until a project load
// brings the sound back).
#include "engine/io/audio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/threads.h"
#include "engine/core/core.h"
#include "support/core_rig.h"
#include "support/fake_audio_host.h"
#include "support/probes.h"

namespace audio_test {

using namespace std::chrono_literals;

template <class F>
bool eventually(F&& f) {
  for (int i = 0; i < 500; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Waits for the cell as the device side does.
engine::core::Core* take(engine::audio::CoreCell& cell) {
  engine::core::Core* c;
  while (!(c = cell.try_lock())) std::this_thread::sleep_for(250us);
  return c;
}

// A core with one probe instrument that plays a constant 0.5 and, while it
// renders, moves the fake host's clock on by `work` periods.
struct Driven {
  core_rig::Rig rig = core_rig::make_rig();
  std::shared_ptr<fake_audio::FakeHost> host = fake_audio::make_host();
  std::shared_ptr<engine::audio::CoreCell> cell;
  probe::Instrument* probe = nullptr;
  double work = 0.0;  // per buffer, in periods
  int renders = 0;    // process calls of the probe

  explicit Driven(bool throws = false) {
    auto b = core_rig::batch_of(core_rig::basic_program(1));
    probe::InstrumentOptions o;
    o.dc = 0.5f;
    o.active = true;
    o.throw_in_process = throws;
    o.on_process = [this](std::size_t frames) {
      ++renders;
      host->clock_ns += static_cast<std::uint64_t>(work * static_cast<double>(frames) * 1e9 / 48000.0);
    };
    auto inst = std::make_unique<probe::Instrument>(o);
    probe = inst.get();
    b->instruments.emplace_back(0u, std::move(inst));
    rig.core->apply_batch(std::move(b));
    cell = std::make_shared<engine::audio::CoreCell>(std::move(*rig.core));
    rig.core.reset();
  }
  engine::audio::OutputCallback callback(std::size_t channels) {
    return engine::audio::OutputCallback(cell, rig.shared, channels, 48000.0, host);
  }
};

// One device buffer: its frames, the gap since the previous callback, the
// work it takes, and the xrun count expected after it.
struct Step {
  std::size_t frames = 512;
  double gap_ms = 512.0 / 48.0;
  double work = 0.1;
  std::uint32_t xruns = 0;
};

std::vector<Step> steady(std::size_t n, double work = 0.1, double gap_ms = 512.0 / 48.0) {
  return std::vector<Step>(n, Step{512, gap_ms, work, 0});
}

// The null driver's clock: sleeps are instant and recorded; the fourth one
// oversleeps by 200 ms.
struct PaceClock {
  std::mutex mu;
  std::uint64_t now = 0;
  std::vector<std::uint64_t> sleeps;
  std::vector<std::uint64_t> callbacks_at_sleep;
  std::shared_ptr<engine::core::Shared> shared;

  engine::audio::DriverClock clock() {
    return {[this] {
              std::lock_guard lk(mu);
              return now;
            },
            [this](std::uint64_t until) {
              {
                std::lock_guard lk(mu);
                if (sleeps.size() < 12) {
                  sleeps.push_back(until);
                  callbacks_at_sleep.push_back(shared->callbacks.load());
                  now = std::max(now, until) + (sleeps.size() == 4 ? 200'000'000ull : 0);
                  return;
                }
              }
              std::this_thread::sleep_for(1ms);
            }};
  }
};

}  // namespace audio_test

TEST(OutputCallback, XrunRulesFiguresAndSilence) {
  using namespace audio_test;
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  auto then = [](std::vector<Step> a, std::vector<Step> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      // Late and overloaded from the start: nothing counts until the 8th
      // buffer, which counts its work only; the 9th counts both.
      {"warm-up", then(std::vector<Step>(7, Step{512, 100.0, 1.5, 0}),
                       {Step{512, 100.0, 1.5, 1}, Step{512, 100.0, 1.5, 3}})},
      // Period 10.67 ms: the limit is 1.8 periods + 2 ms = 21.2 ms.
      {"gap limit", then(steady(9), {Step{512, 20.0, 0.1, 0}, Step{512, 21.25, 0.1, 1}, Step{512, 10.0, 0.1, 1}})},
      {"work limit", then(steady(9), {Step{512, 10.0, 0.99, 0}, Step{512, 10.0, 1.01, 1}})},
      // A 0-frame buffer has no period: neither check runs.
      {"empty buffer", then(steady(9), {Step{0, 500.0, 5.0, 0}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Driven d;
    auto cb = d.callback(2);
    std::uint64_t t = 5'000'000'000ull;
    std::uint64_t calls = 0;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      t += static_cast<std::uint64_t>(s.gap_ms * 1e6);
      d.work = s.work;
      const float load_before = d.rig.shared->dsp_load.load();
      std::vector<float> buf(s.frames * 2, 0.25f);
      cb(buf.data(), buf.size(), {t, t + 5'000'000});
      ++calls;
      EXPECT_EQ(d.rig.shared->xruns.load(), s.xruns) << "buffer " << i + 1;
      EXPECT_EQ(d.rig.shared->callbacks.load(), calls);
      EXPECT_EQ(d.rig.shared->callback_frames.load(), s.frames);
      if (s.frames == 0) {
        EXPECT_EQ(d.rig.shared->dsp_load.load(), load_before);
      }
    }
    EXPECT_EQ(d.rig.shared->output_latency_us.load(), 5000u);
  }
}

TEST(OutputCallback, LoadAverageLatencyAndChannels) {
  using namespace audio_test;
  Driven d;
  auto cb = d.callback(6);
  d.work = 0.5;
  std::vector<float> buf(512 * 6, 0.25f);
  cb(buf.data(), buf.size(), {1'000'000'000, 1'000'000'000 + 12'345'678});
  EXPECT_NEAR(d.rig.shared->dsp_load.load(), 0.05f, 1e-4f);  // 0.1 × 0.5
  EXPECT_EQ(d.rig.shared->callback_frames.load(), 512u);
  EXPECT_EQ(d.rig.shared->output_latency_us.load(), 12345u);
  // The core's stereo output in the first two channels, zeros in the rest.
  for (std::size_t f = 0; f < 512; ++f) {
    ASSERT_FLOAT_EQ(buf[f * 6], buf[f * 6 + 1]);
    for (std::size_t ch = 2; ch < 6; ++ch) ASSERT_EQ(buf[f * 6 + ch], 0.0f);
  }
  EXPECT_GT(buf[100 * 6], 0.0f);
  d.work = 10.0;  // a load is capped at 2
  cb(buf.data(), buf.size(), {1'010'000'000, 1'000'000'000});  // playback before the callback
  EXPECT_NEAR(d.rig.shared->dsp_load.load(), 0.1f * 2.0f + 0.9f * 0.05f, 1e-4f);
  EXPECT_EQ(d.rig.shared->output_latency_us.load(), 0u);
}

TEST(OutputCallback, BusyCellGivesSilenceAndACrashedCoreIsStillCalled) {
  using namespace audio_test;
  {
    Driven d;
    auto cb = d.callback(2);
    ASSERT_NE(d.cell->try_lock(), nullptr);  // the device thread holds it
    std::vector<float> buf(256, 0.25f);
    cb(buf.data(), buf.size(), {1, 1});
    d.cell->unlock();
    for (float v : buf) ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(d.renders, 0);
    EXPECT_EQ(d.rig.shared->callbacks.load(), 1u);
  }
  {
    Driven d(true);
    auto cb = d.callback(2);
    std::vector<float> buf(256, 0.25f);
    cb(buf.data(), buf.size(), {1, 1});
    for (float v : buf) ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(d.rig.shared->plugin_crashed.load(std::memory_order_acquire), 1);
    const int renders = d.renders;
    EXPECT_GT(renders, 0);
    // The silent core is called again: it drains its commands and renders
    // zeros without reaching the device.
    ASSERT_TRUE(d.rig.push(engine::core::Cmd::simple(engine::core::Cmd::Play)));
    std::fill(buf.begin(), buf.end(), 0.25f);
    cb(buf.data(), buf.size(), {2, 2});
    for (float v : buf) ASSERT_EQ(v, 0.0f);
    EXPECT_TRUE(d.rig.shared->playing.load());
    engine::core::Core* core = audio_test::take(*d.cell);
    EXPECT_TRUE(core->silent);
    d.cell->unlock();
    EXPECT_EQ(d.rig.shared->callbacks.load(), 2u);
  }
}

TEST(NullDriver, RateZeroRunsAt8000AndALateBlockDoesNotCatchUp) {
  using namespace audio_test;
  Driven d;
  PaceClock pace;
  pace.shared = d.rig.shared;
  auto driver = engine::audio::NullDriver::start(d.cell, 0, pace.clock());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(pace.mu);
    return pace.sleeps.size() == 12;
  }));
  driver.reset();
  constexpr std::uint64_t kPeriod = 64'000'000;  // 512 frames at 8000 Hz
  // 4 blocks on time; the 4th sleep ends 200 ms late. The late block is
  // followed by one block at once, then the pace resumes from there.
  const std::vector<std::uint64_t> expected = {kPeriod,
                                               2 * kPeriod,
                                               3 * kPeriod,
                                               4 * kPeriod,
                                               4 * kPeriod + 200'000'000 + kPeriod,
                                               4 * kPeriod + 200'000'000 + 2 * kPeriod};
  std::lock_guard lk(pace.mu);
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(pace.sleeps[i], expected[i]) << "sleep " << i;
  EXPECT_EQ(pace.callbacks_at_sleep[3], 4u);
  EXPECT_EQ(pace.callbacks_at_sleep[4], 6u);  // two blocks between the late wake and the next sleep
  EXPECT_EQ(pace.callbacks_at_sleep[5], 7u);
}

TEST(NullDriver, ACrashedCoreStaysInUseUntilAProjectLoad) {
  using audio_test::eventually;
  using engine::core::Cmd;
  auto rig = core_rig::make_rig();
  auto b = core_rig::batch_of(core_rig::basic_program(1));
  b->instruments.emplace_back(0u, std::make_unique<probe::Instrument>(
                                      probe::InstrumentOptions{.active = true, .throw_in_process = true}));
  rig.core->apply_batch(std::move(b));
  auto cell = std::make_shared<engine::audio::CoreCell>(std::move(*rig.core));
  rig.core.reset();
  auto driver = engine::audio::NullDriver::start(cell, 48000);

  ASSERT_TRUE(eventually([&] { return rig.shared->plugin_crashed.load(std::memory_order_acquire) != 0; }));
  // Commands still reach the silent core.
  ASSERT_TRUE(rig.push(Cmd::simple(Cmd::Play)));
  ASSERT_TRUE(eventually([&] { return rig.shared->playing.load(); }));
  {
    engine::core::Core* core = audio_test::take(*cell);
    EXPECT_TRUE(core->silent);
    std::vector<float> l(256, 1.0f), r(256, 1.0f);
    core->process_stereo(l, r);
    cell->unlock();
    for (float v : l) ASSERT_EQ(v, 0.0f);
  }

  // A project load replaces the device and ends the muting.
  auto load = core_rig::batch_of(core_rig::basic_program(1), 2);
  load->reset_transport = true;
  load->instruments.emplace_back(0u, std::make_unique<probe::Instrument>(
                                         probe::InstrumentOptions{.dc = 0.5f, .active = true}));
  ASSERT_TRUE(rig.install(std::move(load)));
  ASSERT_TRUE(eventually([&] { return rig.shared->plugin_crashed.load(std::memory_order_acquire) == 0; }));
  EXPECT_EQ(rig.shared->applied_version.load(), 2u);
  driver.reset();
  engine::core::Core* core = audio_test::take(*cell);
  EXPECT_FALSE(core->silent);
  std::vector<float> l(64), r(64);
  core->process_stereo(l, r);
  EXPECT_FLOAT_EQ(l[10], 0.5f);
  cell->unlock();
  rig.drain_retired();
}

TEST(OutputCallback, DevicesRunWithSubnormalsFlushedOnTheHostsAndTheNullDriversThreads) {
  using namespace audio_test;
  Driven d;
  std::atomic<int> flushed{0}, plain{0};
  d.probe->options().on_process = [&](std::size_t) { ++(engine::threads::denormals_flushed() ? flushed : plain); };
  std::thread([&] {
    auto cb = d.callback(2);
    std::vector<float> buf(2 * 512);
    cb(buf.data(), buf.size(), {1, 1});
  }).join();
  EXPECT_GT(flushed.load(), 0);
  EXPECT_EQ(plain.load(), 0);
  flushed = 0;
  {
    auto driver = engine::audio::NullDriver::start(d.cell, 48000);
    EXPECT_TRUE(eventually([&] { return flushed.load() > 0; }));
  }
  EXPECT_EQ(plain.load(), 0);
}
