// The tick time base: pattern lengths rounded up to whole bars.
#include "engine/model/time.h"

#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace model_time_test {

using engine::model::Note;
using engine::model::Pattern;

Pattern pattern(std::vector<std::pair<double, double>> notes, std::optional<double> length = {}) {
  Pattern p;
  p.id = "p";
  p.length = length;
  for (auto [tick, dur] : notes) {
    Note n;
    n.tick = tick;
    n.dur = dur;
    // The group name is worked out from the number of groups so far: the first note goes to c0 and
    // the second to c1. From then on there are two groups, so later notes go to c0 again. Any
    // table row with two notes therefore has them in different groups.
    p.notes["c" + std::to_string(p.notes.size() % 2)].push_back(n);
  }
  return p;
}

TEST(PatternLength, Table) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    Pattern p;
    double num, den;
    double ticks;
  };
  // A bar has num * 3840 / den ticks, so 7/8 gives 7 * 480 = 3360. The latest note end is rounded
  // up to whole bars, at least one: 8010 needs three bars of 3840, which is 11520. A numerator or
  // denominator that cannot be used is taken as 4, so 0/8 gives 4 * 480 = 1920.
  const Case cases[] = {
      {"empty 4/4 is one bar", pattern({}), 4, 4, 3840},
      {"empty 3/4", pattern({}), 3, 4, 2880},
      {"empty 6/8", pattern({}), 6, 8, 2880},
      {"7/8", pattern({}), 7, 8, 3360},
      {"note ending on the bar line", pattern({{0, 240}, {3600, 240}}), 4, 4, 3840},
      {"one tick past the bar", pattern({{3600, 241}}), 4, 4, 7680},
      {"latest end over every group", pattern({{8000, 10}, {0, 100}}), 4, 4, 11520},
      {"notes before zero", pattern({{-500, 100}}), 4, 4, 3840},
      {"explicit length as given", pattern({{9000, 100}}, 1000), 4, 4, 1000},
      {"explicit length ignores the signature", pattern({}, 1000), 7, 8, 1000},
      {"explicit length zero falls back to notes", pattern({{4000, 10}}, 0.0), 4, 4, 7680},
      {"denominator 0", pattern({}), 4, 0, 3840},
      {"denominator NaN", pattern({}), 4, nan, 3840},
      {"denominator infinite", pattern({}), 4, inf, 3840},
      {"numerator 0", pattern({}), 0, 8, 1920},
      {"numerator NaN", pattern({}), nan, 4, 3840},
      {"denominator 2.5 rounds to 3", pattern({}), 1, 2.5, 1280},
      {"numerator 3.5 rounds away from zero", pattern({}), 3.5, 4, 3840},
      {"a note whose end overflows is not measured", pattern({{1e308, 1e308}, {0, 100}}), 4, 4, 3840},
      {"an end too close to the largest double to round up", pattern({{1.7976931348623157e308, 0}}), 4, 4,
       1.7976931348623157e308},
      {"an infinite explicit length falls back to notes", pattern({{4000, 10}}, inf), 4, 4, 7680},
  };
  for (const Case& c : cases) {
    // The lengths are compared exactly, with no tolerance, so the rounding may not leave a
    // fraction behind.
    EXPECT_EQ(engine::time::pattern_length(c.p, c.num, c.den), c.ticks) << c.name;
  }
}

}  // namespace model_time_test
