// Live MIDI placed into the next block: offsets, order, the per-block limit.
#include "engine/core/record.h"

#include <gtest/gtest.h>

#include "support/alloc_guard.h"

namespace record_test {

using engine::midi::LiveEv;

struct Block {
  std::shared_ptr<engine::record::LiveShared> shared = std::make_shared<engine::record::LiveShared>();
  engine::record::LiveChannels ch = engine::record::live_channels(shared);
  engine::rt::Producer<LiveEv> tx;
  engine::record::LiveRt rt;

  Block() {
    // The test stands in for the sink as the ring's producer.
    auto [p, c] = engine::rt::ring<LiveEv>(engine::record::kLiveMidiRing);
    tx = std::move(p);
    ch.rt.midi = std::move(c);
    rt.attach(std::move(ch.rt));
  }
  void push(std::uint64_t t, std::uint32_t word) {
    LiveEv ev{t, word};
    ASSERT_TRUE(tx.try_push(ev));
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> placed() const {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    for (const auto& p : rt.pending) out.emplace_back(LiveEv::first_of(p.word), p.offset);
    return out;
  }
};

}  // namespace record_test

TEST(LiveRt, BurstIsCutAtTheBlockLimitSortedAndCounted) {
  using namespace record_test;
  Block b;
  b.rt.begin_block(1'000'000, 128, 48000.0f);
  // 1500 events in reverse time order over the block.
  for (int i = 0; i < 1500; ++i) b.push(1'000'000 + static_cast<std::uint64_t>(1499 - i) * 1800, LiveEv::note_on(0, i % 128, 1));
  {
    alloc_guard::Scope audio;
    // A late callback: every event arrived before it, the last ones more
    // than a block after the window's start.
    b.rt.begin_block(4'000'000, 128, 48000.0f);
    EXPECT_EQ(audio.allocations(), 0u);
  }
  ASSERT_EQ(b.rt.pending.size(), 1024u);
  EXPECT_EQ(b.shared->lost.load(), 476u);
  for (std::size_t i = 1; i < b.rt.pending.size(); ++i) {
    const auto& p = b.rt.pending[i - 1];
    const auto& q = b.rt.pending[i];
    ASSERT_TRUE(p.offset < q.offset || (p.offset == q.offset && p.arrival < q.arrival)) << i;
  }
  EXPECT_EQ(b.rt.pending.back().offset, 127u);
}

TEST(LiveRt, OffsetsAreClampedRoundedAndKeepArrivalOrder) {
  using namespace record_test;
  Block b;
  b.rt.begin_block(10'000'000, 64, 48000.0f);
  b.push(1'000'000, LiveEv::note_on(0, 1, 1));     // before the window: 0
  b.push(10'000'000 + 31'300, LiveEv::note_on(0, 2, 1));  // 1.5 frames: 2
  b.push(10'000'000 + 31'300, LiveEv::note_on(0, 3, 1));  // same offset, later arrival
  b.push(10'000'000 + 20'833, LiveEv::note_on(0, 4, 1));  // 0.99984 frames: 1
  b.push(90'000'000, LiveEv::note_on(0, 5, 1));    // beyond the block: the last frame
  b.rt.begin_block(11'333'333, 64, 48000.0f);
  EXPECT_EQ(b.placed(), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 0}, {4, 1}, {2, 2}, {3, 2}, {5, 63}}));
  EXPECT_EQ(b.rt.window_start, 10'000'000u);
  EXPECT_EQ(b.rt.block_start, 11'333'333u);
}

TEST(LiveRt, FirstBlockAndEmptyBlocksPlaceEverythingAtTheStart) {
  using namespace record_test;
  Block b;
  b.push(5'000'000, LiveEv::note_on(0, 1, 1));
  b.push(9'000'000, LiveEv::note_on(0, 2, 1));
  b.rt.begin_block(10'000'000, 128, 48000.0f);  // the first block: its own start is the window
  EXPECT_EQ(b.placed(), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 0}, {2, 0}}));
  b.push(10'500'000, LiveEv::note_on(0, 3, 1));
  b.rt.begin_block(12'000'000, 0, 48000.0f);
  EXPECT_EQ(b.placed(), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{3, 0}}));
}

// A port on the server's frame clock can run its cycle before the block's
// callback: its events then lie within the block now starting, and they
// play in the next one at their own offsets, after those that waited.
TEST(LiveRt, EventsWithinTheStartingBlockWaitForTheNext) {
  using namespace record_test;
  Block b;
  b.rt.begin_block(10'000'000, 64, 48000.0f);
  b.push(11'000'000, LiveEv::note_on(0, 1, 1));            // in the last block: frame 48
  b.push(11'333'333 + 833'333, LiveEv::note_on(0, 2, 1));  // in this one: frame 40 of the next
  b.push(11'333'333 + 62'500, LiveEv::note_on(0, 3, 1));   // frame 3 of the next
  b.push(13'000'000, LiveEv::note_on(0, 4, 1));            // past this block: its last frame
  {
    alloc_guard::Scope audio;
    b.rt.begin_block(11'333'333, 64, 48000.0f);
    EXPECT_EQ(audio.allocations(), 0u);
  }
  EXPECT_EQ(b.placed(), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 48}, {4, 63}}));
  b.push(11'333'333 + 416'667, LiveEv::note_on(0, 5, 1));  // arrived during this block: frame 20
  b.push(11'333'333 + 62'500, LiveEv::note_on(0, 6, 1));   // the same frame as 3, later
  {
    alloc_guard::Scope audio;
    b.rt.begin_block(12'666'667, 64, 48000.0f);
    EXPECT_EQ(audio.allocations(), 0u);
  }
  EXPECT_EQ(b.placed(), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{3, 3}, {6, 3}, {5, 20}, {2, 40}}));
  b.rt.begin_block(14'000'000, 64, 48000.0f);
  EXPECT_TRUE(b.placed().empty());
}
