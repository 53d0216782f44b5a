#pragma once
// Serve-mode start-up: wires the shared real-time state, the rings, the
// real-time core, telemetry, the audio device manager and the sample cache,
// and builds the control engine over them.

#include <filesystem>
#include <memory>

#include "engine/control/args.h"
#include "engine/control/control.h"
#include "engine/core/factories.h"

namespace engine::protocol {
struct Out;
}

namespace engine::serve {

std::unique_ptr<control::Engine> start(const Args& args, const DeviceFactories& factories,
                                       std::filesystem::path factory_dir, std::shared_ptr<protocol::Out> out);

}  // namespace engine::serve
