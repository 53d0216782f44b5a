#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analyzer/tts/g2p.h"
#include "tests/analyzer/tts/tiny_dict.h"

namespace g2p_morphology_test {

namespace g2p = analyzer::tts::g2p;

std::optional<std::string> joined(const std::optional<g2p::Phones>& phones) {
  if (!phones) return std::nullopt;
  std::string out;
  for (const auto& p : *phones) out += (out.empty() ? "" : " ") + p;
  return out;
}

class Morphology : public ::testing::Test {
 protected:
  void SetUp() override {
    tts_support::use_tiny_dict({
        "abc EY1 B IY1 S IY1", "abcd EY1 B IY1 S IY1 D IY1", "bold B OW1 L D", "boldl B OW1 L D AH0 L",
        "bus B AH1 S",         "cat K AE1 T",                "church CH ER1 CH", "defgh D IY1",
        "defg D IY1 F",        "do D UW1",                   "dog D AO1 G",   "efg EH1 F",
        "efgh EH1 F G",        "going G OW1 IH0 NG",         "happy HH AE1 P IY0",
        "make M EY1 K",        "play P L EY1",               "run R AH1 N",   "walk W AO1 K",
        "want W AA1 N T",      "zorby Z AO1 R B IY0",        "rest R EH1 S T",
    });
  }
  void TearDown() override { tts_support::restore_dict(); }
};

TEST_F(Morphology, DerivedWords) {
  struct Case {
    const char* word;
    std::optional<std::string> phones;
  };
  const Case cases[] = {
      // Plurals and possessives by the last phone.
      {"cats", "K AE1 T S"},
      {"dogs", "D AO1 G Z"},
      {"buses", "B AH1 S IH0 Z"},
      {"churches", "CH ER1 CH IH0 Z"},
      {"cat's", "K AE1 T S"},
      {"dogs'", "D AO1 G Z"},
      {"zorbies", "Z AO1 R B IY0 Z"},
      {"zqxv's", std::nullopt},  // unknown stem: nothing, the rules take over
      {"goin'", "G OW1 IH0 N"},
      // -ed after T or D, after a voiceless consonant, after anything else.
      {"wanted", "W AA1 N T IH0 D"},
      {"walked", "W AO1 K T"},
      {"played", "P L EY1 D"},
      // Stems: silent e, doubled consonant, final y.
      {"making", "M EY1 K IH0 NG"},
      {"running", "R AH1 N IH0 NG"},
      {"happiness", "HH AE1 P IY0 N AH0 S"},
      {"boldly", "B OW1 L D L IY0"},  // ly is tried before y (boldl + y)
      {"restless", "R EH1 S T L AH0 S"},
      // Prefixes need at least 3 bytes after them.
      {"unhappy", "AH0 N HH AE1 P IY0"},
      {"outrun", "AW2 T R AH1 N"},
      {"undo", std::nullopt},
      {"s", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(joined(g2p::morphology(c.word)), c.phones) << c.word;
}

TEST_F(Morphology, AddS) {
  using P = g2p::Phones;
  EXPECT_EQ(g2p::add_s({}), P{"Z"});
  EXPECT_EQ(g2p::add_s({"JH"}), (P{"JH", "IH0", "Z"}));
  EXPECT_EQ(g2p::add_s({"TH"}), (P{"TH", "S"}));
  EXPECT_EQ(g2p::add_s({"IY1"}), (P{"IY1", "Z"}));
}

TEST_F(Morphology, DictStemCandidates) {
  EXPECT_EQ(joined(g2p::dict_stem("mak", true)), "M EY1 K");
  EXPECT_EQ(joined(g2p::dict_stem("runn", false)), "R AH1 N");
  EXPECT_EQ(joined(g2p::dict_stem("happi", false)), "HH AE1 P IY0");
  EXPECT_EQ(g2p::dict_stem("d", false), std::nullopt);
}

TEST_F(Morphology, Compounds) {
  struct Case {
    const char* word;
    std::optional<std::string> phones;
  };
  const Case cases[] = {
      {"catdog", "K AE1 T D AO2 G"},                    // the right part loses its primary stress
      {"catdogs", "K AE1 T D AO2 G Z"},                 // the right part may be derived
      {"abcdefgh", "EY1 B IY1 S IY1 D IY1 EH2 F G"},   // abcd|efgh is more even than abc|defgh
      {"abcdefg", "EY1 B IY1 S IY1 D IY2 F"},          // abc|defg and abcd|efg tie: the earlier wins
      {"catdo", std::nullopt},                          // under 6 bytes
      {"cat\xc3\xa9" "dog", std::nullopt},              // not ASCII
  };
  for (const auto& c : cases) EXPECT_EQ(joined(g2p::compound(c.word)), c.phones) << c.word;
  EXPECT_EQ(joined(g2p::lookup_arpa("catdog's")), "K AE1 T D AO2 G Z");
  EXPECT_EQ(joined(g2p::lookup_arpa("cat")), "K AE1 T");
}

TEST_F(Morphology, LongWordsStayCheapAndGiveTheSameResults) {
  std::string cats;
  for (int i = 0; i < 10; ++i) cats += "cat";
  std::string crafted = cats + "zq";
  for (int i = 0; i < 16; ++i) crafted += "'s";
  ASSERT_EQ(crafted.size(), 64u);
  EXPECT_EQ(g2p::lookup_arpa(crafted), g2p::lookup_arpa_unbounded(crafted));
  for (std::string w : {"catdog's's's", "catcatdogs", "dogcatcats'", "happinesses"})
    EXPECT_EQ(g2p::lookup_arpa(w), g2p::lookup_arpa_unbounded(w)) << w;

  // A megabyte of "'s" pairs: no deep recursion, and the word still gets
  // phones from the letter-to-sound rules.
  std::string huge = "cat";
  while (huge.size() < (1u << 20)) huge += "'s";
  EXPECT_EQ(g2p::lookup_arpa(huge), std::nullopt);
  EXPECT_EQ(g2p::morphology(huge), std::nullopt);
  EXPECT_FALSE(g2p::word(huge).empty());
}

}  // namespace g2p_morphology_test
