// Launched clips as a listener hears them: the engine on a private JACK
// server, its output recorded to the frame by a peer client.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "engine/io/sync_peer.h"
#include "support/core_rig.h"
#include "support/proc.h"

namespace launcher_jack_test {

using namespace sync_peer;

constexpr double kBeat = 0.5;  // s, at 120 BPM

// Nothing arranged and a one-bar loop, so the song returns to its start
// every bar; three clips on one track, each a bar with one note 240 ticks
// long at its start, each followed by `action` after a beat.
json project(const std::string& action) {
  json patterns = json::object(), clips = json::object(), scenes = json::object();
  const std::string names[] = {"a", "b", "c"};
  for (int i = 0; i < 3; ++i) {
    const std::string n = names[i];
    patterns["p" + n] = {{"notes", {{"keys", {{"n", {{"tick", 0}, {"dur", 240}, {"key", 60 + 4 * i}, {"vel", 0.9}}}}}}}};
    scenes["s" + n] = json::object();
    clips["l" + n] = {{"trackId", "t"},
                      {"sceneId", "s" + n},
                      {"patternId", "p" + n},
                      {"length", 3840},
                      {"follow", {{"action", action}, {"chance", 1}, {"otherAction", action}, {"afterBars", 0.25}}}};
  }
  json p = sync_peer::project(
      patterns, {{"tracks", {{"t", json::object()}}}, {"clips", json::object()}},
      {{"quantize", "1/4"}, {"scenes", scenes}, {"clips", clips}, {"sceneOrder", {"sa", "sb", "sc"}}});
  p["transport"]["loop"] = {{"enabled", true}, {"start", 0}, {"end", 3840}};
  return p;
}

}  // namespace launcher_jack_test

