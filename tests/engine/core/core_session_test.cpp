// A scripted session on a real audio thread under the allocation guard.
#include <gtest/gtest.h>

#include "engine/core/core_session.h"
#include "support/alloc_guard.h"

TEST(CoreSession, TheAudioThreadAllocatesAndFreesNothing) {
  auto out = core_session::run<alloc_guard::Scope>();
  EXPECT_GT(out.blocks, 50u);
  EXPECT_EQ(out.allocations, 0u);
  EXPECT_EQ(out.frees, 0u);
  EXPECT_EQ(out.retire_overflow, 0u);
  // Every probe the batches replaced came back and was freed here.
  EXPECT_GT(out.probes, 20u);
  EXPECT_EQ(out.destroyed_on_control, out.probes);
}
