// The arrangement side of a build: pattern notes, clips, song length,
// transport fields and names.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "engine/compile/compile_rig.h"
#include "engine/compile/launcher_compile.h"
#include "engine/core/program.h"
#include "engine/model/automation.h"
#include "support/core_rig.h"
#include "support/probes.h"

namespace compile_arrange_test {

using compile_rig::Rig;
using engine::program::kNone;
using nlohmann::json;

// Naming just the generator type leaves volume, routing and the other channel fields at their
// defaults, so a test that uses it depends on nothing but the channel being there.
json fm() { return {{"generator", {{"type", "zelvo.fm"}}}}; }

// Eight notes go in and four come out. n3 starts before zero, n4 is muted, n5 ends at 1e308 +
// 1e308, which is infinity, and "nobody" is not a channel of the project. The rest are sorted by
// tick, then channel slot, then key, with values pulled into range: key 130.4 becomes 127, key
// 59.5 rounds to 60, and a duration of 0 becomes 1.
TEST(CompileArrange, PatternNotesAreClampedAndOrdered) {
  Rig r;
  r.project = {{"channels", {{"a", fm()}, {"b", fm()}}},
               {"patterns",
                {{"p",
                  {{"notes",
                    {{"b",
                      {{"n1", {{"tick", 0}, {"key", 130.4}, {"dur", 0}, {"vel", 3}, {"pan", -2}, {"fine", 500}}},
                       {"n2", {{"tick", 0}, {"key", 59.5}, {"release", 9}, {"modX", -1}, {"modY", 2}, {"slide", true}}},
                       {"n3", {{"tick", -1}, {"key", 70}}},
                       {"n4", {{"tick", 10}, {"mute", true}}},
                       {"n5", {{"tick", 1e308}, {"dur", 1e308}}}}},
                     {"a", {{"n1", {{"tick", 0}, {"key", 61}, {"dur", 100}}}, {"n2", {{"tick", -0.0}, {"key", 62}}}}},
                     {"nobody", {{"n1", {{"tick", 0}}}}}}}}}}}};
  auto b = r.build();
  const auto& p = *b->program->pattern(r.slot(r.s->pattern_slots, "p"));
  const std::uint32_t a = r.slot(r.s->channel_slots, "a"), bs = r.slot(r.s->channel_slots, "b");
  // The table below puts the notes of "a" before those of "b" at the same tick, which holds
  // because ties are broken by slot number. If "a" had the higher slot, the expected order would
  // be wrong rather than the compiler.
  ASSERT_LT(a, bs);
  struct Want {
    double tick;
    std::uint32_t channel;
    int key;
    double length;
  } want[] = {{-0.0, a, 62, 240}, {0, a, 61, 100}, {0, bs, 60, 240}, {0, bs, 127, 1}};
  // This has to stop the test on a mismatch, since the loop and the lookups of notes 2 and 3 index
  // the vector without a bounds check.
  ASSERT_EQ(p.notes.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(p.notes[i].tick, want[i].tick);
    // -0.0 == 0.0 is true, so the tick comparison cannot tell the two apart. The sign bit shows
    // that the note at -0.0 really is the one sorted first, ahead of key 61 although its own key,
    // 62, is higher.
    EXPECT_EQ(std::signbit(p.notes[i].tick), std::signbit(want[i].tick));
    EXPECT_EQ(p.notes[i].channel, want[i].channel);
    EXPECT_EQ(p.notes[i].key, want[i].key);
    EXPECT_EQ(p.notes[i].length, want[i].length);
  }
  const auto& high = p.notes[3];
  EXPECT_EQ(high.velocity, 1.0f);
  EXPECT_EQ(high.pan, -1.0f);
  EXPECT_EQ(high.fine, 100.0f);
  // Note n2 sorts before n1 although its id comes later, because at one tick and channel the lower
  // key, 60 against 127, goes first. Release and both mod values are held to 0..1, so 9 becomes 1
  // and -1 becomes 0.
  const auto& mid = p.notes[2];
  EXPECT_EQ(mid.release, 1.0f);
  EXPECT_EQ(mid.mod_x, 0.0f);
  EXPECT_EQ(mid.mod_y, 1.0f);
  EXPECT_TRUE(mid.slide);
  // The note whose end overflows is neither played nor measured.
  EXPECT_EQ(p.length, 3840.0);
}

// The second build adds a channel and a pattern that plays it at the same time. Both the channel
// program and the note must end up with one slot number, whichever of them asks for it first;
// otherwise the note would address a different channel or an empty slot.
TEST(CompileArrange, AChannelFirstNamedByAPatternKeepsItsSlot) {
  Rig r;
  r.project = {{"channels", {{"old", fm()}}}};
  r.build();
  r.project["channels"]["new"] = fm();
  r.project["patterns"] = {{"p", {{"notes", {{"new", {{"n", {{"tick", 0}}}}}}}}}};
  auto b = r.build();
  const std::uint32_t slot = r.slot(r.s->channel_slots, "new");
  ASSERT_NE(b->program->channel(slot), nullptr);
  EXPECT_EQ(b->program->pattern(r.slot(r.s->pattern_slots, "p"))->notes.at(0).channel, slot);
}

// A bar is num * 3840 / den ticks, so 7/8 gives 3360, and an empty song lasts one bar. Clip ends
// are rounded up to a whole bar: 3840 + 1 = 3841 needs two bars, 7680. Muted clips and clips of an
// unknown kind count towards the length, while those shorter than one tick, starting before zero
// or ending at infinity do not.
TEST(CompileArrange, SongLengthInWholeBars) {
  struct Case {
    const char* name;
    double num, den;
    json clips;
    double length;
  } cases[] = {
      {"empty 4/4", 4, 4, json::object(), 3840},
      {"empty 7/8", 7, 8, json::object(), 3360},
      {"a muted 8-bar clip counts", 4, 4, {{"k", {{"kind", "pattern"}, {"start", 0}, {"length", 30720}, {"mute", true}}}}, 30720},
      {"rounded up to the next bar", 4, 4, {{"k", {{"kind", "x"}, {"start", 3840}, {"length", 1}}}}, 7680},
      {"a clip shorter than a tick", 4, 4, {{"k", {{"kind", "x"}, {"start", 7000}, {"length", 0.5}}}}, 3840},
      {"a clip before zero", 4, 4, {{"k", {{"kind", "x"}, {"start", -1}, {"length", 8000}}}}, 3840},
      {"an end past the largest tick", 4, 4, {{"k", {{"kind", "x"}, {"start", 1e308}, {"length", 1e308}}}}, 3840},
      {"an end just below the largest tick", 4, 4, {{"k", {{"kind", "x"}, {"start", 1.7976931348623157e308}, {"length", 1}}}},
       1.7976931348623157e308},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.project = {{"transport", {{"timeSig", {{"num", c.num}, {"den", c.den}}}}}, {"playlist", {{"clips", c.clips}}}};
    auto b = r.build();
    EXPECT_EQ(b->program->song_length, c.length);
    // The reach has to stay finite in the overflow cases too, where start plus length is infinite
    // or the length alone is 1e308.
    EXPECT_TRUE(std::isfinite(b->program->pattern_clip_reach));
  }
}

// Three rules meet here: a muted track drops its clips, any solo drops the clips of tracks that
// are not soloed, and mute wins over solo. A clip whose track does not exist plays normally until
// some track is soloed, which is why 2000 is missing from the second case.
TEST(CompileArrange, TrackMuteAndSolo) {
  // Each clip's start names it: 0 on track a, 1000 on muted m, 2000 on no track.
  struct Case {
    const char* name;
    json tracks;
    // Starts of the clips expected in the program, in program order. In the last case it is empty:
    // the solo on "m" silences "a" and the trackless clip, and the mute on "m" silences its own.
    std::vector<double> playing;
  } cases[] = {
      {"no solo", {{"a", json::object()}, {"m", {{"mute", true}}}}, {0, 2000}},
      {"a soloed", {{"a", {{"solo", true}}}, {"m", {{"mute", true}}}}, {0}},
      {"a muted track stays muted when soloed", {{"a", json::object()}, {"m", {{"mute", true}, {"solo", true}}}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    auto clip = [](const char* track, double start) {
      return json{{"kind", "pattern"}, {"trackId", track}, {"start", start}, {"length", 960}, {"patternId", "p"}};
    };
    r.project = {{"patterns", {{"p", json::object()}}},
                 {"playlist",
                  {{"tracks", c.tracks},
                   {"clips", {{"k1", clip("a", 0)}, {"k2", clip("m", 1000)}, {"k3", clip("gone", 2000)}}}}}};
    auto b = r.build();
    std::vector<double> starts;
    // Dropped clips are absent from the program rather than flagged in it, so collecting the
    // starts that remain is enough to see which ones play.
    for (const auto& pc : b->program->pattern_clips) starts.push_back(pc.start);
    EXPECT_EQ(starts, c.playing);
  }
}

// Of twelve clips, two pattern clips, one audio clip and one automation clip survive. k8, a
// pattern clip with no pattern id, is warned about like one with a wrong id, but k9, an audio clip
// with no channel id, and kc, whose automation has no target, are dropped silently. k5 and k6
// share an unknown kind and so share one warning.
TEST(CompileArrange, ClipsCompileByKindAndWarnOncePerMissingReference) {
  Rig r;
  r.project = {
      {"mixer", {{"masterId", "m"}, {"inserts", {{"m", json::object()}}}}},
      {"channels", {{"ch", {{"generator", {{"type", "zelvo.audioclip"}}}, {"rootKey", 71.5}}}}},
      {"patterns", {{"p1", json::object()}, {"p2", json::object()}}},
      {"automations", {{"a1", {{"target", "transport/bpm"}, {"points", {{"b", {{"tick", 0}, {"value", 2}}}, {"a", {{"tick", 0}, {"value", -1}, {"tension", 5}}}}}}},
                       {"untargeted", {{"points", json::object()}}}}},
      {"playlist",
       {{"tracks", {{"t", json::object()}}},
        {"clips",
         {{"k1", {{"kind", "pattern"}, {"trackId", "t"}, {"start", 960}, {"length", 960}, {"offset", -5}, {"patternId", "p2"}}},
          {"k2", {{"kind", "pattern"}, {"start", 960}, {"length", 480}, {"patternId", "p1"}}},
          {"k3", {{"kind", "audio"}, {"start", 0}, {"length", 100}, {"channelId", "ch"}, {"gain", 9}, {"fadeIn", -3}, {"fadeOut", 20}}},
          {"k4", {{"kind", "automation"}, {"start", 50}, {"length", 100}, {"automationId", "a1"}}},
          {"k5", {{"kind", "midi"}, {"start", 0}, {"length", 100}}},
          {"k6", {{"kind", "midi"}, {"start", 0}, {"length", 100}}},
          {"k7", {{"kind", "pattern"}, {"start", 0}, {"length", 100}, {"patternId", "gone"}}},
          {"k8", {{"kind", "pattern"}, {"start", 0}, {"length", 100}}},
          {"k9", {{"kind", "audio"}, {"start", 0}, {"length", 100}}},
          {"ka", {{"kind", "audio"}, {"start", 0}, {"length", 100}, {"channelId", "gone"}}},
          {"kb", {{"kind", "automation"}, {"start", 0}, {"length", 100}, {"automationId", "gone"}}},
          {"kc", {{"kind", "automation"}, {"start", 0}, {"length", 100}, {"automationId", "untargeted"}}}}}}}};
  // The same project is built twice on one session: the second program must equal the first, and
  // the warnings counted after the loop must not double.
  for (int build = 0; build < 2; ++build) {
    auto b = r.build();
    const auto& prog = *b->program;
    // Equal starts keep clip id order.
    ASSERT_EQ(prog.pattern_clips.size(), 2u);
    EXPECT_EQ(prog.pattern_clips[0].pattern, r.slot(r.s->pattern_slots, "p2"));
    EXPECT_EQ(prog.pattern_clips[0].offset, 0.0);
    // The lane is the launcher's slot for the clip's track, so it has to be looked up there and
    // not assumed to be the track's position. A clip without a track gets -1, as k2 does below.
    EXPECT_EQ(prog.pattern_clips[0].lane, static_cast<std::int32_t>(*r.s->launcher->tracks.get("t")));
    EXPECT_EQ(prog.pattern_clips[1].lane, -1);
    // The reach is the longest clip length, not the latest end: k1 runs from 960 to 1920 and k2
    // from 960 to 1440, and the result is 960.
    EXPECT_EQ(prog.pattern_clip_reach, 960.0);

    ASSERT_EQ(prog.audio_clips.size(), 1u);
    const auto& audio = prog.audio_clips[0];
    EXPECT_EQ(audio.channel, r.slot(r.s->channel_slots, "ch"));
    // Gain is capped at 4 and a negative fade becomes 0, while a fade-out of 20 fits and passes
    // unchanged. The key comes from the channel's rootKey, where 71.5 rounds up to 72.
    EXPECT_EQ(audio.gain, 4.0f);
    EXPECT_EQ(audio.fade_in, 0.0);
    EXPECT_EQ(audio.fade_out, 20.0);
    EXPECT_EQ(audio.key, 72);
    EXPECT_EQ(prog.audio_clip_reach, 100.0);

    ASSERT_EQ(prog.auto_clips.size(), 1u);
    const auto& aut = prog.auto_clips[0];
    EXPECT_EQ(aut.start, 50.0);
    EXPECT_EQ(aut.end, 150.0);
    ASSERT_EQ(aut.points.size(), 2u);
    // Both points sit at tick 0, so the id decides the order and "a", clamped from -1 to 0, comes
    // first. Values are limited to 0..1 and the tension of 5 to 1.
    EXPECT_EQ(aut.points[0].value, 0.0);  // "a" before "b" at one tick
    EXPECT_EQ(aut.points[0].tension, 1.0);
    EXPECT_EQ(aut.points[1].value, 1.0);
  }
  for (const char* text : {"Unknown clip kind 'midi'", "Clip k7 references a missing pattern",
                           "Clip k8 references a missing pattern", "Audio clip ka references a missing channel",
                           "Clip kb references a missing automation"})
    EXPECT_EQ(r.said(text), 1u) << text;
  // The five texts above account for the whole log, which proves that k9 and kc said nothing and
  // that the second build added no line.
  EXPECT_EQ(r.s->log.size(), 5u) << r.s->log.back().second;
}

// Ids at tick 5 are compared byte by byte as unsigned values, giving "", "a", "ab", "\xc3". With
// signed bytes 0xc3 would be negative and sort before "a". The points at ticks 1 and 10 show that
// the tick is compared before the id.
TEST(CompileArrange, PointsOrderByTickThenIdBytes) {
  std::vector<engine::model::AutomationPoint> points = {
      {"b", 10, 0, 0}, {"ab", 5, 0, 0}, {"a", 5, 0, 0}, {"", 5, 0, 0}, {"z", 1, 0, 0}, {"\xc3", 5, 0, 0}};
  engine::automation::sort_points(points);
  std::vector<std::string> ids;
  for (const auto& p : points) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"z", "", "a", "ab", "\xc3", "b"}));
}

