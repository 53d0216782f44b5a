/*
 * Turns chord spans into one root per grid cell and reads song structure by comparing that row of
 * roots with itself some cells earlier. The roots come first, then are evened out bar by bar; a
 * bar and phrase length in cells gives the distance to compare over. One lagged comparison, which
 * may answer that it cannot tell, feeds the tests for changes, wandering, flares, entrances and
 * repeats; two sections are matched by their bars' roots instead. Nothing is kept between calls,
 * and only the twelve-bar step rewrites its argument, the section letters.
 */
#include "analyzer/section_chords.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace analyzer::sections {

namespace {

// The root heard longest in each bar of the cells in [lo, hi), counted from
// lo, the earlier on a tie; -1 where none is known.
std::vector<int> bar_roots(const std::vector<int>& roots, size_t lo, size_t hi, long bar) {
  // `bar` must be positive, or the loop would not advance. The last bar may be shorter than the
  // rest and still gets a root, so a non-empty range gives at least one entry.
  std::vector<int> out;
  for (size_t c = lo; c < hi; c += static_cast<size_t>(bar)) {
    const size_t end = std::min(hi, c + static_cast<size_t>(bar));
    int best = -1;
    long best_count = 0;
    for (size_t i = c; i < end; ++i) {
      if (roots[i] < 0) continue;
      const long count = std::count(roots.begin() + static_cast<long>(c), roots.begin() + static_cast<long>(end), roots[i]);
      // Strictly greater, so a later root with an equal count does not displace the first: cells 7
      // 7 0 0 give 7.
      if (count > best_count) {
        best = roots[i];
        best_count = count;
      }
    }
    out.push_back(best);
  }
  return out;
}

// Bars two sections must share with known roots for their progressions to
// be compared.
constexpr long kLeastBars = 3;

// Sections this alike in sound, of one another's level, may be one form
// going round.
constexpr float kOneSound = 0.85f;

// Bars in one copy of a part. At four cells a bar the copies lie 64 cells apart.
constexpr long kPartBars = 16;

}  // namespace

// The chords must be sorted by start. The last one starting at or before the cell's middle is the
// only candidate, and it must not have ended: with chords over 0 to 2 s and 3 to 4 s, a cell from
// 2 to 3 s has its middle at 2.5 s and stays -1.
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

std::optional<Phrase> phrase_cells(std::span<const float> grid, std::span<const float> downbeats,
                                   std::span<const protocol::ChordSpan> chords, uint32_t beats_per_bar) {
  long bar = 0;
  if (downbeats.size() >= 2) {
    bar = static_cast<long>(beats_per_bar);
  } else if (chords.size() >= 4 && grid.size() >= 2) {
    std::vector<float> lengths;
    for (const auto& c : chords) lengths.push_back(c.endSec - c.startSec);
    // The median is little moved by a few very short or very long chords. A median of 2 s over
    // cells averaging 0.5 s gives a bar of 4 cells and a phrase of 16.
    std::nth_element(lengths.begin(), lengths.begin() + static_cast<long>(lengths.size() / 2), lengths.end());
    const float cell = (grid.back() - grid.front()) / static_cast<float>(grid.size() - 1);
    bar = std::lround(lengths[lengths.size() / 2] / cell);
  }
  // Also catches a `beats_per_bar` of 0 and chords shorter than half a cell; a bar of 0 would
  // stall the loops that step by it.
  if (bar < 1) return std::nullopt;
  return Phrase{bar, 4 * bar};
}

std::optional<float> agreement(const std::vector<int>& roots, long lag, long lo, long hi) {
  const long n = static_cast<long>(roots.size());
  long same = 0, known = 0;
  // Starting no earlier than `lag` keeps the index `c - lag` from going below zero.
  for (long c = std::max(lo, lag); c < std::min(hi, n); ++c) {
    const int a = roots[static_cast<size_t>(c)], b = roots[static_cast<size_t>(c - lag)];
    if (a < 0 || b < 0) continue;
    ++known;
    same += a == b;
  }
  // Measured against the range asked for, not the clamped one, so cells off either end count as
  // unknown: of 16 cells, 8 known are enough and 7 are not. The test for 0 keeps an empty range
  // from dividing by zero.
  if (known == 0 || 2 * known < hi - lo) return std::nullopt;
  return static_cast<float>(same) / static_cast<float>(known);
}

