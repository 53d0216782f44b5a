// The hand-over between the control thread and the core: batches, programs,
// the retire ring, pattern and mode switches, and commands.
#include "engine/core/core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "engine/core/live_rig.h"
#include "support/core_rig.h"
#include "support/probes.h"

namespace core_test {

using engine::core::Cmd;
using engine::core::Garbage;
using engine::program::Batch;
using engine::program::DelayLine;
using engine::program::kNone;
using engine::program::NoteProg;
using engine::program::PatternProg;
using engine::program::Program;

// A batch that installs probe instrument(s) at `slots` with a basic program.
std::unique_ptr<Batch> probe_batch(std::vector<probe::Instrument*>& out, std::size_t channels,
                                   probe::InstrumentOptions o = {}) {
  auto b = core_rig::batch_of(core_rig::basic_program(channels));
  for (std::size_t i = 0; i < channels; ++i) {
    auto p = std::make_unique<probe::Instrument>(o);
    out.push_back(p.get());
    b->instruments.emplace_back(static_cast<std::uint32_t>(i), std::move(p));
  }
  return b;
}

std::size_t count(const std::vector<Garbage::Kind>& kinds, Garbage::Kind k) {
  return static_cast<std::size_t>(std::count(kinds.begin(), kinds.end(), k));
}

PatternProg one_note_pattern(std::uint8_t key, double length = 3840.0) {
  PatternProg p;
  p.length = length;
  NoteProg n;
  n.tick = 0.0;
  n.length = 240.0;
  n.channel = 0;
  n.key = key;
  p.notes.push_back(n);
  return p;
}

std::unique_ptr<Program> pattern_program(std::uint32_t selected) {
  auto p = core_rig::basic_program(1);
  p->patterns.push_back(one_note_pattern(60));
  p->patterns.push_back(one_note_pattern(72));
  p->pattern_slot = selected;
  return p;
}


TEST(CoreHandOver, BatchesInstallAndRetireWhatTheyReplace) {
  // An instrument at slot 1024 comes straight back and changes nothing.
  {
    auto rig = core_rig::make_rig();
    auto b = std::make_unique<Batch>();
    auto p = std::make_unique<probe::Instrument>();
    auto life = p->life();
    b->instruments.emplace_back(1024u, std::move(p));
    b->version = 7;
    rig.core->apply_batch(std::move(b));
    for (std::size_t s = 0; s < 1024; ++s) ASSERT_EQ(rig.core->instrument(s), nullptr);
    auto kinds = rig.drain_retired();
    EXPECT_EQ(count(kinds, Garbage::Instrument), 1u);
    EXPECT_EQ(count(kinds, Garbage::Batch), 1u);
    EXPECT_TRUE(life->destroyed);
    EXPECT_EQ(rig.shared->applied_version.load(), 7u);
  }
  // A parameter-only batch keeps the program, the position and the delay
  // lines, and refreshes the latency tables.
  {
    auto rig = core_rig::make_rig();
    std::vector<probe::Instrument*> probes;
    auto b = probe_batch(probes, 1);
    b->program->channels[0].delay = DelayLine(4);
    b->program->song_mode = true;
    rig.core->apply_batch(std::move(b));
    rig.core->play();
    rig.render(100);
    const Program* before = &rig.core->program();
    const double pos = rig.core->position;
    rig.core->program().channels[0].delay->left[2] = 0.5f;
    EXPECT_EQ(rig.shared->channel_latency[0].load(), 0u);
    probes[0]->options().latency = 33;
    auto params = std::make_unique<Batch>();
    params->instrument_params.push_back({5, 0, 0.25f});
    rig.core->apply_batch(std::move(params));
    EXPECT_EQ(&rig.core->program(), before);
    EXPECT_EQ(rig.core->position, pos);
    EXPECT_EQ(rig.core->program().channels[0].delay->left[2], 0.5f);
    EXPECT_EQ(rig.shared->channel_latency[0].load(), 33u);
    ASSERT_EQ(probes[0]->calls_of(probe::Call::SetParam).size(), 1u);
    EXPECT_EQ(probes[0]->calls_of(probe::Call::SetParam)[0].value, 0.25f);
  }
}

TEST(CoreHandOver, ARebuildAtEqualLatencyKeepsTheDelayedSignal) {
  // A sine through a 100-frame channel delay; halfway a new program with a
  // fresh delay line of the same length arrives. The running line moves over,
  // so the output is sample for sample the same as without the rebuild.
  auto run = [](bool rebuild) {
    auto rig = core_rig::make_private(48000.0f, false);
    std::vector<probe::Instrument*> probes;
    auto b = probe_batch(probes, 1, {.sine_hz = 441.0, .latency = 100});
    b->program->channels[0].delay = DelayLine(100);
    b->program->channels[0].latency = 100;
    rig.core->apply_batch(std::move(b));
    rig.core->play();
    rig.push(Cmd::note_on(60, 0, 1.0f));
    auto first = rig.render(480, 96);
    if (rebuild) {
      auto p = core_rig::basic_program(1);
      p->channels[0].delay = DelayLine(100);
      p->channels[0].latency = 100;
      rig.core->apply_batch(core_rig::batch_of(std::move(p), 2));
    }
    auto second = rig.render(480, 96);
    first.left.insert(first.left.end(), second.left.begin(), second.left.end());
    return first.left;
  };
  const auto plain = run(false);
  const auto rebuilt = run(true);
  ASSERT_EQ(plain.size(), rebuilt.size());
  EXPECT_NE(plain[300], 0.0f);
  for (std::size_t i = 0; i < plain.size(); ++i) ASSERT_EQ(plain[i], rebuilt[i]) << "frame " << i;
}

TEST(CoreHandOver, AFullRetireRingLeaksAndCountsWhileAudioGoesOn) {
  auto rig = core_rig::make_rig({.retire_ring = 3});
  std::vector<probe::Instrument*> probes;
  rig.install(probe_batch(probes, 1, {.sine_hz = 1000.0}));
  rig.push(Cmd::simple(Cmd::Play));
  rig.push(Cmd::note_on(60, 0, 1.0f));
  for (std::uint64_t v = 2; v <= 5; ++v) rig.install(core_rig::batch_of(core_rig::basic_program(1), v));
  auto out = rig.render(512);
  EXPECT_EQ(rig.shared->applied_version.load(), 5u);
  // Five batches and five replaced programs: three fit, seven are leaked.
  EXPECT_EQ(rig.drain_retired().size(), 3u);
  EXPECT_EQ(rig.shared->retire_overflow.load(), 7u);
  EXPECT_GT(*std::max_element(out.left.begin(), out.left.end()), 0.5f);
}

TEST(CoreHandOver, AResetTransportBatchEndsACrashsMuting) {
  auto rig = core_rig::make_rig();
  std::vector<probe::Instrument*> probes;
  rig.core->apply_batch(probe_batch(probes, 1, {.active = true}));
  rig.core->silent = true;
  rig.shared->plugin_crashed.store(1);
  rig.core->play();
  auto b = std::make_unique<Batch>();
  b->version = 9;
  rig.core->apply_batch(std::move(b));
  EXPECT_TRUE(rig.core->silent);  // an ordinary batch does not
  auto reset = std::make_unique<Batch>();
  reset->reset_transport = true;
  reset->version = 10;
  rig.core->apply_batch(std::move(reset));
  EXPECT_FALSE(rig.core->silent);
  EXPECT_EQ(rig.shared->plugin_crashed.load(), 0u);
  EXPECT_FALSE(rig.core->playing);
  EXPECT_EQ(rig.core->position, 0.0);
}

TEST(CoreHandOver, AutomationCarriesOverIntoTheNextProgram) {
  using engine::program::AutoKind;
  using engine::program::AutoTarget;
  auto target = [](AutoKind kind, std::uint32_t slot, std::uint64_t index, float base) {
    AutoTarget t;
    t.kind = kind;
    t.slot = slot;
    t.index = index;
    t.base = base;
    return t;
  };
  auto rig = core_rig::make_rig();
  auto first = core_rig::batch_of(core_rig::basic_program(0));
  first->program->targets.push_back(target(AutoKind::MasterVolume, kNone, 0, 1.0f));
  first->program->targets.push_back(target(AutoKind::RackEffect, 3, 2, 0.0f));  // dropped below
  first->program->targets.push_back(target(AutoKind::RackEffect, 3, 5, 0.0f));  // kept below
  first->program->targets.push_back(target(AutoKind::MasterVolume, kNone, 0, 1.0f));  // base changes below
  for (auto& t : first->program->targets) {
    t.written = 1;
    t.last = 0.25f;
  }
  engine::program::AutoClipProg clip;
  clip.points = {{0.0, 0.0, 0.0}};
  clip.start = 0.0;
  clip.end = 100.0;
  clip.active = true;
  first->program->auto_clips.push_back(clip);
  auto fx = std::make_unique<probe::Effect>();
  probe::Effect* rack = fx.get();
  first->effects.emplace_back(3u, std::move(fx));
  rig.core->apply_batch(std::move(first));
  const std::size_t before = rack->calls_of(probe::Call::SetParam).size();  // its own written rack targets

  auto next = core_rig::basic_program(0);
  next->targets.push_back(target(AutoKind::MasterVolume, kNone, 0, 1.0f));
  next->targets[0].previous = 0;
  next->targets.push_back(target(AutoKind::RackEffect, 3, 5, 0.0f));
  next->targets[1].previous = 2;
  next->targets.push_back(target(AutoKind::MasterVolume, kNone, 0, 0.5f));
  next->targets[2].previous = 3;
  clip.active = false;
  next->auto_clips.push_back(clip);
  rig.core->apply_batch(core_rig::batch_of(std::move(next), 2));

  const Program& now = rig.core->program();
  EXPECT_EQ(now.targets[0].written, 1u);
  EXPECT_EQ(now.targets[0].last, 0.25f);
  EXPECT_EQ(now.master_volume, 0.25f);  // a built-in value is written at once
  EXPECT_EQ(now.targets[2].written, 0u);  // its compiled value changed
  EXPECT_TRUE(now.auto_clips[0].active);
  EXPECT_EQ(before, 2u);
  auto sets = rack->calls_of(probe::Call::SetParam);
  sets.erase(sets.begin(), sets.begin() + static_cast<std::ptrdiff_t>(before));
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0].index, 16777216u + 2);  // no longer automated: the override is cleared
  EXPECT_TRUE(std::isnan(sets[0].value));
  EXPECT_EQ(sets[1].index, 16777216u + 5);  // carried over: sent again
  EXPECT_EQ(sets[1].value, 0.25f);
}

