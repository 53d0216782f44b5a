#include "analyzer/tempo.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <utility>

#include "analyzer/features.h"
#include "analyzer/total_order.h"

namespace analyzer::tempo {

namespace {

struct Spread {
  float mean = 0;
  float sd = 0;  // population standard deviation
};

Spread spread(std::span<const float> v) {
  if (v.empty()) return {};
  double sum = 0;
  for (float x : v) sum += x;
  const double mean = sum / static_cast<double>(v.size());
  double sq = 0;
  for (float x : v) sq += (x - mean) * (x - mean);
  return {static_cast<float>(mean), static_cast<float>(std::sqrt(sq / static_cast<double>(v.size())))};
}

// Linear interpolation into r[0..K]; the last value beyond it.
float lag_value(std::span<const float> r, float x) {
  if (!(x >= 0.0f) || std::isinf(x)) return 0.0f;
  const float i = std::floor(x);
  const size_t k = static_cast<size_t>(i);
  if (k + 1 >= r.size()) return r.back();
  const float f = x - i;
  return r[k] * (1.0f - f) + r[k + 1] * f;
}

// Mean autocorrelation at the first `harmonics` multiples of the beat lag;
// nothing when not even the beat lag fits.
std::optional<float> salience(std::span<const float> r, float fpm, float bpm, int harmonics) {
  const float lag = fpm / bpm;
  const float last = static_cast<float>(r.size() - 1);
  float sum = 0;
  int count = 0;
  for (int h = 1; h <= harmonics; ++h) {
    const float x = static_cast<float>(h) * lag;
    if (!(x < last)) break;
    sum += lag_value(r, x);
    ++count;
  }
  if (count == 0) return std::nullopt;
  return sum / static_cast<float>(count);
}

// The shortest envelope given a tempo, in seconds, and the beats a file
// shorter than 4 s must hold of the tempo found: a bar, its last beat
// sounding at least three quarters of its length. A loop of two bars at a
// quick tempo is read at its half as longer music in its groove is.
constexpr float kShortest = 2.0f;
constexpr float kBeatsInShortFiles = 3.75f;

// Log-normal tempo prior centred on 120 BPM, 1.1 octaves wide.
float prior(float bpm) {
  const float o = std::log2(bpm / 120.0f) / 1.1f;
  return std::exp(-0.5f * o * o);
}

// The envelope's autocorrelation over lags 0..max_lag, after taking out its
// one-second moving average, normalised to lag 0 and for the overlap that
// shrinks with the lag (at most fourfold).
std::vector<float> lag_profile(std::span<const float> envelope, float fps, size_t max_lag, const JobCtx& ctx) {
  const size_t n = envelope.size();
  const float nf = static_cast<float>(n);
  auto avg = features::moving_average(envelope, static_cast<size_t>(std::trunc(fps)));
  std::vector<float> d(n);
  for (size_t i = 0; i < n; ++i) d[i] = envelope[i] - avg[i];
  if (ctx.cancelled()) return {};
  auto r = features::autocorr(d, max_lag, ctx);
  const float r0 = std::max(r[0], 1e-12f);
  for (size_t k = 0; k < r.size(); ++k) {
    r[k] = (r[k] / r0) * (nf / std::max(static_cast<float>(n - std::min(k, n)), 0.25f * nf));
  }
  return r;
}

// The highest salience (4 harmonics) within `reach` BPM of `bpm`, in steps
// of `step`, and where it lies.
std::pair<float, float> salience_peak(std::span<const float> r, float fpm, float bpm, float reach, float step) {
  float top = -FLT_MAX, at = bpm;
  for (float b = bpm - reach; b <= bpm + reach; b += step) {
    const float s = salience(r, fpm, b, 4).value_or(0.0f);
    if (total_greater(s, top)) {
      top = s;
      at = b;
    }
  }
  return {top, at};
}

// Whether the half of `bpm` is the beat where the tempo moves. The whole
// envelope's autocorrelation then blurs the slower lag's multiples more than
// the faster one's, which lie closer together. Windows of 10 s each hold
// about one tempo: where the pick's tempo moves by more than 4 % from one
// to another, the half and the pick are weighed in each window, at their
// own peaks and under the prior, and the middle window decides.
bool half_where_the_tempo_moves(std::span<const float> envelope, float fps, float bpm, size_t max_lag,
                                const JobCtx& ctx) {
  const size_t width = static_cast<size_t>(10.0f * fps);
  if (envelope.size() < 2 * width) return false;
  const float fpm = fps * 60.0f;
  std::vector<float> tempi, ratios;
  for (size_t at = 0; at + width <= envelope.size(); at += width / 2) {
    const auto r = lag_profile(envelope.subspan(at, width), fps, std::min(max_lag, width - 1), ctx);
    if (ctx.cancelled() || r.empty()) return false;
    const auto [top, local] = salience_peak(r, fpm, bpm, 0.08f * bpm, 0.1f);
    if (!(top > 0.0f)) continue;  // a window without the pulse (a break)
    const float half = salience_peak(r, fpm, 0.5f * local, 0.5f, 0.02f).first;
    tempi.push_back(local);
    ratios.push_back(std::max(half, 0.0f) * prior(0.5f * local) / (top * prior(local)));
  }
  if (ratios.size() < 2) return false;
  const auto [slowest, fastest] = std::minmax_element(tempi.begin(), tempi.end());
  return *fastest > 1.04f * *slowest && features::median(ratios) > 1.0f;
}

// The beat where `bpm` is a third off it. Strokes three eighths apart (a
// bossa nova's or a tresillo's 3 + 3 + 2) repeat at two thirds of the
// beat; a funk's three sixteenths at four thirds of it. The song then
// repeats (its strongest lag from 1.5 s, a bar or two) at no whole number
// of the pick's beats, but at a whole number of 1.5 or 0.75 times as many.
// Those two are an octave apart, and a sparse syncopated bar gives the
// slower one the more salience whichever is tapped: the one nearer the
// prior's centre is taken.
std::optional<float> beat_a_third_off(std::span<const float> r, float fps, float bpm) {
  const size_t first = static_cast<size_t>(std::ceil(1.5f * fps));
  if (r.size() < first + 3) return std::nullopt;
  const auto top = std::max_element(r.begin() + static_cast<long>(first), r.end() - 1);
  if (!(*top >= 0.5f)) return std::nullopt;
  const float beats = static_cast<float>(top - r.begin()) * bpm / (fps * 60.0f);
  const auto off_whole = [](float x) { return std::fabs(x - std::round(x)); };
  if (!(off_whole(beats) > 0.2f)) return std::nullopt;
  std::optional<float> best;
  for (const float f : {1.5f, 0.75f}) {
    const float b = f * bpm;
    if (b < 40.0f || b > 250.0f || !(off_whole(f * beats) < 0.1f)) continue;
    if (!best || prior(b) > prior(*best)) best = b;
  }
  return best;
}

}  // namespace

std::optional<TempoEstimate> estimate_tempo(std::span<const float> envelope, std::span<const size_t> onset_frames,
                                            float fps, const JobCtx& ctx) {
  const size_t n = envelope.size();
  const float nf = static_cast<float>(n);
  // A loop of a bar or two lasts under 4 s and has its plain tempo where
  // its beat repeats through the file.
  if (n < 2 || nf < std::trunc(kShortest * fps)) return std::nullopt;
  if (spread(envelope).sd < 1e-6f) return std::nullopt;
  // Onsets per second of the time they span (one mean gap added), so that a
  // release or reverb tail after the last note does not thin out a slow
  // pulse; the span counts at least half of the envelope.
  const size_t count = onset_frames.size();
  float span = nf;
  if (count >= 2) {
    const float covered = static_cast<float>(onset_frames.back() - onset_frames.front());
    span = std::clamp(covered * static_cast<float>(count) / static_cast<float>(count - 1), 0.5f * nf, nf);
  }
  if (static_cast<float>(count) < 0.75f * span / fps) return std::nullopt;

  const float fpm = fps * 60.0f;
  const size_t max_lag = std::min(n - 1, static_cast<size_t>(std::ceil(fpm / 40.0f * 4.0f)) + 2);
  auto r = lag_profile(envelope, fps, max_lag, ctx);
  if (ctx.cancelled()) return std::nullopt;

  constexpr size_t kCandidates = 421;
  std::array<float, kCandidates> raw{};
  size_t best = 0;
  float best_score = 0;
  for (size_t i = 0; i < kCandidates; ++i) {
    const float b = 40.0f + 0.5f * static_cast<float>(i);
    raw[i] = salience(r, fpm, b, 4).value_or(0.0f);
    const float score = std::max(raw[i], 0.0f) * prior(b);
    if (i == 0 || !total_less(score, best_score)) {
      best = i;
      best_score = score;
    }
  }

  float centre = 40.0f + 0.5f * static_cast<float>(best);
  // A slow beat's lag is a sharp peak that the candidates' steps can miss
  // where the eighths' broader one at the double is caught: the half is
  // measured at its peak and taken when it clearly outweighs the pick.
  const auto peak = [&](float bpm) {
    return std::max(salience_peak(r, fpm, bpm, 0.5f, 0.02f).first, 0.0f) * prior(bpm);
  };
  const size_t half = (best - 80) / 2;
  if (best >= 80 && (peak(0.5f * centre) > 1.15f * peak(centre) ||
                     half_where_the_tempo_moves(envelope, fps, centre, max_lag, ctx))) {
    best = half;
    centre = 40.0f + 0.5f * static_cast<float>(best);
  }
  if (ctx.cancelled()) return std::nullopt;
  if (const auto beat = beat_a_third_off(r, fps, centre)) {
    best = static_cast<size_t>(std::lround((*beat - 40.0f) / 0.5f));
    centre = 40.0f + 0.5f * static_cast<float>(best);
  }
  float refined = centre;
  float top = -FLT_MAX;
  for (float b = centre - 1.0f; b <= centre + 1.0f; b += 0.02f) {
    const float s = salience(r, fpm, b, 8).value_or(0.0f);
    if (total_greater(s, top)) {
      top = s;
      refined = b;
    }
  }

  if (nf < std::trunc(4.0f * fps) && nf / fpm * refined < kBeatsInShortFiles) return std::nullopt;

  const float m = features::median(raw);
  const float c = std::clamp((raw[best] - m) / std::max(1.0f - m, 0.001f), 0.0f, 1.0f);
  if (!(raw[best] > 0.0f) || c < 0.06f) return std::nullopt;

  TempoEstimate est{refined, c, {}};
  struct Alt {
    float bpm;
    float weight;
  };
  std::vector<Alt> alts;
  for (float x : {refined * 0.5f, refined * 2.0f}) {
    if (x < 36.0f || x > 275.0f) continue;
    alts.push_back({x, prior(x) * std::max(salience(r, fpm, x, 4).value_or(0.0f), 0.0f)});
  }
  if (alts.size() == 2 && total_less(alts[0].weight, alts[1].weight)) std::swap(alts[0], alts[1]);
  for (const Alt& a : alts) est.alternatives.push_back(a.bpm);
  return est;
}

std::vector<float> track_beats(std::span<const float> envelope, float period, float tightness) {
  const size_t n = envelope.size();
  if (!(period > 2.0f) || n < 4) return {};
  const float scale = std::max(spread(envelope).sd, 1e-9f);
  std::vector<float> e(n);
  for (size_t i = 0; i < n; ++i) e[i] = envelope[i] / scale;

  // Local score: the envelope under a narrow Gaussian.
  const long reach = std::lround(period);
  const float width = std::max(period / 32.0f, 0.5f);
  std::vector<std::pair<long, float>> taps;
  for (long t = -reach; t <= reach; ++t) {
    const float u = static_cast<float>(t) / width;
    const float w = std::exp(-0.5f * u * u);
    if (w > 1e-4f) taps.emplace_back(t, w);
  }
  std::vector<float> local(n, 0.0f);
  float local_max = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    float sum = 0;
    for (auto [t, w] : taps) {
      const long at = static_cast<long>(i) + t;
      if (at >= 0 && at < static_cast<long>(n)) sum += w * e[static_cast<size_t>(at)];
    }
    local[i] = sum;
    if (total_greater(sum, local_max)) local_max = sum;
  }
  const float quiet = 0.01f * local_max;

