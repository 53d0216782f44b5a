#include "analyzer/syllables.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include <fmt/format.h>

#include "analyzer/audio.h"
#include "analyzer/features.h"
#include "dsp/fft.h"

namespace analyzer::syllables {

namespace {

constexpr uint32_t kTrackRate = 12000;
constexpr uint32_t kDetectRate = 22050;  // the band envelope's and the spectral shape's
constexpr std::size_t kLevelHalf = 180;  // the level window is 360 samples, centred
constexpr std::size_t kLevelWindow = 2 * kLevelHalf;
constexpr std::size_t kMaxLag = 200;
constexpr std::size_t kMinChoice = 17;
constexpr std::size_t kMaxChoice = 199;
constexpr double kFrameSec = 0.005;
// A long file takes seconds in every stage: each reads the cancel flag
// every so many samples or frames.
constexpr std::size_t kPollSamples = std::size_t{1} << 16;
constexpr std::size_t kPollFrames = 256;
constexpr std::size_t kMinGap = 14;     // peaks closer than this many frames are one candidate
constexpr std::size_t kPauseRun = 24;   // silent frames that make a pause (120 ms)
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// d[τ] = Σ_{k<360} (buf[k] − buf[k+τ])², in eight interleaved sums so the
// compiler can keep them in vector registers.
float syllable_difference(const float* buf, std::size_t tau) {
  float acc[8] = {};
  for (std::size_t k = 0; k < kLevelWindow; k += 8)
    for (std::size_t l = 0; l < 8; ++l) {
      const float d = buf[k + l] - buf[k + l + tau];
      acc[l] += d * d;
    }
  return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

// Aperiodicity and f0 of one frame from its 560 samples.
void syllable_pitch(const float* buf, VoiceFrame& frame) {
  float dn[kMaxLag + 1];
  dn[0] = 1.0f;
  double running = 0.0;
  for (std::size_t tau = 1; tau <= kMaxLag; ++tau) {
    const float d = syllable_difference(buf, tau);
    running += d;
    dn[tau] = running > 0.0 ? static_cast<float>(d * static_cast<double>(tau) / running) : 1.0f;
  }
  std::size_t tau = 0;
  for (std::size_t t = kMinChoice; t <= kMaxChoice; ++t)
    if (dn[t] < 0.15f) {
      tau = t;
      break;
    }
  if (tau != 0) {
    while (tau < kMaxChoice && dn[tau + 1] < dn[tau]) ++tau;
  } else {
    tau = kMinChoice;
    for (std::size_t t = kMinChoice + 1; t <= kMaxChoice; ++t)
      if (dn[t] < dn[tau]) tau = t;
  }
  frame.aperiodicity = std::clamp(dn[tau], 0.0f, 1.0f);
  const double l = dn[tau - 1], c = dn[tau], r = dn[tau + 1];
  const double q = r + l - 2.0 * c;
  const double delta = std::fabs(q) >= 1e-12 ? std::clamp(0.5 * (l - r) / q, -0.5, 0.5) : 0.0;
  frame.voiced = frame.aperiodicity < 0.25f;
  frame.f0_hz = frame.voiced ? static_cast<float>(kTrackRate / (static_cast<double>(tau) + delta)) : 0.0f;
}

using Span = std::pair<std::size_t, std::size_t>;  // frames [first, second)

// Frames either side of the held pitch's median: a vibrato cycle at 5 Hz.
constexpr std::size_t kHeldHalf = 20;
// The share of those frames' pitches left out at each end of their range.
constexpr double kRangeTrim = 0.1;
// Two peaks within this many semitones of held pitch are of one sung note.
constexpr float kSameNoteSemitones = 0.6f;
// A ripple's dip leaves more than this share of its peak (about 10 dB).
constexpr double kRippleDepth = 0.7;
// A note is held where the pitch at two peaks is this close; a gliding voice
// dips by less than this share of its peak (about 4 dB) within a syllable.
constexpr float kHeldSemitones = 0.08f;
constexpr double kGlideDepth = 0.35;
// Spectral shape: triangular bands, log-spaced from 200 Hz to 4 kHz, of
// spectra at least 30 ms long; its change compares 20 ms either side.
constexpr std::size_t kShapeBands = 8;
constexpr double kShapeLowHz = 200.0, kShapeHighHz = 4000.0;
constexpr std::size_t kShapeSide = 4;
// A change of the shape by this much (dB, RMS over the bands) is a new
// sound: a consonant or another vowel. Vibrato of 80 cents moves it by
// about half of this, a level swing not at all.
constexpr float kNewSoundDb = 6.0f;
// A consonant between two vowels lasts no longer than this many frames
// from one change of sound to the next (a vowel between two consonants does).
constexpr std::size_t kConsonantFrames = 20;

// The pitch a voice holds about one frame, in semitones. `note` is the
// median of the voiced frames within kHeldHalf either side: the note sung,
// which a stray octave or the next note's first frames do not move. `centre`
// is the middle of their range (a tenth cut off either end): a vibrato
// cycle spans the window, so its phase does not move the centre, where the
// median leans by up to 0.16 semitones at 40 cents and 6 Hz: more than a
// gliding voice is told by. Not a number where none is voiced.
struct Held {
  float note = std::numeric_limits<float>::quiet_NaN();
  float centre = std::numeric_limits<float>::quiet_NaN();
};

std::vector<Held> held_pitch(std::span<const VoiceFrame> frames) {
  const std::size_t n = frames.size();
  std::vector<Held> out(n);
  std::vector<float> near;
  for (std::size_t j = 0; j < n; ++j) {
    if (!frames[j].voiced) continue;
    near.clear();
    for (std::size_t i = j > kHeldHalf ? j - kHeldHalf : 0; i <= std::min(j + kHeldHalf, n - 1); ++i)
      if (frames[i].voiced && frames[i].f0_hz > 0.0f) near.push_back(12.0f * std::log2(frames[i].f0_hz / 440.0f));
    if (near.empty()) continue;
    out[j].note = features::median(near);
    const std::size_t cut = static_cast<std::size_t>(kRangeTrim * static_cast<double>(near.size()));
    std::nth_element(near.begin(), near.begin() + static_cast<std::ptrdiff_t>(cut), near.end());
    const float low = near[cut];
    std::nth_element(near.begin(), near.end() - 1 - static_cast<std::ptrdiff_t>(cut), near.end());
    out[j].centre = 0.5f * (low + near[near.size() - 1 - cut]);
  }
  return out;
}

// The peaks of the smoothed weighted envelope that are far enough apart,
// in frame order.
std::vector<std::size_t> syllable_peaks(const std::vector<double>& s, const std::vector<char>& silent) {
  const std::size_t n = s.size();
  std::vector<std::size_t> candidates;
  for (std::size_t j = 1; j + 1 < n; ++j)
    if (s[j - 1] < s[j] && s[j] >= s[j + 1] && s[j] > 0.02 && !silent[j]) candidates.push_back(j);
  std::stable_sort(candidates.begin(), candidates.end(), [&](std::size_t a, std::size_t b) { return s[a] > s[b]; });
  std::vector<char> taken(n, 0);
  std::vector<std::size_t> kept;
  for (std::size_t p : candidates) {
    const std::size_t lo = p >= kMinGap - 1 ? p - (kMinGap - 1) : 0;
    const std::size_t hi = std::min(p + kMinGap - 1, n - 1);
    bool near = false;
    for (std::size_t f = lo; f <= hi && !near; ++f) near = taken[f] != 0;
    if (near) continue;
    taken[p] = 1;
    kept.push_back(p);
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

// One span per peak: pauses of 24 silent frames or more belong to no span,
// otherwise neighbouring spans meet where the later one's sound begins
// (`onsets`, kNone where none is known) or else at the lowest point between
// their peaks that is not a held note's ripple (`ripple`), where there is one.
std::vector<Span> syllable_spans(const std::vector<std::size_t>& peaks, const std::vector<std::size_t>& onsets,
                                 const std::vector<double>& s, const std::vector<char>& silent,
                                 const std::vector<char>& ripple) {
  const std::size_t n = s.size();
  std::size_t first_active = 0, last_active = n - 1;
  bool any = false;
  for (std::size_t j = 0; j < n; ++j)
    if (!silent[j]) {
      if (!any) first_active = j;
      last_active = j;
      any = true;
    }

  std::vector<Span> spans(peaks.size());
  spans[0].first = std::min(first_active, peaks[0]);
  for (std::size_t k = 0; k + 1 < peaks.size(); ++k) {
    const std::size_t a = peaks[k], b = peaks[k + 1];
    bool paused = false;
    std::size_t run = 0, run_start = a;
    for (std::size_t f = a; f <= b; ++f) {
      if (silent[f]) {
        if (run++ == 0) run_start = f;
        continue;
      }
      if (run >= kPauseRun) {
        spans[k].second = run_start;
        spans[k + 1].first = f;
        paused = true;
        break;
      }
      run = 0;
    }
    if (!paused) {
      // A vibrato's dips within the earlier note can be deeper than the
      // change to the next syllable's sound: they part nothing.
      std::size_t low = a, low_any = a;
      bool other = false;
      for (std::size_t f = a + 1; f <= b; ++f) {
        if (s[f] < s[low_any]) low_any = f;
        if (ripple[f]) continue;
        other = other || f < b;
        if (ripple[low] || s[f] < s[low]) low = f;
      }
      if (!other) low = low_any;
      if (onsets[k + 1] > a && onsets[k + 1] <= b) low = onsets[k + 1];
      spans[k].second = low;
      spans[k + 1].first = low;
    }
  }
  spans.back().second = std::max(peaks.back(), last_active) + 1;
  return spans;
}

// The sample at the centre of detector frame j: frames stand every 5 ms
// exactly, as the voicing track's do, where a whole number of samples
// between them would drift from it.
std::size_t frame_centre(std::size_t j, float sr) {
  return static_cast<std::size_t>(std::llround(static_cast<double>(j) * kFrameSec * sr));
}

// Per detector frame, how much the spectral shape (band levels less their
// mean, so the level itself does not count) differs between the frames just
// before and just after it, in dB. 0 where either side runs off the signal.
std::vector<float> shape_change(std::span<const float> x, float sr, std::size_t count, const JobCtx& ctx) {
  std::vector<float> change(count, 0.0f);
  if (count < 2 * kShapeSide + 1 || x.empty()) return change;
  std::size_t size = 64;
  while (static_cast<double>(size) < 0.03 * sr) size *= 2;
  dsp::fft::RealFft fft(size);
  std::vector<float> window(size), frame(size);
  for (std::size_t i = 0; i < size; ++i)
    window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / size));
  std::vector<dsp::fft::Complex> spec(fft.bins());
  // Each band's weight per bin: a triangle on the log-frequency axis.
  const double lo = std::log2(kShapeLowHz), step = (std::log2(kShapeHighHz) - lo) / (kShapeBands + 1);
  std::vector<std::vector<std::pair<std::size_t, float>>> bands(kShapeBands);
  for (std::size_t k = 1; k < fft.bins(); ++k) {
    const double f = std::log2(static_cast<double>(k) * sr / static_cast<double>(size));
    for (std::size_t b = 0; b < kShapeBands; ++b) {
      const double w = 1.0 - std::fabs(f - (lo + static_cast<double>(b + 1) * step)) / step;
      if (w > 0.0) bands[b].push_back({k, static_cast<float>(w)});
    }
  }
  std::vector<float> energy(count * kShapeBands);
  double loudest = 0.0;
  const std::size_t n = x.size();
  for (std::size_t j = 0; j < count; ++j) {
    if (j % kPollFrames == 0 && ctx.cancelled()) return change;
    const std::size_t centre = frame_centre(j, sr);
    for (std::size_t i = 0; i < size; ++i) {
      const std::size_t at = centre + i;  // sample at + size/2 of the padded signal
      frame[i] = at >= size / 2 && at - size / 2 < n ? x[at - size / 2] * window[i] : 0.0f;
    }
    fft.forward(frame, spec);
    for (std::size_t b = 0; b < kShapeBands; ++b) {
      double e = 0.0;
      for (const auto& [k, w] : bands[b]) e += w * std::norm(spec[k]);
      energy[j * kShapeBands + b] = static_cast<float>(e);
      loudest = std::max(loudest, e);
    }
  }
  // Band levels less their mean, with a floor 80 dB under the loudest band.
  const double floor = std::max(loudest * 1e-8, 1e-30);
  std::vector<double> shape(count * kShapeBands);
  for (std::size_t j = 0; j < count; ++j) {
    double mean = 0.0;
    for (std::size_t b = 0; b < kShapeBands; ++b)
      mean += shape[j * kShapeBands + b] = 10.0 * std::log10(energy[j * kShapeBands + b] + floor);
    mean /= kShapeBands;
    for (std::size_t b = 0; b < kShapeBands; ++b) shape[j * kShapeBands + b] -= mean;
  }
  for (std::size_t j = kShapeSide; j + kShapeSide < count; ++j) {
    double sum = 0.0;
    for (std::size_t b = 0; b < kShapeBands; ++b) {
      double d = 0.0;
      for (std::size_t i = 1; i <= kShapeSide; ++i) d += shape[(j + i) * kShapeBands + b] - shape[(j - i) * kShapeBands + b];
      d /= kShapeSide;
      sum += d * d;
    }
    change[j] = static_cast<float>(std::sqrt(sum / kShapeBands));
  }
  return change;
}

// The samples at `rate`, resampled in pieces so the cancel flag is read
// between them; empty where they are at that rate already or the job was
// cancelled.
std::vector<float> resampled_to(std::span<const float> samples, float sample_rate, uint32_t rate, const JobCtx& ctx) {
  std::vector<float> out;
  if (std::round(static_cast<double>(sample_rate)) == static_cast<double>(rate)) return out;
  audio::Resampler r(sample_rate, rate);
  out.reserve(r.output_length(samples.size()));
  for (std::size_t at = 0; at < samples.size(); at += kPollSamples) {
    if (ctx.cancelled()) return {};
    r.push(samples.subspan(at, std::min(kPollSamples, samples.size() - at)), out);
  }
  if (!samples.empty()) r.finish(out);
  return out;
}

}  // namespace

std::vector<VoiceFrame> voicing_track(std::span<const float> samples, float sample_rate, float hop_sec,
                                      const JobCtx& ctx) {
  std::vector<float> resampled = resampled_to(samples, sample_rate, kTrackRate, ctx);
  if (ctx.cancelled()) return {};
  std::span<const float> x = resampled.empty() ? samples : std::span<const float>(resampled);
  const std::size_t n = x.size();
  if (n == 0) return {};
  const double hop_d = std::round(static_cast<double>(hop_sec) * kTrackRate);
  const std::size_t hop = (hop_d >= 1.0) ? static_cast<std::size_t>(std::min(hop_d, static_cast<double>(n))) : 1;
  const std::size_t count = n / hop + 1;

  // The signal with the silence around it that the windows reach into.
  std::vector<float> padded(kLevelHalf + n + kLevelHalf + kMaxLag + 8, 0.0f);
  std::copy(x.begin(), x.end(), padded.begin() + kLevelHalf);
  resampled = {};

  std::vector<VoiceFrame> frames(count);
  float loudest = 0.0f;
  for (std::size_t j = 0; j < count; ++j) {
    if (j % kPollFrames == 0 && ctx.cancelled()) return {};
    const float* w = padded.data() + j * hop;
    double sum = 0.0;
    for (std::size_t k = 0; k < kLevelWindow; ++k) sum += static_cast<double>(w[k]) * w[k];
    frames[j].rms = static_cast<float>(std::sqrt(sum / kLevelWindow));
    loudest = std::max(loudest, frames[j].rms);
  }
  const float gate = std::max(loudest * 0.001f, 1e-5f);
  for (std::size_t j = 0; j < count; ++j) {
    if (j % kPollFrames == 0 && ctx.cancelled()) return {};
    VoiceFrame& f = frames[j];
    if (f.rms < gate) {
      f.aperiodicity = 1.0f;
      continue;
    }
    syllable_pitch(padded.data() + j * hop, f);
  }
  return frames;
}

std::optional<float> median_f0(std::span<const VoiceFrame> frames, std::size_t min_count) {
  std::vector<float> f0;
  for (const VoiceFrame& f : frames)
    if (f.voiced) f0.push_back(f.f0_hz);
  if (f0.empty() || f0.size() < min_count) return std::nullopt;
  return features::median(f0);
}

JobResult<std::vector<protocol::Syllable>> detect(std::span<const float> samples, std::optional<uint32_t> expected,
                                                  const JobCtx& ctx, float sample_rate) {
  using R = JobResult<std::vector<protocol::Syllable>>;
  // Every stage works at one rate, so a file gives the same syllables at
  // whatever rate it was written: the frames' hop and the spectrum's window
  // are then the same length in time, not rounded differently per rate.
  const double duration_sec = sample_rate > 0.0f ? static_cast<double>(samples.size()) / sample_rate : 0.0;
  const std::vector<float> resampled = resampled_to(samples, sample_rate, kDetectRate, ctx);
  if (ctx.cancelled()) return R::fail(JobError::cancelled());
  const std::span<const float> x = resampled.empty() ? samples : std::span<const float>(resampled);
  const float sr = static_cast<float>(kDetectRate);
  const std::vector<VoiceFrame> frames = voicing_track(x, sr, static_cast<float>(kFrameSec), ctx);
  if (ctx.cancelled()) return R::fail(JobError::cancelled());
  const std::size_t count = frames.size();
  const std::size_t n = x.size();
  if (count == 0) return std::vector<protocol::Syllable>{};

  // Band 250..4000 Hz, one pole each way.
  const double a = std::exp(-2.0 * std::numbers::pi * 250.0 / sr);
  const double b = std::exp(-2.0 * std::numbers::pi * 4000.0 / sr);
  std::vector<float> y(n);
  double hp = 0.0, lp = 0.0, prev = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % (16 * kPollSamples) == 0 && ctx.cancelled()) return R::fail(JobError::cancelled());
    hp = a * (hp + x[i] - prev);
    prev = x[i];
    lp = b * lp + (1.0 - b) * hp;
    y[i] = static_cast<float>(lp);
  }

