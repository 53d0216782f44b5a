/*
 * Renders the pitched one-shots, which are the 808s, basses and stabs, and checks their channels,
 * roots, kinds and, for the 808s, their length and measured pitch. The family helper does the
 * common checks against a table of path, channel count and root note. The last test covers the
 * drive function alone, on an input without any level.
 */
#include "dsp/factory/tonal.h"

#include <cmath>

#include <gtest/gtest.h>

#include "tests/dsp/factory/family.h"

namespace tonal_test {

using factorytest::Expected;

TEST(FactoryTonal, EightOhEightsAreTheirDecayLongAndSitOnC2) {
  // Decay times in milliseconds, in the order of the list. The size is asserted before the two are
  // paired by index.
  const float decays[] = {1800, 3800, 650, 2000, 1800, 1600, 2400, 2000, 2600, 1500, 2000};
  const auto list = dsp::factory::tonal::eights();
  ASSERT_EQ(list.size(), std::size(decays));
  std::vector<Expected> table;
  // The paths are copied from the list itself, so this table only pins one channel and root note
  // 36. The path of the first entry is checked separately below.
  for (const auto& s : list) table.push_back({s.path, 1, 36});
  const auto rendered = factorytest::render_all(list);
  factorytest::expect_family(list, rendered, table);
  for (std::size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(list[i].path);
    EXPECT_EQ(list[i].kind, "808");
    EXPECT_EQ(list[i].hpf_hz, 18.0f);
    const auto& x = rendered[i].raw[0];
    EXPECT_EQ(x.size(), std::size_t(48.0f * decays[i]) + 2400u);  // 48000 × (decay / 1000 + 0.05)
    // The window opens 0.3 s in, so the start of the sound has no influence on the pitch that is
    // measured.
    const float hz = factorytest::median_pitch(x, 14400, 14400 + 24000, 30.0f, 400.0f);
    // The distance is in semitones, 12 × log2 of the ratio, so a pitch between about 61.7 and 69.3
    // Hz is accepted around 65.406 Hz.
    EXPECT_LT(std::fabs(12.0f * std::log2(hz / 65.406f)), 1.0f) << hz << " Hz";
  }
  EXPECT_EQ(list[0].path, "808/clean.wav");
  // Worked example for the first entry: 1800 ms gives 48 × 1800 = 86400 samples, and the extra 50
  // ms add 2400.
  EXPECT_EQ(rendered[0].raw[0].size(), 88800u);
}

TEST(FactoryTonal, BassesAndStabsAreMonoOrStereoWithTheirRoots) {
  const auto basses = dsp::factory::tonal::basses();
  // Only the reese is stereo here, while the five stabs below are all stereo. The roots are MIDI
  // notes, 36 for the basses and 60 for the stabs.
  factorytest::expect_family(basses, factorytest::render_all(basses),
                             {{"oneshots/bass/reese.wav", 2, 36},
                              {"oneshots/bass/acid-pluck.wav", 1, 36},
                              {"oneshots/bass/fm-pluck.wav", 1, 36}});
  const auto stabs = dsp::factory::tonal::stabs();
  factorytest::expect_family(stabs, factorytest::render_all(stabs),
                             {{"oneshots/stab/house-organ.wav", 2, 60},
                              {"oneshots/stab/minor-supersaw.wav", 2, 60},
                              {"oneshots/stab/dub-chord.wav", 2, 60},
                              {"oneshots/stab/future-chord.wav", 2, 60},
                              {"oneshots/stab/synth-brass.wav", 2, 60}});
  for (const auto& s : basses) EXPECT_EQ(s.kind, "bass-oneshot");
  for (const auto& s : stabs) EXPECT_EQ(s.kind, "stab-oneshot");
}

TEST(FactoryTonal, DriveLeavesASilentBufferUnscaled) {
  std::vector<float> x(1000, 0.0f);
  // A silent buffer has no level to scale by, and a division by it would give NaN. NaN compares
  // unequal to zero, so the loop below would catch it.
  dsp::factory::tonal::drv(x, dsp::factory::tonal::kTube, 20.0f, 6000.0f);
  ASSERT_EQ(x.size(), 1000u);
  for (float v : x) EXPECT_EQ(v, 0.0f);
}

}  // namespace tonal_test
