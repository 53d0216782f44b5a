// The live-input time base, the live event word and the shared live block's
// starting values.
#include "engine/core/midi.h"

#include <gtest/gtest.h>

#include "engine/core/core.h"
#include "engine/core/record.h"

namespace midi_test {

using engine::midi::LiveEv;
using namespace std::chrono_literals;

}  // namespace midi_test

TEST(LiveTime, ATimeBeforeTheEpochCountsAsZero) {
  using namespace midi_test;
  const auto origin = engine::midi::epoch();
  // The result is unsigned, so without the floor at zero a time five seconds early would wrap to
  // an enormous value.
  EXPECT_EQ(engine::midi::ns_since_epoch(origin - 5s), 0u);
  EXPECT_EQ(engine::midi::ns_since_epoch(origin), 0u);
  EXPECT_EQ(engine::midi::ns_since_epoch(origin + 1500ns), 1500u);
  const auto a = engine::midi::now_ns();
  // Equality is allowed, because two readings may fall on the same clock tick.
  EXPECT_GE(engine::midi::now_ns(), a);
}

// From the lowest byte up, a word holds kind, channel, first and second data byte. Note on for
// channel 3, key 60, velocity 100 gives 00, 03, 3C, 64, read as 0x643C0300. A bend uses the upper
// 16 bits for its signed distance from 8192: 0 becomes -8192, or 0xE000, and 16383 becomes 8191,
// or 0x1FFF.
TEST(LiveEvWord, PacksEveryKindFromTheLowestByteUp) {
  using namespace midi_test;
  struct Case {
    const char* what;
    std::uint32_t word;
    std::uint32_t expected;
  } cases[] = {
      {"note on", LiveEv::note_on(3, 60, 100), 0x643C0300u},
      {"note off carries no velocity", LiveEv::note_off(15, 127), 0x007F0F01u},
      {"controller", LiveEv::control(0, 64, 127), 0x7F400002u},
      {"channel above 15 keeps its low nibble", LiveEv::note_on(17, 1, 1), 0x01010100u},
      {"bend at rest", LiveEv::bend(2, 8192), 0x00000203u},
      {"bend fully down", LiveEv::bend(0, 0), 0xE0000003u},
      {"bend fully up", LiveEv::bend(0, 16383), 0x1FFF0003u},
  };
  for (const auto& c : cases) EXPECT_EQ(c.word, c.expected) << c.what;

  // Channel, key and velocity all differ, so a getter that reads the wrong byte shows up.
  const auto on = LiveEv::note_on(9, 36, 1);
  EXPECT_EQ(LiveEv::kind_of(on), LiveEv::NoteOn);
  EXPECT_EQ(LiveEv::channel_of(on), 9);
  EXPECT_EQ(LiveEv::first_of(on), 36);
  EXPECT_EQ(LiveEv::second_of(on), 1);
  EXPECT_EQ(LiveEv::bend_of(LiveEv::bend(0, 0)), -8192);
  EXPECT_EQ(LiveEv::bend_of(LiveEv::bend(0, 16383)), 8191);
  EXPECT_EQ(LiveEv::bend_of(LiveEv::bend(0, 8192)), 0);
}

TEST(LiveShared, SharedStateStartsWithNoTargetAndMidiRecording) {
  auto shared = engine::core::Shared::create();
  ASSERT_TRUE(shared->live);
  const auto& l = *shared->live;
  // The largest 32-bit value stands for no target.
  EXPECT_EQ(l.target_slot.load(), 4294967295u);
  EXPECT_TRUE(l.rec_midi.load());
  EXPECT_FALSE(l.rec_audio.load());
  EXPECT_FALSE(l.armed.load());
  EXPECT_FALSE(l.monitoring.load());
  EXPECT_FALSE(l.input_open.load());
  EXPECT_EQ(l.state.load(), 0);
  EXPECT_EQ(l.count_in_bars.load() + l.count_in.load() + l.midi_received.load() + l.lost.load(), 0u);
  // Joined with a bitwise or, the peaks give 0 only when every one of them is 0.
  EXPECT_EQ(l.input_peak_l.load() | l.input_peak_r.load() | l.monitor_peak.load(), 0u);
  // The live ring set and the core hold the same block.
  auto ends = engine::record::live_channels(shared->live);
  // These compare pointers: both ends must refer to the very same block, or what one side stores
  // would never reach the other.
  EXPECT_EQ(ends.rt.shared, shared->live);
  EXPECT_EQ(ends.ctl.shared, shared->live);
}

