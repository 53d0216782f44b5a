/*
 * Checks that an equalizer leaves audio bit-exact at its defaults and again after a band has been
 * switched off, and that a bell reaches its set gain at its centre for narrow and wide settings.
 * Parameters are addressed by bare index.
 */
#include "dsp/effects/eq.h"

#include <gtest/gtest.h>

#include "dsp/effects/fx_support.h"

namespace eq_test {

using dsp::effects::eq::Eq;

TEST(Eq, DefaultsAreBitExact) {
  Eq fx(48000.0f);
  fxtest::Audio a = fxtest::sox("synth 1 pinknoise synth 1 sine mix 300");
  const fxtest::Audio in = a;
  fxtest::run(fx, a);
  EXPECT_EQ(a.l, in.l);
  EXPECT_EQ(a.r, in.r);
}

TEST(Eq, BellGainIsExactAtItsFrequencyWhateverTheQ) {
  for (float q : {0.3f, 1.0f, 4.0f, 18.0f}) {
    Eq fx(48000.0f);
    fx.set_param(12, 1000.0f);  // Peak 2 frequency
    fx.set_param(13, 6.0f);     // gain
    fx.set_param(14, q);
    fxtest::Audio a = fxtest::sox("synth 3 sine 1000 vol 0.25");
    const fxtest::Audio in = a;
    fxtest::run(fx, a);
    // Skips the first second, because a narrow bell takes longer to ring up to its full gain.
    const double gain = fxtest::db(fxtest::rms(a.l, 48000) / fxtest::rms(in.l, 48000));
    EXPECT_NEAR(gain, 6.0, 0.02) << "Q " << q;
  }
}

TEST(Eq, SwitchingABellOffGlidesBackToBitExact) {
  Eq fx(48000.0f);
  fx.set_param(9, -12.0f);
  fxtest::Audio a = fxtest::sox("synth 0.5 pinknoise");
  fxtest::run(fx, a);
  fx.set_param(7, 0.0f);  // Peak 1 off
  fxtest::Audio b = fxtest::sox("synth 1 pinknoise");
  const fxtest::Audio in = b;
  fxtest::run(fx, b);
  EXPECT_NE(b.l[100], in.l[100]);  // still gliding
  // Exact equality over the last 1000 samples means that the band has stopped contributing
  // altogether. A filter left running at almost no gain would still leave rounding differences.
  EXPECT_EQ(std::vector<float>(b.l.end() - 1000, b.l.end()), std::vector<float>(in.l.end() - 1000, in.l.end()));
}

}  // namespace eq_test
