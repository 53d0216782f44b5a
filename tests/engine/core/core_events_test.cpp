// Note events and automation: swing, look-back, note-off cuts, event order,
// automation curves and targets, audio-clip starts and the event limits.
#include "engine/core/core.h"

#include <gtest/gtest.h>

#include <cmath>

#include "support/core_rig.h"
#include "support/probes.h"

namespace core_events_test {

using engine::core::Cmd;
using engine::program::AutoKind;
using engine::program::NoteProg;
using engine::program::PatternProg;
using engine::program::Program;

constexpr double kTpf = 0.04;  // 120 BPM at 48 kHz

NoteProg note(double tick, double length = 100.0, std::uint8_t key = 60) {
  NoteProg n;
  n.tick = tick;
  n.length = length;
  n.channel = 0;
  n.key = key;
  return n;
}

// A core playing `program` with an always-processed probe on channel 0.
struct Played {
  core_rig::Rig rig;
  probe::Instrument* probe = nullptr;
};

Played play(std::unique_ptr<Program> program, probe::InstrumentOptions o = {.active = true}) {
  Played p{core_rig::make_private(48000.0f, false)};
  auto b = core_rig::batch_of(std::move(program));
  auto inst = std::make_unique<probe::Instrument>(o);
  p.probe = inst.get();
  b->instruments.emplace_back(0u, std::move(inst));
  p.rig.core->apply_batch(std::move(b));
  return p;
}

// Absolute frames of the probe's calls of one kind (32-frame sub-blocks, the
// probe processed in every one).
std::vector<std::uint64_t> frames_of(const probe::Instrument& p, probe::Call::Kind kind) {
  std::vector<std::uint64_t> out;
  for (const auto& c : p.calls())
    if (c.kind == kind) out.push_back(c.block * 32 + c.offset);
  return out;
}

std::unique_ptr<Program> pattern_mode(PatternProg pat) {
  auto p = core_rig::basic_program(1);
  p->patterns.push_back(std::move(pat));
  p->pattern_slot = 0;
  return p;
}

std::unique_ptr<Program> song_with_clip(PatternProg pat, double start, double end) {
  auto p = core_rig::basic_program(1);
  p->song_mode = true;
  p->song_length = 100000.0;
  p->patterns.push_back(std::move(pat));
  p->pattern_clips.push_back({.start = start, .end = end, .offset = 0.0, .pattern = 0});
  p->pattern_clip_reach = end - start;
  return p;
}

// A song-mode program with one automation clip on a target of `kind`.
std::unique_ptr<Program> automated(AutoKind kind, std::vector<engine::program::AutoPoint> points, double start,
                                   double end, float max = 1.0f) {
  auto p = core_rig::basic_program(1);
  p->song_mode = true;
  p->song_length = 100000.0;
  engine::program::AutoTarget t;
  t.kind = kind;
  t.slot = 0;
  t.index = 4;
  t.spec.min = 0.0f;
  t.spec.max = max;
  p->targets.push_back(std::move(t));
  engine::program::AutoClipProg clip;
  clip.points = std::move(points);
  clip.start = start;
  clip.end = end;
  clip.target = 0;
  p->auto_clips.push_back(std::move(clip));
  return p;
}


TEST(CoreEvents, SwingDelaysOddSixteenths) {
  struct Case {
    double tick;
    double expect_tick;
  };
  for (Case c : {Case{240.0, 300.0}, Case{0.0, 0.0}, Case{480.0, 480.0}, Case{720.0, 780.0}}) {
    SCOPED_TRACE(c.tick);
    PatternProg pat;
    pat.notes.push_back(note(c.tick));
    auto prog = pattern_mode(pat);
    prog->swing = 0.5;
    prog->channels[0].swing = 1.0f;
    auto p = play(std::move(prog));
    p.rig.core->play();
    p.rig.render(25000, 1024);
    auto ons = frames_of(*p.probe, probe::Call::NoteOn);
    ASSERT_EQ(ons.size(), 1u);
    EXPECT_EQ(ons[0], static_cast<std::uint64_t>(std::llround(c.expect_tick / kTpf)));
  }
}

TEST(CoreEvents, ASwungLastSixteenthSoundsAcrossTheRepeat) {
  // A note at tick 3800 of a one-bar pattern swings to 3920: 80 ticks into
  // the next repetition.
  PatternProg pat;
  pat.notes.push_back(note(3800.0));
  auto swung = [](std::unique_ptr<Program> prog) {
    prog->swing = 1.0;
    prog->channels[0].swing = 1.0f;
    return prog;
  };
  {
    SCOPED_TRACE("song mode, through the look-back");
    auto p = play(swung(song_with_clip(pat, 0.0, 7680.0)));
    p.rig.core->play();
    p.rig.render(100000, 1024);
    EXPECT_EQ(frames_of(*p.probe, probe::Call::NoteOn), (std::vector<std::uint64_t>{98000}));
  }
  {
    SCOPED_TRACE("pattern mode, across the wrap");
    auto p = play(swung(pattern_mode(pat)));
    p.rig.core->play();
    p.rig.render(100000, 1024);
    // It also sounds 80 ticks into the first pass.
    EXPECT_EQ(frames_of(*p.probe, probe::Call::NoteOn), (std::vector<std::uint64_t>{2000, 98000}));
  }
}

TEST(CoreEvents, NoteOffsAndTheOrderOfOneFrame) {
  {
    SCOPED_TRACE("a clip that ends mid-note cuts its note-off");
    PatternProg pat;
    pat.notes.push_back(note(0.0, 2000.0));
    auto p = play(song_with_clip(pat, 0.0, 1000.0));
    p.rig.core->play();
    p.rig.render(30000, 1024);
    EXPECT_EQ(frames_of(*p.probe, probe::Call::NoteOff), (std::vector<std::uint64_t>{25000}));
  }
  {
    SCOPED_TRACE("notes at the pattern length are silent; length 0 lasts 1 tick");
    PatternProg pat;
    pat.length = 1920.0;
    pat.notes.push_back(note(0.0, 0.0));
    pat.notes.push_back(note(1920.0, 10.0, 61));
    auto p = play(pattern_mode(pat));
    p.rig.core->play();
    p.rig.render(47000, 1024);
    EXPECT_EQ(frames_of(*p.probe, probe::Call::NoteOn), (std::vector<std::uint64_t>{0}));
    // Due at tick 1 (frame 25); due note-offs are collected before the range's
    // notes start, so it comes out at the start of the next range.
    EXPECT_EQ(frames_of(*p.probe, probe::Call::NoteOff), (std::vector<std::uint64_t>{32}));
  }
  {
    SCOPED_TRACE("a retrigger: the note-off goes first");
    PatternProg pat;
    pat.notes.push_back(note(0.0, 480.0));
    pat.notes.push_back(note(480.0, 480.0));
    auto p = play(pattern_mode(pat));
    p.rig.core->play();
    p.rig.render(12100, 1024);
    std::vector<probe::Call::Kind> at;
    for (const auto& c : p.probe->calls())
      if ((c.kind == probe::Call::NoteOn || c.kind == probe::Call::NoteOff) && c.block * 32 + c.offset == 12000)
        at.push_back(c.kind);
    EXPECT_EQ(at, (std::vector<probe::Call::Kind>{probe::Call::NoteOff, probe::Call::NoteOn}));
  }
}

TEST(CoreEvents, AutomationCurvesAndTargets) {
  struct Case {
    double tension;
    float expect;
  };
  for (Case c : {Case{1.0, static_cast<float>(std::pow(0.5, 1.0 / 8.0))}, Case{-1.0, static_cast<float>(std::pow(0.5, 8.0))},
                 Case{0.0, 0.5f}}) {
    SCOPED_TRACE(c.tension);
    auto p = play(automated(AutoKind::InstrumentParam, {{0.0, 0.0, c.tension}, {100.0, 1.0, 0.0}}, 0.0, 1000.0));
    p.rig.core->locate(50.0);
    p.rig.core->play();
    p.rig.render(1);
    auto sets = p.probe->calls_of(probe::Call::SetParam);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].index, 4u);
    EXPECT_NEAR(sets[0].value, c.expect, 1e-6);
  }
}

