#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analyzer/tts/lts.h"

namespace lts_test {

using analyzer::tts::lts::is_vowel_phone;
using analyzer::tts::lts::word_to_arpabet;

std::string joined(const std::vector<std::string>& phones) {
  std::string out;
  for (const auto& p : phones) out += (out.empty() ? "" : " ") + p;
  return out;
}

TEST(LetterToSound, RulesAndStress) {
  struct Case {
    const char* word;
    const char* phones;
  };
  const Case cases[] = {
      {"are", "AA1 R"},                             // a whole-word rule
      {"a", "AH1"},
      {"cat", "K AE1 T"},
      {"nation", "N EY1 SH AH0 N"},                 // -tion: second-to-last vowel
      {"phonetic", "F AH0 N EH1 T IH0 K"},          // -ic
      {"ability", "AH0 B IH1 L AY0 T IY0"},         // -ity: third vowel from the end
      {"thinking", "TH IH1 NG K IH0 NG"},
      {"blorpington", "B L AO1 R P IH0 NG T AA0 N"}, // the last vowel keeps AA0
      {"123", ""},
      {"'", ""},
      {"ABC", ""},                                  // upper case is not read by the rules
  };
  for (const auto& c : cases) EXPECT_EQ(joined(word_to_arpabet(c.word)), c.phones) << c.word;
}

TEST(LetterToSound, NoTwoEqualNeighbouringConsonants) {
  for (const char* w : {"bookkeeper", "hitting", "dummy", "bassless", "kk", "misstep", "withhold", "nnnnn"}) {
    auto phones = word_to_arpabet(w);
    for (std::size_t i = 1; i < phones.size(); ++i)
      if (!is_vowel_phone(phones[i])) {
        EXPECT_NE(phones[i], phones[i - 1]) << w << ": " << joined(phones);
      }
  }
}

TEST(LetterToSound, LongRunsOfVowelsAndConsonantsAreReadInOnePass) {
  // "#" and ":" contexts skip whole runs; a megabyte word must not take
  // quadratic time.
  std::string w(1 << 20, 'a');
  w += std::string(1 << 20, 'b') + "ey";
  auto phones = word_to_arpabet(w);
  EXPECT_FALSE(phones.empty());
}

TEST(LetterToSound, VowelPhones) {
  EXPECT_TRUE(is_vowel_phone("AH0"));
  EXPECT_TRUE(is_vowel_phone("ER"));
  EXPECT_TRUE(is_vowel_phone("UW12"));
  EXPECT_FALSE(is_vowel_phone("NG"));
  EXPECT_FALSE(is_vowel_phone("ah0"));
  EXPECT_FALSE(is_vowel_phone(""));
}

}  // namespace lts_test
