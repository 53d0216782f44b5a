// The mixer graph: sends and sidechains without feedback, processing order,
// solo, and latency compensation heard through the real-time core.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/compile/compile.h"
#include "engine/compile/compile_support.h"
#include "engine/core/core.h"
#include "engine/core/program.h"
#include "engine/media/samples.h"
#include "support/core_rig.h"

namespace compile_mixer_test {

using compile_support::probes;
using engine::compile::Session;
using engine::program::InsertProg;
using engine::program::Program;
using nlohmann::json;

// Couples one project document to one offline session, so a test can edit the JSON, build and look
// up the result by insert or channel id. Creating a Rig calls probe_factories(), which wipes the
// shared probe settings. Probe options must therefore be set after the Rig exists and before
// build() creates the devices.
struct Rig {
  std::unique_ptr<Session> s = std::make_unique<Session>(compile_support::probe_factories(),
                                                         engine::samples::SampleCache::create(), "/none", std::nullopt,
                                                         48000.0f);
  json project = json::object();

  // Parse warnings stay in the local w and are dropped, so the session log holds just what
  // compiling reports. Tests that check the size of the log depend on this.
  std::unique_ptr<engine::program::Batch> build() {
    engine::model::Warnings w;
    s->model = engine::model::Model::from_project(project, w);
    ++s->version;
    return s->build(false);
  }
  // Matches the whole text and ignores the level, so a reworded warning counts as zero.
  std::size_t said(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& [level, t] : s->log) n += t == text;
    return n;
  }
  // Uses the names of the latest build. A slot without a name gives "?", which makes a text
  // comparison fail visibly instead of throwing in the middle of describe().
  std::string insert_id(std::uint32_t slot) const {
    for (const auto& [sl, id] : s->names.inserts)
      if (sl == slot) return id;
    return "?";
  }
  // Program inserts stand in processing order, not slot order, so the slot cannot serve as an
  // index and the name has to be searched. The returned reference points into the program: read it
  // before the batch is handed to play().
  const InsertProg& insert(const Program& p, const std::string& id) const {
    for (const auto& ip : p.inserts)
      if (insert_id(ip.slot) == id) return ip;
    throw std::runtime_error("no insert " + id);
  }
  // Neither lookup is checked, so the id must name a channel that got a slot and is present in
  // this program.
  const engine::program::ChannelProg& channel(const Program& p, const std::string& id) const {
    return *p.channel(*s->channel_slots.get(id));
  }
  // The insert list in processing order, e.g. "A >B:1, B!, M*": '!' muted,
  // '*' to the master bus, ">T:g" a send, "sc<S" a sidechain fed by S.
  std::string describe(const Program& p) const {
    std::string out;
    for (const auto& ip : p.inserts) {
      if (!out.empty()) out += ", ";
      // The mute mark comes before the master mark, so a muted master would read "M!*".
      out += insert_id(ip.slot) + (ip.muted ? "!" : "") + (ip.to_master ? "*" : "");
      for (const auto& r : ip.routes) out += fmt::format(" >{}:{}", insert_id(r.target), r.gain);
      for (const auto& fx : ip.fx)
        if (fx.sidechain < engine::program::kInsertSlots) out += " sc<" + insert_id(fx.sidechain);
    }
    return out;
  }
};

// The slot id "sc" is what refused sidechains show in brackets in their warning. The "sc<" printed
// by describe() is a fixed text of its own and does not come from this id.
json comp_keyed_by(const std::string& source, json routes = json::object()) {
  return {{"slots", {{"sc", {{"type", "zelvo.comp"}, {"sidechainFrom", source}}}}},
          {"slotOrder", {"sc"}},
          {"routes", std::move(routes)}};
}

