#include "analyzer/section_marks.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "analyzer/section_features.h"

namespace analyzer::sections {

namespace {

// A bar whose top octave stands this far above the bar before it, and half
// as far above the bar after, flares up: a crash cymbal, as a drummer marks
// where a section starts.
constexpr float kFlareDb = 3.0f;

// Sub-steps a beat is cut into where a stretch is compared with another
// played again: fine enough to hold a melody's and a drum pattern's rhythm.
constexpr size_t kAgainSteps = 4;

// Section lengths, in bars, of a section played twice running.
constexpr long kAgainLeastBars = 4, kAgainMostBars = 8;
// A B A, each played once, is the whole song and may be as short as three
// bars each (six bars of 6/8 read two to a bar).
constexpr long kBetweenLeastBars = 3;

// A stretch sounds again where it stands this far below the song's typical
// distance at that lag: every band, quarter beat by quarter beat, the same.
constexpr float kAgainRatio = 0.35f;

// The farthest, in bars, a pair played twice running, or one of its copies,
// is looked for again.
constexpr long kAgainReachBars = 48;

}  // namespace

std::vector<size_t> flared_bars(std::span<const float> grid, std::span<const float> downbeats,
                                const std::vector<std::vector<float>>& band_frames, float fps) {
  const size_t frames = band_frames.size();
  const size_t bands = frames > 0 ? band_frames[0].size() : 0;
  if (downbeats.size() < 4 || bands < kTimbreBands) return {};
  // The top one of the timbre groups, about an octave wide.
  const size_t top = bands - bands / kTimbreBands;
  std::vector<float> level;
  for (size_t b = 0; b + 1 < downbeats.size(); ++b) {
    const size_t lo = std::min(frame_at(fps, downbeats[b], frames), frames - 1);
    const size_t hi = std::max(std::min(frame_at(fps, downbeats[b + 1], frames), frames), lo + 1);
    double s = 0;
    for (size_t t = lo; t < hi; ++t) {
      for (size_t k = top; k < bands; ++k) s += band_frames[t][k];
    }
    level.push_back(static_cast<float>(s / static_cast<double>((hi - lo) * (bands - top))));
  }
  std::vector<size_t> out;
  for (size_t b = 1; b + 1 < level.size(); ++b) {
    if (level[b] - level[b - 1] < kFlareDb || level[b] - level[b + 1] < 0.5f * kFlareDb) continue;
    const auto at = std::lower_bound(grid.begin(), grid.end(), downbeats[b]);
    if (at == grid.end()) continue;
    size_t c = static_cast<size_t>(at - grid.begin());
    if (c > 0 && downbeats[b] - grid[c - 1] < *at - downbeats[b]) --c;
    if (c + 1 < grid.size()) out.push_back(c);
  }
  return out;
}

std::vector<Again> played_again(std::span<const float> grid, std::span<const float> downbeats,
                                const std::vector<std::vector<float>>& band_frames, float fps, long bpb,
                                const CancelFlag& cancel) {
  const size_t frames = band_frames.size();
  const size_t bands = frames > 0 ? band_frames[0].size() : 0;
  const size_t n = grid.size() > 1 ? grid.size() - 1 : 0;
  const long least = 2 * kAgainLeastBars;
  if (bands == 0 || static_cast<long>(downbeats.size()) < least || static_cast<long>(n) < least * bpb) return {};
  const size_t dim = kAgainSteps * bands;
  std::vector<float> fine(n * dim, 0.0f);
  for (size_t i = 0; i < n; ++i) {
    for (size_t q = 0; q < kAgainSteps; ++q) {
      const float step = (grid[i + 1] - grid[i]) / static_cast<float>(kAgainSteps);
      const size_t lo = std::min(frame_at(fps, grid[i] + step * static_cast<float>(q), frames), frames - 1);
      const size_t end = frame_at(fps, grid[i] + step * static_cast<float>(q + 1), frames);
      const size_t hi = std::max(std::min(end, frames), lo + 1);
      float* out = &fine[i * dim + q * bands];
      for (size_t t = lo; t < hi; ++t) {
        for (size_t k = 0; k < bands; ++k) out[k] += band_frames[t][k];
      }
      for (size_t k = 0; k < bands; ++k) out[k] /= static_cast<float>(hi - lo);
    }
  }
  // Mean level difference, dB, between two cells.
  auto dist = [&](size_t a, size_t b) {
    float s = 0;
    for (size_t k = 0; k < dim; ++k) s += std::fabs(fine[a * dim + k] - fine[b * dim + k]);
    return s / static_cast<float>(dim);
  };
  // Mean distance of the cells [lo, hi) from those `lag` cells on.
  auto apart = [&](size_t lo, size_t hi, long lag) {
    float s = 0;
    for (size_t c = lo; c < hi; ++c) s += dist(c, static_cast<size_t>(static_cast<long>(c) + lag));
    return s / static_cast<float>(hi - lo);
  };
  std::vector<size_t> bar_cells;
  for (float db : downbeats) {
    const auto it = std::lower_bound(grid.begin(), grid.end(), db);
    if (it == grid.end()) break;
    size_t c = static_cast<size_t>(it - grid.begin());
    if (c > 0 && db - grid[c - 1] < *it - db) --c;
    if (bar_cells.empty() || c > bar_cells.back()) bar_cells.push_back(c);
  }
  struct Dip {
    float ratio;
    size_t bar;
    long bars;
    size_t back;
    bool between;
  };
  std::vector<Dip> dips;
  for (long bars = kBetweenLeastBars; bars <= kAgainMostBars; ++bars) {
    if (cancel && cancel->load(std::memory_order_relaxed)) return {};
    const size_t len = static_cast<size_t>(bars * bpb);
    std::vector<float> r(bar_cells.size(), -1.0f);
    std::vector<float> known;
    for (size_t j = 0; j < bar_cells.size(); ++j) {
      const size_t c = bar_cells[j];
      if (c < len || c + len > n) continue;
      r[j] = apart(c - len, c, static_cast<long>(len));
      known.push_back(r[j]);
    }
    // A short song has few bar lines to know what the lag typically gives;
    // its beats give enough.
    if (known.size() < 5) {
      known.clear();
      const size_t step = static_cast<size_t>(std::max(bpb / 2, 1L));
      for (size_t c = len; c + len <= n; c += step) known.push_back(apart(c - len, c, static_cast<long>(len)));
    }
    // Too few places to know what the lag typically gives.
    if (known.size() < 5) continue;
    std::nth_element(known.begin(), known.begin() + static_cast<long>(known.size() / 2), known.end());
    const float typical = known[known.size() / 2];
    const long reach = std::max(bars / 2, 1L);
    const long ln = static_cast<long>(len), nn = static_cast<long>(n), most = kAgainReachBars * bpb;
    const float near = kAgainRatio * typical;
    for (size_t j = 0; j < r.size() && bars >= kAgainLeastBars; ++j) {
      if (r[j] < 0.0f || r[j] > kAgainRatio * typical) continue;
      bool least = true;
      for (long k = -reach; k <= reach && least; ++k) {
        const long x = static_cast<long>(j) + k;
        if (k == 0 || x < 0 || x >= static_cast<long>(r.size()) || r[static_cast<size_t>(x)] < 0.0f) continue;
        least = r[j] < r[static_cast<size_t>(x)];
      }
      if (!least) continue;
      if (cancel && cancel->load(std::memory_order_relaxed)) return {};
      // The pair heard again, overlapping or not, whole or cut short by an
      // end of the song.
      const long c = static_cast<long>(bar_cells[j]);
      bool heard = false;
      for (long lag = bpb; lag <= most && !heard; lag += bpb) {
        for (long shift : {-lag, lag}) {
          const long from = std::max(c - ln, -shift), to = std::min(c + ln, nn - shift);
          if (to - from < ln + bpb) continue;
          if (apart(static_cast<size_t>(from), static_cast<size_t>(to), shift) <= near) heard = true;
        }
      }
      if (heard) continue;
      // Where the lone copy plays, the nearest of the places it fits.
      std::optional<std::pair<float, long>> back;
      for (long lag = 2 * ln; lag <= most; lag += bpb) {
        const long q = c - ln + lag;
        if (q + ln > nn || q + 2 * ln <= nn) continue;
        const float x = apart(bar_cells[j] - len, bar_cells[j], lag);
        if (x <= near && (!back || x < back->first)) back = {x, q};
      }
      if (back) {
        dips.push_back({r[j] / typical, j, bars, static_cast<size_t>(back->second), false});
        continue;
      }
      // A A B: the pair and one other section of its length are the whole
      // song, give or take a bar either end.
      const long end = c + 2 * ln;
      if (c - ln > bpb || end > nn || end + bpb < nn) continue;
      if (apart(bar_cells[j], bar_cells[j] + len, ln) < 2.0f * near) continue;
      dips.push_back({r[j] / typical, j, bars, bar_cells[j] + len, false});
    }
    // A B A: the section from a downbeat differs from the one before, which
    // comes back straight after it; the three are the song, and neither
    // section is heard anywhere else.
    for (size_t j = 0; j < r.size(); ++j) {
      const long c = static_cast<long>(bar_cells[j]);
      // The whole song, give or take a bar either end. The last copy may
      // be cut short by a bar (the beats stop under a last chord rung out)
      // only where the first could not start a bar sooner: a song of three
      // whole sections fits there too, and a bar late fits it cut short.
      if (r[j] < 2.0f * near || c - ln > bpb || c + 2 * ln > nn + bpb || c + 2 * ln + bpb < nn) continue;
      if (c + 2 * ln > nn && c - ln >= bpb) continue;
      const size_t heard_to = bar_cells[j] - static_cast<size_t>(std::max(c + 2 * ln - nn, 0L));
      const float again = apart(bar_cells[j] - len, heard_to, 2 * ln);
      if (again > near) continue;
      if (cancel && cancel->load(std::memory_order_relaxed)) return {};
      bool heard = false;
      for (long lag = bpb; lag <= most && !heard; lag += bpb) {
        for (long shift : {-lag, lag}) {
          const bool fits = c + shift >= 0 && c + ln + shift <= nn;
          if (fits && apart(bar_cells[j], bar_cells[j] + len, shift) <= near) heard = true;
          if (shift == 2 * ln || c - ln + shift < 0 || c + shift > nn) continue;
          if (apart(bar_cells[j] - len, bar_cells[j], shift) <= near) heard = true;
        }
      }
      if (!heard) dips.push_back({again / typical, j, bars, bar_cells[j] + len, true});
    }
  }
  // The deepest first; a pair inside another is no section of its own.
  std::sort(dips.begin(), dips.end(), [](const Dip& a, const Dip& b) { return a.ratio < b.ratio; });
  std::vector<Again> out;
  for (const Dip& d : dips) {
    const size_t c = bar_cells[d.bar], len = static_cast<size_t>(d.bars * bpb);
    const Again a{c - len, c, c + len, d.back, d.between};
    const size_t b = static_cast<size_t>(bpb);
    const bool inside = std::any_of(out.begin(), out.end(), [&](const Again& o) {
      return (a.at + b < o.hi && o.lo + b < a.at) || (o.at + b < a.hi && a.lo + b < o.at);
    });
    if (!inside) out.push_back(a);
  }
  return out;
}

std::vector<float> even_grid(std::span<const float> grid) {
  if (grid.size() < 3) return {grid.begin(), grid.end()};
  std::vector<float> gaps;
  for (size_t i = 1; i < grid.size(); ++i) gaps.push_back(grid[i] - grid[i - 1]);
  std::nth_element(gaps.begin(), gaps.begin() + static_cast<long>(gaps.size() / 2), gaps.end());
  const float beat = gaps[gaps.size() / 2];
  size_t first = 0;
  while (first + 1 < grid.size() && std::fabs(grid[first + 1] - grid[first] - beat) > 0.1f * beat) ++first;
  std::vector<float> out(grid.begin(), grid.begin() + static_cast<long>(first));
  for (float t = grid[first]; t <= grid.back() + 0.5f * beat; t += beat) out.push_back(t);
  return out;
}

}  // namespace analyzer::sections
