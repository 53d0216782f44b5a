/*
 * Checks the figures measured for each finished sound and the text table made from them. The
 * inputs are synthetic tones whose pitch, level or envelope is known beforehand, so results can be
 * compared with calculated values. Pitch gets the closest look, with steady tones, glides, chords
 * and cancelling channels. The table test feeds measured rows back in and checks order and line
 * counts.
 */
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
  // 10560 samples are only 220 ms, too short for a pitch reading. The next call is long enough but
  // has the pitch flag off, which also gives no value.
  EXPECT_FALSE(measure("808/a.wav", "808", {sine(10560, 110.0f)}, true, 100).f0_hz);
  EXPECT_FALSE(measure("808/a.wav", "808", {sine(48000, 110.0f)}, false, 100).f0_hz);
  EXPECT_EQ(tone.length_sec, 1.0f);
  EXPECT_NEAR(tone.peak_db, -6.02f, 0.01f);
}

// Low sounds correlate highly at the smallest lags too; a glide or a chord
// must still be read at a pitch of its own, not at the search's 1 kHz edge.
TEST(FactoryStats, PitchOfLowGlidesAndChordsStaysInTheirRange) {
  auto render = [](auto freq_at) {
    std::vector<float> x(96000);
    double phase = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      x[i] = float(0.5 * std::sin(phase));
      // The phase is summed step by step. Multiplying the current frequency by the elapsed time
      // would give a different pitch during a glide.
      phase += 2.0 * 3.141592653589793 * freq_at(double(i) / 48000.0) / 48000.0;
    }
    return x;
  };
  auto chord = [](std::initializer_list<double> hz) {
    std::vector<float> x(96000);
    for (std::size_t i = 0; i < x.size(); ++i)
      for (double f : hz) x[i] += float(0.2 * std::sin(2.0 * 3.141592653589793 * f * double(i) / 48000.0));
    return x;
  };
  struct Case {
    const char* name;
    std::vector<float> sound;
    float low, high;
  } cases[] = {
      {"glide 110 to 49 Hz", render([](double t) { return 49.0 + 61.0 * std::exp(-t / 0.35); }), 45, 115},
      {"glide 185 to 65.4 Hz", render([](double t) { return 65.4 + 120.0 * std::exp(-t / 0.08); }), 60, 190},
      {"C1, C2, G2 and 42 Hz", chord({32.7, 65.4, 98.0, 42.0}), 30, 100},
      {"detuned 65.4 and 65.9 Hz", chord({65.4, 65.9}), 64, 67},
  };
  for (const auto& c : cases) {
    const SampleStat s = measure("fx/a.wav", "fx", {c.sound}, true, 100);
    ASSERT_TRUE(s.f0_hz) << c.name;
    EXPECT_GE(*s.f0_hz, c.low) << c.name;
    EXPECT_LE(*s.f0_hz, c.high) << c.name;
  }
  // The tones run from 31 to 900 Hz, and each must be read within half a percent: 0.155 Hz at the
  // low end, 4.5 Hz at the top.
  for (float hz : {31.0f, 55.0f, 110.0f, 440.0f, 900.0f}) {
    const SampleStat s = measure("808/a.wav", "808", {sine(48000, hz)}, true, 100);
    ASSERT_TRUE(s.f0_hz) << hz;
    EXPECT_NEAR(*s.f0_hz, hz, hz * 0.005f);
  }
}

// Level, offset and pitch are taken from the mix of the channels. Here it cancels, so no pitch is
// found although each channel alone holds a 110 Hz tone, and the level reads the floor of -180 dB.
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
  // 25 ms in five blocks makes a block 5 ms, or 240 samples. The 1000 samples fill four and part
  // of a fifth, and the partial block counts, so the result exceeds the sound's own 20.8 ms.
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
  // The leading newline ties each search to the start of a row, so a kind cannot match inside a
  // path.
  const auto p808 = quiet.find("\n808 "), pkick = quiet.find("\nkick "), psnare = quiet.find("\nsnare ");
  ASSERT_NE(p808, std::string::npos);
  EXPECT_LT(p808, pkick);
  EXPECT_LT(pkick, psnare);
  EXPECT_EQ(quiet.rfind("kind ", 0), 0u);
  EXPECT_NE(quiet.find("tonal f0: low.wav 110."), std::string::npos) << quiet;
  // One heading, three kinds and one line of tonal pitches. The detailed form adds a line for each
  // of the three files.
  EXPECT_EQ(lines(quiet), 5u);
  const std::string loud = table(stats, true);
  EXPECT_EQ(lines(loud), lines(quiet) + 3);
  EXPECT_NE(loud.find("  808/low.wav "), std::string::npos);
  EXPECT_NE(loud.find(" f0 110."), std::string::npos);

  // Removes the 808, the only sound measured with the pitch flag on, so the tonal line must
  // vanish.
  stats.erase(stats.begin() + 1);
  EXPECT_EQ(table(stats, false).find("tonal f0"), std::string::npos);
}

}  // namespace stats_test
