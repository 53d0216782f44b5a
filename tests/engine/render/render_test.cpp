// The offline render pass: scope lengths, tails, rates, the two-hour limit,
// cancelling, progress, and what a plain render writes and reports.
#include <gtest/gtest.h>

#include <ebur128.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json_clean.h"
#include "base/threads.h"
#include "dsp/decode.h"

#include "engine/compile/compile_support.h"
#include "engine/media/samples.h"
#include "engine/model/model.h"
#include "engine/render/render.h"
#include "engine/render/render_support.h"
#include "support/core_rig.h"
#include "support/file_bytes.h"
#include "support/proc.h"
#include "support/sh.h"
#include "support/time_scale.h"

namespace render_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using engine::protocol::PatternScope;
using engine::protocol::RangeScope;
using engine::protocol::RenderRequest;
using nlohmann::json;

using render_support::Env;

// 120 BPM in 4/4: one bar is 2 s, 96000 frames at 48 kHz. Pattern "p" is one
// bar long and active.
std::shared_ptr<const engine::model::Model> project(json more = json::object()) {
  json p = {{"transport", {{"bpm", 120}, {"activePatternId", "p"}}},
            {"channels", {{"c", {{"generator", {{"type", "zelvo.subtractive"}}}}}}},
            {"patterns", {{"p", {{"notes", {{"c", {{"n", {{"tick", 0}, {"dur", 960}, {"key", 60}, {"vel", 1}}}}}}}}}}}};
  p.merge_patch(more);
  engine::model::Warnings w;
  return std::make_shared<const engine::model::Model>(engine::model::Model::from_project(p, w));
}

RenderRequest request(std::string path = "/unused.wav") {
  RenderRequest r;
  r.path = std::move(path);
  return r;
}

TEST(Render, LengthIsTheScopeThenTheTail) {
  struct Row {
    const char* what;
    std::function<void(RenderRequest&)> set;
    std::size_t frames;
    float rate;
  };
  const std::vector<Row> rows = {
      {"empty song: one bar and 2 s", [](RenderRequest&) {}, 96000 + 96000, 48000.0f},
      {"tail 0", [](RenderRequest& r) { r.tailSec = 0.0; }, 96000, 48000.0f},
      {"tail 120 is 60", [](RenderRequest& r) { r.tailSec = 120.0; }, 96000 + 60 * 48000, 48000.0f},
      {"tail -1 is 2", [](RenderRequest& r) { r.tailSec = -1.0; }, 96000 + 96000, 48000.0f},
      {"tail NaN is 2", [](RenderRequest& r) { r.tailSec = std::nan(""); }, 96000 + 96000, 48000.0f},
      {"rate 8000", [](RenderRequest& r) { r.sampleRate = 8000.0; }, 16000 + 16000, 8000.0f},
      {"rate 384000", [](RenderRequest& r) { r.sampleRate = 384000.0; r.tailSec = 0.0; }, 768000, 384000.0f},
      {"rate 7999 falls back", [](RenderRequest& r) { r.sampleRate = 7999.0; }, 192000, 48000.0f},
      {"rate 500000 falls back", [](RenderRequest& r) { r.sampleRate = 500000.0; }, 192000, 48000.0f},
      {"pattern, loops 2.5 plays 3", [](RenderRequest& r) { r.scope = PatternScope{"p"}; r.loops = 2.5; r.tailSec = 0.0; },
       3 * 96000, 48000.0f},
      {"pattern, loops 0 plays 1", [](RenderRequest& r) { r.scope = PatternScope{"p"}; r.loops = 0.0; r.tailSec = 0.0; },
       96000, 48000.0f},
      {"pattern, loops -4 plays 1", [](RenderRequest& r) { r.scope = PatternScope{}; r.loops = -4.0; r.tailSec = 0.0; },
       96000, 48000.0f},
      {"range", [](RenderRequest& r) { r.scope = RangeScope{960, 2880}; r.tailSec = 0.5; }, 48000 + 24000, 48000.0f},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Env e;
    auto req = request();
    row.set(req);
    auto r = engine::render::render_audio(*project(), req, e.env);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->left.size(), row.frames);
    EXPECT_EQ(r->right.size(), row.frames);
    EXPECT_EQ(r->sample_rate, row.rate);
    ASSERT_FALSE(e.progress.empty());
    EXPECT_EQ(e.progress.back().first, 1.0);
  }
}

TEST(Render, DevicesRunWithSubnormalsFlushedAndTheCallerKeepsItsMode) {
  // On a thread of its own, as the engine's render thread and the command
  // line's main thread start.
  std::thread([] {
    Env e;
    bool every_block = true;
    const auto begins = e.env.block_begins;
    e.env.block_begins = [&] {
      every_block = every_block && engine::threads::denormals_flushed();
      begins();
    };
    auto req = request();
    req.tailSec = 0.0;
    auto r = engine::render::render_audio(*project(), req, e.env);
    ASSERT_TRUE(r) << r.error();
    EXPECT_GT(e.blocks, 0u);
    EXPECT_TRUE(every_block);
    EXPECT_FALSE(engine::threads::denormals_flushed());
  }).join();
}

TEST(Render, ScopeErrors) {
  struct Row {
    std::function<void(RenderRequest&)> set;
    json project;
    std::string error;
  };
  const std::vector<Row> rows = {
      {[](RenderRequest& r) { r.scope = PatternScope{}; }, {{"transport", {{"activePatternId", nullptr}}}},
       "No pattern to render: pass patternId or set an active pattern"},
      {[](RenderRequest& r) { r.scope = PatternScope{"nope"}; }, json::object(), "Pattern nope not found"},
      {[](RenderRequest& r) { r.scope = RangeScope{960, 960}; }, json::object(), "Invalid render range 960..960"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error);
    Env e;
    auto req = request();
    row.set(req);
    auto r = engine::render::render_audio(*project(row.project), req, e.env);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), row.error);
  }
}

// An absurd or endless scope stops at the safety limit (two hours in the
// engine; shortened here) instead of exhausting memory.
TEST(Render, TheSafetyLimitEndsEndlessScopes) {
  struct Row {
    const char* what;
    std::function<void(RenderRequest&)> set;
    double limit_sec;
  };
  const std::vector<Row> rows = {
      {"huge loops", [](RenderRequest& r) { r.scope = PatternScope{"p"}; r.loops = 1e300; }, 3.0},
      {"range to 1e300", [](RenderRequest& r) { r.scope = RangeScope{0, 1e300}; }, 3.0},
  };
  EXPECT_EQ(engine::render::RenderEnv{}.safety_limit_sec, 7200.0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Env e;
    e.env.safety_limit_sec = row.limit_sec;
    auto req = request();
    row.set(req);
    auto r = engine::render::render_audio(*project(), req, e.env);
    ASSERT_TRUE(r) << r.error();
    const auto limit = static_cast<std::size_t>(r->sample_rate * row.limit_sec);
    EXPECT_GE(r->left.size(), limit);
    EXPECT_LT(r->left.size(), limit + 512);
    EXPECT_EQ(r->left.size() % 512, 0u);
    EXPECT_TRUE(e.logged("Render stopped at the 2 hour safety limit"));
    EXPECT_EQ(e.progress.back().first, 1.0);
  }
}

// Progress rises, comes no more often than every 100 ms, and ends at 1.
TEST(Render, ProgressIsSpacedAndEndsAtOne) {
  Env e;
  auto req = request();
  req.scope = RangeScope{0, 960.0 * 2 * 200};  // 200 s at 120 BPM
  req.sampleRate = 8000.0;
  auto r = engine::render::render_audio(*project(), req, e.env);
  ASSERT_TRUE(r) << r.error();
  ASSERT_GE(e.progress.size(), 1u);
  for (std::size_t i = 1; i + 1 < e.progress.size(); ++i) {
    EXPECT_GE(e.progress[i].first, e.progress[i - 1].first);
    EXPECT_LE(e.progress[i].first, 0.99);
    EXPECT_GE(e.progress[i].second - e.progress[i - 1].second, std::chrono::milliseconds(100));
  }
  EXPECT_EQ(e.progress.back().first, 1.0);
}

