/*
 * Blends overlapping segments into one continuous signal per channel. add() sums weighted samples
 * and their weights from the accumulator's start; take() divides the two, hands out the front and
 * shifts the rest, so each add() should be followed by one take().
 */
#include "analyzer/separate/chunks.h"

#include <algorithm>
#include <cassert>

#include "analyzer/separate/spec.h"

namespace analyzer::separate::chunks {

std::vector<float> transition_weight() {
  // With a SEGMENT of 8 this gives 0.25, 0.5, 0.75, 1, 1, 0.75, 0.5, 0.25. An odd SEGMENT would
  // leave the middle at zero.
  constexpr std::size_t half = SEGMENT / 2;
  std::vector<float> w(SEGMENT);
  const float top = static_cast<float>(half);
  for (std::size_t i = 0; i < half; ++i) {
    w[i] = static_cast<float>(i + 1) / top;
    w[SEGMENT - 1 - i] = w[i];
  }
  return w;
}

OverlapAdd::OverlapAdd(std::size_t size, std::size_t advance) : size_(size), advance_(advance), wsum_(size, 0.0f) {
  assert(advance <= size);
  for (auto& c : acc_) c.assign(size, 0.0f);
}

void OverlapAdd::add(std::span<const float> weights, std::span<const std::span<const float>> chunks) {
  if (chunks.empty()) return;
  const std::size_t m = std::min(chunks[0].size(), size_);
  const std::size_t used = std::min(chunks.size(), kChannels);
  for (std::size_t c = 0; c < used; ++c) {
    const std::size_t n = std::min({weights.size(), chunks[c].size(), m});
    float* acc = acc_[c].data();
    const float* x = chunks[c].data();
    for (std::size_t k = 0; k < n; ++k) acc[k] += weights[k] * x[k];
  }
  // One weight sum serves all channels, so a shorter later chunk would be divided by weights it
  // never received.
  const std::size_t n = std::min(weights.size(), m);
  for (std::size_t k = 0; k < n; ++k) wsum_[k] += weights[k];
}

void OverlapAdd::take(std::size_t count, std::span<std::vector<float>> outputs) {
  count = std::min(count, size_);
  const std::size_t used = std::min(outputs.size(), kChannels);
  for (std::size_t c = 0; c < used; ++c) {
    std::vector<float>& out = outputs[c];
    out.clear();
    out.resize(count);
    // Values 4 and 8 weighted 0.25 and 0.75 give 7 / 1.
    for (std::size_t k = 0; k < count; ++k) out[k] = wsum_[k] > 0.0f ? acc_[c][k] / wsum_[k] : 0.0f;
  }
  // Shifts by the full advance whatever `count` was; the zeroed tail receives the next segment.
  auto shift = [this](std::vector<float>& v) {
    std::copy(v.begin() + static_cast<long>(advance_), v.end(), v.begin());
    std::fill(v.end() - static_cast<long>(advance_), v.end(), 0.0f);
  };
  for (auto& c : acc_) shift(c);
  shift(wsum_);
}

}  // namespace analyzer::separate::chunks
