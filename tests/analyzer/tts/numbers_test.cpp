/*
 * Checks how written numbers are turned into English words, first through the reader of whole
 * tokens and then through the smaller readers for cardinals, ordinals, years and digit strings.
 * The token table fixes which reading a spelling selects, and an empty optional means that the
 * token is not read as a number. The second test calls the parts directly, so a wrong word can be
 * traced to a part or to the choice between them.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "analyzer/tts/numbers.h"

namespace numbers_test {

namespace numbers = analyzer::tts::numbers;

TEST(NumberReader, SpellsWrittenNumbers) {
  struct Case {
    const char* token;
    std::optional<std::string> words;
  };
  // The written form decides the reading: 1984 is a year, but the comma in 1,984 and the percent
  // sign in 1984% make it a plain count. The range is that of an unsigned 64-bit integer:
  // 18446744073709551615 is still read, digit by digit, and one more gives nothing.
  const Case cases[] = {
      {"0", "zero"},
      {"115", "one hundred fifteen"},
      {"1000000", "one million"},
      {"1000001", "one million one"},
      {"1,000,000", "one million"},
      {"007", "zero zero seven"},
      {"1984", "nineteen eighty four"},
      {"1,984", "one thousand nine hundred eighty four"},
      {"1905", "nineteen oh five"},
      {"1066", "one thousand sixty six"},
      {"1100", "eleven hundred"},
      {"2000", "two thousand"},
      {"2005", "two thousand five"},
      {"2010", "twenty ten"},
      {"2099", "twenty ninety nine"},
      {"2100", "two thousand one hundred"},
      {"5000", "five thousand"},
      {"3.14", "three point one four"},
      {"12.50", "twelve point five zero"},
      {"21st", "twenty first"},
      {"101st", "one hundred first"},
      {"20th", "twentieth"},
      {"3th", "third"},
      {"1990s", "nineteen nineties"},
      {"1900s", "nineteen hundreds"},
      {"80s", "eighties"},
      {"6s", "sixes"},
      {"1990's", "nineteen nineties"},
      {"50%", "fifty percent"},
      {"2.5%", "two point five percent"},
      {"1984%", "one thousand nine hundred eighty four percent"},
      {" 12 ", "twelve"},
      {"1234567890123456", "one two three four five six seven eight nine zero one two three four five six"},
      {"18446744073709551615", "one eight four four six seven four four zero seven three seven zero nine five five one six one five"},
      {"3.", std::nullopt},
      {"1.2.3", std::nullopt},
      {"-5", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"x1", std::nullopt},
      {"", std::nullopt},
      {"12ab", std::nullopt},
      {"1,2x", std::nullopt},
      {"st", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(numbers::spell_token(c.token), c.words) << "'" << c.token << "'";
}

TEST(NumberReader, CardinalsOrdinalsAndYears) {
  EXPECT_EQ(numbers::cardinal(0), "zero");
  EXPECT_EQ(numbers::cardinal(999'999'999'999'999ULL),
            "nine hundred ninety nine trillion nine hundred ninety nine billion nine hundred ninety nine million "
            "nine hundred ninety nine thousand nine hundred ninety nine");
  // One past the largest value named with "trillion", so the reading changes to single digits.
  EXPECT_EQ(numbers::cardinal(1'000'000'000'000'000ULL), "one zero zero zero zero zero zero zero zero zero zero zero zero zero zero zero");
  EXPECT_EQ(numbers::cardinal(2'000'000'001ULL), "two billion one");
  EXPECT_EQ(numbers::ordinal(0), "zeroth");
  EXPECT_EQ(numbers::ordinal(12), "twelfth");
  EXPECT_EQ(numbers::ordinal(100), "one hundredth");
  EXPECT_EQ(numbers::ordinal(40), "fortieth");
  EXPECT_EQ(numbers::year(1000), "one thousand");
  EXPECT_EQ(numbers::year(2999), "twenty nine ninety nine");
  EXPECT_EQ(numbers::year(999), "nine hundred ninety nine");
  EXPECT_EQ(numbers::digits("a1-2"), "one two");
  // Both calls append to the same list: 905 adds three words, with none for its empty tens place,
  // and 21 adds two after them without clearing what is there.
  std::vector<std::string> words;
  numbers::below_1000(905, words);
  numbers::below_100(21, words);
  EXPECT_EQ(words, (std::vector<std::string>{"nine", "hundred", "five", "twenty", "one"}));
}

}  // namespace numbers_test
