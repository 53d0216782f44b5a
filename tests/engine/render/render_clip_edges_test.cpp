// Audio clips at their edges, rendered and compared sample by sample with
// what the song says: a fade through the end of a render, a clip's end and
// a clip cut in two, a clip inside a clip, a channel with a delay line, a
// range that starts after a tempo change or inside a held note.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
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
using render_support::render_left;
using render_support::write_signal;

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


// A rack chain playing `instrument` on every key within velocities lo..hi.
json zone_chain(const char* id, const json& instrument, double lo, double hi) {
  return json{{"id", id},
              {"instrument", instrument},
              {"zone", {{"keyLo", 0}, {"keyHi", 127}, {"velLo", lo}, {"velHi", hi}}}};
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
    // The second half on another track of the same channel.
    json across = clip_project(path, {{"a", clip(0, 1920, {{"trackId", "t1"}})},
                                      {"b", clip(1920, 1920, {{"offset", 1920}, {"trackId", "t2"}})}});
    across["playlist"]["tracks"] = {{"t1", json::object()}, {"t2", json::object()}};
    const auto tracks = render_left(across, SongScope{}, 0.1);
    ASSERT_EQ(whole.size(), halves.size());
    ASSERT_EQ(whole.size(), thirds.size());
    ASSERT_EQ(whole.size(), tracks.size());
    EXPECT_LE(largest_difference(whole, halves, 0, whole.size()), 1e-3f);
    EXPECT_LE(largest_difference(whole, thirds, 0, whole.size()), 1e-3f);
    EXPECT_LE(largest_difference(whole, tracks, 0, whole.size()), 1e-3f);
  }
}

// Channels each split at bar 2, however many at one tick, render as the
// uncut clips.
TEST(RenderClipEdges, ManyChannelsCutAtOneTickRenderAsUncut) {
  testsupport::TempDir dir;
  const std::string dc = write_signal(dir, "dc.wav", 200000, [](std::size_t) { return 0.5; });
  constexpr int kChannels = 24;
  auto project = [&](bool cut) {
    json p = clip_project(dc, json::object());
    const json channel = p["channels"]["c"];
    p["channels"] = json::object();
    for (int i = 0; i < kChannels; ++i) {
      const std::string id = "c" + std::to_string(i);
      p["channels"][id] = channel;
      p["channels"][id]["volume"] = 1.0 / kChannels;
      json a = clip(0, cut ? 1920 : 3840, {{"channelId", id}});
      p["playlist"]["clips"][id + "a"] = a;
      if (cut) p["playlist"]["clips"][id + "b"] = clip(1920, 1920, {{"channelId", id}, {"offset", 1920}});
    }
    return p;
  };
  const auto whole = render_left(project(false), SongScope{}, 0.1);
  const auto cut = render_left(project(true), SongScope{}, 0.1);
  ASSERT_EQ(whole.size(), cut.size());
  EXPECT_LE(largest_difference(whole, cut, 0, whole.size()), 1e-3f);
}

// A seamless loop repeated in back-to-back clips from the file's start
// joins as the loop plays on: as a file holding the loop four times.
TEST(RenderClipEdges, ALoopRepeatedInClipsJoinsWithoutADip) {
  testsupport::TempDir dir;
  // 441 Hz: 1764 whole periods in the 2-bar loop's 4 s.
  auto sine = [](std::size_t i) { return 0.5 * std::sin(2.0 * M_PI * 441.0 * static_cast<double>(i % 192000) / kRate); };
  const std::string loop = write_signal(dir, "loop.wav", 192000, sine);
  const std::string four = write_signal(dir, "four.wav", 4 * 192000, sine);
  json clips;
  for (int k = 0; k < 4; ++k) clips["c" + std::to_string(k)] = clip(7680.0 * k, 7680);
  const auto joined = render_left(clip_project(loop, clips), SongScope{}, 0.1);
  const auto whole = render_left(clip_project(four, {{"a", clip(0, 4 * 7680)}}), SongScope{}, 0.1);
  ASSERT_EQ(joined.size(), whole.size());
  EXPECT_LE(largest_difference(whole, joined, 0, whole.size()), 1e-3f);
}

