/*
 * Measures a stereo signal: peaks, loudness, spectrum, stereo image and tempo. analyze() takes the
 * signal at once, with true peak and loudness on threads of their own; Stream takes it in pieces
 * and hands blocks to two worker lanes, one for the meter and one for true peaks and tempo. Both
 * routes use the same block sizes, frame grids and thresholds and end in assemble(), so a constant
 * changed on one side has to change on the other. Stream::finish() has to drain the lanes before
 * it reads what they computed.
 */
#include "dsp/analysis.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <numbers>
#include <thread>

#include <nlohmann/json.hpp>

#include "dsp/blocks/truepeak.h"
#include "dsp/fft.h"
#include "base/json_clean.h"

namespace dsp::analysis {
namespace {

using fft::Complex;

// NaN, infinite and very low rates all become 48000. The result passes through unchanged a second
// time, so analyze() can hand its own checked rate to functions that check again.
double sane_rate(float rate) { return (std::isfinite(rate) && rate >= 1000.0f) ? rate : 48000.0; }

// The scale is the number of steps per unit: 100 keeps two decimals, so -14.236 becomes -14.24.
float round_to(double x, double scale) { return static_cast<float>(std::round(x * scale) / scale); }

// Levels never go below -120 dB.
double amp_db(double a) { return (!(a > 1e-12)) ? -120.0 : std::max(20.0 * std::log10(a), -120.0); }
// The negated test also sends NaN to -120. Power takes a factor of 10 where amplitude takes 20: a
// power of 0.5 gives -3.01 dB, an amplitude of 0.5 gives -6.02 dB.
double pow_db(double p) { return (!(p > 1e-24)) ? -120.0 : std::max(10.0 * std::log10(p), -120.0); }

// A single NaN would otherwise spread to every bin of a transform or stay in a running sum.
float finite_or_zero(float x) { return std::isfinite(x) ? x : 0.0f; }

// Dividing by n and not n - 1 makes two copies shifted by n / 2 add up to exactly 1. For n = 4 the
// window is 0, 0.5, 1, 0.5.
std::vector<float> periodic_hann(std::size_t n) {
  std::vector<float> w(n);
  for (std::size_t i = 0; i < n; ++i)
    w[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n)));
  return w;
}

// Splits the transform of x + i*y into the spectra of x and y at bin k.
inline void split(std::span<const Complex> z, std::size_t k, Complex& x, Complex& y) {
  // A real signal has at bin n - k the conjugate of its bin k. That lets one complex transform
  // serve two real signals, since the parts can be told apart by this symmetry. The modulo sends
  // bin 0 to itself.
  const std::size_t n = z.size();
  const Complex a = z[k];
  const Complex b = std::conj(z[(n - k) % n]);
  x = 0.5f * (a + b);
  // a - b is 2i times the spectrum of y, and the factor -0.5i takes that off again.
  y = Complex(0.0f, -0.5f) * (a - b);
}

// Runs f on its own thread; the fault, if any, is raised again by join().
class Scoped {
 public:
  template <class F>
  explicit Scoped(F&& f) {
    // If the thread cannot start, f does not run at all and the reason lands in fault_, so the
    // caller handles both kinds of failure in the same way.
    try {
      thread_ = std::thread([this, f = std::forward<F>(f)]() mutable {
        try {
          f();
        } catch (...) {
          fault_ = std::current_exception();
        }
      });
    } catch (...) {
      fault_ = std::current_exception();
    }
  }
  // Waiting here keeps the variables that f captured by reference alive for as long as f runs,
  // even when the caller leaves early.
  ~Scoped() {
    if (thread_.joinable()) thread_.join();
  }
  // This only waits. The caller then looks at fault() and rethrows it.
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // Read this after join(), because the thread writes fault_ without a lock.
  std::exception_ptr fault() const { return fault_; }

 private:
  std::thread thread_;
  std::exception_ptr fault_;
};

// The copy is made only when the first result is not finite, so a normal signal costs no extra
// memory.
float channel_true_peak(std::span<const float> x) {
  float tp = blocks::truepeak::true_peak(x);
  if (std::isfinite(tp)) return tp;
  // Non-finite samples count as silence here, as in every other measure.
  std::vector<float> clean(x.begin(), x.end());
  for (auto& s : clean) s = finite_or_zero(s);
  return blocks::truepeak::true_peak(clean);
}

