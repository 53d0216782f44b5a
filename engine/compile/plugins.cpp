#include "engine/compile/plugins.h"

#include <nlohmann/json.hpp>

#include "dsp/device.h"

namespace engine::plugins {

namespace {

// The document in declaration order: "version", then "plugins" with the stock
// list, rebuilt from the factories on every call.
template <class Json>
Json catalog(const DeviceFactories& f) {
  Json list = Json::array();
  if (f.descriptors) {
    for (const auto& d : f.descriptors()) {
      Json one;
      dsp::to_json(one, d);
      list.push_back(std::move(one));
    }
  }
  Json doc = Json::object();
  doc["version"] = 1u;
  doc["plugins"] = std::move(list);
  return doc;
}

}  // namespace

nlohmann::json catalog_json(const DeviceFactories& f) { return catalog<nlohmann::json>(f); }

std::string catalog_text(const DeviceFactories& f) {
  try {
    return catalog<nlohmann::ordered_json>(f).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (...) {
    return R"({"version":1,"plugins":[]})";
  }
}

}  // namespace engine::plugins