// Under a tempo step inside it, a clip's end ramp still ends on its end:
// nothing past it, nothing lost before its last 4 ms.
TEST(RenderClipEdges, AClipEndsOnItsEndUnderATempoStep) {
  testsupport::TempDir dir;
  const std::string dc = write_signal(dir, "dc.wav", 300000, [](std::size_t) { return 0.5; });
  auto value = [](double bpm) { return (bpm - 10.0) / 989.0; };
  for (const auto& [a, b] : {std::pair{60.0, 240.0}, std::pair{240.0, 60.0}}) {
    SCOPED_TRACE(std::to_string(a) + " to " + std::to_string(b));
    json p = clip_project(dc, {{"a", clip(0, 3840)},
                               {"tempo", {{"kind", "automation"}, {"start", 0}, {"length", 3840}, {"automationId", "t"}}}});
    p["automations"] = {{"t",
                         {{"target", "transport/bpm"},
                          {"points", {{"a", {{"tick", 0}, {"value", value(a)}}},
                                      {"b", {{"tick", 1920}, {"value", value(a)}}},
                                      {"c", {{"tick", 1920}, {"value", value(b)}}}}}}}};
    const auto out = render_left(p, SongScope{}, 0.5);
    // 1920 ticks at 60 BPM are 2 s, at 240 BPM 0.5 s: the clip ends at 2.5 s.
    const std::size_t end = 120000;
    ASSERT_GT(out.size(), end + 1000);
    float after = 0.0f;
    for (std::size_t f = end; f < out.size(); ++f) after = std::max(after, std::fabs(out[f]));
    EXPECT_EQ(after, 0.0f);
    float low = 1.0f;
    for (std::size_t f = 1000; f < end - 200; ++f) low = std::min(low, out[f]);
    EXPECT_NEAR(low, 0.5f, 1e-6f) << "nothing lost before the ramp";
  }
}