  const size_t min_lag = static_cast<size_t>(std::lround(period * 0.5f));
  const size_t max_lag = static_cast<size_t>(std::lround(2.0f * period));
  // The transition penalty depends on the lag alone.
  std::vector<float> penalty(max_lag + 1, 0.0f);
  for (size_t lag = std::max<size_t>(min_lag, 1); lag <= max_lag; ++lag) {
    const float l = std::log(static_cast<float>(lag) / period);
    penalty[lag] = tightness * (l * l);
  }
  constexpr long kNoLink = -1;
  std::vector<float> cum(n);
  std::vector<long> back(n, kNoLink);
  bool leading_quiet = true;
  for (size_t i = 0; i < n; ++i) {
    if (leading_quiet && local[i] >= quiet) leading_quiet = false;
    if (i < min_lag) {
      cum[i] = local[i];
      continue;
    }
    const size_t first = i > max_lag ? i - max_lag : 0;
    float best = -FLT_MAX;
    size_t best_j = first;
    for (size_t j = first; j + min_lag <= i; ++j) {
      const float cand = cum[j] - penalty[i - j];
      if (total_greater(cand, best)) {
        best = cand;
        best_j = j;
      }
    }
    cum[i] = local[i] + std::max(best, 0.0f);
    if (!leading_quiet) back[i] = static_cast<long>(best_j);
  }

