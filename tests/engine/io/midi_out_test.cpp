// MIDI output on a fake port service: message checks, ids, at-close
// messages, and the clock sender on an injected clock.
#include "engine/io/midi_out.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "engine/io/midi_fake.h"
#include "support/time_scale.h"

namespace midi_out_test {

using engine::midi_out::Message;
using namespace std::chrono_literals;

// Fake time: every reading moves it 1 us on; sleeps move it by the request
// plus `overshoot`, and yield for real so the thread does not burn a core.
struct FakeTime {
  // Atomic because the sender thread moves it while the tests read it. Starting at 50 ms keeps
  // times a few milliseconds in the past above zero.
  std::atomic<std::uint64_t> t{50'000'000};
  // Extra nanoseconds added to each sleep, which lets a test imitate a system that wakes threads
  // late.
  std::atomic<std::uint64_t> overshoot{0};
  // Both functions hold a pointer to this object, so it must outlive whoever was given the clock.
  engine::midi_out::SenderClock clock() {
    // fetch_add returns the old value, so 1000 is added again to hand back the time after the
    // step.
    return {[this] { return t.fetch_add(1000) + 1000; },
            [this](std::uint64_t ns, const engine::clock::Wake*, std::uint32_t) {
              // The wake argument is ignored: a sleep moves the time by its full length even if
              // something is posted meanwhile.
              t.fetch_add(ns + overshoot.load());
              std::this_thread::sleep_for(20us);
            }};
  }
};

struct Rig {
  std::shared_ptr<engine::clock::ClockShared> clock = std::make_shared<engine::clock::ClockShared>();
  engine::rt::Producer<engine::clock::ClockEv> out;
  std::shared_ptr<midi_fake::Layer> layer = std::make_shared<midi_fake::Layer>();
  std::shared_ptr<engine::midi_out::TimingList> timing = std::make_shared<engine::midi_out::TimingList>();
  // Declared before mgr, and so destroyed after it, because the manager's clock points into this
  // object.
  FakeTime time;
  engine::channel::Receiver<engine::midi_out::OutputList> updates;
  std::optional<engine::midi_out::MidiOutManager> mgr;

  explicit Rig(std::vector<std::string> destinations) {
    layer->s->destinations = std::move(destinations);
    // The test takes the producer end that the audio side would use, and so plays the audio
    // thread's part in push.
    out = std::move(clock->take_rt()->out);
    auto [tx, rx] = engine::channel::unbounded<engine::midi_out::OutputList>();
    updates = std::move(rx);
    mgr = engine::midi_out::MidiOutManager::start_with(clock, std::move(tx), engine::midi_out::list_with(layer),
                                                       engine::midi_out::open_with(layer), timing, time.clock());
  }
  ~Rig() { mgr->shutdown(); }
  // Queues one clock event due at `at`, in nanoseconds of the fake time, before the manager's
  // offset is applied. A failed ASSERT here returns from push only; the test itself goes on.
  void push(std::int64_t at, std::uint8_t status = 0xF8) {
    engine::clock::ClockEv ev{at, 1, status, 0, 0};
    ASSERT_TRUE(out.try_push(ev));
    clock->sender_wake.post_rt();  // as the audio thread does
  }
  // Copies the messages inside edit, since the manager may be writing to the layer at the same
  // time. A key that was never written to gives an empty list.
  std::vector<std::vector<std::uint8_t>> sent(const std::string& key) {
    std::vector<std::vector<std::uint8_t>> v;
    layer->edit([&](midi_fake::State& s) { v = s.sent[key]; });
    return v;
  }
  // Polls in real time for up to 400 * 5 ms = 2 s. It is content with more than n, so a test that
  // needs an exact number checks the counter afterwards.
  bool wait_sent(std::uint64_t n) {
    for (int i = 0; i < 400 && clock->sent.load() < n; ++i) std::this_thread::sleep_for(5ms);
    return clock->sent.load() >= n;
  }
};

}  // namespace midi_out_test