// Tempo is limited to 10..999, swing to 0..1 and master volume to 0..4. A missing field takes its
// default, 140, 0 or 1. An infinite tempo counts as missing, so it gives 140 and not the upper
// limit of 999.
TEST(CompileArrange, TransportFields) {
  struct Case {
    json transport;
    double bpm, swing;
    float master;
  } cases[] = {
      {json::object(), 140, 0, 1},
      {{{"bpm", 5}, {"swing", 2}, {"masterVolume", 9}}, 10, 1, 4},
      {{{"bpm", 1200}, {"swing", -1}, {"masterVolume", -1}}, 999, 0, 0},
      {{{"bpm", std::numeric_limits<double>::infinity()}}, 140, 0, 1},
  };
  for (const auto& c : cases) {
    // JSON has no infinity, so the last case shows its tempo as null in this trace.
    SCOPED_TRACE(c.transport.dump());
    Rig r;
    r.project = {{"transport", c.transport}};
    auto b = r.build();
    EXPECT_EQ(b->program->bpm, c.bpm);
    EXPECT_EQ(b->program->swing, c.swing);
    EXPECT_EQ(b->program->master_volume, c.master);
  }
  // The second half covers the fields that are carried over rather than clamped. The loop end of
  // -4 reaches the program unchanged, even though it lies before the loop start of 960, so code
  // that reads the loop cannot assume the two are in order.
  Rig r;
  r.project = {{"patterns", {{"p", json::object()}, {"q", json::object()}}},
               {"transport",
                {{"timeSig", {{"num", 7}, {"den", 8}}},
                 {"mode", "song"},
                 {"activePatternId", "q"},
                 {"metronome", true},
                 {"loop", {{"enabled", true}, {"start", 960}, {"end", -4}}}}}};
  auto b = r.build();
  const auto& p = *b->program;
  EXPECT_EQ(p.pattern_slot, r.slot(r.s->pattern_slots, "q"));
  EXPECT_TRUE(p.song_mode);
  EXPECT_TRUE(p.metronome);
  EXPECT_EQ(p.time_sig_num, 7.0);
  EXPECT_EQ(p.time_sig_den, 8.0);
  EXPECT_TRUE(p.loop_enabled);
  EXPECT_EQ(p.loop_start, 960.0);
  EXPECT_EQ(p.loop_end, -4.0);
  EXPECT_EQ(b->version, r.s->version);
  // An active pattern id that matches no pattern gives kNone, so the slot of "q" from the build
  // before must not linger.
  r.project["transport"]["activePatternId"] = "gone";
  EXPECT_EQ(r.build()->program->pattern_slot, kNone);
}

