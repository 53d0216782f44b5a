/*
 * Checks looped textures at two levels. The list tests render a whole family and confirm the
 * lengths in bars and that the end of a loop runs into its start without a jump. The remaining
 * tests call the seam and crackle functions directly with small inputs whose results can be worked
 * out by hand. The seam check runs on the finished audio, so a mastering step that spoiled the
 * join would show up there.
 */
#include "dsp/factory/textures.h"

#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include "dsp/factory/ambient.h"
#include "tests/dsp/factory/family.h"

namespace textures_test {

using factorytest::Expected;

// The step from the last sample back to the first is no larger than the
// 99th percentile of the loop's own sample-to-sample steps.
void expect_seamless(const std::vector<float>& x) {
  // At least two steps are needed for the percentile to have a meaningful index. A failed ASSERT
  // leaves only this helper, and the caller goes on to its next channel.
  ASSERT_GT(x.size(), 2u);
  std::vector<float> steps;
  steps.reserve(x.size());
  for (std::size_t i = 1; i < x.size(); ++i) steps.push_back(std::fabs(x[i] - x[i - 1]));
  // Integer division keeps the index below the size: 359999 steps give index 356399.
  const std::size_t at = steps.size() * 99 / 100;
  // Only the element at this index has to be in its sorted place, so a full sort is not needed.
  // The steps lose their time order, which is no longer used.
  std::nth_element(steps.begin(), steps.begin() + at, steps.end());
  // The bound is a percentile rather than the maximum, so a few loud clicks inside a loop cannot
  // excuse a click at the join.
  EXPECT_LE(std::fabs(x.front() - x.back()), steps[at]);
}

// Entries are matched by position, so the table and the lengths must follow the order of the list,
// with one length for each spec.
void expect_loops(const std::vector<dsp::factory::library::Spec>& list, const std::vector<Expected>& table,
                  const std::vector<std::size_t>& lengths) {
  const auto rendered = factorytest::render_all(list);
  factorytest::expect_family(list, rendered, table);
  for (std::size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(list[i].path);
    EXPECT_TRUE(list[i].raw);
    // ASSERT, because the next line reads the optional value.
    ASSERT_TRUE(list[i].bars);
    // A bar is 90000 samples, so a length of 360000 means four bars.
    EXPECT_EQ(*list[i].bars * 90000u, lengths[i]);
    EXPECT_TRUE(list[i].kind == "texture" || list[i].kind == "noise");
    for (const auto& ch : rendered[i].raw) EXPECT_EQ(ch.size(), lengths[i]);
    for (const auto& ch : rendered[i].finished) expect_seamless(ch);
  }
}

TEST(FactoryTextures, TheTextureListLoopsAtItsBarLength) {
  // Five of these loops last four bars, and the white noise lasts one.
  expect_loops(dsp::factory::textures::specs(),
               {{"textures/vinyl-crackle.wav", 1, {}},
                {"textures/tape-hiss.wav", 2, {}},
                {"textures/rain.wav", 2, {}},
                {"textures/wind.wav", 2, {}},
                {"textures/room-tone.wav", 1, {}},
                {"textures/white-noise-1bar.wav", 2, {}}},
               {360000, 360000, 360000, 360000, 360000, 90000});
}

TEST(FactoryTextures, TheAmbientListLoopsAtItsBarLength) {
  // These loops last two bars, except for the brown noise with one.
  expect_loops(dsp::factory::ambient::specs(),
               {{"textures/vinyl-dusty.wav", 1, {}},
                {"textures/radio-static.wav", 1, {}},
                {"textures/tape-hum.wav", 1, {}},
                {"textures/brown-noise-1bar.wav", 1, {}},
                {"textures/heavy-rain.wav", 2, {}},
                {"textures/storm-wind.wav", 2, {}},
                {"textures/hall-air.wav", 1, {}}},
               {180000, 180000, 180000, 90000, 180000, 180000, 180000});
}

TEST(FactoryTextures, TheSeamStartsOnTheSampleAtTheLoopLength) {
  // The buffer holds 24000 samples more than the loop of 100, so the overlap material is far
  // longer than the loop itself.
  std::vector<float> x(100 + 24000);
  // The ramp makes positions distinguishable: sample 0 is -0.3 and sample 100 is about -0.2, so a
  // seam that kept the old start would be noticed.
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.001f * float(i % 997) - 0.3f;
  const std::vector<float> source = x;
  dsp::factory::textures::loop_seam(x, 100);
  ASSERT_EQ(x.size(), 100u);
  // The loop must begin with the source sample that follows its own last one, so jumping from the
  // end to the start continues the source.
  EXPECT_EQ(x[0], source[100]);
  // Past the seam the loop is the source itself; a short buffer is padded
  // first.
  std::vector<float> y(24100 + 5, 0.25f);
  // Only five samples lie past the loop length here. Sample 24100 still exists, so the loop starts
  // at 0.25 and not at a padded zero.
  dsp::factory::textures::loop_seam(y, 24100);
  EXPECT_EQ(y[24050], 0.25f);
  EXPECT_EQ(y[0], 0.25f);
  std::vector<float> z(10, 1.0f);
  dsp::factory::textures::loop_seam(z, 30000);
  ASSERT_EQ(z.size(), 30000u);
  EXPECT_EQ(z[0], 0.0f);  // sample 30000 of the padded source
  EXPECT_EQ(z[29999], 0.0f);
}

TEST(FactoryTextures, CrackleIsEmptyForNoSamplesAndRepeatsItself) {
  // The second argument selects the random pattern: equal values must reproduce the same samples,
  // and different ones must not.
  EXPECT_TRUE(dsp::factory::textures::crackle(0, 1201).empty());
  const auto a = dsp::factory::textures::crackle(48000, 1201);
  EXPECT_EQ(a.size(), 48000u);
  EXPECT_EQ(a, dsp::factory::textures::crackle(48000, 1201));
  EXPECT_NE(a, dsp::factory::textures::crackle(48000, 1210));
}

}  // namespace textures_test
