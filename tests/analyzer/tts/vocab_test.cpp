/*
 * Checks that phoneme text becomes model ids and that each id keeps the character position it came
 * from, so the two lists stay parallel even where characters without an id are dropped.
 */
#include <gtest/gtest.h>

#include "analyzer/tts/vocab.h"

namespace vocab_test {

using analyzer::tts::vocab::encode;
using Ids = std::vector<int64_t>;
using Pos = std::vector<std::size_t>;

TEST(Vocabulary, IdsAndCharacterPositions) {
  struct Case {
    const char* phonemes;
    Ids ids;
    Pos positions;
  };
  // The last literal is split because the hex escape would otherwise take the "a" as another
  // digit; the invalid byte still uses up position 0.
  const Case cases[] = {
      {"ab cd", {43, 44, 16, 45, 46}, {0, 1, 2, 3, 4}},            // the space between words is id 16
      {"ðˈæ", {81, 156, 72}, {0, 1, 2}},                             // two-byte symbols advance by one
      {"aXb", {43, 44}, {0, 2}},                                     // unknown characters still count
      {"ʧɜɹ “ʤ”…", {133, 87, 123, 16, 14, 82, 15, 10}, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"ᵻ↘ꭧ", {177, 173, 23}, {0, 1, 2}},
      {"", {}, {}},
      {"\xff" "a", {43}, {1}},
  };
  for (const auto& c : cases) {
    auto e = encode(c.phonemes);
    EXPECT_EQ(e.ids, c.ids) << c.phonemes;
    EXPECT_EQ(e.positions, c.positions) << c.phonemes;
  }
}

}  // namespace vocab_test
