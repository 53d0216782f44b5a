// The value-or-reason type: the sentence form converts implicitly, other
// reasons only through fail(), even when the reason has the value's type.
#include "base/result.h"

#include <memory>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

namespace result_test {

using dsp::Error;
using dsp::Result;

TEST(Result, SentenceFormConvertsFromValueOrError) {
  Result<int> good = 3;
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 3);

  Result<int> bad = Error{"The file could not be read."};
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "The file could not be read.");
  EXPECT_EQ(Result<int>::fail(Error{"x"}).error(), "x");

  // A Status built without arguments stands for success.
  dsp::Status done;
  EXPECT_TRUE(done.ok());
  dsp::Status failed = Error{"No device."};
  EXPECT_FALSE(failed);
  EXPECT_EQ(failed.error(), "No device.");
}

TEST(Result, OtherReasonsGoThroughFail) {
  using Text = Result<std::string, std::string>;
  // The first assert rules out implicit conversion, the second explicit construction as well. Both
  // are settled at compile time, so a break stops the build.
  static_assert(!std::is_convertible_v<Error, Text>);
  static_assert(!std::is_constructible_v<Result<int, std::string>, Error>);

  Text value = std::string("a value");
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, "a value");

  Text reason = Text::fail("a reason");
  ASSERT_FALSE(reason);
  EXPECT_EQ(reason.error(), "a reason");
  // error() gives access to the stored reason, not to a copy, so the next call sees the added
  // mark.
  reason.error() += "!";
  EXPECT_EQ(reason.error(), "a reason!");
}

TEST(Result, ValueMovesOutOfATemporary) {
  auto make = [] { return Result<std::unique_ptr<int>>(std::make_unique<int>(7)); };
  // A unique_ptr cannot be copied, so this compiles only if value() on a temporary lets its
  // content be moved out.
  std::unique_ptr<int> p = make().value();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(*p, 7);
}

}  // namespace result_test
