// A launched clip plays as the same clip arranged there: the live core with
// the launcher, built by a compiler session from a project, against the same
// project with the clip arranged where it launched, through loop points,
// jumps, edits and tempo curves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/core/live_edits.h"
#include "support/proc.h"

namespace core_launcher_arranged_test {

using engine::core::Cmd;
using nlohmann::json;
using live_edits::Live;

constexpr std::size_t kSecond = 48000;
constexpr double kBar = 3840.0;

float tempo_value(double bpm) { return static_cast<float>((bpm - 10.0) / 989.0); }

// A file of a DC of `level`, 20 s long.
std::string dc_file(const testsupport::TempDir& dir, const std::string& name, float level) {
  core_rig::Rendered dc;
  dc.left.assign(20 * kSecond, level);
  dc.right = dc.left;
  core_rig::write_wav(dir.file(name), dc, 48000);
  return dir.file(name);
}

// 120 BPM, song mode. Channel "c" plays the DC as audio clips, "k" on a
// sampler that holds its note; pattern "p" holds one note of `note_bars`
// bars. Track "t" is the clip's; an empty pattern clip at bar 32 on track
// "u" gives both songs the same length. The session holds scene "s".
json project(const std::string& dc, const std::string& quiet, double note_bars) {
  return {{"transport", {{"bpm", 120}, {"mode", "song"}}},
          {"samples", {{"s", {{"path", dc}}}, {"q", {{"path", quiet}}}}},
          {"channels",
           {{"c", {{"generator", {{"type", "zelvo.audioclip"}, {"sampleId", "s"}}}, {"volume", 1}, {"insertId", "m"}}},
            {"k",
             {{"generator", {{"type", "zelvo.sampler"}, {"sampleId", "s"}, {"params", {{"oneShot", 0}}}}},
              {"volume", 1},
              {"insertId", "m"}}}}},
          {"mixer", {{"masterId", "m"}, {"inserts", {{"m", {{"name", "Master"}}}}}}},
          {"patterns",
           {{"p", {{"notes", {{"k", {{"n", {{"tick", 0}, {"dur", note_bars * kBar}, {"key", 60}, {"vel", 1}}}}}}}}},
            {"e", {{"notes", json::object()}}}}},
          {"playlist",
           {{"tracks", {{"t", json::object()}, {"u", json::object()}}},
            {"clips", {{"end", {{"kind", "pattern"}, {"trackId", "u"}, {"start", 32 * kBar}, {"length", kBar},
                                {"patternId", "e"}}}}}}},
          {"session", {{"quantize", "1bar"}, {"scenes", {{"s", json::object()}}}, {"clips", json::object()},
                       {"sceneOrder", {"s"}}}}};
}

// The clip, as a launch clip or as an arranged one at `start`.
json clip_body(bool audio, double length) {
  json c = {{"length", length}};
  if (audio) {
    c["kind"] = "audio";
    c["channelId"] = "c";
  } else {
    c["kind"] = "pattern";
    c["patternId"] = "p";
  }
  return c;
}

void launch_clip(json& p, bool audio, double length) {
  json c = clip_body(audio, length);
  c["trackId"] = "t";
  c["sceneId"] = "s";
  c["loop"] = true;
  p["session"]["clips"]["l"] = c;
}

// The looping clip arranged from bar 1 as repeats of its length up to bar 24.
void arrange_clip(json& p, bool audio, double length) {
  for (auto it = p["playlist"]["clips"].begin(); it != p["playlist"]["clips"].end();)
    it = it.key().starts_with("a") ? p["playlist"]["clips"].erase(it) : std::next(it);
  for (int k = 0; kBar + k * length < 24 * kBar; ++k) {
    json c = clip_body(audio, length);
    c["trackId"] = "t";
    c["start"] = kBar + k * length;
    p["playlist"]["clips"]["a" + std::to_string(k)] = c;
  }
}

// Something done to both songs at a frame, or to one of them only.
struct Step {
  std::size_t frame;
  std::function<void(json&)> edit{};      // a project edit, rebuilt
  std::optional<Cmd::Kind> command{};      // a transport command
  std::optional<double> locate{};         // a locate (the launched song only: its clip plays on)
  std::function<void(json&, bool audio)> reshape{};  // the clip's length changes, on both sides
};

struct Row {
  const char* what;
  bool audio;
  double length;  // of the clip, ticks
  double note_bars;
  std::vector<Step> steps;
  std::function<void(json&)> setup{};
};

core_rig::Rendered run(const Row& row, bool launched, const std::string& dc, const std::string& quiet,
                       std::size_t frames) {
  Live live;
  live.project = project(dc, quiet, row.note_bars);
  if (row.setup) row.setup(live.project);
  if (launched) launch_clip(live.project, row.audio, row.length);
  else arrange_clip(live.project, row.audio, row.length);
  live.build(true);
  live.play(512);  // installs the program
  core_rig::Rendered out;
  auto play_to = [&](std::size_t f) {
    if (f <= out.left.size()) return;
    const auto r = live.play(f - out.left.size());
    out.left.insert(out.left.end(), r.left.begin(), r.left.end());
    out.right.insert(out.right.end(), r.right.begin(), r.right.end());
  };
  live.rig.core->play();
  play_to(kSecond / 2);
  if (launched) {
    std::optional<std::uint32_t> slot;
    for (const auto& [s, id] : live.session.names.launch.clips)
      if (id == "l") slot = s;
    EXPECT_TRUE(slot);
    if (!slot) return out;
    EXPECT_TRUE(live.rig.push(Cmd::launcher(engine::launcher::ClipLaunch{*slot, false})));
  }
  for (const Step& s : row.steps) {
    play_to(s.frame);
    if (s.edit) {
      s.edit(live.project);
      live.build(false);
    }
    if (s.reshape) {
      s.reshape(live.project, launched);
      live.build(false);
    }
    if (s.command) EXPECT_TRUE(live.rig.push(Cmd::simple(*s.command)));
    if (s.locate && launched) EXPECT_TRUE(live.rig.push(Cmd::locate(*s.locate)));
  }
  play_to(frames);
  return out;
}

TEST(CoreLauncherArranged, ALaunchedClipPlaysAsTheSameClipArrangedThere) {
  testsupport::TempDir dir;
  const std::string dc = dc_file(dir, "dc.wav", 0.5f);
  const std::string quiet = dc_file(dir, "quiet.wav", 0.25f);
  const std::size_t at = 3 * kSecond;  // a bar and a half into the clip
  auto cut_to_one_bar = [](json& p, bool launched) {
    if (launched) p["session"]["clips"]["l"]["length"] = kBar;
    else arrange_clip(p, false, kBar);
  };
  auto ramp = [](json& p) {
    p["automations"] = {{"tempo",
                         {{"target", "transport/bpm"},
                          {"points", {{"a", {{"tick", 0}, {"value", tempo_value(120)}}},
                                      {"b", {{"tick", 8 * kBar}, {"value", tempo_value(90)}}}}}}}};
    p["playlist"]["clips"]["tempo"] = {{"kind", "automation"}, {"start", 0}, {"length", 8 * kBar},
                                       {"automationId", "tempo"}};
  };
  const Row rows[] = {
      {"audio looping every bar", true, kBar, 4, {}},
      {"audio looping every two bars, located", true, 2 * kBar, 4, {{at, {}, {}, 9000.0}}},
      {"audio, its channel muted", true, 2 * kBar, 4, {{at, [](json& p) { p["channels"]["c"]["mute"] = true; }}}},
      {"audio, paused and played on", true, 2 * kBar, 4,
       {{at, {}, Cmd::Pause}, {at + kSecond / 2, {}, Cmd::Play}}},
      {"audio under a tempo ramp", true, kBar, 4, {}, ramp},
      {"a 4-bar note", false, 4 * kBar, 4, {}},
      {"a 4-bar note, located", false, 4 * kBar, 4, {{at, {}, {}, 1000.0}}},
      {"a 4-bar note, its channel muted", false, 4 * kBar, 4,
       {{at, [](json& p) { p["channels"]["k"]["mute"] = true; }}}},
      {"a 4-bar note, its track muted", false, 4 * kBar, 4,
       {{at, [](json& p) { p["playlist"]["tracks"]["t"]["mute"] = true; }}}},
      {"a 4-bar note, deleted", false, 4 * kBar, 4,
       {{at, [](json& p) { p["patterns"]["p"]["notes"]["k"].erase("n"); }}}},
      {"a 4-bar note, shortened to a bar", false, 4 * kBar, 4,
       {{at, [](json& p) { p["patterns"]["p"]["notes"]["k"]["n"]["dur"] = 2 * kBar - 960; }}}},
      {"a 4-bar note, its clip cut to a bar", false, 4 * kBar, 4, {{at, {}, {}, {}, cut_to_one_bar}}},
      {"a 4-bar note, its instrument swapped", false, 4 * kBar, 4,
       {{at, [](json& p) { p["channels"]["k"]["generator"]["sampleId"] = "q"; }}}},
      {"a 4-bar note, paused and played on", false, 4 * kBar, 4,
       {{at, {}, Cmd::Pause}, {at + kSecond / 2, {}, Cmd::Play}}},
      {"a 4-bar note under a tempo ramp", false, 4 * kBar, 4, {}, ramp},
      {"a bar's note looping every bar under a tempo ramp", false, kBar, 1, {}, ramp},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::size_t frames = 14 * kSecond;
    const auto arranged = run(row, false, dc, quiet, frames);
    const auto launched = run(row, true, dc, quiet, frames);
    ASSERT_EQ(arranged.left.size(), launched.left.size());
    float level = 0.0f, off = 0.0f;
    std::size_t worst = 0, below = 0;
    for (std::size_t f = 0; f < frames; ++f) {
      level = std::max(level, std::fabs(arranged.left[f]));
      const float d = std::fabs(arranged.left[f] - launched.left[f]);
      below += d > 0.05f;
      if (d > off) {
        off = d;
        worst = f;
      }
    }
    ASSERT_GT(level, 0.2f) << "the arranged clip sounds";
    EXPECT_LE(off, 1e-4f) << "at frame " << worst << " (" << static_cast<double>(worst) / kSecond << " s): arranged "
                          << arranged.left[worst] << ", launched " << launched.left[worst] << "; " << below
                          << " frames 0.05 off";
  }
}

}  // namespace core_launcher_arranged_test