// Under tempo automation progress follows the frames done: the scope is as
// long as the song's tempo map makes it, not as the transport's tempo.
TEST(Render, ProgressFollowsTheFramesUnderTempoAutomation) {
  struct Row {
    const char* what;
    double bpm;  // from bar 2 on; the transport stays at 120
  };
  for (const Row& row : {Row{"60 BPM from bar 2", 60.0}, Row{"240 BPM from bar 2", 240.0}}) {
    SCOPED_TRACE(row.what);
    const double value = (row.bpm - 10.0) / 989.0, at120 = (120.0 - 10.0) / 989.0;
    const json more = {
        {"playlist",
         {{"clips", {{"tempo", {{"kind", "automation"}, {"start", 0}, {"length", 960.0 * 400}, {"automationId", "t"}}}}}}},
        {"automations",
         {{"t",
           {{"target", "transport/bpm"},
            {"points",
             {{"a", {{"tick", 0}, {"value", at120}}},
              {"b", {{"tick", 3840}, {"value", at120}}},
              {"c", {{"tick", 3840}, {"value", value}}}}}}}}}};
    Env e;
    std::vector<std::pair<double, double>> told;  // (progress, frames done)
    e.env.block_ends = [&] {
      ++e.blocks;
      e.block.reset();
      std::this_thread::sleep_for(std::chrono::microseconds(300));  // so the render takes a while
    };
    e.env.progress = [&](double f) { told.emplace_back(f, 512.0 * static_cast<double>(e.blocks)); };
    auto req = request();
    req.scope = RangeScope{0, 960.0 * 200};
    req.sampleRate = 8000.0;
    auto r = engine::render::render_audio(*project(more), req, e.env);
    ASSERT_TRUE(r) << r.error();
    const double total = static_cast<double>(r->left.size());
    ASSERT_GE(told.size(), 4u);
    double worst = 0.0;
    for (std::size_t i = 0; i + 1 < told.size(); ++i)
      worst = std::max(worst, std::fabs(told[i].first - told[i].second / total));
    EXPECT_LT(worst, 0.03) << "the largest gap between progress and the share of frames done";
    EXPECT_EQ(told.back().first, 1.0);
  }
}

TEST(Render, ACancelledRenderLeavesTheEarlierFile) {
  testsupport::TempDir dir;
  const std::string path = dir.file("mix.wav");
  std::ofstream(path) << "earlier";
  Env e;
  e.env.cancel->store(true);
  auto r = engine::render::run_render(project(), request(path), e.env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Render cancelled");
  EXPECT_EQ(fs::file_size(path), 7u);
  EXPECT_EQ(fs::directory_iterator(dir.path()) == fs::directory_iterator(), false);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1u);
}

TEST(Render, APlainRenderWritesTheFileAndReportsIt) {
  testsupport::TempDir dir;
  Env e;
  auto req = request(dir.file("out/mix.wav"));
  req.format = "wav16";
  req.sampleRate = 44100.0;
  req.tailSec = 0.0;
  req.normalize = true;  // a silent render stays silent
  req.analyze = true;
  auto r = engine::render::run_render(project(), req, e.env);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->path, req.path);
  EXPECT_EQ(r->files, std::vector<std::string>{req.path});
  EXPECT_DOUBLE_EQ(r->durationSec, 2.0);
  EXPECT_EQ(r->peakDb, -120.0);
  EXPECT_EQ(r->lufsIntegrated, -70.0);
  ASSERT_TRUE(r->analysis);
  EXPECT_FALSE(r->gainReduction);
  EXPECT_FALSE(r->stemResults);
  EXPECT_EQ(dsptest::sh_out("soxi -s " + dsptest::q(req.path)), "88200\n");
  EXPECT_EQ(dsptest::sh_out("soxi -r " + dsptest::q(req.path)), "44100\n");
  EXPECT_EQ(dsptest::sh_out("soxi -b " + dsptest::q(req.path)), "16\n");
}

// A channel "c" of impulses into insert "i" ("Hits"), which goes to the
// master "m": one note at tick 0 and one at the last tick of the bar (frame
// 95975 at 25 frames per tick). The instrument, the insert's effect and
// the master's effect report the latencies the probes are given.
std::shared_ptr<const engine::model::Model> latent_project() {
  const json p = json::parse(R"({
    "transport": {"bpm": 120, "activePatternId": "p"},
    "channels": {"c": {"generator": {"type": "x.hit"}, "insertId": "i"}},
    "patterns": {"p": {"notes": {"c": {"a": {"tick": 0, "dur": 10, "key": 60, "vel": 1},
                                       "b": {"tick": 3839, "dur": 1, "key": 62, "vel": 1}}}}},
    "mixer": {"masterId": "m", "insertOrder": ["m", "i"],
              "inserts": {"m": {"name": "Master", "slots": {"fx": {"type": "x.fxm"}}, "slotOrder": ["fx"]},
                          "i": {"name": "Hits", "routes": {"m": 1}, "slots": {"fx": {"type": "x.fxi"}},
                                "slotOrder": ["fx"]}}}})");
  engine::model::Warnings w;
  return std::make_shared<const engine::model::Model>(engine::model::Model::from_project(p, w));
}

std::vector<std::size_t> sounding_frames(const std::vector<float>& ch) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < ch.size(); ++i)
    if (ch[i] != 0.0f) out.push_back(i);
  return out;
}

// Whatever the latency on the way to the master, tick 0 is frame 0 of the
// file, and a hit on the last tick of the scope is still in it without a
// tail: in the mix, and in the stem, of a plain render and of an export.
TEST(Render, TheLatencyOnTheWayToTheMasterIsTakenOut) {
  struct Row {
    const char* what;
    std::size_t instrument, insert, master;
  };
  const std::vector<size_t> hits = {0, 95975};
  for (const Row& row : {Row{"none", 0, 0, 0}, Row{"master", 0, 0, 120}, Row{"insert and master", 0, 35, 120},
                         Row{"instrument, insert and master", 100, 35, 728}}) {
    SCOPED_TRACE(row.what);
    auto set_latencies = [&] {
      compile_support::probes().instrument_options["x.hit"] = {.amplitude = 0.5f, .latency = row.instrument};
      compile_support::probes().effect_options["x.fxi"] = {.latency = row.insert};
      compile_support::probes().effect_options["x.fxm"] = {.latency = row.master};
    };
    auto req = request();
    req.scope = PatternScope{"p"};
    req.tailSec = 0.0;
    req.format = "wav32f";
    {
      Env e;
      set_latencies();
      auto r = engine::render::render_audio(*latent_project(), req, e.env);
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->left.size(), 96000u);
      EXPECT_EQ(sounding_frames(r->left), hits);
      EXPECT_EQ(sounding_frames(r->right), hits);
    }
    testsupport::TempDir dir;
    Env e;
    set_latencies();
    req.path = dir.path();
    req.stems = true;
    auto r = engine::render::run_render(latent_project(), req, e.env);
    ASSERT_TRUE(r) << r.error();
    for (const char* name : {"01 Hits.wav", "02 Master.wav"}) {
      SCOPED_TRACE(name);
      auto audio = dsp::decode::decode_file(dir.file(name));
      ASSERT_TRUE(audio) << audio.error();
      ASSERT_EQ(audio->channels.size(), 2u);
      EXPECT_EQ(audio->frames(), 96000u);
      EXPECT_EQ(sounding_frames(audio->channels[0]), hits);
    }
  }
}

