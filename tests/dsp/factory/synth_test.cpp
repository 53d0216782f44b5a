/*
 * Drives the synth helpers from the noise source up through filtering, note playback, effects and
 * reverb to the final mixing, comparing samples exactly wherever the arithmetic allows it. Tests
 * that need instruments or effects build a Stubs object first and hand its devices to a
 * ScopedDevices, which is in force while the test body runs. The stub logs the notes and
 * parameters it receives, so a test can check what was sent as well as what came back. The last
 * test installs no such seam and so runs the real reverb. Times become samples at 48000 a second
 * throughout.
 */
#include "dsp/factory/synth.h"

#include <cmath>
#include <deque>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "tests/dsp/factory/stubs.h"

namespace synth_test {

using dsp::factory::Channels;
using dsp::factory::Partial;
using dsp::factory::ReverbParams;
using dsp::factory::Rng;
namespace synth = dsp::factory::synth;
using factorytest::Stubs;

// Turns a failure into its message. A call that returns normally gives an empty string, so
// comparing with an expected message also fails when nothing was thrown. Only exceptions derived
// from std::exception are caught.
std::string panic_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(FactorySynth, NoiseSourceSeedsZeroAndOneAgree) {
  Rng a(0), b(1);
  // Both seeds have to reach the same non-zero state, and the eight draws below confirm that the
  // sequences then stay together.
  EXPECT_EQ(a.state, 0x9E3779B9u);
  EXPECT_EQ(b.state, 0x9E3779B9u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(a.next_u32(), b.next_u32());
  Rng c(7);
  for (int i = 0; i < 1000; ++i) {
    const float u = c.unit(), v = c.bipolar();
    // The upper bound is excluded in both ranges. ASSERT stops at the first bad draw rather than
    // reporting up to a thousand of them.
    ASSERT_TRUE(u >= 0.0f && u < 1.0f);
    ASSERT_TRUE(v >= -1.0f && v < 1.0f);
  }
}

TEST(FactorySynth, FilterCutoffIsLimitedAndModesSkipWhatCannotSound) {
  std::vector<float> noise(2000);
  Rng rng(3);
  for (float& x : noise) x = rng.bipolar();
  // Each run filters a fresh copy of the same noise, so two results can differ only through the
  // mode and the cutoff.
  auto run = [&](std::uint8_t mode, float hz) {
    auto y = noise;
    synth::filt(y, mode, hz, 0.7f);
    return y;
  };
  // 5 Hz is raised to the 10 Hz floor and, below, 30000 Hz is lowered to 21600 Hz, which is 0.45 ×
  // 48000. Equal outputs show the limit at work.
  EXPECT_EQ(run(1, 5.0f), run(1, 10.0f));
  EXPECT_EQ(run(0, 30000.0f), run(0, 21600.0f));
  // Without this check a filter that returned its input untouched would pass both comparisons
  // above.
  EXPECT_NE(run(0, 1000.0f), noise);

  // The three partials are dropped for different reasons: zero frequency, a frequency of 0.48 ×
  // 48000 = 23040 Hz, and zero amplitude. The buffer keeps its 500 samples and stays exactly zero.
  const std::vector<float> silent = synth::modes({{0.0f, 1.0f, 1.0f, 0.0f}, {23040.0f, 1.0f, 1.0f, 0.0f},
                                                  {440.0f, 0.0f, 1.0f, 0.0f}},
                                                 500);
  EXPECT_EQ(silent, std::vector<float>(500, 0.0f));
  // A third field of zero behaves as 0.001, so it still gives a defined result.
  EXPECT_EQ(synth::modes({{440.0f, 1.0f, 0.0f, 0.25f}}, 500), synth::modes({{440.0f, 1.0f, 0.001f, 0.25f}}, 500));
  const auto ring = synth::modes({{440.0f, 0.5f, 1.0f, 0.25f}}, 500);
  EXPECT_FLOAT_EQ(ring[0], 0.5f);  // a quarter turn starts at the top
}

TEST(FactorySynth, PlayReleasesAtTheGateAndOnlyInsideTheLength) {
  Stubs stubs;
  // Declared after the stubs, so it is destroyed before them and the devices it was given never
  // outlive their owner.
  synth::ScopedDevices seam(stubs.devices());
  // 0.02 s is sample 960: the second block, offset 448.
  Channels out = synth::play("stub", {{"size", 3.0f}}, {60.0f, 64.4f}, 1.0f, 0.02f, 0.05f);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].size(), 2400u);
  // The log fixes the order as well as the content: the parameter is set before a note starts,
  // both notes start at sample 0, and both end at 960. The name "size" has become index 1 and the
  // pitch 64.4 has become note 64.
  EXPECT_EQ(stubs.log, (std::vector<std::string>{"param 1=3", "on 0 60", "on 0 64", "off 960 60", "off 960 64"}));
  // The stub sounds at 1 until it is released, so the step between samples 959 and 960 shows that
  // the release lands on its exact sample and not on the block edge at 512.
  EXPECT_EQ(out[0][959], 1.0f);
  EXPECT_EQ(out[0][960], 0.0f);

