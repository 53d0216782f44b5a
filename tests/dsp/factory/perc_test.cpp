#include "dsp/factory/perc.h"

#include <cmath>

#include <gtest/gtest.h>

namespace perc_test {

namespace perc = dsp::factory::perc;

TEST(FactoryPerc, SoundSourcesAtTheirEdges) {
  EXPECT_TRUE(perc::modal_hit({{1000, 1, 50}, {2000, 0.5f, 30}}, 1, 0.5f, 3000, 0).empty());
  // Seeds 0 and 1 share their noise, so the same modes give the same hit.
  EXPECT_EQ(perc::modal_hit({{1000, 1, 50}, {2000, 0.5f, 30}}, 0, 0.5f, 3000, 20),
            perc::modal_hit({{1000, 1, 50}, {2000, 0.5f, 30}}, 1, 0.5f, 3000, 20));
  // A shaker without attack is at full level at once; without grain the
  // collisions still draw but shape nothing, so it is the same noise.
  const auto a = perc::shaker({0, 40, 7000, 0.9f, 4000, 14000, 0.0f, 5});
  EXPECT_NE(a[0], 0.0f);
  const auto b = perc::shaker({0, 40, 7000, 0.9f, 4000, 14000, 1.0f, 5});
  ASSERT_EQ(a.size(), b.size());
  EXPECT_NE(a, b);
  // Snap with decay 0 keeps its 10 ms pad of body and air.
  const auto s = perc::snap(821, 2300, 0);
  ASSERT_EQ(s.size(), 480u);
  EXPECT_NE(s[100], 0.0f);
}

TEST(FactoryPerc, InlineRecipesHaveTheirLengths) {
  EXPECT_EQ(perc::phonk_cowbell()[0].size(), 45600u);
  EXPECT_EQ(perc::log_drum()[0].size(), 33600u);
  EXPECT_EQ(perc::guiro()[0].size(), 9600u);
  const auto drop = perc::water_drop()[0];
  ASSERT_EQ(drop.size(), 5760u);
  EXPECT_EQ(drop[0], 0.0f);
  const auto tamb = perc::tambourine();
  ASSERT_EQ(tamb.size(), 1u);
  for (float v : tamb[0]) ASSERT_TRUE(std::isfinite(v));
}

}  // namespace perc_test
