#pragma once
// The separation model's short-time Fourier transform and its inverse, with
// the framing, reflection and scaling the model was trained with.

#include <cstddef>
#include <span>
#include <vector>

#include "dsp/fft.h"

namespace analyzer::separate {

// Samples per model segment (7.8 s at 44100 Hz).
inline constexpr std::size_t SEGMENT = 343980;

}  // namespace analyzer::separate

namespace analyzer::separate::spec {

inline constexpr std::size_t kFftSize = 4096;
inline constexpr std::size_t kHop = 1024;
inline constexpr std::size_t kFrames = 336;
inline constexpr std::size_t kBins = 2048;
// Values of one plane (bin-major: bin k, frame g at k * kFrames + g).
inline constexpr std::size_t kPlane = kBins * kFrames;

// One transform engine; one thread at a time.
class Spectro {
 public:
  Spectro();

  // Real plane then imaginary plane of one channel into `out` (2 * kPlane
  // values). The signal must give exactly kFrames frames.
  void stft(std::span<const float> signal, std::span<float> out);
  // SEGMENT samples from one channel's planes.
  void istft(std::span<const float> re, std::span<const float> im, std::vector<float>& out);

 private:
  const std::vector<float>& inverse_envelope(std::size_t length);

  std::vector<float> window_;
  dsp::fft::RealFft fft_;
  std::vector<float> frame_;
  std::vector<dsp::fft::Complex> half_;
  std::size_t envelope_length_ = 0;
  std::vector<float> envelope_;  // 1 / window-square sum, per output sample
};

}  // namespace analyzer::separate::spec
