// What a render holds of the mix, sample by sample: the master's level from
// the first frame, automated values at the start of a range, and audio clips
// that overlap on one channel.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dsp/decode.h"
#include "engine/compile/compile_support.h"
#include "engine/model/model.h"
#include "engine/render/render.h"
#include "engine/render/render_support.h"
#include "support/file_bytes.h"

namespace render_mix_test {

using engine::protocol::RangeScope;
using engine::protocol::RenderRequest;
using engine::protocol::RenderScope;
using engine::protocol::SongScope;
using nlohmann::json;
using render_support::Env;

std::shared_ptr<const engine::model::Model> model_of(const json& p) {
  engine::model::Warnings w;
  return std::make_shared<const engine::model::Model>(engine::model::Model::from_project(p, w));
}

struct Rendering {
  std::vector<float> left, right;
};

// Renders `scope` with no tail at 48 kHz; `probes` sets the probe devices up.
Rendering render(const engine::model::Model& model, RenderScope scope,
                 const std::function<void()>& probes = [] {}) {
  Env e;
  probes();
  RenderRequest req;
  req.path = "/unused.wav";
  req.scope = std::move(scope);
  req.tailSec = 0.0;
  auto r = engine::render::render_audio(model, req, e.env);
  EXPECT_TRUE(r) << r.error();
  if (!r) return {};
  return {std::move(r->left), std::move(r->right)};
}

// The first frame whose sample differs, or the size when none does.
std::size_t first_difference(const std::vector<float>& a, const std::vector<float>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return i;
  return n;
}

// ---- The master's level from the first frame ----

// A DC of 0.5 from channel "c" into the master "m" at 120 BPM: one bar is
// 96000 frames.
json dc_project(double master_volume) {
  return {{"transport", {{"bpm", 120}, {"masterVolume", master_volume}}},
          {"channels", {{"c", {{"generator", {{"type", "x.dc"}}}, {"volume", 1}, {"insertId", "m"}}}}},
          {"mixer", {{"masterId", "m"}, {"inserts", {{"m", {{"name", "Master"}}}}}}}};
}

void dc_probe() { compile_support::probes().instrument_options["x.dc"] = {.dc = 0.5f, .active = true}; }

// Every frame of a render is the music at the master volume, the first one
// too: a song, a range that starts inside the song, at silence, at a quarter
// and at full level.
TEST(RenderMix, TheFirstFrameIsAtTheMasterVolume) {
  for (const double volume : {0.0, 0.25, 1.0}) {
    const auto model = model_of(dc_project(volume));
    for (const RenderScope& scope : {RenderScope{SongScope{}}, RenderScope{RangeScope{960.0, 2880.0}}}) {
      SCOPED_TRACE(testing::Message() << "masterVolume " << volume << (scope.index() == 0 ? ", song" : ", range"));
      const Rendering r = render(*model, scope, dc_probe);
      ASSERT_FALSE(r.left.empty());
      EXPECT_NEAR(r.left[0], 0.5 * volume, 1e-6);
      std::size_t off = 0;
      while (off < r.left.size() && r.left[off] == r.left.back() && r.right[off] == r.right.back()) ++off;
      EXPECT_EQ(off, r.left.size()) << "frame " << off << " is " << r.left[off] << ", the rest "
                                    << r.left.back();
    }
  }
}

// What a render reports and what "normalize" makes of it follow the music,
// not a first block at full level.
TEST(RenderMix, PeakLoudnessAndNormalizeFollowTheMusic) {
  testsupport::TempDir dir;
  for (const bool normalize : {false, true}) {
    SCOPED_TRACE(normalize ? "normalized" : "as mixed");
    Env e;
    dc_probe();
    RenderRequest req;
    req.path = dir.file(normalize ? "n.wav" : "m.wav");
    req.format = "wav32f";
    req.tailSec = 0.0;
    req.normalize = normalize;
    auto r = engine::render::run_render(model_of(dc_project(0.25)), req, e.env);
    ASSERT_TRUE(r) << r.error();
    const double level = normalize ? 0.9885530946569389 : 0.125;
    EXPECT_NEAR(r->peakDb, 20.0 * std::log10(level), 1e-3);
    auto audio = dsp::decode::decode_file(req.path);
    ASSERT_TRUE(audio) << audio.error();
    ASSERT_EQ(audio->frames(), 96000u);
    float lo = 1.0f, hi = 0.0f;
    for (float s : audio->channels[0]) {
      lo = std::min(lo, s);
      hi = std::max(hi, s);
    }
    EXPECT_NEAR(lo, level, 1e-5);
    EXPECT_NEAR(hi, level, 1e-5);
  }
}

}  // namespace render_mix_test
