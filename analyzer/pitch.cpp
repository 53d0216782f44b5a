#include "analyzer/pitch.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <complex>
#include <numbers>
#include <limits>

#include "analyzer/features.h"
#include "analyzer/rounding.h"
#include "dsp/fft.h"

namespace analyzer::pitch {

namespace {

using dsp::fft::Complex;

constexpr size_t kHop = 256;
constexpr size_t kFrame = 2048;
constexpr size_t kHalf = 1024;
constexpr size_t kFft = 4096;
constexpr size_t kLead = 512;  // a frame starts this many samples before f * hop
constexpr size_t kStep = 64;   // energy curve step

// Beta(2, 18) distribution function, in double and rounded to float.
float beta_cdf(float x) {
  const double c = std::clamp(static_cast<double>(x), 0.0, 1.0);
  return static_cast<float>(1.0 - std::pow(1.0 - c, 18.0) * (1.0 + 18.0 * c));
}

float midi_of(double hz) { return static_cast<float>(69.0 + 12.0 * std::log2(hz / 440.0)); }

// Buffers of the candidate search, reused from frame to frame.
struct Scratch {
  std::vector<size_t> troughs;
  std::vector<std::pair<size_t, float>> lags;  // in order of first appearance
};

// Below this lag the parabola through three lags of a period only a few
// samples long reads high notes sharp (+33 cents at key 108), so the
// frequency is read from the phase advance of the frame's spectrum at it.
constexpr size_t kPhaseLag = 20;

// A Hann window of n points, 0.5 - 0.5 cos(2 pi i / n): made once per track
// rather than once per frame and frequency.
std::vector<double> hann(size_t n) {
  std::vector<double> w(n);
  for (size_t i = 0; i < n; ++i) {
    w[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n));
  }
  return w;
}

// The windowed samples a frame's phase is read from: x[0, n) and x[1, n]
// under a Hann window of n = size - 1 points.
struct Windowed {
  std::vector<double> win, a, b;
  explicit Windowed(size_t size) : win(hann(size - 1)), a(size - 1), b(size - 1) {}
  void load(std::span<const float> x) {
    for (size_t i = 0; i < win.size(); ++i) {
      a[i] = win[i] * static_cast<double>(x[i]);
      b[i] = win[i] * static_cast<double>(x[i + 1]);
    }
  }
};

// Transform of windowed samples at hz.
std::complex<double> at_hz(std::span<const double> wx, double hz, double sr) {
  const std::complex<double> step = std::polar(1.0, -2.0 * std::numbers::pi * hz / sr);
  std::complex<double> turn = 1.0, a = 0.0;
  for (double v : wx) {
    a += v * turn;
    turn *= step;
  }
  return a;
}

// The frequency of the strongest component within a semitone of hz: the
// loudest of a grid of 1/16 semitone, then the phase its transform turns by
// in one sample, which for a steady tone is its frequency whatever the lag's
// fraction.
double phase_hz(const Windowed& x, double hz, double sr) {
  double best = hz, loudest = -1.0;
  for (int k = -16; k <= 16; ++k) {
    const double f = hz * std::exp2(k / 192.0);
    if (!(f < 0.5 * sr)) continue;
    const double m = std::abs(at_hz(x.a, f, sr));
    if (m > loudest) loudest = m, best = f;
  }
  const std::complex<double> a = at_hz(x.a, best, sr), b = at_hz(x.b, best, sr);
  const double got = std::arg(b * std::conj(a)) * sr / (2.0 * std::numbers::pi);
  // Only a refinement: anything a semitone away is not this component.
  return got > 0.0 && std::fabs(std::log2(got / hz)) < 1.0 / 12.0 ? got : hz;
}

// The fundamental of a short-period tone read at a multiple of its period.
// A period of a few samples is no whole lag, so a bright tone's difference
// function dips deeper at two or three periods than at one, and the track
// reads an octave or a twelfth low. Such a reading leaves its own
// frequency empty: the lowest multiple m of hz that holds a tenth of the
// strongest multiple's level, with every other multiple up to the sixth
// that is not one of m's as empty, is the tone's fundamental. Only
// fundamentals of a period under kPhaseLag samples are taken.
// `win` is a Hann window of x's length.
double own_fundamental(std::span<const float> x, std::span<const double> win, double hz, double sr,
                       dsp::fft::Fft& fft, std::vector<Complex>& buf) {
  const size_t n = x.size();
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = Complex(i < n ? static_cast<float>(win[i] * x[i]) : 0.0f, 0.0f);
  fft.transform(buf, buf);
  const double bin_hz = sr / static_cast<double>(buf.size());
  double level[7] = {};
  int top = 0;
  for (int m = 1; m <= 6; ++m) {
    const double f = m * hz;
    if (!(f * std::exp2(1.0 / 24.0) < 0.5 * sr)) break;
    const auto lo = static_cast<size_t>(std::floor(f * std::exp2(-1.0 / 24.0) / bin_hz));
    const auto hi = static_cast<size_t>(std::ceil(f * std::exp2(1.0 / 24.0) / bin_hz));
    for (size_t k = lo; k <= hi && k < buf.size() / 2; ++k) level[m] = std::max(level[m], static_cast<double>(std::abs(buf[k])));
    top = m;
  }
  double loudest = 0.0;
  for (int m = 1; m <= top; ++m) loudest = std::max(loudest, level[m]);
  if (!(loudest > 0.0)) return hz;
  int m = 1;
  while (m <= top && level[m] < 0.1 * loudest) ++m;
  if (m == 1 || m > top || !(sr / (m * hz) < static_cast<double>(kPhaseLag))) return hz;
  for (int j = m + 1; j <= top; ++j)
    if (j % m != 0 && level[j] >= 0.1 * loudest) return hz;
  return m * hz;
}

// Candidates of one frame from its normalised difference function.
void candidates(std::span<const float> dn, size_t tau_min, size_t tau_max, float sr,
                const std::vector<std::pair<float, float>>& prior, Scratch& scratch, std::vector<Cand>& out) {
  auto& troughs = scratch.troughs;
  troughs.clear();
  for (size_t tau = tau_min; tau + 1 <= tau_max; ++tau) {
    if (tau == 0) continue;
    if (dn[tau] < dn[tau - 1] && dn[tau] <= dn[tau + 1]) troughs.push_back(tau);
  }
  if (troughs.empty()) return;
  size_t global = troughs[0];
  for (size_t t : troughs) {
    if (dn[t] < dn[global]) global = t;
  }
  auto& lags = scratch.lags;
  lags.clear();
  auto give = [&](size_t tau, float p) {
    for (auto& l : lags) {
      if (l.first == tau) {
        l.second += p;
        return;
      }
    }
    lags.push_back({tau, p});
  };
  for (const auto& [theta, p] : prior) {
    auto it = std::find_if(troughs.begin(), troughs.end(), [&, theta = theta](size_t t) { return dn[t] < theta; });
    if (it != troughs.end()) give(*it, p);
    else give(global, 0.01f * p);
  }
  for (const auto& [tau, p] : lags) {
    if (!(p > 1e-4f)) continue;
    double delta = 0.0;
    if (tau > 0 && tau < tau_max) {
      const double l = dn[tau - 1], c = dn[tau], r = dn[tau + 1];
      const double q = r + l - 2.0 * c;
      if (std::fabs(q) >= 1e-12) delta = std::clamp(0.5 * (l - r) / q, -0.5, 0.5);
    }
    const float m = midi_of(static_cast<double>(sr) / (static_cast<double>(tau) + delta));
    if (std::isfinite(m)) out.push_back({m, p});
  }
}

// Index of time t on the energy curve.
size_t e_index(double t, double eps, size_t n_e) {
  const double r = std::round(eps * t);
  if (!(r > 0.0)) return 0;
  if (r >= static_cast<double>(n_e - 1)) return n_e - 1;
  return static_cast<size_t>(r);
}

float max_from(float start, std::span<const float> v) {
  float m = start;
  for (float x : v) {
    if (x > m) m = x;  // NaN never wins
  }
  return m;
}

}  // namespace

