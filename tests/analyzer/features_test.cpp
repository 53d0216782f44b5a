// The spectral feature primitives on small hand-checked inputs.

#include <gtest/gtest.h>

#include <cmath>

#include "analyzer/features.h"

namespace features_test {

using namespace analyzer::features;


TEST(Features, MedianAndPercentile) {
  // The NaN is dropped first. Of the four values left, the upper of the two middle ones is taken,
  // 3, not their mean 2.5.
  EXPECT_EQ(median(std::vector<float>{1, 2, NAN, 3, 4}), 3.0f);
  // Infinities are dropped as well, which leaves nothing, and nothing gives 0.
  EXPECT_EQ(median(std::vector<float>{NAN, INFINITY}), 0.0f);
  EXPECT_EQ(median(std::vector<float>{}), 0.0f);
  std::vector<float> v;
  for (int i = 1; i <= 11; ++i) v.push_back(static_cast<float>(i));
  // The position is 0.9 * (11 - 1) = 9, counted from 0, which holds the value 10. Fractions
  // outside 0 to 1 are clamped, and NaN counts as 0.
  EXPECT_EQ(percentile(v, 0.9f), 10.0f);
  EXPECT_EQ(percentile(v, 2.0f), 11.0f);
  EXPECT_EQ(percentile(v, -1.0f), 1.0f);
  EXPECT_EQ(percentile(v, NAN), 1.0f);
}

TEST(Features, MovingAverageShrinksAtTheEnds) {
  // A width of 4 reaches two values to each side. The first result is (1 + 2 + 3) / 3 = 2 and the
  // middle one (1 + 2 + 3 + 4 + 5) / 5 = 3: the sum is divided by the values present, not by the
  // width.
  EXPECT_EQ(moving_average(std::vector<float>{1, 2, 3, 4, 5}, 4), (std::vector<float>{2, 2.5f, 3, 3.5f, 4}));
  EXPECT_TRUE(moving_average(std::vector<float>{}, 4).empty());
}

TEST(Features, PickPeaks) {
  std::vector<float> flat{0, 5, 5, 0}, zero(4, 0.0f);
  // A flat top counts as one peak, reported at its last sample.
  EXPECT_EQ(pick_peaks(flat, zero, 1), (std::vector<size_t>{2}));
  std::vector<float> twin{0, 3, 0, 3, 0, 1, 0}, z7(7, 0.0f);
  // With a distance of 3, the peak at 3 is too near the equal one at 1 and drops out. The lower
  // peak at 5 is four away from 1 and stays.
  EXPECT_EQ(pick_peaks(twin, z7, 3), (std::vector<size_t>{1, 5}));
  EXPECT_EQ(pick_peaks(twin, z7, 1), (std::vector<size_t>{1, 3, 5}));
}

TEST(Features, SpectrogramFramesAndBinsMatchASingleFrameTransform) {
  analyzer::JobCtx ctx;
  std::vector<float> x(1000);
  for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.3f * i) + 0.5f * std::cos(0.05f * i);
  auto s = power_spectrogram(x, 256, 256, 1000, ctx, 8000);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->frames, 4u);
  // A real transform of 256 points has 256 / 2 + 1 = 129 distinct bins.
  EXPECT_EQ(s->bins, 129u);
  EXPECT_TRUE(power_spectrogram({}, 256, 256, 1000, ctx, 8000)->frames == 0);
  // Frame 1 (centred on sample 256) by a direct transform.
  for (size_t k : {0u, 10u, 12u, 128u}) {
    double re = 0, im = 0;
    for (size_t n = 0; n < 256; ++n) {
      double w = 0.5 - 0.5 * std::cos(2 * M_PI * n / 256);
      // A frame centred on 256 starts half a window earlier, at sample 128. The window is the
      // periodic Hann form, divided by 256 and not by 255.
      double v = x[128 + n] * w;
      re += v * std::cos(2 * M_PI * k * n / 256);
      im -= v * std::sin(2 * M_PI * k * n / 256);
    }
    // The tolerance is one percent of the power plus a fixed 0.01, so bins with almost no power do
    // not fail on float rounding.
    EXPECT_NEAR(s->at(1, k), re * re + im * im, 1e-2 * (1 + re * re + im * im)) << k;
  }
  ctx.cancel->store(true);
  EXPECT_FALSE(power_spectrogram(x, 256, 256, 1000, ctx, 8000));
  // No frame, so no point at which to stop.
  EXPECT_TRUE(power_spectrogram({}, 256, 256, 1000, ctx, 8000));
}

