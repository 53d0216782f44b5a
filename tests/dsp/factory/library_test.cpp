/*
 * Checks how a library entry is built and that the full list is stable. The helper fills in the
 * finishing defaults that the mastering step later reads, so a changed default alters each sound
 * that does not override it.
 */
#include "dsp/factory/library.h"

#include <gtest/gtest.h>

namespace library_test {

using dsp::factory::Channels;
using dsp::factory::library::spec;

TEST(FactoryLibrary, SpecTakesTheDefaultFinishing) {
  auto s = spec("808/clean.wav", "Clean 808", "808", {}, {}, [] { return Channels{{0.5f}}; });
  EXPECT_EQ(s.path, "808/clean.wav");
  EXPECT_EQ(s.name, "Clean 808");
  EXPECT_EQ(s.kind, "808");
  EXPECT_TRUE(s.tags.empty());
  EXPECT_TRUE(s.genres.empty());
  EXPECT_FALSE(s.bars);
  EXPECT_FALSE(s.root);
  EXPECT_FALSE(s.raw);
  EXPECT_EQ(s.fade_in_ms, 0.15f);
  EXPECT_EQ(s.fade_out_ms, 8.0f);
  EXPECT_EQ(s.hpf_hz, 12.0f);
  EXPECT_EQ(s.tail_db, -60.0f);
  EXPECT_EQ(s.peak_db, -1.0f);
  EXPECT_EQ(s.generator(), (Channels{{0.5f}}));
}

// Two calls must agree entry by entry in path and name, so the order may not vary between calls.
TEST(FactoryLibrary, TheListIsTheSameOnEveryCall) {
  auto a = dsp::factory::library::specs();
  auto b = dsp::factory::library::specs();
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].path, b[i].path);
    EXPECT_EQ(a[i].name, b[i].name);
  }
}

}  // namespace library_test
