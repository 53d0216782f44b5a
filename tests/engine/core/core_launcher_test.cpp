// The clip launcher on the audio thread: quantised launches, launch modes,
// clip ends, follow actions, back to arrangement, recording spans, batches
// and what is published.
#include "engine/core/core.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>

#include "dsp/instruments/audioclip.h"
#include "dsp/sample_data.h"
#include "support/alloc_guard.h"
#include "support/core_rig.h"
#include "support/probes.h"
#include "support/sh.h"

namespace core_launcher_test {

using engine::core::Cmd;
using engine::launcher::FollowAction;
using engine::launcher::kNoClip;
using engine::launcher::kStopQueued;
using engine::launcher::LaunchClipProg;
using engine::launcher::BackToArrangement;
using engine::launcher::ClipLaunch;
using engine::launcher::LaunchCmd;
using engine::launcher::LaunchRecording;
using engine::launcher::SceneLaunch;
using engine::launcher::TrackStop;
using engine::launcher::LaunchRecMsg;
using engine::program::NoteProg;
using engine::program::PatternProg;
using engine::program::Program;

constexpr double kTpf = 0.04;  // 120 BPM at 48 kHz
constexpr std::uint8_t kArrKey = 60;
constexpr std::uint8_t kKeyA = 72;  // clip 0
constexpr std::uint8_t kKeyB = 74;  // clip 1
constexpr std::uint8_t kKeyC = 76;  // clip 2

std::uint64_t frame(double tick) { return static_cast<std::uint64_t>(std::llround(tick / kTpf)); }

// A bar with a note on every beat.
PatternProg beats(std::uint8_t key) {
  PatternProg p;
  p.length = 3840.0;
  for (int i = 0; i < 4; ++i) {
    NoteProg n;
    n.tick = 960.0 * i;
    n.length = 100.0;
    n.channel = 0;
    n.key = key;
    p.notes.push_back(n);
  }
  return p;
}

LaunchClipProg clip(std::uint32_t slot, std::uint32_t pattern, std::uint32_t scene) {
  LaunchClipProg c;
  c.slot = slot;
  c.track_slot = 0;
  c.scene_index = scene;
  c.pattern_slot = pattern;
  c.length = 3840.0;
  c.quantize = 3840.0;
  c.seed = 12345;
  return c;
}

// Song mode; an arrangement pattern clip of beats (key 60) on lane 0 from 0
// to 4 bars; lane 0 of the launcher holds clips 0, 1, 2 (keys 72, 74, 76),
// of scenes 0, 1, 2 (slots 10, 11, 12).
std::unique_ptr<Program> program(bool song = true) {
  auto p = core_rig::basic_program(1);
  p->song_mode = song;
  p->song_length = 8 * 3840.0;
  p->patterns.push_back(beats(kArrKey));
  p->patterns.push_back(beats(kKeyA));
  p->patterns.push_back(beats(kKeyB));
  p->patterns.push_back(beats(kKeyC));
  p->pattern_slot = 0;
  p->pattern_clips.push_back({0.0, 4 * 3840.0, 0.0, 0, 0});
  p->pattern_clip_reach = 4 * 3840.0;
  auto& l = p->launcher;
  for (std::uint32_t i = 0; i < 3; ++i) {
    l.clips.push_back(clip(i, i + 1, i));
    l.clip_index.push_back(i);
    l.scenes.push_back({10 + i, i});
  }
  engine::launcher::LaneProg lane;
  lane.clips = {0, 1, 2};
  lane.track_slot = 0;
  l.lanes.push_back(lane);
  l.lane_index = {0};
  return p;
}

// An arrangement audio clip on the lane's channel over the first 8 bars.
void add_arrangement_audio_clip(Program& p) {
  engine::program::AudioClipProg a;
  a.start = 0.0;
  a.end = 8 * 3840.0;
  a.channel = 0;
  a.lane = 0;
  a.key = 50;
  p.audio_clips.push_back(a);
  p.audio_clip_reach = a.end;
}

struct Launch {
  core_rig::Rig rig;
  probe::Instrument* probe = nullptr;
  std::uint64_t frames = 0;