// The tempo of an onset-strength curve at fps frames per second.
std::optional<float> bpm_from_onsets(const std::vector<double>& onset, double fps) {
  // The curve is flattened against its local mean, smoothed and autocorrelated; then each
  // candidate tempo is scored by how strongly the curve repeats at multiples of its beat length.
  // There is no tempo when the curve is too flat, too short or has no clear winner.
  const std::size_t frames = onset.size();
  // Local mean removal, then a short smoothing.
  const std::size_t W = std::max<std::size_t>(static_cast<std::size_t>(std::floor(0.4 * fps)), 3);
  // Running totals give the sum over a..b as prefix[b + 1] - prefix[a], so the cost per frame does
  // not grow with W.
  std::vector<double> prefix(frames + 1, 0.0);
  for (std::size_t j = 0; j < frames; ++j) prefix[j + 1] = prefix[j] + onset[j];
  std::vector<double> flat(frames);
  for (std::size_t j = 0; j < frames; ++j) {
    // The window is cut at both ends of the curve, and the mean divides by the length that is
    // left.
    const std::size_t a = j >= W ? j - W : 0;
    const std::size_t b = std::min(frames - 1, j + W);
    const double mean = (prefix[b + 1] - prefix[a]) / static_cast<double>(b - a + 1);
    // Only what rises above the neighbourhood counts as an onset; dips become zero.
    flat[j] = std::max(onset[j] - mean, 0.0);
  }
  std::vector<double> s(frames);
  const double kernel[5] = {1, 2, 3, 2, 1};
  double energy = 0.0;
  for (std::size_t j = 0; j < frames; ++j) {
    double acc = 0.0;
    for (int d = -2; d <= 2; ++d) {
      const std::int64_t at = static_cast<std::int64_t>(j) + d;
      if (at >= 0 && at < static_cast<std::int64_t>(frames)) acc += kernel[d + 2] * flat[at];
    }
    // 9 is the sum of the kernel. Neighbours beyond the ends count as zero.
    s[j] = acc / 9.0;
    energy += s[j] * s[j];
  }
  // Silence and perfectly steady sound end here, as does an empty curve.
  if (energy < 1e-9) return std::nullopt;

  // Lags stop at 8 s, or at half the curve so that at least half of the frames still overlap. At
  // 93.75 frames per second the limit is 750.
  const std::size_t L = std::min(frames / 2, static_cast<std::size_t>(std::floor(8.0 * fps)));
  // Lags of up to 2 s must fit, which is two beats at the slowest candidate of 60 BPM.
  if (L < static_cast<std::size_t>(std::floor(2.0 * fps))) return std::nullopt;
  std::vector<double> ac(L + 1, 0.0);
  for (std::size_t m = 0; m <= L; ++m) {
    double acc = 0.0;
    for (std::size_t j = 0; j + m < frames; ++j) acc += s[j] * s[j + m];
    // Long lags have fewer products to add, so each sum is divided by its own count to keep them
    // comparable.
    ac[m] = acc / static_cast<double>(frames - m);
  }
  // Beat lengths rarely fall on whole frames, so values between two lags are interpolated
  // linearly. Positions without a right-hand neighbour within L give zero.
  const auto at = [&](double x) {
    const auto f = static_cast<std::size_t>(std::floor(x));
    if (f + 1 > L) return 0.0;
    const double t = x - static_cast<double>(f);
    return ac[f] + (ac[f + 1] - ac[f]) * t;
  };

  // Tempos from 60.0 to 200.0 BPM in steps of 0.1.
  constexpr int kCandidates = 1401;
  std::vector<double> score(kCandidates, 0.0);
  double total = 0.0;
  for (int i = 0; i < kCandidates; ++i) {
    const float T = 60.0f + 0.1f * static_cast<float>(i);
    // Frames per beat: 120 BPM at 93.75 frames per second gives 46.875.
    const double lag = fps * 60.0 / static_cast<double>(T);
    double sc = 0.0;
    if (lag < static_cast<double>(L)) {
      double num = 0.0, den = 0.0;
      // Up to 16 multiples of the beat are averaged with weights 1 / sqrt(h), so near repeats
      // count more. Dividing by the weights used keeps slow tempos comparable: with L = 750, 60
      // BPM has 7 multiples in range and 120 BPM has 15.
      for (int h = 1; h <= 16 && h * lag < static_cast<double>(L); ++h) {
        num += at(h * lag) / std::sqrt(static_cast<double>(h));
        den += 1.0 / std::sqrt(static_cast<double>(h));
      }
      sc = den > 0.0 ? num / den : 0.0;
    }
    // Half and double tempo score much alike, so a bell curve over octaves centred on 128 BPM
    // decides between them. One octave away, at 64 BPM, the score is multiplied by about 0.61.
    const double octave = std::log2(static_cast<double>(T) / 128.0);
    score[i] = sc * std::exp(-0.5 * octave * octave);
    total += score[i];
  }
  // The strict comparison below keeps the slower tempo on a tie.
  int best = 0;
  for (int i = 1; i < kCandidates; ++i)
    if (score[i] > score[best]) best = i;
  const double top = score[best];
  // The winner must reach over 12% of the curve's own power at lag 0 and stand 1.6 times above the
  // average score. The test is negated so that NaN fails it too.
  if (!(top / std::max(ac[0], 1e-12) > 0.12 && top > 1.6 * (total / kCandidates))) return std::nullopt;

  double T = static_cast<double>(60.0f + 0.1f * static_cast<float>(best));
  // A parabola through the best score and its two neighbours finds the top between steps, so the
  // first and last candidates are left as they are. Scores 0.8, 1.0, 0.9 give den = -0.3 and a
  // shift of about +0.017 BPM.
  if (best >= 1 && best <= kCandidates - 2) {
    const double den = score[best + 1] + score[best - 1] - 2.0 * score[best];
    if (std::fabs(den) > 1e-15) T += 0.1 * (score[best - 1] - score[best + 1]) * 0.5 / den;
  }
  // A value within 0.25 of a whole number snaps to it and others keep one decimal: 127.8 becomes
  // 128, while 127.6 stays.
  const double whole = std::round(T);
  T = std::fabs(T - whole) <= 0.25 ? whole : std::round(T * 10.0) / 10.0;
  return static_cast<float>(T);
}

// What the first pass over the samples sums up.
struct Sums {
  // Counts frames, including those skipped for a non-finite sample, so it gives the duration.
  std::size_t n = 0;
  float peak = 0.0f;
  bool clipping = false;
  double slr = 0.0, sll = 0.0, srr = 0.0;
  int run = 0;  // samples in a row at full scale

  // The fields carry over between calls, so a full-scale run cut by two pieces of a stream is
  // still seen as one run.
  void add(std::span<const float> left, std::span<const float> right) {
    const std::size_t len = std::min(left.size(), right.size());
    for (std::size_t i = 0; i < len; ++i) {
      const float l = left[i], r = right[i];
      // Such a frame counts as clipping but stays out of the peak and the sums, which it would
      // turn into NaN or infinity.
      if (!std::isfinite(l) || !std::isfinite(r)) {
        clipping = true;
        continue;
      }
      const float m = std::max(std::fabs(l), std::fabs(r));
      peak = std::max(peak, m);
      if (m >= 0.9999f) {
        // run holds the count before this sample, so the third full-scale frame in a row sets the
        // flag. Either channel may supply the level, since m is the larger of the two.
        if (run >= 2) clipping = true;
        ++run;
      } else {
        run = 0;
      }
      slr += static_cast<double>(l) * r;
      sll += static_cast<double>(l) * l;
      srr += static_cast<double>(r) * r;
    }
    n += len;
  }
};

