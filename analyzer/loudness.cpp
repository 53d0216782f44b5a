#include "analyzer/loudness.h"

#include <algorithm>
#include <cmath>

namespace analyzer::loudness {

namespace {

struct Biquad {
  double b0, b1, b2, a1, a2;
  double z1 = 0, z2 = 0;
  double step(double x) {
    double y = b0 * x + z1;
    z1 = b1 * x - a1 * y + z2;
    z2 = b2 * x - a2 * y;
    return y;
  }
};

Biquad shelf(double rate) {
  const double K = std::tan(5284.078578647628 / rate);
  const double Q = 0.7071752369554196, Vh = 1.5848647011308556, Vb = 1.2587209302325617;
  const double a0 = 1.0 + K / Q + K * K;
  return {(Vh + Vb * K / Q + K * K) / a0, 2.0 * (K * K - Vh) / a0, (Vh - Vb * K / Q + K * K) / a0,
          2.0 * (K * K - 1.0) / a0, (1.0 - K / Q + K * K) / a0};
}

Biquad highpass(double rate) {
  const double K = std::tan(119.8061151453059 / rate);
  const double Q = 0.5003270373238773;
  const double d = 1.0 + K / Q + K * K;
  return {1.0, -2.0, 1.0, 2.0 * (K * K - 1.0) / d, (1.0 - K / Q + K * K) / d};
}

double mean(const std::vector<double>& v, size_t lo, size_t hi) {
  double sum = 0;
  for (size_t i = lo; i < hi; ++i) sum += v[i];
  return sum / static_cast<double>(hi - lo);
}

// The block index of a time, in 32-bit float arithmetic, halves away from zero.
long block_at(float sec) { return static_cast<long>(std::round(sec / 0.1f)); }

}  // namespace

float energy_lufs(double z) {
  if (!(z > 1e-12)) return -70.0f;
  return static_cast<float>(std::max(-0.691 + 10.0 * std::log10(z), -70.0));
}

Loudness Loudness::measure(const std::vector<std::span<const float>>& channels, float sample_rate) {
  Loudness out;
  const double rate = sample_rate;
  const size_t B = static_cast<size_t>(std::max(std::round(0.1 * rate), 1.0));
  size_t len = 0;
  if (!channels.empty()) {
    len = channels[0].size();
    for (const auto& c : channels) len = std::min(len, c.size());
  }
  const size_t nblocks = (len + B - 1) / B;
  out.blocks.assign(nblocks, 0.0);
  const double weight = channels.size() == 1 ? 2.0 : 1.0;
  for (size_t ch = 0; ch < channels.size() && ch < 2; ++ch) {
    Biquad s1 = shelf(rate), s2 = highpass(rate);
    const float* x = channels[ch].data();
    for (size_t b = 0; b < nblocks; ++b) {
      size_t start = b * B, end = std::min(len, start + B);
      double sum = 0;
      for (size_t i = start; i < end; ++i) {
        double v = std::isfinite(x[i]) ? static_cast<double>(x[i]) : 0.0;
        double y = s2.step(s1.step(v));
        sum += y * y;
      }
      out.blocks[b] += weight * sum / static_cast<double>(end - start);
    }
  }
  return out;
}

float Loudness::integrated(float start_sec, float end_sec) const {
  const long n = static_cast<long>(blocks.size());
  long first = std::max(block_at(start_sec), 0L);
  long last = std::min(std::max(block_at(end_sec), 0L), n);
  if (first >= last) return -70.0f;
  const size_t f = static_cast<size_t>(first), m = static_cast<size_t>(last - first);
  if (m <= 3) return energy_lufs(mean(blocks, f, f + m));

  std::vector<double> gated;
  for (size_t k = 0; k + 3 < m; ++k) {
    double z = mean(blocks, f + k, f + k + 4);
    if (z > 1.1724653045822981e-7) gated.push_back(z);
  }
  if (gated.empty()) return -70.0f;
  const double relative = 0.1 * mean(gated, 0, gated.size());
  double sum = 0;
  size_t kept = 0;
  for (double z : gated) {
    if (z > relative) {
      sum += z;
      ++kept;
    }
  }
  if (kept == 0) return -70.0f;
  return energy_lufs(sum / static_cast<double>(kept));
}

std::vector<float> Loudness::short_term_curve(float hop_sec, float duration_sec) const {
  float q = std::ceil(duration_sec / hop_sec);
  size_t count = (std::isfinite(q) && q >= 1.0f) ? static_cast<size_t>(q) : 1;
  const long n = static_cast<long>(blocks.size());
  std::vector<float> out(count, -70.0f);
  for (size_t i = 0; i < count; ++i) {
    float c = hop_sec * static_cast<float>(i) / 0.1f;
    long lo = std::max(static_cast<long>(std::round(c - 15.0f)), 0L);
    long hi = std::min(std::max(static_cast<long>(std::round(c + 15.0f)), 0L), n);
    if (lo < hi) out[i] = energy_lufs(mean(blocks, static_cast<size_t>(lo), static_cast<size_t>(hi)));
  }
  return out;
}

}  // namespace analyzer::loudness
