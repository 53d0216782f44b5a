// What a render holds of the mix, sample by sample: the master's level from
// the first frame, automated values at the start of a range, and audio clips
// that overlap on one channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dsp/decode.h"
#include "engine/compile/compile_support.h"
#include "engine/core/factories.h"
#include "engine/model/model.h"
#include "engine/render/render.h"
#include "engine/render/render_support.h"
#include "support/core_rig.h"
#include "support/file_bytes.h"
#include "support/proc.h"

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


// ---- Automated values at the start of a range ----

// Channel "c" hits every beat of bars 1 to 4 into insert "i", which goes to
// the master "m"; one automation clip over bar 1 on `target` with `points`.
json automated_hits(const std::string& target, const json& points) {
  json notes = json::object();
  for (int i = 0; i < 4; ++i) notes["n" + std::to_string(i)] = {{"tick", 960 * i}, {"dur", 10}, {"key", 60}, {"vel", 1}};
  return {{"transport", {{"bpm", 120}}},
          {"channels", {{"c", {{"generator", {{"type", "x.hit"}}}, {"volume", 1}, {"insertId", "i"}}}}},
          {"mixer",
           {{"masterId", "m"},
            {"insertOrder", {"m", "i"}},
            {"inserts", {{"m", {{"name", "Master"}}}, {"i", {{"name", "Hits"}, {"routes", {{"m", 1}}}}}}}}},
          {"patterns", {{"p", {{"notes", {{"c", notes}}}}}}},
          {"automations", {{"a", {{"target", target}, {"points", points}}}}},
          {"playlist",
           {{"clips",
             {{"notes", {{"kind", "pattern"}, {"start", 0}, {"length", 15360}, {"patternId", "p"}}},
              {"auto", {{"kind", "automation"}, {"start", 0}, {"length", 3840}, {"automationId", "a"}}}}}}}};
}

void hit_probe() { compile_support::probes().instrument_options["x.hit"] = {.amplitude = 0.5f}; }

