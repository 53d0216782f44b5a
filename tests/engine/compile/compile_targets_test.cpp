// Automation targets: every reference form against a compiled program, and
// the target table across builds.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "dsp/device.h"
#include "engine/compile/compile_rig.h"
#include "engine/core/program.h"

namespace compile_targets_test {

using compile_rig::Rig;
using engine::compile::InsertPositions;
using engine::compile::kNoPosition;
using engine::program::AutoKind;
using nlohmann::json;

// The first parameter id of a stock device that has at least two.
std::string param_of(const Rig& r, const char* type, std::size_t i) { return r.s->descriptor(type)->params.at(i).id; }

// Compiles a project, then replaces the mixer part of the resulting program with a layout whose
// positions are known, so a test can name the exact index a reference should resolve to. The batch
// keeps the program alive for resolve(), and tests edit that program or the position table to take
// away one thing a reference depends on.
struct Mixed {
  Rig r;
  std::unique_ptr<engine::program::Batch> batch;
  // Indexed by insert slot, not by position. It starts filled with kNoPosition, so an insert that
  // was never placed reads as having none.
  InsertPositions pos = InsertPositions(256, kNoPosition);

  Mixed() {
    // The two parameters set to 1e9 and -1e9 lie far outside their ranges on purpose: the base of
    // a target on them must come out as the parameter's max or min. The bpm is left unset, so a
    // tempo target has to fall back to 140.
    r.project = {
        {"transport", {{"swing", 0.25}, {"masterVolume", 1.5}}},
        {"channels",
         {{"c1", {{"volume", 0.5}, {"pan", -0.25}, {"pitch", 3}, {"generator", {{"type", "zelvo.fm"}, {"params", {{param_of(r, "zelvo.fm", 1), 1e9}}}}}}},
          {"c2", {{"generator", {{"type", "zelvo.fm"}}}}}}},
        {"mixer",
         {{"masterId", "m"},
          {"inserts",
           {{"m", json::object()},
            {"x", json::object()},
            {"i1",
             {{"volume", 0.7},
              {"pan", 0.1},
              {"stereoSep", -0.3},
              {"routes", {{"m", 0.6}, {"x", 0.5}}},
              {"slots",
               {{"s1", {{"type", "zelvo.chorus"}, {"mix", 0.4}, {"params", {{param_of(r, "zelvo.chorus", 1), -1e9}}}}},
                {"s2", {{"type", "zelvo.comp"}}}}},
              {"slotOrder", {"s1", "s2"}}}}}}}}};
    // Building comes first because it hands out the channel, insert and effect slots looked up
    // below. The channel part of the program is kept as compiled.
    batch = r.build();
    // The mixer's part of the program, laid out by hand: x, i1, m.
    auto& prog = *batch->program;
    // Cleared before the resize so that the three inserts start from default values instead of
    // keeping what the build put there.
    prog.inserts.clear();
    prog.inserts.resize(3);
    const char* order[] = {"x", "i1", "m"};
    for (std::uint64_t i = 0; i < 3; ++i) {
      prog.inserts[i].slot = r.slot(r.s->insert_slots, order[i]);
      pos[prog.inserts[i].slot] = i;
    }
    // The reverse of slotOrder: s2 sits at 0 and s1 at 1. A lookup that took the effect's place
    // from the project would give 0 for s1, where the test wants 1.
    prog.inserts[1].fx = {{.slot = r.slot(r.s->effect_slots, "i1/s2")}, {.slot = r.slot(r.s->effect_slots, "i1/s1")}};
    prog.inserts[1].routes.resize(2);
    // A route names its target by insert slot, while its place in this list is the sub index of a
    // send: x is 0 and m is 1.
    prog.inserts[1].routes[0].target = r.slot(r.s->insert_slots, "x");
    prog.inserts[1].routes[1].target = r.slot(r.s->insert_slots, "m");
  }
  // Reads the program and the position table afresh on each call, so an edit to either shows in
  // the next lookup. Empty when the text names nothing that can be driven.
  std::optional<engine::program::AutoTarget> resolve(const std::string& text) const {
    return r.s->resolve_target(r.s->model, text, *batch->program, pos);
  }
};

TEST(CompileTargets, EveryReferenceForm) {
  Mixed mx;
  const Rig& r = mx.r;
  const auto& prog = *mx.batch->program;
  const std::uint32_t c1 = r.slot(r.s->channel_slots, "c1");
  // The slot and the position in the program are separate numbers. Volume, pan and pitch targets
  // carry the position, a generator parameter carries the slot.
  const std::uint64_t c1_pos = prog.channel_index[c1];
  const auto fm = r.s->descriptor("zelvo.fm");
  const auto chorus = r.s->descriptor("zelvo.chorus");
  ASSERT_TRUE(chorus->param_index("mix"));  // the slot's mix still wins
  const std::string fm_param = fm->params[1].id, chorus_param = chorus->params[1].id;
  const std::uint32_t none = engine::program::kNone;
  // What index and sub mean depends on the kind: an insert's position with an effect or route
  // place under it, or, for a device parameter, the parameter's own index with the device found by
  // slot. A slot of none means the row doesn't check it.
  struct Case {
    std::string text;
    AutoKind kind;
    std::uint32_t slot;
    std::uint64_t index, sub;
    float base;
  } cases[] = {
      {"transport/bpm", AutoKind::Tempo, none, 0, 0, 140},
      {"transport/swing", AutoKind::Swing, none, 0, 0, 0.25f},
      {"transport/masterVolume", AutoKind::MasterVolume, none, 0, 0, 1.5f},
      {"channel/c1/volume", AutoKind::ChannelVolume, none, c1_pos, 0, 0.5f},
      {"channel/c1/pan", AutoKind::ChannelPan, none, c1_pos, 0, -0.25f},
      {"channel/c1/pitch", AutoKind::ChannelPitch, none, c1_pos, 0, 3},
      {"channel/c1/gen/" + fm_param, AutoKind::InstrumentParam, c1, 1, 0, fm->params[1].max},
      {"insert/i1/volume", AutoKind::InsertVolume, none, 1, 0, 0.7f},
      {"insert/i1/pan", AutoKind::InsertPan, none, 1, 0, 0.1f},
      {"insert/i1/stereoSep", AutoKind::InsertSeparation, none, 1, 0, -0.3f},
      {"insert/i1/slot/s1/mix", AutoKind::EffectMix, none, 1, 1, 0.4f},
      {"insert/i1/slot/s1/" + chorus_param, AutoKind::EffectParam, r.slot(r.s->effect_slots, "i1/s1"), 1, 0,
       chorus->params[1].min},
      {"insert/i1/route/m", AutoKind::RouteLevel, none, 1, 1, 0.6f},
      {"insert/i1/route/x", AutoKind::RouteLevel, none, 1, 0, 0.5f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = mx.resolve(c.text);
    // Stops the test here on an unresolved text, which also makes the unchecked dereferences after
    // the loop valid.
    ASSERT_TRUE(t);
    EXPECT_EQ(t->kind, c.kind);
    if (c.slot != none) {
      EXPECT_EQ(t->slot, c.slot);
    }
    EXPECT_EQ(t->index, c.index);
    EXPECT_EQ(t->sub_index, c.sub);
    // Compared exactly: the base should be the project's number narrowed to float, or the clamped
    // limit, with no rounding from further arithmetic.
    EXPECT_EQ(t->base, c.base);
    EXPECT_FALSE(t->previous);
    EXPECT_EQ(t->written, 0u);
  }
  auto bpm = *mx.resolve("transport/bpm");
  EXPECT_EQ(bpm.spec.id, "bpm");
  EXPECT_EQ(bpm.spec.name, "Tempo");
  // Lane points are normalised over this range, so 120 BPM is stored as (120 - 10) / 989, about
  // 0.111.
  EXPECT_EQ(bpm.spec.min, 10.0f);
  EXPECT_EQ(bpm.spec.max, 999.0f);
  EXPECT_EQ(bpm.spec.default_value, 140.0f);
  auto vol = *mx.resolve("channel/c1/volume");
  EXPECT_EQ(vol.spec.scale, "gain");
  EXPECT_EQ(vol.spec.max, 1.25f);
  // The spec describes the control, not this project: its default stays 0.78 although c1's volume
  // is 0.5, which is what base holds.
  EXPECT_EQ(vol.spec.default_value, 0.78f);
  EXPECT_EQ(mx.resolve("insert/i1/route/m")->spec.name, "Send level");
  EXPECT_EQ(mx.resolve("channel/c1/gen/" + fm_param)->spec.id, fm_param);

  // Each text goes wrong at a different step: an unknown field, channel, parameter, insert, effect
  // or send, or a rack path where the project has no rack.
  for (const std::string text :
       {"", "transport/tempo", "channel/zz/volume", "channel/c1/gen/nope", "insert/zz/volume", "insert/i1/slot/s9/mix",
        "insert/i1/slot/s2/nope", "insert/i1/route/zz",
        "insert/m/route/i1",  // no such send in the program: refused or never made
        "channel/c1/rack/k/volume", "insert/i1/slot/s1/rack/k/dev/d/p", "insert/i1/slot/s1/rack//volume"})
    EXPECT_FALSE(mx.resolve(text)) << text;
}

TEST(CompileTargets, WhatEachFormNeedsOfTheProgram) {
  Mixed mx;
  auto& prog = *mx.batch->program;
  const auto fm_param = param_of(mx.r, "zelvo.fm", 1);
  // Takes c2 out of the program while leaving it in the project and its slot in place.
  prog.channel_index[mx.r.slot(mx.r.s->channel_slots, "c2")] = engine::program::kNone;
  EXPECT_FALSE(mx.resolve("channel/c2/volume"));
  EXPECT_TRUE(mx.resolve("channel/c2/gen/" + fm_param));  // needs only the channel slot
  // The insert stays in the program and loses just its entry in the position table, which a volume
  // target needs and a send's target does not.
  mx.pos[mx.r.slot(mx.r.s->insert_slots, "x")] = kNoPosition;
  EXPECT_FALSE(mx.resolve("insert/x/volume"));
  EXPECT_TRUE(mx.resolve("insert/i1/route/x"));  // the target needs only its slot
  // Removes s1, the last effect in the reversed layout. The project still lists it, but a mix
  // target needs its place in the program.
  prog.inserts[1].fx.pop_back();
  EXPECT_FALSE(mx.resolve("insert/i1/slot/s1/mix"));
}

// Two builds of one session. Targets are shared by reference text, and the second build links each
// target to its position in the first, by text and not by index.
TEST(CompileTargets, OneTargetPerTextAndPreviousPositionsAcrossBuilds) {
  Rig r;
  auto lane = [](const char* target) { return json{{"target", target}, {"points", {{"p", {{"tick", 0}, {"value", 0.5}}}}}}; };
  auto clip = [](const char* automation, double start) {
    return json{{"kind", "automation"}, {"start", start}, {"length", 960}, {"automationId", automation}};
  };
  r.project = {{"channels", {{"c1", {{"generator", {{"type", "zelvo.fm"}}}}}}},
               {"automations", {{"a1", lane("transport/swing")}, {"a2", lane("channel/c1/pan")}, {"a3", lane("transport/swing")},
                                {"bad", lane("channel/none/pan")}}},
               {"playlist",
                {{"clips",
                  {{"k1", clip("a1", 0)}, {"k2", clip("a2", 100)}, {"k3", clip("a3", 200)}, {"k4", clip("bad", 0)},
                   {"k5", clip("bad", 10)}}}}}};
  auto b = r.build();
  // Five clips give three automation clips, since k4 and k5 drive an unknown channel, and two
  // targets, since a1 and a3 name the same text.
  ASSERT_EQ(b->program->targets.size(), 2u);
  ASSERT_EQ(b->program->auto_clips.size(), 3u);
  EXPECT_EQ(b->program->auto_clips[0].target, 0u);
  EXPECT_EQ(b->program->auto_clips[2].target, 0u);  // a3 shares a1's target
  EXPECT_EQ(b->program->targets[0].kind, AutoKind::Swing);
  EXPECT_FALSE(b->program->targets[0].previous);

  // The new clip k0 puts a tempo target in front, moving swing from 0 to 1. Its previous position
  // must still say 0.
  r.project["automations"]["a0"] = lane("transport/bpm");
  r.project["playlist"]["clips"]["k0"] = clip("a0", 0);
  r.project["automations"]["a2"]["target"] = "channel/c1/pitch";
  b = r.build();
  const auto& t = b->program->targets;
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].kind, AutoKind::Tempo);
  EXPECT_FALSE(t[0].previous);
  EXPECT_EQ(t[1].kind, AutoKind::Swing);
  EXPECT_EQ(t[1].previous, 0u);
  EXPECT_EQ(t[2].kind, AutoKind::ChannelPitch);
  EXPECT_FALSE(t[2].previous);  // the text changed
  // One message although two clips, k4 and k5, use that lane.
  EXPECT_EQ(r.said("Automation target 'channel/none/pan' not found; ignored"), 1u);
}

