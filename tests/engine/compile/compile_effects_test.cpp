// Effect slots: keys, reuse or rebuild, chain latency and sleep.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/compile/compile.h"
#include "engine/compile/compile_support.h"
#include "engine/core/program.h"
#include "engine/media/samples.h"

namespace compile_effects_test {

using compile_support::probes;
using engine::compile::Session;
using nlohmann::json;

struct Rig {
  std::unique_ptr<Session> s;
  json project = json::object();
  engine::DeviceFactories factories = compile_support::probe_factories();

  // The session is created in the body because s is declared before factories. Members are
  // initialised in declaration order, so an initialiser for s would read factories before they
  // exist.
  Rig() { s = std::make_unique<Session>(factories, engine::samples::SampleCache::create(), "/none", std::nullopt, 48000.0f); }
  // The model is parsed afresh from the JSON every time, so a test changes the project and builds
  // again, while the session carries devices and slots from one build to the next. Warnings from
  // the parsing go into a local and are dropped; said() sees just the session's log.
  std::unique_ptr<engine::program::Batch> build() {
    engine::model::Warnings w;
    s->model = engine::model::Model::from_project(project, w);
    ++s->version;
    return s->build(false);
  }
  std::size_t said(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& [level, t] : s->log) n += t == text;
    return n;
  }
};

json insert(json slots, json order) { return {{"slots", std::move(slots)}, {"slotOrder", std::move(order)}}; }

// An effect slot is keyed by insert and slot id, such as "i1/a", and slotOrder decides which slots
// are used. The second "a" and the unknown "gone" add nothing, so four entries give two effects.
// After that a parameter change keeps the device, a type change replaces it in the same slot, and
// leaving the order removes it.
TEST(CompileEffects, SlotsReuseOnParameterChangesAndRebuildOnAType) {
  Rig r;
  r.project = {{"mixer",
                {{"inserts",
                  {{"i1", insert({{"a", {{"type", "zelvo.eq"}, {"params", {{"lowGain", 1}}}}},
                                  {"b", {{"type", "zelvo.comp"}}},
                                  {"hidden", {{"type", "zelvo.comp"}}}},
                                 {"a", "b", "a", "gone"})}}}}}};
  auto b = r.build();
  EXPECT_EQ(b->effects.size(), 2u);
  EXPECT_TRUE(r.s->effect_slots.get("i1/a"));
  EXPECT_FALSE(r.s->effect_slots.get("i1/hidden"));  // not in slotOrder
  ASSERT_EQ(r.s->chains().at("i1").fx.size(), 2u);

  const auto& eq = *r.s->descriptor("zelvo.eq");
  ASSERT_FALSE(eq.params.empty());
  // The id and value come from the descriptor so that the test does not depend on which parameter
  // the effect lists first. The ID must exist for the change to be sent, hence the check on empty
  // params above.
  r.project["mixer"]["inserts"]["i1"]["slots"]["a"]["params"] = {{eq.params[0].id, eq.params[0].default_value + 1}};
  b = r.build();
  EXPECT_TRUE(b->effects.empty());
  EXPECT_EQ(b->effect_params.size(), 1u);

  // Read before the type changes, since the point is that the new device lands in the slot the old
  // one had.
  const auto slot = *r.s->effect_slots.get("i1/b");
  r.project["mixer"]["inserts"]["i1"]["slots"]["b"]["type"] = "zelvo.glue";
  b = r.build();
  ASSERT_EQ(b->effects.size(), 1u);
  EXPECT_EQ(b->effects[0].first, slot);
  EXPECT_TRUE(b->effects[0].second);

  // A slot that leaves slotOrder drops its device, though its entry stays.
  r.project["mixer"]["inserts"]["i1"]["slotOrder"] = {"a"};
  b = r.build();
  ASSERT_EQ(b->effects.size(), 1u);
  EXPECT_EQ(b->effects[0].first, slot);
  EXPECT_FALSE(b->effects[0].second);
}

// A delay can go on sounding after its input has stopped, so its insert must not be put to sleep.
// Disabled, it no longer prevents that, yet it stays in the chain with its flag off and does not
// vanish from it.
TEST(CompileEffects, OnlyAnEnabledDelayKeepsItsInsertAwake) {
  Rig r;
  for (bool enabled : {false, true}) {
    r.project = {{"mixer", {{"inserts", {{"i1", insert({{"d", {{"type", "zelvo.delay"}, {"enabled", enabled}}}}, {"d"})}}}}}};
    r.build();
    EXPECT_EQ(r.s->chains().at("i1").may_sleep, !enabled);
    EXPECT_EQ(r.s->chains().at("i1").fx.at(0).enabled, enabled);
  }
}