  std::vector<size_t> peaks;
  std::vector<float> peak_cum;
  for (size_t i = 1; i + 1 < n; ++i) {
    if (cum[i] > cum[i - 1] && cum[i] >= cum[i + 1]) {
      peaks.push_back(i);
      peak_cum.push_back(cum[i]);
    }
  }
  if (peaks.empty()) return {};
  const float half_median = 0.5f * features::median(peak_cum);
  long at = static_cast<long>(peaks.back());
  for (size_t k = peaks.size(); k-- > 0;) {
    if (cum[peaks[k]] >= half_median) {
      at = static_cast<long>(peaks[k]);
      break;
    }
  }
  std::vector<size_t> beats;
  for (; at != kNoLink; at = back[static_cast<size_t>(at)]) beats.push_back(static_cast<size_t>(at));
  std::reverse(beats.begin(), beats.end());

  double sq = 0;
  for (size_t b : beats) sq += static_cast<double>(local[b]) * local[b];
  const float rho = 0.5f * static_cast<float>(std::sqrt(sq / static_cast<double>(beats.size())));
  size_t lo = 0, hi = beats.size();
  auto strong = [&](size_t b) { return local[b] >= rho; };
  auto f = std::find_if(beats.begin(), beats.end(), strong);
  if (f != beats.end()) {
    lo = static_cast<size_t>(f - beats.begin());
    auto l = std::find_if(beats.rbegin(), beats.rend(), strong);
    hi = beats.size() - static_cast<size_t>(l - beats.rbegin());
  }