  const std::size_t half = static_cast<std::size_t>(std::max(sr * 0.0125f, 0.0f));
  std::vector<double> env(count, 0.0);
  for (std::size_t j = 0; j < count; ++j) {
    if (j % kPollFrames == 0 && ctx.cancelled()) return R::fail(JobError::cancelled());
    const std::size_t centre = frame_centre(j, sr);
    const std::size_t from = centre > half ? centre - half : 0;
    const std::size_t to = std::min(centre + half, n);
    if (from >= to) continue;
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(y[i]) * y[i];
    env[j] = std::sqrt(sum / static_cast<double>(to - from));
  }
  y = {};
  const std::vector<float> change = shape_change(x, sr, count, ctx);
  if (ctx.cancelled()) return R::fail(JobError::cancelled());
  return from_envelope(env, frames, expected, duration_sec, change);
}

std::vector<protocol::Syllable> from_envelope(std::span<const double> env, std::span<const VoiceFrame> frames,
                                              std::optional<uint32_t> expected, double duration_sec,
                                              std::span<const float> change) {
  const std::size_t count = std::min(env.size(), frames.size());
  double loudest = 0.0;
  for (std::size_t j = 0; j < count; ++j) loudest = std::max(loudest, env[j]);
  if (loudest <= 1e-6) return {};
  std::vector<double> w(count);
  for (std::size_t j = 0; j < count; ++j)
    w[j] = env[j] / loudest * (0.25 + 0.75 * std::clamp(1.0 - frames[j].aperiodicity, 0.0, 1.0));
  // Centred 9-frame mean, shrinking at the edges, from a running sum.
  std::vector<double> s(count);
  double sum = 0.0;
  std::size_t lo = 0, hi = 0;  // sum covers w[lo, hi)
  for (std::size_t j = 0; j < count; ++j) {
    const std::size_t want_lo = j - std::min<std::size_t>(j, 4), want_hi = std::min(j + 4, count - 1) + 1;
    while (hi < want_hi) sum += w[hi++];
    while (lo < want_lo) sum -= w[lo++];
    s[j] = sum / static_cast<double>(hi - lo);
  }
  std::vector<char> silent(count);
  for (std::size_t j = 0; j < count; ++j) silent[j] = env[j] < 0.01 * loudest;

  std::vector<std::size_t> peaks = syllable_peaks(s, silent);
  if (peaks.empty()) return {};

  // A peak's standing is measured down to the lowest point before a higher
  // one on each side: the ripple peaks of a held note then stand on the note
  // (one of them stands out), where against their neighbours alone every one
  // was near 0 and the note was lost. An equal peak to the left counts as
  // higher, so of equal ripples only the first stands out. A peak that
  // reaches a higher one on either side through voice all along, at the
  // same sung pitch and the same sound, is that note's ripple: vibrato moves
  // the harmonics across the vowel's formants and the level with them, and
  // a tremolo moves the level alone, where a consonant or a new vowel
  // between two syllables changes the spectrum's shape, however little the
  // level dips (an /l/ on a note near its first formant hardly dips at all).
  const std::vector<Held> held = held_pitch(frames.first(count));
  std::vector<double> standing(peaks.size());
  std::vector<char> ripple(peaks.size(), 0);
  std::vector<char> own_sound(peaks.size(), 0);
  std::vector<std::size_t> onset(peaks.size(), kNone);
  for (std::size_t k = 0; k < peaks.size(); ++k) {
    const std::size_t p = peaks[k];
    double l = s[p], r = s[p];
    std::size_t jl = p, jr = p;
    for (std::size_t j = p; j-- > 0 && s[j] < s[p];) l = std::min(l, s[j]), jl = j;
    for (std::size_t j = p + 1; j < count && s[j] <= s[p]; ++j) r = std::min(r, s[j]), jr = j;
    standing[k] = s[p] - std::max(l, r);
    // The higher point on either side, where there is one, reached through
    // the same note and the same sound by a dip shallower than a syllable's.
    auto same_note = [&](std::size_t q, double dip) {
      const std::size_t a = std::min(p, q), b = std::max(p, q);
      if (!std::isfinite(held[p].note) || !std::isfinite(held[q].note)) return false;
      const float apart = std::fabs(held[p].note - held[q].note);
      if (apart >= kSameNoteSemitones || s[p] - dip >= kRippleDepth * s[p]) return false;
      for (std::size_t j = a; j <= b; ++j)
        if (!frames[j].voiced || silent[j]) return false;
      // A speaking voice, its pitch gliding, dips a little within a syllable
      // as its vowel glides; on a held note only the colour tells. A glide
      // moves both the note and the centre of the pitch's range; vibrato
      // moves the median alone, a stray octave the range alone.
      const float moved = std::min(apart, std::fabs(held[p].centre - held[q].centre));
      if (moved >= kHeldSemitones && s[p] - dip < kGlideDepth * s[p]) return true;
      // The sound is compared on to the crest the higher point rises to: that
      // point can lie in the next syllable's consonant, as like the vowel
      // before it as /l/ is to /u/, with the change to its own vowel ahead.
      std::size_t from = a, to = b;
      if (q > p)
        while (to + 1 < count && s[to + 1] >= s[to]) ++to;
      else
        while (from > 0 && s[from - 1] >= s[from]) --from;
      bool same = to < change.size();
      for (std::size_t j = from; j <= to && same; ++j) same = change[j] < kNewSoundDb;
      return same;
    };
    ripple[k] = (jl > 0 && same_note(jl - 1, l)) || (jr + 1 < count && same_note(jr + 1, r));
    // A voiced sound whose rise and fall both cross a change of the
    // spectrum's shape is a sound of its own, however little it stands out:
    // an /l/ as loud in the band as the vowel after it, between two vowels.
    std::size_t dl = p, dr = p;
    while (dl > 0 && s[dl - 1] <= s[dl]) --dl;
    while (dr + 1 < count && s[dr + 1] <= s[dr]) ++dr;
    if (dr < change.size()) {
      float rise = 0.0f, fall = 0.0f;
      std::size_t at = dl, to = dr;
      bool voiced = true;
      for (std::size_t j = dl; j <= dr; ++j) {
        if (j <= p && change[j] > rise) rise = change[at = j];
        if (j > p && change[j] > fall) fall = change[to = j];
        voiced = voiced && frames[j].voiced && !silent[j];
      }
      // On a held note: a speaking voice's glide already parts its syllables.
      const float moved =
          std::min(std::fabs(held[dl].note - held[dr].note), std::fabs(held[dl].centre - held[dr].centre));
      own_sound[k] = voiced && moved < kHeldSemitones && rise >= kNewSoundDb && fall >= kNewSoundDb &&
                     to - at <= kConsonantFrames;
      if (own_sound[k]) onset[k] = at;
    }
  }
  // The frames between two neighbouring peaks of one held note and one
  // sound, the voice on all along and the dip shallower than a syllable's:
  // a ripple of the note, where no syllable begins.
  std::vector<char> ripple_dip(count, 0);
  for (std::size_t k = 0; k + 1 < peaks.size(); ++k) {
    const std::size_t p = peaks[k], q = peaks[k + 1];
    if (q >= change.size() || !std::isfinite(held[p].note) || !std::isfinite(held[q].note) ||
        std::fabs(held[p].note - held[q].note) >= kSameNoteSemitones)
      continue;
    bool same = true;
    double low = s[p];
    for (std::size_t j = p; j <= q && same; ++j) {
      same = frames[j].voiced && !silent[j] && change[j] < kNewSoundDb;
      low = std::min(low, s[j]);
    }
    if (!same || std::min(s[p], s[q]) - low >= kRippleDepth * std::min(s[p], s[q])) continue;
    std::fill(ripple_dip.begin() + static_cast<std::ptrdiff_t>(p),
              ripple_dip.begin() + static_cast<std::ptrdiff_t>(q) + 1, 1);
  }
  std::vector<std::size_t> chosen;
  if (expected) {
    // Ripples last, then by standing, so that each note gives its peak first.
    std::vector<std::size_t> order(peaks.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t i, std::size_t j) {
      if (ripple[i] != ripple[j]) return ripple[j] != 0;
      return standing[i] > standing[j];
    });
    order.resize(std::min<std::size_t>(*expected, order.size()));
    std::sort(order.begin(), order.end());
    for (std::size_t k : order) chosen.push_back(peaks[k]);
  } else {
    for (std::size_t k = 0; k < peaks.size(); ++k) {
      if (standing[k] > 0.01 && standing[k] >= 0.12 * s[peaks[k]] && !ripple[k]) chosen.push_back(peaks[k]);
    }
  }
  // Where a sound of its own begins, a syllable does. From one such onset to
  // the next the voice is one syllable at least: where no peak stands out
  // there, the sound's own peak is its syllable; and from a pause to the
  // first onset after it, its highest peak is.
  std::vector<std::size_t> starts;  // onsets, in time order
  for (std::size_t k = 0; k < peaks.size(); ++k)
    if (onset[k] != kNone) starts.push_back(onset[k]);
  if (!expected && !starts.empty()) {
    std::vector<std::size_t> after_pause(count);  // the first frame after the last pause up to each frame
    for (std::size_t j = 0, run = 0, from = 0; j < count; ++j) {
      run = silent[j] ? run + 1 : 0;
      if (run >= kPauseRun) from = j + 1;
      after_pause[j] = from;
    }
    auto any_chosen = [&](std::size_t from, std::size_t to) {
      const auto it = std::lower_bound(chosen.begin(), chosen.end(), from);
      return it != chosen.end() && *it < to;
    };
    std::vector<std::size_t> more;
    for (std::size_t k = 0, i = 0; k < peaks.size(); ++k) {
      if (onset[k] == kNone) continue;
      const std::size_t o = onset[k], to = i + 1 < starts.size() ? starts[i + 1] : count;
      const std::size_t from = std::max(after_pause[o], i > 0 ? starts[i - 1] : 0);
      ++i;
      if (!any_chosen(o, to) && standing[k] > 0.01) more.push_back(peaks[k]);
      if (from == after_pause[o] && o >= from + kMinGap && !any_chosen(from, o)) {
        std::size_t top = kNone;
        for (auto q = std::lower_bound(peaks.begin(), peaks.end(), from); q != peaks.end() && *q < o; ++q)
          if (top == kNone || s[*q] > s[top]) top = *q;
        if (top != kNone) more.push_back(top);
      }
    }
    chosen.insert(chosen.end(), more.begin(), more.end());
    std::sort(chosen.begin(), chosen.end());
    chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
  }
  if (chosen.empty()) return {};
  // Each syllable starts at the last onset after the peak before it.
  std::vector<std::size_t> onsets(chosen.size(), kNone);
  for (std::size_t i = 1; i < chosen.size(); ++i) {
    const auto it = std::upper_bound(starts.begin(), starts.end(), chosen[i]);
    if (it != starts.begin() && *(it - 1) > chosen[i - 1]) onsets[i] = *(it - 1);
  }

  std::vector<Span> spans = syllable_spans(chosen, onsets, s, silent, ripple_dip);
  if (expected) {
    const std::size_t want = std::min<std::size_t>(*expected, kMaxExpected);
    while (spans.size() < want) {
      std::size_t longest = 0;
      for (std::size_t k = 1; k < spans.size(); ++k)
        if (spans[k].second - spans[k].first >= spans[longest].second - spans[longest].first) longest = k;
      const auto [start, end] = spans[longest];
      if (end - start < 2) break;
      const std::size_t mid = (start + end) / 2;
      spans[longest].second = mid;
      spans.insert(spans.begin() + static_cast<std::ptrdiff_t>(longest) + 1, Span{mid, end});
    }
  }

  std::vector<protocol::Syllable> out;
  for (const auto& [start, end] : spans) {
    if (start >= end) continue;
    const std::size_t stop = std::min(end, count);
    std::size_t voiced = 0;
    for (std::size_t f = start; f < stop; ++f) voiced += frames[f].voiced ? 1 : 0;
    const std::size_t len = std::max<std::size_t>(stop > start ? stop - start : 0, 1);
    protocol::Syllable syl;
    syl.startSec = static_cast<float>(std::min(static_cast<double>(start) * kFrameSec, duration_sec));
    syl.endSec = static_cast<float>(std::min(static_cast<double>(end) * kFrameSec, duration_sec));
    syl.voiced = len <= 3 * voiced;
    out.push_back(syl);
  }
  return out;
}

JobResult<protocol::SyllablesResult> run(const protocol::SyllablesArgs& args, const JobCtx& ctx) {
  using R = JobResult<protocol::SyllablesResult>;
  ctx.progress("decoding", -1.0f);
  auto loaded = audio::load_mono(args.path, ctx);
  if (!loaded) return R::fail(loaded.error());
  const float rate = loaded->sample_rate;
  const std::vector<float> mono = std::move(loaded->samples);
  if (ctx.cancelled()) return R::fail(JobError::cancelled());
  ctx.progress("syllables", -1.0f);
  std::optional<uint32_t> expected = args.expected;
  if (expected == 0u) expected.reset();
  if (expected && *expected > kMaxExpected)
    return R::fail(JobError::failed(fmt::format("Too many syllables expected (at most {})", kMaxExpected)));
  auto found = detect(mono, expected, ctx, rate);
  if (!found) return R::fail(found.error());
  return protocol::SyllablesResult{std::move(*found)};
}

}  // namespace analyzer::syllables
