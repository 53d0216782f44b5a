// The external MIDI clock: the pulse follower, transport control from sync
// messages, tempo steering, the lost-clock pause and clock out.
#include "engine/core/core.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <optional>
#include <thread>
#include <vector>

#include "support/core_rig.h"

namespace core_clock_test {

using engine::clock::ClockEv;
using engine::clock::SyncEv;
using engine::clock::SyncFollower;

constexpr double kPeriod = 20833333.0;  // ns per pulse at 120 BPM
std::uint64_t g_now = 0;
std::uint64_t now() { return g_now; }

double bpm_of(const SyncFollower& f) { return 60e9 / (f.period * 24.0); }

TEST(SyncFollower, AveragesLocksAndRestartsOnOutliers) {
  SyncFollower f;
  f.pulse(1e9);
  EXPECT_EQ(f.count, 1u);
  f.pulse(1e9 + kPeriod);
  EXPECT_NEAR(bpm_of(f), 120.0, 1e-3);
  for (int k = 2; k < 60; ++k) f.pulse(1e9 + kPeriod * k);
  EXPECT_EQ(f.count, 60u);
  EXPECT_EQ(f.misses, 0u);
  // Three pulses each 30 % late: two outliers are filtered in, the third
  // restarts the averaging.
  double t = 1e9 + kPeriod * 59;
  for (int k = 1; k <= 2; ++k) {
    t = f.next + 0.3 * kPeriod;
    f.pulse(t);
    EXPECT_EQ(f.misses, static_cast<std::uint32_t>(k));
    EXPECT_GT(f.count, 60u);
  }
  f.pulse(f.next + 0.3 * kPeriod);
  EXPECT_EQ(f.count, 1u);
  // A pulse back in time restarts too.
  f.pulse(f.last + kPeriod);
  f.pulse(f.last - 1.0);
  EXPECT_EQ(f.count, 1u);
}

// A 133.3 BPM clock whose pulses fall on whole frames at 48 kHz (900 or 901
// apart), stamped with a scheduling jitter of up to ± the given time, some
// pulses lost on the way: after two bars every reading is within 0.05 BPM,
// and every pulse, lost or not, is accounted for.
TEST(SyncFollower, ReadsAJitteryClockWithinFiveHundredthsOfABpm) {
  struct Case {
    double jitter_ns;
    int lose_every;  // 0: none lost
  };
  const Case cases[] = {{0.0, 0}, {1e6, 0}, {2e6, 0}, {1e6, 97}};
  constexpr double kBpm = 133.3;
  const double frames_per_pulse = 48000.0 * 60.0 / (kBpm * 24.0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.jitter_ns);
    SCOPED_TRACE(c.lose_every);
    SyncFollower f;
    std::uint32_t seed = 12345;
    const auto uniform = [&] {
      seed = seed * 1664525u + 1013904223u;
      return static_cast<double>(seed >> 8) / static_cast<double>(1u << 24) * 2.0 - 1.0;
    };
    double lo = 1e9, hi = 0.0;
    int counted = -1;  // pulses the follower accounts for, lost ones included
    for (int k = 0; k < 24 * 40; ++k) {
      const double frame = std::floor(frames_per_pulse * k);
      const double t = 1e9 + frame / 48000.0 * 1e9 + c.jitter_ns * uniform();
      if (c.lose_every && k % c.lose_every == c.lose_every - 1) continue;
      f.pulse(t);
      counted += static_cast<int>(f.steps);
      if (k < 24 * 8) continue;
      lo = std::min(lo, bpm_of(f));
      hi = std::max(hi, bpm_of(f));
    }
    EXPECT_NEAR(lo, kBpm, 0.05);
    EXPECT_NEAR(hi, kBpm, 0.05);
    EXPECT_GT(f.count, 24u * 30);
    EXPECT_EQ(counted, 24 * 40 - 1);
  }
}

