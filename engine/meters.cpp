/*
 * The audio thread writes the samples first and publishes the new count last with a release store,
 * so a reader that acquires the count also sees the samples it covers.
 */
#include "engine/meters.h"

namespace engine::meters {

void MeterShared::tap(std::uint32_t slot, const float* left, const float* right, std::size_t n) {
  if (n == 0 || !enabled.load(std::memory_order_relaxed)) return;
  for (Tap& t : taps) {
    if (t.watched.load(std::memory_order_relaxed) != slot) continue;
    const std::uint64_t c = t.written.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t k = static_cast<std::size_t>((c + i) & (Tap::kRing - 1));
      t.left[k] = left ? left[i] : 0.0f;
      t.right[k] = right ? right[i] : 0.0f;
    }
    t.written.store(c + n, std::memory_order_release);
  }
}

}  // namespace engine::meters
