/*
 * Checks a wrapper that owns an effect and delays a separate dry buffer, in place, by the latency
 * that effect reports. A probe effect supplies the latency and records the calls it gets. Impulses
 * and a ramp sent through align_dry show which input frame an output sample was read from, while
 * process covers the wet path.
 */
#include "engine/core/fxmix.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/probes.h"

namespace fxmix_test {

// impulse_at must lie below both lengths, since the impulse is written to both buffers.
struct Case {
  const char* name;
  std::size_t latency;
  std::size_t left_len, right_len;
  std::size_t impulse_at;
  long expect_at;  // where the impulse comes out of the dry path; -1: unchanged
};

}  // namespace fxmix_test

TEST(LatencyAligned, DelaysTheDryPathByTheInnerLatency) {
  using fxmix_test::Case;
  const Case cases[] = {
      {"latency 0 leaves the dry path alone", 0, 256, 256, 10, 10},
      {"latency 64 delays by 64", 64, 256, 256, 0, 64},
      {"latency 8192 is not aligned", 8192, 256, 256, 5, 5},
      {"unequal buffers: only the shorter length", 64, 100, 200, 0, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine::fxmix::LatencyAligned fx(std::make_unique<probe::Effect>(probe::EffectOptions{.latency = c.latency}));
    fx.reset();
    std::vector<float> l(c.left_len, 0.0f), r(c.right_len, 0.0f);
    l[c.impulse_at] = 1.0f;
    r[c.impulse_at] = 1.0f;
    fx.align_dry({l, r});
    const std::size_t shorter = std::min(c.left_len, c.right_len);
    for (std::size_t i = 0; i < shorter; ++i) {
      EXPECT_EQ(l[i], static_cast<long>(i) == c.expect_at ? 1.0f : 0.0f) << "left frame " << i;
      EXPECT_EQ(r[i], static_cast<long>(i) == c.expect_at ? 1.0f : 0.0f) << "right frame " << i;
    }
    // Past the shorter length the longer buffer is untouched.
    for (std::size_t i = shorter; i < c.right_len; ++i) EXPECT_EQ(r[i], 0.0f);
  }
}

TEST(LatencyAligned, ALatencyThatDropsMovesTheReadPointBackAtOnce) {
  auto inner = std::make_unique<probe::Effect>(probe::EffectOptions{.latency = 100});
  // Taken before the move empties inner; it stays valid while fx, the new owner, lives.
  probe::Effect* p = inner.get();
  engine::fxmix::LatencyAligned fx(std::move(inner));
  fx.prepare(48000.0f);
  std::vector<float> l(200), r(200);
  // Each sample holds its frame number plus one, so 0 means silence from before the stream: at
  // latency 100, frame 100 reads frame 0, which holds 1.
  for (std::size_t i = 0; i < 200; ++i) l[i] = r[i] = static_cast<float>(i + 1);
  fx.align_dry({l, r});
  EXPECT_EQ(l[99], 0.0f);
  EXPECT_EQ(l[100], 1.0f);
  // No prepare or reset follows, so the next align_dry must pick up the new latency with its
  // history intact.
  p->options().latency = 50;
  std::vector<float> l2(10), r2(10);
  for (std::size_t i = 0; i < 10; ++i) l2[i] = r2[i] = static_cast<float>(201 + i);
  fx.align_dry({l2, r2});
  // Frame 200 of the stream now reads frame 150: 50 behind, no smoothing.
  EXPECT_EQ(l2[0], 151.0f);
  // Stream frame 209 reads frame 159, which holds 160.
  EXPECT_EQ(r2[9], 160.0f);
}

TEST(LatencyAligned, ForwardsEveryOperation) {
  auto inner = std::make_unique<probe::Effect>(probe::EffectOptions{.latency = 7, .gain_reduction = 3.5f});
  probe::Effect* p = inner.get();
  engine::fxmix::LatencyAligned fx(std::move(inner));
  fx.prepare(44100.0f);
  fx.set_param(3, 0.25f);
  fx.reset();
  EXPECT_EQ(fx.latency(), 7u);
  EXPECT_EQ(fx.meter(), 3.5f);
  std::vector<float> l(8, 1.0f), r(8, 1.0f);
  dsp::ProcessCtx ctx;
  ctx.frames = 8;
  fx.process(ctx, {l, r}, nullptr);
  EXPECT_EQ(l[0], 0.0f);  // the wet path carries the inner effect's own delay only
  // The first input sample lands at frame 7; a second delay of 7 would push it to 14, past this
  // block.
  EXPECT_EQ(l[7], 1.0f);
  ASSERT_EQ(p->calls_of(probe::Call::SetParam).size(), 1u);
  EXPECT_EQ(p->calls_of(probe::Call::SetParam)[0].index, 3u);
  EXPECT_EQ(p->calls_of(probe::Call::Prepare).size(), 1u);
  EXPECT_EQ(p->calls_of(probe::Call::Reset).size(), 1u);
}
