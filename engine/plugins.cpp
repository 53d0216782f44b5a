/*
 * Builds the device catalogue as JSON from the factories' descriptors, in their order; without a
 * descriptors function the list is empty.
 */
#include "engine/plugins.h"

#include <nlohmann/json.hpp>

#include "dsp/device.h"

namespace engine::plugins {

nlohmann::json catalog_json(const DeviceFactories& f) {
  nlohmann::json list = nlohmann::json::array();
  if (f.descriptors) {
    for (const auto& d : f.descriptors()) {
      nlohmann::json j;
      dsp::to_json(j, d);
      list.push_back(std::move(j));
    }
  }
  return nlohmann::json{{"version", 1}, {"plugins", std::move(list)}};
}

std::string catalog_text(const DeviceFactories& f) {
  try {
    // Invalid UTF-8 becomes the replacement character; the default handler would throw and lose
    // the list.
    return catalog_json(f).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (...) {
    return R"({"version":1,"plugins":[]})";
  }
}

}  // namespace engine::plugins
