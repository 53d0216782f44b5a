#pragma once
// A compiler session over probe factories, fed with a project document.
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/compile/compile.h"
#include "engine/compile/compile_support.h"
#include "engine/core/program.h"
#include "engine/media/samples.h"
#include "engine/model/model.h"

namespace compile_rig {

struct Rig {
  std::shared_ptr<engine::samples::SampleCache> cache = engine::samples::SampleCache::create();
  std::unique_ptr<engine::compile::Session> s;
  nlohmann::json project = nlohmann::json::object();

  explicit Rig(std::optional<engine::channel::Sender<std::string>> loader = {}) {
    s = std::make_unique<engine::compile::Session>(compile_support::probe_factories(), cache, "/nonexistent-factory",
                                                   std::move(loader), 48000.0f);
  }
  // Reads the project, bumps the version and builds.
  std::unique_ptr<engine::program::Batch> build(bool full = false) {
    engine::model::Warnings w;
    s->model = engine::model::Model::from_project(project, w);
    s->take_warnings(w);
    ++s->version;
    return s->build(full);
  }
  std::uint32_t slot(const engine::compile::SlotAlloc& a, const std::string& id) const { return a.get(id).value(); }
  const engine::program::ChannelProg& prog(const engine::program::Batch& b, const std::string& id) {
    return *b.program->channel(*s->channel_slots.get(id));
  }
  // How often the log holds this text.
  std::size_t said(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& [level, t] : s->log) n += t == text;
    return n;
  }
  // Whether the log holds a text that begins so.
  bool said_prefix(const std::string& prefix) const {
    for (const auto& [level, t] : s->log)
      if (t.starts_with(prefix)) return true;
    return false;
  }
};

}  // namespace compile_rig