  // `wired`: a core with a retire ring, which frees nothing itself.
  explicit Launch(std::unique_ptr<Program> p, bool wired = false)
      : rig(wired ? core_rig::make_rig() : core_rig::make_private(48000.0f, false)) {
    auto b = core_rig::batch_of(std::move(p));
    auto inst = std::make_unique<probe::Instrument>(probe::InstrumentOptions{.active = true, .capacity = 65536});
    probe = inst.get();
    b->instruments.emplace_back(0u, std::move(inst));
    rig.core->apply_batch(std::move(b));
  }
  engine::core::Core& core() { return *rig.core; }
  const engine::launcher::LaunchLane& lane() { return rig.core->launch.lanes[0]; }
  // Renders whole 32-frame blocks, so each probe call is one sub-block.
  void to_frame(std::uint64_t f) {
    f = (f + 31) / 32 * 32;
    if (f > frames) rig.render(f - frames, 32);
    frames = std::max(frames, f);
  }
  // Renders on to the frame of `tick` counted from the start of the run.
  void to_tick(double tick) { to_frame(frame(tick)); }
  void cmd(const LaunchCmd& c) { ASSERT_TRUE(rig.push(Cmd::launcher(c))); }
  void press(std::uint32_t id) { cmd(ClipLaunch{id, false}); }
  void release(std::uint32_t id) { cmd(ClipLaunch{id, true}); }
  void push(Cmd c) { ASSERT_TRUE(rig.push(std::move(c))); }
  void set_clip(std::uint32_t id, const std::function<void(LaunchClipProg&)>& edit) {
    edit(core().program().launcher.clips[id]);
  }
  // Frames of the note-ons of `key`.
  std::vector<std::uint64_t> ons(std::uint8_t key) const {
    std::vector<std::uint64_t> out;
    for (const auto& c : probe->calls())
      if (c.kind == probe::Call::NoteOn && c.key == key) out.push_back(c.block * 32 + c.offset);
    return out;
  }
  // The last call for `key` was a note-on: the note still sounds.
  bool sounding(std::uint8_t key) const {
    bool on = false;
    for (const auto& c : probe->calls())
      if (c.key == key && (c.kind == probe::Call::NoteOn || c.kind == probe::Call::NoteOff))
        on = c.kind == probe::Call::NoteOn;
    return on;
  }
  std::vector<std::uint64_t> ons_from(std::uint8_t key, std::uint64_t from) const {
    std::vector<std::uint64_t> out;
    for (auto f : ons(key))
      if (f >= from) out.push_back(f);
    return out;
  }
};

// A loop over the song's first bar of `bar` ticks.
void one_bar_loop(Program& p, double bar) {
  p.loop_enabled = true;
  p.loop_start = 0.0;
  p.loop_end = bar;
}

std::vector<std::uint64_t> frames_of(std::initializer_list<double> ticks) {
  std::vector<std::uint64_t> out;
  for (double t : ticks) out.push_back(frame(t));
  return out;
}

TEST(CoreLauncher, LaunchWaitsForTheBarAndSilencesTheArrangementLane) {
  Launch l(program());
  l.core().play();
  l.to_tick(100.0);
  l.press(0);
  l.to_tick(2 * 3840.0 + 10.0);
  EXPECT_EQ(l.ons(kKeyA), frames_of({3840.0, 4800.0, 5760.0, 6720.0, 7680.0}));
  EXPECT_EQ(l.ons(kArrKey), frames_of({0.0, 960.0, 1920.0, 2880.0}));
  EXPECT_EQ(l.lane().playing, 0u);
  EXPECT_TRUE(l.lane().overriding);
}

TEST(CoreLauncher, LaunchWhileStoppedPlaysAtOnceInForcedSongMode) {
  Launch l(program(false));
  l.core().locate(960.0);
  l.press(0);
  l.to_frame(64);
  EXPECT_TRUE(l.core().playing);
  EXPECT_TRUE(l.rig.shared->song_mode.load());
  ASSERT_FALSE(l.ons(kKeyA).empty());
  EXPECT_EQ(l.ons(kKeyA)[0], 0u);  // the clip starts from its beginning at the play position
  l.push(Cmd::simple(Cmd::Stop));
  l.to_frame(128);
  EXPECT_FALSE(l.rig.shared->song_mode.load());
  EXPECT_EQ(l.core().mode, 2);
  EXPECT_EQ(l.lane().playing, kNoClip);
  EXPECT_FALSE(l.lane().overriding);
}

TEST(CoreLauncher, GateReleaseCancelsOrStopsAtTheNextQuantum) {
  {
    Launch l(program());
    l.set_clip(0, [](LaunchClipProg& c) { c.mode = 1; });
    l.core().play();
    l.to_tick(100.0);
    l.press(0);
    l.to_tick(1000.0);
    l.release(0);
    l.to_tick(2 * 3840.0);
    EXPECT_TRUE(l.ons(kKeyA).empty());
    EXPECT_EQ(l.lane().queued, kNoClip);
  }
  {
    Launch l(program());
    l.set_clip(0, [](LaunchClipProg& c) { c.mode = 1; });
    l.core().play();
    l.to_tick(100.0);
    l.press(0);
    l.to_tick(4000.0);
    l.release(0);
    l.to_tick(3 * 3840.0);
    EXPECT_EQ(l.ons(kKeyA), frames_of({3840.0, 4800.0, 5760.0, 6720.0}));
    EXPECT_EQ(l.lane().playing, kNoClip);
    EXPECT_TRUE(l.lane().overriding);
    EXPECT_TRUE(l.ons_from(kArrKey, frame(3840.0)).empty());
  }
}

TEST(CoreLauncher, HeldRepeatRelaunchesEveryQuantumAcrossWrapsAndReplays) {
  auto p = program();
  p->loop_enabled = true;
  p->loop_start = 0.0;
  p->loop_end = 3840.0;
  Launch l(std::move(p));
  l.set_clip(0, [](LaunchClipProg& c) {
    c.mode = 3;
    c.quantize = 1440.0;
  });
  // Each relaunch restarts the clip, so a pass of the loop hears its first
  // beat at each relaunch (0, 1440, 2880) and its second one 960 later.
  const double pass[] = {0.0, 960.0, 1440.0, 2400.0, 2880.0};
  auto expect = [&](std::vector<double> head, double from, double until) {
    std::vector<std::uint64_t> out;
    for (double t : head) out.push_back(frame(t));
    for (double base = from; base < until; base += 3840.0)
      for (double t : pass)
        if (base + t < until) out.push_back(frame(base + t));
    return out;
  };
  l.core().play();
  l.to_tick(100.0);
  l.press(0);
  l.to_tick(3 * 3840.0);
  EXPECT_EQ(l.ons(kKeyA), expect({1440.0, 2400.0, 2880.0}, 3840.0, 3 * 3840.0));

  // Released: the clip plays on without relaunching.
  l.release(0);
  l.to_tick(4 * 3840.0);
  EXPECT_EQ(l.lane().queued, kNoClip);

  // Stopped, then played from tick 1000 by a new press: relaunches at 1440,
  // 2880 and the wrap, measured from the new start.
  l.push(Cmd::simple(Cmd::Stop));
  l.push(Cmd::locate(1000.0));
  l.press(0);
  const std::uint64_t start = l.frames;
  l.to_frame(start + frame(3 * 3840.0));
  std::vector<std::uint64_t> again;
  for (auto f : l.ons_from(kKeyA, start)) again.push_back(f - start);
  EXPECT_EQ(again, expect({0.0, 440.0, 1400.0, 1880.0}, 2840.0, 3 * 3840.0));
}

// A transport loop from 960 to 2880 holds no bar line: a launch quantised to
// the bar starts at the loop's start, and one quantised to the half note at
// the half note inside the loop.
TEST(CoreLauncher, LaunchInALoopWithoutItsQuantumStartsAtTheLoop) {
  struct Case {
    double quantum;
    double press;  // song tick
    double first;  // ticks of play before the clip's first hit
  };
  for (const Case c : {Case{3840.0, 1000.0, 2880.0}, Case{3840.0, 100.0, 960.0}, Case{1920.0, 2000.0, 3840.0}}) {
    SCOPED_TRACE(testing::Message() << c.quantum << " at " << c.press);
    auto p = program();
    p->loop_enabled = true;
    p->loop_start = 960.0;
    p->loop_end = 2880.0;
    Launch l(std::move(p));
    l.set_clip(0, [&](LaunchClipProg& k) { k.quantize = c.quantum; });
    l.core().play();
    l.to_tick(c.press);
    l.press(0);
    l.to_tick(4 * 3840.0);
    ASSERT_FALSE(l.ons(kKeyA).empty());
    EXPECT_EQ(l.ons(kKeyA).front(), frame(c.first));
    EXPECT_EQ(l.lane().playing, 0u);
  }
}

TEST(CoreLauncher, TogglePressOnAPlayingClipQueuesAStop) {
  Launch l(program());
  l.set_clip(0, [](LaunchClipProg& c) { c.mode = 2; });
  l.core().play();
  l.press(0);
  l.to_tick(4000.0);
  EXPECT_EQ(l.lane().playing, 0u);
  l.press(0);
  l.to_tick(4100.0);
  EXPECT_EQ(l.rig.shared->launch.queued[0].load(), kStopQueued);
  l.to_tick(7700.0);
  EXPECT_EQ(l.lane().playing, kNoClip);
  EXPECT_TRUE(l.ons_from(kKeyA, frame(7680.0)).empty());
}

TEST(CoreLauncher, NonLoopingClipEndsAfterItsLength) {
  Launch l(program());
  l.set_clip(0, [](LaunchClipProg& c) {
    c.looped = false;
    c.length = 1920.0;
  });
  l.press(0);
  l.to_tick(3 * 3840.0);
  EXPECT_EQ(l.ons(kKeyA), frames_of({0.0, 960.0}));
  EXPECT_EQ(l.lane().playing, kNoClip);
  EXPECT_TRUE(l.lane().overriding);
  // Every note of the clip was released.
  EXPECT_EQ(l.core().pending_offs(), 0u);
}

TEST(CoreLauncher, FollowActionsFollowChanceAndAreRepeatable) {
  struct Case {
    double chance;
    FollowAction action;
    std::uint8_t other;
    std::uint32_t playing;  // after the follow time
  };
  const Case cases[] = {
      {1.0, FollowAction::Next, static_cast<std::uint8_t>(FollowAction::Stop), 1u},
      {0.0, FollowAction::Next, static_cast<std::uint8_t>(FollowAction::Stop), kNoClip},
      {0.0, FollowAction::Stop, static_cast<std::uint8_t>(FollowAction::Last), 2u},
  };
  for (const auto& c : cases) {
    Launch l(program());
    l.set_clip(0, [&](LaunchClipProg& k) {
      k.chance = c.chance;
      k.action = c.action;
      k.other = c.other;
      k.after = 1920.0;
    });
    l.press(0);
    l.to_tick(1900.0);
    EXPECT_EQ(l.lane().playing, 0u);
    l.to_tick(2000.0);
    EXPECT_EQ(l.lane().playing, c.playing) << c.chance;
  }

  // "Any" with a half chance: the sequence of clips depends only on the
  // seeds, the play count and the lane's decisions.
  auto run = [] {
    Launch l(program());
    for (std::uint32_t i = 0; i < 3; ++i)
      l.set_clip(i, [](LaunchClipProg& k) {
        k.chance = 0.5;
        k.action = FollowAction::Any;
        k.other = static_cast<std::uint8_t>(FollowAction::Other);
        k.after = 960.0;
      });
    l.press(0);
    std::vector<std::uint32_t> seq;
    for (int i = 1; i <= 12; ++i) {
      l.to_tick(960.0 * i + 480.0);
      seq.push_back(l.lane().playing);
    }
    return seq;
  };
  const auto a = run();
  EXPECT_EQ(a, run());
  EXPECT_NE(std::count(a.begin(), a.end(), a[0]), static_cast<long>(a.size()));
}

// A one-bar loop returns to its start every bar; clips that follow on every
// beat relaunch across those returns. Each launched note
// ends after its own length, once, and no note starts twice.
TEST(CoreLauncher, FollowActionsAcrossSongReturnsEndEveryNoteAfterItsLength) {
  const FollowAction actions[] = {FollowAction::Again, FollowAction::Next, FollowAction::Other};
  for (const FollowAction action : actions) {
    auto p = program();
    one_bar_loop(*p, 3840.0);
    p->pattern_clips.clear();
    p->pattern_clip_reach = 0.0;
    Launch l(std::move(p));
    for (std::uint32_t i = 0; i < 3; ++i)
      l.set_clip(i, [&](LaunchClipProg& k) {
        k.action = action;
        k.other = static_cast<std::uint8_t>(action);
        k.after = 960.0;
      });
    l.press(0);
    l.to_tick(960.0 * 32 + 480.0);
    std::map<std::uint8_t, std::uint64_t> on_at;
    std::size_t ons = 0;
    for (const auto& c : l.probe->calls()) {
      const std::uint64_t f = c.block * 32 + c.offset;
      if (c.kind == probe::Call::NoteOn) {
        EXPECT_FALSE(on_at.contains(c.key)) << "key " << int(c.key) << " started again at tick " << f * kTpf
                                            << " while sounding";
        on_at[c.key] = f;
        ++ons;
      } else if (c.kind == probe::Call::NoteOff) {
        const auto it = on_at.find(c.key);
        if (it == on_at.end()) continue;
        EXPECT_EQ(f - it->second, frame(100.0)) << "key " << int(c.key) << " from tick " << it->second * kTpf;
        on_at.erase(it);
      }
    }
    EXPECT_TRUE(on_at.empty()) << "a note still sounds";
    EXPECT_EQ(ons, 33u) << "one note per beat";
  }
}

TEST(CoreLauncher, BackToArrangementRestartsTheLanesAudioClips) {
  auto p = program();
  p->pattern_clips.clear();
  add_arrangement_audio_clip(*p);
  Launch l(std::move(p));
  l.press(0);
  l.to_tick(2000.0);
  EXPECT_TRUE(l.ons(50).empty());  // the lane overrode the arrangement from the start
  l.cmd(BackToArrangement{});
  l.to_tick(2100.0);
  EXPECT_EQ(l.ons(50).size(), 1u);
  EXPECT_FALSE(l.lane().overriding);
  EXPECT_EQ(l.lane().playing, kNoClip);
  EXPECT_TRUE(l.ons_from(kKeyA, frame(2100.0)).empty());
}

TEST(CoreLauncher, ArmedRecordingSendsSpansAndTheEndOfPass) {
  Launch l(program());
  auto rx = l.rig.shared->launch.take_consumer();
  ASSERT_TRUE(rx);
  l.cmd(LaunchRecording{true});
  l.core().play();
  l.to_tick(100.0);
  l.press(0);
  l.to_tick(4000.0);
  l.cmd(TrackStop{0});
  l.to_tick(8000.0);
  LaunchRecMsg m;
  ASSERT_TRUE(rx->try_pop(m));
  EXPECT_EQ(m.kind, LaunchRecMsg::Span);
  EXPECT_EQ(m.track_slot, 0u);
  EXPECT_EQ(m.clip_slot, 0u);
  EXPECT_NEAR(m.start, 3840.0, 1e-6);
  EXPECT_NEAR(m.end, 7680.0, 1e-6);
  EXPECT_FALSE(rx->try_pop(m));
  l.push(Cmd::simple(Cmd::Stop));
  l.to_tick(8100.0);
  ASSERT_TRUE(rx->try_pop(m));
  EXPECT_EQ(m.kind, LaunchRecMsg::EndOfPass);
  EXPECT_FALSE(rx->try_pop(m));
  EXPECT_EQ(l.core().launch.rec_overflow, 0u);
}

TEST(CoreLauncher, BatchesStopDroppedClipsAndResetDroppedLanes) {
  {
    Launch l(program());
    l.press(0);
    l.to_tick(1000.0);
    auto p = program();
    p->launcher.clip_index[0] = kNoClip;  // clip 0 is gone
    l.core().apply_batch(core_rig::batch_of(std::move(p), 2));
    l.to_tick(1100.0);
    EXPECT_EQ(l.lane().playing, kNoClip);
    EXPECT_EQ(l.core().pending_offs(), 0u);
    // Its track plays the arrangement again, from its next beat on.
    EXPECT_FALSE(l.lane().overriding);
    l.to_tick(2000.0);
    EXPECT_EQ(l.ons_from(kArrKey, frame(1100.0)), frames_of({1920.0}));
  }
  {
    Launch l(program());
    l.press(0);
    l.to_tick(1000.0);
    auto p = program();
    p->launcher.lane_index = {kNoClip};  // lane 0 is gone
    l.core().apply_batch(core_rig::batch_of(std::move(p), 2));
    EXPECT_EQ(l.lane().playing, kNoClip);
    EXPECT_FALSE(l.lane().overriding);
  }
}

TEST(CoreLauncher, ScenesStopsAndPublishedProgress) {
  Launch l(program());
  l.core().play();
  l.cmd(SceneLaunch{11});  // scene index 1: clip 1
  l.to_tick(3840.0 + 1920.0);
  const auto& shared = l.rig.shared->launch;
  EXPECT_TRUE(shared.active.load());
  EXPECT_EQ(shared.playing[0].load(), 1u);
  EXPECT_NEAR(shared.progress[0].load(), 0.5, 0.01);
  EXPECT_TRUE(shared.overridden[0].load());
  l.to_tick(2 * 3840.0 + 960.0);
  EXPECT_NEAR(shared.progress[0].load(), 0.25, 0.01);  // looping: modulo the length
  l.cmd(SceneLaunch{99});  // unknown scene
  l.cmd(TrackStop{kNoClip});
  l.to_tick(2 * 3840.0 + 1000.0);
  EXPECT_EQ(shared.queued[0].load(), kStopQueued);
  l.to_tick(3 * 3840.0 + 10.0);
  EXPECT_EQ(shared.playing[0].load(), kNoClip);
  EXPECT_EQ(shared.progress[0].load(), 0.0f);
}

// A scene's tempo comes in when the scene launches (at once from a stopped
// transport), holds across edits of the project, and gives way to the
// project's own at back to arrangement and at a stop.
TEST(CoreLauncher, SceneTempoHoldsFromItsLaunchUntilTheArrangement) {
  auto with_tempo = [] {
    auto p = program();
    p->launcher.scenes[1].tempo = 90.0;
    return p;
  };
  Launch l(with_tempo());
  l.core().play();
  l.to_tick(100.0);
  l.cmd(SceneLaunch{10});  // no tempo of its own
  l.cmd(SceneLaunch{11});
  l.to_tick(3800.0);
  EXPECT_EQ(l.rig.shared->bpm.load(), 120.0);
  l.to_frame(96000 + 2 * 32000 + 64);  // 120 BPM to the bar, then beats of 32000 frames
  EXPECT_EQ(l.rig.shared->bpm.load(), 90.0);
  // The new tempo sets the pace from the bar where the scene's clips start.
  const auto hits = l.ons(kKeyB);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0], 96000u);
  EXPECT_EQ(hits[1], 128000u);
  EXPECT_EQ(hits[2], 160000u);
  l.core().apply_batch(core_rig::batch_of(with_tempo(), 2));
  l.to_frame(l.frames + 64);
  EXPECT_EQ(l.rig.shared->bpm.load(), 90.0);
  l.cmd(BackToArrangement{});
  l.to_frame(l.frames + 64);
  EXPECT_EQ(l.rig.shared->bpm.load(), 120.0);

  l.push(Cmd::simple(Cmd::Stop));
  l.cmd(SceneLaunch{11});
  l.to_frame(l.frames + 64);
  EXPECT_TRUE(l.core().playing);
  EXPECT_EQ(l.rig.shared->bpm.load(), 90.0);
  l.push(Cmd::simple(Cmd::Stop));
  l.to_frame(l.frames + 64);
  EXPECT_EQ(l.rig.shared->bpm.load(), 120.0);
}