TEST(Features, LogBandsAreContiguousAndAvoidTheEdgeBins) {
  analyzer::JobCtx ctx;
  std::vector<float> x(22050, 0.1f);
  auto s = power_spectrogram(x, 1024, 256, 512, ctx, 22050);
  auto b = log_bands(*s, 48, 30, 22050 * 0.49f);
  ASSERT_FALSE(b.ranges.empty());
  // Ranges are half open. Starting at 1 or later leaves out bin 0, the constant part, and an end
  // of at most bins - 1 leaves out the last bin.
  EXPECT_GE(b.ranges.front().first, 1u);
  EXPECT_LE(b.ranges.back().second, s->bins - 1);
  for (size_t i = 1; i < b.ranges.size(); ++i) EXPECT_EQ(b.ranges[i].first, b.ranges[i - 1].second);
  for (auto [lo, hi] : b.ranges) EXPECT_LT(lo, hi);
  auto levels = band_db(*s, b);
  // No band lies between 1 and 2 MHz, so the flux sums over nothing and must be 0 for each frame.
  auto none = flux(levels, b, 1e6f, 2e6f);
  EXPECT_TRUE(std::all_of(none.begin(), none.end(), [](float v) { return v == 0.0f; }));
}

TEST(Features, AutocorrIsTheMeanRemovedSum) {
  auto flat = autocorr(std::vector<float>(10, 3.0f), 5);
  for (float v : flat) EXPECT_NEAR(v, 0.0f, 1e-5);
  std::vector<float> y{1, -1, 1, -1};
  auto r = autocorr(y, 5);
  // The mean is already 0. Lag 1 has three products of -1, giving -3, and lag 2 has two of +1; the
  // sums are not divided by their count. From lag 4 on nothing overlaps. A largest lag of 5 gives
  // six values, as lag 0 is included.
  std::vector<float> want{4, -3, 2, -1, 0, 0};
  for (size_t k = 0; k < want.size(); ++k) EXPECT_NEAR(r[k], want[k], 1e-5) << k;
  EXPECT_EQ(autocorr({}, 3), std::vector<float>(4, 0.0f));
}

TEST(Features, OnsetsFindClicksAndStopWhenCancelled) {
  const float rate = 22050;
  std::vector<float> x(static_cast<size_t>(rate * 3), 0.0f);
  for (int k = 0; k < 6; ++k) {
    size_t at = static_cast<size_t>((0.25 + 0.5 * k) * rate);
    // A noisy click that fades out: the remainder runs from 0 to 12, so the factor stays between
    // -1 and about 0.85.
    for (size_t i = 0; i < 400; ++i) x[at + i] = std::exp(-static_cast<float>(i) / 60.0f) * ((i * 7919) % 13 / 6.5f - 1.0f);
  }
  analyzer::JobCtx ctx;
  auto o = onsets(x, ctx, rate);
  ASSERT_TRUE(o);
  // 22050 / 256 = 86.1328125, so frames are 256 samples apart and the 0.03 second tolerance below
  // is about two and a half frames.
  EXPECT_FLOAT_EQ(o->frame_rate, 86.1328125f);
  EXPECT_EQ(o->rises.size(), 3u);
  ASSERT_EQ(o->frames.size(), 6u);
  for (int k = 0; k < 6; ++k) EXPECT_NEAR(o->frames[k] / o->frame_rate, 0.25 + 0.5 * k, 0.03) << k;
  ctx.cancel->store(true);
  EXPECT_FALSE(onsets(x, ctx, rate));
}