TEST(CoreEvents, LeavingAClipWritesItsFinalValueOnce) {
  auto p = play(automated(AutoKind::InstrumentParam, {{0.0, 0.0, 0.0}, {400.0, 0.5, 0.0}}, 0.0, 100.0));
  p.rig.core->play();
  p.rig.render(2500 + 64);  // past tick 100
  auto sets = p.probe->calls_of(probe::Call::SetParam);
  ASSERT_GE(sets.size(), 2u);
  EXPECT_EQ(sets.back().value, 0.5f * 100.0f / 400.0f);
  const std::size_t after_leaving = sets.size();
  p.rig.render(4096);
  EXPECT_EQ(p.probe->calls_of(probe::Call::SetParam).size(), after_leaving);
  // A value that does not change is written once.
  for (std::size_t i = 1; i < sets.size(); ++i) EXPECT_NE(sets[i].value, sets[i - 1].value);
}

TEST(CoreEvents, ATempoClipChangesTicksPerFrame) {
  // A constant 240 BPM from tick 0.
  auto p = play(automated(AutoKind::Tempo, {{0.0, 1.0, 0.0}}, 0.0, 100000.0, 240.0f));
  p.rig.core->play();
  p.rig.render(32);
  EXPECT_EQ(p.rig.core->program().bpm, 240.0);
  EXPECT_DOUBLE_EQ(p.rig.core->ticks_per_frame(), 0.08);
  p.rig.render(32);
  EXPECT_NEAR(p.rig.core->position, 64 * 0.08, 1e-9);
}