// ---- difference function ----------------------------------------------------

struct Difference::Impl {
  dsp::fft::Fft fwd{kFft};
  dsp::fft::Fft inv{kFft, true};
  std::vector<Complex> z = std::vector<Complex>(kFft);
  std::vector<Complex> p = std::vector<Complex>(kFft);
  std::vector<double> sq = std::vector<double>(kFrame + 1);
};

Difference::Difference() : impl_(new Impl) {}
Difference::~Difference() { delete impl_; }

void Difference::compute(std::span<const float> x, size_t tau_max, std::span<float> d) {
  Impl& m = *impl_;
  // Real part: the first half of the frame; imaginary part: all of it.
  for (size_t j = 0; j < kFft; ++j) {
    const float a = j < kHalf ? x[j] : 0.0f;
    const float b = j < kFrame ? x[j] : 0.0f;
    m.z[j] = Complex(a, b);
  }
  m.fwd.transform(m.z, m.z);
  for (size_t k = 0; k < kFft; ++k) {
    const Complex zk = m.z[k], zc = std::conj(m.z[(kFft - k) % kFft]);
    const Complex a = 0.5f * (zk + zc);
    const Complex b = Complex(0.0f, -0.5f) * (zk - zc);
    m.p[k] = std::conj(a) * b;
  }
  m.inv.transform(m.p, m.p);
  m.sq[0] = 0.0;
  for (size_t j = 0; j < kFrame; ++j) m.sq[j + 1] = m.sq[j] + static_cast<double>(x[j]) * x[j];
  const double e0 = m.sq[kHalf];
  d[0] = 0.0f;
  for (size_t tau = 1; tau <= tau_max; ++tau) {
    const double et = m.sq[tau + kHalf] - m.sq[tau];
    const double r = static_cast<double>(m.p[tau].real()) / static_cast<double>(kFft);
    d[tau] = static_cast<float>(std::max(0.0, e0 + et - 2.0 * r));
  }
}

// ---- tracking ------------------------------------------------------------------