// A scene's tempo sets the pace from the tick its clips start on: from a
// stopped transport one scene starts at its tempo and a second, launched
// 20 ms later, takes over at the next bar; its beats then fall every beat
// of its tempo from that bar's frame, wherever the bar falls in a
// sub-block.
TEST(CoreLauncher, ASceneTempoPlacesItsBeatsFromItsClipsStart) {
  struct Case {
    double first, second;  // BPM
  };
  for (const Case c : {Case{80.0, 160.0}, Case{90.0, 150.0}, Case{70.0, 175.0}, Case{97.0, 61.0}}) {
    SCOPED_TRACE(testing::Message() << c.first << " then " << c.second << " BPM");
    auto p = program();
    p->pattern_clips.clear();
    p->launcher.scenes[0].tempo = c.first;
    p->launcher.scenes[1].tempo = c.second;
    Launch l(std::move(p));
    l.cmd(SceneLaunch{10});
    l.to_frame(960);
    l.cmd(SceneLaunch{11});
    const double bar = 3840.0 / (c.first * 960.0 / (48000.0 * 60.0));  // frames
    const double beat = 48000.0 * 60.0 / c.second;
    std::vector<std::uint64_t> expected;
    for (int k = 0; k < 5; ++k) expected.push_back(static_cast<std::uint64_t>(std::llround(bar + k * beat)));
    l.to_frame(expected.back() + 1);
    EXPECT_EQ(l.ons(kKeyB), expected);
  }
}

