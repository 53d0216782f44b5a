/*
 * Estimates how high a signal rises between its samples by interpolating at quarter-sample steps
 * with two filter sets, Kaiser and Hann, and taking the largest magnitude either gives. The
 * streaming push() and the whole-buffer true_peak() both hand peak_at() an accessor that counts
 * back from the newest sample, so one routine serves a ring and a flat array. push() needs the
 * taps from make(): with the zero taps of a default-constructed detector it would report the plain
 * sample peak.
 */
#include "dsp/blocks/truepeak.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "dsp/blocks/kaiser.h"

namespace dsp::blocks::truepeak {

void design_hann(HannTaps& out) {
  double proto[48];
  for (int i = 0; i < 48; ++i) {
    const double hann = (1.0 - std::cos(2.0 * std::numbers::pi * i / 48.0)) / 2.0;
    if (i == 24) {
      proto[i] = hann;
    } else {
      const double a = (i - 24) * std::numbers::pi / 4.0;
      proto[i] = std::sin(a) / a * hann;
    }
  }
  // Deals the prototype out by phase: phase 0 takes points 0, 4, 8 and so on, so the centre point
  // 24 falls on tap 6, which peak_at() reads as v(12).
  for (int p = 0; p < 4; ++p) {
    for (int k = 0; k < 12; ++k) out[p][k] = static_cast<float>(proto[4 * k + p]);
  }
}

void design_kaiser(KaiserTaps& out) {
  for (int j = 0; j < 4; ++j) {
    double v[24];
    double sum = 0.0;
    for (int k = 0; k < 24; ++k) {
      const double e = j / 4.0 + (k - 12);
      const double s = std::fabs(e) < 1e-12 ? 1.0 : kaiser::sinc(e);
      double t = e / 13.0;
      if (t < -1.0) t = -1.0;
      if (t > 1.0) t = 1.0;
      v[k] = s * kaiser::window(t, 7.5);
      sum += v[k];
    }
    for (int k = 0; k < 24; ++k) out[j][k] = static_cast<float>(v[k] / sum);
  }
}

TruePeak TruePeak::make() {
  TruePeak t;
  design_kaiser(t.kaiser);
  design_hann(t.hann);
  return t;
}

namespace {

// Larger of m and |v|; a NaN v leaves m.
inline float keep_max(float m, float v) {
  const float a = std::fabs(v);
  return a > m ? a : m;
}

// The peak around x[n] from the eight phases, x read through get(i) (zero
// outside). v(k) is the sample k positions before n + 12.
template <class V>
inline float peak_at(const KaiserTaps& kaiser, const HannTaps& hann, V v) {
  // Kaiser phase 0 has no offset from the sample, so v(12) stands in for it and the loop starts at
  // phase 1.
  float m = keep_max(0.0f, v(12));
  for (int j = 1; j < 4; ++j) {
    float acc = 0.0f;
    for (int k = 0; k < 24; ++k) acc += kaiser[j][k] * v(k);
    m = keep_max(m, acc);
  }
  for (int j = 0; j < 4; ++j) {
    float acc = 0.0f;
    for (int k = 0; k < 12; ++k) acc += hann[j][k] * v(6 + k);
    m = keep_max(m, acc);
  }
  return m;
}

}  // namespace

float TruePeak::push(float x) {
  pos = pos == 0 ? 23 : pos - 1;
  // Writing each sample twice keeps the last 24 contiguous, newest first, with no wrap: at pos 5,
  // v[0] is ring[5] and the oldest, v[23], is ring[28], the second copy of slot 4.
  ring[pos] = x;
  ring[pos + 24] = x;
  const float* v = ring.data() + pos;
  return peak_at(kaiser, hann, [v](int k) { return v[k]; });
}

float true_peak(std::span<const float> x) {
  if (x.empty()) return 0.0f;
  static const TruePeak taps = TruePeak::make();
  const auto n = static_cast<std::ptrdiff_t>(x.size());

  float gain = 1.0f;  // the most any phase can amplify a peak
  for (int j = 0; j < 4; ++j) {
    float s = 0.0f, h = 0.0f;
    for (float t : taps.kaiser[j]) s += std::fabs(t);
    for (float t : taps.hann[j]) h += std::fabs(t);
    if (s > gain) gain = s;
    if (h > gain) gain = h;
  }
  float best = 0.0f;
  for (float v : x) best = keep_max(best, v);

  constexpr std::ptrdiff_t kBlock = 64;
  for (std::ptrdiff_t b0 = 0; b0 < n; b0 += kBlock) {
    const std::ptrdiff_t b1 = std::min(b0 + kBlock, n);
    // Skip blocks whose neighbourhood cannot beat the running maximum.
    float local = 0.0f;
    for (std::ptrdiff_t i = std::max<std::ptrdiff_t>(b0 - 24, 0); i < std::min(b1 + 24, n); ++i) {
      local = keep_max(local, x[static_cast<std::size_t>(i)]);
    }
    // A phase can give at most the sum of its absolute taps times the local peak. With a gain of 2
    // and a best of 0.8, a neighbourhood peaking at 0.3 is bounded by 0.6 and skipped.
    if (!(local * gain > best)) continue;
    for (std::ptrdiff_t i = b0; i < b1; ++i) {
      float p;
      if (i >= 12 && i + 12 < n) {
        const float* base = x.data() + i + 12;
        p = peak_at(taps.kaiser, taps.hann, [base](int k) { return base[-k]; });
      } else {
        p = peak_at(taps.kaiser, taps.hann, [&](int k) {
          const std::ptrdiff_t at = i + 12 - k;
          return (at >= 0 && at < n) ? x[static_cast<std::size_t>(at)] : 0.0f;
        });
      }
      best = keep_max(best, p);
    }
  }
  return best;
}

}  // namespace dsp::blocks::truepeak
