/*
 * Turns a signal into short-time power spectra and reduces these to curves per frame: band levels
 * in dB, rises of wider regions, percussive sums and rise flatness, and from them the onset
 * frames. In frame_features() the spectrogram passes through a callback piece by piece; each frame
 * leaves a few small rows there and goes on to SpanFeatures, whose threads fill rows allocated
 * beforehand. Levels are clamped to 55 dB below the loudest one, which is known after the last
 * frame, so clamping and rises follow the pass. onsets() builds on this with flux() and
 * merged_onsets(). Long work polls JobCtx, and a cancelled frame_features() or onsets() gives
 * nullopt.
 */
#include "analyzer/features.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <functional>
#include <memory>
#include <numeric>
#include <system_error>
#include <thread>

#include "dsp/fft.h"

namespace analyzer::features {

namespace {

// The total order of floats among finite values: -0 before +0.
bool total_less(float a, float b) { return a < b || (a == b && std::signbit(a) && !std::signbit(b)); }

// Copies, so that select() can reorder the values without touching the caller's data. NaN has to
// go because it has no place in the order nth_element relies on.
std::vector<float> finite(std::span<const float> v) {
  std::vector<float> out;
  out.reserve(v.size());
  for (float x : v) {
    if (std::isfinite(x)) out.push_back(x);
  }
  return out;
}

// Needs rank < v.size(); both callers return early on an empty vector. Leaves v partly reordered.
float select(std::vector<float>& v, size_t rank) {
  std::nth_element(v.begin(), v.begin() + static_cast<long>(rank), v.end(), total_less);
  return v[rank];
}

// Halves go away from zero: 2.5 gives 3 and -2.5 gives -3. The cast is undefined for NaN and
// infinity, which is why log_bands() tests its edge first.
long round_away(double x) { return static_cast<long>(std::round(x)); }

}  // namespace

// With an even count this is the upper of the two middle values, not their mean: {1, 2, 3, 4} has
// rank 2 and gives 3. Without a finite value the result is 0.
float median(std::span<const float> values) {
  auto v = finite(values);
  if (v.empty()) return 0.0f;
  return select(v, v.size() / 2);
}

// Nearest rank without interpolation, p running from 0 to 1: five values and p = 0.9 give
// round(3.6) = 4, the largest. A NaN p keeps rank 0, the smallest value, since casting NaN to an
// integer is undefined.
float percentile(std::span<const float> values, float p) {
  auto v = finite(values);
  if (v.empty()) return 0.0f;
  size_t rank = 0;
  if (!std::isnan(p)) {
    float q = std::clamp(p, 0.0f, 1.0f);
    rank = std::min(static_cast<size_t>(std::round(q * static_cast<float>(v.size() - 1))), v.size() - 1);
  }
  return select(v, rank);
}

// Centred mean over n / 2 values on either side plus the middle one, so n = 4 averages five values
// and n = 0 or 1 still averages three. Near the ends the window shrinks and the sum is divided by
// the values really inside it.
std::vector<float> moving_average(std::span<const float> curve, size_t n) {
  const size_t len = curve.size();
  std::vector<float> out(len);
  if (len == 0) return out;
  const size_t h = std::max<size_t>(n / 2, 1);
  // Running sums make the cost independent of n. They are doubles because each mean is the
  // difference of two sums that grow with the curve, where a float would lose the low digits.
  std::vector<double> prefix(len + 1, 0.0);
  for (size_t i = 0; i < len; ++i) prefix[i + 1] = prefix[i] + static_cast<double>(curve[i]);
  for (size_t i = 0; i < len; ++i) {
    size_t lo = i >= h ? i - h : 0;
    size_t hi = std::min(len, i + h + 1);
    out[i] = static_cast<float>((prefix[hi] - prefix[lo]) / static_cast<double>(hi - lo));
  }
  return out;
}

// A peak lies strictly above its threshold, is no lower than its left neighbour and is higher than
// its right one, so a plateau counts once, at its last frame: {0, 3, 3, 0} gives index 2. The
// first and last frames can't be peaks. `threshold` must cover the curve.
std::vector<size_t> pick_peaks(std::span<const float> curve, std::span<const float> threshold, size_t min_distance) {
  std::vector<size_t> cand;
  for (size_t i = 1; i + 1 < curve.size(); ++i) {
    if (curve[i] > threshold[i] && curve[i] >= curve[i - 1] && curve[i] > curve[i + 1]) cand.push_back(i);
  }
  if (min_distance < 2) return cand;
  // Highest first, and on equal height the earlier one, as the sort is stable. A candidate is
  // dropped for being near a kept peak, not near a dropped one: heights 6, 5, 4 at frames 10, 12,
  // 14 with distance 3 keep 10 and 14.
  std::vector<size_t> order = cand;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return curve[a] > curve[b]; });
  std::vector<size_t> kept;
  for (size_t i : order) {
    bool near = std::any_of(kept.begin(), kept.end(), [&](size_t j) {
      return (i > j ? i - j : j - i) < min_distance;
    });
    if (!near) kept.push_back(i);
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

// Each curve comes with an absolute floor. A peak must exceed both that floor and the local mean
// plus k standard deviations of the whole curve, so the floor decides where a curve is nearly
// flat. At 172.27 frames per second the mean spans about 68 frames, and peaks of one curve stay 5
// frames apart.
std::vector<size_t> merged_onsets(const std::vector<std::pair<std::span<const float>, float>>& curves,
                                  float frame_rate, float k, float gap_sec) {
  const size_t window = static_cast<size_t>(std::max(0.0f, std::trunc(frame_rate * 0.4f)));
  const size_t distance = static_cast<size_t>(std::max(round_away(frame_rate * 0.03f), 1L));
  const size_t gap = static_cast<size_t>(std::max(round_away(frame_rate * gap_sec), 1L));
  std::vector<size_t> all;
  for (const auto& [curve, floor] : curves) {
    if (curve.size() < 3) continue;
    double mean = 0;
    for (float x : curve) mean += x;
    mean /= static_cast<double>(curve.size());
    double var = 0;
    for (float x : curve) var += (x - mean) * (x - mean);
    const float sigma = static_cast<float>(std::sqrt(var / static_cast<double>(curve.size())));
    auto avg = moving_average(curve, window);
    std::vector<float> thr(curve.size());
    for (size_t i = 0; i < curve.size(); ++i) thr[i] = std::max(avg[i] + k * sigma, floor);
    auto peaks = pick_peaks(curve, thr, distance);
    all.insert(all.end(), peaks.begin(), peaks.end());
  }
  // The peaks were appended curve by curve; the gap test below needs them in time order.
  std::sort(all.begin(), all.end());
  std::vector<size_t> out;
  for (size_t f : all) {
    // The gap is counted from the last onset kept, so the earliest frame of a cluster stands for
    // it: 10, 13, 16 with a gap of 5 give 10 and 16.
    if (out.empty() || f >= out.back() + gap) out.push_back(f);
  }
  return out;
}

namespace {

// Frames [first, end) of the spectrogram `s` describes, into s.power (frame
// first at row 0). first is even, so frames pair up as in the whole.
class FrameMaker {
 public:
  // Prepares a periodic Hann window (divided by n, not n - 1). With lead_frames, frame t is
  // centred on sample (t - lead_frames) * hop, so the first frames look at the silence before the
  // signal.
  FrameMaker(std::span<const float> x, size_t n, size_t hop, size_t lead_frames = 0)
      : x_(x), n_(n), hop_(hop), lead_(lead_frames), fft_(n), buf_(n), z_(n) {
    window_.resize(n);
    for (size_t i = 0; i < n; ++i) {
      const double phase = 2.0 * M_PI * static_cast<double>(i) / static_cast<double>(n);
      window_[i] = 0.5f - 0.5f * static_cast<float>(std::cos(phase));
    }
  }

  // False once the job is cancelled (read before each pair whose first
  // frame is a multiple of 512).
  bool make(Spectrogram& s, size_t first, size_t end, const JobCtx& ctx) {
    // Gets two frames from one complex transform: the even frame is the real part of the input,
    // the odd one the imaginary part. s.power must already hold (end - first) rows of s.bins
    // values. An odd last frame goes alone, with a zero imaginary part.
    const long len = static_cast<long>(x_.size());
    const long half = static_cast<long>(n_ / 2);
    for (size_t t = first; t < end; t += 2) {
      if (t % 512 == 0 && ctx.cancelled()) return false;
      const bool pair = t + 1 < end;
      fill(t, len, half, pair);
      fft_.transform(buf_, z_);
      float* p0 = &s.power[(t - first) * s.bins];
      float* p1 = pair ? &s.power[(t + 1 - first) * s.bins] : nullptr;
      for (size_t k = 0; k < s.bins; ++k) {
        // The mirror bin, with bin 0 its own mirror through the modulo. The spectrum of a real
        // frame is conjugate symmetric, so the part of z_ that is symmetric between k and m
        // belongs to the first frame and the antisymmetric part to the second. The sign of bi is
        // left aside because it is squared.
        size_t m = (n_ - k) % n_;
        float ar = (z_[k].real() + z_[m].real()) / 2, ai = (z_[k].imag() - z_[m].imag()) / 2;
        p0[k] = ar * ar + ai * ai;
        if (p1) {
          float br = (z_[k].imag() + z_[m].imag()) / 2, bi = (z_[k].real() - z_[m].real()) / 2;
          p1[k] = bi * bi + br * br;
        }
      }
    }
    return true;
  }

 private:
  void fill(size_t t, long len, long half, bool pair) {
    // Signed arithmetic, with each product cast on its own: frame 0 of a 1024-point transform
    // starts at sample -512, and an unsigned difference would wrap. Positions outside the signal
    // read as zero.
    const long a0 = static_cast<long>(t * hop_) - static_cast<long>(lead_ * hop_) - half;
    const long a1 = a0 + static_cast<long>(hop_);
    for (size_t i = 0; i < n_; ++i) {
      const long at0 = a0 + static_cast<long>(i), at1 = a1 + static_cast<long>(i);
      const float re = (at0 >= 0 && at0 < len) ? x_[static_cast<size_t>(at0)] * window_[i] : 0.0f;
      const float im = pair && at1 >= 0 && at1 < len ? x_[static_cast<size_t>(at1)] * window_[i] : 0.0f;
      buf_[i] = {re, im};
    }
  }

  std::span<const float> x_;
  size_t n_, hop_, lead_;
  std::vector<float> window_;
  dsp::fft::Fft fft_;
  std::vector<dsp::fft::Complex> buf_, z_;
};

// The layout of power_spectrogram's result, without its values.
Spectrogram layout(size_t signal_len, size_t n, size_t hop, size_t highest_bin, float sample_rate) {
  Spectrogram s;
  s.fft_size = n;
  s.hop = hop;
  s.sample_rate = sample_rate;
  // Frames are centred on the multiples of hop from sample 0 on: 1000 samples at hop 256 give 3 +
  // 1 = 4 frames, at 0, 256, 512 and 768.
  s.frames = signal_len == 0 || hop == 0 ? 0 : signal_len / hop + 1;
  // highest_bin is itself included: 1024 points and a highest bin of 512 give 513 bins, from DC to
  // half the sample rate.
  s.bins = std::min(n / 2, highest_bin) + 1;
  if (s.frames > 0 && n == 0) s.frames = 0;
  return s;
}

}  // namespace

std::optional<Spectrogram> power_spectrogram(std::span<const float> x, size_t n, size_t hop, size_t highest_bin,
                                             const JobCtx& ctx, float sample_rate) {
  Spectrogram s = layout(x.size(), n, hop, highest_bin, sample_rate);
  s.power.assign(s.frames * s.bins, 0.0f);
  // The flag is read only before a pair of frames; with no frame there is
  // nothing to stop.
  if (s.frames == 0) return s;
  FrameMaker maker(x, n, hop);
  if (!maker.make(s, 0, s.frames, ctx)) return std::nullopt;
  return s;
}

// Calls `use` with consecutive pieces in time order. One Spectrogram is refilled for each of them,
// so the callback must copy what it wants to keep. A false return means cancelled, perhaps after
// some pieces were delivered; a signal without frames returns true and makes no call.
bool spectrogram_pieces(std::span<const float> x, size_t n, size_t hop, size_t highest_bin, const JobCtx& ctx,
                        float sample_rate, size_t piece_frames,
                        const std::function<void(const Spectrogram& piece, size_t first)>& use, size_t lead_frames) {
  Spectrogram whole = layout(x.size(), n, hop, highest_bin, sample_rate);
  if (whole.frames == 0) return true;
  whole.frames += lead_frames;
  // Rounded down to an even number, at least 2 (513 becomes 512), so each piece starts on an even
  // frame. The same frames then share a transform as in one pass over the whole, and rounding
  // errors match too.
  piece_frames = std::max<size_t>(2, piece_frames & ~size_t{1});
  FrameMaker maker(x, n, hop, lead_frames);
  Spectrogram piece = whole;
  for (size_t first = 0; first < whole.frames; first += piece_frames) {
    const size_t end = std::min(whole.frames, first + piece_frames);
    piece.frames = end - first;
    piece.power.assign(piece.frames * piece.bins, 0.0f);
    if (!maker.make(piece, first, end, ctx)) return false;
    use(piece, first);
  }
  return true;
}

// Cuts the bins into adjoining ranges whose edges grow by a constant ratio. Bin 0 and the last bin
// stay out, and fewer bands than `count` come back once the bins run out.
Bands log_bands(const Spectrogram& spec, size_t count, float lo_hz, float hi_hz) {
  Bands b;
  if (spec.fft_size == 0 || spec.bins < 2 || count == 0) return b;
  const float w = spec.sample_rate / static_cast<float>(spec.fft_size);
  const long bins = static_cast<long>(spec.bins);
  long s = std::max(static_cast<long>(std::floor(lo_hz / w)), 1L);
  for (size_t j = 1; j <= count && s < bins - 1; ++j) {
    // Low edges can lie closer together than the bins, so each band takes at least one. At 44100
    // Hz and 1024 points a bin is 43.07 Hz wide; from 30 Hz to 21609 Hz in 48 bands the first edge
    // is about 0.8 bins, rounds to 1 and is raised to 2, giving the band [1, 2). The low bands
    // thus sit above their nominal edges until the spacing catches up.
    float edge = lo_hz * std::pow(hi_hz / lo_hz, static_cast<float>(j) / static_cast<float>(count)) / w;
    long e = std::isfinite(edge) ? round_away(edge) : bins;
    e = std::min(e, bins - 1);
    e = std::max(e, s + 1);
    e = std::min(e, bins);
    if (e <= s) break;
    b.ranges.emplace_back(static_cast<size_t>(s), static_cast<size_t>(e));
    b.centres.push_back(w * static_cast<float>(s + e) / 2.0f);
    s = e;
  }
  return b;
}

// Takes the mean power per bin, so a wide band isn't louder merely for its width. The 1e-12 puts
// digital silence at -120 dB instead of minus infinity.
std::vector<std::vector<float>> band_db(const Spectrogram& spec, const Bands& bands) {
  std::vector<std::vector<float>> out(spec.frames, std::vector<float>(bands.ranges.size()));
  float top = -INFINITY;
  for (size_t t = 0; t < spec.frames; ++t) {
    auto frame = spec.frame(t);
    for (size_t j = 0; j < bands.ranges.size(); ++j) {
      auto [s, e] = bands.ranges[j];
      float sum = 0;
      for (size_t k = s; k < e; ++k) sum += frame[k];
      float level = 10.0f * std::log10(sum / static_cast<float>(e - s) + 1e-12f);
      out[t][j] = level;
      top = std::max(top, level);
    }
  }
  // Needs the loudest level of the whole file, hence a second pass. Without the clamp, a step from
  // -120 dB to a still very quiet level would count as a huge rise.
  for (auto& row : out) {
    for (float& v : row) v = std::max(v, top - 55.0f);
  }
  return out;
}

// Mean rise in dB since the frame before, over the bands whose centre lies in [lo_hz, hi_hz).
// Falls count as zero instead of cancelling rises: +6, -3 and 0 dB in three bands give 2. Frame 0
// has no predecessor and stays 0, as does the whole curve when no band is chosen.
std::vector<float> flux(const std::vector<std::vector<float>>& levels, const Bands& bands, float lo_hz, float hi_hz) {
  std::vector<size_t> chosen;
  for (size_t j = 0; j < bands.centres.size(); ++j) {
    if (lo_hz <= bands.centres[j] && bands.centres[j] < hi_hz) chosen.push_back(j);
  }
  std::vector<float> out(levels.size(), 0.0f);
  if (chosen.empty()) return out;
  for (size_t t = 1; t < levels.size(); ++t) {
    float sum = 0;
    for (size_t j : chosen) sum += std::max(levels[t][j] - levels[t - 1][j], 0.0f);
    out[t] = sum / static_cast<float>(chosen.size());
  }
  return out;
}

// Here power is summed over a region, not averaged as in band_db(), and one clamp, 55 dB below the
// loudest region, serves them all. The rise is taken over `lag` frames, so the first `lag` values
// stay 0.
std::vector<std::vector<float>> region_rise(const Spectrogram& spec, const std::vector<std::pair<float, float>>& regions,
                                            size_t lag) {
  std::vector<std::vector<float>> levels(regions.size(), std::vector<float>(spec.frames, -120.0f));
  // With fewer than two bins the clamp below would get a lower bound above its upper one, which is
  // undefined.
  if (spec.fft_size == 0 || spec.bins < 2) return std::vector<std::vector<float>>(regions.size(), std::vector<float>(spec.frames, 0.0f));
  const float w = spec.sample_rate / static_cast<float>(spec.fft_size);
  const long bins = static_cast<long>(spec.bins);
  float top = -INFINITY;
  for (size_t r = 0; r < regions.size(); ++r) {
    long a = std::clamp(static_cast<long>(std::floor(regions[r].first / w)), 1L, bins - 1);
    float hi = std::ceil(regions[r].second / w);
    long e = std::isfinite(hi) ? std::min(static_cast<long>(hi), bins) : bins;
    // A region narrower than a bin, or wholly above the spectrum, still reads one bin.
    e = std::max(e, a + 1);
    for (size_t t = 0; t < spec.frames; ++t) {
      auto frame = spec.frame(t);
      float sum = 0;
      for (long k = a; k < e; ++k) sum += frame[static_cast<size_t>(k)];
      float level = 10.0f * std::log10(sum + 1e-12f);
      levels[r][t] = level;
      top = std::max(top, level);
    }
  }
  std::vector<std::vector<float>> out(regions.size(), std::vector<float>(spec.frames, 0.0f));
  for (size_t r = 0; r < regions.size(); ++r) {
    for (float& v : levels[r]) v = std::max(v, top - 55.0f);
    for (size_t t = lag; t < spec.frames; ++t) out[r][t] = std::max(levels[r][t] - levels[r][t - lag], 0.0f);
  }
  return out;
}

// Removes the mean, then takes the inverse transform of the squared spectrum. The values are plain
// sums of products: lag 0 holds the summed squared deviations, and long lags add up fewer terms.
// Lags from the curve's length on stay 0. A cancelled job returns all zeros, just as an empty
// curve does, so callers have to read the flag to tell them apart.
std::vector<float> autocorr(std::span<const float> curve, size_t max_lag, const JobCtx& ctx) {
  std::vector<float> out(max_lag + 1, 0.0f);
  const size_t n = curve.size();
  if (n == 0) return out;
  double mean = 0;
  for (float x : curve) mean += x;
  mean /= static_cast<double>(n);
  // Padding to at least twice the length keeps the end of the curve from wrapping round onto its
  // start: 1000 values use 2048 points.
  size_t p = 1;
  while (p < 2 * n) p <<= 1;
  std::vector<dsp::fft::Complex> buf(p, {0.0f, 0.0f});
  for (size_t i = 0; i < n; ++i) buf[i] = {static_cast<float>(curve[i] - mean), 0.0f};
  // On a long file each twiddle table alone takes tens of milliseconds.
  dsp::fft::Fft fwd(p);
  if (ctx.cancelled()) return out;
  dsp::fft::Fft inv(p, true);
  if (ctx.cancelled()) return out;
  fwd.transform(buf, buf);
  for (auto& z : buf) z = {std::norm(z), 0.0f};
  inv.transform(buf, buf);
  const float scale = 1.0f / static_cast<float>(p);
  for (size_t k = 0; k <= max_lag && k < n; ++k) out[k] = buf[k].real() * scale;
  return out;
}

// For each piece, the geometric mean of the rise over its arithmetic mean, both with a small floor
// added; pieces are weighted by their rise. Equal rises in all bins give 1. A piece of eight bins
// with the whole rise in one gives about 0.09, as a lone partial would. Without a rise the result
// is 0.
float rise_flatness(std::span<const float> now, std::span<const float> before, size_t piece) {
  const size_t n = std::min(now.size(), before.size());
  const size_t kPiece = std::max<size_t>(piece, 1);
  double weighed = 0, total = 0;
  for (size_t a = 0; a < n; a += kPiece) {
    const size_t e = std::min(n, a + kPiece);
    double sum = 0;
    for (size_t k = a; k < e; ++k) sum += std::max(now[k] - before[k], 0.0f);
    const double mean = sum / static_cast<double>(e - a);
    // Written so that a NaN mean is skipped as well as a silent piece, whose floor would be zero
    // and its logarithm infinite.
    if (!(mean > 1e-20)) continue;
    const double floor = 0.05 * mean;
    // The sum of log(rise + floor) over the piece, as log(floor) per bin
    // plus the logarithms of products of (1 + rise / floor): each factor is
    // at most 1 + 20 bins, so eight of them stay far inside a double, and a
    // logarithm per eight bins is most of the work saved.
    const double inverse = 1.0 / floor;
    double logs = static_cast<double>(e - a) * std::log(floor);
    double product = 1.0;
    int factors = 0;
    for (size_t k = a; k < e; ++k) {
      const double rise = std::max(static_cast<double>(now[k] - before[k]), 0.0);
      if (!(rise > 0.0)) continue;
      product *= 1.0 + rise * inverse;
      if (++factors == 8) {
        logs += std::log(product);
        product = 1.0;
        factors = 0;
      }
    }
    if (factors > 0) logs += std::log(product);
    weighed += sum * std::exp(logs / static_cast<double>(e - a)) / (mean + floor);
    total += sum;
  }
  return total > 0.0 ? static_cast<float>(weighed / total) : 0.0f;
}

namespace {

// Sorted windows held in place: `v` keeps its `n` values in ascending
// order in `w` slots (a multiple of 8), the rest NaN. A value let go as
// another comes in moves only across the values between the two. Ranks are
// counted over every slot, which the compiler turns into a few vector
// compares; NaN never counts, and the values of a spectrum window are in
// no order a branch predictor could learn.
constexpr size_t kLanes = 8;

// 17 values take 24 slots.
size_t window_slots(size_t values) { return (values + kLanes - 1) / kLanes * kLanes; }

// As the values ascend and NaN compares false, this count is also the index of the first value not
// below x. For {1, 2, 2, 5} and x = 2 it is 1, while count_not_above() gives 3, the place just
// after the equal values.
size_t count_below(const float* v, size_t w, float x) {
  unsigned c = 0;
  for (size_t i = 0; i < w; i += kLanes) {
    unsigned part = 0;
    for (size_t j = 0; j < kLanes; ++j) part += v[i + j] < x ? 1u : 0u;
    c += part;
  }
  return c;
}

size_t count_not_above(const float* v, size_t w, float x) {
  unsigned c = 0;
  for (size_t i = 0; i < w; i += kLanes) {
    unsigned part = 0;
    for (size_t j = 0; j < kLanes; ++j) part += v[i + j] <= x ? 1u : 0u;
    c += part;
  }
  return c;
}

// Needs a free slot (n < w) and an x that isn't NaN: NaN would count as rank 0, land at the front
// and break the order.
void window_add(float* v, size_t& n, size_t w, float x) {
  const size_t at = count_not_above(v, w, x);
  std::move_backward(v + at, v + n, v + n + 1);
  v[at] = x;
  ++n;
}

// Finds the value by exact comparison, so x must be the very float that was added; which of
// several equal values goes makes no difference. The freed slot becomes NaN again, because the
// counts run over all w slots.
void window_drop(float* v, size_t& n, size_t w, float x) {
  const size_t at = count_below(v, w, x);
  if (at == n || v[at] != x) return;
  std::move(v + at + 1, v + n, v + at);
  v[--n] = std::numeric_limits<float>::quiet_NaN();
}

// In {1, 3, 5, 7}, swapping 3 for 6 moves 5 down one slot and gives {1, 5, 6, 7}; swapping 5 for 2
// moves 3 up and gives {1, 2, 3, 7}. The value count stays the same.
void window_swap(float* v, size_t& n, size_t w, float old, float x) {
  const size_t at = count_below(v, w, old);
  if (at == n || v[at] != old) {
    window_add(v, n, w, x);
    return;
  }
  if (!(x < old)) {
    const size_t to = count_not_above(v, w, x) - 1;  // old itself is counted
    std::move(v + at + 1, v + to + 1, v + at);
    v[to] = x;
  } else {
    const size_t to = count_not_above(v, w, x);
    std::move_backward(v + to, v + at, v + at + 1);
    v[to] = x;
  }
}

// With an even count, as near the ends of the file, this is the upper middle value, as in
// median().
float window_median(const float* v, size_t n) { return n == 0 ? 0.0f : v[n / 2]; }

// The percussive sums of frame_features() over frames [first, end), from
// the paired-bin rows of frames [first - radius, end + radius) (clipped to
// the file). Each bin keeps a sorted window over time, each frame one
// sorted window sliding over bins. A frame's window holds the same values
// whichever frame the pass starts at, so passes over adjacent spans give
// the bytes one pass over the whole would.
class PercussivePass {
 public:
  // A sound that lasts stands out in the median over time (r frames either side), a click in the
  // median over neighbouring bins (q either side). Keeps references to `ranges` and `out`, which
  // must outlive the pass; out needs a row for each frame already.
  PercussivePass(const std::vector<std::pair<size_t, size_t>>& ranges, size_t q, size_t r, size_t frames,
                 size_t bins, size_t lo, size_t hi, std::vector<std::vector<float>>& out)
      : ranges_(ranges), q_(q), r_(r), frames_(frames), bins_(bins), lo_(lo), hi_(hi), out_(out) {
    cap_ = window_slots(2 * r_ + 1);
    time_.assign(bins_ * cap_, std::numeric_limits<float>::quiet_NaN());
    freq_.assign(window_slots(2 * q_ + 1), std::numeric_limits<float>::quiet_NaN());
    h_.resize(bins_);
    sums_.resize(ranges_.size());
  }

  // `rows` starts at frame `base`. Stops early once the job is cancelled.
  void run(const float* rows, size_t base, size_t first, size_t end, const JobCtx& ctx) {
    rows_ = rows;
    base_ = base;
    // The time windows start empty at the first frame the span looks back to, and the first
    // weigh() fills them. time_ isn't cleared here, so an object serves for one run.
    start_ = stop_ = first >= r_ ? first - r_ : 0;
    count_ = 0;
    for (size_t t = first; t < end; ++t) {
      if ((t - first) % 256 == 0 && ctx.cancelled()) return;
      weigh(t);
    }
  }

 private:
  const float* at(size_t frame) const { return rows_ + (frame - base_) * bins_; }

  void weigh(size_t t) {
    const size_t first = t >= r_ ? t - r_ : 0, end = std::min(frames_, t + r_ + 1);
    // Every bin's window holds the same frames, so one count serves all.
    for (; start_ < first && stop_ < end; ++start_, ++stop_) {
      const float *old = at(start_), *row = at(stop_);
      for (size_t k = lo_; k < hi_; ++k) {
        size_t n = count_;
        window_swap(&time_[k * cap_], n, cap_, old[k], row[k]);
      }
    }
    for (; start_ < first; ++start_, --count_) {
      const float* old = at(start_);
      for (size_t k = lo_; k < hi_; ++k) {
        // A copy, since the window functions change their n; count_ itself moves once per frame,
        // in the loop header.
        size_t n = count_;
        window_drop(&time_[k * cap_], n, cap_, old[k]);
      }
    }
    for (; stop_ < end; ++stop_, ++count_) {
      const float* row = at(stop_);
      for (size_t k = lo_; k < hi_; ++k) {
        size_t n = count_;
        window_add(&time_[k * cap_], n, cap_, row[k]);
      }
    }
    for (size_t k = lo_; k < hi_; ++k) h_[k] = window_median(&time_[k * cap_], count_);
    const float* now = at(t);
    float* freq = freq_.data();
    const size_t slots = freq_.size();
    std::fill(freq_.begin(), freq_.end(), std::numeric_limits<float>::quiet_NaN());
    size_t held = 0;
    size_t a = lo_ >= q_ ? lo_ - q_ : 0, e = a;
    std::fill(sums_.begin(), sums_.end(), 0.0);
    // Slides the window over bins across one frame. It reads `now` beyond [lo_, hi_) too, as bins
    // at the edge of a range need their neighbours.
    for (size_t k = lo_; k < hi_; ++k) {
      const size_t want_a = k >= q_ ? k - q_ : 0, want_e = std::min(bins_, k + q_ + 1);
      for (; e < want_e && a < want_a; ++e, ++a) window_swap(freq, held, slots, now[a], now[e]);
      for (; e < want_e; ++e) window_add(freq, held, slots, now[e]);
      for (; a < want_a; ++a) window_drop(freq, held, slots, now[a]);
      const float p = window_median(freq, held), d = h_[k] + p;
      // Both medians are zero in silence, and the share would be 0 / 0.
      if (!(d > 0.0f)) continue;
      // A soft split by the two medians: with p = 3, h = 1 and a bin power of 4, the percussive
      // part is 4 * 3/4 = 3.
      const double part = static_cast<double>(now[k] * (p / d));
      for (size_t j = 0; j < ranges_.size(); ++j) {
        // Ranges may overlap; a bin then counts in each of them.
        if (ranges_[j].first <= k && k < ranges_[j].second) sums_[j] += part;
      }
    }
    for (size_t j = 0; j < ranges_.size(); ++j) out_[t][j] = static_cast<float>(sums_[j]);
  }

  const std::vector<std::pair<size_t, size_t>>& ranges_;
  size_t q_, r_, frames_, bins_, lo_, hi_;
  std::vector<std::vector<float>>& out_;
  const float* rows_ = nullptr;
  // The time windows hold frames [start_, stop_), and count_ is their number.
  size_t base_ = 0, start_ = 0, stop_ = 0, cap_ = 0, count_ = 0;
  std::vector<float> h_;
  std::vector<double> sums_;
  std::vector<float> time_;  // one sorted window of `cap_` slots per bin
  std::vector<float> freq_;
};

// The percussive sums and the rise's flatness of frame_features(), fed
// frame by frame. The frames are weighed in spans on threads of their own,
// a few spans at a time: they are most of the drum stage's work, and each
// span needs only its own frames and a few on either side.
class SpanFeatures {
  // Bins are taken in pairs: partials stay apart, at half the work.
  static constexpr size_t kWidth = 2;
  static constexpr size_t kSpan = 2048;   // frames a thread weighs
  static constexpr size_t kInFlight = 3;  // spans weighed at once

 public:
  // Sizes both outputs in full here. The threads later write only to rows of their own span, so
  // they need no lock, but nobody may resize these vectors while spans are in flight.
  SpanFeatures(const FrameRequest& req, size_t frames, size_t bins, std::vector<std::vector<float>>& percussive,
               std::vector<std::vector<float>>& flatness, const JobCtx& ctx)
      : ctx_(ctx), ranges_(req.percussive_sums), q_(std::max<size_t>(req.percussive_bins / kWidth, 1)),
        r_(req.percussive_frames), frames_(frames), bins_((bins + kWidth - 1) / kWidth), out_(percussive),
        flatness_(flatness) {
    out_.assign(frames, std::vector<float>(ranges_.size(), 0.0f));
    const size_t flat_count = req.rise_flatness.size() + req.rise_flatness_in_pieces.size();
    flatness_.assign(frames, std::vector<float>(flat_count, 0.0f));
    if (flat_count > 0) {
      // A rise needs an earlier frame, so a lag of 0 is taken as 1.
      keep_ = std::max<size_t>(req.lag, 1);
      for (size_t j = 0; j < flat_count; ++j) {
        const bool whole = j < req.rise_flatness.size();
        // Columns of the flatness rows: first the ranges measured whole, then those measured in
        // pieces.
        const auto& range = whole ? req.rise_flatness[j] : req.rise_flatness_in_pieces[j - req.rise_flatness.size()];
        const size_t e = std::min(range.second, bins), a = std::min(range.first, e);
        flat_.push_back({a, e, whole ? e - a : req.rise_flatness_piece});
        // Only bins below the highest end asked for are stored for the flatness.
        raw_ = std::max(raw_, e);
      }
    }
    margin_ = std::max(r_, keep_);
    if (ranges_.empty()) return;
    lo_ = bins_;
    for (auto& [a, e] : ranges_) {
      // From bins to pairs, to the nearest with halves upward: bin 93 becomes pair 47, 92 becomes
      // 46. Both ends round alike, so ranges that adjoin still do. [lo_, hi_) then encloses all of
      // them, and the pass skips the rest.
      e = std::min((e + kWidth / 2) / kWidth, bins_);
      a = std::min((a + kWidth / 2) / kWidth, e);
      lo_ = std::min(lo_, a);
      hi_ = std::max(hi_, e);
    }
  }
  SpanFeatures(const SpanFeatures&) = delete;
  SpanFeatures& operator=(const SpanFeatures&) = delete;
  // The threads use this object, and destroying a joinable std::thread ends the program. This
  // covers the early return of a cancelled frame_features().
  ~SpanFeatures() { wait_all(); }

  // Takes the frames in order, each with at least raw_ bins.
  void push(std::span<const float> frame) {
    if (!active()) return;
    if (!ranges_.empty()) {
      const size_t old = rows_.size();
      rows_.resize(old + bins_);
      float* row = &rows_[old];
      for (size_t k = 0; k < bins_; ++k) {
        float sum = 0.0f;
        for (size_t j = k * kWidth; j < std::min(frame.size(), (k + 1) * kWidth); ++j) sum += frame[j];
        row[k] = sum >= 0.0f ? sum : 0.0f;  // no NaN in a window
      }
    }
    if (raw_ > 0) raw_rows_.insert(raw_rows_.end(), frame.begin(), frame.begin() + static_cast<long>(raw_));
    ++pushed_;
    // A span can go once the r_ frames after it have arrived, or the file has ended. With r_ = 8
    // the first span of 2048 leaves at frame 2056.
    if (pushed_ >= std::min(frames_, next_ + kSpan + r_)) launch(std::min(frames_, next_ + kSpan));
  }
  // Call after the last push() and before reading the outputs. A short rest can remain: with 2050
  // frames the last push launches [0, 2048), and this launches the other two.
  void finish() {
    if (!active()) return;
    if (next_ < frames_) launch(frames_);
    wait_all();
  }

 private:
  // Bins [first, end) of the raw rows; `piece` is the number of bins over which rise_flatness()
  // measures at a time.
  struct Flat {
    size_t first, end, piece;
  };

  bool active() const { return !ranges_.empty() || raw_ > 0; }

  // Weighs frames [next_, end) from the frames held, then lets go of those
  // no later span needs.
  void launch(size_t end) {
    // The span takes the frames held; the next keeps the last few of them.
    const size_t first = next_, from = base_;
    // Shared so that copying `body` into a thread doesn't copy the frames, and `body` can still
    // run in the catch below. push() goes on with fresh buffers, so a running span reads nothing
    // that changes.
    auto rows = std::make_shared<std::vector<float>>(std::move(rows_));
    auto raw = std::make_shared<std::vector<float>>(std::move(raw_rows_));
    next_ = end;
    // The next span looks back margin_ frames: after a span ending at 2048 with a margin of 8,
    // frames from 2040 on are kept. Offsets into the old buffers count from `from`, their first
    // frame.
    base_ = std::min(next_ >= margin_ ? next_ - margin_ : 0, pushed_);
    if (!ranges_.empty()) rows_.reserve((kSpan + 2 * margin_) * bins_);
    rows_.assign(rows->begin() + static_cast<long>(std::min((base_ - from) * bins_, rows->size())), rows->end());
    raw_rows_.reserve((kSpan + 2 * margin_) * raw_);
    raw_rows_.assign(raw->begin() + static_cast<long>(std::min((base_ - from) * raw_, raw->size())), raw->end());
    auto body = [this, rows, raw, from, first, end] {
      if (!ranges_.empty()) {
        PercussivePass pass(ranges_, q_, r_, frames_, bins_, lo_, hi_, out_);
        pass.run(rows->data(), from, first, end, ctx_);
      }
      if (raw_ == 0) return;
      // `before` is frame g - lag, or silence for the first frames.
      const std::vector<float> silence(raw_, 0.0f);
      for (size_t g = first; g < end; ++g) {
        if ((g - first) % 256 == 0 && ctx_.cancelled()) return;
        const float* now = raw->data() + (g - from) * raw_;
        const float* before = g >= keep_ ? raw->data() + (g - keep_ - from) * raw_ : silence.data();
        for (size_t j = 0; j < flat_.size(); ++j) {
          const auto& [a, e, piece] = flat_[j];
          flatness_[g][j] = rise_flatness({now + a, e - a}, {before + a, e - a}, piece);
        }
      }
    };
    // Waits for the oldest span, which holds push() back and so bounds the buffered frames as well
    // as the threads.
    if (flight_.size() >= kInFlight) {
      flight_.front().join();
      flight_.erase(flight_.begin());
    }
    try {
      flight_.emplace_back(body);
    } catch (const std::system_error&) {
      body();  // no thread to be had: the same work here
    }
  }
  void wait_all() {
    for (auto& t : flight_) t.join();
    flight_.clear();
  }

  const JobCtx& ctx_;
  std::vector<std::pair<size_t, size_t>> ranges_;
  size_t q_, r_, frames_, bins_;
  std::vector<std::vector<float>>& out_;
  std::vector<std::vector<float>>& flatness_;
  std::vector<Flat> flat_;
  size_t keep_ = 0, raw_ = 0, margin_ = 0;
  // base_ <= next_ <= pushed_: frames before next_ are handed out, and those in [base_, next_) are
  // held for looking back.
  size_t lo_ = 0, hi_ = 0, pushed_ = 0, next_ = 0, base_ = 0;
  std::vector<float> rows_;      // paired bins of frames [base_, pushed_)
  std::vector<float> raw_rows_;  // the first raw_ bins of the same frames
  std::vector<std::thread> flight_;
};

}  // namespace

std::optional<FrameFeatures> frame_features(std::span<const float> signal, const FrameRequest& req, const JobCtx& ctx,
                                            float sample_rate) {
  // The spectrogram goes by in pieces; each frame leaves only its band and
  // region levels and its bin sums, so memory follows the frame count, not
  // the bin count.
  Spectrogram shape = layout(signal.size(), req.fft_size, req.hop, req.highest_bin, sample_rate);
  // Has to match the count in spectrogram_pieces(), which adds the lead frames under the same
  // condition, as the rows below are indexed by its frame numbers.
  if (shape.frames > 0) shape.frames += req.lead_frames;
  FrameFeatures f;
  f.frames = shape.frames;
  f.bins = shape.bins;
  f.bands = log_bands(shape, req.band_count, req.band_lo_hz, req.band_hi_hz);
  const bool no_regions = shape.fft_size == 0 || shape.bins < 2;
  std::vector<std::pair<long, long>> region_bins;
  if (!no_regions) {
    const float w = shape.sample_rate / static_cast<float>(shape.fft_size);
    const long bins = static_cast<long>(shape.bins);
    for (const auto& [lo, hi_hz] : req.regions) {
      // The same choice of bins as in region_rise().
      long a = std::clamp(static_cast<long>(std::floor(lo / w)), 1L, bins - 1);
      float hi = std::ceil(hi_hz / w);
      long e = std::isfinite(hi) ? std::min(static_cast<long>(hi), bins) : bins;
      region_bins.emplace_back(a, std::max(e, a + 1));
    }
  }
  f.levels.assign(shape.frames, std::vector<float>(f.bands.ranges.size()));
  f.sums.assign(shape.frames, std::vector<float>(req.sums.size()));
  // Declared after `f`, so it is destroyed first and its threads are joined while the rows they
  // write to still exist.
  SpanFeatures spans(req, shape.frames, shape.bins, f.percussive, f.flatness, ctx);
  std::vector<std::vector<float>> region_levels(req.regions.size(), std::vector<float>(shape.frames, -120.0f));
  float band_top = -INFINITY, region_top = -INFINITY;
  auto take = [&](const Spectrogram& piece, size_t first) {
    for (size_t t = 0; t < piece.frames; ++t) {
      auto frame = piece.frame(t);
      std::vector<float>& row = f.levels[first + t];
      for (size_t j = 0; j < f.bands.ranges.size(); ++j) {
        auto [s, e] = f.bands.ranges[j];
        float sum = 0;
        for (size_t k = s; k < e; ++k) sum += frame[k];
        float level = 10.0f * std::log10(sum / static_cast<float>(e - s) + 1e-12f);
        row[j] = level;
        band_top = std::max(band_top, level);
      }
      for (size_t r = 0; r < region_bins.size(); ++r) {
        float sum = 0;
        for (long k = region_bins[r].first; k < region_bins[r].second; ++k) sum += frame[static_cast<size_t>(k)];
        float level = 10.0f * std::log10(sum + 1e-12f);
        region_levels[r][first + t] = level;
        region_top = std::max(region_top, level);
      }
      for (size_t j = 0; j < req.sums.size(); ++j) {
        float sum = 0;
        for (size_t k = req.sums[j].first; k < std::min(req.sums[j].second, piece.bins); ++k) sum += frame[k];
        f.sums[first + t][j] = sum;
      }
      spans.push(frame);
    }
  };
  if (!spectrogram_pieces(signal, req.fft_size, req.hop, req.highest_bin, ctx, sample_rate, 512, take,
                          req.lead_frames)) {
    return std::nullopt;
  }
  // From here on no thread writes to `f`, and it can be read and returned.
  spans.finish();
  if (ctx.cancelled()) return std::nullopt;  // spans may have stopped short
  for (auto& row : f.levels) {
    for (float& v : row) v = std::max(v, band_top - 55.0f);
  }
  f.rises.assign(req.regions.size(), std::vector<float>(shape.frames, 0.0f));
  if (!no_regions) {
    for (size_t r = 0; r < req.regions.size(); ++r) {
      // Clamped before the difference is taken, so that changes far below the loudest region don't
      // appear as rises.
      for (float& v : region_levels[r]) v = std::max(v, region_top - 55.0f);
      for (size_t t = req.lag; t < shape.frames; ++t) {
        f.rises[r][t] = std::max(region_levels[r][t] - region_levels[r][t - req.lag], 0.0f);
      }
    }
  }
  return f;
}

// At 44100 Hz there are 172.27 frames per second, and the lag of 12 ms is round(2.07) = 2 frames.
std::optional<Onsets> onsets(std::span<const float> signal, const JobCtx& ctx, float sample_rate) {
  FrameRequest req;
  req.fft_size = 1024;
  req.hop = 256;
  req.highest_bin = 512;
  req.band_count = 48;
  req.band_lo_hz = 30.0f;
  req.band_hi_hz = sample_rate * 0.5f * 0.98f;
  req.regions = {{30.0f, 150.0f}, {150.0f, 5000.0f}, {5000.0f, 11025.0f}};
  Onsets o;
  o.frame_rate = sample_rate / 256.0f;
  req.lag = static_cast<size_t>(std::max(round_away(o.frame_rate * 0.012f), 1L));
  auto f = frame_features(signal, req, ctx, sample_rate);
  if (!f) return std::nullopt;
  o.bands = std::move(f->bands);
  o.levels = std::move(f->levels);
  o.rises = std::move(f->rises);
  o.envelope = flux(o.levels, o.bands, 0.0f, FLT_MAX);
  o.low = flux(o.levels, o.bands, 0.0f, 150.0f);
  o.high = flux(o.levels, o.bands, 5000.0f, FLT_MAX);
  // The envelope is a mean over all bands and has a floor of 3 dB; a single region must rise by
  // more than 8 dB. Onsets closer than 30 ms become one.
  o.frames = merged_onsets({{o.envelope, 3.0f}, {o.rises[0], 8.0f}, {o.rises[1], 8.0f}, {o.rises[2], 8.0f}},
                           o.frame_rate, 0.5f, 0.03f);
  // A piece that starts with a hit has its attack in frame 0 already, where the
  // flux (a rise from the frame before) sees nothing: frame 0 rises from the
  // level floor instead, as from silence, and is an onset when that rise is
  // at least a typical onset's.
  if (o.levels.size() > 1 && !o.levels[0].empty()) {
    float floor = FLT_MAX;
    for (const auto& row : o.levels) {
      for (float v : row) floor = std::min(floor, v);
    }
    auto from_silence = [&](float lo_hz, float hi_hz) {
      float sum = 0;
      size_t count = 0;
      // The same bands and the same mean as flux(), which makes frame 0 comparable with the other
      // frames.
      for (size_t j = 0; j < o.bands.centres.size() && j < o.levels[0].size(); ++j) {
        if (lo_hz <= o.bands.centres[j] && o.bands.centres[j] < hi_hz) {
          sum += o.levels[0][j] - floor;
          ++count;
        }
      }
      return count ? sum / static_cast<float>(count) : 0.0f;
    };
    // Set after the onsets were picked, so these values don't enter the averages and deviations
    // behind the thresholds.
    o.envelope[0] = from_silence(0.0f, FLT_MAX);
    o.low[0] = from_silence(0.0f, 150.0f);
    o.high[0] = from_silence(5000.0f, FLT_MAX);
    std::vector<float> peaks;
    for (size_t f : o.frames) peaks.push_back(o.envelope[f]);
    // Without another onset there is nothing typical to compare with, and frame 0 isn't added.
    if (!peaks.empty() && o.frames.front() > 0 && o.envelope[0] >= median(peaks)) o.frames.insert(o.frames.begin(), 0);
  }
  return o;
}

}  // namespace analyzer::features
