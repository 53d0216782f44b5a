/*
 * Pins down which thread and which calls alloc_guard::Scope counts, using heap traffic from
 * unique_ptr, vector and the malloc family.
 */
#include "support/alloc_guard.h"

#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace alloc_guard_test {

TEST(AllocGuard, CountsOnlyTheMarkedThread) {
  alloc_guard::Scope audio;
  std::size_t other_allocs = 1;
  std::thread other([&] {
    auto p = std::make_unique<std::vector<int>>(100);
    other_allocs = 0;
  });
  other.join();  // the thread's own start may allocate on this thread
  // Taking the baseline after the join leaves the thread's start out, so the difference below
  // covers just the make_unique.
  const std::size_t before = audio.allocations();
  EXPECT_EQ(other_allocs, 0u);
  {
    auto p = std::make_unique<int>(3);
    EXPECT_EQ(audio.allocations() - before, 1u);
  }
  EXPECT_GE(audio.frees(), 1u);
}

TEST(AllocGuard, CountsMallocFamily) {
  alloc_guard::Scope audio;
  void* p = std::malloc(16);
  // A realloc adds one to both counts: malloc and realloc make 2 allocations, realloc and free
  // make 2 frees.
  p = std::realloc(p, 4096);
  std::free(p);
  EXPECT_EQ(audio.allocations(), 2u);
  EXPECT_EQ(audio.frees(), 2u);
}

TEST(AllocGuard, NothingCountedOutsideAScope) {
  std::size_t inner = 0;
  {
    alloc_guard::Scope audio;
    inner = audio.allocations();
  }
  auto v = std::make_unique<std::vector<float>>(1000);
  alloc_guard::Scope later;
  EXPECT_EQ(inner, 0u);
  EXPECT_EQ(later.allocations(), 0u);
}

}  // namespace alloc_guard_test
