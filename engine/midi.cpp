/*
 * Measures live-input times against one origin kept in a function-local static, so the first call
 * fixes zero and later readings count from it.
 */
#include "engine/midi.h"

namespace engine::midi {

std::chrono::steady_clock::time_point epoch() {
  static const auto origin = std::chrono::steady_clock::now();
  return origin;
}

std::uint64_t ns_since_epoch(std::chrono::steady_clock::time_point t) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(t - epoch()).count();
  return since > 0 ? static_cast<std::uint64_t>(since) : 0;
}

std::uint64_t now_ns() { return ns_since_epoch(std::chrono::steady_clock::now()); }

}  // namespace engine::midi