TEST(CoreHandOver, TheRetireRingHoldsTwoFullBatches) {
  // As the engine sizes it: a reload that replaces every device twice in a
  // row leaks nothing.
  auto rig = core_rig::make_rig();
  for (std::uint64_t v = 1; v <= 2; ++v) {
    auto b = core_rig::batch_of(core_rig::basic_program(1), v);
    for (std::uint32_t s = 0; s < 1024; ++s)
      b->instruments.emplace_back(s, std::make_unique<probe::Instrument>(probe::InstrumentOptions{.capacity = 0}));
    for (std::uint32_t s = 0; s < 4096; ++s)
      b->effects.emplace_back(s, std::make_unique<probe::Effect>(probe::EffectOptions{.capacity = 0}));
    rig.install(std::move(b));
  }
  rig.render(32);
  EXPECT_EQ(rig.shared->applied_version.load(), 2u);
  EXPECT_EQ(rig.shared->retire_overflow.load(), 0u);
  EXPECT_EQ(rig.drain_retired().size(), 5120u + 2 + 2);
}

TEST(CorePatterns, ASelectedPatternWaitsForTheLoopAndTheOldProgramIsRetired) {
  auto rig = core_rig::make_rig();
  std::vector<probe::Instrument*> probes;
  auto b = core_rig::batch_of(pattern_program(0));
  auto p = std::make_unique<probe::Instrument>();
  probes.push_back(p.get());
  b->instruments.emplace_back(0u, std::move(p));
  rig.install(std::move(b));
  rig.push(Cmd::simple(Cmd::Play));
  rig.render(48000);  // half the one-bar pattern at 120 BPM
  EXPECT_EQ(rig.core->pattern, 0u);
  rig.drain_retired();
  rig.install(core_rig::batch_of(pattern_program(1), 2));
  rig.render(512);
  EXPECT_EQ(rig.core->pattern, 0u);
  EXPECT_EQ(rig.core->next_pattern, 1u);
  auto kinds = rig.drain_retired();
  EXPECT_EQ(count(kinds, Garbage::Program), 1u);
  EXPECT_EQ(count(kinds, Garbage::Batch), 1u);
  rig.render(48000);  // past the loop point
  EXPECT_EQ(rig.core->pattern, 1u);
  EXPECT_EQ(rig.core->next_pattern, kNone);
  auto ons = probes[0]->calls_of(probe::Call::NoteOn);
  ASSERT_EQ(ons.size(), 2u);
  EXPECT_EQ(ons[0].key, 60);
  EXPECT_EQ(ons[1].key, 72);
}

