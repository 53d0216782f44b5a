#include "dsp/effects/squash.h"

#include <gtest/gtest.h>

#include "dsp/effects/fx_support.h"

namespace squash_test {

using dsp::effects::squash::band_gain_db;
using dsp::effects::squash::Squash;

TEST(Squash, StaticGains) {
  EXPECT_FLOAT_EQ(band_gain_db(-60.0f, 1.0f, 1.0f), 18.0f);
  EXPECT_FLOAT_EQ(band_gain_db(-60.0f, 0.0f, 1.0f), 0.0f);
  EXPECT_FLOAT_EQ(band_gain_db(-6.0f, 1.0f, 1.0f), -16.2f);
  EXPECT_FLOAT_EQ(band_gain_db(-180.0f, 1.0f, 1.0f), 0.0f);
  EXPECT_FLOAT_EQ(band_gain_db(-95.0f, 1.0f, 1.0f), 0.0f);
  EXPECT_FLOAT_EQ(band_gain_db(-30.0f, 1.0f, 1.0f), 0.0f);
}

TEST(Squash, LiftsAQuietBandAndCutsALoudOne) {
  // A steady level stays in the low band, whose detector then reads it
  // exactly.
  const struct {
    float level;
    double gain_db;
  } cases[] = {{0.001f, 18.0}, {std::pow(10.0f, -6.0f / 20.0f), -16.2}};
  for (const auto& c : cases) {
    Squash fx(48000.0f);
    fxtest::Audio a = fxtest::constant(96000, c.level);
    const fxtest::Audio in = a;
    std::vector<float> meters;
    fxtest::run(fx, a, {}, nullptr, &meters);
    EXPECT_NEAR(fxtest::db(fxtest::rms(a.l, 48000) / fxtest::rms(in.l, 48000)), c.gain_db, 0.01) << c.level;
    EXPECT_GE(*std::min_element(meters.begin(), meters.end()), 0.0f);
    EXPECT_LE(*std::max_element(meters.begin(), meters.end()), 60.0f);
  }
}

// Upward, Downward and the split frequencies glide, as the gains and the
// depth do: a step of any of them while a mix plays moves the sound without
// a click.
TEST(Squash, AmountsAndSplitsGlideWhenStepped) {
  enum P { kUpward = 2, kDownward = 3, kLowFreq = 9, kHighFreq = 10 };
  // Each step is taken near a crest of a tone in the band it moves.
  const struct {
    P param;
    float from, to;
    float hz, level;
  } cases[] = {
      {kDownward, 0.1f, 0.9f, 100.0f, 0.25f},   {kDownward, 0.9f, 0.1f, 100.0f, 0.25f},
      {kUpward, 0.1f, 0.9f, 100.0f, 0.005f},    {kUpward, 0.9f, 0.1f, 100.0f, 0.005f},
      {kLowFreq, 50.0f, 400.0f, 150.0f, 0.25f}, {kLowFreq, 400.0f, 50.0f, 150.0f, 0.25f},
      {kHighFreq, 1500.0f, 8000.0f, 3100.0f, 0.25f}, {kHighFreq, 8000.0f, 1500.0f, 3100.0f, 0.25f},
  };
  const std::size_t rate = 48000, change = rate / 2 + 4 * devdrive::kSubBlock;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "param " << c.param << " " << c.from << " -> " << c.to);
    Squash fx(48000.0f);
    fx.set_param(c.param, c.from);
    fxtest::Audio a{std::vector<float>(rate), std::vector<float>(rate)};
    for (std::size_t i = 0; i < rate; ++i)
      a.l[i] = a.r[i] = c.level * std::sin(6.2831853f * c.hz * static_cast<float>(i) / static_cast<float>(rate));
    fxtest::run_moving(fx, a, [&](std::size_t first) {
      if (first == change) fx.set_param(c.param, c.to);
    });
    auto largest_step = [&](std::size_t from, std::size_t to) { return fxtest::largest_step(a.l, from, to); };
    const float own = std::max(largest_step(change - rate / 5, change), largest_step(rate - rate / 5, rate));
    // A tone crossing a split moves between two bands' detectors: a short swell, no click.
    EXPECT_LT(largest_step(change, change + rate / 10) / own, 3.0f);
  }
}

TEST(Squash, SilenceStaysSilent) {
  Squash fx(48000.0f);
  fxtest::Audio a = fxtest::constant(9600, 0.0f);
  fxtest::run(fx, a);
  EXPECT_EQ(fxtest::peak(a.l), 0.0f);
  EXPECT_EQ(*fx.meter(), 0.0f);
}

}  // namespace squash_test
