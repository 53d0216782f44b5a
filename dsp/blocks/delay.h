#pragma once
// Ring-buffer delay line and modulated allpass diffuser. The buffer is
// allocated once, at construction; every other operation is a few float
// operations and a mask.
//
// A tap is counted back from the newest sample: tap 0 is the newest, tap i
// the one pushed i pushes earlier. Taps not yet written read 0.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace dsp::blocks::delay {

class DelayLine {
 public:
  DelayLine() : DelayLine(1) {}
  // A zeroed line of the smallest power-of-two length >= capacity (1 for 0).
  explicit DelayLine(std::size_t capacity);

  std::size_t size() const { return buf_.size(); }
  std::size_t filled() const { return filled_; }

  // Samples below 1e-20 in magnitude are stored as 0.
  void push(float x) {
    pos_ = (pos_ + 1) & mask_;
    buf_[pos_] = (x < 1e-20f && x > -1e-20f) ? 0.0f : x;
    if (filled_ < buf_.size()) ++filled_;
  }

  float tap(std::size_t i) const { return i < filled_ ? buf_[(pos_ - i) & mask_] : 0.0f; }

  // Forgets the contents: every tap reads 0 until written again.
  void clear() { filled_ = 0; }

  // Fractional read: delay limited to 0 .. size() - 11 (not finite reads at
  // 0); linear between the two newest samples below 1, cubic above.
  float read_f64(double delay) const;
  // Fractional read: delay limited to 1 .. size() - 8 (not finite reads at
  // 1); cubic. Needs a line of at least 9 samples.
  [[gnu::always_inline]] float read_frac(float delay) const {
    if (!std::isfinite(delay)) delay = 1.0f;
    if (delay < 1.0f) delay = 1.0f;
    const float top = static_cast<float>(buf_.size()) - 8.0f;
    if (delay > top) delay = top;
    // delay >= 1: truncation is the floor, and cheaper than floorf.
    const auto i = static_cast<std::ptrdiff_t>(delay);
    return cubic(i, delay - static_cast<float>(i));
  }

  // Catmull-Rom through taps i-1, i, i+1, i+2 at fraction t past tap i.
  [[gnu::always_inline]] float cubic(std::ptrdiff_t i, float t) const {
    float p0, p1, p2, p3;
    const auto k = static_cast<std::size_t>(i);
    if (i >= 1 && k + 2 < filled_) {
      // All four taps written: read the ring directly.
      p0 = buf_[(pos_ - k + 1) & mask_];
      p1 = buf_[(pos_ - k) & mask_];
      p2 = buf_[(pos_ - k - 1) & mask_];
      p3 = buf_[(pos_ - k - 2) & mask_];
    } else {
      p0 = tap(static_cast<std::size_t>(i - 1));
      p1 = tap(k);
      p2 = tap(static_cast<std::size_t>(i + 1));
      p3 = tap(static_cast<std::size_t>(i + 2));
    }
    return p1 + t * (0.5f * (p2 - p0) +
                     t * (p0 - 2.5f * p1 + 2.0f * p2 - 0.5f * p3 + t * (1.5f * (p1 - p2) + 0.5f * (p3 - p0))));
  }

  // n reads at one fraction t, read j at tap last + n - 1 - j (oldest
  // first): the same values as n calls of cubic, taken as one run of the
  // ring when it does not wrap.
  void cubic_run(std::ptrdiff_t last, float t, float* out, std::size_t n) const {
    const auto k = static_cast<std::size_t>(last);
    const std::size_t oldest = (pos_ - (k + n - 1) - 2) & mask_;  // the first read's p3
    if (last >= 1 && k + n + 1 < filled_ && oldest + n + 3 <= buf_.size()) {
      const float* b = buf_.data() + oldest;
      for (std::size_t j = 0; j < n; ++j) {
        const float p0 = b[j + 3], p1 = b[j + 2], p2 = b[j + 1], p3 = b[j];
        out[j] = p1 + t * (0.5f * (p2 - p0) +
                           t * (p0 - 2.5f * p1 + 2.0f * p2 - 0.5f * p3 + t * (1.5f * (p1 - p2) + 0.5f * (p3 - p0))));
      }
      return;
    }
    for (std::size_t j = 0; j < n; ++j) out[j] = cubic(last + static_cast<std::ptrdiff_t>(n - 1 - j), t);
  }

 private:
  std::vector<float> buf_;
  std::size_t mask_ = 0;
  std::size_t pos_ = 0;
  std::size_t filled_ = 0;
};

// Schroeder allpass diffuser with a modulated delay.
class Allpass {
 public:
  Allpass() = default;
  Allpass(std::size_t capacity, float g) : line_(capacity), g_(g) {}

  float g() const { return g_; }
  void set_g(float g) { g_ = g; }
  DelayLine& line() { return line_; }
  const DelayLine& line() const { return line_; }
  void clear() { line_.clear(); }

  // delay in samples; the first echo of an input comes `delay` samples later
  // (for delays of at least 1).
  float tick_mod(float x, float delay) {
    float e = delay - 1.0f;
    if (!(e >= 0.0f)) e = 0.0f;  // below 0 or NaN
    if (std::isinf(e)) {
      e = 0.0f;
    } else {
      const std::size_t len = line_.size();
      const float top = len < 8 ? 0.0f : static_cast<float>(len - 8);
      if (e > top) e = top;
    }
    const float fi = std::floor(e);
    const float t = e - fi;
    const auto i = static_cast<std::size_t>(fi);
    const float a = line_.tap(i);
    const float d = a + t * (line_.tap(i + 1) - a);
    const float v = x + g_ * d;
    line_.push(v);
    return d - g_ * v;
  }

 private:
  DelayLine line_;
  float g_ = 0.0f;
};

}  // namespace dsp::blocks::delay
