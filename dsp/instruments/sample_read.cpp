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

}  // namespace dsp::instruments::sample_read
