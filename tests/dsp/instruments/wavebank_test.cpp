/*
 * Checks the wavetable bank in two ways: sample by sample against a second build made by a Python
 * script, and by its own rules for size, guard samples and a few known shapes. The tests share one
 * bank, which the_bank() keeps alive for the whole process. The script runs as a child process and
 * its rows carry no labels, so rows and cases are matched by position alone.
 */
#include "dsp/instruments/wavebank.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace wavebank_test {

using namespace dsp::instruments::wavetable;

const WaveBank& the_bank() {
  static const auto b = bank();
  return *b;
}

// If the pipe cannot be opened the result is empty, and the caller's comparison of row count with
// case count stops the test there.
std::vector<std::vector<double>> reference(const std::vector<std::string>& cases) {
  const auto script = std::filesystem::path(ZELVO_FIXTURES_DIR).parent_path() / "dsp/instruments/wavebank_ref.py";
  std::string cmd = "/usr/bin/python3 " + script.string();
  for (const auto& c : cases) cmd += " " + c;
  std::vector<std::vector<double>> out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  std::string text;
  char buf[65536];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  pclose(p);
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    std::vector<double> v;
    double x;
    while (in >> x) v.push_back(x);
    out.push_back(std::move(v));
  }
  return out;
}

TEST(WaveBank, MatchesAnIndependentBuild) {
  std::vector<std::string> cases;
  std::vector<std::size_t> tables, frames, levels;
  for (std::size_t t = 0; t < kTables; ++t)
    for (std::size_t f : {0, 10, 15, 16, 20, 30})
      for (std::size_t m : {0, 4, 10}) {
        cases.push_back(std::to_string(t) + ":" + std::to_string(f) + ":" + std::to_string(m));
        tables.push_back(t);
        frames.push_back(f);
        levels.push_back(m);
      }
  const auto ref = reference(cases);
  ASSERT_EQ(ref.size(), cases.size());
  for (std::size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(cases[c]);
    // The length is asserted first because the loop below indexes the row up to kCycle.
    ASSERT_EQ(ref[c].size(), kCycle);
    const float* got = the_bank().level(tables[c], frames[c], levels[c]);
    double worst = 0.0;
    for (std::size_t n = 0; n < kCycle; ++n) worst = std::max(worst, std::fabs(got[n] - ref[c][n]));
    EXPECT_LT(worst, 1e-5);
  }
}

TEST(WaveBank, EveryGuardSampleRepeatsTheFirst) {
  const WaveBank& b = the_bank();
  ASSERT_EQ(b.data.size(), 3493545u);
  for (std::size_t t = 0; t < kTables; ++t)
    for (std::size_t f = 0; f < kFrames; ++f)
      for (std::size_t m = 0; m < kLevels; ++m) {
        const float* l = b.level(t, f, m);
        ASSERT_EQ(l[kCycle], l[0]) << t << " " << f << " " << m;
      }
}

TEST(WaveBank, ShapesTheyAreKnownBy) {
  const WaveBank& b = the_bank();
  // Basic morph frame 0: a sine at RMS 0.5, starting at 0 and rising.
  const float* sine = b.level(0, 0, 0);
  // A sine's peak is its RMS times the square root of 2, so 0.5 gives 0.7071, and sample 512
  // stands at the quarter cycle.
  EXPECT_NEAR(sine[512], 0.70710678f, 1e-5f);
  EXPECT_NEAR(sine[0], 0.0f, 1e-6f);
  EXPECT_GT(sine[1], 0.0f);
  // Harmonic sweep frame 0 equals it.
  for (std::size_t n = 0; n < kCycle; n += 97) EXPECT_NEAR(b.level(3, 0, 0)[n], sine[n], 1e-6f);
  // Level 10 holds one harmonic; the saw frame falls through the cycle.
  const float* saw = b.level(0, 20, 0);
  EXPECT_NEAR(saw[0], 0.0f, 0.05f);
  EXPECT_GT(saw[100], saw[1000]);
  // Halving from 1024 gives 64 at level 4 and 1 at level 10, but level 0 stops at 1023.
  EXPECT_EQ(level_harmonics(0), 1023u);
  EXPECT_EQ(level_harmonics(4), 64u);
  EXPECT_EQ(level_harmonics(10), 1u);
  // Every build gives the same bank.
  EXPECT_EQ(bank().get(), &the_bank());
}

}  // namespace wavebank_test