namespace midi_test {

using engine::midi::CcEv;
using engine::midi::GridHit;

// A sink over its own rings, with the sync ring attached and port "sync" as
// the sync device.
struct SinkRig {
  // Declared before `ch`, which is built from it. Members are initialised in declaration order, so
  // the two must not be swapped.
  std::shared_ptr<engine::record::LiveShared> shared = std::make_shared<engine::record::LiveShared>();
  engine::record::LiveChannels ch = engine::record::live_channels(shared);
  engine::clock::ClockShared clock;
  // Optional because it can be filled only in the constructor body, once the clock has handed out
  // its real-time ends.
  std::optional<engine::rt::Consumer<engine::clock::SyncEv>> sync;
  engine::midi::PortId sync_port = std::make_shared<const std::string>("sync");
  engine::midi::PortId keys = std::make_shared<const std::string>("keys");

  // Without `attach_sync` the sync device is still named, but the sink has no ring to put clock
  // bytes in.
  explicit SinkRig(bool attach_sync = true) {
    auto ends = clock.take_rt();
    sync = std::move(ends->sync);
    if (attach_sync) sink().set_sync_ring(*clock.take_sync_in());
    sink().set_sync_device("sync");
  }
  engine::midi::MidiSink& sink() { return *ch.ctl.sink; }
  // Each call is one packet: running status starts at 0 and is gone on return. All events of the
  // packet share the time `t`.
  void feed(const std::vector<std::uint8_t>& bytes, const engine::midi::PortId& port, std::uint64_t t = 7) {
    std::uint8_t running = 0;
    sink().feed_at(t, port, bytes, running);
  }
  // Empties the ring, so a bare call also serves to clear earlier events before the next step of a
  // test.
  std::vector<LiveEv> live() {
    std::vector<LiveEv> out;
    LiveEv ev;
    while (ch.rt.midi->try_pop(ev)) out.push_back(ev);
    return out;
  }
  // Drains the ring through `live`, so the times are lost. A test that needs both has to call
  // `live` itself.
  std::vector<std::uint32_t> words() {
    std::vector<std::uint32_t> out;
    for (auto& e : live()) out.push_back(e.word);
    return out;
  }
  std::vector<CcEv> ccs() {
    std::vector<CcEv> out;
    CcEv ev;
    // With a deadline of now this takes what is already queued and does not wait for more.
    while (ch.ctl.cc.recv_until(std::chrono::steady_clock::now(), ev) == engine::channel::RecvStatus::Item)
      out.push_back(ev);
    return out;
  }
  std::vector<engine::clock::SyncEv> clocks() {
    std::vector<engine::clock::SyncEv> out;
    engine::clock::SyncEv ev;
    while (sync->try_pop(ev)) out.push_back(ev);
    return out;
  }
};

}  // namespace midi_test

TEST(MidiSink, ParsesChannelMessagesIntoLiveWords) {
  using namespace midi_test;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint32_t> words;
    // Messages received, which can differ from the number of words: modulation counts 1 here but
    // puts nothing in the live ring.
    std::uint32_t counted;
  };
  // Bend data comes low seven bits first, so 0x00, 0x40 is 64 * 128 = 8192, the centre, and 0x7F,
  // 0x7F is 16383. Program change and both kinds of pressure are neither played nor counted, yet
  // their data bytes must be skipped without upsetting the parser.
  const Case cases[] = {
      {"running status", {0x90, 0x3C, 0x64, 0x3E, 0x50}, {LiveEv::note_on(0, 60, 100), LiveEv::note_on(0, 62, 80)}, 2},
      {"clock byte inside a note", {0x90, 0x3C, 0xF8, 0x64}, {LiveEv::note_on(0, 60, 100)}, 1},
      {"leading data bytes", {0x3C, 0x64, 0x91, 0x3C, 0x64}, {LiveEv::note_on(1, 60, 100)}, 1},
      {"velocity 0 is a note off", {0x90, 0x3C, 0x00}, {LiveEv::note_off(0, 60)}, 1},
      {"note off drops its velocity", {0x85, 0x3C, 0x40}, {LiveEv::note_off(5, 60)}, 1},
      {"bend centre", {0xE0, 0x00, 0x40}, {LiveEv::bend(0, 8192)}, 1},
      {"bend bottom", {0xE0, 0x00, 0x00}, {LiveEv::bend(0, 0)}, 1},
      {"bend top", {0xE0, 0x7F, 0x7F}, {LiveEv::bend(0, 16383)}, 1},
      {"modulation goes only to the application", {0xB0, 0x01, 0x40}, {}, 1},
      {"sustain plays too", {0xB0, 0x40, 0x7F}, {LiveEv::control(0, 64, 127)}, 1},
      {"program and channel pressure", {0xC0, 0x05, 0xD0, 0x40, 0xA0, 0x3C, 0x10}, {}, 0},
      {"SysEx clears running status", {0x90, 0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7, 0x3C, 0x64}, {}, 0},
      {"system common clears running status", {0x90, 0x3C, 0x64, 0xF6, 0x3C, 0x64}, {LiveEv::note_on(0, 60, 100)}, 1},
      {"truncated message", {0x90, 0x3C}, {}, 0},
  };
  for (const auto& c : cases) {
    // A fresh rig for each case keeps the counters from adding up across the table.
    SinkRig r;
    r.feed(c.bytes, r.keys);
    EXPECT_EQ(r.words(), c.words) << c.what;
    EXPECT_EQ(r.shared->midi_received.load(), c.counted) << c.what;
    // Ignored or incomplete bytes are not losses. That counter is for events a full ring refused.
    EXPECT_EQ(r.shared->lost.load(), 0u) << c.what;
  }
  EXPECT_EQ(LiveEv::bend_of(LiveEv::bend(0, 0)), -8192);
  EXPECT_EQ(LiveEv::bend_of(LiveEv::bend(0, 16383)), 8191);
}

