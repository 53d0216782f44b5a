// Cutting input blocks into take chunks along capture windows, the peaks,
// the monitor feed and the latency cell, on synthetic blocks and clock.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <fstream>
#include <limits>
#include <thread>

#include "engine/core/channel.h"
#include "engine/io/input_capture.h"
#include "engine/io/input_rig.h"
#include "engine/io/input_writer.h"
#include "support/proc.h"
#include "support/sh.h"

// The thread sanitizer owns the allocator, so the allocation guard stays out
// of that build (gcc and clang say they are in it differently).
#if defined(__SANITIZE_THREAD__)
#define ZELVO_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZELVO_TSAN 1
#endif
#endif
#ifndef ZELVO_TSAN
#include "support/alloc_guard.h"
#endif

namespace input_capture_test {

using engine::input::Chunk;
using input_rig::CaptureRig;

constexpr std::uint64_t kT = 100'000'000'000;  // 100 s after the epoch
constexpr std::uint64_t kP = 20'000;           // frame period at 50000 Hz

// The left samples of a stereo chunk as frame indices (left = first + i).
std::vector<float> lefts(const Chunk& c) {
  std::vector<float> out;
  for (std::size_t i = 0; i < c.len; i += 2) out.push_back(c.samples[i]);
  return out;
}

float peak_of(const std::atomic<std::uint32_t>& cell) { return std::bit_cast<float>(cell.load()); }

TEST(InputCapture, WindowStartAndStopCutFramesAtTheirTimes) {
  // A start 2.5 periods in takes frames from 3; a stop at t0 + 10 P takes
  // frames up to 9 and ends the take in the same block.
  CaptureRig rig;
  rig.start(1, kT + 5 * kP / 2);
  rig.stop(1, kT + 10 * kP);
  rig.block(16, kT);
  auto chunks = rig.drain();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].take, 1u);
  EXPECT_TRUE(chunks[0].end);
  EXPECT_EQ(chunks[0].zeros, 0u);
  EXPECT_EQ(lefts(chunks[0]), (std::vector<float>{3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(chunks[0].samples[1], 3.125f);  // right channel of frame 3
}

TEST(InputCapture, AWindowSpanningBlocksEndsInTheBlockThatReachesItsStop) {
  CaptureRig rig;
  rig.start(4, kT + 5 * kP / 2);
  rig.block(8, kT, 0.0f);
  rig.stop(4, kT + 8 * kP + 10 * kP);
  rig.block(8, kT + 8 * kP, 8.0f);  // t_end = t0 + 8 P: before the stop
  rig.block(8, kT + 16 * kP, 16.0f);
  auto chunks = rig.drain();
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(lefts(chunks[0]), (std::vector<float>{3, 4, 5, 6, 7}));
  EXPECT_FALSE(chunks[0].end);
  EXPECT_EQ(lefts(chunks[1]), (std::vector<float>{8, 9, 10, 11, 12, 13, 14, 15}));
  EXPECT_FALSE(chunks[1].end);
  EXPECT_EQ(lefts(chunks[2]), (std::vector<float>{16, 17}));
  EXPECT_TRUE(chunks[2].end);
}

TEST(InputCapture, WindowsWhollyBeforeTheBlockGiveOnlyAnEmptyEndChunk) {
  CaptureRig rig;
  rig.start(2, kT - 5 * kP);
  rig.stop(2, kT - 2 * kP);
  rig.block(16, kT);
  auto chunks = rig.drain();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].take, 2u);
  EXPECT_TRUE(chunks[0].end);
  EXPECT_FALSE(chunks[0].has_data());
}

TEST(InputCapture, LateWindowsCarryTheirLeadInAsAZeroCount) {
  // The lead-in is R x lateness (at most 10 s) per channel, carried as a
  // count so it never floods the ring; the block's audio follows at once.
  struct Case {
    const char* name;
    std::uint64_t late_ns;
    std::uint64_t zero_frames;
  };
  for (const Case& c : {Case{"half a second", 500'000'000, 25'000}, Case{"ten seconds", 10'000'000'000, 500'000},
                        Case{"thirty seconds", 30'000'000'000, 500'000}, Case{"on time", 0, 0}}) {
    SCOPED_TRACE(c.name);
    CaptureRig rig;
    rig.start(1, kT - c.late_ns);
    rig.block(256, kT);
    auto chunks = rig.drain();
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].zeros, 2 * c.zero_frames);
    EXPECT_EQ(chunks[0].len, 512u);
    EXPECT_EQ(chunks[0].samples[0], 0.0f);
    EXPECT_EQ(rig.shared->lost.load(), 0u);
  }
}

