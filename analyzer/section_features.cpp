#include "analyzer/section_features.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace analyzer::sections {

namespace {

float dot(const float* u, const float* v, size_t n) {
  float s = 0;
  for (size_t k = 0; k < n; ++k) s += u[k] * v[k];
  return s;
}

// The least spread of a timbre band, dB: music that never changes moves its
// band levels by tenths of a decibel as its strokes fall against the frames,
// which standardising would blow up to the size of a real change.
constexpr float kLeastTimbreSdDb = 0.3f;

// Per band, the squared size of a component both smoothed timbre vectors
// share, in least spreads: deviations well below it barely move their
// likeness, real changes of sound are many times larger.
constexpr float kLeastTimbreNorm2 = 0.25f;

}  // namespace

size_t frame_at(float fps, float t, size_t frames) {
  const float x = std::floor(fps * t);
  if (!(x > 0.0f)) return 0;
  return x >= static_cast<float>(frames) ? frames : static_cast<size_t>(x);
}

float CellFeatures::similarity(size_t i, size_t j) const {
  float h = 0.0f;
  if (chroma_norm2[i] > 1e-12f && chroma_norm2[j] > 1e-12f) {
    const float c = dot(&chroma[i * 12], &chroma[j * 12], 12) / (std::sqrt(chroma_norm2[i]) * std::sqrt(chroma_norm2[j]));
    h = 0.2f * c;
  }
  float t = 0.4f;
  if (bands > 0 && timbre_norm2[i] > 1e-12f && timbre_norm2[j] > 1e-12f) {
    // Deviations far smaller than a band's least spread are no change of
    // sound: their directions are noise. A common component of that size in
    // both vectors leaves such cells alike, a cell like itself, and real
    // changes, far larger, as they were.
    const float common = kLeastTimbreNorm2 * static_cast<float>(bands);
    const float c = (dot(&timbre[i * bands], &timbre[j * bands], bands) + common) /
                    (std::sqrt(timbre_norm2[i] + common) * std::sqrt(timbre_norm2[j] + common));
    t = 0.4f * c + 0.4f;
  }
  return h + t;
}

CellFeatures cell_features(std::span<const float> grid, const key::Chroma& chroma,
                           const std::vector<std::vector<float>>& band_frames, float fps) {
  CellFeatures f;
  const size_t n = grid.size() > 1 ? grid.size() - 1 : 0;
  const size_t frames = band_frames.size();
  f.cells = n;
  // Timbre is the spectral envelope: band levels averaged over groups about
  // an octave wide, so that which notes sound (the chord) barely moves it.
  const size_t in_bands = frames > 0 ? band_frames[0].size() : 0;
  f.bands = std::min(in_bands, kTimbreBands);
  const size_t nb = f.bands;

  std::vector<float> chroma_raw(n * 12), timbre_raw(n * nb);
  for (size_t i = 0; i < n; ++i) {
    const key::Profile c = chroma.mean_between(grid[i], grid[i + 1]);
    std::copy(c.begin(), c.end(), chroma_raw.begin() + static_cast<long>(i * 12));
    if (nb == 0) continue;
    const size_t lo = std::min(frame_at(fps, grid[i], frames), frames - 1);
    const size_t hi = std::max(std::min(frame_at(fps, grid[i + 1], frames), frames), lo + 1);
    for (size_t b = 0; b < nb; ++b) {
      const size_t k0 = b * in_bands / nb, k1 = (b + 1) * in_bands / nb;
      double s = 0;
      for (size_t t = lo; t < hi; ++t) {
        for (size_t k = k0; k < k1; ++k) s += band_frames[t][k];
      }
      timbre_raw[i * nb + b] = static_cast<float>(s / static_cast<double>((hi - lo) * (k1 - k0)));
    }
  }
  for (size_t b = 0; b < nb && n > 0; ++b) {
    double mean = 0;
    for (size_t i = 0; i < n; ++i) mean += timbre_raw[i * nb + b];
    mean /= static_cast<double>(n);
    double var = 0;
    for (size_t i = 0; i < n; ++i) var += (timbre_raw[i * nb + b] - mean) * (timbre_raw[i * nb + b] - mean);
    const float sd = std::max(n > 1 ? static_cast<float>(std::sqrt(var / static_cast<double>(n))) : 0.0f, kLeastTimbreSdDb);
    for (size_t i = 0; i < n; ++i) {
      timbre_raw[i * nb + b] = (timbre_raw[i * nb + b] - static_cast<float>(mean)) / sd;
    }
  }

  f.chroma.assign(n * 12, 0.0f);
  f.timbre.assign(n * nb, 0.0f);
  f.chroma_norm2.assign(n, 0.0f);
  f.timbre_norm2.assign(n, 0.0f);
  for (size_t i = 0; i < n; ++i) {
    const size_t lo = i > 0 ? i - 1 : 0, hi = std::min(i + 1, n - 1);
    for (size_t u = lo; u <= hi; ++u) {
      for (size_t k = 0; k < 12; ++k) f.chroma[i * 12 + k] += chroma_raw[u * 12 + k];
      for (size_t k = 0; k < nb; ++k) f.timbre[i * nb + k] += timbre_raw[u * nb + k];
    }
    f.chroma_norm2[i] = dot(&f.chroma[i * 12], &f.chroma[i * 12], 12);
    f.timbre_norm2[i] = nb ? dot(&f.timbre[i * nb], &f.timbre[i * nb], nb) : 0.0f;
  }
  return f;
}

