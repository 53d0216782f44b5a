// Stable slot numbers and the mixer's graph order.
#include <gtest/gtest.h>

#include "engine/compile/compile.h"

namespace compile_slots_test {

using engine::compile::SlotAlloc;
using Succ = std::vector<std::vector<std::size_t>>;

TEST(SlotAlloc, GivesOutInOrderAndKeepsAnIdsSlot) {
  SlotAlloc a(8);
  EXPECT_EQ(a.alloc("a"), 0u);
  EXPECT_EQ(a.alloc("b"), 1u);
  EXPECT_EQ(a.alloc("a"), 0u);
  EXPECT_EQ(a.alloc("c"), 2u);
  EXPECT_EQ(a.get("b"), 1u);
  EXPECT_EQ(a.get("zz"), std::nullopt);
  EXPECT_TRUE(a.release_missing({"a", "b", "c"}).empty());
  engine::compile::SlotNames want{{0, "a"}, {1, "b"}, {2, "c"}};
  EXPECT_EQ(a.entries(), want);
  EXPECT_TRUE(SlotAlloc(4).entries().empty());
}

TEST(SlotAlloc, ReleasedSlotsWaitForTheNextBuildAndComeBackLastInFirstOut) {
  SlotAlloc a(16);
  for (const char* id : {"a", "b", "c", "d"}) a.alloc(id);
  // Build N: "b" goes; a new id in the same build must not take its slot.
  auto gone = a.release_missing({"a", "c", "d"});
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0], (std::pair<std::string, std::uint32_t>{"b", 1u}));
  EXPECT_EQ(a.get("b"), std::nullopt);
  EXPECT_EQ(a.alloc("e"), 4u);
  a.end_pass();
  // Build N+1: "c" goes; build N+2 reuses "c"'s slot before "b"'s.
  a.release_missing({"a", "d", "e"});
  a.end_pass();
  EXPECT_EQ(a.alloc("f"), 2u);
  EXPECT_EQ(a.alloc("g"), 1u);
  EXPECT_EQ(a.alloc("h"), 5u);
}

TEST(SlotAlloc, RefusesAtCapacityAndReusesAfterABuild) {
  SlotAlloc a(1024);
  std::set<std::string> live;
  for (int i = 0; i < 1024; ++i) {
    live.insert("c" + std::to_string(i));
    ASSERT_EQ(a.alloc("c" + std::to_string(i)), static_cast<std::uint32_t>(i));
  }
  EXPECT_EQ(a.alloc("extra"), std::nullopt);
  EXPECT_EQ(a.get("extra"), std::nullopt);
  live.erase("c17");
  a.release_missing(live);
  EXPECT_EQ(a.alloc("extra"), std::nullopt);  // not before the pass ends
  a.end_pass();
  EXPECT_EQ(a.alloc("extra"), 17u);
}

TEST(GraphOrder, TopoOrderTable) {
  struct Case {
    Succ succ;
    std::vector<std::size_t> want;
  };
  const Case cases[] = {
      {{}, {}},
      {{{}, {}, {}}, {0, 1, 2}},
      {{{2}, {2}, {}}, {0, 1, 2}},
      {{{}, {0}, {}}, {1, 0, 2}},
      {{{1}, {0}, {}}, {2, 0, 1}},                  // a cycle goes last, in index order
      {{{3}, {2}, {0}, {}, {}}, {1, 2, 0, 3, 4}},   // the smallest ready node goes first
      {{{1, 1}, {}}, {0, 1}},                       // a doubled edge counts twice
      {{{1}, {2}, {1}, {}}, {0, 3, 1, 2}},          // behind a cycle comes last too
  };
  for (const auto& c : cases) EXPECT_EQ(engine::compile::topo_order(c.succ), c.want);
}

TEST(GraphOrder, ReachableTerminatesOverCycles) {
  Succ cycle{{1}, {2}, {0}, {}};
  EXPECT_TRUE(engine::compile::reachable(cycle, 0, 2));
  EXPECT_TRUE(engine::compile::reachable(cycle, 2, 1));
  EXPECT_FALSE(engine::compile::reachable(cycle, 0, 3));
  EXPECT_TRUE(engine::compile::reachable(cycle, 3, 3));
  EXPECT_FALSE(engine::compile::reachable(cycle, 3, 0));
}

}  // namespace compile_slots_test
