#pragma once
// The engine's two halves without a device: a compiler session over the
// stock devices builds each project or edit, and a core with its rings plays
// it block by block, as the device thread would. An edit lands between two
// blocks, as it does live.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/compile/compile.h"
#include "engine/core/core.h"
#include "engine/core/factories.h"
#include "engine/media/samples.h"
#include "engine/model/model.h"
#include "support/core_rig.h"

namespace live_rig {

using nlohmann::json;

struct Live {
  std::shared_ptr<engine::samples::SampleCache> cache = engine::samples::SampleCache::create();
  std::unique_ptr<engine::compile::Session> session = std::make_unique<engine::compile::Session>(
      engine::stock_factories(), cache, "/nonexistent-factory", std::nullopt, 48000.0f);
  core_rig::Rig rig = core_rig::make_rig();
  std::uint64_t version = 0;
  std::vector<float> left;  // everything played so far
  std::vector<float> right;

  void load(const json& project) {
    engine::model::Warnings w;
    session->model = engine::model::Model::from_project(project, w);
    session->take_warnings(w);
    session->version = ++version;
    ASSERT_TRUE(rig.install(session->build(true)));
  }
  // "upserts" and "deletes" as the "apply" request carries them.
  void apply(const json& edits) {
    engine::model::Warnings w;
    session->model.apply_edits(edits, w);
    session->take_warnings(w);
    session->version = ++version;
    ASSERT_TRUE(rig.install(session->build(false)));
  }
  void command(engine::core::Cmd c) { ASSERT_TRUE(rig.push(std::move(c))); }
  void play() { command(engine::core::Cmd::simple(engine::core::Cmd::Play)); }
  void stop() { command(engine::core::Cmd::simple(engine::core::Cmd::Stop)); }
  // Plays `frames` more frames in blocks of 256 and answers where they start.
  std::size_t run(std::size_t frames) {
    const std::size_t from = left.size();
    auto r = rig.render(frames, 256);
    rig.drain_retired();
    left.insert(left.end(), r.left.begin(), r.left.end());
    right.insert(right.end(), r.right.begin(), r.right.end());
    return from;
  }
  const engine::core::Core& core() const { return *rig.core; }
};

// The largest magnitude of `v` in [from, to).
inline float peak(const std::vector<float>& v, std::size_t from, std::size_t to) {
  float p = 0.0f;
  for (std::size_t i = from; i < std::min(to, v.size()); ++i) p = std::max(p, std::fabs(v[i]));
  return p;
}

// The largest step between neighbouring frames of `v` in [from, to).
inline float largest_step(const std::vector<float>& v, std::size_t from, std::size_t to) {
  float s = 0.0f;
  for (std::size_t i = std::max<std::size_t>(from, 1); i < std::min(to, v.size()); ++i)
    s = std::max(s, std::fabs(v[i] - v[i - 1]));
  return s;
}

// A stereo sine WAV of `seconds` at `hz` and `amplitude`, as a sample file.
inline void write_sine(const std::filesystem::path& path, double hz, float amplitude, double seconds) {
  core_rig::Rendered r;
  const auto n = static_cast<std::size_t>(seconds * 48000.0);
  for (std::size_t i = 0; i < n; ++i) {
    const auto v = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / 48000.0));
    r.left.push_back(v);
    r.right.push_back(v);
  }
  core_rig::write_wav(path, r, 48000);
}

}  // namespace live_rig
