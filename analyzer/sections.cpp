#include "analyzer/sections.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "analyzer/section_chords.h"
#include "analyzer/section_marks.h"

namespace analyzer::sections {

namespace {

// Index of the last grid point at or before t, or nothing.
std::optional<size_t> last_at_or_before(std::span<const float> grid, float t) {
  auto it = std::upper_bound(grid.begin(), grid.end(), t);
  if (it == grid.begin()) return std::nullopt;
  return static_cast<size_t>(it - grid.begin()) - 1;
}

// The least spacing of accepted boundaries, from each other and the ends,
// for a minimum spacing of `d` cells: a peak often falls a beat late.
long spacing_of(long d) { return d - d / 4; }

}  // namespace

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
