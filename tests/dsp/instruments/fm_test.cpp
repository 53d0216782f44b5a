/*
 * Plays notes on the Fm instrument and checks either its public fields or the rendered left
 * channel. Parameters are set by position: index_of finds most of them by id, while the algorithm
 * is set directly at index 0. Tests that read fields first call update() or render a few frames,
 * and the others measure pitch, silence, activity or the largest frame-to-frame step. The last two
 * tests change a setting while a note sounds and compare the result with fresh notes that held one
 * setting throughout.
 */
#include "dsp/instruments/fm.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dsp/instruments/render_support.h"

namespace fm_test {

using dsp::instruments::fm::Fm;
namespace is = instrument_support;

std::size_t index_of(const char* id) { return is::index_of(dsp::instruments::fm::param_specs(), id); }

TEST(Fm, AlgorithmsSetCarriersAndTheirNormalisation) {
  const struct {
    float algorithm;
    int carriers;
    // The norm is one over the square root of the carrier count, so four carriers give 0.5.
    float norm;
  } cases[] = {{0, 1, 1.0f}, {4, 2, 1.0f / std::sqrt(2.0f)}, {7, 4, 0.5f}};
  for (const auto& c : cases) {
    Fm fm(256, 48000.0f);
    fm.set_param(0, c.algorithm);
    // Nothing is rendered here, so update() has to run before the fields are read.
    fm.update();
    int n = 0;
    for (bool b : fm.carrier) n += b ? 1 : 0;
    EXPECT_EQ(n, c.carriers) << c.algorithm;
    EXPECT_FLOAT_EQ(fm.carrier_norm, c.norm) << c.algorithm;
  }
  // The default patch is the pairs algorithm: 4 modulates 3, 2 modulates 1.
  Fm fm(256, 48000.0f);
  // The first index is the modulated operator and the second its modulator, both counted from
  // zero: routing[2][3] is operator 4 into operator 3.
  EXPECT_TRUE(fm.routing[2][3] && fm.routing[0][1]);
  EXPECT_TRUE(fm.carrier[0] && fm.carrier[2] && !fm.carrier[1] && !fm.carrier[3]);
  EXPECT_EQ(fm.freq_mult[3], 14.0);
  EXPECT_FALSE(fm.filter_on);
}

TEST(Fm, OperatorIncrementFollowsTheOversampledRate) {
  const struct {
    float rate;
    bool oversample;
    double divisor;
  } cases[] = {{48000.0f, true, 96000.0}, {96000.0f, false, 96000.0}};
  // Both rows end at 96 kHz, one by doubling 48 kHz and one as it is, so they expect equal
  // increments.
  for (const auto& c : cases) {
    Fm fm(256, c.rate);
    EXPECT_EQ(fm.oversample, c.oversample);
    is::play(fm, 69, 69.0f);
    is::render(fm, 16, 16, c.rate);
    const auto& v = fm.manager().voices[0];
    // The phase is a 32-bit counter in which 2^32 is one cycle. 440 / 96000 of that is
    // 19685266.77, and the cast drops the fraction.
    EXPECT_EQ(v.inc[0], static_cast<std::uint32_t>(440.0 / c.divisor * 4294967296.0)) << c.rate;
    EXPECT_EQ(v.inc[3], static_cast<std::uint32_t>(14.0 * 440.0 / c.divisor * 4294967296.0)) << c.rate;
    // Ratio 14 at 14.9 kHz would pass 0.49 of the (oversampled) rate.
    is::play(fm, 130, 130.0f);
    is::render(fm, 16, 16, c.rate);
    // The first note is still held, so this one is in voice 1. 14 times 14.9 kHz is about 209 kHz,
    // and the increment has to stop at 0.49 of 96 kHz, about 47 kHz.
    EXPECT_EQ(fm.manager().voices[1].inc[3], static_cast<std::uint32_t>(0.49 * 4294967296.0)) << c.rate;
  }
}

TEST(Fm, OnePlainOperatorPlaysNote69At440Hz) {
  Fm fm(256, 48000.0f);
  fm.set_param(0, 7);  // additive
  // With four carriers each operator is heard directly, so three zero levels leave operator 1
  // alone as a plain tone.
  for (const char* id : {"op2Level", "op3Level", "op4Level"}) fm.set_param(index_of(id), 0.0f);
  fm.set_param(index_of("op1Sustain"), 1.0f);
  is::play(fm, 69, 69.0f);
  const auto s = is::render(fm, 48000);
  EXPECT_NEAR(is::peak_hz(s.left, 48000.0), 440.0, 0.5);
}

TEST(Fm, ZeroLevelSilencesAndVelocityZeroWithFullSensitivity) {
  Fm fm(256, 48000.0f);
  fm.set_param(0, 7);
  for (const char* id : {"op1Level", "op2Level", "op3Level", "op4Level"}) fm.set_param(index_of(id), 0.0f);
  is::play(fm, 60, 60.0f);
  auto s = is::render(fm, 4800);
  // The comparison is exact, with no tolerance, and ASSERT stops at the first sample that is not
  // zero.
  for (float x : s.left) ASSERT_EQ(x, 0.0f);

  Fm vel(256, 48000.0f);
  vel.set_param(0, 7);
  // All four operators are carriers here, so one left without full sensitivity could still sound
  // at velocity 0.
  for (const char* id : {"op1Vel", "op2Vel", "op3Vel", "op4Vel"}) vel.set_param(index_of(id), 1.0f);
  is::play(vel, 60, 60.0f, 0.0f);
  s = is::render(vel, 4800);
  for (float x : s.left) ASSERT_EQ(x, 0.0f);
}

TEST(Fm, ModYScalesModulatorsOnly) {
  for (float y : {0.0f, 0.5f, 1.0f}) {
    Fm fm(256, 48000.0f);
    dsp::NoteMeta m;
    m.mod_y = y;
    fm.note_on(0, 60, m, 60.0f, 1.0f);
    // One frame is enough for the queued note to start and its amplitude targets to be set.
    is::render(fm, 1);
    const auto& v = fm.manager().voices[0];
    // Mod Y spans one octave of gain either way: 0 gives 0.5, 0.5 gives 1 and 1 gives 2.
    const float timbre = std::exp2((y - 0.5f) * 2.0f);
    for (int i = 0; i < 4; ++i) {
      const float expect = (fm.carrier[i] ? 1.0f : timbre) * fm.level_gain[i];  // velocity 1: factor 1
      EXPECT_FLOAT_EQ(v.amp_target[i], expect) << "operator " << i + 1 << " at mod Y " << y;
    }
  }
}

TEST(Fm, ResonanceEngagesTheFilter) {
  Fm fm(256, 48000.0f);
  fm.set_param(index_of("reso"), 0.01f);
  fm.update();
  EXPECT_TRUE(fm.filter_on);
}

TEST(Fm, HeldNoteWithSustainZeroCarriersEndsByItself) {
  Fm fm(256, 48000.0f);
  // Operators 1 and 3 are the carriers of the default patch. No note off is sent, so the voice has
  // to end once both have decayed.
  for (const char* id : {"op1Decay", "op3Decay"}) fm.set_param(index_of(id), 50.0f);
  is::play(fm, 60, 60.0f);
  is::render(fm, 48000);
  EXPECT_FALSE(fm.is_active());
}

// Opening Cutoff fully while a note sounds glides the filter open before it
// leaves the path: after the step, no frame-to-frame step larger than twice
// the largest of the same note played open throughout, over the same frames.
TEST(Fm, CutoffOpenedFullyWhileANoteSoundsDoesNotClick) {
  const std::size_t at = 9600, span = 4800;
  const auto note = [](float cutoff) {
    auto f = std::make_unique<Fm>(480, 48000.0f);
    f->set_param(index_of("cutoff"), cutoff);
    is::play(*f, 48, 48.0f);
    return f;
  };
  for (const float from : {20.0f, 2000.0f}) {
    for (const float to : {20000.0f, 19500.0f}) {
      SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to));
      auto stepped = note(from);
      auto x = is::render(*stepped, at, 480).left;
      stepped->set_param(index_of("cutoff"), to);
      const auto after = is::render(*stepped, span, 480).left;
      // The last frame before the change goes in front, so the step across the boundary is
      // measured too.
      std::vector<float> moved(x.end() - 1, x.end());
      moved.insert(moved.end(), after.begin(), after.end());
      auto open = note(to);
      // Stopping one frame short of the change lines up the 4801 reference frames with those in
      // moved.
      is::render(*open, at - 1, 480);
      EXPECT_LE(is::largest_step(moved), 2.0f * is::largest_step(is::render(*open, span + 1, 480).left));
    }
  }
}

