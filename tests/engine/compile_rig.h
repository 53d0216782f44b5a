#pragma once
// A compiler session over probe devices, fed from a small project document.
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "compile_support.h"
#include "engine/compile.h"
#include "engine/model.h"
#include "engine/program.h"
#include "engine/samples.h"

namespace compile_rig {

struct Rig {
  std::unique_ptr<engine::compile::Session> s;
  nlohmann::json project = nlohmann::json::object();

  Rig() {
    s = std::make_unique<engine::compile::Session>(compile_support::probe_factories(),
                                                   engine::samples::SampleCache::create(), "/nonexistent-factory",
                                                   std::nullopt, 48000.0f);
  }
  // Reads the project into the session's model and builds it.
  std::unique_ptr<engine::program::Batch> build() {
    engine::model::Warnings w;
    s->model = engine::model::Model::from_project(project, w);
    s->take_warnings(w);
    ++s->version;
    return s->build(false);
  }
  std::uint32_t slot(const engine::compile::SlotAlloc& a, const std::string& id) const { return a.get(id).value(); }
  std::size_t said(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& [level, t] : s->log) n += t == text;
    return n;
  }
};

}  // namespace compile_rig
