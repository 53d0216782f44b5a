#pragma once
// The "--render <project.json>" mode: renders one project file without the
// device, the protocol loop or telemetry.

#include <filesystem>
#include <string>

#include "engine/control/args.h"
#include "engine/core/factories.h"

namespace engine {

// Returns the exit status: 0 success, 1 failed job, 2 usage error.
int cli_render(const Args& args, const std::string& project_path, const DeviceFactories& factories,
               std::filesystem::path factory_dir);

}  // namespace engine
