/*
 * Checks that an id can be given back in the sender's own spelling where a parse would lose it, as
 * with -0, 1.10 or an integer past 64 bits. The text is looked up in the raw line by a path of
 * keys, and the lookup that is also given the parsed value must agree with the one that is not.
 */
#include "base/json_ids.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace json_ids_test {

using nlohmann::json;

TEST(JsonIds, AnIdKeepsItsOwnText) {
  struct Case {
    const char* raw;
    const char* text;
  };
  // Space between tokens goes, but member order stays: b remains before a, though a parsed
  // nlohmann object would sort them. Ids nested in other members do not count.
  const Case cases[] = {
      {R"({"id":-0})", "-0"},
      {R"({"id":0})", "0"},
      {R"({"id":-0.0})", "-0.0"},
      {R"({"id":18446744073709551617})", "18446744073709551617"},
      {R"({"id":18446744073709551616})", "18446744073709551616"},
      {R"({"id":1e30})", "1e30"},
      {R"({"id":1.10})", "1.10"},
      {R"({"id":-7})", "-7"},
      {R"({"id":"7"})", R"("7")"},
      {R"({"id" : [ -0 , { "b" : 2.50 , "a" : "x" } ] })", R"([-0,{"b":2.50,"a":"x"}])"},
      {R"({"id":1,"x":{"id":2},"id":-0})", "-0"},
      {R"({"x":[{"id":5}],"id":1E2})", "1E2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    json parsed = json::parse(c.raw);
    EXPECT_EQ(dsp::json_ids::own_text(c.raw, parsed["id"], {"id"}), c.text);
    EXPECT_EQ(dsp::json_ids::member_text(c.raw, {"id"}), c.text);
  }
}

TEST(JsonIds, OnlyNumbersAParseMayRespellAreReadAgain) {
  // nlohmann parses -0 as a signed integer and 0 as an unsigned one, which is the only trace left
  // of the sign.
  EXPECT_TRUE(dsp::json_ids::respelled(json::parse("-0")));
  EXPECT_TRUE(dsp::json_ids::respelled(json::parse("[1,{\"a\":0.5}]")));
  // This is 2^64, one past the largest unsigned integer, so the parse falls back to a double.
  EXPECT_TRUE(dsp::json_ids::respelled(json::parse("18446744073709551616")));
  EXPECT_FALSE(dsp::json_ids::respelled(json::parse("0")));
  EXPECT_FALSE(dsp::json_ids::respelled(json::parse("-1")));
  EXPECT_FALSE(dsp::json_ids::respelled(json::parse("18446744073709551615")));
  EXPECT_FALSE(dsp::json_ids::respelled(json::parse(R"({"a":["-0"],"b":null})")));
}

// A member below the top: the last of repeated keys counts at every level,
// as in the parsed value.
TEST(JsonIds, AMemberDownAPathCountsItsLastKeys) {
  struct Case {
    const char* raw;
    std::optional<std::string> text;
  };
  // A later "params" replaces the earlier one whole, so a requestId in the first is not found. A
  // line that lacks its closing brace gives nothing, even though the member was already complete.
  const Case cases[] = {
      {R"({"params":{"requestId":-0}})", "-0"},
      {R"({"params":{"x":{"requestId":1},"requestId":1e30}})", "1e30"},
      {R"({"requestId":1,"params":{"requestId":2}})", "2"},
      {R"({"params":{"requestId":1},"params":{"x":2}})", std::nullopt},
      {R"({"params":{"requestId":1},"params":5})", std::nullopt},
      {R"({"params":[{"requestId":1}]})", std::nullopt},
      {R"({"params":{"requestId":1}, "params":{"requestId":[-0]}})", "[-0]"},
      {R"({"params":{"requestId":1})", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(dsp::json_ids::member_text(c.raw, {"params", "requestId"}), c.text);
  }
}

}  // namespace json_ids_test