TEST(InputCapture, ATakeGoesOnFromTheFirstFrameOfEachLaterBlock) {
  // A block's time is measured when its callback runs. The second block is
  // dated 7 periods early, so the take's start seems to lie 1.5 periods
  // inside it; the take keeps every frame all the same.
  CaptureRig rig;
  rig.start(1, kT + 5 * kP / 2);
  rig.block(8, kT, 0.0f);
  rig.block(8, kT + kP, 8.0f);
  rig.block(8, kT + 16 * kP, 16.0f);
  std::vector<float> got;
  for (const Chunk& c : rig.drain()) {
    EXPECT_EQ(c.zeros, 0u);
    for (float f : lefts(c)) got.push_back(f);
  }
  std::vector<float> want;
  for (int i = 3; i < 24; ++i) want.push_back(static_cast<float>(i));
  EXPECT_EQ(got, want);
}

TEST(InputCapture, CyclesSkippedAroundAnXrunBecomeSilenceInTheTake) {
  // Blocks of 8 frames; each case dates them `shift` periods later than
  // their frames, and reports an xrun before block `xrun_at` (none when
  // negative). Skipped cycles show as lateness by whole blocks that lasts,
  // and count only near an xrun report; a callback that merely woke late is
  // on time again at the next block, or late by whole blocks when its
  // lateness cost it the next cycle.
  struct Case {
    const char* name;
    std::array<std::uint64_t, 6> shift;  // periods
    int xrun_at;
    std::uint64_t zero_frames;
    std::size_t gap_chunk;  // index of the chunk that carries them
  };
  const Case cases[] = {
      {"one cycle skipped", {0, 0, 0, 8, 8, 8}, 3, 8, 3},
      {"two cycles skipped", {0, 0, 0, 16, 16, 16}, 3, 16, 3},
      {"report a block early", {0, 0, 0, 8, 8, 8}, 2, 8, 3},
      {"report a block late", {0, 0, 0, 8, 8, 8}, 4, 8, 4},
      {"late wake-up of a whole block", {0, 0, 0, 8, 0, 0}, 3, 0, 0},
      {"late wake-up that costs the next cycle", {0, 0, 0, 5, 8, 8}, 3, 8, 4},
      {"late wake-up under half a block", {0, 0, 0, 3, 3, 3}, 3, 0, 0},
      {"lateness with no xrun report", {0, 0, 0, 8, 8, 8}, -1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureRig rig;
    rig.start(1, kT);
    for (int b = 0; b < 6; ++b) {
      if (b == c.xrun_at) rig.cap->note_xrun();
      rig.block(8, kT + (8 * b + c.shift[b]) * kP, 8.0f * b);
    }
    auto chunks = rig.drain();
    std::uint64_t zeros = 0, gaps = 0;
    std::vector<float> got;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].take, 1u);
      zeros += chunks[i].zeros;
      if (chunks[i].gap) {
        ++gaps;
        EXPECT_EQ(i, c.gap_chunk);
      }
      EXPECT_EQ(chunks[i].gap, chunks[i].zeros > 0);
      for (float f : lefts(chunks[i])) got.push_back(f);
    }
    EXPECT_EQ(zeros, 2 * c.zero_frames);
    EXPECT_EQ(gaps, c.zero_frames > 0 ? 1u : 0u);
    // Every frame that came is kept, in order.
    ASSERT_EQ(got.size(), 48u);
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], static_cast<float>(i));
  }
}

