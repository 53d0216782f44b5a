#include "engine/core/tempo_map.h"

#include <algorithm>
#include <cmath>

#include "dsp/device.h"
#include "engine/core/core_detail.h"

namespace engine::core {

using detail::clamped_bpm;
using detail::lower_index;

namespace {

bool is_tempo(const program::Program& p, const program::AutoClipProg& clip) {
  return clip.target < p.targets.size() && p.targets[clip.target].kind == program::AutoKind::Tempo;
}

}  // namespace

double curve_value(const std::vector<program::AutoPoint>& pts, double t) {
  if (pts.empty()) return 0.0;
  if (t <= pts.front().tick) return pts.front().value;
  if (t >= pts.back().tick) return pts.back().value;
  std::size_t lo = 0, hi = pts.size() - 1;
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

bool tempo_automated(const program::Program& p) {
  return std::any_of(p.auto_clips.begin(), p.auto_clips.end(), [&](const auto& c) { return is_tempo(p, c); });
}

double tempo_at(const program::Program& p, double tick) {
  const program::AutoClipProg* holding = nullptr;
  const program::AutoClipProg* ended = nullptr;
  const program::AutoTarget* target = nullptr;
  for (const auto& clip : p.auto_clips) {
    if (!is_tempo(p, clip)) continue;
    target = &p.targets[clip.target];
    if (clip.start <= tick && tick < clip.end) holding = &clip;  // the last in order writes last
    else if (clip.start < clip.end && clip.end <= tick && (!ended || clip.end >= ended->end)) ended = &clip;
  }
  if (!target) return clamped_bpm(p.bpm);
  const program::AutoClipProg* c = holding ? holding : ended;
  if (!c) return clamped_bpm(target->base);
  const double t = holding ? c->offset + (tick - c->start) : c->offset + (c->end - c->start);
  const auto v = static_cast<float>(curve_value(c->points, t));
  return clamped_bpm(dsp::from_normalized(target->spec, v));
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
    if (i < pts.size()) best = std::min(best, clip.start + (pts[i].tick - clip.offset));
  }
  return best;
}

bool tempo_steady(const program::Program& p, double x, double y) {
  const double a = tempo_at(p, x), m = tempo_at(p, x + (y - x) * 0.5), b = tempo_at(p, x + (y - x) * 0.999);
  return a == m && m == b;
}

double seconds_between(const program::Program& p, double from, double to) {
  if (!(from < to)) return 0.0;
  double secs = 0.0;
  double x = from;
  for (int pieces = 0; x < to; ++pieces) {
    double y = pieces < 4096 ? next_tempo_break(p, x, to) : to;
    if (!(y > x)) y = to;
    if (tempo_steady(p, x, y)) {
      secs += (y - x) / 960.0 * 60.0 / tempo_at(p, x);
    } else {
      constexpr int kSteps = 64;
      const double h = (y - x) / kSteps;
      for (int k = 0; k < kSteps; ++k) secs += h / 960.0 * 60.0 / tempo_at(p, x + h * (k + 0.5));
    }
    x = y;
  }
  return secs;
}

}  // namespace engine::core
