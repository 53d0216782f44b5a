/*
 * Designs a Kaiser-windowed half-band low-pass and runs it in blocks for 2x up- and down-sampling.
 * Such a filter is zero at even distances from its centre, so only the side taps are multiplied
 * out and the centre tap becomes a plain delay. Each block call unrolls its rings into linear
 * scratch, filters up to 64 samples at once, then writes the inputs back to the rings one by one,
 * so block and single-sample calls can follow one another on one stream.
 */
#include "dsp/blocks/oversample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>

#include "dsp/blocks/kaiser.h"

namespace dsp::blocks::oversample {

Stage::Stage(std::size_t len, double beta) {
  // The short lengths are tested first because len is unsigned and len - 3 would wrap.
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
  // c = 2m + 1 is odd, so the even indices are the odd distances: length 23 gives m = 5, c = 11
  // and 12 side taps.
  for (std::size_t i = 0; i < len; i += 2) taps_.push_back(static_cast<float>(h[i]));
  const std::size_t w = taps_.size();
  up_.assign(2 * w, 0.0f);
  down_.assign(2 * w, 0.0f);
  centre_.assign(2 * (m_ + 2), 0.0f);
  // Three regions in a row: history plus block, the FIR sums, and down_block's centre delay plus
  // block.
  scratch_.assign((w - 1 + kMaxBlock) + kMaxBlock + (m_ + 1 + kMaxBlock), 0.0f);
}

namespace {

// acc[t] = sum over k of taps[k] * hist[last + t - k], k = 0, 1, ... in
// order, for t < n: hist holds the w - 1 samples before the block and then
// the block's own, oldest first (last = w - 1).
void fir_block(const float* __restrict taps, std::size_t w, const float* __restrict hist, float* __restrict acc,
               std::size_t n) {
  for (std::size_t t = 0; t < n; ++t) acc[t] = 0.0f;
  for (std::size_t k = 0; k < w; ++k) {
    const float c = taps[k];
    const float* __restrict h = hist + (w - 1) - k;
    for (std::size_t t = 0; t < n; ++t) acc[t] += c * h[t];
  }
}

}  // namespace

void Stage::up_block(const float* x, float* p, float* q, std::size_t n) {
  const std::size_t w = taps_.size();
  float* hist = scratch_.data();
  float* acc = hist + (w - 1 + kMaxBlock);
  for (std::size_t done = 0; done < n; done += kMaxBlock) {
    const std::size_t len = std::min(kMaxBlock, n - done);
    // The ring runs newest first from up_pos_ and hist oldest first, so the copy reverses the
    // order.
    for (std::size_t j = 0; j + 1 < w; ++j) hist[w - 2 - j] = up_[up_pos_ + j];
    for (std::size_t t = 0; t < len; ++t) hist[w - 1 + t] = x[done + t];
    fir_block(taps_.data(), w, hist, acc, len);
    for (std::size_t t = 0; t < len; ++t) {
      const float in = hist[w - 1 + t];  // from the copy, so p or q may be x
      p[done + t] = 2.0f * acc[t];
      // The centre tap 0.5 times the gain 2 is 1, so q is x delayed by m samples, like h[m_] in
      // up().
      q[done + t] = hist[w - 1 + t - m_];
      up_pos_ = up_pos_ == 0 ? w - 1 : up_pos_ - 1;
      up_[up_pos_] = in;
      up_[up_pos_ + w] = in;
    }
  }
}

void Stage::down_block(const float* a, const float* b, float* y, std::size_t n) {
  const std::size_t w = taps_.size();
  const std::size_t late = m_ + 1;  // b comes out this many calls later
  float* hist = scratch_.data();
  float* acc = hist + (w - 1 + kMaxBlock);
  float* centre = acc + kMaxBlock;
  for (std::size_t done = 0; done < n; done += kMaxBlock) {
    const std::size_t len = std::min(kMaxBlock, n - done);
    for (std::size_t j = 0; j + 1 < w; ++j) hist[w - 2 - j] = down_[down_pos_ + j];
    for (std::size_t t = 0; t < len; ++t) hist[w - 1 + t] = a[done + t];
    for (std::size_t j = 0; j < late; ++j) centre[late - 1 - j] = centre_[centre_pos_ + j];
    for (std::size_t t = 0; t < len; ++t) centre[late + t] = b[done + t];
    fir_block(taps_.data(), w, hist, acc, len);
    for (std::size_t t = 0; t < len; ++t) {
      // The rings take the inputs from the copies, so y may be a or b.
      const float in_a = hist[w - 1 + t], in_b = centre[late + t];
      // centre[t] is the b of m + 1 pairs ago, weighted by the centre tap 0.5.
      y[done + t] = acc[t] + 0.5f * centre[t];
      down_pos_ = down_pos_ == 0 ? w - 1 : down_pos_ - 1;
      down_[down_pos_] = in_a;
      down_[down_pos_ + w] = in_a;
      centre_pos_ = centre_pos_ == 0 ? m_ + 1 : centre_pos_ - 1;
      centre_[centre_pos_] = in_b;
      centre_[centre_pos_ + m_ + 2] = in_b;
    }
  }
}

void Stage::clear() {
  std::fill(up_.begin(), up_.end(), 0.0f);
  std::fill(down_.begin(), down_.end(), 0.0f);
  std::fill(centre_.begin(), centre_.end(), 0.0f);
  up_pos_ = down_pos_ = centre_pos_ = 0;
}

}  // namespace dsp::blocks::oversample