TEST(MidiSink, RunningStatusNeverCarriesToTheNextPacket) {
  using namespace midi_test;
  SinkRig r;
  r.feed({0x90}, r.keys);
  // These data bytes would complete a note if the status 0x90 had survived from the packet before.
  r.feed({0x3C, 0x64}, r.keys);
  EXPECT_TRUE(r.live().empty());
  // Within one packet running status does hold: the second note has no status byte of its own and
  // carries the same time as the first.
  r.feed({0x90, 0x3C, 0x64, 0x3E, 0x50}, r.keys, 42);
  const auto evs = r.live();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].t_ns, 42u);
  EXPECT_EQ(evs[1].t_ns, 42u);
}

// A port that goes lets go of the keys it holds and of its pedal; what
// another port holds, and what the port let go of itself, stays as it is.
TEST(MidiSink, APortThatGoesLetsGoOfWhatItHolds) {
  using namespace midi_test;
  SinkRig r;
  const engine::midi::PortId other = std::make_shared<const std::string>("other");
  // Key 64 goes down and up again inside the packet, so it is no longer held when the port goes.
  // The last message presses the pedal.
  r.feed({0x90, 60, 100, 0x91, 62, 90, 0x90, 64, 80, 0x80, 64, 0, 0xB0, 64, 127}, r.keys);
  r.feed({0x90, 67, 100, 0xB0, 64, 127}, other);
  // Drops the events of the playing itself, so that what follows comes from the release alone.
  r.live();
  r.sink().release_port("keys", 99);
  const auto evs = r.live();
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[0].word, LiveEv::note_off(0, 60));
  EXPECT_EQ(evs[1].word, LiveEv::note_off(0, 62));
  EXPECT_EQ(evs[2].word, LiveEv::control(0, 64, 0));
  // The releases carry the time handed to `release_port`.
  EXPECT_EQ(evs[0].t_ns, 99u);
  // The first release also forgot what was held, so a repeated one sends nothing.
  r.sink().release_port("keys", 100);
  EXPECT_TRUE(r.live().empty());
  // All notes off lets go of everything the port held.
  r.feed({0xB0, 123, 0}, other);
  r.live();
  // This port had its pedal down as well. No pedal release follows either, so controller 123
  // cleared that record along with the key.
  r.sink().release_port("other", 101);
  EXPECT_TRUE(r.live().empty());
}

TEST(MidiSink, ControllersReachTheApplicationWithTheirPort) {
  using namespace midi_test;
  SinkRig r;
  // One status byte and three controller pairs by running status, all on channel 3. The
  // application gets all three, the live ring only 64 and 123.
  r.feed({0xB3, 0x01, 0x40, 0x40, 0x7F, 0x7B, 0x00}, r.keys);
  EXPECT_EQ(r.words(), (std::vector<std::uint32_t>{LiveEv::control(3, 64, 127), LiveEv::control(3, 123, 0)}));
  const auto ccs = r.ccs();
  ASSERT_EQ(ccs.size(), 3u);
  EXPECT_EQ(ccs[0].port, r.keys);  // the same string, not a copy
  EXPECT_EQ(ccs[0].channel, 3);
  EXPECT_EQ(ccs[0].controller, 1);
  EXPECT_EQ(ccs[0].value, 0x40);
  EXPECT_EQ(ccs[1].controller, 64);
  EXPECT_EQ(ccs[2].controller, 123);
}

