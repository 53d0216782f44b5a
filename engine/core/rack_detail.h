// What the rack's files share: the flush of what is no sound.
#pragma once

#include <cmath>
#include <cstddef>

namespace engine::rack::detail {

// Below this a rack output sample is treated as silence and flushed.
constexpr float kRackTiny = 1e-30f;

inline float rack_clean(float x) { return (std::isfinite(x) && std::fabs(x) >= kRackTiny) ? x : 0.0f; }

inline void rack_clean_span(float* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) p[i] = rack_clean(p[i]);
}

}  // namespace engine::rack::detail
