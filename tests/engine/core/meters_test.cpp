/*
 * Tests how gain reduction readings become per-slot statistics, and how clients' watch messages
 * become tap assignments and scope results. The tests stand in for the audio side on one thread:
 * they store readings as float bits in the shared cells, or push frames through `tap`, and then
 * let `step` or `update` take them. A watch message by itself only records what a client wants.
 * Taps and scopes change at the next `update`, which needs the current slot list and sample rate,
 * so each check on a tap follows one.
 */
#include "engine/core/meters.h"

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
  // Each inner list must be as long as `slots`, since reading i is written to the cell of slot i.
  std::vector<std::vector<float>> blocks;  // per block, one reading per slot in `slots` order
  // Sorted by insertId and then slotId, without an entry for a slot that never reduced.
  std::vector<engine::meters::GrStat> expected;
};

// The cells hold floats as their bit patterns. The slot is not checked here, so the caller keeps
// it below `kSlots`.
void set_cell(engine::meters::MeterShared& m, std::uint32_t slot, float v) {
  m.gain_reduction[slot].store(std::bit_cast<std::uint32_t>(v));
}

}  // namespace meters_test

TEST(GrAccum, TableOfRenders) {
  using meters_test::GrCase;
  // The last number is the share of blocks above 1 dB. For readings 0, 2 and 4 the average is 2,
  // the maximum 4, and two blocks of three are active, which rounds to 0.67.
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
        // A slot beyond the table has no cell to write. It still stands in the accumulator's own
        // list, which therefore has to cope with it.
        if (c.slots[i].first < engine::meters::MeterShared::kSlots) meters_test::set_cell(*m, c.slots[i].first, block[i]);
      }
      // One step per block, after every cell of the block is set, so each slot contributes one
      // reading to the average.
      acc.step(*m);
    }
    const auto got = std::move(acc).finish();
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].insertId, c.expected[i].insertId);
      EXPECT_EQ(got[i].slotId, c.expected[i].slotId);
      // Exact comparison works because the results are rounded to hundredths, as the literals are.
      EXPECT_EQ(got[i].avgDb, c.expected[i].avgDb);
      EXPECT_EQ(got[i].maxDb, c.expected[i].maxDb);
      EXPECT_EQ(got[i].active, c.expected[i].active);
    }
    // Each step takes the cells: nothing is left for the next reader.
    for (const auto& [slot, key] : c.slots) {
      if (slot < engine::meters::MeterShared::kSlots) {
        // Zero is also the bit pattern of 0.0f, so a taken cell reads as no reduction. This covers
        // the NaN and infinity cells too.
        EXPECT_EQ(m->gain_reduction[slot].load(), 0u) << key;
      }
    }
  }
}

