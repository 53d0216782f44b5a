#pragma once
// Helpers shared by the project model tests.

#include <string>
#include <vector>

namespace modelsupport {

// The keys of an id-keyed map, in its order.
std::vector<std::string> keys(const auto& map) {
  std::vector<std::string> out;
  for (const auto& [k, v] : map) out.push_back(k);
  return out;
}

}  // namespace modelsupport
