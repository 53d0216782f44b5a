// The launcher outside the audio thread: the follow-action table, commands
// as the command ring carries them, grid actions and grid presses through a
// real MIDI sink, the recording drain and the telemetry summary.
#include "engine/compile/launcher_ctl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/compile/compile_rig.h"
#include "engine/compile/launcher_compile.h"
#include "engine/core/core.h"
#include "engine/core/record.h"
#include "engine/protocol/protocol.h"

namespace launcher_test {

using engine::launcher::BackToArrangement;
using engine::launcher::ClipLaunch;
using engine::launcher::FollowAction;
using engine::launcher::FollowChoice;
using engine::launcher::follow_target;
using engine::launcher::LaunchCmd;
using engine::launcher::LaunchRecording;
using engine::launcher::SceneLaunch;
using engine::launcher::TrackStop;
using nlohmann::json;

// Two tracks, two scenes and three clips (c1 and c3 on t1, c2 on t2).
json project() {
  // Every clip names a pattern, track and scene that exist here, so Ctl can look up a slot for
  // each of the three after the first build.
  return json::parse(R"({
    "patterns": {"p": {}},
    "playlist": {"tracks": {"t1": {}, "t2": {}}},
    "session": {
      "scenes": {"s1": {}, "s2": {}},
      "clips": {"c1": {"trackId": "t1", "sceneId": "s1", "patternId": "p"},
                "c2": {"trackId": "t2", "sceneId": "s1", "patternId": "p"},
                "c3": {"trackId": "t1", "sceneId": "s2", "patternId": "p"}},
      "sceneOrder": ["s1", "s2"]}})");
}

// A controller over a built session and a real MIDI sink.
struct Ctl {
  // Declaration order matters: live is initialised from shared, so shared has to stand above it.
  std::shared_ptr<engine::core::Shared> shared = engine::core::Shared::create();
  engine::record::LiveChannels live = engine::record::live_channels(shared->live);
  compile_rig::Rig rig;
  std::unique_ptr<engine::launcher::LauncherCtl> ctl;
  engine::midi::PortId port = std::make_shared<const std::string>("Pads");

  // The controller gets the same sink that midi() feeds, so a test's bytes pass through the sink's
  // grid filter and come out of tick() as commands. The rig is built first because the lookups and
  // tick() read rig.s.
  Ctl() {
    rig.project = project();
    rig.build();
    ctl = engine::launcher::LauncherCtl::create(shared->launch, live.ctl.sink);
  }
  // These three lookups dereference the result unchecked, so the id must be in the current build.
  // They read rig.s at each call; after a rebuild, ask again instead of keeping an old slot
  // number.
  std::uint32_t clip(const char* id) const { return *rig.s->launcher->clips.get(id); }
  std::uint32_t scene(const char* id) const { return *rig.s->launcher->scenes.get(id); }
  std::uint32_t track(const char* id) const { return *rig.s->launcher->tracks.get(id); }
  engine::Outcome grid(const json& req) { return ctl->command("setLaunchGrid", req, *rig.s).outcome; }
  // A null from stands for the "Pads" port. The running status starts at 0 in each call, so every
  // message has to carry its own status byte and nothing leaks from one call to the next.
  void midi(std::uint8_t status, std::uint8_t a, std::uint8_t b, engine::midi::PortId from = nullptr) {
    const std::uint8_t bytes[] = {status, a, b};
    std::uint8_t running = 0;
    live.ctl.sink->feed_at(1, from ? from : port, bytes, running);
  }
  // Tests that use this look only at the returned commands. The test that reads the written lines
  // sets up its own Out with a stream.
  std::vector<LaunchCmd> tick() {
    engine::protocol::Out out;
    out.quiet = true;
    return ctl->tick(*rig.s, out);
  }
};

// How a command reads on the wire, for comparing commands.
std::string wire_text(const LaunchCmd& c) {
  // Two commands count as equal when sub-kind, flag and id all agree. The text form also makes a
  // failed comparison readable.
  const auto w = engine::launcher::to_wire(c);
  return std::to_string(w.sub_kind) + "/" + std::to_string(w.flag) + "/" + std::to_string(w.id);
}
std::vector<std::string> wire_texts(const std::vector<LaunchCmd>& cmds) {
  std::vector<std::string> out;
  for (const auto& c : cmds) out.push_back(wire_text(c));
  return out;
}

}  // namespace launcher_test