// Moving the filter across fully open, or turning a filter setting off its
// zero at the default cutoff, brings the filter into the path over a short
// crossfade: no step beyond 1.5x the tone's own, the largest of the note
// held at either setting throughout.
TEST(Fm, TheFilterEntersThePathWithoutAStep) {
  const std::size_t at = 9600, span = 4800;
  struct Move {
    const char* id;
    float from, to;
  };
  const Move moves[] = {{"cutoff", 20000.0f, 2000.0f}, {"cutoff", 20000.0f, 200.0f}, {"reso", 0.0f, 0.5f},
                        {"filterKeyTrack", 0.0f, 1.0f}, {"filterEnvAmount", 0.0f, 0.5f}};
  // The setting is made before the note starts, so a held note has it from its first frame.
  const auto note = [](const char* id, float value) {
    auto f = std::make_unique<Fm>(480, 48000.0f);
    f->set_param(index_of(id), value);
    is::play(*f, 57, 57.0f);
    return f;
  };
  for (const auto& m : moves) {
    SCOPED_TRACE(std::string(m.id) + " " + std::to_string(m.from) + " -> " + std::to_string(m.to));
    auto stepped = note(m.id, m.from);
    auto x = is::render(*stepped, at, 480).left;
    stepped->set_param(index_of(m.id), m.to);
    const auto after = is::render(*stepped, span, 480).left;
    std::vector<float> moved(x.end() - 1, x.end());
    moved.insert(moved.end(), after.begin(), after.end());
    float own = 0.0f;
    // The moved note begins with the old tone and ends with the new one, so the larger step of the
    // two is the fair bound.
    for (const float v : {m.from, m.to}) {
      auto held = note(m.id, v);
      is::render(*held, at - 1, 480);
      own = std::max(own, is::largest_step(is::render(*held, span + 1, 480).left));
    }
    EXPECT_LE(is::largest_step(moved), 1.5f * own);
  }
}

}  // namespace fm_test