// Clips that follow on every beat through the song's returns: every beat
// sounds its note, and between the notes, once each has ended after its
// length, the output is silent; after "stop" nothing sounds.
TEST(LauncherJack, FollowActionsThroughSongReturnsEndEveryNoteAfterItsLength) {
  using namespace launcher_jack_test;
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.open(project("again"), false));
  Peer& peer = *rig.peer;
  testsupport::Proc& p = *rig.engine;
  const std::string actions[] = {"again", "next", "other"};
  int version = 1;
  for (const std::string& action : actions) {
    SCOPED_TRACE(action);
    if (version > 1) {
      ASSERT_EQ(ask(p, {{"id", ++rig.id}, {"cmd", "loadProject"}, {"version", version}, {"project", project(action)}})["ok"],
                true);
      ASSERT_TRUE(p.read_event("applied", 10000ms));
    }
    ++version;
    const jack_nframes_t asked = peer.now();
    ASSERT_EQ(ask(p, {{"id", ++rig.id}, {"cmd", "launch"}, {"clipId", "la"}})["ok"], true);
    // The first note's onset: the first 1 ms with sound.
    std::optional<jack_nframes_t> onset;
    ASSERT_TRUE(testsupport::eventually(
        [&] {
          for (jack_nframes_t f = asked; static_cast<std::int32_t>(peer.now() - f) > 2048; f += 48) {
            const auto power = peer.power(f, f + 48);
            if (!power) return false;
            if (*power > 1e-6) {
              onset = f;
              return true;
            }
          }
          return false;
        },
        10s));
    // Twenty beats: ten song returns.
    constexpr int kBeats = 20;
    const jack_nframes_t end = *onset + frames(kBeats * kBeat);
    ASSERT_TRUE(rig.wait_for(end + frames(0.2)));
    ASSERT_EQ(ask(p, {{"id", ++rig.id}, {"cmd", "transport"}, {"action", "stop"}})["ok"], true);
    const jack_nframes_t stopped = peer.now();
    ASSERT_TRUE(rig.wait_for(stopped + frames(0.6)));

    // A skipped cycle (an xrun) can move the engine's notes against the
    // server's frames. After one, the next note is found again (sound after
    // a silent millisecond), and only windows without a skipped cycle are
    // judged: on a busy machine some beats are no evidence.
    auto clean = [&](jack_nframes_t a, jack_nframes_t b) { return peer.xruns_at(a) == peer.xruns_at(b); };
    auto rise = [&](jack_nframes_t a, jack_nframes_t b) -> std::optional<jack_nframes_t> {
      for (jack_nframes_t f = a + 48; static_cast<std::int32_t>(b - f) > 0; f += 48) {
        const auto before = peer.power(f - 48, f), now = peer.power(f, f + 48);
        if (before && now && *before < 1e-8 && *now > 1e-6) return f;
      }
      return std::nullopt;
    };
    std::string loud, quiet;
    int judged = 0;
    jack_nframes_t due = *onset, anchored = *onset;
    for (int k = 0; k < kBeats; ++k, due += frames(kBeat)) {
      if (!clean(anchored, due)) {
        if (auto at = rise(due - frames(0.1), due + frames(kBeat - 0.1))) due = *at;
        anchored = due;
      }
      const jack_nframes_t note_to = due + frames(0.1), gap_from = due + frames(0.2), gap_to = due + frames(0.48);
      if (!clean(due, gap_to)) continue;
      ++judged;
      if (peer.power(due, note_to).value_or(0.0) < 1e-5) quiet += " " + std::to_string(k * kBeat);
      const auto between = peer.power(gap_from, gap_to);
      if (!between || *between > 1e-8)
        loud += " " + std::to_string(k * kBeat).substr(0, 4) + " s (RMS " +
                std::to_string(std::sqrt(between.value_or(-1.0))).substr(0, 6) + ")";
    }
    EXPECT_GT(judged, 0) << "every beat had a skipped cycle";
    EXPECT_TRUE(quiet.empty()) << "beats without their note, at s:" << quiet;
    EXPECT_TRUE(loud.empty()) << "sound between the notes after the beats at:" << loud;
    // The server's clock runs ahead of what the peer has recorded.
    const jack_nframes_t after_from = stopped + frames(0.1), after_to = stopped + frames(0.6);
    ASSERT_TRUE(testsupport::eventually([&] { return peer.power(after_from, after_to).has_value(); }, 10s));
    const auto after = peer.power(after_from, after_to);
    if (clean(after_from, after_to))
      EXPECT_TRUE(after && *after < 1e-8) << "sound after the stop: mean square " << after.value_or(-1.0);
  }
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(10000ms), 0);
}

