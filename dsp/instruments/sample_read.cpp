#include "dsp/instruments/sample_read.h"

#include <array>

namespace dsp::instruments::sample_read {

Value sinc(const blocks::sinc::SincTable& table, const SampleData& s, double pos, double step, std::int64_t len,
           std::int64_t fold_start) {
  std::array<float, blocks::sinc::kMaxWeights> w;
  const auto [first, count] = table.weights(pos, step, w);
  const float* c0 = s.channels[0].data();
  const float* c1 = s.channels.size() >= 2 ? s.channels[1].data() : c0;
  const std::int64_t n = static_cast<std::int64_t>(count);
  Value v;
  if (first >= 0 && first + n <= len) {
    for (std::int64_t k = 0; k < n; ++k) {
      v.left += w[k] * c0[first + k];
      v.right += w[k] * c1[first + k];
    }
    return v;
  }
  const bool fold = fold_start >= 0 && len - fold_start >= 1;
  for (std::int64_t k = 0; k < n; ++k) {
    std::int64_t i = first + k;
    if (i < 0 || i >= len) {
      if (!fold) continue;
      const std::int64_t span = len - fold_start;
      std::int64_t r = (i - fold_start) % span;
      if (r < 0) r += span;
      i = fold_start + r;
    }
    v.left += w[k] * c0[i];
    v.right += w[k] * c1[i];
  }
  return v;
}

void sinc_pair(const blocks::sinc::SincTable& table, const SampleData& s, double pos0, double pos1, double step,
               std::int64_t len, std::int64_t fold_start, Value& v0, Value& v1) {
  std::array<float, blocks::sinc::kMaxWeights> w0, w1;
  const auto [first0, count0] = table.weights(pos0, step, w0);
  const auto [first1, count1] = table.weights(pos1, step, w1);
  const std::int64_t n = static_cast<std::int64_t>(count0);
  if (count0 != count1 || first0 < 0 || first0 + n > len || first1 < 0 || first1 + n > len) {
    v0 = sinc(table, s, pos0, step, len, fold_start);
    v1 = sinc(table, s, pos1, step, len, fold_start);
    return;
  }
  const float* c0 = s.channels[0].data();
  const float* c1 = s.channels.size() >= 2 ? s.channels[1].data() : c0;
  float l0 = 0.0f, r0 = 0.0f, l1 = 0.0f, r1 = 0.0f;
  for (std::int64_t k = 0; k < n; ++k) {
    l0 += w0[k] * c0[first0 + k];
    r0 += w0[k] * c1[first0 + k];
    l1 += w1[k] * c0[first1 + k];
    r1 += w1[k] * c1[first1 + k];
  }
  v0 = {l0, r0};
  v1 = {l1, r1};
}

}  // namespace dsp::instruments::sample_read
