/*
 * Pins the exact text of the factory sample index. The first test fixes the small writers for
 * numbers, strings and string lists. The second builds three entries and compares the whole output
 * of to_json with hand-written lines, so a change in key order, spacing or separators fails here.
 * The longest result is then parsed, which shows that the text is also valid JSON.
 */
#include "dsp/factory/index.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace index_test {

using dsp::factory::index::esc;
using dsp::factory::index::IndexEntry;
using dsp::factory::index::num;
using dsp::factory::index::to_json;

// num takes the largest number of decimals, not a fixed count: trailing zeros go, so 2.0 at 4
// decimals is "2". A negative value that rounds to zero loses its sign, so -0.00001 gives "0" and
// not "-0".
TEST(FactoryIndex, NumbersAndStringsAreWrittenByteForByte) {
  const struct {
    int decimals;
    double value;
    const char* text;
  } nums[] = {{4, 1.875, "1.875"}, {4, 0.5, "0.5"}, {4, 2.0, "2"}, {1, -1.0, "-1"}, {1, -14.0, "-14"},
              {3, 128.0, "128"},   {4, -0.00001, "0"}};
  for (const auto& c : nums) EXPECT_EQ(num(c.decimals, c.value), c.text) << c.value;

  // Quotes, backslashes and control bytes below 0x20 are escaped, with short forms for tab,
  // newline and carriage return. Byte 0x7f and UTF-8 bytes pass through unchanged.
  const struct {
    std::string in, out;
  } strings[] = {{"plain", "\"plain\""},
                 {"say \"hi\"", "\"say \\\"hi\\\"\""},
                 {"back\\slash", "\"back\\\\slash\""},
                 {"esc\x1b", "\"esc\\u001b\""},
                 {"tab\tline\ncr\r", "\"tab\\tline\\ncr\\r\""},
                 {"del\x7f", "\"del\x7f\""},
                 {"Caf\xc3\xa9", "\"Caf\xc3\xa9\""}};
  for (const auto& c : strings) EXPECT_EQ(esc(c.in), c.out);
  EXPECT_EQ(dsp::factory::index::list({}), "[]");
  EXPECT_EQ(dsp::factory::index::list({"a", "b"}), "[\"a\", \"b\"]");
}

TEST(FactoryIndex, LayoutWithNoneOneAndThreeEntries) {
  IndexEntry plain;
  plain.path = "factory:drums/kick.wav";
  plain.name = "Classic Kick";
  plain.kind = "kick";
  plain.tags = {"classic", "deep"};
  plain.length_sec = 0.3125;
  // The copies inherit each field that is not set again. Channels and peak are not set on the
  // first entry, so its expected line also pins their defaults, 1 and -1.
  IndexEntry pitched = plain;
  pitched.path = "factory:808/clean.wav";
  pitched.name = "Clean \"808\"";
  pitched.kind = "808";
  pitched.tags = {};
  pitched.genres = {"trap"};
  pitched.root_note = 36;
  pitched.length_sec = 1.8;
  IndexEntry loop = plain;
  loop.path = "factory:textures/rain.wav";
  loop.name = "Rain";
  loop.kind = "texture";
  loop.channels = 2;
  loop.bpm = 128.0;
  loop.bars = 1;
  loop.length_sec = 1.875;
  loop.peak_db = -8.0f;

  // The head ends after a newline and the tail starts with the closing bracket, so an empty list
  // is simply the two joined.
  const std::string head = "{\n  \"version\": 1,\n  \"generator\": \"zelvo-studio-engine 0.1.0\",\n  \"samples\": [\n";
  const std::string tail = "  ]\n}\n";
  const std::string l1 =
      "    { \"path\": \"factory:drums/kick.wav\", \"name\": \"Classic Kick\", \"kind\": \"kick\", "
      "\"tags\": [\"classic\", \"deep\"], \"genres\": [], \"lengthSec\": 0.3125, \"channels\": 1, \"peakDb\": -1 }";
  const std::string l2 =
      "    { \"path\": \"factory:808/clean.wav\", \"name\": \"Clean \\\"808\\\"\", \"kind\": \"808\", "
      "\"tags\": [], \"genres\": [\"trap\"], \"rootNote\": 36, \"lengthSec\": 1.8, \"channels\": 1, \"peakDb\": -1 }";
  // Only this entry has bpm and bars, and only the second has rootNote: unset optionals leave out
  // their key, while empty tags and genres are still written as [].
  const std::string l3 =
      "    { \"path\": \"factory:textures/rain.wav\", \"name\": \"Rain\", \"kind\": \"texture\", "
      "\"tags\": [\"classic\", \"deep\"], \"genres\": [], \"lengthSec\": 1.875, \"channels\": 2, \"bpm\": 128, "
      "\"bars\": 1, \"peakDb\": -8 }";

  const std::string gen = "zelvo-studio-engine 0.1.0";
  EXPECT_EQ(to_json(gen, {}), head + tail);
  EXPECT_EQ(to_json(gen, {plain}), head + l1 + "\n" + tail);
  const std::string three = to_json(gen, {plain, pitched, loop});
  EXPECT_EQ(three, head + l1 + ",\n" + l2 + ",\n" + l3 + "\n" + tail);

  const auto j = nlohmann::json::parse(three);
  EXPECT_EQ(j["samples"].size(), 3u);
  EXPECT_EQ(j["samples"][1]["name"], "Clean \"808\"");
  EXPECT_EQ(j["samples"][2]["bars"], 1);
}

}  // namespace index_test
