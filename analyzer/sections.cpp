#include "analyzer/sections.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>

namespace analyzer::sections {

namespace {

float dot(const float* u, const float* v, size_t n) {
  float s = 0;
  for (size_t k = 0; k < n; ++k) s += u[k] * v[k];
  return s;
}

// Frame index of a time, negative times at frame 0.
size_t frame_at(float fps, float t, size_t frames) {
  const float x = std::floor(fps * t);
  if (!(x > 0.0f)) return 0;
  return x >= static_cast<float>(frames) ? frames : static_cast<size_t>(x);
}

// Timbre bands at most: the 48 log-spaced onset bands in groups of six, each
// about an octave wide.
constexpr size_t kTimbreBands = 8;

// The least spread of a timbre band, dB: music that never changes moves its
// band levels by tenths of a decibel as its strokes fall against the frames,
// which standardising would blow up to the size of a real change.
constexpr float kLeastTimbreSdDb = 0.3f;

// Per band, the squared size of a component both smoothed timbre vectors
// share, in least spreads: deviations well below it barely move their
// likeness, real changes of sound are many times larger.
constexpr float kLeastTimbreNorm2 = 0.25f;

// Index of the last grid point at or before t, or nothing.
std::optional<size_t> last_at_or_before(std::span<const float> grid, float t) {
  auto it = std::upper_bound(grid.begin(), grid.end(), t);
  if (it == grid.begin()) return std::nullopt;
  return static_cast<size_t>(it - grid.begin()) - 1;
}

// The root of the chord sounding in the middle of each grid cell, -1 where
// none does.
std::vector<int> cell_roots(std::span<const float> grid, std::span<const protocol::ChordSpan> chords) {
  const size_t n = grid.size() > 1 ? grid.size() - 1 : 0;
  std::vector<int> roots(n, -1);
  for (size_t i = 0; i < n; ++i) {
    const float mid = 0.5f * (grid[i] + grid[i + 1]);
    auto it = std::upper_bound(chords.begin(), chords.end(), mid,
                               [](float t, const protocol::ChordSpan& c) { return t < c.startSec; });
    if (it != chords.begin() && mid < std::prev(it)->endSec) roots[i] = std::prev(it)->root;
  }
  return roots;
}

// A bar and a phrase of four bars, in grid cells: the grid's beats where it
// has downbeats, else the chords' typical length taken as the bar.
struct Phrase {
  long bar = 0;
  long len = 0;
};
std::optional<Phrase> phrase_cells(std::span<const float> grid, std::span<const float> downbeats,
                                   std::span<const protocol::ChordSpan> chords, uint32_t beats_per_bar) {
  long bar = 0;
  if (downbeats.size() >= 2) {
    bar = static_cast<long>(beats_per_bar);
  } else if (chords.size() >= 4 && grid.size() >= 2) {
    std::vector<float> lengths;
    for (const auto& c : chords) lengths.push_back(c.endSec - c.startSec);
    std::nth_element(lengths.begin(), lengths.begin() + static_cast<long>(lengths.size() / 2), lengths.end());
    const float cell = (grid.back() - grid.front()) / static_cast<float>(grid.size() - 1);
    bar = std::lround(lengths[lengths.size() / 2] / cell);
  }
  if (bar < 1) return std::nullopt;
  return Phrase{bar, 4 * bar};
}

// Of the cells in [lo, hi) whose roots are known both there and `lag` cells
// earlier, the fraction where the two are the same; nothing when fewer than
// half of the cells can be compared.
std::optional<float> agreement(const std::vector<int>& roots, long lag, long lo, long hi) {
  const long n = static_cast<long>(roots.size());
  long same = 0, known = 0;
  for (long c = std::max(lo, lag); c < std::min(hi, n); ++c) {
    const int a = roots[static_cast<size_t>(c)], b = roots[static_cast<size_t>(c - lag)];
    if (a < 0 || b < 0) continue;
    ++known;
    same += a == b;
  }
  if (known == 0 || 2 * known < hi - lo) return std::nullopt;
  return static_cast<float>(same) / static_cast<float>(known);
}

// A change of chord progression this sure is a boundary whatever the sound
// does: above what a progression going round can score.
constexpr float kChordChange = 0.85f;

// Where the chord progression changes, a score per cell in [0, 1]: the
// phrase after the cell differs bar by bar from the phrase before it, while
// on one side of the cell a progression goes round: the bar before repeats
// the bar a phrase earlier, or the bar a phrase on repeats its own. A
// progression of a phrase played round and round scores nothing anywhere,
// a wrong chord here and there at most a quarter; one of two phrases, whose
// halves agree in a fraction f of their cells, at most min(1 - f, 4 f),
// never above 0.8. The rank tells where the progression that follows goes
// round from the cell, and whether the one before still went round.
struct ChordChange {
  std::vector<float> score;
  std::vector<int> rank;  // 0: a progression starts going round after a stretch that did not; 1: one starts going round
};
ChordChange chord_change(const std::vector<int>& roots, const Phrase& ph) {
  const long n = static_cast<long>(roots.size());
  ChordChange out{std::vector<float>(roots.size(), 0.0f), std::vector<int>(roots.size(), 2)};
  for (long b = ph.len; b + ph.len <= n; ++b) {
    const auto after = agreement(roots, ph.len, b, b + ph.len);
    if (!after) continue;
    const float change = 1.0f - *after;
    const auto before_round = agreement(roots, ph.len, b - ph.bar, b);
    const auto after_round = agreement(roots, ph.len, b + ph.len, b + ph.len + ph.bar);
    const float round = std::max(before_round.value_or(0.0f), after_round.value_or(0.0f));
    out.score[static_cast<size_t>(b)] = std::min(change, round);
    const bool opens = after_round && std::min(change, *after_round) >= kChordChange;
    const bool closes = before_round && std::min(change, *before_round) >= kChordChange;
    out.rank[static_cast<size_t>(b)] = opens ? (closes ? 1 : 0) : 2;
  }
  return out;
}

// The root heard longest in each bar of the cells in [lo, hi), counted from
// lo, the earlier on a tie; -1 where none is known.
std::vector<int> bar_roots(const std::vector<int>& roots, size_t lo, size_t hi, long bar) {
  std::vector<int> out;
  for (size_t c = lo; c < hi; c += static_cast<size_t>(bar)) {
    const size_t end = std::min(hi, c + static_cast<size_t>(bar));
    int best = -1;
    long best_count = 0;
    for (size_t i = c; i < end; ++i) {
      if (roots[i] < 0) continue;
      const long count = std::count(roots.begin() + static_cast<long>(c), roots.begin() + static_cast<long>(end), roots[i]);
      if (count > best_count) {
        best = roots[i];
        best_count = count;
      }
    }
    out.push_back(best);
  }
  return out;
}

// Each cell's root made the root heard longest in its bar, a bar running from
// one downbeat to the next.
std::vector<int> held_roots(const std::vector<int>& roots, std::span<const float> grid,
                            std::span<const float> downbeats) {
  std::vector<int> out(roots.size());
  auto bar_of = [&](size_t i) {
    return std::upper_bound(downbeats.begin(), downbeats.end(), 0.5f * (grid[i] + grid[i + 1]));
  };
  for (size_t lo = 0, hi = 0; lo < roots.size(); lo = hi) {
    for (hi = lo + 1; hi < roots.size() && bar_of(hi) == bar_of(lo);) ++hi;
    std::fill(out.begin() + static_cast<long>(lo), out.begin() + static_cast<long>(hi),
              bar_roots(roots, lo, hi, static_cast<long>(hi - lo))[0]);
  }
  return out;
}

// The least spacing of accepted boundaries, from each other and the ends,
// for a minimum spacing of `d` cells: a peak often falls a beat late.
long spacing_of(long d) { return d - d / 4; }

// Bars two sections must share with known roots for their progressions to
// be compared.
constexpr long kLeastBars = 3;

// The agreement at and above which two progressions are the same: a
// section whose last bars are reharmonised still plays its progression, one
// that shares half its chords with another at some offset does not.
constexpr float kSameProgression = 0.6f;

// Whether the cells in [lo, hi) are seen not to play a progression going
// round: long enough to tell, fewer than half of them repeat the cell a
// phrase earlier (a reharmonised ending still leaves half). A twelve-bar
// form, or changes that wander, have no progression of a phrase to compare.
bool wanders(const std::vector<int>& roots, std::pair<size_t, size_t> r, const Phrase& ph) {
  const long lo = static_cast<long>(r.first), hi = static_cast<long>(r.second);
  if (hi - lo < ph.len + ph.bar) return false;
  const auto a = agreement(roots, ph.len, lo + ph.len, hi);
  return a && *a < 0.5f;
}

// How far two sections play the same progression: bar by bar from their
// starts, or from starts up to a bar apart where a boundary fell off the bar
// line, the fraction of the bars whose root is known in both that have the
// same root. Chords passing within a bar leave its root alone; a progression
// that shares half its chords with the other at some offset still has other
// roots bar by bar. Nothing where the chords cannot tell.
std::optional<float> progression_agreement(const std::vector<int>& roots, std::pair<size_t, size_t> a,
                                           std::pair<size_t, size_t> b, const Phrase& ph) {
  std::optional<float> best;
  for (long o = -ph.bar; o <= ph.bar; ++o) {
    // One section's start moved on by |o| cells.
    const size_t ax = a.first + static_cast<size_t>(std::max(-o, 0L)), by = b.first + static_cast<size_t>(std::max(o, 0L));
    if (ax >= a.second || by >= b.second) continue;
    const auto x = bar_roots(roots, ax, a.second, ph.bar);
    const auto y = bar_roots(roots, by, b.second, ph.bar);
    long same = 0, known = 0;
    for (size_t i = 0; i < std::min(x.size(), y.size()); ++i) {
      if (x[i] < 0 || y[i] < 0) continue;
      ++known;
      same += x[i] == y[i];
    }
    if (known < kLeastBars) continue;
    const float f = static_cast<float>(same) / static_cast<float>(known);
    if (!best || f > *best) best = f;
  }
  return best;
}

// A bar whose top octave stands this far above the bar before it, and half
// as far above the bar after, flares up: a crash cymbal, as a drummer marks
// where a section starts.
constexpr float kFlareDb = 3.0f;

// The cells where bars open whose top octave flares up.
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

// Where a bar flares up and the phrase from it plays other chords than the
// phrase before, a section starts: two features that seldom change together
// by chance. Sections of a phrase each (verse, chorus, verse ...) then also
// start where the section before the flare comes back a phrase on, or where
// the flared section was heard a phrase before the one before (half its bars
// read alike: a chord read wrong in each copy leaves that); a flare in a
// longer section starts nothing more. `held` are the roots held bar by bar.
std::vector<size_t> flared_changes(const std::vector<int>& held, const std::vector<size_t>& flared, const Phrase& ph) {
  const long n = static_cast<long>(held.size()), len = ph.len;
  auto differs = [&](long c, float most) {
    if (c < len || c + len > n) return false;
    const auto a = agreement(held, len, c, c + len);
    return a && *a <= most;
  };
  auto repeats = [&](long c, long lag) {
    if (c < lag || c + len > n) return false;
    const auto a = agreement(held, lag, c, c + len);
    return a && *a >= 0.5f;
  };
  std::vector<size_t> out;
  for (size_t f : flared) {
    const long p = static_cast<long>(f);
    if (!differs(p, 0.5f)) continue;
    out.push_back(f);
    if (differs(p + len, 0.25f) && repeats(p + len, 2 * len)) out.push_back(static_cast<size_t>(p + len));
    if (differs(p - len, 0.25f) && repeats(p, 2 * len)) out.push_back(static_cast<size_t>(p - len));
  }
  return out;
}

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

// A section played again: the cells [lo, at) sound again, level for level in
// every band down to a quarter beat, in [at, hi) and once more from `back`;
// or, `between` another section, only from `back` (which is `hi`).
struct Again {
  size_t lo = 0, at = 0, hi = 0, back = 0;
  bool between = false;
};

// The song form A A B A: a section played twice running, then
// another, then the first once more, alone, to close the song. Each A
// repeats the last (melody, chords and drums alike): the bars from a
// downbeat sound as the bars before them far closer than anywhere else at
// that lag, the pair is not heard again (a progression going round, or a
// verse that plays its progression twice and comes back as a whole), and
// one copy comes back after the pair, with less than a copy's length after
// it. Cells are beats of `bpb` to the bar.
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

// Beats of the grid's usual length from its first beat of that length to
// its end.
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

// A fill or a pick-up leading into a section, or a bar of the old sound
// under the new chords, moves the sound's change a bar or two off the bar
// line where the section comes in. Where the chords change bar by bar a
// bar or more of a phrase more clearly on another bar line up to two bars
// away, between two progressions that each go round a phrase, the section
// starts there; a twelve-bar form, whose phrases differ as often as not,
// has no such bar line.
float chord_entrance(float t, std::span<const float> grid, std::span<const float> downbeats,
                     const std::vector<int>& held, const ChordChange& by_bar, const Phrase& ph) {
  const long n = static_cast<long>(held.size());
  auto goes_round = [&](long c) {
    if (c < 2 * ph.len || c + 2 * ph.len > n) return false;
    const auto before = agreement(held, ph.len, c - ph.len, c);
    const auto after = agreement(held, ph.len, c + ph.len, c + 2 * ph.len);
    return before && after && *before >= 0.75f && *after >= 0.75f;
  };
  const auto at = std::lower_bound(downbeats.begin(), downbeats.end(), t - 0.001f);
  if (at == downbeats.end() || std::fabs(*at - t) > 0.001f) return t;
  const long j = static_cast<long>(at - downbeats.begin()), bars = static_cast<long>(downbeats.size());
  // The change on a bar line, and only between progressions going round.
  auto score = [&](long k, bool round) {
    const auto it = std::lower_bound(grid.begin(), grid.end(), downbeats[static_cast<size_t>(k)]);
    if (it == grid.end()) return 0.0f;
    size_t c = static_cast<size_t>(it - grid.begin());
    if (c > 0 && downbeats[static_cast<size_t>(k)] - grid[c - 1] < *it - downbeats[static_cast<size_t>(k)]) --c;
    if (c >= by_bar.score.size() || (round && !goes_round(static_cast<long>(c)))) return 0.0f;
    return by_bar.score[c];
  };
  const float here = score(j, false), step = static_cast<float>(ph.bar) / static_cast<float>(ph.len);
  long best = j;
  float best_score = here;
  for (long o : {-1L, 1L, -2L, 2L}) {
    const long k = j + o;
    if (k < 0 || k >= bars) continue;
    const float s = score(k, true);
    if (s > best_score + 0.001f) {
      best = k;
      best_score = s;
    }
  }
  if (best == j || best_score < 0.5f || best_score - here < step - 0.001f) return t;
  return downbeats[static_cast<size_t>(best)];
}

// Sections this alike in sound, of one another's level, may be one form
// going round.
constexpr float kOneSound = 0.85f;

// A twelve-bar form (a blues chorus) played round in one sound: its last
// four bars turn round on other chords and read as a section of their own,
// eight bars and four over and over (A B A B). Where a run of sections that
// sound alike spans twelve bars and the next as many sections repeat its
// letters and its chords bar by bar, the run is one section going round.
// Sections of a song take four, eight or sixteen bars each; twelve bars of
// verse and chorus in one sound and the same chords each time round is such
// a form too.
void twelve_bar_round(std::vector<size_t>& cluster, const std::vector<float>& bounds,
                      const std::vector<std::pair<size_t, size_t>>& ranges, const std::vector<float>& self,
                      const std::vector<int>& held, float bar, const CellFeatures& f, const CancelFlag& cancel) {
  const size_t k_count = cluster.size();
  bool changed = false;
  for (size_t g = 2; g <= 3; ++g) {
    for (size_t k = 0; k + 2 * g <= k_count; ++k) {
      bool same = true;
      for (size_t i = 0; i < g && same; ++i) same = cluster[k + i] == cluster[k + g + i];
      if (!same || std::fabs(bounds[k + g] - bounds[k] - 12.0f * bar) > 0.5f * bar) continue;
      const long lag = static_cast<long>(ranges[k + g].first) - static_cast<long>(ranges[k].first);
      const auto chords = agreement(held, lag, static_cast<long>(ranges[k + g].first),
                                    static_cast<long>(ranges[k + 2 * g - 1].second));
      if (!chords || *chords < 0.75f) continue;
      bool alike = true;
      for (size_t i = 1; i < g && alike; ++i) {
        const float cross = block_mean(f, ranges[k + i].first, ranges[k + i].second, ranges[k].first,
                                       ranges[k].second, cancel);
        alike = cross / std::max(std::min(self[k + i], self[k]), 1e-6f) >= kOneSound;
      }
      if (!alike) continue;
      for (size_t i = 1; i < g; ++i) {
        const size_t from = cluster[k + i];
        if (from == cluster[k]) continue;
        for (size_t& c : cluster) c = c == from ? cluster[k] : c;
        changed = true;
      }
    }
  }
  if (!changed) return;
  // Letters in the order they are first heard.
  std::vector<size_t> order;
  for (size_t& c : cluster) {
    auto it = std::find(order.begin(), order.end(), c);
    if (it == order.end()) it = order.insert(order.end(), c);
    c = static_cast<size_t>(it - order.begin());
  }
}

// The phrase crashes mark: where every two crashes in a row stand twice a
// section of five to eight bars apart (verse and chorus of six bars, a
// crash at each chorus), that section; else the phrase of four bars.
Phrase crash_phrase(const std::vector<size_t>& flared, const Phrase& ph) {
  if (flared.size() < 2) return ph;
  std::optional<long> bars;
  for (size_t i = 1; i < flared.size(); ++i) {
    const long gap = static_cast<long>(flared[i] - flared[i - 1]);
    if (gap % (2 * ph.bar) != 0) return ph;
    const long b = gap / (2 * ph.bar);
    if (bars && *bars != b) return ph;
    bars = b;
  }
  if (*bars < 5 || *bars > 8) return ph;
  return Phrase{ph.bar, *bars * ph.bar};
}

// A part of a tune (a strain of a march, a fiddle tune's part) takes sixteen
// bars whose chords do not go round a phrase, and is played again whole:
// its halves differ, and a chord change between them, or the sound settling
// on the chords, is no boundary. (Eight bars would take in a verse and a
// chorus of four bars each, played in turn.) A stretch of such parts played
// again and again, in cells: copies of `len` from `start` to `end`.
struct Repeat {
  long start = 0, end = 0, len = 0;
};

// The agreement at and above which two parts play the same progression:
// parts of a tune share their cadences.
constexpr float kSamePart = 0.9f;

constexpr long kPartBars = 16;

std::vector<Repeat> repeated_parts(const std::vector<int>& held, std::span<const float> grid,
                                   std::span<const float> downbeats, const Phrase& ph) {
  const long n = static_cast<long>(held.size());
  std::vector<long> bar_cells;
  for (float db : downbeats) {
    const auto it = std::lower_bound(grid.begin(), grid.end(), db);
    if (it == grid.end()) break;
    long c = static_cast<long>(it - grid.begin());
    if (c > 0 && db - grid[static_cast<size_t>(c) - 1] < *it - db) --c;
    if (c < n && (bar_cells.empty() || c > bar_cells.back())) bar_cells.push_back(c);
  }
  const long bars_known = static_cast<long>(bar_cells.size());
  auto cell_of_bar = [&](long j) { return j < bars_known ? bar_cells[static_cast<size_t>(j)] : n; };
  const long lag = kPartBars * ph.bar;
  // Each bar line where a part starts that plays again whole, every root
  // known in both copies the same, and that is no phrase going round.
  std::vector<long> starts;
  for (long j = 0; j < bars_known; ++j) {
    const long w = bar_cells[static_cast<size_t>(j)];
    // The last copy may be cut short by a bar at the song's end.
    if (w + 2 * lag > n + ph.bar) break;
    const auto again = agreement(held, lag, w + lag, std::min(w + 2 * lag, n));
    if (!again || *again < 0.999f) continue;
    bool unit = true;
    for (long s = w; s + 2 * ph.len <= w + lag && unit; s += ph.len) {
      const auto round = agreement(held, ph.len, s + ph.len, s + 2 * ph.len);
      unit = round && *round < 0.75f;
    }
    if (unit) starts.push_back(j);
  }
  // Starts on bar lines in a row are one stretch. Where the bars before a
  // part end as it ends, or those after it start as it starts, the stretch
  // reaches past the part's own bar lines by as much: a whole number of parts
  // is kept, the bars shared with the stretch before cut from its start, else
  // those at its end.
  std::vector<Repeat> out;
  long last_end = -1;
  for (size_t i = 0; i < starts.size();) {
    size_t k = i + 1;
    while (k < starts.size() && starts[k] == starts[k - 1] + 1) ++k;
    long from = starts[i], to = starts[k - 1] + 2 * kPartBars;
    const long over = (to - from) % kPartBars;
    if (from < last_end) {
      from += over;
    } else {
      to -= over;
    }
    last_end = to;
    out.push_back({cell_of_bar(from), cell_of_bar(to), lag});
    i = k;
  }
  return out;
}

}  // namespace

float CellFeatures::similarity(size_t i, size_t j) const {
  float h = 0.0f;
  if (chroma_norm2[i] > 1e-12f && chroma_norm2[j] > 1e-12f) {
    const float c = dot(&chroma[i * 12], &chroma[j * 12], 12) / (std::sqrt(chroma_norm2[i]) * std::sqrt(chroma_norm2[j]));
    h = 0.2f * c;
  }
  float t = 0.4f;
  if (bands > 0 && timbre_norm2[i] > 1e-12f && timbre_norm2[j] > 1e-12f) {
    // Deviations far smaller than a band's least spread are no change of
    // sound: their directions are noise. A common component of that size in
    // both vectors leaves such cells alike, a cell like itself, and real
    // changes, far larger, as they were.
    const float common = kLeastTimbreNorm2 * static_cast<float>(bands);
    const float c = (dot(&timbre[i * bands], &timbre[j * bands], bands) + common) /
                    (std::sqrt(timbre_norm2[i] + common) * std::sqrt(timbre_norm2[j] + common));
    t = 0.4f * c + 0.4f;
  }
  return h + t;
}

CellFeatures cell_features(std::span<const float> grid, const key::Chroma& chroma,
                           const std::vector<std::vector<float>>& band_frames, float fps) {
  CellFeatures f;
  const size_t n = grid.size() > 1 ? grid.size() - 1 : 0;
  const size_t frames = band_frames.size();
  f.cells = n;
  // Timbre is the spectral envelope: band levels averaged over groups about
  // an octave wide, so that which notes sound (the chord) barely moves it.
  const size_t in_bands = frames > 0 ? band_frames[0].size() : 0;
  f.bands = std::min(in_bands, kTimbreBands);
  const size_t nb = f.bands;

  std::vector<float> chroma_raw(n * 12), timbre_raw(n * nb);
  for (size_t i = 0; i < n; ++i) {
    const key::Profile c = chroma.mean_between(grid[i], grid[i + 1]);
    std::copy(c.begin(), c.end(), chroma_raw.begin() + static_cast<long>(i * 12));
    if (nb == 0) continue;
    const size_t lo = std::min(frame_at(fps, grid[i], frames), frames - 1);
    const size_t hi = std::max(std::min(frame_at(fps, grid[i + 1], frames), frames), lo + 1);
    for (size_t b = 0; b < nb; ++b) {
      const size_t k0 = b * in_bands / nb, k1 = (b + 1) * in_bands / nb;
      double s = 0;
      for (size_t t = lo; t < hi; ++t) {
        for (size_t k = k0; k < k1; ++k) s += band_frames[t][k];
      }
      timbre_raw[i * nb + b] = static_cast<float>(s / static_cast<double>((hi - lo) * (k1 - k0)));
    }
  }
  for (size_t b = 0; b < nb && n > 0; ++b) {
    double mean = 0;
    for (size_t i = 0; i < n; ++i) mean += timbre_raw[i * nb + b];
    mean /= static_cast<double>(n);
    double var = 0;
    for (size_t i = 0; i < n; ++i) var += (timbre_raw[i * nb + b] - mean) * (timbre_raw[i * nb + b] - mean);
    const float sd = std::max(n > 1 ? static_cast<float>(std::sqrt(var / static_cast<double>(n))) : 0.0f, kLeastTimbreSdDb);
    for (size_t i = 0; i < n; ++i) {
      timbre_raw[i * nb + b] = (timbre_raw[i * nb + b] - static_cast<float>(mean)) / sd;
    }
  }

  f.chroma.assign(n * 12, 0.0f);
  f.timbre.assign(n * nb, 0.0f);
  f.chroma_norm2.assign(n, 0.0f);
  f.timbre_norm2.assign(n, 0.0f);
  for (size_t i = 0; i < n; ++i) {
    const size_t lo = i > 0 ? i - 1 : 0, hi = std::min(i + 1, n - 1);
    for (size_t u = lo; u <= hi; ++u) {
      for (size_t k = 0; k < 12; ++k) f.chroma[i * 12 + k] += chroma_raw[u * 12 + k];
      for (size_t k = 0; k < nb; ++k) f.timbre[i * nb + k] += timbre_raw[u * nb + k];
    }
    f.chroma_norm2[i] = dot(&f.chroma[i * 12], &f.chroma[i * 12], 12);
    f.timbre_norm2[i] = nb ? dot(&f.timbre[i * nb], &f.timbre[i * nb], nb) : 0.0f;
  }
  return f;
}

std::vector<float> novelty(const CellFeatures& f, size_t half) {
  const size_t n = f.cells;
  const long l = static_cast<long>(half);
  const size_t width = 2 * half;  // offsets |i - j| < 2L reach the kernel
  // band[i * width + d] = S[i][i + d]
  std::vector<float> band(n * width, 0.0f);
  for (size_t i = 0; i < n; ++i) {
    for (size_t d = 0; d < width && i + d < n; ++d) band[i * width + d] = f.similarity(i, i + d);
  }
  auto s = [&](long r, long c) {
    const long lo = std::min(r, c), d = std::abs(r - c);
    return band[static_cast<size_t>(lo) * width + static_cast<size_t>(d)];
  };
  std::vector<float> kernel(width * width);
  for (long a = -l; a < l; ++a) {
    for (long b = -l; b < l; ++b) {
      const float x = (static_cast<float>(a) + 0.5f) / static_cast<float>(l);
      const float y = (static_cast<float>(b) + 0.5f) / static_cast<float>(l);
      const float w = std::exp(-2.0f * (x * x + y * y));
      kernel[static_cast<size_t>((a + l) * static_cast<long>(width) + (b + l))] = (a < 0) == (b < 0) ? w : -w;
    }
  }
  std::vector<float> out(n, 0.0f);
  const long cells = static_cast<long>(n);
  for (long i = 0; i < cells; ++i) {
    float sum = 0;
    for (long a = -l; a < l; ++a) {
      const long r = i + a;
      if (r < 0 || r >= cells) continue;
      for (long b = -l; b < l; ++b) {
        const long c = i + b;
        if (c < 0 || c >= cells) continue;
        sum += kernel[static_cast<size_t>((a + l) * static_cast<long>(width) + (b + l))] * s(r, c);
      }
    }
    out[static_cast<size_t>(i)] = std::max(sum, 0.0f);
  }
  return out;
}

float block_mean(const CellFeatures& f, size_t a0, size_t a1, size_t b0, size_t b1, const CancelFlag& cancel) {
  if (a0 >= a1 || b0 >= b1) return 0.0f;
  double sum = 0;
  for (size_t i = a0; i < a1; ++i) {
    // Two long sections of a long file make a large block.
    if (cancel && cancel->load(std::memory_order_relaxed)) return 0.0f;
    for (size_t j = b0; j < b1; ++j) sum += f.similarity(i, j);
  }
  return static_cast<float>(sum / (static_cast<double>(a1 - a0) * static_cast<double>(b1 - b0)));
}

std::string label(size_t cluster) {
  static constexpr const char* kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  if (cluster < 26) return std::string(1, kLetters[cluster]);
  return std::string{kLetters[(cluster / 26 - 1) % 26], kLetters[cluster % 26]};
}

std::vector<Section> segment(std::span<const float> grid, std::span<const float> downbeats, const key::Chroma& chroma,
                             const std::vector<std::vector<float>>& band_frames, uint32_t beats_per_bar, float fps,
                             float duration, std::span<const protocol::ChordSpan> chords, const JobCtx& ctx) {
  const std::vector<Section> whole = {{0.0f, duration, "A"}};
  // A piece under 20 s is one section, whatever it holds; two sections also
  // need room for a boundary at least the minimum spacing from both ends.
  const size_t min_points = 2 * static_cast<size_t>(std::max(4u * beats_per_bar, 4u)) + 1;
  if (!(duration >= 20.0f) || grid.size() < min_points) return whole;

  const CellFeatures f = cell_features(grid, chroma, band_frames, fps);
  if (ctx.cancelled()) return whole;
  const size_t n = f.cells;
  const long nl = static_cast<long>(n);
  const long d = std::max(4L * beats_per_bar, 4L);
  long half = std::min(4L * beats_per_bar, nl / 4);
  if (half < 3) half = 2;
  const auto nov = novelty(f, static_cast<size_t>(half));
  if (ctx.cancelled()) return whole;

  std::vector<size_t> candidates;
  if (n > 2) {
    double mean = 0;
    for (float x : nov) mean += x;
    mean /= static_cast<double>(n);
    double var = 0;
    for (float x : nov) var += (x - mean) * (x - mean);
    const float thr = static_cast<float>(mean + 0.5 * std::sqrt(var / static_cast<double>(n)));
    const long h = d / 2;
    for (long i = 1; i + 1 < nl; ++i) {
      const float v = nov[static_cast<size_t>(i)];
      if (!(v > thr)) continue;
      bool peak = true;
      for (long k = std::max(i - h, 0L); k <= std::min(i + h, nl - 1) && peak; ++k) peak = v >= nov[static_cast<size_t>(k)];
      if (peak) candidates.push_back(static_cast<size_t>(i));
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(), [&](size_t a, size_t b) { return nov[a] > nov[b]; });
  // Sections of one sound that differ in their chord progression show little
  // novelty: where the progression surely changes comes first.
  const std::vector<int> roots = cell_roots(grid, chords);
  const auto phrase = phrase_cells(grid, downbeats, chords, beats_per_bar);
  // Only where the progression surely changes somewhere do the chords have a
  // say in which sections are alike: elsewhere harmony that wanders is no
  // reason to keep apart what sounds alike.
  bool progressions = false;
  // The chords' change bar by bar, and the cells whose boundaries the chords,
  // a crash or a section played again have placed already.
  std::optional<ChordChange> by_bar;
  std::vector<int> held;
  std::vector<size_t> placed;
  std::vector<Repeat> parts;
  if (phrase) {
    const auto change = chord_change(roots, *phrase);
    // Where the bar lines are known, the change must also show bar by bar,
    // within a bar of the cell: a twelve-bar form compared a phrase on changes
    // three bars in four at most, and a walking bass's passing roots within
    // its bars would make that all of its cells.
    std::vector<size_t> marked;
    std::optional<Phrase> long_sections;
    if (downbeats.size() >= 2) {
      held = held_roots(roots, grid, downbeats);
      parts = repeated_parts(held, grid, downbeats, *phrase);
      by_bar = chord_change(held, *phrase);
      const std::vector<size_t> flared = flared_bars(grid, downbeats, band_frames, fps);
      const Phrase crashed = crash_phrase(flared, *phrase);
      marked = flared_changes(held, flared, crashed);
      if (crashed.len != phrase->len) long_sections = crashed;
    }
    auto shown = [&](size_t i) {
      if (!by_bar) return true;
      const size_t reach = static_cast<size_t>(phrase->bar);
      const auto from = by_bar->score.begin() + static_cast<long>(i >= reach ? i - reach : 0);
      const auto to = by_bar->score.begin() + static_cast<long>(std::min(n, i + reach + 1));
      return std::any_of(from, to, [](float x) { return x >= kChordChange; });
    };
    std::vector<size_t> sure;
    for (size_t i = 0; i < n; ++i) {
      if (change.score[i] >= kChordChange && shown(i)) sure.push_back(i);
    }
    // A change whose phrase agrees in a cell and a half fewer cells than a
    // change nearby is that one's shadow (the new section's first bar seen
    // from a bar on), whatever it opens; within that, the order below.
    const long spacing = spacing_of(d);
    const float cells = 1.5f / static_cast<float>(phrase->len);
    std::vector<size_t> kept;
    for (size_t a : sure) {
      const bool shadow = std::any_of(sure.begin(), sure.end(), [&](size_t b) {
        return std::labs(static_cast<long>(a) - static_cast<long>(b)) < spacing &&
               change.score[b] - change.score[a] > cells;
      });
      if (!shadow) kept.push_back(a);
    }
    sure = std::move(kept);
    // A section's last bars may vary (a reharmonised ending, a turnaround)
    // and score as high as its end: the next section starts where its own
    // progression goes round from.
    std::stable_sort(sure.begin(), sure.end(), [&](size_t a, size_t b) {
      if (change.rank[a] != change.rank[b]) return change.rank[a] < change.rank[b];
      return change.score[a] > change.score[b];
    });
    // The changes a phrase of four bars reads are a bar or two off in
    // sections of another length that crashes mark.
    candidates.insert(candidates.begin(), marked.begin(), marked.end());
    candidates.insert(candidates.begin() + (long_sections ? static_cast<long>(marked.size()) : 0), sure.begin(),
                      sure.end());
    // Where a part played again whole ends, or starts, a section does: ends
    // first, as parts often close alike.
    std::vector<size_t> part_edges;
    for (const Repeat& r : parts) {
      if (r.end < nl && held[static_cast<size_t>(r.end)] >= 0) part_edges.push_back(static_cast<size_t>(r.end));
    }
    for (const Repeat& r : parts) {
      if (r.start > 0 && held[static_cast<size_t>(r.start) - 1] >= 0) part_edges.push_back(static_cast<size_t>(r.start));
    }
    candidates.insert(candidates.begin() + static_cast<long>(marked.size() + sure.size()), part_edges.begin(),
                      part_edges.end());
    if (long_sections) {
      // Nor does a section of that length either side of a crash hold
      // another boundary.
      const long len = long_sections->len, b = long_sections->bar;
      std::vector<size_t> kept_candidates;
      for (size_t c : candidates) {
        const long x = static_cast<long>(c);
        const bool inside = std::none_of(marked.begin(), marked.end(), [&](size_t m) { return m == c; }) &&
                            std::any_of(marked.begin(), marked.end(), [&](size_t m) {
                              const long y = static_cast<long>(m);
                              return (y - len + b < x && x + b < y) || (y + b < x && x + b < y + len);
                            });
        if (!inside) kept_candidates.push_back(c);
      }
      candidates = std::move(kept_candidates);
    }
    progressions = !sure.empty() || !marked.empty() || !part_edges.empty();
    placed.insert(placed.end(), marked.begin(), marked.end());
    placed.insert(placed.end(), sure.begin(), sure.end());
    placed.insert(placed.end(), part_edges.begin(), part_edges.end());
  }
  // A section played twice running holds no boundary inside either copy and
  // keeps the one between them, though both read alike.
  std::vector<Again> again = downbeats.size() >= 2 ? played_again(grid, downbeats, band_frames, fps,
                                                                   static_cast<long>(beats_per_bar), ctx.cancel)
                                                   : std::vector<Again>{};
  if (again.empty() && downbeats.size() >= 2) {
    // A grid that slips part of a beat puts one copy out of step with the
    // other; beats of the usual length, laid on from where the grid starts
    // beating, keep them in step.
    const std::vector<float> even = even_grid(grid);
    again = played_again(even, downbeats, band_frames, fps, static_cast<long>(beats_per_bar), ctx.cancel);
    auto cell = [&](size_t e) {
      const float t = even[std::min(e, even.size() - 1)];
      const auto it = std::lower_bound(grid.begin(), grid.end(), t);
      size_t c = static_cast<size_t>(it - grid.begin());
      if (c == grid.size() || (c > 0 && t - grid[c - 1] < *it - t)) --c;
      return c;
    };
    for (Again& a : again) a = Again{cell(a.lo), cell(a.at), cell(a.hi), cell(a.back), a.between};
  }
  if (!again.empty()) {
    const size_t b = beats_per_bar;
    std::vector<size_t> kept;
    for (const Again& a : again) {
      for (size_t c : {a.at, a.lo, a.hi, a.back}) kept.push_back(c);
    }
    placed.insert(placed.end(), kept.begin(), kept.end());
    for (size_t c : candidates) {
      const bool inside = std::any_of(again.begin(), again.end(), [&](const Again& a) {
        const size_t len = a.at - a.lo;
        return (a.lo + b < c && c + b < a.at) || (a.at + b < c && c + b < a.hi) ||
               (a.back + b < c && c + b < a.back + len);
      });
      if (!inside) kept.push_back(c);
    }
    candidates = std::move(kept);
  }
  // A peak often falls a beat late (features span three cells, and a new sound
  // or chord may settle in over the first beats), so the ends and the peaks
  // keep only three quarters of the spacing from each other: sections of the
  // minimum length survive, and two boundaries that snap to one downbeat
  // become one below.
  const long edge = spacing_of(d);
  // Inside a stretch of a part played again whole, a boundary off the
  // part's bar lines is the part's own chords or the sound settling on them.
  auto inside_part = [&](long p) {
    const long reach = static_cast<long>(beats_per_bar);
    return std::any_of(parts.begin(), parts.end(), [&](const Repeat& r) {
      if (p <= r.start || p >= r.end) return false;
      const long from_line = (p - r.start) % r.len;
      return from_line > reach && r.len - from_line > reach;
    });
  };
  std::vector<long> accepted;
  for (size_t c : candidates) {
    const long p = static_cast<long>(c);
    if (p < edge || nl - p < edge) continue;
    if (inside_part(p)) continue;
    if (std::any_of(accepted.begin(), accepted.end(), [&](long q) { return std::abs(p - q) < edge; })) continue;
    accepted.push_back(p);
  }
  std::sort(accepted.begin(), accepted.end());

  const float bar = downbeats.size() >= 2 ? (downbeats.back() - downbeats.front()) /
                                                static_cast<float>(downbeats.size() - 1)
                                          : 0.0f;
  // Each boundary on its downbeat, and where the chords place the section's
  // entrance, there. Boundaries placed already keep their places; entrances
  // the chords place come next, kept where they leave the spacing to those
  // kept before them (two moved to one bar become one), then the rest, kept
  // where they leave it to the entrances.
  struct Bound {
    float t, entrance;
    int order;
  };
  std::vector<Bound> found;
  for (long p : accepted) {
    float t = grid[static_cast<size_t>(p)];
    float entrance = t;
    bool is_placed = std::find(placed.begin(), placed.end(), static_cast<size_t>(p)) != placed.end();
    if (downbeats.size() >= 2 && bar > 0.0f) {
      float nearest = downbeats[0];
      for (float db : downbeats) {
        if (std::fabs(db - t) < std::fabs(nearest - t)) nearest = db;
      }
      if (std::fabs(nearest - t) <= 0.5f * bar) t = nearest;
      entrance = t;
      if (by_bar && !is_placed) entrance = chord_entrance(t, grid, downbeats, held, *by_bar, *phrase);
    }
    found.push_back({t, entrance, is_placed ? 0 : entrance != t ? 1 : 2});
  }
  std::stable_sort(found.begin(), found.end(), [](const Bound& a, const Bound& b) { return a.order < b.order; });
  auto cell_of = [&](float t) {
    return static_cast<long>(std::lower_bound(grid.begin(), grid.end(), t - 0.001f) - grid.begin());
  };
  std::vector<float> times, entrances;
  auto fits = [&](float t, const std::vector<float>& others, bool ends) {
    const long c = cell_of(t);
    return (!ends || (c >= edge && nl - c >= edge)) && std::all_of(others.begin(), others.end(), [&](float u) {
             return std::fabs(u - t) <= 0.001f || std::abs(cell_of(u) - c) >= edge;
           });
  };
  for (const Bound& b : found) {
    if (b.entrance != b.t && fits(b.entrance, times, true)) {
      // Chords that place a section also tell it from the others.
      progressions = true;
      times.push_back(b.entrance);
      entrances.push_back(b.entrance);
    } else if (b.order == 0 || fits(b.t, entrances, false)) {
      times.push_back(b.t);
    }
  }
  std::sort(times.begin(), times.end());
  times.erase(std::unique(times.begin(), times.end(), [](float a, float b) { return std::fabs(a - b) <= 0.001f; }),
              times.end());
  std::vector<float> bounds = {0.0f};
  for (float t : times) {
    if (t > 1.0f && t < duration - 1.0f) bounds.push_back(t);
  }
  bounds.push_back(duration);

  const size_t k_count = bounds.size() - 1;
  std::vector<std::pair<size_t, size_t>> ranges;
  for (size_t k = 0; k < k_count; ++k) {
    const size_t lo = std::min(last_at_or_before(grid, bounds[k]).value_or(0), n - 1);
    const size_t hi = 1 + std::min(last_at_or_before(grid, bounds[k + 1] - 0.001f).value_or(0), n - 1);
    ranges.emplace_back(lo, std::max(lo, std::min(hi, n)));
  }
  std::vector<float> self(k_count);
  for (size_t k = 0; k < k_count; ++k) {
    self[k] = block_mean(f, ranges[k].first, ranges[k].second, ranges[k].first, ranges[k].second, ctx.cancel);
  }
  // Which bound is where a section is played again (`at`), or where what was
  // played twice ends (`hi`); with `only_between`, of A B A alone.
  const float half_beat = downbeats.size() >= 2 ? 0.5f * bar / static_cast<float>(beats_per_bar) : 0.0f;
  auto near_bound = [&](float t, size_t Again::*edge, bool only_between = false) {
    return std::any_of(again.begin(), again.end(), [&](const Again& a) {
      return (a.between || !only_between) && std::fabs(grid[a.*edge] - t) <= half_beat;
    });
  };
  // A part's chords do not go round a phrase, yet it plays its progression;
  // a part is another section only where their chords are the same bar for
  // bar.
  auto in_part = [&](std::pair<size_t, size_t> r) {
    const long b = static_cast<long>(beats_per_bar), lo = static_cast<long>(r.first), hi = static_cast<long>(r.second);
    return std::any_of(parts.begin(), parts.end(), [&](const Repeat& p) { return p.start <= lo + b && hi <= p.end + b; });
  };
  auto wanders_outside_parts = [&](std::pair<size_t, size_t> r) { return !in_part(r) && wanders(roots, r, *phrase); };
  std::vector<size_t> cluster(k_count, 0);
  size_t clusters = 1;
  for (size_t k = 1; k < k_count; ++k) {
    // Of the earlier sections that sound alike, the one whose progression
    // agrees best; sections playing different progressions are not alike.
    std::optional<size_t> best_m;
    float best = 0.0f, best_agree = 0.0f;
    // What follows a section played twice is not that section a third time,
    // nor what follows A in A B A.
    const bool after_pair = near_bound(bounds[k], &Again::hi) || near_bound(bounds[k], &Again::at, true);
    for (size_t m = 0; m < k; ++m) {
      if (after_pair && cluster[m] == cluster[k - 1]) continue;
      const float cross =
          block_mean(f, ranges[k].first, ranges[k].second, ranges[m].first, ranges[m].second, ctx.cancel);
      const float ratio = cross / std::max(std::min(self[k], self[m]), 1e-6f);
      if (ratio < 0.93f) continue;
      float agree = kSameProgression;
      if (progressions && !wanders_outside_parts(ranges[k]) && !wanders_outside_parts(ranges[m])) {
        agree = progression_agreement(roots, ranges[k], ranges[m], *phrase).value_or(kSameProgression);
        if (agree < (in_part(ranges[k]) || in_part(ranges[m]) ? kSamePart : kSameProgression)) continue;
      }
      if (!best_m || agree > best_agree || (agree == best_agree && ratio > best)) {
        best_m = m;
        best = ratio;
        best_agree = agree;
      }
    }
    cluster[k] = best_m ? cluster[*best_m] : clusters++;
  }
  if (ctx.cancelled()) return whole;
  if (!held.empty() && bar > 0.0f) twelve_bar_round(cluster, bounds, ranges, self, held, bar, f, ctx.cancel);
  // A boundary between two sections found alike changes nothing: they are
  // one section.
  std::vector<Section> out;
  for (size_t k = 0; k < k_count; ++k) {
    if (k > 0 && cluster[k] == cluster[k - 1] && !near_bound(bounds[k], &Again::at)) {
      out.back().end = bounds[k + 1];
      continue;
    }
    out.push_back({bounds[k], bounds[k + 1], label(cluster[k])});
  }
  return out;
}

}  // namespace analyzer::sections