  std::vector<float> out;
  out.reserve(hi - lo);
  for (size_t idx = lo; idx < hi; ++idx) {
    const size_t b = beats[idx];
    size_t k = b;
    for (size_t c = b >= 2 ? b - 2 : 0; c <= std::min(b + 2, n - 1); ++c) {
      if (total_greater(envelope[c], envelope[k])) k = c;
    }
    if (k == 0 || k + 1 >= n) {
      out.push_back(static_cast<float>(k));
      continue;
    }
    const float a = envelope[k - 1], v = envelope[k], c = envelope[k + 1];
    const float den = a - 2.0f * v + c;
    const float shift = std::fabs(den) < 1e-12f ? 0.0f : std::clamp(0.5f * (a - c) / den, -0.5f, 0.5f);
    out.push_back(static_cast<float>(k) + shift);
  }
  return out;
}

std::optional<float> bpm_from_beats(std::span<const float> t) {
  const size_t n = t.size();
  if (n < 4) return std::nullopt;
  std::vector<float> gaps;
  for (size_t i = 0; i + 1 < n; ++i) {
    const float d = t[i + 1] - t[i];
    if (d > 0.0f) gaps.push_back(d);
  }
  const float m = gaps.empty() ? 0.0f : features::median(gaps);
  if (!(m > 0.0f)) return std::nullopt;

  std::vector<double> k(n, 0.0);
  for (size_t i = 1; i < n; ++i) {
    const double steps = std::round(static_cast<double>(t[i] - t[i - 1]) / m);
    k[i] = k[i - 1] + std::max(steps, 1.0);
  }
  double kbar = 0, tbar = 0;
  for (size_t i = 0; i < n; ++i) {
    kbar += k[i];
    tbar += t[i];
  }
  kbar /= static_cast<double>(n);
  tbar /= static_cast<double>(n);
  double sxx = 0, sxy = 0;
  for (size_t i = 0; i < n; ++i) {
    sxx += (k[i] - kbar) * (k[i] - kbar);
    sxy += (k[i] - kbar) * (t[i] - tbar);
  }
  if (sxx <= 0) return 60.0f / m;
  const double slope = sxy / sxx;
  double res = 0;
  for (size_t i = 0; i < n; ++i) {
    const double e = t[i] - (tbar + slope * (k[i] - kbar));
    res += e * e;
  }
  const double rms = std::sqrt(res / static_cast<double>(n));
  if (slope > 0 && rms < 0.025) return static_cast<float>(60.0 / slope);
  return 60.0f / m;
}