TEST(CoreLauncher, AudioClipsRetriggerEachPassAndResumeAfterALocate) {
  Launch l(program());
  l.set_clip(0, [](LaunchClipProg& c) {
    c.pattern_slot = kNoClip;
    c.channel_slot = 0;
    c.root = 50;
    c.length = 1920.0;
    c.offset = 240.0;
  });
  l.press(0);
  l.to_tick(2500.0);
  EXPECT_EQ(l.ons(50), frames_of({0.0, 1920.0}));
  // A locate while the clip plays leaves its voice to play on, and its next
  // pass comes a length after the last, wherever the song went.
  l.push(Cmd::locate(1000.0));
  l.to_frame(l.frames + 64);
  EXPECT_EQ(l.ons(50).size(), 2u);
  EXPECT_TRUE(l.sounding(50));
  l.to_tick(2 * 1920.0 + 100.0);
  const auto calls = l.probe->calls_of(probe::Call::NoteOn);
  ASSERT_EQ(l.ons(50).size(), 3u);
  EXPECT_EQ(l.ons(50).back(), frame(2 * 1920.0));
  EXPECT_NEAR(calls.back().meta.start_sec, 240.0 / 960.0 * 0.5, 1e-6);
  for (const auto& c : calls) EXPECT_EQ(c.key, 50);
}

