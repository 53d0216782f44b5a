/*
 * Computes the interpolation tables, one band per semitone, and maps a read ratio to its band.
 * Callers reach the tables through bank(), whose static is built on first use.
 */
#include "dsp/instruments/multisampler/kernel.h"

#include <algorithm>
#include <cmath>

#include "dsp/blocks/kaiser.h"

namespace dsp::instruments::multisampler::kernel {
namespace {

Band make_band(std::size_t a) {
  // The cutoff and length in single precision: in double, 12 / 0.48f would
  // round up to one more tap pair.
  const float r = std::exp2(static_cast<float>(a) / 12.0f);
  const float c = 0.96f * std::min(std::max(1.0f / r, 0.25f), 1.0f);
  Band b;
  // Lower cutoffs need longer kernels: a = 12 gives c = 0.48, half = 25 and 50 taps.
  b.half = std::min<std::size_t>(static_cast<std::size_t>(std::ceil(12.0f / c)), 52);
  b.taps = 2 * b.half;
  b.table.resize((kPhases + 1) * b.taps);
  std::vector<double> row(b.taps);
  const double cd = c;
  for (std::size_t i = 0; i <= kPhases; ++i) {
    double sum = 0.0;
    for (std::size_t j = 0; j < b.taps; ++j) {
      const double x = (static_cast<double>(j) - static_cast<double>(b.half) + 1.0 - static_cast<double>(i) / 512.0) * cd;
      row[j] = std::fabs(x) >= 12.0 ? 0.0 : blocks::kaiser::sinc(x) * blocks::kaiser::window(x / 12.0, 8.0);
      sum += row[j];
    }
    // Dividing by the sum makes each row add up to one, so the level stays the same at every
    // phase.
    for (std::size_t j = 0; j < b.taps; ++j) b.table[i * b.taps + j] = static_cast<float>(row[j] / sum);
  }
  return b;
}

}  // namespace

std::int64_t Band::weights(double x, float* out) const {
  const float* a = nullptr;
  const float* b = nullptr;
  float t = 0.0f;
  const std::int64_t first = rows(x, a, b, t);
  for (std::size_t j = 0; j < taps; ++j) out[j] = a[j] + (b[j] - a[j]) * t;
  return first;
}

KernelBank::KernelBank() {
  for (std::size_t a = 1; a <= kBands; ++a) bands[a - 1] = make_band(a);
}

std::size_t band_for(double ratio) {
  const double s = 12.0 * std::log2(ratio);
  // The small tolerance keeps rounding in log2 from pushing an exact semitone into the next band.
  const double k = std::ceil(s - 1e-9);
  // Written as a negation so that NaN also ends in band 1.
  if (!(k >= 1.0)) return 1;
  return k >= static_cast<double>(kBands) ? kBands : static_cast<std::size_t>(k);
}

const KernelBank& bank() {
  static const KernelBank shared;
  return shared;
}

}  // namespace dsp::instruments::multisampler::kernel