TEST(FollowTarget, Table) {
  using namespace launcher_test;
  const std::vector<std::uint32_t> three{7, 8, 9};
  const std::vector<std::uint32_t> one{7};
  const std::vector<std::uint32_t> none;
  // clip matters only in Play rows; the 0 in the others is filler that the loop below does not
  // compare.
  struct Case {
    const std::vector<std::uint32_t>* lane;
    std::uint32_t current;
    FollowAction action;
    std::uint64_t random;
    FollowChoice::Kind kind;
    std::uint32_t clip;
  };
  constexpr auto P = FollowChoice::Play;
  constexpr auto N = FollowChoice::Nothing;
  // The random number picks by remainder. Any with 4 over three clips gives 4 % 3 = 1, clip 8.
  // Other from 8 chooses among 7 and 9: 5 % 2 = 1 gives 9, 4 % 2 = 0 gives 7. From 5, which is not
  // in the lane, nothing is left out, so 4 % 3 = 1 gives 8. Next and Previous wrap at the ends,
  // and from an absent clip they start at the first and the last. With no other clip, or an empty
  // lane, the answer is Nothing.
  const Case cases[] = {
      {&three, 8, FollowAction::None, 0, N, 0},
      {&three, 8, FollowAction::Stop, 0, FollowChoice::Stop, 0},
      {&three, 8, FollowAction::Again, 0, P, 8},
      {&three, 9, FollowAction::Next, 0, P, 7},
      {&three, 5, FollowAction::Next, 0, P, 7},
      {&three, 7, FollowAction::Previous, 0, P, 9},
      {&three, 5, FollowAction::Previous, 0, P, 9},
      {&three, 8, FollowAction::First, 0, P, 7},
      {&three, 8, FollowAction::Last, 0, P, 9},
      {&three, 8, FollowAction::Any, 4, P, 8},
      {&three, 8, FollowAction::Other, 5, P, 9},
      {&three, 8, FollowAction::Other, 4, P, 7},
      {&three, 5, FollowAction::Other, 4, P, 8},
      {&one, 7, FollowAction::Other, 3, N, 0},
      {&none, 7, FollowAction::Next, 3, N, 0},
      {&none, 7, FollowAction::Any, 3, N, 0},
  };
  for (const auto& c : cases) {
    const FollowChoice got = follow_target(*c.lane, c.current, c.action, c.random);
    EXPECT_EQ(got.kind, c.kind) << static_cast<int>(c.action) << " from " << c.current;
    if (c.kind == P) {
      EXPECT_EQ(got.clip, c.clip) << static_cast<int>(c.action) << " from " << c.current;
    }
  }
}

TEST(LauncherCommands, RingLayoutAndTransportStart) {
  using namespace launcher_test;
  using engine::core::Cmd;
  struct Case {
    LaunchCmd cmd;
    std::uint32_t arg;
    std::uint64_t payload;
    bool starts;
  };
  // The low byte of arg is the sub-kind and bit 8 the flag: a release for a clip, "on" for
  // recording. So LaunchRecording{true} is 0x100 | 0x004 = 0x104. The payload is the slot; a stop
  // without a track carries 0xFFFFFFFF, which keeps it apart from a stop of track 0. Of these
  // commands, only a clip press and a scene launch start the transport.
  const Case cases[] = {
      {ClipLaunch{0xABCDEF01u, false}, 0x000, 0xABCDEF01u, true},
      {ClipLaunch{5, true}, 0x100, 5, false},
      {SceneLaunch{9}, 0x001, 9, true},
      {TrackStop{3}, 0x002, 3, false},
      {TrackStop{}, 0x002, 0xFFFFFFFFu, false},
      {BackToArrangement{}, 0x003, 0, false},
      {LaunchRecording{true}, 0x104, 0, false},
      {LaunchRecording{false}, 0x004, 0, false},
  };
  for (const auto& c : cases) {
    const Cmd cmd = Cmd::launcher(c.cmd);
    EXPECT_EQ(cmd.kind(), Cmd::Launcher);
    EXPECT_EQ(cmd.arg32(), c.arg) << wire_text(c.cmd);
    EXPECT_EQ(cmd.payload(), c.payload) << wire_text(c.cmd);
    EXPECT_EQ(engine::launcher::starts_transport(c.cmd), c.starts) << wire_text(c.cmd);
  }
}

