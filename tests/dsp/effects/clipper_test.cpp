/*
 * Feeds generated audio through a clipper and checks its samples, latency and overshoot meter.
 * Each test sets parameters by index on a fresh effect, runs whole buffers through it and then
 * reads the meter, which describes the latest block. Oversampling is switched off where samples
 * are compared with exact levels, because its delay and filtering would blur them.
 */
#include "dsp/effects/clipper.h"

#include <gtest/gtest.h>

#include "dsp/effects/fx_support.h"

namespace clipper_test {

using dsp::effects::clipper::Clipper;

enum P { kDrive, kCeiling, kSoftness, kOversample };

TEST(Clipper, HardClipCutsASineFlatAtTheCeiling) {
  Clipper fx(48000.0f);
  fx.set_param(kSoftness, 0.0f);
  fx.set_param(kCeiling, -6.0f);
  fx.set_param(kOversample, 0.0f);
  fxtest::Audio a = fxtest::sox("synth 0.5 sine 440");
  fxtest::run(fx, a);
  const float c = std::exp(-6.0f * 0.115129255f);
  EXPECT_FLOAT_EQ(fxtest::peak(a.l), c);
  EXPECT_NEAR(c, 0.501f, 0.001f);
  // Just the positive tops equal c: a full-scale sine stays above 0.501 for about 120 of its 360
  // degrees, so roughly 8000 of the 24000 samples match.
  EXPECT_GT(std::count(a.l.begin(), a.l.end(), c), 1000);
  EXPECT_NEAR(*fx.meter(), 6.0f, 0.05f);
}

TEST(Clipper, SoftKneeValues) {
  // In the first row 0.499 is 0.5 - 0.001 and 3.996 is 4 x 0.999. The last row is so quiet that it
  // must come back unchanged.
  const struct {
    float in, out;
  } cases[] = {{0.5f, 0.5f - 0.499f * 0.499f / 3.996f}, {2.0f, 1.0f}, {-2.0f, -1.0f}, {0.0005f, 0.0005f}};
  for (const auto& c : cases) {
    Clipper fx(48000.0f);
    fx.set_param(kSoftness, 1.0f);
    fx.set_param(kCeiling, 0.0f);
    fx.set_param(kOversample, 0.0f);
    fxtest::Audio a = fxtest::constant(64, c.in);
    fxtest::run(fx, a);
    EXPECT_NEAR(a.l.back(), c.out, 1e-6f) << c.in;
  }
  EXPECT_NEAR(0.5f - 0.499f * 0.499f / 3.996f, 0.4377f, 1e-4f);
}

TEST(Clipper, QuietSignalsPassDelayedByTheOversamplingChain) {
  const struct {
    float option;
    std::size_t latency;
  } cases[] = {{0.0f, 0}, {1.0f, 35}, {2.0f, 41}};
  for (const auto& c : cases) {
    Clipper fx(48000.0f);
    fx.set_param(kOversample, c.option);
    EXPECT_EQ(fx.latency(), c.latency);  // before any block
    fxtest::Audio a = fxtest::sox("synth 0.2 sine 200 vol 0.3");
    const fxtest::Audio in = a;
    fxtest::run(fx, a);
    for (std::size_t i = 2000; i < a.size(); i += 37) EXPECT_NEAR(a.l[i], in.l[i - c.latency], 2e-3f) << c.option;
    EXPECT_EQ(*fx.meter(), 0.0f);
  }
}

TEST(Clipper, ZeroFrameBlockClearsTheMeter) {
  Clipper fx(48000.0f);
  fx.set_param(kDrive, 24.0f);
  fxtest::Audio a = fxtest::sox("synth 0.1 sine 200");
  std::vector<float> meters;
  // A 200 Hz cycle lasts 240 frames, so a short block can miss the crest. That is why the largest
  // reading is compared and not the last.
  fxtest::run(fx, a, {}, nullptr, &meters);
  // Each block meters its own largest overshoot.
  EXPECT_NEAR(*std::max_element(meters.begin(), meters.end()), 24.0f + 0.1f, 0.2f);
  std::vector<float> none;
  dsp::ProcessCtx ctx;
  fx.process(ctx, {none, none}, nullptr);
  EXPECT_EQ(*fx.meter(), 0.0f);
}

}  // namespace clipper_test