TEST(MidiOut, ValidMessageTable) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* error;  // null: valid
  };
  // With F0 and F7 included this is 1025 bytes, one over the limit, so the limit covers the whole
  // message and not just its data.
  std::vector<std::uint8_t> long_sysex(1025, 0x01);
  long_sysex.front() = 0xF0;
  long_sysex.back() = 0xF7;
  // Errors quote the bytes in decimal, so 0x90 0x3C reads as 144, 60. Length alone does not make a
  // message valid: the last byte of 0x90 0x3C 0x80 is 128, above the data range of 0..127. A SysEx
  // needs at least one data byte, yet a lone F7 passes.
  const Case cases[] = {
      {{0x90, 0x3C, 0x64}, nullptr},
      {{0x90, 0x3C}, "malformed MIDI message [144, 60]"},
      {{0x3C}, "MIDI message starts with a data byte (60)"},
      {{}, "an empty MIDI message"},
      {{0xF0, 0xF7}, "SysEx must be F0, data bytes 0..127, F7"},
      {{0xF0, 0x01, 0x80, 0xF7}, "SysEx must be F0, data bytes 0..127, F7"},
      {{0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}, nullptr},
      {long_sysex, "SysEx longer than 1024 bytes"},
      {{0xF8}, nullptr},
      {{0xF8, 0x00}, "malformed MIDI message [248, 0]"},
      {{0xF2, 0x00, 0x10}, nullptr},
      {{0xC0, 0x05}, nullptr},
      {{0x90, 0x3C, 0x80}, "malformed MIDI message [144, 60, 128]"},
      {{0xF7}, nullptr},
  };
  for (const auto& c : cases) {
    const auto r = engine::midi_out::valid_message(c.bytes);
    if (c.error) EXPECT_EQ(r, std::optional<std::string>(c.error)) << c.error;
    else EXPECT_EQ(r, std::nullopt);
  }
}

TEST(MidiOut, EnablesBySuffixedIdAndSendsAtCloseMessagesOnce) {
  using namespace midi_out_test;
  // Two destinations share a name, so the second has the id "Synth #2" in the manager and the key
  // "Synth@1" in the layer.
  Rig r({"Synth", "Synth"});
  auto l = r.mgr->set_enabled({"Synth #2"});
  ASSERT_TRUE(l.ok());
  ASSERT_EQ(l->size(), 2u);
  EXPECT_EQ((*l)[0].id, "Synth");
  EXPECT_FALSE((*l)[0].open);
  EXPECT_EQ((*l)[1].id, "Synth #2");
  EXPECT_TRUE((*l)[1].open);
  EXPECT_TRUE(r.mgr->is_open("Synth #2"));
  EXPECT_FALSE(r.mgr->is_open("Synth"));

  r.mgr->send("Synth #2", {{0x90, 60, 100}, {0x80, 60, 0}});
  // Waits until both notes are written before closing, so that the order checked below is certain.
  for (int i = 0; i < 200 && r.sent("Synth@1").size() < 2; ++i) std::this_thread::sleep_for(5ms);
  r.mgr->set_at_close("Synth #2", {{0xB0, 0x7B, 0x00}});
  ASSERT_TRUE(r.mgr->set_enabled({}).ok());
  // Read without waiting: set_enabled answers only after the port has been closed and its at-close
  // message written.
  EXPECT_EQ(r.sent("Synth@1"),
            (std::vector<std::vector<std::uint8_t>>{{0x90, 60, 100}, {0x80, 60, 0}, {0xB0, 0x7B, 0x00}}));
  ASSERT_TRUE(r.mgr->set_enabled({"Synth #2"}).ok());
  ASSERT_TRUE(r.mgr->set_enabled({}).ok());
  EXPECT_EQ(r.sent("Synth@1").size(), 3u);  // not restored on reopening

  r.layer->edit([](midi_fake::State& s) { s.refuse["Synth@0"] = engine::midi_ports::PortError::Disappeared; });
  auto failed = r.mgr->set_enabled({"Synth"});
  ASSERT_TRUE(failed.ok());
  EXPECT_EQ((*failed)[0].error, "Device disappeared");
}

