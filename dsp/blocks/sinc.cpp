#include "dsp/blocks/sinc.h"

#include <cmath>
#include <stdexcept>

#include "dsp/blocks/kaiser.h"

namespace dsp::blocks::sinc {

SincTable::SincTable() : proto_(kProtoLen), phase_((kPhases + 1) * kTaps) {
  for (std::size_t j = 0; j < kProtoLen; ++j) {
    const double x = static_cast<double>(j) / 512.0;
    proto_[j] = x >= 12.0 ? 0.0f : static_cast<float>(kaiser::sinc(x) * kaiser::window(x / 12.0, 8.0));
  }
  for (std::size_t r = 0; r <= kPhases; ++r) {
    float* row = phase_.data() + r * kTaps;
    const float frac = static_cast<float>(r) / 512.0f;
    float sum = 0.0f;
    for (std::size_t k = 0; k < kTaps; ++k) {
      // The factor 0.96 puts the cut-off at 0.96 of the slower rate's Nyquist.
      const float c = std::fabs((static_cast<float>(k) - 12.0f - frac) * 0.96f) * 512.0f;
      const auto i = static_cast<std::size_t>(std::floor(c));
      const float v = i <= kProtoLen - 2 ? proto_[i] + (c - static_cast<float>(i)) * (proto_[i + 1] - proto_[i]) : 0.0f;
      row[k] = v;
      sum += v;
    }
    for (std::size_t k = 0; k < kTaps; ++k) row[k] /= sum;
  }
}

std::pair<std::int64_t, std::size_t> SincTable::weights(double position, double ratio,
                                                        std::array<float, kMaxWeights>& out) const {
  const double base = std::floor(position);
  const auto first = static_cast<std::int64_t>(base);
  if (ratio <= 1.0) {
    const float f = static_cast<float>((position - base) * 512.0);
    std::size_t row = static_cast<std::size_t>(f);
    if (row > kPhases - 1) row = kPhases - 1;
    const float blend = f - static_cast<float>(row);
    const float* a = phase_.data() + row * kTaps;
    const float* b = a + kTaps;
    for (std::size_t i = 0; i < kTaps; ++i) out[i] = a[i] + blend * (b[i] - a[i]);
    return {first - 12, kTaps};
  }
  float s = static_cast<float>(1.0 / (ratio > 1e-6 ? ratio : 1e-6));
  if (s < 0.25f) s = 0.25f;
  if (s > 1.0f) s = 1.0f;
  const float F = s * 0.96f;
  std::size_t p = static_cast<std::size_t>(std::ceil(12.0f / F));
  if (p > 52) p = 52;
  const std::size_t count = 2 * p;
  const float frac = static_cast<float>(position - base);
  float sum = 0.0f;
  for (std::size_t i = 0; i < count; ++i) {
    const float J = std::fabs(F * (static_cast<float>(i) - static_cast<float>(p) + 1.0f - frac)) * 512.0f;
    const auto i0 = static_cast<std::size_t>(std::floor(J));
    const float w = i0 + 1 < kProtoLen ? proto_[i0] + (J - static_cast<float>(i0)) * (proto_[i0 + 1] - proto_[i0]) : 0.0f;
    out[i] = w;
    sum += w;
  }
  if (std::fabs(sum) > 1e-9f) {
    for (std::size_t i = 0; i < count; ++i) out[i] /= sum;
  }
  return {first - static_cast<std::int64_t>(p) + 1, count};
}

namespace {

// sum(w[i] * in[first + i]) with samples outside the input read as 0.
inline float dot(const float* w, std::size_t count, std::int64_t first, std::span<const float> in) {
  const auto n = static_cast<std::int64_t>(in.size());
  float acc = 0.0f;
  if (first >= 0 && first + static_cast<std::int64_t>(count) <= n) {
    const float* x = in.data() + first;
    for (std::size_t i = 0; i < count; ++i) acc += w[i] * x[i];
    return acc;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const std::int64_t k = first + static_cast<std::int64_t>(i);
    if (k >= 0 && k < n) acc += w[i] * in[static_cast<std::size_t>(k)];
  }
  return acc;
}

}  // namespace

std::vector<float> resample_stage(const SincTable& table, std::span<const float> input, double ratio) {
  const double n_in = static_cast<double>(input.size());
  const double want = std::round(n_in / ratio);
  const std::size_t n_out = want < 1.0 ? 1 : static_cast<std::size_t>(want);
  std::vector<float> out(n_out);

  // A ratio that repeats after P outputs reuses P weight sets.
  std::size_t period = 0;
  for (std::size_t P = 1; P <= 64; ++P) {
    const double xp = ratio * static_cast<double>(P);
    if (std::fabs(xp - std::round(xp)) < 1e-9) {
      period = P;
      break;
    }
  }

  std::array<float, kMaxWeights> w{};
  if (period == 0) {
    for (std::size_t j = 0; j < n_out; ++j) {
      auto [first, count] = table.weights(static_cast<double>(j) * ratio, ratio, w);
      if (count > kMaxWeights) throw std::logic_error("sinc kernel wider than 104 weights");
      out[j] = dot(w.data(), count, first, input);
    }
    return out;
  }

  std::vector<float> sets(period * kMaxWeights);
  std::vector<std::int64_t> firsts(period);
  std::size_t count = 0;
  for (std::size_t k = 0; k < period; ++k) {
    auto [first, c] = table.weights(static_cast<double>(k) * ratio, ratio, w);
    if (c > kMaxWeights) throw std::logic_error("sinc kernel wider than 104 weights");
    count = c;  // the same for every position at one ratio
    firsts[k] = first;
    std::copy(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(c), sets.begin() + static_cast<std::ptrdiff_t>(k * kMaxWeights));
  }
  const auto advance = static_cast<std::int64_t>(std::llround(ratio * static_cast<double>(period)));
  std::size_t k = 0;
  std::int64_t shift = 0;
  for (std::size_t j = 0; j < n_out; ++j) {
    out[j] = dot(sets.data() + k * kMaxWeights, count, firsts[k] + shift, input);
    if (++k == period) {
      k = 0;
      shift += advance;
    }
  }
  return out;
}

std::vector<float> resample(std::span<const float> input, std::uint32_t from_rate, std::uint32_t to_rate) {
  if (input.empty() || from_rate == to_rate || from_rate == 0 || to_rate == 0) {
    return {input.begin(), input.end()};
  }
  static const SincTable table;
  double src = static_cast<double>(from_rate);
  const double dst = static_cast<double>(to_rate);
  std::vector<float> work;
  bool have_work = false;
  while (src / dst > 4.0) {
    work = resample_stage(table, have_work ? std::span<const float>(work) : input, 2.0);
    have_work = true;
    src /= 2.0;
  }
  return resample_stage(table, have_work ? std::span<const float>(work) : input, src / dst);
}

}  // namespace dsp::blocks::sinc