ChordChange chord_change(const std::vector<int>& roots, const Phrase& ph) {
  const long n = static_cast<long>(roots.size());
  ChordChange out{std::vector<float>(roots.size(), 0.0f), std::vector<int>(roots.size(), 2)};
  // A whole phrase is needed on both sides, so cells nearer the ends keep score 0 and rank 2.
  for (long b = ph.len; b + ph.len <= n; ++b) {
    const auto after = agreement(roots, ph.len, b, b + ph.len);
    if (!after) continue;
    const float change = 1.0f - *after;
    // At the first `b` there is no earlier phrase to hold this bar against, so only the side after
    // can show a progression going round. A side that cannot tell counts as 0 in the score.
    const auto before_round = agreement(roots, ph.len, b - ph.bar, b);
    const auto after_round = agreement(roots, ph.len, b + ph.len, b + ph.len + ph.bar);
    const float round = std::max(before_round.value_or(0.0f), after_round.value_or(0.0f));
    out.score[static_cast<size_t>(b)] = std::min(change, round);
    // The rank asks more than the score does: a change of 0.75 with the bar after repeating fully
    // scores 0.75, yet stays at rank 2 because it is below `kChordChange`.
    const bool opens = after_round && std::min(change, *after_round) >= kChordChange;
    const bool closes = before_round && std::min(change, *before_round) >= kChordChange;
    out.rank[static_cast<size_t>(b)] = opens ? (closes ? 1 : 0) : 2;
  }
  return out;
}

std::vector<int> held_roots(const std::vector<int>& roots, std::span<const float> grid,
                            std::span<const float> downbeats) {
  std::vector<int> out(roots.size());
  // Cells whose middles have the same next downbeat are in one bar. Cells before the first
  // downbeat form a group too, as do those after the last. `grid` must have one point more than
  // `roots` has cells.
  auto bar_of = [&](size_t i) {
    return std::upper_bound(downbeats.begin(), downbeats.end(), 0.5f * (grid[i] + grid[i + 1]));
  };
  for (size_t lo = 0, hi = 0; lo < roots.size(); lo = hi) {
    for (hi = lo + 1; hi < roots.size() && bar_of(hi) == bar_of(lo);) ++hi;
    // The bar length passed is the whole group, so exactly one root comes back: 0 0 0 7 becomes 0
    // 0 0 0.
    std::fill(out.begin() + static_cast<long>(lo), out.begin() + static_cast<long>(hi),
              bar_roots(roots, lo, hi, static_cast<long>(hi - lo))[0]);
  }
  return out;
}

bool wanders(const std::vector<int>& roots, std::pair<size_t, size_t> r, const Phrase& ph) {
  const long lo = static_cast<long>(r.first), hi = static_cast<long>(r.second);
  if (hi - lo < ph.len + ph.bar) return false;
  // Starts a phrase in, so that both cells of each pair lie inside the section. Where too few
  // roots are known the answer is false, not wandering.
  const auto a = agreement(roots, ph.len, lo + ph.len, hi);
  return a && *a < 0.5f;
}

std::optional<float> progression_agreement(const std::vector<int>& roots, std::pair<size_t, size_t> a,
                                           std::pair<size_t, size_t> b, const Phrase& ph) {
  std::optional<float> best;
  // A negative offset moves the start of `a`, a positive one that of `b`. The bars are cut anew
  // from the moved start, so each offset can give other bar roots; the best fraction wins.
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
    // Without this floor, a single shared bar left at some offset could score a full 1.
    if (known < kLeastBars) continue;
    const float f = static_cast<float>(same) / static_cast<float>(known);
    if (!best || f > *best) best = f;
  }
  return best;
}

