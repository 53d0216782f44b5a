// The launcher compiler: scenes, lanes, clip checks, resolved clip fields
// and slots that stay put across builds.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/compile/launcher_compile.h"
#include "engine/model/model.h"

namespace launcher_compile_test {

using engine::launcher::FollowAction;
using engine::launcher::LauncherCompiler;
using engine::launcher::LauncherProg;
using engine::launcher::Warning;
using nlohmann::json;

// Builds small projects as JSON and checks the launcher program compiled from them: quantisation,
// scene order, clip checks, clip fields, lanes and slots. A test fills the project through the
// chained helpers. build() then makes a model of it, allocates the tracks, compiles, and returns
// the program, keeping the warnings of both steps in the rig. One compiler lives as long as its
// rig, so the slots given out by one build are still known to the next, and the slot test depends
// on that.
struct Rig {
  LauncherCompiler lc;
  json project = {{"playlist", {{"tracks", json::object()}}},
                  {"patterns", json::object()},
                  {"channels", json::object()},
                  {"session", {{"scenes", json::object()}, {"clips", json::object()}, {"sceneOrder", json::array()}}}};
  std::vector<Warning> warnings;

  Rig& track(const std::string& id, json more = json::object()) {
    project["playlist"]["tracks"][id] = more;
    return *this;
  }
  // Scenes are added to those already there, but the order is replaced whole. A name listed twice
  // makes one scene entry and two places in the order.
  Rig& scenes(std::vector<std::string> order) {
    for (const auto& s : order) project["session"]["scenes"][s] = json::object();
    project["session"]["sceneOrder"] = order;
    return *this;
  }
  // The defaults make a pattern clip on p, the one pattern build() can resolve. A field in more
  // replaces the default of the same name.
  Rig& clip(const std::string& id, const std::string& track, const std::string& scene, json more = json::object()) {
    json c = {{"trackId", track}, {"sceneId", scene}, {"patternId", "p"}};
    c.update(more);
    project["session"]["clips"][id] = c;
    return *this;
  }
  LauncherProg build() {
    engine::model::Warnings w;
    auto m = engine::model::Model::from_project(project, w);
    // The track warnings replace those of the last build and the compile warnings are appended to
    // them, so keys() speaks of one build only, tracks first.
    warnings = lc.alloc_tracks(m);
    // The two lookups take the place of the pattern and channel tables: pattern p has slot 5,
    // channel a has slot 9 and root key 48, and other ids are missing.
    auto [prog, more] = lc.compile(
        m, [](const std::string& id) { return id == "p" ? std::optional<std::uint32_t>(5) : std::nullopt; },
        [](const std::string& id) {
          return id == "a" ? std::optional(std::make_pair(std::uint32_t{9}, std::uint8_t{48})) : std::nullopt;
        });
    warnings.insert(warnings.end(), more.begin(), more.end());
    return prog;
  }
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const auto& w : warnings) out.push_back(w.first);
    return out;
  }
};

