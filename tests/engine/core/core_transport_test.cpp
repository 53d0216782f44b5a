// Blocks, sub-blocks and the transport of the core.
#include "engine/core/core.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dsp/sample_data.h"
#include "engine/core/live_rig.h"
#include "support/alloc_guard.h"
#include "support/core_rig.h"
#include "support/probes.h"

namespace core_transport_test {

using engine::core::Cmd;
using engine::program::Batch;
using engine::program::DelayLine;
using engine::program::Program;

// At 120 BPM and 48 kHz a frame is 0.04 ticks.
constexpr double kTpf = 0.04;

probe::Instrument* add_probe(Batch& b, std::uint32_t slot, probe::InstrumentOptions o = {}) {
  auto p = std::make_unique<probe::Instrument>(o);
  probe::Instrument* raw = p.get();
  b.instruments.emplace_back(slot, std::move(p));
  return raw;
}

// A song-mode program whose one pattern clip plays a long note at tick 0.
std::unique_ptr<Program> song_with_note(double loop_end) {
  auto p = core_rig::basic_program(1);
  p->song_mode = true;
  p->loop_enabled = true;
  p->loop_start = 0.0;
  p->loop_end = loop_end;
  p->song_length = 100000.0;
  engine::program::PatternProg pat;
  pat.length = 100000.0;
  engine::program::NoteProg n;
  n.tick = 0.0;
  n.length = 50000.0;
  n.channel = 0;
  n.key = 50;
  pat.notes.push_back(n);
  p->patterns.push_back(pat);
  engine::program::PatternClipProg clip;
  clip.start = 0.0;
  clip.end = 100000.0;
  clip.pattern = 0;
  p->pattern_clips.push_back(clip);
  p->pattern_clip_reach = 100000.0;
  return p;
}


TEST(CoreBlock, AHundredFrameBlockRendersAsSubBlocksOf32_32_32_4) {
  auto rig = core_rig::make_rig();
  auto b = core_rig::batch_of(core_rig::basic_program(1));
  probe::Instrument* p = add_probe(*b, 0, {.active = true});
  rig.core->apply_batch(std::move(b));
  std::vector<float> buf(200);
  rig.core->process_interleaved(buf.data(), buf.size(), 2);
  auto calls = p->calls_of(probe::Call::Process);
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].offset, 32u);
  EXPECT_EQ(calls[1].offset, 32u);
  EXPECT_EQ(calls[2].offset, 32u);
  EXPECT_EQ(calls[3].offset, 4u);
}

TEST(CoreBlock, InterleavedOutputFollowsTheDeviceChannels) {
  // The stereo render of the same input is the reference.
  auto make = [] {
    auto rig = core_rig::make_rig();
    auto b = core_rig::batch_of(core_rig::basic_program(1));
    b->program->channels[0].pan = -0.5f;  // left and right differ
    add_probe(*b, 0, {.sine_hz = 1000.0});
    rig.core->apply_batch(std::move(b));
    rig.push(Cmd::note_on(60, 0, 1.0f));
    return rig;
  };
  auto ref_rig = make();
  const auto ref = ref_rig.render(70, 70);
  struct Case {
    std::size_t channels;
    std::size_t len;
  };
  for (Case c : {Case{1, 70}, Case{2, 141}, Case{3, 212}, Case{0, 70}}) {
    SCOPED_TRACE(c.channels);
    auto rig = make();
    std::vector<float> buf(c.len, 9.0f);
    {
      alloc_guard::Scope audio;
      rig.core->process_interleaved(buf.data(), buf.size(), c.channels);
      EXPECT_EQ(audio.allocations(), 0u);
      EXPECT_EQ(audio.frees(), 0u);
    }
    const std::size_t ch = std::max<std::size_t>(c.channels, 1);
    const std::size_t frames = c.len / ch;
    ASSERT_EQ(frames, 70u);
    for (std::size_t i = 0; i < frames; ++i) {
      const float* f = buf.data() + i * ch;
      if (ch == 1) {
        ASSERT_FLOAT_EQ(f[0], (ref.left[i] + ref.right[i]) * 0.5f) << i;
        continue;
      }
      ASSERT_EQ(f[0], ref.left[i]) << i;
      ASSERT_EQ(f[1], ref.right[i]) << i;
      for (std::size_t k = 2; k < ch; ++k) ASSERT_EQ(f[k], 0.0f);
    }
    for (std::size_t s = frames * ch; s < c.len; ++s) EXPECT_EQ(buf[s], 0.0f) << "spare sample " << s;
  }
  EXPECT_NE(ref.left[10], ref.right[10]);
}