TEST(CorePatterns, ADeletedPatternSwitchesAtOnceFromTheStart) {
  auto rig = core_rig::make_rig();
  std::vector<probe::Instrument*> probes;
  auto b = core_rig::batch_of(pattern_program(0));
  auto p = std::make_unique<probe::Instrument>();
  probes.push_back(p.get());
  b->instruments.emplace_back(0u, std::move(p));
  rig.install(std::move(b));
  rig.push(Cmd::simple(Cmd::Play));
  rig.render(48000);
  auto next = pattern_program(1);
  next->patterns[0].reset();  // pattern 0 is gone
  rig.install(core_rig::batch_of(std::move(next), 2));
  rig.render(512);
  EXPECT_EQ(rig.core->pattern, 1u);
  EXPECT_LT(rig.core->position, 512 * 0.04 + 1e-9);
  auto ons = probes[0]->calls_of(probe::Call::NoteOn);
  ASSERT_EQ(ons.size(), 2u);
  EXPECT_EQ(ons[1].key, 72);
}

TEST(CorePatterns, FlippingSongAndPatternModeRewindsAndReleasesNotes) {
  auto rig = core_rig::make_rig();
  std::vector<probe::Instrument*> probes;
  auto b = core_rig::batch_of(pattern_program(0));
  auto p = std::make_unique<probe::Instrument>();
  probes.push_back(p.get());
  b->instruments.emplace_back(0u, std::move(p));
  rig.install(std::move(b));
  rig.push(Cmd::simple(Cmd::Play));
  rig.render(1024);
  EXPECT_EQ(rig.core->pending_offs(), 1u);
  auto song = pattern_program(0);
  song->song_mode = true;
  song->song_length = 7680;
  rig.core->apply_batch(core_rig::batch_of(std::move(song), 2));
  EXPECT_EQ(rig.core->pending_offs(), 0u);
  EXPECT_EQ(rig.core->position, 0.0);
  EXPECT_TRUE(rig.core->song_mode());
  EXPECT_EQ(probes[0]->calls_of(probe::Call::NoteOff).size(), 1u);
}

