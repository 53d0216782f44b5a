/*
 * Rounds the ring up to a power of two so that indices wrap with a mask, and reads it at
 * fractional delays.
 */
#include "dsp/blocks/delay.h"

namespace dsp::blocks::delay {

DelayLine::DelayLine(std::size_t capacity) {
  std::size_t len = 1;
  while (len < capacity) len <<= 1;
  buf_.assign(len, 0.0f);
  mask_ = len - 1;
}

float DelayLine::read_f64(double delay) const {
  if (!std::isfinite(delay)) delay = 0.0;
  // A capacity of 1000 gives 1024 samples, so delays stop at 1013.
  const double top = buf_.size() > 11 ? static_cast<double>(buf_.size() - 11) : 0.0;
  if (delay < 0.0) delay = 0.0;
  if (delay > top) delay = top;
  const double fi = std::floor(delay);
  const auto i = static_cast<std::ptrdiff_t>(fi);
  const auto t = static_cast<float>(delay - fi);
  // The cubic needs tap i - 1, which does not exist at i = 0.
  if (i >= 1) return cubic(i, t);
  if (t == 0.0f) return tap(0);
  const float a = tap(0);
  return a + t * (tap(1) - a);
}

}  // namespace dsp::blocks::delay