TEST(CompileTargets, AFailedBuildLeavesNoPreviousPositions) {
  // The program the positions pointed into was never installed whole.
  Rig r;
  r.project = {{"automations", {{"a", {{"target", "transport/swing"}, {"points", json::object()}}}}},
               {"playlist", {{"clips", {{"k", {{"kind", "automation"}, {"start", 0}, {"length", 960}, {"automationId", "a"}}}}}}}};
  ASSERT_EQ(r.build()->program->targets.size(), 1u);
  // Shows that the link is there after a good build, so its absence at the end comes from the
  // failed one.
  EXPECT_EQ(r.build()->program->targets.at(0).previous, 0u);
  r.project["channels"]["c"] = {{"generator", {{"type", "zelvo.triosc"}}}};
  // Makes construction of the newly added channel's generator throw. The setting outlives this
  // build, so it is cleared before the next.
  compile_support::probes().throw_on = "zelvo.triosc";
  EXPECT_FALSE(r.build()->program);
  compile_support::probes().throw_on.clear();
  auto b = r.build();
  ASSERT_EQ(b->program->targets.size(), 1u);
  // The text is unchanged and stood at 0 two builds ago, yet nothing links back across the
  // failure.
  EXPECT_FALSE(b->program->targets[0].previous);
}

TEST(CompileTargets, SendsOfTheMixerGraph) {
  // a → b comes first; b → a would close a loop and is refused, so it cannot
  // be automated. a → c exists only because automation drives it.
  Rig r;
  auto lane = [](const char* target) { return json{{"target", target}, {"points", {{"p", {{"tick", 0}, {"value", 0.5}}}}}}; };
  r.project = {{"mixer",
                {{"masterId", "m"},
                 {"inserts",
                  {{"m", json::object()}, {"a", {{"routes", {{"b", 0.5}}}}}, {"b", {{"routes", {{"a", 1}}}}}, {"c", json::object()}}}}},
               {"automations", {{"ab", lane("insert/a/route/b")}, {"ba", lane("insert/b/route/a")}, {"ac", lane("insert/a/route/c")}}},
               {"playlist", {{"clips", json::object()}}}};
  for (const char* id : {"ab", "ba", "ac"})
    r.project["playlist"]["clips"][std::string("k") + id] = {{"kind", "automation"}, {"start", 0}, {"length", 960}, {"automationId", id}};
  auto b = r.build();
  const auto& prog = *b->program;
  EXPECT_EQ(r.said("Ignored route b → a: it would create a feedback loop"), 1u);
  // Both inserts exist. The reference fails because the refused route left no send in the program
  // to drive.
  EXPECT_EQ(r.said("Automation target 'insert/b/route/a' not found; ignored"), 1u);
  ASSERT_EQ(prog.targets.size(), 2u);
  // a → b keeps its project level of 0.5. a → c has no level in the project, so its base is 0.
  struct Want {
    const char* to;
    float base;
  } want[] = {{"b", 0.5f}, {"c", 0.0f}};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& t = prog.targets[i];
    EXPECT_EQ(t.kind, AutoKind::RouteLevel);
    EXPECT_EQ(t.base, want[i].base);
    // Bounds are asserted before indexing. The compiler chose the positions here, so the test
    // follows them to slots instead of expecting fixed numbers.
    ASSERT_LT(t.index, prog.inserts.size());
    EXPECT_EQ(prog.inserts[t.index].slot, r.slot(r.s->insert_slots, "a"));
    ASSERT_LT(t.sub_index, prog.inserts[t.index].routes.size());
    EXPECT_EQ(prog.inserts[t.index].routes[t.sub_index].target, r.slot(r.s->insert_slots, want[i].to));
  }
}

