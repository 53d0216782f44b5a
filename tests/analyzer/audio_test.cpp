// Audio loading checks and the mono, decimation and resampling maths.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "analyzer/audio.h"
#include "support/proc.h"

namespace audio_test {

using analyzer::audio::decimate;
using analyzer::audio::load;
using analyzer::audio::mono;
using analyzer::audio::resample;
using testsupport::TempDir;

TEST(AudioLoad, MessagesNameThePathAsGiven) {
  TempDir dir;
  EXPECT_EQ(load(" \t ").error(), "No audio file was given");
  EXPECT_EQ(load(dir.file("gone.wav ")).error(), "Cannot open " + dir.file("gone.wav ") + ": the file does not exist");
  std::string empty = dir.file("empty.wav");
  ASSERT_EQ(std::system(("sox -n -r 8000 -c 1 '" + empty + "' trim 0 0 2>/dev/null").c_str()), 0);
  // The decoder already refuses a file without frames, naming it.
  auto none = load(empty);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find(empty), std::string::npos) << none.error();
  std::string slow = dir.file("slow.wav");
  ASSERT_EQ(std::system(("sox -n -r 500 -c 1 '" + slow + "' synth 0.5 sine 100 2>/dev/null").c_str()), 0);
  EXPECT_EQ(load(slow).error(), slow + " has an unsupported sample rate (500 Hz)");
  std::string ok = dir.file("ok.wav");
  ASSERT_EQ(std::system(("sox -n -r 1000 -c 2 '" + ok + "' synth 0.5 sine 100 2>/dev/null").c_str()), 0);
  auto data = load(ok);
  ASSERT_TRUE(data) << data.error();
  EXPECT_EQ(data->channels.size(), 2u);
  EXPECT_EQ(data->sample_rate, 1000.0f);
}

TEST(AudioMono, AveragesOverTheShortestAndZeroesNonFinite) {
  std::vector<std::vector<float>> two{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {1, NAN, 1, 1, 1, 1, 1, 1}};
  auto m = mono(two);
  ASSERT_EQ(m.size(), 8u);
  EXPECT_EQ(m[0], 1.0f);
  EXPECT_EQ(m[1], 0.0f);
  EXPECT_EQ(m[2], 2.0f);
  auto one = mono({{1, INFINITY, -2}});
  EXPECT_EQ(one, (std::vector<float>{1, 0, -2}));
  EXPECT_TRUE(mono({}).empty());
}

TEST(AudioDecimate, UnitGainInsideAndSmallerAtTheEdges) {
  std::vector<float> x(101, 1.0f);
  auto y = decimate(x, 2);
  ASSERT_EQ(y.size(), 51u);
  EXPECT_NEAR(y[25], 1.0f, 1e-5);
  EXPECT_LT(y[0], 0.9f);
  EXPECT_LT(y[50], 0.9f);
  EXPECT_EQ(decimate(x, 1), x);
  EXPECT_EQ(decimate(x, 0), x);
}

TEST(AudioResample, LengthsCopiesAndEmptyResults) {
  std::vector<float> x(44100, 0.25f);
  EXPECT_EQ(resample(x, 44100.4f, 44100), x);
  EXPECT_EQ(resample(std::vector<float>(48000, 0.0f), 48000.0f, 22050).size(), 22050u);
  EXPECT_EQ(resample(x, 44100.0f, 12000).size(), 12001u);
  EXPECT_TRUE(resample(x, 44100.0f, 0).empty());
  EXPECT_TRUE(resample({}, 44100.0f, 22050).empty());
  EXPECT_TRUE(resample(x, NAN, 22050).empty());
  // More than 4096 phases: rounded fractional positions.
  auto y = resample(x, 44101.0f, 22050);
  EXPECT_EQ(y.size(), static_cast<size_t>(std::ceil(22050.0 / 44101.0 * 44100.0)));
  EXPECT_NEAR(y[y.size() / 2], 0.25f, 1e-3);
}

TEST(AudioResample, KeepsASineInTheBand) {
  std::vector<float> x(48000);
  for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(2 * M_PI * 1000.0 * i / 48000.0);
  auto y = resample(x, 48000.0f, 22050);
  double err = 0;
  for (size_t i = 1000; i < 21000; ++i) err = std::max(err, std::fabs(y[i] - std::sin(2 * M_PI * 1000.0 * i / 22050.0)));
  EXPECT_LT(err, 1e-3);
}

}  // namespace audio_test