// Needs a rate above zero, which both callers ensure through sane_rate(). Derived values use the
// unrounded sums, and rounding comes last.
Analysis assemble(const Sums& sums, float true_peak, const std::optional<Loudness>& loud,
                  const std::optional<Spectrum>& spec, std::optional<float> bpm, float rate) {
  Analysis a;
  const std::size_t n = sums.n;
  const float peak = sums.peak;
  const bool clipping = sums.clipping;
  const double slr = sums.slr, sll = sums.sll, srr = sums.srr;
  const double dn = static_cast<double>(n);
  // Rounded to milliseconds: 96000 frames at 48000 Hz give 2.0.
  a.duration_sec = round_to(dn / rate, 1000.0);
  const double peak_db = amp_db(peak);
  a.peak_db = round_to(peak_db, 100.0);
  // Mean square over both channels together, hence the 2. An empty signal takes the zero branch
  // and avoids a division by zero.
  const double ms = n > 0 ? (sll + srr) / (2.0 * dn) : 0.0;
  if (ms <= 1e-24) {
    a.rms_db = -120.0f;
    a.crest_db = 0.0f;
  } else {
    const double rms_db = pow_db(ms);
    a.rms_db = round_to(rms_db, 100.0);
    // The difference is taken before rounding, so the errors of two rounded numbers do not add up.
    a.crest_db = round_to(peak_db - rms_db, 100.0);
  }
  a.true_peak_db = round_to(amp_db(true_peak), 100.0);
  // The true peak gets a small margin above 1, so tiny interpolation errors around full scale do
  // not raise the flag.
  a.clipping = clipping || peak > 1.0f || true_peak > 1.0001f;

  // With a silent channel the quotient has no meaning, and the result stays at 1. The clamp
  // catches rounding just beyond the limits.
  double corr = 1.0;
  if (sll > 1e-20 && srr > 1e-20) corr = std::clamp(slr / std::sqrt(sll * srr), -1.0, 1.0);
  a.stereo_correlation = round_to(corr, 1000.0);
  // These are the sums of ((l + r) / 2)^2 and ((l - r) / 2)^2, expanded so that no second pass
  // over the samples is needed. Equal channels give a width of 0, opposite ones 1, and sound in
  // one channel alone 0.5.
  const double mid = 0.25 * (sll + srr + 2.0 * slr);
  const double side = 0.25 * (sll + srr - 2.0 * slr);
  a.stereo_width = (mid + side) <= 1e-20 ? 0.0f : round_to(std::clamp(side / (mid + side), 0.0, 1.0), 1000.0);

  // Without a loudness result these fields keep the values that Analysis starts with.
  if (loud) {
    a.lufs_integrated = round_to(loud->integrated, 100.0);
    a.lufs_short_term_max = round_to(loud->short_term_max, 100.0);
    a.loudness_range = round_to(loud->range, 100.0);
    a.energy_curve.reserve(loud->curve.size());
    for (float v : loud->curve) a.energy_curve.push_back(round_to(v, 100.0));
  }
  a.bands = bands(spec, rate);
  a.spectral_centroid_hz = spectral_centroid(spec, rate);
  a.estimated_bpm = bpm;
  return a;
}

// Integrated loudness, the short-term maximum and the range from a meter fed
// to its end; -70 LUFS (and range 0) where the meter has no value.
void finish_loudness(ebur128_state* meter, const std::optional<double>& best, Loudness& out) {
  // Minus infinity marks "no value" both for a failed call and for a signal with nothing to
  // measure, so one isfinite() test covers the two cases.
  double gi = -HUGE_VAL;
  if (ebur128_loudness_global(meter, &gi) != EBUR128_SUCCESS) gi = -HUGE_VAL;
  out.integrated = std::isfinite(gi) ? static_cast<float>(std::max(gi, -70.0)) : -70.0f;
  out.short_term_max = best ? static_cast<float>(std::max(*best, -70.0)) : -70.0f;
  double lra = 0.0;
  if (ebur128_loudness_range(meter, &lra) != EBUR128_SUCCESS) lra = 0.0;
  out.range = std::isfinite(lra) ? static_cast<float>(lra) : 0.0f;
}

}  // namespace

std::optional<Loudness> loudness(std::span<const float> left, std::span<const float> right, float sample_rate) {
  const double rate = sane_rate(sample_rate);
  const std::size_t n = std::min(left.size(), right.size());
  const auto irate = static_cast<unsigned long>(std::lround(rate));
  ebur128_state* st = ebur128_init(2, irate, EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_I | EBUR128_MODE_LRA);
  if (!st) return std::nullopt;
  // Frees the meter on each way out, including the early return inside the loop.
  struct Closer {
    ebur128_state* s;
    ~Closer() { ebur128_destroy(&s); }
  } closer{st};

  Loudness out;
  const std::size_t block = std::max<std::size_t>(static_cast<std::size_t>(std::floor(0.1 * rate)), 1);
  // Rounded up, so a shorter last block counts. With no samples there are no blocks, and the curve
  // stays empty.
  const std::size_t blocks = (n + block - 1) / block;
  // Spreads the readings for the maximum over long signals: 3000 blocks, or five minutes, give
  // every 5th block; up to a minute each block is read.
  const std::size_t every = std::max<std::size_t>((blocks + 599) / 600, 1);
  std::vector<float> inter(2 * block);
  std::optional<double> best;
  std::size_t fed = 0;
  for (std::size_t k = 1; k <= blocks; ++k) {
    const std::size_t len = std::min(block, n - fed);
    for (std::size_t i = 0; i < len; ++i) {
      // The meter would keep a non-finite sample in its sums for good.
      inter[2 * i] = finite_or_zero(left[fed + i]);
      inter[2 * i + 1] = finite_or_zero(right[fed + i]);
    }
    if (ebur128_add_frames_float(st, inter.data(), len) != EBUR128_SUCCESS) return std::nullopt;
    fed += len;
    const bool last = k == blocks;
    // The tenth block is always read because the curve has one point per second, plus one for the
    // end.
    if (k % every == 0 || k % 10 == 0 || last) {
      double s = -HUGE_VAL;
      if (ebur128_loudness_shortterm(st, &s) != EBUR128_SUCCESS) s = -HUGE_VAL;
      // The short-term window is 3 s long, so earlier readings cover it only in part and do not
      // count for the maximum. The last one does, which gives signals under 3 s a value.
      if (std::isfinite(s) && (static_cast<double>(fed) >= 3.0 * rate || last)) best = best ? std::max(*best, s) : s;
      if (k % 10 == 0 || last) out.curve.push_back(std::isfinite(s) ? static_cast<float>(std::max(s, -70.0)) : -70.0f);
    }
  }
  finish_loudness(st, best, out);
  return out;
}

// Averages windowed power spectra of both channels over half-overlapping frames and scales them so
// that the bins add up to about the mean square of the signal.
std::optional<Spectrum> spectrum(std::span<const float> left, std::span<const float> right, float sample_rate) {
  const double rate = sane_rate(sample_rate);
  const std::size_t n = std::min(left.size(), right.size());
  if (n == 0) return std::nullopt;
  // Doubling the frame at high rates keeps the bins equally narrow: 48000 / 4096 and 96000 / 8192
  // are both about 11.7 Hz.
  const std::size_t g = rate > 60000.0 ? 8192 : 4096;
  const auto w = periodic_hann(g);
  double e = 0.0;
  for (float x : w) e += static_cast<double>(x) * x;

  Spectrum out;
  out.g = g;
  out.bins.assign(g / 2 + 1, 0.0);
  fft::Fft transform(g);
  std::vector<Complex> z(g), zz(g);
  const auto half = static_cast<std::int64_t>(g / 2);
  // Starting half a frame early puts each sample into exactly two frames, so the first samples
  // weigh as much as the rest. Positions outside the signal read as zero.
  for (std::int64_t start = -half; start < static_cast<std::int64_t>(n); start += half) {
    for (std::size_t i = 0; i < g; ++i) {
      const std::int64_t at = start + static_cast<std::int64_t>(i);
      float l = 0.0f, r = 0.0f;
      if (at >= 0 && at < static_cast<std::int64_t>(n)) {
        l = finite_or_zero(left[at]);
        r = finite_or_zero(right[at]);
      }
      // Left goes into the real part and right into the imaginary part, so one transform does for
      // both; split() takes them apart.
      z[i] = Complex(w[i] * l, w[i] * r);
    }
    transform.transform(z, zz);
    for (std::size_t k = 0; k <= g / 2; ++k) {
      Complex lk, rk;
      split(zz, k, lk, rk);
      double p = 0.5 * (static_cast<double>(std::norm(lk)) + static_cast<double>(std::norm(rk)));
      // Only half of the bins are kept, so each one also carries the power of its mirror image.
      // Bin 0 and bin g / 2 have no mirror.
      if (k > 0 && k < g / 2) p *= 2.0;
      out.bins[k] += p;
    }
  }
  // For an unscaled transform this undoes its gain g, the window energy e gathered once per half
  // frame, and the length n. A full-scale sine in both channels then adds up to about 0.5, or -3
  // dB.
  const double scale = static_cast<double>(g / 2) / (e * static_cast<double>(g) * static_cast<double>(n));
  for (auto& b : out.bins) b *= scale;
  return out;
}

