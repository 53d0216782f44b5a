#include "dsp/blocks/oversample.h"

#include <algorithm>
#include <cmath>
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
}

void Stage::clear() {
  std::fill(up_.begin(), up_.end(), 0.0f);
  std::fill(down_.begin(), down_.end(), 0.0f);
  std::fill(centre_.begin(), centre_.end(), 0.0f);
  up_pos_ = down_pos_ = centre_pos_ = 0;
}

}  // namespace dsp::blocks::oversample