TEST(InputCapture, ATakeThatStartsWhileCyclesAreSkippedKeepsItsTimeline) {
  // Block 3's callback wakes 18 periods late, which costs the next two
  // cycles; block 4 comes on time again, 16 periods after its place. The
  // take starts 4 periods before block 4's first frame: that frame is the
  // take's fifth, whatever fills the four before it.
  CaptureRig rig;
  rig.start(1, kT + 44 * kP);
  const std::uint64_t shift[] = {0, 0, 0, 18, 16, 16};
  for (int b = 0; b < 6; ++b) {
    if (b == 3) rig.cap->note_xrun();
    rig.block(8, kT + (8 * b + shift[b]) * kP, 8.0f * b);
  }
  std::vector<float> got;
  std::uint64_t zeros = 0;
  for (const Chunk& c : rig.drain()) {
    zeros += c.zeros;
    for (float f : lefts(c)) got.push_back(f);
  }
  EXPECT_EQ(zeros, 0u);
  ASSERT_EQ(got.size(), 20u);
  EXPECT_EQ(got[4], 32.0f);
  EXPECT_EQ(got.back(), 47.0f);
}

TEST(InputCapture, SilenceForSkippedCyclesStopsAtTheTakesStop) {
  CaptureRig rig;
  rig.start(1, kT);
  rig.block(8, kT);
  rig.stop(1, kT + 11 * kP);  // 3 frames into the skipped cycle
  rig.cap->note_xrun();
  rig.block(8, kT + 16 * kP, 16.0f);
  rig.block(8, kT + 24 * kP, 24.0f);
  auto chunks = rig.drain();
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(lefts(chunks[0]), (std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_TRUE(chunks[1].end);
  EXPECT_TRUE(chunks[1].gap);
  EXPECT_EQ(chunks[1].zeros, 2u * 3);
  EXPECT_EQ(chunks[1].len, 0u);
}

// The take as one list of left samples, zeros written out.
std::vector<float> take_lefts(const std::vector<Chunk>& chunks, std::uint16_t channels = 2) {
  std::vector<float> out;
  for (const Chunk& c : chunks) {
    out.insert(out.end(), c.zeros / channels, 0.0f);
    for (std::size_t i = 0; i < c.len; i += channels) out.push_back(c.samples[i]);
  }
  return out;
}

TEST(InputCapture, WithAFrameClockEveryBlockStandsAtItsOwnFrame) {
  // Blocks of 8 frames whose samples are their frame numbers counted from
  // the take's first, dated with the jitter of their callbacks. Frames the
  // device skipped are silence exactly there; frames given twice are kept
  // once; the callback's time moves nothing.
  struct Case {
    const char* name;
    std::vector<std::uint32_t> frames;  // the clock at each block's first frame, from `base`
    std::vector<std::int64_t> jitter;   // periods each callback ran late (or early)
    std::uint32_t base;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> silent;  // [from, to) frames of the take
    std::size_t gaps;
  };
  const Case cases[] = {
      {"jittered callbacks", {0, 8, 16, 24, 32, 40}, {0, 0, 6, 12, 1, 7}, 1000, {}, 0},
      {"one cycle skipped", {0, 8, 16, 32, 40, 48}, {0, 0, 0, 0, 0, 0}, 1000, {{24, 32}}, 1},
      {"skipped cycles and a late callback", {0, 8, 16, 48, 56, 64}, {0, 0, 0, 30, 2, 0}, 1000, {{24, 48}}, 1},
      {"a callback held up half a block", {0, 8, 16, 24, 32, 40}, {0, 0, 0, 4, 4, 4}, 1000, {}, 0},
      {"a cycle given twice", {0, 8, 16, 16, 24, 32}, {0, 0, 0, 1, 0, 0}, 1000, {}, 0},
      {"a block over frames already taken", {0, 8, 12, 20, 28, 36}, {0, 0, 0, 0, 0, 0}, 1000, {}, 0},
      {"the clock wraps", {0, 8, 16, 32, 40, 48}, {0, 0, 0, 0, 0, 0}, 0xFFFFFFF0u, {{24, 32}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureRig rig;
    rig.start(1, kT);
    for (std::size_t b = 0; b < c.frames.size(); ++b) {
      const std::uint32_t f = c.frames[b];
      const auto t0 = static_cast<std::uint64_t>(static_cast<std::int64_t>(kT + f * kP) + c.jitter[b] * std::int64_t{kP});
      if (c.jitter[b] != 0) rig.cap->note_xrun();
      rig.block(8, t0, static_cast<float>(f), 0, c.base + f);
    }
    const auto chunks = rig.drain();
    std::size_t gaps = 0;
    for (const Chunk& ch : chunks) gaps += ch.gap ? 1 : 0;
    EXPECT_EQ(gaps, c.gaps);
    const auto got = take_lefts(chunks);
    ASSERT_EQ(got.size(), c.frames.back() + 8u);
    for (std::uint32_t i = 0; i < got.size(); ++i) {
      bool silent = false;
      for (const auto& [from, to] : c.silent) silent = silent || (i >= from && i < to);
      ASSERT_EQ(got[i], silent ? 0.0f : static_cast<float>(i)) << "frame " << i;
    }
  }
}

TEST(InputCapture, WhereTheSongStoodStillTheTakeLeavesOutExactlyThoseFrames) {
  // Blocks of 8 frames on a frame clock, their samples their frame numbers
  // from the take's first. The song stood still for frames 24..32: the
  // output's stretch comes dated by the output, later than the input's
  // capture times. Counted on the frame clock it leaves out those frames
  // (the silence where the input missed them too), and nothing around them
  // whatever its times say; timed by our clock, the frames its times cover.
  struct Case {
    const char* name;
    std::vector<std::uint32_t> frames;  // the clock at each block's first frame
    bool framed_stretch;                // the stretch was counted on the frame clock
    std::pair<std::uint32_t, std::uint32_t> left_out;
  };
  const Case cases[] = {
      {"the server skipped the cycles", {0, 8, 16, 32, 40, 48}, true, {24, 32}},
      {"the input delivered them", {0, 8, 16, 24, 32, 40, 48}, true, {24, 32}},
      {"the stretch timed by our clock", {0, 8, 16, 24, 32, 40, 48}, false, {36, 44}},
  };
  constexpr std::uint64_t kLatency = 12 * kP;  // output behind input
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureRig rig;
    rig.start(1, kT);
    engine::record::CapWin still{2, 1, kT + 24 * kP + kLatency, kT + 32 * kP + kLatency,
                                 c.framed_stretch ? 1000u + 24u : 0u, c.framed_stretch ? 8u : 0u};
    for (std::size_t b = 0; b < c.frames.size(); ++b) {
      if (b == 3) rig.windows_in.try_push(still);  // sent as the song plays on
      rig.block(8, kT + c.frames[b] * kP, static_cast<float>(c.frames[b]), 0, 1000 + c.frames[b]);
    }
    rig.stop(1, kT + 56 * kP);
    rig.block(8, kT + 56 * kP, 56.0f, 0, 1056);
    std::vector<float> want;
    for (std::uint32_t i = 0; i < 56; ++i)
      if (i < c.left_out.first || i >= c.left_out.second) want.push_back(static_cast<float>(i));
    EXPECT_EQ(take_lefts(rig.drain()), want);
  }
}

TEST(InputCapture, ATakeGoesOnInTheStreamThatComesBackAfterALoss) {
  // Two blocks, then the stream is lost for 1000 periods; the take goes on
  // in the next stream (its frame clock its own), after silence for that
  // time, counted as a gap that stands for the lost input.
  CaptureRig rig;
  rig.start(1, kT);
  rig.block(8, kT, 0.0f, 0, 5000);
  rig.block(8, kT + 8 * kP, 8.0f, 0, 5008);
  rig.reopen();
  rig.block(8, kT + 1016 * kP, 1016.0f, 0, 77);
  rig.block(8, kT + 1024 * kP, 1024.0f, 0, 85);
  rig.stop(1, kT + 1032 * kP);
  rig.block(8, kT + 1032 * kP, 1032.0f, 0, 93);
  const auto chunks = rig.drain();
  ASSERT_FALSE(chunks.empty());
  EXPECT_TRUE(chunks.back().end);
  std::uint64_t lost = 0;
  for (const Chunk& c : chunks)
    if (c.lost) {
      EXPECT_TRUE(c.gap);
      lost += c.zeros;
    }
  EXPECT_EQ(lost, 2u * 1000);
  const auto got = take_lefts(chunks);
  ASSERT_EQ(got.size(), 1032u);
  for (std::uint32_t i = 0; i < got.size(); ++i)
    ASSERT_EQ(got[i], i >= 16 && i < 1016 ? 0.0f : static_cast<float>(i)) << "frame " << i;
}

TEST(InputCapture, AStreamBackOnTheSameFrameClockTakesUpAtItsFrames) {
  // Two blocks, a loss, then the next stream's blocks, 1000 periods later by
  // our clock. On the clock the blocks before followed, the silence is the
  // frames it served meanwhile, whatever the block's time says; a clock
  // that started anew stands far off those or behind them, and the time
  // counts instead. Cycles the output missed on that clock meanwhile were
  // served all the same: the silence stands for them too.
  struct Case {
    const char* name;
    std::uint32_t frame;  // of the first block back
    std::int64_t late;    // its time against the frames served, in periods
    std::uint32_t silence;
    bool same_server = false;  // known: only the source left
    std::uint32_t missed = 0;  // frames the output missed meanwhile, on the clock
  };
  const Case cases[] = {
      {"block dated late", 6016, 40, 1000},
      {"block dated early", 6016, -3, 1000},
      {"server behind our clock", 5616, 400, 600},
      {"clock of its own, far ahead", 6016 + 40000, 0, 1000},
      {"clock of its own, behind", 77, 0, 1000},
      // A loaded server may fall behind by more than any bound on time.
      {"same server, far behind our clock", 5116, 30000, 100, true},
      {"same server, clock behind the last block", 77, 0, 1000, true},
      {"the output missed cycles on that clock meanwhile", 6016, 0, 1000, true, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureRig rig;
    rig.start(1, kT);
    rig.block(8, kT, 0.0f, 0, 5000);
    rig.block(8, kT + 8 * kP, 8.0f, 0, 5008);
    rig.reopen(c.same_server);
    engine::record::CapWin missed{2, 1, kT + 400 * kP, kT + (400 + c.missed) * kP, 5400, c.missed};
    if (c.missed > 0) rig.windows_in.try_push(missed);
    const std::uint64_t back = kT + (16 + c.silence + c.late) * kP;
    const float first = static_cast<float>(16 + c.silence);
    rig.block(8, back, first, 0, c.frame);
    rig.block(8, back + 8 * kP, first + 8.0f, 0, c.frame + 8);
    const auto chunks = rig.drain();
    std::uint64_t lost = 0;
    for (const Chunk& ch : chunks) lost += ch.lost ? ch.zeros : 0;
    EXPECT_EQ(lost, 2u * c.silence);
    const auto got = take_lefts(chunks);
    ASSERT_EQ(got.size(), 32u + c.silence);
    for (std::uint32_t i = 0; i < got.size(); ++i)
      ASSERT_EQ(got[i], i >= 16 && i < 16 + c.silence ? 0.0f : static_cast<float>(i)) << "frame " << i;
  }
}

TEST(InputCapture, ATakeThatEndsWhileItsInputIsLostIsSilentUpToItsStop) {
  CaptureRig rig;
  rig.start(1, kT);
  rig.block(8, kT);
  auto chunks = rig.drain();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(lefts(chunks[0]), (std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7}));
  rig.stop(1, kT + 100 * kP);
  rig.cap->idle(kT + 50 * kP);  // not yet
  EXPECT_TRUE(rig.drain().empty());
  rig.cap->idle(kT + 400 * kP);
  chunks = rig.drain();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_TRUE(chunks[0].end);
  EXPECT_TRUE(chunks[0].lost);
  EXPECT_EQ(chunks[0].zeros, 2u * 92);
  EXPECT_EQ(chunks[0].len, 0u);
  // The next stream starts no new silence for it.
  rig.reopen();
  rig.block(8, kT + 500 * kP);
  EXPECT_TRUE(rig.drain().empty());
}

TEST(InputCapture, ANinthWindowIsDroppedAndCountedAndItsStopIgnored) {
  CaptureRig rig;
  for (std::uint32_t take = 1; take <= 9; ++take) rig.start(take, kT - kP);
  rig.stop(9, kT);
  rig.stop(1, kT);
  rig.block(4, kT);
  EXPECT_EQ(rig.shared->lost.load(), 1u);
  auto chunks = rig.drain();
  // Take 1 ends at once, empty; take 2 comes to the front and records, with
  // the zeros of its one late frame.
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].take, 1u);
  EXPECT_TRUE(chunks[0].end);
  EXPECT_FALSE(chunks[0].has_data());
  EXPECT_EQ(chunks[1].take, 2u);
  EXPECT_EQ(chunks[1].zeros, 2u);
  EXPECT_EQ(chunks[1].len, 8u);
  // No end chunk ever comes for take 9.
  for (std::uint32_t take = 2; take <= 9; ++take) rig.stop(take, kT + 4 * kP);
  rig.block(4, kT + 4 * kP);
  chunks = rig.drain();
  ASSERT_EQ(chunks.size(), 7u);
  for (std::uint32_t i = 0; i < 7; ++i) {
    EXPECT_EQ(chunks[i].take, i + 2);
    EXPECT_TRUE(chunks[i].end);
  }
}

TEST(InputCapture, AStopForATakeNeverStartedIsIgnored) {
  CaptureRig rig;
  rig.stop(7, kT);
  rig.block(16, kT);
  EXPECT_TRUE(rig.drain().empty());
  EXPECT_EQ(rig.shared->lost.load(), 0u);
}

TEST(InputCapture, EachCallbackOfAnOpenWindowPushesOneFullChunkPer512StereoFrames) {
  CaptureRig rig;
  rig.start(3, kT);
  for (int b = 0; b < 3; ++b) rig.block(512, kT + b * 512 * kP, 512.0f * b);
  auto chunks = rig.drain();
  ASSERT_EQ(chunks.size(), 3u);
  for (int b = 0; b < 3; ++b) {
    EXPECT_EQ(chunks[b].len, 1024u);
    EXPECT_EQ(chunks[b].take, 3u);
    EXPECT_EQ(chunks[b].samples[0], 512.0f * b);
    EXPECT_FALSE(chunks[b].end);
  }
}

TEST(InputCapture, MonoCaptureOfAWideDevicePicksItsChannelAndMonitorsItTwice) {
  CaptureRig rig({.channels = 1, .stride = 4, .left = 3, .right = 3, .monitor_capacity = 16});
  rig.shared->monitoring = true;
  rig.start(1, kT);
  rig.block(8, kT);        // 16 monitor samples: fits exactly
  rig.block(8, kT + 8 * kP, 100.0f);  // no room for the whole block: none of it goes in
  auto chunks = rig.drain();
  ASSERT_EQ(chunks.size(), 2u);
  ASSERT_EQ(chunks[0].len, 8u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(chunks[0].samples[i], i + 3.0f / 8.0f);
  std::vector<float> mon;
  float s;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(rig.monitor_out.try_pop(s));
    mon.push_back(s);
  }
  rig.block(1, kT + 16 * kP, 200.0f);  // room for one frame again
  while (rig.monitor_out.try_pop(s)) mon.push_back(s);
  ASSERT_EQ(mon.size(), 18u);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(mon[2 * i], i + 3.0f / 8.0f);
    EXPECT_EQ(mon[2 * i + 1], i + 3.0f / 8.0f);
  }
  EXPECT_EQ(mon[16], 200.375f);
  EXPECT_EQ(mon[17], 200.375f);
}