Bands bands(const std::optional<Spectrum>& spec, float sample_rate) {
  Bands b;
  if (!spec) return b;
  const double rate = sane_rate(sample_rate);
  // The ranges include their lower edge and exclude the upper one, so no bin counts twice. At 48
  // kHz bin 5 (58.6 Hz) goes to the first band and bin 6 (70.3 Hz) to the second; below 20 Hz and
  // from 20 kHz up nothing is counted.
  const double edges[7] = {20, 60, 250, 500, 2000, 6000, 20000};
  double sums[6] = {};
  for (std::size_t k = 0; k < spec->bins.size(); ++k) {
    const double f = static_cast<double>(k) * rate / static_cast<double>(spec->g);
    for (int i = 0; i < 6; ++i)
      if (f >= edges[i] && f < edges[i + 1]) sums[i] += spec->bins[k];
  }
  // The order must match the edges above, because the index is all that ties a sum to its field.
  float* fields[6] = {&b.sub, &b.low, &b.low_mid, &b.mid, &b.high_mid, &b.high};
  for (int i = 0; i < 6; ++i) *fields[i] = round_to(pow_db(sums[i]), 100.0);
  return b;
}

float spectral_centroid(const std::optional<Spectrum>& spec, float sample_rate) {
  if (!spec) return 0.0f;
  const double rate = sane_rate(sample_rate);
  double top = 0.0;
  // The strongest bin sets the floor below: bins 100 dB or more under it are noise that could pull
  // the centre upwards by sheer number.
  for (double p : spec->bins) top = std::max(top, p);
  double num = 0.0, den = 0.0;
  for (std::size_t k = 0; k < spec->bins.size(); ++k) {
    const double f = static_cast<double>(k) * rate / static_cast<double>(spec->g);
    const double p = spec->bins[k];
    if (f < 20.0 || f > 20000.0 || !(p > 1e-10 * top)) continue;
    // Weights by amplitude, not power. Power 4 at 100 Hz and power 1 at 400 Hz give (200 + 400) /
    // 3 = 200 Hz.
    num += f * std::sqrt(p);
    den += std::sqrt(p);
  }
  // With silence no bin passes the floor, so den stays at zero.
  if (den <= 1e-20) return 0.0f;
  return static_cast<float>(std::round(num / den));
}

std::optional<float> estimate_bpm(std::span<const float> left, std::span<const float> right, float sample_rate) {
  const double rate = sane_rate(sample_rate);
  const std::size_t n = std::min(left.size(), right.size());
  if (static_cast<double>(n) < 4.0 * rate) return std::nullopt;

  // Onset strength: spectral flux of log magnitudes, weighted towards the low end.
  constexpr std::size_t kFrame = 1024, kHop = 512;
  // Leaves out frames that would run past the end: the last one ends at (n / 512 - 1) * 512. Four
  // seconds at 48 kHz give 375 - 2 = 373 frames. The signed type lets very short input go negative
  // without wrapping.
  const std::int64_t frames_i = static_cast<std::int64_t>(n / kHop) - 2;
  // This matters at low rates, where four seconds hold few frames: at 1000 Hz there are only 5.
  if (frames_i < 64) return std::nullopt;
  const auto frames = static_cast<std::size_t>(frames_i);
  const double fps = rate / static_cast<double>(kHop);
  // Bins up to about 8 kHz, which is 170 at 48 kHz. The upper limit is half the frame, beyond
  // which a real signal's bins only mirror.
  const std::size_t K = std::clamp<std::size_t>(static_cast<std::size_t>(std::floor(8000.0 / rate * 1024.0)), 8, 512);
  std::vector<float> weight(K, 0.0f);
  // Bin 0 is left out here and in the flux, so a constant offset has no say. At 48 kHz bins 1 to 5
  // get the double weight.
  for (std::size_t k = 1; k < K; ++k) {
    const double f = static_cast<double>(k) * rate / static_cast<double>(kFrame);
    weight[k] = f < 250.0 ? 2.0f : (f < 2500.0 ? 1.0f : 0.25f);
  }
  const auto w = periodic_hann(kFrame);
  fft::Fft transform(kFrame);
  std::vector<Complex> z(kFrame), zz(kFrame);
  std::vector<float> prev(K, 0.0f), cur(K, 0.0f);
  std::vector<double> onset(frames, 0.0);
  const auto mono = [&](std::size_t i) {
    return i < n ? 0.5f * (finite_or_zero(left[i]) + finite_or_zero(right[i])) : 0.0f;
  };
  // Two frames share one transform, as real and imaginary part. With an odd count the last frame
  // goes alone with zeros beside it.
  for (std::size_t j = 0; j < frames; j += 2) {
    const bool pair = j + 1 < frames;
    for (std::size_t i = 0; i < kFrame; ++i) {
      const float a = w[i] * mono(j * kHop + i);
      const float b = pair ? w[i] * mono((j + 1) * kHop + i) : 0.0f;
      z[i] = Complex(a, b);
    }
    transform.transform(z, zz);
    // The earlier frame must come first, since each flux compares with the frame just before it.
    for (std::size_t m = 0; m < (pair ? 2u : 1u); ++m) {
      double s = 0.0;
      for (std::size_t k = 1; k < K; ++k) {
        Complex x, y;
        split(zz, k, x, y);
        cur[k] = std::log(1.0f + 100.0f * std::abs(m == 0 ? x : y));
        // Only rising bins add to the onset, so decaying notes do not count. prev starts at zero,
        // so the first frame contributes its whole level.
        s += weight[k] * std::max(0.0f, cur[k] - prev[k]);
      }
      onset[j + m] = s;
      // Makes this frame the reference for the next without copying; the old contents of cur are
      // overwritten.
      std::swap(prev, cur);
    }
  }

  return bpm_from_onsets(onset, fps);
}

