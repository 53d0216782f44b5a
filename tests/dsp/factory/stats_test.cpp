#include "dsp/factory/stats.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <gtest/gtest.h>

namespace stats_test {

using dsp::factory::Channels;
using dsp::factory::stats::measure;
using dsp::factory::stats::SampleStat;
using dsp::factory::stats::table;

std::vector<float> sine(std::size_t n, float hz) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = 0.5f * std::sin(2.0f * 3.1415927f * hz * float(i) / 48000.0f);
  return x;
}

std::size_t lines(const std::string& s) { return std::size_t(std::count(s.begin(), s.end(), '\n')); }

TEST(FactoryStats, PitchIsFoundOnlyInLongPitchedSounds) {
  const SampleStat tone = measure("808/a.wav", "808", {sine(48000, 110.0f)}, true, 100);
  ASSERT_TRUE(tone.f0_hz);
  EXPECT_NEAR(*tone.f0_hz, 110.0f, 0.5f);
  EXPECT_FALSE(measure("808/a.wav", "808", {sine(10560, 110.0f)}, true, 100).f0_hz);
  EXPECT_FALSE(measure("808/a.wav", "808", {sine(48000, 110.0f)}, false, 100).f0_hz);
  EXPECT_EQ(tone.length_sec, 1.0f);
  EXPECT_NEAR(tone.peak_db, -6.02f, 0.01f);
}

TEST(FactoryStats, OppositeChannelsMixToSilence) {
  std::vector<float> a = sine(48000, 110.0f), b = a;
  for (float& x : b) x = -x;
  const SampleStat s = measure("x.wav", "bass", {a, b}, true, 0);
  EXPECT_EQ(s.rms100_db, -180.0f);
  EXPECT_EQ(s.dc, 0.0f);
  EXPECT_FALSE(s.f0_hz);
  EXPECT_EQ(s.channels, 2u);
}

TEST(FactoryStats, EnvelopeThatNeverFallsTwentyDecibels) {
  const SampleStat s = measure("x.wav", "pad", {std::vector<float>(1000, 0.25f)}, false, 0);
  EXPECT_EQ(s.t20_ms, 25.0f);  // five blocks from the first
  EXPECT_EQ(s.peak_pos, 0.0f);
  const SampleStat empty = measure("x.wav", "pad", {std::vector<float>{}}, false, 0);
  EXPECT_EQ(empty.t20_ms, 0.0f);
  EXPECT_EQ(empty.peak_db, -180.0f);
}

TEST(FactoryStats, TableRowsByKindThenF0ThenOneLinePerFile) {
  std::vector<SampleStat> stats = {
      measure("drums/s.wav", "snare", {sine(4800, 200.0f)}, false, 2048),
      measure("808/low.wav", "808", {sine(48000, 110.0f)}, true, 4096),
      measure("drums/k.wav", "kick", {sine(4800, 60.0f)}, false, 1024),
  };
  const std::string quiet = table(stats, false);
  const auto p808 = quiet.find("\n808 "), pkick = quiet.find("\nkick "), psnare = quiet.find("\nsnare ");
  ASSERT_NE(p808, std::string::npos);
  EXPECT_LT(p808, pkick);
  EXPECT_LT(pkick, psnare);
  EXPECT_EQ(quiet.rfind("kind ", 0), 0u);
  EXPECT_NE(quiet.find("tonal f0: low.wav 110."), std::string::npos) << quiet;
  EXPECT_EQ(lines(quiet), 5u);
  const std::string loud = table(stats, true);
  EXPECT_EQ(lines(loud), lines(quiet) + 3);
  EXPECT_NE(loud.find("  808/low.wav "), std::string::npos);
  EXPECT_NE(loud.find(" f0 110."), std::string::npos);

  stats.erase(stats.begin() + 1);
  EXPECT_EQ(table(stats, false).find("tonal f0"), std::string::npos);
}

}  // namespace stats_test
