/*
 * Feeds gain-reduction readings to GrAccum block by block and checks the statistics it returns.
 * Each table row writes its readings into the cells of a MeterShared, calls step() once per block
 * to take them, and ends with finish(), which is called on the moved accumulator and so has to
 * come last. The cells are all that the writer and the accumulator share.
 */
#include "engine/meters.h"

#include <bit>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace meters_test {

using Slots = std::vector<std::pair<std::uint32_t, std::string>>;

struct GrCase {
  const char* name;
  Slots slots;
  std::vector<std::vector<float>> blocks;  // per block, one reading per slot in `slots` order
  std::vector<engine::meters::GrStat> expected;
};

// Cells hold the bits of a float in an integer. The index is not checked here, so callers must
// keep slot below kSlots.
void set_cell(engine::meters::MeterShared& m, std::uint32_t slot, float v) {
  m.gain_reduction[slot].store(std::bit_cast<std::uint32_t>(v));
}

}  // namespace meters_test

TEST(GrAccum, TableOfRenders) {
  using meters_test::GrCase;
  // Averages run over all blocks and a block is active only above 1 dB: 0, 2 and 4 give 2.0 on
  // average, 4.0 at most and 2/3 active, rounded to 0.67.
  const std::vector<GrCase> cases = {
      {"steady 3 dB", {{0, "ins/comp"}}, {{3.0f}, {3.0f}, {3.0f}}, {{"ins", "comp", 3.0f, 3.0f, 1.0f}}},
      {"exactly 1 dB is not active", {{0, "ins/comp"}}, {{1.0f}, {1.0f}}, {{"ins", "comp", 1.0f, 1.0f, 0.0f}}},
      {"no reduction gives no line", {{0, "a/1"}, {1, "b/1"}}, {{0.0f, 0.0f}, {0.0f, 0.0f}}, {}},
      {"byte order, not numeric",
       {{0, "b/1"}, {1, "a/2"}, {2, "a/10"}},
       {{1.0f, 2.0f, 3.0f}},
       {{"a", "10", 3.0f, 3.0f, 1.0f}, {"a", "2", 2.0f, 2.0f, 1.0f}, {"b", "1", 1.0f, 1.0f, 0.0f}}},
      {"split at the first slash", {{7, "ins/rack/3"}, {8, "plain"}}, {{2.0f, 5.0f}},
       {{"ins", "rack/3", 2.0f, 2.0f, 1.0f}, {"plain", "", 5.0f, 5.0f, 1.0f}}},
      {"rounding to hundredths", {{0, "i/s"}}, {{0.0f}, {2.0f}, {4.0f}}, {{"i", "s", 2.0f, 4.0f, 0.67f}}},
      {"outside the table and not finite count as 0",
       {{4096, "far/x"}, {1, "nan/x"}, {2, "inf/x"}},
       {{0.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = std::make_unique<engine::meters::MeterShared>();
    engine::meters::GrAccum acc(c.slots);
    for (const auto& block : c.blocks) {
      for (std::size_t i = 0; i < block.size(); ++i) {
        // Slot 4096 has no cell to write, but the accumulator is still given it and must cope.
        if (c.slots[i].first < engine::meters::MeterShared::kSlots) meters_test::set_cell(*m, c.slots[i].first, block[i]);
      }
      acc.step(*m);
    }
    const auto got = std::move(acc).finish();
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].insertId, c.expected[i].insertId);
      EXPECT_EQ(got[i].slotId, c.expected[i].slotId);
      EXPECT_EQ(got[i].avgDb, c.expected[i].avgDb);
      EXPECT_EQ(got[i].maxDb, c.expected[i].maxDb);
      EXPECT_EQ(got[i].active, c.expected[i].active);
    }
    // Each step takes the cells: nothing is left for the next reader.
    for (const auto& [slot, key] : c.slots) {
      if (slot < engine::meters::MeterShared::kSlots) EXPECT_EQ(m->gain_reduction[slot].load(), 0u) << key;
    }
  }
}
