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

  // The whole file's figures as the "levels" object gives them: integrated
  // loudness, the largest short-term loudness once 3 s are in (or at the
  // end), the loudness range (10th to 95th percentile of the short-term
  // values, gated at -70 LUFS and 20 LU below their mean), and the
  // short-term loudness at every second's end and at the end.
  struct Figures {
    float integrated = -70.0f;
    float short_term_max = -70.0f;
    float range = 0.0f;
    std::vector<float> curve;
  };
  Figures figures() const;
};

// Whether the loudness library's shelf filter holds at this rate: at or
// below twice its corner (about 3364 Hz) it turns unstable and reads -70 or
// hundreds of LUFS above full scale.
bool library_measures(float sample_rate);

// measure() fed in pieces: the same block energies from any cut of the
// audio into pieces.
class Meter {
 public:
  // `channels` is how many channels the file has: one counts as two
  // identical ones; only the first two are measured.
  Meter(size_t channels, float sample_rate);
  // Equal-length pieces of the first channel and the second (ignored for
  // a single channel).
  void push(std::span<const float> first, std::span<const float> second);
  Loudness finish();

 private:
  struct Stage {
    double b0, b1, b2, a1, a2;
    double z1 = 0, z2 = 0;
  };
  size_t measured_;
  double weight_;
  size_t block_;
  Stage chain_[2][2];
  double sum_[2] = {0, 0};
  size_t in_block_ = 0;
  Loudness out_;
};

// An energy as loudness: -0.691 + 10 log10(z), at least -70; -70 for z <= 1e-12.
float energy_lufs(double z);

}  // namespace analyzer::loudness