// The at-close messages stay for the port that replaces the dropped one.
TEST(MidiOut, AConnectionTheServiceDroppedIsClosedUntilTheNextScanOpensIt) {
  using namespace midi_out_test;
  Rig rig({"Synth"});
  ASSERT_TRUE(rig.mgr->set_enabled({"Synth"}).ok());
  EXPECT_TRUE(rig.mgr->is_open("Synth"));
  rig.mgr->set_at_close("Synth", {{0xB0, 0x7B, 0x00}});
  // The destination stays listed and no scan is requested, so is_open below has to ask the
  // connection itself.
  rig.layer->edit([](midi_fake::State& s) { s.dropped.insert("Synth@0"); });
  EXPECT_FALSE(rig.mgr->is_open("Synth"));
  auto again = rig.mgr->rescan();
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE((*again)[0].open);
  EXPECT_EQ(rig.layer->opens("Synth@0"), 2);
  EXPECT_TRUE(rig.mgr->is_open("Synth"));
  // Neither the drop nor the reopening sends the at-close message; it goes out when the port is
  // closed on request.
  EXPECT_TRUE(rig.sent("Synth@0").empty());
  ASSERT_TRUE(rig.mgr->set_enabled({}).ok());
  EXPECT_EQ(rig.sent("Synth@0"), (std::vector<std::vector<std::uint8_t>>{{0xB0, 0x7B, 0x00}}));
}

// The service's list can change while a scan opens its ports: each id
// opens the destination listed under it, never one that moved into its
// place.
TEST(MidiOut, EachIdOpensItsOwnDestinationWhileOthersComeAndGo) {
  using namespace midi_out_test;
  Rig r(std::vector<std::string>{});
  ASSERT_TRUE(r.mgr->rescan().ok());  // past the first scan
  r.layer->edit([](midi_fake::State& s) {
    s.destinations = {"A", "B", "C"};
    // Opening A removes it from the list first, leaving B at 0 and C at 1. The position from the
    // scan would now lead to the wrong destination, so each port has to be looked up afresh.
    s.before_open = [](midi_fake::State& now) { now.destinations.erase(now.destinations.begin()); };
  });
  const auto l = r.mgr->set_enabled({"A", "B", "C"});
  ASSERT_TRUE(l.ok());
  ASSERT_EQ(l->size(), 3u);
  EXPECT_FALSE((*l)[0].open);
  EXPECT_EQ((*l)[0].error, "Device disappeared");
  EXPECT_TRUE((*l)[1].open);
  EXPECT_TRUE((*l)[2].open);
  // The note numbers differ, so a message sent to the wrong destination would show in the
  // comparison.
  r.mgr->send("B", {{0x90, 1, 100}});
  r.mgr->send("C", {{0x90, 2, 100}});
  const std::map<std::string, std::vector<std::uint8_t>> by_key{{"B@0", {0x90, 1, 100}}, {"C@1", {0x90, 2, 100}}};
  for (const auto& [key, note] : by_key) {
    SCOPED_TRACE(key);
    // Before C++20 a lambda cannot capture a structured binding, so key is copied into a variable
    // of its own.
    EXPECT_TRUE(testsupport::eventually([&, key = key] { return !r.sent(key).empty(); }, 2s, 5ms));
    EXPECT_EQ(r.sent(key), (std::vector<std::vector<std::uint8_t>>{note}));
    EXPECT_EQ(r.layer->opens(key), 1);
  }
}

