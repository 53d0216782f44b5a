// The separation job's streaming resampler: exact lengths, time alignment,
// quality next to sox, and failures passed through.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "analyzer/separate/resample.h"
#include "support/proc.h"
#include "support/sh.h"
#include "support/signals.h"

namespace resample_test {

using analyzer::Ok;
using analyzer::Result;
using analyzer::separate::resample::resample_all;
using analyzer::separate::resample::Slices;
using analyzer::separate::resample::StreamResampler;

// Output length is frames * 44100 / rate, rounded up. 7 frames at 96000 Hz give 3.2 and must come
// out as 4, where rounding to nearest would give 3. One frame at 22050 Hz gives 2, and no frames
// give none.
TEST(SeparationResampler, ExactLengths) {
  struct Case {
    uint32_t rate;
    std::size_t frames;
    std::size_t want;
  };
  const Case cases[] = {{48000, 48000, 44100}, {22050, 1, 2}, {48000, 0, 0}, {96000, 7, 4},
                        {8000, 100003, 551267}, {44100, 5000, 5000}, {11025, 4097, 16388}};
  for (const Case& c : cases) {
    // The second channel is nine frames longer than the first, yet both must come out at c.want,
    // so the surplus may not lengthen the output.
    auto out = resample_all({std::vector<float>(c.frames, 0.25f), std::vector<float>(c.frames + 9, -0.25f)}, c.rate);
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ(out->size(), 2u);
    EXPECT_EQ((*out)[0].size(), c.want) << c.rate << " " << c.frames;
    EXPECT_EQ((*out)[1].size(), c.want) << c.rate << " " << c.frames;
  }
}

TEST(SeparationResampler, ClicksKeepTheirTime) {
  for (uint32_t rate : {48000u, 22050u, 96000u, 32000u}) {
    for (std::size_t k : {std::size_t{0}, std::size_t{37}, std::size_t{5000}, std::size_t{123457}}) {
      std::vector<float> x(200000, 0.0f);
      x[k] = 1.0f;
      auto out = resample_all({x}, rate);
      ASSERT_TRUE(out) << out.error();
      const auto& y = (*out)[0];
      std::size_t peak = 0;
      for (std::size_t i = 0; i < y.size(); ++i) {
        // Strictly greater keeps the earliest of equal samples, and starting from index 0 lets a
        // click at the very start be found.
        if (std::abs(y[i]) > std::abs(y[peak])) peak = i;
      }
      // A click at 5000 in 48000 Hz input belongs at 5000 * 44100 / 48000 = 4593.75, so 4594. One
      // frame either way is allowed. A filter delay left in the output would shift the peak
      // further than that.
      const double want = std::round(double(k) * 44100.0 / rate);
      EXPECT_NEAR(double(peak), want, 1.0) << rate << " Hz, click at " << k;
    }
  }
}

// Frequency and level of a 1 kHz sine, ours next to sox's rate effect.
TEST(SeparationResampler, SineMatchesSox) {
  testsupport::TempDir dir;
  const std::vector<float> x = testsignals::sine(48000 * 2, 1000.0, 0.5f, 48000.0);
  {
    // The inner block closes the stream, which flushes the samples to disk before sox opens the
    // file.
    std::ofstream raw(dir.file("in.f32"), std::ios::binary);
    raw.write(reinterpret_cast<const char*>(x.data()), static_cast<std::streamsize>(x.size() * sizeof(float)));
  }
  ASSERT_TRUE(dsptest::sh("sox -t f32 -r 48000 -c 1 " + dsptest::q(dir.file("in.f32")) + " -t f32 " +
                          dsptest::q(dir.file("out.f32")) + " rate 44100"));
  std::ifstream in(dir.file("out.f32"), std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> theirs(bytes.size() / sizeof(float));
  std::memcpy(theirs.data(), bytes.data(), theirs.size() * sizeof(float));

  auto ours = resample_all({x}, 48000);
  ASSERT_TRUE(ours) << ours.error();
  const std::vector<float>& y = (*ours)[0];
  ASSERT_EQ(y.size(), 88200u);
  // sox's length need not match exactly. It only has to reach past frame 66150, where measure()
  // stops reading.
  ASSERT_GT(theirs.size(), 80000u);

  // Over the steady middle second: the level, and the frequency from the
  // count of upward zero crossings.
  auto measure = [](const std::vector<float>& v, double& rms, int& crossings) {
    double sum = 0;
    crossings = 0;
    // Starting half a second in keeps the filter's edges out of the figures and makes v[i - 1]
    // valid. The window is 44100 samples, one second, so the crossing count is the frequency in
    // Hz.
    for (std::size_t i = 22050; i < 66150; ++i) {
      sum += double(v[i]) * v[i];
      if (v[i - 1] < 0 && v[i] >= 0) ++crossings;
    }
    rms = std::sqrt(sum / 44100);
  };
  double rms_ours, rms_sox;
  int cross_ours, cross_sox;
  measure(y, rms_ours, cross_ours);
  measure(theirs, rms_sox, cross_sox);
  EXPECT_NEAR(cross_ours, 1000, 1);
  EXPECT_EQ(cross_ours, cross_sox);
  EXPECT_NEAR(20 * std::log10(rms_ours / rms_sox), 0.0, 0.1);
  // A sine of amplitude 0.5 has an RMS of 0.5 / sqrt(2), about 0.354. This holds our level to the
  // theoretical one, so agreeing with sox alone is not enough.
  EXPECT_NEAR(20 * std::log10(rms_ours / (0.5 / std::sqrt(2.0))), 0.0, 0.1);
}

TEST(SeparationResampler, SinkFailureInAPushComesBackUnchanged) {
  auto r = StreamResampler::create(48000, 44100, 2);
  ASSERT_TRUE(r) << r.error();
  int calls = 0;
  auto sink = [&](Slices s) -> Result<Ok> {
    EXPECT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].size(), s[1].size());
    // The first block is accepted and the second refused. The input of 5 * 4096 frames has to be
    // long enough for push to call the sink at least twice.
    if (++calls == 2) return Result<Ok>::fail("disk full, somewhere");
    return Ok{};
  };
  std::vector<float> a(5 * 4096, 0.1f);
  std::vector<std::span<const float>> slices = {a, a};
  auto pushed = r->push(slices, sink);
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error(), "disk full, somewhere");
  // A count of exactly two shows that push stops at the first failure and does not offer the sink
  // further blocks.
  EXPECT_EQ(calls, 2);
}

TEST(SeparationResampler, CreationFailuresNameTheRates) {
  auto r = StreamResampler::create(0, 44100, 2);
  ASSERT_FALSE(r);
  // rfind with position 0 tests for a prefix. The reason after the colon is left open, so only the
  // part naming both rates is fixed.
  EXPECT_EQ(r.error().rfind("Cannot resample 0 Hz \u2192 44100 Hz: ", 0), 0u) << r.error();
  EXPECT_FALSE(resample_all({}, 48000));
}

}  // namespace resample_test
