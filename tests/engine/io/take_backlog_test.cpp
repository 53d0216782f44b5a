// The take writer's backlog: chunks kept in memory beyond the capture ring,
// and past its bound, silence that keeps later audio at its place.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "engine/io/take_backlog.h"

namespace take_backlog_test {

using engine::input::Backlog;
using engine::input::Chunk;

// Chunk n of take `take`: `len` samples numbered on from n * len.
Chunk ramp_chunk(std::uint32_t take, std::size_t n, std::uint16_t len = 128, bool end = false) {
  Chunk c;
  c.take = take;
  c.len = len;
  c.end = end;
  for (std::size_t i = 0; i < len; ++i) c.samples[i] = static_cast<float>(n * len + i + 1);
  return c;
}

bool put(engine::input::ChunkProducer& ring, Chunk c) { return ring.try_push(c); }

struct Popped {
  std::vector<float> stream;  // zeros, then samples, of every chunk in order
  std::vector<Chunk> chunks;
  std::uint64_t dropped = 0;
};

Popped pop_all(Backlog& b) {
  Popped p;
  Chunk c;
  while (b.pop(c)) {
    p.stream.insert(p.stream.end(), c.zeros, 0.0f);
    p.stream.insert(p.stream.end(), c.samples.begin(), c.samples.begin() + c.len);
    p.dropped += c.dropped;
    p.chunks.push_back(c);
  }
  return p;
}

TEST(TakeBacklog, HoldsFarMoreThanTheRingInOrder) {
  auto [in, out] = engine::rt::ring<Chunk>(9);  // room for eight
  Backlog b(out, 0);
  // Sixty rings' worth, pulled as a drain thread would between pushes.
  for (std::size_t n = 0; n < 480; ++n) {
    ASSERT_TRUE(put(in, ramp_chunk(1, n)));
    if (n % 8 == 7) b.pull();
  }
  EXPECT_EQ(b.held(), 480u * 128u);
  const Popped p = pop_all(b);
  ASSERT_EQ(p.stream.size(), 480u * 128u);
  for (std::size_t i = 0; i < p.stream.size(); ++i) ASSERT_EQ(p.stream[i], static_cast<float>(i + 1)) << i;
  EXPECT_EQ(p.dropped, 0u);
  EXPECT_EQ(b.held(), 0u);
}

TEST(TakeBacklog, PastItsBoundAudioBecomesSilenceAtItsOwnPlace) {
  auto [in, out] = engine::rt::ring<Chunk>(engine::input::kChunkRing);
  // Room for seven chunks of 128 samples, not eight.
  Backlog b(out, 1000);
  for (std::size_t n = 0; n < 20; ++n) ASSERT_TRUE(put(in, ramp_chunk(1, n)));
  b.pull();
  EXPECT_EQ(b.held(), 7u * 128u);
  // Once the writer has emptied it, later chunks are kept again.
  for (std::size_t n = 20; n < 23; ++n) ASSERT_TRUE(put(in, ramp_chunk(1, n, 128, n == 22)));
  const Popped p = pop_all(b);
  // The thirteen dropped chunks are one stretch of silence.
  ASSERT_EQ(p.chunks.size(), 7u + 1u + 3u);
  EXPECT_EQ(p.chunks[7].zeros, 13u * 128u);
  EXPECT_TRUE(p.chunks.back().end);
  EXPECT_EQ(p.dropped, 13u * 128u);
  ASSERT_EQ(p.stream.size(), 23u * 128u);
  for (std::size_t i = 0; i < p.stream.size(); ++i) {
    const bool dropped = i >= 7 * 128 && i < 20 * 128;
    ASSERT_EQ(p.stream[i], dropped ? 0.0f : static_cast<float>(i + 1)) << i;
  }
}

TEST(TakeBacklog, DroppedChunksKeepTheirTakeTheirEndAndTheirGaps) {
  auto [in, out] = engine::rt::ring<Chunk>(16);
  Backlog b(out, 1);  // nothing fits
  Chunk gap = ramp_chunk(1, 0);
  gap.zeros = 50;
  gap.gap = true;
  for (const Chunk& c : {gap, ramp_chunk(1, 1), ramp_chunk(1, 2, 128, true), ramp_chunk(2, 0)})
    ASSERT_TRUE(put(in, c));
  const Popped p = pop_all(b);
  // Take 1 is one stretch of silence that still counts its gap and ends it.
  ASSERT_EQ(p.chunks.size(), 2u);
  EXPECT_EQ(p.chunks[0].take, 1u);
  EXPECT_TRUE(p.chunks[0].gap);
  EXPECT_EQ(p.chunks[0].zeros, 50u + 3u * 128u);
  EXPECT_EQ(p.chunks[0].dropped, 3u * 128u);
  EXPECT_TRUE(p.chunks[0].end);
  EXPECT_EQ(p.chunks[1].take, 2u);
  EXPECT_EQ(p.chunks[1].zeros, 128u);
  EXPECT_EQ(p.chunks[1].dropped, 128u);
  EXPECT_EQ(p.chunks[1].len, 0u);
}

TEST(TakeBacklog, ADrainThreadAndTheWriterShareTheRingInTurn) {
  auto [in, out] = engine::rt::ring<Chunk>(32);
  Backlog b(out, 0);
  constexpr std::size_t kChunks = 20000;
  std::atomic<bool> done{false};
  std::thread drain([&] {
    while (!done) {
      b.pull();
      std::this_thread::yield();
    }
  });
  std::thread capture([&, &in = in] {
    for (std::size_t n = 0; n < kChunks; ++n) {
      Chunk c = ramp_chunk(1, n, 16);
      while (!in.try_push(c)) std::this_thread::yield();
    }
  });
  std::vector<float> got;
  Chunk c;
  while (got.size() < kChunks * 16)
    if (b.pop(c))
      got.insert(got.end(), c.samples.begin(), c.samples.begin() + c.len);
    else
      std::this_thread::yield();
  capture.join();
  done = true;
  drain.join();
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], static_cast<float>(i + 1)) << i;
}

// What waits is counted take by take, silence past the bound included, so
// that a take's wait for the disk counts its own audio only.
TEST(TakeBacklog, CountsWhatWaitsTakeByTake) {
  using Waiting = std::vector<std::pair<std::uint32_t, std::uint64_t>>;
  auto [in, out] = engine::rt::ring<Chunk>(engine::input::kChunkRing);
  Backlog b(out, 1000);  // room for seven chunks of 128 samples
  for (std::size_t n = 0; n < 5; ++n) ASSERT_TRUE(put(in, ramp_chunk(1, n, 128, n == 4)));
  for (std::size_t n = 0; n < 4; ++n) ASSERT_TRUE(put(in, ramp_chunk(2, n)));
  b.pull();
  EXPECT_EQ(b.waiting_by_take(), (Waiting{{1, 5 * 128}, {2, 4 * 128}}));
  EXPECT_EQ(b.waiting(), 9u * 128u);
  Chunk c;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(b.pop(c));
  EXPECT_EQ(b.waiting_by_take(), (Waiting{{2, 4 * 128}}));
  pop_all(b);
  EXPECT_TRUE(b.waiting_by_take().empty());
}

}  // namespace take_backlog_test