// The result is not sorted and may hold a cell twice. With phrases of 16 cells played A B A and
// flares at 16 and 32, each flare adds itself and the other.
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
    // The phrase at `p + len` must match the one just before the flare, two phrases back: in A B A
    // with the flare at B, the return of A is added.
    if (differs(p + len, 0.25f) && repeats(p + len, 2 * len)) out.push_back(static_cast<size_t>(p + len));
    if (differs(p - len, 0.25f) && repeats(p, 2 * len)) out.push_back(static_cast<size_t>(p - len));
  }
  return out;
}

Phrase crash_phrase(const std::vector<size_t>& flared, const Phrase& ph) {
  if (flared.size() < 2) return ph;
  std::optional<long> bars;
  for (size_t i = 1; i < flared.size(); ++i) {
    const long gap = static_cast<long>(flared[i] - flared[i - 1]);
    // `flared` is expected in ascending order. At 4 cells a bar, gaps of 48 cells give 48 / 8 = 6
    // bars and a phrase of 24 cells; gaps of 32 give 4, out of range, and `ph` is kept.
    if (gap % (2 * ph.bar) != 0) return ph;
    const long b = gap / (2 * ph.bar);
    if (bars && *bars != b) return ph;
    bars = b;
  }
  if (*bars < 5 || *bars > 8) return ph;
  return Phrase{ph.bar, *bars * ph.bar};
}

float chord_entrance(float t, std::span<const float> grid, std::span<const float> downbeats,
                     const std::vector<int>& held, const ChordChange& by_bar, const Phrase& ph) {
  const long n = static_cast<long>(held.size());
  auto goes_round = [&](long c) {
    // Two whole phrases are needed on each side, since each side is compared with its own
    // neighbouring phrase.
    if (c < 2 * ph.len || c + 2 * ph.len > n) return false;
    const auto before = agreement(held, ph.len, c - ph.len, c);
    const auto after = agreement(held, ph.len, c + ph.len, c + 2 * ph.len);
    return before && after && *before >= 0.75f && *after >= 0.75f;
  };
  const auto at = std::lower_bound(downbeats.begin(), downbeats.end(), t - 0.001f);
  // A time more than a millisecond from any downbeat is returned as it came.
  if (at == downbeats.end() || std::fabs(*at - t) > 0.001f) return t;
  const long j = static_cast<long>(at - downbeats.begin()), bars = static_cast<long>(downbeats.size());
  // The change on a bar line, and only between progressions going round.
  auto score = [&](long k, bool round) {
    const auto it = std::lower_bound(grid.begin(), grid.end(), downbeats[static_cast<size_t>(k)]);
    if (it == grid.end()) return 0.0f;
    size_t c = static_cast<size_t>(it - grid.begin());
    // Takes the grid point nearest the downbeat, since the two need not coincide exactly.
    if (c > 0 && downbeats[static_cast<size_t>(k)] - grid[c - 1] < *it - downbeats[static_cast<size_t>(k)]) --c;
    if (c >= by_bar.score.size() || (round && !goes_round(static_cast<long>(c)))) return 0.0f;
    return by_bar.score[c];
  };
  const float here = score(j, false), step = static_cast<float>(ph.bar) / static_cast<float>(ph.len);
  long best = j;
  float best_score = here;
  // Nearer bar lines come first, and a later one must beat the best by more than 0.001, so on a
  // tie the nearer wins, then the earlier.
  for (long o : {-1L, 1L, -2L, 2L}) {
    const long k = j + o;
    if (k < 0 || k >= bars) continue;
    const float s = score(k, true);
    if (s > best_score + 0.001f) {
      best = k;
      best_score = s;
    }
  }
  // The lead must be one bar's share of a phrase, 0.25 for four bars: 0.5 here against 0.75 next
  // door moves the start, 0.6 against 0.75 does not. The 0.001 absorbs rounding.
  if (best == j || best_score < 0.5f || best_score - here < step - 0.001f) return t;
  return downbeats[static_cast<size_t>(best)];
}