TEST(InputCapture, StereoMonitoringFollowsTheChosenChannelsAndStopsWhenTurnedOff) {
  CaptureRig rig({.channels = 2, .stride = 2, .left = 1, .right = 0});
  rig.shared->monitoring = true;
  rig.block(2, kT);
  rig.shared->monitoring = false;
  rig.block(2, kT + 2 * kP);
  std::vector<float> mon;
  float s;
  while (rig.monitor_out.try_pop(s)) mon.push_back(s);
  EXPECT_EQ(mon, (std::vector<float>{0.125f, 0.0f, 1.125f, 1.0f}));
}

TEST(InputCapture, PeaksRiseToTheLargestFiniteValueAndSkipBlocksWithInfinity) {
  CaptureRig rig;
  auto run = [&](std::vector<float> block) { rig.cap->on_data(block.data(), block.size(), 0); };
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  run({0.5f, -0.25f, nan, -0.75f});
  EXPECT_EQ(peak_of(rig.shared->input_peak_l), 0.5f);
  EXPECT_EQ(peak_of(rig.shared->input_peak_r), 0.75f);
  run({0.1f, 0.1f});  // lower values leave the peaks
  EXPECT_EQ(peak_of(rig.shared->input_peak_l), 0.5f);
  run({9.0f, inf});  // an infinite maximum on one side changes neither
  EXPECT_EQ(peak_of(rig.shared->input_peak_l), 0.5f);
  EXPECT_EQ(peak_of(rig.shared->input_peak_r), 0.75f);
  run({9.0f, -1.0f});
  EXPECT_EQ(peak_of(rig.shared->input_peak_l), 4.0f);
  EXPECT_EQ(peak_of(rig.shared->input_peak_r), 1.0f);
}