std::vector<float> novelty(const CellFeatures& f, size_t half) {
  const size_t n = f.cells;
  const long l = static_cast<long>(half);
  const size_t width = 2 * half;  // offsets |i - j| < 2L reach the kernel
  // band[i * width + d] = S[i][i + d]
  std::vector<float> band(n * width, 0.0f);
  for (size_t i = 0; i < n; ++i) {
    for (size_t d = 0; d < width && i + d < n; ++d) band[i * width + d] = f.similarity(i, i + d);
  }
  auto s = [&](long r, long c) {
    const long lo = std::min(r, c), d = std::abs(r - c);
    return band[static_cast<size_t>(lo) * width + static_cast<size_t>(d)];
  };
  std::vector<float> kernel(width * width);
  for (long a = -l; a < l; ++a) {
    for (long b = -l; b < l; ++b) {
      const float x = (static_cast<float>(a) + 0.5f) / static_cast<float>(l);
      const float y = (static_cast<float>(b) + 0.5f) / static_cast<float>(l);
      const float w = std::exp(-2.0f * (x * x + y * y));
      kernel[static_cast<size_t>((a + l) * static_cast<long>(width) + (b + l))] = (a < 0) == (b < 0) ? w : -w;
    }
  }
  std::vector<float> out(n, 0.0f);
  const long cells = static_cast<long>(n);
  for (long i = 0; i < cells; ++i) {
    float sum = 0;
    for (long a = -l; a < l; ++a) {
      const long r = i + a;
      if (r < 0 || r >= cells) continue;
      for (long b = -l; b < l; ++b) {
        const long c = i + b;
        if (c < 0 || c >= cells) continue;
        sum += kernel[static_cast<size_t>((a + l) * static_cast<long>(width) + (b + l))] * s(r, c);
      }
    }
    out[static_cast<size_t>(i)] = std::max(sum, 0.0f);
  }
  return out;
}

float block_mean(const CellFeatures& f, size_t a0, size_t a1, size_t b0, size_t b1, const CancelFlag& cancel) {
  if (a0 >= a1 || b0 >= b1) return 0.0f;
  double sum = 0;
  for (size_t i = a0; i < a1; ++i) {
    // Two long sections of a long file make a large block.
    if (cancel && cancel->load(std::memory_order_relaxed)) return 0.0f;
    for (size_t j = b0; j < b1; ++j) sum += f.similarity(i, j);
  }
  return static_cast<float>(sum / (static_cast<double>(a1 - a0) * static_cast<double>(b1 - b0)));
}

std::string label(size_t cluster) {
  static constexpr const char* kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  if (cluster < 26) return std::string(1, kLetters[cluster]);
  return std::string{kLetters[(cluster / 26 - 1) % 26], kLetters[cluster % 26]};
}

}  // namespace analyzer::sections
