#pragma once
// The local telemetry WebSocket server that streams engine state to the
// application.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.h"
#include "engine/rt.h"

namespace engine::protocol {
struct Out;
}
namespace engine::core {
struct Shared;
}
namespace engine::compile {
struct SharedNames;
}

namespace engine::telemetry {

struct Endpoint {
  std::uint16_t port = 0;
  std::string token;
};

// Binds 127.0.0.1 on a port the system chooses, makes the access token and
// starts the server's threads; or the reason it could not.
dsp::Result<Endpoint> start(std::shared_ptr<core::Shared> shared, std::shared_ptr<compile::SharedNames> names,
                            rt::Consumer<float> scope, std::shared_ptr<protocol::Out> out);

}  // namespace engine::telemetry