// The session's name tables pair a slot with the id from the project. They have to be refreshed by
// every build, since t1 leaves and t0 arrives between the two builds here.
TEST(CompileArrange, NamesFollowTheModel) {
  Rig r;
  r.project = {{"channels", {{"c", fm()}}},
               {"patterns", {{"p", json::object()}}},
               {"mixer", {{"inserts", {{"i", json::object()}}}}},
               {"playlist", {{"tracks", {{"t1", json::object()}, {"t2", json::object()}}}}}};
  r.build();
  const auto& n = r.s->names;
  ASSERT_EQ(n.channels.size(), 1u);
  EXPECT_EQ(n.channels[0].second, "c");
  ASSERT_EQ(n.inserts.size(), 1u);
  EXPECT_EQ(n.inserts[0].second, "i");
  ASSERT_EQ(n.patterns.size(), 1u);
  ASSERT_EQ(n.launch.tracks.size(), 2u);
  // Copied by value, because the next build updates the launcher's table and the old number is
  // needed for the comparison.
  const auto t2 = *r.s->launcher->tracks.get("t2");
  // Launcher track slots are stable while the track stays.
  r.project["playlist"]["tracks"].erase("t1");
  r.project["playlist"]["tracks"]["t0"] = json::object();
  r.build();
  EXPECT_EQ(*r.s->launcher->tracks.get("t2"), t2);
  // Still two names: t0 has come in and t1 has gone. A count of three would mean that the removed
  // track kept its entry.
  EXPECT_EQ(r.s->names.launch.tracks.size(), 2u);
}

