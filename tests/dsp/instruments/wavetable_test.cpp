/*
 * Drives the Wavetable instrument through parameters, notes and process calls, then reads its
 * patch and voice state directly to check what it derived from them. Parameters are set by an
 * index looked up from their id. Covered are the unison spread and gains, the bank level for a
 * pitch, the sounding frequency, the phases of a note joined midway and the synced LFO step.
 */
#include "dsp/instruments/wavetable.h"

#include <cmath>

#include <gtest/gtest.h>

#include "dsp/instruments/render_support.h"

namespace wavetable_test {

using dsp::instruments::wavetable::bank_level;
using dsp::instruments::wavetable::Wavetable;
namespace is = instrument_support;

std::size_t index_of(const char* id) { return is::index_of(dsp::instruments::wavetable::param_specs(), id); }

// A ratio of 2 gives 1200, 1 gives 0, and a ratio below 1 comes out negative.
double cents(double ratio) { return std::log2(ratio) * 1200.0; }

TEST(Wavetable, DefaultUnisonSitsAt12Point5CentsEitherSide) {
  Wavetable w(256, 48000.0f);
  EXPECT_EQ(w.patch.unison, 3u);
  EXPECT_NEAR(cents(w.patch.unison_ratio[0]), -12.5, 1e-4);
  EXPECT_EQ(w.patch.unison_ratio[1], 1.0);
  EXPECT_NEAR(cents(w.patch.unison_ratio[2]), 12.5, 1e-4);
  EXPECT_DOUBLE_EQ(w.patch.max_ratio, w.patch.unison_ratio[2]);
  // Three copies are each scaled by 1/sqrt(3) = 0.577 to keep the summed power level. At pan -0.7
  // the angle is 0.236 rad, so the left gain is 0.972 * 1.414 * 0.577 = 0.794; at the centre cos *
  // sqrt(2) is 1 and only 0.577 remains.
  const float n = 1.0f / std::sqrt(3.0f);
  const double a = (-0.7 + 1.0) * M_PI / 4.0;
  EXPECT_NEAR(w.patch.unison_left[0], std::cos(a) * M_SQRT2 * n, 1e-6);
  EXPECT_NEAR(w.patch.unison_left[1], n, 1e-6);
}

TEST(Wavetable, EightCopiesAtFullDetune) {
  Wavetable w(256, 48000.0f);
  w.set_param(index_of("unison"), 8.0f);
  w.set_param(index_of("detune"), 1.0f);
  w.update();
  // Eight copies split the 100 cents into seven equal steps of 14.286, so an even count leaves no
  // copy at the centre.
  const double expect[8] = {-50, -35.714, -21.429, -7.143, 7.143, 21.429, 35.714, 50};
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(cents(w.patch.unison_ratio[i]), expect[i], 1e-3) << i;
}

TEST(Wavetable, BankLevelFollowsTheHarmonicsThatFit) {
  // The argument is how many harmonics fit. 28800 / 440 = 65.5 has room for the 64 of level 4,
  // while 28800 / 14500 = 1.99 is short of two and falls to level 10. NaN falls back to level 0.
  EXPECT_EQ(bank_level(28800.0f / 440.0f), 4u);
  EXPECT_EQ(bank_level(28800.0f / 55.0f), 1u);
  EXPECT_EQ(bank_level(28800.0f / 14500.0f), 10u);
  EXPECT_EQ(bank_level(28800.0f / 14000.0f), 9u);
  EXPECT_EQ(bank_level(2000.0f), 0u);
  EXPECT_EQ(bank_level(std::nanf("")), 0u);
  // The voice picks it at note start from its highest copy.
  const struct {
    float pitch;
    std::size_t level;
  } cases[] = {{69, 4}, {33, 1}, {130, 10}};
  for (const auto& c : cases) {
    Wavetable w(256, 48000.0f);
    w.set_param(index_of("unison"), 1.0f);
    // Only the pitch changes between cases while the note number stays 60, so the level must come
    // from the pitch. Pitch 130 is about 14917 Hz, where 1.93 harmonics fit.
    is::play(w, 60, c.pitch);
    is::render(w, 16);
    EXPECT_EQ(w.manager().voices[0].mip, c.level) << c.pitch;
  }
}

TEST(Wavetable, OneCopyOfTheSineFramePlaysNote69At440Hz) {
  Wavetable w(256, 48000.0f);
  w.set_param(index_of("unison"), 1.0f);
  w.set_param(index_of("position"), 0.0f);
  w.set_param(index_of("ampSustain"), 1.0f);
  is::play(w, 69, 69.0f);
  const auto s = is::render(w, 48000);
  EXPECT_NEAR(is::peak_hz(s.left, 48000.0), 440.0, 0.5);
  EXPECT_EQ(w.manager().voices[0].phase[1], 0u);  // one copy: no random phases
}

TEST(Wavetable, AUnisonNoteMetPartWayHasItsCopiesWhereTheyStandThere) {
  // The note from its start, and the same note met 0.5 s in on another
  // voice: one frame on, each copy stands where it does in the first.
  Wavetable whole(256, 48000.0f);
  is::play(whole, 60, 60.0f);
  // 0.5 s is 24000 frames; the extra one matches the single frame rendered on the other
  // instrument.
  is::render(whole, 24001);
  Wavetable met(256, 48000.0f);
  is::play(met, 64, 64.0f);
  dsp::NoteMeta meta;
  meta.start_sec = 0.5;
  met.note_on(0, 60, meta, 60.0f, 1.0f);
  is::render(met, 1);
  const auto& voices = met.manager();
  ASSERT_TRUE(voices.voices[1].active);
  ASSERT_EQ(voices.slots[1].note, 60u);
  EXPECT_EQ(voices.voices[1].phase, whole.manager().voices[0].phase);
  // Copies that all began at zero would pass the comparison above too, so the spread is checked
  // separately.
  EXPECT_NE(voices.voices[1].phase[0], voices.voices[1].phase[1]) << "the copies start spread";
}

TEST(Wavetable, SyncedLfoRateFollowsTheTempo) {
  Wavetable w(256, 48000.0f);
  w.set_param(index_of("lfoSync"), 1.0f);
  w.set_param(index_of("lfoDivision"), 12.0f);  // "1 bar": 4 beats whatever the metre
  dsp::ProcessCtx ctx;
  ctx.bpm = 120.0;
  ctx.bar_beats = 3.0;
  std::vector<float> l, r;
  // The buffers are empty: a call with no frames still has to bring the LFO step up to date. Four
  // beats at 120 BPM last 2 s, hence 0.5 Hz; three beats would have given 1.5 s.
  w.process(ctx, {l, r});
  EXPECT_DOUBLE_EQ(w.patch.lfo_inc, 0.5 / 48000.0);
  w.set_param(index_of("lfoDivision"), 9.0f);  // "1/4" at 120 BPM is 2 Hz
  w.process(ctx, {l, r});
  EXPECT_DOUBLE_EQ(w.patch.lfo_inc, 2.0 / 48000.0);
}

}  // namespace wavetable_test