// A slot at mix 0 is heard as if bypassed, and on time: its dry path keeps
// the latency the mixer makes up for. A note at tick 480 starts at frame
// 12000 through each latent stock effect.
TEST(Render, AnEffectAtMixZeroSoundsAsBypassed) {
  auto with_slot = [](const char* type, json slot) {
    slot["type"] = type;
    json p = {{"transport", {{"bpm", 120}, {"activePatternId", "p"}}},
              {"channels", {{"c", {{"generator", {{"type", "zelvo.triosc"}}}, {"insertId", "i"}}}}},
              {"patterns", {{"p", {{"notes", {{"c", {{"n", {{"tick", 480}, {"dur", 960}, {"key", 60}, {"vel", 1}}}}}}}}}}},
              {"mixer", {{"masterId", "m"}, {"insertOrder", {"m", "i"}},
                         {"inserts", {{"m", {{"name", "Master"}}},
                                      {"i", {{"routes", {{"m", 1}}}, {"slots", {{"fx", slot}}}, {"slotOrder", {"fx"}}}}}}}}};
    engine::model::Warnings w;
    return std::make_shared<const engine::model::Model>(engine::model::Model::from_project(p, w));
  };
  auto first_sound = [](const std::vector<float>& ch) {
    return std::size_t(std::find_if(ch.begin(), ch.end(), [](float v) { return v != 0.0f; }) - ch.begin());
  };
  for (const char* type : {"zelvo.limiter", "zelvo.pitch", "zelvo.drive", "zelvo.clipper", "zelvo.heat"}) {
    SCOPED_TRACE(type);
    ASSERT_GT(engine::stock_factories().effect(type, 48000.0f)->latency(), 0u);
    auto req = request();
    req.scope = PatternScope{"p"};
    req.tailSec = 0.0;
    std::vector<float> heard[2];
    for (int mix_zero = 0; mix_zero < 2; ++mix_zero) {
      Env e;
      e.env.factories = engine::stock_factories();
      const json slot = mix_zero ? json{{"mix", 0}} : json{{"enabled", false}};
      auto r = engine::render::render_audio(*with_slot(type, slot), req, e.env);
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(first_sound(r->left), 12000u) << (mix_zero ? "mix 0" : "bypassed");
      heard[mix_zero] = std::move(r->left);
    }
    EXPECT_EQ(heard[1], heard[0]);
  }
}

// A value drawn from tick 0 at a point that a latent device (at mix 0, all
// dry but as late) lies before: the export opens on the drawn value, as the
// same song without the device does, on every kind of target. A 440 Hz
// sine of 0.5; the first 100 ms compared frame by frame.
TEST(Render, AValueDrawnFromTheStartMeetsTheExportsFirstFrameBehindALatentDevice) {
  testsupport::TempDir dir;
  const std::string sine = core_rig::write_signal(dir.file("sine.wav"), 48000, [](std::size_t i) {
    return 0.5 * std::sin(2.0 * 3.14159265358979323846 * 440.0 * static_cast<double>(i) / 48000.0);
  });
  const json utility = {{"type", "zelvo.utility"}};
  const struct {
    const char* what;
    std::string target;
    double from, to;  // normalised, over the first second
    json master;       // the master's slots
    bool send = false;  // the track reaches the master through an aux it sends to
  } rows[] = {
      {"the track's volume faded in from 0", "insert/i/volume", 0.0, 0.8, json::object()},
      {"the master insert's volume faded in from 0", "insert/m/volume", 0.0, 0.8, json::object()},
      {"a send level faded in from 0", "insert/i/route/x", 0.0, 1.0, json::object(), true},
      {"a Utility's gain on the master drawn at -48 dB", "insert/m/slot/u/gain", 0.0, 0.0, {{"u", utility}}},
      {"a slot's mix on the master drawn at 0 (a Utility at -48 dB)", "insert/m/slot/u/mix", 0.0, 0.0,
       {{"u", {{"type", "zelvo.utility"}, {"params", {{"gain", -48}}}}}}},
  };
  const struct {
    const char* what;
    json device;
  } devices[] = {
      {"Limiter", {{"type", "zelvo.limiter"}, {"mix", 0}}},
      {"Tune", {{"type", "zelvo.pitch"}, {"mix", 0}}},
      {"Clipper 4x", {{"type", "zelvo.clipper"}, {"mix", 0}, {"params", {{"oversample", 2}}}}},
  };
  for (const auto& row : rows) {
    json p = render_support::clip_project(120, sine, 0, 1920, json::object(), row.master);
    if (row.send) {
      p["mixer"]["insertOrder"] = {"m", "x", "i"};
      p["mixer"]["inserts"]["x"] = {{"name", "Aux"}, {"routes", {{"m", 1}}}};
      p["mixer"]["inserts"]["i"]["routes"] = {{"x", 1}};
    }
    p["automations"] = {{"g", {{"target", row.target},
                               {"points", {{"a", {{"tick", 0}, {"value", row.from}}}, {"b", {{"tick", 1920}, {"value", row.to}}}}}}}};
    p["playlist"]["clips"]["g"] = {{"kind", "automation"}, {"start", 0}, {"length", 1920}, {"automationId", "g"}};
    const auto plain = render_support::render_left(p);
    ASSERT_GE(plain.size(), 4800u);
    for (const auto& device : devices) {
      SCOPED_TRACE(std::string(row.what) + " behind a " + device.what);
      json late = p;
      late["mixer"]["inserts"]["i"]["slots"] = {{"x", device.device}};
      late["mixer"]["inserts"]["i"]["slotOrder"] = {"x"};
      const auto got = render_support::render_left(late);
      ASSERT_GE(got.size(), 4800u);
      float worst = 0.0f;
      std::size_t at = 0;
      for (std::size_t i = 0; i < 4800; ++i)
        if (std::fabs(got[i] - plain[i]) > worst) {
          worst = std::fabs(got[i] - plain[i]);
          at = i;
        }
      EXPECT_LE(worst, 1e-4f) << "frame " << at << ": " << got[at] << " against " << plain[at];
    }
  }
}

// However the slot's mix moves, through 0 and back, the audio stays where
// it is: a probe that only delays, with a hit on every beat, sounds on the
// beats whatever the mix.
TEST(Render, AMixAutomatedThroughZeroNeverMovesTheAudio) {
  json notes = json::object();
  for (int beat = 0; beat < 8; ++beat)
    notes["n" + std::to_string(beat)] = {{"tick", 480 * beat}, {"dur", 10}, {"key", 60}, {"vel", 1}};
  // Half and half for the first hit, all wet just after it and on the next
  // beat, down to 0 by the third, held there over two beats, back up.
  const json points = {{"a", {{"tick", 0}, {"value", 0.5}}},  {"b", {{"tick", 2}, {"value", 1}}},
                       {"c", {{"tick", 480}, {"value", 1}}},  {"d", {{"tick", 960}, {"value", 0}}},
                       {"e", {{"tick", 1920}, {"value", 0}}}, {"f", {{"tick", 2400}, {"value", 1}}},
                       {"g", {{"tick", 2880}, {"value", 0.25}}}};
  json p = {{"transport", {{"bpm", 120}}},
            {"channels", {{"c", {{"generator", {{"type", "x.hit"}}}, {"insertId", "i"}}}}},
            {"patterns", {{"p", {{"notes", {{"c", notes}}}}}}},
            {"automations", {{"a", {{"target", "insert/i/slot/fx/mix"}, {"points", points}}}}},
            {"playlist", {{"tracks", {{"t", json::object()}}},
                          {"clips", {{"k1", {{"kind", "pattern"}, {"trackId", "t"}, {"start", 0}, {"length", 3840},
                                             {"patternId", "p"}}},
                                     {"k2", {{"kind", "automation"}, {"start", 0}, {"length", 3840},
                                             {"automationId", "a"}}}}}}},
            {"mixer", {{"masterId", "m"}, {"insertOrder", {"m", "i"}},
                       {"inserts", {{"m", {{"name", "Master"}}},
                                    {"i", {{"routes", {{"m", 1}}}, {"slots", {{"fx", {{"type", "x.fxi"}}}}},
                                           {"slotOrder", {"fx"}}}}}}}}};
  engine::model::Warnings w;
  auto model = std::make_shared<const engine::model::Model>(engine::model::Model::from_project(p, w));
  Env e;
  compile_support::probes().instrument_options["x.hit"] = {.amplitude = 0.5f};
  compile_support::probes().effect_options["x.fxi"] = {.latency = 120};
  auto req = request();
  req.tailSec = 0.0;
  auto r = engine::render::render_audio(*model, req, e.env);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->left.size(), 96000u);
  std::vector<std::size_t> beats;
  for (std::size_t beat = 0; beat < 8; ++beat) beats.push_back(12000 * beat);
  EXPECT_EQ(sounding_frames(r->left), beats);
  // As loud as the fourth, all dry: the blend of two equal hits is the hit.
  for (std::size_t f : beats) EXPECT_NEAR(r->left[f], r->left[36000], 1e-6f) << f;
}

