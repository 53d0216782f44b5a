/*
 * Checks the vocal one-shots as a family and then the rules of two recipes behind them. The family
 * test pairs specs, names and renders by index, so the order of the list matters. The other tests
 * call the recipes directly, to see that empty input is refused and that a vowel path holds its
 * final vowel.
 */
#include "dsp/factory/vox.h"

#include <gtest/gtest.h>

#include "dsp/factory/library.h"
#include "tests/dsp/factory/family.h"

namespace vox_test {

namespace vox = dsp::factory::vox;

TEST(FactoryVox, TheElevenVocalsInTheirOrder) {
  const auto list = vox::specs();
  const auto rendered = factorytest::render_all(list);
  // Only the crowd and the choir are stereo, and the two breaths have no root note.
  factorytest::expect_family(list, rendered,
                             {{"oneshots/vox/ah-shot.wav", 1, 60},
                              {"oneshots/vox/oh-shot.wav", 1, 48},
                              {"oneshots/vox/hey-shot.wav", 1, 55},
                              {"oneshots/vox/hey-crowd.wav", 2, 55},
                              {"oneshots/vox/ooh-choir.wav", 2, 60},
                              {"oneshots/vox/ee-chop.wav", 1, 72},
                              {"oneshots/vox/uh-chop-low.wav", 1, 48},
                              {"oneshots/vox/breath-in.wav", 1, {}},
                              {"oneshots/vox/breath-out.wav", 1, {}},
                              {"oneshots/vox/talk-blip.wav", 1, 60},
                              {"oneshots/vox/robot-yeah.wav", 1, 48}});
  // In list order, since the loop below picks the name by index.
  const char* names[] = {"Ah Vox Shot",     "Oh Vox Shot", "Hey Shout",       "Hey Crowd Shout",
                         "Ooh Choir Stab",  "Ee Vox Chop", "Low Uh Vox Chop", "Breath In",
                         "Breath Out Sigh", "Talking Synth Blip", "Robot Yeah"};
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& s = list[i];
    SCOPED_TRACE(s.path);
    EXPECT_EQ(s.name, names[i]);
    EXPECT_EQ(s.kind, "vox");
    EXPECT_FALSE(s.bars);
    EXPECT_FALSE(s.raw);
    // Indices 7 and 8 are the two breaths, which peak at -4 dB instead of -2. Inserting an entry
    // before them moves these numbers.
    EXPECT_EQ(s.peak_db, i == 7 || i == 8 ? -4.0f : -2.0f);
    EXPECT_EQ(s.fade_in_ms, 0.15f);
    EXPECT_EQ(s.fade_out_ms, 8.0f);
    EXPECT_EQ(s.hpf_hz, 12.0f);
    EXPECT_EQ(s.tail_db, -60.0f);
    EXPECT_FALSE(s.tags.empty());
    EXPECT_FALSE(s.genres.empty());
    for (const auto& c : rendered[i].raw) {
      float peak = 0.0f;
      for (float v : c) peak = std::max(peak, std::fabs(v));
      // A floor of -60 dB, enough to tell a sounding channel from a silent one.
      EXPECT_GT(peak, 1e-3f);
    }
  }
  // Stereo members have two equally long channels.
  EXPECT_EQ(rendered[3].raw[0].size(), rendered[3].raw[1].size());
  EXPECT_EQ(rendered[4].raw[0].size(), rendered[4].raw[1].size());
}

TEST(FactoryVox, RecipesWithoutVoicesOrVowelsAreRefused) {
  // Zero voices must be refused with an exception rather than rendered as silence. The same holds
  // for an empty vowel path below.
  EXPECT_THROW(vox::hey(0, 1), std::runtime_error);
  const std::array<float, 4> notes = {60, 64, 67, 71};
  EXPECT_THROW(vox::talk(notes, {}, 0.3f, 0.0f, 0.0f, 1), std::runtime_error);
}

// One vowel holds; a path past its last position holds the last vowel.
TEST(FactoryVox, TalkHoldsTheLastVowel) {
  const std::array<float, 4> notes = {60, 64, 67, 71};
  const dsp::factory::kit::Formants ee{{290, 2250, 3000, 3600, 4300}, {60, 100, 140, 180, 220}};
  const dsp::factory::kit::Formants ah{{760, 1150, 2600, 3400, 4100}, {80, 90, 120, 160, 200}};
  const vox::Vowel one[] = {{0.0f, ee}};
  // Both positions lie before the start at 0, so the path is already over when the sound begins.
  // Only the last vowel may be heard, and any trace of the first would make the two renders
  // differ.
  const vox::Vowel ended[] = {{-2.0f, ah}, {-1.0f, ee}};
  const auto a = vox::talk(notes, one, 0.3f, 0.0f, 0.0f, 9);
  const auto b = vox::talk(notes, ended, 0.3f, 0.0f, 0.0f, 9);
  ASSERT_EQ(a.size(), 1u);
  // The comparison is exact, which works because both calls use the same seed of 9.
  EXPECT_EQ(a, b);
}

}  // namespace vox_test