namespace {

// Beats stepping away from `start` by `step` while onsets keep turning up
// within 60 ms; stops after four misses in a row.
std::vector<float> extend(float start, float step, std::span<const float> onsets, float end) {
  std::vector<float> emitted;
  size_t kept = 0;
  float t = start + step;
  if (t < -0.02f) return emitted;
  int misses = 0;
  while (!(t > end - 0.02f)) {
    emitted.push_back(std::max(t, 0.0f));
    auto it = std::lower_bound(onsets.begin(), onsets.end(), t - 0.06f);
    if (it != onsets.end() && *it <= t + 0.06f) {
      kept = emitted.size();
      misses = 0;
    } else if (++misses == 4) {
      break;
    }
    t += step;
    if (step < 0.0f && t < -0.02f) break;
  }
  emitted.resize(kept);
  return emitted;
}

}  // namespace

std::vector<float> regularize_beats(std::span<const float> beats, std::span<const float> onsets, float period,
                                    float end) {
  if (beats.size() < 2 || !(period > 0.05f)) return {beats.begin(), beats.end()};
  std::vector<float> filled;
  filled.push_back(beats[0]);
  for (size_t i = 1; i < beats.size(); ++i) {
    const float a = beats[i - 1], c = beats[i];
    const float g = c - a;
    const float kf = std::round(g / period);
    if (kf >= 2.0f && kf <= 64.0f && std::fabs(g - period * kf) <= 0.2f * period) {
      const float step = g / kf;
      for (int j = 1; j < static_cast<int>(kf); ++j) filled.push_back(a + step * static_cast<float>(j));
    }
    filled.push_back(c);
  }
  auto before = extend(filled.front(), -period, onsets, end);
  auto after = extend(filled.back(), period, onsets, end);
  std::vector<float> out(before.rbegin(), before.rend());
  out.insert(out.end(), filled.begin(), filled.end());
  out.insert(out.end(), after.begin(), after.end());
  return out;
}

