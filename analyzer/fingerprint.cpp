/*
 * Turns decoded audio into loudness, envelope, spectrum and pitch measurements. Control runs from
 * run, which checks the request, loads the audio and may filter it, to fingerprint_channels, which
 * builds one Fingerprinter and calls measure on the whole sound or on each segment. measure trims
 * quiet edges, mixes to mono and builds running energy sums; levels and envelopes come from those
 * sums, spectral figures from overlapped FFT frames, and the attack and body found in the
 * envelopes choose the stretch that yin searches for a pitch. The FFT, window, scratch buffers and
 * cached plans are reused between calls, so one Fingerprinter can measure only one sound at a
 * time.
 */
#include "analyzer/fingerprint.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "analyzer/audio.h"
#include "base/numbers.h"
#include "dsp/analysis.h"

namespace analyzer::fingerprint {

namespace {

using protocol::SoundFingerprint;

// Enforced in run before decoding; fingerprint_channels itself takes a list of any length.
constexpr size_t kMaxSegments = 200000;

protocol::Prewritten bands_json(const dsp::analysis::Bands& b) {
  nlohmann::json j;
  dsp::analysis::to_json(j, b);
  return std::make_shared<const nlohmann::json>(std::move(j));
}

// Stands in for empty or inaudible input. All six bands read 0 dB here, while in a measured sound
// 0 dB marks the strongest band, so peakDb at -120 is what tells silence apart.
SoundFingerprint silent() {
  SoundFingerprint s;
  s.bands = bands_json({0, 0, 0, 0, 0, 0});
  s.peakDb = -120.0f;
  s.rmsDb = -120.0f;
  return s;
}

float clean(float x) { return std::isfinite(x) ? x : 0.0f; }
// The value is cleaned first because std::clamp passes NaN through.
float clamped(float x, float lo, float hi) { return std::clamp(clean(x), lo, hi); }
// Non-finite samples read as zero; a single NaN would otherwise spread through the running sums
// and every FFT bin of its frame.
float sample(std::span<const float> x, size_t i) { return std::isfinite(x[i]) ? x[i] : 0.0f; }

// Smallest power of two not below n, so 3748 gives 4096; 0 and 1 both give 1.
size_t next_pow2(size_t n) {
  size_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

}  // namespace

// Runs two second-order sections in series, the second over the output of the first. The cutoff
// must lie below half the sample rate, which run ensures. Each section has gain 0 at DC and 1 at
// half the sample rate.
std::vector<float> highpass(std::span<const float> samples, float sample_rate, float cutoff_hz) {
  std::vector<float> out(samples.begin(), samples.end());
  const double w0 = 2.0 * std::numbers::pi * static_cast<double>(cutoff_hz) / static_cast<double>(sample_rate);
  // These are 2Q for the two sections, Q being about 0.541 and 1.307; only this pair together
  // gives the flat fourth-order passband.
  for (double q_div : {1.0823922, 2.613126}) {
    const double alpha = std::sin(w0) / q_div, c = std::cos(w0);
    const double a0 = 1.0 + alpha;
    const double b0 = (1.0 + c) / 2.0 / a0, b1 = -(1.0 + c) / a0, b2 = b0;
    const double a1 = -2.0 * c / a0, a2 = (1.0 - alpha) / a0;
    // History starts at zero for each section, as if silence came before the first sample. It is
    // kept in double because low cutoffs make the feedback terms nearly cancel.
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (float& v : out) {
      const double x = v;
      const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
      x2 = x1;
      x1 = x;
      y2 = y1;
      y1 = y;
      v = static_cast<float>(y);
    }
  }
  return out;
}

// A non-finite rate or one under 1000 Hz is replaced by 44100. The FFT covers at least 0.085 s
// unless the upper clamp cuts it: 44100 Hz gives 3748 samples, rounded up to 4096. Each
// initializer reads members set before it, so rate_, n_ and the buffers must stay declared in this
// order.
Fingerprinter::Fingerprinter(float sample_rate)
    : rate_(std::isfinite(sample_rate) && sample_rate >= 1000.0f ? sample_rate : 44100.0f),
      n_(std::clamp(next_pow2(static_cast<size_t>(std::trunc(0.085f * rate_))), size_t{512}, size_t{16384})),
      window_(n_),
      fft_(n_),
      frame_(n_),
      bins_(n_ / 2 + 1) {
  // Periodic Hann window: dividing by n_ rather than n_ - 1 makes copies shifted by half a window
  // add up to exactly 1.
  for (size_t i = 0; i < n_; ++i) {
    window_[i] = 0.5f - 0.5f * static_cast<float>(std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                                                           static_cast<double>(n_)));
  }
}

// Plans are kept by size because segments of different lengths need different ones. Map nodes do
// not move, so a returned reference stays valid when later plans are added.
dsp::fft::RealFft& Fingerprinter::plan(size_t size) {
  auto it = plans_.find(size);
  if (it == plans_.end()) it = plans_.emplace(size, dsp::fft::RealFft(size)).first;
  return it->second;
}

// Follows the YIN method: for each frame it measures how much the signal differs from itself at
// each lag, normalises that curve and takes a deep dip as the period. Harmonicity averages the dip
// depth over frames by energy, and f0 is an energy-weighted median.
Fingerprinter::Pitch Fingerprinter::yin(std::span<const float> region) {
  Pitch out;
  // Brings the rate down to between 11025 and 22050 Hz where it was higher: 44100 gives q = 4 and
  // rr = 11025, while rates below 22050 keep q = 1.
  const unsigned q = std::max(static_cast<unsigned>(std::floor(rate_ / 11025.0f)), 1u);
  const auto x = audio::decimate(region, q);
  const float rr = rate_ / static_cast<float>(q);
  const float fmax = std::min(rr / 4.0f, 2000.0f);
  // At rr = 11025 the search runs from lag 5 (2000 Hz) to lag 401 (27.5 Hz). A region shorter than
  // two of the longest lags lowers max_lag to half its length, so the window w always fits and
  // x.size() - w cannot wrap.
  const size_t min_lag = std::max(static_cast<size_t>(std::floor(rr / fmax)), size_t{2});
  const size_t full_lag = static_cast<size_t>(std::ceil(rr / 27.5f));
  const size_t max_lag = x.size() < 2 * full_lag ? x.size() / 2 : full_lag;
  // Too few lags to find a dip with neighbours; the result keeps harmonicity 0 and no f0.
  if (max_lag < min_lag + 3) return out;

  const size_t w = 2 * max_lag;
  const size_t hop = std::max(static_cast<size_t>(std::trunc(0.01f * rr)), size_t{1});
  // Counts the 10 ms steps that fit, then caps them at 16; the chosen frames are spread over the
  // whole region rather than taken from its start.
  const size_t possible = (x.size() - w) / hop + 1;
  const size_t frames = std::min(std::max(possible, size_t{1}), size_t{16});
  // Correlating max_lag samples with 2 * max_lag samples spans 3 * max_lag - 1 values. A smaller
  // FFT would wrap the ends onto the lags in use; 401 gives 1202, so 2048.
  const size_t size = next_pow2(3 * max_lag - 1);
  dsp::fft::RealFft& fft = plan(size);
  std::vector<float> a(size), b(size), cross(size);
  std::vector<dsp::fft::Complex> fa(size / 2 + 1), fb(size / 2 + 1);
  std::vector<double> d(max_lag + 1), dn(max_lag + 1);

  double num = 0, den = 0;
  struct Candidate {
    float f0;
    double weight;
  };
  std::vector<Candidate> cands;
  for (size_t m = 0; m < frames; ++m) {
    // A lone frame is centred. Otherwise possible is at least 2, so frames - 1 is not zero and the
    // last frame ends exactly at the end of the region.
    const size_t start = possible <= 1 ? (x.size() - w) / 2 : m * (x.size() - w) / (frames - 1);
    const float* f = x.data() + start;
    double energy = 0;
    for (size_t j = 0; j < max_lag; ++j) energy += static_cast<double>(f[j]) * f[j];
    // Near-silent frames are left out altogether and do not pull harmonicity down.
    if (energy <= 1e-12) continue;

    std::fill(a.begin(), a.end(), 0.0f);
    std::fill(b.begin(), b.end(), 0.0f);
    std::copy(f, f + max_lag, a.begin());
    std::copy(f, f + w, b.begin());
    fft.forward(a, fa);
    fft.forward(b, fb);
    // The conjugate product gives, after the inverse, the sum of f[j] * f[j + tau] for all lags at
    // once. The inverse is taken as unnormalised, hence the 1/size scale.
    for (size_t k = 0; k < fa.size(); ++k) fa[k] = std::conj(fa[k]) * fb[k];
    fft.inverse(fa, cross);
    const double scale = 1.0 / static_cast<double>(size);
    // Energy of the lagged window, slid along.
    double lagged = energy;
    d[0] = 0;
    for (size_t tau = 1; tau <= max_lag; ++tau) {
      // Moving to tau = 1 adds the square of f[max_lag] and drops that of f[0], which saves
      // summing the window again for each lag.
      lagged += static_cast<double>(f[tau + max_lag - 1]) * f[tau + max_lag - 1] -
                static_cast<double>(f[tau - 1]) * f[tau - 1];
      // The sum of (f[j] - f[j + tau]) squared, expanded into two energies and a cross term.
      // Rounding can push it slightly below zero, hence the floor.
      d[tau] = std::max(energy + lagged - 2.0 * static_cast<double>(cross[tau]) * scale, 0.0);
    }
    dn[0] = 1;
    double running = 0;
    for (size_t tau = 1; tau <= max_lag; ++tau) {
      running += d[tau];
      // Divides each difference by the mean of those up to this lag, so a flat curve reads 1 and a
      // repeat reads near 0 whatever the level. A constant signal keeps running at 0 and counts as
      // aperiodic.
      dn[tau] = running <= 0 ? 1.0 : d[tau] * static_cast<double>(tau) / running;
    }
    size_t best = 0;
    bool found = false;
    for (size_t tau = min_lag; tau < max_lag; ++tau) {
      // The first dip under the threshold wins, not the deepest, because multiples of the period
      // dip just as low and would report a pitch octaves too low. The walk then moves down to the
      // bottom of that dip.
      if (dn[tau] < 0.15) {
        best = tau;
        while (best + 1 < max_lag && dn[best + 1] < dn[best]) ++best;
        found = true;
        break;
      }
    }
    // With no clear dip the lowest point still feeds harmonicity, but gives a pitch candidate only
    // when it is under 0.3.
    if (!found) {
      best = min_lag;
      for (size_t tau = min_lag + 1; tau < max_lag; ++tau) {
        if (dn[tau] < dn[best]) best = tau;
      }
    }
    const double dmin = std::clamp(dn[best], 0.0, 1.0);
    num += energy * (1.0 - dmin);
    den += energy;
    // Both neighbours are needed to fit a parabola through the dip. With 0.2, 0.1, 0.3 around lag
    // 25 the shift is -0.167, so at 11025 Hz the pitch becomes about 444 Hz instead of 441.
    if (min_lag < best && best < max_lag && dmin < 0.3) {
      const double l = dn[best - 1], c = dn[best], r = dn[best + 1];
      const double dd = l - 2.0 * c + r;
      const double shift = std::fabs(dd) < 1e-12 ? 0.0 : std::clamp(0.5 * (l - r) / dd, -0.5, 0.5);
      const double f0 = static_cast<double>(rr) / (static_cast<double>(best) + shift);
      if (f0 > 0 && std::isfinite(f0)) cands.push_back({static_cast<float>(f0), energy});
    }
  }
  out.harmonicity = den > 0 ? static_cast<float>(num / den) : 0.0f;
  if (!cands.empty()) {
    // Weighted median: candidates at 110, 220 and 221 Hz with weights 1, 3 and 2 reach half the
    // total of 6 at 220. A stray frame an octave off cannot drag the result as it would a mean.
    std::stable_sort(cands.begin(), cands.end(), [](const Candidate& x1, const Candidate& x2) { return x1.f0 < x2.f0; });
    double total = 0;
    for (const Candidate& c : cands) total += c.weight;
    double run = 0;
    for (const Candidate& c : cands) {
      run += c.weight;
      if (run >= total / 2) {
        out.f0 = c.f0;
        break;
      }
    }
  }
  return out;
}

SoundFingerprint Fingerprinter::measure(std::span<const float> left, std::optional<std::span<const float>> right,
                                        bool pitch) {
  const bool stereo = right.has_value();
  const size_t n = stereo ? std::min(left.size(), right->size()) : left.size();
  auto both = [&](size_t i) {
    const float l = std::fabs(sample(left, i));
    return stereo ? std::max(l, std::fabs(sample(*right, i))) : l;
  };
  float peak = 0;
  for (size_t i = 0; i < n; ++i) peak = std::max(peak, both(i));
  // Below 1e-6, which is -120 dB, nothing is measured. Input made up only of non-finite samples
  // ends here too.
  if (n == 0 || peak < 1e-6f) return silent();

  // The trim level is 1% of the peak but never above 0.001: a peak of 0.5 trims at 0.001, a peak
  // of 0.02 at 0.0002. It lies below the peak, so at least one sample survives and len is never 0.
  const float theta = std::min(0.01f * peak, 0.001f);
  size_t first = 0, last = n - 1;
  while (first < n && both(first) < theta) ++first;
  if (first == n) first = 0;
  while (last > first && both(last) < theta) --last;
  const size_t len = last - first + 1;
  const float r = rate_;

  SoundFingerprint s;
  s.lengthSec = static_cast<float>(len) / r;
  std::vector<float> mono(len);
  // prefix[i] holds the energy of the first i samples, so the mean power of any span takes one
  // subtraction. In stereo it averages the two channels' energies, which keeps opposite-phase
  // sound that cancels in the mono mix.
  std::vector<double> prefix(len + 1, 0.0);
  double side = 0, mid = 0;
  for (size_t i = 0; i < len; ++i) {
    const float l = sample(left, first + i);
    if (stereo) {
      const float rt = sample(*right, first + i);
      mono[i] = (l + rt) / 2.0f;
      prefix[i + 1] = prefix[i] + (static_cast<double>(l) * l + static_cast<double>(rt) * rt) / 2.0;
      const double sd = (static_cast<double>(l) - rt) / 2.0;
      side += sd * sd;
      mid += static_cast<double>(mono[i]) * mono[i];
    } else {
      mono[i] = l;
      prefix[i + 1] = prefix[i] + static_cast<double>(l) * l;
    }
  }

  s.peakDb = peak <= 1e-12f ? -120.0f : std::max(20.0f * std::log10(peak), -120.0f);
  const double rms = std::sqrt(prefix[len] / static_cast<double>(len));
  s.rmsDb = rms <= 1e-12 ? -120.0f : std::max(static_cast<float>(20.0 * std::log10(rms)), -120.0f);
  s.crestDb = clamped(s.peakDb - s.rmsDb, 0.0f, 120.0f);
  if (stereo) {
    // The two special cases avoid dividing by almost nothing: no energy reads 0, fully opposite
    // channels read 1. Sound in one channel only has equal side and mid energy and also reads 1.
    if (side + mid < 1e-18) {
      s.width = 0;
    } else if (mid < 1e-18) {
      s.width = 1;
    } else {
      s.width = clamped(static_cast<float>(side / mid), 0.0f, 1.0f);
    }
  }

  // Envelopes on a 1 ms grid.
  const size_t h = std::max<size_t>(static_cast<size_t>(std::lround(0.001f * r)), 1);
  const size_t frames = std::max<size_t>((len + h - 1) / h, 1);
  auto envelope = [&](size_t a, size_t b, size_t window) {
    // A window less than half filled counts as 0, so a few leftover samples at the end cannot look
    // like a level. With 882 samples wanted, 441 pass and 400 do not. Sounds shorter than the
    // window are judged against their own length.
    if (b <= a || 2 * (b - a) < std::min(len, window)) return 0.0f;
    const double mean = (prefix[b] - prefix[a]) / static_cast<double>(b - a);
    return static_cast<float>(std::sqrt(std::max(mean, 0.0)));
  };
  const size_t wf = std::max<size_t>(static_cast<size_t>(std::lround(0.005f * r)), 1);
  const size_t ws = std::max<size_t>(static_cast<size_t>(std::lround(0.02f * r)), 1);
  std::vector<float> fast(frames), slow(frames);
  for (size_t i = 0; i < frames; ++i) {
    // The fast window looks forward from the grid point to time the onset; the slow one is centred
    // on it for the overall shape.
    fast[i] = envelope(std::min(len, i * h), std::min(len, i * h + wf), wf);
    const size_t a = i * h > ws / 2 ? i * h - ws / 2 : 0;
    slow[i] = envelope(std::min(a, len), std::min(len, i * h + ws / 2), ws);
  }
  const float fast_max = *std::max_element(fast.begin(), fast.end());
  const float slow_max = *std::max_element(slow.begin(), slow.end());
  auto first_reaching = [](const std::vector<float>& v, float level) {
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i] >= level) return i;
    }
    return size_t{0};
  };
  // The first point within about 1 dB of the maximum, rather than the maximum itself, so a long
  // level tone does not report a late attack.
  const size_t attack = first_reaching(fast, 0.891f * fast_max);
  s.attackMs = static_cast<float>(attack * h) / r * 1000.0f;
  const size_t p = first_reaching(slow, 0.891f * slow_max);
  // Decay runs from the slow peak to the first point under a tenth of it (-20 dB). A sound that
  // never falls that far keeps this starting value, the time left to its end.
  float decay = std::max(s.lengthSec - static_cast<float>(p * h) / r, 0.0f);
  for (size_t i = p; i < frames; ++i) {
    if (slow[i] < 0.1f * slow_max) {
      decay = static_cast<float>((i - p) * h) / r;
      break;
    }
  }
  s.decayMs = std::min(decay * 1000.0f, s.lengthSec * 1000.0f);
  double sustain = 0;
  size_t sustained = 0;
  for (size_t i = 0; i < frames; ++i) {
    // Averages the second half of the sound. Points at 0 are skipped, as they may only be windows
    // with too few samples.
    if (i * h >= len / 2 && slow[i] > 0.0f) {
      sustain += slow[i];
      ++sustained;
    }
  }
  s.sustain = sustained == 0 || slow_max <= 0.0f ? 0.0f
                                                 : static_cast<float>(sustain / static_cast<double>(sustained)) / slow_max;

  // Short-time spectrum with 50 % overlap.
  const size_t half = n_ / 2, nb = n_ / 2 + 1;
  const float bw = r / static_cast<float>(n_);
  // Bin 0 is left out, so DC offset has no effect. At 44100 Hz with 4096 points a bin is 10.77 Hz
  // wide and flatness uses bins 2 to 1486; hi is never below lo, so the bin count is at least 1.
  const size_t lo = std::max<size_t>(static_cast<size_t>(std::ceil(20.0f / bw)), 1);
  const size_t hi = std::max(std::min(static_cast<size_t>(std::floor(std::min(0.95f * r / 2.0f, 16000.0f) / bw)), half - 1), lo);
  std::vector<double> spectrum(nb, 0.0);
  std::vector<double> power(nb);
  struct Flat {
    double energy;
    double flatness;
  };
  std::vector<Flat> flats;
  for (size_t f = 0; f <= len / half; ++f) {
    for (size_t j = 0; j < n_; ++j) {
      // Frames start half a window early, which puts the first sample at the window's peak instead
      // of its zero edge. The index must be signed: it begins at -half, and positions outside the
      // sound are filled with zeros.
      const long at = static_cast<long>(f * half + j) - static_cast<long>(half);
      frame_[j] = at >= 0 && at < static_cast<long>(len) ? mono[static_cast<size_t>(at)] * window_[j] : 0.0f;
    }
    fft_.forward(frame_, bins_);
    double energy = 0;
    for (size_t k = 0; k < nb; ++k) {
      power[k] = static_cast<double>(std::norm(bins_[k]));
      spectrum[k] += power[k];
      energy += power[k];
    }
    double am = 0;
    for (size_t k = lo; k <= hi; ++k) am += power[k];
    am /= static_cast<double>(hi - lo + 1);
    if (am <= 0) continue;
    double logs = 0;
    // Flatness compares the geometric mean of the power with the arithmetic mean. The floor
    // relative to am keeps an empty bin from making the logarithm infinite.
    for (size_t k = lo; k <= hi; ++k) logs += std::log(std::max(power[k], 1e-12 * am));
    const double gm = std::exp(logs / static_cast<double>(hi - lo + 1));
    // After scaling, a ratio of 0.5 gives 0.89 and ratios above about 0.561 are capped at 1.
    flats.push_back({energy, std::min(gm / am * 1.781072417990198, 1.0)});
  }
  double top_energy = 0;
  for (const Flat& x : flats) top_energy = std::max(top_energy, x.energy);
  double fnum = 0, fden = 0;
  for (const Flat& x : flats) {
    // Frames 60 dB or more under the loudest are ignored, and the rest count by energy, so faint
    // tails do not make a tone look noisy.
    if (x.energy < 1e-6 * top_energy) continue;
    fnum += x.energy * x.flatness;
    fden += x.energy;
  }
  s.flatness = fden > 0 ? static_cast<float>(fnum / fden) : 0.0f;

  // Centroid and rolloff reach up to 20 kHz, higher than the 16 kHz limit used for flatness.
  const size_t hi2 = std::max(std::min(static_cast<size_t>(std::floor(std::min(r / 2.0f, 20000.0f) / bw)), half), lo);
  double total = 0, moment = 0;
  for (size_t k = lo; k <= hi2; ++k) {
    total += spectrum[k];
    moment += spectrum[k] * static_cast<double>(k);
  }
  if (total > 0) {
    s.centroidHz = bw * static_cast<float>(moment / total);
    double run = 0;
    for (size_t k = lo; k <= hi2; ++k) {
      run += spectrum[k];
      // The rolloff is the first bin at which 85% of the summed power has been reached.
      if (run >= 0.85 * total) {
        s.rolloffHz = bw * static_cast<float>(k);
        break;
      }
    }
  }

  static constexpr float kEdges[] = {20.0f, 60.0f, 250.0f, 500.0f, 2000.0f, 6000.0f, 20000.0f};
  double band[6] = {};
  for (size_t k = 0; k < nb; ++k) {
    const float freq = static_cast<float>(k) * bw;
    for (size_t j = 0; j < 6; ++j) {
      // Ranges include their lower edge only, so a bin falls in at most one band; those under 20
      // Hz or from 20 kHz up fall in none.
      if (kEdges[j] <= freq && freq < kEdges[j + 1]) band[j] += spectrum[k];
    }
  }
  const double emax = std::max(0.0, *std::max_element(std::begin(band), std::end(band)));
  float db[6] = {};
  for (size_t j = 0; j < 6 && emax > 0; ++j) {
    // Levels are relative to the strongest band, which reads 0 dB; a quarter of its power reads -6
    // dB, and empty bands get -90.
    const float v = static_cast<float>(10.0 * std::log10(band[j] / emax));
    db[j] = band[j] <= 0 || !std::isfinite(v) ? -90.0f : std::clamp(v, -90.0f, 0.0f);
  }
  s.bands = bands_json({db[0], db[1], db[2], db[3], db[4], db[5]});

  // Pitch: from just after the attack to the end of the sound's body.
  size_t start = std::min(len, attack * h + static_cast<size_t>(std::trunc(0.005f * r)));
  size_t body = frames - 1;
  for (size_t i = frames; i-- > 0;) {
    if (slow[i] >= 0.1f * slow_max) {
      body = i;
      break;
    }
  }
  size_t end = std::min(len, body * h + ws / 2);
  // When 20 ms or less remains after the attack, the whole trimmed sound is used. The comparison
  // adds to start because end - start would wrap if end came first.
  if (end <= start + static_cast<size_t>(std::trunc(0.02f * r))) {
    start = 0;
    end = len;
  }
  const size_t longest = static_cast<size_t>(std::trunc(12.0f * r));
  // Keeps the middle 12 s, which bounds the cost of decimating: a body from 2 s to 30 s is cut to
  // 10 s to 22 s.
  if (end - start > longest) {
    start = (start + end) / 2 - longest / 2;
    end = start + longest;
  }
  const Pitch pt = yin(std::span<const float>(mono).subspan(start, end - start));
  s.harmonicity = clamped(pt.harmonicity, 0.0f, 1.0f);
  // yin runs even when no pitch is asked for, since harmonicity is always reported. A weakly
  // periodic sound gets no f0.
  if (pitch && pt.harmonicity >= 0.4f && pt.f0 && *pt.f0 > 0.0f && std::isfinite(*pt.f0)) s.f0Hz = pt.f0;

  // The length is limited first because it is the upper bound for attack and decay below.
  s.lengthSec = clamped(s.lengthSec, 0.0f, 1e7f);
  s.centroidHz = clamped(s.centroidHz, 0.0f, r / 2.0f);
  s.rolloffHz = clamped(s.rolloffHz, 0.0f, r / 2.0f);
  s.flatness = clamped(s.flatness, 0.0f, 1.0f);
  s.sustain = clamped(s.sustain, 0.0f, 1.0f);
  s.attackMs = clamped(s.attackMs, 0.0f, s.lengthSec * 1000.0f);
  s.decayMs = clamped(s.decayMs, 0.0f, s.lengthSec * 1000.0f);
  return s;
}

