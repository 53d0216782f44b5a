// Figures the recipes pin down, one row each.
#include <cmath>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "dsp/factory/hits.h"
#include "dsp/factory/perc.h"
#include "dsp/factory/textures.h"

namespace numbers_test {

namespace factory = dsp::factory;

// The figures are buffer lengths in samples at 48 kHz. A length or decay of 0 still leaves a fixed
// pad: 2400 samples are 50 ms for the boom, 480 are 10 ms for the snap. The white noise loop is
// 90000 samples, or 1.875 s.
TEST(FactoryNumbers, TheRecipesGiveTheirFigures) {
  struct Row {
    std::string what;
    // A function, so each sound is rendered only when the loop reaches its row. Sample counts this
    // small are exact in a double, which allows the plain equality check.
    std::function<double()> actual;
    double expected;
  };
  const std::vector<Row> rows = {
      {"boom of length 0", [] { return double(factory::hits::boom(75, 34, 0.25f, 0).size()); }, 2400},
      {"glitch burst", [] { return double(factory::hits::glitch_burst()[0].size()); }, 20160},
      {"snap with decay 0", [] { return double(factory::perc::snap(821, 2300, 0).size()); }, 480},
      {"rain texture", [] { return double(factory::textures::rain()[1].size()); }, 360000},
      {"white noise loop", [] { return double(factory::textures::white_noise()[0].size()); }, 90000},
      {"tambourine", [] { return double(factory::perc::tambourine()[0].size()); }, 14880},
      {"modal hit of 120 ms", [] {
         return double(factory::perc::modal_hit({{1720, 1, 35}, {470, 0.5f, 60}}, 801, 0.6f, 4000, 120).size());
       }, 5760},
      {"shaker 6 + 1.1 × 60 ms + 5 ms", [] {
         // 6 + 66 + 5 = 77 ms, and at 48 samples per millisecond that is 3696.
         return double(factory::perc::shaker({6, 60, 7000, 0.9f, 4000, 14000, 0.5f, 811}).size());
       }, 3696},
  };
  for (const Row& r : rows) EXPECT_EQ(r.actual(), r.expected) << r.what;
}

// Each row holds frequency, amplitude and decay. The values come from seeded draws, so another
// seed or another order of draws breaks the table.
TEST(FactoryNumbers, TheTambourineJinglesFromSeed831) {
  const float expected[10][3] = {
      {8131.989f, 0.8165421f, 0.1990451f}, {5595.605f, 0.9989566f, 0.1131691f}, {6230.728f, 0.6712660f, 0.1165535f},
      {8422.192f, 0.5224781f, 0.1340743f}, {6374.197f, 0.6358827f, 0.1139254f}, {10910.218f, 0.8949746f, 0.2143557f},
      {10055.042f, 0.5861502f, 0.1577805f}, {5287.697f, 0.5534264f, 0.2509300f}, {7986.292f, 0.8156830f, 0.1810270f},
      {6184.886f, 0.9641424f, 0.1903441f}};
  const auto table = factory::perc::jingle_table();
  ASSERT_EQ(table.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    // Floats near 10000 are about 0.001 apart, so this allows only a step or two of rounding.
    EXPECT_NEAR(table[i].freq, expected[i][0], 0.002);
    EXPECT_NEAR(table[i].amp, expected[i][1], 2e-7);
    EXPECT_NEAR(table[i].decay, expected[i][2], 2e-7);
  }
}

}  // namespace numbers_test
