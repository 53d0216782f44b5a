/*
 * Builds the wave bank frame by frame: spectrum() writes a frame's harmonics into h, then build()
 * runs one inverse transform per band-limit level, keeping only the harmonics level_harmonics()
 * allows. The gain is measured on level 0 and reused for the frame's other levels, so a change of
 * level does not change the loudness of the harmonics they share. bank() keeps the finished result
 * for the whole process.
 */
#include "dsp/instruments/wavebank.h"

#include <algorithm>
#include <cmath>
#include <complex>

#include "dsp/fft.h"

namespace dsp::instruments::wavetable {

namespace {

using dsp::fft::Complex;

constexpr double kPi = 3.14159265358979323846;
constexpr double kPiSq = 9.869605;

// -0.5i·a: the spectrum entry of a·sin(2πkn/N).
Complex sine_term(double a) { return Complex(0.0f, static_cast<float>(-0.5 * a)); }

// Amplitude of sine harmonic k in four shapes: 0 sine, 1 triangle, 2 saw, 3 square. The triangle
// keeps odd harmonics with alternating sign, so k = 3 gives -8 / (9π²).
double morph_series(int s, std::size_t k) {
  const double kd = static_cast<double>(k);
  switch (s) {
    case 0:
      return k == 1 ? 1.0 : 0.0;
    case 1:
      if (k % 2 == 0) return 0.0;
      return (k % 4 == 1 ? 8.0 : -8.0) / (kPiSq * kd * kd);
    case 2:
      return 2.0 / (kPi * kd);
    default:
      return k % 2 == 1 ? 4.0 / (kPi * kd) : 0.0;
  }
}

// The harmonic spectrum H[1..1023] of one frame (H[0] unused).
void spectrum(std::size_t table, std::size_t frame, std::vector<Complex>& h, dsp::fft::Fft& forward) {
  std::fill(h.begin(), h.end(), Complex(0.0f, 0.0f));
  const float t = static_cast<float>(frame) / 30.0f;
  switch (table) {
    case 0: {
      // Stopping short of 3 keeps s at 2 or less, so s + 1 is still a shape. Frame 15 gives x =
      // 1.5: half triangle, half saw.
      const float x = std::min(3.0f * t, 2.999f);
      const int s = static_cast<int>(std::floor(x));
      const double u = x - static_cast<float>(s);
      for (std::size_t k = 1; k < 1024; ++k)
        h[k] = sine_term((1.0 - u) * morph_series(s, k) + u * morph_series(s + 1, k));
      break;
    }
    case 1: {
      // The pulse width runs from 0.5 at frame 0, where the even harmonics vanish, to 0.06 at
      // frame 30.
      const double d = 0.5f - 0.44f * t;
      for (std::size_t k = 1; k < 1024; ++k) {
        const double kd = static_cast<double>(k);
        const double a = 2.0 * kPi * kd * d;
        h[k] = Complex(static_cast<float>(std::sin(a) / (kPi * kd)),
                       static_cast<float>(-(1.0 - std::cos(a)) / (kPi * kd)));
      }
      break;
    }
    case 2: {
      static const float f1s[5] = {730, 530, 280, 570, 320};
      static const float f2s[5] = {1090, 1840, 2250, 840, 900};
      const float x = std::min(4.0f * t, 3.999f);
      const int s = static_cast<int>(std::floor(x));
      const float u = x - static_cast<float>(s);
      const double f1 = (1.0f - u) * f1s[s] + u * f1s[s + 1];
      const double f2 = (1.0f - u) * f2s[s] + u * f2s[s + 1];
      for (std::size_t k = 1; k < 1024; ++k) {
        // The two peaks are placed for a 110 Hz fundamental, so in a played note they move with
        // its pitch.
        const double f = 110.0 * static_cast<double>(k);
        const double q1 = (f - f1) / 90.0, q2 = (f - f2) / 130.0;
        const double a = 1.0 / (q1 * q1 + 1.0) + 0.7 / (q2 * q2 + 1.0) + 0.02;
        h[k] = sine_term(a / std::sqrt(static_cast<double>(k)));
      }
      break;
    }
    case 3: {
      const float n = 63.0f * t + 1.0f;
      for (std::size_t k = 1; k < 1024; ++k) {
        // Fades the newest harmonic in: frame 1 has n = 3.1, so harmonics 1 to 3 are full and the
        // 4th has weight 0.1.
        const float w = std::clamp(n - static_cast<float>(k) + 1.0f, 0.0f, 1.0f);
        if (w > 0.0f) h[k] = sine_term(static_cast<double>(w) / static_cast<double>(k));
      }
      break;
    }
    default: {
      // Defined in the time domain: a hard-sync ramp, crushed in the upper half.
      const float m = 7.0f * t + 1.0f;
      std::vector<Complex> v(kCycle), spec(kCycle);
      const bool crush = t > 0.5f;
      // The rounding step grows from about 1/32 just past the middle frame to 1/2 at the last.
      const float q = std::max(std::exp2(6.0f - 8.0f * (t - 0.5f)), 2.0f) * 0.5f;
      for (std::size_t i = 0; i < kCycle; ++i) {
        const float p = static_cast<float>(i) * (1.0f / 2048.0f) * m;
        float s = 1.0f - 2.0f * (p - std::floor(p));
        if (crush) s = std::round(s * q) / q;
        v[i] = Complex(s, 0.0f);
      }
      forward.transform(v, spec);
      for (std::size_t k = 1; k < 1024; ++k) h[k] = spec[k] / 2048.0f;
      break;
    }
  }
}

}  // namespace

std::size_t level_harmonics(std::size_t m) {
  const std::size_t k = std::max<std::size_t>(1, 1024u >> m);
  return std::min<std::size_t>(1023, k);
}

WaveBank WaveBank::build() {
  WaveBank b;
  b.data.assign(kTables * kFrames * kLevels * kStride, 0.0f);
  dsp::fft::Fft inverse(kCycle, true);
  dsp::fft::Fft forward(kCycle, false);
  std::vector<Complex> h(1024), x(kCycle), y(kCycle);
  for (std::size_t t = 0; t < kTables; ++t)
    for (std::size_t f = 0; f < kFrames; ++f) {
      spectrum(t, f, h, forward);
      float gain = 1.0f;
      for (std::size_t m = 0; m < kLevels; ++m) {
        const std::size_t kmax = level_harmonics(m);
        std::fill(x.begin(), x.end(), Complex(0.0f, 0.0f));
        for (std::size_t k = 1; k <= kmax; ++k) {
          x[k] = h[k];
          // The mirrored conjugate makes the output real. Bin 0 stays zero, so no wave carries a
          // constant offset.
          x[kCycle - k] = std::conj(h[k]);
        }
        inverse.transform(x, y);
        if (m == 0) {
          float peak = 0.0f;
          double sum = 0.0;
          for (const auto& c : y) {
            peak = std::max(peak, std::fabs(c.real()));
            sum += static_cast<double>(c.real()) * c.real();
          }
          const float rms = static_cast<float>(std::sqrt(sum / 2048.0));
          // The stricter of a peak limit of 1.5 and an rms limit of 0.5 wins: a sine of peak 1 has
          // rms 0.707, so its gain is 0.707. A silent frame keeps gain 1.
          gain = peak <= 1e-9f ? 1.0f : std::min(1.5f / peak, 0.5f / std::max(rms, 1e-9f));
        }
        float* out = b.data.data() + ((t * kFrames + f) * kLevels + m) * kStride;
        for (std::size_t n = 0; n < kCycle; ++n) out[n] = y[n].real() * gain;
        // Lets a reader at sample 2047 interpolate towards the next one without wrapping its
        // index.
        out[kCycle] = out[0];
      }
    }
  return b;
}

std::shared_ptr<const WaveBank> bank() {
  // Leaked on purpose: the bank outlives every instrument, whatever the
  // order of static destruction.
  static const auto* slot = new std::shared_ptr<const WaveBank>(std::make_shared<const WaveBank>(WaveBank::build()));
  return *slot;
}

}  // namespace dsp::instruments::wavetable