JobResult<protocol::FingerprintResult> fingerprint_channels(
    const std::vector<std::vector<float>>& channels, const std::optional<std::vector<protocol::FingerprintSegment>>& segments,
    bool pitch, const JobCtx& ctx, float sample_rate) {
  std::span<const float> left;
  std::optional<std::span<const float>> right;
  // With no channels left stays empty, and each measurement comes out silent.
  if (!channels.empty()) left = channels[0];
  if (channels.size() >= 2) {
    const size_t n = std::min(channels[0].size(), channels[1].size());
    left = left.first(n);
    right = std::span<const float>(channels[1]).first(n);
  }
  Fingerprinter fp(sample_rate);
  protocol::FingerprintResult out;
  // An empty list means the same as no list: the whole sound is measured.
  if (!segments || segments->empty()) {
    ctx.progress("fingerprinting", 0.0f);
    out.whole = fp.measure(left, right, pitch);
    ctx.progress("fingerprinting", 1.0f);
    return out;
  }
  const size_t count = segments->size();
  const bool report = count >= 32;
  // Reports about every hundredth of the work: each 10th segment of 1000. Lists under 32 report
  // nothing.
  const size_t every = std::max<size_t>(count / 100, 1);
  if (report) ctx.progress("fingerprinting", 0.0f);
  // Uses the rate the Fingerprinter settled on, so segment times and measured times agree even
  // when sample_rate was replaced.
  const double r = fp.rate(), length = static_cast<double>(left.size());
  for (size_t i = 0; i < count; ++i) {
    if (i % 16 == 0 && ctx.cancelled()) return JobResult<protocol::FingerprintResult>::fail(JobError::cancelled());
    const auto& seg = (*segments)[i];
    // Compared and clamped as doubles before any index is made.
    const double s = std::round(std::max(seg.startSec, 0.0) * r);
    const double e = std::min(length, std::round(std::max(seg.endSec, 0.0) * r));
    // Empty, reversed or past-the-end segments still add an entry, so results keep the order and
    // count of the request. In a 2 s file at 44100 Hz, 1.0 to 2.5 s becomes samples 44100 to
    // 88200.
    if (!(s < e)) {
      out.segments.push_back(silent());
    } else {
      const size_t a = static_cast<size_t>(s), b = static_cast<size_t>(e);
      std::optional<std::span<const float>> rs;
      if (right) rs = right->subspan(a, b - a);
      out.segments.push_back(fp.measure(left.subspan(a, b - a), rs, pitch));
    }
    if (report && (i + 1) % every == 0) {
      ctx.progress("fingerprinting", static_cast<float>(i + 1) / static_cast<float>(count));
    }
  }
  if (report) ctx.progress("fingerprinting", 1.0f);
  return out;
}