TEST(InputCapture, LatencyIsPublishedAndDatesTheBlock) {
  CaptureRig rig;
  rig.start(1, kT + 2 * kP);
  // Called at kT + 3 ms with a latency of 3 ms: the first frame is at kT.
  rig.block(8, kT, 0.0f, 3'000'000);
  EXPECT_EQ(rig.latency_us->load(), 3000u);
  auto chunks = rig.drain();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(lefts(chunks[0]).front(), 2.0f);
  // A latency beyond the clock saturates the cell.
  const float frame[2] = {0.0f, 0.0f};
  rig.clock->store(10);
  rig.cap->on_data(frame, 2, std::uint64_t{1} << 62);
  EXPECT_EQ(rig.latency_us->load(), 0xFFFFFFFFu);
}

TEST(InputCapture, ABlockShorterThanAFrameChangesNothing) {
  CaptureRig rig({.stride = 4, .left = 0, .right = 1});
  rig.start(1, 0);
  rig.shared->monitoring = true;
  rig.latency_us->store(7);
  const float partial[3] = {1.0f, 1.0f, 1.0f};
  rig.clock->store(kT);
  rig.cap->on_data(partial, 3, 5000);
  EXPECT_EQ(rig.latency_us->load(), 7u);
  EXPECT_EQ(rig.shared->input_peak_l.load(), 0u);
  EXPECT_EQ(rig.monitor_out.available(), 0u);
  EXPECT_TRUE(rig.drain().empty());
  EXPECT_EQ(rig.windows_in.space(), rig.windows_in.capacity() - 1);  // the window is still queued
}