TEST(CoreCommands, CommandsActOnTheCore) {
  // A cut group is choked at offset 0 before the note starts.
  {
    auto rig = core_rig::make_rig();
    std::vector<probe::Instrument*> probes;
    auto b = probe_batch(probes, 2);
    b->program->channels[0].chokes = {1};
    rig.install(std::move(b));
    rig.push(Cmd::note_on(64, 0, 2.0f));
    rig.render(32);
    ASSERT_EQ(probes[1]->calls_of(probe::Call::Choke).size(), 1u);
    EXPECT_EQ(probes[1]->calls_of(probe::Call::Choke)[0].offset, 0u);
    auto ons = probes[0]->calls_of(probe::Call::NoteOn);
    ASSERT_EQ(ons.size(), 1u);
    EXPECT_EQ(ons[0].offset, 0u);
    EXPECT_EQ(ons[0].velocity, 1.0f);  // clamped
    EXPECT_EQ(ons[0].meta.mod_x, 0.5f);
    EXPECT_EQ(ons[0].meta.release, 0.5f);
  }
  // The 513th held note sounds but escapes "all notes off".
  {
    auto rig = core_rig::make_rig();
    std::vector<probe::Instrument*> probes;
    rig.core->apply_batch(probe_batch(probes, 1, {.capacity = 2048}));
    for (int i = 0; i < 513; ++i) rig.push(Cmd::note_on(static_cast<std::uint8_t>(i % 128), 0, 0.5f));
    rig.render(32);
    rig.render(32);
    EXPECT_EQ(probes[0]->calls_of(probe::Call::NoteOn).size(), 513u);
    EXPECT_EQ(rig.core->held_notes(), 512u);
    rig.push(Cmd::simple(Cmd::AllNotesOff));
    rig.render(32);
    EXPECT_EQ(probes[0]->calls_of(probe::Call::NoteOff).size(), 512u);
    EXPECT_EQ(rig.core->held_notes(), 0u);
  }
  // "toggle" while playing stops and rewinds; a non-finite locate is ignored.
  {
    auto rig = core_rig::make_rig();
    rig.push(Cmd::simple(Cmd::Toggle));
    rig.render(512);
    EXPECT_TRUE(rig.core->playing);
    rig.push(Cmd::locate(std::nan("")));
    rig.render(32);
    EXPECT_GT(rig.core->position, 10.0);
    rig.push(Cmd::simple(Cmd::Toggle));
    rig.render(32);
    EXPECT_FALSE(rig.core->playing);
    EXPECT_EQ(rig.core->position, 0.0);
  }
  // 600 queued commands take two blocks.
  {
    auto rig = core_rig::make_rig();
    std::vector<probe::Instrument*> probes;
    rig.core->apply_batch(probe_batch(probes, 1, {.capacity = 2048}));
    for (int i = 0; i < 600; ++i) rig.push(Cmd::note_on(60, 0, 0.5f));
    rig.render(64);
    EXPECT_EQ(probes[0]->calls_of(probe::Call::NoteOn).size(), 512u);
    rig.render(64);
    EXPECT_EQ(probes[0]->calls_of(probe::Call::NoteOn).size(), 600u);
  }
}

}  // namespace core_test

