/*
 * Turns a program's tempo automation into a sorted list of knots and answers questions about
 * tempo, elapsed time and ticks from it. build_clock cuts the song at its tempo breaks and gives
 * each piece a fixed tempo or a curve whose duration is integrated numerically. Later queries
 * binary-search the knots and work out only the stretch from the knot they land on. Without a
 * built clock they scan the clips instead, except that tick_at takes the tempo at tick 0 for the
 * whole song. The two work counters are the only mutable state kept here; everything else lives in
 * the program.
 */
#include "engine/core/tempo_map.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <optional>

#include "dsp/device.h"
#include "engine/core/core_detail.h"

namespace engine::core {

using detail::clamped_bpm;
using detail::lower_index;

namespace {

// Counted without a locked add: a lost count between threads costs nothing.
std::atomic<std::uint64_t> reads{0};
std::atomic<std::uint64_t> searches{0};

void count_read() { reads.store(reads.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
void count_search() { searches.store(searches.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }

// A clip whose target index is out of range counts as no tempo clip, so callers may index
// `targets` with it once this returns true.
bool is_tempo(const program::Program& p, const program::AutoClipProg& clip) {
  return clip.target < p.targets.size() && p.targets[clip.target].kind == program::AutoKind::Tempo;
}

// The automation clip that gives the tempo at `tick`: the one holding it,
// else the last one ended before it.
struct Governing {
  const program::AutoClipProg* clip = nullptr;
  // Set as soon as the program has a tempo clip, even if none has begun by the tick; its base
  // value then gives the tempo.
  const program::AutoTarget* target = nullptr;
  bool holding = false;
};

// Clips cover [start, end), so at a shared boundary the later clip holds. Where clips overlap, the
// later one in the list wins: with [0, 960) and then [480, 1920), tick 500 belongs to the second.
// Among ended clips the greatest end wins, and a tie goes to the later in the list.
Governing governing(const program::Program& p, double tick) {
  const program::AutoClipProg* holding = nullptr;
  const program::AutoClipProg* ended = nullptr;
  Governing g;
  for (const auto& clip : p.auto_clips) {
    if (!is_tempo(p, clip)) continue;
    g.target = &p.targets[clip.target];
    if (clip.start <= tick && tick < clip.end) holding = &clip;  // the last in order writes last
    else if (clip.start < clip.end && clip.end <= tick && (!ended || clip.end >= ended->end)) ended = &clip;
  }
  g.clip = holding ? holding : ended;
  g.holding = holding != nullptr;
  return g;
}

// The tempo a clip gives at `tick`, as the core writes it.
double clip_tempo(const program::AutoClipProg& c, const program::AutoTarget& target, double tick, bool holding) {
  // Song tick to clip time; an ended clip stays frozen at its end. With start 960 and offset 240,
  // tick 1200 reads the curve at 480.
  const double t = holding ? c.offset + (tick - c.start) : c.offset + (c.end - c.start);
  const auto v = static_cast<float>(curve_value(c.points, t));
  return clamped_bpm(dsp::from_normalized(target.spec, v));
}

// Reads the clips directly and ignores the clock, which lets build_clock use it while the program
// still carries an older one.
double scan_tempo_at(const program::Program& p, double tick) {
  count_read();
  const Governing g = governing(p, tick);
  if (!g.target) return clamped_bpm(p.bpm);
  if (!g.clip) return clamped_bpm(g.target->base);
  return clip_tempo(*g.clip, *g.target, tick, g.holding);
}

// The seconds from `from` to `to` by integrating the automation piece by
// piece, for a program whose clock was never built.
double integrate_seconds(const program::Program& p, double from, double to) {
  double secs = 0.0;
  double x = from;
  for (int pieces = 0; x < to; ++pieces) {
    // After 4096 pieces the whole remainder is taken as one, which bounds the work.
    double y = pieces < 4096 ? next_tempo_break(p, x, to) : to;
    // Also true when y is not a number; without this the loop might not advance.
    if (!(y > x)) y = to;
    if (tempo_steady(p, x, y)) {
      secs += (y - x) / 960.0 * 60.0 / scan_tempo_at(p, x);
    } else {
      // Midpoint rule: the tempo is sampled at the centre of 64 equal steps, so the piece's ends,
      // where it may step, are not read.
      constexpr int kSteps = 64;
      const double h = (y - x) / kSteps;
      for (int k = 0; k < kSteps; ++k) secs += h / 960.0 * 60.0 / scan_tempo_at(p, x + h * (k + 0.5));
    }
    x = y;
  }
  return secs;
}

// The tempo along a curve, unrounded: the value the core writes is this to
// a float's precision.
double curve_bpm(const program::ClockCurve& c, double tick) {
  count_read();
  double x = std::clamp((tick - c.from) / c.span, 0.0, 1.0);
  // The same bend as curve_value applies; a power of 1 is a straight line and skips the pow.
  if (c.power != 1.0) x = std::pow(x, c.power);
  const double v = std::clamp(c.v0 + x * c.dv, 0.0, 1.0);
  double bpm;
  // Scale codes as set in bending. For min 20, max 500 and v 0.5, the cubic gives 62.5, the
  // logarithmic 100 and the linear 260.
  if (c.scale == 2) bpm = c.max * v * v * v;
  else if (c.scale == 1) bpm = c.min * std::pow(c.max / c.min, v);
  else bpm = c.min + v * (c.max - c.min);
  return clamped_bpm(std::clamp(bpm, c.min, c.max));
}

// Gauss-Legendre, 8 points on [-1, 1] (each node with its mirror).
constexpr double kNode[4] = {0.1834346424956498, 0.5255324099163290, 0.7966664774136267, 0.9602898564975363};
constexpr double kWeight[4] = {0.3626837833783620, 0.3137066458778873, 0.2223810344533745, 0.1012285362903763};

// Integrates seconds per tick, 60 / (960 * bpm), over [a, b] with eight tempo reads. The four
// weights add up to 1 and each serves two nodes, so a steady 120 over 960 ticks gives 2/120 * 480
// * 0.0625 = 0.5 s.
double curve_seconds(const program::ClockCurve& c, double a, double b) {
  const double half = (b - a) * 0.5, mid = a + half;
  double sum = 0.0;
  for (int i = 0; i < 4; ++i)
    sum += kWeight[i] * (1.0 / curve_bpm(c, mid - half * kNode[i]) + 1.0 / curve_bpm(c, mid + half * kNode[i]));
  return sum * half * (60.0 / 960.0);
}

// Splits [a, b] until the quadrature holds to well under a sample, adding a
// knot at each piece.
void add_curve_knots(program::TempoClock& clock, std::uint32_t curve, double a, double b, double& sec, int depth) {
  // This reference stays valid through the recursion because only `knots` grows here, not
  // `curves`.
  const program::ClockCurve& c = clock.curves[curve];
  const double m = a + (b - a) * 0.5;
  const double whole = curve_seconds(c, a, b), left = curve_seconds(c, a, m), right = curve_seconds(c, m, b);
  const bool fine = std::fabs(left + right - whole) <= 1e-13 + 1e-13 * whole;
  // The depth limit and the test that m lies strictly between a and b end the splitting even if
  // rounding keeps the two estimates apart.
  if (!fine && depth < 48 && a < m && m < b) {
    // The left half must go first: `sec` is the running time at the start of the next piece, and
    // the knots have to come out in tick order.
    add_curve_knots(clock, curve, a, m, sec, depth + 1);
    add_curve_knots(clock, curve, m, b, sec, depth + 1);
    return;
  }
  // A bpm of 0 marks a knot that follows a curve; readers test bpm > 0 before using it as a tempo.
  clock.knots.push_back({.tick = a, .sec = sec, .bpm = 0.0, .curve = curve});
  sec += left;
  clock.knots.push_back({.tick = m, .sec = sec, .bpm = 0.0, .curve = curve});
  sec += right;
}

// Where the tempo of `p` may bend or step: every tempo clip's ends and the
// points within it, in order.
std::vector<double> tempo_breaks(const program::Program& p) {
  std::vector<double> out;
  auto add = [&](double x) {
    if (std::isfinite(x)) out.push_back(x);
  };
  for (const auto& clip : p.auto_clips) {
    if (!is_tempo(p, clip) || !(clip.start < clip.end)) continue;
    add(clip.start);
    add(clip.end);
    for (const auto& pt : clip.points) {
      const double at = clip.start + (pt.tick - clip.offset);
      // Points outside the clip's span are not played, and its two ends are already in the list.
      if (clip.start < at && at < clip.end) add(at);
    }
  }
  std::sort(out.begin(), out.end());
  // Duplicates would make pieces of zero length.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The curve the tempo follows over the piece holding `mid`, if it bends there.
std::optional<program::ClockCurve> bending(const program::Program& p, double mid) {
  const Governing g = governing(p, mid);
  if (!g.clip || !g.holding || !g.target) return std::nullopt;
  const auto& pts = g.clip->points;
  const double t = g.clip->offset + (mid - g.clip->start);
  // Outside its points the curve is flat. Past this check upper_bound finds neither the first
  // point nor the end, so both hi - 1 and hi are valid.
  if (pts.empty() || t <= pts.front().tick || t >= pts.back().tick) return std::nullopt;
  const auto after = std::upper_bound(pts.begin(), pts.end(), t, [](double x, const auto& q) { return x < q.tick; });
  const auto hi = static_cast<std::size_t>(after - pts.begin());
  const program::AutoPoint& a = pts[hi - 1];
  const program::AutoPoint& b = pts[hi];
  const double span = b.tick - a.tick;
  if (!(span > 0.0) || a.value == b.value) return std::nullopt;
  program::ClockCurve c;
  // Measured from the point, which may lie before the clip's start when the offset cuts into the
  // segment; the bend keeps its shape that way.
  c.from = g.clip->start + (a.tick - g.clip->offset);
  c.span = span;
  c.v0 = a.value;
  c.dv = b.value - a.value;
  // Tension 0 is straight, 1 gives the power 1/8 and -1 gives 8.
  c.power = a.tension != 0.0 ? std::exp2(-3.0 * a.tension) : 1.0;
  const dsp::ParamSpec& spec = g.target->spec;
  c.min = spec.min;
  c.max = spec.max;
  c.scale = spec.scale == "log" ? 1 : spec.scale == "gain" ? 2 : 0;
  // Kept as an index so that tempo_at can find the clip again.
  c.clip = static_cast<std::uint32_t>(g.clip - p.auto_clips.data());
  return c;
}

// The last knot at or before `tick`, or none before the first.
const program::ClockKnot* knot_at(const program::TempoClock& c, double tick) {
  count_search();
  auto it = std::upper_bound(c.knots.begin(), c.knots.end(), tick, [](double x, const auto& k) { return x < k.tick; });
  return it == c.knots.begin() ? nullptr : &*std::prev(it);
}

double steady_seconds(double ticks, double bpm) { return ticks / 960.0 * 60.0 / bpm; }

double clock_seconds(const program::TempoClock& c, double tick) {
  if (c.knots.empty()) return steady_seconds(tick, c.before_bpm);
  const program::ClockKnot* k = knot_at(c, tick);
  // Before the first knot, time runs backwards from it at the steady opening tempo.
  if (!k) return c.knots.front().sec - steady_seconds(c.knots.front().tick - tick, c.before_bpm);
  if (k->bpm > 0.0) return k->sec + steady_seconds(tick - k->tick, k->bpm);
  return k->sec + curve_seconds(c.curves[k->curve], k->tick, tick);
}

}  // namespace

// Holds the first and last values outside the points, and gives 0 when there are none. Between (0,
// 0.2) and (960, 0.6) without tension, t = 480 gives 0.4.
double curve_value(const std::vector<program::AutoPoint>& pts, double t) {
  if (pts.empty()) return 0.0;
  if (t <= pts.front().tick) return pts.front().value;
  if (t >= pts.back().tick) return pts.back().value;
  std::size_t lo = 0, hi = pts.size() - 1;
  // Keeps pts[lo].tick <= t < pts[hi].tick until the two are neighbours; the points must be sorted
  // by tick.
  while (hi - lo >= 2) {
    const std::size_t mid = (lo + hi) / 2;
    if (t >= pts[mid].tick) lo = mid;
    else hi = mid;
  }
  const double d = pts[hi].tick - pts[lo].tick;
  if (d <= 0.0) return pts[hi].value;
  double x = (t - pts[lo].tick) / d;
  if (pts[lo].tension != 0.0) x = std::pow(x, std::exp2(-3.0 * pts[lo].tension));
  return pts[lo].value + x * (pts[hi].value - pts[lo].value);
}

std::uint64_t tempo_reads() { return reads.load(std::memory_order_relaxed); }

std::uint64_t clock_searches() { return searches.load(std::memory_order_relaxed); }

bool tempo_automated(const program::Program& p) {
  if (p.clock.built) return p.clock.automated;
  return std::any_of(p.auto_clips.begin(), p.auto_clips.end(), [&](const auto& c) { return is_tempo(p, c); });
}

void build_clock(program::Program& p) {
  program::TempoClock c;
  c.built = true;
  c.automated = std::any_of(p.auto_clips.begin(), p.auto_clips.end(), [&](const auto& a) { return is_tempo(p, a); });
  if (!c.automated) {
    // No knots are needed here: queries see `automated` false and use the program's own bpm.
    p.clock = std::move(c);
    return;
  }
  const std::vector<double> breaks = tempo_breaks(p);
  const double first = breaks.empty() ? 0.0 : breaks.front();
  // The tempo just below the first break, since a clip starting there already holds at the break
  // itself.
  c.before_bpm = scan_tempo_at(p, std::nextafter(first, -std::numeric_limits<double>::infinity()));
  double sec = 0.0;
  for (std::size_t i = 0; i < breaks.size(); ++i) {
    const double a = breaks[i];
    const bool last = i + 1 == breaks.size();
    const double b = last ? a : breaks[i + 1];
    // Sampling at the middle keeps clear of steps at the piece's ends. The last break has no piece
    // after it and is read at its own tick, for the tempo that lasts from there on.
    const double mid = last ? a : a + (b - a) * 0.5;
    if (auto curve = last ? std::nullopt : bending(p, mid)) {
      c.curves.push_back(*curve);
      add_curve_knots(c, static_cast<std::uint32_t>(c.curves.size() - 1), a, b, sec, 0);
      continue;
    }
    const double bpm = scan_tempo_at(p, mid);
    // Neighbouring pieces of equal tempo share one knot. A curve's knots carry 0, so a steady
    // piece after a curve gets its own, which also closes the curve's last piece for tick_at.
    if (c.knots.empty() || c.knots.back().bpm != bpm) c.knots.push_back({.tick = a, .sec = sec, .bpm = bpm});
    // Measured from the shared knot rather than added piece by piece, so rounding does not build
    // up.
    if (!last) sec = c.knots.back().sec + steady_seconds(b - c.knots.back().tick, bpm);
  }
  // Seconds count from tick 0.
  const double zero = clock_seconds(c, 0.0);
  // So far time counted from the first break. With that break at tick 960 after a steady 120,
  // `zero` is -0.5 and the first knot moves to 0.5 s.
  for (program::ClockKnot& k : c.knots) k.sec -= zero;
  p.clock = std::move(c);
}

double tempo_at(const program::Program& p, double tick) {
  const program::TempoClock& c = p.clock;
  if (!c.built) return scan_tempo_at(p, tick);
  if (!c.automated) return clamped_bpm(p.bpm);
  const program::ClockKnot* k = knot_at(c, tick);
  if (!k) return c.before_bpm;
  if (k->bpm > 0.0) return k->bpm;
  // Reads the clip rather than curve_bpm, to return the float-rounded value that scan_tempo_at
  // gives. Curves are recorded only where a clip holds, hence the fixed `true`.
  const program::AutoClipProg& clip = p.auto_clips[c.curves[k->curve].clip];
  return clip_tempo(clip, p.targets[clip.target], tick, true);
}

double next_tempo_break(const program::Program& p, double x, double to) {
  double best = to;
  for (const auto& clip : p.auto_clips) {
    if (!is_tempo(p, clip)) continue;
    if (clip.start > x) best = std::min(best, clip.start);
    if (clip.end > x) best = std::min(best, clip.end);
    const auto& pts = clip.points;
    const double at = x - clip.start + clip.offset;
    std::size_t i = lower_index(pts, at, [](const auto& q) { return q.tick; });
    while (i < pts.size() && !(pts[i].tick > at)) ++i;
    // The point may lie outside the clip's span; that only cuts a piece in two where nothing
    // changes.
    if (i < pts.size()) best = std::min(best, clip.start + (pts[i].tick - clip.offset));
  }
  return best;
}

bool tempo_steady(const program::Program& p, double x, double y) {
  // The last sample stops short of y, where the next piece's tempo may already apply.
  const double a = tempo_at(p, x), m = tempo_at(p, x + (y - x) * 0.5), b = tempo_at(p, x + (y - x) * 0.999);
  return a == m && m == b;
}

double seconds_between(const program::Program& p, double from, double to) {
  if (!(from < to)) return 0.0;
  const program::TempoClock& c = p.clock;
  if (!c.built) return integrate_seconds(p, from, to);
  if (!c.automated) return 0.0 + steady_seconds(to - from, clamped_bpm(p.bpm));
  // Within one knot the answer is the piece's own, not a difference of two
  // large times.
  const program::ClockKnot* a = knot_at(c, from);
  // Equal pointers mean the same piece; both are null when the two ticks lie before the first
  // knot.
  if (a == knot_at(c, to)) {
    if (!a) return steady_seconds(to - from, c.before_bpm);
    if (a->bpm > 0.0) return steady_seconds(to - from, a->bpm);
    return curve_seconds(c.curves[a->curve], from, to);
  }
  return clock_seconds(c, to) - clock_seconds(c, from);
}

double seconds_at(const program::Program& p, double tick) {
  const program::TempoClock& c = p.clock;
  if (!c.built) return tick < 0.0 ? -integrate_seconds(p, tick, 0.0) : integrate_seconds(p, 0.0, tick);
  if (!c.automated) return steady_seconds(tick, clamped_bpm(p.bpm));
  return clock_seconds(c, tick);
}

double tick_at(const program::Program& p, double seconds) {
  const program::TempoClock& c = p.clock;
  if (!std::isfinite(seconds)) return seconds;
  const auto ticks = [](double secs, double bpm) { return secs / 60.0 * bpm * 960.0; };
  if (!c.built || !c.automated) return ticks(seconds, tempo_at(p, 0.0));
  if (c.knots.empty()) return ticks(seconds, c.before_bpm);
  count_search();
  // Searches by time instead of tick, which works because `sec` rises along with `tick`.
  auto it =
      std::upper_bound(c.knots.begin(), c.knots.end(), seconds, [](double s, const auto& k) { return s < k.sec; });
  if (it == c.knots.begin()) return c.knots.front().tick - ticks(c.knots.front().sec - seconds, c.before_bpm);
  const program::ClockKnot& k = *std::prev(it);
  if (k.bpm > 0.0 || it == c.knots.end()) return k.tick + ticks(seconds - k.sec, k.bpm > 0.0 ? k.bpm : c.before_bpm);
  // Along a curve: Newton's steps, kept within the knot's piece.
  const program::ClockCurve& curve = c.curves[k.curve];
  const double lo = k.tick, hi = it->tick;
  // The first guess takes the tempo at the knot as if it held; the clamp keeps it inside the
  // piece.
  double x = std::clamp(lo + ticks(seconds - k.sec, curve_bpm(curve, lo)), lo, hi);
  for (int i = 0; i < 12; ++i) {
    const double err = k.sec + curve_seconds(curve, lo, x) - seconds;
    // The slope of time over ticks is 60 / (960 * bpm), so turning the error in seconds into ticks
    // at the local tempo is exactly Newton's step.
    const double next = std::clamp(x - ticks(err, curve_bpm(curve, x)), lo, hi);
    if (next == x) break;
    x = next;
  }
  return x;
}

}  // namespace engine::core
