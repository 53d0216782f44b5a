/*
 * Pins down the text the JSON helpers put out and accept: how numbers are spelled, null for
 * non-finite ones, key order, repair of bad UTF-8, trimming and validation. Most tests walk a
 * table of inputs with EXPECT checks, so one failing row does not hide the others. The direct
 * append writers are compared with dump() of the same value, while dump() itself is held to fixed
 * strings in the other tests.
 */
#include "base/json_clean.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace json_clean_test {

TEST(JsonClean, FloatsGoOutInTheirShortestText) {
  struct Case { float v; const char* text; };
  // The shortest text is sought for 32-bit precision. Widened to double, 0.1f would print as
  // 0.10000000149011612 and 0.333333343f as 0.3333333432674408.
  const Case cases[] = {
      {0.1f, "0.1"}, {1.0f, "1.0"}, {-0.5f, "-0.5"}, {3.4028235e38f, "3.4028235e+38"},
      {1e-7f, "1e-07"}, {440.0f, "440.0"}, {0.333333343f, "0.33333334"},
  };
  for (const auto& c : cases) EXPECT_EQ(dsp::json_clean::dump(dsp::json_clean::f32(c.v)), c.text) << c.v;
}

// The direct writers give the same text as dump() of the same value.
TEST(JsonClean, DirectWritersMatchDump) {
  // Signed zeros, the smallest subnormal (5e-324) and sizes near a change between plain and
  // exponent notation are where two writers would most easily part.
  const double doubles[] = {0.0, -0.0, 140.0, 0.1, 1e-4, 1e-5, 123456789012345.0, 1e15, 1e16, 1e300, -2.5e-300,
                            5e-324, 92.125, 1.0 / 3.0, -1234.5678};
  for (double v : doubles) {
    std::string out;
    dsp::json_clean::append_f64(out, v);
    EXPECT_EQ(out, dsp::json_clean::dump(dsp::json_clean::f64(v))) << v;
  }
  const float floats[] = {0.1f, 1.0f, -0.5f, 3.4028235e38f, 1e-7f, 440.0f, 0.333333343f, 1e-45f, 16777216.0f,
                          -120.0f, 6.0f, 0.0001f, 0.00001f};
  for (float v : floats) {
    std::string out;
    dsp::json_clean::append_f32(out, v);
    EXPECT_EQ(out, dsp::json_clean::dump(dsp::json_clean::f32(v))) << v;
  }
  // Both writers add to one string, so "nullnull" also shows that the second appends and does not
  // overwrite.
  for (double v : {std::nan(""), double(INFINITY), -double(INFINITY)}) {
    std::string out;
    dsp::json_clean::append_f64(out, v);
    dsp::json_clean::append_f32(out, static_cast<float>(v));
    EXPECT_EQ(out, "nullnull");
  }
  // The length 11 takes in ten written bytes and the literal's closing zero, and 4 takes in the
  // zero after "nul". A constructor without a length would stop at the first zero byte.
  const std::string texts[] = {"plain", "q\"uote\\back", std::string("ctl\x01\x1f\b\f\n\r\t", 11),
                               "caf\xc3\xa9 \xe2\x82\xac", "bad\xff\xc3", std::string("nul\0", 4), "del\x7f"};
  for (const auto& t : texts) {
    std::string out;
    dsp::json_clean::append_string(out, t);
    EXPECT_EQ(out, dsp::json_clean::dump(nlohmann::json(t))) << t;
  }
}

TEST(JsonClean, NonFiniteNumbersAreNull) {
  EXPECT_EQ(dsp::json_clean::dump(dsp::json_clean::f32(std::numeric_limits<float>::quiet_NaN())), "null");
  EXPECT_EQ(dsp::json_clean::dump(dsp::json_clean::f32(INFINITY)), "null");
  EXPECT_EQ(dsp::json_clean::dump(dsp::json_clean::f64(-INFINITY)), "null");
  EXPECT_EQ(dsp::json_clean::dump(dsp::json_clean::opt_f32(std::nullopt)), "null");
  // This NaN enters the value without passing through f32() or f64(), so the null has to come from
  // dump() itself.
  EXPECT_EQ(dsp::json_clean::dump(nlohmann::json{{"a", std::nan("")}}), "{\"a\":null}");
}

