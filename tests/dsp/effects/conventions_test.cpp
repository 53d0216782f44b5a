/*
 * Pins down the frame that effects share, using a small probe effect derived from it, and then the
 * free helper functions for choices, smoothing and note lengths. In a process call the frame
 * settles the usable frame count and sidechain, runs update if a parameter changed, snaps smoothed
 * values if a snap is pending, calls render and finally replaces non-finite output. The probe
 * records what it was handed, so the tests can see calls that leave no trace in the audio.
 */
#include "dsp/effects/conventions.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace conventions_test {

using namespace dsp::effects::conventions;

// The order is the parameter index: 0 is rounded to whole steps, while 1 sets no step and stores
// 0.75 as given. The number of entries has to agree with the 2 in the probe's base class.
std::vector<dsp::ParamSpec> probe_specs() {
  dsp::ParamSpec stepped;
  stepped.id = "steps";
  stepped.min = 0.0f;
  stepped.max = 10.0f;
  stepped.default_value = 1.0f;
  stepped.step = 1.0f;
  dsp::ParamSpec level;
  level.id = "level";
  level.min = -1.0f;
  level.max = 1.0f;
  level.default_value = 0.5f;
  return {stepped, level};
}

// Records what the shared frame hands it.
class Probe : public EffectBase<Probe, 2> {
 public:
  explicit Probe(float sr) : EffectBase(sr, probe_specs()) {}
  void prepare(float sr) override { rebuild(sr); }
  // Only raises the flag. The gain keeps its old value until the next process call performs the
  // snap.
  void reset() override { snap_pending_ = true; }

  // Touches target and coefficient but not the current gain, so a changed parameter glides unless
  // a snap is also pending.
  void update() {
    ++updates;
    gain.target = bank_.value[1];
    gain.coef = smoothing_coef(0.01f, sample_rate_);
  }
  void snap() { gain.snap(); }
  void render(const dsp::ProcessCtx&, std::span<float> l, std::span<float> r, const dsp::StereoIn* sc) {
    frames = l.size();
    had_sidechain = sc != nullptr;
    for (std::size_t i = 0; i < l.size(); ++i) {
      const float g = gain.step();
      l[i] = finite_or_zero(l[i]) * g;
      r[i] = r[i] * g;  // deliberately unguarded: the final pass must clean it
    }
  }

  int updates = 0;
  std::size_t frames = 0;
  bool had_sidechain = false;
  Smoothed gain;
};

// The frame count is free to disagree with the buffers, which is what the zero-frame and
// mismatched-length tests rely on.
dsp::ProcessCtx ctx_of(std::size_t frames) {
  dsp::ProcessCtx c;
  c.frames = frames;
  return c;
}

TEST(EffectConventions, SetParamTable) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Finite values are clamped to the range and rounded to the step before being compared with the
  // stored one: 1.2 becomes 1.0 and leaves the bank unmarked. Non-finite values and an index past
  // the end change nothing.
  const struct {
    std::size_t index;
    float value;
    float stored0, stored1;
    bool dirty;
  } cases[] = {
      {0, 2.5f, 3.0f, 0.5f, true},   // halves round away from zero
      {0, 2.4f, 2.0f, 0.5f, true},
      {0, 99.0f, 10.0f, 0.5f, true},  // above the maximum
      {0, -3.0f, 0.0f, 0.5f, true},
      {0, 1.0f, 1.0f, 0.5f, false},   // equal to the stored value
      {0, 1.2f, 1.0f, 0.5f, false},   // snaps back onto the stored value
      {1, nan, 1.0f, 0.5f, false},
      {1, inf, 1.0f, 0.5f, false},
      {1, -inf, 1.0f, 0.5f, false},
      {2, 0.0f, 1.0f, 0.5f, false},   // index N
      {1, 0.75f, 1.0f, 0.75f, true},
  };
  for (const auto& c : cases) {
    Probe p(48000.0f);
    std::vector<float> l(4), r(4);
    // A new probe starts out dirty, so without this block the rows that expect no change could not
    // be told from the others.
    p.process(ctx_of(4), {l, r}, nullptr);  // clears the dirty flag
    ASSERT_FALSE(p.bank().dirty);
    p.set_param(c.index, c.value);
    EXPECT_EQ(p.bank().value[0], c.stored0) << c.index << " " << c.value;
    EXPECT_EQ(p.bank().value[1], c.stored1) << c.index << " " << c.value;
    EXPECT_EQ(p.bank().dirty, c.dirty) << c.index << " " << c.value;
  }
}

TEST(EffectConventions, UpdateRunsOncePerBlockEvenForZeroFrames) {
  Probe p(48000.0f);
  EXPECT_TRUE(p.snap_pending());
  std::vector<float> l(8, 1.0f), r(8, 1.0f);
  p.process(ctx_of(0), {l, r}, nullptr);
  EXPECT_EQ(p.updates, 1);
  EXPECT_FALSE(p.snap_pending());
  EXPECT_EQ(p.gain.current, 0.5f);  // snapped, no glide from 0
  p.set_param(1, 0.0f);
  p.set_param(1, 0.5f);  // changed and back: still one update
  p.process(ctx_of(0), {l, r}, nullptr);
  EXPECT_EQ(p.updates, 2);
  p.process(ctx_of(0), {l, r}, nullptr);
  EXPECT_EQ(p.updates, 2);
  EXPECT_EQ(l[0], 1.0f);  // a 0-frame block touches no sample
}