TEST(LauncherCompile, Quantisation) {
  struct Row {
    const char* text;
    double num, den;
    std::optional<double> ticks;
  };
  // A quarter note is 960 ticks, so a bar is num * 3840 / den: 6/8 gives 6 * 480 = 2880, and 4/3
  // gives 4 * 1280 = 5120, eight of which make 40960. A signature of 0/0 counts as 4/4. Spelling
  // is exact: a space or a capital gives no value, which is not the same as the 0 ticks of none.
  for (const Row& r : {Row{"1/4", 6, 8, 960.0}, Row{"1bar", 6, 8, 2880.0}, Row{"2bars", 6, 8, 5760.0},
                       Row{"1bar", 0, 0, 3840.0}, Row{"4bars", 3, 4, 11520.0}, Row{"none", 4, 4, 0.0},
                       Row{"1/16", 7, 8, 240.0}, Row{"1 bar", 4, 4, std::nullopt}, Row{"1Bar", 4, 4, std::nullopt},
                       Row{"8bars", 4, 3, 8 * 4 * 1280.0}}) {
    SCOPED_TRACE(std::string(r.text) + " " + std::to_string(r.num) + "/" + std::to_string(r.den));
    EXPECT_EQ(engine::launcher::quant_ticks(r.text, r.num, r.den), r.ticks);
  }
  EXPECT_EQ(engine::launcher::parse_follow("next"), FollowAction::Next);
  // Follow actions are case-sensitive too, but an unknown word becomes None instead of an empty
  // result.
  EXPECT_EQ(engine::launcher::parse_follow("Next"), FollowAction::None);
  EXPECT_EQ(engine::launcher::parse_follow("other"), FollowAction::Other);
  // FNV-1a test vectors.
  EXPECT_EQ(engine::launcher::clip_seed(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(engine::launcher::clip_seed("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(engine::launcher::clip_seed("foobar"), 0x85944171f73967e8ull);
}

TEST(LauncherCompile, ScenesFollowTheSessionOrderAndAnEmptyOrderHasNone) {
  Rig r;
  // Scene a is listed twice and keeps its first place. The second mention still uses up position
  // 2, so c has index 3 although it is the third scene in the program.
  r.track("t").scenes({"a", "b", "a", "c"}).clip("c1", "t", "c");
  auto prog = r.build();
  ASSERT_EQ(prog.scenes.size(), 3u);
  EXPECT_EQ(prog.scenes[0].index, 0u);
  EXPECT_EQ(prog.scenes[1].index, 1u);
  EXPECT_EQ(prog.scenes[2].index, 3u);
  ASSERT_EQ(prog.clips.size(), 1u);
  EXPECT_EQ(prog.clips[0].scene_index, 3u);

  // A scene's tempo, when it has a usable one, is kept in BPM.
  Rig tempos;
  tempos.track("t").scenes({"a", "b", "c", "d"});
  tempos.project["session"]["scenes"]["a"]["tempo"] = 90.5;
  tempos.project["session"]["scenes"]["b"]["tempo"] = nullptr;
  tempos.project["session"]["scenes"]["c"]["tempo"] = -3;
  tempos.project["session"]["scenes"]["d"]["tempo"] = 5000;
  // A tempo of 0 means the scene has no usable one: null and -3 both end there, while 5000 is cut
  // to 999.
  auto with_tempos = tempos.build();
  ASSERT_EQ(with_tempos.scenes.size(), 4u);
  EXPECT_EQ(with_tempos.scenes[0].tempo, 90.5);
  EXPECT_EQ(with_tempos.scenes[1].tempo, 0.0);
  EXPECT_EQ(with_tempos.scenes[2].tempo, 0.0);
  EXPECT_EQ(with_tempos.scenes[3].tempo, 999.0);

  // Both scenes exist here, but the order is empty. Only listed scenes count, so the two clips are
  // reported as being on missing scenes.
  Rig none;
  none.track("t").clip("x", "t", "s1").clip("y", "t", "s2");
  none.project["session"]["scenes"] = {{"s1", json::object()}, {"s2", json::object()}};
  auto empty = none.build();
  EXPECT_TRUE(empty.scenes.empty());
  EXPECT_TRUE(empty.clips.empty());
  EXPECT_EQ(none.keys(), (std::vector<std::string>{"launch-scene:x", "launch-scene:y"}));
}

TEST(LauncherCompile, ClipChecksWarnAndSkip) {
  Rig r;
  r.track("t").scenes({"s", "s2"});
  // Clips are taken in id order, as the JSON object sorts its keys; a1 therefore holds the cell
  // and a2 loses it.
  r.clip("a1", "t", "s")
      .clip("a2", "t", "s")                                                      // same cell as a1
      .clip("b", "gone", "s")                                                    // missing track
      .clip("c", "t", "nope")                                                    // missing scene
      .clip("d", "t", "s2", {{"kind", "audio"}, {"channelId", "zz"}})            // missing channel
      .clip("e", "t", "s2", {{"patternId", "zz"}})                               // missing pattern
      .clip("f", "t", "s2", {{"kind", "audio"}, {"channelId", "a"}});            // accepted
  auto prog = r.build();
  // Clips d and e aim at the same cell as f, yet f gets no duplicate warning: a rejected clip does
  // not occupy its cell.
  EXPECT_EQ(r.keys(), (std::vector<std::string>{"launch-dup:a2", "launch-track:b", "launch-scene:c", "launch-ch:d",
                                                "launch-pat:e"}));
  EXPECT_EQ(r.warnings[0].second, "Launch clips a1 and a2 share one slot; a2 is ignored");
  EXPECT_EQ(r.warnings[1].second, "Launch clip b is on a missing track; ignored");
  EXPECT_EQ(r.warnings[3].second, "Launch clip d references a missing audio channel; ignored");
  ASSERT_EQ(prog.clips.size(), 2u);
  EXPECT_EQ(prog.clips[0].pattern_slot, 5u);
  // All bits set means no slot. A pattern clip has no channel and gets root 60; the audio clip has
  // no pattern and takes root 48 from its channel.
  EXPECT_EQ(prog.clips[0].channel_slot, 0xFFFFFFFFu);
  EXPECT_EQ(prog.clips[0].root, 60);
  EXPECT_EQ(prog.clips[1].channel_slot, 9u);
  EXPECT_EQ(prog.clips[1].pattern_slot, 0xFFFFFFFFu);
  EXPECT_EQ(prog.clips[1].root, 48);
  // A kind other than "audio" is a pattern clip.
  Rig midi;
  midi.track("t").scenes({"s"}).clip("m", "t", "s", {{"kind", "midi"}});
  EXPECT_EQ(midi.build().clips.at(0).pattern_slot, 5u);
}

TEST(LauncherCompile, ClipFieldsAreResolvedAndClamped) {
  Rig r;
  r.project["transport"] = {{"timeSig", {{"num", 3}, {"den", 4}}}};
  r.project["session"]["quantize"] = "1Bar";
  r.track("t").scenes({"s1", "s2", "s3", "s4"});
  r.clip("a", "t", "s1",
         {{"gain", 10}, {"launchMode", "gate"}, {"quantize", "1/8"},
          {"follow", {{"action", "next"}, {"otherAction", "any"}, {"chance", 1.5}, {"afterBars", 2}}}})
      .clip("b", "t", "s2",
            {{"gain", -1}, {"launchMode", "weird"}, {"quantize", "1 bar"},
             {"follow", {{"action", "x"}, {"otherAction", "y"}, {"chance", -0.5}, {"afterBars", 0}}}})
      .clip("c", "t", "s3", {{"launchMode", "repeat"}, {"loop", false}, {"follow", {{"afterBars", -2}}}})
      .clip("d", "t", "s4", {{"launchMode", "toggle"}});
  auto prog = r.build();
  // A bar in 3/4 is 3 * 960 = 2880 ticks. The session's 1Bar is not a valid spelling and falls
  // back to one bar, not to no quantisation.
  EXPECT_EQ(prog.quantize, 2880.0);
  ASSERT_EQ(prog.clips.size(), 4u);
  const auto &a = prog.clips[0], &b = prog.clips[1], &c = prog.clips[2], &d = prog.clips[3];
  // Gain is held to 0..4 and chance to 0..1, so 10 becomes 4 and 1.5 becomes 1. Two bars of 2880
  // ticks make the 5760 of after.
  EXPECT_EQ(a.gain, 4.0f);
  EXPECT_EQ(a.mode, 1);
  EXPECT_EQ(a.quantize, 480.0);
  EXPECT_EQ(a.action, FollowAction::Next);
  EXPECT_EQ(a.other, static_cast<std::uint8_t>(FollowAction::Any));
  EXPECT_EQ(a.chance, 1.0);
  EXPECT_EQ(a.after, 5760.0);
  EXPECT_EQ(a.seed, engine::launcher::clip_seed("a"));
  EXPECT_EQ(b.gain, 0.0f);
  EXPECT_EQ(b.mode, 0);
  // The clip's own text can't be read, so it ends up with the same 2880 ticks as the session. An
  // afterBars of 0 here, or of -2 in clip c, gives one bar.
  EXPECT_EQ(b.quantize, 2880.0);
  EXPECT_EQ(b.action, FollowAction::None);
  EXPECT_EQ(b.other, static_cast<std::uint8_t>(FollowAction::None));
  EXPECT_EQ(b.chance, 0.0);
  EXPECT_EQ(b.after, 2880.0);
  EXPECT_EQ(c.mode, 3);
  EXPECT_FALSE(c.looped);
  EXPECT_EQ(c.after, 2880.0);
  EXPECT_EQ(d.mode, 2);
  // A clip without a follow entry is marked with kNoFollowRule, whereas clip b has a rule whose
  // unknown words became None.
  EXPECT_EQ(d.other, engine::launcher::kNoFollowRule);
}

TEST(LauncherCompile, LanesSortBySceneAndFollowMuteAndSolo) {
  Rig r;
  r.track("t1", {{"solo", true}}).track("t2").track("t3", {{"mute", true}, {"solo", true}});
  r.scenes({"s1", "s2", "s3"});
  r.clip("z", "t1", "s1").clip("y", "t1", "s3").clip("x", "t1", "s2");
  auto prog = r.build();
  ASSERT_EQ(prog.lanes.size(), 3u);
  EXPECT_FALSE(prog.lanes[0].muted);
  // t2 is silent because other tracks are soloed. t3 is soloed as well, but its own mute wins.
  EXPECT_TRUE(prog.lanes[1].muted);
  EXPECT_TRUE(prog.lanes[2].muted);
  std::vector<std::uint32_t> scenes_in_lane;
  // A lane lists clip slots, not positions; clip_index turns a slot into a place in prog.clips. In
  // id order the scenes would come out as 1, 2, 0.
  for (auto slot : prog.lanes[0].clips) scenes_in_lane.push_back(prog.clips[prog.clip_index[slot]].scene_index);
  EXPECT_EQ(scenes_in_lane, (std::vector<std::uint32_t>{0, 1, 2}));
  for (std::size_t i = 0; i < prog.lanes.size(); ++i) EXPECT_EQ(prog.lane_index[prog.lanes[i].track_slot], i);
}

TEST(LauncherCompile, SlotsStayAcrossBuildsAndAreNeverReusedWithinOne) {
  Rig r;
  r.track("t").scenes({"s1", "s2", "s3"});
  r.clip("a", "t", "s1").clip("b", "t", "s2");
  // Only the slots given out by this build matter here. They are copied as plain values below,
  // since later builds change the table.
  r.build();
  const auto slot_a = *r.lc.clips.get("a");
  const auto slot_b = *r.lc.clips.get("b");
  r.project["session"]["clips"].erase("a");
  r.clip("c", "t", "s1");
  auto prog = r.build();
  EXPECT_EQ(*r.lc.clips.get("b"), slot_b);
  EXPECT_NE(*r.lc.clips.get("c"), slot_a);  // a's slot waits for the next build
  EXPECT_EQ(prog.clips.at(prog.clip_index.at(slot_b)).slot, slot_b);
  r.clip("d", "t", "s3");
  r.build();
  EXPECT_EQ(*r.lc.clips.get("d"), slot_a);  // freed by the last build, handed out now
}

TEST(LauncherCompile, CapacityOfTracks) {
  Rig r;
  // Padding to four digits makes the sorted order the numeric one: t1024 is the 1025th track and
  // falls outside the limit.
  for (int i = 0; i < 1025; ++i) r.track(fmt::format("t{:04}", i));
  r.scenes({"s"}).clip("late", "t1024", "s").clip("ok", "t0000", "s");
  auto prog = r.build();
  // A track over the limit gets no lane, so a clip on it is reported like one on a missing track.
  EXPECT_EQ(r.keys(), (std::vector<std::string>{"launch-track-cap", "launch-track:late"}));
  EXPECT_EQ(r.warnings[0].second, "More than 1024 playlist tracks: the clip launcher ignores the rest");
  EXPECT_EQ(prog.lanes.size(), 1024u);
  EXPECT_EQ(prog.clips.size(), 1u);
}

}  // namespace launcher_compile_test