TEST(LauncherGrid, ActionsFromTheirObjects) {
  using namespace launcher_test;
  using engine::launcher::GridClip;
  using engine::launcher::GridScene;
  using engine::launcher::GridStop;
  using engine::launcher::parse_grid_action;
  // Both keys hold a text, so this row fixes the order of precedence: clipId wins over sceneId.
  auto a = parse_grid_action(json{{"clipId", "c"}, {"sceneId", "s"}});
  ASSERT_TRUE(a);
  EXPECT_EQ(std::get<GridClip>(*a).clip_id, "c");
  a = parse_grid_action(json{{"clipId", 4}, {"sceneId", "s"}});  // not a text: the next rule decides
  ASSERT_TRUE(a);
  EXPECT_EQ(std::get<GridScene>(*a).scene_id, "s");
  a = parse_grid_action(json{{"stopTrackId", "t"}});
  ASSERT_TRUE(a);
  EXPECT_EQ(std::get<GridStop>(*a).track_id, "t");
  // Once clipId and sceneId are ruled out, the mere presence of stopTrackId makes a stop. A value
  // that is not a text leaves the track empty, which means every track; in the last row the
  // numeric sceneId is passed over first.
  for (const json& every : {json{{"stopTrackId", nullptr}}, json{{"stopTrackId", 3}}, json{{"sceneId", 1}, {"stopTrackId", false}}}) {
    a = parse_grid_action(every);
    ASSERT_TRUE(a) << every;
    EXPECT_FALSE(std::get<GridStop>(*a).track_id) << every;
  }
  // A null clipId is no text and no other key follows it; the last two values are not objects at
  // all.
  for (const json& nothing : {json::object(), json{{"clipId", nullptr}}, json("c"), json::array({"clipId"})})
    EXPECT_FALSE(parse_grid_action(nothing)) << nothing;
}

