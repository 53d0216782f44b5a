// The "analyze" pipeline on constructed pieces without drums whose bars are
// known: where a new chord and the bass root fall, there beat 1 is.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "analyzer/analyze.h"

namespace analyze_bars_test {

using analyzer::protocol::AudioAnalysis;

constexpr double kRate = 22050.0;

// A struck tone: harmonics falling as 1/h, decaying over `decay` seconds.
void strike(std::vector<float>& x, double at, double len, double hz, float level, double decay) {
  const size_t a = static_cast<size_t>(std::lround(at * kRate));
  const size_t n = static_cast<size_t>(len * kRate);
  for (size_t i = 0; i < n && a + i < x.size(); ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double env = std::min(1.0, t / 0.004) * std::exp(-t / decay) * std::min(1.0, (len - t) / 0.01);
    double v = 0.0;
    for (int h = 1; h <= 6 && h * hz < 0.45 * kRate; ++h) v += std::sin(2.0 * std::numbers::pi * h * hz * t) / h;
    x[a + i] += static_cast<float>(level * env * v);
  }
}

double key_hz(int key) { return 440.0 * std::pow(2.0, (key - 69) / 12.0); }

struct Piece {
  double bpm;
  int beats_per_bar;
  int bars;
  // Beats of the bar the bass root and the chord sound on (0 is beat 1).
  std::vector<int> bass_beats, chord_beats;
};

// I IV V I ii V I I in C, a new chord each bar: the root in the bass, the
// triad above middle C.
std::vector<float> render(const Piece& p) {
  const double beat = 60.0 / p.bpm;
  std::vector<float> x(static_cast<size_t>((p.bars * p.beats_per_bar * beat + 1.0) * kRate), 0.0f);
  const int roots[] = {0, 5, 7, 0, 2, 7, 0, 0};
  const bool minor[] = {false, false, false, false, true, false, false, false};
  for (int bar = 0; bar < p.bars; ++bar) {
    const int root = roots[bar % 8];
    const int third = minor[bar % 8] ? 3 : 4;
    const double t0 = bar * p.beats_per_bar * beat;
    for (int b : p.bass_beats) strike(x, t0 + b * beat, 0.9 * beat, key_hz(36 + root), 0.35f, 0.5);
    for (int b : p.chord_beats) {
      for (int k : {root, root + third, root + 7}) strike(x, t0 + b * beat, 0.9 * beat, key_hz(60 + (k % 12)), 0.15f, 0.3);
    }
  }
  return x;
}

AudioAnalysis analyze(const std::vector<float>& x) {
  analyzer::analyze::Options options;
  options.sections = false;
  auto r = analyzer::analyze::analyze_channels("bars.wav", {x}, static_cast<float>(kRate), options, {});
  EXPECT_TRUE(r.ok());
  return r.ok() ? std::move(*r) : AudioAnalysis{};
}

// An oom-pah-pah waltz (the root on 1, the chord on 2 and 3) and a ballad in
// 4/4 (the root on 1 and 3, the chord on every beat), no drums: the
// downbeats fall on the bar lines.
TEST(AnalyzeBars, ANewChordAndTheBassRootMarkBeatOne) {
  const std::pair<std::string, Piece> cases[] = {
      {"waltz at 120", {120.0, 3, 24, {0}, {1, 2}}},
      {"waltz at 140", {140.0, 3, 28, {0}, {1, 2}}},
      {"waltz at 150", {150.0, 3, 30, {0}, {1, 2}}},
      {"ballad at 72", {72.0, 4, 12, {0, 2}, {0, 1, 2, 3}}},
  };
  for (const auto& [name, p] : cases) {
    const auto a = analyze(render(p));
    ASSERT_TRUE(a.beats) << name;
    EXPECT_EQ(a.beats->beatsPerBar, static_cast<uint32_t>(p.beats_per_bar)) << name;
    const double bar = p.beats_per_bar * 60.0 / p.bpm;
    int on_bar = 0;
    for (float d : a.beats->downbeats) {
      const double off = std::fmod(d + 0.07, bar);
      on_bar += off < 0.14;
    }
    EXPECT_GE(on_bar, static_cast<int>(0.9 * a.beats->downbeats.size()))
        << name << ": " << on_bar << " of " << a.beats->downbeats.size() << " downbeats on a bar line, first "
        << (a.beats->downbeats.empty() ? -1.0f : a.beats->downbeats[0]);
  }
}

}  // namespace analyze_bars_test