// Inside an effect rack too, a device's mix moved through 0 and back keeps
// the audio on its tick: the device's latency stays whatever its mix. A
// held note through Drive (35 frames of latency) on the master, its mix
// down from 1 to 0 over ticks 3840-7680, held to 9600, up to 1 by 13440.
// Where the mix is held the render is, frame for frame, the render at that
// fixed mix; on the ramps it stays a blend of the two, with no step.
TEST(Render, ARackDeviceMixAutomatedThroughZeroKeepsTheAudioOnItsTick) {
  auto rack_project = [](std::optional<double> mix, bool automated) {
    json device = {{"type", "zelvo.drive"}};
    if (mix) device["mix"] = *mix;
    else device["enabled"] = false;
    const json rack = {{"kind", "effect"},
                       {"chains", {{"a", {{"id", "a"}, {"devices", {{"d", device}}}, {"deviceOrder", {"d"}}}}}}};
    json clips = {{"k1", {{"kind", "pattern"}, {"trackId", "t"}, {"start", 0}, {"length", 15360}, {"patternId", "p"}}}};
    if (automated)
      clips["k2"] = {{"kind", "automation"}, {"start", 0}, {"length", 15360}, {"automationId", "a"}};
    json p = {{"transport", {{"bpm", 120}}},
              {"channels", {{"c", {{"generator", {{"type", "zelvo.triosc"}}}}}}},
              {"patterns", {{"p", {{"notes", {{"c", {{"n", {{"tick", 0}, {"dur", 15000}, {"key", 60}, {"vel", 1}}}}}}}}}}},
              {"automations", {{"a", {{"target", "insert/m/slot/r/rack/a/dev/d/mix"},
                                      {"points", {{"a", {{"tick", 3840}, {"value", 1}}},
                                                  {"b", {{"tick", 7680}, {"value", 0}}},
                                                  {"c", {{"tick", 9600}, {"value", 0}}},
                                                  {"d", {{"tick", 13440}, {"value", 1}}}}}}}}},
              {"playlist", {{"tracks", {{"t", json::object()}}}, {"clips", clips}}},
              {"mixer", {{"masterId", "m"}, {"insertOrder", {"m"}},
                         {"inserts", {{"m", {{"name", "Master"},
                                             {"slots", {{"r", {{"type", "zelvo.fxrack"}, {"rack", rack}}}}},
                                             {"slotOrder", {"r"}}}}}}}}};
    engine::model::Warnings w;
    auto model = engine::model::Model::from_project(p, w);
    Env e;
    e.env.factories = engine::stock_factories();
    auto req = request();
    req.tailSec = 0.0;
    auto r = engine::render::render_audio(model, req, e.env);
    EXPECT_TRUE(r) << r.error();
    return r ? std::move(r->left) : std::vector<float>{};
  };
  ASSERT_EQ(engine::stock_factories().effect("zelvo.drive", 48000.0f)->latency(), 35u);
  const auto wet = rack_project(1.0, false), dry = rack_project(0.0, false);
  const auto bypassed = rack_project(std::nullopt, false), moved = rack_project(1.0, true);
  ASSERT_EQ(wet.size(), 384000u);  // 8 s: 25 frames a tick
  ASSERT_EQ(moved.size(), wet.size());
  ASSERT_NE(wet, dry);
  // At mix 0 the device is heard as bypassed, and on time.
  EXPECT_EQ(dry, bypassed);

  // Automation moves the mix once a block: leave a block out on each side
  // of a ramp.
  const std::size_t block = 1024;
  auto same_over = [&](const std::vector<float>& want, std::size_t from, std::size_t to) {
    std::size_t differ = 0, first = to;
    for (std::size_t i = from; i < to; ++i)
      if (moved[i] != want[i] && differ++ == 0) first = i;
    EXPECT_EQ(differ, 0u) << "frames " << from << ".." << to << ", first at " << first;
  };
  same_over(wet, 0, 3840 * 25 - block);
  same_over(dry, 7680 * 25 + block, 9600 * 25 - block);
  same_over(wet, 13440 * 25 + block, moved.size());
  std::size_t outside = 0, first = moved.size();
  for (std::size_t i = 0; i < moved.size(); ++i) {
    const float lo = std::min(wet[i], dry[i]), hi = std::max(wet[i], dry[i]);
    if ((moved[i] < lo - 1e-6f || moved[i] > hi + 1e-6f) && outside++ == 0) first = i;
  }
  EXPECT_EQ(outside, 0u) << "frames off the blend of the fixed mixes, first at " << first;
}