// A range that starts in a clip's last ticks, inside its end ramp or just
// before it, plays nothing past the clip's end.
TEST(RenderClipEdges, ARangeStartedNearAClipsEndEndsWithTheClip) {
  testsupport::TempDir dir;
  const std::string dc = write_signal(dir, "dc.wav", 200000, [](std::size_t) { return 0.5; });
  for (const double before_end : {0.1, 1.0, 3.0, 7.5, 12.0}) {
    SCOPED_TRACE(before_end);
    const auto out = render_left(clip_project(dc, {{"a", clip(0, 1920)}}), RangeScope{1920 - before_end, 3840}, 0.1);
    const auto end = static_cast<std::size_t>(std::ceil(before_end / 0.04));
    ASSERT_GT(out.size(), end + 1000);
    float after = 0.0f;
    for (std::size_t f = end + 1; f < out.size(); ++f) after = std::max(after, std::fabs(out[f]));
    EXPECT_EQ(after, 0.0f);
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

// ---- Many clips at once on one channel ----

// Clips stacked on one channel, each with its own gain and fades, each
// starting 50 ms after the one before and all sounding together for a
// while, or all over one span, each from its own place in the file: every
// frame is the sum of what each clip gives there, however many sound at once.
TEST(RenderClipEdges, ClipsStackedOnOneChannelEachPlayTheirOwnGainAndFades) {
  testsupport::TempDir dir;
  const std::string dc = write_signal(dir, "dc.wav", 300000, [](std::size_t) { return 0.04; });
  struct Row {
    const char* what;
    int count;
    double step;  // ticks from one clip's start to the next's
  };
  const Row rows[] = {
      {"10 staggered", 10, 96},
      {"20 staggered", 20, 96},
      {"12 over one span", 12, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    struct Stacked {
      double start, end, gain;
    };
    std::vector<Stacked> stack;
    json clips;
    for (int k = 0; k < row.count; ++k) {
      const Stacked s = row.step > 0 ? Stacked{row.step * k, 3840.0 + 48.0 * k, 0.3 + 0.035 * k}
                                     : Stacked{0.0, 3840.0, 0.5};
      stack.push_back(s);
      clips["k" + std::to_string(k)] =
          clip(s.start, s.end - s.start, {{"gain", s.gain}, {"fadeIn", 48}, {"fadeOut", 240}, {"offset", 100 * k}});
    }
    auto level = [&](double tick) {
      double sum = 0.0;
      for (const Stacked& s : stack)
        if (s.start <= tick && tick < s.end)
          sum += 0.04 * s.gain * std::clamp((tick - s.start) / 48.0, 0.0, 1.0) * std::clamp((s.end - tick) / 240.0, 0.0, 1.0);
      return sum;
    };
    const auto out = render_left(clip_project(dc, clips), SongScope{}, 0.0);
    ASSERT_GE(out.size(), static_cast<std::size_t>(stack.back().end / 0.04));
    float worst = 0.0f;
    for (std::size_t f = 0; f < out.size(); ++f) {
      // Gains move once per 32 frames: a frame lies between the levels a
      // sub-block either side of it.
      const double t = 0.04 * static_cast<double>(f);
      const double a = level(t - 1.28), b = level(t), c = level(t + 1.28);
      const double lo = std::min({a, b, c}), hi = std::max({a, b, c});
      worst = std::max(worst, static_cast<float>(std::max(lo - out[f], out[f] - hi)));
    }
    // Each clip's release lies in its last 4 ms, under its fade-out, and a
    // clip started inside its file ramps in over 2 ms, under its fade-in.
    EXPECT_LE(worst, 1e-3f) << "off the sum of the clips' own levels";
  }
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

// A clip of a ramp with the tempo stepping inside it: a range from after
// the step plays what the song plays from that tick on, to the clip's end.
TEST(RenderClipEdges, ARangeAfterATempoChangePlaysTheSongsPartOfTheFile) {
  testsupport::TempDir dir;
  const std::string ramp = core_rig::write_signal(dir.file("ramp.wav"), 300000, [](std::size_t i) { return i / 300000.0; });
  auto value = [](double bpm) { return (bpm - 10.0) / 989.0; };
  struct Row {
    const char* what;
    double length, step, from;  // ticks: the clip's, the step's, the range's start
    double a, b;                // BPM before and after the step
    std::size_t song_frames, offset;  // of the song's render, and of the range's start in it
  };
  const Row rows[] = {
      {"bars 1-4, 120 to 240 BPM after bar 1, from bar 2.5", 15360, 3840, 5760, 120, 240, 240000, 120000},
      {"bar 1, 60 to 240 BPM mid-bar, from beat 4", 3840, 1920, 2880, 60, 240, 120000, 108000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    json p = clip_project(ramp, {{"a", clip(0, row.length)},
                                 {"tempo", {{"kind", "automation"}, {"start", 0}, {"length", row.length}, {"automationId", "t"}}}});
    p["automations"] = {{"t",
                         {{"target", "transport/bpm"},
                          {"points", {{"a", {{"tick", 0}, {"value", value(row.a)}}},
                                      {"b", {{"tick", row.step}, {"value", value(row.a)}}},
                                      {"c", {{"tick", row.step}, {"value", value(row.b)}}}}}}}};
    const auto song = render_left(p, SongScope{}, 0.0);
    const auto range = render_left(p, RangeScope{row.from, row.length}, 0.0);
    ASSERT_EQ(song.size(), row.song_frames);
    ASSERT_EQ(range.size(), row.song_frames - row.offset);
    EXPECT_NEAR(range[1000], (row.offset + 1000) / 300000.0, 1e-5);
    EXPECT_LE(largest_difference(range, song, 200, range.size(), row.offset), 1e-3f);
  }
}

// ---- A range that starts inside a held note ----

// A note held over bars 1-4 and an audio clip under it: a range of bars
// 3-4 holds what the song holds there, the note included, at its place in
// its sample (a sampler's DC; a rising ramp on a sampler at its root, an
// octave below it and above it, where it has ended by bar 3, and on a
// multisampler, alone or in a rack's chain).
TEST(RenderClipEdges, ARangeHoldsTheNotesHeldAcrossItsStart) {
  testsupport::TempDir dir;
  const std::string dc = core_rig::write_signal(dir.file("dc.wav"), 500000, [](std::size_t) { return 0.5; });
  write_signal(dir, "ramp.wav", 500000, [](std::size_t i) { return 0.5 * static_cast<double>(i) / 500000.0; });
  std::ofstream(dir.file("ramp.sfz")) << "<region> sample=ramp.wav\n";
  const json multi = {{"type", "zelvo.multisampler"}, {"sampleId", "r"}};
  const json ramp = {{"type", "zelvo.sampler"}, {"sampleId", "w"}};
  struct Row {
    json generator;
    int key = 60;
  };
  const Row rows[] = {
      {{{"type", "zelvo.sampler"}, {"sampleId", "s"}}},
      {ramp},
      {ramp, 48},
      {ramp, 72},
      {multi},
      {{{"type", "zelvo.rack"}, {"rack", {{"kind", "instrument"}, {"chains", {{"a", {{"id", "a"}, {"instrument", multi}}}}}}}}},
  };
  for (const auto& [generator, key] : rows) {
    SCOPED_TRACE(generator.dump() + " key " + std::to_string(key));
    json p = clip_project(dc, {{"a", clip(0, 15360, {{"gain", 0.5}})},
                               {"n", {{"kind", "pattern"}, {"start", 0}, {"length", 15360}, {"patternId", "p"}}}});
    p["samples"]["r"] = {{"path", dir.file("ramp.sfz")}};
    p["samples"]["w"] = {{"path", dir.file("ramp.wav")}};
    p["channels"]["k"] = {{"generator", generator}, {"volume", 1}, {"insertId", "m"}};
    p["patterns"] = {{"p", {{"notes", {{"k", {{"n", {{"tick", 0}, {"dur", 15360}, {"key", key}, {"vel", 1}}}}}}}}}};
    const auto song = render_left(p, SongScope{}, 0.0);
    const auto range = render_left(p, RangeScope{7680, 15360}, 0.0);
    ASSERT_EQ(song.size(), 384000u);
    ASSERT_EQ(range.size(), 192000u);
    EXPECT_GT(song[200000], 0.3f) << "the note sounds in the song";
    EXPECT_LE(largest_difference(range, song, 2000, range.size() - 2000, 192000), 1e-3f);
  }
}

// A synth or sampler note held from bar 1, or let go just before bar 3 and
// still ringing (a release, a one-shot's sample, a drum's decay), met by a
// range of bars 3-4 sounds as the song has it there: its envelope at its
// level, nothing once it has died away. Compared by the level of each 100 ms
// (the oscillators' phases are their own).
TEST(RenderClipEdges, ARangeMeetsHeldSynthNotesWhereTheirEnvelopesStand) {
  testsupport::TempDir dir;
  const std::string dc = write_signal(dir, "dc.wav", 500000, [](std::size_t) { return 0.5; });
  auto sampler = [](json params) { return json{{"type", "zelvo.sampler"}, {"sampleId", "s"}, {"params", params}}; };
  const std::string one_shot_sfz = dir.file("one_shot.sfz"), held_sfz = dir.file("held.sfz");
  std::ofstream(one_shot_sfz) << "<region> sample=dc.wav loop_mode=one_shot\n";
  std::ofstream(held_sfz) << "<region> sample=dc.wav ampeg_release=3\n";
  struct Row {
    const char* what;
    json generator;
    double tick = 0.0;  // the note's start and length; by default held over the whole song
    double dur = 15360.0;
  };
  json fm = {{"type", "zelvo.fm"}, {"params", json::object()}};
  json fm_release = fm;
  for (int op = 1; op <= 4; ++op) {
    fm["params"]["op" + std::to_string(op) + "Decay"] = 500;
    fm["params"]["op" + std::to_string(op) + "Sustain"] = 0;
    fm_release["params"]["op" + std::to_string(op) + "Release"] = 3000;
  }
  // One steady oscillator: detuned ones beat, and their beats fall
  // elsewhere in a range than in the song.
  auto tri = [](json params) {
    params.update({{"osc2Level", 0}, {"osc3Level", 0}, {"drift", 0}, {"unisonDetune", 0}});
    return json{{"type", "zelvo.triosc"}, {"params", params}};
  };
  auto drum = [](int voice, double decay) {
    return json{{"type", "zelvo.drumsynth"}, {"params", {{"voice", voice}, {"decay", decay}}}};
  };
  const Row rows[] = {
      {"a TriOsc pad", tri(json::object())},
      {"a TriOsc with a 5 s attack", tri({{"ampAttack", 5000}})},
      {"a TriOsc pluck that has died away", tri({{"ampSustain", 0}, {"ampDecay", 300}})},
      {"an FM note that has died away", fm},
      {"a sampler with a 5 s attack", sampler({{"ampAttack", 5000}})},
      {"a held sampler with a 5 s attack", sampler({{"ampAttack", 5000}, {"oneShot", 0}})},
      {"a sampler pluck that has died away", sampler({{"ampSustain", 0}, {"ampDecay", 300}})},
      {"an 808 kick", {{"type", "zelvo.kick808"}, {"params", {{"decay", 8000}}}}},
      {"a drum synth crash", drum(8, 4000)},
      {"a drum synth kick that ends inside the range", drum(0, 4000)},
      {"a drum synth snare that has ended", drum(1, 250)},
      {"a drum rack's crash",
       {{"type", "zelvo.rack"},
        {"rack", {{"kind", "drum"}, {"chains", {{"a", {{"id", "a"}, {"instrument", drum(8, 4000)}}}}}}}}},
      // Let go half a beat before the range.
      {"a TriOsc's long release", tri({{"ampRelease", 3000}}), 6240, 1200},
      {"a TriOsc's release that has ended", tri({{"ampRelease", 100}}), 6240, 1200},
      {"an FM note's long release", fm_release, 6240, 1200},
      {"a sampler's long release", sampler({{"oneShot", 0}, {"ampRelease", 3000}}), 6240, 1200},
      {"a one-shot sampler's sample", sampler(json::object()), 6240, 1200},
      {"a one-shot multisampler's sample", {{"type", "zelvo.multisampler"}, {"sampleId", "o"}}, 6240, 1200},
      {"a multisampler's release", {{"type", "zelvo.multisampler"}, {"sampleId", "h"}}, 6240, 1200},
      {"a drum synth crash struck before", drum(8, 4000), 6240, 120},
      {"an 808 kick struck before", {{"type", "zelvo.kick808"}, {"params", {{"decay", 8000}}}}, 6240, 120},
      {"a drum rack's crash struck before",
       {{"type", "zelvo.rack"},
        {"rack", {{"kind", "drum"}, {"chains", {{"a", {{"id", "a"}, {"instrument", drum(8, 4000)}}}}}}}},
       6240,
       120},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const json note = {{"tick", row.tick}, {"dur", row.dur}, {"key", 48}, {"vel", 1}};
    json p = {{"transport", {{"bpm", 120}}},
              {"samples", {{"s", {{"path", dc}}}, {"o", {{"path", one_shot_sfz}}}, {"h", {{"path", held_sfz}}}}},
              {"channels", {{"k", {{"generator", row.generator}, {"volume", 1}, {"insertId", "m"}}}}},
              {"mixer", {{"masterId", "m"}, {"inserts", {{"m", {{"name", "Master"}}}}}}},
              {"patterns", {{"p", {{"length", 15360}, {"notes", {{"k", {{"n", note}}}}}}}}},
              {"playlist", {{"clips", {{"n", {{"kind", "pattern"}, {"start", 0}, {"length", 15360}, {"patternId", "p"}}}}}}}};
    const auto song = render_left(p, SongScope{}, 0.0);
    const auto range = render_left(p, RangeScope{7680, 15360}, 0.0);
    ASSERT_EQ(song.size(), 384000u);
    ASSERT_EQ(range.size(), 192000u);
    auto rms = [](const std::vector<float>& v, std::size_t from, std::size_t n) {
      double e = 0.0;
      for (std::size_t i = from; i < from + n; ++i) e += static_cast<double>(v[i]) * v[i];
      return std::sqrt(e / static_cast<double>(n));
    };
    double worst_db = 0.0, worst_silent = 0.0;
    for (std::size_t w = 480; w + 4800 < range.size() - 4800; w += 4800) {
      const double a = rms(range, w, 4800), b = rms(song, w + 192000, 4800);
      if (b < 0.002) worst_silent = std::max(worst_silent, a);
      else worst_db = std::max(worst_db, std::fabs(20.0 * std::log10(std::max(a, 1e-9) / b)));
    }
    EXPECT_LE(worst_db, 1.0) << "dB off the song where it sounds";
    EXPECT_LE(worst_silent, 0.002) << "where the song is silent";
  }
}

// A pattern note on an audio-clip channel after a clip has ended plays at
// the channel's own gains, not the ended clip's fade or gain: the song and
// a range from after the clip agree.
TEST(RenderClipEdges, AClipsFadeAndGainEndWithTheClip) {
  testsupport::TempDir dir;
  const std::string dc = write_signal(dir, "dc.wav", 200000, [](std::size_t) { return 0.5; });
  for (const json& a : {clip(0, 3840, {{"fadeOut", 3840}}), clip(0, 3840, {{"gain", 0.25}})}) {
    SCOPED_TRACE(a.dump());
    json p = clip_project(dc, {{"a", a}, {"n", {{"kind", "pattern"}, {"start", 0}, {"length", 11520}, {"patternId", "p"}}}});
    p["patterns"] = {{"p", {{"notes", {{"c", {{"n", {{"tick", 7680}, {"dur", 1920}, {"key", 60}, {"vel", 1}}}}}}}}}};
    const auto song = render_left(p, SongScope{}, 0.0);
    const auto range = render_left(p, RangeScope{5280, 11520}, 0.0);
    ASSERT_EQ(range.size(), 156000u);
    EXPECT_NEAR(range[70000], 0.5f, 1e-3) << "the note at the channel's gain";
    EXPECT_LE(largest_difference(range, song, 0, range.size(), 132000), 1e-4f);
  }
}

// A short loud note inside a long soft one of the same key ends only
// itself: after it the soft one plays on as it does alone, on one sample,
// on a velocity layer of a multisample and on a rack's velocity-zoned chain.
TEST(RenderClipEdges, ANoteInsideALongerOneOfTheSameKeyEndsOnlyItself) {
  testsupport::TempDir dir;
  const std::string dc = write_signal(dir, "dc.wav", 500000, [](std::size_t) { return 0.5; });
  write_signal(dir, "hard.wav", 500000, [](std::size_t) { return 0.25; });
  const std::string layers = dir.file("layers.sfz");
  std::ofstream(layers) << "<region> sample=dc.wav lovel=1 hivel=90\n"
                            "<region> sample=hard.wav lovel=91 hivel=127\n";
  const json sampler = {{"type", "zelvo.sampler"}, {"sampleId", "s"}, {"params", {{"oneShot", 0}}}};
  json hard_sampler = sampler;
  hard_sampler["sampleId"] = "h";
  struct Row {
    const char* what;
    json generator;
  };
  const Row rows[] = {
      {"a sampler", sampler},
      {"a multisampler's velocity layers", {{"type", "zelvo.multisampler"}, {"sampleId", "z"}}},
      {"a rack's velocity-zoned chains",
       {{"type", "zelvo.rack"},
        {"rack",
         {{"kind", "instrument"},
          {"chains",
           {{"soft", zone_chain("soft", sampler, 0, 0.6)}, {"hard", zone_chain("hard", hard_sampler, 0.61, 1)}}}}}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto project = [&](bool hit) {
      json p = clip_project(dc, {{"n", {{"kind", "pattern"}, {"start", 0}, {"length", 7680}, {"patternId", "p"}}}});
      p["samples"]["h"] = {{"path", dir.file("hard.wav")}};
      p["samples"]["z"] = {{"path", layers}};
      p["channels"]["c"]["generator"] = row.generator;
      p["patterns"] = {{"p", {{"notes", {{"c", {{"soft", {{"tick", 0}, {"dur", 7680}, {"key", 60}, {"vel", 0.5}}}}}}}}}};
      if (hit) p["patterns"]["p"]["notes"]["c"]["hit"] = {{"tick", 1920}, {"dur", 60}, {"key", 60}, {"vel", 1}};
      return p;
    };
    const auto alone = render_left(project(false), SongScope{}, 0.0);
    const auto both = render_left(project(true), SongScope{}, 0.0);
    ASSERT_EQ(alone.size(), both.size());
    // From 100 ms after the hit's end to the soft note's end.
    const auto from = static_cast<std::size_t>(1980 / 0.04) + 4800, to = static_cast<std::size_t>(7000 / 0.04);
    EXPECT_GT(alone[from], 0.1f);
    EXPECT_LE(largest_difference(both, alone, from, to), 1e-4f);
  }
}

// Many overlapping notes of one key on a rack's velocity-zoned chains play
// as the same notes on the chains' instruments each on its own channel,
// however many of them are held at once, in a song (tagged notes) and in a
// pattern (untagged ones, which end oldest first).
TEST(RenderClipEdges, ManyNotesOfOneKeyOnARacksZonesPlayAsOnTheirOwnChannels) {
  testsupport::TempDir dir;
  const std::string dc = write_signal(dir, "dc.wav", 500000, [](std::size_t) { return 0.5; });
  write_signal(dir, "hard.wav", 500000, [](std::size_t) { return 0.25; });
  const json soft = {{"type", "zelvo.sampler"}, {"sampleId", "s"}, {"params", {{"oneShot", 0}}}};
  json hard = soft;
  hard["sampleId"] = "h";
  // Up to 20 notes of key 60 held at once, a hard one among soft ones.
  auto project = [&](bool split) {
    json p = clip_project(dc, {{"n", {{"kind", "pattern"}, {"start", 0}, {"length", 7680}, {"patternId", "p"}}}});
    p["samples"]["h"] = {{"path", dir.file("hard.wav")}};
    p["channels"].erase("c");
    p["patterns"] = {{"p", {{"notes", json::object()}}}};
    if (split) {
      p["channels"]["soft"] = {{"generator", soft}, {"volume", 1}, {"insertId", "m"}};
      p["channels"]["hard"] = {{"generator", hard}, {"volume", 1}, {"insertId", "m"}};
    } else {
      p["channels"]["k"] = {{"generator",
                             {{"type", "zelvo.rack"},
                              {"rack",
                               {{"kind", "instrument"},
                                {"chains",
                                 {{"soft", zone_chain("soft", soft, 0, 0.6)},
                                  {"hard", zone_chain("hard", hard, 0.61, 1)}}}}}}},
                            {"volume", 1},
                            {"insertId", "m"}};
    }
    for (int i = 0; i < 40; ++i) {
      const bool loud = i % 5 == 0;
      const char* ch = !split ? "k" : loud ? "hard" : "soft";
      p["patterns"]["p"]["notes"][ch]["n" + std::to_string(i)] = {
          {"tick", 60 * i}, {"dur", 1200}, {"key", 60}, {"vel", loud ? 1.0 : 0.5}};
    }
    return p;
  };
  for (RenderScope scope : {RenderScope{SongScope{}}, RenderScope{engine::protocol::PatternScope{"p"}}}) {
    SCOPED_TRACE(scope.index() == 0 ? "a song" : "a pattern");
    const auto want = render_left(project(true), scope, 0.0);
    const auto got = render_left(project(false), scope, 0.0);
    ASSERT_EQ(got.size(), want.size());
    ASSERT_GE(want.size(), 96000u);
    EXPECT_GT(want[60000], 1.0f) << "many notes held";
    EXPECT_LE(largest_difference(got, want, 0, want.size()), 1e-4f);
  }
}

}  // namespace render_clip_edges_test