TEST(InputCapture, WindowsWaitInTheRingWhileTheirLockIsHeldElsewhere) {
  CaptureRig rig;
  rig.start(1, kT);
  {
    engine::rt::TryGuard<engine::rt::Consumer<engine::record::CapWin>> held(*rig.windows);
    rig.block(4, kT);
  }
  EXPECT_TRUE(rig.drain().empty());
  rig.block(4, kT + 4 * kP, 4.0f);
  auto chunks = rig.drain();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(lefts(chunks[0]), (std::vector<float>{4, 5, 6, 7}));
}

TEST(InputCapture, AFullChunkRingDropsAndCountsChunks) {
  CaptureRig rig({.chunk_capacity = 2});
  rig.start(1, kT);
  for (int b = 0; b < 4; ++b) rig.block(16, kT + b * 16 * kP);
  EXPECT_EQ(rig.drain().size(), 2u);
  EXPECT_EQ(rig.shared->lost.load(), 2u);
}

TEST(InputCapture, ChunksAFullRingDroppedLeaveSilenceOfTheirLengthInTheTake) {
  // Two blocks find the ring full; the take's next chunk that gets through
  // carries their length as silence, so later frames keep their place.
  CaptureRig rig({.chunk_capacity = 2});
  rig.start(1, kT);
  for (int b = 0; b < 4; ++b) rig.block(16, kT + b * 16 * kP, 16.0f * static_cast<float>(b));
  auto chunks = rig.drain();
  rig.block(16, kT + 4 * 16 * kP, 64.0f);
  for (const Chunk& c : rig.drain()) chunks.push_back(c);
  const auto got = take_lefts(chunks);
  ASSERT_EQ(got.size(), 80u);
  for (std::size_t i = 0; i < got.size(); ++i)
    ASSERT_EQ(got[i], i >= 32 && i < 64 ? 0.0f : static_cast<float>(i)) << "frame " << i;
  EXPECT_EQ(chunks.back().dropped, 64u);
  EXPECT_EQ(rig.shared->lost.load(), 2u);
}

