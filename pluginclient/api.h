#pragma once
// The "plugins." commands of the engine protocol.

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace pluginclient::api {

// Called exactly once with reply data or, when `error` is set, a failure text;
// possibly later from a plug-in client thread.
using Reply = std::function<void(const nlohmann::json* data, const std::string* error)>;

void handle_command(std::string_view cmd, const nlohmann::json& request, Reply reply);

}  // namespace pluginclient::api