// ---- Automated device values through rebuilds and after their automation ----

namespace core_automated {

using live_rig::json;

// Channel "c" samples a 0.4 s sine of 0.5 on every beat of four bars at 120
// BPM (a beat is 24000 frames), through the master "m", which holds a
// Utility "u". With `automated`, a flat clip over the whole song holds
// `target` at -12 dB where its knob says 0 dB.
json project(const std::string& sample, const std::string& target, bool automated) {
  json notes = json::object();
  for (int i = 0; i < 16; ++i) notes["n" + std::to_string(i)] = {{"tick", 960 * i}, {"dur", 480}, {"key", 60}, {"vel", 1}};
  json p = {{"transport", {{"bpm", 120}, {"mode", "song"}}},
            {"samples", {{"a", {{"path", sample + "a.wav"}}}, {"b", {{"path", sample + "b.wav"}}}}},
            {"channels",
             {{"c", {{"generator", {{"type", "zelvo.sampler"}, {"sampleId", "a"}, {"params", {{"gain", 0}}}}},
                     {"volume", 1},
                     {"insertId", "m"}}}}},
            {"mixer",
             {{"masterId", "m"},
              {"inserts", {{"m", {{"slots", {{"u", {{"type", "zelvo.utility"}, {"params", {{"gain", 0}}}}}}},
                                  {"slotOrder", {"u"}}}}}}}},
            {"patterns", {{"p", {{"notes", {{"c", notes}}}}}}},
            {"playlist", {{"clips", {{"notes", {{"kind", "pattern"}, {"start", 0}, {"length", 15360}, {"patternId", "p"}}}}}}}};
  if (automated) {
    // -12 dB, normalised: the sampler's gain spans -24..24 dB, the Utility's -48..24.
    const double v = target.starts_with("channel") ? 0.25 : 0.5;
    p["automations"]["a"]["target"] = target;
    p["automations"]["a"]["points"]["x"] = {{"tick", 0}, {"value", v}};
    p["playlist"]["clips"]["auto"] = {{"kind", "automation"}, {"start", 0}, {"length", 15360}, {"automationId", "a"}};
  }
  return p;
}

struct Dir {
  std::filesystem::path path = std::filesystem::temp_directory_path() /
                               ("zelvo-core-automated-" + std::to_string(::getpid()));
  Dir() {
    std::filesystem::create_directories(path);
    live_rig::write_sine(path / "a.wav", 441.0, 0.5f, 0.4);
    live_rig::write_sine(path / "b.wav", 551.25, 0.5f, 0.4);
  }
  ~Dir() { std::filesystem::remove_all(path); }
  std::string prefix() const { return path.string() + "/"; }
};

constexpr std::size_t kBeat = 24000;

}  // namespace core_automated