// The sender parks, reads the sequence, looks for work and waits: a post
// then ends the wait wherever it falls (the audio thread's only while the
// sender is parked, a command's always), and none is lost.
TEST(SenderWake, PostsEndTheWaitAndNoneIsLost) {
  using namespace std::chrono;
  for (const bool from_rt : {true, false}) {
    for (const auto lead : {0ms, 20ms}) {
      engine::clock::Wake w;
      std::atomic<bool> work{false};
      const auto t0 = steady_clock::now();
      std::thread sender([&] {
        if (from_rt) w.park();
        const auto seen = w.sequence();
        if (!work) w.wait(seen, 60'000'000'000);
        w.unpark();
      });
      std::this_thread::sleep_for(lead);
      work = true;
      if (from_rt) w.post_rt();
      else w.post();
      sender.join();
      EXPECT_LT(steady_clock::now() - t0, 30s) << from_rt << " " << lead.count();
    }
  }
}

struct Clocked {
  core_rig::Rig rig = core_rig::make_private(48000.0f, false);
  engine::rt::Producer<SyncEv> sync;
  engine::rt::Consumer<ClockEv> out;

  Clocked() {
    auto p = core_rig::basic_program(1);
    p->song_mode = true;
    p->song_length = 1e6;
    rig.core->apply_batch(core_rig::batch_of(std::move(p)));
    auto& cs = *rig.shared->clock;
    rig.core->attach_clock(*cs.take_rt());
    sync = *cs.take_sync_in();
    out = *cs.take_clock_out();
    rig.core->now_ns = &now;
    g_now = 1'000'000'000;
  }
  engine::core::Core& core() { return *rig.core; }
  engine::clock::ClockShared& shared() { return *rig.shared->clock; }
  void push(std::uint8_t status, std::uint64_t time = g_now, std::uint16_t value = 0) {
    SyncEv ev{time, value, status};
    ASSERT_TRUE(sync.try_push(ev));
  }
  // One 480-frame block (10 ms) at time g_now, then the clock moves on.
  void block() {
    rig.render(480, 480);
    g_now += 10'000'000;
  }
  // Pulses at 120 BPM up to g_now, rendering a block after each.
  void pulses(int count, double period = kPeriod) {
    for (int k = 0; k < count; ++k) {
      push(0xF8);
      rig.render(32, 32);
      g_now += static_cast<std::uint64_t>(period);
    }
  }
  std::vector<ClockEv> sent() {
    std::vector<ClockEv> v;
    ClockEv e;
    while (out.try_pop(e)) v.push_back(e);
    return v;
  }
};

TEST(CoreClock, FollowsTempoLocksAndStartsTheTransport) {
  Clocked c;
  c.shared().follow = true;
  c.pulses(2);
  EXPECT_NEAR(c.shared().tempo.load(), 120.0, 1e-3);
  c.pulses(21);
  EXPECT_FALSE(c.shared().locked.load());
  c.pulses(1);
  EXPECT_TRUE(c.shared().locked.load());
  EXPECT_FALSE(c.core().playing);

  c.push(0xFA);
  c.pulses(1);
  EXPECT_TRUE(c.core().playing);
  EXPECT_TRUE(c.shared().running.load());
  EXPECT_LT(c.core().position, 5.0);

  // A song position while running re-arms; the next pulse relocates.
  c.push(0xF2, g_now, 16);
  c.rig.render(32, 32);
  EXPECT_EQ(c.core().clock.state, 1);
  c.pulses(1);
  EXPECT_EQ(c.core().clock.state, 2);
  EXPECT_NEAR(c.core().position, 3840.0, 10.0);

  // Steering stays within 4 % of the measured tempo.
  c.pulses(30);
  const double ext = c.shared().tempo.load();
  EXPECT_NEAR(c.core().program().bpm, ext, ext * 0.04 + 1e-9);
}

TEST(CoreClock, ContinueAfterASongPositionStartsThere) {
  Clocked c;
  c.shared().follow = true;
  c.pulses(4);
  c.push(0xF2, g_now, 16);
  c.push(0xFB);
  c.pulses(1);
  EXPECT_TRUE(c.core().playing);
  EXPECT_NEAR(c.core().position, 3840.0, 5.0);
}

TEST(CoreClock, LosingTheClockPausesAndCounts) {
  Clocked c;
  c.shared().follow = true;
  c.pulses(8);
  c.push(0xFA);
  c.pulses(1);
  ASSERT_TRUE(c.core().playing);
  // 8 periods are 167 ms: the half-second floor holds.
  g_now += 400'000'000;
  c.block();
  EXPECT_TRUE(c.core().playing);
  g_now += 200'000'000;
  c.block();
  EXPECT_FALSE(c.core().playing);
  EXPECT_EQ(c.shared().lost.load(), 1u);
  EXPECT_FALSE(c.shared().running.load());
}

// A master that stops, stays silent for a second and then continues, sets
// a song position and continues, or starts: the transport plays again each
// time, from where it stood, the song position or 0, and the clock counts
// as lost never.
TEST(CoreClock, EveryRestartAfterASilentStopPlaysAgain) {
  Clocked c;
  c.shared().follow = true;
  c.push(0xFA);
  c.pulses(48);
  ASSERT_TRUE(c.core().playing);
  struct Restart {
    std::vector<std::pair<std::uint8_t, std::uint16_t>> messages;
    double at;  // tick, or below 0: where the transport stood
  };
  const Restart restarts[] = {{{{0xFB, 0}}, -1.0}, {{{0xF2, 16}, {0xFB, 0}}, 3840.0}, {{{0xFA, 0}}, 0.0}};
  for (const Restart& r : restarts) {
    c.push(0xFC);
    c.block();
    ASSERT_FALSE(c.core().playing);
    const double stood = c.core().position;
    g_now += 1'000'000'000;
    c.block();
    for (const auto& [status, value] : r.messages) c.push(status, g_now, value);
    c.block();
    c.pulses(2);
    EXPECT_TRUE(c.core().playing) << int(r.messages.back().first);
    EXPECT_TRUE(c.shared().running.load());
    EXPECT_NEAR(c.core().position, r.at < 0.0 ? stood : r.at, 100.0) << int(r.messages.back().first);
    c.pulses(24);
  }
  EXPECT_EQ(c.shared().lost.load(), 0u);
}

TEST(CoreClock, DriftBeyond480TicksJumpsAndTheOwnTempoComesBack) {
  Clocked c;
  c.core().program().bpm = 133.0;
  c.shared().follow = true;
  c.pulses(4);
  c.push(0xFA);
  c.pulses(1);
  EXPECT_NEAR(c.core().program().bpm, 120.0, 120.0 * 0.0401);
  // The external clock runs a whole bar ahead of the engine: it jumps.
  const double before = c.core().position;
  c.core().clock.internal_ticks -= 1000.0;
  c.rig.render(32, 32);
  EXPECT_GT(c.core().position, before + 900.0);
  // Following ends: the program's own tempo is restored.
  c.shared().follow = false;
  c.block();
  EXPECT_EQ(c.core().program().bpm, 133.0);

  // A tempo changed while following stays.
  c.shared().follow = true;
  c.pulses(4);
  c.push(0xFA);
  c.pulses(1);
  c.core().program().bpm = 90.0;
  c.pulses(1);
  c.shared().follow = false;
  c.block();
  EXPECT_EQ(c.core().program().bpm, 90.0);
}

TEST(CoreClock, ClockOutSendsPositionContinueStartStopAndCountsOverflow) {
  {
    Clocked c;
    c.shared().send = true;
    // Between two 16ths: the next one, which the transport reaches first.
    c.core().locate(1000.0);
    auto s = c.sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].status, 0xF2);
    EXPECT_EQ(s[0].data1, 5);
    c.core().play();
    c.rig.render(32, 32);
    s = c.sent();
    ASSERT_EQ(s.size(), 2u);  // the first pulse waits for tick 1200
    EXPECT_EQ(s[0].status, 0xF2);
    EXPECT_EQ(s[0].data1, 5);
    EXPECT_EQ(s[1].status, 0xFB);
    // A locate while sending: Stop, the new position, Continue.
    c.core().locate(2400.0);
    s = c.sent();
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].status, 0xFC);
    EXPECT_EQ(s[1].status, 0xF2);
    EXPECT_EQ(s[1].data1, 10);
    EXPECT_EQ(s[2].status, 0xFB);
    // 120 BPM: 40 ticks a pulse, 1000 frames are 40 ticks.
    c.rig.render(48000, 480);
    s = c.sent();
    EXPECT_NEAR(static_cast<double>(s.size()), 48.0, 1.0);
    c.core().stop();
    s = c.sent();
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s.back().status, 0xFC);
  }
  {
    Clocked c;
    c.shared().send = true;
    c.core().play();
    auto s = c.sent();
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s[0].status, 0xFA);
    c.rig.render(48000 * 60, 4800);  // never drained: the ring fills
    EXPECT_GT(c.shared().out_overflow.load(), 0u);
  }
}