// A 2-bar loop of a DC of 0.5, launched, or a 16-bar clip of it arranged,
// whose channel's sample is replaced a second in by a file of a DC of 0.25:
// once the new file is in (a second at most) it plays on with it at half
// the level, never silent until its next pass.
TEST(LauncherJack, AClipPlaysOnWithItsChannelsNewSample) {
  using namespace launcher_jack_test;
  testsupport::TempDir dir;
  auto dc = [&](const std::string& name, float level) {
    core_rig::Rendered r;
    r.left.assign(10 * 48000, level);
    r.right = r.left;
    core_rig::write_wav(dir.file(name), r, 48000);
    return dir.file(name);
  };
  const std::string half = dc("half.wav", 0.5f), quarter = dc("quarter.wav", 0.25f);
  for (const bool launched : {true, false}) {
    SCOPED_TRACE(launched ? "launched" : "arranged");
    json clips = json::object();
    if (!launched)
      clips["a"] = {{"kind", "audio"}, {"channelId", "c"}, {"trackId", "t"}, {"start", 0}, {"length", 16 * 3840}};
    json p = sync_peer::project(json::object(), {{"tracks", {{"t", json::object()}}}, {"clips", clips}},
                                {{"quantize", "1bar"},
                                 {"scenes", {{"s", json::object()}}},
                                 {"sceneOrder", {"s"}},
                                 {"clips",
                                  {{"l",
                                    {{"kind", "audio"}, {"channelId", "c"}, {"trackId", "t"}, {"sceneId", "s"},
                                     {"length", 7680}, {"loop", true}}}}}});
    p["samples"] = {{"s", {{"path", half}}}};
    p["channels"]["c"] = {{"generator", {{"type", "zelvo.audioclip"}, {"sampleId", "s"}}}, {"volume", 1},
                          {"insertId", "master"}};
    Rig rig;
    ASSERT_NO_FATAL_FAILURE(rig.open(p, false));
    Peer& peer = *rig.peer;
    testsupport::Proc& e = *rig.engine;
    const jack_nframes_t asked = peer.now();
    if (launched)
      ASSERT_EQ(ask(e, {{"id", ++rig.id}, {"cmd", "launch"}, {"clipId", "l"}})["ok"], true);
    else
      ASSERT_EQ(ask(e, {{"id", ++rig.id}, {"cmd", "transport"}, {"action", "play"}})["ok"], true);
    // Where the clip is first heard.
    std::optional<jack_nframes_t> onset;
    ASSERT_TRUE(testsupport::eventually(
        [&] {
          for (jack_nframes_t f = asked; static_cast<std::int32_t>(peer.now() - f) > 2048; f += 48) {
            const auto power = peer.power(f, f + 48);
            if (power && *power > 1e-3) {
              onset = f;
              return true;
            }
          }
          return false;
        },
        10s));
    ASSERT_TRUE(rig.wait_for(*onset + frames(1.0)));
    const auto before = peer.power(*onset + frames(0.2), *onset + frames(0.9));
    ASSERT_TRUE(before && *before > 1e-3) << "the clip before the edit";
    ASSERT_EQ(ask(e, {{"id", ++rig.id},
                      {"cmd", "apply"},
                      {"version", 2},
                      {"upserts", {{{"kind", "sample"}, {"id", "s"}, {"value", {{"path", quarter}}}}}},
                      {"deletes", json::array()}})["ok"],
              true);
    const jack_nframes_t edited = peer.now();
    ASSERT_TRUE(rig.wait_for(edited + frames(4.1)));
    // Each quarter second from 1 s to 4 s after the edit (a window an xrun
    // crossed is no evidence) at half the level before.
    const double want = std::sqrt(*before) / 2.0;
    std::string off;
    for (double s = 1.0; s < 4.0; s += 0.25) {
      const jack_nframes_t a = edited + frames(s), b = edited + frames(s + 0.25);
      if (peer.xruns_at(a) != peer.xruns_at(b)) continue;
      const auto power = peer.power(a, b);
      ASSERT_TRUE(power);
      if (std::fabs(std::sqrt(*power) - want) > 0.1 * want)
        off += " " + std::to_string(s).substr(0, 4) + " s: " + std::to_string(std::sqrt(*power)).substr(0, 5);
    }
    EXPECT_TRUE(off.empty()) << "levels after the edit (RMS, where " << want << " is wanted):" << off;
    e.close_stdin();
    EXPECT_EQ(e.wait_exit(10000ms), 0);
  }
}