// A device whose latency moves with an automated parameter (the clipper's
// oversampling, 41 frames at 4x) keeps its track on its ticks: once the step
// and the other track's glide to its new compensation are past, the render
// is the render made at the new setting all along, in
// the mix and in the stems, whether the clipper sits in a slot or a rack,
// with or without a send bus. And through the move the stems add up to the
// mix within float rounding, as they do where the latency holds: once they
// differed by up to 0.0045 for the 2,600 frames of the glide.
TEST(Render, AnAutomatedLatencyChangeKeepsTheTrackOnItsTicks) {
  // Two held notes: one through the clipper, one beside it; with a bus, both
  // send to it as well. "oversample" (0 is 1x, 2 is 4x) is set to `from`,
  // and automated to `to` from 3 s (tick 5760) on when they differ.
  auto clipped_project = [](bool rack, int from, int to, bool bus) {
    const json clipper = {{"type", "zelvo.clipper"}, {"params", {{"oversample", from}}}};
    json slot = clipper;
    std::string target = "insert/i/slot/fx/oversample";
    if (rack) {
      slot = {{"type", "zelvo.fxrack"},
              {"rack", {{"kind", "effect"},
                        {"chains", {{"a", {{"id", "a"}, {"devices", {{"d", clipper}}}, {"deviceOrder", {"d"}}}}}}}}};
      target = "insert/i/slot/fx/rack/a/dev/d/oversample";
    }
    auto note = [](int key) { return json{{"n", {{"tick", 0}, {"dur", 7680}, {"key", key}, {"vel", 1}}}}; };
    // Sines, whose own steps are small: a skip or a gap of a few frames
    // stands out against them.
    const json sine = {{"type", "zelvo.triosc"},
                       {"params", {{"osc1Shape", 0}, {"osc2Level", 0}, {"osc3Level", 0}, {"drift", 0}, {"unisonDetune", 0}}}};
    json p = {{"transport", {{"bpm", 120}}},
              {"channels", {{"c", {{"generator", sine}, {"insertId", "i"}}},
                            {"d", {{"generator", sine}, {"insertId", "j"}}}}},
              {"patterns", {{"p", {{"notes", {{"c", note(57)}, {"d", note(64)}}}}}}},
              {"automations", {{"a", {{"target", target},
                                      {"points", {{"a", {{"tick", 0}, {"value", from / 2.0}}},
                                                  {"b", {{"tick", 5760}, {"value", from / 2.0}}},
                                                  {"c", {{"tick", 5761}, {"value", to / 2.0}}}}}}}}},
              {"playlist", {{"tracks", {{"t", json::object()}}},
                            {"clips", {{"k1", {{"kind", "pattern"}, {"trackId", "t"}, {"start", 0}, {"length", 7680},
                                               {"patternId", "p"}}},
                                       {"k2", {{"kind", "automation"}, {"start", 0}, {"length", 7680},
                                               {"automationId", "a"}}}}}}},
              {"mixer", {{"masterId", "m"}, {"insertOrder", {"m", "i", "j"}},
                         {"inserts", {{"m", {{"name", "Master"}}},
                                      {"i", {{"name", "Clipped"}, {"routes", {{"m", 1}}}, {"slots", {{"fx", slot}}},
                                             {"slotOrder", {"fx"}}}},
                                      {"j", {{"name", "Plain"}, {"routes", {{"m", 1}}}}}}}}}};
    if (from == to) p["playlist"]["clips"].erase("k2");
    if (bus) {
      p["mixer"]["insertOrder"].push_back("b");
      p["mixer"]["inserts"]["b"] = {{"name", "Bus"}, {"routes", {{"m", 1}}}};
      for (const char* id : {"i", "j"}) p["mixer"]["inserts"][id]["routes"]["b"] = 0.5;
    }
    engine::model::Warnings w;
    return std::make_shared<const engine::model::Model>(engine::model::Model::from_project(p, w));
  };
  // Every file of a stem export, by name.
  auto export_stems = [](const std::shared_ptr<const engine::model::Model>& model) {
    testsupport::TempDir dir;
    Env e;
    e.env.factories = engine::stock_factories();
    auto req = request(dir.path());
    req.stems = true;
    req.format = "wav32f";
    req.tailSec = 0.0;
    std::map<std::string, std::vector<float>> files;
    auto r = engine::render::run_render(model, req, e.env);
    EXPECT_TRUE(r) << r.error();
    if (!r) return files;
    for (const std::string& path : r->files) {
      auto audio = dsp::decode::decode_file(path);
      EXPECT_TRUE(audio) << path;
      if (audio) files[fs::path(path).filename().string()] = std::move(audio->channels[0]);
    }
    return files;
  };
  struct Row {
    const char* what;
    bool rack;
    int from, to;
    bool bus;
  };
  for (const Row& row : {Row{"4x to 1x", false, 2, 0, false}, Row{"1x to 4x", false, 0, 2, false},
                         Row{"4x to 1x in a rack", true, 2, 0, false}, Row{"1x to 4x in a rack", true, 0, 2, false},
                         Row{"4x to 1x with a bus", false, 2, 0, true}, Row{"1x to 4x with a bus", false, 0, 2, true},
                         Row{"4x to 1x in a rack with a bus", true, 2, 0, true},
                         Row{"1x to 4x in a rack with a bus", true, 0, 2, true}}) {
    SCOPED_TRACE(row.what);
    const auto moved = export_stems(clipped_project(row.rack, row.from, row.to, row.bus));
    const auto held = export_stems(clipped_project(row.rack, row.to, row.to, row.bus));
    const std::size_t files = row.bus ? 4u : 3u;
    ASSERT_EQ(moved.size(), files);
    ASSERT_EQ(held.size(), files);
    for (const auto* stems : {&moved, &held}) {
      const std::string mix = row.bus ? "04 Master.wav" : "03 Master.wav";
      const auto& master = stems->at(mix);
      float worst = 0.0f;
      std::size_t first = master.size();
      for (std::size_t i = 0; i < master.size(); ++i) {
        float sum = 0.0f;
        for (const auto& [name, audio] : *stems)
          if (name != mix) sum += audio.at(i);
        const float off = std::fabs(sum - master[i]);
        if (off > 1e-6f && first == master.size()) first = i;
        worst = std::max(worst, off);
      }
      EXPECT_LE(worst, 1e-6f) << (stems == &moved ? "moved" : "held") << ": the stems' sum off the mix, first at "
                              << first;
    }
    for (const auto& [name, want] : held) {
      SCOPED_TRACE(name);
      const auto& got = moved.at(name);
      ASSERT_EQ(got.size(), 192000u);  // 4 s
      // From after the move: the clipper's 20 ms fade to dry, the glide of
      // the compensation (64 frames for each frame it moves by, 41 here),
      // its 20 ms fade back, and a block or two for the compiler to follow.
      std::size_t off = 0, first = got.size();
      for (std::size_t i = 144000 + 2 * 960 + 64 * 41 + 2048; i < got.size(); ++i)
        if (std::fabs(got[i] - want[i]) > 1e-4f && off++ == 0) first = i;
      EXPECT_EQ(off, 0u) << "frames off the render at the new setting, first at " << first;
      // And through the move as live play has it: the paths glide, and the
      // file glides back, with no frames cut out or put in at once.
      float own = 0.0f, step = 0.0f;
      for (std::size_t i = 1; i < got.size(); ++i) {
        own = std::max(own, std::fabs(want[i] - want[i - 1]));
        step = std::max(step, std::fabs(got[i] - got[i - 1]));
      }
      EXPECT_LE(step, 1.2f * own) << "the largest step held at the new setting: " << own;
    }
  }
}

// The click is for whoever plays along: a render leaves it out even when
// the transport's metronome is on.
TEST(Render, TheMetronomeIsLeftOut) {
  Env e;
  auto req = request();
  req.tailSec = 0.0;
  auto r = engine::render::render_audio(*project({{"transport", {{"metronome", true}}}}), req, e.env);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->left.size(), 96000u);
  EXPECT_EQ(engine::render::peak_db(r->left, r->right), -120.0);
}

// Impulses of 0.5 from channel "c" (one sample per note): pattern "p" hits
// every eighth of a bar; clip "a" plays it for two bars and clip "b" from
// 7680, the tick where a loop of the first two bars would end.
std::shared_ptr<const engine::model::Model> hits_project(double bpm) {
  json notes = json::object();
  for (int i = 0; i < 8; ++i) notes["n" + std::to_string(i)] = {{"tick", 480 * i}, {"dur", 10}, {"key", 60}, {"vel", 1}};
  const json p = {{"transport", {{"bpm", bpm}}},
                  {"channels", {{"c", {{"generator", {{"type", "x.hit"}}}, {"insertId", "m"}}}}},
                  {"mixer", {{"masterId", "m"}, {"inserts", {{"m", {{"name", "Master"}}}}}}},
                  {"patterns", {{"p", {{"notes", {{"c", notes}}}}}}},
                  {"playlist",
                   {{"clips",
                     {{"a", {{"kind", "pattern"}, {"start", 0}, {"length", 7680}, {"patternId", "p"}}},
                      {"b", {{"kind", "pattern"}, {"start", 7680}, {"length", 3840}, {"patternId", "p"}}}}}}}};
  engine::model::Warnings w;
  return std::make_shared<const engine::model::Model>(engine::model::Model::from_project(p, w));
}

// Renders `scope` of `model` at `rate` with no tail.
std::vector<float> render_left(const engine::model::Model& model, engine::protocol::RenderScope scope, double rate) {
  Env e;
  compile_support::probes().instrument_options["x.hit"] = {.amplitude = 0.5f};
  auto req = request();
  req.scope = std::move(scope);
  req.tailSec = 0.0;
  req.sampleRate = rate;
  auto r = engine::render::render_audio(model, req, e.env);
  EXPECT_TRUE(r) << r.error();
  return r ? std::move(r->left) : std::vector<float>{};
}