JobResult<PitchTrack> track(std::span<const float> samples, const JobCtx& ctx, float sr, float lo_hz, float hi_hz) {
  using R = JobResult<PitchTrack>;
  PitchTrack out;
  out.hop = kHop;
  out.sample_rate = sr;
  const size_t n = samples.size();
  if (n == 0) return out;
  const size_t frames = n / kHop + 1;

  const size_t tau_min =
      std::max<size_t>(static_cast<size_t>(std::clamp(std::floor(static_cast<double>(sr) / hi_hz), 0.0, 1023.0)), 2);
  const size_t tau_max = static_cast<size_t>(std::clamp(std::ceil(static_cast<double>(sr) / lo_hz), 0.0, 1023.0));

  std::vector<std::pair<float, float>> prior;
  prior.reserve(100);
  for (int i = 1; i <= 100; ++i) {
    const float theta = static_cast<float>(i) / 100.0f;
    prior.push_back({theta, beta_cdf(theta) - beta_cdf(theta - 0.01f)});
  }

  // Running sums of squares over the signal, for frame RMS and energies.
  std::vector<double> sq(n + 1, 0.0);
  for (size_t i = 0; i < n; ++i) sq[i + 1] = sq[i] + static_cast<double>(samples[i]) * samples[i];
  auto sum_sq = [&](long a, long b) {  // samples [a, b), clipped to the signal
    const size_t lo = static_cast<size_t>(std::clamp(a, 0L, static_cast<long>(n)));
    const size_t hi = static_cast<size_t>(std::clamp(b, 0L, static_cast<long>(n)));
    return hi > lo ? sq[hi] - sq[lo] : 0.0;
  };
  std::vector<float> rms(frames);
  float r_max = 0.0f;
  for (size_t f = 0; f < frames; ++f) {
    const long a = static_cast<long>(f * kHop) - static_cast<long>(kLead);
    rms[f] = static_cast<float>(std::sqrt(std::max(0.0, sum_sq(a, a + static_cast<long>(kFrame))) / kFrame));
    r_max = std::max(r_max, rms[f]);
  }
  const float gate = r_max * 0.0017782794f;

  out.frame_db.resize(frames);
  std::vector<size_t> offset(frames + 1, 0);
  std::vector<Cand> cands;
  std::vector<float> frame(kFrame), d(tau_max + 2, 0.0f), dn(tau_max + 2, 1.0f);
  Difference diff;
  Scratch scratch;
  scratch.troughs.reserve(tau_max);
  scratch.lags.reserve(100);
  for (size_t f = 0; f < frames; ++f) {
    if (f % 256 == 0 && ctx.cancelled()) return R::fail(JobError::cancelled());
    offset[f] = cands.size();
    out.frame_db[f] = static_cast<float>(20.0 * std::log10(static_cast<double>(rms[f]) + 1e-9));
    if (rms[f] < gate || rms[f] < 1e-5f || tau_max < 2) continue;
    const long a = static_cast<long>(f * kHop) - static_cast<long>(kLead);
    for (size_t j = 0; j < kFrame; ++j) {
      const long i = a + static_cast<long>(j);
      frame[j] = i >= 0 && i < static_cast<long>(n) ? samples[static_cast<size_t>(i)] : 0.0f;
    }
    diff.compute(frame, tau_max, d);
    dn[0] = 1.0f;
    double s = 0.0;
    for (size_t tau = 1; tau <= tau_max; ++tau) {
      s += d[tau];
      dn[tau] = s > 0.0 ? static_cast<float>(d[tau] * static_cast<double>(tau) / s) : 1.0f;
    }
    candidates(dn, tau_min, tau_max, sr, prior, scratch, cands);
  }
  offset[frames] = cands.size();

  // Viterbi over the candidates plus one unvoiced state per frame.
  const float stay = std::log(0.99f), move = std::log(0.01f);
  auto count = [&](size_t f) { return offset[f + 1] - offset[f]; };
  std::vector<float> voiced_sum(frames);
  for (size_t f = 0; f < frames; ++f) {
    float s = 0.0f;
    for (size_t c = offset[f]; c < offset[f + 1]; ++c) s += cands[c].prob;
    voiced_sum[f] = std::min(s, 1.0f);
  }
  auto emission_unvoiced = [&](size_t f) {
    return count(f) == 0 ? 0.0f : std::log(std::max(1.0f - voiced_sum[f], 1e-9f));
  };
  // State j of frame f is at offset[f] + f + j (the unvoiced state last).
  std::vector<float> score(cands.size() + frames);
  std::vector<uint32_t> back(cands.size() + frames, 0);
  auto base = [&](size_t f) { return offset[f] + f; };
  for (size_t j = 0; j < count(0); ++j) score[j] = std::log(std::max(cands[j].prob, 1e-9f)) + move;
  score[count(0)] = emission_unvoiced(0);
  for (size_t f = 1; f < frames; ++f) {
    if (f % 4096 == 0 && ctx.cancelled()) return R::fail(JobError::cancelled());
    const size_t pb = base(f - 1), pk = count(f - 1), cb = base(f), ck = count(f);
    for (size_t j = 0; j <= ck; ++j) {
      const bool unvoiced = j == ck;
      float best = -FLT_MAX;
      uint32_t from = 0;
      for (size_t k = 0; k < pk; ++k) {
        const float v = unvoiced ? score[pb + k] + move
                                 : score[pb + k] + stay -
                                       std::fabs(cands[offset[f - 1] + k].midi - cands[offset[f] + j].midi) / 2.5f;
        if (v > best) {
          best = v;
          from = static_cast<uint32_t>(k);
        }
      }
      const float v = score[pb + pk] + (unvoiced ? stay : move);
      if (v > best) {
        best = v;
        from = static_cast<uint32_t>(pk);
      }
      const float emit = unvoiced ? emission_unvoiced(f) : std::log(std::max(cands[offset[f] + j].prob, 1e-9f));
      score[cb + j] = emit + best;
      back[cb + j] = from;
    }
  }
  out.midi.assign(frames, std::numeric_limits<float>::quiet_NaN());
  out.voiced_prob.resize(frames);
  size_t state = 0;
  {
    const size_t lb = base(frames - 1), lk = count(frames - 1);
    float best = score[lb];
    for (size_t j = 1; j <= lk; ++j) {
      if (score[lb + j] >= best) {
        best = score[lb + j];
        state = j;
      }
    }
  }
  for (size_t f = frames; f-- > 0;) {
    if (state < count(f)) out.midi[f] = cands[offset[f] + state].midi;
    out.voiced_prob[f] = count(f) == 0 ? -0.0f : voiced_sum[f];
    if (f > 0) state = back[base(f) + state];
  }

  // A pitch that may be a short period read at two or three is checked on
  // the frame's spectrum; the chosen pitch of a short period is read again
  // from the frame's phase.
  dsp::fft::Fft spectrum_fft(kFft);
  std::vector<Complex> spectrum(kFft);
  const std::vector<double> spectrum_win = hann(kFrame);
  Windowed windowed(kFrame);
  for (size_t f = 0; f < frames; ++f) {
    if (f % 256 == 0 && ctx.cancelled()) return R::fail(JobError::cancelled());
    if (!std::isfinite(out.midi[f])) continue;
    double hz = 440.0 * std::exp2((static_cast<double>(out.midi[f]) - 69.0) / 12.0);
    if (!(static_cast<double>(sr) / hz < 3.0 * static_cast<double>(kPhaseLag))) continue;
    const long a = static_cast<long>(f * kHop) - static_cast<long>(kLead);
    for (size_t j = 0; j < kFrame; ++j) {
      const long i = a + static_cast<long>(j);
      frame[j] = i >= 0 && i < static_cast<long>(n) ? samples[static_cast<size_t>(i)] : 0.0f;
    }
    hz = own_fundamental(frame, spectrum_win, hz, static_cast<double>(sr), spectrum_fft, spectrum);
    if (!(static_cast<double>(sr) / hz < static_cast<double>(kPhaseLag))) continue;
    windowed.load(frame);
    out.midi[f] = midi_of(phase_hz(windowed, hz, static_cast<double>(sr)));
  }

  out.energy_db.resize(n / kStep + 1);
  for (size_t i = 0; i < out.energy_db.size(); ++i) {
    const long a = std::max(static_cast<long>(i * kStep) - 128, 0L);
    const long b = std::min(static_cast<long>(i * kStep) + 128, static_cast<long>(n));
    out.energy_db[i] = b > a ? static_cast<float>(10.0 * std::log10(sum_sq(a, b) / 256.0 + 1e-12)) : -120.0f;
  }
  return out;
}