TEST(CoreTransport, ALoopEndInsideASubBlockReleasesAndRestartsAtItsFrame) {
  // The loop ends 10 frames into the sub-block that starts at frame 96000.
  auto rig = core_rig::make_rig();
  auto b = core_rig::batch_of(song_with_note(3840.0 + 10 * kTpf));
  probe::Instrument* p = add_probe(*b, 0, {.active = true});  // processed every sub-block
  rig.core->apply_batch(std::move(b));
  rig.core->play();
  rig.render(96000 + 32);
  const auto& calls = p->calls();
  std::vector<probe::Call> notes;
  for (const auto& c : calls)
    if (c.kind == probe::Call::NoteOn || c.kind == probe::Call::NoteOff) notes.push_back(c);
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0].kind, probe::Call::NoteOn);
  EXPECT_EQ(notes[0].offset, 0u);
  EXPECT_EQ(notes[1].kind, probe::Call::NoteOff);
  EXPECT_EQ(notes[2].kind, probe::Call::NoteOn);
  EXPECT_EQ(notes[1].block, 96000u / 32);
  EXPECT_EQ(notes[2].block, 96000u / 32);
  EXPECT_EQ(notes[1].offset, 10u);
  EXPECT_EQ(notes[2].offset, 10u);
  EXPECT_NEAR(rig.core->position, 22 * kTpf, 1e-6);
}

TEST(CoreTransport, StopAfterEndsTheRenderOnItsFrame) {
  auto rig = core_rig::make_private();
  auto b = core_rig::batch_of(song_with_note(0.0));
  probe::Instrument* p = add_probe(*b, 0, {.active = true});
  rig.core->apply_batch(std::move(b));
  rig.core->stop_after = 100.0;  // 2500 frames
  rig.core->play();
  rig.render(4096, 1024);
  EXPECT_TRUE(rig.core->ended);
  EXPECT_FALSE(rig.core->playing);
  EXPECT_EQ(rig.core->end_frame, 2500u);
  EXPECT_DOUBLE_EQ(rig.core->position, 100.0);
  auto offs = p->calls_of(probe::Call::NoteOff);
  ASSERT_EQ(offs.size(), 1u);
  EXPECT_EQ(offs[0].block * 32 + offs[0].offset, 2500u);  // released on the stop frame
}

// The published seconds are the position's time, stopped or playing: a
// locate to tick 1920 at 120 BPM and one second of play stand at 2 s.
TEST(CoreTransport, PublishedSecondsAreThePositionsTime) {
  auto rig = core_rig::make_rig();
  auto p = core_rig::basic_program(1);
  p->bpm = 120.0;
  p->song_mode = true;
  p->song_length = 1e9;
  rig.core->apply_batch(core_rig::batch_of(std::move(p)));
  rig.push(Cmd::locate(1920.0));
  rig.render(48000);
  EXPECT_NEAR(rig.shared->position_sec.load(), 1.0, 1e-9);  // stopped: it stays
  rig.push(Cmd::simple(Cmd::Play));
  rig.render(48000);
  EXPECT_NEAR(rig.shared->position.load(), 3840.0, 1e-6);
  EXPECT_NEAR(rig.shared->position_sec.load(), 2.0, 1e-6);
}