// A range render is the song render's stretch from its start tick to its
// end tick, frame for frame: a clip that starts at the end tick sounds in
// none of it, whatever the rate and wherever the range starts. The start
// ticks fall on whole frames at every rate, so that the stretch is well
// defined, and no hit falls on half a frame, where either neighbour is as
// near.
TEST(Render, ARangeHoldsTheSongsFramesAndNothingFromItsEndTick) {
  struct Tempo {
    double bpm, step;  // start ticks are multiples of `step`
  };
  for (const Tempo tempo : {Tempo{120.0, 96.0}, Tempo{140.0, 112.0}}) {
    const double bpm = tempo.bpm;
    const auto model = hits_project(bpm);
    for (const double rate : {44100.0, 48000.0, 96000.0}) {
      auto frame_at = [&](double tick) { return tick * rate * 60.0 / (bpm * 960.0); };
      const auto song = render_left(*model, engine::protocol::SongScope{}, rate);
      std::vector<double> failed;
      for (int i = 0; i < 64; ++i) {
        const double start = tempo.step * i;
        const double first = frame_at(start), end = frame_at(7680.0);
        ASSERT_EQ(first, std::round(first));
        const auto range = render_left(*model, RangeScope{start, 7680.0}, rate);
        ASSERT_EQ(range.size(), static_cast<std::size_t>(std::llround(end - first)));
        const auto from = song.begin() + static_cast<std::ptrdiff_t>(first);
        if (!std::equal(range.begin(), range.end(), from)) failed.push_back(start);
      }
      EXPECT_EQ(failed, std::vector<double>{}) << bpm << " BPM at " << rate << " Hz";
    }
  }
}

// Channel "c" hits every beat of a pattern clip over the first four bars;
// the tempo automation holds `before` from tick 0 and steps to `after` at
// tick 11520 (beat 12): two points on one tick.
std::shared_ptr<const engine::model::Model> tempo_step_project(double before, double after) {
  auto value = [](double bpm) { return (bpm - 10.0) / 989.0; };  // the tempo's normalised range is 10..999
  json notes = json::object();
  for (int i = 0; i < 4; ++i) notes["n" + std::to_string(i)] = {{"tick", 960 * i}, {"dur", 10}, {"key", 60}, {"vel", 1}};
  const json p = {
      {"transport", {{"bpm", before}}},
      {"channels", {{"c", {{"generator", {{"type", "x.hit"}}}, {"insertId", "m"}}}}},
      {"mixer", {{"masterId", "m"}, {"inserts", {{"m", {{"name", "Master"}}}}}}},
      {"patterns", {{"p", {{"notes", {{"c", notes}}}}}}},
      {"automations",
       {{"t", {{"target", "transport/bpm"},
               {"points", {{"a", {{"tick", 0}, {"value", value(before)}}},
                           {"b", {{"tick", 11520}, {"value", value(before)}}},
                           {"c", {{"tick", 11520}, {"value", value(after)}}}}}}}}},
      {"playlist",
       {{"clips",
         {{"notes", {{"kind", "pattern"}, {"start", 0}, {"length", 15360}, {"patternId", "p"}}},
          {"tempo", {{"kind", "automation"}, {"start", 0}, {"length", 15360}, {"automationId", "t"}}}}}}}};
  engine::model::Warnings w;
  return std::make_shared<const engine::model::Model>(engine::model::Model::from_project(p, w));
}

// A tempo step takes effect at its own tick, in a song render and in a
// range render alike: every beat lands on its frame, counted at the first
// tempo up to the step and at the second after it, and the range render
// is the song render's stretch.
TEST(Render, ATempoStepTakesEffectAtItsTick) {
  struct Row {
    double before, after, rate;
  };
  for (const Row row : {Row{240, 60, 48000}, Row{400, 20, 48000}, Row{240, 60, 44100}, Row{400, 20, 96000}}) {
    SCOPED_TRACE(testing::Message() << row.before << " to " << row.after << " BPM at " << row.rate << " Hz");
    const auto model = tempo_step_project(row.before, row.after);
    const double b1 = row.rate * 60.0 / row.before, b2 = row.rate * 60.0 / row.after;  // frames per beat
    auto beat_frame = [&](int k) { return static_cast<std::size_t>(k < 12 ? k * b1 : 12 * b1 + (k - 12) * b2); };
    std::vector<std::size_t> song_hits, range_hits;
    for (int k = 0; k < 16; ++k) song_hits.push_back(beat_frame(k));
    for (int k = 8; k < 16; ++k) range_hits.push_back(beat_frame(k) - beat_frame(8));

    const auto song = render_left(*model, engine::protocol::SongScope{}, row.rate);
    EXPECT_EQ(song.size(), beat_frame(16));
    EXPECT_EQ(sounding_frames(song), song_hits);
    const auto range = render_left(*model, RangeScope{7680.0, 15360.0}, row.rate);
    EXPECT_EQ(range.size(), beat_frame(16) - beat_frame(8));
    EXPECT_EQ(sounding_frames(range), range_hits);
  }
}

// A folder at the path is refused before the render runs: nothing is
// rendered and nothing is left beside it.
TEST(Render, AFolderAtThePathIsRefusedBeforeRendering) {
  testsupport::TempDir dir;
  for (const char* name : {"out", "out.wav"}) {
    SCOPED_TRACE(name);
    const std::string path = dir.file(name);
    fs::create_directory(path);
    std::ofstream(path + "/inside") << "x";
    Env e;
    auto r = engine::render::run_render(project(), request(path), e.env);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Cannot write " + path + ": Is a directory");
    EXPECT_EQ(e.blocks, 0u);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{name});
    EXPECT_EQ(fs::file_size(path + "/inside"), 1u);
    fs::remove_all(path);
  }
}

// A render never replaces a file the song plays, by whatever name the path
// reaches it: refused, the file left as it was. The song plays it as an
// audio clip's sample or as a sample file an SFZ set names; and what counts
// is what it plays when the file would be replaced, so a file the song takes
// up while the render runs is kept too (refused after the render pass,
// where one in the render's copy is refused before it). Once "loop.wav"
// (96000 frames) became the 3 s mix, and the song then played that; a
// render over the WAV of an SFZ set replaced it with the mix.
TEST(Render, ARenderOverAFileTheSongPlaysIsRefused) {
  testsupport::TempDir dir;
  fs::create_directories(dir.file("song"));
  const std::string loop = core_rig::write_signal(dir.file("song/loop.wav"), 96000, [](std::size_t i) {
    return static_cast<float>(i % 100) / 200.0f;
  });
  std::ofstream(dir.file("song/keys.sfz")) << "<region> sample=loop.wav\n";
  const auto original = dsptest::read_bytes(loop);
  fs::create_hard_link(loop, dir.file("hard.wav"));
  fs::create_symlink(loop, dir.file("soft.wav"));
  const auto song_of = [](const std::string& ref, const std::string& instrument) {
    return json{{"samples", {{"s", {{"path", ref}}}}},
                {"channels", {{"c", {{"generator", {{"type", instrument}, {"sampleId", "s"}}}}}}},
                {"playlist",
                 {{"clips", {{"k", {{"kind", "audio"}, {"channelId", "c"}, {"start", 0}, {"length", 3840}}}}}}}};
  };
  const struct {
    const char* what;
    std::string ref;
    const char* instrument;
  } ways[] = {{"an audio clip's sample", "song/loop.wav", "zelvo.audioclip"},
              {"a sample file of an SFZ set", "song/keys.sfz", "zelvo.multisampler"}};
  for (const auto& way : ways)
    for (const bool meanwhile : {false, true}) {
      SCOPED_TRACE(std::string(way.what) + (meanwhile ? ", taken up while the render runs" : ""));
      const json song = song_of(way.ref, way.instrument);
      for (const std::string& path : {loop, dir.file("song/../song/loop.wav"), dir.file("song/./loop.wav"),
                                      dir.file("hard.wav"), dir.file("soft.wav")}) {
        SCOPED_TRACE(path);
        Env e;
        e.env.base_dir = dir.path();
        if (meanwhile) e.env.song_now = [ref = way.ref] { return std::vector<std::string>{ref}; };
        auto r = engine::render::run_render(project(meanwhile ? json::object() : song), request(path), e.env);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Cannot write " + path + ": the song plays that file");
        if (!meanwhile) {
          EXPECT_EQ(e.blocks, 0u);
        }
        EXPECT_EQ(dsptest::read_bytes(loop), original);
        for (const auto& entry : fs::directory_iterator(dir.file("song")))
          EXPECT_FALSE(entry.path().string().ends_with(".part")) << entry.path();
      }
      // Anywhere else the render goes ahead.
      Env e;
      e.env.base_dir = dir.path();
      auto r = engine::render::run_render(project(song), request(dir.file("song/mix.wav")), e.env);
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(dsptest::read_bytes(loop), original);
    }
}