JobResult<protocol::FingerprintResult> run(const protocol::FingerprintArgs& args, const JobCtx& ctx) {
  using R = JobResult<protocol::FingerprintResult>;
  // Checked before loading, so a bad request fails without the cost of decoding. Segment numbers
  // in the message count from 1.
  if (args.segments && !args.segments->empty()) {
    const auto& segs = *args.segments;
    if (segs.size() > kMaxSegments) {
      return R::fail(JobError::failed(fmt::format("Too many segments ({}; at most {})", segs.size(), kMaxSegments)));
    }
    for (size_t i = 0; i < segs.size(); ++i) {
      if (!std::isfinite(segs[i].startSec) || !std::isfinite(segs[i].endSec)) {
        return R::fail(JobError::failed(fmt::format("Segment {} has an invalid time ({}..{})", i + 1,
                                                    dsp::number_text(segs[i].startSec),
                                                    dsp::number_text(segs[i].endSec))));
      }
    }
  }
  ctx.progress("decoding", -1.0f);
  auto audio = audio::load(args.path, ctx);
  if (!audio.ok()) return R::fail(audio.error());
  if (ctx.cancelled()) return R::fail(JobError::cancelled());
  auto& channels = audio->channels;
  const float rate = audio->sample_rate;
  // Must match the rule in the Fingerprinter constructor, or the filter and the measurements would
  // use different rates.
  const float r = std::isfinite(rate) && rate >= 1000.0f ? rate : 44100.0f;
  // A cutoff outside this range is ignored rather than reported. Filtering comes before segments
  // are cut, so the filter does not start afresh at each one. Only the first two channels are
  // measured, so only they are filtered.
  if (args.highpassHz && *args.highpassHz > 0.0f && std::isfinite(*args.highpassHz) && *args.highpassHz < 0.45f * r) {
    for (size_t c = 0; c < std::min<size_t>(channels.size(), 2); ++c) channels[c] = highpass(channels[c], r, *args.highpassHz);
  }
  return fingerprint_channels(channels, args.segments, args.pitch.value_or(false), ctx, rate);
}

}  // namespace analyzer::fingerprint
