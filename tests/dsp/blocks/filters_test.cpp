/*
 * Checks filters, crossovers and delay lines against values worked out separately. For frequency
 * responses, measured_gain feeds one impulse through a step function and reduces the output to a
 * single magnitude, which is compared with closed_form or a known landmark. The crossover tests
 * also compare samples one by one with an allpass, which covers phase as well. The objects carry
 * state from call to call, so a measurement must start from a new design, an unused copy or a
 * reset.
 */
#include "dsp/blocks/filters.h"

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "dsp/blocks/crossover.h"
#include "dsp/blocks/delay.h"

namespace filters_test {

using dsp::blocks::filters::Svf;
using dsp::blocks::filters::SvfMode;
using cd = std::complex<double>;
constexpr double kPi = std::numbers::pi;

// Magnitude of a system's response at f, from its impulse response.
template <class Step>
double measured_gain(Step step, double f, double sr, int n = 1 << 15) {
  // Sums one bin of the Fourier transform of the impulse response. Only n samples enter, 32768 by
  // default, so the response must have died away by then, and step must start with cleared state
  // or an older tail is added in.
  cd acc = 0;
  for (int i = 0; i < n; ++i) {
    const double y = step(i == 0 ? 1.0 : 0.0);
    acc += y * std::polar(1.0, -2.0 * kPi * f / sr * i);
  }
  return std::abs(acc);
}

// The analog prototype m0 + (m1 s + m2) / (s^2 + k s + 1) under the bilinear
// transform, with the analog cut-off prewarped to g = tan(pi fc / sr) and
// the shelves' g scaled by 1/sqrt(A) (low) or sqrt(A) (high).
double closed_form(SvfMode mode, double fc, double q, double gain_db, double f, double sr) {
  // The divisor 40 makes A the square root of the linear gain: 6 dB gives A = 1.413 and A * A =
  // 1.995.
  const double A = std::pow(10.0, gain_db / 40.0);
  double g = std::tan(kPi * fc / sr);
  double k = 1.0 / q;
  double m0, m1, m2;
  switch (mode) {
    case SvfMode::LowPass: m0 = 0, m1 = 0, m2 = 1; break;
    case SvfMode::HighPass: m0 = 1, m1 = -k, m2 = -1; break;
    case SvfMode::BandPass: m0 = 0, m1 = k, m2 = 0; break;
    case SvfMode::Notch: m0 = 1, m1 = -k, m2 = 0; break;
    // At the centre s = j, so s * s + 1 cancels and the gain is 1 + m1 / k = A * A.
    case SvfMode::Peak: k = 1.0 / (q * A), m0 = 1, m1 = k * (A * A - 1), m2 = 0; break;
    // At s = 0 the gain is m0 + m2 = A * A, and far above the cut-off it tends to m0 = 1; the high
    // shelf below swaps the two ends.
    case SvfMode::LowShelf: g /= std::sqrt(A), m0 = 1, m1 = k * (A - 1), m2 = A * A - 1; break;
    default: g *= std::sqrt(A), m0 = A * A, m1 = k * (1 - A) * A, m2 = 1 - A * A; break;
  }
  const cd s = cd(0, std::tan(kPi * f / sr) / g);
  return std::abs(m0 + (m1 * s + m2) / (s * s + k * s + 1.0));
}

TEST(Svf, MagnitudeMatchesTheClosedForm) {
  const double sr = 48000;
  struct Case {
    SvfMode mode;
    double fc, q, gain;
  } cases[] = {
      {SvfMode::LowPass, 1000, 0.7071, 0},  {SvfMode::HighPass, 200, 2.0, 0},  {SvfMode::BandPass, 3000, 4.0, 0},
      {SvfMode::Notch, 5000, 1.0, 0},       {SvfMode::Peak, 800, 1.5, 9},      {SvfMode::Peak, 800, 1.5, -12},
      {SvfMode::LowShelf, 150, 0.7, 6},     {SvfMode::HighShelf, 8000, 0.7, -6}, {SvfMode::LowPass, 30, 0.7071, 0},
  };
  for (const auto& c : cases) {
    Svf s = Svf::design(c.mode, c.fc, c.q, c.gain, sr);
    for (double f : {20.0, 100.0, 1000.0, c.fc, 6000.0, 15000.0}) {
      // A fresh copy for each frequency, because the previous impulse leaves its tail in the
      // state. The tolerance is 1e-3 absolute up to a gain of 1 and relative above it.
      Svf run = s;
      const double got = measured_gain([&](double x) { return run.step(x); }, f, sr);
      EXPECT_NEAR(got, closed_form(c.mode, c.fc, c.q, c.gain, f, sr), 1e-3 * std::max(1.0, got))
          << "mode " << int(c.mode) << " fc " << c.fc << " at " << f << " Hz";
    }
  }
  // Landmarks: low-pass at its cut-off gives Q, band-pass 1, peak A^2, notch 0.
  auto at_fc = [&](SvfMode m, double q, double gain) {
    Svf run = Svf::design(m, 1000, q, gain, sr);
    return measured_gain([&](double x) { return run.step(x); }, 1000, sr);
  };
  EXPECT_NEAR(at_fc(SvfMode::LowPass, 0.7071, 0), 0.7071, 1e-3);
  EXPECT_NEAR(at_fc(SvfMode::BandPass, 5, 0), 1.0, 1e-3);
  EXPECT_NEAR(at_fc(SvfMode::Peak, 1, 6), std::pow(10.0, 6 / 20.0), 1e-3);
  EXPECT_NEAR(at_fc(SvfMode::Notch, 1, 0), 0.0, 1e-3);
}

TEST(Svf, DesignLimits) {
  auto same = [](const Svf& a, const Svf& b) {
    return a.a1 == b.a1 && a.a2 == b.a2 && a.a3 == b.a3 && a.k == b.k && a.m0 == b.m0 && a.m1 == b.m1 &&
           a.m2 == b.m2;
  };
  // 30000 Hz is above the limit of 0.499 of the rate, 23952 Hz; below, a cut-off of 0 is raised to
  // 0.048 Hz.
  EXPECT_TRUE(same(Svf::design(SvfMode::LowPass, 30000, 1, 0, 48000),
                   Svf::design(SvfMode::LowPass, 0.499 * 48000, 1, 0, 48000)));
  EXPECT_TRUE(same(Svf::design(SvfMode::LowPass, 0, 1, 0, 48000),
                   Svf::design(SvfMode::LowPass, 1e-6 * 48000, 1, 0, 48000)));
  // k is 1 / q here, so 0.01 would give 100; the result 40 means q is held at 0.025 or more, and
  // NaN lands on the same limit.
  EXPECT_EQ(Svf::design(SvfMode::LowPass, 1000, 0.01, 0, 48000).k, 40.0);
  EXPECT_EQ(Svf::design(SvfMode::LowPass, 1000, std::nan(""), 0, 48000).k, 40.0);
  EXPECT_TRUE(same(Svf::design(std::uint8_t(9), 1000, 1, 3, 48000), Svf::design(SvfMode::HighShelf, 1000, 1, 3, 48000)));
  // With gain 0 the gain modes pass their input unchanged.
  for (SvfMode m : {SvfMode::Peak, SvfMode::LowShelf, SvfMode::HighShelf}) {
    // Gain 0 makes A exactly 1, so the terms in A - 1 and A * A - 1 vanish without rounding and
    // exact comparison works.
    Svf s = Svf::design(m, 1000, 1, 0, 48000);
    EXPECT_EQ(s.m0, 1.0);
    EXPECT_EQ(s.m1, 0.0);
    EXPECT_EQ(s.m2, 0.0);
  }
  // The default section passes its input through.
  Svf d;
  EXPECT_EQ(d.step(0.25), 0.25);
  EXPECT_EQ(d.step(-1.0), -1.0);
}

TEST(Svf, TinyStatesFlushToZero) {
  Svf s = Svf::design(SvfMode::LowPass, 1000, 0.7, 0, 48000);
  s.step(1e-31);
  EXPECT_EQ(s.ic1, 0.0);
  EXPECT_EQ(s.ic2, 0.0);
}

TEST(Crossover, Lr4BandsSumToTheAllpass) {
  const double sr = 48000;
  dsp::blocks::crossover::Lr4 x;
  dsp::blocks::crossover::AllpassSection ap;
  x.set(1200, sr);
  ap.set(1200, sr);
  double low_at_fc = 0, high_at_fc = 0;
  for (int i = 0; i < 4096; ++i) {
    const double in = std::sin(0.01 * i) + 0.3 * std::sin(0.7 * i) + (i == 5 ? 1.0 : 0.0);
    auto [lo, hi] = x.split(in);
    ASSERT_NEAR(lo + hi, ap.process(in), 1e-12) << i;
  }
  // Each band is 6 dB down at the crossover, and the sum is flat in magnitude.
  for (double f : {50.0, 1200.0, 9000.0}) {
    // x has already run, so its copies hold old state; reset must clear that and keep the
    // coefficients.
    dsp::blocks::crossover::Lr4 a = x, b = x;
    a.reset();
    b.reset();
    const double sum = measured_gain([&](double v) { auto [l, h] = a.split(v); return l + h; }, f, sr);
    EXPECT_NEAR(sum, 1.0, 1e-3) << f;
    if (f == 1200.0) {
      low_at_fc = measured_gain([&](double v) { return b.split(v).first; }, f, sr);
      b.reset();
      high_at_fc = measured_gain([&](double v) { return b.split(v).second; }, f, sr);
    }
  }
  // Half the amplitude is -6.02 dB. The halves add up to 1 only because both bands are in phase at
  // the crossover.
  EXPECT_NEAR(low_at_fc, 0.5, 1e-3);
  EXPECT_NEAR(high_at_fc, 0.5, 1e-3);
}

TEST(Crossover, Split3SumsToItsAllpassTwin) {
  const double sr = 44100;
  dsp::blocks::crossover::Split3 s, swapped;
  dsp::blocks::crossover::Split3Allpass ap;
  s.set(200, 5000, sr);
  swapped.set(5000, 200, sr);
  ap.set(5000, 200, sr);
  for (int i = 0; i < 4096; ++i) {
    const double in = std::sin(0.013 * i) + 0.5 * std::sin(1.9 * i) + (i == 3 ? 1.0 : 0.0);
    auto [l, m, h] = s.split(in);
    auto [l2, m2, h2] = swapped.split(in);
    // Exact equality, because the order in which the two frequencies are given must not matter to
    // any band.
    ASSERT_EQ(l, l2);
    ASSERT_EQ(m, m2);
    ASSERT_EQ(h, h2);
    ASSERT_NEAR(l + m + h, ap.process(in), 1e-12) << i;
  }
  dsp::blocks::crossover::Split3 t = s;
  t.reset();
  for (double f : {30.0, 1000.0, 12000.0}) {
    t.reset();
    EXPECT_NEAR(measured_gain([&](double v) { auto [l, m, h] = t.split(v); return l + m + h; }, f, sr), 1.0, 1e-3);
  }
}

TEST(Crossover, FrequenciesAreLimited) {
  auto coefs = [](double f, double sr) {
    dsp::blocks::crossover::Lr4 x;
    x.set(f, sr);
    return x.a.a1;
  };
  EXPECT_EQ(coefs(5, 48000), coefs(10, 48000));
  // The upper limit is 0.45 of the rate: 21600 Hz at 48000, but 9 Hz at a rate of 20, which is
  // under the lower limit of 10.
  EXPECT_EQ(coefs(30000, 48000), coefs(21600, 48000));
  EXPECT_EQ(coefs(10, 48000), dsp::blocks::filters::Svf::design(SvfMode::LowPass, 10, 1 / std::sqrt(2.0), 0, 48000).a1);
  // An empty range (a rate below 22.2 Hz) is no undefined behaviour: the upper limit wins.
  EXPECT_EQ(coefs(100, 20), coefs(9, 20));
  EXPECT_EQ(dsp::blocks::crossover::Lr4().b.k, 1.4);  // untouched default
}

TEST(DelayLine, TapsAndFractionalReads) {
  using dsp::blocks::delay::DelayLine;
  // Lengths are rounded up to a power of two, with 1 as the smallest, so 5 becomes 8 and 1025
  // becomes 2048.
  EXPECT_EQ(DelayLine(0).size(), 1u);
  EXPECT_EQ(DelayLine(1).size(), 1u);
  EXPECT_EQ(DelayLine(5).size(), 8u);
  EXPECT_EQ(DelayLine(1024).size(), 1024u);
  EXPECT_EQ(DelayLine(1025).size(), 2048u);

  DelayLine d(64);
  // Taps 64 to 69 lie beyond the line's length and must still be readable, giving 0 while nothing
  // has been pushed.
  for (std::size_t i = 0; i < 70; ++i) EXPECT_EQ(d.tap(i), 0.0f);
  d.push(0.0f);
  d.push(1.0f);
  EXPECT_EQ(d.tap(0), 1.0f);
  EXPECT_EQ(d.tap(1), 0.0f);
  EXPECT_EQ(d.read_f64(0.5), 0.5f);
  // A negative or NaN delay reads the newest sample in read_f64, while read_frac raises both 0.2
  // and NaN to a delay of 1.
  EXPECT_EQ(d.read_f64(-3.0), 1.0f);
  EXPECT_EQ(d.read_f64(std::nan("")), 1.0f);
  EXPECT_EQ(d.read_frac(0.2f), d.read_frac(1.0f));
  EXPECT_EQ(d.read_frac(std::numeric_limits<float>::quiet_NaN()), d.read_frac(1.0f));
  d.push(1e-21f);
  EXPECT_EQ(d.tap(0), 0.0f);

  // A ramp: integer delays read exact taps, the cubic reproduces a straight line.
  DelayLine r(64);
  // The newest sample is 63, so a delay of d reads 63 - d: 5.25 gives 57.75 and 10.5 gives 52.5.
  for (int i = 0; i < 64; ++i) r.push(float(i));
  EXPECT_EQ(r.read_frac(5.0f), 58.0f);
  EXPECT_FLOAT_EQ(r.read_frac(5.25f), 57.75f);
  EXPECT_FLOAT_EQ(r.read_f64(10.5), 52.5f);
  EXPECT_EQ(r.read_f64(1000.0), r.read_f64(53.0));  // limited to size - 11
  EXPECT_EQ(r.read_frac(1000.0f), r.read_frac(56.0f));  // limited to size - 8
  r.clear();
  EXPECT_EQ(r.tap(0), 0.0f);
}

TEST(Allpass, FirstEchoArrivesAfterTheDelay) {
  const float g = 0.6f;
  dsp::blocks::delay::Allpass ap(64, g);
  std::vector<float> out;
  for (int i = 0; i < 30; ++i) out.push_back(ap.tick_mod(i == 0 ? 1.0f : 0.0f, 10.0f));
  // The impulse passes at once scaled by -g, then echoes every 10 samples: 1 - 0.36 = 0.64 first,
  // and g times that, 0.384, at sample 20.
  EXPECT_FLOAT_EQ(out[0], -g);
  for (int i = 1; i < 10; ++i) EXPECT_EQ(out[i], 0.0f) << i;
  EXPECT_FLOAT_EQ(out[10], 1.0f - g * g);
  EXPECT_FLOAT_EQ(out[20], g * (1.0f - g * g));

  // A delay of 0.5 is raised to read tap 0: the previous input's echo at once.
  dsp::blocks::delay::Allpass b(64, g);
  b.tick_mod(1.0f, 0.5f);
  EXPECT_FLOAT_EQ(b.tick_mod(0.0f, 0.5f), 1.0f - g * g);
}

}  // namespace filters_test
