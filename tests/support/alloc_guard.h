#pragma once
// Counts what the audio thread allocates and frees. Linking zelvo_allocguard
// replaces the global operator new/delete and malloc/free (under a sanitizer
// it hooks the sanitizer's allocator instead, which keeps seeing every heap
// error); they count only on a thread that holds a Scope, so the rest of a
// test program is unaffected.
//
//   alloc_guard::Scope audio;   // this thread now plays the audio thread
//   device.process(...);
//   EXPECT_EQ(audio.allocations(), 0u);

#include <cstddef>

namespace alloc_guard {

class Scope {
 public:
  // Marks the calling thread and starts both counts at zero. Scopes nest;
  // an inner one counts from its own start.
  Scope();
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  std::size_t allocations() const;
  std::size_t frees() const;

 private:
  std::size_t allocs_at_start_;
  std::size_t frees_at_start_;
};

}  // namespace alloc_guard