// ---- segmentation ------------------------------------------------------------

namespace {

// A held tone repeats its period to within this aperiodicity over the
// stretch from kHeldFrom to kHeldTo seconds before a restart, which reaches
// kBroken. That stretch's level is within kHeldReach dB of the note's
// loudest, and the level after the restart comes back to within as much of it.
constexpr float kHeld = 0.03f;
constexpr float kBroken = 0.1f;
constexpr double kHeldFrom = 0.1, kHeldTo = 0.015;
constexpr float kHeldReach = 3.0f;
// A new note sharing the old one's period shows as a turn of the spectrum's
// shape of kTurn dB (mean over the bands) that is kTurnOver times the largest
// over the stretch from kCalmFrom to kCalmTo seconds before it. Only below
// kTurnTop Hz, where at least eight partials fall in the bands: above it the
// bands read where the few partials lie, and a vibrato moves them across.
constexpr float kTurn = 3.0f, kTurnOver = 2.0f;
constexpr double kCalmFrom = 0.1, kCalmTo = 0.03;
constexpr double kTurnSide = 0.03;  // seconds of shape averaged on each side
constexpr double kTurnTop = 700.0;
constexpr float kTurnReach = 4.0f;
// A turn kSwellOver times the calm stretch's largest may come back softer
// still where the level then swells kSwell dB within 150 ms.
constexpr float kSwellOver = 3.0f, kSwell = 2.0f;
// A note bowed or blown in slowly leaves a trough rather than a step: the
// old note fades and the new one swells back, each by kTrough dB within
// kTroughBefore and kTroughAfter seconds of the trough.
constexpr float kTrough = 6.0f;
constexpr double kTroughBefore = 0.12, kTroughAfter = 0.15;
constexpr double kTroughSettle = 0.15;  // seconds a note swells before it holds

// How far the spectrum's shape turns at each energy step from..to: the
// shape is the level of twelve bands from 150 Hz to 6 kHz against the whole,
// and the turn the mean distance (dB) between its average over the
// kTurnSide after the step and that before it.
std::vector<float> shape_turn(std::span<const float> x, double sr, long from, long to) {
  constexpr int kBands = 12;
  const size_t n = static_cast<size_t>(std::exp2(std::round(std::log2(0.0232 * sr))));  // about 23 ms
  const long side = std::max(std::lround(kTurnSide * sr / static_cast<double>(kStep)), 1L);
  dsp::fft::RealFft fft(n);
  std::vector<int> band_of(fft.bins(), -1);
  for (size_t j = 1; j < band_of.size(); ++j) {
    const double octaves = std::log2(static_cast<double>(j) * sr / static_cast<double>(n) / 150.0);
    const int b = static_cast<int>(std::floor(octaves * kBands / std::log2(40.0)));
    if (octaves >= 0.0 && b < kBands) band_of[j] = b;
  }
  const std::vector<double> win = hann(n);
  std::vector<float> frame(n);
  std::vector<dsp::fft::Complex> bins(fft.bins());
  const long first = from - side, count = std::max(to - from + 2 * side, 0L);
  std::vector<std::array<float, kBands>> shape(static_cast<size_t>(count));
  for (long k = 0; k < count; ++k) {
    const long a = (first + k) * static_cast<long>(kStep) - static_cast<long>(n / 2);
    for (size_t j = 0; j < n; ++j) {
      const long i = a + static_cast<long>(j);
      frame[j] = i >= 0 && i < static_cast<long>(x.size()) ? static_cast<float>(win[j] * x[static_cast<size_t>(i)]) : 0.0f;
    }
    fft.forward(frame, bins);
    double total = 1e-12;
    std::array<double, kBands> band{};
    for (size_t j = 1; j < bins.size(); ++j) {
      const double p = std::norm(bins[j]);
      total += p;
      if (band_of[j] >= 0) band[band_of[j]] += p;
    }
    for (int b = 0; b < kBands; ++b) shape[k][b] = static_cast<float>(10.0 * std::log10((band[b] + 1e-9 * total) / total));
  }
  std::vector<float> out(static_cast<size_t>(std::max(to - from, 0L)), 0.0f);
  for (long i = 0; i < static_cast<long>(out.size()); ++i) {
    double sum = 0.0;
    for (int b = 0; b < kBands; ++b) {
      double before = 0.0, after = 0.0;
      for (long j = i; j < i + side; ++j) before += shape[j][b];
      for (long j = i + side; j < i + 2 * side; ++j) after += shape[j][b];
      sum += std::fabs(after - before);
    }
    out[i] = static_cast<float>(sum / static_cast<double>(side * kBands));
  }
  return out;
}

struct Curve {
  const PitchTrack& t;
  double fps, eps;
  size_t frames, n_e;
  float e_max;

