#include "engine/midi.h"

namespace engine::midi {

std::chrono::steady_clock::time_point epoch() {
  static const auto origin = std::chrono::steady_clock::now();
  return origin;
}

}  // namespace engine::midi