// A device that an edit rebuilds (a sampler given another sample, or the
// same by a project load) takes the automated value again: its notes stay
// at -12 dB, where before the mend they came back at the knob's 0 dB.
TEST(CoreAutomation, AnAutomatedDeviceValueStaysInForceThroughARebuildOfItsDevice) {
  using namespace core_automated;
  const Dir dir;
  const std::string target = "channel/c/gen/gain";
  json rebuilt = project(dir.prefix(), target, true);
  rebuilt["channels"]["c"]["generator"]["sampleId"] = "b";
  for (bool by_load : {false, true}) {
    SCOPED_TRACE(by_load ? "a project load" : "a sample swapped while playing");
    live_rig::Live live;
    live.load(project(dir.prefix(), target, true));
    live.play();
    live.run(2 * kBeat);
    const float before = live_rig::peak(live.left, 0, 2 * kBeat);
    ASSERT_GT(before, 0.1f);
    if (by_load) {
      live.load(rebuilt);
      live.play();
    } else {
      live.apply({{"upserts", {{{"kind", "channel"}, {"id", "c"}, {"value", rebuilt["channels"]["c"]}}}}});
    }
    const std::size_t from = live.run(4 * kBeat);
    const float after = live_rig::peak(live.left, from + kBeat, from + 4 * kBeat);
    EXPECT_NEAR(after / before, 1.0f, 0.02f) << "before " << before << ", after " << after;
  }
}

// Once nothing automates a device parameter (its clip deleted, or another
// project loaded), it plays at its knob's value: 12 dB above the automated
// level, where before the mend the automated value stayed.
TEST(CoreAutomation, ADeviceParameterNoLongerAutomatedPlaysAtItsKnob) {
  using namespace core_automated;
  const Dir dir;
  for (const std::string target : {"channel/c/gen/gain", "insert/m/slot/u/gain"})
    for (bool by_load : {false, true}) {
      SCOPED_TRACE(target + (by_load ? ", another project loaded" : ", its clip deleted"));
      live_rig::Live live;
      live.load(project(dir.prefix(), target, true));
      live.play();
      live.run(2 * kBeat);
      const float before = live_rig::peak(live.left, 0, 2 * kBeat);
      ASSERT_GT(before, 0.1f);
      if (by_load) {
        live.load(project(dir.prefix(), target, false));
        live.play();
      } else {
        live.apply({{"upserts", json::array()}, {"deletes", {{{"kind", "clip"}, {"id", "auto"}}}}});
      }
      const std::size_t from = live.run(4 * kBeat);
      const float after = live_rig::peak(live.left, from + kBeat, from + 4 * kBeat);
      EXPECT_NEAR(after / before, std::pow(10.0f, 12.0f / 20.0f), 0.05f) << "before " << before << ", after " << after;
    }
}