TEST(MidiSink, ClockBytesGoToTheRingOnlyFromTheSyncPort) {
  using namespace midi_test;
  SinkRig r;
  // Active sensing, reset and the undefined bytes 0xF9 and 0xFD are passed over, which leaves five
  // events from eleven bytes.
  r.feed({0xF8, 0xFA, 0xFE, 0xF9, 0xFB, 0xFC, 0xFD, 0xFF, 0xF2, 0x10, 0x20}, r.sync_port, 99);
  auto evs = r.clocks();
  ASSERT_EQ(evs.size(), 5u);
  const std::uint8_t statuses[] = {0xF8, 0xFA, 0xFB, 0xFC, 0xF2};
  for (std::size_t i = 0; i < evs.size(); ++i) {
    EXPECT_EQ(evs[i].status, statuses[i]);
    EXPECT_EQ(evs[i].time, 99u);
  }
  // Song position also comes low seven bits first: 0x10 + 0x20 * 128 = 16 + 4096 = 4112.
  EXPECT_EQ(evs[4].value, 4112);

  r.feed({0xF8, 0xF2, 0x10}, r.sync_port);  // song position cut off
  // The clock byte before the cut-off song position still counts.
  EXPECT_EQ(r.clocks().size(), 1u);
  r.feed({0xF2, 0x10, 0x80, 0x20}, r.sync_port);  // a status byte is not song position data
  EXPECT_TRUE(r.clocks().empty());

  r.feed({0xF8, 0xFA}, r.keys);
  EXPECT_TRUE(r.clocks().empty());
  r.sink().set_sync_device(std::nullopt);
  // With no sync device set, even the port that was followed until now is ignored.
  r.feed({0xF8}, r.sync_port);
  EXPECT_TRUE(r.clocks().empty());
  EXPECT_EQ(r.shared->lost.load(), 0u);

  SinkRig unattached(false);
  unattached.feed({0xF8, 0xFA}, unattached.sync_port);
  EXPECT_TRUE(unattached.clocks().empty());
  // With no ring attached, clock bytes are dropped without being counted as lost.
  EXPECT_EQ(unattached.shared->lost.load(), 0u);
}

TEST(MidiSink, GridFilterTakesItsNotesOffTheInstruments) {
  using namespace midi_test;
  SinkRig r;
  auto [tx, rx] = engine::channel::unbounded<GridHit>();
  engine::midi::GridFilter g;
  // The sender is copied, because the second filter below reports to the same receiver.
  g.hits = tx;
  for (int k = 36; k <= 51; ++k) g.notes[k] = true;
  g.channel = 9;
  r.sink().set_grid(std::move(g));
  // Only the first two messages are grid hits, a press and a release. The others fail on channel,
  // on key, and on kind: the bend has 36 as its first data byte, but that is no key.
  r.feed({0x99, 36, 100, 0x89, 36, 0, 0x90, 36, 100, 0x99, 60, 100, 0xE9, 36, 0x40}, r.keys);
  EXPECT_EQ(r.words(),
            (std::vector<std::uint32_t>{LiveEv::note_on(0, 36, 100), LiveEv::note_on(9, 60, 100), LiveEv::bend(9, 36 | 0x40 << 7)}));
  GridHit h;
  // Hits are queued during `feed`, so a deadline that has already passed is enough to collect
  // them.
  const auto now = std::chrono::steady_clock::now();
  ASSERT_EQ(rx.recv_until(now, h), engine::channel::RecvStatus::Item);
  EXPECT_TRUE(h.on);
  EXPECT_EQ(h.note, 36);
  ASSERT_EQ(rx.recv_until(now, h), engine::channel::RecvStatus::Item);
  EXPECT_FALSE(h.on);
  EXPECT_TRUE(rx.empty());

  // Controllers are grid input only when asked; value 0 is a release.
  engine::midi::GridFilter cc;
  cc.hits = tx;
  cc.notes[40] = true;
  cc.cc = true;
  cc.device = "keys";
  r.sink().set_grid(std::move(cc));
  // No channel is set on this filter, so a controller on channel 2 is accepted.
  r.feed({0xB2, 40, 0}, r.keys);
  r.feed({0xB2, 40, 5}, r.sync_port);
  ASSERT_EQ(rx.recv_until(now, h), engine::channel::RecvStatus::Item);
  EXPECT_FALSE(h.on);
  EXPECT_EQ(h.note, 40);
  EXPECT_TRUE(rx.empty());
  EXPECT_EQ(r.ccs().size(), 1u);  // the other port's controller
  r.sink().set_grid(std::nullopt);
  r.feed({0x99, 36, 100}, r.keys);
  // The ring was last emptied before the second filter was set, so a count of 1 also shows that
  // neither controller 40 message was played.
  EXPECT_EQ(r.words().size(), 1u);
}

