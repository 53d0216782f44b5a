#pragma once
// A live core playing what a compiler session over the stock devices builds
// from a project document, edited as the application would edit it.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "engine/compile/compile.h"
#include "engine/core/channel.h"
#include "engine/core/factories.h"
#include "engine/media/samples.h"
#include "engine/model/model.h"
#include "support/core_rig.h"

namespace live_edits {

struct Live {
  Live() = default;
  // Files load on a worker, as the engine's do: `loads` hears the paths
  // asked for, and the session builds without them until told.
  explicit Live(engine::channel::Sender<std::string> loads)
      : session{engine::stock_factories(), cache, "/nonexistent-factory", std::move(loads), 48000.0f} {}

  std::shared_ptr<engine::samples::SampleCache> cache = engine::samples::SampleCache::create();
  engine::compile::Session session{engine::stock_factories(), cache, "/nonexistent-factory", std::nullopt, 48000.0f};
  core_rig::Rig rig = core_rig::make_private(48000.0f, false);
  nlohmann::json project;

  void build(bool full) {
    engine::model::Warnings w;
    session.model = engine::model::Model::from_project(project, w);
    ++session.version;
    ASSERT_TRUE(rig.install(session.build(full)));
  }
  core_rig::Rendered play(std::size_t frames) { return rig.render(frames, 512); }
};

}  // namespace live_edits