// A destination that went away while it was being opened has no failure to
// remember, nor has one whose client the service would not open just then
// (a busy server): back again, each is opened by the next periodic scan.
// One the service refused stays refused until the list is asked for again.
TEST(MidiOut, ADestinationGoneWhileOpeningIsOpenedByTheNextScanOnceBack) {
  using namespace midi_out_test;
  Rig r(std::vector<std::string>{});
  ASSERT_TRUE(r.mgr->rescan().ok());  // past the first scan
  r.layer->edit([](midi_fake::State& s) {
    s.destinations = {"Keys", "Pads", "Drums"};
    s.refuse["Keys@0"] = engine::midi_ports::PortError::CreatePort;
    s.refuse["Pads@1"] = engine::midi_ports::PortError::Disappeared;
    s.refuse["Drums@2"] = engine::midi_ports::PortError::Unavailable;
  });
  const auto l = r.mgr->set_enabled({"Keys", "Pads", "Drums"});
  ASSERT_TRUE(l.ok());
  ASSERT_EQ(l->size(), 3u);
  // Kept so that the list from the later scan can be shown to carry the same error.
  const auto refused = (*l)[0].error;
  EXPECT_EQ(refused, "Couldn't open it (error creating MIDI output port). The JACK server refused it: check that it "
                     "is running and has room for more clients and ports.");
  EXPECT_EQ((*l)[1].error, "Device disappeared");
  EXPECT_EQ((*l)[2].error, "MIDI unavailable: MIDI support could not be initialized");
  engine::midi_out::OutputList back;
  // Empties the queue without waiting, so the next update is one that the periodic scan sent.
  while (r.updates.recv_until(std::chrono::steady_clock::now(), back) == engine::channel::RecvStatus::Item) {
  }
  // Every refusal is lifted, Keys' too, so if Keys stays closed it is because the manager
  // remembers the failure.
  r.layer->edit([](midi_fake::State& s) { s.refuse.clear(); });
  ASSERT_EQ(r.updates.recv_until(std::chrono::steady_clock::now() + testsupport::scaled(3s), back),
            engine::channel::RecvStatus::Item);
  ASSERT_EQ(back.size(), 3u);
  EXPECT_FALSE(back[0].open);
  EXPECT_EQ(back[0].error, refused);
  // The refused attempt is counted as an open, so 1 means that the scan did not even try Keys
  // again.
  EXPECT_EQ(r.layer->opens("Keys@0"), 1);
  for (std::size_t i : {1u, 2u}) {
    SCOPED_TRACE(back[i].id);
    EXPECT_TRUE(back[i].open);
    EXPECT_EQ(back[i].error, std::nullopt);
    EXPECT_TRUE(r.mgr->is_open(back[i].id));
  }
}

