// The SFZ reader on small snippets: inheritance, conversions, comments,
// defines and every warning text.
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dsp/instruments/multisampler/sfz.h"

namespace sfz_test {

namespace sfz = dsp::instruments::multisampler::sfz;
using Strings = std::vector<std::string>;

// One row parses a whole snippet. An empty warnings list is itself a check: the text must parse
// without a single message.
struct Case {
  const char* name;
  std::string text;
  // The whole vector is compared, so an extra, missing or reordered message fails the row. Ten bad
  // values are listed one by one and the rest are folded into one closing line: twelve regions
  // without a sample give ten messages and "and 2 more bad values".
  Strings warnings;                                        // exactly, in order
  // A nullptr here leaves the std::function empty, and calling an empty one throws, so the test
  // looks before it calls. A failed ASSERT inside the lambda returns from that lambda alone, and
  // the later rows still run.
  std::function<void(const sfz::SfzParsed&)> check;  // regions, may be empty
};

std::vector<Case> cases() {
  return {
      {"group key with a region lokey",
       "<group> key=c#4\n<region> sample=a.wav lokey=50\n",
       {},
       [](const sfz::SfzParsed& p) {
         ASSERT_EQ(p.regions.size(), 1u);
         EXPECT_EQ(p.regions[0].lokey, 50);
         // key= sets both ends and the center, c#4 being 61. The region's own lokey=50 then
         // replaces the low end and leaves the other two as inherited.
         EXPECT_EQ(p.regions[0].hikey, 61);
         EXPECT_EQ(p.regions[0].pitch_keycenter, 61.0f);
         // Lines count from 1 and give the place of the region's header.
         EXPECT_EQ(p.regions[0].line, 2u);
       }},
      {"keycenter words and halves",
       "<region> sample=a.wav pitch_keycenter=SAMPLE\n<region> sample=b.wav pitch_keycenter=60.5\n"
       "<region> sample=c.wav lokey=c\n",
       {"line 3: lokey=c is not a key (use 60 or c4)"},
       [](const sfz::SfzParsed& p) {
         ASSERT_EQ(p.regions.size(), 3u);
         EXPECT_EQ(p.regions[0].pitch_keycenter, -1000.0f);
         // A half rounds up to the next key here: 60.5 gives 61.
         EXPECT_EQ(p.regions[1].pitch_keycenter, 61.0f);
         // A bad value costs the region that one opcode. The region stays, and lokey keeps its
         // default of 0.
         EXPECT_EQ(p.regions[2].lokey, 0);
       }},
      {"master and group scopes",
       "<global> volume=-3\n<master> pan=10\n<group> tune=5\n<region> sample=a.wav\n"
       "<master> transpose=2\n<region> sample=b.wav\n<group> lovel=20\n<group> hivel=90\n<region> sample=c.wav\n",
       {},
       [](const sfz::SfzParsed& p) {
         ASSERT_EQ(p.regions.size(), 3u);
         EXPECT_EQ(p.regions[0].tune, 5.0f);
         EXPECT_EQ(p.regions[0].pan, 10.0f);
         EXPECT_EQ(p.regions[1].tune, 0.0f);  // the group went with its master
         // A new master starts afresh from the global level, so pan=10 from the first master does
         // not reach this region, while volume=-3 does.
         EXPECT_EQ(p.regions[1].pan, 0.0f);
         EXPECT_EQ(p.regions[1].transpose, 2);
         EXPECT_EQ(p.regions[1].volume, -3.0f);
         EXPECT_EQ(p.regions[2].lovel, 1);  // the first group is gone
         EXPECT_EQ(p.regions[2].hivel, 90);
         // A new group replaces the group level alone; the master's transpose and the global
         // volume still apply.
         EXPECT_EQ(p.regions[2].transpose, 2);
         EXPECT_EQ(p.regions[2].volume, -3.0f);
       }},
      {"values with spaces and units",
       "<region> sample=My Kit/Kick 01.wav lokey=36 volume=-6 dB\n",
       {},
       [](const sfz::SfzParsed& p) {
         ASSERT_EQ(p.regions.size(), 1u);
         // A value runs on over spaces until the next name= begins, so the file name ends just
         // before lokey=.
         EXPECT_EQ(p.regions[0].sample, "My Kit/Kick 01.wav");
         EXPECT_EQ(p.regions[0].lokey, 36);
         // The number is read from the front of the value and the trailing dB is dropped without a
         // warning.
         EXPECT_EQ(p.regions[0].volume, -6.0f);
       }},
      {"defines by longest prefix",
       "#define $DIR drums\n#define $DIRECTORY keys\n<region> sample=$DIRECTORY/$DIRX/$NONE.wav\n",
       {},
       [](const sfz::SfzParsed& p) {
         ASSERT_EQ(p.regions.size(), 1u);
         // Both $DIR and $DIRECTORY fit the first name, and taking the shorter would give
         // "drumsECTORY". $DIRX has no define of its own, so $DIR is replaced and the X stays.
         // $NONE matches nothing and is left as written, without a warning.
         EXPECT_EQ(p.regions[0].sample, "keys/drumsX/$NONE.wav");
       }},
      {"default path and backslashes",
       "<control> default_path=..\\samples\n<region> sample=kit\\snare.wav\n",
       {},
       [](const sfz::SfzParsed& p) {
         ASSERT_EQ(p.regions.size(), 1u);
         // The default path is put before the sample with a slash between them, and backslashes in
         // both parts become slashes.
         EXPECT_EQ(p.regions[0].sample, "../samples/kit/snare.wav");
       }},
      {"unsupported header and case-sensitive opcodes",
       "<curve> sample=x.wav lokey=3\n<region> Sample=a.wav sample=b.wav\n<effect>\n",
       {"ignored unsupported headers <curve>, <effect>"},
       [](const sfz::SfzParsed& p) {
         ASSERT_EQ(p.regions.size(), 1u);
         // The lokey=3 belongs to the skipped curve header and must not leak into the region that
         // follows.
         EXPECT_EQ(p.regions[0].lokey, 0);
         EXPECT_EQ(p.unsupported, Strings{"Sample"});
         EXPECT_EQ(p.unknown_warning(), "ignored 1 unsupported opcode (Sample)");
       }},
      {"twelve regions without a sample",
       "<region>\n<region>\n<region>\n<region>\n<region>\n<region>\n"
       "<region>\n<region>\n<region>\n<region>\n<region>\n<region>\n",
       {"line 1: <region> without sample= is skipped", "line 2: <region> without sample= is skipped",
        "line 3: <region> without sample= is skipped", "line 4: <region> without sample= is skipped",
        "line 5: <region> without sample= is skipped", "line 6: <region> without sample= is skipped",
        "line 7: <region> without sample= is skipped", "line 8: <region> without sample= is skipped",
        "line 9: <region> without sample= is skipped", "line 10: <region> without sample= is skipped",
        "\u2026 and 2 more bad values"},
       nullptr},
      {"end and offset clamps, sequences",
       "<region> sample=a.wav end=-1 offset=-5 seq_length=0\n<region> sample=b.wav seq_position=5 seq_length=3\n",
       {},
       [](const sfz::SfzParsed& p) {
         ASSERT_EQ(p.regions.size(), 2u);
         // A negative end is kept, while a negative offset is raised to 0.
         EXPECT_EQ(p.regions[0].end, -1);
         EXPECT_EQ(p.regions[0].offset, 0u);
         EXPECT_EQ(p.regions[0].seq_length, 1u);
         // The position is held to the sequence's length, 5 becoming 3; a length of 0 is itself
         // raised to 1 first in the other region.
         EXPECT_EQ(p.regions[1].seq_position, 3u);
       }},
      {"hostile numbers saturate",
       "<region> sample=a.wav end=9223372036854775807 offset=1e300 loop_end=18446744073709551615\n"
       "<region> sample=b.wav end=1e300 loop_start=1e300 lovel=-1e300 group=-1e300 seq_length=1e300\n",
       {},
       [](const sfz::SfzParsed& p) {
         ASSERT_EQ(p.regions.size(), 2u);
         const auto i64max = std::numeric_limits<std::int64_t>::max();
         const auto u64max = std::numeric_limits<std::uint64_t>::max();
         // This is the largest signed value exactly. Taken through a double it would round to
         // 2^63, one past the limit, so it has to saturate too.
         EXPECT_EQ(p.regions[0].end, i64max);
         // 1e300 fits no integer type, and a plain cast from it would be undefined behavior, so
         // each field stops at the limit of its own type.
         EXPECT_EQ(p.regions[0].offset, u64max);
         EXPECT_EQ(p.regions[0].loop_end, u64max);
         EXPECT_EQ(p.regions[1].end, i64max);
         EXPECT_EQ(p.regions[1].loop_start, u64max);
         // The limit is that of the 32-bit field, not of the velocity range.
         EXPECT_EQ(p.regions[1].lovel, std::numeric_limits<std::int32_t>::min());
         EXPECT_EQ(p.regions[1].group, std::numeric_limits<std::int64_t>::min());
         EXPECT_EQ(p.regions[1].seq_length, std::numeric_limits<std::uint32_t>::max());
       }},
      {"comments, aliases and value warnings in name order",
       "// a comment <region>\n<region> /* block\n <region> sample=gone.wav */ sample=a/b.wav // tail\n"
       "<region> sample=c.wav loopmode=loop_sustain loopstart=10 loopend=20 offby=3 pitch=12 volume=loud "
       "trigger=legato2 off_mode=slow loop_mode=forever\n",
       {"line 4: loop_mode=forever is not supported (no_loop, one_shot, loop_continuous, loop_sustain)",
        "line 4: off_mode=slow is not supported (fast or normal)",
        "line 4: trigger=legato2 is not supported (attack or release)", "line 4: volume=loud is not a number"},
       [](const sfz::SfzParsed& p) {
         ASSERT_EQ(p.regions.size(), 2u);
         // The header in the line comment opens no region, and the block comment hides gone.wav
         // across a line break. The sample= after it still belongs to the region opened before it.
         EXPECT_EQ(p.regions[0].sample, "a/b.wav");
         EXPECT_EQ(p.regions[0].line, 2u);
         // loop_mode written after loopmode replaces it, and fails.
         EXPECT_EQ(p.regions[1].loop_mode, 255);
         // loopstart, loopend, offby and pitch are read as loop_start, loop_end, off_by and tune.
         EXPECT_EQ(p.regions[1].loop_start, 10u);
         EXPECT_EQ(p.regions[1].loop_end, 20u);
         EXPECT_EQ(p.regions[1].off_by, 3);
         EXPECT_EQ(p.regions[1].tune, 12.0f);
       }},
      {"directives",
       "#include \"other.sfz\"\n#pragma x\n#define NAME 3\n#define $ 4\n<region> sample=a.wav\n",
       {"line 1: #include is not supported (\"other.sfz\"); its regions are missing",
        "line 2: unsupported directive #pragma", "line 3: #define NAME 3 needs a $NAME",
        "line 4: #define $ 4 needs a $NAME"},
       nullptr},
      {"opcodes outside the levels",
       "\xEF\xBB\xBFsample=x.wav\r\n<control> lokey=3 default_path=p\r\n<region> sample=a.wav\r\n",
       {"ignored 2 opcode(s) outside <global>/<master>/<group>/<region>"},
       [](const sfz::SfzParsed& p) {
         ASSERT_EQ(p.regions.size(), 1u);
         // The byte order mark and the carriage returns leave no trace in the path. The two
         // counted opcodes are the sample= before the first header and the lokey= under control;
         // default_path is not counted.
         EXPECT_EQ(p.regions[0].sample, "p/a.wav");
       }},
      {"release triggers, groups and modes",
       "<region> sample=r.wav trigger=release_key rt_decay=3 group=1 off_by=2 off_mode=time loop_mode=ONE_SHOT\n",
       {},
       [](const sfz::SfzParsed& p) {
         ASSERT_EQ(p.regions.size(), 1u);
         EXPECT_EQ(p.regions[0].trigger, 1);
         EXPECT_EQ(p.regions[0].rt_decay, 3.0f);
         EXPECT_EQ(p.regions[0].group, 1);
         EXPECT_EQ(p.regions[0].off_by, 2);
         // time is accepted without a warning, though the warning text for off_mode names just
         // fast and normal.
         EXPECT_EQ(p.regions[0].off_mode, 1);
         EXPECT_EQ(p.regions[0].loop_mode, 1);
       }},
  };
}

TEST(SfzReader, SnippetsGiveTheirRegionsAndWarnings) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    const auto p = sfz::parse(c.text);
    EXPECT_EQ(p.warnings, c.warnings);
    if (c.check) c.check(p);
  }
}