TEST(CoreTransport, PauseStopAndPublish) {
  auto rig = core_rig::make_rig();
  auto p = core_rig::basic_program(1);
  engine::program::PatternProg pat;
  pat.notes.push_back({.tick = 0.0, .length = 10000.0, .channel = 0, .key = 40});
  p->patterns.push_back(pat);
  p->pattern_slot = 0;
  p->bpm = 150.0;
  auto b = core_rig::batch_of(std::move(p));
  probe::Instrument* inst = add_probe(*b, 0);
  rig.core->apply_batch(std::move(b));
  rig.render(64);
  EXPECT_NEAR(rig.shared->elapsed_sec.load(), 64.0 / 48000.0, 1e-12);  // counts while stopped
  rig.push(Cmd::simple(Cmd::Play));
  rig.render(3200);
  EXPECT_TRUE(rig.shared->playing.load());
  EXPECT_EQ(rig.shared->pattern.load(), 0u);
  EXPECT_FALSE(rig.shared->song_mode.load());
  EXPECT_EQ(rig.shared->bpm.load(), 150.0);
  const double at = rig.core->position;
  EXPECT_DOUBLE_EQ(rig.shared->position.load(), at);

  rig.push(Cmd::simple(Cmd::Pause));
  rig.render(32);
  EXPECT_FALSE(rig.shared->playing.load());
  EXPECT_EQ(rig.core->position, at);  // pause keeps the position
  EXPECT_EQ(inst->calls_of(probe::Call::NoteOff).size(), 1u);  // and releases pending notes
  EXPECT_EQ(inst->calls_of(probe::Call::AllOff).size(), 0u);

  rig.push(Cmd::simple(Cmd::Stop));
  rig.render(32);
  EXPECT_EQ(rig.core->position, 0.0);
  EXPECT_EQ(inst->calls_of(probe::Call::AllOff).size(), 1u);  // stop silences every device
}