std::vector<float> smooth_beats(std::span<const float> t, size_t w) {
  const size_t len = t.size();
  if (len < 3) return {t.begin(), t.end()};
  std::vector<float> out(len);
  for (size_t j = 0; j < len; ++j) {
    const size_t lo = j > w ? j - w : 0;
    const size_t hi = std::min(len, j + 1 + w);
    const double count = static_cast<double>(hi - lo);
    double c = 0, d = 0;
    for (size_t i = lo; i < hi; ++i) {
      c += static_cast<double>(i);
      d += t[i];
    }
    c /= count;
    d /= count;
    double num = 0, den = 0;
    for (size_t i = lo; i < hi; ++i) {
      const double x = static_cast<double>(i) - c;
      num += x * (t[i] - d);
      den += x * x;
    }
    const double slope = den > 0 ? num / den : 0.0;
    out[j] = static_cast<float>(d + (static_cast<double>(j) - c) * slope);
  }
  // A line fitted through the first beats can start before the audio does; no
  // beat is heard there. A few milliseconds early is the first beat itself.
  size_t first = 0;
  while (first < len && out[first] < -0.02f) ++first;
  out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(first));
  for (float& x : out) x = std::max(x, 0.0f);
  return out;
}

namespace {

// Largest curve value within two frames of a beat, at least 0.
float beat_peak(std::span<const float> curve, float position) {
  const long r = std::lround(position);
  float m = 0.0f;
  for (long f = r - 2; f <= r + 2; ++f) {
    if (f >= 0 && f < static_cast<long>(curve.size()) && total_greater(curve[static_cast<size_t>(f)], m)) {
      m = curve[static_cast<size_t>(f)];
    }
  }
  return m;
}

// The same frames summed: a stroke's rise splits between two frames as it
// falls against the hop, so their largest value swings by a fifth from one
// identical click to the next, their sum by 1 %.
float beat_sum(std::span<const float> curve, float position) {
  const long r = std::lround(position);
  float sum = 0.0f;
  for (long f = r - 2; f <= r + 2; ++f) {
    if (f >= 0 && f < static_cast<long>(curve.size()) && curve[static_cast<size_t>(f)] > 0.0f) {
      sum += curve[static_cast<size_t>(f)];
    }
  }
  return sum;
}

// Half a beat before beat i.
float eighth_before(std::span<const float> beats, size_t i) {
  const float gap = i > 0 ? beats[i] - beats[i - 1] : beats[1] - beats[0];
  return beats[i] - 0.5f * gap;
}

// The bar's phase when one of its beats, and no other, is pushed an eighth
// early bar after bar: struck louder there, in the low band and the whole,
// than on the beat itself. A loud kit on 1 and 3 can outweigh the pushed
// chord and bass in the beat strengths, never their placing.
std::optional<size_t> anticipated_phase(std::span<const float> beats, std::span<const float> low_flux,
                                        std::span<const float> full_flux, std::span<const float> change, size_t m) {
  const size_t n = beats.size();
  if (change.size() != n) return std::nullopt;
  // A bass note, as loud in the low band as the beats are on the whole (not
  // a tune's eighth leaking into a quiet low band), that brings the next
  // chord (not the bass of a waltz's half bar).
  double low_mean = 0, change_mean = 0;
  for (size_t i = 0; i < n; ++i) {
    low_mean += beat_peak(low_flux, beats[i]);
    change_mean += change[i];
  }
  low_mean /= static_cast<double>(n);
  change_mean /= static_cast<double>(n);
  std::vector<size_t> pushed(m, 0), count(m, 0);
  for (size_t i = 1; i < n; ++i) {
    const float at = eighth_before(beats, i);
    const float early = beat_peak(low_flux, at);
    ++count[i % m];
    pushed[i % m] += early >= low_mean && early > beat_peak(low_flux, beats[i]) &&
                     beat_peak(full_flux, at) > beat_peak(full_flux, beats[i]) && change[i] > change_mean;
  }
  const size_t top = static_cast<size_t>(std::max_element(pushed.begin(), pushed.end()) - pushed.begin());
  if (4 * pushed[top] < count[top]) return std::nullopt;
  for (size_t p = 0; p < m; ++p) {
    if (p != top && 4 * pushed[p] > pushed[top]) return std::nullopt;
  }
  return top;
}

void standardise(std::vector<float>& v, float least_sd) {
  const Spread s = spread(v);
  const float sd = std::max(s.sd, least_sd);
  for (float& x : v) x = (x - s.mean) / sd;
}

// Beat salience: low-band strength, harmonic change and a little of the
// full band, each standardised. Strengths are the flux summed about each
// beat, the whole of a stroke's rise: a low note's rise spreads over
// frames, so its sharpest frame undersells it against a thinner, sharper
// one (a walking bass's root on 1 against the top of its walk on 4).
std::vector<float> salience(std::span<const float> beats, std::span<const float> low_flux,
                            std::span<const float> full_flux, std::span<const float> change) {
  const size_t n = beats.size();
  std::vector<float> a(n), b(n), c(n);
  for (size_t i = 0; i < n; ++i) {
    a[i] = beat_sum(low_flux, beats[i]);
    b[i] = beat_sum(full_flux, beats[i]);
    c[i] = i < change.size() ? change[i] : 0.0f;
  }
  // Deviations under 3 % of the level are no accents and are not blown up
  // to full scale.
  auto least = [&](const std::vector<float>& v) { return std::max(0.03f * std::fabs(spread(v).mean), 1e-9f); };
  standardise(a, least(a));
  standardise(b, least(b));
  standardise(c, least(c));
  std::vector<float> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = a[i] + c[i] + 0.3f * b[i];
  return s;
}

struct Phase {
  size_t phase = 0;
  float score = 0;
};

float phase_mean(const std::vector<float>& s, size_t p, size_t m) {
  double sum = 0;
  size_t count = 0;
  for (size_t i = p; i < s.size(); i += m, ++count) sum += s[i];
  return count ? static_cast<float>(sum / static_cast<double>(count)) : 0.0f;
}

Phase best_phase(const std::vector<float>& s, size_t m) {
  Phase best{0, -FLT_MAX};
  for (size_t p = 0; p < m; ++p) {
    const float mean = phase_mean(s, p, m);
    if (total_greater(mean, best.score)) best = {p, mean};
  }
  return best;
}

}  // namespace