TEST(CompileArrange, TheCorePlaysACompiledSongAtItsTicks) {
  // 120 BPM: the clip starts at tick 3840, frame 96000; its second note at
  // tick 4800, frame 120000.
  Rig r;
  r.project = {{"transport", {{"bpm", 120}, {"mode", "song"}}},
               {"channels", {{"c", fm()}}},
               {"patterns", {{"p", {{"notes", {{"c", {{"b", {{"tick", 960}, {"key", 64}}}, {"a", {{"tick", 0}, {"key", 60}}}}}}}}}}},
               {"playlist", {{"clips", {{"k", {{"kind", "pattern"}, {"start", 3840}, {"length", 3840}, {"patternId", "p"}}}}}}}};
  auto b = r.build();
  ASSERT_EQ(b->instruments.size(), 1u);
  // The raw pointer is taken now because the batch is moved into the core below and can no longer
  // be asked for its instruments. The probe records the notes it receives, and the test reads them
  // through this pointer while the core owns the device.
  const auto* inst = dynamic_cast<const probe::Instrument*>(b->instruments[0].second.get());
  ASSERT_NE(inst, nullptr);
  auto rig = core_rig::make_private();
  rig.core->apply_batch(std::move(b));
  rig.core->play();
  auto keys = [&] {
    std::vector<int> out;
    for (const auto& c : inst->calls_of(probe::Call::NoteOn)) out.push_back(c.key);
    return out;
  };
  const std::size_t block = 512;
  std::size_t done = 0;
  // The checkpoints are block edges on either side of each note. Frame 96000 falls in the block
  // from 95744 to 96256 and frame 120000 in the one from 119808 to 120320, so each key must appear
  // after exactly that block. A note one block early or late fails a step.
  for (auto [until, want] : {std::pair<std::size_t, std::vector<int>>{95744, {}}, {96256, {60}}, {119808, {60}}, {120320, {60, 64}}}) {
    // The checkpoints count from the start of playback, so only the frames since the last one are
    // rendered.
    rig.render(until - done, block);
    done = until;
    EXPECT_EQ(keys(), want) << "after frame " << until;
  }
}

}  // namespace compile_arrange_test
