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

TEST(Squash, SilenceStaysSilent) {
  Squash fx(48000.0f);
  fxtest::Audio a = fxtest::constant(9600, 0.0f);
  fxtest::run(fx, a);
  EXPECT_EQ(fxtest::peak(a.l), 0.0f);
  EXPECT_EQ(*fx.meter(), 0.0f);
}

}  // namespace squash_test
