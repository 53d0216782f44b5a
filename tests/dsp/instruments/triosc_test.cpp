/*
 * Checks the three-oscillator synth both through the values it derives from its parameters and
 * through the audio it renders. The patch tests set parameters, bring the patch up to date with
 * update() or process(), and compare ratios, gains and LFO steps with formulas worked out here.
 * The LFO clock keeps its phase from one process() call to the next, so the calls in those tests
 * depend on their order. The last test renders one fixed script of notes in several block sizes
 * and requires identical output.
 */
#include "dsp/instruments/triosc.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "dsp/instruments/render_support.h"

namespace triosc_test {

using dsp::instruments::triosc::TriOsc;
namespace is = instrument_support;

// Looks parameters up by id, so the tests don't depend on their order in the list.
std::size_t index_of(const char* id) { return is::index_of(dsp::instruments::triosc::param_specs(), id); }

TEST(TriOsc, DefaultPatchUnisonPairs) {
  TriOsc t(256, 48000.0f);
  // No update() is needed here: the constructor has already worked out the patch for the default
  // parameters.
  const auto& o = t.patch.osc[0];
  EXPECT_NEAR(std::log2(o.ratio_down) * 1200.0, -3.0, 1e-5);
  EXPECT_NEAR(std::log2(o.ratio_up) * 1200.0, 3.0, 1e-5);
  const double g = 0.6035;
  // Equal-power panning scaled by the square root of 2, so the centre gives cos(45°) · √2 = 1 and
  // leaves the level g unchanged.
  const auto gains = [g](double pan) {
    const double a = (pan + 1.0) * M_PI / 4.0;
    return std::pair{std::cos(a) * M_SQRT2 * g, std::sin(a) * M_SQRT2 * g};
  };
  EXPECT_NEAR(o.gain_left[0], gains(-0.08).first, 1e-6);
  EXPECT_NEAR(o.gain_right[0], gains(-0.08).second, 1e-6);
  EXPECT_NEAR(o.gain_left[1], gains(0.08).first, 1e-6);
  EXPECT_NEAR(o.gain_right[1], gains(0.08).second, 1e-6);
  EXPECT_EQ(o.start_phase[0], 0.0);
  EXPECT_NEAR(o.start_phase[1], 0.37, 1e-7);
  EXPECT_EQ(o.shape, 2);
  EXPECT_EQ(t.patch.osc[2].shape, 3);
  // Multiplying by 3 cents undoes the downward detune and leaves the oscillator's base ratio, 0.5,
  // an octave below the note.
  EXPECT_NEAR(t.patch.osc[2].ratio_down * std::exp2(3.0 / 1200.0), 0.5, 1e-9);
  EXPECT_NEAR(t.out_stage().gain, std::pow(10.0f, -6.0f / 20.0f), 1e-6f);
}

TEST(TriOsc, SpreadZeroAndPanOne) {
  TriOsc t(256, 48000.0f);
  t.set_param(index_of("unisonDetune"), 0.0f);
  t.set_param(index_of("osc1Shape"), 4.5f);  // rounds to noise
  t.set_param(index_of("osc2Shape"), 2.49f);
  // The patch is read directly, without rendering, so update() has to run after the parameters
  // change.
  t.update();
  EXPECT_EQ(t.patch.osc[0].shape, 5);
  EXPECT_EQ(t.patch.osc[1].shape, 2);
  EXPECT_EQ(t.patch.osc[0].ratio_down, t.patch.osc[0].ratio_up);
  EXPECT_NEAR(t.patch.osc[0].gain_left[0], 0.5f, 1e-6f);
  t.set_param(index_of("unisonDetune"), 0.5f);
  t.set_param(index_of("osc1Pan"), 1.0f);
  t.update();
  const float g = 0.707f;
  // The two copies sit 0.4 either side of the pan. At pan 1 the lower one lands on 0.6, while the
  // upper one is held at 1 and so is silent on the left.
  EXPECT_NEAR(t.patch.osc[0].gain_left[1], 0.0f, 1e-6f);
  EXPECT_NEAR(t.patch.osc[0].gain_right[1], std::sqrt(2.0f) * g, 1e-6f);
  const double a = (0.6 + 1.0) * M_PI / 4.0;
  EXPECT_NEAR(t.patch.osc[0].gain_left[0], std::cos(a) * M_SQRT2 * g, 1e-6);
}

TEST(TriOsc, OnePlainOscillatorPlaysNote69At440Hz) {
  TriOsc t(256, 48000.0f);
  t.set_param(index_of("osc1Shape"), 0.0f);
  t.set_param(index_of("osc1Level"), 1.0f);
  t.set_param(index_of("osc2Level"), 0.0f);
  t.set_param(index_of("osc3Level"), 0.0f);
  // Without detune both unison copies run at the same frequency, so the spectrum has a single peak
  // to find.
  t.set_param(index_of("unisonDetune"), 0.0f);
  t.set_param(index_of("drift"), 0.0f);
  t.set_param(index_of("ampSustain"), 1.0f);
  is::play(t, 69, 69.0f);
  const auto s = is::render(t, 48000);
  EXPECT_NEAR(is::peak_hz(s.left, 48000.0), 440.0, 0.5);
  // Drift 0 keeps the oscillators exactly in tune while the drift runs on.
  for (double r : t.manager().voices[0].drift_ratio) EXPECT_EQ(r, 1.0);
}

TEST(TriOsc, SyncedLfoCycleFollowsTheMetre) {
  // Division 15 lasts one bar, so its cycle is 3 or 4 beats with the metre, while division 10
  // stays at 1 beat.
  const struct {
    float division;
    double bar_beats;
    double cycle;
  } cases[] = {{15, 3.0, 3.0}, {15, 4.0, 4.0}, {14, 3.0, 3.0}, {10, 3.0, 1.0}};
  for (const auto& c : cases) {
    TriOsc t(256, 48000.0f);
    t.set_param(index_of("lfo1Sync"), 1.0f);
    t.set_param(index_of("lfo1Division"), c.division);
    dsp::ProcessCtx ctx;
    ctx.bpm = 120.0;
    ctx.bar_beats = c.bar_beats;
    ctx.beat = 6.0;
    ctx.playing = true;
    // A block of no frames still updates the LFO values, so the phase read below is the one at
    // beat 6, before any frame advances it.
    ctx.frames = 0;
    std::vector<float> l, r;
    t.process(ctx, {l, r});
    // At 120 BPM there are 2 beats a second. A cycle of 3 beats gives 2 / 48000 / 3 per frame, and
    // beat 6 is phase 2.0: whole cycles are kept, not wrapped away.
    EXPECT_DOUBLE_EQ(t.patch.lfo[0].inc, 2.0 / 48000.0 / c.cycle) << c.division;
    EXPECT_DOUBLE_EQ(t.patch.lfo[0].phase, 6.0 / c.cycle) << c.division;
  }
}

TEST(TriOsc, FreeLfoReanchorsAfterAJumpAndRunsOnWhileStopped) {
  TriOsc t(256, 48000.0f);
  std::vector<float> l(480), r(480);
  dsp::ProcessCtx ctx;
  ctx.playing = true;
  ctx.beat = 8.0;  // 4 s at 120 BPM
  ctx.frames = 480;
  t.process(ctx, {l, r});
  // The free LFO runs at 5 Hz: 4 s of song make 20 cycles, and the 480 frames of this block add
  // 0.05.
  EXPECT_NEAR(t.lfo_clock[0].carry_phase, 4.0 * 5.0 + 480.0 * 5.0 / 48000.0, 1e-9);
  ctx.beat += 480.0 * 2.0 / 48000.0;  // the expected next position: carried on
  t.process(ctx, {l, r});
  EXPECT_NEAR(t.lfo_clock[0].carry_phase, 20.0 + 960.0 * 5.0 / 48000.0, 1e-9);
  ctx.playing = false;
  // While stopped the jump to beat 100 is ignored, and the phase only gains this block's 0.05,
  // reaching 20.15.
  ctx.beat = 100.0;
  t.process(ctx, {l, r});
  EXPECT_NEAR(t.lfo_clock[0].carry_phase, 20.0 + 1440.0 * 5.0 / 48000.0, 1e-9);
  // Under a tempo curve a jump lands on the song's time there, not on the
  // beats at the tempo of the moment.
  ctx.playing = true;
  ctx.beat = 20.0;
  // Beat 20 at 120 BPM would be 10 s and phase 50. The given 9 s wins, so the phase is 45 plus
  // 0.05.
  ctx.seconds = 9.0;
  t.process(ctx, {l, r});
  EXPECT_NEAR(t.lfo_clock[0].carry_phase, 9.0 * 5.0 + 480.0 * 5.0 / 48000.0, 1e-9);
}

TEST(TriOsc, SquareLfoOnPitchJumpsAnOctaveEitherWay) {
  for (float amount : {1.0f, -1.0f}) {
    TriOsc t(256, 48000.0f);
    t.set_param(index_of("lfo1Shape"), 4.0f);
    t.set_param(index_of("lfo1Amount"), amount);
    is::play(t, 60, 60.0f);
    is::render(t, 8);
    const auto& v = t.manager().voices[0];
    EXPECT_TRUE(v.lfo_on);
    // An exact comparison holds only because the first LFO value is taken at once, with no
    // smoothing from 1.0.
    EXPECT_EQ(v.pitch_ratio, amount > 0 ? 2.0 : 0.5);
    // Just past half a 5 Hz cycle the square has flipped (smoothed over 1 ms).
    is::render(t, 5280);
    EXPECT_NEAR(v.pitch_ratio, amount > 0 ? 0.5 : 2.0, 1e-3);
  }
  // With both amounts 0 no LFO tick ever runs.
  TriOsc t(256, 48000.0f);
  is::play(t, 60, 60.0f);
  is::render(t, 64);
  EXPECT_FALSE(t.manager().voices[0].lfo_on);
  EXPECT_EQ(t.manager().voices[0].pitch_ratio, 1.0);
}

TEST(TriOsc, HeldNoteWithSustainZeroEnds) {
  TriOsc t(256, 48000.0f);
  t.set_param(index_of("ampSustain"), 0.0f);
  t.set_param(index_of("ampDecay"), 50.0f);
  // No note-off is sent: the 50 ms decay to zero has to free the voice by itself within half a
  // second.
  is::play(t, 60, 60.0f);
  is::render(t, 24000);
  EXPECT_FALSE(t.is_active());
}

// Notes at fixed frames, rendered in blocks of `block` frames.
is::Stereo render_script(std::size_t block) {
  TriOsc t(1024, 48000.0f);
  t.set_param(index_of("osc2Shape"), 5.0f);  // noise: shares the drift's generator
  t.set_param(index_of("osc3Shape"), 4.0f);
  t.set_param(index_of("ampRelease"), 3.0f);
  t.set_voice_mode(false, 0.0f);
  struct Step {
    std::size_t frame;
    int note;  // negative: that note off
    bool slide;
  };
  // The script must stay sorted by frame. Some steps fall a few frames apart, such as 0 and 5 or
  // 2600 and 2601, so that notes start and end inside a run.
  const Step steps[] = {{0, 48, false},  {5, 55, false},  {700, 60, true},  {1500, -60, false},
                        {1531, 64, false}, {2000, -55, false}, {2600, -64, false}, {2601, 72, false}};
  const std::size_t n = 4800;
  // The buffers start at zero because the output stage adds to what they hold.
  is::Stereo s{std::vector<float>(n, 0.0f), std::vector<float>(n, 0.0f)};
  dsp::ProcessCtx ctx;
  for (std::size_t at = 0; at < n; at += block) {
    const std::size_t len = std::min(block, n - at);
    for (const Step& st : steps) {
      // Each step falls in exactly one block, as the end is excluded. With 33-frame blocks, frame
      // 700 belongs to the block starting at 693 and is queued at offset 7.
      if (st.frame < at || st.frame >= at + len) continue;
      dsp::NoteMeta meta;
      meta.slide = st.slide;
      if (st.note >= 0)
        t.note_on(st.frame - at, static_cast<std::uint8_t>(st.note), meta, static_cast<float>(st.note), 0.9f);
      else
        t.note_off(st.frame - at, static_cast<std::uint8_t>(-st.note));
    }
    ctx.frames = len;
    t.process(ctx, dsp::StereoIo{std::span<float>(s.left.data() + at, len),
                                 std::span<float>(s.right.data() + at, len)});
  }
  return s;
}

// Voices render in runs of frames (control, then each oscillator, then the
// filter): blocks of one frame and blocks that split runs, voices that end
// inside a run, slides and noise give the same bytes.
TEST(TriOsc, SameBytesInAnyBlockSize) {
  const is::Stereo ref = render_script(1);
  float peak = 0.0f;
  for (float v : ref.left) peak = std::max(peak, std::fabs(v));
  // Rules out a silent reference, which would match any other silent render.
  ASSERT_GT(peak, 0.01f);
  for (std::size_t block : {7u, 32u, 33u, 100u, 1024u}) {
    const is::Stereo s = render_script(block);
    // Comparing bytes is stricter than comparing floats, for which 0.0 and -0.0 are equal.
    EXPECT_EQ(0, std::memcmp(s.left.data(), ref.left.data(), ref.left.size() * sizeof(float))) << block;
    EXPECT_EQ(0, std::memcmp(s.right.data(), ref.right.data(), ref.right.size() * sizeof(float))) << block;
  }
}

}  // namespace triosc_test