TEST(Watcher, WatchMessagesTable) {
  const std::string k200(200, 'k'), k201(201, 'k');
  struct Msg {
    std::string client;
    std::string text;
    // Whether the text counts as a valid watch message. One without slots is taken too, and
    // empties that client's list.
    bool taken;
  };
  // The limit of four applies twice. One message keeps its first four usable keys in list order,
  // so f, e, d, c, b, a leaves c to f. Then the clients' keys are merged and sorted, and the four
  // lowest win: e, a, c with d, b leaves a to d.
  struct Case {
    const char* name;
    std::vector<Msg> msgs;
    std::vector<std::string> wanted;
  } cases[] = {
      {"six keys watch the first four",
       {{"c1", R"({"t":"watch","slots":["f","e","d","c","b","a"]})", true}},
       {"c", "d", "e", "f"}},
      {"200 bytes kept, 201 and empty dropped before the four are counted",
       {{"c1", R"({"t":"watch","slots":["", ")" + k201 + R"(", ")" + k200 + R"(", "x"]})", true}},
       {k200, "x"}},
      {"a second message replaces the first",
       {{"c1", R"({"t":"watch","slots":["a","b"]})", true}, {"c1", R"({"slots":["c"],"t":"watch"})", true}},
       {"c"}},
      {"two clients: the four lowest keys",
       {{"c1", R"({"t":"watch","slots":["e","a","c"]})", true}, {"c2", R"({"t":"watch","slots":["d","b"]})", true}},
       {"a", "b", "c", "d"}},
      {"watch without slots clears",
       {{"c1", R"({"t":"watch","slots":["a"]})", true}, {"c1", R"({"t":"watch","reset":["a"]})", true}},
       {}},
      {"invalid and foreign messages change nothing",
       {{"c1", R"({"t":"watch","slots":["a"]})", true},
        {"c1", "not json", false},
        {"c1", R"({"t":"ping","slots":["z"]})", false},
        {"c1", R"({"t":"watch","slots":"z"})", false},
        {"c1", R"({"t":"watch","slots":["z",1]})", false},
        {"c1", R"({"t":"watch","slots":null})", false},
        {"c1", R"({"t":"watch","slots":["z"],"reset":{}})", false},
        {"c1", R"({"t":"watch","slots":["z"],"slots":["y"]})", false},
        {"c1", R"({"t":7,"slots":["z"]})", false},
        {"c1", R"({"slots":["z"]})", false},
        {"c1", R"([{"t":"watch","slots":["z"]}])", false},
        {"c1", R"({"t":"watch","slots":["z"]} trailing)", false}},
       {"a"}},
      {"unknown keys are ignored, even twice",
       {{"c1", R"({"t":"watch","slots":["q"],"x":1,"x":{"t":2}})", true}},
       {"q"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine::meters::Watcher w;
    // Order matters, as a later message replaces the same client's earlier one. A refused message
    // has to leave the earlier one standing.
    for (const auto& m : c.msgs) EXPECT_EQ(w.on_message(m.client, m.text), m.taken) << m.text;
    EXPECT_EQ(w.wanted(), c.wanted);
  }
}

namespace meters_test {

// Feeds `n` frames of a constant to every tap watching `slot`, in blocks.
void feed(engine::meters::MeterShared& m, std::uint32_t slot, float value, std::size_t n) {
  std::vector<float> block(500, value);
  while (n) {
    // The last block may be short: 4800 frames go out as nine blocks of 500 and one of 300.
    const std::size_t k = std::min(n, block.size());
    m.tap(slot, block.data(), block.data(), k);
    n -= k;
  }
}

}  // namespace meters_test

TEST(Watcher, TapsFollowTheWatches) {
  auto m = std::make_unique<engine::meters::MeterShared>();
  engine::meters::Watcher w;
  // The number is where the effect's audio arrives, the text is the key clients ask for. `update`
  // matches the two through this list.
  meters_test::Slots fx = {{10, "a/1"}, {11, "b/1"}, {12, "c/1"}, {13, "d/1"}, {14, "e/1"}};

  // Nobody watching: a reset is discarded, the taps stay off.
  EXPECT_TRUE(w.on_message("c1", R"({"t":"watch","reset":["a/1"]})"));
  EXPECT_FALSE(w.update(*m, fx, 48000, false, false));
  EXPECT_FALSE(m->enabled.load());
  // 0xFFFFFFFF is what a free tap holds as its slot, so audio sent under that number must not be
  // mistaken for a match.
  meters_test::feed(*m, 0xFFFFFFFFu, 1.0f, 10);
  for (const auto& t : m->taps) EXPECT_EQ(t.written.load(), 0u);

  // Two clients: the four lowest keys take taps 0 to 3 in that order.
  EXPECT_TRUE(w.on_message("c1", R"({"t":"watch","slots":["a/1","c/1","e/1"]})"));
  // "gone/1" names no slot in `fx`. "e/1" is left out as well, being fifth in key order.
  EXPECT_TRUE(w.on_message("c2", R"({"t":"watch","slots":["d/1","b/1","gone/1"]})"));
  auto scopes = w.update(*m, fx, 48000, false, false);
  ASSERT_TRUE(scopes);
  std::vector<std::string> keys;
  for (const auto& [k, d] : *scopes) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"a/1", "b/1", "c/1", "d/1"}));
  for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(m->taps[i].watched.load(), 10 + i);
  EXPECT_TRUE(m->enabled.load());

  // A client leaves: its slots are freed, the others keep their taps, and
  // "e/1", wanted now, takes the lowest free tap.
  w.drop_client("c2");
  ASSERT_TRUE(w.update(*m, fx, 48000, false, false));
  EXPECT_EQ(m->taps[0].watched.load(), 10u);
  EXPECT_EQ(m->taps[1].watched.load(), 14u);
  EXPECT_EQ(m->taps[2].watched.load(), 12u);
  EXPECT_EQ(m->taps[3].watched.load(), 0xFFFFFFFFu);
  // The list does not follow tap numbers: "e/1" is last although it sits on tap 1 and "c/1" on tap
  // 2.
  EXPECT_EQ(w.watched().back().key, "e/1");

  // A slot renumbered by a build, and a rate change, rebuild the scopes.
  fx[0].first = 20;
  ASSERT_TRUE(w.update(*m, fx, 44100, false, false));
  for (const auto& e : w.watched()) EXPECT_EQ(e.scope->sample_rate(), 44100u) << e.key;
  ASSERT_EQ(w.watched().front().key, "a/1");
  // The tap is looked up through the entry, so the check holds whichever tap the rebuilt scope was
  // given.
  EXPECT_EQ(m->taps[w.watched().front().tap].watched.load(), 20u);

  // Every watched effect slot gone: no scopes, taps off.
  EXPECT_FALSE(w.update(*m, {}, 44100, false, false));
  // The client's watch still stands. The empty slot list alone is what switches the taps off.
  EXPECT_FALSE(m->enabled.load());
  for (const auto& t : m->taps) EXPECT_EQ(t.watched.load(), 0xFFFFFFFFu);
}

