#pragma once
// Meter records that leave the engine.

#include <string>

namespace engine::meters {

// Gain-reduction statistics of one effect slot over a render.
struct GrStat {
  std::string insertId;
  std::string slotId;
  float avgDb = 0.0f;
  float maxDb = 0.0f;
  float active = 0.0f;
};

}  // namespace engine::meters
