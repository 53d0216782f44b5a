/*
 * Checks the building blocks of the hit recipes and then the zaps as a rendered family. The small
 * helpers run on hand-made buffers with results worked out beforehand, the sound sources are
 * checked mainly by length and silence. Sources return one buffer and echo turns it into a left
 * and right pair; lengths are seconds times 48000.
 */
#include "dsp/factory/hits.h"

#include <cmath>

#include <gtest/gtest.h>

#include "dsp/factory/synth.h"
#include "tests/dsp/factory/family.h"

namespace hits_test {

namespace hits = dsp::factory::hits;
using factorytest::Expected;

TEST(FactoryHits, RecipeNotation) {
  std::vector<float> a = {1.0f, -2.0f};
  // The longer input extends the buffer: {1, −2, 0} + 2 · {0.5, 0.5, 0.5} = {2, −1, 1}.
  hits::mix(a, {0.5f, 0.5f, 0.5f}, 2.0f);
  EXPECT_EQ(a, (std::vector<float>{2.0f, -1.0f, 1.0f}));
  // The peak of 2 is brought to 0.5, so each sample is scaled by 0.25.
  hits::normalise(a, 0.5f);
  EXPECT_EQ(a, (std::vector<float>{0.5f, -0.25f, 0.25f}));
  // Raising a peak of 1e-10 to 1 would amplify near-silence ten billion times, so such a buffer is
  // left as it is.
  std::vector<float> quiet = {1e-10f, -1e-10f};
  hits::normalise(quiet, 1.0f);
  EXPECT_EQ(quiet[0], 1e-10f);
  // The drive keeps silence at 0 and full scale at 1 without a bias.
  std::vector<float> d = {0.0f, 1.0f, -1.0f};
  hits::drive(d, 3.0f, 0.0f);
  EXPECT_EQ(d[0], 0.0f);
  EXPECT_FLOAT_EQ(d[1], 1.0f);
  // A bias shifts the curve, so silence comes out at 0 only if that shift is taken off again.
  std::vector<float> biased = {0.0f};
  hits::drive(biased, 6.0f, 0.15f);
  EXPECT_EQ(biased[0], 0.0f);
  const auto burst = hits::noise_burst(100, 7, 10.0f);
  dsp::factory::Rng rng(7);
  // The burst draws its random numbers in sample order, so the reference has to be read in the
  // same sequence. Sample 1 of 100 with decay 10 is scaled by exp(−10 · 1/100).
  EXPECT_EQ(burst[0], rng.bipolar());
  EXPECT_EQ(burst[1], rng.bipolar() * std::exp(-0.1f));
}

TEST(FactoryHits, SoundSources) {
  // boom with length 0: 50 ms that start at 0 and are silent after.
  const auto b = hits::boom(75, 34, 0.25f, 0.0f);
  ASSERT_EQ(b.size(), 2400u);
  EXPECT_EQ(b[0], 0.0f);
  for (std::size_t i = 1; i < b.size(); ++i) EXPECT_LT(std::fabs(b[i]), 1e-6f) << i;
  const auto bl = hits::blip(1600, 0.07f);
  ASSERT_EQ(bl.size(), 3360u);
  EXPECT_EQ(bl[0], 0.0f);
  EXPECT_LT(std::fabs(bl.back()), 1e-6f);
  const auto laser = hits::laser(4201, 3200, 160, 0.28f, 0);
  ASSERT_EQ(laser.size(), 13440u);
  // A 0.28 s laser echoed every 0.09 s: right ends after 3 delays, left
  // after 2 (3 taps) or 4 (4 taps).
  const auto three = hits::echo(laser, 3, 0.09f, 0.45f);
  ASSERT_EQ(three.size(), 2u);
  EXPECT_EQ(three[0].size(), 13440u + 3 * 4320);
  // The left side ends earlier and is padded, so both sides have 26400 samples.
  EXPECT_EQ(three[1].size(), three[0].size());
  const auto four = hits::echo(laser, 4, 0.09f, 0.45f);
  EXPECT_EQ(four[0].size(), 13440u + 4 * 4320);
  EXPECT_EQ(four[0][4 * 4320 + 100] != 0.0f, true);
  // Nothing goes in, but four delays of 480 samples still give both sides 4 · 480 = 1920 zeros.
  const auto empty = hits::echo({}, 4, 0.01f, 0.5f);
  EXPECT_EQ(empty[0], std::vector<float>(1920, 0.0f));
  EXPECT_EQ(empty[1], std::vector<float>(1920, 0.0f));
}

TEST(FactoryHits, ZapsAreMonoOrStereoWithTheirLevels) {
  const auto list = hits::zaps();
  const auto rendered = factorytest::render_all(list);
  factorytest::expect_family(list, rendered,
                             {{"fx/zap/laser-down.wav", 2, {}},
                              {"fx/zap/laser-down-wide.wav", 2, {}},
                              {"fx/zap/laser-up.wav", 1, {}},
                              {"fx/zap/blip.wav", 1, {}},
                              {"fx/zap/double-blip.wav", 1, {}},
                              {"fx/zap/glitch-burst.wav", 2, {}},
                              {"fx/zap/bitcrush-stab.wav", 1, 60},
                              {"fx/zap/radio-tune.wav", 1, {}},
                              {"fx/zap/electric-spark.wav", 2, {}},
                              {"fx/zap/ray-gun.wav", 1, {}}});
  // Levels in list order, so a zap that moves needs its level moved as well.
  const float peaks[] = {-2, -2, -2, -3, -3, -3, -3, -4, -3, -2};
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].kind, "zap");
    EXPECT_EQ(list[i].peak_db, peaks[i]);
  }
  // Lengths are taken from the raw output, before finishing: 0.42 s here, then 0.55 s and 1.4 s.
  EXPECT_EQ(rendered[5].raw[0].size(), 20160u);  // the glitch burst ends there
  EXPECT_EQ(rendered[9].raw[0].size(), 26400u);
  EXPECT_EQ(rendered[7].raw[0].size(), 67200u);
}

}  // namespace hits_test
