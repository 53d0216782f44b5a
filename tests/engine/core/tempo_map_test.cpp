// The song's clock: its seconds against a fine integration of the tempo the
// core plays, its ticks back from seconds, and the work an answer takes.
#include "engine/core/tempo_map.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

namespace tempo_map_test {

using engine::program::AutoClipProg;
using engine::program::AutoKind;
using engine::program::AutoPoint;
using engine::program::AutoTarget;
using engine::program::Program;
namespace core = engine::core;

constexpr double kBeat = 960.0;

// The normalised value of `bpm` on the tempo target's range.
double norm(double bpm) { return (bpm - 10.0) / 989.0; }

AutoTarget tempo_target() {
  AutoTarget t;
  t.kind = AutoKind::Tempo;
  t.spec.min = 10.0f;
  t.spec.max = 999.0f;
  t.spec.scale = "linear";
  t.base = 120.0f;
  return t;
}

AutoClipProg clip(std::vector<AutoPoint> points, double start, double end, double offset = 0.0) {
  AutoClipProg c;
  c.points = std::move(points);
  c.start = start;
  c.end = end;
  c.offset = offset;
  c.target = 0;
  return c;
}

// A 10-minute song with a tempo point on every beat, between 116 and 124.
Program every_beat() {
  Program p;
  p.targets.push_back(tempo_target());
  std::vector<AutoPoint> pts;
  for (int b = 0; b <= 1200; ++b) pts.push_back({b * kBeat, norm(b % 2 ? 124.0 : 116.0), 0.0});
  p.auto_clips.push_back(clip(std::move(pts), 0.0, 1200 * kBeat));
  return p;
}

// Curves of every bend between 60 and 180 BPM, a bar each.
Program bent() {
  Program p;
  p.targets.push_back(tempo_target());
  std::vector<AutoPoint> pts;
  const double tensions[] = {0.9, -0.9, 0.5, -0.3, 1.0, -1.0, 0.0, 0.2};
  for (int i = 0; i <= 8; ++i) pts.push_back({i * 4 * kBeat, norm(i % 2 ? 180.0 : 60.0), tensions[i % 8]});
  p.auto_clips.push_back(clip(std::move(pts), 0.0, 32 * kBeat));
  return p;
}

// Clips that meet part-way: one entered past its first point, one over it
// that writes last, steps, and the value left after the last one ends.
Program overlapping() {
  Program p;
  p.targets.push_back(tempo_target());
  p.auto_clips.push_back(
      clip({{0.0, norm(90.0), 0.4},
            {8 * kBeat, norm(150.0), 0.0},
            {8 * kBeat, norm(70.0), 0.0},
            {16 * kBeat, norm(130.0), 0.0}},
           2 * kBeat, 14 * kBeat, 3 * kBeat));
  p.auto_clips.push_back(clip({{0.0, norm(200.0), -0.6}, {2 * kBeat, norm(100.0), 0.0}}, 6 * kBeat, 9 * kBeat));
  return p;
}

// A steady tempo: no tempo automation at all.
Program steady() {
  Program p;
  p.bpm = 133.0;
  return p;
}

// The reference: a two-point Gauss rule between the map's breaks (it never
// reads the tempo on a break, where it may step), on cells that shrink
// geometrically towards each break (where a curve may rise like a root), of
// the tempo as tempo_at reads it off an unbuilt program.
double reference_seconds(const Program& raw, double from, double to) {
  auto f = [&](double x) { return 60.0 / (960.0 * core::tempo_at(raw, x)); };
  auto gauss = [&](double a, double b) {
    const double half = (b - a) * 0.5, d = half / std::sqrt(3.0);
    return half * (f(a + half - d) + f(a + half + d));
  };
  double secs = 0.0;
  for (double x = from; x < to;) {
    double y = core::next_tempo_break(raw, x, to);
    if (!(y > x)) y = to;
    const double span = y - x, widest = span / 2000.0;
    double a = x, w = span * 1e-13;
    while (a < y) {
      const double b = std::min(y, a + std::min(w, widest));
      secs += gauss(a, b);
      a = b;
      w *= 1.05;
    }
    x = y;
  }
  return secs;
}

struct Case {
  const char* what;
  std::function<Program()> make;
  std::vector<std::pair<double, double>> spans;  // (from, to) in ticks
};

TEST(TempoMap, SecondsMatchAFineIntegrationOfTheTempo) {
  const Case cases[] = {
      {"a point on every beat, 10 minutes",
       every_beat,
       {{0.0, 1120 * kBeat},
        {1119.3 * kBeat, 1119.8 * kBeat},
        {13.25 * kBeat, 977.5 * kBeat},
        {1190 * kBeat, 1300 * kBeat}}},
      {"curves of every bend",
       bent,
       {{0.0, 32 * kBeat}, {0.0, 0.001}, {0.5, 3 * kBeat}, {4 * kBeat, 4 * kBeat + 7.0}, {16 * kBeat, 21.7 * kBeat},
        {31.99 * kBeat, 40 * kBeat}}},
      {"overlapping clips, steps and what is left",
       overlapping,
       {{-kBeat, 20 * kBeat}, {5 * kBeat, 6.5 * kBeat}, {8.9 * kBeat, 9.1 * kBeat}, {13 * kBeat, 15 * kBeat}}},
      {"a steady tempo", steady, {{0.0, 1e6}, {123.0, 456.0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Program raw = c.make();
    Program p = c.make();
    core::build_clock(p);
    for (const auto& [from, to] : c.spans) {
      SCOPED_TRACE(testing::Message() << from << " to " << to);
      const double want = reference_seconds(raw, from, to);
      // The reference reads the tempo to a float's precision, as the core
      // writes it: its noise stays near a billionth. Well within a sample
      // over ten minutes.
      const double tolerance = 1e-12 + 1e-8 * want;
      EXPECT_NEAR(core::seconds_between(p, from, to), want, tolerance);
      EXPECT_NEAR(core::seconds_at(p, to) - core::seconds_at(p, from), want, tolerance);
      // And back: the tick the song reaches after those seconds.
      EXPECT_NEAR(core::tick_at(p, core::seconds_at(p, from) + want), to, 1e-6 * std::max(1.0, to - from) + 1e-6);
    }
    EXPECT_EQ(core::seconds_at(p, 0.0), 0.0);
  }
}

// The clock answers with the tempo automation's own values where it holds
// still, as the map always has: the same seconds for the same ticks.
TEST(TempoMap, TheClockReadsTheTempoTheCoreWrites) {
  for (const auto& make : {std::function<Program()>(every_beat), std::function<Program()>(bent),
                           std::function<Program()>(overlapping), std::function<Program()>(steady)}) {
    const Program raw = make();
    Program p = make();
    core::build_clock(p);
    EXPECT_EQ(core::tempo_automated(p), core::tempo_automated(raw));
    for (double x = -500.0; x < 40 * kBeat; x += 97.3) EXPECT_EQ(core::tempo_at(p, x), core::tempo_at(raw, x)) << x;
  }
}

// One answer reads the tempo a few times whatever the song's length and
// wherever in it: after an edit, a locate or a wrap late in a long song the
// core asks from tick 0.
TEST(TempoMap, AnAnswerReadsTheTempoAFewTimesWhateverTheSongsLength) {
  Program p = every_beat();
  core::build_clock(p);
  for (double at : {8.0 * kBeat, 1120.0 * kBeat}) {
    SCOPED_TRACE(at);
    const std::uint64_t before = core::tempo_reads();
    const double secs = core::seconds_between(p, 0.0, at + 333.0);
    EXPECT_LE(core::tempo_reads() - before, 16u);
    const std::uint64_t back = core::tempo_reads();
    EXPECT_NEAR(core::tick_at(p, secs), at + 333.0, 1e-6);
    EXPECT_LE(core::tempo_reads() - back, 16u * 14u);
  }
}

}  // namespace tempo_map_test