  // The log accumulates across calls, so it is emptied to leave only the next call's events.
  stubs.log.clear();
  out = synth::play("stub", {}, {60.0f}, 1.0f, 0.05f, 0.05f);  // the gate is the length: never released
  EXPECT_EQ(stubs.log, (std::vector<std::string>{"on 0 60"}));
  EXPECT_EQ(out[1].back(), 1.0f);

  // Zero length still gives two channels, each empty, so callers can index both.
  out = synth::play("stub", {}, {60.0f}, 1.0f, 0.0f, 0.0f);
  EXPECT_EQ(out, (Channels{{}, {}}));

  EXPECT_EQ(panic_of([] { synth::play("unknown", {}, {60.0f}, 1.0f, 1.0f, 1.0f); }),
            "factory: unknown instrument unknown");
  // A known name whose device cannot be built has its own message, distinct from that of an
  // unknown name.
  EXPECT_EQ(panic_of([] { synth::play("broken", {}, {60.0f}, 1.0f, 1.0f, 1.0f); }), "factory: cannot create broken");
  EXPECT_EQ(panic_of([] { synth::play("stub", {{"cutoff", 1.0f}}, {}, 1.0f, 1.0f, 1.0f); }),
            "factory: stub has no param cutoff");
  std::vector<float> l, r;
  EXPECT_EQ(panic_of([&] { synth::effect("unknown", {}, l, r, 0.0f); }), "factory: unknown effect unknown");
  EXPECT_EQ(panic_of([] { synth::reverb_wet({}, {}, 0.0f); }), "factory: empty channel set");
}

TEST(FactorySynth, EffectRemovesItsLatencyAndPadsTheShorterChannel) {
  Stubs stubs;
  // The output has to line up with the dry signal again, so the first 100 samples that come out of
  // the delayed stub must be dropped.
  stubs.latency = 100;
  synth::ScopedDevices seam(stubs.devices());
  std::vector<float> left(1000), right(600, 0.25f);
  for (std::size_t i = 0; i < left.size(); ++i) left[i] = float(i) / 1000.0f;
  // The effect works in place, so the dry signal is copied before the call.
  const auto dry_left = left;
  synth::effect("delay", {}, left, right, 0.01f);
  // The longer channel sets the length: 1000 samples plus a tail of 0.01 × 48000 = 480. The right
  // channel's 600 samples are padded with zeros to match, which is why sample 600 below is silent.
  ASSERT_EQ(left.size(), 1480u);
  ASSERT_EQ(right.size(), 1480u);
  for (std::size_t i = 0; i < 1000; ++i) ASSERT_EQ(left[i], dry_left[i]) << i;
  EXPECT_EQ(right[599], 0.25f);
  EXPECT_EQ(right[600], 0.0f);
  EXPECT_EQ(left[1479], 0.0f);
}