// Six tracks, each a 4-bar loop of a file of its own (alike, so the tracks
// only add up) made at 120 BPM (a burst on each beat), launched in their scene at 90 BPM as soon as the
// project is loaded, before their copies at 90 are made: every burst heard
// is on the scene's beat, a whole number of 0.667 s after the first; none
// on the project's 0.5 s while a copy is still being made.
TEST(LauncherJack, ASceneAtItsOwnTempoLaunchedAsTheProjectLoadsPlaysOnItsBeat) {
  using namespace launcher_jack_test;
  testsupport::TempDir dir;
  json tracks = json::object(), clips = json::object();
  json p = sync_peer::project(json::object(), json::object());
  p["samples"] = json::object();
  for (int k = 1; k <= 6; ++k) {
    const std::string n = std::to_string(k);
    core_rig::Rendered r;
    r.left.resize(8 * 48000);
    for (std::size_t i = 0; i < r.left.size(); ++i) {
      const double level = i % 24000 < 2400 ? 0.3 : 0.1;
      r.left[i] = static_cast<float>(level * std::sin(2.0 * M_PI * 441.0 * static_cast<double>(i) / 48000));
    }
    r.right = r.left;
    core_rig::write_wav(dir.file("loop" + n + ".wav"), r, 48000);
    p["samples"]["s" + n] = {{"path", dir.file("loop" + n + ".wav")}};
    p["channels"]["c" + n] = {
        {"generator",
         {{"type", "zelvo.audioclip"}, {"sampleId", "s" + n}, {"params", {{"tempo_sync", 1}, {"src_bpm", 120}}}}},
        {"volume", 1},
        {"insertId", "master"}};
    tracks["t" + n] = json::object();
    clips["l" + n] = {{"kind", "audio"}, {"channelId", "c" + n}, {"trackId", "t" + n}, {"sceneId", "s"},
                      {"length", 4 * 3840}, {"loop", true}};
  }
  p["playlist"] = {{"tracks", tracks}, {"clips", json::object()}};
  p["session"] = {{"quantize", "1bar"}, {"scenes", {{"s", {{"tempo", 90}}}}}, {"sceneOrder", {"s"}}, {"clips", clips}};
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.open(p, false));
  Peer& peer = *rig.peer;
  testsupport::Proc& e = *rig.engine;
  const jack_nframes_t asked = peer.now();
  ASSERT_EQ(ask(e, {{"id", ++rig.id}, {"cmd", "launchScene"}, {"sceneId", "s"}})["ok"], true);
  // Until every copy is made, and three seconds on.
  bool made = false;
  while (!made) {
    const auto ev = e.read_event("stretch", 60000ms);
    ASSERT_TRUE(ev) << "the copies made";
    made = (*ev)["pending"] == 0;
  }
  const jack_nframes_t done = peer.now();
  ASSERT_TRUE(rig.wait_for(done + frames(3.0)));
  // A burst: 10 ms well louder than the 30 ms before it and the 30 ms from
  // 60 ms on, as loud as the 30 ms that end 60 ms before it (not a track
  // coming in).
  constexpr jack_nframes_t kStep = 240;
  std::vector<jack_nframes_t> bursts;
  for (jack_nframes_t f = asked + frames(0.1); static_cast<std::int32_t>(done + frames(3.0) - f) > 0; f += kStep) {
    const auto now = peer.power(f, f + 480), before = peer.power(f - 1440, f);
    const auto earlier = peer.power(f - 4320, f - 2880), after = peer.power(f + 2880, f + 4320);
    if (!now || !before || !earlier || !after || !(*now > 2.0 * *before && *now > 2.0 * *after) ||
        !(*earlier > 1e-5 && std::fabs(*after / *earlier - 1.0) < 0.3))
      continue;
    if (bursts.empty() || f - bursts.back() > frames(0.1)) bursts.push_back(f);
  }
  ASSERT_GE(bursts.size(), 4u) << "bursts heard";
  const double beat = 60.0 / 90.0;
  std::string off, heard;
  for (const jack_nframes_t b : bursts) {
    // A stretch of output an xrun crossed is no evidence.
    if (peer.xruns_at(bursts.front()) != peer.xruns_at(b)) break;
    const double beats = static_cast<double>(b - bursts.front()) / 48000.0 / beat;
    const std::string at = " " + std::to_string(static_cast<double>(b - asked) / 48000.0).substr(0, 5);
    heard += at;
    if (std::fabs(beats - std::round(beats)) * beat > 0.02) off += at;
  }
  EXPECT_TRUE(off.empty()) << "bursts off the scene's beat (s after the launch):" << off << "; all:" << heard
                           << "; the copies made " << static_cast<double>(done - asked) / 48000.0 << " s after it";
  e.close_stdin();
  EXPECT_EQ(e.wait_exit(10000ms), 0);
}