Analysis analyze(std::span<const float> left, std::span<const float> right, float sample_rate) {
  const float rate = static_cast<float>(sane_rate(sample_rate));
  const std::size_t n = std::min(left.size(), right.size());
  left = left.first(n);
  right = right.first(n);

  float true_peak = 0.0f;
  std::optional<Loudness> loud;
  // Writes to true_peak, and the thread below writes to loud. Both are declared before the
  // threads, so they outlive them, and neither may be read before the joins.
  Scoped peak_thread([&] { true_peak = std::max(channel_true_peak(left), channel_true_peak(right)); });
  Scoped loud_thread([&] { loud = loudness(left, right, rate); });

  // First pass: peaks, clipping runs and the stereo sums.
  Sums sums;
  sums.add(left, right);

  std::optional<Spectrum> spec;
  std::optional<float> bpm;
  // A fault on this thread is held until both threads are done. If several parts fail, the caller
  // gets this one first, then that of the peak, then that of the loudness.
  std::exception_ptr here;
  try {
    spec = spectrum(left, right, rate);
    bpm = estimate_bpm(left, right, rate);
  } catch (...) {
    here = std::current_exception();
  }
  peak_thread.join();
  loud_thread.join();
  if (here) std::rethrow_exception(here);
  if (peak_thread.fault()) std::rethrow_exception(peak_thread.fault());
  if (loud_thread.fault()) std::rethrow_exception(loud_thread.fault());

  return assemble(sums, true_peak, loud, spec, bpm, rate);
}

// ---- streaming ---------------------------------------------------------

namespace {

// true_peak() over a signal that arrives in pieces: the largest sample
// magnitude and the interpolated peak around every sample, with the same
// skip of blocks that cannot beat the running maximum.
class PeakStream {
 public:
  PeakStream() : taps_(blocks::truepeak::TruePeak::make()) {
    // gain_ becomes the largest sum of absolute taps of any phase, which bounds how far
    // interpolation can lift a block above its largest sample. It starts at 1, so the samples
    // themselves are covered.
    for (int j = 0; j < 4; ++j) {
      float s = 0.0f, h = 0.0f;
      for (float t : taps_.kaiser[j]) s += std::fabs(t);
      for (float t : taps_.hann[j]) h += std::fabs(t);
      if (s > gain_) gain_ = s;
      if (h > gain_) gain_ = h;
    }
    // Positions near 0 read up to 11 samples back, so zeros stand before the signal and start_ is
    // negative to match.
    buf_.assign(24, 0.0f);  // the silent past
    start_ = -24;
  }

  void push(std::span<const float> x) {
    const std::size_t at = buf_.size();
    buf_.resize(at + x.size());
    float* out = buf_.data() + at;
    float best = best_;
    for (std::size_t i = 0; i < x.size(); ++i) {
      const float c = finite_or_zero(x[i]);
      // Sample magnitudes count at once. The raised maximum also lets run() skip more blocks.
      best = keep(best, c);
      out[i] = c;
    }
    best_ = best;
    n_ += x.size();
    // Position i reads up to i + 12, so the last 12 positions wait for the next piece or for
    // finish().
    run(static_cast<std::int64_t>(n_) - 12);
  }

  // Zeros after the end let the waiting positions be computed. Nothing may be pushed afterwards,
  // as the zeros would then lie inside the signal.
  float finish() {
    buf_.insert(buf_.end(), 24, 0.0f);
    run(static_cast<std::int64_t>(n_));
    return best_;
  }

 private:
  static float keep(float m, float v) {
    const float a = std::fabs(v);
    return a > m ? a : m;
  }
  float at(std::int64_t i) const { return buf_[static_cast<std::size_t>(i - start_)]; }

  // Peaks around positions next_ .. end - 1, whose samples up to i + 12 are
  // all there.
  void run(std::int64_t end) {
    constexpr std::int64_t kBlock = 64;
    while (next_ < end) {
      const std::int64_t b0 = next_, b1 = std::min(b0 + kBlock, end);
      float local = 0.0f;
      // Covers each sample the filters read for this block, from b0 - 11 to (b1 - 1) + 12. A
      // narrower range could skip a block that holds the peak.
      for (std::int64_t i = b0 - 11; i <= b1 + 11; ++i) local = keep(local, at(i));
      // With best_ at 0.9 and a gain_ of 2, a block whose samples stay within 0.45 cannot raise
      // the maximum, and its filters are not run.
      if (local * gain_ > best_) {
        for (std::int64_t i = b0; i < b1; ++i) {
          // The sample itself takes the place of phase 0 of the kaiser taps, so the loop below
          // starts at 1.
          float m = keep(0.0f, at(i));
          for (int j = 1; j < 4; ++j) {
            float acc = 0.0f;
            for (int k = 0; k < 24; ++k) acc += taps_.kaiser[j][k] * at(i + 12 - k);
            m = keep(m, acc);
          }
          for (int j = 0; j < 4; ++j) {
            float acc = 0.0f;
            for (int k = 0; k < 12; ++k) acc += taps_.hann[j][k] * at(i + 6 - k);
            m = keep(m, acc);
          }
          best_ = keep(best_, m);
        }
      }
      next_ = b1;
    }
    // Keep what the next positions still read.
    const std::int64_t dead = next_ - 24 - start_;
    // Erasing moves the rest of the buffer, so it waits until enough has gathered. The 24 samples
    // kept before next_ are more than the 11 that are read.
    if (dead > 4096) {
      buf_.erase(buf_.begin(), buf_.begin() + dead);
      start_ += dead;
    }
  }

