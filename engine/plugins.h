#pragma once
// The device catalogue document {"version":1,"plugins":[…]}.

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "engine/factories.h"

namespace engine::plugins {

nlohmann::json catalog_json(const DeviceFactories& f);
// Indented text of the same document; {"version":1,"plugins":[]} if that fails.
std::string catalog_text(const DeviceFactories& f);

}  // namespace engine::plugins
