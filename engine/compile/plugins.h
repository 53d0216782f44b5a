#pragma once
// The device catalogue document {"version":1,"plugins":[…]}.

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "engine/core/factories.h"

namespace engine::plugins {

// The document as a value (keys sorted), for the "catalog" reply.
nlohmann::json catalog_json(const DeviceFactories& f);
// The same document as text indented by two spaces, members in declaration
// order; {"version":1,"plugins":[]} if writing fails.
std::string catalog_text(const DeviceFactories& f);

}  // namespace engine::plugins