// The first batch holds one effect, the EQ; the refused plugin sends no device. The later batches
// are empty, so it is not tried again, and the warning stays at one. The chain's latency is 0
// because the missing effect contributes none.
TEST(CompileEffects, UnavailableEffectsPassAudioThroughWithoutRetry) {
  Rig r;
  probes().refuse.insert("vst3:abc");
  r.project = {{"mixer", {{"inserts", {{"i1", insert({{"p", {{"type", "vst3:abc"}}}, {"e", {{"type", "zelvo.eq"}}}}, {"p", "e"})}}}}}};
  for (int i = 0; i < 3; ++i) {
    auto b = r.build();
    EXPECT_EQ(b->effects.size(), i == 0 ? 1u : 0u);
  }
  EXPECT_EQ(r.said("Effect 'vst3:abc' is not available; passing audio through"), 1u);
  EXPECT_EQ(r.s->chains().at("i1").latency, 0u);
}

// The minimum of 2 lies above the maximum of 1, so no value satisfies the range. Clamping to it
// would be undefined with std::clamp, which is why a descriptor like this must be turned down
// before its parameters are used.
dsp::ParamSpec broken_spec() {
  dsp::ParamSpec p;
  p.id = "x";
  p.min = 2;
  p.max = 1;
  return p;
}

// One descriptor is pushed twice. push_back copies it, so changing the id and kind afterwards
// leaves the effect entry as it was and adds an instrument with the same parameter.
std::vector<dsp::PluginDescriptor> with_broken() {
  auto out = compile_support::every_descriptor();
  dsp::PluginDescriptor d;
  d.id = "x.broken";
  d.params.push_back(broken_spec());
  out.push_back(d);
  d.id = "x.brokeninst";
  d.kind = dsp::DeviceKind::Instrument;
  out.push_back(d);
  return out;
}

TEST(CompileEffects, ABrokenDescriptorIsUnavailableWhileTheRestCompiles) {
  Rig r;
  r.factories.descriptors = &with_broken;
  // The session made in the Rig constructor was set up with the ordinary probe descriptors, so a
  // new one is needed after the table has been swapped.
  r.s = std::make_unique<Session>(r.factories, engine::samples::SampleCache::create(), "/none", std::nullopt, 48000.0f);
  r.project = {{"channels", {{"c", {{"generator", {{"type", "x.brokeninst"}, {"params", {{"x", 5}}}}}}}}},
               {"mixer", {{"inserts", {{"i1", insert({{"p", {{"type", "x.broken"}}}, {"e", {{"type", "zelvo.eq"}}}}, {"p", "e"})}}}}}};
  auto b = r.build();
  ASSERT_TRUE(b->program);
  EXPECT_EQ(b->effects.size(), 1u);
  EXPECT_TRUE(b->instruments.empty());
  EXPECT_EQ(r.said("Effect 'x.broken' is not available; passing audio through"), 1u);
  EXPECT_EQ(r.said("Instrument 'x.brokeninst' is not available; its channels stay silent"), 1u);
}

// 256 inserts of 16 slots fill the limit of 4096 exactly, and the extra one in i000 is number
// 4097. The build goes on without the slot that does not fit and warns once.
TEST(CompileEffects, TheFourThousandNinetySeventhSlotIsRefused) {
  Rig r;
  json inserts = json::object();
  for (int i = 0; i < 256; ++i) {
    json slots = json::object(), order = json::array();
    for (int k = 0; k < 16; ++k) {
      slots[fmt::format("s{:02}", k)] = {{"type", "x.fx"}};
      order.push_back(fmt::format("s{:02}", k));
    }
    inserts[fmt::format("i{:03}", i)] = insert(slots, order);
  }
  // 256 inserts of 16 slots, and one more slot.
  inserts["i000"]["slots"]["s16"] = {{"type", "x.fx"}};
  // The slot has to be listed here too, because a slot missing from slotOrder is not given a
  // number and would not push the count over the limit.
  inserts["i000"]["slotOrder"].push_back("s16");
  r.project = {{"mixer", {{"inserts", inserts}}}};
  r.build();
  EXPECT_EQ(r.said("Too many FX slots; some are ignored"), 1u);
  EXPECT_EQ(r.s->names.effects.size(), 4096u);
}

}  // namespace compile_effects_test