// Plays from ticks on and off the 16ths, and locates while playing: at
// every pulse the follower stands where the transport stands.
TEST(CoreClock, AFollowerStandsWhereTheTransportStandsFromTheFirstPulse) {
  struct Case {
    double from;
    std::optional<double> locate;  // while playing, after 0.25 s
  };
  const Case cases[] = {{1920.0, {}}, {1199.0, {}}, {0.0, {}}, {3840.0, 1000.0}, {0.0, 1920.0}, {500.0, 1199.5}};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.from << " " << k.locate.value_or(-1.0));
    Clocked c;
    c.shared().send = true;
    c.block();
    c.core().locate(k.from);
    c.sent();
    double tick0 = k.from;
    c.core().play();
    std::vector<ClockEv> s;
    if (k.locate) {
      for (int b = 0; b < 25; ++b) c.block();
      for (const auto& e : c.sent()) s.push_back(e);
      tick0 = *k.locate;
      c.core().locate(*k.locate);
    }
    for (int b = 0; b < 50; ++b) c.block();
    for (const auto& e : c.sent()) s.push_back(e);
    // From the last Start or Continue on.
    std::size_t i = 0;
    for (std::size_t j = 0; j < s.size(); ++j)
      if (s[j].status == 0xFA || s[j].status == 0xFB) i = j;
    ASSERT_LT(i, s.size());
    double stands = s[i].status == 0xFA ? 0.0 : -1.0;
    for (std::size_t j = 0; j < i; ++j)
      if (s[j].status == 0xF2) stands = (s[j].data1 | (s[j].data2 << 7)) * 240.0;
    ASSERT_GE(stands, 0.0);
    // The Continue goes out at the play or locate, when the transport is at
    // `tick0`; 1920 ticks a second.
    int pulses = 0;
    for (std::size_t j = i + 1; j < s.size(); ++j) {
      if (s[j].status != 0xF8) continue;
      const double at = tick0 + static_cast<double>(s[j].time - s[i].time) * 1920.0 / 1e9;
      ASSERT_NEAR(at, stands, 1.0) << "pulse " << pulses;
      stands += 40.0;
      ++pulses;
    }
    EXPECT_GE(pulses, 15);
  }
}

