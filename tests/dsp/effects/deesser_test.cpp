/*
 * Checks a de-esser's gain computer as a pure function, then confirms that the running effect
 * meters the same figures. A last test listens to the upper band alone to show that low
 * frequencies are kept out of it.
 */
#include "dsp/effects/deesser.h"

#include <gtest/gtest.h>

#include "dsp/effects/fx_support.h"

namespace deesser_test {

using dsp::effects::deesser::DeEsser;
using dsp::effects::deesser::reduction_db;

enum P { kFrequency, kThreshold, kRange, kListen, kMix };

TEST(DeEsser, GainComputer) {
  // Here 12 dB over the threshold asks for 10 dB of reduction. The third argument caps that, so a
  // range of 8 gives 8 and a range of 0 gives none.
  EXPECT_NEAR(reduction_db(-18.0f, -30.0f, 24.0f), 10.0f, 1e-5f);
  EXPECT_NEAR(reduction_db(-18.0f, -30.0f, 8.0f), 8.0f, 1e-5f);
  EXPECT_EQ(reduction_db(-33.5f, -30.0f, 24.0f), 0.0f);
  EXPECT_EQ(reduction_db(-18.0f, -30.0f, 0.0f), 0.0f);
}

TEST(DeEsser, TwelveDbOverTheThresholdByRange) {
  const struct {
    float range, meter;
  } cases[] = {{24.0f, 10.0f}, {8.0f, 8.0f}};
  for (const auto& c : cases) {
    // -18 dB, far above the split, sampled finely enough that the
    // detector sees the peaks.
    DeEsser fx(192000.0f);
    fx.set_param(kRange, c.range);
    fx.set_param(kFrequency, 4000.0f);
    fxtest::Audio a = fxtest::sox("synth 0.5 sine 12000 vol 0.12589", 192000);
    fxtest::run(fx, a);
    EXPECT_NEAR(*fx.meter(), c.meter, 0.3f) << c.range;
  }
}

TEST(DeEsser, ListenSolosTheUpperBand) {
  DeEsser fx(48000.0f);
  fx.set_param(kListen, 1.0f);
  fxtest::Audio a = fxtest::sox("synth 1 sine 200");
  fxtest::run(fx, a);
  EXPECT_LT(fxtest::peak(a.l, 24000), 0.001f);
}

}  // namespace deesser_test