TEST(CoreTransport, LoopBounds) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    bool song;
    bool offline;
    double loop_start, loop_end;
    double num;
    std::uint32_t pattern_len;  // 0: no pattern selected
    std::pair<double, double> expect;
    bool armed = false;  // live recording armed
  };
  const Case cases[] = {
      {"a loop of 1 tick is not a loop", true, false, 100.0, 101.0, 4, 0, {0.0, 7680.0}},
      {"a song loop", true, false, 960.0, 1920.0, 4, 0, {960.0, 1920.0}},
      {"an offline render never loops", true, true, 960.0, 1920.0, 4, 0, {0.0, kInf}},
      {"pattern mode without a pattern loops one bar", false, false, 0, 0, 3, 0, {0.0, 2880.0}},
      {"pattern mode loops its pattern", false, false, 0, 0, 4, 1920, {0.0, 1920.0}},
      {"armed song mode without a loop never wraps", true, false, 100.0, 101.0, 4, 0, {0.0, kInf}, true},
      {"armed song mode keeps its loop", true, false, 960.0, 1920.0, 4, 0, {960.0, 1920.0}, true},
      {"armed pattern mode loops its pattern", false, false, 0, 0, 4, 1920, {0.0, 1920.0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rig = core_rig::make_private(48000.0f, c.offline);
    auto p = core_rig::basic_program(0);
    p->song_mode = c.song;
    p->loop_enabled = true;
    p->loop_start = c.loop_start;
    p->loop_end = c.loop_end;
    p->song_length = 7680.0;
    p->time_sig_num = c.num;
    if (c.pattern_len) {
      engine::program::PatternProg pat;
      pat.length = c.pattern_len;
      p->patterns.push_back(pat);
      p->pattern_slot = 0;
    }
    rig.core->apply_batch(core_rig::batch_of(std::move(p)));
    auto live = engine::record::live_channels(rig.shared->live);
    rig.core->attach_live(std::move(live.rt));
    rig.shared->live->armed = c.armed;
    EXPECT_EQ(rig.core->loop_bounds(), c.expect);
  }
}

// However short the loop and however fast the song, every frame plays its
// share of the song's time: from the loop's start, n frames later the
// position stands n frames' ticks on, taken round the loop.
TEST(CoreTransport, EveryFramePlaysItsTimeHoweverOftenTheLoopWraps) {
  struct Row {
    const char* what;
    float rate;
    bool song;
    double loop_end;
    double den;
    double from;  // located here before play
  };
  const Row rows[] = {
      {"a one-tick loop at 8 kHz, entered from past its end", 8000.0f, true, 1.0001, 4, 50.0},
      {"a bar shorter than a tick, in pattern mode", 48000.0f, false, 0.0, 100000, 0.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto rig = core_rig::make_private(row.rate, false);
    auto p = core_rig::basic_program(0);
    p->bpm = 999.0;
    p->song_mode = row.song;
    p->loop_enabled = true;
    p->loop_start = 0.0;
    p->loop_end = row.loop_end;
    p->time_sig_num = 1;
    p->time_sig_den = row.den;
    rig.core->apply_batch(core_rig::batch_of(std::move(p)));
    rig.core->locate(row.from);
    rig.core->play();
    const std::size_t frames = static_cast<std::size_t>(row.rate) + 123;
    rig.render(frames, 256);
    const double tpf = 999.0 * 960.0 / (static_cast<double>(row.rate) * 60.0);
    const auto [start, end] = rig.core->loop_bounds();
    const double len = end - start;
    const double want = std::fmod(tpf * static_cast<double>(frames), len);
    const double off = std::fmod(std::fabs(rig.core->position - start - want), len);
    EXPECT_LE(std::min(off, len - off), 1e-6) << "ticks off the position, in a loop of " << len;
  }
}

TEST(CoreTransport, SampleRateChangesAboveHalfAHertzReprepare) {
  auto rig = core_rig::make_rig();
  auto b = core_rig::batch_of(core_rig::basic_program(1));
  b->program->channels[0].delay = DelayLine(8);
  probe::Instrument* inst = add_probe(*b, 0);
  auto fx = std::make_unique<probe::Effect>();
  probe::Effect* e = fx.get();
  b->effects.emplace_back(3u, std::move(fx));
  rig.core->apply_batch(std::move(b));
  auto smp = std::make_shared<dsp::SampleData>();
  smp->channels = {std::vector<float>(48000, 0.5f)};
  smp->sample_rate = 48000.0f;
  auto pv = std::make_unique<engine::core::Preview>();
  pv->sample = smp;
  rig.push(Cmd::preview(std::move(pv)));
  rig.render(32);
  ASSERT_TRUE(rig.core->has_preview());
  rig.core->program().channels[0].delay->left[3] = 1.0f;

  rig.core->set_sample_rate(48000.3f);
  EXPECT_EQ(inst->calls_of(probe::Call::Prepare).size(), 0u);
  EXPECT_TRUE(rig.core->has_preview());
  EXPECT_EQ(rig.core->program().channels[0].delay->left[3], 1.0f);

  rig.core->set_sample_rate(48001.0f);
  EXPECT_EQ(inst->calls_of(probe::Call::Prepare).size(), 1u);
  EXPECT_EQ(e->calls_of(probe::Call::Prepare).size(), 1u);
  EXPECT_EQ(inst->calls_of(probe::Call::Prepare)[0].value, 48001.0f);
  EXPECT_FALSE(rig.core->has_preview());
  EXPECT_EQ(rig.core->program().channels[0].delay->left[3], 0.0f);
}

TEST(CoreTransport, StemAlignmentLinesStemsUpWithTheMix) {
  // Channels of latency 100 and 0 feed insert A (chain latency 64), which
  // sends to M; channel Z feeds M directly; C also sends to M.
  auto rig = core_rig::make_private();
  auto p = std::make_unique<Program>();
  engine::program::InsertProg a, c, m;
  a.slot = 1;
  a.input_latency = 100;
  a.fx.push_back({.slot = 0});
  a.routes.push_back({.delay = {}, .target = 2});
  c.slot = 3;
  c.routes.push_back({.delay = {}, .target = 2});
  m.slot = 2;
  m.to_master = true;
  m.input_delay = DelayLine(164);
  p->inserts = {};
  p->inserts.push_back(std::move(a));
  p->inserts.push_back(std::move(c));
  p->inserts.push_back(std::move(m));
  p->master = 2;
  auto b = core_rig::batch_of(std::move(p));
  b->effects.emplace_back(0u, std::make_unique<probe::Effect>(probe::EffectOptions{.latency = 64}));
  rig.core->apply_batch(std::move(b));
  using Pair = std::pair<std::uint32_t, std::uint64_t>;
  EXPECT_EQ(rig.core->stem_alignment(), (std::vector<Pair>{{1, 0}, {3, 164}, {2, 0}}));
}

// A return to an earlier position (the song's end, a stop, a locate) sets
// every automated target to what the song has there: before a target's only
// clip, the project's own value. The song: 2 bars at 120 BPM, song mode,
// loop off; clips over bar 2 set 240 BPM and channel c's volume to 0.5.
// Before the mend bar 1 played on at 240 after the song's end and after a
// stop, as the last pass had left it.
TEST(CoreTransport, AReturnToAnEarlierPositionSetsEveryTargetToTheSongsValueThere) {
  using live_rig::json;
  const auto vol = [](double v) { return std::cbrt(v / 1.25); };  // a channel volume: 1.25 x^3
  const json project = {
      {"transport", {{"bpm", 120}, {"mode", "song"}}},
      {"channels", {{"c", {{"generator", {{"type", "zelvo.triosc"}}}, {"volume", 1}, {"insertId", "m"}}}}},
      {"mixer", {{"masterId", "m"}, {"inserts", {{"m", json::object()}}}}},
      {"automations",
       {{"t", {{"target", "transport/bpm"}, {"points", {{"x", {{"tick", 0}, {"value", (240.0 - 10.0) / 989.0}}}}}}},
        {"v", {{"target", "channel/c/volume"}, {"points", {{"x", {{"tick", 0}, {"value", vol(0.5)}}}}}}}}},
      {"playlist",
       {{"clips",
         {{"tempo", {{"kind", "automation"}, {"start", 3840}, {"length", 3840}, {"automationId", "t"}}},
          {"volume", {{"kind", "automation"}, {"start", 3840}, {"length", 3840}, {"automationId", "v"}}}}}}}};
  live_rig::Live live;
  live.load(project);
  auto stands = [&](const char* when, double bpm, float volume) {
    SCOPED_TRACE(when);
    EXPECT_NEAR(live.core().program().bpm, bpm, 1e-3);
    ASSERT_EQ(live.core().program().channels.size(), 1u);
    EXPECT_NEAR(live.core().program().channels[0].volume, volume, 1e-5f);
  };
  live.play();
  live.run(96000 + 24000);  // bar 1 at 120, half of bar 2 at 240
  stands("in bar 2", 240.0, 0.5f);
  live.run(24000 + 48000);  // to the song's end and half of bar 1 again
  stands("after the song's end", 120.0, 1.0f);
  EXPECT_NEAR(live.core().position, 1920.0, 1.0);
  live.run(48000 + 24000);
  stands("in bar 2 again", 240.0, 0.5f);
  live.stop();
  live.run(256);
  stands("stopped", 120.0, 1.0f);
  live.play();
  live.run(48000);
  stands("played again", 120.0, 1.0f);
  EXPECT_NEAR(live.core().position, 1920.0, 1.0);
  live.run(72000);
  stands("in bar 2 once more", 240.0, 0.5f);
  live.command(Cmd::locate(960.0));
  live.run(256);
  stands("located to bar 1", 120.0, 1.0f);
}

}  // namespace core_transport_test

namespace core_transport_test {

// The song's time that telemetry reads is the time at the playhead's tick by
// the song's tempo map, through steps and ramps of tempo automation; a tempo
// set while playing counts the ticks already played at the tempo they were
// played at, so the clock never runs back while the song plays on.
TEST(CoreTransport, TheSongsTimeFollowsTheTempoMap) {
  using live_rig::json;
  const auto value = [](double bpm) { return (bpm - 10.0) / 989.0; };
  struct Row {
    const char* what;
    json points;  // over the first 8 bars; none: no tempo automation
    double set_to;  // a tempo set after 2 s of play, 0 for none
  };
  const Row rows[] = {
      {"a step from 120 to 60", {{"a", {{"tick", 0}, {"value", value(120)}}}, {"b", {{"tick", 3840}, {"value", value(120)}}},
                                 {"c", {{"tick", 3840}, {"value", value(60)}}}}, 0.0},
      {"a step from 60 to 120", {{"a", {{"tick", 0}, {"value", value(60)}}}, {"b", {{"tick", 3840}, {"value", value(60)}}},
                                 {"c", {{"tick", 3840}, {"value", value(120)}}}}, 0.0},
      {"a ramp from 120 to 60", {{"a", {{"tick", 0}, {"value", value(120)}}}, {"b", {{"tick", 15360}, {"value", value(60)}}}},
       0.0},
      {"120 set to 240 while playing", nullptr, 240.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    json project = {{"transport", {{"bpm", 120}, {"mode", "song"}}},
                    {"channels", {{"c", {{"generator", {{"type", "zelvo.triosc"}}}}}}}};
    // 8 bars of song: the tempo's clip, or a clip that holds the volume.
    std::vector<std::pair<double, double>> pts;  // (tick, bpm) of the map
    const bool mapped = !row.points.is_null();
    project["automations"] = {
        {"t", {{"target", mapped ? "transport/bpm" : "channel/c/volume"},
               {"points", mapped ? row.points : json{{"a", {{"tick", 0}, {"value", 0.5}}}}}}}};
    project["playlist"] = {
        {"clips", {{"tempo", {{"kind", "automation"}, {"start", 0}, {"length", 30720}, {"automationId", "t"}}}}}};
    if (mapped)
      for (const auto& [k, v] : row.points.items()) pts.emplace_back(v["tick"], 10.0 + 989.0 * v["value"].get<double>());
    auto bpm_at = [&](double t) {
      if (pts.empty()) return 120.0;
      std::size_t i = 0;
      while (i + 1 < pts.size() && pts[i + 1].first <= t) ++i;
      if (i + 1 >= pts.size() || pts[i + 1].first == pts[i].first) return pts[i].second;
      return pts[i].second + (pts[i + 1].second - pts[i].second) * (t - pts[i].first) / (pts[i + 1].first - pts[i].first);
    };
    auto seconds_at = [&](double tick) {
      double s = 0.0;
      for (double t = 0.5; t < tick; t += 1.0) s += 1.0 / 960.0 * 60.0 / bpm_at(t);
      return s;
    };
    live_rig::Live live;
    live.load(project);
    live.play();
    const auto& shared = *live.rig.shared;
    double before = 0.0, worst = 0.0, back = 0.0;
    for (int k = 0; k < 40; ++k) {
      if (row.set_to > 0.0 && k == 8) {
        project["transport"]["bpm"] = row.set_to;
        live.apply({{"upserts", {{{"kind", "transport"}, {"id", ""}, {"value", project["transport"]}}}}});
      }
      live.run(12000);  // 0.25 s
      const double tick = shared.position.load(), sec = shared.position_sec.load();
      if (tick > 26880.0) break;  // short of the song's end, where it starts again
      back = std::max(back, before - sec);
      before = sec;
      if (row.set_to > 0.0) {
        // 2 s at 120, then the ticks since at the tempo set.
        const double want = k < 8 ? tick / 1920.0 : 2.0 + (tick - 3840.0) * 60.0 / (960.0 * row.set_to);
        if (k != 8) worst = std::max(worst, std::fabs(sec - want));
      } else {
        worst = std::max(worst, std::fabs(sec - seconds_at(tick)));
      }
    }
    EXPECT_LT(worst, 0.002) << "s, the largest gap from the song's time at the tick";
    EXPECT_EQ(back, 0.0) << "s the clock ran back";
  }
}

}  // namespace core_transport_test

namespace core_transport_test {

// An edit of the tempo before the playhead while the song plays on leaves
// the song's time running on from the time played: the ticks after the edit
// count at the new map's tempo, and only a locate, a loop wrap or a stop
// sets the time to the map's again.
TEST(CoreTransport, ATempoEditBeforeThePlayheadLeavesTheSongsTimeRunningOn) {
  using live_rig::json;
  const auto value = [](double bpm) { return (bpm - 10.0) / 989.0; };
  const json steady = {{"a", {{"tick", 0}, {"value", value(120)}}}, {"b", {{"tick", 30720}, {"value", value(120)}}}};
  // The first two beats at 240: the map's time at a tick past them is 0.5 s less.
  const json quicker = {{"a", {{"tick", 0}, {"value", value(240)}}},
                        {"b", {{"tick", 1920}, {"value", value(240)}}},
                        {"c", {{"tick", 1920}, {"value", value(120)}}},
                        {"d", {{"tick", 30720}, {"value", value(120)}}}};
  using Map = double (*)(double);
  const Map steady_map = [](double tick) { return tick / 1920.0; };
  const Map quicker_map = [](double tick) { return tick < 1920.0 ? tick / 3840.0 : 0.5 + (tick - 1920.0) / 1920.0; };
  const auto tempo = [](const json& points) {
    const json lane = {{"target", "transport/bpm"}, {"points", points}};
    return json{{"upserts", {{{"kind", "automation"}, {"id", "t"}, {"value", lane}}}}};
  };
  json project = {
      {"transport", {{"bpm", 120}, {"mode", "song"}, {"loop", {{"enabled", true}, {"start", 0}, {"end", 15360}}}}},
      {"channels", {{"c", {{"generator", {{"type", "zelvo.triosc"}}}}}}},
      {"automations", {{"t", {{"target", "transport/bpm"}, {"points", steady}}}}},
      {"playlist",
       {{"clips", {{"tempo", {{"kind", "automation"}, {"start", 0}, {"length", 30720}, {"automationId", "t"}}}}}}}};
  live_rig::Live live;
  live.load(project);
  live.play();
  const auto& shared = *live.rig.shared;
  const auto tick = [&] { return shared.position.load(); };
  const auto sec = [&] { return shared.position_sec.load(); };
  for (int k = 0; k < 8; ++k) live.run(12000);  // 2 s, to tick 3840
  EXPECT_NEAR(sec(), steady_map(tick()), 0.002);

  // Edits the map and plays on for up to `steps` quarter seconds, or to the
  // loop's wrap; true once it wrapped.
  const auto edit_and_play_on = [&](const json& points, Map map, int steps) {
    SCOPED_TRACE(testing::Message() << "edited at tick " << tick());
    const double from_sec = sec(), from_tick = tick();
    live.apply(tempo(points));
    double before = from_sec, back = 0.0, worst = 0.0;
    for (int k = 0; k < steps; ++k) {
      live.run(12000);
      if (tick() < from_tick) {
        EXPECT_EQ(back, 0.0) << "s the clock ran back while the song played on";
        EXPECT_LT(worst, 0.002) << "s, the largest gap from the time played";
        return true;
      }
      back = std::max(back, before - sec());
      before = sec();
      worst = std::max(worst, std::fabs(sec() - (from_sec + map(tick()) - map(from_tick))));
    }
    EXPECT_EQ(back, 0.0) << "s the clock ran back while the song played on";
    EXPECT_LT(worst, 0.002) << "s, the largest gap from the time played";
    return false;
  };
  EXPECT_FALSE(edit_and_play_on(quicker, quicker_map, 4));
  live.command(engine::core::Cmd::locate(9600.0));
  live.run(256);
  EXPECT_NEAR(sec(), quicker_map(tick()), 0.002) << "s after a locate to tick " << tick();
  EXPECT_TRUE(edit_and_play_on(steady, steady_map, 40));
  EXPECT_NEAR(sec(), steady_map(tick()), 0.002) << "s after the loop's wrap to tick " << tick();
  live.stop();
  live.run(256);
  EXPECT_EQ(sec(), 0.0) << "s after a stop";
}

}  // namespace core_transport_test
