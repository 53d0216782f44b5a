// Clip variants, their jobs and the offline pre-pass; slices and
// multisample sets in the channel pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "dsp/catalog.h"
#include "dsp/device.h"
#include "dsp/instruments/slicer.h"
#include "dsp/wav.h"
#include "engine/compile/compile.h"
#include "engine/compile/compile_rig.h"
#include "engine/compile/compile_support.h"
#include "engine/core/launcher.h"
#include "engine/core/program.h"
#include "engine/core/tempo_map.h"
#include "engine/media/samples.h"
#include "engine/media/warp.h"
#include "engine/model/model_ext.h"
#include "support/proc.h"

namespace compile_variants_test {

namespace fs = std::filesystem;
using engine::compile::Session;
using engine::program::Batch;
using engine::variants::VariantJob;
using nlohmann::json;

using compile_rig::Rig;

std::optional<VariantJob> next_job(engine::channel::Receiver<VariantJob>& rx) {
  if (rx.empty()) return std::nullopt;
  return rx.recv();
}

// Builds, keeping the newest program in `prog`.
void build_into(Rig& r, std::shared_ptr<const engine::program::Program>& prog) {
  auto b = r.build();
  if (b->program) prog = std::move(b->program);
}

// Builds, then makes every copy the build asks for, as the variant worker
// would, and builds again until nothing waits.
void build_all_copies(Rig& r, engine::channel::Receiver<VariantJob>& rx,
                      std::shared_ptr<const engine::program::Program>& prog) {
  build_into(r, prog);
  for (int rounds = 0; rounds < 8 && !r.s->waiting_channels.empty(); ++rounds) {
    while (auto job = next_job(rx)) {
      engine::variants::run_job(r.cache->variants(), *job);
      r.s->variant_done(job->key);
    }
    build_into(r, prog);
  }
}

fs::path write_wav(const fs::path& p, std::size_t frames = 4800) {
  std::vector<std::vector<float>> audio{std::vector<float>(frames)};
  for (std::size_t i = 0; i < frames; ++i) audio[0][i] = static_cast<float>(0.3 * std::sin(0.05 * static_cast<double>(i)));
  EXPECT_TRUE(dsp::wav::write_wav(p, audio, 48000, dsp::wav::WavFormat::Float32));
  return p;
}

// The song's tempo automation "t" through (tick, BPM) points, in order.
json tempo_automation(const std::vector<std::pair<double, double>>& points) {
  json pts = json::object();
  char name = 'a';
  for (const auto& [tick, bpm] : points) {
    pts[std::string(1, name++)] = {{"tick", tick}, {"value", (bpm - 10.0) / 989.0}};  // normalised over 10..999
  }
  return {{"t", {{"target", "transport/bpm"}, {"points", pts}}}};
}

json clip_project(const fs::path& wav, json params, json warp = nullptr) {
  json gen = {{"type", "zelvo.audioclip"}, {"sampleId", "s"}, {"params", std::move(params)}};
  if (!warp.is_null()) gen["warp"] = std::move(warp);
  return {{"transport", {{"bpm", 140}}},
          {"samples", {{"s", {{"path", wav.string()}}}}},
          {"channels", {{"c", {{"generator", gen}}}}}};
}

TEST(CompileVariants, ClipVariantRatios) {
  Rig r;
  auto desc = r.s->descriptor("zelvo.audioclip");
  ASSERT_TRUE(desc);
  engine::model_ext::WarpMap two;
  two.markers = {{"a", 0, 0}, {"b", 1, 4}};
  const std::string warning =
      "Audio clip channel {} follows the tempo but its Source BPM is 0 (unknown); set Source BPM to stretch it";
  struct Case {
    const char* channel;
    engine::model::NumMap params;
    double tempo;
    const engine::model_ext::WarpMap* warp;
    std::optional<std::uint64_t> ratio;  // none: no variant
    bool src_bpm_warning;
  } cases[] = {
      {"plain", {}, 140, nullptr, std::nullopt, false},
      {"synced", {{"tempo_sync", 1}, {"src_bpm", 120}}, 140, nullptr, std::llround(120.0 / 140 * 1e9), false},
      {"bad_tempo", {{"tempo_sync", 1}, {"src_bpm", 120}}, NAN, nullptr, std::llround(120.0 / 140 * 1e9), false},
      {"zero_tempo", {{"tempo_sync", 1}, {"src_bpm", 120}}, 0, nullptr, std::llround(120.0 / 140 * 1e9), false},
      {"no_source_bpm", {{"tempo_sync", 1}, {"stretch", 1.5}}, 120, nullptr, 1'500'000'000u, true},
      {"no_source_bpm_markers", {{"tempo_sync", 1}}, 120, &two, 1'000'000'000u, false},
      {"stretch_above_range", {{"stretch", 9}}, 120, nullptr, 4'000'000'000u, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel);
    auto values = Session::param_values(desc.get(), c.params);
    auto key = r.s->clip_variant(c.channel, "zelvo.audioclip", desc->params, values, c.tempo, "/x/loop.wav", c.warp);
    ASSERT_EQ(key.has_value(), c.ratio.has_value());
    if (key) {
      EXPECT_EQ(key->ratio, *c.ratio);
    }
    std::string text = warning;
    text.replace(text.find("{}"), 2, c.channel);
    EXPECT_EQ(r.said(text), c.src_bpm_warning ? 1u : 0u);
  }
  EXPECT_FALSE(r.s->clip_variant("x", "zelvo.sampler", desc->params, Session::param_values(desc.get(), {{"stretch", 2}}),
                                 120, "/x/loop.wav", nullptr));
}

TEST(CompileVariants, AnOfflineSessionStretchesBeforeTheBuild) {
  testsupport::TempDir dir;
  fs::path wav = write_wav(fs::path(dir.path()) / "loop.wav");
  Rig r;
  r.project = clip_project(wav, {{"stretch", 2}});
  auto b = r.build();
  EXPECT_TRUE(r.said_prefix("Time-stretched 1 clip(s) in "));
  const auto& rec = r.s->instruments.at("c");
  ASSERT_TRUE(rec.variant);
  EXPECT_EQ(rec.variant->ratio, 2'000'000'000u);
  EXPECT_TRUE(rec.sample_path);
  EXPECT_TRUE(r.s->waiting_channels.empty());
  EXPECT_EQ(b->instruments.size(), 1u);
  EXPECT_TRUE(r.build()->instruments.empty());  // nothing changed

  // A cancelled render's pre-pass makes nothing and logs nothing.
  Rig cancelled;
  cancelled.s->job_flag->store(true);
  cancelled.project = clip_project(wav, {{"stretch", 3}});
  cancelled.build();
  EXPECT_FALSE(cancelled.said_prefix("Time-stretched"));
  EXPECT_FALSE(cancelled.s->instruments.at("c").variant);
  EXPECT_EQ(cancelled.s->waiting_channels, std::vector<std::string>{"c"});
}

TEST(CompileVariants, LiveJobsTakeOverAndCancel) {
  testsupport::TempDir dir;
  fs::path wav = write_wav(fs::path(dir.path()) / "loop.wav");
  auto [load_tx, load_rx] = engine::channel::unbounded<std::string>();
  auto [tx, rx] = engine::channel::unbounded<VariantJob>();
  Rig r(load_tx);
  r.s->set_variant_sender(tx);
  ASSERT_TRUE(r.cache->load(wav));
  r.project = clip_project(wav, {{"stretch", 2}});
  auto b = r.build();
  auto first = next_job(rx);
  ASSERT_TRUE(first);
  EXPECT_EQ(r.s->waiting_channels, std::vector<std::string>{"c"});
  EXPECT_FALSE(r.s->instruments.at("c").sample_path);  // built silent
  r.build();
  EXPECT_FALSE(next_job(rx));  // one job per key

  // A new stretch: the old job is no longer wanted.
  r.project = clip_project(wav, {{"stretch", 1.5}});
  r.build();
  EXPECT_TRUE(first->cancel->load());
  auto second = next_job(rx);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->cancel->load());
  ASSERT_TRUE(std::holds_alternative<engine::variants::Done>(engine::variants::run_job(r.cache->variants(), *second)));
  r.s->variant_done(second->key);
  b = r.build();
  ASSERT_EQ(b->instruments.size(), 1u);
  EXPECT_TRUE(r.s->waiting_channels.empty());
  ASSERT_TRUE(r.s->instruments.at("c").variant);
  EXPECT_EQ(*r.s->instruments.at("c").variant, second->key);

  // A pitch change alone keeps the playing variant until the new one is ready.
  r.project = clip_project(wav, {{"stretch", 1.5}, {"pitch", 2}});
  b = r.build();
  EXPECT_TRUE(b->instruments.empty());
  EXPECT_EQ(r.s->waiting_channels, std::vector<std::string>{"c"});
  EXPECT_EQ(*r.s->instruments.at("c").variant, second->key);
  ASSERT_TRUE(next_job(rx));
  // A new stretch changes the timing: silent until its variant arrives.
  r.project = clip_project(wav, {{"stretch", 1.25}, {"pitch", 2}});
  b = r.build();
  EXPECT_EQ(b->instruments.size(), 1u);
  EXPECT_FALSE(r.s->instruments.at("c").variant);
  EXPECT_FALSE(r.s->instruments.at("c").sample_path);

  // No worker listening: the job cannot be scheduled.
  rx = engine::channel::Receiver<VariantJob>();
  r.project = clip_project(wav, {{"stretch", 0.5}});
  r.build();
  EXPECT_EQ(r.said("Could not time-stretch 'loop.wav' ×0.5000: the stretch worker is not running; the clip stays "
                   "silent"),
            1u);
}

// Under tempo automation, live: a tempo edit after a clip's end leaves the
// clip's copy as it was, and a clip whose copy changes plays on from its old
// one until the new one is ready. A 32 s file made at 120 BPM follows a song
// at 100 whose tempo steps at bar 12; clip "early" plays bars 1 to 4, clip
// "across" bars 9 to 16, across the step. The step moves from 95 to 90 BPM.
TEST(CompileVariants, ATempoEditLeavesNoClipWithoutItsAudio) {
  testsupport::TempDir dir;
  fs::path wav = write_wav(fs::path(dir.path()) / "long.wav", 32 * 48000);
  auto [load_tx, load_rx] = engine::channel::unbounded<std::string>();
  auto [tx, rx] = engine::channel::unbounded<VariantJob>();
  Rig r(load_tx);
  r.s->set_variant_sender(tx);
  ASSERT_TRUE(r.cache->load(wav));
  auto project = [&](double after) {
    json p = clip_project(wav, {{"tempo_sync", 1}, {"src_bpm", 120}}, {{"mode", "repitch"}});
    p["transport"]["bpm"] = 100;
    p["automations"] = tempo_automation({{0, 100}, {42240, 100}, {42240, after}});
    p["playlist"] = {
        {"clips",
         {{"early", {{"kind", "audio"}, {"channelId", "c"}, {"start", 0}, {"length", 15360}}},
          {"across", {{"kind", "audio"}, {"channelId", "c"}, {"start", 30720}, {"length", 30720}}},
          {"tempo", {{"kind", "automation"}, {"start", 0}, {"length", 61440}, {"automationId", "t"}}}}}};
    return p;
  };
  // Each clip of the program plays audio in hand: the channel's own, or a
  // copy of its own that is there.
  std::shared_ptr<const engine::program::Program> prog;
  auto silent = [&] {
    std::vector<std::size_t> out;
    const auto& rec = r.s->instruments.at("c");
    for (std::size_t k = 0; k < prog->audio_clips.size(); ++k) {
      const auto& c = prog->audio_clips[k];
      const bool has = c.sample == 0 ? rec.sample_path.has_value()
                                     : c.sample <= rec.clip_samples.size() && rec.clip_samples[c.sample - 1] != nullptr;
      if (!has) out.push_back(k);
    }
    return out;
  };
  auto build = [&] { build_into(r, prog); };
  r.project = project(95);
  build_all_copies(r, rx, prog);
  ASSERT_TRUE(r.s->waiting_channels.empty());
  ASSERT_EQ(prog->audio_clips.size(), 2u);
  EXPECT_TRUE(silent().empty());

  r.project = project(90);
  build();
  EXPECT_EQ(silent(), std::vector<std::size_t>{}) << "clips left without audio while their copies are made";
  EXPECT_EQ(r.s->waiting_channels, std::vector<std::string>{"c"});  // the copy of "across" is made again
  std::size_t jobs = 0;
  while (next_job(rx)) ++jobs;
  EXPECT_EQ(jobs, 1u) << "copies made again";
}

// Live, under a tempo ramp: a playing tempo-followed clip cut in two, the
// second part carrying on in the file, plays on from the copy it has: both
// parts play the uncut clip's copy, at its place, and nothing is made
// again.
TEST(CompileVariants, AClipCutInTwoPlaysOnFromItsCopy) {
  testsupport::TempDir dir;
  fs::path wav = write_wav(fs::path(dir.path()) / "long.wav", 32 * 48000);
  auto [load_tx, load_rx] = engine::channel::unbounded<std::string>();
  auto [tx, rx] = engine::channel::unbounded<VariantJob>();
  Rig r(load_tx);
  r.s->set_variant_sender(tx);
  ASSERT_TRUE(r.cache->load(wav));
  auto project = [&](json clips) {
    json p = clip_project(wav, {{"tempo_sync", 1}, {"src_bpm", 120}}, {{"mode", "repitch"}});
    p["transport"]["bpm"] = 120;
    p["automations"] = tempo_automation({{0, 120}, {30720, 100}});
    clips["tempo"] = {{"kind", "automation"}, {"start", 0}, {"length", 30720}, {"automationId", "t"}};
    p["playlist"] = {{"clips", clips}};
    return p;
  };
  auto audio = [](double start, double length, double offset) {
    return json{{"kind", "audio"}, {"channelId", "c"}, {"start", start}, {"length", length}, {"offset", offset}};
  };
  std::shared_ptr<const engine::program::Program> prog;
  auto build = [&] { build_into(r, prog); };
  r.project = project({{"a", audio(0, 30720, 0)}});
  build_all_copies(r, rx, prog);
  ASSERT_TRUE(r.s->waiting_channels.empty());
  ASSERT_EQ(prog->audio_clips.size(), 1u);
  const auto whole = prog->audio_clips[0];
  ASSERT_NE(whole.sample, 0u);
  const auto copy = r.s->instruments.at("c").clip_samples.at(whole.sample - 1);

  r.project = project({{"a", audio(0, 7680, 0)}, {"b", audio(7680, 23040, 7680)}});
  build();
  EXPECT_TRUE(r.s->waiting_channels.empty()) << "a copy made again";
  EXPECT_FALSE(next_job(rx));
  ASSERT_EQ(prog->audio_clips.size(), 2u);
  const auto& rec = r.s->instruments.at("c");
  // Where each part stands in the copy at a tick, as the core starts it
  // there: its offset at the tempo where it starts, then the song's seconds.
  auto in_copy = [&](const engine::program::AudioClipProg& c, double tick) {
    const double line = c.offset / 960.0 * 60.0 / engine::core::tempo_at(*prog, c.start) +
                        engine::core::seconds_between(*prog, c.start, tick);
    return line - c.sample_from;
  };
  for (const auto& part : prog->audio_clips) {
    SCOPED_TRACE(part.start);
    ASSERT_NE(part.sample, 0u);
    EXPECT_EQ(part.sample, prog->audio_clips[0].sample) << "both parts play one copy";
    EXPECT_EQ(rec.clip_samples.at(part.sample - 1), copy) << "the uncut clip's";
    const double tick = part.start + 1000.0;
    EXPECT_NEAR(in_copy(part, tick), in_copy(whole, tick), 1e-6) << "seconds into the copy";
  }
}

// Live, under a tempo ramp: a playing tempo-followed clip lengthened to 24
// bars plays on from the copy it has while its longer one is made: that
// copy holds 8 s past the clip's old end, a short clip's as a long one's.
TEST(CompileVariants, ALengthenedClipPlaysOnWhileItsCopyIsMade) {
  for (const double bars : {4.0, 1.0}) {
    SCOPED_TRACE(bars);
    testsupport::TempDir dir;
    fs::path wav = write_wav(fs::path(dir.path()) / "long.wav", 60 * 48000);
    auto [load_tx, load_rx] = engine::channel::unbounded<std::string>();
    auto [tx, rx] = engine::channel::unbounded<VariantJob>();
    Rig r(load_tx);
    r.s->set_variant_sender(tx);
    ASSERT_TRUE(r.cache->load(wav));
    auto project = [&](double length) {
      json p = clip_project(wav, {{"tempo_sync", 1}, {"src_bpm", 120}}, {{"mode", "repitch"}});
      p["transport"]["bpm"] = 120;
      p["automations"] = tempo_automation({{0, 120}, {92160, 100}});
      p["playlist"] = {
          {"clips",
           {{"a", {{"kind", "audio"}, {"channelId", "c"}, {"start", 0}, {"length", length}}},
            {"tempo", {{"kind", "automation"}, {"start", 0}, {"length", 92160}, {"automationId", "t"}}}}}};
      return p;
    };
    std::shared_ptr<const engine::program::Program> prog;
    auto build = [&] { build_into(r, prog); };
    const double old_length = bars * 3840.0;
    r.project = project(old_length);
    build_all_copies(r, rx, prog);
    ASSERT_TRUE(r.s->waiting_channels.empty());
    ASSERT_EQ(prog->audio_clips.size(), 1u);
    ASSERT_NE(prog->audio_clips[0].sample, 0u);
    const auto copy = r.s->instruments.at("c").clip_samples.at(prog->audio_clips[0].sample - 1);

    r.project = project(92160);
    build();
    EXPECT_EQ(r.s->waiting_channels, std::vector<std::string>{"c"});
    ASSERT_EQ(prog->audio_clips.size(), 1u);
    const auto& c = prog->audio_clips[0];
    ASSERT_NE(c.sample, 0u);
    EXPECT_EQ(r.s->instruments.at("c").clip_samples.at(c.sample - 1), copy) << "plays on from the copy it had";
    // Seconds of that copy past where the clip used to end.
    const double old_end = engine::core::seconds_between(*prog, 0, old_length) - c.sample_from;
    const double held = static_cast<double>(copy->frames()) / copy->sample_rate;
    EXPECT_GE(held - old_end, 8.0);
  }
}

// Live, under a tempo ramp from 120 to 90 over 16 bars: four channels whose
// 8 s loops follow the tempo in launch clips, and channel "z" whose 40 s
// loop is arranged. z's copy is the first job the workers get, whatever the
// launch clips ask for; after the ramp's end moves, z's new copy is again
// the first job. The launched clips' copies are made for the passes that
// play, the two after each and the one before, not for the whole ramp: what
// they hold does not grow with the ramp's length.
TEST(CompileVariants, ArrangedCopiesAreNotKeptWaitingByLaunchedOnes) {
  testsupport::TempDir dir;
  const fs::path loop = write_wav(fs::path(dir.path()) / "loop.wav", 8 * 48000);
  const fs::path long_loop = write_wav(fs::path(dir.path()) / "long.wav", 40 * 48000);
  auto [load_tx, load_rx] = engine::channel::unbounded<std::string>();
  auto [tx, rx] = engine::channel::unbounded<VariantJob>();
  Rig r(load_tx);
  r.s->set_variant_sender(tx);
  ASSERT_TRUE(r.cache->load(loop));
  ASSERT_TRUE(r.cache->load(long_loop));
  constexpr double kPass = 15360.0;  // four bars: the file at 120 BPM
  auto project = [&](double end_bpm, double bars) {
    const json follows = {{"tempo_sync", 1}, {"src_bpm", 120}};
    json p = {{"transport", {{"bpm", 120}, {"mode", "song"}}},
              {"samples", {{"s", {{"path", loop.string()}}}, {"z", {{"path", long_loop.string()}}}}},
              {"channels", json::object()},
              {"session", {{"quantize", "1bar"}, {"scenes", {{"a", json::object()}}}, {"sceneOrder", {"a"}},
                           {"clips", json::object()}}}};
    p["automations"] = tempo_automation({{0, 120}, {bars * 3840, end_bpm}});
    p["playlist"] = {{"tracks", json::object()},
                     {"clips",
                      {{"z", {{"kind", "audio"}, {"channelId", "z"}, {"trackId", "tz"}, {"start", 0}, {"length", 76800}}},
                       {"tempo", {{"kind", "automation"}, {"start", 0}, {"length", bars * 3840}, {"automationId", "t"}}}}}};
    p["channels"]["z"] = {{"generator", {{"type", "zelvo.audioclip"}, {"sampleId", "z"}, {"params", follows}}}};
    p["playlist"]["tracks"]["tz"] = json::object();
    for (int k = 1; k <= 4; ++k) {
      const std::string id = "l" + std::to_string(k);
      p["channels"][id] = {{"generator", {{"type", "zelvo.audioclip"}, {"sampleId", "s"}, {"params", follows}}}};
      p["playlist"]["tracks"][id] = json::object();
      p["session"]["clips"][id] = {{"kind", "audio"}, {"channelId", id}, {"trackId", id}, {"sceneId", "a"},
                                   {"length", kPass}, {"loop", true}};
    }
    return p;
  };
  // The jobs in the order the workers take them: how many come before z's.
  // Every launched clip's job is kept, to tell the seconds of audio its
  // copies hold while the session still wants them (the four channels play
  // one file, so share them).
  struct Queued {
    std::size_t ahead_of_z = 0;
    bool z = false;
  };
  std::vector<VariantJob> launched_jobs;
  auto queued = [&] {
    Queued q;
    while (auto job = next_job(rx)) {
      if (job->cancel->load()) continue;
      if (job->key.source.filename() == "long.wav") q.z = true;
      else if (!q.z) ++q.ahead_of_z;
      if (job->key.source.filename() == "loop.wav") launched_jobs.push_back(std::move(*job));
    }
    return q;
  };
  auto held_sec = [&] {
    double sec = 0.0;
    for (const auto& job : launched_jobs) {
      if (job.cancel->load()) continue;
      // A copy's length: the markers' last beat at the key's tempo, or the
      // file at its ratio.
      const auto& w = job.key.warp;
      sec += w && !w->markers.empty() ? static_cast<double>(w->markers.back().second) / 1e9 * 60.0 / (w->tempo / 1e6)
                                      : 8.0 * static_cast<double>(job.key.ratio) / 1e9;
    }
    return sec;
  };
  // The four lanes play passes from `pass` on, as the core shows them.
  auto shared = std::make_unique<engine::launcher::LaunchShared>();
  auto play_from = [&](double pass) {
    for (const auto& [clip_slot, clip_id] : r.s->names.launch.clips)
      for (const auto& [track_slot, track_id] : r.s->names.launch.tracks)
        if (track_id == clip_id) {
          shared->playing[track_slot].store(clip_slot);
          shared->pass_start[track_slot].store(pass);
        }
    return r.s->see_launch_passes(*shared);
  };
  // The copy for the tempo the ramp ends on, and four passes, each at the
  // slowest tempo with a half second either side.
  const double bound = 8.0 * 120.0 / 90.0 + 4.0 * (8.0 * 120.0 / 90.0 + 1.0);

  r.project = project(90, 16);
  r.build();
  const Queued first = queued();
  EXPECT_TRUE(first.z);
  EXPECT_EQ(first.ahead_of_z, 0u) << "copies queued ahead of the arranged clip's";
  EXPECT_LE(held_sec(), bound) << "seconds of audio in the copies of launch clips none of which plays";

  ASSERT_TRUE(play_from(0.0));
  std::shared_ptr<const engine::program::Program> prog;
  build_into(r, prog);
  queued();
  EXPECT_GT(held_sec(), 0.0);
  EXPECT_LE(held_sec(), bound) << "seconds of audio in the launched clips' copies, playing their first pass";
  ASSERT_TRUE(play_from(2 * kPass));
  build_into(r, prog);
  queued();
  EXPECT_LE(held_sec(), bound) << "seconds of audio in the launched clips' copies, two passes on";

  // A ramp four times as long: the same.
  r.project = project(90, 64);
  r.build();
  queued();
  EXPECT_LE(held_sec(), bound) << "seconds of audio in the launched clips' copies under a 64-bar ramp";
  // Made, the copies are the passes' from the one that plays on.
  for (auto& job : launched_jobs) {
    if (job.cancel->load()) continue;
    engine::variants::run_job(r.cache->variants(), job);
    r.s->variant_done(job.key);
  }
  build_all_copies(r, rx, prog);
  const auto& copies = prog->channel(*r.s->channel_slots.get("l1"))->launch_copies;
  ASSERT_EQ(copies.size(), 4u);
  for (std::size_t k = 0; k < copies.size(); ++k) EXPECT_EQ(copies[k].start, (1.0 + static_cast<double>(k)) * kPass);

  r.project = project(92, 16);
  r.build();
  const Queued again = queued();
  EXPECT_TRUE(again.z);
  EXPECT_EQ(again.ahead_of_z, 0u) << "copies queued ahead of the arranged clip's after the ramp moved";

  // Stopped with nothing launched: the first passes made ahead of a launch
  // wait behind the arranged clip's copy too.
  for (std::size_t lane = 0; lane < engine::launcher::LaunchShared::kLanes; ++lane) {
    shared->playing[lane].store(engine::launcher::kNoClip);
    shared->pass_start[lane].store(std::numeric_limits<double>::quiet_NaN());
  }
  ASSERT_TRUE(r.s->see_launch_passes(*shared, 0.0));
  launched_jobs.clear();  // those made above are no longer queued
  r.project = project(94, 16);
  r.build();
  const Queued stopped = queued();
  EXPECT_TRUE(stopped.z);
  EXPECT_EQ(stopped.ahead_of_z, 0u) << "copies queued ahead of the arranged clip's while stopped";
  EXPECT_LE(held_sec(), bound) << "seconds of audio in the launch clips' copies made ahead while stopped";
}

// Launch clips loaded but not launched, with no quantum (copies along the
// ramp at load), whose file is in before the arranged clip's: their copies
// wait until the arranged clip's file is in, and go behind its copy.
TEST(CompileVariants, LaunchedCopiesWaitForFilesStillLoading) {
  testsupport::TempDir dir;
  const fs::path loop = write_wav(fs::path(dir.path()) / "loop.wav", 8 * 48000);
  const fs::path long_loop = write_wav(fs::path(dir.path()) / "long.wav", 40 * 48000);
  auto [load_tx, load_rx] = engine::channel::unbounded<std::string>();
  auto [tx, rx] = engine::channel::unbounded<VariantJob>();
  Rig r(load_tx);
  r.s->set_variant_sender(tx);
  ASSERT_TRUE(r.cache->load(loop));
  const json follows = {{"tempo_sync", 1}, {"src_bpm", 120}};
  r.project = {{"transport", {{"bpm", 120}, {"mode", "song"}}},
               {"samples", {{"s", {{"path", loop.string()}}}, {"z", {{"path", long_loop.string()}}}}},
               {"channels", {{"z", {{"generator", {{"type", "zelvo.audioclip"}, {"sampleId", "z"}, {"params", follows}}}}}}},
               {"automations", tempo_automation({{0, 120}, {3840, 120}, {9 * 3840, 90}})},
               {"playlist",
                {{"tracks", {{"tz", json::object()}}},
                 {"clips",
                  {{"z", {{"kind", "audio"}, {"channelId", "z"}, {"trackId", "tz"}, {"start", 0}, {"length", 16 * 3840}}},
                   {"tempo", {{"kind", "automation"}, {"start", 0}, {"length", 9 * 3840}, {"automationId", "t"}}}}}}},
               {"session", {{"quantize", "none"}, {"scenes", {{"a", json::object()}}}, {"sceneOrder", {"a"}},
                            {"clips", json::object()}}}};
  for (int k = 1; k <= 3; ++k) {
    const std::string id = "l" + std::to_string(k);
    r.project["channels"][id] = {{"generator", {{"type", "zelvo.audioclip"}, {"sampleId", "s"}, {"params", follows}}}};
    r.project["playlist"]["tracks"][id] = json::object();
    r.project["session"]["clips"][id] = {{"kind", "audio"}, {"channelId", id}, {"trackId", id}, {"sceneId", "a"},
                                         {"length", 15360}, {"loop", true}};
  }
  auto live_jobs = [&] {
    std::vector<VariantJob> out;
    while (auto job = next_job(rx))
      if (!job->cancel->load()) out.push_back(std::move(*job));
    return out;
  };
  r.build();
  EXPECT_EQ(live_jobs().size(), 0u) << "launched clips' copies asked for while the arranged clip's file loads";
  std::size_t asked = 0;
  while (!load_rx.empty()) {
    const std::string path = *load_rx.recv();
    ++asked;
    r.cache->preload(path);
    r.s->sample_loaded(path);
  }
  EXPECT_EQ(asked, 1u);
  r.build();
  const auto jobs = live_jobs();
  ASSERT_GT(jobs.size(), 1u);
  EXPECT_EQ(jobs.front().key.source.filename(), "long.wav") << "the arranged clip's copy first";
}

// Under a tempo ramp, a tempo-followed launch clip that plays with a follow
// action due at bar 2: the clips its track may follow on with get the copy
// for their first pass there before it comes, as a queued launch does.
TEST(CompileVariants, AFollowActionsClipsGetTheirFirstPassCopyBeforeItComes) {
  testsupport::TempDir dir;
  const fs::path loop = write_wav(fs::path(dir.path()) / "loop.wav", 2 * 48000);
  auto [tx, rx] = engine::channel::unbounded<VariantJob>();
  Rig r;
  r.s->set_variant_sender(tx);
  ASSERT_TRUE(r.cache->load(loop));
  const json follows = {{"tempo_sync", 1}, {"src_bpm", 120}};
  r.project = {{"transport", {{"bpm", 120}, {"mode", "song"}}},
               {"samples", {{"s", {{"path", loop.string()}}}}},
               {"channels",
                {{"a", {{"generator", {{"type", "zelvo.audioclip"}, {"sampleId", "s"}, {"params", follows}}}}},
                 {"b", {{"generator", {{"type", "zelvo.audioclip"}, {"sampleId", "s"}, {"params", follows}}}}}}},
               {"automations", tempo_automation({{0, 120}, {16 * 3840, 90}})},
               {"playlist",
                {{"tracks", {{"t", json::object()}}},
                 {"clips",
                  {{"tempo", {{"kind", "automation"}, {"start", 0}, {"length", 16 * 3840}, {"automationId", "t"}}}}}}},
               {"session",
                {{"quantize", "1bar"},
                 {"scenes", {{"s1", json::object()}, {"s2", json::object()}}},
                 {"sceneOrder", {"s1", "s2"}},
                 {"clips",
                  {{"la", {{"kind", "audio"}, {"channelId", "a"}, {"trackId", "t"}, {"sceneId", "s1"}, {"length", 3840},
                           {"loop", true},
                           {"follow", {{"action", "next"}, {"chance", 1}, {"otherAction", "none"}, {"afterBars", 1}}}}},
                   {"lb", {{"kind", "audio"}, {"channelId", "b"}, {"trackId", "t"}, {"sceneId", "s2"},
                           {"length", 3840}, {"loop", true}}}}}}}};
  std::shared_ptr<const engine::program::Program> prog;
  build_into(r, prog);
  // "la" plays its pass from bar 1, its follow action due at bar 2.
  auto shared = std::make_unique<engine::launcher::LaunchShared>();
  for (const auto& [clip_slot, clip_id] : r.s->names.launch.clips)
    if (clip_id == "la")
      for (const auto& [track_slot, track_id] : r.s->names.launch.tracks) {
        shared->playing[track_slot].store(clip_slot);
        shared->pass_start[track_slot].store(3840.0);
        shared->follow_at[track_slot].store(2 * 3840.0);
      }
  ASSERT_TRUE(r.s->see_launch_passes(*shared));
  build_all_copies(r, rx, prog);
  const auto& copies = prog->channel(*r.s->channel_slots.get("b"))->launch_copies;
  EXPECT_TRUE(std::any_of(copies.begin(), copies.end(), [](const auto& c) { return c.start == 2 * 3840.0; }))
      << "no copy for the first pass of the clip the track follows on with";
}

// Under a tempo ramp with the transport stopped and nothing launched: each
// tempo-followed launch clip gets the copy for its first pass where a launch
// from the playhead would land (the next bar, or the playhead with no
// quantum), that pass alone, and lets it go once the transport plays.
TEST(CompileVariants, StoppedLaunchClipsGetTheirFirstPassCopyAhead) {
  testsupport::TempDir dir;
  const fs::path loop = write_wav(fs::path(dir.path()) / "loop.wav", 6 * 48000);
  auto [tx, rx] = engine::channel::unbounded<VariantJob>();
  Rig r;
  r.s->set_variant_sender(tx);
  ASSERT_TRUE(r.cache->load(loop));
  const json follows = {{"tempo_sync", 1}, {"src_bpm", 120}};
  constexpr double kBar = 3840.0, kPlayhead = 2 * kBar + 100.0;
  struct Case {
    const char* id;
    double length;
    const char* quantize;  // "": the session's bar
    double lands;
  };
  const std::vector<Case> cases{{"a", kBar, "", 3 * kBar},
                                {"b", 2 * kBar, "", 3 * kBar},
                                {"c", 3 * kBar, "2bars", 4 * kBar},
                                {"d", kBar, "none", kPlayhead}};
  r.project = {{"transport", {{"bpm", 120}, {"mode", "song"}}},
               {"samples", {{"s", {{"path", loop.string()}}}}},
               {"channels", json::object()},
               {"automations", tempo_automation({{0, 120}, {16 * kBar, 90}})},
               {"playlist",
                {{"tracks", {{"t", json::object()}}},
                 {"clips",
                  {{"tempo", {{"kind", "automation"}, {"start", 0}, {"length", 16 * kBar}, {"automationId", "t"}}}}}}},
               {"session", {{"quantize", "1bar"}, {"scenes", json::object()}, {"sceneOrder", json::array()},
                            {"clips", json::object()}}}};
  for (const Case& c : cases) {
    const std::string scene = std::string("s") + c.id;
    r.project["channels"][c.id] = {{"generator", {{"type", "zelvo.audioclip"}, {"sampleId", "s"}, {"params", follows}}}};
    r.project["session"]["scenes"][scene] = json::object();
    r.project["session"]["sceneOrder"].push_back(scene);
    json clip = {{"kind", "audio"}, {"channelId", c.id}, {"trackId", "t"}, {"sceneId", scene},
                 {"length", c.length}, {"loop", true}};
    if (*c.quantize) clip["quantize"] = c.quantize;
    r.project["session"]["clips"][std::string("l") + c.id] = clip;
  }
  // The jobs for copies along the ramp (warp markers), as the workers take
  // them: the tempos' plain copies are no passes.
  std::vector<VariantJob> passes;
  auto take_passes = [&] {
    std::size_t n = 0;
    while (auto job = next_job(rx)) {
      if (job->cancel->load() || !job->key.warp || job->key.warp->markers.empty()) continue;
      ++n;
      passes.push_back(std::move(*job));
    }
    return n;
  };
  std::shared_ptr<const engine::program::Program> prog;
  build_into(r, prog);
  EXPECT_EQ(take_passes(), 0u) << "copies along the ramp with nothing launched and no playhead seen";

  auto shared = std::make_unique<engine::launcher::LaunchShared>();
  ASSERT_TRUE(r.s->see_launch_passes(*shared, kPlayhead));
  EXPECT_FALSE(r.s->see_launch_passes(*shared, kPlayhead));
  build_into(r, prog);
  EXPECT_EQ(take_passes(), cases.size()) << "copies along the ramp, stopped: one first pass per launch clip";
  for (auto& job : passes) {
    engine::variants::run_job(r.cache->variants(), job);
    r.s->variant_done(job.key);
  }
  build_all_copies(r, rx, prog);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const auto& copies = prog->channel(*r.s->channel_slots.get(c.id))->launch_copies;
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_DOUBLE_EQ(copies[0].start, c.lands);
    EXPECT_DOUBLE_EQ(copies[0].length, c.length);
  }

  // Playing, nothing launched: the copies made ahead are let go.
  ASSERT_TRUE(r.s->see_launch_passes(*shared, std::nullopt));
  build_into(r, prog);
  for (const Case& c : cases) EXPECT_TRUE(prog->channel(*r.s->channel_slots.get(c.id))->launch_copies.empty()) << c.id;

  // Stopped with 40 scenes of an 8-bar clip on one channel: first passes
  // past its room are left to be made once launched, with no warning.
  for (int k = 0; k < 40; ++k) {
    const std::string scene = "x" + std::to_string(k);
    r.project["session"]["scenes"][scene] = json::object();
    r.project["session"]["sceneOrder"].push_back(scene);
    r.project["session"]["clips"]["m" + std::to_string(k)] = {{"kind", "audio"}, {"channelId", "a"}, {"trackId", "t"},
                                                               {"sceneId", scene}, {"length", 8 * kBar}, {"loop", true}};
  }
  build_into(r, prog);
  ASSERT_TRUE(r.s->see_launch_passes(*shared, kPlayhead));
  build_into(r, prog);
  EXPECT_FALSE(r.said_prefix("Audio clip channel a: its launched clips need more than"));
}

// Scene tempos for a tempo-followed launched clip: every scene's gets its
// copy up to 64 tempos; past them a warning names the scenes left at the
// project tempo.
TEST(CompileVariants, SceneTemposPastTheirCapAreNamed) {
  testsupport::TempDir dir;
  const fs::path wav = write_wav(fs::path(dir.path()) / "loop.wav", 4 * 48000);
  auto [load_tx, load_rx] = engine::channel::unbounded<std::string>();
  auto [tx, rx] = engine::channel::unbounded<VariantJob>();
  Rig r(load_tx);
  r.s->set_variant_sender(tx);
  ASSERT_TRUE(r.cache->load(wav));
  json p = clip_project(wav, {{"tempo_sync", 1}, {"src_bpm", 120}});
  p["transport"]["bpm"] = 140;
  p["playlist"] = {{"tracks", {{"t", json::object()}}}, {"clips", json::object()}};
  p["session"] = {{"scenes", json::object()}, {"sceneOrder", json::array()}, {"clips", json::object()}};
  for (int k = 10; k < 76; ++k) {
    const std::string id = "s" + std::to_string(k);
    p["session"]["scenes"][id] = {{"tempo", 50 + k}};
    p["session"]["sceneOrder"].push_back(id);
  }
  p["session"]["clips"]["l"] = {{"kind", "audio"}, {"channelId", "c"}, {"trackId", "t"}, {"sceneId", "s10"},
                                {"length", 7680}, {"loop", true}};
  r.project = p;
  r.build();
  std::size_t jobs = 0;
  while (next_job(rx)) ++jobs;
  // At 120 the file plays as it is: 63 copies, and the channel's own at 140.
  EXPECT_EQ(jobs, 63u + 1u) << "a copy per scene tempo, and the channel's own";
  EXPECT_EQ(r.said("Audio clip channel c: its launched clips follow 64 tempos at most; at the tempo of scene s74, "
                   "s75 they play at the project tempo"),
            1u);
}

// A launched clip's copy for its scene's tempo: none while it is first
// made (the clip sounds nothing until it is, never at another tempo); made
// again for a new pitch, the old one plays on meanwhile, then the new one.
TEST(CompileVariants, ASceneTemposCopyMadeAgainPlaysOnFromTheOldOne) {
  testsupport::TempDir dir;
  const fs::path wav = write_wav(fs::path(dir.path()) / "loop.wav", 4 * 48000);
  auto [load_tx, load_rx] = engine::channel::unbounded<std::string>();
  auto [tx, rx] = engine::channel::unbounded<VariantJob>();
  Rig r(load_tx);
  r.s->set_variant_sender(tx);
  ASSERT_TRUE(r.cache->load(wav));
  auto project = [&](double pitch) {
    json p = clip_project(wav, {{"tempo_sync", 1}, {"src_bpm", 120}, {"pitch", pitch}});
    p["transport"]["bpm"] = 120;
    p["playlist"] = {{"tracks", {{"t", json::object()}}}, {"clips", json::object()}};
    p["session"] = {{"scenes", {{"s", {{"tempo", 90}}}}},
                    {"sceneOrder", {"s"}},
                    {"clips",
                     {{"l", {{"kind", "audio"}, {"channelId", "c"}, {"trackId", "t"}, {"sceneId", "s"},
                             {"length", 7680}, {"loop", true}}}}}};
    return p;
  };
  std::shared_ptr<const engine::program::Program> prog;
  // The copy the channel's launched clips play at 90 BPM: none (not made
  // yet), or the audio.
  auto at_90 = [&]() -> std::optional<const dsp::SampleData*> {
    const auto slot = r.s->channel_slots.get("c");
    const engine::program::ChannelProg* ch = slot ? prog->channel(*slot) : nullptr;
    if (!ch) return std::nullopt;
    for (const auto& [bpm, copy] : ch->tempo_samples) {
      if (bpm != 90.0) continue;
      if (copy == engine::program::kCopyMaking) return nullptr;
      const auto& samples = r.s->instruments.at("c").clip_samples;
      return copy >= 1 && copy <= samples.size() ? samples[copy - 1].get() : nullptr;
    }
    return std::nullopt;
  };
  r.project = project(0);
  build_into(r, prog);
  ASSERT_EQ(at_90(), std::optional<const dsp::SampleData*>(nullptr)) << "no copy while it is first made";
  build_all_copies(r, rx, prog);
  const auto made = at_90();
  ASSERT_TRUE(made && *made);

  r.project = project(2);
  build_into(r, prog);
  EXPECT_EQ(r.s->waiting_channels, std::vector<std::string>{"c"});
  EXPECT_EQ(at_90(), made) << "the old copy plays on while the new one is made";
  build_all_copies(r, rx, prog);
  const auto remade = at_90();
  ASSERT_TRUE(remade && *remade);
  EXPECT_NE(*remade, *made);
}

// A tempo set anew (no automation): a tempo-followed clip plays on from its
// copy at the old tempo while the copy at the new one is made, then plays
// that.
TEST(CompileVariants, ANewTempoPlaysOnFromTheOldCopy) {
  testsupport::TempDir dir;
  fs::path wav = write_wav(fs::path(dir.path()) / "loop.wav", 4 * 48000);
  auto [load_tx, load_rx] = engine::channel::unbounded<std::string>();
  auto [tx, rx] = engine::channel::unbounded<VariantJob>();
  Rig r(load_tx);
  r.s->set_variant_sender(tx);
  ASSERT_TRUE(r.cache->load(wav));
  auto project = [&](double bpm) {
    json p = clip_project(wav, {{"tempo_sync", 1}, {"src_bpm", 120}});
    p["transport"]["bpm"] = bpm;
    p["playlist"] = {{"clips", {{"a", {{"kind", "audio"}, {"channelId", "c"}, {"start", 0}, {"length", 7680}}}}}};
    return p;
  };
  r.project = project(100);
  r.build();
  auto first = next_job(rx);
  ASSERT_TRUE(first);
  engine::variants::run_job(r.cache->variants(), *first);
  r.s->variant_done(first->key);
  r.build();
  ASSERT_TRUE(r.s->waiting_channels.empty());
  ASSERT_TRUE(r.s->instruments.at("c").variant);
  EXPECT_EQ(*r.s->instruments.at("c").variant, first->key);

  r.project = project(90);
  EXPECT_TRUE(r.build()->instruments.empty()) << "the playing instrument replaced";
  EXPECT_EQ(r.s->waiting_channels, std::vector<std::string>{"c"});
  EXPECT_TRUE(r.s->instruments.at("c").sample_path) << "silent while the new copy is made";
  ASSERT_TRUE(r.s->instruments.at("c").variant);
  EXPECT_EQ(*r.s->instruments.at("c").variant, first->key);
  auto second = next_job(rx);
  ASSERT_TRUE(second);
  engine::variants::run_job(r.cache->variants(), *second);
  r.s->variant_done(second->key);
  r.build();
  EXPECT_TRUE(r.s->waiting_channels.empty());
  ASSERT_TRUE(r.s->instruments.at("c").variant);
  EXPECT_EQ(*r.s->instruments.at("c").variant, second->key);
}

TEST(CompileVariants, SlicesAreCheckedSortedAndCapped) {
  testsupport::TempDir dir;
  fs::path wav = write_wav(fs::path(dir.path()) / "break.wav");
  Rig r;
  auto project = [&](json slices) {
    return json{{"samples", {{"s", {{"path", wav.string()}}}}},
                {"channels", {{"k", {{"generator", {{"type", "zelvo.slicer"}, {"sampleId", "s"}, {"slices", slices}}}}}}}};
  };
  r.project = project({{{"id", "a"}, {"sec", 0.5}, {"gain", 9}},
                       {{"id", "b"}, {"sec", 0}},
                       {{"id", "c"}, {"sec", 0.5 + 1e-10}},
                       {{"id", "d"}, {"sec", -1}}});
  r.build();
  auto slices = r.s->instruments.at("k").slices;
  ASSERT_TRUE(slices);
  ASSERT_EQ(slices->slices.size(), 2u);
  EXPECT_EQ(slices->slices[0].start, 0.0);
  EXPECT_EQ(slices->slices[1].start, 0.5);
  EXPECT_EQ(slices->slices[1].gain, 4.0f);
  EXPECT_TRUE(r.build()->instruments.empty());  // equal slices keep the instrument

  json many = json::array();
  for (int i = 0; i < 200; ++i) many.push_back({{"id", std::to_string(i)}, {"sec", i * 0.01}});
  r.project = project(many);
  EXPECT_EQ(r.build()->instruments.size(), 1u);
  EXPECT_EQ(r.s->instruments.at("k").slices->slices.size(), 128u);
}

TEST(CompileVariants, MultisampleSetsAndTheMissingPackHint) {
  testsupport::TempDir dir;
  const fs::path root(dir.path());
  write_wav(root / "a.wav");
  std::ofstream(root / "piano.sfz") << "<region> sample=a.wav lokey=0 hikey=127\n";
  fs::create_directories(root / "packs");
  Rig r;
  r.s->set_packs_dir(root / "packs");
  r.project = {{"samples", {{"set", {{"path", (root / "piano.sfz").string()}}},
                            {"gone", {{"path", (root / "packs/gone/x.sfz").string()}}}}},
               {"channels",
                {{"m", {{"generator", {{"type", "zelvo.multisampler"}, {"sampleId", "set"}}}}},
                 {"p", {{"generator", {{"type", "zelvo.multisampler"}, {"sampleId", "gone"}}}}}}}};
  auto b = r.build();
  EXPECT_EQ(b->instruments.size(), 2u);
  EXPECT_TRUE(r.s->instruments.at("m").sample_path);
  EXPECT_FALSE(r.s->instruments.at("p").sample_path);
  EXPECT_EQ(r.said("Sound pack gone isn't installed: download it in Home > Sounds > Sound packs"), 1u);
  EXPECT_TRUE(r.build()->instruments.empty());
}

// The live engine: the clip waits for its variant, the stretch threads make
// it through the cache, and the clip plays it.
TEST(CompileVariants, TheEngineStretchesAClipInTheBackground) {
  using namespace std::chrono_literals;
  testsupport::TempDir dir;
  fs::path wav = write_wav(fs::path(dir.path()) / "loop.wav", 48000);
  testsupport::Proc p(testsupport::bin_path("zelvo-studio-engine"), {"--no-audio"});
  auto reply = p.request({{"id", 1}, {"cmd", "loadProject"}, {"version", 1}, {"project", clip_project(wav, {{"stretch", 2}})}},
                         20000ms);
  ASSERT_TRUE(reply && (*reply)["ok"] == true) << (reply ? reply->dump() : "no reply");
  auto waiting = p.read_event("stretch", 20000ms);
  ASSERT_TRUE(waiting);
  EXPECT_EQ((*waiting)["channels"], json::array({"c"}));
  auto done = p.read_event("stretch", 60000ms);
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["pending"], 0);
}

}  // namespace compile_variants_test