TEST(MidiSink, FullRingsCountTheirLosses) {
  using namespace midi_test;
  SinkRig r;
  // One status byte followed by 4100 pairs of data, which running status turns into 4100 notes.
  std::vector<std::uint8_t> notes{0x90};
  for (int i = 0; i < 4100; ++i) {
    notes.push_back(60);
    notes.push_back(100);
  }
  r.feed(notes, r.keys);
  EXPECT_EQ(r.shared->midi_received.load(), 4100u);
  // The ring holds 4096 events, so 4100 - 4096 = 4 are refused. They still count as received.
  EXPECT_EQ(r.shared->lost.load(), 4u);
  std::vector<std::uint8_t> clocks(4100, 0xF8);
  r.feed(clocks, r.sync_port);
  // The clock ring refuses four more, and both rings add to the same counter.
  EXPECT_EQ(r.shared->lost.load(), 8u);
  EXPECT_EQ(r.clocks().size(), 4096u);
}

// The value sent at 100 ms opens a wait until 110 ms. 20 and then 30 arrive meanwhile, and the
// later replaces the earlier, so the flush at 110 gives 30. That flush opens a new wait, which is
// why 40 is held at 115.
TEST(CcThrottle, OneValuePerTenMillisecondsThenTheLatest) {
  using namespace midi_test;
  engine::midi::CcThrottle t;
  const auto port = std::make_shared<const std::string>("keys");
  const auto ms = [](std::uint64_t v) { return v * 1'000'000; };
  const auto cc = [&](std::uint8_t v) { return CcEv{port, 0, 1, v}; };
  EXPECT_EQ(t.offer(cc(10), ms(100)), std::optional<std::uint8_t>(10));
  EXPECT_EQ(t.offer(cc(20), ms(103)), std::nullopt);
  EXPECT_EQ(t.offer(cc(30), ms(106)), std::nullopt);
  EXPECT_TRUE(t.flush(ms(109)).empty());
  const auto out = t.flush(ms(110));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].value, 30);
  EXPECT_EQ(out[0].port, port);
  EXPECT_EQ(t.offer(cc(40), ms(115)), std::nullopt);
  // Another controller is not held by this one.
  EXPECT_EQ(t.offer(CcEv{port, 0, 2, 1}, ms(115)), std::optional<std::uint8_t>(1));

  engine::midi::CcThrottle at_epoch;
  EXPECT_EQ(at_epoch.offer(cc(1), 0), std::optional<std::uint8_t>(1));
  // An offer at time 0 opens no wait, so a value one nanosecond later goes straight through.
  EXPECT_EQ(at_epoch.offer(cc(2), 1), std::optional<std::uint8_t>(2));
}

TEST(CcThrottle, ManyKeysArePrunedButHeldValuesSurvive) {
  using namespace midi_test;
  engine::midi::CcThrottle t;
  for (int i = 0; i < 4100; ++i) {
    const auto port = std::make_shared<const std::string>("p" + std::to_string(i));
    t.offer(CcEv{port, 0, 1, 1}, 1000);
    // Three of the ports get a second value inside the wait, which the throttle has to hold back.
    if (i < 3) t.offer(CcEv{port, 0, 1, 2}, 1001);
  }
  EXPECT_EQ(t.size(), 4100u);
  // Nothing is due yet, but this call discards the 4097 entries that hold no value. Dropping one
  // of the other three would lose a controller's final position.
  EXPECT_TRUE(t.flush(1002).empty());
  EXPECT_EQ(t.size(), 3u);
  EXPECT_EQ(t.flush(20'000'000).size(), 3u);
}
