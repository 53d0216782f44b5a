// The mixer: pan laws, gain ramps, insert sleep, the effect chain with mix,
// sidechain and aligned dry path, NaN scrub and separation.
#include "engine/core/core.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "dsp/instruments/audioclip.h"
#include "dsp/sample_data.h"
#include "engine/core/fxmix.h"
#include "engine/core/live_rig.h"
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
    // A stop, a new master volume and play in one block: play starts at it.
    auto again = core_rig::batch_of(core_rig::basic_program(1), 2);
    again->program->master_volume = 1.0f;
    rig.push(Cmd::simple(Cmd::Stop));
    rig.push(Cmd::install(std::move(again)));
    rig.push(Cmd::simple(Cmd::Play));
    auto played = rig.render(32);
    EXPECT_FLOAT_EQ(played.left[0], 0.5f);
  }
}

// The master's meter and the scope show what leaves the core, at the
// master volume: a loud master volume shows as the clipping it makes.
TEST(CoreMix, TheMasterMeterAndScopeReadTheOutputAtTheMasterVolume) {
  for (const float volume : {3.0f, 0.25f}) {
    SCOPED_TRACE(volume);
    auto b = core_rig::batch_of(core_rig::basic_program(1));
    b->program->master_volume = volume;
    add_probe(*b, 0, {.dc = 0.5f, .active = true});
    auto rig = rig_with(std::move(b));
    float drop = 0.0f;
    while (rig.scope.try_pop(drop)) {
    }
    auto out = rig.render(64);
    EXPECT_NEAR(out.left[40], 0.5f * volume, 1e-5);
    EXPECT_FLOAT_EQ(engine::core::cell_value(rig.shared->insert_peaks[0][0]), out.left[40]);
    EXPECT_FLOAT_EQ(engine::core::cell_value(rig.shared->insert_peaks[0][1]), out.right[40]);
    std::size_t scoped = 0;
    float v = 0.0f;
    while (rig.scope.try_pop(v)) {
      EXPECT_FLOAT_EQ(v, out.left[scoped]) << scoped;
      ++scoped;
    }
    EXPECT_EQ(scoped, 64u);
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

// A 440 Hz sine at 0.2 through an effect of +12 dB: bypassing the slot, or
// setting its mix, while it plays glides from one sound to the other as the
// effects' own mixes do (largest second difference of the tone at 0.8:
// 0.0026), with no step.
TEST(CoreMix, ABypassOrAMixSetWhilePlayingGlides) {
  const struct {
    const char* what;
    bool on_before;
    float mix_before;
    bool on_after;
    float mix_after;
  } rows[] = {
      {"bypassed", true, 1.0f, false, 1.0f},  {"bypass off", false, 1.0f, true, 1.0f},
      {"mix 1 to 0", true, 1.0f, true, 0.0f}, {"mix 0 to 1", true, 0.0f, true, 1.0f},
      {"mix 1 to 0.5", true, 1.0f, true, 0.5f},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto program = [&](bool on, float mix) {
      auto p = core_rig::basic_program(1);
      p->inserts[0].fx.push_back({.slot = 1, .mix = mix, .enabled = on});
      return p;
    };
    auto b = core_rig::batch_of(program(row.on_before, row.mix_before));
    add_probe(*b, 0, {.sine_hz = 440.0, .amplitude = 0.2f});
    add_effect(*b, 1, {.gain = 4.0f});
    auto rig = rig_with(std::move(b));
    rig.push(Cmd::note_on(60, 0, 1.0f));
    auto out = rig.render(4800, 32);
    rig.core->apply_batch(core_rig::batch_of(program(row.on_after, row.mix_after), 2));
    const auto later = rig.render(9600, 32);
    out.left.insert(out.left.end(), later.left.begin(), later.left.end());
    double largest = 0.0;
    std::size_t at = 0;
    for (std::size_t i = 200; i + 1 < out.left.size(); ++i) {
      const double d2 = std::fabs(double(out.left[i + 1]) - 2.0 * out.left[i] + out.left[i - 1]);
      if (d2 > largest) {
        largest = d2;
        at = i;
      }
    }
    EXPECT_LE(largest, 0.0035) << "at frame " << at << " (the switch at 4800)";
    const float wet = row.on_after ? row.mix_after : 0.0f;
    float peak = 0.0f;
    for (std::size_t i = out.left.size() - 2400; i < out.left.size(); ++i) peak = std::max(peak, std::fabs(out.left[i]));
    EXPECT_NEAR(peak, 0.2f * (1.0f - wet + 4.0f * wet), 0.01f) << "settled";
  }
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

// Audio clips of a DC of 0.5 on one channel: each sounds with its own fades
// and gain, whether it overlaps another or not, so a crossfade holds its
// level. 120 BPM: 0.04 ticks per frame.
TEST(CoreMix, OverlappingAudioClipsKeepTheirOwnFadesAndGains) {
  using engine::program::AudioClipProg;
  struct Case {
    const char* what;
    std::vector<AudioClipProg> clips;
    std::size_t frames;
    bool overlap;
    std::size_t delay = 0;  // frames of the channel's delay line
  };
  const std::vector<Case> cases = {
      {"a crossfade",
       {{.start = 0, .end = 3840, .fade_out = 1920, .channel = 0}, {.start = 1920, .end = 5760, .fade_in = 1920, .channel = 0}},
       144000, true},
      {"a crossfade between two gains",
       {{.start = 0, .end = 3840, .fade_out = 1920, .channel = 0, .gain = 0.5f},
        {.start = 1920, .end = 5760, .fade_in = 1920, .channel = 0, .gain = 2.0f}},
       144000, true},
      {"three at once",
       {{.start = 0, .end = 3840, .fade_out = 3840, .channel = 0},
        {.start = 960, .end = 4800, .channel = 0, .gain = 0.25f},
        {.start = 1920, .end = 5760, .fade_in = 1920, .channel = 0, .gain = 0.5f}},
       144000, true},
      {"one after the other",
       {{.start = 0, .end = 1920, .fade_out = 960, .channel = 0, .gain = 0.5f},
        {.start = 1920, .end = 3840, .fade_in = 960, .channel = 0}},
       96000, false},
      {"one alone again after an overlap, at the end of the last",
       {{.start = 0, .end = 3840, .channel = 0, .gain = 0.5f},
        {.start = 1920, .end = 5760, .channel = 0, .gain = 0.5f},
        {.start = 5760, .end = 7680, .channel = 0, .gain = 0.5f},
        {.start = 7680, .end = 9600, .channel = 0, .gain = 0.25f}},
       240000, true},
      {"two gains on a delayed channel",
       {{.start = 0, .end = 3840, .channel = 0, .gain = 0.5f}, {.start = 1920, .end = 5760, .channel = 0, .gain = 0.5f}},
       144000, true, 256},
  };
  auto dc = std::make_shared<dsp::SampleData>();
  dc->sample_rate = 48000.0f;
  dc->channels.assign(1, std::vector<float>(150000, 0.5f));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = core_rig::basic_program(1);
    p->song_mode = true;
    p->song_length = 100000.0;
    for (const auto& clip : c.clips) {
      p->audio_clips.push_back(clip);
      p->audio_clip_reach = std::max(p->audio_clip_reach, clip.end - clip.start);
    }
    if (c.delay > 0) p->channels[0].delay.emplace(c.delay);
    auto b = core_rig::batch_of(std::move(p));
    auto inst = std::make_unique<dsp::instruments::audioclip::AudioClip>(1024, 48000.0f);
    inst->set_sample(dc);
    b->instruments.emplace_back(0u, std::move(inst));
    auto rig = core_rig::make_private(48000.0f, false);
    rig.core->apply_batch(std::move(b));
    rig.core->play();
    bool overlapped = false;
    core_rig::Rendered out;
    for (std::size_t done = 0; done < c.frames; done += 512) {
      auto block = rig.render(512);
      out.left.insert(out.left.end(), block.left.begin(), block.left.end());
      overlapped = overlapped || rig.core->chan_state(0).overlaps > 0;
    }
    EXPECT_EQ(overlapped, c.overlap);
    // A clip's gain reaches the value of its position at the end of each
    // frame: linear fades are exact, and sub-blocks bend a corner by at most
    // the 1.28 ticks of one. A clip alone on the channel carries the one
    // before it in its first sub-blocks: that one's 4 ms tail at its gain.
    float worst = 0.0f;
    std::size_t at = 0;
    for (std::size_t f = 0; f < c.frames; ++f) {
      const double t0 = (static_cast<double>(f) - static_cast<double>(c.delay)) * 0.04, t = t0 + 0.04;
      double want = 0.0;
      for (const auto& clip : c.clips) {
        if (!(clip.start <= t0)) continue;
        // Its note-off fades it out over the 4 ms (192 frames) that end
        // on its end; where a clip starts at its end, it stops there.
        const bool joined = std::any_of(c.clips.begin(), c.clips.end(), [&](const auto& o) { return o.start == clip.end; });
        const double past = std::round((t0 - (clip.end - 7.68)) / 0.04);
        double tail = past < 0.0 ? 1.0 : std::max(1.0 - (past + 1.0) / 192.0, 0.0);
        if (joined) tail = t0 < clip.end - 0.02 ? 1.0 : 0.0;
        double g = clip.gain * tail;
        if (clip.fade_in > 0) g *= std::clamp((t - clip.start) / clip.fade_in, 0.0, 1.0);
        if (clip.fade_out > 0) g *= std::clamp((clip.end - t) / clip.fade_out, 0.0, 1.0);
        want += 0.5 * g;
      }
      const auto err = static_cast<float>(std::fabs(out.left[f] - want));
      if (err > worst) {
        worst = err;
        at = f;
      }
    }
    EXPECT_LT(worst, 2e-3f) << "at frame " << at << ": " << out.left[at];
  }
}

// ---- Edits while a sine sounds ----

// A 441 Hz sine of 0.5 sounding through insert "b" from tick 0 for 3 s, on
// channel "c": a sampler note, or with `clip` an audio clip. Insert "a"
// beside it is empty and silent.
live_rig::json sounding(const std::string& wav, bool clip) {
  using live_rig::json;
  json p = {{"transport", {{"bpm", 120}, {"mode", "song"}}},
            {"samples", {{"s", {{"path", wav}}}}},
            {"channels",
             {{"c", {{"generator", {{"type", clip ? "zelvo.audioclip" : "zelvo.sampler"}, {"sampleId", "s"}}},
                     {"volume", 1},
                     {"insertId", "b"}}}}},
            {"mixer",
             {{"masterId", "m"},
              {"insertOrder", {"a", "b", "m"}},
              {"inserts", {{"m", json::object()}, {"a", {{"routes", {{"m", 1}}}}}, {"b", {{"routes", {{"m", 1}}}}}}}}}};
  if (clip) {
    p["playlist"]["clips"]["k"] = {{"kind", "audio"}, {"channelId", "c"}, {"start", 0}, {"length", 11520}};
  } else {
    p["patterns"]["p"]["notes"]["c"]["n"] = {{"tick", 0}, {"dur", 11520}, {"key", 60}, {"vel", 1}};
    p["playlist"]["clips"]["k"] = {{"kind", "pattern"}, {"start", 0}, {"length", 11520}, {"patternId", "p"}};
  }
  return p;
}

struct SineFile {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("zelvo-core-mix-" + std::to_string(::getpid()) + ".wav");
  SineFile() { live_rig::write_sine(path, 441.0, 0.5f, 3.0); }
  ~SineFile() { std::filesystem::remove(path); }
};

// Notes an edit ends fade out over a short release: no step beyond the
// sine's own largest (0.029) where before the mend they stopped on one
// sample (steps up to 0.5).
TEST(CoreMix, NotesAnEditEndsFadeOutWithoutAStep) {
  using live_rig::json;
  const SineFile wav;
  struct Row {
    const char* what;
    bool clip;
    json edit;
  };
  json triosc = sounding(wav.path.string(), false)["channels"]["c"];
  triosc["generator"] = {{"type", "zelvo.triosc"}};
  json pitched = sounding(wav.path.string(), true)["channels"]["c"];
  pitched["generator"]["params"] = {{"pitch", 2}};
  const std::vector<Row> rows = {
      {"channel deleted", false, {{"upserts", json::array()}, {"deletes", {{{"kind", "channel"}, {"id", "c"}}}}}},
      {"instrument swapped", false, {{"upserts", {{{"kind", "channel"}, {"id", "c"}, {"value", triosc}}}}}},
      {"audio clip's pitch changed", true, {{"upserts", {{{"kind", "channel"}, {"id", "c"}, {"value", pitched}}}}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    live_rig::Live live;
    live.load(sounding(wav.path.string(), row.clip));
    live.play();
    live.run(24000);
    const float own = live_rig::largest_step(live.left, 12000, 24000);
    ASSERT_GT(own, 0.02f);
    ASSERT_LT(own, 0.04f);
    for (int i = 0; i < 3; ++i) {
      live.run(1000 + 77 * i);  // the edit lands at another phase each time
      live.apply(row.edit);
      const std::size_t at = live.run(4800);
      // What sounds on afterwards (the pitched clip) has its own steps.
      const float own_after = live_rig::largest_step(live.left, at + 2400, at + 4800);
      EXPECT_LE(live_rig::largest_step(live.left, at - 256, at + 2400), std::max(own, own_after) * 1.1f)
          << "edit " << i;
      live.load(sounding(wav.path.string(), row.clip));
      live.play();
      live.run(24000);
    }
  }
}

// Adding a latent effect (a limiter) to the silent insert "a" moves the
// compensation of insert "b" beside it, and removing it moves it back: the
// sine through "b" goes on without a hole or a skip, no step beyond its own
// largest and never below 0.45 in any 64 frames. Before the mend it fell silent
// for the limiter's latency (and skipped as much on the removal).
TEST(CoreMix, ACompensationChangeKeepsTheOtherInsertsContinuous) {
  using live_rig::json;
  const SineFile wav;
  live_rig::Live live;
  json project = sounding(wav.path.string(), false);
  live.load(project);
  live.play();
  live.run(24000);
  const float own = live_rig::largest_step(live.left, 12000, 24000);
  ASSERT_GT(own, 0.02f);
  live.run(1111);  // the edits land away from a zero crossing
  json limited = project["mixer"]["inserts"]["a"];
  limited["slots"] = {{"l", {{"type", "zelvo.limiter"}}}};
  limited["slotOrder"] = {"l"};
  for (const json& a : {limited, project["mixer"]["inserts"]["a"]}) {
    SCOPED_TRACE(a.contains("slots") ? "limiter added" : "limiter removed");
    live.apply({{"upserts", {{{"kind", "insert"}, {"id", "a"}, {"value", a}}}}});
    const std::size_t at = live.run(24000);
    EXPECT_LE(live_rig::largest_step(live.left, at - 256, at + 24000), own * 1.05f);
    // Any 64 frames hold more than half a cycle of the sine, so one of its peaks.
    for (std::size_t w = at - 256; w + 64 <= at + 24000; w += 16)
      ASSERT_GT(live_rig::peak(live.left, w, w + 64), 0.45f) << "at frame " << w - at << " after the edit";
  }
}

}  // namespace core_mix_test