TEST(Watcher, ScopesSeeOnlyFreshAudioAndAtMostTheNewest8192Samples) {
  auto m = std::make_unique<engine::meters::MeterShared>();
  engine::meters::Watcher w;
  const meters_test::Slots fx = {{10, "a/1"}};
  // Loud history from an earlier assignment of tap 0.
  std::fill(m->taps[0].left.begin(), m->taps[0].left.end(), 1.0f);
  std::fill(m->taps[0].right.begin(), m->taps[0].right.end(), 1.0f);
  // A count that is not zero shows that reading starts from the tap's current position and not
  // from 0.
  m->taps[0].written = 123456;

  EXPECT_TRUE(w.on_message("c1", R"({"t":"watch","slots":["a/1"]})"));
  auto first = w.update(*m, fx, 48000, false, false);
  ASSERT_TRUE(first);
  EXPECT_EQ(w.watched()[0].read, 123456u);
  EXPECT_FALSE(first->at("a/1").truePeak) << "history before the assignment reached the scope";

  meters_test::feed(*m, 10, 0.5f, 4800);
  auto second = w.update(*m, fx, 48000, false, false);
  EXPECT_EQ(w.watched()[0].read, 123456u + 4800u);
  ASSERT_TRUE(second->at("a/1").truePeak);
  // A level of 0.5 is about -6.02 dB.
  EXPECT_NEAR(*second->at("a/1").truePeak, -6.0f, 1.0f);

  // 20000 samples pile up: 11808 loud ones, then 8192 quiet ones. With the
  // scope restarted, only the quiet newest 8192 may reach it.
  meters_test::feed(*m, 10, 1.0f, 11808);
  meters_test::feed(*m, 10, 0.25f, 8192);
  // The reset matters: the 0.5 fed earlier, about -6 dB, would exceed the limit below if it still
  // counted. The quiet 0.25 is about -12 dB, while a single loud sample that got through would be
  // near 0 dB.
  EXPECT_TRUE(w.on_message("c1", R"({"t":"watch","slots":["a/1"],"reset":["a/1"]})"));
  auto third = w.update(*m, fx, 48000, false, true);
  ASSERT_TRUE(third->at("a/1").truePeak);
  EXPECT_LT(*third->at("a/1").truePeak, -10.0f);
  EXPECT_TRUE(third->at("a/1").spectrum);
  // The position moves past all 20000 samples, the 11808 skipped ones included, so the next update
  // does not meet them again.
  EXPECT_EQ(w.watched()[0].read, 123456u + 4800u + 20000u);
}
