/*
 * Turns audio samples into one K-weighted energy per block and derives the loudness figures from
 * those energies. Meter runs each measured channel through two cascaded filters, a shelf and then
 * a high-pass, and closes a block whenever enough samples have arrived. Filter state and partial
 * sums live in the Meter between pushes, so pieces must arrive in playing order, with finish()
 * last. Loudness::measure is the one-shot path through the same Meter. The queries on Loudness
 * then average stored energies and convert to LUFS at the end.
 */
#include "analyzer/loudness.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>

namespace analyzer::loudness {

namespace {

// Second-order section with the coefficients already divided by a0. The order in step() matters:
// z1 takes the old z2 before z2 is overwritten.
struct Biquad {
  double b0, b1, b2, a1, a2;
  double z1 = 0, z2 = 0;
  double step(double x) {
    double y = b0 * x + z1;
    z1 = b1 * x - a1 * y + z2;
    z2 = b2 * x - a2 * y;
    return y;
  }
};

// The shelf's corner, Hz.
constexpr double kShelfCornerHz = 1681.974450955533;

Biquad shelf(double rate) {
  // At rates up to about 3364 Hz the shelf's corner (1682 Hz) lies at or
  // above Nyquist and its prewarped design turns unstable; everything such a
  // file holds lies below the corner, where the shelf is nearly flat.
  const double w = 5284.078578647628 / rate;
  // Passes the signal through unchanged; the negated test also catches a NaN rate.
  if (!(w < std::numbers::pi / 2.0)) return {1.0, 0.0, 0.0, 0.0, 0.0};
  const double K = std::tan(w);
  const double Q = 0.7071752369554196, Vh = 1.5848647011308556, Vb = 1.2587209302325617;
  const double a0 = 1.0 + K / Q + K * K;
  return {(Vh + Vb * K / Q + K * K) / a0, 2.0 * (K * K - Vh) / a0, (Vh - Vb * K / Q + K * K) / a0,
          2.0 * (K * K - 1.0) / a0, (1.0 - K / Q + K * K) / a0};
}

Biquad highpass(double rate) {
  const double K = std::tan(119.8061151453059 / rate);
  const double Q = 0.5003270373238773;
  const double d = 1.0 + K / Q + K * K;
  // The numerator 1, -2, 1 sums to zero, so a constant offset in the audio fades from the output.
  return {1.0, -2.0, 1.0, 2.0 * (K * K - 1.0) / d, (1.0 - K / Q + K * K) / d};
}

// Needs lo < hi, since an empty range would divide zero by zero; callers check this first.
double mean(const std::vector<double>& v, size_t lo, size_t hi) {
  double sum = 0;
  for (size_t i = lo; i < hi; ++i) sum += v[i];
  return sum / static_cast<double>(hi - lo);
}

// The block index of a time, in 32-bit float arithmetic, halves away from zero.
long block_at(float sec) { return static_cast<long>(std::round(sec / 0.1f)); }

}  // namespace

float energy_lufs(double z) {
  // Written as a negation so that NaN also reads as -70.
  if (!(z > 1e-12)) return -70.0f;
  return static_cast<float>(std::max(-0.691 + 10.0 * std::log10(z), -70.0));
}

Loudness Loudness::measure(const std::vector<std::span<const float>>& channels, float sample_rate) {
  size_t len = 0;
  if (!channels.empty()) {
    len = channels[0].size();
    for (const auto& c : channels) len = std::min(len, c.size());
  }
  Meter meter(channels.size(), sample_rate);
  // A single channel is passed twice to fill both parameters; Meter then reads the first alone.
  if (len > 0) meter.push(channels[0].first(len), channels[std::min<size_t>(channels.size(), 2) - 1].first(len));
  return meter.finish();
}

Meter::Meter(size_t channels, float sample_rate)
    : measured_(std::min<size_t>(channels, 2)), weight_(channels == 1 ? 2.0 : 1.0) {
  const double rate = sample_rate;
  // At least one sample per block, otherwise push() would take zero samples per turn and loop
  // forever. At 44100 Hz a block is 4410 samples.
  block_ = static_cast<size_t>(std::max(std::round(0.1 * rate), 1.0));
  const Biquad s1 = shelf(rate), s2 = highpass(rate);
  for (auto& c : chain_) {
    c[0] = {s1.b0, s1.b1, s1.b2, s1.a1, s1.a2};
    c[1] = {s2.b0, s2.b1, s2.b2, s2.a1, s2.a2};
  }
}

void Meter::push(std::span<const float> first, std::span<const float> second) {
  const size_t len = std::min(first.size(), second.size());
  const float* x[2] = {first.data(), second.data()};
  size_t i = 0;
  while (i < len) {
    // Stops at whichever comes first, the block's end or the piece's. With 4000 of 4410 samples
    // already in, a piece of 1000 is split into 410 and 590.
    const size_t take = std::min(block_ - in_block_, len - i);
    for (size_t ch = 0; ch < measured_; ++ch) {
      Biquad s1{chain_[ch][0].b0, chain_[ch][0].b1, chain_[ch][0].b2, chain_[ch][0].a1, chain_[ch][0].a2,
                chain_[ch][0].z1, chain_[ch][0].z2};
      Biquad s2{chain_[ch][1].b0, chain_[ch][1].b1, chain_[ch][1].b2, chain_[ch][1].a1, chain_[ch][1].a2,
                chain_[ch][1].z1, chain_[ch][1].z2};
      double sum = sum_[ch];
      const float* p = x[ch] + i;
      for (size_t j = 0; j < take; ++j) {
        // A NaN or infinity would stay in the filter state and spoil later blocks, so it counts as
        // silence.
        double v = std::isfinite(p[j]) ? static_cast<double>(p[j]) : 0.0;
        double y = s2.step(s1.step(v));
        sum += y * y;
      }
      sum_[ch] = sum;
      // The state carries over block and piece boundaries; without this write-back the filters
      // would restart at each one.
      chain_[ch][0].z1 = s1.z1;
      chain_[ch][0].z2 = s1.z2;
      chain_[ch][1].z1 = s2.z1;
      chain_[ch][1].z2 = s2.z2;
    }
    in_block_ += take;
    i += take;
    if (in_block_ == block_) {
      double energy = 0.0;
      for (size_t ch = 0; ch < measured_; ++ch) energy += weight_ * sum_[ch] / static_cast<double>(in_block_);
      out_.blocks.push_back(energy);
      sum_[0] = sum_[1] = 0.0;
      in_block_ = 0;
    }
  }
}

Loudness Meter::finish() {
  // The last, partial block is averaged over its own length, not a full block's. The result is
  // moved out, so call this once, after the last push.
  if (in_block_ > 0) {
    double energy = 0.0;
    for (size_t ch = 0; ch < measured_; ++ch) energy += weight_ * sum_[ch] / static_cast<double>(in_block_);
    out_.blocks.push_back(energy);
    sum_[0] = sum_[1] = 0.0;
    in_block_ = 0;
  }
  return std::move(out_);
}

float Loudness::integrated(float start_sec, float end_sec) const {
  const long n = static_cast<long>(blocks.size());
  long first = std::max(block_at(start_sec), 0L);
  long last = std::min(std::max(block_at(end_sec), 0L), n);
  if (first >= last) return -70.0f;
  const size_t f = static_cast<size_t>(first), m = static_cast<size_t>(last - first);
  // Too short for one 4-block window, so the plain mean is used without gating.
  if (m <= 3) return energy_lufs(mean(blocks, f, f + m));

  std::vector<double> gated;
  // Windows of 4 blocks advance by one block: 10 blocks give 7 windows.
  for (size_t k = 0; k + 3 < m; ++k) {
    double z = mean(blocks, f + k, f + k + 4);
    // This energy corresponds to -70 LUFS, the absolute gate.
    if (z > 1.1724653045822981e-7) gated.push_back(z);
  }
  if (gated.empty()) return -70.0f;
  // A tenth of the mean energy is 10 LU below it.
  const double relative = 0.1 * mean(gated, 0, gated.size());
  double sum = 0;
  size_t kept = 0;
  for (double z : gated) {
    if (z > relative) {
      sum += z;
      ++kept;
    }
  }
  if (kept == 0) return -70.0f;
  return energy_lufs(sum / static_cast<double>(kept));
}

std::vector<float> Loudness::short_term_curve(float hop_sec, float duration_sec) const {
  float q = std::ceil(duration_sec / hop_sec);
  // A zero hop or an empty duration still yields one value.
  size_t count = (std::isfinite(q) && q >= 1.0f) ? static_cast<size_t>(q) : 1;
  const long n = static_cast<long>(blocks.size());
  std::vector<float> out(count, -70.0f);
  for (size_t i = 0; i < count; ++i) {
    // The window's centre in blocks, with 15 blocks to either side. At 0.5 s the centre is 5, so
    // blocks 0 to 19 are averaged; a window cut by either end is averaged over what remains.
    float c = hop_sec * static_cast<float>(i) / 0.1f;
    long lo = std::max(static_cast<long>(std::round(c - 15.0f)), 0L);
    long hi = std::min(std::max(static_cast<long>(std::round(c + 15.0f)), 0L), n);
    if (lo < hi) out[i] = energy_lufs(mean(blocks, static_cast<size_t>(lo), static_cast<size_t>(hi)));
  }
  return out;
}

Loudness::Figures Loudness::figures() const {
  Figures out;
  const size_t n = blocks.size();
  out.integrated = integrated(0.0f, static_cast<float>(n) * block_sec);
  // The short-term energy after k blocks: the last 30 blocks, those before
  // the start counting as silence.
  auto short_term = [&](size_t k) {
    // Needs k of at least 1. For k = 10 the mean of 10 blocks is scaled by 10/30.
    const size_t lo = k > 30 ? k - 30 : 0;
    return mean(blocks, lo, k) * static_cast<double>(k - lo) / 30.0;
  };
  std::optional<double> best;
  for (size_t k = 1; k <= n; ++k) {
    const bool last = k == n;
    // A file under 30 blocks still gets one value, at its end.
    if (k >= 30 || last) {
      const double z = short_term(k);
      best = best ? std::max(*best, z) : z;
    }
    // 25 blocks give points after blocks 10, 20 and 25.
    if (k % 10 == 0 || last) out.curve.push_back(energy_lufs(short_term(k)));
  }
  if (best) out.short_term_max = energy_lufs(*best);
  std::vector<double> st;
  // The range uses full 30-block windows, so a shorter file keeps a range of 0.
  for (size_t k = 30; k <= n; ++k) {
    const double z = short_term(k);
    if (z > 1.1724653045822981e-7) st.push_back(z);
  }
  if (st.empty()) return out;
  // A hundredth of the mean energy is 20 LU below it.
  const double relative = 0.01 * mean(st, 0, st.size());
  std::vector<double> kept;
  for (double z : st)
    if (z > relative) kept.push_back(z);
  if (kept.empty()) return out;
  std::sort(kept.begin(), kept.end());
  // Nearest rank in the sorted energies: of 21 values, 0.95 picks index 19 and 0.10 picks index 2.
  auto at = [&](double q) { return kept[static_cast<size_t>(std::round(q * static_cast<double>(kept.size() - 1)))]; };
  out.range = std::max(0.0f, energy_lufs(at(0.95)) - energy_lufs(at(0.10)));
  return out;
}

// The same limit at which shelf() switches to passing the signal through.
bool library_measures(float sample_rate) { return static_cast<double>(sample_rate) > 2.0 * kShelfCornerHz; }

}  // namespace analyzer::loudness
