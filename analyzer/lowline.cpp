#include "analyzer/lowline.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>
#include <vector>

#include "analyzer/features.h"
#include "analyzer/rounding.h"
#include "dsp/fft.h"

namespace analyzer::lowline {

namespace {

constexpr size_t kFft = 4096;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// How far before a note its pitch may show in the frames, seconds: about
// half of a 4096-sample window at 22050 Hz.
constexpr double kPitchLead = 0.1;

// Mean squares of sample ranges, from one list of prefix sums.
struct Squares {
  std::vector<double> prefix;
  explicit Squares(std::span<const float> x) : prefix(x.size() + 1, 0.0) {
    for (size_t i = 0; i < x.size(); ++i) prefix[i + 1] = prefix[i] + static_cast<double>(x[i]) * x[i];
  }
  long size() const { return static_cast<long>(prefix.size()) - 1; }
  // 10 log10(mean square of [a, b) + 1e-12), or nothing for an empty range.
  bool db(long a, long b, float& out) const {
    a = std::clamp(a, 0L, size());
    b = std::clamp(b, 0L, size());
    if (b <= a) return false;
    out = static_cast<float>(10.0 * std::log10((prefix[b] - prefix[a]) / static_cast<double>(b - a) + 1e-12));
    return true;
  }
};

double round_half(double x) { return std::round(x); }

// The level over one period does not ripple as the frames' level does, so
// its rise needs this much less than a frame's to count as a re-attack.
constexpr float kAttackMargin = 3.0f;
// Frames into a run before an attack is looked for: the frames see a new
// pitch up to 100 ms before it sounds, so a run opened by a pitch change
// may meet its own attack that late, and a low note may swell for as long.
constexpr long kAttackSettle = 12;
// An attack reaches within this many dB of the run's loudest frame.
constexpr float kAttackReach = 6.0f;
// Frames after a struck note's start whose pitch may still be the strike's:
// a slap or a hard pluck reads a harmonic until the string settles.
constexpr long kStrikeSettle = 12;
// A settling reading falls by more than kFallStep semitones a frame, and has
// done so for kSettleFall frames by the end of kStrikeSettle.
constexpr float kFallStep = 0.05f;
constexpr long kSettleFall = 3;
// Frames that may read a strike's pitch before its attack: a slap's thump
// shows in the 186 ms frames a few frames early.
constexpr long kStrikeLead = 4;
// A held tone repeats its period to within this aperiodicity over the
// stretch from kHeldFrom to kHeldTo seconds before a frame; a restart
// reaches kBroken within it.
constexpr float kHeld = 0.03f;
constexpr float kBroken = 0.1f;
constexpr double kHeldFrom = 0.06, kHeldTo = 0.015;
// A longer window must hold this many dB flatter to be taken for the period.
constexpr float kFlatter = 1.0f;
// Ripple of the period's level, peak to peak, that a rise may ignore.
constexpr float kRippleSpare = 1.0f;
// A held tone whose level over its period moves less than this, in dB, is
// flat enough for a dip in it to be read as a tongued re-attack.
constexpr float kFlatHeld = 1.0f;

// The largest departure, in dB, of `level_at` on `step` samples through
// [from, to) from the straight line that fits it best: the level's ripple,
// a note's steady decay or release left out.
template <typename Level>
float held_ripple(Level level_at, long from, long to, long step) {
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  std::vector<double> ys;
  for (long t = from; t < to; t += step) {
    const double x = n, y = level_at(t);
    ys.push_back(y);
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
    n += 1;
  }
  if (n < 2) return 0.0f;
  const double den = n * sxx - sx * sx;
  const double slope = den > 0 ? (n * sxy - sx * sy) / den : 0.0, at0 = (sy - slope * sx) / n;
  double worst = 0;
  for (size_t k = 0; k < ys.size(); ++k) worst = std::max(worst, std::fabs(ys[k] - (at0 + slope * static_cast<double>(k))));
  return static_cast<float>(worst);
}

// A low string struck again at its own pitch: the frames, seeing the old
// note's ring and the new strike together, read up to kBlurDepth semitones
// off from kBlurAttack frames before the attack and are back within
// kBlurBack of the held pitch kBlurReturn frames after it.
constexpr float kBlurDepth = 2.5f, kBlurBack = 0.5f;
constexpr long kBlurAttack = 6, kBlurReturn = 10;
// A reading at three halves of the fundamental (its third harmonic halved).
constexpr float kFifth = 7.02f;

// Whether the pitch change read at frame k is the blur of an attack at the
// held pitch `med`: an attack follows within kBlurAttack frames, the reading
// stays near `med` meanwhile and is back on it kBlurReturn frames after.
bool attack_blur(const Frames& fr, long k, float med, float jump) {
  const long n = static_cast<long>(fr.midi.size());
  long a = -1;
  for (long j = k; a < 0 && j < std::min(n, k + kBlurAttack) && static_cast<size_t>(j) < fr.attack.size(); ++j)
    if (fr.attack[j] >= jump - kAttackMargin) a = j;
  if (a < 0 || a + kBlurReturn >= n) return false;
  for (long j = k; j <= a + kBlurReturn; ++j)
    if (!fr.active[j] || !(std::fabs(fr.midi[j] - med) < kBlurDepth)) return false;
  return std::fabs(fr.midi[a + kBlurReturn] - med) < kBlurBack;
}

// A frame this many dB below its run's loudest is the note's release, whose
// reading may climb to a harmonic.
constexpr float kReleased = 20.0f;
// The first of a run's `len` frames whose reading is the settled string's.
long settled_from(long len) { return std::min(kStrikeSettle, len / 3); }

}  // namespace

bool is_low(const std::vector<protocol::TranscribedNote>& notes) {
  if (notes.empty()) return false;
  std::vector<std::pair<uint8_t, float>> pairs;
  for (const auto& n : notes) pairs.push_back({n.key, n.durSec});
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  float total = 0.0f;
  for (const auto& p : pairs) total += p.second;
  float sum = 0.0f;
  for (const auto& p : pairs) {
    sum += p.second;
    if (sum >= total / 2.0f) return p.first < 56;
  }
  return false;
}

std::vector<Run> split_runs(const Frames& fr, float split_db) {
  const auto& m = fr.midi;
  const auto& level = fr.level;
  const long n = static_cast<long>(m.size());
  const float jump = std::clamp(split_db, 3.0f, 12.0f);
  std::vector<Run> runs;
  std::vector<float> pitches;
  for (long u = 0; u < n;) {
    if (!fr.active[u]) {
      ++u;
      continue;
    }
    // A struck run is one whose level rises as it opens, whether it opens
    // after a rest or where the note before seemed to change pitch.
    bool struck = false;
    for (long j = u; !struck && j < std::min(n, u + kStrikeLead); ++j) {
      struck = static_cast<size_t>(j) < fr.attack.size() && fr.attack[j] >= jump - kAttackMargin;
    }
    pitches.assign(1, m[u]);
    // A slapped string's pitch falls as it settles, for longer than
    // kStrikeSettle where it was struck hard: a struck run stays settling
    // while its reading keeps falling past that.
    bool settling = struck;
    float loudest = level[u];
    long end = n;
    for (long k = u + 1; k < n; ++k) {
      if (!fr.active[k]) {
        end = k;
        break;
      }
      if (k - u >= kStrikeSettle - kSettleFall) settling = settling && m[k - 1] - m[k] > kFallStep;
      const size_t from = pitches.size() > 8 ? pitches.size() - 8 : 0;
      const float med = features::median(std::span(pitches).subspan(from));
      bool change = k + 2 < n;
      for (long j = k; change && j <= k + 2; ++j) change = fr.active[j] && std::fabs(m[j] - med) > 0.7f;
      bool blurred = false;
      if (change) {
        const float d = m[k] - med;
        const float o = std::round(d / 12.0f);
        // An octave jump counts only when the track confirms the new pitch.
        bool ends = o == 0.0f || std::fabs(d - 12.0f * o) >= 0.7f;
        // So does a fifth: a low string's third harmonic, read halved, sits a
        // fifth above its fundamental.
        if (std::fabs(std::fabs(d) - kFifth) < 0.5f) ends = false;
        for (long j = k; !ends && j < std::min(n, k + 15); ++j) ends = fr.agree[j] && std::fabs(m[j] - m[k]) < 0.7f;
        // Early in a struck note the new pitch is the string settling.
        if (ends && struck && (k - u < kStrikeSettle || settling)) {
          pitches.clear();
        } else if (ends && k - u >= kAttackSettle && attack_blur(fr, k, med, jump)) {
          blurred = true;
        } else if (ends) {
          end = k;
          break;
        }
      }
      // An attack is a new note's only where it reaches the run's level: a
      // string's dying ring may swell a little once it is let go.
      const bool attack = k - u >= kAttackSettle && static_cast<size_t>(k) < fr.attack.size() &&
                          fr.attack[k] >= jump - kAttackMargin && level[k] >= loudest - kAttackReach;
      // A restart counts where the level holds after it (a release breaks
      // the period too, but dies away).
      const bool restart = k - u >= 4 && k + 5 < n && static_cast<size_t>(k) < fr.restart.size() &&
                           fr.restart[k] >= kBroken && level[k] >= loudest - kAttackReach &&
                           std::min({level[k + 2], level[k + 3], level[k + 4], level[k + 5]}) >= loudest - kAttackReach;
      if (k - u >= 4 && (level[k] - std::min({level[k - 3], level[k - 2], level[k - 1]}) >= jump || attack || restart)) {
        end = k;
        break;
      }
      if (!blurred) pitches.push_back(m[k]);
      loudest = std::max(loudest, level[k]);
    }
    runs.push_back({u, end});
    u = end;
  }
  return runs;
}

float run_pitch(std::span<const float> midi, std::span<const float> level) {
  float loudest = -1e9f;
  for (const float v : level) loudest = std::max(loudest, v);
  std::vector<float> own;
  for (size_t i = static_cast<size_t>(settled_from(static_cast<long>(midi.size()))); i < midi.size(); ++i)
    if (std::isfinite(midi[i]) && level[i] >= loudest - kReleased) own.push_back(midi[i]);
  if (own.empty()) return kNaN;
  const float med = features::median(own);
  std::vector<float> below;
  for (const float up : {kFifth, 12.0f}) {
    below.clear();
    for (const float v : own)
      if (std::fabs(med - up - v) < 0.5f) below.push_back(v);
    if (3 * below.size() >= own.size()) return features::median(below);
  }
  return med;
}

std::vector<Run> merge_runs(std::vector<Run> runs, long min_len) {
  std::vector<char> kept(runs.size(), 0);  // left alone once; never picked again
  auto drop = [&](size_t r) {
    runs.erase(runs.begin() + static_cast<long>(r));
    kept.erase(kept.begin() + static_cast<long>(r));
  };
  for (;;) {
    size_t pick = runs.size();
    for (size_t r = 0; r < runs.size(); ++r) {
      if (kept[r] || runs[r].len() >= min_len) continue;
      if (pick == runs.size() || runs[r].len() < runs[pick].len()) pick = r;
    }
    if (pick == runs.size()) break;
    const size_t r = pick;
    const bool near_prev = r > 0 && runs[r].start - runs[r - 1].end <= 2;
    const bool near_next = r + 1 < runs.size() && runs[r + 1].start - runs[r].end <= 2;
    if (near_prev && (!near_next || runs[r - 1].len() >= runs[r + 1].len())) {
      runs[r - 1].end = runs[r].end;
      drop(r);
    } else if (near_next) {
      runs[r + 1].start = runs[r].start;
      drop(r);
    } else if (runs[r].len() >= 3) {
      kept[r] = 1;
    } else {
      drop(r);
    }
  }
  return runs;
}

JobResult<std::vector<protocol::TranscribedNote>> segment(std::span<const float> x, const pitch::PitchTrack& track,
                                                          const pitch::SegmentParams& params, const JobCtx& ctx,
                                                          float sr) {
  using R = JobResult<std::vector<protocol::TranscribedNote>>;
  std::vector<protocol::TranscribedNote> notes;
  const long hop = std::max(std::lround(sr * 0.01f), 1L);
  const long ns = static_cast<long>(x.size());
  const long n = ns / hop;
  if (n < 4) return notes;
  const long block = std::max(std::lround(sr * 0.0025f), 1L);
  const long nb = ns / block;
  const double bw = static_cast<double>(sr) / kFft;
  const long k_lo = std::max(static_cast<long>(std::floor(25.0 / bw)), 2L);
  const long k_hi = std::min(static_cast<long>(std::ceil(400.0 / bw)), 2046L);
  const Squares sq(x);

  auto block_db = [&](long b) {
    float v = -120.0f;
    sq.db(std::max((b - 1) * block, 0L), std::min((b + 1) * block, ns), v);
    return v;
  };
  const size_t t_len = track.midi.size();
  auto track_pitch = [&](long j, float& p) {
    if (j < 0 || static_cast<size_t>(j) >= t_len) return false;
    p = track.midi[j];
    return std::isfinite(p) && track.voiced_prob[j] >= params.voicing_threshold;
  };

  // Spectral pitch per frame.
  Frames fr{std::vector<float>(n, kNaN), std::vector<float>(n), std::vector<char>(n, 0), std::vector<char>(n, 0), {}, {}};
  auto& m = fr.midi;
  auto& level = fr.level;
  auto& agree = fr.agree;
  auto& active = fr.active;
  {
    dsp::fft::RealFft fft(kFft);
    std::vector<float> window(kFft), frame(kFft), mag(kFft / 2);
    std::vector<dsp::fft::Complex> spec(fft.bins());
    for (size_t i = 0; i < kFft; ++i)
      window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / kFft));
    for (long i = 0; i < n; ++i) {
      if (i % 512 == 0 && ctx.cancelled()) return R::fail(JobError::cancelled());
      const long first = hop / 2 + i * hop - static_cast<long>(kFft / 2);
      for (size_t j = 0; j < kFft; ++j) {
        const long s = first + static_cast<long>(j);
        frame[j] = s >= 0 && s < ns ? x[s] * window[j] : 0.0f;
      }
      fft.forward(frame, spec);
      for (size_t k = 0; k < kFft / 2; ++k) mag[k] = std::abs(spec[k]);
      long k = k_lo;
      float peak = mag[k_lo] > 0.0f ? mag[k_lo] : 0.0f;
      for (long b = k_lo + 1; b <= k_hi; ++b) {
        if (mag[b] > peak) {
          peak = mag[b];
          k = b;
        }
      }
      if (!(peak > 0.0f)) continue;
      double kf = static_cast<double>(k);
      const double d = static_cast<double>(mag[k - 1]) - 2.0 * mag[k] + mag[k + 1];
      if (std::fabs(d) >= 1e-12) kf += std::clamp(0.5 * (static_cast<double>(mag[k - 1]) - mag[k + 1]) / d, -0.5, 0.5);
      double f = bw * kf;
      const long h = static_cast<long>(round_half(0.5 * f / bw));
      auto sounds = [&](long b) { return b > k_lo && std::max({mag[b - 1], mag[b], mag[b + 1]}) > 0.3f * peak; };
      if (sounds(h)) {
        f *= 0.5;
      } else if (sounds(static_cast<long>(round_half(f / 3.0 / bw)))) {
        // Round-wound bass strings often ring loudest at the third harmonic, which
        // has no partial an octave below it.
        f /= 3.0;
      }
      if (f > 0.0) m[i] = static_cast<float>(12.0 * std::log2(f / 440.0) + 69.0);
    }
  }

  // Octave correction and agreement with the track.
  const double t_hop = static_cast<double>(track.hop);
  for (long i = 0; i < n; ++i) {
    const double centre = static_cast<double>(hop / 2 + i * hop);
    const long j = t_len == 0 ? -1 : std::min(static_cast<long>(round_half(centre / t_hop)), static_cast<long>(t_len) - 1);
    float p = 0;
    if (!std::isfinite(m[i]) || !track_pitch(j, p)) continue;
    const float d = p - m[i];
    const float o = std::round(d / 12.0f);
    if (o != 0.0f && std::fabs(d - 12.0f * o) < 1.0f) m[i] += 12.0f * o;
    agree[i] = std::fabs(p - m[i]) < 1.0f;
  }

  // Levels over 2.5 pitch periods, the block gate and the active frames.
  float l_max = -120.0f;
  for (long i = 0; i < n; ++i) {
    const long centre = hop / 2 + i * hop;
    double w = static_cast<double>(hop);
    if (std::isfinite(m[i]))
      w = std::max(2.5 * sr / (440.0 * std::pow(2.0, (static_cast<double>(m[i]) - 69.0) / 12.0)), w);
    const long wl = static_cast<long>(round_half(w));
    const long start = std::max(centre - wl / 2, 0L);
    float v = -120.0f;
    if (sq.db(start, std::min(start + wl, ns), v)) v = std::max(v, -120.0f);
    level[i] = v;
    l_max = std::max(l_max, v);
  }
  // A string plucked again at its own pitch with no rest: the old note dips
  // for a moment and the new one rises out of the dip within a few ms, where
  // the frames' levels over 2.5 periods barely move. Over one period the
  // level of a held tone is flat, with no zero crossing to show, so the rise
  // is read on 2.5 ms steps. Where the pitch reads a harmonic (a bowed or
  // reed line whose fundamental is weak) the window is a part of the period
  // and its level ripples at the period: the window is the reading's period
  // taken once, twice or three times, whichever holds flattest in the held
  // tone just before, and a rise counts only beyond what is left of its
  // ripple; read at the fundamental, what moves there is the note's own
  // swell or fall, which the rise need not beat. A reed or brass note tongued
  // again on its key dips and comes back by a few dB only, the old note's
  // release under the new one's attack: where the held tone was flat, the
  // dip counts on both sides.
  fr.attack.assign(n, 0.0f);
  const long attack_back = std::lround(0.03 * static_cast<double>(sr));
  for (long i = 0; i < n; ++i) {
    if (!std::isfinite(m[i])) continue;
    const long period = std::max(
        static_cast<long>(round_half(sr / (440.0 * std::pow(2.0, (static_cast<double>(m[i]) - 69.0) / 12.0)))), 1L);
    const long first = i * hop;
    auto window_db = [&](long w, long at) {
      float v = -120.0f;
      sq.db(at - w / 2, at - w / 2 + w, v);
      return std::max(v, -120.0f);
    };
    long w = period;
    float ripple = held_ripple([&](long at) { return window_db(period, at); }, first - 2 * attack_back,
                               first - attack_back, block);
    for (long c = 2; c <= 3; ++c) {
      const float r = held_ripple([&](long at) { return window_db(c * period, at); }, first - 2 * attack_back,
                                  first - attack_back, block);
      if (r < ripple - kFlatter) {
        ripple = r;
        w = c * period;
      }
    }
    float low = 1e9f, high = -1e9f, held = 0.0f;
    long held_n = 0;
    for (long t = first - 2 * attack_back; t < first - attack_back; t += block, ++held_n) held += window_db(w, t);
    for (long t = first - attack_back; t < first; t += block) low = std::min(low, window_db(w, t));
    for (long t = first; t < first + hop; t += block) high = std::max(high, window_db(w, t));
    const float rise = high - low - (w > period ? std::max(2.0f * ripple - kRippleSpare, 0.0f) : 0.0f);
    const float dip =
        held_n > 0 && ripple < kFlatHeld ? std::min(held / static_cast<float>(held_n) - low, high - low) : 0.0f;
    fr.attack[i] = std::max(rise, 2.0f * dip);
  }
  // A string plucked again at its own pitch may keep its level: what marks
  // the new note is that the waveform, after holding its period for 60 ms,
  // stops repeating while the fresh excitation sounds.
  {
    const long per = std::max(hop / block, 1L);
    std::vector<float> ap(static_cast<size_t>(n * per), 1.0f);
    const long held_from = std::lround(kHeldFrom * sr / block), held_to = std::lround(kHeldTo * sr / block);
    fr.restart.assign(n, 0.0f);
    std::vector<float> near;
    for (long i = 0; i < n; ++i) {
      if (i % 512 == 0 && ctx.cancelled()) return R::fail(JobError::cancelled());
      near.clear();
      for (long j = std::max(i - 6, 0L); j <= i; ++j)
        if (std::isfinite(m[j])) near.push_back(m[j]);
      if (near.empty()) continue;
      const double period = sr / (440.0 * std::pow(2.0, (static_cast<double>(features::median(near)) - 69.0) / 12.0));
      const long win = std::max(std::lround(period), std::lround(0.01 * sr));
      float high = 0.0f;
      for (long b = 0; b < per; ++b) {
        ap[i * per + b] = pitch::aperiodicity(x, period, win, i * hop + b * block);
        high = std::max(high, ap[i * per + b]);
      }
      bool held = i * per - held_from >= 0;
      for (long b = i * per - held_from; held && b <= i * per - held_to; ++b) held = ap[b] <= kHeld;
      if (held) fr.restart[i] = high;
    }
  }
  float gate = -160.0f;
  if (ns >= block) {
    float top = -120.0f;
    for (long b = 0; b < nb; ++b) top = std::max(top, block_db(b));
    gate = top - 40.0f;
  }
  for (long i = 0; i < n; ++i) {
    if (!(level[i] > l_max - 35.0f) || !std::isfinite(m[i])) continue;
    const long b0 = std::max(i - 1, 0L) * hop / block, b1 = std::min(nb, (i + 2) * hop / block);
    for (long b = b0; b < b1; ++b) {
      if (block_db(b) >= gate) {
        active[i] = 1;
        break;
      }
    }
  }

  const long min_len =
      std::max(static_cast<long>(round_half(std::max(static_cast<double>(params.min_note_sec), 0.03) / 0.01)), 2L);
  const auto runs = merge_runs(split_runs(fr, params.split_db), min_len);

  // Times refined on the blocks, then the notes.
  const double rate = static_cast<double>(sr);
  const double t_rate = static_cast<double>(track.sample_rate) / t_hop;
  auto block_at = [&](double t) { return static_cast<long>(round_half(std::max(rate * t / block, 0.0))); };
  // Runs that touch are refined too: the 10 ms frames' levels reach across a
  // rest of 30-50 ms, so touching runs may still have silence between them.
  // Where the sound never dips (legato) no crossing is found and the frame
  // boundary stays; an onset never goes before the previous note's end, nor an
  // end past the next run's start.
  double prev_off = 0.0;
  // Between touching runs only a quiet stretch of 10 ms counts as a rest: a
  // low note's own blocks dip for a few ms at its zero crossings.
  const long rest_blocks = std::max(std::lround(0.01 * rate / static_cast<double>(block)), 1L);
  auto quiet = [&](long from, long to, float thr) {  // blocks [from, to) all below thr
    for (long b = std::max(from, 0L); b < std::min(to, nb); ++b)
      if (block_db(b) >= thr) return false;
    return from >= 0 && to <= nb;
  };
  for (size_t r = 0; r < runs.size(); ++r) {
    const long s = runs[r].start, e = runs[r].end;
    double t_on = static_cast<double>(s * hop) / rate, t_off = static_cast<double>(e * hop) / rate;
    const float thr = features::median(std::span(level).subspan(s, e - s)) - 15.0f;
    // The frames' 186 ms windows see a new pitch up to half a window before
    // it sounds: where runs touch, a rest is looked for that far past the
    // boundary too, never past the next run's last 30 ms.
    const double own_end = static_cast<double>(e * hop) / rate;
    {
      const bool touching = r > 0 && runs[r - 1].end == s;
      const long lo = std::max({std::min(block_at(t_on - 0.05), nb - 1), block_at(prev_off), 1L});
      const long hi = std::min(block_at(touching ? std::max(std::min(t_on + kPitchLead, own_end - 0.03), t_on + 0.05)
                                                 : t_on + 0.05),
                               nb - 1);
      for (long b = lo; b <= hi; ++b) {
        if (block_db(b) >= thr && block_db(b - 1) < thr && (!touching || quiet(b - rest_blocks, b, thr))) {
          t_on = static_cast<double>(b * block) / rate;
          break;
        }
      }
    }
    {
      const double next_on = r + 1 < runs.size() ? static_cast<double>(runs[r + 1].start * hop) / rate : 1e300;
      const long lo = std::min(block_at(std::max(t_off - 0.12, t_on)), nb - 1);
      const long hi = std::min({block_at(std::min(t_off + 0.05, next_on)), nb - 1, nb - 2});
      const bool touching = r + 1 < runs.size() && runs[r + 1].start == e;
      bool found = false;
      for (long b = hi; b >= lo && b >= 0 && !found; --b) {
        if (block_db(b) >= thr && block_db(b + 1) < thr && (!touching || quiet(b + 1, b + 1 + rest_blocks, thr))) {
          t_off = std::max(static_cast<double>((b + 1) * block) / rate, t_on + 0.01);
          found = true;
        }
      }
      if (touching && !found) {
        // The first rest past the boundary, before the next run's last 30 ms.
        const double next_end = static_cast<double>(runs[r + 1].end * hop) / rate;
        const long to = std::min({block_at(std::min(next_on + kPitchLead, next_end - 0.03)), nb - 1, nb - 2});
        for (long b = std::max(hi, 0L); b <= to; ++b) {
          if (block_db(b) >= thr && block_db(b + 1) < thr && quiet(b + 1, b + 1 + rest_blocks, thr)) {
            t_off = std::max(static_cast<double>((b + 1) * block) / rate, t_on + 0.01);
            break;
          }
        }
      }
    }
    prev_off = t_off;

    float loud = -120.0f;
    for (long i = s; i < e; ++i) loud = std::max(loud, level[i]);
    float big_m = run_pitch(std::span(m).subspan(s, e - s), std::span(level).subspan(s, e - s));
    if (!std::isfinite(big_m)) continue;
    std::vector<float> seen;
    const long j_end = std::min(static_cast<long>(std::floor(t_off * t_rate)), static_cast<long>(t_len));
    const double t_held = std::max(t_on, static_cast<double>((s + settled_from(e - s)) * hop) / rate);
    for (long j = static_cast<long>(std::ceil(t_held * t_rate)); j < j_end; ++j) {
      float p = 0;
      if (track_pitch(j, p)) seen.push_back(p);
    }
    if (seen.size() >= 3) {
      const float q = features::median(seen);
      auto wrap = [](float v) {
        float a = std::fmod(v, 12.0f);
        if (a < 0) a += 12.0f;
        a = std::fmod(a + 6.0f, 12.0f);
        if (a < 0) a += 12.0f;
        return a - 6.0f;
      };
      if (std::fabs(wrap(q - big_m)) < 1.0f) big_m = q;
    }
    const long key = std::lround(big_m);
    if (key < params.min_key || key > params.max_key || !(t_off - t_on >= 0.03)) continue;
    protocol::TranscribedNote note;
    note.vel = round3(std::min(std::max((loud - (l_max - 40.0f)) / 40.0f, 0.05f), 1.0f));
    note.startSec = round3(static_cast<float>(t_on));
    note.durSec = round3(static_cast<float>(t_off - t_on));
    note.cents =
        std::round(std::clamp((big_m - static_cast<float>(key)) * 100.0f, -50.0f, 50.0f) * 10.0f) / 10.0f;
    note.key = static_cast<uint8_t>(key);
    notes.push_back(note);
  }
  return notes;
}

}  // namespace analyzer::lowline