#ifndef ZELVO_TSAN
TEST(InputCapture, OnDataNeitherAllocatesNorFrees) {
  CaptureRig rig;
  rig.shared->monitoring = true;
  std::vector<float> block(2 * 256, 0.5f);
  rig.start(1, kT - 10'000'000'000);
  rig.stop(1, kT + 300 * kP);
  rig.start(2, kT + 300 * kP);
  alloc_guard::Scope audio;
  for (int b = 0; b < 4; ++b) {
    rig.clock->store(kT + b * 256 * kP);
    rig.cap->on_data(block.data(), block.size(), 0);
  }
  EXPECT_EQ(audio.allocations(), 0u);
  EXPECT_EQ(audio.frees(), 0u);
}
#endif

TEST(InputCapture, CaptureFeedsTheWriterThreadIntoATakeFile) {
  // The callback, the audio thread (windows in, monitor out) and the writer
  // each on a thread of their own, as when an input is open.
  testsupport::TempDir td;
  const std::filesystem::path file = std::filesystem::path(td.path()) / "take.wav";
  CaptureRig rig;
  rig.shared->monitoring = true;
  auto [done_tx, done_rx] = engine::channel::unbounded<engine::input::AudioDone>();
  engine::input::WriterSetup setup;
  setup.results = done_tx;
  setup.chunks = rig.chunks;
  setup.rate = 50000;
  setup.channels = 2;
  setup.private_root = std::filesystem::path(td.path()) / "private";
  auto writer = engine::input::start_writer(std::move(setup));
  ASSERT_TRUE(writer) << writer.error();
  writer->commands.send(engine::input::WCmd{engine::input::WCmd::Start, file, 1});

  constexpr std::size_t kFrames = 256, kBlocks = 200;
  std::atomic<bool> stop_sent{false}, capture_done{false};
  rig.start(1, kT - 10'000'000'000);  // opened 10 s before the input's first block
  std::thread audio([&] {
    rig.stop(1, kT + 100 * kFrames * kP);
    stop_sent = true;
    float s;
    while (!capture_done)
      if (!rig.monitor_out.try_pop(s)) std::this_thread::yield();
  });
  std::thread callback([&] {
    std::vector<float> block(2 * kFrames, 0.25f);
    for (std::size_t b = 0; b < kBlocks; ++b) {
      while (b == 50 && !stop_sent) std::this_thread::yield();
      rig.clock->store(kT + b * kFrames * kP);
      rig.cap->on_data(block.data(), block.size(), 0);
    }
    capture_done = true;
  });
  callback.join();
  audio.join();
  writer->commands.send(engine::input::WCmd{engine::input::WCmd::Stop, {}, 0});
  writer->thread.join();

  engine::input::AudioDone d;
  ASSERT_EQ(done_rx.recv_until(std::chrono::steady_clock::now(), d), engine::channel::RecvStatus::Item);
  EXPECT_FALSE(d.error);
  // Exactly 10 s of silence, then the audio.
  constexpr std::size_t kLead = 500'000;
  EXPECT_EQ(d.frames, kLead + 100 * kFrames);
  EXPECT_EQ(d.peak, 0.25f);
  EXPECT_EQ(rig.shared->lost.load(), 0u);
  EXPECT_EQ(dsptest::sh_out("soxi -s " + dsptest::q(file.string())), std::to_string(kLead + 100 * kFrames) + "\n");
  std::ifstream in(file, std::ios::binary);
  float edge[2] = {};
  in.seekg(static_cast<std::streamoff>(68 + (2 * kLead - 1) * 4));
  in.read(reinterpret_cast<char*>(edge), sizeof edge);
  EXPECT_EQ(edge[0], 0.0f);
  EXPECT_EQ(edge[1], 0.25f);
}

}  // namespace input_capture_test
