/*
 * Checks the shared building blocks of the factory sounds: the plucked string, the formant voice,
 * the reversed swell and the stereo helper. The tests compare whole buffers for exact equality
 * where a seed must give repeatable audio, and single samples or envelope values where a shape
 * matters. The swell test swaps in stub devices, so that its result depends on the ramp and not on
 * a real reverb.
 */
#include "dsp/factory/kit.h"

#include <cmath>

#include <gtest/gtest.h>

#include "tests/dsp/factory/stubs.h"

namespace kit_test {

using dsp::factory::Channels;
namespace kit = dsp::factory::kit;

kit::Formants vowel_a() { return {{800.0f, 1150.0f, 2900.0f, 3900.0f, 4950.0f}, {80.0f, 90.0f, 120.0f, 130.0f, 140.0f}}; }

// The third argument is a length in seconds: 0.1 s at 48 kHz is 4800 samples. The same seed must
// give identical samples, and another seed must not.
TEST(FactoryKit, PluckIsRepeatableAndStartsSilent) {
  const auto a = kit::pluck(5, 60.5f, 0.1f, 0.3f, 1.0f);
  ASSERT_EQ(a.size(), 4800u);
  EXPECT_EQ(a[0], 0.0f);
  EXPECT_EQ(kit::pluck(5, 60.5f, 0.1f, 0.3f, 1.0f), a);
  EXPECT_NE(kit::pluck(6, 60.5f, 0.1f, 0.3f, 1.0f), a);
  float peak = 0.0f;
  for (float x : a) peak = std::max(peak, std::fabs(x));
  EXPECT_GT(peak, 0.1f);
}

// With amp and breath both 0 the voice must be exactly silent, so neither source may leak past its
// own control. Turning up one at a time then shows that each sounds alone.
TEST(FactoryKit, VoiceSourcesAreSeparate) {
  auto params = [](float amp, float breath) {
    kit::VoiceParams v;
    v.pitch = [](float) { return 220.0f; };
    v.formants = [](float) { return vowel_a(); };
    v.amp = [amp](float) { return amp; };
    v.breath = [breath](float) { return breath; };
    v.seed = 9;
    return v;
  };
  EXPECT_EQ(kit::voice(params(0.0f, 0.0f), 2000), std::vector<float>(2000, 0.0f));
  const auto breath_only = kit::voice(params(0.0f, 1.0f), 2000);
  EXPECT_NE(breath_only, std::vector<float>(2000, 0.0f));
  const auto sung = kit::voice(params(1.0f, 0.0f), 2000);
  EXPECT_NE(sung, std::vector<float>(2000, 0.0f));
  EXPECT_EQ(kit::voice(params(1.0f, 0.0f), 2000), sung);
}

// Amp is already 0 just after 0.1 s, and breath is 0.2 times amp, so it stops with it. Pitch
// starts 1.2 percent high, at 222.64 Hz, and has settled on 220 Hz by 1 s.
TEST(FactoryKit, SungNoteIsSilentAfterItsEnd) {
  const auto v = kit::sung(220.0f, vowel_a(), 0.01f, 0.2f, 0.3f, 0.1f, 0.2f, 0.3f, 5.0f, 0.2f, 4);
  EXPECT_GT(v.amp(0.05f), 0.9f);
  EXPECT_EQ(v.amp(0.1001f), 0.0f);  // the release has not even begun
  EXPECT_EQ(v.breath(0.1001f), 0.0f);
  EXPECT_FLOAT_EQ(v.breath(0.05f), 0.2f * v.amp(0.05f));
  EXPECT_NEAR(v.pitch(0.0f), 220.0f * 1.012f, 1e-3f);
  EXPECT_NEAR(v.pitch(1.0f), 220.0f, 1e-3f);
}

TEST(FactoryKit, ReverseSwellIsExactlyNSamplesRisingFromMinus24) {
  factorytest::Stubs stubs;
  // The device functions hold a pointer to the stubs, so the stubs are declared first and outlive
  // the seam.
  dsp::factory::synth::ScopedDevices seam(stubs.devices());  // the reverb passes audio through
  const Channels out = kit::reverse_swell({std::vector<float>(1000, 1.0f)}, {}, 600, 0.0f);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].size(), 600u);
  EXPECT_EQ(out[1].size(), 600u);
  // The input is all ones, so the output is the ramp's own gain: -24 dB is about 0.063 at the
  // first sample, rising to nearly 1 at the last.
  EXPECT_FLOAT_EQ(out[0][0], std::pow(10.0f, -24.0f / 20.0f));
  EXPECT_GT(out[0][599], 0.95f);
  // An input shorter than the swell still fills the requested 600 samples.
  EXPECT_EQ(kit::reverse_swell({std::vector<float>(100, 1.0f)}, {}, 600, 0.0f)[0].size(), 600u);
}

TEST(FactoryKit, ToStereoCopiesMonoAndKeepsLargerSets) {
  EXPECT_EQ(kit::to_stereo({{1.0f, 2.0f}}), (Channels{{1.0f, 2.0f}, {1.0f, 2.0f}}));
  EXPECT_EQ(kit::to_stereo({{1.0f}, {2.0f}, {3.0f}}).size(), 3u);
}

}  // namespace kit_test
