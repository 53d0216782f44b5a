#include "dsp/instruments/drumsynth.h"

#include <cmath>

#include <gtest/gtest.h>

#include "dsp/instruments/render_support.h"

namespace drumsynth_test {

using dsp::instruments::drums::DrumKind;
using dsp::instruments::drums::DrumParams;
using dsp::instruments::drumsynth::DrumSynth;
namespace is = instrument_support;

// The first note of voice 0 uses the seed after one step from 130.
constexpr std::uint32_t kFirstSeed = 130u * 1664525u + 1013904223u;

// What the drum synth plays for its first note: the hit at the default
// gain of -3 dB, centred, velocity 1.
std::vector<float> expected_hit(DrumKind kind, float tune) {
  DrumParams p;
  p.tune = tune;
  auto hit = dsp::instruments::drums::render(kind, p, kFirstSeed, 48000.0f);
  for (float& x : hit) x *= std::exp(-3.0f * 0.115129255f);
  return hit;
}

TEST(DrumSynth, NotesTransposeAgainstC4AndClampAt48Semitones) {
  const struct {
    int note;
    float tune;
  } cases[] = {{60, 0.0f}, {72, 12.0f}, {0, -48.0f}};
  for (const auto& c : cases) {
    DrumSynth d(256, 48000.0f);
    d.set_param(0, 1.0f);  // snare
    is::play(d, c.note, static_cast<float>(c.note));
    const auto want = expected_hit(DrumKind::Snare, c.tune);
    const auto got = is::render(d, want.size() + 256);
    for (std::size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got.left[i], want[i], 1e-6f) << c.note << " @" << i;
    EXPECT_FALSE(d.is_active());
  }
}

TEST(DrumSynth, VoiceParameterRoundsToAKind) {
  DrumSynth d(256, 48000.0f);
  d.set_param(0, 3.5f);
  d.update();
  EXPECT_EQ(d.state.kind, DrumKind::OpenHat);
  d.set_param(0, 3.4f);  // snapped to the step of 1
  d.update();
  EXPECT_EQ(d.state.kind, DrumKind::ClosedHat);
}

TEST(DrumSynth, PanVelocityAndNoteOffs) {
  DrumSynth d(256, 48000.0f);
  dsp::NoteMeta left;
  left.pan = -1.0f;
  d.note_on(0, 60, left, 60.0f, 0.5f);
  d.note_off(10, 60);  // a note-off never shortens a hit
  const auto want = expected_hit(DrumKind::Kick, 0.0f);
  const auto got = is::render(d, want.size());
  for (std::size_t i = 0; i < want.size(); i += 101) {
    ASSERT_NEAR(got.left[i], want[i] * std::sqrt(2.0f) * std::pow(0.5f, 1.6f), 1e-6f) << i;
    ASSERT_EQ(got.right[i], 0.0f);
  }
}

TEST(DrumSynth, ChokeSilencesWithin2Ms) {
  DrumSynth d(256, 48000.0f);
  is::play(d, 60, 60.0f);
  is::render(d, 480);
  d.choke(0);
  const auto s = is::render(d, 480);
  for (std::size_t i = 96; i < 480; ++i) ASSERT_EQ(s.left[i], 0.0f);
  EXPECT_FALSE(d.is_active());
}

TEST(DrumSynth, PrepareReplaysTheSameAudio) {
  DrumSynth d(256, 48000.0f);
  d.set_param(0, 2.0f);
  const auto run = [&d] {
    for (int k = 0; k < 3; ++k) d.note_on(100 * k, 60, dsp::NoteMeta{}, 60.0f + k, 1.0f);
    return is::render(d, 24000).left;
  };
  const auto first = run();
  d.prepare(256, 48000.0f);
  EXPECT_EQ(run(), first);
  // Without a prepare the seeds have moved on, so the noise differs.
  EXPECT_NE(run(), first);
}

}  // namespace drumsynth_test