  blocks::truepeak::TruePeak taps_;
  float gain_ = 1.0f;
  float best_ = 0.0f;
  std::vector<float> buf_;  // samples from absolute index start_
  std::int64_t start_ = 0;
  // The first position whose surroundings have not been looked at; start_, next_ and n_ all count
  // from the start of the signal.
  std::int64_t next_ = 0;
  std::size_t n_ = 0;
};

// Blocks of samples handed to `take` on a thread of its own, in the order
// they come, so that one stream's measures run side by side. At most kDepth
// blocks wait. Without a thread the blocks are taken as they come.
class Lane {
 public:
  using Take = std::function<void(std::span<const float>, bool last)>;
  explicit Lane(Take take) : take_(std::move(take)) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (...) {
      // Taken on the caller's thread instead.
    }
  }
  // Blocks still queued are taken before the thread ends. A fault is not raised here, only in
  // finish().
  ~Lane() { stop(); }
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  void push(std::span<const float> x, bool last) {
    if (!thread_.joinable()) {
      // With no thread running, take_ is called directly and what it throws goes straight to the
      // caller.
      if (!fault_) take_(x, last);
      return;
    }
    std::unique_lock lock(mutex_);
    // Holds the caller back while 16 blocks wait, which bounds memory when the thread is slower
    // than the input. It also wakes on stopping_, since a failed thread makes no more room.
    room_.wait(lock, [&] { return queue_.size() < kDepth || stopping_; });
    // After a fault the block is dropped; the caller learns of it from finish().
    if (stopping_) return;
    std::vector<float> block;
    // Buffers come back from the thread through spare_, so a steady stream soon stops allocating.
    // The samples are copied, so the caller may reuse its own at once.
    if (!spare_.empty()) {
      block = std::move(spare_.back());
      spare_.pop_back();
    }
    block.assign(x.begin(), x.end());
    queue_.push_back({std::move(block), last});
    ready_.notify_one();
  }

  // Waits for the queued blocks; a fault of the thread is raised here.
  void finish() {
    stop();
    if (fault_) std::rethrow_exception(fault_);
  }

 private:
  static constexpr std::size_t kDepth = 16;

  struct Block {
    std::vector<float> samples;
    bool last = false;
  };

  void run() {
    try {
      for (;;) {
        Block b;
        {
          std::unique_lock lock(mutex_);
          ready_.wait(lock, [&] { return !queue_.empty() || stopping_; });
          // Checked after the wait and before stopping_ matters: a stop ends the loop only once
          // the queue is empty.
          if (queue_.empty()) return;
          b = std::move(queue_.front());
          queue_.pop_front();
        }
        room_.notify_one();
        // Runs without the lock, so push() can queue more in the meantime.
        take_(b.samples, b.last);
        std::lock_guard lock(mutex_);
        spare_.push_back(std::move(b.samples));
      }
    } catch (...) {
      // Written without the lock, because it is read only once the thread has been joined.
      fault_ = std::current_exception();
      // Any lock taken in the loop was released on the way here, so taking it again cannot
      // deadlock. Setting stopping_ and waking room_ frees a caller stuck in push().
      std::lock_guard lock(mutex_);
      stopping_ = true;
      queue_.clear();
      room_.notify_all();
    }
  }

  // Ends the thread once the queue is empty.
  void stop() {
    // A second call, such as the destructor's after finish(), returns here.
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      // Set under the lock so that the thread cannot miss it between testing its condition and
      // going to sleep.
      stopping_ = true;
    }
    ready_.notify_one();
    room_.notify_all();
    thread_.join();
  }

  Take take_;
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<Block> queue_;
  std::vector<std::vector<float>> spare_;
  bool stopping_ = false;
  std::exception_ptr fault_;
  std::thread thread_;
};

// The EBU R128 meter fed interleaved 100 ms blocks on a lane of its own: it
// costs about as much as the rest of the stream put together.
class MeterStream {
 public:
  MeterStream(double rate, std::size_t every) : rate_(rate), every_(every) {
    const auto irate = static_cast<unsigned long>(std::lround(rate));
    meter_ = ebur128_init(2, irate, EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_I | EBUR128_MODE_LRA);
    // Without a meter the lane still takes blocks, but measure() ignores them and finish() returns
    // nothing.
    ok_ = meter_ != nullptr;
    lane_.emplace([this](std::span<const float> inter, bool last) { measure(inter, last); });
  }
  ~MeterStream() {
    // The lane's thread uses the meter, so it has to end before the meter is destroyed.
    lane_.reset();
    if (meter_) ebur128_destroy(&meter_);
  }
  MeterStream(const MeterStream&) = delete;
  MeterStream& operator=(const MeterStream&) = delete;

  // Interleaved stereo frames; the last block ends the input.
  void push(std::span<const float> inter, bool last) {
    lane_->push(inter, last);
  }

  // Waits for the queued blocks; the loudness when the meter worked.
  std::optional<Loudness> finish() {
    // After this the thread is gone, and the meter, best_ and loud_ can be read without a lock.
    // loud_ is moved out below, so this is called once.
    lane_->finish();
    if (!ok_) return std::nullopt;
    finish_loudness(meter_, best_, loud_);
    return std::move(loud_);
  }

 private:
  // Runs on the lane and takes the same readings as the loop in loudness(). That holds only if
  // each block but the last is a full 100 ms, which Stream::push() sees to.
  void measure(std::span<const float> inter, bool last) {
    if (!ok_) return;
    const std::size_t len = inter.size() / 2;
    ++k_;
    if (ebur128_add_frames_float(meter_, inter.data(), len) != EBUR128_SUCCESS) {
      // One failure gives up the whole loudness result; later blocks pass through unmeasured.
      ok_ = false;
      return;
    }
    fed_ += len;
    if (k_ % every_ == 0 || k_ % 10 == 0 || last) {
      double s = -HUGE_VAL;
      if (ebur128_loudness_shortterm(meter_, &s) != EBUR128_SUCCESS) s = -HUGE_VAL;
      if (std::isfinite(s) && (static_cast<double>(fed_) >= 3.0 * rate_ || last)) best_ = best_ ? std::max(*best_, s) : s;
      if (k_ % 10 == 0 || last) loud_.curve.push_back(std::isfinite(s) ? static_cast<float>(std::max(s, -70.0)) : -70.0f);
    }
  }

  double rate_;
  std::size_t every_;
  ebur128_state* meter_ = nullptr;
  bool ok_ = false;
  std::size_t k_ = 0, fed_ = 0;
  std::optional<double> best_;
  Loudness loud_;
  std::optional<Lane> lane_;
};

}  // namespace

struct Stream::State {
  double rate = 48000.0;
  std::optional<std::size_t> expected;
  Sums sums;
  // While the tempo lane runs, these two belong to it, as do mono, onset and the other tempo
  // fields. The calling thread may touch them again only after tempo->finish().
  PeakStream peak_l, peak_r;

  // Loudness, fed in blocks of 100 ms.
  std::size_t block = 1;
  std::vector<float> inter;
  std::size_t inter_len = 0;
  std::unique_ptr<MeterStream> meter;

  // Spectrum: frames of g with hop g / 2, the first centred on 0.
  std::size_t g = 4096;
  std::vector<float> window;
  double window_energy = 0.0;
  fft::Fft spec_fft{4096};
  std::vector<Complex> z, zz;
  std::vector<float> sl, sr;  // samples from spec_start on
  std::int64_t spec_start = 0;
  std::vector<double> bins;
  bool spec_any = false;

