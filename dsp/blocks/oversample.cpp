#include "dsp/blocks/oversample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>

#include "dsp/blocks/kaiser.h"

namespace dsp::blocks::oversample {

Stage::Stage(std::size_t len, double beta) {
  if (len < 3 || (len - 3) % 4 != 0) throw std::invalid_argument("halfband length must be 4m+3");
  m_ = (len - 3) / 4;
  const std::size_t c = (len - 1) / 2;
  std::vector<double> h(len, 0.0);
  h[c] = 0.5;
  for (std::size_t i = 0; i < len; ++i) {
    if (i == c) continue;
    const double d = static_cast<double>(i) - static_cast<double>(c);
    const double t = 2.0 * static_cast<double>(i) / static_cast<double>(len - 1) - 1.0;
    const auto odd = (static_cast<long long>(d) % 2) != 0;
    if (odd) h[i] = std::sin(std::numbers::pi * d / 2.0) / (std::numbers::pi * d) * kaiser::window(t, beta);
  }
  for (std::size_t i = 0; i < len; i += 2) taps_.push_back(static_cast<float>(h[i]));
  const std::size_t w = taps_.size();
  up_.assign(2 * w, 0.0f);
  down_.assign(2 * w, 0.0f);
  centre_.assign(2 * (m_ + 2), 0.0f);
  hist_.assign(w + kBlock + 3, 0.0f);
  chist_.assign(m_ + 1 + kBlock, 0.0f);
}

void Stage::down_block(const float* a, const float* b, float* out, std::size_t n) {
  // Lane j of a vector is output j: each lane adds its products in tap
  // order, as down() does, so the results are the same bits.
  using V4 = float __attribute__((vector_size(16)));
  const std::size_t w = taps_.size();
  const std::size_t d = m_ + 1;  // the centre's delay
  float* hist = hist_.data();
  float* chist = chist_.data();
  while (n > 0) {
    const std::size_t len = n < kBlock ? n : kBlock;
    // Oldest first: the ring's k-th newest sample sits at pos + k.
    for (std::size_t k = 0; k < w; ++k) hist[k] = down_[down_pos_ + (w - 1 - k)];
    for (std::size_t k = 0; k < d; ++k) chist[k] = centre_[centre_pos_ + (d - 1 - k)];
    std::copy(a, a + len, hist + w);
    std::copy(b, b + len, chist + d);
    for (std::size_t i = 0; i < len; ++i) {
      down_pos_ = down_pos_ == 0 ? w - 1 : down_pos_ - 1;
      down_[down_pos_] = a[i];
      down_[down_pos_ + w] = a[i];
      centre_pos_ = centre_pos_ == 0 ? m_ + 1 : centre_pos_ - 1;
      centre_[centre_pos_] = b[i];
      centre_[centre_pos_ + m_ + 2] = b[i];
    }
    for (std::size_t j = 0; j < len; j += 4) {
      V4 acc = {0.0f, 0.0f, 0.0f, 0.0f};
      const float* h = hist + w + j;
      for (std::size_t k = 0; k < w; ++k) {
        V4 x;
        std::memcpy(&x, h - k, sizeof x);
        acc += taps_[k] * x;
      }
      float r[4];
      std::memcpy(r, &acc, sizeof r);
      const std::size_t m = len - j < 4 ? len - j : 4;
      for (std::size_t i = 0; i < m; ++i) out[j + i] = r[i] + 0.5f * chist[j + i];
    }
    a += len;
    b += len;
    out += len;
    n -= len;
  }
}

void Stage::clear() {
  std::fill(up_.begin(), up_.end(), 0.0f);
  std::fill(down_.begin(), down_.end(), 0.0f);
  std::fill(centre_.begin(), centre_.end(), 0.0f);
  up_pos_ = down_pos_ = centre_pos_ = 0;
}

}  // namespace dsp::blocks::oversample
