#pragma once
// What the offline render tests share: a render environment over probe
// devices that records logs and progress, and holds every block the core
// renders to the audio thread's rule of no allocation.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/compile/compile_support.h"
#include "engine/core/factories.h"
#include "engine/media/samples.h"
#include "engine/model/model.h"
#include "engine/render/render.h"
#include "support/alloc_guard.h"
#include "support/core_rig.h"
#include "support/proc.h"

namespace render_support {

struct Env {
  engine::render::RenderEnv env;
  std::vector<std::pair<std::string, std::string>> logs;
  std::vector<std::pair<double, std::chrono::steady_clock::time_point>> progress;
  std::size_t blocks = 0;
  std::size_t allocating_blocks = 0;
  std::optional<alloc_guard::Scope> block;

  Env() {
    env.factories = compile_support::probe_factories();
    env.cache = engine::samples::SampleCache::create();
    env.factory_dir = "/nonexistent-factory";
    env.cancel = std::make_shared<std::atomic<bool>>(false);
    env.progress = [this](double f) { progress.emplace_back(f, std::chrono::steady_clock::now()); };
    env.log = [this](std::string_view level, std::string_view text) { logs.emplace_back(level, text); };
    env.engine_sample_rate = 48000.0;
    env.block_begins = [this] { block.emplace(); };
    env.block_ends = [this] {
      ++blocks;
      if (block->allocations() != 0) ++allocating_blocks;
      block.reset();
    };
  }
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;
  ~Env() { EXPECT_EQ(allocating_blocks, 0u) << "of " << blocks << " blocks rendered, these allocated"; }

  bool logged(const std::string& text) const {
    return std::any_of(logs.begin(), logs.end(), [&](const auto& l) { return l.second == text; });
  }
};

// A 48 kHz stereo file in `dir` whose frame i holds `value(i)` on both sides.
template <class F>
std::string write_signal(const testsupport::TempDir& dir, const std::string& name, std::size_t frames, F value) {
  return core_rig::write_signal(dir.file(name), frames, value);
}

// The left channel of a render of `project` (stock devices unless given);
// empty, with a failure, when the render fails.
inline std::vector<float> render_left(const nlohmann::json& project,
                                      engine::protocol::RenderScope scope = engine::protocol::SongScope{},
                                      double tail_sec = 0.0,
                                      engine::DeviceFactories factories = engine::stock_factories()) {
  engine::model::Warnings w;
  const auto model = engine::model::Model::from_project(project, w);
  Env e;
  e.env.factories = std::move(factories);
  engine::protocol::RenderRequest req;
  req.path = "/unused.wav";
  req.scope = std::move(scope);
  req.tailSec = tail_sec;
  auto r = engine::render::render_audio(model, req, e.env);
  EXPECT_TRUE(r) << r.error();
  return r ? std::move(r->left) : std::vector<float>{};
}

// Channel "c" plays sample "s" as one audio clip from `start` for `length`
// ticks into insert "i", which goes to the master "m". `insert_slots` and
// `master_slots` are the two inserts' effect slots.
inline nlohmann::json clip_project(double bpm, const std::string& path, double start, double length,
                                   const nlohmann::json& insert_slots, const nlohmann::json& master_slots) {
  auto order = [](const nlohmann::json& slots) {
    nlohmann::json o = nlohmann::json::array();
    for (const auto& [id, _] : slots.items()) o.push_back(id);
    return o;
  };
  return {{"transport", {{"bpm", bpm}}},
          {"samples", {{"s", {{"path", path}}}}},
          {"channels", {{"c", {{"generator", {{"type", "zelvo.audioclip"}, {"sampleId", "s"}}}, {"volume", 1},
                                {"insertId", "i"}}}}},
          {"mixer",
           {{"masterId", "m"},
            {"insertOrder", {"m", "i"}},
            {"inserts",
             {{"m", {{"name", "Master"}, {"slots", master_slots}, {"slotOrder", order(master_slots)}}},
              {"i", {{"name", "Track"}, {"routes", {{"m", 1}}}, {"slots", insert_slots},
                     {"slotOrder", order(insert_slots)}}}}}}},
          {"playlist",
           {{"clips",
             {{"a", {{"kind", "audio"}, {"channelId", "c"}, {"start", start}, {"length", length}}}}}}}};
}

// The RMS of x over [from, to).
inline double rms(const std::vector<float>& x, std::size_t from, std::size_t to) {
  double s = 0.0;
  to = std::min(to, x.size());
  for (std::size_t i = from; i < to; ++i) s += double(x[i]) * x[i];
  return to > from ? std::sqrt(s / double(to - from)) : 0.0;
}

}  // namespace render_support