TEST(JsonClean, ObjectsAreCompactWithKeysInByteOrder) {
  nlohmann::json v;
  v["ok"] = true;
  v["id"] = 7;
  v["data"] = {{"b", 1}, {"B", 2}, {"a", "x\ny"}};
  // B is byte 0x42 and sorts before a (0x61), whatever order the keys were set in.
  EXPECT_EQ(dsp::json_clean::dump(v), R"({"data":{"B":2,"a":"x\ny","b":1},"id":7,"ok":true})");
}

TEST(JsonClean, InvalidUtf8IsReplacedNotThrown) {
  // The literal is split because b is a hex digit and would otherwise be read as part of the
  // escape.
  nlohmann::json v = std::string("a\xff" "b");
  EXPECT_EQ(dsp::json_clean::dump(v), "\"a\xEF\xBF\xBD" "b\"");
}

TEST(JsonClean, TrimTakesEveryUnicodeSpace) {
  struct Case { std::string in, out; };
  // Trimming has to go by whole code points: taking 0xA0 as a lone byte would cut C3 A0 in half
  // and leave broken UTF-8.
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\xC2\xA0{}\xC2\xA0", "{}"},                 // no-break space
      {"\xE3\x80\x80x\xE2\x80\x83", "x"},            // ideographic space, em space
      {"\xE2\x80\xA8\xE2\x80\xA9 a b \xC2\x85", "a b"},
      {"\xC3\xA0", "\xC3\xA0"},                       // a letter ending in 0xA0 is kept
      {"\xE2\x80\x8B", "\xE2\x80\x8B"},               // zero-width space is not white space
  };
  for (const auto& c : cases) EXPECT_EQ(dsp::json_clean::trim(c.in), c.out) << c.in;
}



TEST(JsonClean, ValidUtf8RefusesMalformedText) {
  struct Case { std::string text; bool valid; };
  // Decoded by plain bit arithmetic, C0 AF would give 0x2F, which fits in one byte, ED A0 80 would
  // give U+D800, and F4 90 80 80 would give U+110000.
  const Case cases[] = {
      {"", true},
      {"plain \xC3\xA9 \xE2\x99\xAA \xF0\x9D\x84\x9E", true},
      {"\xC0\xAF", false},              // overlong
      {"\xED\xA0\x80", false},          // surrogate
      {"\xF4\x90\x80\x80", false},      // above U+10FFFF
      {"\xE2\x99", false},              // cut short
      {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(dsp::json_clean::valid_utf8(c.text), c.valid) << c.text;
}

TEST(JsonClean, Utf8FaultNamesTheFirstBadByteAndItsColumn) {
  struct Case { std::string line; std::optional<std::string> fault; };
  // Columns count bytes from 1, not characters: after the two-byte C3 A9 the fault is at column 3.
  // A sequence that breaks off is reported at its lead byte, not where the text ends.
  const Case cases[] = {
      {"", std::nullopt},
      {"{\"x\":\"\xC3\xA9\xF0\x9D\x84\x9E\"}", std::nullopt},
      {"\xFF", "the line is not valid UTF-8 (byte 0xFF at column 1)"},
      {"caf\xE9\"", "the line is not valid UTF-8 (byte 0xE9 at column 4)"},
      {"\xC3\xA9\xC0\xAF", "the line is not valid UTF-8 (byte 0xC0 at column 3)"},  // overlong
      {"ab\xED\xA0\x80", "the line is not valid UTF-8 (byte 0xED at column 3)"},      // surrogate
      {"\xF4\x90\x80\x80", "the line is not valid UTF-8 (byte 0xF4 at column 1)"},    // above U+10FFFF
      {"x\xE2\x99", "the line is not valid UTF-8 (byte 0xE2 at column 2)"},           // cut short
      {"\x80", "the line is not valid UTF-8 (byte 0x80 at column 1)"},                 // a lone continuation
  };
  for (const auto& c : cases) EXPECT_EQ(dsp::json_clean::utf8_fault(c.line), c.fault) << c.line;
}

}  // namespace json_clean_test
