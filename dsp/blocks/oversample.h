#pragma once
// Half-band FIR stages for 2x up- and down-sampling around nonlinear
// stages. Rings are written twice so every FIR is one contiguous dot
// product; nothing allocates after construction.

#include <cstddef>
#include <utility>
#include <vector>

namespace dsp::blocks::oversample {

class Stage {
 public:
  // len must be 4m + 3 (throws std::invalid_argument "halfband length must
  // be 4m+3" otherwise: a programming error, callers pass 71 or 23).
  Stage(std::size_t len, double beta);

  std::size_t m() const { return m_; }
  const std::vector<float>& taps() const { return taps_; }  // the 2m + 2 side taps

  // One base-rate sample in, two samples at twice the rate out, in time order.
  std::pair<float, float> up(float x) {
    const std::size_t w = taps_.size();
    up_pos_ = up_pos_ == 0 ? w - 1 : up_pos_ - 1;
    up_[up_pos_] = x;
    up_[up_pos_ + w] = x;
    const float* h = up_.data() + up_pos_;
    float acc = 0.0f;
    for (std::size_t n = 0; n < w; ++n) acc += taps_[n] * h[n];
    return {2.0f * acc, h[m_]};
  }

  // Two samples at twice the rate in (time order), one base-rate sample out.
  float down(float a, float b) {
    const std::size_t w = taps_.size();
    down_pos_ = down_pos_ == 0 ? w - 1 : down_pos_ - 1;
    down_[down_pos_] = a;
    down_[down_pos_ + w] = a;
    const float* h = down_.data() + down_pos_;
    float acc = 0.0f;
    for (std::size_t n = 0; n < w; ++n) acc += taps_[n] * h[n];
    centre_pos_ = centre_pos_ == 0 ? m_ + 1 : centre_pos_ - 1;
    centre_[centre_pos_] = b;
    centre_[centre_pos_ + m_ + 2] = b;
    return acc + 0.5f * centre_[centre_pos_ + m_ + 1];
  }

  // up() over n base-rate samples: p and q get each call's two outputs.
  // Every output is the same sum in the same order as up() gives it; the
  // block form runs the sums of neighbouring samples side by side.
  void up_block(const float* x, float* p, float* q, std::size_t n);
  // down() over n pairs (a[i], b[i]) into y (y may be a or b).
  void down_block(const float* a, const float* b, float* y, std::size_t n);
  static constexpr std::size_t kMaxBlock = 64;

  // Zeroes every ring and puts the positions back to 0.
  void clear();

 private:
  std::vector<float> taps_;
  std::vector<float> up_;      // 2 x (2m + 2)
  std::vector<float> down_;    // 2 x (2m + 2)
  std::vector<float> centre_;  // 2 x (m + 2)
  std::vector<float> scratch_;  // the block forms' histories and sums
  std::size_t m_ = 0;
  std::size_t up_pos_ = 0;
  std::size_t down_pos_ = 0;
  std::size_t centre_pos_ = 0;
};

// A pair of stages: a (71 taps, Kaiser beta 9) between the base rate and
// 2x, b (23 taps, beta 7) between 2x and 4x, plus the sample the 4x chain
// carries across frames.
struct Oversampler {
  Stage a{71, 9.0};
  Stage b{23, 7.0};
  float carried = 0.0f;

  // Base-rate latency of each chain.
  static constexpr std::size_t kLatency2x = 35;  // 2 m_a + 1
  static constexpr std::size_t kLatency4x = 41;  // 2 m_a + 1 + m_b + 1

  void clear() {
    a.clear();
    b.clear();
    carried = 0.0f;
  }

  // One base-rate sample through f at twice the rate.
  template <class F>
  float run_2x(float x, F&& f) {
    auto [p, q] = a.up(x);
    // In time order: an f with memory (a band split) taken the other way
    // round dulls the top. Arguments of one call have no order.
    const float fp = f(p);
    const float fq = f(q);
    return a.down(fp, fq);
  }

  // One base-rate sample through f at four times the rate. Stage a's down
  // pairs the previous frame's second 2x sample with this frame's first.
  template <class F>
  float run_4x(float x, F&& f) {
    auto [p, q] = a.up(x);
    auto [p0, p1] = b.up(p);
    auto [q0, q1] = b.up(q);
    // Each f in time order, as in run_2x.
    const float f0 = f(p0);
    const float f1 = f(p1);
    const float f2 = f(q0);
    const float f3 = f(q1);
    const float r1 = b.down(f0, f1);
    const float r2 = b.down(f2, f3);
    const float y = a.down(carried, r1);
    carried = r2;
    return y;
  }
};

}  // namespace dsp::blocks::oversample
