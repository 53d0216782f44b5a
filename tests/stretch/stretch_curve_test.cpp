// Pitch-curve stretching with the real Rubber Band: the pitch it reaches,
// a pitch that leaps while the stream runs, and the start fade.

#include <atomic>
#include <cmath>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analyzer/audio.h"
#include "analyzer/features.h"
#include "analyzer/syllables.h"
#include "analyzer/wav.h"
#include "stretch/stretch.h"
#include "tests/support/proc.h"
#include "tests/support/sh.h"

namespace stretch_curve_test {

using dsptest::q;
using stretch::WarpPoint;

constexpr double kRate = 48000.0;

class StretchCurve : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dsptest::sh("sox -n -r 48000 -b 32 -e floating-point " + q(dir_.file("tone.wav")) +
                            " synth 1 sine 220 vol 0.5"));
    auto loaded = analyzer::audio::load(dir_.file("tone.wav"));
    ASSERT_TRUE(loaded.ok());
    tone_ = loaded->channels.at(0);
  }
  // The tone stretched x2 while the pitch follows `curve`.
  std::vector<float> doubled(const stretch::PitchCurve& curve) {
    std::atomic<bool> cancel{false};
    const double n = static_cast<double>(tone_.size());
    const std::vector<WarpPoint> map = {{0, 0}, {n, 2 * n}};
    std::vector<std::span<const float>> in{tone_};
    auto r = stretch::stretch_mapped_curve(in, map, 2 * tone_.size(), curve, true, kRate, true, cancel);
    EXPECT_TRUE(r.ok()) << r.error().message;
    if (!r.ok()) return {};
    EXPECT_EQ(r.value().at(0).size(), 2 * tone_.size());
    return std::move(r.value()[0]);
  }

  testsupport::TempDir dir_;
  std::vector<float> tone_;
};

TEST_F(StretchCurve, AConstantCurveReachesItsPitch) {
  const std::vector<float> out = doubled([](std::size_t) { return 7.0; });
  const double want = 220.0 * std::pow(2.0, 7.0 / 12.0);  // 329.6 Hz
  auto f0 = analyzer::syllables::median_f0(analyzer::syllables::voicing_track(out, 48000.0f, 0.01f), 3);
  ASSERT_TRUE(f0.has_value());
  EXPECT_NEAR(*f0, want, want * 0.01);

  const std::string wav = dir_.file("out.wav");
  ASSERT_TRUE(analyzer::wav::write_mono(wav, out, 48000).ok());
  std::istringstream lines(dsptest::sh_out("aubio pitch -m yin -i " + q(wav)));
  std::vector<float> pitches;
  for (double t, hz; lines >> t >> hz;)
    if (t > 0.2 && t < 1.8) pitches.push_back(static_cast<float>(hz));
  ASSERT_GT(pitches.size(), 100u);
  EXPECT_NEAR(analyzer::features::median(pitches), want, want * 0.01);
}

// The library's look-ahead grows with the pitch; a leap an octave up while
// the stream runs must still find input waiting. The tone (0.5 at 220 or
// 440 Hz) crosses ±1e-3 within a sample, so two samples that near zero in
// a row already mean a gap.
TEST_F(StretchCurve, ALeapUpLeavesNoSilence) {
  const std::size_t half = tone_.size();
  const std::vector<float> out = doubled([half](std::size_t at) { return at < half ? 0.0 : 12.0; });
  ASSERT_FALSE(out.empty());
  std::size_t run = 0, longest = 0;
  for (std::size_t i = 240; i + 240 < out.size(); ++i) {
    run = std::fabs(out[i]) < 1e-3f ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  EXPECT_LT(longest, 2u);
}

// Where the output's pitch crosses the middle of a 3-semitone step that the
// curve takes halfway, relative to that point, in seconds: the start of the
// first three periods in a row above it (where the shim eases the ratio
// back to the caller's, the library can shorten a lone period).
double step_lands(const std::vector<float>& y, std::size_t at, double low_hz) {
  const double mid = low_hz * std::pow(2.0, 1.5 / 12.0);
  double last = -1.0;
  std::vector<double> above;  // starts of the current run of short periods
  for (std::size_t i = 1; i < y.size(); ++i) {
    if (!(y[i - 1] < 0.0f && y[i] >= 0.0f)) continue;
    const double t = static_cast<double>(i - 1) + y[i - 1] / (y[i - 1] - y[i]);
    if (last >= 0.0 && t > static_cast<double>(at) - 0.3 * kRate && kRate / (t - last) > mid) {
      above.push_back(t);
      if (above.size() == 3) return (above.front() - static_cast<double>(at)) / kRate;
    } else {
      above.clear();
    }
    last = t;
  }
  return INFINITY;
}

// A pitch change is heard where the curve puts it, not a look-ahead later.
TEST_F(StretchCurve, APitchChangeLandsWhereTheCurvePutsIt) {
  for (double start : {0.0, 12.0}) {
    for (double ratio : {1.0, 2.0}) {
      std::atomic<bool> cancel{false};
      const double n = static_cast<double>(tone_.size());
      const auto out = static_cast<std::size_t>(n * ratio);
      const std::vector<WarpPoint> map = {{0, 0}, {n, n * ratio}};
      std::vector<std::span<const float>> in{tone_};
      const std::size_t half = out / 2;
      auto r = stretch::stretch_mapped_curve(
          in, map, out, [&](std::size_t at) { return at < half ? start : start + 3.0; }, true, kRate, true, cancel);
      ASSERT_TRUE(r.ok());
      EXPECT_NEAR(step_lands(r.value()[0], half, 220.0 * std::pow(2.0, start / 12.0)), 0.0, 0.025)
          << start << " st, x" << ratio;
    }
  }
}

TEST_F(StretchCurve, TheFirstMillisecondRisesFromZero) {
  const std::vector<float> out = doubled([](std::size_t) { return -5.0; });
  ASSERT_GT(out.size(), 48u);
  float peak = 0.0f;
  for (float x : out) peak = std::max(peak, std::fabs(x));
  EXPECT_EQ(out[0], 0.0f);
  for (std::size_t k = 0; k < 48; ++k) {
    const double w = 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(k) / 48.0);
    EXPECT_LE(std::fabs(out[k]), w * peak + 1e-6) << k;
  }
}

}  // namespace stretch_curve_test
