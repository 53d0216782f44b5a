// Launched clips under the arrangement's rules, played by a live core from
// what a compiler session builds: an edit or a rebuild of a playing launched
// clip is heard at once, and back to the arrangement brings back what the
// song plays there, held notes included.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

#include "engine/core/launcher.h"
#include "engine/core/tempo_map.h"
#include "live_rig.h"
#include "support/proc.h"

namespace core_launcher_live_test {

using live_rig::json;
using engine::core::Cmd;

constexpr std::size_t kSecond = 48000;
// Two blocks of 256 for an edit to land, and the 4 ms release.
constexpr std::size_t kSettle = 2 * 256 + 200;

core_rig::Rendered dc(float level, double seconds) {
  core_rig::Rendered r;
  r.left.assign(static_cast<std::size_t>(seconds * kSecond), level);
  r.right = r.left;
  return r;
}

// 120 BPM, song mode, nothing arranged unless a case adds it. Channel "c"
// plays sample "s" (a DC of 0.5) as audio clips; channel "k" is a sampler of
// the same DC; the launcher's clip "l" on track "t" is a 4-bar loop of "c",
// launched without a quantum.
json project(const testsupport::TempDir& dir) {
  return {{"transport", {{"bpm", 120}, {"mode", "song"}}},
          {"samples", {{"s", {{"path", dir.file("dc.wav")}}}, {"q", {{"path", dir.file("quiet.wav")}}}}},
          {"channels",
           {{"c", {{"generator", {{"type", "zelvo.audioclip"}, {"sampleId", "s"}}}, {"volume", 1}, {"insertId", "m"}}},
            {"k",
             {{"generator", {{"type", "zelvo.sampler"}, {"sampleId", "s"}, {"params", {{"oneShot", 0}}}}},
              {"volume", 1},
              {"insertId", "m"}}}}},
          {"mixer", {{"masterId", "m"}, {"inserts", {{"m", {{"name", "Master"}}}}}}},
          {"patterns", json::object()},
          {"playlist", {{"tracks", {{"t", json::object()}}}, {"clips", json::object()}}},
          {"session",
           {{"quantize", "none"},
            {"scenes", {{"sa", json::object()}}},
            {"sceneOrder", {"sa"}},
            {"clips",
             {{"l",
               {{"trackId", "t"}, {"sceneId", "sa"}, {"kind", "audio"}, {"channelId", "c"}, {"length", 15360}, {"loop", true}}}}}}}};
}

struct Session {
  testsupport::TempDir dir;
  live_rig::Live live;
  json song;
  double launched = 0.0;  // s

