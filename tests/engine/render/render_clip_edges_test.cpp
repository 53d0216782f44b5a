// Audio clips at their edges, rendered and compared sample by sample with
// what the song says: a fade through the end of a render, a clip's end and
// a clip cut in two, a clip inside a clip, a channel with a delay line, a
// range that starts after a tempo change or inside a held note.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/compile/compile_support.h"
#include "engine/core/factories.h"
#include "engine/model/model.h"
#include "engine/render/render.h"
#include "engine/render/render_support.h"
#include "support/core_rig.h"
#include "support/proc.h"

namespace render_clip_edges_test {

using engine::protocol::RangeScope;
using engine::protocol::RenderRequest;
using engine::protocol::RenderScope;
using engine::protocol::SongScope;
using nlohmann::json;
using render_support::Env;

constexpr double kRate = 48000.0;

// Channel "c" plays sample "s" at `path` as audio clips into the master
// "m"; 120 BPM unless the caller says otherwise: 0.04 ticks per frame.
json clip_project(const std::string& path, const json& clips) {
  return {{"transport", {{"bpm", 120}}},
          {"samples", {{"s", {{"path", path}}}}},
          {"channels",
           {{"c", {{"generator", {{"type", "zelvo.audioclip"}, {"sampleId", "s"}}}, {"volume", 1}, {"insertId", "m"}}}}},
          {"mixer", {{"masterId", "m"}, {"inserts", {{"m", {{"name", "Master"}}}}}}},
          {"playlist", {{"clips", clips}}}};
}

json clip(double start, double length, json extra = json::object()) {
  json c = {{"kind", "audio"}, {"channelId", "c"}, {"start", start}, {"length", length}};
  c.update(extra);
  return c;
}

std::vector<float> render_left(const json& project, RenderScope scope, double tail_sec,
                               engine::DeviceFactories factories = engine::stock_factories()) {
  engine::model::Warnings w;
  const auto model = engine::model::Model::from_project(project, w);
  Env e;
  e.env.factories = factories;
  RenderRequest req;
  req.path = "/unused.wav";
  req.scope = std::move(scope);
  req.tailSec = tail_sec;
  auto r = engine::render::render_audio(model, req, e.env);
  EXPECT_TRUE(r) << r.error();
  if (!r) return {};
  return std::move(r->left);
}

// The largest |a[i] - b[i + shift]| over a's frames [from, to).
float largest_difference(const std::vector<float>& a, const std::vector<float>& b, std::size_t from, std::size_t to,
                         std::size_t shift = 0) {
  float worst = 0.0f;
  for (std::size_t i = from; i < to && i < a.size() && i + shift < b.size(); ++i)
    worst = std::max(worst, std::fabs(a[i] - b[i + shift]));
  return worst;
}

// ---- A fade holds through the end of a render ----

// A DC of 0.5 fading out: every frame stays at or below the fade's level
// at its tick, through the render's end, the note's release and the tail:
// a fade to 0 at the song's end leaves silence after it, and a range that
// ends inside a fade releases from the level it reached there.
TEST(RenderClipEdges, AFadeHoldsThroughTheEndOfARender) {
  testsupport::TempDir dir;
  const std::string dc = core_rig::write_signal(dir.file("dc.wav"), 500000, [](std::size_t) { return 0.5; });
  struct Row {
    const char* what;
    json clip;
    RenderScope scope;
    double tail;
    double start_tick;  // of the render's first frame
  };
  const Row rows[] = {
      {"to the song's end, with a tail", clip(0, 3840, {{"fadeOut", 960}}), SongScope{}, 0.5, 0},
      {"to the song's end, without a tail", clip(0, 3840, {{"fadeOut", 960}}), SongScope{}, 0.0, 0},
      {"a range ending inside a 4 s fade", clip(0, 15360, {{"fadeOut", 7680}}), RangeScope{7680, 11520}, 0.2, 7680},
      {"a range ending inside a fade-in", clip(0, 15360, {{"fadeIn", 7680}}), RangeScope{0, 1920}, 0.2, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const json c = row.clip;
    const double start = c["start"], end = start + c["length"].get<double>();
    const double fade_in = c.value("fadeIn", 0.0), fade_out = c.value("fadeOut", 0.0);
    auto level = [&](double tick) {
      double g = 0.5;
      if (fade_in > 0) g *= std::clamp((tick - start) / fade_in, 0.0, 1.0);
      if (fade_out > 0) g *= std::clamp((end - tick) / fade_out, 0.0, 1.0);
      return g;
    };
    const auto out = render_left(clip_project(dc, {{"a", c}}), row.scope, row.tail);
    ASSERT_FALSE(out.empty());
    double last_tick = end;
    if (const auto* range = std::get_if<RangeScope>(&row.scope)) last_tick = range->endTick;
    const auto body = static_cast<std::size_t>((last_tick - row.start_tick) / 0.04);
    float worst = 0.0f;
    for (std::size_t f = 0; f < out.size(); ++f) {
      const double tick = row.start_tick + 0.04 * static_cast<double>(std::min(f, body));
      // The gain moves once per 32 frames: its ramp may lead by that much.
      const double allowed = std::max(level(tick), level(tick - 1.28)) + 1e-4;
      worst = std::max(worst, static_cast<float>(std::fabs(out[f]) - allowed));
    }
    EXPECT_LE(worst, 0.0f) << "frames past the fade's level by up to this much, of " << out.size();
  }
}

// ---- A clip's end, and a clip cut in two ----

// Nothing of a clip sounds past its end: its release ramp lies inside it.
TEST(RenderClipEdges, NothingOfAClipSoundsPastItsEnd) {
  testsupport::TempDir dir;
  const std::string dc = core_rig::write_signal(dir.file("dc.wav"), 200000, [](std::size_t) { return 0.5; });
  for (const double length : {1920.0, 1000.0}) {
    SCOPED_TRACE(length);
    const auto out = render_left(clip_project(dc, {{"a", clip(0, length)}}), SongScope{}, 0.5);
    const auto end = static_cast<std::size_t>(length / 0.04);
    ASSERT_GT(out.size(), end + 1000);
    float after = 0.0f;
    for (std::size_t f = end; f < out.size(); ++f) after = std::max(after, std::fabs(out[f]));
    EXPECT_EQ(after, 0.0f);
    EXPECT_NEAR(out[end - 400], 0.5f, 1e-6) << "the ramp is a short one";
  }
}

// Continuous audio cut into back-to-back clips, each starting where the
// one before it left the file, renders as the uncut clip.
TEST(RenderClipEdges, AClipCutInTwoRendersAsOneClip) {
  testsupport::TempDir dir;
  const std::string sine =
      core_rig::write_signal(dir.file("sine.wav"), 200000, [](std::size_t i) { return 0.5 * std::sin(2.0 * M_PI * 441.0 * i / kRate); });
  const std::string dc = core_rig::write_signal(dir.file("dc.wav"), 200000, [](std::size_t) { return 0.5; });
  for (const auto& path : {sine, dc}) {
    SCOPED_TRACE(path);
    const auto whole = render_left(clip_project(path, {{"a", clip(0, 3840)}}), SongScope{}, 0.1);
    const auto halves = render_left(
        clip_project(path, {{"a", clip(0, 1920)}, {"b", clip(1920, 1920, {{"offset", 1920}})}}), SongScope{}, 0.1);
    const auto thirds = render_left(clip_project(path, {{"a", clip(0, 1000)},
                                                        {"b", clip(1000, 1500, {{"offset", 1000}})},
                                                        {"c", clip(2500, 1340, {{"offset", 2500}})}}),
                                    SongScope{}, 0.1);
    ASSERT_EQ(whole.size(), halves.size());
    ASSERT_EQ(whole.size(), thirds.size());
    EXPECT_LE(largest_difference(whole, halves, 0, whole.size()), 1e-3f);
    EXPECT_LE(largest_difference(whole, thirds, 0, whole.size()), 1e-3f);
  }
}

// ---- A clip inside a clip ----

// Clip "a" over 0-2 s and a short clip "b" over 1.0-1.5 s on one channel,
// both from the file's start, on a ramp: from 1.5 s "a" plays on alone,
// where its own place in the file is.
TEST(RenderClipEdges, AShortClipInsideALongerOneEndsOnlyItself) {
  testsupport::TempDir dir;
  const std::string ramp = core_rig::write_signal(dir.file("ramp.wav"), 200000, [](std::size_t i) { return i / 200000.0; });
  const auto out = render_left(clip_project(ramp, {{"a", clip(0, 3840)}, {"b", clip(1920, 960)}}), SongScope{}, 0.0);
  ASSERT_GE(out.size(), 96000u);
  float worst = 0.0f;
  for (std::size_t f = 72000; f < 96000 - 400; ++f)
    worst = std::max(worst, std::fabs(out[f] - static_cast<float>(f / 200000.0)));
  EXPECT_LE(worst, 1e-5f);
  for (std::size_t f = 48000 + 400; f < 72000 - 400; f += 997)
    EXPECT_NEAR(out[f], (f + (f - 48000)) / 200000.0, 1e-5) << f;
}

// ---- A channel with a delay line ----

// A probe instrument with 120 frames of latency shares the master with the
// clip channel, which gets a 120-frame delay line: the clip's gain and
// fades land where they do without the line, 120 frames later.
std::unique_ptr<dsp::Instrument> late_or_stock(std::string_view id, std::size_t max_block, float rate) {
  if (id == "zelvo.audioclip") return engine::stock_factories().instrument(id, max_block, rate);
  return std::make_unique<probe::Instrument>(probe::InstrumentOptions{.latency = 120, .active = true});
}

TEST(RenderClipEdges, ClipGainAndFadesOnAChannelWithADelayLineLandInTime) {
  testsupport::TempDir dir;
  const std::string dc = core_rig::write_signal(dir.file("dc.wav"), 500000, [](std::size_t) { return 0.5; });
  const json layouts[] = {
      {{"a", clip(0, 1920, {{"gain", 0.25}})}, {"b", clip(1920, 1920, {{"offset", 1920}})}},
      {{"a", clip(0, 1920, {{"fadeOut", 480}})}, {"b", clip(1920, 1920, {{"offset", 1920}})}},
      {{"a", clip(0, 3840, {{"fadeIn", 960}, {"fadeOut", 960}, {"gain", 0.5}})}},
  };
  for (const json& clips : layouts) {
    SCOPED_TRACE(clips.dump());
    const json plain = clip_project(dc, clips);
    json late = plain;
    late["channels"]["late"] = {{"generator", {{"type", "zelvo.fm"}}}, {"volume", 1}, {"insertId", "m"}};
    engine::DeviceFactories f = engine::stock_factories();
    f.instrument = &late_or_stock;
    for (RenderScope scope : {RenderScope{SongScope{}}, RenderScope{RangeScope{960, 3840}}}) {
      const auto want = render_left(plain, scope, 0.1);
      const auto got = render_left(late, scope, 0.1, f);
      ASSERT_EQ(got.size(), want.size());
      EXPECT_LE(largest_difference(want, got, 0, want.size()), 1e-4f);

    }
  }
}

// ---- A range that starts after a tempo change ----

// One clip over bars 1-4 of a ramp, 120 BPM in bar 1 and 240 after: a
// range from tick 5760 plays what the song plays from that tick on.
TEST(RenderClipEdges, ARangeAfterATempoChangePlaysTheSongsPartOfTheFile) {
  testsupport::TempDir dir;
  const std::string ramp = core_rig::write_signal(dir.file("ramp.wav"), 300000, [](std::size_t i) { return i / 300000.0; });
  auto value = [](double bpm) { return (bpm - 10.0) / 989.0; };
  json p = clip_project(ramp, {{"a", clip(0, 15360)},
                               {"tempo", {{"kind", "automation"}, {"start", 0}, {"length", 15360}, {"automationId", "t"}}}});
  p["automations"] = {{"t",
                       {{"target", "transport/bpm"},
                        {"points", {{"a", {{"tick", 0}, {"value", value(120)}}},
                                    {"b", {{"tick", 3840}, {"value", value(120)}}},
                                    {"c", {{"tick", 3840}, {"value", value(240)}}}}}}}};
  const auto song = render_left(p, SongScope{}, 0.0);
  const auto range = render_left(p, RangeScope{5760, 15360}, 0.0);
  ASSERT_EQ(song.size(), 240000u);  // 2 s, then 3 s
  ASSERT_EQ(range.size(), 120000u);
  EXPECT_NEAR(range[1000], 121000 / 300000.0, 1e-5);
  EXPECT_LE(largest_difference(range, song, 200, range.size() - 400, 120000), 1e-5f);
}

// ---- A range that starts inside a held note ----

// A sampler note of a DC held over bars 1-4 and an audio clip under it: a
// range of bars 3-4 holds what the song holds there, the note included.
TEST(RenderClipEdges, ARangeHoldsTheNotesHeldAcrossItsStart) {
  testsupport::TempDir dir;
  const std::string dc = core_rig::write_signal(dir.file("dc.wav"), 500000, [](std::size_t) { return 0.5; });
  json p = clip_project(dc, {{"a", clip(0, 15360, {{"gain", 0.5}})},
                             {"n", {{"kind", "pattern"}, {"start", 0}, {"length", 15360}, {"patternId", "p"}}}});
  p["channels"]["k"] = {{"generator", {{"type", "zelvo.sampler"}, {"sampleId", "s"}}}, {"volume", 1}, {"insertId", "m"}};
  p["patterns"] = {{"p", {{"notes", {{"k", {{"n", {{"tick", 0}, {"dur", 15360}, {"key", 60}, {"vel", 1}}}}}}}}}};
  const auto song = render_left(p, SongScope{}, 0.0);
  const auto range = render_left(p, RangeScope{7680, 15360}, 0.0);
  ASSERT_EQ(song.size(), 384000u);
  ASSERT_EQ(range.size(), 192000u);
  EXPECT_GT(song[250000], 0.5f) << "the note sounds in the song";
  EXPECT_LE(largest_difference(range, song, 2000, range.size() - 2000, 192000), 1e-3f);
}

}  // namespace render_clip_edges_test
