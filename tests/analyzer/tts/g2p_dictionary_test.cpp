/*
 * Checks the pronunciation dictionary from compressed stream to lookup. A stream is inflated into
 * text with one entry per line, the word first and its phones after a space, and the lines are
 * indexed for finding words. Lookups go through one dictionary shared by the process, which a test
 * can replace and must put back afterwards.
 */
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "analyzer/tts/g2p.h"
#include "analyzer/tts/lts.h"

namespace g2p_dictionary_test {

namespace g2p = analyzer::tts::g2p;

TEST(Dictionary, FindsExactLowerCaseWords) {
  // Checked first so that a dictionary that fails to load shows its error here, not as a row of
  // missing words.
  ASSERT_TRUE(g2p::ensure_dict().ok());
  EXPECT_EQ(g2p::cmu("cat"), "K AE1 T");
  EXPECT_EQ(g2p::cmu("Cat"), std::nullopt);
  EXPECT_EQ(g2p::cmu(""), std::nullopt);
  // A word and a longer word it begins both resolve.
  EXPECT_TRUE(g2p::cmu("a").has_value());
  EXPECT_TRUE(g2p::cmu("a's").has_value());
  EXPECT_EQ(g2p::cmu("zzzzzzzzzz"), std::nullopt);
}

TEST(Dictionary, BuiltInDataIsSortedUniqueAndWellFormed) {
  auto d = g2p::inflate_dict(g2p::builtin_dict_stream());
  ASSERT_TRUE(d.ok()) << d.error();
  ASSERT_FALSE(d->text.empty());
  EXPECT_EQ(d->text.back(), '\n');
  EXPECT_EQ(d->text.find('\r'), std::string::npos);
  const std::set<std::string> consonants = {"B", "CH", "D", "DH", "F", "G", "HH", "JH", "K", "L", "M", "N",
                                            "NG", "P", "R", "S", "SH", "T", "TH", "V", "W", "Y", "Z", "ZH"};
  // Views into the text held by d, which outlives the loop.
  std::string_view previous;
  std::size_t lines = 0;
  for (std::size_t i = 0; i < d->size(); ++i, ++lines) {
    std::string_view line = d->line(i);
    auto sp = line.find(' ');
    ASSERT_NE(sp, std::string_view::npos) << line;
    std::string_view w = line.substr(0, sp);
    ASSERT_FALSE(w.empty()) << line;
    for (char c : w) ASSERT_TRUE((c >= 'a' && c <= 'z') || c == '\'' || c == '-' || c == '.') << line;
    if (i > 0) {
      // Strictly less, so a repeated word fails as well as one out of order.
      ASSERT_LT(previous, w) << "order at line " << i;
    }
    previous = w;
    std::string_view phones = line.substr(sp + 1);
    ASSERT_FALSE(phones.empty()) << line;
    std::size_t at = 0;
    // The bound includes the end so that a trailing space yields one more, empty phone and fails
    // the check below.
    while (at <= phones.size()) {
      auto end = phones.find(' ', at);
      std::string ph(phones.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
      ASSERT_FALSE(ph.empty()) << line;
      if (analyzer::tts::lts::is_vowel_phone(ph)) {
        // A vowel is two letters and a stress digit from 0 to 2, as in AE1; consonants carry no
        // digit.
        ASSERT_EQ(ph.size(), 3u) << line;
        ASSERT_TRUE(ph[2] >= '0' && ph[2] <= '2') << line;
      } else {
        ASSERT_TRUE(consonants.count(ph)) << line << " has " << ph;
      }
      if (end == std::string_view::npos) break;
      at = end + 1;
    }
  }
  // The text ends in a line feed, so the number of line feeds equals the number of entries.
  EXPECT_EQ(lines, static_cast<std::size_t>(std::count(d->text.begin(), d->text.end(), '\n')));
  EXPECT_EQ(d->find("cat"), "K AE1 T");
}

TEST(Dictionary, IndexesLinesAndAnswersNothingForALineWithoutPhones) {
  auto d = g2p::index_dict("ab A1 B\nabc\nb B IY1\n");
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d->size(), 3u);
  EXPECT_EQ(d->line(0), "ab A1 B");
  EXPECT_EQ(d->line(2), "b B IY1");
  EXPECT_EQ(d->find("ab"), "A1 B");
  // The line without phones is still counted and indexed, but finding its word gives nothing, and
  // its neighbours are unaffected.
  EXPECT_EQ(d->find("abc"), std::nullopt);
  EXPECT_EQ(d->find("b"), "B IY1");
  // No final line feed: the last line still counts once.
  EXPECT_EQ(g2p::index_dict("a X\nb Y")->size(), 2u);
}

TEST(Dictionary, DamagedStreamIsReportedOnEveryCallAndLookupsComeBackEmpty) {
  struct Case {
    std::string name;
    std::string stream;
    std::string message_start;
  };
  std::string full(g2p::builtin_dict_stream());
  // The last stream contains a zero byte, so its length of 7 is passed explicitly; otherwise the
  // string would end after two bytes.
  const Case cases[] = {
      {"garbage", "\xff\xfe\xfd\xfc garbage", "The built-in pronunciation dictionary is damaged ("},
      {"cut short", full.substr(0, full.size() / 2), "The built-in pronunciation dictionary is damaged ("},
      // One stored block holding the bytes FF 0A.
      {"not text", std::string("\x01\x02\x00\xfd\xff\xff\n", 7), "The built-in pronunciation dictionary is not UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g2p::use_dict(g2p::inflate_dict(c.stream));
    auto first = g2p::ensure_dict();
    ASSERT_FALSE(first.ok());
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(first.error().rfind(c.message_start, 0), 0u) << first.error();
    // The damaged message names the decompressor's reason: "(reason)".
    if (c.message_start.back() == '(') {
      // More than one character beyond the opening bracket means that a reason stands before the
      // closing one.
      EXPECT_GT(first.error().size(), c.message_start.size() + 1);
      EXPECT_EQ(first.error().back(), ')');
    } else {
      EXPECT_EQ(first.error(), c.message_start);
    }
    EXPECT_EQ(g2p::ensure_dict().error(), first.error());
    EXPECT_EQ(g2p::cmu("cat"), std::nullopt);
    EXPECT_EQ(g2p::cmu("a"), std::nullopt);
  }
  // Drops the damaged dictionary so that later lookups in this process use the built-in one again.
  g2p::use_dict(std::nullopt);
  EXPECT_EQ(g2p::cmu("cat"), "K AE1 T");
}

}  // namespace g2p_dictionary_test
