// A launched clip plays as the same clip arranged there: the live core with
// the launcher, built by a compiler session from a project, against the same
// project with the clip arranged where it launched, through loop points,
// jumps, edits and tempo curves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/core/channel.h"
#include "engine/core/clock.h"
#include "engine/core/live_edits.h"
#include "engine/media/variants.h"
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

// A loop made at 120 BPM, `seconds` long: a 441 Hz tone (a whole number of
// cycles), louder for the first 50 ms of each beat.
std::string tone_file(const testsupport::TempDir& dir, const std::string& name, std::size_t seconds) {
  core_rig::Rendered tone;
  tone.left.resize(seconds * kSecond);
  for (std::size_t i = 0; i < tone.left.size(); ++i) {
    const double level = i % (kSecond / 2) < kSecond / 20 ? 0.5 : 0.25;
    tone.left[i] = static_cast<float>(level * std::sin(2.0 * M_PI * 441.0 * static_cast<double>(i) / kSecond));
  }
  tone.right = tone.left;
  core_rig::write_wav(dir.file(name), tone, 48000);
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

// The looping clip arranged from `start` (bar 1) as repeats of its length up
// to bar 24.
void arrange_clip(json& p, bool audio, double length, double start = kBar) {
  for (auto it = p["playlist"]["clips"].begin(); it != p["playlist"]["clips"].end();)
    it = it.key().starts_with("a") ? p["playlist"]["clips"].erase(it) : std::next(it);
  for (int k = 0; start + k * length < 24 * kBar; ++k) {
    json c = clip_body(audio, length);
    c["trackId"] = "t";
    c["start"] = start + k * length;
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
  std::function<void(json&, bool launched)> side{};  // what differs between the two songs
  bool scene = false;  // launched by its scene ("s", the first of the session's order)
  bool clock = false;  // a followed clock master at 100 BPM starts and steers the song
  // Launched with no quantum: it starts where it is launched, half a second
  // in, and the control side then builds again with the pass it sees, as the
  // engine does. Its first pass goes over to its own copy there, started at
  // its place as an arranged clip's new copy is: compared from its second.
  bool anywhere = false;
  // After two bars its follow action goes on to the same clip in the next
  // scene, which plays on: as the clip looping.
  bool follows_on = false;
  // Launched while the transport is stopped at the song's start: the launch
  // starts it and lands at once, at bar 0; the arranged song is played at
  // that frame.
  bool from_stopped = false;
  // Where the launch is pressed (frames), and where it lands (ticks).
  std::size_t pressed = kSecond / 2;
  double lands = kBar;
  // Copies are made by a stretch worker that takes this many seconds of
  // the song for each, one after the other, as the engine's do; what the
  // song asks for as it loads is made before it plays (0: each copy made
  // as it is asked for).
  double copy_secs = 0.0;
  // Files load on a worker, each in by the next look 50 ms on, the channel
  // silent meanwhile, as in the engine.
  bool files_load = false;
  // From this frame on both songs sound, never below 0.2 (0: not judged).
  std::size_t heard_from = 0;
  // The copies asked for as the song loads are made while it stands and
  // plays, not before: a launch pressed as soon as it is loaded.
  bool pressed_as_loaded = false;
};

// The time the core reads while a clock master plays: the rendered time.
std::uint64_t g_clock_ns = 0;
std::uint64_t clock_now() { return g_clock_ns; }
// Where the last clip launched with no quantum landed, in ticks.
double g_landed = kBar;

core_rig::Rendered run(const Row& row, bool launched, const std::string& dc, const std::string& quiet,
                       std::size_t frames) {
  auto [load_tx, load_rx] = engine::channel::unbounded<std::string>();
  auto holder = row.files_load ? std::make_unique<Live>(load_tx) : std::make_unique<Live>();
  Live& live = *holder;
  live.project = project(dc, quiet, row.note_bars);
  if (row.setup) row.setup(live.project);
  if (row.side) row.side(live.project, launched);
  // The launched song arranges nothing on the clip's track: no arranged
  // clip's copy stands in for a launched pass's.
  if (launched) {
    launch_clip(live.project, row.audio, row.length);
  } else {
    arrange_clip(live.project, row.audio, row.length, row.from_stopped ? 0.0 : row.anywhere ? g_landed : row.lands);
  }
  if (launched && row.follows_on) {
    json& session = live.project["session"];
    session["scenes"]["s2"] = json::object();
    session["sceneOrder"].push_back("s2");
    session["clips"]["l2"] = session["clips"]["l"];
    session["clips"]["l2"]["sceneId"] = "s2";
    session["clips"]["l"]["follow"] = {{"action", "next"}, {"chance", 1}, {"otherAction", "none"}, {"afterBars", 2}};
  }
  if (row.anywhere) live.project["session"]["quantize"] = "none";
  auto [job_tx, job_rx] = engine::channel::unbounded<engine::variants::VariantJob>();
  if (row.copy_secs > 0.0) live.session.set_variant_sender(job_tx);
  // The worker's queue: each job with the frame it is done at.
  std::deque<std::pair<std::size_t, engine::variants::VariantJob>> making;
  auto finish = [&](const engine::variants::VariantJob& job) {
    if (!job.cancel->load()) engine::variants::run_job(live.cache->variants(), job);
    live.session.variant_done(job.key);
  };
  // The files asked for, loaded.
  auto loaded = [&] {
    bool any = false;
    for (; !load_rx.empty(); any = true) {
      const std::string path = *load_rx.recv();
      live.cache->preload(path);
      live.session.sample_loaded(path);
    }
    return any;
  };
  live.build(true);
  while (loaded() || (row.copy_secs > 0.0 && !row.pressed_as_loaded && !job_rx.empty())) {
    while (!row.pressed_as_loaded && !job_rx.empty()) finish(*job_rx.recv());
    live.build(false);
  }
  live.play(512);  // installs the program
  core_rig::Rendered out;
  // With a clock: a start, then a pulse every 25 ms, each handed over before
  // the 10 ms block it falls in.
  std::optional<engine::rt::Producer<engine::clock::SyncEv>> sync;
  std::uint64_t next_pulse = 0;
  if (row.clock) {
    auto& cs = *live.rig.shared->clock;
    live.rig.core->attach_clock(*cs.take_rt());
    sync = cs.take_sync_in();
    live.rig.core->now_ns = &clock_now;
    g_clock_ns = 1'000'000'000;
    cs.follow = true;
    engine::clock::SyncEv start{g_clock_ns, 0, 0xFA};
    EXPECT_TRUE(sync->try_push(start));
    next_pulse = g_clock_ns;
  }
  // As the engine's duties do, every 50 ms: the passes and launches the
  // launcher shows are built for, and stopped, where a launch would land.
  bool arrived = false;
  auto play_to = [&](std::size_t f) {
    while (out.left.size() < f) {
      const auto& shared = *live.rig.shared;
      const bool stopped = !shared.playing.load() && shared.song_mode.load();
      const bool plays = shared.playing.load() && shared.song_mode.load();
      const std::optional<double> at = shared.position.load();
      bool rebuild = std::exchange(arrived, false);
      if (live.session.see_launch_passes(shared.launch, stopped ? at : std::nullopt, plays ? at : std::nullopt))
        rebuild = true;
      while (!job_rx.empty()) {
        const std::size_t from = std::max(out.left.size(), making.empty() ? 0 : making.back().first);
        making.emplace_back(from + static_cast<std::size_t>(row.copy_secs * kSecond), *job_rx.recv());
      }
      for (; !making.empty() && making.front().first <= out.left.size(); making.pop_front(), rebuild = true)
        finish(making.front().second);
      if (rebuild) live.build(false);
      const std::size_t n = std::min<std::size_t>(f - out.left.size(), row.clock ? 480 : kSecond / 20);
      for (; row.clock && next_pulse <= g_clock_ns; next_pulse += 25'000'000) {
        engine::clock::SyncEv pulse{next_pulse, 0, 0xF8};
        EXPECT_TRUE(sync->try_push(pulse));
      }
      const auto r = live.play(n);
      out.left.insert(out.left.end(), r.left.begin(), r.left.end());
      out.right.insert(out.right.end(), r.right.begin(), r.right.end());
      g_clock_ns += n * 1'000'000'000ull / kSecond;
      // A file asked for comes in while the song plays on without it.
      arrived = loaded();
    }
  };
  if (row.clock) {
    // Tempo-followed audio is made for the tempo the clock plays, as the
    // control side asks once the clock's tempo is known.
    play_to(kSecond / 4);
    live.session.played_tempo = std::round(live.rig.shared->clock->tempo.load() * 10.0) / 10.0;
    EXPECT_EQ(live.session.played_tempo, 100.0);
    live.build(false);
  } else if (!row.from_stopped) {
    live.rig.core->play();
  }
  play_to(row.pressed);
  if (row.from_stopped && !launched) EXPECT_TRUE(live.rig.push(Cmd::simple(Cmd::Play)));
  if (launched) {
    std::optional<std::uint32_t> slot;
    for (const auto& [s, id] : live.session.names.launch.clips)
      if (id == "l") slot = s;
    EXPECT_TRUE(slot);
    if (!slot) return out;
    if (row.scene)
      EXPECT_TRUE(live.rig.push(
          Cmd::launcher(engine::launcher::SceneLaunch{live.rig.core->program().launcher.scenes.at(0).slot})));
    else
      EXPECT_TRUE(live.rig.push(Cmd::launcher(engine::launcher::ClipLaunch{*slot, false})));
    if (row.anywhere) {
      play_to(kSecond / 2 + 256);
      play_to(kSecond / 2 + 512);
      EXPECT_TRUE(live.session.launch_passes.contains("l")) << "the pass seen";
      if (!live.session.launch_passes.contains("l")) return out;
      g_landed = live.session.launch_passes.at("l").first;
      EXPECT_NEAR(g_landed, 960.0, 0.1);
    }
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
    if (s.command) {
      EXPECT_TRUE(live.rig.push(Cmd::simple(*s.command)));
    }
    if (s.locate && launched) {
      EXPECT_TRUE(live.rig.push(Cmd::locate(*s.locate)));
    }
  }
  play_to(frames);
  return out;
}

// The table is long, so its rows are shared out among a few test cases
// that can run side by side.
constexpr std::size_t kRowShares = 4;
class LaunchedRows : public ::testing::TestWithParam<std::size_t> {};

TEST_P(LaunchedRows, ALaunchedClipPlaysAsTheSameClipArrangedThere) {
  testsupport::TempDir dir;
  const std::string dc = dc_file(dir, "dc.wav", 0.5f);
  const std::string quiet = dc_file(dir, "quiet.wav", 0.25f);
  const std::size_t at = 3 * kSecond;  // a bar and a half into the clip
  auto cut_to_one_bar = [](json& p, bool launched) {
    if (launched) p["session"]["clips"]["l"]["length"] = kBar;
    else arrange_clip(p, false, kBar);
  };
  auto two_bars = [](json& p, bool launched) {
    if (launched) p["session"]["clips"]["l"]["length"] = 2 * kBar;
    else arrange_clip(p, true, 2 * kBar);
  };
  auto ramp = [](json& p) {
    p["automations"] = {{"tempo",
                         {{"target", "transport/bpm"},
                          {"points", {{"a", {{"tick", 0}, {"value", tempo_value(120)}}},
                                      {"b", {{"tick", 8 * kBar}, {"value", tempo_value(90)}}}}}}}};
    p["playlist"]["clips"]["tempo"] = {{"kind", "automation"}, {"start", 0}, {"length", 8 * kBar},
                                       {"automationId", "tempo"}};
  };
  // The channel follows the tempo, playing a loop made at 120 BPM.
  auto follows = [&](std::size_t seconds) {
    return [&dir, seconds](json& p) {
      p["samples"]["t"] = {{"path", tone_file(dir, "tone" + std::to_string(seconds) + ".wav", seconds)}};
      p["channels"]["c"]["generator"]["sampleId"] = "t";
      p["channels"]["c"]["generator"]["params"] = {{"tempo_sync", 1}, {"src_bpm", 120}};
    };
  };
  auto follows_under_ramp = [&](std::size_t seconds) {
    return [&, seconds](json& p) {
      follows(seconds)(p);
      ramp(p);
    };
  };
  // Scenes a01 to a17 at 100 to 132 BPM and the clip's scene at 134, the
  // last in id order; the arranged song steps to 134 where the scene comes
  // in.
  // The ramp from bar 1 on, 120 BPM before it.
  auto follows_under_later_ramp = [&](json& p) {
    follows(2)(p);
    p["automations"] = {{"tempo",
                         {{"target", "transport/bpm"},
                          {"points", {{"a", {{"tick", 0}, {"value", tempo_value(120)}}},
                                      {"b", {{"tick", kBar}, {"value", tempo_value(120)}}},
                                      {"c", {{"tick", 9 * kBar}, {"value", tempo_value(90)}}}}}}}};
    p["playlist"]["clips"]["tempo"] = {{"kind", "automation"}, {"start", 0}, {"length", 9 * kBar},
                                       {"automationId", "tempo"}};
  };
  // Five more tracks playing the clip beside "t", each on a channel of its
  // own like "c" with a file of its own (so a copy of its own): launched in
  // the clip's scene, or arranged from `first_bar`.
  auto six_tracks_from = [&dir](int first_bar) {
    return [&dir, first_bar](json& p, bool launched) {
      for (int k = 2; k <= 6; ++k) {
        const std::string n = std::to_string(k);
        p["samples"]["t" + n] = {{"path", tone_file(dir, "tone2_" + n + ".wav", 2)}};
        p["channels"]["c" + n] = p["channels"]["c"];
        p["channels"]["c" + n]["generator"]["sampleId"] = "t" + n;
        p["playlist"]["tracks"]["t" + n] = json::object();
        json c = clip_body(true, kBar);
        c["channelId"] = "c" + n;
        c["trackId"] = "t" + n;
        if (launched) {
          c["sceneId"] = "s";
          c["loop"] = true;
          p["session"]["clips"]["l" + n] = c;
          continue;
        }
        for (int b = first_bar; b < 24; ++b) {
          c["start"] = b * kBar;
          p["playlist"]["clips"]["x" + n + "_" + std::to_string(b)] = c;
        }
      }
    };
  };
  const auto six_tracks = six_tracks_from(1);
  auto scenes = [&](json& p) {
    follows(2)(p);
    p["session"]["scenes"]["s"] = {{"tempo", 134}};
    for (int k = 1; k <= 17; ++k) {
      const std::string id = k < 10 ? "a0" + std::to_string(k) : "a" + std::to_string(k);
      p["session"]["scenes"][id] = {{"tempo", 98 + 2 * k}};
      p["session"]["sceneOrder"].push_back(id);
    }
  };
  auto scene_tempo_arranged = [](json& p, bool launched) {
    if (launched) return;
    p["automations"] = {{"tempo",
                         {{"target", "transport/bpm"},
                          {"points", {{"a", {{"tick", 0}, {"value", tempo_value(120)}}},
                                      {"b", {{"tick", kBar}, {"value", tempo_value(120)}}},
                                      {"c", {{"tick", kBar}, {"value", tempo_value(134)}}}}}}}};
    p["playlist"]["clips"]["tempo"] = {{"kind", "automation"}, {"start", 0}, {"length", 32 * kBar},
                                       {"automationId", "tempo"}};
  };
  // The clip's scene at 90 BPM over the project's 120; the arranged song
  // is at 90, its six tracks from bar 0.
  auto scene_at_90 = [&](json& p) {
    follows(2)(p);
    p["session"]["scenes"]["s"] = {{"tempo", 90}};
  };
  auto six_tracks_at_90 = [&](json& p, bool launched) {
    six_tracks_from(0)(p, launched);
    if (!launched) p["transport"]["bpm"] = 90;
  };
  // Bar 3 under that ramp: two bars at 120 to 112.5 BPM after bar 1, at 2 s.
  const auto bar_3 = static_cast<std::size_t>(std::llround((2.0 + 64.0 * std::log(120.0 / 112.5)) * kSecond));
  const Row rows[] = {
      {"audio looping every bar", true, kBar, 4, {}},
      {"audio looping every two bars", true, 2 * kBar, 4, {}},
      {"audio, located", true, 6 * kBar, 4, {{at, {}, {}, 9000.0}}},
      {"audio, located back", true, 6 * kBar, 4, {{at, {}, {}, 0.0}}},
      {"audio, its channel muted", true, 6 * kBar, 4, {{at, [](json& p) { p["channels"]["c"]["mute"] = true; }}}},
      {"audio, its track muted", true, 6 * kBar, 4,
       {{at, [](json& p) { p["playlist"]["tracks"]["t"]["mute"] = true; }}}},
      {"audio, paused and played on", true, 2 * kBar, 4,
       {{at, {}, Cmd::Pause}, {at + kSecond / 2, {}, Cmd::Play}}},
      {"audio, its sample replaced by another file", true, 2 * kBar, 4,
       {{at, [](json& p) { p["samples"]["s"] = p["samples"]["q"]; }}}, {}, {}, false, false, false, false, false,
       kSecond / 2, kBar, 0.0, true, at + kSecond / 5},
      {"audio under a tempo ramp", true, kBar, 4, {}, ramp},
      {"a tempo-followed tone under a tempo ramp", true, kBar, 4, {}, follows_under_ramp(2)},
      {"a tempo-followed long file under a tempo ramp", true, 8 * kBar, 4, {}, follows_under_ramp(16)},
      {"a tempo-followed tone under a tempo ramp, followed on by the next clip", true, kBar, 4, {},
       follows_under_ramp(2), {}, false, false, false, true},
      {"a tempo-followed tone in the 18th of 18 scene tempos", true, kBar, 4, {}, scenes, scene_tempo_arranged,
       true},
      {"a tempo-followed tone under a followed clock", true, kBar, 4, {}, follows(2), {}, false, true},
      {"a tempo-followed tone launched with no quantum under a tempo ramp", true, kBar, 4, {},
       follows_under_later_ramp, {}, false, false, true},
      {"a tempo-followed tone launched from stopped under a tempo ramp", true, kBar, 4, {}, follows_under_ramp(2),
       {}, false, false, false, false, true},
      {"a tempo-followed tone's scene launched from stopped under a tempo ramp", true, 2 * kBar, 4, {},
       follows_under_ramp(2), {}, true, false, false, false, true},
      {"a tempo-followed tone launched 0.1 s before its landing under a tempo ramp", true, kBar, 4, {},
       follows_under_later_ramp, {}, false, false, false, false, false, bar_3 - kSecond / 10, 3 * kBar, 1.0},
      {"a scene of six tempo-followed tones launched under a tempo ramp", true, kBar, 4, {},
       follows_under_later_ramp, six_tracks, true, false, false, false, false, kSecond / 5, kBar, 0.25},
      {"a scene of six tempo-followed tones at its own tempo launched from stopped as the song loads", true, kBar,
       4, {}, scene_at_90, six_tracks_at_90, true, false, false, false, true, kSecond / 10, 0.0, 0.25, false, 0,
       true},
      {"a tempo-followed tone, lengthened to two bars", true, kBar, 4, {{at, {}, {}, {}, two_bars}}, follows(2)},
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
  for (std::size_t i = GetParam(); i < std::size(rows); i += kRowShares) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.what);
    const std::size_t frames = 14 * kSecond;
    const auto launched = run(row, true, dc, quiet, frames);
    const auto arranged = run(row, false, dc, quiet, frames);
    ASSERT_EQ(arranged.left.size(), launched.left.size());
    float level = 0.0f, off = 0.0f;
    std::size_t worst = 0, below = 0;
    for (std::size_t f = row.anywhere ? 5 * kSecond / 2 : 0; f < frames; ++f) {
      level = std::max(level, std::fabs(arranged.left[f]));
      // Where the follow action goes over to the next clip (bar 3, 6.3 s in
      // under the ramp), the clip that played rings out its release over the
      // next one's start, as a clip launched over another does.
      if (row.follows_on && f >= 302400 && f < 302400 + kSecond / 100) continue;
      const float d = std::fabs(arranged.left[f] - launched.left[f]);
      below += d > 0.05f;
      if (d > off) {
        off = d;
        worst = f;
      }
    }
    ASSERT_GT(level, 0.2f) << "the arranged clip sounds";
    if (row.heard_from > 0) {
      std::size_t low = 0, first = frames;
      for (std::size_t f = row.heard_from; f < frames; ++f)
        if (std::fabs(arranged.left[f]) < 0.2f || std::fabs(launched.left[f]) < 0.2f) {
          ++low;
          first = std::min(first, f);
        }
      EXPECT_EQ(low, 0u) << "frames below 0.2 from " << static_cast<double>(row.heard_from) / kSecond
                           << " s, the first at " << static_cast<double>(first) / kSecond << " s";
    }
    EXPECT_LE(off, 1e-4f) << "at frame " << worst << " (" << static_cast<double>(worst) / kSecond << " s): arranged "
                          << arranged.left[worst] << ", launched " << launched.left[worst] << "; " << below
                          << " frames 0.05 off";
  }
}

INSTANTIATE_TEST_SUITE_P(CoreLauncherArranged, LaunchedRows, ::testing::Range<std::size_t>(0, kRowShares));

// What the launcher leaves to the arrangement: the song as it sounds with
// no launch at all, from `from` on.
struct Plain {
  std::string dc, quiet;
  std::function<void(json&)> setup;
  core_rig::Rendered render(std::size_t frames) const {
    Live live;
    live.project = project(dc, quiet, 16);
    setup(live.project);
    live.build(true);
    live.play(512);
    live.rig.core->play();
    return live.play(frames);
  }
};

float largest_difference(const core_rig::Rendered& a, const core_rig::Rendered& b, std::size_t from,
                         std::size_t to) {
  float d = 0.0f;
  for (std::size_t f = from; f < to && f < a.left.size() && f < b.left.size(); ++f)
    d = std::max(d, std::fabs(a.left[f] - b.left[f]));
  return d;
}

std::uint32_t clip_slot(const Live& live, const std::string& id) {
  for (const auto& [s, name] : live.session.names.launch.clips)
    if (name == id) return s;
  ADD_FAILURE() << "no launch clip " << id;
  return 0;
}

// The track's arrangement: a 16-bar note of pattern "p" on the sampler, or
// a 16-bar audio clip.
void arranged_note(json& p) {
  p["playlist"]["clips"]["a"] = {{"kind", "pattern"}, {"trackId", "t"}, {"start", 0}, {"length", 16 * kBar},
                                 {"patternId", "p"}};
}
void arranged_audio(json& p) {
  p["playlist"]["clips"]["a"] = {{"kind", "audio"}, {"trackId", "t"}, {"channelId", "c"}, {"start", 0},
                                 {"length", 16 * kBar}};
}

// A launch pressed at 0.5 s with a bar's quantum, so due at 2 s, and taken
// back to the arrangement at 1 s while only queued: the arrangement plays on
// as if nothing had been pressed.
TEST(CoreLauncherArranged, BackToTheArrangementBeforeAQueuedLaunchLeavesTheArrangementPlaying) {
  testsupport::TempDir dir;
  const std::string dc = dc_file(dir, "dc.wav", 0.5f);
  const std::string quiet = dc_file(dir, "quiet.wav", 0.25f);
  struct Case {
    const char* what;
    std::function<void(json&)> arrangement;
    bool scene;
  };
  for (const Case& c : {Case{"a note, a clip queued", arranged_note, false},
                        Case{"an audio clip, a clip queued", arranged_audio, false},
                        Case{"a note, a scene queued", arranged_note, true}}) {
    SCOPED_TRACE(c.what);
    const auto plain = Plain{dc, quiet, c.arrangement}.render(6 * kSecond);
    Live live;
    live.project = project(dc, quiet, 16);
    c.arrangement(live.project);
    launch_clip(live.project, false, kBar);
    live.project["session"]["clips"]["l"]["patternId"] = "e";
    live.build(true);
    live.play(512);
    live.rig.core->play();
    core_rig::Rendered out = live.play(kSecond / 2);
    const engine::launcher::LaunchCmd press =
        c.scene ? engine::launcher::LaunchCmd{engine::launcher::SceneLaunch{live.rig.core->program().launcher.scenes.at(0).slot}}
                : engine::launcher::LaunchCmd{engine::launcher::ClipLaunch{clip_slot(live, "l"), false}};
    ASSERT_TRUE(live.rig.push(Cmd::launcher(press)));
    auto more = live.play(kSecond / 2);
    out.left.insert(out.left.end(), more.left.begin(), more.left.end());
    ASSERT_TRUE(live.rig.push(Cmd::launcher(engine::launcher::BackToArrangement{})));
    more = live.play(5 * kSecond);
    out.left.insert(out.left.end(), more.left.begin(), more.left.end());
    float level = 1.0f;
    for (std::size_t f = 5 * kSecond; f < 6 * kSecond; ++f) level = std::min(level, std::fabs(out.left[f]));
    EXPECT_NEAR(level, 0.5f, 1e-3f) << "the lowest level of the arrangement from 5 s to 6 s";
    EXPECT_LE(largest_difference(plain, out, 0, 6 * kSecond), 1e-4f);
  }
}

// The launch clip that plays taken away by an edit at 3 s (the clip, its
// scene, or every scene): its track plays its arrangement again, and the
// launcher reports the track as following it.
TEST(CoreLauncherArranged, ALaunchClipTakenAwayWhileItPlaysGivesItsTrackBackToTheArrangement) {
  testsupport::TempDir dir;
  const std::string dc = dc_file(dir, "dc.wav", 0.5f);
  const std::string quiet = dc_file(dir, "quiet.wav", 0.25f);
  struct Case {
    const char* what;
    std::function<void(json&)> edit;
  };
  const Case cases[] = {
      {"the clip deleted", [](json& p) { p["session"]["clips"].erase("l"); }},
      {"its scene deleted",
       [](json& p) {
         p["session"]["scenes"].erase("s");
         p["session"]["sceneOrder"] = json::array();
       }},
      {"the scene order emptied", [](json& p) { p["session"]["sceneOrder"] = json::array(); }},
  };
  const auto plain = Plain{dc, quiet, arranged_audio}.render(6 * kSecond);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Live live;
    live.project = project(dc, quiet, 16);
    arranged_audio(live.project);
    launch_clip(live.project, false, kBar);
    live.build(true);
    live.play(512);
    live.rig.core->play();
    core_rig::Rendered out = live.play(kSecond / 2);
    ASSERT_TRUE(live.rig.push(Cmd::launcher(engine::launcher::ClipLaunch{clip_slot(live, "l"), false})));
    auto more = live.play(5 * kSecond / 2);
    out.left.insert(out.left.end(), more.left.begin(), more.left.end());
    c.edit(live.project);
    live.build(false);
    more = live.play(3 * kSecond);
    out.left.insert(out.left.end(), more.left.begin(), more.left.end());
    EXPECT_LE(largest_difference(plain, out, 3 * kSecond + kSecond / 10, 6 * kSecond), 1e-4f);
    const auto& launch = live.rig.shared->launch;
    for (const auto& [slot, id] : live.session.names.launch.tracks) {
      if (id != "t") continue;
      const bool reported = launch.active.load() && launch.overridden[slot].load();
      EXPECT_FALSE(reported) << "the track is reported as taken, but plays its arrangement";
    }
  }
}