// A locate past a clip that the song played through, or never reached,
// finds the value the song has there: the clip's last one, tempo included,
// whether the transport plays or not. Inside a clip, the clip's own value.
TEST(CoreEvents, ALocatePastAnAutomationClipTakesTheValueItLeft) {
  struct Case {
    const char* what;
    bool playing;
    double to;
    double bpm;
  };
  for (const Case c : {Case{"stopped, past the clip", false, 7680.0, 240.0},
                       Case{"playing, past the clip", true, 7680.0, 240.0},
                       Case{"playing, into the clip", true, 1920.0, 180.0}}) {
    SCOPED_TRACE(c.what);
    // 120 BPM at tick 0 up to 240 at 3840, where the clip ends.
    auto p = play(automated(AutoKind::Tempo, {{0.0, 0.5, 0.0}, {3840.0, 1.0, 0.0}}, 0.0, 3840.0, 240.0f));
    if (c.playing) {
      p.rig.core->play();
      p.rig.render(32);
      ASSERT_EQ(p.rig.core->program().bpm, 120.0);
    }
    p.rig.core->locate(c.to);
    p.rig.core->play();
    p.rig.render(32);
    EXPECT_EQ(p.rig.core->program().bpm, c.bpm);
    EXPECT_NEAR(p.rig.core->position, c.to + 32 * c.bpm / 3000.0, 1e-9);
  }
}

TEST(CoreEvents, ALocateIntoAnAudioClipStartsItPartWay) {
  auto prog = core_rig::basic_program(1);
  prog->song_mode = true;
  prog->song_length = 100000.0;
  prog->audio_clips.push_back({.start = 960.0, .end = 9600.0, .offset = 240.0, .channel = 0, .gain = 0.5f, .key = 48});
  prog->audio_clip_reach = 8640.0;
  auto p = play(std::move(prog));
  p.rig.core->locate(1920.0);
  p.rig.core->play();
  p.rig.render(32);
  auto ons = p.probe->calls_of(probe::Call::NoteOn);
  ASSERT_EQ(ons.size(), 1u);
  EXPECT_EQ(ons[0].offset, 0u);
  EXPECT_EQ(ons[0].key, 48);
  // (1920 - 960 + 240) ticks at 120 BPM.
  EXPECT_DOUBLE_EQ(ons[0].meta.start_sec, 1200.0 / 960.0 * 60.0 / 120.0);
  EXPECT_TRUE(p.rig.core->chan_state(0).clip_on);
  EXPECT_EQ(p.rig.core->chan_state(0).clip_gain, 0.5f);
}

TEST(CoreEvents, The8193rdEventIsCountedNotStored) {
  PatternProg pat;
  for (int i = 0; i < 8193; ++i) pat.notes.push_back(note(0.0, 100.0, static_cast<std::uint8_t>(i % 128)));
  auto p = play(pattern_mode(pat), {.active = true, .capacity = 9000});
  p.rig.core->play();
  p.rig.render(32);
  EXPECT_EQ(p.probe->calls_of(probe::Call::NoteOn).size(), 8192u);
  EXPECT_EQ(p.rig.shared->event_overflow.load(), 1u);
}

}  // namespace core_events_test
