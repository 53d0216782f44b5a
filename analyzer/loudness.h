#pragma once
// The analyzer's K-weighted loudness meter: one pass over the audio keeps
// one energy per 100 ms block; section loudness and the short-term curve
// are drawn from those energies alone.

#include <span>
#include <vector>

namespace analyzer::loudness {

struct Loudness {
  // Per block: the sum over the measured channels of the mean square of the
  // K-weighted signal.
  std::vector<double> blocks;
  float block_sec = 0.1f;

  // Only the first two channels are measured; all of them bound the length.
  // One channel counts as two identical ones.
  static Loudness measure(const std::vector<std::span<const float>>& channels, float sample_rate);

  // Gated integrated loudness (LUFS, at least -70) between two times in seconds.
  float integrated(float start_sec, float end_sec) const;

  // One ungated 3 s loudness value per hop over the duration (LUFS, at least -70).
  std::vector<float> short_term_curve(float hop_sec, float duration_sec) const;
};

// An energy as loudness: -0.691 + 10 log10(z), at least -70; -70 for z <= 1e-12.
float energy_lufs(double z);

}  // namespace analyzer::loudness