  // Tempo: mono frames of 1024 with hop 512, from sample 0.
  static constexpr std::size_t kFrame = 1024, kHop = 512;
  std::size_t K = 8;
  std::vector<float> weight, bw, prev, cur;
  fft::Fft bpm_fft{kFrame};
  std::vector<Complex> tz, tzz;
  std::vector<float> mono;  // from sample bpm_base on
  // bpm_base is the sample index of mono[0], and bpm_next is the next frame to compute.
  std::size_t bpm_base = 0, bpm_next = 0;
  std::vector<double> onset;
  std::vector<float> both;
  // Takes both channels, one after the other, for the true peaks and the
  // tempo frames; the last member, so it ends before what it uses.
  std::optional<Lane> tempo;

  void feed_meter(bool last) {
    // Avoids an empty block. A stream without samples thus sends nothing, and its curve stays
    // empty as in loudness().
    if (inter_len == 0) return;
    meter->push(std::span<const float>(inter.data(), 2 * inter_len), last);
    inter_len = 0;
  }

  // Needs exactly g samples in sl and sr. It adds one frame to the bins and keeps the second half
  // as the start of the next frame.
  void spectrum_frame() {
    for (std::size_t i = 0; i < g; ++i) z[i] = Complex(window[i] * sl[i], window[i] * sr[i]);
    spec_fft.transform(z, zz);
    for (std::size_t k2 = 0; k2 <= g / 2; ++k2) {
      Complex lk, rk;
      split(zz, k2, lk, rk);
      double p = 0.5 * (static_cast<double>(std::norm(lk)) + static_cast<double>(std::norm(rk)));
      if (k2 > 0 && k2 < g / 2) p *= 2.0;
      bins[k2] += p;
    }
    sl.erase(sl.begin(), sl.begin() + static_cast<std::ptrdiff_t>(g / 2));
    sr.erase(sr.begin(), sr.begin() + static_cast<std::ptrdiff_t>(g / 2));
    spec_start += static_cast<std::int64_t>(g / 2);
  }

  // One or two tempo frames from `j` on.
  void bpm_frames(std::size_t j, bool pair) {
    std::vector<Complex>& in = tz;
    // The frame's place in mono after earlier samples were dropped. 1024 samples must follow it,
    // or 1536 for a pair.
    const float* a = mono.data() + (j * kHop - bpm_base);
    for (std::size_t i = 0; i < kFrame; ++i) in[i] = Complex(bw[i] * a[i], pair ? bw[i] * a[i + kHop] : 0.0f);
    bpm_fft.transform(std::span<const Complex>(in.data(), kFrame), std::span<Complex>(tzz.data(), kFrame));
    const std::span<const Complex> spec(tzz.data(), kFrame);
    for (std::size_t m = 0; m < (pair ? 2u : 1u); ++m) {
      double s = 0.0;
      for (std::size_t k2 = 1; k2 < K; ++k2) {
        Complex x, y;
        split(spec, k2, x, y);
        cur[k2] = std::log(1.0f + 100.0f * std::abs(m == 0 ? x : y));
        s += weight[k2] * std::max(0.0f, cur[k2] - prev[k2]);
      }
      onset.push_back(s);
      std::swap(prev, cur);
    }
  }

  // Pairs of tempo frames that surely lie inside the signal, given that at
  // least `have` samples exist.
  void bpm_run(std::size_t have, bool at_end) {
    // The same count as in estimate_bpm(), held at 0 where the unsigned subtraction would wrap.
    const std::size_t frames = at_end ? (have / kHop >= 2 ? have / kHop - 2 : 0) : 0;
    while (true) {
      const std::size_t j = bpm_next;
      if (at_end) {
        if (j >= frames) break;
        const bool pair = j + 1 < frames;
        bpm_frames(j, pair);
        bpm_next += pair ? 2 : 1;
      } else {
        // The pair reads 1536 samples but waits for 2048. Frame j + 1 counts only if j + 1 < have
        // / 512 - 2, so at j = 0 four hops are needed; running earlier could add a frame that the
        // full count leaves out.
        if (have < (j + 4) * kHop) break;
        bpm_frames(j, true);
        bpm_next += 2;
      }
    }
    // Dropped in large steps, as each erase moves what remains. Memory stays bounded for a stream
    // of any length.
    const std::size_t keep_from = bpm_next * kHop;
    if (keep_from > bpm_base + 65536) {
      mono.erase(mono.begin(), mono.begin() + static_cast<std::ptrdiff_t>(keep_from - bpm_base));
      bpm_base = keep_from;
    }
  }
};

Stream::Stream(float sample_rate, std::optional<std::size_t> expected_frames) : s_(std::make_unique<State>()) {
  State& s = *s_;
  s.rate = sane_rate(sample_rate);
  s.expected = expected_frames;
  s.block = std::max<std::size_t>(static_cast<std::size_t>(std::floor(0.1 * s.rate)), 1);
  // Without an expected length this is 0, so the interval below becomes 1 and the meter is read
  // after each block.
  const std::size_t n = expected_frames.value_or(0);
  const std::size_t blocks = (n + s.block - 1) / s.block;
  s.inter.assign(2 * s.block, 0.0f);
  s.meter = std::make_unique<MeterStream>(s.rate, std::max<std::size_t>((blocks + 599) / 600, 1));

  s.g = s.rate > 60000.0 ? 8192 : 4096;
  s.window = periodic_hann(s.g);
  for (float x : s.window) s.window_energy += static_cast<double>(x) * x;
  s.spec_fft = fft::Fft(s.g);
  s.z.assign(s.g, Complex{});
  s.zz.assign(s.g, Complex{});
  s.tz.assign(State::kFrame, Complex{});
  s.tzz.assign(State::kFrame, Complex{});
  s.bins.assign(s.g / 2 + 1, 0.0);
  // The first frame starts half a frame before the signal.
  s.sl.assign(s.g / 2, 0.0f);
  s.sr.assign(s.g / 2, 0.0f);
  // Matches the half frame of zeros put into sl and sr, so this frame grid is the same as in
  // spectrum().
  s.spec_start = -static_cast<std::int64_t>(s.g / 2);

  s.K = std::clamp<std::size_t>(static_cast<std::size_t>(std::floor(8000.0 / s.rate * 1024.0)), 8, 512);
  s.weight.assign(s.K, 0.0f);
  for (std::size_t k = 1; k < s.K; ++k) {
    const double f = static_cast<double>(k) * s.rate / static_cast<double>(State::kFrame);
    s.weight[k] = f < 250.0 ? 2.0f : (f < 2500.0 ? 1.0f : 0.25f);
  }
  s.bw = periodic_hann(State::kFrame);
  s.prev.assign(s.K, 0.0f);
  s.cur.assign(s.K, 0.0f);
  // The lambda refers to the State on the heap, not to the Stream object. It starts last, when the
  // buffers it uses have their sizes.
  s.tempo.emplace([&s](std::span<const float> both, bool) {
    // The block holds the whole left channel followed by the whole right one, unlike the
    // interleaved blocks for the meter.
    const std::size_t len = both.size() / 2;
    const auto left = both.first(len), right = both.subspan(len);
    s.peak_l.push(left);
    s.peak_r.push(right);
    const std::size_t had = s.mono.size();
    s.mono.resize(had + len);
    float* mono = s.mono.data() + had;
    for (std::size_t i = 0; i < len; ++i) mono[i] = 0.5f * (finite_or_zero(left[i]) + finite_or_zero(right[i]));
    // The number of samples seen so far, including those already dropped from the front.
    s.bpm_run(s.bpm_base + s.mono.size(), false);
  });
}