// A one-bar loop wraps at every bar. A looping audio clip launched into it,
// with the song playing or from a stopped transport, plays once however often
// the song wraps: one voice, the level of one copy, and no sample step larger
// than the clip's own, at its own loop points too. A locate restarts it once,
// its old voice released.
TEST(CoreLauncher, LaunchedAudioClipPlaysOnceAcrossWraps) {
  namespace ac = dsp::instruments::audioclip;
  struct Case {
    double beats;  // per bar, in quarter notes
    double bars;   // of the clip
    double bpm;
    bool stopped;  // launched while the transport stands
  };
  for (const Case c : {Case{4.0, 4.0, 120.0, false}, Case{3.0, 2.0, 120.0, false}, Case{4.0, 4.0, 120.0, true},
                       Case{4.0, 4.0, 150.0, true}, Case{4.0, 4.0, 100.0, true}, Case{3.0, 2.0, 90.0, true}}) {
    SCOPED_TRACE(testing::Message() << c.beats << " beats, " << c.bpm << " BPM" << (c.stopped ? ", from stopped" : ""));
    const double tpf = c.bpm * 960.0 / (48000.0 * 60.0);
    auto frame = [&](double tick) { return static_cast<std::size_t>(std::llround(tick / tpf)); };
    const double bar = c.beats * 960.0;
    const double len = c.bars * bar;
    // A 100 Hz sine that fills the clip with whole periods, so its loop is
    // seamless.
    auto smp = std::make_shared<dsp::SampleData>();
    smp->sample_rate = 48000.0f;
    smp->channels.assign(1, std::vector<float>(frame(len)));
    for (std::size_t i = 0; i < smp->channels[0].size(); ++i)
      smp->channels[0][i] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * 100.0 * static_cast<double>(i) / 48000.0));
    float own_step = 0.0f;
    for (std::size_t i = 1; i < smp->channels[0].size(); ++i)
      own_step = std::max(own_step, std::fabs(smp->channels[0][i] - smp->channels[0][i - 1]));

    auto p = core_rig::basic_program(1);
    p->song_mode = true;
    one_bar_loop(*p, bar);
    p->time_sig_num = c.beats;
    p->bpm = c.bpm;
    auto& l = p->launcher;
    LaunchClipProg k = clip(0, kNoClip, 0);
    k.channel_slot = 0;
    k.length = len;
    k.quantize = bar;
    l.clips.push_back(k);
    l.clip_index.push_back(0);
    engine::launcher::LaneProg lane;
    lane.clips = {0};
    lane.track_slot = 0;
    l.lanes.push_back(lane);
    l.lane_index = {0};

    core_rig::Rig rig = core_rig::make_private(48000.0f, false);
    auto b = core_rig::batch_of(std::move(p));
    auto inst = std::make_unique<ac::AudioClip>(1024, 48000.0f);
    inst->set_sample(smp);
    ac::AudioClip* player = inst.get();
    b->instruments.emplace_back(0u, std::move(inst));
    rig.core->apply_batch(std::move(b));
    auto voices = [&] {
      const auto& v = player->manager().voices;
      return std::count_if(v.begin(), v.end(), [](const auto& x) { return x.active; });
    };

    if (!c.stopped) {
      rig.core->play();
      rig.render(frame(100.0), 256);
    }
    ASSERT_TRUE(rig.push(Cmd::launcher(ClipLaunch{0, false})));
    // The clip starts at the next bar (or at once), then plays three times
    // over while the song wraps at every one of its bars.
    const std::size_t lead = c.stopped ? 0 : frame(bar - 100.0);
    const core_rig::Rendered out = rig.render(lead + 3 * frame(len) + frame(bar / 2.0), 256);
    EXPECT_EQ(voices(), 1);
    float one = 0.0f;
    for (std::size_t i = lead; i < lead + frame(bar); ++i) one = std::max(one, std::fabs(out.left[i]));
    ASSERT_GT(one, 0.4f);
    for (std::size_t from = lead; from + frame(bar) <= out.left.size(); from += frame(bar)) {
      float peak = 0.0f;
      for (std::size_t i = from; i < from + frame(bar); ++i) peak = std::max(peak, std::fabs(out.left[i]));
      EXPECT_NEAR(peak, one, 0.01 * one) << "bar at frame " << from;
    }
    const float gain = one / 0.5f;
    float step = 0.0f;
    std::size_t worst = 0;
    for (std::size_t i = lead + 1; i < out.left.size(); ++i)
      if (std::fabs(out.left[i] - out.left[i - 1]) > step) {
        step = std::fabs(out.left[i] - out.left[i - 1]);
        worst = i;
      }
    EXPECT_LE(step, own_step * gain * 1.01f) << "at frame " << worst;

    // A locate restarts the clip where it is, once, with its voice released.
    ASSERT_TRUE(rig.push(Cmd::locate(bar / 2.0)));
    const core_rig::Rendered after = rig.render(frame(2 * bar), 256);
    EXPECT_EQ(voices(), 1);
    float peak = 0.0f;
    for (std::size_t i = frame(bar / 4.0); i < after.left.size(); ++i) peak = std::max(peak, std::fabs(after.left[i]));
    EXPECT_NEAR(peak, one, 0.01 * one);
  }
}

