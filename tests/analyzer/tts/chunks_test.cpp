/*
 * Checks how text is cut into chunks for speech and how words are placed in the audio. Phoneme
 * input is split as it stands, while plain text becomes phonemes sentence by sentence and keeps
 * its words. Token durations are then scaled to a sample count to give each word its start and
 * end.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analyzer/tts.h"

namespace chunks_test {

namespace tts = analyzer::tts;

std::vector<std::string> texts(const std::vector<analyzer::tts::g2p::Phonemized>& chunks) {
  std::vector<std::string> out;
  for (const auto& c : chunks) {
    EXPECT_TRUE(c.words.empty());
    out.push_back(c.phonemes);
  }
  return out;
}

TEST(PhonemeChunks, CutAfterStopsFollowedByASpace) {
  using V = std::vector<std::string>;
  EXPECT_EQ(texts(tts::phoneme_chunks("hˈɛlO. wˈɜɹld")), (V{"hˈɛlO.", "wˈɜɹld"}));
  EXPECT_EQ(texts(tts::phoneme_chunks("a.b c! d?")), (V{"a.b c!", "d?"}));
  EXPECT_EQ(texts(tts::phoneme_chunks("  a.  .  ")), (V{"a.", "."}));
  EXPECT_EQ(texts(tts::phoneme_chunks("   ")), V{});
  // With no stop to cut at, length alone decides: 900 bytes give three chunks, the last holding
  // the 100 left over.
  auto long_one = tts::phoneme_chunks(std::string(900, 'a'));
  ASSERT_EQ(long_one.size(), 3u);
  EXPECT_EQ(long_one[2].phonemes.size(), 100u);
}

TEST(TextChunks, SentencesWithTheirWords) {
  auto chunks = tts::text_chunks("I read it. It is!\n\n!!!");
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].phonemes, "I ɹˈid ɪt.");
  EXPECT_EQ(chunks[0].words.size(), 3u);
  EXPECT_EQ(chunks[1].phonemes, "ɪt ɪz!");
  EXPECT_TRUE(tts::text_chunks("").empty());
}

TEST(WordSamples, MapsTokensToSamples) {
  using analyzer::tts::g2p::WordSpan;
  // Ids of "ab cd" with pads; durations 1 per pad, 2 per token.
  const std::vector<std::size_t> positions = {0, 1, 2, 3, 4};
  const std::vector<float> durations = {1, 2, 2, 2, 2, 2, 1};  // total 12
  // Token n has its duration at index n + 1, after the leading pad, so "ab" covers units 1 to 5.
  // "gap" lies past the five positions and is dropped.
  const std::vector<WordSpan> words = {{"ab", 0, 2}, {"gap", 5, 9}, {"cd", 3, 5}};
  using W = std::vector<tts::WordSamples>;
  // 1200 samples: 100 per unit.
  EXPECT_EQ(tts::word_samples(words, positions, durations, 1200), (W{{"ab", 100, 500}, {"cd", 700, 1100}}));
  // Halves round away from zero: 6 samples over 12 units.
  EXPECT_EQ(tts::word_samples({{"ab", 0, 2}}, positions, durations, 6), (W{{"ab", 1, 3}}));
  EXPECT_TRUE(tts::word_samples(words, positions, durations, 0).empty());
  // Counted as 0, these durations total nothing, so no word can be placed.
  EXPECT_TRUE(tts::word_samples(words, positions, std::vector<float>(7, -1.0f), 1200).empty());
  // Negative durations count as 0.
  const std::vector<float> negative = {-5, 2, 2, 2, 2, 2, 0};
  EXPECT_EQ(tts::word_samples({{"ab", 0, 2}}, positions, negative, 1000), (W{{"ab", 0, 400}}));
}

}  // namespace chunks_test
