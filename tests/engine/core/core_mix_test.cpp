// The mixer: pan laws, gain ramps, insert sleep, the effect chain with mix,
// sidechain and aligned dry path, NaN scrub and separation.
#include "engine/core/core.h"

#include <gtest/gtest.h>

#include <cmath>

#include "engine/core/fxmix.h"
#include "support/alloc_guard.h"
#include "support/core_rig.h"
#include "support/probes.h"

namespace core_mix_test {

using engine::core::Cmd;
using engine::program::Batch;
using engine::program::FxProg;
using engine::program::InsertProg;
using engine::program::Program;

probe::Instrument* add_probe(Batch& b, std::uint32_t slot, probe::InstrumentOptions o) {
  auto p = std::make_unique<probe::Instrument>(o);
  probe::Instrument* raw = p.get();
  b.instruments.emplace_back(slot, std::move(p));
  return raw;
}

probe::Effect* add_effect(Batch& b, std::uint32_t slot, std::unique_ptr<dsp::Effect> fx, probe::Effect* inner) {
  b.effects.emplace_back(slot, std::move(fx));
  return inner;
}

probe::Effect* add_effect(Batch& b, std::uint32_t slot, probe::EffectOptions o = {}) {
  auto p = std::make_unique<probe::Effect>(o);
  probe::Effect* raw = p.get();
  return add_effect(b, slot, std::move(p), raw);
}

core_rig::Rig rig_with(std::unique_ptr<Batch> b) {
  auto rig = core_rig::make_rig();
  rig.core->apply_batch(std::move(b));
  return rig;
}


TEST(CoreMix, PanLaws) {
  // The channel's equal-power law against the insert's linear balance, read
  // from the master output of a DC probe.
  struct Case {
    const char* name;
    float channel_pan, insert_pan;
    float left, right;
  };
  const float r2 = std::sqrt(2.0f);
  const Case cases[] = {
      {"centre", 0.0f, 0.0f, 1.0f, 1.0f},
      {"channel hard left", -1.0f, 0.0f, r2, 0.0f},
      {"channel hard right", 1.0f, 0.0f, 0.0f, r2},
      {"insert fully right", 0.0f, 1.0f, 0.0f, 1.0f},
      {"insert half left", 0.0f, -0.5f, 1.0f, 0.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = core_rig::batch_of(core_rig::basic_program(1));
    b->program->channels[0].pan = c.channel_pan;
    b->program->inserts[0].pan = c.insert_pan;
    add_probe(*b, 0, {.dc = 0.25f, .active = true});
    auto rig = rig_with(std::move(b));
    auto out = rig.render(64);
    EXPECT_NEAR(out.left[40], 0.25f * c.left, 1e-6);
    EXPECT_NEAR(out.right[40], 0.25f * c.right, 1e-6);
  }
}

TEST(CoreMix, GainRampsReachTheirTargetOnTheLastFrame) {
  auto b = core_rig::batch_of(core_rig::basic_program(1));
  b->program->channels[0].volume = 0.5f;
  add_probe(*b, 0, {.dc = 1.0f, .active = true});
  auto rig = rig_with(std::move(b));
  auto first = rig.render(32);
  EXPECT_FLOAT_EQ(first.left[0], 0.5f);  // a new channel starts without a ramp
  rig.core->program().channels[0].volume = 1.0f;
  auto second = rig.render(32);
  for (std::size_t i = 0; i < 32; ++i)
    EXPECT_NEAR(second.left[i], 0.5f + 0.5f * static_cast<float>(i + 1) / 32.0f, 1e-6) << i;
  EXPECT_FLOAT_EQ(second.left[31], 1.0f);
}

// The master has nothing to ramp from before its first sub-block: the first
// frame the core gives out, playing or not, is at the master volume.
TEST(CoreMix, TheMasterStartsAtItsVolume) {
  for (const bool play : {false, true}) {
    SCOPED_TRACE(play ? "play at once" : "stopped");
    auto b = core_rig::batch_of(core_rig::basic_program(1));
    b->program->master_volume = 0.25f;
    add_probe(*b, 0, {.dc = 0.5f, .active = true});
    auto rig = core_rig::make_rig();
    rig.push(Cmd::install(std::move(b)));
    if (play) rig.push(Cmd::simple(Cmd::Play));
    auto out = rig.render(64);
    for (std::size_t i = 0; i < 64; ++i) ASSERT_FLOAT_EQ(out.left[i], 0.125f) << i;
    rig.core->program().master_volume = 0.5f;  // a change later still ramps
    auto next = rig.render(32);
    EXPECT_FLOAT_EQ(next.left[0], 0.125f + 0.125f / 32.0f);
    EXPECT_FLOAT_EQ(next.left[31], 0.25f);
  }
}

TEST(CoreMix, AnInsertSleepsAfterItsQuietFramesAndWakesAtOnce) {
  auto b = core_rig::batch_of(core_rig::basic_program(1));
  b->program->inserts[0].sleep_frames = 64;
  b->program->inserts[0].fx.push_back({.slot = 0});
  add_probe(*b, 0, {});
  // A tail of 40 faint frames after the last loud one.
  probe::Effect* fx = add_effect(*b, 0, {.tail = 40});
  auto rig = rig_with(std::move(b));
  rig.push(Cmd::note_on(60, 0, 1.0f));
  rig.render(32);  // the impulse and the start of the tail
  rig.render(32);  // quiet input, tail still sounding: the count restarts
  rig.render(64);  // 64 quiet frames
  EXPECT_EQ(fx->processed_frames(), 128u);
  rig.render(64);
  EXPECT_EQ(fx->processed_frames(), 128u);  // asleep
  EXPECT_EQ(rig.core->insert_state(0).quiet_frames, 64u);
  rig.push(Cmd::note_on(60, 0, 1.0f));
  auto woke = rig.render(32);
  EXPECT_EQ(fx->processed_frames(), 160u);
  EXPECT_FLOAT_EQ(woke.left[0], 1.0f);
}

TEST(CoreMix, TheEffectChain) {
  {
    SCOPED_TRACE("NaN from an effect never reaches the master");
    auto b = core_rig::batch_of(core_rig::basic_program(1));
    b->program->inserts[0].fx.push_back({.slot = 5});
    add_probe(*b, 0, {.dc = 0.5f, .active = true});
    add_effect(*b, 5, {.emit_nan = true});
    auto rig = rig_with(std::move(b));
    auto out = rig.render(64);
    for (std::size_t i = 0; i < 64; ++i) ASSERT_EQ(out.left[i], 0.0f);
    EXPECT_TRUE(std::isfinite(engine::core::cell_value(rig.shared->insert_peaks[0][0])));
  }
  // With 64 frames of latency, whatever the mix: one peak, no comb, and as
  // late at mix 0 (all dry) as the latency the compiler makes up for.
  for (float mix : {0.5f, 0.0f, 1.0f}) {
    SCOPED_TRACE(testing::Message() << "mix " << mix << " with 64 frames of latency");
    auto b = core_rig::batch_of(core_rig::basic_program(1));
    b->program->inserts[0].fx.push_back({.slot = 1, .mix = mix});
    add_probe(*b, 0, {});
    auto inner = std::make_unique<probe::Effect>(probe::EffectOptions{.latency = 64});
    b->effects.emplace_back(1u, std::make_unique<engine::fxmix::LatencyAligned>(std::move(inner)));
    auto rig = rig_with(std::move(b));
    rig.push(Cmd::note_on(60, 0, 1.0f));
    auto out = rig.render(256, 32);
    for (std::size_t i = 0; i < 256; ++i) EXPECT_FLOAT_EQ(out.left[i], i == 64 ? 1.0f : 0.0f) << i;
  }
  {
    SCOPED_TRACE("separation -1 gives mono");
    auto b = core_rig::batch_of(core_rig::basic_program(1));
    b->program->channels[0].pan = -0.7f;
    b->program->inserts[0].stereo_sep = -1.0f;
    add_probe(*b, 0, {.sine_hz = 300.0});
    auto rig = rig_with(std::move(b));
    rig.push(Cmd::note_on(60, 0, 1.0f));
    auto out = rig.render(128);
    EXPECT_NE(out.left[50], 0.0f);
    for (std::size_t i = 0; i < 128; ++i) ASSERT_EQ(out.left[i], out.right[i]) << i;
  }
  {
    SCOPED_TRACE("a sidechain sees its source's output of the same sub-block");
    auto b = core_rig::batch_of(core_rig::basic_program(1));
    Program& p = *b->program;
    p.inserts[0].slot = 1;
    p.channels[0].insert = 1;
    InsertProg keyed;
    keyed.slot = 2;
    keyed.to_master = true;
    keyed.fx.push_back({.slot = 9, .sidechain = 1});
    p.inserts.push_back(std::move(keyed));
    add_probe(*b, 0, {.amplitude = 0.75f});
    probe::Effect* fx = add_effect(*b, 9);
    auto rig = rig_with(std::move(b));
    rig.push(Cmd::note_on(60, 0, 1.0f));
    rig.render(32);
    ASSERT_EQ(fx->sidechain_seen().size(), 1u);
    EXPECT_FLOAT_EQ(fx->sidechain_seen()[0], 0.75f);
  }
}

TEST(CoreMix, GainReductionAndLatencyTablesReachShared) {
  auto b = core_rig::batch_of(core_rig::basic_program(1));
  b->program->inserts[0].fx.push_back({.slot = 12});
  add_probe(*b, 0, {.dc = 0.1f, .active = true});
  add_effect(*b, 12, {.latency = 9, .gain_reduction = 500.0f});
  auto rig = rig_with(std::move(b));
  rig.render(32);
  EXPECT_EQ(engine::core::cell_value(rig.shared->meters.gain_reduction[12]), 120.0f);
  EXPECT_EQ(rig.shared->fx_latency[12].load(), 9u);
  EXPECT_NEAR(engine::core::cell_value(rig.shared->channel_peaks[0]), 0.1f, 1e-6);
}

TEST(CoreMix, TapsAndScope) {
  {
    SCOPED_TRACE("tapped stems: an insert's output, zeros beyond the slots or while silent");
    auto b = core_rig::batch_of(core_rig::basic_program(1));
    b->program->inserts[0].volume = 0.5f;
    add_probe(*b, 0, {.dc = 0.5f, .active = true});
    auto rig = rig_with(std::move(b));
    const std::uint32_t taps[] = {0, 300};
    std::vector<float> seen0, seen1;
    seen0.reserve(64);
    seen1.reserve(64);
    std::vector<float> l(40), r(40);
    auto tap = [&](std::size_t i, std::span<const float> tl, std::span<const float>) {
      (i == 0 ? seen0 : seen1).insert((i == 0 ? seen0 : seen1).end(), tl.begin(), tl.end());
    };
    {
      alloc_guard::Scope audio;
      rig.core->process_stereo_tapped(l, r, taps, tap);
      EXPECT_EQ(audio.allocations(), 0u);
    }
    ASSERT_EQ(seen0.size(), 40u);
    ASSERT_EQ(seen1.size(), 40u);
    EXPECT_FLOAT_EQ(seen0[39], 0.25f);
    EXPECT_EQ(seen1[39], 0.0f);
    rig.core->silent = true;
    seen0.clear();
    rig.core->process_stereo_tapped(l, r, taps, tap);
    EXPECT_EQ(seen0[0], 0.0f);
  }
  {
    SCOPED_TRACE("the scope ring takes a whole sub-block or nothing");
    auto rig = core_rig::make_rig({.scope_ring = 40});
    auto b = core_rig::batch_of(core_rig::basic_program(1));
    add_probe(*b, 0, {.dc = 0.5f, .active = true});
    rig.core->apply_batch(std::move(b));
    rig.render(64);
    float v;
    std::size_t n = 0;
    while (rig.scope.try_pop(v)) {
      EXPECT_FLOAT_EQ(v, 0.5f);
      ++n;
    }
    EXPECT_EQ(n, 32u);
  }
}

}  // namespace core_mix_test