  Curve(const PitchTrack& track)
      : t(track),
        fps(static_cast<double>(track.sample_rate) / static_cast<double>(track.hop)),
        eps(static_cast<double>(track.sample_rate) / static_cast<double>(kStep)),
        frames(track.midi.size()),
        n_e(track.energy_db.size()),
        e_max(max_from(-120.0f, track.energy_db)) {}

  size_t at(double time) const { return e_index(time, eps, n_e); }

  bool voiced(size_t f, float threshold) const {
    if (!std::isfinite(t.midi[f]) || !(t.voiced_prob[f] >= threshold)) return false;
    const long c = static_cast<long>(std::min(f * t.hop / kStep, n_e - 1));
    const long lo = std::max(c - 2, 0L), hi = std::min(c + 2, static_cast<long>(n_e) - 1);
    const float m = max_from(-120.0f, std::span(t.energy_db).subspan(lo, hi - lo + 1));
    return m >= e_max - 45.0f;
  }
};

}  // namespace

std::vector<Seg> runs(const PitchTrack& track, const SegmentParams& params) {
  std::vector<Seg> out;
  if (track.midi.empty() || track.energy_db.empty()) return out;
  const Curve c(track);
  const size_t frames = c.frames;
  std::vector<char> voiced(frames);
  for (size_t f = 0; f < frames; ++f) voiced[f] = c.voiced(f, params.voicing_threshold);
  bool carry = false;
  size_t t = 0;
  std::vector<float> pitches;
  while (t < frames) {
    if (!voiced[t]) {
      carry = false;
      ++t;
      continue;
    }
    const size_t s = t;
    pitches.assign(1, track.midi[s]);
    size_t x = s + 1, end = frames;
    int miss = 0;
    bool split = false;
    while (x < frames) {
      size_t k = frames;
      for (size_t cand = x; cand < std::min(x + 3, frames); ++cand) {
        if (voiced[cand]) {
          k = cand;
          break;
        }
      }
      if (k == frames) {
        end = x;
        break;
      }
      const size_t from = pitches.size() > 12 ? pitches.size() - 12 : 0;
      const float m = features::median(std::span(pitches).subspan(from));
      if (std::fabs(track.midi[k] - m) <= 0.7f) {
        pitches.push_back(track.midi[k]);
        miss = 0;
        x = k + 1;
      } else if (miss == 2) {
        end = static_cast<size_t>(std::max(static_cast<long>(k) - 2, static_cast<long>(s) + 1));
        split = true;
        break;
      } else {
        ++miss;
        x = k + 1;
      }
    }
    if (x >= frames && !split) end = frames;
    end = std::max(end, s + 1);
    out.push_back({s, end, carry, split});
    carry = split;
    t = end;
  }
  return out;
}

namespace {

// Where a line turns from the period of fa to that of fb, searched from 60 ms
// before the frame that showed the change to 20 ms after it: the first window
// that repeats at the new period better than at the old. The tracker's frames
// are 93 ms long and show the change late (about 20 ms in a legato line).
// Nothing found (or an octave, where one period repeats the other) keeps t_c.
double change_time(std::span<const float> x, double sr, double t_c, double fa, double fb) {
  if (!(fa > 0.0) || !(fb > 0.0)) return t_c;
  const long ta = std::lround(sr / fa), tb = std::lround(sr / fb);
  const long w = std::max(ta, tb), n = static_cast<long>(x.size());
  const long last = n - w - std::max(ta, tb) - 1;
  auto diff = [&](long j, long tau) {
    double num = 0.0, den = 1e-20;
    for (long i = j; i < j + w; ++i) {
      const double a = x[i], b = x[i + tau];
      num += (a - b) * (a - b);
      den += a * a + b * b;
    }
    return num / den;
  };
  const long from = std::max(std::lround((t_c - 0.06) * sr), 0L), to = std::min(std::lround((t_c + 0.02) * sr), last);
  for (long j = from; j <= to; j += 16) {
    const double da = diff(j, ta), db = diff(j, tb);
    // The two differences cross about half a window and a lag before the turn.
    if (da > 0.1 && db < 0.5 * da) return (static_cast<double>(j) + 0.5 * (w + 0.5 * (ta + tb))) / sr;
  }
  return t_c;
}

}  // namespace

