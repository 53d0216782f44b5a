/*
 * Computes the short-time Fourier transform of one model segment and its inverse. Frame g covers
 * 4096 samples from 1024 * g - 1536; stft mirrors the signal at both ends to fill the outer
 * frames, while istft overlap-adds windowed frames and evens out the window weight with
 * inverse_envelope. Both directions use frame_ and half_ as scratch space, and the envelope is
 * cached, so calls on one object must not overlap.
 */
#include "analyzer/separate/spec.h"

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace analyzer::separate::spec {

namespace {

constexpr float kScale = 1.0f / 64.0f;  // 1 / sqrt(kFftSize), both directions
constexpr long kOffset = 1536;          // frame 0 starts three half-hops early

}  // namespace

Spectro::Spectro() : window_(kFftSize), fft_(kFftSize), frame_(kFftSize), half_(kFftSize / 2 + 1) {
  for (std::size_t i = 0; i < kFftSize; ++i) {
    // Dividing by kFftSize, not kFftSize - 1, makes the window periodic: 0 at sample 0 and 1 at
    // sample 2048.
    window_[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / kFftSize));
  }
}

void Spectro::stft(std::span<const float> signal, std::span<float> out) {
  const std::size_t n = signal.size();
  if (n < kFftSize) throw std::logic_error("segment too short for the HT-Demucs STFT");
  // The frame count is the length over the hop, rounded up: (343980 + 1023) / 1024 = 336 for a
  // full segment.
  if ((n + kHop - 1) / kHop != kFrames || out.size() < 2 * kPlane) {
    throw std::logic_error("segment does not fit the HT-Demucs STFT");
  }
  const long last = static_cast<long>(n) - 1;
  float* re = out.data();
  float* im = out.data() + kPlane;
  for (std::size_t g = 0; g < kFrames; ++g) {
    const long p0 = static_cast<long>(kHop * g) - kOffset;
    for (std::size_t i = 0; i < kFftSize; ++i) {
      long p = p0 + static_cast<long>(i);
      // The mirror does not repeat the edge sample: -1 reads sample 1, and last + 1 reads last -
      // 1. One reflection is enough, as no frame reaches further out than the signal is long.
      if (p < 0) p = -p;
      if (p > last) p = 2 * last - p;
      frame_[i] = signal[static_cast<std::size_t>(p)] * window_[i];
    }
    fft_.forward(frame_, half_);
    // The transform gives 2049 bins; the topmost is left out here and set to zero by istft.
    for (std::size_t k = 0; k < kBins; ++k) {
      re[k * kFrames + g] = half_[k].real() * kScale;
      im[k * kFrames + g] = half_[k].imag() * kScale;
    }
  }
}

// Counts frames as if two silent ones stood on each side of the real ones. Index j starts at 1024
// * j - 3584, so j = 2 is frame 0. At sample 0 the offsets 3584, 2560, 1536 and 512 add up to 1.5,
// giving 1 / 1.5.
const std::vector<float>& Spectro::inverse_envelope(std::size_t length) {
  if (envelope_length_ == length && envelope_.size() == length) return envelope_;
  const long frames = static_cast<long>((length + kHop - 1) / kHop);
  envelope_.assign(length, 0.0f);
  for (std::size_t n = 0; n < length; ++n) {
    const long ln = static_cast<long>(n);
    const long first = (ln + 512) / 1024;
    const long end = std::min((ln + 3584) / 1024, frames + 3);
    float sum = 0.0f;
    for (long j = first; j <= end; ++j) {
      const long o = ln - 1024 * j + 3584;
      if (o >= 0 && o < static_cast<long>(kFftSize)) sum += window_[static_cast<std::size_t>(o)] * window_[static_cast<std::size_t>(o)];
    }
    // Where next to no window weight falls, the sample becomes 0 instead of being divided by
    // almost nothing.
    envelope_[n] = sum > 1e-11f ? 1.0f / sum : 0.0f;
  }
  envelope_length_ = length;
  return envelope_;
}

void Spectro::istft(std::span<const float> re, std::span<const float> im, std::vector<float>& out) {
  if (re.size() < kPlane || im.size() < kPlane) throw std::logic_error("spectrogram plane too small for the iSTFT");
  out.assign(SEGMENT, 0.0f);
  const long length = static_cast<long>(SEGMENT);
  for (std::size_t g = 0; g < kFrames; ++g) {
    for (std::size_t k = 0; k < kBins; ++k) half_[k] = {re[k * kFrames + g], im[k * kFrames + g]};
    // The lowest and highest bins of a real signal have no imaginary part, so the model's value
    // there is dropped.
    half_[0] = {half_[0].real(), 0.0f};
    half_[kBins] = {0.0f, 0.0f};
    fft_.inverse(half_, frame_);
    const long p0 = static_cast<long>(kHop * g) - kOffset;
    // Only the part inside the segment is added: frame 0 starts at i = 1536, and frame 335, which
    // begins at 341504, stops at i = 2476.
    const std::size_t i0 = p0 < 0 ? static_cast<std::size_t>(-p0) : 0;
    const std::size_t i1 = static_cast<std::size_t>(std::min<long>(static_cast<long>(kFftSize), length - p0));
    for (std::size_t i = i0; i < i1; ++i) {
      out[static_cast<std::size_t>(p0 + static_cast<long>(i))] += frame_[i] * window_[i] * kScale;
    }
  }
  const std::vector<float>& env = inverse_envelope(SEGMENT);
  for (std::size_t n = 0; n < SEGMENT; ++n) out[n] *= env[n];
}

}  // namespace analyzer::separate::spec