TEST(EffectConventions, ResetSnapsTheNextBlock) {
  Probe p(48000.0f);
  std::vector<float> l(32, 1.0f), r(32, 1.0f);
  p.process(ctx_of(32), {l, r}, nullptr);
  p.set_param(1, -1.0f);
  p.process(ctx_of(1), {l, r}, nullptr);
  // One frame covers only a sliver of a 10 ms glide from 0.5 to -1, so the gain is still close to
  // where it began.
  EXPECT_GT(p.gain.current, -1.0f);  // gliding
  p.reset();
  p.process(ctx_of(1), {l, r}, nullptr);
  // The parameter change was already consumed by the previous block, so this exact value comes
  // from the snap alone.
  EXPECT_EQ(p.gain.current, -1.0f);
}

TEST(EffectConventions, FrameCountSidechainAndFinalPass) {
  Probe p(48000.0f);
  std::vector<float> l(10, 1.0f), r(7, 1.0f);
  r[2] = std::numeric_limits<float>::infinity();
  std::vector<float> sl(7), sr(6);
  const dsp::StereoIn short_sc(sl, sr);
  p.process(ctx_of(9), {l, r}, &short_sc);
  // The smallest of 9 requested frames, 10 on the left and 7 on the right.
  EXPECT_EQ(p.frames, 7u);
  EXPECT_FALSE(p.had_sidechain);  // right channel one frame short
  EXPECT_EQ(r[2], 0.0f);
  EXPECT_EQ(l[7], 1.0f);  // past the shorter channel: untouched
  std::vector<float> sr7(7);
  // Seven frames are enough although the context asks for 9, because the sidechain is measured
  // against the reduced count.
  const dsp::StereoIn full_sc(sl, sr7);
  p.process(ctx_of(9), {l, r}, &full_sc);
  EXPECT_TRUE(p.had_sidechain);
}

TEST(EffectConventions, RatesAndRebuild) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    // Zero, negative and NaN rates fall back to 48000, and anything above 768000 is held there.
    float in, out;
  } rates[] = {{0.0f, 48000.0f}, {-1.0f, 48000.0f}, {nan, 48000.0f}, {192000.0f, 192000.0f}, {800000.0f, 768000.0f}};
  for (const auto& c : rates) EXPECT_EQ(Probe(c.in).sample_rate(), c.out);

  Probe p(48000.0f);
  p.set_param(0, 7.0f);
  p.prepare(96000.0f);
  EXPECT_EQ(p.sample_rate(), 96000.0f);
  // A rebuild keeps the user's settings but marks them dirty, since coefficients derived from the
  // old rate no longer hold.
  EXPECT_EQ(p.bank().value[0], 7.0f);
  EXPECT_TRUE(p.snap_pending());
  EXPECT_TRUE(p.bank().dirty);
}

TEST(EffectConventions, ChoicesSwitchesAndUnits) {
  // NaN and negative values pick the first entry, values past the end pick the last, and halves
  // round up to the next.
  EXPECT_EQ(choice(std::numeric_limits<float>::quiet_NaN(), 3), 0u);
  EXPECT_EQ(choice(-2.0f, 3), 0u);
  EXPECT_EQ(choice(0.5f, 3), 1u);
  EXPECT_EQ(choice(1.49f, 3), 1u);
  EXPECT_EQ(choice(7.0f, 3), 2u);
  EXPECT_FALSE(is_on(0.49f));
  EXPECT_TRUE(is_on(0.5f));
  EXPECT_NEAR(reduction_db(0.5f), 6.0206f, 1e-4f);
  // A time of zero must give a coefficient of 1, an immediate jump, and not a NaN from dividing by
  // zero.
  EXPECT_NEAR(smoothing_coef(0.0f, 48000.0f), 1.0f, 1e-6f);
  EXPECT_NEAR(smoothing_coef_ms(10.0f, 48000.0f), 1.0f - std::exp(-1.0f / 480.0f), 1e-7f);
}

TEST(EffectConventions, NoteDivisions) {
  const auto labels = division_labels();
  ASSERT_EQ(labels.size(), kDivisionCount);
  EXPECT_EQ(labels[12], "1 bar");
  EXPECT_EQ(division_beats(12, 3.0), 3.0);
  // A bar length of 0 or NaN falls back to 4 beats. Only divisions counted in bars depend on it:
  // four bars of 3 beats make 12, while an eighth stays at 0.5.
  EXPECT_EQ(division_beats(12, 0.0), 4.0);
  EXPECT_EQ(division_beats(12, std::numeric_limits<double>::quiet_NaN()), 4.0);
  EXPECT_EQ(division_beats(14, 3.0), 12.0);
  EXPECT_EQ(division_beats(6, 3.0), 0.5);
  EXPECT_DOUBLE_EQ(division_beats(2, 4.0), 1.0 / 6.0);
}

}  // namespace conventions_test