// A stepped value's changes along the song, as the core reads the song after
// a jump: a ramp steps where it crosses each half step, a clip's last value
// holds after it, and a later clip holds over an earlier one while it lasts.
TEST(CompileTargets, WhereASteppedValueChangesAlongTheSong) {
  engine::program::Program prog;
  engine::program::AutoTarget t;
  t.kind = AutoKind::EffectParam;
  // Point values run from 0 to 1 over the range 0 to 2, so with a step of 1 the value changes at
  // 0.25 and 0.75 of a full ramp.
  t.spec = engine::compile::builtin_spec("mode", "Mode", "", "linear", 0, 2, 0);
  t.spec.step = 1.0f;
  prog.targets.push_back(t);
  auto clip = [](double start, double end, std::vector<engine::program::AutoPoint> points) {
    engine::program::AutoClipProg c;
    c.start = start;
    c.end = end;
    c.points = std::move(points);
    return c;
  };
  // Point ticks count from the clip's start. The ramp crosses its half steps at 1000 + 250 and
  // 1000 + 750, then holds 2 until the second clip sets 0 at 3000. The third sets 2 at 3500 and
  // hands back to 0 at 3600. Nothing changes at 4000, as the 0 holds on.
  prog.auto_clips = {clip(1000, 2000, {{0, 0}, {1000, 1}}), clip(3000, 4000, {{0, 0}}), clip(3500, 3600, {{0, 1}})};
  const std::vector<double> want = {1250, 1750, 3000, 3500, 3600};
  const auto got = engine::compile::value_changes(prog, 0);
  ASSERT_EQ(got.size(), want.size());
  // Where the value, read as a float, crosses.
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-4) << i;
}

}  // namespace compile_targets_test