// A loop that wraps tells the follower of the loop start at the wrap's own
// time, as a locate while playing does, and the pulses go on from there.
TEST(CoreClock, EveryLoopWrapSendsTheLoopStart) {
  Clocked c;
  auto& p = c.core().program();
  p.loop_enabled = true;
  p.loop_start = 960.0;
  p.loop_end = 960.0 + 3840.0;  // one bar: 2 s at 120 BPM
  c.shared().send = true;
  c.block();
  c.core().locate(960.0);
  c.sent();
  const auto t0 = static_cast<std::int64_t>(g_now);
  c.core().play();
  for (int b = 0; b < 450; ++b) c.block();  // 4.5 s: two wraps
  const auto s = c.sent();
  std::vector<std::size_t> positions;
  for (std::size_t j = 0; j < s.size(); ++j)
    if (s[j].status == 0xF2) positions.push_back(j);
  ASSERT_EQ(positions.size(), 3u);  // at play and at each wrap
  for (std::size_t w = 1; w < 3; ++w) {
    SCOPED_TRACE(w);
    const std::size_t j = positions[w];
    ASSERT_GE(j, 1u);
    ASSERT_LT(j + 2, s.size());
    EXPECT_EQ(s[j - 1].status, 0xFC);
    EXPECT_EQ(s[j].data1 | (s[j].data2 << 7), 4);
    EXPECT_EQ(s[j + 1].status, 0xFB);
    EXPECT_EQ(s[j + 2].status, 0xF8);
    // At the wrap: 2 s a pass.
    EXPECT_NEAR(static_cast<double>(s[j].time - t0), 2e9 * static_cast<double>(w), 1e9 / 48000.0 + 1.0);
    EXPECT_NEAR(static_cast<double>(s[j + 2].time - s[j].time), 0.0, 1e9 / 48000.0 + 1.0);
    // 96 pulses a pass between the Continue and the Stop.
    EXPECT_EQ(j - positions[w - 1], 99u);
  }
}