Stream::~Stream() = default;

void Stream::push(std::span<const float> left, std::span<const float> right) {
  State& s = *s_;
  const std::size_t len = std::min(left.size(), right.size());
  left = left.first(len);
  right = right.first(len);
  if (len == 0) return;
  s.sums.add(left, right);

  for (std::size_t i = 0; i < len;) {
    // A full block waits until more audio shows it is not the last.
    if (s.inter_len == s.block) s.feed_meter(false);
    // Cuts at block borders, so the meter gets the same blocks however the caller splits the
    // signal.
    const std::size_t take = std::min(s.block - s.inter_len, len - i);
    float* out = s.inter.data() + 2 * s.inter_len;
    for (std::size_t t = 0; t < take; ++t) {
      out[2 * t] = finite_or_zero(left[i + t]);
      out[2 * t + 1] = finite_or_zero(right[i + t]);
    }
    s.inter_len += take;
    i += take;
  }

  for (std::size_t i = 0; i < len;) {
    const std::size_t have = s.sl.size();
    // Fills no further than one frame. The frame then runs at once and frees half of the space, so
    // the loop always moves on.
    const std::size_t take = std::min(s.g - have, len - i);
    s.sl.resize(have + take);
    s.sr.resize(have + take);
    float* ol = s.sl.data() + have;
    float* orr = s.sr.data() + have;
    for (std::size_t t = 0; t < take; ++t) {
      ol[t] = finite_or_zero(left[i + t]);
      orr[t] = finite_or_zero(right[i + t]);
    }
    i += take;
    if (s.sl.size() == s.g) s.spectrum_frame();
  }
  s.spec_any = true;

  // Only a scratch buffer: the lane copies it, or works through it before push() returns.
  s.both.assign(left.begin(), left.end());
  s.both.insert(s.both.end(), right.begin(), right.end());
  s.tempo->push(s.both, false);
}

Analysis Stream::finish() {
  State& s = *s_;
  const std::size_t n = s.sums.n;
  const float rate = static_cast<float>(s.rate);
  // Comes first because the peaks and tempo fields belong to the lane until it has ended. A fault
  // from its thread is raised here.
  s.tempo->finish();
  float true_peak = std::max(s.peak_l.finish(), s.peak_r.finish());

  // The block held back by push() goes out now, marked as the last, so the meter takes its closing
  // reading.
  s.feed_meter(true);

  std::optional<Spectrum> spec;
  if (n > 0) {
    // The frames still to come start before the end; zeros fill them.
    while (s.spec_start < static_cast<std::int64_t>(n)) {
      // Pads the half-filled frame with zeros. With g = 4096 and n = 5000, push() has done the
      // frames at -2048 and 0, and this loop does those at 2048 and 4096.
      s.sl.resize(s.g, 0.0f);
      s.sr.resize(s.g, 0.0f);
      s.spectrum_frame();
    }
    Spectrum out;
    out.g = s.g;
    // The bins are moved out, so finish() can give a result only once.
    out.bins = std::move(s.bins);
    const double scale =
        static_cast<double>(s.g / 2) / (s.window_energy * static_cast<double>(s.g) * static_cast<double>(n));
    for (auto& b : out.bins) b *= scale;
    spec = std::move(out);
  }

  std::optional<float> bpm;
  // The same two length limits as in estimate_bpm(), so both routes refuse the same signals.
  if (!(static_cast<double>(n) < 4.0 * s.rate) && static_cast<std::int64_t>(n / State::kHop) - 2 >= 64) {
    // Computes the frames that bpm_run() held back while the end was unknown, including a single
    // last one.
    s.bpm_run(n, true);
    bpm = bpm_from_onsets(s.onset, s.rate / static_cast<double>(State::kHop));
  }
  // Waited for last, so the meter's lane could work alongside the spectrum and tempo steps above.
  const std::optional<Loudness> loud = s.meter->finish();
  return assemble(s.sums, true_peak, loud, spec, bpm, rate);
}

// Found by the JSON library through the argument's namespace, which is how the assignment of
// a.bands below turns into an object.
void to_json(nlohmann::json& j, const Bands& b) {
  j = nlohmann::json::object();
  j["sub"] = json_clean::f32(b.sub);
  j["low"] = json_clean::f32(b.low);
  j["lowMid"] = json_clean::f32(b.low_mid);
  j["mid"] = json_clean::f32(b.mid);
  j["highMid"] = json_clean::f32(b.high_mid);
  j["high"] = json_clean::f32(b.high);
}

void to_json(nlohmann::json& j, const Analysis& a) {
  j = nlohmann::json::object();
  j["durationSec"] = json_clean::f32(a.duration_sec);
  j["peakDb"] = json_clean::f32(a.peak_db);
  j["truePeakDb"] = json_clean::f32(a.true_peak_db);
  j["rmsDb"] = json_clean::f32(a.rms_db);
  j["crestDb"] = json_clean::f32(a.crest_db);
  j["lufsIntegrated"] = json_clean::f32(a.lufs_integrated);
  j["lufsShortTermMax"] = json_clean::f32(a.lufs_short_term_max);
  j["loudnessRange"] = json_clean::f32(a.loudness_range);
  j["clipping"] = a.clipping;
  j["stereoCorrelation"] = json_clean::f32(a.stereo_correlation);
  j["stereoWidth"] = json_clean::f32(a.stereo_width);
  j["bands"] = a.bands;
  // Starts as an array so that an empty curve is written as [] and not as null.
  nlohmann::json curve = nlohmann::json::array();
  for (float v : a.energy_curve) curve.push_back(json_clean::f32(v));
  j["energyCurve"] = std::move(curve);
  // The tempo is the one optional value here, so it goes through a helper of its own.
  j["estimatedBpm"] = json_clean::opt_f32(a.estimated_bpm);
  j["spectralCentroidHz"] = json_clean::f32(a.spectral_centroid_hz);
}

}  // namespace dsp::analysis
