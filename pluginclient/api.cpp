#include "pluginclient/api.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace pluginclient::api {

// Hosting plug-ins of other makers is not part of this build yet: every
// "plugins." command is answered as unknown, never with a made-up state.
void handle_command(std::string_view cmd, const nlohmann::json&, Reply reply) {
  std::string message = fmt::format("Unknown command '{}'", cmd);
  reply(nullptr, &message);
}

}  // namespace pluginclient::api