TEST(MidiOut, ClockGoesOutAtDuePlusOffsetAndCountsLateness) {
  using namespace midi_out_test;
  Rig r({"Synth"});
  ASSERT_TRUE(r.mgr->set_enabled({"Synth"}).ok());
  // A negative offset sends the clock ahead of its event time, here by 5 ms.
  r.mgr->set_clock({"Synth"}, -5'000'000);
  // Real time for the sender thread to take up the new ports before an event is queued.
  std::this_thread::sleep_for(50ms);
  const auto base = static_cast<std::int64_t>(r.time.t.load());
  r.push(base + 100'000'000, 0xFA);
  ASSERT_TRUE(r.wait_sent(1));
  {
    // The sender adds entries from its own thread, so the list is read under its lock.
    std::lock_guard lk(r.timing->mu);
    ASSERT_EQ(r.timing->entries.size(), 1u);
    const auto [due, sent] = r.timing->entries[0];
    // Due time is event time plus offset: 100 ms - 5 ms = 95 ms after base.
    EXPECT_EQ(due, static_cast<std::uint64_t>(base + 95'000'000));
    EXPECT_GE(sent, due);
    // The 100 us allowance is fake time, where each reading of the clock costs 1 us, so it does
    // not depend on how busy the machine is.
    EXPECT_LT(sent - due, 100'000u);
  }
  EXPECT_EQ(r.clock->late.load(), 0u);
  // Already 3 ms past its due time when it is queued.
  r.push(static_cast<std::int64_t>(r.time.t.load()) - 3'000'000 + 5'000'000);
  // The event time is now - 3 ms + 5 ms = now + 2 ms, and the -5 ms offset makes it due at now - 3
  // ms. It is still sent, but counted as late.
  ASSERT_TRUE(r.wait_sent(2));
  EXPECT_EQ(r.clock->late.load(), 1u);
  EXPECT_EQ(r.sent("Synth@0"), (std::vector<std::vector<std::uint8_t>>{{0xFA}, {0xF8}}));
}

TEST(MidiOut, ClearingTheClockPortsDiscardsTheQueue) {
  using namespace midi_out_test;
  Rig r({"Synth"});
  ASSERT_TRUE(r.mgr->set_enabled({"Synth"}).ok());
  r.mgr->set_clock({"Synth"}, 0);
  std::this_thread::sleep_for(50ms);
  // 1000 s ahead, so the three events are still waiting when the ports are cleared.
  const auto far = static_cast<std::int64_t>(r.time.t.load()) + 1'000'000'000'000;
  for (int i = 0; i < 3; ++i) r.push(far + i);
  r.mgr->set_clock({}, 0);
  std::this_thread::sleep_for(50ms);
  r.mgr->set_clock({"Synth"}, 0);
  std::this_thread::sleep_for(50ms);
  r.push(static_cast<std::int64_t>(r.time.t.load()), 0xFC);
  ASSERT_TRUE(r.wait_sent(1));
  // wait_sent is satisfied by one message or more, so this gives any leftover event time to show
  // before the exact count is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(r.clock->sent.load(), 1u);
  EXPECT_EQ(r.sent("Synth@0"), (std::vector<std::vector<std::uint8_t>>{{0xFC}}));
}

TEST(MidiOut, WriteErrorsArePrintedOnTheFirstAndEveryThousandth) {
  using namespace midi_out_test;
  Rig r({"Synth"});
  // No destination has this name, so each write fails; the events still raise the sent counter,
  // which is what wait_sent relies on.
  r.mgr->set_clock({"Ghost"}, 0);
  std::this_thread::sleep_for(50ms);
  testing::internal::CaptureStderr();
  const auto now = static_cast<std::int64_t>(r.time.t.load());
  // 1001 failures are enough for the first line and one more, but too few for a third.
  for (int i = 0; i < 1001; ++i) r.push(now);
  const bool all = r.wait_sent(1001);
  const auto err = testing::internal::GetCapturedStderr();
  // Asserted only after the capture has ended, because an early return would leave stderr captured
  // for the tests that follow.
  ASSERT_TRUE(all);
  std::size_t count = 0;
  for (auto at = err.find("[midi-out] Ghost: not open\n"); at != std::string::npos;
       at = err.find("[midi-out] Ghost: not open\n", at + 1))
    ++count;
  EXPECT_EQ(count, 2u);
}

TEST(MidiOut, WaiterWidensOnOvershootAndNarrowsSlowly) {
  using namespace midi_out_test;
  FakeTime time;
  const auto clk = time.clock();
  engine::midi_out::Waiter w;
  // The window is the estimated overshoot plus 150 us, so a new waiter starts from an estimate of
  // 1 ms.
  EXPECT_EQ(w.window(), 1'150'000u);
  time.overshoot = 2'000'000;
  const auto start = time.t.load();
  // False means that the target is still outside the window after this sleep. A single late
  // wake-up lifts the estimate to the measured 2 ms at once.
  EXPECT_FALSE(w.sleep_toward(start + 50'000'000, 1'000'000, clk));
  EXPECT_NEAR(w.estimate_ns, 2'000'000.0, 2000.0);  // the clock's own reading steps count as overshoot
  EXPECT_NEAR(static_cast<double>(w.window()), 2'150'000.0, 2000.0);
  time.overshoot = 0;
  const double before = w.estimate_ns;
  EXPECT_FALSE(w.sleep_toward(time.t.load() + 50'000'000, 1'000'000, clk));
  // A smaller overshoot moves the estimate by only 0.5 %: 2,000,000 * 0.995 + 1000 * 0.005 =
  // 1,990,005 ns. The 1000 is the step of one clock reading.
  EXPECT_NEAR(w.estimate_ns, before * 0.995 + 1000 * 0.005, 1.0);
  // With 1 ms to go the target is inside the window of about 2.14 ms, so the waiter reports that
  // it is close enough.
  EXPECT_TRUE(w.sleep_toward(time.t.load() + 1'000'000, 1'000'000, clk));
}