TEST(LauncherGrid, PressesBecomeCommandsByIdAndAFailedSetChangesNothing) {
  using namespace launcher_test;
  Ctl c;
  const json notes = {{"60", {{"clipId", "c1"}}},
                      {"61", {{"sceneId", "s2"}}},
                      {"62", {{"stopTrackId", "t2"}}},
                      {"63", {{"stopTrackId", nullptr}}},
                      {"64", {{"clipId", "gone"}}}};
  // The unknown clip "gone" is accepted and counted among the 5, since setting the grid checks the
  // form of each action and not whether its id exists.
  const auto set = c.grid({{"notes", notes}, {"channel", 2}});
  ASSERT_EQ(set.kind, engine::Outcome::Data) << set.error;
  EXPECT_EQ(*set.data, json({{"notes", 5}}));

  // Note-on, then note-off, of each mapped note on channel 2 (0x92, 0x82);
  // a note-on with velocity 0 is a release too.
  for (std::uint8_t n = 60; n <= 64; ++n) c.midi(0x92, n, 100);
  for (std::uint8_t n = 60; n <= 64; ++n) c.midi(0x82, n, 0);
  c.midi(0x92, 60, 0);
  // Five presses give four commands, because note 64 names a clip that is not there. Of the five
  // note-offs only note 60 sends one, as scenes and stops act on the press alone. The velocity-0
  // note-on adds the second clip release, six commands in all, in order of arrival.
  const std::vector<LaunchCmd> want = {ClipLaunch{c.clip("c1"), false}, SceneLaunch{c.scene("s2")},
                                       TrackStop{c.track("t2")},       TrackStop{},
                                       ClipLaunch{c.clip("c1"), true},  ClipLaunch{c.clip("c1"), true}};
  EXPECT_EQ(wire_texts(c.tick()), wire_texts(want));

  // Other channels and unmapped notes are not grid input.
  c.midi(0x91, 60, 100);
  c.midi(0x92, 70, 100);
  EXPECT_TRUE(c.tick().empty());

  // A failed set keeps the old map and the old filter.
  const auto bad = c.grid({{"notes", {{"36", {{"clipId", "c2"}}}, {"37", json::object()}}}});
  // Note 36 is valid by itself, yet the empty action of note 37 refuses the whole set, so 36 must
  // not be mapped afterwards.
  ASSERT_EQ(bad.kind, engine::Outcome::Failed);
  EXPECT_EQ(bad.error, "setLaunchGrid: note 37 needs clipId, sceneId or stopTrackId");
  c.midi(0x92, 60, 100);
  c.midi(0x92, 36, 100);
  EXPECT_EQ(wire_texts(c.tick()), wire_texts({ClipLaunch{c.clip("c1"), false}}));
  EXPECT_FALSE(c.ctl->grid_cmds(true, 36, *c.rig.s));

  // Ids are resolved at each hit: a clip that is gone sends nothing.
  c.rig.project["session"]["clips"].erase("c1");
  // grid_cmds resolves against the session it is handed, so the project edit shows only after this
  // rebuild. The grid itself is not set again and still maps note 60 to "c1".
  c.rig.build();
  EXPECT_FALSE(c.ctl->grid_cmds(true, 60, *c.rig.s));

  // A device filter, and controllers with "cc".
  ASSERT_EQ(c.grid({{"notes", {{"+61", {{"sceneId", "s1"}}}}}, {"device", "Pads"}, {"cc", true}}).kind,
            engine::Outcome::Data);
  // This set gave no channel, so messages on channels 0 and 5 both pass that filter; this note is
  // dropped for its port alone.
  c.midi(0x90, 61, 100, std::make_shared<const std::string>("Keys"));
  c.midi(0xB5, 61, 127);
  c.midi(0xB5, 61, 0);  // a controller at 0 is off: nothing for a scene
  EXPECT_EQ(wire_texts(c.tick()), wire_texts({SceneLaunch{c.scene("s1")}}));

  // No notes: the grid is gone and notes reach the instruments again.
  const auto cleared = c.grid(json::object());
  ASSERT_EQ(cleared.kind, engine::Outcome::Data);
  EXPECT_EQ(*cleared.data, json({{"notes", 0}}));
  c.midi(0x90, 61, 100);
  EXPECT_TRUE(c.tick().empty());
  EXPECT_FALSE(c.ctl->grid_cmds(true, 61, *c.rig.s));
}

