// Keys and chords of corpus pieces (rendered from MIDI with the General MIDI
// soundfont) whose progressions lean away from the tonic triad, through the
// real analyzer. The full scores are a benchmark: scripts/score-analysis.

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "support/proc.h"
#include "support/sh.h"

namespace key_corpus_test {

using nlohmann::json;
using testsupport::Proc;
using testsupport::TempDir;
using namespace std::chrono_literals;

class KeyCorpus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const std::string cmd = std::string("/usr/bin/python3 ") + ZELVO_ANALYZER_TEST_DIR +
                            "/../fixtures/music/make_corpus.py " + dsptest::q(dir_->path()) +
                            " minor_lean_b_100 minor_lean_d_120 pluck_minor_lean_b_120 phrygian_e_100 phrygian_a_90"
                            " drums_rock_96 drums_68_90 minor_loop_c_90 minor_loop_a_110 minor_loop_e_85";
    ASSERT_TRUE(dsptest::sh(cmd)) << cmd;
  }
  static void TearDownTestSuite() { delete dir_; }
  static json analyze(const std::string& name) {
    Proc p(testsupport::bin_path("zelvo-studio-analyzer"));
    auto r = p.job({{"cmd", "analyze"}, {"id", 1}, {"args", {{"path", dir_->file(name + ".wav")}, {"sections", false}}}},
                   120000ms);
    if (!r) return json::object();
    const json a = r->answer();
    EXPECT_EQ(a.value("ok", false), true) << a.dump();
    return a.value("data", json::object());
  }
  static TempDir* dir_;
};
TempDir* KeyCorpus::dir_ = nullptr;

// i–iv–VII–III: the chords are diatonic to the minor key and to its relative
// major, so the key is one of the two; before, B minor's was read as A major.
TEST_F(KeyCorpus, AMinorKeyLeaningOnItsRelativeIsThatPair) {
  struct Case {
    const char* name;
    const char* minor;
    const char* major;
  };
  const Case cases[] = {{"minor_lean_b_100", "Bm", "D"},
                        {"minor_lean_d_120", "Dm", "F"},
                        {"pluck_minor_lean_b_120", "Bm", "D"}};
  for (const Case& c : cases) {
    const json d = analyze(c.name);
    ASSERT_TRUE(d.contains("key") && d["key"].is_object()) << c.name;
    const std::string key = d["key"]["name"];
    EXPECT_TRUE(key == c.minor || key == c.major) << c.name << ": " << key;
  }
}

// i–iv–V7–i on a piano under a finger bass about 11 dB louder: the bass's
// partials hold the tonic and fifth far above the chords' thirds, and such a
// profile correlates best with the major key; before, all three read major.
TEST_F(KeyCorpus, AMinorLoopUnderALoudBassIsMinor) {
  const std::pair<const char*, const char*> cases[] = {
      {"minor_loop_c_90", "Cm"}, {"minor_loop_a_110", "Am"}, {"minor_loop_e_85", "Em"}};
  for (const auto& [name, want] : cases) {
    const json d = analyze(name);
    ASSERT_TRUE(d.contains("key") && d["key"].is_object()) << name;
    EXPECT_EQ(d["key"]["name"].get<std::string>(), want) << name;
  }
}

// A phrygian vamp (i–bII) has two clear chords; before, the profile named no
// key and so no chords were read at all.
TEST_F(KeyCorpus, AVampWithoutAKeyStillHasItsChords) {
  struct Case {
    const char* name;
    int tonic, second;
  };
  const Case cases[] = {{"phrygian_e_100", 4, 5}, {"phrygian_a_90", 9, 10}};
  for (const Case& c : cases) {
    const json d = analyze(c.name);
    ASSERT_TRUE(d.contains("chords")) << c.name;
    float on_tonic = 0, on_second = 0;
    for (const json& x : d["chords"]) {
      const float len = x["endSec"].get<float>() - x["startSec"].get<float>();
      if (x["root"] == c.tonic) on_tonic += len;
      if (x["root"] == c.second) on_second += len;
    }
    EXPECT_GE(on_tonic, 5.0f) << c.name;
    EXPECT_GE(on_second, 5.0f) << c.name;
  }
  // The pitched shells of a drum kit name no key and give no chords.
  for (const char* name : {"drums_rock_96", "drums_68_90"}) {
    const json d = analyze(name);
    EXPECT_TRUE(d.value("chords", json::array()).empty()) << name << ": " << d.value("chords", json::array()).dump();
  }
}

}  // namespace key_corpus_test