// Back to arrangement releases what the lane was sounding, pattern notes and
// audio clips alike, while the arrangement takes the lane over again.
TEST(CoreLauncher, BackToArrangementReleasesTheLanesNotes) {
  auto p = program();
  p->patterns[1]->notes.resize(1);
  p->patterns[1]->notes[0].length = 3000.0;  // sounds from 0 to 3000
  p->pattern_clips.clear();
  add_arrangement_audio_clip(*p);
  Launch l(std::move(p));
  l.set_clip(1, [](LaunchClipProg& c) {
    c.pattern_slot = kNoClip;
    c.channel_slot = 0;
    c.root = 51;
  });
  l.press(0);
  l.to_tick(1000.0);
  ASSERT_TRUE(l.sounding(kKeyA));
  l.cmd(BackToArrangement{});
  l.to_tick(1100.0);
  EXPECT_FALSE(l.sounding(kKeyA));
  EXPECT_EQ(l.core().pending_offs(), 1u);  // the arrangement's audio clip

  l.press(1);  // the launched audio clip at the next bar
  l.to_tick(3840.0 + 1000.0);
  ASSERT_TRUE(l.sounding(51));
  l.cmd(BackToArrangement{});
  l.to_tick(3840.0 + 1100.0);
  EXPECT_FALSE(l.sounding(51));
  EXPECT_TRUE(l.sounding(50));
}

// A one-bar loop wraps at every bar. A clip launched into it from a stopped
// transport hands over to the next clip, or stops, exactly at a wrap: the old
// clip plays no hit from there on and leaves no note sounding.
TEST(CoreLauncher, HandOverAtAWrapPlaysOnlyTheNewClip) {
  struct Case {
    double bpm;
    double beats;
  };
  const Case cases[] = {{90.0, 4.0}, {120.0, 4.0}, {124.0, 4.0}, {140.0, 4.0}, {97.0, 4.0},
                        {128.0, 4.0}, {174.0, 4.0}, {120.0, 3.0}, {140.0, 3.0}};
  for (const Case c : cases) {
    for (const bool stop : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.bpm << " BPM, " << c.beats << " beats, " << (stop ? "stop" : "launch"));
      const double bar = c.beats * 960.0;
      const double tpf = c.bpm * 960.0 / (48000.0 * 60.0);
      auto p = program();
      p->pattern_clips.clear();
      one_bar_loop(*p, bar);
      p->bpm = c.bpm;
      p->time_sig_num = c.beats;
      for (auto& pat : p->patterns) {
        pat->length = bar;
        pat->notes.resize(static_cast<std::size_t>(c.beats));
      }
      for (auto& k : p->launcher.clips) k.length = k.quantize = bar;
      Launch l(std::move(p));
      auto at = [&](double ticks) { return static_cast<std::uint64_t>(std::llround(ticks / tpf)); };
      l.press(0);
      l.to_frame(at(2.5 * bar));
      if (stop) l.cmd(TrackStop{0});
      else l.press(1);
      l.to_frame(at(5.0 * bar));
      const std::uint64_t last_beat = at(2.0 * bar + bar - 960.0);
      const auto after = l.ons_from(kKeyA, last_beat + 1);
      EXPECT_TRUE(after.empty()) << "clip 0 hit at frame " << after.front() << ", last beat " << last_beat;
      EXPECT_FALSE(l.sounding(kKeyA));
      if (!stop) {
        ASSERT_FALSE(l.ons(kKeyB).empty());
        EXPECT_GT(l.ons(kKeyB).front(), last_beat);
      }
    }
  }
}

TEST(CoreLauncher, AnOfflineCoreIgnoresTheLauncher) {
  core_rig::Rig rig = core_rig::make_private(48000.0f, true);
  rig.core->apply_batch(core_rig::batch_of(program()));
  ASSERT_TRUE(rig.push(Cmd::launcher(ClipLaunch{0, false})));
  rig.render(4096, 512);
  EXPECT_FALSE(rig.core->playing);
  EXPECT_EQ(rig.core->launch.lanes[0].queued, kNoClip);
}

// Heard from outside: the clicks of a clip launched at tick 100 with a bar's
// quantum start at 2 s (120 BPM).
TEST(CoreLauncher, FirstOnsetOfALaunchedClipIsAtTheBar) {
  if (!dsptest::sh("command -v aubioonset")) GTEST_SKIP() << "aubioonset is not installed";
  auto p = program();
  p->pattern_clips.clear();
  core_rig::Rig rig = core_rig::make_private(48000.0f, false);
  auto b = core_rig::batch_of(std::move(p));
  b->instruments.emplace_back(0u, std::make_unique<probe::Instrument>(probe::InstrumentOptions{.sine_hz = 1000.0, .amplitude = 0.5f}));
  rig.core->apply_batch(std::move(b));
  rig.core->play();
  core_rig::Rendered all = rig.render(frame(100.0), 256);
  ASSERT_TRUE(rig.push(Cmd::launcher(ClipLaunch{0, false})));
  const core_rig::Rendered rest = rig.render(3 * 48000, 256);
  all.left.insert(all.left.end(), rest.left.begin(), rest.left.end());
  all.right.insert(all.right.end(), rest.right.begin(), rest.right.end());
  const auto wav = std::filesystem::path(::testing::TempDir()) / "core_launcher_onsets.wav";
  core_rig::write_wav(wav, all, 48000);
  // A 64-frame hop keeps the detector's own grid well inside the tolerance.
  std::istringstream in(dsptest::sh_out("aubioonset -B 256 -H 64 -i " + dsptest::q(wav.string())));
  std::vector<double> onsets;
  for (double t; in >> t;) onsets.push_back(t);
  std::filesystem::remove(wav);
  ASSERT_FALSE(onsets.empty());
  EXPECT_NEAR(onsets[0], 2.0, 0.002);
}