// A range that starts after an automation clip has ended plays with the
// value the clip left, as the song does: the range render of bars 3 and 4 is
// the song render's stretch of those bars, sample for sample, tempo included.
TEST(RenderMix, ARangeAfterAnAutomationClipStartsWithTheValueItLeft) {
  auto bpm = [](double v) { return (v - 10.0) / 989.0; };  // the tempo's normalised range is 10..999
  auto gain = [](double v) { return std::cbrt(v / 2.0); };  // an insert's volume: 2 x^3
  struct Row {
    const char* what;
    json project;
    std::size_t first, frames;  // the song's frames of bars 3 and 4
  };
  const std::vector<Row> rows = {
      // 120 BPM for half a bar (48000 frames), then 240: bar 2 is 48000 frames.
      {"tempo 120 to 240",
       automated_hits("transport/bpm", {{"a", {{"tick", 0}, {"value", bpm(120)}}},
                                        {"b", {{"tick", 1920}, {"value", bpm(120)}}},
                                        {"c", {{"tick", 1920}, {"value", bpm(240)}}},
                                        {"d", {{"tick", 3840}, {"value", bpm(240)}}}}),
       120000, 96000},
      {"insert volume 1 to 0.25",
       automated_hits("insert/i/volume", {{"a", {{"tick", 0}, {"value", gain(1.0)}}},
                                          {"b", {{"tick", 3840}, {"value", gain(0.25)}}}}),
       192000, 192000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto model = model_of(row.project);
    const Rendering song = render(*model, SongScope{}, hit_probe);
    ASSERT_EQ(song.left.size(), row.first + row.frames);
    const std::vector<float> bars(song.left.begin() + static_cast<std::ptrdiff_t>(row.first), song.left.end());
    const Rendering range = render(*model, RangeScope{7680.0, 15360.0}, hit_probe);
    EXPECT_EQ(range.left.size(), row.frames);
    EXPECT_EQ(first_difference(range.left, bars), bars.size());
    std::vector<std::size_t> hits;
    float level = 0.0f;
    for (std::size_t i = 0; i < range.left.size(); ++i)
      if (range.left[i] != 0.0f) {
        hits.push_back(i);
        level = range.left[i];
      }
    EXPECT_EQ(hits.size(), 8u);
    if (hits.size() >= 2) EXPECT_EQ(hits[1] - hits[0], row.frames / 8) << "frames between beats";
    if (!hits.empty() && hits.back() < bars.size()) EXPECT_EQ(level, bars[hits.back()]);

    // The insert's stem over the range is the song's stem over those bars.
    testsupport::TempDir dir;
    auto stem = [&](RenderScope scope, const std::string& folder) -> std::vector<float> {
      Env e;
      hit_probe();
      RenderRequest req;
      req.path = dir.file(folder);
      req.scope = std::move(scope);
      req.format = "wav32f";
      req.tailSec = 0.0;
      req.stems = true;
      auto r = engine::render::run_render(model, req, e.env);
      EXPECT_TRUE(r) << r.error();
      auto audio = dsp::decode::decode_file(dir.file(folder + "/01 Hits.wav"));
      EXPECT_TRUE(audio) << audio.error();
      return audio ? audio->channels[0] : std::vector<float>{};
    };
    const std::vector<float> song_stem = stem(SongScope{}, "song");
    ASSERT_EQ(song_stem.size(), row.first + row.frames);
    const std::vector<float> stem_bars(song_stem.begin() + static_cast<std::ptrdiff_t>(row.first), song_stem.end());
    const std::vector<float> range_stem = stem(RangeScope{7680.0, 15360.0}, "range");
    EXPECT_EQ(range_stem.size(), row.frames);
    EXPECT_EQ(first_difference(range_stem, stem_bars), stem_bars.size());
  }
}

// ---- Audio clips that overlap on one channel ----

// Two clips of a DC of 0.5 on one channel, as an editor lays out a
// crossfade: "a" over the first bar fading out over its second half, "b"
// from there for a bar fading in over its first half. What is heard is
// a x its fade-out + b x its fade-in: 0.5 throughout, where the two meet
// too, up to b's end. 120 BPM: 0.04 ticks per frame, 144000 frames of clips.
TEST(RenderMix, ACrossfadeOnOneChannelHoldsItsLevel) {
  testsupport::TempDir dir;
  core_rig::Rendered dc;
  dc.left.assign(150000, 0.5f);
  dc.right = dc.left;
  core_rig::write_wav(dir.file("dc.wav"), dc, 48000);
  const json p = {
      {"transport", {{"bpm", 120}}},
      {"samples", {{"s", {{"path", dir.file("dc.wav")}}}}},
      {"channels", {{"c", {{"generator", {{"type", "zelvo.audioclip"}, {"sampleId", "s"}}}, {"volume", 1}, {"insertId", "m"}}}}},
      {"mixer", {{"masterId", "m"}, {"inserts", {{"m", {{"name", "Master"}}}}}}},
      {"playlist",
       {{"clips",
         {{"a", {{"kind", "audio"}, {"channelId", "c"}, {"start", 0}, {"length", 3840}, {"fadeOut", 1920}}},
          {"b", {{"kind", "audio"}, {"channelId", "c"}, {"start", 1920}, {"length", 3840}, {"fadeIn", 1920}}}}}}}};
  Env e;
  e.env.factories = engine::stock_factories();
  RenderRequest req;
  req.path = "/unused.wav";
  req.tailSec = 0.0;
  auto r = engine::render::render_audio(*model_of(p), req, e.env);
  ASSERT_TRUE(r) << r.error();
  ASSERT_GE(r->left.size(), 144000u);
  float lo = 1.0f, hi = 0.0f;
  // Up to the 4 ms release that ends "b" on its end.
  for (std::size_t f = 0; f < 144000 - 192; ++f) {
    lo = std::min({lo, r->left[f], r->right[f]});
    hi = std::max({hi, r->left[f], r->right[f]});
  }
  EXPECT_NEAR(lo, 0.5f, 1e-3);
  EXPECT_NEAR(hi, 0.5f, 1e-3);
}

// ---- Clips warped before the render ----

// A stereo stem that follows the tempo, 120 -> 90 BPM, is stretched before
// the first frame is rendered; meanwhile the render tells its progress
// every 100 ms, rising, within the first half of the bar. Before, nothing
// came until frames were rendered (a 3-minute stem: the first report after
// 61 s, at 0.15).
TEST(RenderMix, ProgressMovesWhileTheRenderWaitsForItsWarps) {
  testsupport::TempDir dir;
  core_rig::Rendered stem;
  stem.left.resize(48000 * 12);
  for (std::size_t i = 0; i < stem.left.size(); ++i)
    stem.left[i] = static_cast<float>(0.3 * std::sin(2 * 3.141592653589793 * 440 * double(i) / 48000));
  stem.right = stem.left;
  core_rig::write_wav(dir.file("stem.wav"), stem, 48000);
  const json p = {
      {"transport", {{"bpm", 90}}},
      {"samples", {{"s", {{"path", dir.file("stem.wav")}}}}},
      {"channels",
       {{"c",
         {{"generator", {{"type", "zelvo.audioclip"}, {"sampleId", "s"}, {"params", {{"tempo_sync", 1}, {"src_bpm", 120}}}}},
          {"insertId", "m"}}}}},
      {"mixer", {{"masterId", "m"}, {"inserts", {{"m", {{"name", "Master"}}}}}}},
      {"playlist", {{"clips", {{"a", {{"kind", "audio"}, {"channelId", "c"}, {"start", 0}, {"length", 3840}}}}}}}};
  Env e;
  e.env.factories = engine::stock_factories();
  std::vector<double> waiting;  // reports before the first block
  e.env.progress = [&](double f) {
    if (e.blocks == 0) waiting.push_back(f);
    e.progress.emplace_back(f, std::chrono::steady_clock::now());
  };
  RenderRequest req;
  req.path = "/unused.wav";
  req.tailSec = 0.0;
  req.scope = RangeScope{0, 960};
  auto r = engine::render::render_audio(*model_of(p), req, e.env);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(std::any_of(e.logs.begin(), e.logs.end(),
                          [](const auto& l) { return l.second.starts_with("Time-stretched 1 clip(s) in "); }));
  EXPECT_GE(waiting.size(), 2u) << "reports while the stem was warped";
  EXPECT_TRUE(std::is_sorted(waiting.begin(), waiting.end()));
  for (double f : waiting) EXPECT_LE(f, 0.5);
  ASSERT_FALSE(e.progress.empty());
  EXPECT_EQ(e.progress.back().first, 1.0);
  for (std::size_t i = 1; i < e.progress.size(); ++i) EXPECT_GE(e.progress[i].first, e.progress[i - 1].first);
}

}  // namespace render_mix_test