void twelve_bar_round(std::vector<size_t>& cluster, const std::vector<float>& bounds,
                      const std::vector<std::pair<size_t, size_t>>& ranges, const std::vector<float>& self,
                      const std::vector<int>& held, float bar, const CellFeatures& f, const CancelFlag& cancel) {
  const size_t k_count = cluster.size();
  bool changed = false;
  for (size_t g = 2; g <= 3; ++g) {
    for (size_t k = 0; k + 2 * g <= k_count; ++k) {
      bool same = true;
      for (size_t i = 0; i < g && same; ++i) same = cluster[k + i] == cluster[k + g + i];
      // `bounds` and `bar` share one unit of time: with bars of 2 s the run must last 24 s, give
      // or take 1 s.
      if (!same || std::fabs(bounds[k + g] - bounds[k] - 12.0f * bar) > 0.5f * bar) continue;
      const long lag = static_cast<long>(ranges[k + g].first) - static_cast<long>(ranges[k].first);
      const auto chords = agreement(held, lag, static_cast<long>(ranges[k + g].first),
                                    static_cast<long>(ranges[k + 2 * g - 1].second));
      if (!chords || *chords < 0.75f) continue;
      bool alike = true;
      for (size_t i = 1; i < g && alike; ++i) {
        const float cross = block_mean(f, ranges[k + i].first, ranges[k + i].second, ranges[k].first,
                                       ranges[k].second, cancel);
        // A cancelled `block_mean` returns 0, which fails this test, so cancellation merges
        // nothing on a partial sum. The floor of 1e-6 avoids dividing by zero.
        alike = cross / std::max(std::min(self[k + i], self[k]), 1e-6f) >= kOneSound;
      }
      if (!alike) continue;
      for (size_t i = 1; i < g; ++i) {
        // A copy, because the loop below overwrites this very entry. The letter is replaced
        // through the whole song, not just in this run, and later runs are tested on the new
        // letters.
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
  // `order` holds the old letters and the new one is the position there: 0 1 0 1 2 merged to 0 0 0
  // 0 2 ends as 0 0 0 0 1.
  for (size_t& c : cluster) {
    auto it = std::find(order.begin(), order.end(), c);
    if (it == order.end()) it = order.insert(order.end(), c);
    c = static_cast<size_t>(it - order.begin());
  }
}

std::vector<Repeat> repeated_parts(const std::vector<int>& held, std::span<const float> grid,
                                   std::span<const float> downbeats, const Phrase& ph) {
  const long n = static_cast<long>(held.size());
  std::vector<long> bar_cells;
  for (float db : downbeats) {
    const auto it = std::lower_bound(grid.begin(), grid.end(), db);
    if (it == grid.end()) break;
    long c = static_cast<long>(it - grid.begin());
    if (c > 0 && db - grid[static_cast<size_t>(c) - 1] < *it - db) --c;
    // Kept strictly ascending, so two downbeats falling on one cell count as one bar line. Bar
    // numbers below are positions in this list.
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
    // The range ends at the song's end, so the cells a short last copy lacks do not count as
    // unknown.
    const auto again = agreement(held, lag, w + lag, std::min(w + 2 * lag, n));
    if (!again || *again < 0.999f) continue;
    bool unit = true;
    // Each phrase inside the part is compared with the one before it; a match of 0.75 or more, or
    // too few known roots, rules the start out.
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
    // The last start still has two copies ahead of it, hence 32 bars. Starts at bars 0 to 3 reach
    // bar 35, 3 over two parts: normally the end is cut to 32, but if the previous stretch runs
    // past bar 0 the start moves to 3.
    long from = starts[i], to = starts[k - 1] + 2 * kPartBars;
    const long over = (to - from) % kPartBars;
    if (from < last_end) {
      from += over;
    } else {
      to -= over;
    }
    last_end = to;
    // A bar number past the last known bar line becomes the end of the cells.
    out.push_back({cell_of_bar(from), cell_of_bar(to), lag});
    i = k;
  }
  return out;
}

}  // namespace analyzer::sections
