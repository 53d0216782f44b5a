#pragma once
// The one FFT of the code base (over kissfft). Plans are built when the
// object is made, off the audio thread; transforms allocate nothing.
// Transforms are unnormalised: forward then inverse scales by n.

#include <complex>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace dsp::fft {

using Complex = std::complex<float>;

// Complex transform of a fixed size (any size; fastest for 2^a 3^b 5^c).
class Fft {
 public:
  explicit Fft(std::size_t n, bool inverse = false);
  ~Fft();
  Fft(Fft&&) noexcept;
  Fft& operator=(Fft&&) noexcept;
  Fft(const Fft&) = delete;
  Fft& operator=(const Fft&) = delete;

  std::size_t size() const { return n_; }
  bool inverse() const { return inverse_; }
  // in and out hold size() values each and may be the same buffer.
  void transform(std::span<const Complex> in, std::span<Complex> out);

 private:
  std::size_t n_;
  bool inverse_;
  void* cfg_ = nullptr;
  std::vector<Complex> scratch_;  // for in-place calls
};

// Real-input transform of an even size n: n samples <-> n/2 + 1 bins.
class RealFft {
 public:
  explicit RealFft(std::size_t n);
  ~RealFft();
  RealFft(RealFft&&) noexcept;
  RealFft& operator=(RealFft&&) noexcept;
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;

  std::size_t size() const { return n_; }
  std::size_t bins() const { return n_ / 2 + 1; }
  // in: size() samples; out: bins() values.
  void forward(std::span<const float> in, std::span<Complex> out);
  // in: bins() values; out: size() samples.
  void inverse(std::span<const Complex> in, std::span<float> out);

 private:
  std::size_t n_;
  void* fwd_ = nullptr;
  void* inv_ = nullptr;
};

}  // namespace dsp::fft