std::vector<protocol::TranscribedNote> segment(const PitchTrack& track, const SegmentParams& params,
                                               std::span<const float> samples) {
  std::vector<protocol::TranscribedNote> notes;
  const auto segs = runs(track, params);
  if (segs.empty()) return notes;
  const Curve c(track);
  const auto& e = track.energy_db;
  const long n_e = static_cast<long>(c.n_e);
  const double eps = c.eps, fps = c.fps;
  const float loud_floor =
      track.frame_db.empty() ? -160.0f : max_from(-120.0f, track.frame_db) - 40.0f;
  const long look = std::max(std::lround(eps * 0.03), 1L);
  const double min_split = std::max(static_cast<double>(params.min_note_sec), 0.04);

  // Frame times of the runs' starts, a start at a pitch change moved to where
  // the waveform turns.
  std::vector<double> starts(segs.size());
  auto run_hz = [&](const Seg& g) {
    std::vector<float> m;
    for (size_t f = g.start; f < g.end; ++f)
      if (c.voiced(f, params.voicing_threshold)) m.push_back(track.midi[f]);
    return m.empty() ? 0.0 : 440.0 * std::pow(2.0, (static_cast<double>(features::median(m)) - 69.0) / 12.0);
  };
  // The note before is the last run long enough to be one: a change between
  // two tones can leave a short run of neither, or a few unvoiced frames.
  for (size_t si = 0; si < segs.size(); ++si) {
    starts[si] = static_cast<double>(segs[si].start) / fps;
    if (samples.empty() || si == 0) continue;
    size_t k = si - 1;
    while (k > 0 && static_cast<double>(segs[k].end - segs[k].start) / fps < min_split) --k;
    if (static_cast<double>(segs[si].start - segs[k].end) / fps > 0.1) continue;
    const double fa = run_hz(segs[k]), fb = run_hz(segs[si]);
    if (!(fa > 0.0 && fb > 0.0) || std::fabs(12.0 * std::log2(fb / fa)) < 0.7) continue;
    const double at = change_time(samples, static_cast<double>(track.sample_rate), starts[si], fa, fb);
    if (at > starts[k] + min_split) starts[si] = at;
  }

  std::vector<std::pair<double, double>> spans;
  double p_end = 0.0;
  for (size_t si = 0; si < segs.size(); ++si) {
    const Seg& g = segs[si];
    double ts = starts[si];
    const double te = g.split_end && si + 1 < segs.size() ? starts[si + 1] : static_cast<double>(g.end) / fps;
    const double tnext = si + 1 < segs.size() ? starts[si + 1] : FLT_MAX;

    const size_t i1 = c.at(ts + 0.02), i2 = c.at(std::max(te - 0.02, ts + 0.02));
    const size_t lo = std::min(i1, i2), hi = std::max(i1, i2);
    const float level = features::median(std::span(e).subspan(lo, hi - lo + 1));
    const float ref = level - 12.0f;

    // A run cut at a pitch change may still hold a short rest the analysis
    // frames bridged: its start and end are looked for on the energy too, and
    // stay where the pitch changed when the sound never dips (legato).
    {
      const size_t last = c.at(ts + 0.07);
      for (size_t i = std::max<size_t>(1, c.at(std::max(ts - 0.07, p_end))); i <= last; ++i) {
        if (e[i] >= ref && e[i - 1] < ref) {
          ts = static_cast<double>(i) / eps;
          break;
        }
      }
    }
    double end = te;
    {
      const long first = std::min(n_e - 2, static_cast<long>(c.at(std::min(g.split_end ? te : te + 0.07, tnext))));
      const long stop = static_cast<long>(c.at(te - 0.12));
      for (long i = first; i >= stop && i >= 0; --i) {
        if (e[i] >= ref && e[i + 1] < ref) {
          end = std::max(static_cast<double>(i) / eps, ts + 0.001);
          break;
        }
      }
    }
    p_end = end;

    std::vector<float> run_midi;
    for (size_t f = g.start; f < g.end; ++f) {
      if (c.voiced(f, params.voicing_threshold)) run_midi.push_back(track.midi[f]);
    }
    long w = 0;
    if (!run_midi.empty()) {
      const double f0 = 440.0 * std::pow(2.0, (static_cast<double>(features::median(run_midi)) - 69.0) / 12.0);
      if (f0 > 0.0) w = std::max(static_cast<long>(std::ceil(eps * 1.25 / f0)) - 1, 0L);
    }
    auto peak = [&](long j) {  // M(j)
      return max_from(-FLT_MAX, std::span(e).subspan(j - std::min(w, j), std::min(w, j) + 1));
    };

    std::vector<double> bounds{ts};
    // A note tongued or bowed again on its own key may barely dip in level;
    // what marks it is that the waveform, after holding its period, stops
    // repeating for a moment while the new note's attack sounds, and the
    // level comes back. A note's release breaks the period too, but fades.
    std::vector<float> ap;  // aperiodicity at the run's period on each step
    const long ap_from = static_cast<long>(c.at(ts));
    if (!samples.empty() && !run_midi.empty()) {
      const double f0 = 440.0 * std::pow(2.0, (static_cast<double>(features::median(run_midi)) - 69.0) / 12.0);
      const double sr = static_cast<double>(track.sample_rate), period = sr / f0;
      const long win = std::max(std::lround(2.0 * period), std::lround(0.01 * sr));
      for (long i = ap_from; i <= static_cast<long>(c.at(end)); ++i)
        ap.push_back(aperiodicity(samples, period, win, i * static_cast<long>(kStep)));
    }
    auto ap_at = [&](long i) {
      return i >= ap_from && i - ap_from < static_cast<long>(ap.size()) ? ap[i - ap_from] : 1.0f;
    };
    const long held_from = std::lround(eps * kHeldFrom), held_to = std::lround(eps * kHeldTo);
    // Where the old and the new note share one period the wave need not
    // break; the new note's attack still turns the spectrum's shape after a
    // stretch where it barely moved.
    std::vector<float> turn;
    if (!ap.empty() && run_hz(g) < kTurnTop)
      turn = shape_turn(samples, static_cast<double>(track.sample_rate), ap_from, ap_from + static_cast<long>(ap.size()));
    auto turn_at = [&](long i) {
      return i >= ap_from && i - ap_from < static_cast<long>(turn.size()) ? turn[i - ap_from] : 0.0f;
    };
    const long calm_from = std::lround(eps * kCalmFrom), calm_to = std::lround(eps * kCalmTo);
    auto calm = [&](long i) {
      float most = 0.0f;
      for (long j = i - calm_from; j <= i - calm_to; ++j) most = std::max(most, turn_at(j));
      return most;
    };
    auto turned = [&](long i) { return turn_at(i) >= kTurn && turn_at(i) >= kTurnOver * calm(i); };
    auto restarted = [&](long i) {
      if (ap.empty() || !(ap_at(i) >= kBroken || turned(i)) || i + 2 * look >= n_e) return false;
      float held_level = -FLT_MAX, note_top = -FLT_MAX;
      for (long j = i - held_from; j <= i - held_to; ++j) {
        if (ap_at(j) > kHeld) return false;
        held_level = std::max(held_level, e[j]);
      }
      // A tone dying away (a struck bar, a tine) beats and breaks its period
      // as it fades; a held one keeps near its loudest.
      for (long j = static_cast<long>(c.at(bounds.back())); j < i; ++j) note_top = std::max(note_top, e[j]);
      if (held_level < note_top - kHeldReach) return false;
      // The new note's level comes back to the held one (a bow or breath that
      // turns the shape may come back a little softer); a release fades.
      const bool broke = ap_at(i) >= kBroken;
      bool back = true;
      for (long j = i + look; j <= i + 2 * look; ++j) {
        if (e[j] < level - 6.0f) return false;
        if (e[j] < held_level - (broke ? kHeldReach : kTurnReach)) back = false;
      }
      if (back) return true;
      // A stroke that turns the shape sharply may start softer still, but
      // then swells, where a release goes on fading.
      if (broke || turn_at(i) < kSwellOver * calm(i)) return false;
      float low = FLT_MAX, high = -FLT_MAX;
      for (long j = i; j <= i + 2 * look; ++j) low = std::min(low, e[j]);
      for (long j = i + 2 * look; j <= std::min(i + 5 * look, n_e - 1); ++j) high = std::max(high, e[j]);
      return high >= low + kSwell;
    };

    // Where the trough starts: the last step within kHeldReach / 2 of the held
    // level before it, or -1 where i is no trough after a held tone.
    // Above kTurnTop a vibrato sweeps the few partials across the body's
    // resonances and the level swings as deep.
    const long t_before = std::lround(eps * kTroughBefore), t_after = std::lround(eps * kTroughAfter);
    const bool trough_low = !ap.empty() && run_hz(g) < kTurnTop;
    auto trough = [&](long i) -> long {
      if (!trough_low || i < t_before || i + t_after >= n_e) return -1;
      for (long j = i - look; j <= i + look; ++j)
        if (e[j] < e[i]) return -1;
      const float before = max_from(-FLT_MAX, std::span(e).subspan(i - t_before, t_before));
      // The swell back belongs to this run, not to the next note's attack.
      const long last = std::min(i + t_after, static_cast<long>(c.at(end)) - look);
      if (last <= i + look) return -1;
      const float after = max_from(-FLT_MAX, std::span(e).subspan(i, last - i + 1));
      // A step up there starts the note by itself.
      for (long j = i; j <= last; ++j) {
        float low = FLT_MAX;
        for (long k = j - look; k < j; ++k) low = std::min(low, peak(k));
        if (peak(j) - low >= params.split_db) return -1;
      }
      if (std::min(before, after) - e[i] < kTrough || after < level - 6.0f) return -1;
      long fall = i;
      while (fall > i - t_before && e[fall - 1] < before - 0.5f * kHeldReach) --fall;
      float note_top = -FLT_MAX;
      for (long j = static_cast<long>(c.at(bounds.back())); j < fall; ++j) note_top = std::max(note_top, e[j]);
      if (before < note_top - kHeldReach) return -1;
      // The note before held steady, within kHeldReach dB from its swell on.
      float low = FLT_MAX, high = -FLT_MAX;
      const long settled =
          std::max(std::min(fall - held_from, static_cast<long>(c.at(bounds.back() + kTroughSettle))), 0L);
      for (long j = settled; j <= fall - held_to; ++j) {
        low = std::min(low, e[j]);
        high = std::max(high, e[j]);
      }
      if (high - low > kHeldReach) return -1;
      for (long j = fall - held_from; j <= fall - held_to; ++j)
        if (ap_at(j) > kHeld) return -1;
      return fall;
    };

    const long stop = static_cast<long>(c.at(end - min_split));
    for (long i = std::max(look, static_cast<long>(c.at(ts + min_split))); i < stop;) {
      const float mi = peak(i);
      float dip = FLT_MAX;
      for (long j = i - look; j < i; ++j) dip = std::min(dip, peak(j));
      const bool again = mi >= level - 6.0f && mi - dip < params.split_db && restarted(i);
      if (mi >= level - 6.0f && (mi - dip >= params.split_db || again) &&
          static_cast<double>(i) / eps - bounds.back() >= min_split) {
        double b = static_cast<double>(i) / eps;
        bool placed = false;
        for (long j = i - look; j < i; ++j) {
          if (again ? ap_at(j) >= 0.5f * kBroken : e[j] >= ref) {
            b = static_cast<double>(j) / eps;
            placed = true;
            break;
          }
        }
        if (again && !placed) {  // no break in the wave: where the shape turns most
          long top = i;
          for (long j = i; j < std::min(i + look, n_e); ++j)
            if (turn_at(j) > turn_at(top)) top = j;
          b = static_cast<double>(top) / eps;
        }
        bounds.push_back(b);
        i += look;
      } else if (const long fall = trough(i);
                 fall >= 0 && static_cast<double>(fall) / eps - bounds.back() >= min_split) {
        bounds.push_back(static_cast<double>(fall) / eps);
        i += look;
      } else {
        ++i;
      }
    }
    bounds.push_back(end);
    for (size_t k = 0; k + 1 < bounds.size(); ++k) {
      double b_end = bounds[k + 1];
      if (k + 2 < bounds.size()) {
        const long lo_i = static_cast<long>(c.at(std::max(bounds[k + 1] - 0.12, bounds[k])));
        const long hi_i = std::min(std::max(static_cast<long>(c.at(bounds[k + 1])) - 1, 0L), n_e - 2);
        if (lo_i < hi_i) {
          for (long i = hi_i - 1; i >= lo_i; --i) {
            if (e[i] >= ref && e[i + 1] < ref) {
              b_end = std::max(static_cast<double>(i) / eps, bounds[k] + 0.001);
              break;
            }
          }
        }
      }
      spans.push_back({bounds[k], b_end});
    }
  }

  const size_t frames = c.frames;
  for (const auto& [a, b] : spans) {
    if ((b - a) + 1e-6 < static_cast<double>(params.min_note_sec)) continue;
    const size_t fa = static_cast<size_t>(std::min(std::max(std::round(fps * a), 0.0), static_cast<double>(frames - 1)));
    const size_t fb = std::max(
        static_cast<size_t>(std::min(std::max(std::round(fps * b), 0.0), static_cast<double>(frames))), fa + 1);
    std::vector<float> p;
    for (size_t f = fa; f < fb; ++f) {
      if (c.voiced(f, params.voicing_threshold)) p.push_back(track.midi[f]);
    }
    if (p.empty()) continue;
    const float med = features::median(p);
    const long key = std::lround(med);
    if (key < params.min_key || key > params.max_key) continue;
    double sum = 0.0;
    size_t near = 0;
    for (float x : p) {
      if (std::fabs(x - static_cast<float>(key)) <= 0.5f) {
        sum += x;
        ++near;
      }
    }
    const float v = near > 0 ? static_cast<float>(sum / static_cast<double>(near)) : med;
    const float cents = std::round(std::clamp((v - static_cast<float>(key)) * 100.0f, -50.0f, 50.0f) * 10.0f) / 10.0f;
    const float loud = max_from(-120.0f, std::span(track.frame_db).subspan(fa, fb - fa));
    protocol::TranscribedNote note;
    note.cents = cents;
    note.vel = round3(std::clamp((loud - loud_floor) / 40.0f, 0.05f, 1.0f));
    note.startSec = round3(static_cast<float>(std::max(a, 0.0)));
    note.durSec = round3(static_cast<float>(b - a));
    note.key = static_cast<uint8_t>(std::min(key, 255L));
    notes.push_back(note);
  }
  return notes;
}

float aperiodicity(std::span<const float> x, double period, long window, long p) {
  const long lo = std::max(std::lround(std::floor(period * 0.97)), 1L), hi = std::lround(std::ceil(period * 1.03));
  const long a = p - window;
  if (a - hi < 0 || p > static_cast<long>(x.size())) return 1.0f;
  double best = 4.0;
  for (long lag = lo; lag <= hi; ++lag) {
    double num = 0.0, den = 1e-20;
    for (long j = a; j < p; ++j) {
      const double u = x[j], v = x[j - lag];
      num += (u - v) * (u - v);
      den += u * u + v * v;
    }
    best = std::min(best, num / den);
  }
  return static_cast<float>(best);
}

}  // namespace analyzer::pitch