// Launcher commands, live MIDI and sync messages (gaps, times running
// backwards, bursts) mixed with transport commands and batches at random:
// nothing allocates on the audio thread, the tempo and the position stay
// finite, and every published lane names a known clip or none.
TEST(CoreLauncher, RandomCommandsAllocateNothing) {
  Launch l(program(), true);
  auto spare = core_rig::batch_of(program(), 2);
  l.set_clip(1, [](LaunchClipProg& c) {
    c.mode = 3;
    c.quantize = 1.0;
    c.other = static_cast<std::uint8_t>(FollowAction::Any);
    c.action = FollowAction::Next;
    c.chance = 0.5;
    c.after = 240.0;
  });
  l.set_clip(2, [](LaunchClipProg& c) {
    c.mode = 1;
    c.looped = false;
    c.length = 500.0;
  });
  l.core().program().loop_enabled = true;
  l.core().program().loop_end = 2000.0;
  auto live = engine::record::live_channels(l.rig.shared->live);
  const auto port = std::make_shared<const std::string>("keys");
  l.core().attach_live(std::move(live.rt));
  auto& ls = *l.rig.shared->live;
  ls.target_slot = 0;
  ls.armed = true;
  ls.count_in_bars = 1;
  ls.monitoring = true;
  auto& cs = *l.rig.shared->clock;
  l.core().attach_clock(*cs.take_rt());
  auto sync = *cs.take_sync_in();
  auto clock_out = *cs.take_clock_out();
  cs.follow = true;
  cs.send = true;
  std::mt19937 rng(7);
  std::uint64_t t = 1'000'000'000;
  std::vector<float> left(32 * 40), right(32 * 40);
  std::size_t allocations = 0, frees = 0;
  for (int step = 0; step < 400; ++step) {
    const std::uint32_t r = rng();
    Cmd c;
    switch (r % 9) {
      case 0: c = Cmd::simple(Cmd::Play); break;
      case 1: c = Cmd::simple(Cmd::Stop); break;
      case 2: c = Cmd::simple(Cmd::Pause); break;
      case 3: c = Cmd::locate(static_cast<double>(rng() % 8000)); break;
      default: {
        const bool flag = rng() % 2;
        const std::uint32_t clip = rng() % 4;
        const std::uint32_t scene = 10 + rng() % 4;
        const std::uint32_t lane = rng() % 2 ? kNoClip : rng() % 4;
        const LaunchCmd choices[] = {ClipLaunch{clip, flag}, SceneLaunch{scene}, TrackStop{lane}, BackToArrangement{},
                                     LaunchRecording{flag}};
        c = Cmd::launcher(choices[rng() % 5]);
      }
    }
    l.push(std::move(c));
    for (std::uint32_t k = rng() % 64; k > 0; --k) {
      const std::uint8_t kinds[] = {0x90, 0x80, 0xB0, 0xE0};
      const std::uint8_t bytes[] = {kinds[rng() % 4], static_cast<std::uint8_t>(rng() % 128),
                                    static_cast<std::uint8_t>(rng() % 128)};
      std::uint8_t running = 0;
      live.ctl.sink->feed_at(t, port, bytes, running);
      float v = 0.1f;
      live.ctl.monitor->try_push(v);
    }
    const std::uint8_t statuses[] = {0xF8, 0xF8, 0xF8, 0xFA, 0xFB, 0xFC, 0xF2};
    for (std::uint32_t k = rng() % 300; k > 0; --k) {
      t = rng() % 10 == 0 ? t - 5'000'000 : t + (rng() % 30'000'000);
      engine::clock::SyncEv ev{t, static_cast<std::uint16_t>(rng() % 16384), statuses[rng() % 7]};
      sync.try_push(ev);
    }
    if (step == 200) l.push(Cmd::install(std::move(spare)));
    const std::size_t blocks = 1 + rng() % 40;
    {
      alloc_guard::Scope audio;
      for (std::size_t k = 0; k < blocks; ++k)
        l.core().process_stereo(std::span<float>(left.data(), 32), std::span<float>(right.data(), 32));
      allocations += audio.allocations();
      frees += audio.frees();
    }
    engine::clock::ClockEv sent;
    while (clock_out.try_pop(sent)) {
    }
    engine::record::RecMsg rec;
    while (live.ctl.records->try_pop(rec)) {
    }
    const auto& p = l.core().program();
    ASSERT_TRUE(std::isfinite(p.bpm));
    ASSERT_TRUE(std::isfinite(l.core().position));
    for (std::uint32_t lane = 0; lane < 2; ++lane) {
      const std::uint32_t playing = l.rig.shared->launch.playing[lane].load();
      ASSERT_TRUE(playing == kNoClip || playing < 3u) << playing;
    }
  }
  EXPECT_EQ(allocations, 0u);
  EXPECT_EQ(frees, 0u);
}

// A stop pressed while the transport is paused stops the clip there and
// then: when play resumes, the track stays silent, and the launcher says so.
TEST(CoreLauncher, AStopWhilePausedStopsTheClip) {
  for (const bool audio : {false, true}) {
    SCOPED_TRACE(audio ? "audio clip" : "pattern clip");
    Launch l(program());
    if (audio)
      l.set_clip(0, [](LaunchClipProg& c) {
        c.pattern_slot = kNoClip;
        c.channel_slot = 0;
        c.root = 51;
      });
    const std::uint8_t key = audio ? 51 : kKeyA;
    l.press(0);
    l.to_tick(1000.0);
    ASSERT_TRUE(l.sounding(key));
    l.push(Cmd::simple(Cmd::Pause));
    l.to_tick(1100.0);
    l.cmd(TrackStop{0});
    l.to_tick(1200.0);
    l.push(Cmd::simple(Cmd::Play));
    const std::uint64_t resumed = l.frames;
    l.to_frame(resumed + frame(2 * 3840.0));
    EXPECT_TRUE(l.ons_from(key, resumed).empty()) << "the stopped clip plays on";
    EXPECT_TRUE(l.ons_from(kArrKey, resumed).empty()) << "the track stays the launcher's";
    EXPECT_FALSE(l.sounding(key));
    EXPECT_EQ(l.lane().playing, kNoClip);
    EXPECT_TRUE(l.lane().overriding);
    EXPECT_EQ(l.rig.shared->launch.playing[0].load(), kNoClip);
    EXPECT_EQ(l.rig.shared->launch.queued[0].load(), kNoClip);
  }
}