Downbeats downbeats_dsp(std::span<const float> beats, std::span<const float> low_flux,
                        std::span<const float> full_flux, std::span<const float> change) {
  const size_t n = beats.size();
  Downbeats out;
  if (n < 4) {
    if (n > 0) out.indices.push_back(0);
    return out;
  }
  // Strengths summed about each beat, which identical clicks keep equal
  // wherever they land against the hop.
  const auto s = salience(beats, low_flux, full_flux, change);
  const Phase four = best_phase(s, 4), three = best_phase(s, 3);
  const bool waltz = three.score > 1.35f * four.score && three.score > 0.5f;
  out.beats_per_bar = waltz ? 3 : 4;
  Phase phase = best_phase(s, out.beats_per_bar);
  const size_t strongest = phase.phase;
  // Another phase all but as strong (a tenth of a deviation) leaves nothing
  // to tell them apart: the piece is taken to open on its bar line, at the
  // earlier of them.
  for (size_t p = 0; p < phase.phase; ++p) {
    if (phase_mean(s, p, out.beats_per_bar) >= phase.score - 0.1f) {
      phase.phase = p;
      break;
    }
  }
  size_t first = phase.phase;
  // A push before one beat bar after bar is an anticipated bar line only
  // where the strongest beats then fall on 1 or the half bar, as a bar's
  // bass and kick do. A syncopated kick and bass (funk's "and" of 3, a
  // breakbeat's "and" of 2 or 3) push a beat next to the strongest one,
  // which would put the accent on 2 or 4.
  if (const auto pushed = anticipated_phase(beats, low_flux, full_flux, change, out.beats_per_bar)) {
    const size_t m = out.beats_per_bar;
    const size_t accent = (strongest + m - *pushed) % m;
    if (accent == 0 || (m % 2 == 0 && accent == m / 2)) first = *pushed;
  }
  for (size_t i = first; i < n; i += out.beats_per_bar) out.indices.push_back(i);
  return out;
}

