/*
 * Turns finished audio into one set of figures per sound and prints the collected sets as a text
 * report. The measuring step takes true peak, RMS, centroid and bands from the shared analysis,
 * then works out envelope timing, sample peak, offset, opening level and, on request, a pitch by
 * itself. The report step groups the results by kind for the averages, then walks them again for
 * the pitch line and the per-file lines. No result is kept between calls, so sounds can be
 * measured in any order; the order of the vector handed to the report decides the order of its
 * file lines.
 */
#include "dsp/factory/stats.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "dsp/analysis.h"

namespace dsp::factory::stats {

namespace {

constexpr std::size_t kBlock = 240;  // 5 ms

// Finds the pitch by normalised autocorrelation over lags 48 to 1600, which at 48 kHz means 1000
// Hz down to 30 Hz. Gives nothing for input that is too short, nearly silent in the window, or
// negatively correlated at its best lag.
std::optional<float> stats_f0(const std::vector<float>& x) {
  const std::size_t n = x.size();
  if (n < 10561) return std::nullopt;
  const std::size_t start = 5760;
  // The window starts 120 ms in, past the attack. 7360 is that start plus the longest lag, so x[k
  // + lag] stays inside x: with n = 10561 the window has 3201 samples and the last read is 10560.
  const std::size_t w = std::min<std::size_t>(n, 17760) - 7360;
  double e0 = 0.0;
  for (std::size_t k = start; k < start + w; ++k) e0 += double(x[k]) * double(x[k]);
  if (e0 <= 1e-12) return std::nullopt;
  constexpr std::size_t kMin = 48, kMax = 1600;
  std::vector<double> r(kMax + 1, 0.0);
  for (std::size_t lag = kMin; lag <= kMax; ++lag) {
    double cross = 0.0, el = 0.0;
    for (std::size_t k = start; k < start + w; ++k) {
      cross += double(x[k]) * double(x[k + lag]);
      el += double(x[k + lag]) * double(x[k + lag]);
    }
    // Dividing by the energy of both windows keeps a decaying note from favouring short lags
    // merely because they are louder. The floor prevents a division by zero when the shifted
    // window is silent.
    r[lag] = cross / std::max(std::sqrt(e0 * el), 1e-12);
  }
  // Every sound matches itself at small lags: a low one still correlates
  // above the threshold 1 ms on, and a glide or a detuned layer may never
  // reach that again at its period. That falling shoulder of lag 0 is no
  // period, so the search begins where it bottoms out.
  std::size_t from = kMin;
  while (from < kMax && r[from + 1] < r[from]) ++from;
  const double best = *std::max_element(r.begin() + static_cast<std::ptrdiff_t>(from), r.end());
  const double threshold = 0.97 * best;
  std::size_t lag = 0;
  // A periodic sound also peaks at multiples of its period: 100 Hz scores about equally at 480,
  // 960 and 1440. Taking the first lag within 3% of the best gives 480 and not an octave below.
  for (std::size_t l = from; l <= kMax; ++l) {
    if (r[l] >= threshold) {
      lag = l;
      break;
    }
  }
  // A negative best lands here, since 0.97 of it lies above it and no lag can reach the threshold.
  if (lag == 0) return std::nullopt;
  while (lag < kMax && r[lag + 1] > r[lag]) ++lag;
  // At either end of the lag range the missing neighbour is replaced by the peak itself, because r
  // holds no measured value there.
  const double left = lag == kMin ? r[lag] : r[lag - 1];
  const double right = lag == kMax ? r[lag] : r[lag + 1];
  const double d = left - 2.0 * r[lag] + right;
  double l = double(lag);
  // Fits a parabola through the three points for a fraction of a sample. Values 0.90, 1.00 and
  // 0.94 around lag 480 give 0.5 * -0.04 / -0.16 = 0.125, so 480.125 and about 99.97 Hz. A flat
  // top is left at the whole lag.
  if (std::fabs(d) > 1e-12) l += 0.5 * (left - right) / d;
  return static_cast<float>(48000.0 / l);
}

// The shortest decimal form of a float, in fixed notation.
std::string stats_short(float v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  // to_chars writes no terminating zero, so the end has to come from res.ptr.
  return std::string(buf, res.ptr);
}

std::string stats_file_name(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

SampleStat measure(std::string_view path, std::string_view kind, const Channels& channels, bool has_root,
                   std::uint64_t bytes) {
  // Static, so that the references below have something to bind to when there are no channels.
  static const std::vector<float> kNone;
  const std::vector<float>& left = channels.empty() ? kNone : channels[0];
  const std::vector<float>& right = channels.size() > 1 ? channels[1] : left;
  const analysis::Analysis a = analysis::analyze(left, right, kRate);

  std::vector<float> mono;
  if (channels.size() > 1) {
    const std::size_t n = std::min(left.size(), right.size());
    mono.resize(n);
    // Only the first two channels enter the mix, over their common length. The sample peak further
    // down covers every channel in full.
    for (std::size_t i = 0; i < n; ++i) mono[i] = 0.5f * (left[i] + right[i]);
  } else {
    mono = left;
  }
  const std::size_t n = mono.size();

  SampleStat s;
  s.path = std::string(path);
  s.kind = std::string(kind);
  s.channels = channels.size();
  s.bytes = bytes;
  s.length_sec = static_cast<float>(left.size()) / kRate;

  // Rounds up so that a partial last block counts: 241 samples make two blocks.
  const std::size_t blocks = (n + kBlock - 1) / kBlock;
  std::vector<float> env(blocks, 0.0f);
  for (std::size_t i = 0; i < n; ++i) env[i / kBlock] = std::max(env[i / kBlock], std::fabs(mono[i]));
  std::size_t loudest = 0;
  for (std::size_t b = 1; b < blocks; ++b) {
    // The strict comparison keeps the earliest block when several are equally loud.
    if (env[b] > env[loudest]) loudest = b;
  }
  // This value stands when the level never falls 20 dB, giving the time from the loudest block to
  // the end. With block peaks 0.2, 1.0, 0.5 and 0.09 the loop finds block 3, so t = 2, t20 is 10
  // ms and the peak position 1 / 4.
  std::size_t t = blocks - loudest;
  if (blocks > 0) {
    for (std::size_t j = loudest; j < blocks; ++j) {
      if (env[j] < 0.1f * env[loudest]) {
        t = j - loudest;
        break;
      }
    }
  } else {
    t = 0;
  }
  s.t20_ms = static_cast<float>(t) * 5.0f;
  s.peak_pos = static_cast<float>(loudest) / static_cast<float>(std::max<std::size_t>(blocks, 1));

  // The floor reads as -180 dB for silence and also keeps the offset division below from dividing
  // by zero.
  float peak = 1e-9f;
  for (const auto& c : channels) {
    for (float x : c) peak = std::max(peak, std::fabs(x));
  }
  s.peak_db = 20.0f * std::log10(peak);

  double sum = 0.0;
  for (float x : mono) sum += x;
  s.dc = static_cast<float>(std::fabs(sum / double(std::max<std::size_t>(n, 1)))) / peak;

  const std::size_t m = std::min<std::size_t>(n, 4800);
  double sq = 0.0;
  // A sound shorter than 4800 samples is averaged over its own length, not over a padded 100 ms.
  for (std::size_t i = 0; i < m; ++i) sq += double(mono[i]) * double(mono[i]);
  const float rms = static_cast<float>(std::sqrt(sq / double(std::max<std::size_t>(m, 1))));
  s.rms100_db = 20.0f * std::log10(std::max(rms, 1e-9f));

  if (has_root) s.f0_hz = stats_f0(mono);

  s.true_peak_db = a.true_peak_db;
  s.rms_db = a.rms_db;
  s.centroid_hz = a.spectral_centroid_hz;
  s.bands = {a.bands.sub, a.bands.low, a.bands.low_mid, a.bands.mid, a.bands.high_mid, a.bands.high};
  return s;
}

std::string table(const std::vector<SampleStat>& stats, bool verbose) {
  std::string out = fmt::format("{:<15} {:>3} {:>7} {:>7} {:>22} {:>8} {:>7} {:>7} {:>6} {:>6}\n", "kind", "n",
                                "len s", "MB", "centroid min/avg/max", "t20 ms", "rms dB", "rms100", "maxTP", "peak@");
  // The sorted map gives the row order. The pointers refer into stats, which must stay unchanged
  // while they are in use, and a group exists only once it has a member, so group[0] and the
  // division by count hold.
  std::map<std::string, std::vector<const SampleStat*>> kinds;
  for (const SampleStat& s : stats) kinds[s.kind].push_back(&s);
  for (const auto& [kind, group] : kinds) {
    const float count = static_cast<float>(group.size());
    float len = 0.0f, cen_sum = 0.0f, t20 = 0.0f, rms = 0.0f, rms100 = 0.0f, pos = 0.0f;
    float cen_min = group[0]->centroid_hz, cen_max = group[0]->centroid_hz, tp = group[0]->true_peak_db;
    std::uint64_t bytes = 0;
    for (const SampleStat* s : group) {
      len += s->length_sec;
      bytes += s->bytes;
      cen_sum += s->centroid_hz;
      cen_min = std::min(cen_min, s->centroid_hz);
      cen_max = std::max(cen_max, s->centroid_hz);
      t20 += s->t20_ms;
      // Levels are averaged as decibel figures, not as power: -10 and -20 give -15. Bytes are
      // summed, and the true peak is the group's maximum.
      rms += s->rms_db;
      rms100 += s->rms100_db;
      tp = std::max(tp, s->true_peak_db);
      pos += s->peak_pos;
    }
    // The widths are minimums, so a long centroid average pushes the row to the right and is not
    // cut.
    out += fmt::format("{:<15} {:>3} {:>7.2f} {:>7.2f} {:>6}/{:>6}/{:>6}   {:>8} {:>7.1f} {:>7.1f} {:>6.2f} {:>6.2f}\n",
                       kind, group.size(), len / count, static_cast<double>(bytes) / 1048576.0,
                       stats_short(cen_min), stats_short(cen_sum / count), stats_short(cen_max),
                       stats_short(t20 / count), rms / count, rms100 / count, tp, pos / count);
  }
  std::vector<std::string> f0s;
  for (const SampleStat& s : stats) {
    if (s.f0_hz) f0s.push_back(fmt::format("{} {:.1f} Hz", stats_file_name(s.path), *s.f0_hz));
  }
  if (!f0s.empty()) out += fmt::format("tonal f0: {}\n", fmt::join(f0s, ", "));
  if (verbose) {
    for (const SampleStat& s : stats) {
      std::vector<std::string> bands;
      for (float b : s.bands) bands.push_back(stats_short(b));
      out += fmt::format(
          "  {:<48} {:>6.3f}s {}ch {:>4}K tp {:>5.1f} rms {:>6.1f} r100 {:>6.1f} cen {:>6} t20 {:>5} pk@{:.2f} dc {:.4f} "
          "bands {}{}\n",
          s.path, s.length_sec, s.channels, s.bytes / 1024, s.true_peak_db, s.rms_db, s.rms100_db,
          stats_short(s.centroid_hz), stats_short(s.t20_ms), s.peak_pos, s.dc, fmt::join(bands, "/"),
          s.f0_hz ? fmt::format(" f0 {:.1f}", *s.f0_hz) : std::string());
    }
  }
  return out;
}

}  // namespace dsp::factory::stats