// A path that names no file is refused before anything is made: the reply
// never names a file other than the one written. Once "mix.wav\0.txt" wrote
// "mix.wav" and answered with the whole text, and "new/" was refused only
// after the render, with the folder "new" left behind.
TEST(Render, APathThatNamesNoFileIsRefusedAndLeavesNothing) {
  testsupport::TempDir dir;
  const struct {
    std::string path;
    bool stems;
    std::string message;
  } rows[] = {
      {dir.file(std::string("mix.wav\0.txt", 12)), false,
       "Cannot write " + dir.file(std::string("mix.wav\0.txt", 12)) + ": a file name cannot contain a NUL character"},
      {dir.file(std::string("new\0/x", 6)), true,
       "Cannot create folder " + dir.file(std::string("new\0/x", 6)) + ": a folder name cannot contain a NUL character"},
      {dir.file("new/"), false, "Cannot write " + dir.file("new/") + ": Is a directory"},
      {dir.file("new/deeper/"), false, "Cannot write " + dir.file("new/deeper/") + ": Is a directory"},
      {dir.file("new/deeper/.."), false, "Cannot write " + dir.file("new/deeper/..") + ": Is a directory"},
      {dir.file("new/."), false, "Cannot write " + dir.file("new/.") + ": Is a directory"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    Env e;
    auto req = request(row.path);
    req.stems = row.stems;
    auto r = engine::render::run_render(project(), req, e.env);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), row.message);
    EXPECT_EQ(e.blocks, 0u);
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
}

// Through the engine: progress events come while a render runs and end at 1
// before its answer, and "cancelRender" stops a long one within a block.
TEST(RenderCommand, ProgressEventsAndCancel) {
  testsupport::TempDir dir;
  testsupport::Proc p(testsupport::bin_path("zelvo-studio-engine"), {"--no-audio"});
  ASSERT_TRUE(p.send({{"id", 1}, {"cmd", "render"}, {"job", {{"path", dir.file("short.wav")}, {"tailSec", 0}}}}));
  std::vector<double> seen;
  std::optional<json> answer;
  while (!answer) {
    auto line = p.read_json(30000ms);
    ASSERT_TRUE(line) << p.stderr_text();
    if (line->value("event", "") == "renderProgress") seen.push_back((*line)["progress"].template get<double>());
    else if (line->contains("id") && (*line)["id"] == 1) answer = *line;
  }
  EXPECT_EQ((*answer)["ok"], true) << answer->dump();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 1.0);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));

  // Two hours at 8 kHz would take a while: cancel it once it has begun. The
  // render slot is free once the first render's answer is read.
  const json long_job = {{"path", dir.file("long.wav")},
                         {"sampleRate", 8000},
                         {"scope", {{"kind", "range"}, {"startTick", 0}, {"endTick", 1e9}}}};
  const int id = 2;
  ASSERT_TRUE(p.send({{"id", id}, {"cmd", "render"}, {"job", long_job}}));
  for (bool started = false; !started;) {
    auto line = p.read_json(30000ms);
    ASSERT_TRUE(line) << p.stderr_text();
    ASSERT_FALSE(line->contains("id")) << line->dump();
    started = line->value("event", "") == "renderProgress";
  }
  ASSERT_TRUE(p.send({{"id", 100}, {"cmd", "cancelRender"}}));
  auto cancelled = p.read_reply(id, 30000ms);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, (json{{"id", id}, {"ok", false}, {"message", "Render cancelled"}}));
  EXPECT_FALSE(fs::exists(dir.file("long.wav")));
}

// Starts a render that would take a long while (two hours at 8 kHz), and
// returns its id once it has begun.
std::optional<int> start_long_render(testsupport::Proc& p, const std::string& path) {
  const json job = {{"path", path}, {"sampleRate", 8000}, {"scope", {{"kind", "range"}, {"startTick", 0}, {"endTick", 1e9}}}};
  if (!p.send({{"id", 1}, {"cmd", "render"}, {"job", job}})) return std::nullopt;
  for (;;) {
    auto line = p.read_json(30000ms);
    if (!line) return std::nullopt;
    if (line->value("event", "") == "renderProgress") return 1;
    if (line->contains("id")) return std::nullopt;  // answered before it began
  }
}

// "shutdown" and the end of input while a render runs: the render is
// answered "Render cancelled" before the process ends, and before the
// shutdown's own reply.
TEST(RenderCommand, TheEndOfTheSessionAnswersARunningRender) {
  for (bool shutdown : {true, false}) {
    SCOPED_TRACE(shutdown ? "shutdown" : "end of input");
    testsupport::TempDir dir;
    testsupport::Proc p(testsupport::bin_path("zelvo-studio-engine"), {"--no-audio"});
    auto id = start_long_render(p, dir.file("long.wav"));
    ASSERT_TRUE(id) << p.stderr_text();
    if (shutdown) ASSERT_TRUE(p.send({{"id", 2}, {"cmd", "shutdown"}}));
    else p.close_stdin();
    std::vector<json> replies;
    while (auto line = p.read_json(30000ms))
      if (line->contains("id")) replies.push_back(*line);
    std::vector<json> want = {{{"id", *id}, {"ok", false}, {"message", "Render cancelled"}}};
    if (shutdown) want.push_back({{"id", 2}, {"ok", true}, {"data", json::object()}});
    EXPECT_EQ(replies, want);
    EXPECT_EQ(p.wait_exit(30000ms), 0);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{});
  }
}

// Through the engine: the example project rendered with "normalize" peaks at
// -0.1 dBFS by sox, and its "lufsIntegrated" is what libebur128 measures on
// the written file.
TEST(RenderCommand, NormalizedExampleProjectPeakAndLoudness) {
  testsupport::TempDir dir;
  testsupport::Proc p(testsupport::bin_path("zelvo-studio-engine"), {"--no-audio"});
  std::ifstream in(fs::path(ZELVO_FIXTURES_DIR).parent_path().parent_path() / "examples" / "demo-project.json");
  const json project = json::parse(in);
  auto loaded = p.request({{"id", 1}, {"cmd", "loadProject"}, {"version", 1}, {"project", project}}, 30000ms);
  ASSERT_TRUE(loaded);
  ASSERT_EQ((*loaded)["ok"], true) << *loaded;
  const std::string out = dir.file("demo.wav");
  auto answer = p.request(
      {{"id", 2}, {"cmd", "render"}, {"job", {{"path", out}, {"format", "wav32f"}, {"normalize", true}, {"tailSec", 1}}}},
      120000ms);
  ASSERT_TRUE(answer) << p.stderr_text();
  ASSERT_EQ((*answer)["ok"], true) << *answer;
  const json& r = (*answer)["data"];
  EXPECT_NEAR(r["peakDb"].get<double>(), -0.1, 1e-3);

  const std::string stats_text = dsptest::sh_out("sox " + dsptest::q(out) + " -n stats 2>&1 | cat");
  std::istringstream stats(stats_text);
  std::string line;
  std::optional<double> sox_peak;
  while (std::getline(stats, line))
    if (line.starts_with("Pk lev dB")) sox_peak = std::stod(line.substr(9));
  ASSERT_TRUE(sox_peak) << stats_text;
  EXPECT_NEAR(*sox_peak, -0.1, 0.01);

  auto audio = dsp::decode::decode_file(out);
  ASSERT_TRUE(audio) << audio.error();
  ASSERT_EQ(audio->channels.size(), 2u);
  ebur128_state* st = ebur128_init(2, static_cast<unsigned long>(audio->sample_rate), EBUR128_MODE_I);
  ASSERT_NE(st, nullptr);
  std::vector<float> inter;
  inter.reserve(audio->frames() * 2);
  for (std::size_t i = 0; i < audio->frames(); ++i) {
    inter.push_back(audio->channels[0][i]);
    inter.push_back(audio->channels[1][i]);
  }
  ebur128_add_frames_float(st, inter.data(), audio->frames());
  double reference = 0;
  ebur128_loudness_global(st, &reference);
  ebur128_destroy(&st);
  ASSERT_TRUE(std::isfinite(reference));
  ASSERT_TRUE(r["lufsIntegrated"].is_number()) << r;
  EXPECT_NEAR(r["lufsIntegrated"].get<double>(), reference, 0.1);
}