// A hit at the very first sample has no frame before it to rise from; it is
// an onset at frame 0, and its rise from the level floor is in the flux.
TEST(Features, AHitAtTheStartIsAnOnsetAtFrameZero) {
  const float rate = 22050;
  std::vector<float> x(static_cast<size_t>(rate * 3), 0.0f);
  for (int k = 0; k < 6; ++k) {
    size_t at = static_cast<size_t>(0.5 * k * rate);
    for (size_t i = 0; i < 400; ++i) x[at + i] = std::exp(-static_cast<float>(i) / 60.0f) * ((i * 7919) % 13 / 6.5f - 1.0f);
  }
  analyzer::JobCtx ctx;
  auto o = onsets(x, ctx, rate);
  ASSERT_TRUE(o);
  ASSERT_EQ(o->frames.size(), 6u);
  EXPECT_EQ(o->frames[0], 0u);
  for (int k = 1; k < 6; ++k) EXPECT_NEAR(o->frames[k] / o->frame_rate, 0.5 * k, 0.03) << k;
  // Compared with the second hit, an equal one with silence before it, so the first may not be
  // reduced to a token value.
  EXPECT_GT(o->envelope[0], 0.5f * o->envelope[o->frames[1]]);
  EXPECT_GT(o->low[0], 0.0f);
}

// Noise rises flat, partials do not; noise in a band is flat in pieces only.
TEST(Features, RiseFlatnessTellsNoiseFromPartials) {
  std::vector<float> before(192, 1e-6f), noise(192), partials(192, 1e-6f), band(192, 1e-6f);
  uint32_t x = 12345;
  for (size_t k = 0; k < noise.size(); ++k) {
    // A linear congruential generator; unsigned overflow wraps by definition, so the same noise
    // comes out on any platform.
    x = x * 1664525u + 1013904223u;
    // Adding 1 keeps the argument of the logarithm above 0, so the result stays finite.
    noise[k] = 1e-6f - std::log((static_cast<float>(x >> 8) + 1.0f) / 16777217.0f);  // exponential, as noise power is
    if (k >= 64 && k < 128) band[k] = noise[k];
  }
  // Pairs of bins, 12 apart. The last pair is 190 and 191, so k + 1 stays inside the 192 bins.
  for (size_t k = 10; k < partials.size(); k += 12) partials[k] = partials[k + 1] = 2.0f;
  EXPECT_GT(rise_flatness(noise, before, 192), 0.45f);
  EXPECT_LT(rise_flatness(partials, before, 192), 0.2f);
  EXPECT_LT(rise_flatness(partials, before, 16), 0.2f);
  // Over all 192 bins the two empty thirds pull the flatness down. In pieces of 16, the band from
  // 64 to 127 fills exactly four pieces, which are flat in themselves.
  EXPECT_LT(rise_flatness(band, before, 192), 0.3f);
  EXPECT_GT(rise_flatness(band, before, 16), 0.45f);
  EXPECT_EQ(rise_flatness(before, noise, 16), 0.0f);  // nothing rises
}

// A frame where a noise burst starts is mostly percussive; a held tone is not.
TEST(Features, PercussiveSumsKeepBurstsAndDropHeldTones) {
  const float sr = 22050.0f;
  std::vector<float> x(22050, 0.0f);
  for (size_t i = 0; i < x.size(); ++i) x[i] = 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i) / sr);
  uint32_t seed = 7;
  for (size_t i = 11025; i < 11025 + 300; ++i) {
    seed = seed * 1664525u + 1013904223u;
    x[i] += 0.3f * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
  }
  FrameRequest req;
  req.hop = 128;
  req.sums = {{1, 513}};
  req.percussive_sums = {{1, 513}};
  auto f = frame_features(x, req, {}, sr);
  ASSERT_TRUE(f.has_value());
  // Frame 40 is centred on sample 5120, well before the burst. 11025 / 128 + 1 = 87 is centred on
  // 11136, inside the burst's 300 samples.
  const size_t held = 40, burst = 11025 / 128 + 1;
  // Both sums cover the same bins, so their ratio is the percussive share of the frame: under 5
  // percent for the tone, over 20 percent at the burst.
  EXPECT_LT(f->percussive[held][0], 0.05f * f->sums[held][0]);
  EXPECT_GT(f->percussive[burst][0], 0.2f * f->sums[burst][0]);
}

}  // namespace features_test