// A scene at 90 BPM launched at 0.5 s, in at 2 s, over the song's tempo
// curve: the tempo stays 90 until back to the arrangement, and the song's
// time is the time played. Back to the arrangement the curve takes over, and
// the time goes on from there.
TEST(CoreLauncherArranged, ASceneTempoHoldsOverTheSongsTempoCurve) {
  testsupport::TempDir dir;
  const std::string dc = dc_file(dir, "dc.wav", 0.5f);
  struct Case {
    const char* what;
    double from, to;  // BPM of the curve over 16 bars
  };
  for (const Case c : {Case{"a ramp", 120.0, 150.0}, Case{"a flat curve", 120.0, 120.0}}) {
    SCOPED_TRACE(c.what);
    Live live;
    live.project = project(dc, dc, 16);
    live.project["automations"] = {{"tempo",
                                    {{"target", "transport/bpm"},
                                     {"points", {{"a", {{"tick", 0}, {"value", tempo_value(c.from)}}},
                                                 {"b", {{"tick", 16 * kBar}, {"value", tempo_value(c.to)}}}}}}}};
    live.project["playlist"]["clips"]["tempo"] = {{"kind", "automation"}, {"start", 0}, {"length", 16 * kBar},
                                                  {"automationId", "tempo"}};
    live.project["session"]["scenes"]["s"]["tempo"] = 90;
    launch_clip(live.project, false, kBar);
    live.build(true);
    live.play(512);
    live.rig.core->play();
    live.play(kSecond / 2);
    ASSERT_TRUE(live.rig.push(
        Cmd::launcher(engine::launcher::SceneLaunch{live.rig.core->program().launcher.scenes.at(0).slot})));
    std::size_t played = kSecond / 2;
    live.play(2 * kSecond);
    played += 2 * kSecond;
    double lo = 1e9, hi = 0.0;
    for (int b = 0; b < 400; ++b) {
      live.play(512);
      played += 512;
      const double bpm = live.rig.shared->bpm.load();
      lo = std::min(lo, bpm);
      hi = std::max(hi, bpm);
    }
    EXPECT_EQ(lo, 90.0);
    EXPECT_EQ(hi, 90.0);
    EXPECT_NEAR(live.rig.shared->position_sec.load(), static_cast<double>(played) / kSecond, 1e-3);
    ASSERT_TRUE(live.rig.push(Cmd::launcher(engine::launcher::BackToArrangement{})));
    live.play(512);
    played += 512;
    const double tick = live.rig.shared->position.load();
    const double curve = c.from + (c.to - c.from) * tick / (16 * kBar);
    EXPECT_NEAR(live.rig.shared->bpm.load(), curve, 0.2) << "at tick " << tick;
    // The time goes on from the time played, the curve's ticks counted on.
    EXPECT_NEAR(live.rig.shared->position_sec.load(), static_cast<double>(played) / kSecond, 1e-3);
    live.play(kSecond);
    played += kSecond;
    EXPECT_NEAR(live.rig.shared->position_sec.load(), static_cast<double>(played) / kSecond, 1e-3);
  }
}

}  // namespace core_launcher_arranged_test