TEST(CompileMixer, TheGraphsEdgeCases) {
  struct Case {
    const char* name;
    json project;
    const char* program;  // as `describe` gives it
    const char* warning;  // the one warning, or none
  };
  // A has no routes at all; only the automation target names the send to M. Empty inserts are
  // written json::object() because empty braces would give a JSON null.
  const json automated_send = {
      {"mixer", {{"inserts", {{"A", json::object()}, {"M", json::object()}}}, {"masterId", "M"}}},
      {"automations", {{"au", {{"target", "insert/A/route/M"}, {"points", json::object()}}}}},
      {"playlist", {{"clips", {{"k", {{"kind", "automation"}, {"trackId", "t"}, {"automationId", "au"}}}}}}}};
  // Without insertOrder the inserts are met in id order, so A's send to B is accepted before B's
  // send to A is looked at. A sidechain needs its source rendered first: B keyed by C moves C
  // ahead although B sorts first, while A keyed by B contradicts A's own send to B. Clamping keeps
  // the route, so a level of -1 becomes a send at 0 instead of vanishing. In the solo case C is
  // muted because it neither feeds B nor is fed by it.
  const Case cases[] = {
      {"no inserts: no master", json::object(), "", "Project has no master insert; output is silent"},
      {"a self-send is refused",
       {{"mixer", {{"inserts", {{"A", {{"routes", {{"A", 1}}}}}, {"M", json::object()}}}, {"masterId", "M"}}}},
       "A, M*", "Ignored route A → A: it would create a feedback loop"},
      {"A → B and B → A: the one met last loses",
       {{"mixer", {{"inserts", {{"A", {{"routes", {{"B", 1}}}}}, {"B", {{"routes", {{"A", 1}}}}}, {"M", json::object()}}},
                   {"masterId", "M"}}}},
       "A >B:1, B, M*", "Ignored route B → A: it would create a feedback loop"},
      {"insertOrder decides which send is met last",
       {{"mixer", {{"inserts", {{"A", {{"routes", {{"B", 1}}}}}, {"B", {{"routes", {{"A", 1}}}}}, {"M", json::object()}}},
                   {"insertOrder", {"B", "A"}},
                   {"masterId", "M"}}}},
       "B >A:1, A, M*", "Ignored route A → B: it would create a feedback loop"},
      {"a sidechain against a send is refused",
       {{"mixer", {{"inserts", {{"A", comp_keyed_by("B", {{"B", 1}})}, {"B", json::object()},
                                {"M", json::object()}}},
                   {"masterId", "M"}}}},
       "A >B:1, B, M*", "Ignored sidechain B → A (sc): it would create a feedback loop"},
      {"an accepted sidechain puts its source first",
       {{"mixer", {{"inserts", {{"B", comp_keyed_by("C")}, {"C", json::object()}, {"M", json::object()}}},
                   {"masterId", "M"}}}},
       "C, B sc<C, M*", nullptr},
      {"a missing route target is skipped, the other sends stay",
       {{"mixer", {{"inserts", {{"A", {{"routes", {{"M", 0.5}, {"X", 1}}}}}, {"M", json::object()}}}, {"masterId", "M"}}}},
       "A >M:0.5, M*", "Insert A routes to missing insert X; ignored"},
      {"send levels are clamped to 0..4",
       {{"mixer", {{"inserts", {{"A", {{"routes", {{"B", 7}, {"M", -1}}}}}, {"B", json::object()}, {"M", json::object()}}},
                   {"masterId", "M"}}}},
       "A >B:4 >M:0, B, M*", nullptr},
      {"an automated send missing from the routes is built at level 0", automated_send, "A >M:0, M*", nullptr},
      {"the master's routes are ignored",
       {{"mixer", {{"inserts", {{"A", json::object()}, {"M", {{"routes", {{"A", 1}}}}}}}, {"masterId", "M"}}}},
       "A, M*", nullptr},
      {"solo on B keeps its sources and destinations",
       {{"mixer", {{"inserts", {{"A", {{"routes", {{"B", 1}}}}}, {"B", {{"routes", {{"M", 1}}}, {"solo", true}}},
                                {"C", json::object()}, {"M", json::object()}}},
                   {"masterId", "M"}}}},
       "A >B:1, B >M:1, C!, M*", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new session per case starts with an empty log and no remembered warnings, so no case can
    // hide or add a warning for the next.
    Rig r;
    r.project = c.project;
    auto b = r.build();
    // The second batch is thrown away; this build runs to show that the same warning is not logged
    // again. The first program can still be described afterwards because unchanged ids keep their
    // slots and names.
    r.build();
    ASSERT_TRUE(b->program);
    EXPECT_EQ(r.describe(*b->program), c.program);
    // Only to_master prints '*', so the expected text also tells whether the program must have a
    // master.
    EXPECT_EQ(b->program->master.has_value(), std::string(c.program).find('*') != std::string::npos);
    if (b->program->master) {
      // The master field is a position in the processing-ordered insert list, not a slot number.
      EXPECT_TRUE(b->program->inserts[*b->program->master].to_master);
    }
    if (c.warning) {
      EXPECT_EQ(r.said(c.warning), 1u);  // once over two builds
    }
    // Counting the whole log also catches warnings the case did not expect.
    EXPECT_EQ(r.s->log.size(), c.warning ? 1u : 0u);
  }
}

// Channels X (latency 100) and Y feed A, whose effect has latency 64 and
// which sends to the master M; channel Z feeds M directly.
json compensated_project() {
  // These settings go into the shared probe table, so this has to be called after the Rig was
  // made, whose construction clears that table. The amplitudes 1, 2 and 4 give every subset a
  // different sum: 7 means all three arrived, while 5, for example, would mean Y is lost.
  auto& p = probes();
  p.instrument_options["x.lat100"] = {.amplitude = 1.0f, .latency = 100};
  p.instrument_options["x.y"] = {.amplitude = 2.0f};
  p.instrument_options["x.z"] = {.amplitude = 4.0f};
  p.effect_options["x.fx64"] = {.latency = 64};
  return {{"channels",
           {{"X", {{"generator", {{"type", "x.lat100"}}}, {"insertId", "A"}, {"volume", 1}}},
            {"Y", {{"generator", {{"type", "x.y"}}}, {"insertId", "A"}, {"volume", 1}}},
            {"Z", {{"generator", {{"type", "x.z"}}}, {"insertId", "M"}, {"volume", 1}}}}},
          {"mixer",
           {{"inserts",
             {{"A", {{"routes", {{"M", 1}}}, {"slots", {{"fx", {{"type", "x.fx64"}}}}}, {"slotOrder", {"fx"}}}},
              {"M", json::object()}}},
            {"masterId", "M"}}}};
}

// Plays one note on each channel at frame 0 and renders through the core.
core_rig::Rendered play(Rig& r, std::unique_ptr<engine::program::Batch> batch, std::size_t frames) {
  auto rig = core_rig::make_rig();
  // The program goes in before the notes, since each note addresses a channel by the slot the
  // batch defines.
  rig.core->apply_batch(std::move(batch));
  for (const auto& [slot, id] : r.s->names.channels) rig.push(engine::core::Cmd::note_on(60, slot, 1.0f));
  return rig.render(frames);
}

// Every frame of the master output is silent but one, which holds `sum`.
void expect_one_frame(const core_rig::Rendered& out, std::size_t frame, float sum) {
  // Guards the indexing below and makes sure the expected frame was rendered at all.
  ASSERT_GT(out.left.size(), frame);
  for (std::size_t i = 0; i < out.left.size(); ++i) {
    if (i == frame) continue;
    // Silence must be exactly zero, whereas the sum gets a small tolerance for gain arithmetic.
    // Stopping at the first wrong frame avoids one failure message for each remaining frame.
    ASSERT_EQ(out.left[i], 0.0f) << "frame " << i;
    ASSERT_EQ(out.right[i], 0.0f) << "frame " << i;
  }
  EXPECT_NEAR(out.left[frame], sum, 1e-5);
  EXPECT_NEAR(out.right[frame], sum, 1e-5);
}

// The longest path sets the time: X brings 100 frames and A's effect 64, so A's output reaches M
// after 164. Y has to wait 100 to meet X at the input of A, and Z has to wait 164 to meet A's send
// at M.
TEST(CompileMixer, LatencyCompensationAlignsEveryPathToTheMaster) {
  Rig r;
  r.project = compensated_project();
  auto b = r.build();
  const Program& p = *b->program;
  EXPECT_FALSE(r.channel(p, "X").delay);
  ASSERT_TRUE(r.channel(p, "Y").delay);
  EXPECT_EQ(r.channel(p, "Y").delay->length(), 100u);
  // Z is the only channel on M, so it has no other channel to wait for. Its wait for A's send is
  // done by M's input delay, checked below.
  EXPECT_FALSE(r.channel(p, "Z").delay);
  const InsertProg& a = r.insert(p, "A");
  // Here the input latency is that of the slowest channel feeding the insert directly: X's 100 for
  // A, and 0 for M, which gets its 164 frames through a send instead.
  EXPECT_EQ(a.input_latency, 100u);
  ASSERT_EQ(a.routes.size(), 1u);
  // A's send is the latest signal to reach M, so it needs no delay.
  EXPECT_FALSE(a.routes[0].delay);
  const InsertProg& m = r.insert(p, "M");
  EXPECT_EQ(m.input_latency, 0u);
  ASSERT_TRUE(m.input_delay);
  EXPECT_EQ(m.input_delay->length(), 164u);

  // Every impulse (1 + 2 + 4) lands on the master on one frame.
  auto out = play(r, std::move(b), 1024);
  // 164 is 100 from X plus 64 from A's effect. The batch was moved into play(), so p, a and m must
  // not be used from here on.
  expect_one_frame(out, 164, 7.0f);
}

TEST(CompileMixer, ADelayedSendKeepsItsInsertAwakeUntilItHasSpoken) {
  // P's effect holds 1.5 s, so Q's send to the master waits as long; Q falls
  // silent for longer than half a second in between.
  constexpr std::size_t kHeld = 72000;
  Rig r;
  r.project = {{"channels",
                {{"p", {{"generator", {{"type", "x.p"}}}, {"insertId", "P"}, {"volume", 1}}},
                 {"q", {{"generator", {{"type", "x.q"}}}, {"insertId", "Q"}, {"volume", 1}}}}},
               {"mixer",
                {{"inserts",
                  {{"P", {{"routes", {{"M", 1}}}, {"slots", {{"fx", {{"type", "zelvo.eq"}}}}}, {"slotOrder", {"fx"}}}},
                   {"Q", {{"routes", {{"M", 1}}}}},
                   {"M", json::object()}}},
                 {"masterId", "M"}}}};
  // The options are read when build() creates the probes, so setting them later would have no
  // effect on this program.
  probes().instrument_options["x.p"] = {.amplitude = 1.0f};
  probes().instrument_options["x.q"] = {.amplitude = 2.0f};
  probes().effect_options["zelvo.eq"] = {.latency = kHeld};
  auto b = r.build();
  const InsertProg& q = r.insert(*b->program, "Q");
  ASSERT_EQ(q.routes.size(), 1u);
  ASSERT_TRUE(q.routes[0].delay);
  EXPECT_EQ(q.routes[0].delay->length(), kHeld);
  // The usual half second is 24000 frames. If Q slept after that, its impulse would still sit in
  // the send's delay line at frame 72000 and the output would hold 1 instead of 3.
  EXPECT_EQ(q.sleep_frames, kHeld);
  EXPECT_EQ(r.insert(*b->program, "P").sleep_frames, kHeld);

  auto out = play(r, std::move(b), kHeld + 1024);
  expect_one_frame(out, kHeld, 3.0f);
}

// The effect reports 200000 frames, more than a delay line may hold. Both the send of Q and the
// input of M stop at 131072, which leaves them 68928 frames short of full alignment.
TEST(CompileMixer, DelayLinesAreCutAt131072Frames) {
  Rig r;
  probes().effect_options["x.long"] = {.latency = 200000};
  r.project = {{"channels", {{"z", {{"generator", {{"type", "x.z"}}}, {"insertId", "M"}}}}},
               {"mixer",
                {{"inserts",
                  {{"P", {{"routes", {{"M", 1}}}, {"slots", {{"fx", {{"type", "x.long"}}}}}, {"slotOrder", {"fx"}}}},
                   {"Q", {{"routes", {{"M", 1}}}}},
                   {"M", json::object()}}},
                 {"masterId", "M"}}}};
  auto b = r.build();
  const InsertProg& q = r.insert(*b->program, "Q");
  ASSERT_TRUE(q.routes.at(0).delay);
  EXPECT_EQ(q.routes[0].delay->length(), 131072u);
  // The sleep time follows the shortened line, not the 200000 frames that were asked for.
  EXPECT_EQ(q.sleep_frames, 131072u);
  ASSERT_TRUE(r.insert(*b->program, "M").input_delay);
  EXPECT_EQ(r.insert(*b->program, "M").input_delay->length(), 131072u);
}

TEST(CompileMixer, AnInsertWithoutASlotKeepsItsEffectSlotsButGetsNoSends) {
  // 257 inserts: the last in mixer order gets no insert slot.
  Rig r;
  json inserts = json::object();
  // Zero padding makes text order equal number order, so "i000" is the first of these and "late"
  // sorts after them all.
  for (int i = 0; i < 256; ++i) inserts[fmt::format("i{:03}", i)] = json::object();
  inserts["i000"]["routes"] = {{"late", 1}, {"M", 1}};
  inserts["late"] = {{"slots", {{"fx", {{"type", "zelvo.eq"}}}}}, {"slotOrder", {"fx"}}};
  inserts["M"] = json::object();
  // i000 to i254 are 255 inserts; with "late" and M that makes 257, one more than there are slots.
  // M is put first by insertOrder, which leaves "late" as the one without a slot.
  inserts.erase("i255");
  r.project = {{"mixer", {{"inserts", inserts}, {"insertOrder", {"M"}}, {"masterId", "M"}}}};
  auto b = r.build();
  EXPECT_FALSE(r.s->insert_slots.get("late"));
  EXPECT_TRUE(r.s->effect_slots.get("late/fx"));
  EXPECT_EQ(b->program->inserts.size(), 256u);
  const InsertProg& first = r.insert(*b->program, "i000");
  // The send to "late" is dropped and the one to M stays. The log check below shows that the
  // dropped send adds no warning of its own.
  ASSERT_EQ(first.routes.size(), 1u);
  EXPECT_EQ(first.routes[0].target, *r.s->insert_slots.get("M"));
  EXPECT_EQ(r.s->log, (std::vector<engine::compile::LogLine>{{"warn", "Too many mixer inserts; insert late is ignored"}}));
}

TEST(CompileMixer, OnlyAnEnabledDelayKeepsItsInsertAwake) {
  for (bool enabled : {false, true}) {
    SCOPED_TRACE(enabled ? "enabled" : "disabled");
    Rig r;
    r.project = {{"mixer",
                  {{"inserts",
                    {{"A", {{"slots", {{"d", {{"type", "zelvo.delay"}, {"enabled", enabled}}}}}, {"slotOrder", {"d"}}}},
                     {"M", json::object()}}},
                   {"masterId", "M"}}}};
    auto b = r.build();
    // A sleep time of 0 means the insert stays awake for good. The enabled flag is the sole
    // difference between the two rounds.
    EXPECT_EQ(r.insert(*b->program, "A").sleep_frames, enabled ? 0u : 24000u);  // half a second at 48 kHz
    EXPECT_EQ(r.insert(*b->program, "M").sleep_frames, 0u);                     // the master never sleeps
  }
}

}  // namespace compile_mixer_test