TEST(SfzReader, UnknownOpcodeSummary) {
  std::string text = "<region> sample=a.wav";
  // Each pass adds a new name and repeats op0, which makes 20 opcodes with 10 different names.
  for (int i = 0; i < 10; ++i) text += " op" + std::to_string(i) + "=1 op0=2";
  const auto p = sfz::parse(text);
  EXPECT_EQ(p.unsupported_count, 20u);
  // The total counts every occurrence, but the list names each opcode once. Eight are shown, and
  // "2 more" counts the names left over.
  EXPECT_EQ(p.unknown_warning(), "ignored 20 unsupported opcodes (op0, op1, op2, op3, op4, op5, op6, op7 and 2 more)");
  EXPECT_EQ(sfz::parse("<region> sample=a.wav").unknown_warning(), std::nullopt);
}

// Halves round away from zero (-0.5 gives -1), and the result is not held to 0-127. A note name
// needs its octave, with c4 as 60 and so c-1 as 0; "cb" is a flat without one. Infinity is
// refused, while a huge finite number saturates.
TEST(SfzReader, KeysByNumberAndName) {
  const struct {
    const char* text;
    std::optional<std::int32_t> key;
  } rows[] = {{"60", 60},      {" +61 ", 61},   {"60.5", 61},   {"-0.5", -1},    {"c4", 60},   {"A4", 69},
              {"c-1", 0},      {"db4", 61},     {"c#4", 61},    {"d\u266d4", 61}, {"c\u266f4", 61},
              {"b4", 71},      {"cb", std::nullopt}, {"c", std::nullopt}, {"h4", std::nullopt},
              {"inf", std::nullopt}, {"1e300", std::numeric_limits<std::int32_t>::max()}, {"", std::nullopt}};
  for (const auto& r : rows) EXPECT_EQ(sfz::parse_key(r.text), r.key) << r.text;
}

