#pragma once
// Offline rendering of a project to a file or a folder of stems.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "engine/factories.h"
#include "engine/protocol.h"

namespace engine::model {
class Model;
}
namespace engine::samples {
class SampleCache;
}

namespace engine::render {

// What a render needs besides the request.
struct RenderEnv {
  std::filesystem::path factory_dir;
  std::optional<std::filesystem::path> packs_dir;
  std::optional<std::filesystem::path> base_dir;  // for relative sample paths
  DeviceFactories factories;
  std::shared_ptr<samples::SampleCache> cache;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::function<void(double)> progress;
  std::function<void(std::string_view level, std::string_view message)> log;
  double engine_sample_rate = 48000.0;
};

// Nothing when the request can be rendered, else the first failing sentence.
std::optional<std::string> validate_request(const protocol::RenderRequest& req);

// Renders on the calling thread with a private copy of the model; the
// result, or a sentence such as "Render cancelled".
dsp::Result<protocol::RenderResult> run_render(std::shared_ptr<const model::Model> model,
                                               const protocol::RenderRequest& req, const RenderEnv& env);

}  // namespace engine::render
