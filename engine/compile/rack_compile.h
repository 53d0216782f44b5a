#pragma once
// What the compiler keeps of each planned rack so automation can address the
// parameters inside it.

#include <cstddef>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "dsp/device.h"
#include "engine/core/rack.h"
#include "engine/model/params.h"

namespace engine::compile::rack_compile {

// One rack target as automation sees it: its range and its planned value.
struct TargetParam {
  dsp::ParamSpec spec;
  float value = 0.0f;
};

struct FoundTarget {
  dsp::ParamSpec spec;
  std::size_t index = 0;  // the target's number: override index = kRackTargetBase + index
  float value = 0.0f;
};

// The targets of the rack one host (channel id or effect slot key) holds.
struct RackTargets {
  std::map<rack::TargetKey, std::size_t> keys;
  std::vector<TargetParam> params;  // in target order

  std::optional<FoundTarget> find(std::string_view chain_id, const engine::params::RackParam& what) const;
};

// The key a rack parameter reference names inside chain `chain_id`.
rack::TargetKey target_key(std::string_view chain_id, const engine::params::RackParam& what);

}  // namespace engine::compile::rack_compile