// A launched note sounds to its own end whatever the song does: a 2-bar
// note of a 2-bar clip, launched into a one-bar loop (which returns to its
// start every bar) or over a 16-bar arrangement, is let go once, 2 bars
// after it started, and starts once.
TEST(CoreLauncher, ALaunchedNoteSoundsToItsOwnEndAcrossSongReturns) {
  for (const bool looped : {true, false}) {
    SCOPED_TRACE(looped ? "one-bar loop" : "16-bar arrangement");
    auto p = program();
    p->pattern_clips.clear();
    if (looped) one_bar_loop(*p, 3840.0);
    else p->pattern_clips.push_back({0.0, 16 * 3840.0, 0.0, 0, 0});
    auto& pat = *p->patterns[1];
    pat.length = 2 * 3840.0;
    pat.notes.resize(1);
    pat.notes[0].length = 2 * 3840.0;
    p->launcher.clips[0].length = 2 * 3840.0;
    p->patterns[0]->notes.clear();  // the arrangement's own pattern sounds nothing
    Launch l(std::move(p));
    l.core().play();
    l.to_tick(100.0);
    l.press(0);
    l.to_tick(3840.0 + 2 * 2 * 3840.0 + 100.0);  // two passes of the clip
    std::vector<std::uint64_t> ons, offs;
    for (const auto& c : l.probe->calls()) {
      if (c.key != kKeyA) continue;
      if (c.kind == probe::Call::NoteOn) ons.push_back(c.block * 32 + c.offset);
      if (c.kind == probe::Call::NoteOff) offs.push_back(c.block * 32 + c.offset);
    }
    EXPECT_EQ(ons, frames_of({3840.0, 3 * 3840.0, 5 * 3840.0}));
    EXPECT_EQ(offs, frames_of({3 * 3840.0, 5 * 3840.0}));
  }
}

// A launched audio clip plays its region and nothing of the file around it:
// a 1-bar region of DC 0.1 with 0.8 after it, looping or played once.
TEST(CoreLauncher, ALaunchedAudioClipSoundsOnlyItsRegion) {
  namespace ac = dsp::instruments::audioclip;
  for (const bool looping : {true, false}) {
    SCOPED_TRACE(looping ? "looping" : "one shot");
    auto smp = std::make_shared<dsp::SampleData>();
    smp->sample_rate = 48000.0f;
    smp->channels.assign(1, std::vector<float>(3 * frame(3840.0), 0.8f));
    std::fill_n(smp->channels[0].begin() + frame(1000.0), frame(3840.0), 0.1f);
    auto p = program();
    p->pattern_clips.clear();
    p->song_length = 0.0;
    LaunchClipProg& k = p->launcher.clips[0];
    k.pattern_slot = kNoClip;
    k.channel_slot = 0;
    k.offset = 1000.0;
    k.looped = looping;
    core_rig::Rig rig = core_rig::make_private(48000.0f, false);
    auto b = core_rig::batch_of(std::move(p));
    auto inst = std::make_unique<ac::AudioClip>(1024, 48000.0f);
    inst->set_sample(smp);
    b->instruments.emplace_back(0u, std::move(inst));
    rig.core->apply_batch(std::move(b));
    rig.core->play();
    rig.render(frame(100.0), 256);
    ASSERT_TRUE(rig.push(Cmd::launcher(ClipLaunch{0, false})));
    const core_rig::Rendered out = rig.render(frame(4.5 * 3840.0), 256);
    float most = 0.0f, inside = 0.0f;
    std::size_t loud = 0;
    for (std::size_t i = 0; i < out.left.size(); ++i) {
      most = std::max(most, std::fabs(out.left[i]));
      loud += std::fabs(out.left[i]) > 0.25f;
    }
    const std::size_t start = frame(3840.0 - 100.0);
    for (std::size_t i = start + 400; i < start + frame(3840.0) - 400; ++i) inside = std::max(inside, std::fabs(out.left[i]));
    EXPECT_NEAR(inside, 0.1f, 1e-4f) << "the region plays";
    EXPECT_LE(most, 0.1f + 1e-4f) << loud << " frames above 0.25";
  }
}

// Launched clips with nothing arranged: the song runs on from play rather
// than return to its start every bar, so a launch quantised to 4 bars
// pressed at 2.5 s starts at 8 s, and clock out sends no Stop, song
// position or Continue while it plays.
TEST(CoreLauncher, ASetOfLaunchedClipsOnlyRunsOnFromPlay) {
  auto p = program();
  p->pattern_clips.clear();
  p->song_length = 3840.0;  // one bar, as an empty song compiles
  p->launcher.clips[0].quantize = 4 * 3840.0;
  Launch l(std::move(p));
  auto& cs = *l.rig.shared->clock;
  l.core().attach_clock(*cs.take_rt());
  auto out = *cs.take_clock_out();
  cs.send = true;
  l.core().play();
  l.to_frame(120000);  // 2.5 s
  l.press(0);
  l.to_frame(12 * 48000);
  EXPECT_EQ(l.ons(kKeyA).front(), frame(4 * 3840.0));
  EXPECT_GT(l.rig.shared->position.load(), 5 * 3840.0);
  std::map<std::uint8_t, int> sent;
  engine::clock::ClockEv e;
  while (out.try_pop(e)) ++sent[e.status];
  EXPECT_EQ(sent[0xFC], 0) << "Stop";
  EXPECT_EQ(sent[0xFB], 0) << "Continue";
  EXPECT_LE(sent[0xF2], 1) << "song position";
  EXPECT_GE(sent[0xF8], 12 * 48) << "clock pulses";
}

}  // namespace core_launcher_test