  Session() {
    core_rig::write_wav(dir.file("dc.wav"), dc(0.5f, 20.0), 48000);
    core_rig::write_wav(dir.file("quiet.wav"), dc(0.25f, 20.0), 48000);
    song = project(dir);
  }
  void launch() {
    const auto& lp = live.core().program().launcher;
    ASSERT_EQ(lp.clips.size(), 1u);
    live.command(Cmd::launcher(engine::launcher::ClipLaunch{lp.clips[0].slot, false}));
    launched = static_cast<double>(live.left.size()) / kSecond;
  }
  // Plays on to `seconds` from the start.
  void to(double seconds) {
    const auto at = static_cast<std::size_t>(seconds * kSecond);
    if (at > live.left.size()) live.run(at - live.left.size());
  }
  float peak(double from, double to) const {
    return live_rig::peak(live.left, static_cast<std::size_t>(from * kSecond), static_cast<std::size_t>(to * kSecond));
  }
  float lowest(double from, double to) const {
    float p = 1e9f;
    for (auto i = static_cast<std::size_t>(from * kSecond); i < static_cast<std::size_t>(to * kSecond) && i < live.left.size(); ++i)
      p = std::min(p, std::fabs(live.left[i]));
    return p;
  }
};

// A launched 4-bar loop of a DC of 0.5 edited while it plays, its channel
// rebuilt, or its track muted: heard within a block or two, and never the
// old voice under the new one.
TEST(CoreLauncherLive, EditsToAPlayingLaunchedClipAreHeardAtOnce) {
  struct Row {
    const char* what;
    double at;  // s
    std::function<json(Session&)> edit;
    float level;  // from the edit to 8 s
    float within = 1e-3f;
    std::function<void(json&)> setup = nullptr;
  };
  auto upsert = [](const char* kind, const char* id, const json& value) {
    return json{{"upserts", {{{"kind", kind}, {"id", id}, {"value", value}}}}};
  };
  const Row rows[] = {
      {"length cut to a bar", 2.5,
       [&](Session& s) {
         json c = s.song["session"]["clips"]["l"];
         c["length"] = 3840;
         return upsert("launchClip", "l", c);
       },
       0.5f},
      {"gain lowered", 1.5,
       [&](Session& s) {
         json c = s.song["session"]["clips"]["l"];
         c["gain"] = 0.25;
         return upsert("launchClip", "l", c);
       },
       0.125f},
      {"track muted", 1.5, [&](Session&) { return upsert("track", "t", {{"mute", true}}); }, 0.0f},
      {"sample replaced", 1.5,
       [&](Session& s) {
         json c = s.song["channels"]["c"];
         c["generator"]["sampleId"] = "q";
         return upsert("channel", "c", c);
       },
       0.25f},
      // A DC stretched to the new tempo is a DC still, within the stretch's
      // own ripple.
      {"tempo changed under a tempo-followed clip", 2.5,
       [&](Session&) { return upsert("transport", "transport", {{"bpm", 90}, {"mode", "song"}}); }, 0.5f, 0.05f,
       [](json& song) { song["channels"]["c"]["generator"]["params"] = {{"tempo_sync", 1}, {"src_bpm", 120}}; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Session s;
    if (row.setup) row.setup(s.song);
    s.live.load(s.song);
    s.live.run(512);
    s.launch();
    s.to(row.at);
    ASSERT_NEAR(s.peak(row.at - 0.5, row.at), 0.5f, row.within) << "it plays before the edit";
    s.live.apply(row.edit(s));
    s.to(9.0);
    const double settled = row.at + static_cast<double>(kSettle) / kSecond;
    EXPECT_NEAR(s.peak(settled, 8.0), row.level, row.within);
    if (row.level > 0.0f) {
      // Between the bar lines from the launch on, where a loop point and
      // its ramp may lie.
      std::string off;
      for (double t = settled; t + 0.1 < 8.0; t += 0.1) {
        const double in_bar = std::fmod(t - s.launched, 2.0);
        if (in_bar < 0.01 || in_bar > 1.9) continue;
        if (const float low = s.lowest(t, t + 0.1); std::fabs(low - row.level) > row.within)
          off += " " + std::to_string(t).substr(0, 4) + " s (" + std::to_string(low).substr(0, 5) + ")";
      }
      EXPECT_TRUE(off.empty()) << "the lowest level of 0.1 s from" << off;
    }
  }
}

// A loop made at 120 BPM, a 20 ms burst on each beat of its file, that follows the
// tempo: launched in a scene of 90 BPM, or after the tempo automation has
// stepped from 120 to 90, or before the step in a 2-bar loop that is mid-pass
// at it, its bursts fall a beat at 90 apart (32,000 frames), as the tempo
// that plays places them; launched before a ramp from 120 down to 60 over
// three bars, each burst falls a beat of the ramp after the one before.
TEST(CoreLauncherLive, ATempoFollowedLaunchedClipPlaysOnTheTempoThatPlays) {
  struct Row {
    const char* what;
    bool scene;  // else the automation steps at bar 2, 2 s in
    double launch_at = 2.5;  // s
    double bars = 1.0;
    double from = 0.0;  // s: the bursts from here on
    bool ramp = false;  // the automation ramps to 60 from bar 2 to bar 5
  };
  for (const Row row : {Row{"scene tempo", true}, Row{"automation step", false},
                        Row{"automation step mid-pass", false, 0.25, 2.0, 2.2},
                        Row{"automation ramp", false, 0.25, 1.0, 1.0, true}}) {
    SCOPED_TRACE(row.what);
    Session s;
    core_rig::Rendered beats;
    beats.left.assign(4 * kSecond, 0.0f);
    for (std::size_t b = 0; b < 8; ++b)
      for (std::size_t i = 0; i < kSecond / 50; ++i)
        beats.left[b * kSecond / 2 + i] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(i) / kSecond));
    beats.right = beats.left;
    core_rig::write_wav(s.dir.file("beats.wav"), beats, 48000);
    json& song = s.song;
    song["samples"]["b"] = {{"path", s.dir.file("beats.wav")}};
    song["channels"]["c"]["generator"] = {{"type", "zelvo.audioclip"}, {"sampleId", "b"}, {"params", {{"tempo_sync", 1}, {"src_bpm", 120}}}};
    song["session"]["clips"]["l"]["length"] = 3840 * row.bars;
    if (row.scene) {
      song["session"]["scenes"]["sa"]["tempo"] = 90;
    } else {
      auto value = [](double bpm) { return (bpm - 10.0) / 989.0; };
      song["automations"] = {{"t",
                              {{"target", "transport/bpm"},
                               {"points", {{"a", {{"tick", 0}, {"value", value(120)}}},
                                           {"b", {{"tick", 3840}, {"value", value(120)}}},
                                           {"c", {{"tick", 3840}, {"value", value(90)}}}}}}}};
      if (row.ramp)
        song["automations"]["t"]["points"]["c"] = {{"tick", 15360}, {"value", value(60)}};
      song["playlist"]["clips"]["tempo"] = {{"kind", "automation"}, {"start", 0}, {"length", 30720}, {"automationId", "t"}};
    }
    s.live.load(song);
    s.live.run(512);
    if (row.scene) {
      const auto& lp = s.live.core().program().launcher;
      ASSERT_EQ(lp.scenes.size(), 1u);
      s.live.command(Cmd::launcher(engine::launcher::SceneLaunch{lp.scenes[0].slot}));
    } else {
      s.live.play();
      s.to(row.launch_at);
      s.launch();
    }
    s.to(row.from);
    const std::size_t from = s.live.left.size();
    s.to(std::max(s.launched, row.from) + (row.ramp ? 10.0 : 5.0));
    // Each burst's onset: the first loud frame after 100 ms of quiet.
    std::vector<std::size_t> onsets;
    std::size_t quiet = kSecond;
    for (std::size_t i = from; i < s.live.left.size(); ++i) {
      if (std::fabs(s.live.left[i]) > 0.05f) {
        if (quiet >= kSecond / 10) onsets.push_back(i);
        quiet = 0;
      } else {
        ++quiet;
      }
    }
    ASSERT_GE(onsets.size(), 6u);
    // A beat on from each burst by the tempo the song plays (it plays from
    // its first block on).
    const auto& prog = s.live.core().program();
    auto beat_after = [&](std::size_t frame) {
      const double sec = static_cast<double>(frame - 512) / kSecond;
      double lo = 0.0, hi = 30720.0;
      for (int k = 0; k < 60; ++k) {
        const double mid = 0.5 * (lo + hi);
        (engine::core::seconds_between(prog, 0.0, mid) < sec ? lo : hi) = mid;
      }
      return engine::core::seconds_between(prog, lo, lo + 960.0) * kSecond;
    };
    std::string off;
    for (std::size_t k = 1; k < onsets.size(); ++k) {
      const double gap = static_cast<double>(onsets[k] - onsets[k - 1]);
      if (const double want = row.ramp ? beat_after(onsets[k - 1]) : 32000.0; std::fabs(gap - want) > 240.0)
        off += " " + std::to_string(gap / kSecond).substr(0, 5) + " s (a beat: " +
               std::to_string(want / kSecond).substr(0, 5) + " s)";
    }
    EXPECT_TRUE(off.empty()) << "bursts apart by" << off;
  }
}

// An arranged 8 s sampler note of a DC of 0.5 on track "t"; a clip launched
// on the track at 2 s, back to the arrangement at 3 s: the note comes back at
// its place, as the song plays it there.
TEST(CoreLauncherLive, BackToTheArrangementBringsBackItsHeldNote) {
  Session s;
  s.song["patterns"]["p"] = {{"notes", {{"k", {{"n", {{"tick", 0}, {"dur", 15360}, {"key", 60}, {"vel", 1}}}}}}}};
  s.song["playlist"]["clips"]["n"] = {{"kind", "pattern"}, {"trackId", "t"}, {"start", 0}, {"length", 15360}, {"patternId", "p"}};
  s.live.load(s.song);
  s.live.run(512);
  s.live.play();
  s.to(2.0);
  ASSERT_NEAR(s.lowest(1.0, 2.0), 0.5f, 1e-3f) << "the arranged note sounds";
  s.launch();
  s.to(3.0);
  s.live.command(Cmd::launcher(engine::launcher::BackToArrangement{}));
  s.to(9.0);
  EXPECT_NEAR(s.lowest(3.1, 7.9), 0.5f, 1e-3f);
  EXPECT_NEAR(s.peak(3.1, 7.9), 0.5f, 1e-3f);
}

}  // namespace core_launcher_live_test