// What renders of killed processes left behind goes before the next render
// writes into the folder: only this program's own temporary names, only
// regular files, only of processes that no longer run.
TEST(Render, TemporaryFilesOfDeadProcessesGoBeforeTheNextRender) {
  testsupport::TempDir dir;
  testsupport::TempDir outside;
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);  // `child` now names no process
  const std::string dead = std::to_string(child), live = std::to_string(::getpid());
  auto plant = [&](const std::string& name) { std::ofstream(dir.file(name)) << "stale"; };
  const std::vector<std::string> gone = {".zelvo-stem-" + dead + "-3.f32.part", "mix.Ab3xY9.wav.part",
                                         "02 ins-b.q0Zz12.wav.part"};
  const std::vector<std::string> kept = {".zelvo-stem-" + live + "-3.f32.part", "mix.abc.wav.part",
                                         "Cut take 1.wav.part", "notes.Ab3xY9.txt", "mix.Ab3xY9.wav"};
  for (const auto& name : gone) plant(name);
  for (const auto& name : kept) plant(name);
  // A file that a living writer holds stays.
  plant("held.Q1w2E3.wav.part");
  const int held = ::open(dir.file("held.Q1w2E3.wav.part").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  engine::render::lock_temp(held);
  // Links and folders of those names stay, and what a link points to is
  // untouched.
  std::ofstream(outside.file("target.wav")) << "keep me";
  fs::create_symlink(outside.file("target.wav"), dir.file("link.Zz9Yy8.wav.part"));
  fs::create_symlink(outside.file("target.wav"), dir.file(".zelvo-stem-" + dead + "-4.f32.part"));
  fs::create_directory(dir.file("folder.Aa1Bb2.wav.part"));

  Env e;
  auto req = request(dir.file("mix.wav"));
  req.tailSec = 0.0;
  auto r = engine::render::run_render(project(), req, e.env);
  ::close(held);
  ASSERT_TRUE(r) << r.error();
  for (const auto& name : gone) EXPECT_FALSE(fs::exists(fs::symlink_status(dir.file(name)))) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir.file(name))) << name;
  EXPECT_TRUE(fs::exists(dir.file("held.Q1w2E3.wav.part")));
  EXPECT_TRUE(fs::is_symlink(dir.file("link.Zz9Yy8.wav.part")));
  EXPECT_TRUE(fs::is_symlink(dir.file(".zelvo-stem-" + dead + "-4.f32.part")));
  EXPECT_TRUE(fs::is_directory(dir.file("folder.Aa1Bb2.wav.part")));
  const auto target = dsptest::read_bytes(outside.file("target.wav"));
  EXPECT_EQ(std::string(target.begin(), target.end()), "keep me");
  EXPECT_TRUE(fs::exists(dir.file("mix.wav")));
}

// Every name the folder takes is written: a temporary name beside it that
// would be longer than the folder takes is cut, at a character, before its
// random part, and is still known for a stale one by the next render.
TEST(Render, EveryNameTheFolderTakesIsWritten) {
  const std::string note = "\xf0\x9f\x8e\xb5";  // four bytes
  std::string emoji;
  for (int i = 0; i < 62; ++i) emoji += note;
  for (const std::string& name : {std::string(239, 'n') + ".wav", std::string(241, 'n') + ".wav",
                                  std::string(247, 'n') + ".wav", std::string(251, 'n') + ".wav", emoji + ".wav"}) {
    SCOPED_TRACE(name.size());
    testsupport::TempDir dir;
    // What a killed render left under the cut temporary name.
    fs::path stale;
    auto fd = dsp::files::open_unique(dir.file(name), "wav.part", stale);
    ASSERT_TRUE(fd) << fd.error();
    ::close(*fd);
    const std::string stale_name = stale.filename().string();
    EXPECT_LE(stale_name.size(), 255u);
    EXPECT_TRUE(stale_name.ends_with(".wav.part")) << stale_name;
    EXPECT_TRUE(dsp::json_clean::valid_utf8(stale_name)) << stale_name;
    Env e;
    auto req = request(dir.file(name));
    req.tailSec = 0.0;
    auto r = engine::render::run_render(project(), req, e.env);
    ASSERT_TRUE(r) << r.error();
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{name});
  }
}

// A writer holds its folder's lock shared from creating its temporary file
// until it has locked that file, and a render's clean-up takes the lock
// alone: it never meets a temporary file whose writer has not locked it yet.
// Without the lock a clean-up removed such a file in that moment, and the
// other render was lost at its end ("Cannot move render into place at ...
// No such file or directory"); that gap is held open here.
TEST(Render, ATemporaryFileIsNeverRemovedBeforeItsWriterHasLockedIt) {
  testsupport::TempDir dir;
  std::ofstream(dir.file("stale.Ab3xY9.wav.part")) << "stale";
  {
    // Another process's writer, between creating its file and locking it.
    engine::render::FolderLock writer(dir.path());
    writer.lock_shared();
    std::ofstream(dir.file("other.Q1w2E3.wav.part")) << "being written";
    Env e;
    auto req = request(dir.file("mix.wav"));
    req.tailSec = 0.0;
    auto r = engine::render::run_render(project(), req, e.env);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(fs::exists(dir.file("other.Q1w2E3.wav.part")));
    EXPECT_TRUE(fs::exists(dir.file("stale.Ab3xY9.wav.part")));  // left for a render that finds the folder free
    EXPECT_TRUE(fs::exists(dir.file("mix.wav")));
  }
  ::unlink(dir.file("other.Q1w2E3.wav.part").c_str());

  // While a clean-up holds the folder, a writer creates nothing there.
  std::atomic<bool> written{false};
  std::optional<std::thread> writing;
  {
    engine::render::FolderLock cleanup(dir.path());
    ASSERT_TRUE(cleanup.try_lock());
    writing.emplace([&] {
      const std::vector<float> audio(480, 0.25f);
      auto st = engine::render::write_wav(dir.file("mix.wav"), "wav16", audio, audio, 48000);
      EXPECT_TRUE(st) << st.error();
      written = true;
    });
    std::this_thread::sleep_for(testsupport::scaled(200ms));
    EXPECT_FALSE(written.load()) << "a writer created its file while a clean-up held the folder";
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"mix.wav", "stale.Ab3xY9.wav.part"}));
  }
  writing->join();
  EXPECT_TRUE(written.load());
  EXPECT_EQ(fs::file_size(dir.file("mix.wav")), 44u + 480u * 4u);
}

}  // namespace render_test
