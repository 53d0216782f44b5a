// The live-input time base, the live event word and the shared live block's
// starting values.
#include "engine/midi.h"

#include <gtest/gtest.h>

#include "engine/core.h"

namespace midi_test {

using engine::midi::LiveEv;
using namespace std::chrono_literals;

}  // namespace midi_test

TEST(LiveTime, ATimeBeforeTheEpochCountsAsZero) {
  using namespace midi_test;
  const auto origin = engine::midi::epoch();
  // The result is unsigned, so an earlier time would wrap to a huge number if it were not held at
  // 0.
  EXPECT_EQ(engine::midi::ns_since_epoch(origin - 5s), 0u);
  EXPECT_EQ(engine::midi::ns_since_epoch(origin), 0u);
  EXPECT_EQ(engine::midi::ns_since_epoch(origin + 1500ns), 1500u);
  const auto a = engine::midi::now_ns();
  EXPECT_GE(engine::midi::now_ns(), a);
}

// From the lowest byte up, a word holds kind, channel, first and second value. note_on(3, 60, 100)
// gives 00, 03, 3C and 64, read as 0x643C0300. A bend fills the upper 16 bits with its signed
// distance from 8192: 0 becomes -8192, or 0xE000, and 16383 becomes 8191, or 0x1FFF.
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

  const auto on = LiveEv::note_on(9, 36, 1);
  EXPECT_EQ(LiveEv::kind_of(on), LiveEv::NoteOn);
  EXPECT_EQ(LiveEv::channel_of(on), 9);
  EXPECT_EQ(LiveEv::first_of(on), 36);
  EXPECT_EQ(LiveEv::second_of(on), 1);
  // Reading back has to restore the sign, so the upper half is taken as a signed 16-bit number.
  EXPECT_EQ(LiveEv::bend_of(LiveEv::bend(0, 0)), -8192);
  EXPECT_EQ(LiveEv::bend_of(LiveEv::bend(0, 16383)), 8191);
  EXPECT_EQ(LiveEv::bend_of(LiveEv::bend(0, 8192)), 0);
}

TEST(LiveShared, SharedStateStartsWithNoTargetAndMidiRecording) {
  auto shared = engine::core::Shared::create();
  ASSERT_TRUE(shared->live);
  const auto& l = *shared->live;
  // The largest 32-bit value means no target, because 0 could be a real slot.
  EXPECT_EQ(l.target_slot.load(), 4294967295u);
  EXPECT_TRUE(l.rec_midi.load());
  EXPECT_FALSE(l.rec_audio.load());
  EXPECT_FALSE(l.armed.load());
  EXPECT_FALSE(l.monitoring.load());
  EXPECT_FALSE(l.input_open.load());
  EXPECT_EQ(l.state.load(), 0);
  EXPECT_EQ(l.count_in_bars.load() + l.count_in.load() + l.midi_received.load() + l.lost.load(), 0u);
  EXPECT_EQ(l.input_peak_l.load() | l.input_peak_r.load() | l.monitor_peak.load(), 0u);
  // The live ring set and the core hold the same block.
  auto ends = engine::record::live_channels(shared->live);
  // Compares the pointers, not the contents: both ends must see the same atomics as the core, or a
  // change made by one would not reach the others.
  EXPECT_EQ(ends.rt.shared, shared->live);
  EXPECT_EQ(ends.ctl.shared, shared->live);
}