TEST(FactorySynth, GatedWetEndsAtHoldPlusRelease) {
  Stubs stubs;
  synth::ScopedDevices seam(stubs.devices());  // the stub reverb passes its input through
  const Channels dry = {std::vector<float>(4000, 1.0f)};
  const Channels out = synth::gated(dry, ReverbParams{}, 1.0f, 10.0f, 20.0f);
  // The 10 ms hold ends at 10 × 48 = 480, and the 20 ms release adds 960 samples, which gives
  // 1440.
  const std::size_t h = 480, e = 1440;
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].size(), 4000u);
  // Dry and wet are both 1 here, so a sum of 2 means that the gate is still fully open when the
  // hold ends. One sample before e some wet signal is left, and at e exactly none.
  EXPECT_EQ(out[0][h], 2.0f);
  EXPECT_GT(out[0][e - 1], 1.0f);
  EXPECT_EQ(out[0][e], 1.0f);
  EXPECT_EQ(out[1][e], 1.0f);
  // With no hold the release begins at once: sample 0 still has full gain, sample 1 is already
  // lower, and the wet part is gone at 960.
  const Channels open = synth::gated(dry, ReverbParams{}, 1.0f, 0.0f, 20.0f);
  EXPECT_EQ(open[0][0], 2.0f);
  EXPECT_LT(open[0][1], 2.0f);
  EXPECT_EQ(open[0][960], 1.0f);
}

TEST(FactorySynth, MixingGrowsItsTargets) {
  std::vector<float> t = {1.0f};
  // Adding at offset 3 grows the target to 3 + 2 = 5 samples. The gap is filled with zeros, and
  // the source arrives halved as 0.5 and 1.
  synth::add(t, {1.0f, 2.0f}, 3, 0.5f);
  EXPECT_EQ(t, (std::vector<float>{1.0f, 0.0f, 0.0f, 0.5f, 1.0f}));

  Channels target = {{1.0f, 1.0f}};
  // A mono target becomes stereo by copying its channel, and a mono source feeds both sides. The
  // first two samples are 1 + 2 × 1 = 3, and the third, grown from zero, is 2.
  synth::add_ch(target, {{1.0f, 1.0f, 1.0f}}, 2.0f);
  EXPECT_EQ(target, (Channels{{3.0f, 3.0f, 2.0f}, {3.0f, 3.0f, 2.0f}}));
  // With a stereo source the sides grow separately: the left stays at three samples while the
  // right is extended to four.
  synth::add_ch(target, {{1.0f}, {0.0f, 0.0f, 0.0f, 4.0f}}, 1.0f);
  EXPECT_EQ(target, (Channels{{4.0f, 3.0f, 2.0f}, {3.0f, 3.0f, 2.0f, 4.0f}}));

  // The last argument blends the sides. At 0.5 a channel keeps 0.75 of its own signal and takes
  // 0.25 of the other, and at 1 both outputs are the same even mix. The shorter input counts as
  // zero past its end, so sample 1 is 0.75 on the left and 0.25 on the right.
  const Channels pair = synth::stereo_pair({1.0f, 1.0f, 1.0f}, {1.0f}, 0.5f);
  EXPECT_EQ(pair, (Channels{{1.0f, 0.75f, 0.75f}, {1.0f, 0.25f, 0.25f}}));
  EXPECT_EQ(synth::stereo_pair({1.0f}, {0.0f}, 1.0f), (Channels{{0.5f}, {0.5f}}));
  // The sum is divided by the channel count even where one channel has ended, so the second sample
  // is 1 / 2 and not 1.
  EXPECT_EQ(synth::mono_sum({{1.0f, 1.0f}, {0.0f}}), (std::vector<float>{0.5f, 0.5f}));
}

TEST(FactorySynth, RealReverbWetLastsInputPlusTail) {
  std::vector<float> click(4800, 0.0f);
  click[0] = 1.0f;
  const Channels wet = synth::reverb_wet({click}, ReverbParams{}, 0.5f);
  ASSERT_EQ(wet.size(), 2u);
  // The tail of 0.5 s adds 24000 samples to the 4800 of the input.
  EXPECT_EQ(wet[0].size(), 4800u + 24000u);
  EXPECT_EQ(wet[1].size(), 4800u + 24000u);
  float energy = 0.0f;
  for (float x : wet[0]) energy += x * x;
  EXPECT_GT(energy, 0.0f);
  // A second render must match bit for bit, so no state may carry over from one call to the next.
  EXPECT_EQ(synth::reverb_wet({click}, ReverbParams{}, 0.5f), wet);
}

}  // namespace synth_test