// Every define doubles the one before it: $b0 has 16 characters, so $b20 would reach 2^24, which
// is 16 MB, and $b40 would need 2^44. The bound must stop this before memory runs out.
TEST(SfzReader, DoublingDefinesStopAtTheBound) {
  std::string text = "#define $b0 xxxxxxxxxxxxxxxx\n";
  for (int i = 1; i <= 40; ++i) text += "#define $b" + std::to_string(i) + " $b" + std::to_string(i - 1) + "$b" +
                                        std::to_string(i - 1) + "\n";
  text += "<region> sample=$b40.wav\n";
  const auto p = sfz::parse(text);
  ASSERT_EQ(p.warnings.size(), 1u);
  EXPECT_NE(p.warnings[0].find(" is not expanded: #define values would grow past 16 MB"), std::string::npos)
      << p.warnings[0];
  // Searching backwards from position 0 can match at the very start alone, so this tests the
  // prefix.
  EXPECT_EQ(p.warnings[0].rfind("line ", 0), 0u);
  ASSERT_EQ(p.regions.size(), 1u);
  EXPECT_LE(p.regions[0].sample.size(), 16u << 20);
}

TEST(SfzReader, SubstituteLeavesTextWithoutDefinesAlone) {
  EXPECT_EQ(sfz::substitute("a $X b", {}), "a $X b");
  // The second dollar sign ends the name $A, $AB takes its longer match, and the lone dollar sign
  // at the end stays.
  EXPECT_EQ(sfz::substitute("$A$AB$", {{"A", "1"}, {"AB", "2"}}), "12$");
}

}  // namespace sfz_test