// Loops of every length, played from their start or after a locate, in
// device blocks of 256 frames: every pass between a return's Continue and
// the next return's Stop holds exactly the loop's pulses (96 a 4/4 bar),
// and no pulse goes out at a return's frame ahead of its Stop.
TEST(CoreClock, EveryPassOfALoopHoldsItsOwnPulses) {
  struct Case {
    const char* what;
    double loop;  // ticks
    bool pattern_mode;
    std::optional<double> locate;  // while playing, after a quarter of the loop
  };
  const Case cases[] = {
      {"a 2-bar loop", 7680.0, false, {}},
      {"a 1-bar loop", 3840.0, false, {}},
      {"a 3-beat pattern", 2880.0, true, {}},
      {"a 2-bar loop after a locate", 7680.0, false, 1000.0},
      {"a 3-beat loop after a locate", 2880.0, false, 1199.5},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Clocked c;
    auto& p = c.core().program();
    if (k.pattern_mode) {
      engine::program::PatternProg pat;
      pat.length = k.loop;
      p.patterns.push_back(std::move(pat));
      p.pattern_slot = 0;
      p.song_mode = false;
    } else {
      p.loop_enabled = true;
      p.loop_start = 0.0;
      p.loop_end = k.loop;
    }
    c.shared().send = true;
    c.block();
    c.sent();
    double at = static_cast<double>(g_now);
    auto period = [&] {
      c.rig.render(256, 256);
      at += 256.0 * 1e9 / 48000.0;
      g_now = static_cast<std::uint64_t>(at);
    };
    c.core().play();
    const double seconds_per_tick = 60.0 / (120.0 * 960.0);
    const auto periods = [&](double ticks) { return static_cast<int>(ticks * seconds_per_tick * 48000.0 / 256.0); };
    if (k.locate) {
      for (int b = 0; b < periods(k.loop / 4.0); ++b) period();
      c.core().locate(*k.locate);
    }
    for (int b = 0; b < periods(12.5 * k.loop); ++b) period();
    const auto s = c.sent();
    // The passes that run from a return to the next one.
    std::vector<std::size_t> stops;
    for (std::size_t j = 0; j < s.size(); ++j)
      if (s[j].status == 0xFC) stops.push_back(j);
    const std::size_t first = k.locate ? 1 : 0;  // a locate's Stop opens a pass that is no whole loop
    ASSERT_GE(stops.size(), first + 10);
    for (std::size_t w = first + 1; w < stops.size(); ++w) {
      SCOPED_TRACE(testing::Message() << "return " << w);
      ASSERT_GE(stops[w], 1u);
      EXPECT_FALSE(s[stops[w] - 1].status == 0xF8 && s[stops[w] - 1].time == s[stops[w]].time)
          << "a pulse at the return's own frame, before its Stop";
      int pulses = 0;
      for (std::size_t j = stops[w - 1]; j < stops[w]; ++j) pulses += s[j].status == 0xF8;
      EXPECT_EQ(pulses, static_cast<int>(k.loop / 40.0));
    }
  }
}

}  // namespace core_clock_test
