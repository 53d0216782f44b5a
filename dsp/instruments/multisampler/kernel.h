#pragma once
// Anti-alias interpolation kernels for reading samples faster than their own
// rate: one Kaiser-windowed sinc per semitone of upward shift (1 to 24),
// each in 513 phases. Built once per process, then shared read-only.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace dsp::instruments::multisampler::kernel {

inline constexpr std::size_t kBands = 24;
inline constexpr std::size_t kPhases = 512;  // rows: kPhases + 1
inline constexpr std::size_t kMaxTaps = 104;

struct Band {
  std::vector<float> table;  // (kPhases + 1) rows of `taps` values
  std::size_t taps = 0;
  std::size_t half = 0;

  const float* row(std::size_t i) const { return table.data() + i * taps; }
  // The two rows around the fraction of x and the blend between them:
  // weight j = a[j] + t·(b[j] − a[j]). Returns the frame weight 0 applies to.
  // Inline: the multisampler asks once per output frame.
  std::int64_t rows(double x, const float*& a, const float*& b, float& t) const {
    const double fl = std::floor(x);
    const double phase = (x - fl) * static_cast<double>(kPhases);
    const std::size_t r = std::min<std::size_t>(static_cast<std::size_t>(phase), kPhases - 1);
    t = static_cast<float>(phase - static_cast<double>(r));
    a = row(r);
    b = row(r + 1);
    return static_cast<std::int64_t>(fl) - static_cast<std::int64_t>(half) + 1;
  }
  // Blends the two rows around the fraction of x into out[0 .. taps) and
  // returns the source frame weight 0 applies to. Allocates nothing.
  std::int64_t weights(double x, float* out) const;
};

struct KernelBank {
  std::array<Band, kBands> bands;  // bands[a - 1]: shift of a semitones

  KernelBank();
  const Band& band(std::size_t semitones) const { return bands[semitones - 1]; }
};

// The band for a read ratio above 1: the next whole semitone at or above the
// shift, 1..24.
std::size_t band_for(double ratio);

// The process-wide bank, built by its first caller; others wait for it.
const KernelBank& bank();

}  // namespace dsp::instruments::multisampler::kernel
