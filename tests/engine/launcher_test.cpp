// The follow-action table and the packed launcher command word.
#include "engine/launcher.h"

#include <gtest/gtest.h>

#include <vector>

namespace launcher_test {

using engine::launcher::FollowAction;
using engine::launcher::FollowChoice;
using engine::launcher::follow_target;
using engine::launcher::LaunchCmd;

TEST(FollowTarget, Table) {
  const std::vector<std::uint32_t> three{7, 8, 9};
  const std::vector<std::uint32_t> one{7};
  const std::vector<std::uint32_t> none;
  struct Case {
    const std::vector<std::uint32_t>* lane;
    std::uint32_t current;
    FollowAction action;
    std::uint64_t random;
    FollowChoice::Kind kind;
    std::uint32_t clip;
  };
  constexpr auto P = FollowChoice::Play;
  constexpr auto N = FollowChoice::Nothing;
  // Next and Previous wrap round, and from clip 5, which is not in the lane, they give the first
  // and the last. Any takes 4 mod 3 = 1, so clip 8. Other leaves out the current clip: from 8 it
  // picks among 7 and 9, where 5 mod 2 = 1 gives 9; from 5 all three remain, and 4 mod 3 = 1 gives
  // 8.
  const Case cases[] = {
      {&three, 8, FollowAction::None, 0, N, 0},
      {&three, 8, FollowAction::Stop, 0, FollowChoice::Stop, 0},
      {&three, 8, FollowAction::Again, 0, P, 8},
      {&three, 9, FollowAction::Next, 0, P, 7},
      {&three, 5, FollowAction::Next, 0, P, 7},
      {&three, 7, FollowAction::Previous, 0, P, 9},
      {&three, 5, FollowAction::Previous, 0, P, 9},
      {&three, 8, FollowAction::First, 0, P, 7},
      {&three, 8, FollowAction::Last, 0, P, 9},
      {&three, 8, FollowAction::Any, 4, P, 8},
      {&three, 8, FollowAction::Other, 5, P, 9},
      {&three, 8, FollowAction::Other, 4, P, 7},
      {&three, 5, FollowAction::Other, 4, P, 8},
      {&one, 7, FollowAction::Other, 3, N, 0},
      {&none, 7, FollowAction::Next, 3, N, 0},
      {&none, 7, FollowAction::Any, 3, N, 0},
  };
  for (const auto& c : cases) {
    const FollowChoice got = follow_target(*c.lane, c.current, c.action, c.random);
    EXPECT_EQ(got.kind, c.kind) << static_cast<int>(c.action) << " from " << c.current;
    // The clip has a meaning only with Play, so it is not compared for Stop or Nothing.
    if (c.kind == P) EXPECT_EQ(got.clip, c.clip) << static_cast<int>(c.action) << " from " << c.current;
  }
}

TEST(LaunchCmdWord, PacksKindFlagAndSlot) {
  // The slot fills all 32 bits, top bit included, so an overlap with the kind or the release flag
  // would change one of the values read back.
  const LaunchCmd c = LaunchCmd::make(LaunchCmd::kClip, true, 0xABCDEF01u);
  EXPECT_EQ(c.kind(), LaunchCmd::kClip);
  EXPECT_TRUE(c.release());
  EXPECT_EQ(c.slot(), 0xABCDEF01u);
  EXPECT_FALSE(c.starts_transport());
  EXPECT_TRUE(LaunchCmd::make(LaunchCmd::kScene, false, 3).starts_transport());
}

}  // namespace launcher_test
