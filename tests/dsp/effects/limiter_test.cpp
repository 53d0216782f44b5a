/*
 * Tests a look-ahead limiter: its delay at several rates, exact pass-through of quiet sound, and a
 * ceiling that holds both at the samples and between them. Peaks between samples are measured by
 * libebur128, independently of the device. That library works on linear amplitudes, so its results
 * go through db() before they are compared.
 */
#include "dsp/effects/limiter.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <functional>

#include "dsp/effects/fx_support.h"

namespace limiter_test {

using dsp::effects::limiter::Limiter;

enum P { kGain, kCeiling, kRelease, kTruePeak };

TEST(Limiter, LatencyByRate) {
  // The figures fit 24 frames plus 2 ms: 24 + 96 at 48 kHz, and 24 + 88 at 44.1 kHz, where 88.2 is
  // cut to 88.
  const struct {
    float rate;
    std::size_t latency;
  } cases[] = {{48000.0f, 120}, {44100.0f, 112}, {96000.0f, 216}, {192000.0f, 408}};
  for (const auto& c : cases) {
    EXPECT_EQ(Limiter(c.rate).latency(), c.latency);
    // Moving an existing device to a new rate must give the same delay as building it there.
    Limiter moved(48000.0f);
    moved.prepare(c.rate);
    EXPECT_EQ(moved.latency(), c.latency);
  }
}

TEST(Limiter, ImpulseComesOutAtTheMarginBelowTheCeiling) {
  Limiter fx(48000.0f);
  fx.set_param(kCeiling, 0.0f);
  fx.set_param(kTruePeak, 0.0f);
  fxtest::Audio a = fxtest::constant(2048, 0.0f);
  a.l[100] = a.r[100] = 1.0f;
  fxtest::run(fx, a);
  const std::size_t d = fx.latency();
  // 0.9965521 is 0.03 dB below full scale. The impulse at frame 100 leaves at 220, and nothing may
  // come out ahead of it.
  EXPECT_NEAR(a.l[100 + d], 0.9965521f, 1e-6f);
  EXPECT_EQ(fxtest::peak(a.l, 0, 100 + d), 0.0f);
}

TEST(Limiter, PassesQuietMaterialUnchangedAfterTheDelay) {
  Limiter fx(48000.0f);
  fxtest::Audio a = fxtest::sox("synth 0.5 sine 300 vol 0.5");
  const fxtest::Audio in = a;
  fxtest::run(fx, a);
  const std::size_t d = fx.latency();
  // The sine's period is 160 frames; 31 shares no factor with it, so the checks visit every phase.
  for (std::size_t i = d; i < a.size(); i += 31) EXPECT_EQ(a.l[i], in.l[i - d]);
  EXPECT_EQ(*fx.meter(), 0.0f);
}

TEST(Limiter, TruePeakOfTheOutputStaysAtTheCeiling) {
  Limiter fx(48000.0f);
  fx.set_param(kGain, 12.0f);
  fx.set_param(kCeiling, -1.0f);
  // 11987 Hz is just under a quarter of the rate, so the sampling points drift slowly along the
  // wave and often miss its crests.
  fxtest::Audio a = fxtest::sox("synth 3 square 3001 sine 11987 remix 1,2 1,2 gain -3");
  fxtest::run(fx, a);
  ebur128_state* st = ebur128_init(2, 48000, EBUR128_MODE_TRUE_PEAK);
  std::vector<float> inter(2 * a.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    inter[2 * i] = a.l[i];
    inter[2 * i + 1] = a.r[i];
  }
  // The library wants interleaved samples but a count of frames, hence size() and not twice that.
  ebur128_add_frames_float(st, inter.data(), a.size());
  double tp = 0.0, tp1 = 0.0;
  ebur128_true_peak(st, 0, &tp);
  ebur128_true_peak(st, 1, &tp1);
  ebur128_destroy(&st);
  EXPECT_LE(fxtest::db(std::max(tp, tp1)), -1.0 + 0.1);
  // Shows that the limiter was really working, since a quiet output would pass the ceiling check
  // too.
  EXPECT_GT(*fx.meter(), 6.0f);
}

// True peak on, ceiling -0.3 dB, input +12 and +24 dB: the output read by a
// standard 4x true-peak meter stays at the ceiling for noise band-limited to
// 16 kHz and to 20 kHz, full-band noise, noise bursts and band-limited
// pulses half a sample off the grid.
TEST(Limiter, TruePeakHoldsTheCeilingForNoiseBurstsAndPulsesOffTheGrid) {
  const auto pulses = [] {
    fxtest::Audio a = fxtest::constant(3 * 48000, 0.0f);
    // Both margins keep the 64 frames either side of a centre in range. Below, c + t with a
    // negative t wraps in unsigned arithmetic and comes back to the right index only because c is
    // larger.
    for (std::size_t c = 2000; c + 2000 < a.size(); c += 4800) {
      // A Hann-windowed sinc to 0.45 of the rate, centred half a sample late.
      std::vector<double> h;
      double top = 0.0;
      for (int t = -64; t <= 64; ++t) {
        // The half-frame offset keeps u away from 0, so sin(x) / x never divides by zero.
        const double u = t - 0.5, x = 3.14159265358979 * u * 0.9;
        h.push_back(std::sin(x) / x * 0.9 * (0.5 + 0.5 * std::cos(3.14159265358979 * u / 65.0)));
        top = std::max(top, std::fabs(h.back()));
      }
      // The largest samples become 0.5, two equal ones either side of the true crest, which is
      // near 0.72: about 3 dB that a sample-peak limiter would miss.
      for (int t = -64; t <= 64; ++t) a.l[c + t] = a.r[c + t] = static_cast<float>(0.5 * h[t + 64] / top);
    }
    return a;
  };
  const auto bursts = [] {
    fxtest::Audio a = fxtest::mono(fxtest::sox("synth 3 whitenoise vol 0.5"));
    for (std::size_t i = 0; i < a.size(); ++i)
      if (i % 14400 >= 2400) a.l[i] = a.r[i] = 0.0f;  // 50 ms in every 300
    return a;
  };
  const struct {
    const char* what;
    std::function<fxtest::Audio()> make;
  } materials[] = {
      {"noise to 16 kHz", [] { return fxtest::mono(fxtest::sox("synth 3 whitenoise vol 0.3 sinc -16000")); }},
      {"noise to 20 kHz", [] { return fxtest::mono(fxtest::sox("synth 3 whitenoise vol 0.3 sinc -20000")); }},
      {"full-band noise", [] { return fxtest::mono(fxtest::sox("synth 3 whitenoise vol 0.5")); }},
      {"noise bursts", bursts},
      {"pulses half a sample off the grid", pulses},
  };
  for (const auto& m : materials)
    for (float gain : {12.0f, 24.0f}) {
      Limiter fx(48000.0f);
      fx.set_param(kGain, gain);
      fx.set_param(kCeiling, -0.3f);
      fxtest::Audio a = m.make();
      fxtest::run(fx, a);
      // Every material has equal channels, so measuring the left one is enough.
      ebur128_state* st = ebur128_init(1, 48000, EBUR128_MODE_TRUE_PEAK);
      ebur128_add_frames_float(st, a.l.data(), a.size());
      double tp = 0.0;
      ebur128_true_peak(st, 0, &tp);
      ebur128_destroy(&st);
      EXPECT_LE(fxtest::db(tp), -0.3 + 0.05) << m.what << " at +" << gain << " dB";
    }
}

TEST(Limiter, FullScaleSineWithTwentyFourDbOfGain) {
  Limiter fx(48000.0f);
  fx.set_param(kGain, 24.0f);
  fxtest::Audio a = fxtest::sox("synth 1 sine 100");
  fxtest::run(fx, a);
  EXPECT_LE(fxtest::peak(a.l), std::pow(10.0f, -0.3f / 20.0f));
  // The sine is lifted to +24 dB and held at -0.3 dB, which takes 24.3 dB of reduction.
  EXPECT_NEAR(*fx.meter(), 24.3f, 0.3f);
}

}  // namespace limiter_test