TEST(LauncherRecords, SpansBecomeOneEventPerPass) {
  using namespace launcher_test;
  using engine::launcher::LaunchRecMsg;
  auto shared = engine::core::Shared::create();
  // The test takes the producer end of the recording queue and pushes the messages itself. The
  // controller below drains the other end, and needs no MIDI sink for that.
  auto tx = shared->launch.take_producer();
  ASSERT_TRUE(tx);
  engine::launcher::LauncherCtl ctl(shared->launch, nullptr);
  // Tracks first, then clips, each from slot number to id. Slots 1 and 9 are left out so that the
  // spans using them have no name.
  engine::launcher::LaunchNames names{{{0, "t1"}, {4, "t2"}}, {{2, "c1"}, {7, "c2"}}};
  auto span = [](std::uint32_t track, std::uint32_t clip, double start, double end, double offset) {
    return LaunchRecMsg{LaunchRecMsg::Span, track, clip, start, end, offset};
  };
  // A default message marks the end of a pass; only then do the spans before it become an event.
  const LaunchRecMsg end_of_pass{};
  auto push = [&](LaunchRecMsg m) { return tx->try_push(m); };
  ASSERT_TRUE(push(span(0, 2, 3840, 7680, 0)));
  ASSERT_TRUE(push(span(4, 9, 0, 10, 0)));   // a clip without a name: dropped
  ASSERT_TRUE(push(span(1, 2, 0, 10, 0)));   // a track without a name: dropped
  EXPECT_TRUE(ctl.drain_records(names).empty());     // the pass has not ended
  // The first span must survive the empty drain above: it shares the next event with this one. The
  // infinite end is a span with no end tick.
  ASSERT_TRUE(push(span(4, 7, 100, std::numeric_limits<double>::infinity(), 240)));
  ASSERT_TRUE(push(end_of_pass));
  ASSERT_TRUE(push(end_of_pass));
  const auto events = ctl.drain_records(names);
  ASSERT_EQ(events.size(), 2u);
  // Compared as text because JSON has no infinity: the dump writes the open end as null. The keys
  // come out in alphabetical order.
  EXPECT_EQ(events[0].dump(),
            R"({"entries":[{"clipId":"c1","endTick":7680.0,"offset":0.0,"startTick":3840.0,"trackId":"t1"},)"
            R"({"clipId":"c2","endTick":null,"offset":240.0,"startTick":100.0,"trackId":"t2"}],"event":"launchRecorded"})");
  // The second end mark had no spans before it, and still gives an event, with an empty list.
  EXPECT_EQ(events[1], json({{"entries", json::array()}, {"event", "launchRecorded"}}));

  // The tick writes them as protocol lines.
  compile_rig::Rig rig;
  // Here the names come from the session, as tick() takes no names of its own.
  rig.s->names.launch = names;
  engine::protocol::Out out;
  std::FILE* file = std::tmpfile();
  out.stream = file;
  ASSERT_TRUE(push(span(0, 2, 0, 960, 0)));
  ASSERT_TRUE(push(end_of_pass));
  EXPECT_TRUE(ctl.tick(*rig.s, out).empty());
  // The stream was just written, so it has to be repositioned before it can be read.
  std::rewind(file);
  char line[512] = {};
  ASSERT_TRUE(std::fgets(line, sizeof line, file));
  EXPECT_EQ(json::parse(line),
            json::parse(R"({"event":"launchRecorded","entries":[{"clipId":"c1","endTick":960.0,"offset":0.0,"startTick":0.0,"trackId":"t1"}]})"));
  std::fclose(file);
}

TEST(LauncherTelemetry, SummaryFromTheSharedCells) {
  using namespace launcher_test;
  engine::launcher::LaunchShared s;
  engine::launcher::LaunchNames names{{{0, "a"}, {1, "b"}, {2, "c"}, {3, "d"}, {1024, "far"}},
                                      {{5, "x"}, {6, "y"}}};
  EXPECT_FALSE(engine::launcher::telemetry(s, names));  // no launch clips in the program
  s.active = true;
  auto empty = engine::launcher::telemetry(s, names);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->playing.empty() && empty->queued.empty() && empty->progress.empty() &&
              empty->overridden.empty() && !empty->recording);

  // Cells are indexed by track slot and hold clip slots: track 0 ("a") plays 5 ("x") and has 6
  // ("y") queued. Its progress of 1.5 is out of range on purpose.
  s.playing[0] = 5;
  s.progress[0] = 1.5f;
  s.queued[0] = 6;
  s.playing[1] = 6;
  s.progress[1] = std::numeric_limits<float>::quiet_NaN();
  s.queued[1] = engine::launcher::kStopQueued;
  s.playing[2] = 99;  // a slot without a name
  s.progress[2] = 0.5f;
  s.queued[2] = 98;
  // The override depends on the track's name only, so "c" is listed although neither of its clip
  // slots has a name.
  s.overridden[2] = true;
  s.playing[3] = 5;
  s.progress[3] = -0.25f;
  s.recording = true;
  const auto tel = engine::launcher::telemetry(s, names);
  ASSERT_TRUE(tel);
  using Texts = std::map<std::string, std::string>;
  EXPECT_EQ(tel->playing, (Texts{{"a", "x"}, {"b", "y"}, {"d", "x"}}));
  EXPECT_EQ(tel->queued, (Texts{{"a", "y"}, {"b", "stop"}}));
  // Progress is held within 0 to 1: 1.5 becomes 1, -0.25 becomes 0, and NaN, which an ordinary
  // clamp would let through, becomes 0. Track "c" has no entry despite its 0.5, because its
  // playing clip has no name.
  EXPECT_EQ(tel->progress, (std::map<std::string, float>{{"a", 1.0f}, {"b", 0.0f}, {"d", 0.0f}}));
  EXPECT_EQ(tel->overridden, std::vector<std::string>{"c"});
  EXPECT_TRUE(tel->recording);
}