namespace {

constexpr int kBins = 192;

float curve_at(std::span<const float> curve, float x) {
  if (curve.empty() || !(x >= 0.0f) || std::isinf(x)) return 0.0f;
  const float i = std::floor(x);
  const size_t k = static_cast<size_t>(i);
  if (k + 1 >= curve.size()) return curve.back();
  const float f = x - i;
  return curve[k] * (1.0f - f) + curve[k + 1] * f;
}

struct ProfilePeak {
  bool found = false;
  float position = 0;  // in beats
  float value = 0;
};

// The strongest local peak of the circular profile among bins first..last.
ProfilePeak window_peak(const std::array<float, kBins>& p, int first, int last) {
  auto at = [&](int k) { return p[static_cast<size_t>(((k % kBins) + kBins) % kBins)]; };
  ProfilePeak best;
  int best_k = 0;
  for (int k = first; k <= last; ++k) {
    const float v = at(k);
    if (!(v >= at(k - 1) && v > at(k + 1))) continue;
    if (!best.found || total_greater(v, best.value)) {
      best = {true, 0.0f, v};
      best_k = k;
    }
  }
  if (!best.found) return best;
  const float a = at(best_k - 1), v = at(best_k), c = at(best_k + 1);
  const float den = a - 2.0f * v + c;
  const float shift = std::fabs(den) < 1e-12f ? 0.0f : std::clamp(0.5f * (a - c) / den, -0.5f, 0.5f);
  best.position = (static_cast<float>(best_k) + shift) / static_cast<float>(kBins);
  return best;
}

}  // namespace

std::optional<float> swing(std::span<const float> curve, std::span<const float> beats, float fps) {
  if (beats.size() < 8) return std::nullopt;
  std::array<double, kBins> folded{};
  size_t pairs = 0;
  for (size_t i = 0; i + 1 < beats.size(); ++i) {
    const float c = beats[i], d = beats[i + 1] - beats[i];
    if (!(d > 0.2f * fps && d < 2.0f * fps)) continue;
    for (int j = 0; j < kBins; ++j) {
      folded[static_cast<size_t>(j)] += curve_at(curve, c + d * static_cast<float>(j) / static_cast<float>(kBins));
    }
    ++pairs;
  }
  if (pairs < 6) return std::nullopt;

  std::array<float, kBins> p{};
  for (int j = 0; j < kBins; ++j) {
    const double l = folded[static_cast<size_t>((j + kBins - 1) % kBins)];
    const double r = folded[static_cast<size_t>((j + 1) % kBins)];
    p[static_cast<size_t>(j)] = static_cast<float>((l + 2.0 * folded[static_cast<size_t>(j)] + r) / 4.0);
  }
  const float m = features::median(p);

  const ProfilePeak beat = window_peak(p, -13, 13);
  const ProfilePeak half = window_peak(p, 83, 109);
  if (!beat.found || !half.found) return std::nullopt;
  const float u = ((beat.value - m) + (half.value - m)) / 2.0f;
  if (!(u > 0.0f)) return std::nullopt;

  const ProfilePeak off1 = window_peak(p, 35, 80);
  const ProfilePeak off2 = window_peak(p, 131, 176);
  const bool valid1 = off1.found && off1.value - m >= 0.08f * u;
  const bool valid2 = off2.found && off2.value - m >= 0.08f * u;
  float strength = valid1 ? std::max(off1.value - m, 0.0f) : 0.0f;
  if (valid2) strength = std::max(strength, off2.value - m);

  const ProfilePeak early1 = window_peak(p, 16, 32);
  const ProfilePeak early2 = window_peak(p, 112, 128);
  float early = early1.found ? std::max(early1.value - m, 0.0f) : 0.0f;
  if (early2.found) early = std::max(early, early2.value - m);
  if (strength > 0.0f && early >= 0.5f * strength) return std::nullopt;

  float num = 0, den = 0;
  if (valid1) {
    const float w = off1.value - m;
    num += w * (4.0f * (off1.position - beat.position) - 1.0f);
    den += w;
  }
  if (valid2) {
    const float w = off2.value - m;
    num += w * (4.0f * (off2.position - half.position) - 1.0f);
    den += w;
  }
  if (!(den > 0.0f)) return std::nullopt;
  const float amount = std::clamp(2.0f * num / den, 0.0f, 1.0f);
  return amount < 0.03f ? 0.0f : amount;
}

}  // namespace analyzer::tempo
