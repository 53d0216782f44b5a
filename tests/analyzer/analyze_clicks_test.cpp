// The "analyze" pipeline on click tracks, whose answers are certain: the
// tempo and its alternatives, the metre of identical clicks, the sections
// of music that never changes and the loudness of files at low rates; and
// on constructed pieces without drums whose bars are known.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "analyzer/analyze.h"
#include "analyzer/features.h"
#include "analyzer/key.h"

namespace analyze_clicks_test {

using analyzer::protocol::AudioAnalysis;

struct Click {
  double bpm = 120.0;
  double seconds = 30.0;
  double rate = 22050.0;
  double first = 0.0;      // time of the first click
  double length = 0.005;   // seconds
  double hz = 1000.0;
  float level = 0.5f;
  float accent = 0.0f;     // level of every bar's first click, when given
  int beats_per_bar = 4;
};

// Bursts of a sine every beat; the whole clicks only, none cut by the end.
std::vector<float> clicks(const Click& c) {
  std::vector<float> x(static_cast<size_t>(c.seconds * c.rate), 0.0f);
  const size_t len = static_cast<size_t>(std::lround(c.length * c.rate));
  for (int k = 0;; ++k) {
    const size_t at = static_cast<size_t>(std::lround((c.first + 60.0 / c.bpm * k) * c.rate));
    if (at + len > x.size()) break;
    const float level = c.accent > 0.0f && k % c.beats_per_bar == 0 ? c.accent : c.level;
    for (size_t i = 0; i < len; ++i) {
      x[at + i] = level * static_cast<float>(std::sin(2.0 * M_PI * c.hz * static_cast<double>(i) / c.rate));
    }
  }
  return x;
}

AudioAnalysis analyze(const std::vector<float>& x, double rate, bool sections = true) {
  analyzer::analyze::Options options;
  options.sections = sections;
  auto r = analyzer::analyze::analyze_channels("clicks.wav", {x}, static_cast<float>(rate), options, {});
  EXPECT_TRUE(r.ok());
  return r.ok() ? std::move(*r) : AudioAnalysis{};
}

// Choosing half or double time keeps the grid: the alternatives are exactly
// half and double of the tempo written, not of the estimate before the
// beat fit moved it.
TEST(AnalyzeClicks, AlternativesAreHalfAndDoubleOfTheTempoWritten) {
  for (double bpm : {72.0, 100.0, 120.0, 133.0}) {
    const auto a = analyze(clicks({.bpm = bpm}), 22050.0, false);
    ASSERT_TRUE(a.tempo) << bpm;
    EXPECT_NEAR(a.tempo->bpm, bpm, 0.05) << bpm;
    ASSERT_FALSE(a.tempo->alternatives.empty()) << bpm;
    for (float alt : a.tempo->alternatives) {
      const double want = alt < a.tempo->bpm ? 0.5 * a.tempo->bpm : 2.0 * a.tempo->bpm;
      EXPECT_NEAR(alt, want, 0.0051) << bpm << ": " << alt << " beside " << a.tempo->bpm;
    }
  }
}

// Under 20 s a piece is one section from 0 to its end, whatever it holds.
TEST(AnalyzeClicks, APieceUnder20SecondsIsOneSection) {
  for (double seconds : {12.0, 16.5, 19.9}) {
    for (double bpm : {96.0, 120.0, 150.0}) {
      const auto a = analyze(clicks({.bpm = bpm, .seconds = seconds}), 22050.0);
      ASSERT_EQ(a.sections.size(), 1u) << bpm << " BPM, " << seconds << " s";
      EXPECT_EQ(a.sections[0].startSec, 0.0f);
      EXPECT_NEAR(a.sections[0].endSec, seconds, 1e-3);
      EXPECT_EQ(a.sections[0].label, "A");
    }
  }
}

// Identical clicks carry no bar: where each lands against the analysis
// frames (cycling every 3 beats at 100 BPM) is no accent. Accented bars keep
// their metre and phase.
TEST(AnalyzeClicks, IdenticalClicksAreFourBeatsToTheBar) {
  struct Case {
    double bpm, rate, first;
    float accent;
    int beats_per_bar;
    uint32_t want;
  };
  std::vector<Case> cases;
  for (double bpm : {60.0, 96.0, 97.0, 98.0, 99.0, 100.0, 101.0, 104.0, 120.0, 150.0, 200.0}) {
    cases.push_back({bpm, 22050.0, 0.0, 0.0f, 4, 4});
  }
  for (double rate : {8000.0, 44100.0, 96000.0}) cases.push_back({100.0, rate, 0.013, 0.0f, 4, 4});
  for (double bpm : {100.0, 132.0, 160.0}) {
    cases.push_back({bpm, 22050.0, 0.0, 0.9f, 3, 3});
    cases.push_back({bpm, 22050.0, 0.0, 0.9f, 4, 4});
  }
  for (const Case& c : cases) {
    const auto a = analyze(clicks({.bpm = c.bpm, .rate = c.rate, .first = c.first, .accent = c.accent,
                                   .beats_per_bar = c.beats_per_bar}),
                           c.rate, false);
    const std::string name = std::to_string(c.bpm) + " BPM at " + std::to_string(c.rate) +
                             (c.accent > 0.0f ? ", accented " + std::to_string(c.beats_per_bar) : "");
    ASSERT_TRUE(a.beats) << name;
    EXPECT_EQ(a.beats->beatsPerBar, c.want) << name;
    if (c.accent > 0.0f && !a.beats->downbeats.empty()) {
      // The accented click opens the bar.
      const double bar = 60.0 / c.bpm * c.beats_per_bar;
      const double phase = std::fmod(a.beats->downbeats[0] - c.first + 0.05, bar);
      EXPECT_LT(phase, 0.1) << name << ": first downbeat " << a.beats->downbeats[0];
    }
  }
}

// Music that never changes is one section: plain and accented clicks,
// eighths and a kick on every beat.
TEST(AnalyzeClicks, MusicThatNeverChangesIsOneSection) {
  const std::pair<const char*, Click> cases[] = {
      {"plain at 160", {.bpm = 160.0}},
      {"eighths at 120", {.bpm = 240.0}},
      {"plain at 100", {.bpm = 100.0}},
      {"accented 3/4 at 100", {.bpm = 100.0, .accent = 0.9f, .beats_per_bar = 3}},
      {"accented 4/4 at 132, 44.1 kHz", {.bpm = 132.0, .rate = 44100.0, .first = 0.011, .accent = 0.9f}},
      {"kick at 118", {.bpm = 118.0, .length = 0.12, .hz = 55.0, .level = 0.8f}},
      {"five minutes at 120", {.bpm = 120.0, .seconds = 300.0}},
  };
  for (const auto& [name, c] : cases) {
    const auto a = analyze(clicks(c), c.rate);
    ASSERT_FALSE(a.sections.empty()) << name;
    std::string labels;
    for (const auto& s : a.sections) labels += s.label;
    EXPECT_EQ(labels, "A") << name;
  }
}

// The "levels" loudness of a file at a rate too low for the loudness
// library's filter reads as the sections' meter does, and as the same music
// does at 8 kHz: never the library's -70 or hundreds above 0.
TEST(AnalyzeClicks, LevelsLoudnessAtLowRatesIsTheSectionsLoudness) {
  auto reading = [](double rate) {
    Click c{.bpm = 120.0, .seconds = 24.0, .rate = rate, .length = 0.3, .hz = 440.0, .level = 0.5f};
    return analyze(clicks(c), rate);
  };
  const auto ref = reading(8000.0);
  ASSERT_TRUE(ref.levels);
  const float want = (*ref.levels)["lufsIntegrated"].get<float>();
  for (double rate : {3200.0, 3250.0, 3300.0, 3360.0}) {
    const auto a = reading(rate);
    ASSERT_TRUE(a.levels) << rate;
    ASSERT_FALSE(a.sections.empty()) << rate;
    const auto& l = *a.levels;
    EXPECT_NEAR(l["lufsIntegrated"].get<float>(), want, 0.5f) << rate;
    EXPECT_NEAR(l["lufsIntegrated"].get<float>(), a.sections[0].lufs, 0.05f) << rate;
    EXPECT_NEAR(l["lufsShortTermMax"].get<float>(), (*ref.levels)["lufsShortTermMax"].get<float>(), 0.5f) << rate;
    EXPECT_NEAR(l["loudnessRange"].get<float>(), (*ref.levels)["loudnessRange"].get<float>(), 1.0f) << rate;
    ASSERT_EQ(l["energyCurve"].size(), (*ref.levels)["energyCurve"].size()) << rate;
    for (size_t i = 1; i < l["energyCurve"].size(); ++i)
      EXPECT_NEAR(l["energyCurve"][i].get<float>(), (*ref.levels)["energyCurve"][i].get<float>(), 0.5f)
          << rate << " at " << i << " s";
  }
}

constexpr double kBarsRate = 22050.0;

// A struck tone: harmonics falling as 1/h, decaying over `decay` seconds.
void strike(std::vector<float>& x, double at, double len, double hz, float level, double decay) {
  const size_t a = static_cast<size_t>(std::lround(at * kBarsRate));
  const size_t n = static_cast<size_t>(len * kBarsRate);
  for (size_t i = 0; i < n && a + i < x.size(); ++i) {
    const double t = static_cast<double>(i) / kBarsRate;
    const double env = std::min(1.0, t / 0.004) * std::exp(-t / decay) * std::min(1.0, (len - t) / 0.01);
    double v = 0.0;
    for (int h = 1; h <= 6 && h * hz < 0.45 * kBarsRate; ++h) v += std::sin(2.0 * std::numbers::pi * h * hz * t) / h;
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
  std::vector<float> x(static_cast<size_t>((p.bars * p.beats_per_bar * beat + 1.0) * kBarsRate), 0.0f);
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

// An oom-pah-pah waltz (the root on 1, the chord on 2 and 3) and a ballad in
// 4/4 (the root on 1 and 3, the chord on every beat), no drums: the
// downbeats fall on the bar lines.
TEST(AnalyzeClicks, ANewChordAndTheBassRootMarkBeatOne) {
  const std::pair<std::string, Piece> cases[] = {
      {"waltz at 120", {120.0, 3, 24, {0}, {1, 2}}},
      {"waltz at 140", {140.0, 3, 28, {0}, {1, 2}}},
      {"waltz at 150", {150.0, 3, 30, {0}, {1, 2}}},
      {"ballad at 72", {72.0, 4, 12, {0, 2}, {0, 1, 2, 3}}},
  };
  for (const auto& [name, p] : cases) {
    const auto a = analyze(render(p), kBarsRate, false);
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

// A rock kit: a kick (a falling sine), a snare (a body and noise for its
// wires) and a closed hat (noise above a few kHz), from a seeded noise.
struct Kit {
  std::vector<float>& x;
  uint32_t seed = 2024u;
  double noise() {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<double>(seed >> 8) / 8388608.0 - 1.0;
  }
  void put(double at, size_t i, double v) {
    const size_t k = static_cast<size_t>(std::lround(at * kBarsRate)) + i;
    if (k < x.size()) x[k] += static_cast<float>(v);
  }
  void kick(double at, double g) {
    double phase = 0;
    for (size_t i = 0; i < static_cast<size_t>(0.25 * kBarsRate); ++i) {
      const double s = static_cast<double>(i) / kBarsRate;
      phase += 2.0 * std::numbers::pi * (45.0 + 75.0 * std::exp(-s / 0.03)) / kBarsRate;
      put(at, i, g * std::exp(-s / 0.07) * std::sin(phase));
    }
  }
  void snare(double at, double g) {
    double hp = 0, last = 0;
    for (size_t i = 0; i < static_cast<size_t>(0.25 * kBarsRate); ++i) {
      const double s = static_cast<double>(i) / kBarsRate, n = noise();
      hp = 0.75 * (hp + n - last);
      last = n;
      put(at, i, g * (0.5 * std::exp(-s / 0.03) * std::sin(2.0 * std::numbers::pi * 190.0 * s) + 0.6 * std::exp(-s / 0.06) * hp));
    }
  }
  void hat(double at, double g) { cymbal(at, g, 0.05, 0.012); }
  // The hat's noise ringing on for a second.
  void crash(double at, double g) { cymbal(at, g, 2.0, 0.6); }
  void cymbal(double at, double g, double len, double decay) {
    double a = 0, b = 0, la = 0, lb = 0;
    for (size_t i = 0; i < static_cast<size_t>(len * kBarsRate); ++i) {
      const double n = noise();
      a = 0.3 * (a + n - la);
      la = n;
      b = 0.3 * (b + a - lb);
      lb = a;
      put(at, i, g * 4.0 * std::exp(-static_cast<double>(i) / kBarsRate / decay) * b);
    }
  }
};

// The piece in `x` is read in four with nine in ten of its downbeats within
// 70 ms of a bar line.
void expect_bars_of_four(const std::vector<float>& x, double beat, const std::string& name) {
  const auto a = analyze(x, kBarsRate, false);
  ASSERT_TRUE(a.beats) << name;
  EXPECT_EQ(a.beats->beatsPerBar, 4u) << name;
  const double bar = 4 * beat;
  int on_bar = 0;
  for (float d : a.beats->downbeats) on_bar += std::fmod(d + 0.07, bar) < 0.14;
  EXPECT_GE(on_bar, static_cast<int>(0.9 * a.beats->downbeats.size()))
      << name << ": " << on_bar << " of " << a.beats->downbeats.size() << " downbeats on a bar line, first "
      << (a.beats->downbeats.empty() ? -1.0f : a.beats->downbeats[0]);
}

// Each bar's chord and bass root pushed an eighth early: struck on the and
// of 4 of the bar before and ringing across the bar line, nothing struck on
// beat 1, the chord again on 2, 3 and 4 and the fifth in the bass on 3. The
// bar line is where the pushed chord lands, not the bass's fifth on beat 3,
// also under a kit whose kick on 1 and 3 and snare on 2 and 4 cannot tell
// beat 1 from beat 3, mixed loud over the band.
TEST(AnalyzeClicks, AChordPushedAnEighthEarlyMarksTheBarItLandsIn) {
  const std::pair<double, bool> cases[] = {{100.0, false}, {118.0, false}, {100.0, true}, {118.0, true}};
  for (const auto& [bpm, drums] : cases) {
    const std::string name = std::to_string(static_cast<int>(bpm)) + (drums ? " BPM with drums" : " BPM");
    const double beat = 60.0 / bpm;
    const int bars = 24;
    std::vector<float> x(static_cast<size_t>((bars * 4 * beat + 1.0) * kBarsRate), 0.0f);
    Kit kit{x};
    const int roots[] = {7, 4, 0, 2};
    const bool minor[] = {false, true, false, false};
    for (int bar = 0; bar < bars; ++bar) {
      const int root = roots[bar % 4];
      const int third = minor[bar % 4] ? 3 : 4;
      const double t0 = bar * 4 * beat;
      const double land = bar == 0 ? t0 : t0 - 0.5 * beat;
      strike(x, land, 2.2 * beat, key_hz(36 + root), 0.35f, 0.6);
      strike(x, t0 + 2 * beat, 1.4 * beat, key_hz(36 + (root + 7) % 12), 0.3f, 0.6);
      for (double at : {land, t0 + beat, t0 + 2 * beat, t0 + 3 * beat}) {
        const double len = at == land ? 1.3 * beat : 0.8 * beat;
        for (int k : {root, root + third, root + 7}) strike(x, at, len, key_hz(60 + k % 12), 0.15f, 0.3);
      }
      if (!drums) continue;
      for (int e = 0; e < 8; ++e) kit.hat(t0 + e * 0.5 * beat, e % 2 ? 0.7 : 1.1);
      for (int b : {0, 2}) kit.kick(t0 + b * beat, 3.0);
      for (int b : {1, 3}) kit.snare(t0 + b * beat, 1.5);
    }
    expect_bars_of_four(x, beat, name);
  }
}

// Kick and bass struck before a beat bar after bar as syncopation, not as an
// anticipated bar line: funk (kick and bass on 1, the "a" of 1 and the "and"
// of 3, sixteenth hats, a chord for two bars) and drum and bass (kick and
// bass on 1 and the "and" of 2, a chord a bar). The bar line stays on the
// kick's 1.
TEST(AnalyzeClicks, AKickAndBassSyncopatedBeforeABeatLeaveBeatOneWhereItIs) {
  struct Groove {
    const char* name;
    double bpm;
    std::vector<double> kicks;  // in beats from the bar line
    int bars_a_chord;
    int hats_a_beat;
  };
  const Groove grooves[] = {{"funk at 126", 126.0, {0.0, 1.75, 2.5}, 2, 4},
                            {"drum and bass at 172", 172.0, {0.0, 1.5}, 1, 2}};
  for (const auto& g : grooves) {
    const double beat = 60.0 / g.bpm;
    const int bars = 24;
    std::vector<float> x(static_cast<size_t>((bars * 4 * beat + 1.0) * kBarsRate), 0.0f);
    Kit kit{x};
    const int roots[] = {4, 9, 2, 7};
    for (int bar = 0; bar < bars; ++bar) {
      const int root = roots[(bar / g.bars_a_chord) % 4];
      const double t0 = bar * 4 * beat;
      for (double k : g.kicks) {
        kit.kick(t0 + k * beat, 3.0);
        strike(x, t0 + k * beat, 0.45 * beat, key_hz(36 + root), 0.35f, 0.4);
      }
      for (int b : {1, 3}) kit.snare(t0 + b * beat, 1.5);
      for (int h = 0; h < 4 * g.hats_a_beat; ++h) kit.hat(t0 + h * beat / g.hats_a_beat, h % 2 ? 0.6 : 1.0);
      if (bar % g.bars_a_chord == 0) {
        for (int k : {root, root + 3, root + 7, root + 10}) {
          strike(x, t0, 1.8 * beat, key_hz(60 + k % 12), 0.12f, 0.6);
          strike(x, t0 + 2 * beat, 1.8 * beat, key_hz(60 + k % 12), 0.1f, 0.6);
        }
      }
    }
    expect_bars_of_four(x, beat, g.name);
  }
}

// Driving eighths (power chords on every eighth under a rock kit) and a
// funk groove of sixteenth hats fill every half beat, but a listener taps
// the kick and snare's beat, or its half, not the eighths; also where the
// band speeds up through the song.
TEST(AnalyzeClicks, DrivingEighthsKeepTheTappedTempo) {
  struct Groove {
    const char* name;
    double bpm;
    bool funk;
    double end_bpm = 0.0;  // the last bar's tempo where it moves, linearly by beat
    bool scratch = false;  // a slap line and a guitar scratching every sixteenth
  };
  const Groove grooves[] = {{"rock at 96", 96.0, false},   {"rock at 120", 120.0, false}, {"rock at 124", 124.0, false},
                            {"funk at 100", 100.0, true}, {"funk at 104", 104.0, true},  {"funk at 112", 112.0, true},
                            {"rock from 100 to 112", 100.0, false, 112.0},
                            {"funk at 92 with a scratched guitar", 92.0, true, 0.0, true}};
  for (const auto& g : grooves) {
    const int bars = 20;
    const double last = g.end_bpm > 0.0 ? g.end_bpm : g.bpm;
    std::vector<double> beat_times{0.0};
    for (int k = 0; k <= bars * 4; ++k) {
      beat_times.push_back(beat_times.back() + 60.0 / (g.bpm + (last - g.bpm) * k / (bars * 4)));
    }
    // Time of a position counted in beats.
    const auto at = [&](double pos) {
      const auto k = static_cast<size_t>(pos);
      return beat_times[k] + (pos - static_cast<double>(k)) * (beat_times[k + 1] - beat_times[k]);
    };
    std::vector<float> x(static_cast<size_t>((beat_times[bars * 4] + 1.0) * kBarsRate), 0.0f);
    Kit kit{x};
    const int roots[] = {4, 0, 7, 2};
    for (int bar = 0; bar < bars; ++bar) {
      const int root = roots[bar % 4];
      const double b0 = bar * 4.0;
      const double beat = at(b0 + 1.0) - at(b0);
      for (int b : {1, 3}) kit.snare(at(b0 + b), 1.5);
      if (g.funk && g.scratch) {
        for (double k : {0.0, 1.75, 2.5}) kit.kick(at(b0 + k), 3.0);
        for (double k : {0.0, 0.75, 1.5, 1.75, 2.5, 3.25, 3.75}) {
          strike(x, at(b0 + k), 0.2 * beat, key_hz(36 + root + (k == 0.75 || k == 3.25 ? 12 : 0)), 0.35f, 0.2);
        }
        for (int h = 0; h < 16; ++h) {
          kit.hat(at(b0 + h / 4.0), h % 4 ? 0.6 : 1.0);
          for (int k : {root, root + 4, root + 7}) {
            strike(x, at(b0 + h / 4.0), 0.1 * beat, key_hz(52 + k), h % 2 ? 0.05f : 0.12f, 0.05);
          }
        }
        continue;
      }
      if (g.funk) {
        for (double k : {0.0, 1.75, 2.5}) {
          kit.kick(at(b0 + k), 3.0);
          strike(x, at(b0 + k), 0.45 * beat, key_hz(36 + root), 0.35f, 0.4);
        }
        for (int h = 0; h < 16; ++h) kit.hat(at(b0 + h / 4.0), h % 2 ? 0.6 : 1.0);
        continue;
      }
      for (int b : {0, 2}) kit.kick(at(b0 + b), 3.0);
      for (int e = 0; e < 8; ++e) {
        kit.hat(at(b0 + e * 0.5), e % 2 ? 0.7 : 1.0);
        for (int k : {root, root + 7, root + 12}) strike(x, at(b0 + e * 0.5), 0.45 * beat, key_hz(40 + k), 0.15f, 0.3);
      }
    }
    const auto a = analyze(x, kBarsRate, false);
    ASSERT_TRUE(a.tempo) << g.name;
    // The tempo the whole song averages, or its half.
    const double mean = 60.0 * bars * 4 / beat_times[bars * 4];
    const double got = a.tempo->bpm;
    EXPECT_TRUE(std::fabs(got / mean - 1.0) < 0.04 || std::fabs(2.0 * got / mean - 1.0) < 0.04)
        << g.name << ": " << got;
  }
}

// A bossa nova's kick, bass and guitar strike three eighths apart, 3 + 3 + 2
// to the bar, under a clave and a comp that answer each other bar by bar:
// the strokes repeat at the dotted quarter, the song at four beats.
TEST(AnalyzeClicks, ABossaNovasThreeThreeTwoIsReadAtTheBeat) {
  for (const double bpm : {126.0, 132.0, 138.0}) {
    const double beat = 60.0 / bpm;
    const int bars = 20;
    std::vector<float> x(static_cast<size_t>((bars * 4 * beat + 1.0) * kBarsRate), 0.0f);
    Kit kit{x};
    const int roots[] = {5, 7, 0, 5};
    for (int bar = 0; bar < bars; ++bar) {
      const int root = roots[bar / 2 % 4];
      const double t0 = bar * 4 * beat;
      for (double k : {0.0, 1.5, 3.0}) {
        kit.kick(t0 + k * beat, 0.3);
        strike(x, t0 + k * beat, beat, key_hz(36 + root + (k == 1.5 ? 7 : 0)), 0.1f, 0.4);
      }
      for (double k : bar % 2 ? std::vector<double>{1.0, 2.5} : std::vector<double>{0.0, 1.5, 3.0}) {
        kit.hat(t0 + k * beat, 1.5);
      }
      for (double k : bar % 2 ? std::vector<double>{0.5, 2.0, 3.5} : std::vector<double>{0.0, 1.5, 3.0}) {
        for (int n : {root, root + 4, root + 7, root + 11}) {
          strike(x, t0 + k * beat, 0.5 * beat, key_hz(52 + n), 0.3f, 0.3);
        }
      }
    }
    const auto a = analyze(x, kBarsRate, false);
    ASSERT_TRUE(a.tempo) << bpm;
    const double got = a.tempo->bpm;
    EXPECT_TRUE(std::fabs(got / bpm - 1.0) < 0.04 || std::fabs(2.0 * got / bpm - 1.0) < 0.04) << bpm << ": " << got;
  }
}

// A funk groove whose slap bass and kick land on the "ands", louder there
// than anything on the beats, with the snare on 2 and 4 and sixteenth hats
// accented on the beats: the beats are where the snare and the accents are.
TEST(AnalyzeClicks, ASlapBassOnTheAndsLeavesTheBeatsOnTheBeats) {
  for (const double bpm : {90.0, 104.0, 112.0}) {
    const double beat = 60.0 / bpm;
    const int bars = 20;
    std::vector<float> x(static_cast<size_t>((bars * 4 * beat + 1.0) * kBarsRate), 0.0f);
    Kit kit{x};
    const int roots[] = {4, 4, 9, 7};
    for (int bar = 0; bar < bars; ++bar) {
      const double t0 = bar * 4 * beat;
      for (int b = 0; b < 4; ++b) {
        const double and_of = t0 + (b + 0.5) * beat;
        if (b % 2 == 0) kit.kick(and_of, 3.0);
        strike(x, and_of, 0.3 * beat, key_hz(40 + roots[bar % 4] + (b == 3 ? 12 : 0)), 0.5f, 0.3);
      }
      for (int b : {1, 3}) kit.snare(t0 + b * beat, 1.5);
      for (int h = 0; h < 16; ++h) kit.hat(t0 + h * beat / 4, h % 4 == 0 ? 1.0 : 0.35);
    }
    const auto a = analyze(x, kBarsRate, false);
    ASSERT_TRUE(a.tempo) << bpm;
    EXPECT_NEAR(a.tempo->bpm, bpm, 0.04 * bpm);
    ASSERT_TRUE(a.beats) << bpm;
    size_t on = 0;
    for (double t : a.beats->times) {
      const double k = t / beat;
      if (std::fabs(k - std::round(k)) * beat < 0.07) ++on;
    }
    EXPECT_GT(on, a.beats->times.size() * 9 / 10) << bpm << ": " << on << " of " << a.beats->times.size();
  }
}

// A struck tone whose upper harmonics die away faster, held `len` seconds
// and then let go; `fundamental` scales the first harmonic.
void pluck(std::vector<float>& x, double at, double len, double hz, float level, double decay, int harmonics,
           double fundamental = 1.0) {
  const size_t a = static_cast<size_t>(std::lround(at * kBarsRate));
  const size_t n = static_cast<size_t>((len + 0.3) * kBarsRate);
  for (size_t i = 0; i < n && a + i < x.size(); ++i) {
    const double t = static_cast<double>(i) / kBarsRate;
    const double env = std::min(1.0, t / 0.002) * (t < len ? 1.0 : std::exp(-(t - len) / 0.06));
    double v = 0.0;
    for (int h = 1; h <= harmonics && h * hz < 0.45 * kBarsRate; ++h) {
      v += (h == 1 ? fundamental : 1.0) * std::exp(-t * std::sqrt(static_cast<double>(h)) / decay) *
           std::sin(2.0 * std::numbers::pi * h * hz * t) / h;
    }
    x[a + i] += static_cast<float>(level * env * v);
  }
}

// A waltz in F sharp, I V vi IV I ii V I: a picked bass, its fundamental
// weaker than its overtones, on 1; a bright piano chord voiced up from G3,
// each with a hammer's knock, on 2 and 3.
std::vector<float> bright_waltz(double bpm, int bars) {
  const double beat = 60.0 / bpm;
  std::vector<float> x(static_cast<size_t>((bars * 3 * beat + 1.0) * kBarsRate), 0.0f);
  const int roots[] = {6, 1, 3, 11, 6, 8, 1, 6};
  const bool minor[] = {false, false, true, false, false, true, false, false};
  uint32_t seed = 12345u;
  for (int bar = 0; bar < bars; ++bar) {
    const int root = roots[bar % 8];
    const double t0 = bar * 3 * beat;
    pluck(x, t0, 0.9 * beat, key_hz(36 + root), 0.3f, 1.5, 8, 0.3);
    const int low = 55 + (root + 5) % 12;
    for (int b : {1, 2}) {
      for (int k : {low, low + (minor[bar % 8] ? 3 : 4), low + 7}) {
        pluck(x, t0 + b * beat, 0.85 * beat, key_hz(k), 0.075f, 0.4, 12);
      }
      const size_t at = static_cast<size_t>(std::lround((t0 + b * beat) * kBarsRate));
      for (size_t i = 0; i < 400 && at + i < x.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        const double noise = static_cast<double>(seed >> 8) / 8388608.0 - 1.0;
        x[at + i] += static_cast<float>(0.15 * noise * std::exp(-static_cast<double>(i) / 80.0));
      }
    }
  }
  return x;
}

// The same waltz in brighter sounds: a window of the chroma hears the next
// bar's bass before it sounds, which must not move the bar line to beat 3.
TEST(AnalyzeClicks, ANewChordAndTheBassRootMarkBeatOneInBrightSounds) {
  for (double bpm : {120.0, 140.0, 150.0}) {
    const auto a = analyze(bright_waltz(bpm, 32), kBarsRate, false);
    ASSERT_TRUE(a.beats) << bpm;
    EXPECT_EQ(a.beats->beatsPerBar, 3u) << bpm;
    const double bar = 3 * 60.0 / bpm;
    int on_bar = 0;
    for (float d : a.beats->downbeats) on_bar += std::fmod(d + 0.07, bar) < 0.14;
    EXPECT_GE(on_bar, static_cast<int>(0.9 * a.beats->downbeats.size()))
        << bpm << " BPM: " << on_bar << " of " << a.beats->downbeats.size() << " downbeats on a bar line, first "
        << (a.beats->downbeats.empty() ? -1.0f : a.beats->downbeats[0]);
  }
}

// A blues with a walking bass (root, third, fifth, sixth) under short chords
// on 1 and the and of 2, with and without a kit whose ride and hat lean on 2
// and 4 and whose kick on 1 is soft. The bass's overtones change the
// treble's notes on every beat, most from its fifth to its sixth on beat 4,
// where nothing else sounds: the bar's evidence of a chord change is
// greatest where the chord is struck, and the bar line is there.
TEST(AnalyzeClicks, AWalkingBassUnderShortChordsMarksTheBarWhereTheChordIsStruck) {
  const std::pair<double, bool> cases[] = {{110.0, false}, {140.0, false}, {110.0, true}, {140.0, true}};
  const int blues[] = {7, 7, 7, 7, 0, 0, 7, 7, 2, 0, 7, 2};
  for (const auto& [bpm, drums] : cases) {
    const std::string name = std::to_string(static_cast<int>(bpm)) + (drums ? " BPM with drums" : " BPM");
    const double beat = 60.0 / bpm;
    const int bars = 24;
    std::vector<float> x(static_cast<size_t>((bars * 4 * beat + 1.0) * kBarsRate), 0.0f);
    std::vector<float> beats;
    for (int bar = 0; bar < bars; ++bar) {
      const int root = blues[bar % 12];
      const double t0 = bar * 4 * beat;
      const int walk[] = {0, 4, 7, 9};
      for (int b = 0; b < 4; ++b) {
        pluck(x, t0 + b * beat, 0.85 * beat, key_hz(28 + (root + 8) % 12 + walk[b]), 0.3f, 1.5, 8, 0.3);
        beats.push_back(static_cast<float>(t0 + b * beat));
      }
      for (double at : {0.0, 1.5}) {
        const double len = (at == 0.0 ? 0.6 : 0.4) * beat;
        for (int k : {root, root + 4, root + 7, root + 10}) {
          strike(x, t0 + at * beat, len, key_hz(55 + (k + 5) % 12), at == 0.0 ? 0.1f : 0.08f, 0.3);
        }
      }
    }
    if (drums) {
      Kit kit{x};
      for (int bar = 0; bar < bars; ++bar) {
        const double t0 = bar * 4 * beat;
        kit.kick(t0, 0.8);
        for (int b = 0; b < 4; ++b) kit.hat(t0 + b * beat, b % 2 ? 0.8 : 0.6);
        for (int b : {1, 3}) kit.hat(t0 + (b + 2.0 / 3.0) * beat, 0.5);
      }
    }
    analyzer::JobCtx ctx;
    const auto chroma = analyzer::key::chroma(x, ctx, static_cast<float>(kBarsRate));
    const auto onsets = analyzer::features::onsets(x, ctx, static_cast<float>(kBarsRate));
    ASSERT_TRUE(chroma.ok() && onsets) << name;
    const auto change = analyzer::analyze::bar_change(
        *chroma, beats, analyzer::features::flux(onsets->levels, onsets->bands, 1000.0f, 3000.0f), onsets->frame_rate);
    ASSERT_EQ(change.size(), beats.size()) << name;
    std::array<float, 4> by_beat{};
    for (size_t i = 0; i < change.size(); ++i) by_beat[i % 4] += change[i];
    EXPECT_EQ(std::max_element(by_beat.begin(), by_beat.end()) - by_beat.begin(), 0)
        << name << ": change by beat " << by_beat[0] << " " << by_beat[1] << " " << by_beat[2] << " " << by_beat[3];

    expect_bars_of_four(x, beat, name);
  }
}

namespace {

struct Chord {
  int root;  // semitones above C
  bool minor;
};
struct Part {
  std::vector<Chord> progression;  // a chord a bar, round and round
  int bars;
};

// A song whose parts share one sound, piano chords and bass, and differ only
// in their chords: the root in the bass on 1 and 3, the triad on every beat.
std::vector<float> render_parts(double bpm, const std::vector<Part>& parts) {
  const double beat = 60.0 / bpm;
  int total = 0;
  for (const Part& part : parts) total += part.bars;
  std::vector<float> x(static_cast<size_t>((total * 4 * beat + 1.0) * kBarsRate), 0.0f);
  int bar = 0;
  for (const Part& part : parts) {
    for (int k = 0; k < part.bars; ++k, ++bar) {
      const Chord c = part.progression[static_cast<size_t>(k) % part.progression.size()];
      const double t0 = bar * 4 * beat;
      for (int b : {0, 2}) strike(x, t0 + b * beat, 1.9 * beat, key_hz(36 + c.root), 0.35f, 0.6);
      for (int b = 0; b < 4; ++b) {
        for (int i : {0, c.minor ? 3 : 4, 7}) {
          strike(x, t0 + b * beat, 0.9 * beat, key_hz(60 + (c.root + i) % 12), 0.15f, 0.3);
        }
      }
    }
  }
  return x;
}

}  // namespace

// Verse, chorus, verse in one sound, the chorus changing only its chords:
// boundaries on the bar lines where the chords change, the verse's letter
// again when it returns. One progression played round and round stays one
// section.
TEST(AnalyzeClicks, SectionsWhereOnlyTheChordsChange) {
  const Chord G{7, false}, Em{4, true}, C{0, false}, D{2, false}, Bm{11, true};
  const Chord Am{9, true}, Dm{2, true}, E{4, false}, F{5, false};
  struct Case {
    const char* name;
    double bpm;
    std::vector<Part> parts;
    const char* labels;
  };
  const Case cases[] = {
      {"pop verse and chorus at 104", 104.0, {{{G, Em, C, D}, 5}, {{C, D, Bm, Em}, 5}, {{G, Em, C, D}, 5}}, "ABA"},
      {"minor verse and chorus at 96", 96.0, {{{Am, Dm, E, Am}, 5}, {{F, C, G, E}, 4}, {{Am, Dm, E, Am}, 5}}, "ABA"},
      {"four chords round and round at 100", 100.0, {{{G, D, Em, C}, 16}}, "A"},
  };
  for (const Case& c : cases) {
    const auto a = analyze(render_parts(c.bpm, c.parts), kBarsRate);
    std::string labels, got;
    for (const auto& s : a.sections) {
      labels += s.label;
      got += " " + s.label + "@" + std::to_string(s.startSec);
    }
    EXPECT_EQ(labels, c.labels) << c.name << ":" << got;
    if (labels.size() != c.parts.size()) continue;
    const double bar = 4 * 60.0 / c.bpm;
    int at = 0;
    for (size_t k = 0; k < c.parts.size(); ++k) {
      EXPECT_NEAR(a.sections[k].startSec, at * bar, 0.25 * bar / 4) << c.name << ": section " << k << got;
      at += c.parts[k].bars;
    }
  }
}

// Verse and chorus of four bars each over one kit, the chorus opening on a
// crash: a boundary at each bar line where a section starts, and the verse's
// letter again when it returns; a chorus may end on the verse's last two
// chords. Played in one sound the verse and chorus chords make a
// progression of eight bars; without the crash that goes round as one
// section, and a crash every eight bars over one progression of four
// changes nothing. A verse played twice running, then the chorus, then the
// verse once more to close (A A B A) keeps the boundary between its first
// two verses, as does a song of the verse twice and the chorus to close
// (A A B); a song of verse, chorus and verse, each played once, needs no
// crash, nor a last verse cut short, and may be as short as three bars
// each. Crashes twelve bars apart mark sections of six.
TEST(AnalyzeClicks, FourBarSectionsOpenedByACrash) {
  const Chord C{0, false}, G{7, false}, Am{9, true}, F{5, false}, Em{4, true}, Dm{2, true};
  const std::vector<Chord> verse = {C, G, Am, F}, chorus = {F, G, Em, Am}, ending_alike = {Dm, Em, Am, F};
  const std::vector<Chord> verse6 = {C, G, Am, F, Dm, G}, chorus6 = {Am, Em, F, C, F, Em};
  const std::vector<Part> verse_and_chorus = {{verse, 4}, {chorus, 4}, {verse, 4}, {chorus, 4}, {verse, 1}};
  struct Case {
    const char* name;
    double bpm;
    std::vector<Part> parts;
    std::vector<int> crashes;  // bars
    const char* labels;        // of sections starting every `bars` bars
    int bars = 4;
    int cut_beats = 0;  // off the end
  };
  const Case cases[] = {
      {"verse and chorus at 112", 112.0, verse_and_chorus, {4, 12}, "ABAB"},
      {"verse and chorus at 96", 96.0, verse_and_chorus, {4, 12}, "ABAB"},
      {"a chorus ending alike", 72.0, {{verse, 4}, {ending_alike, 5}}, {4}, "AB"},
      {"the same without the crash", 112.0, verse_and_chorus, {}, "A"},
      {"one progression and a crash", 112.0, {{verse, 17}}, {4, 12}, "A"},
      {"the verse played twice, the chorus and the verse", 112.0, {{verse, 8}, {chorus, 4}, {verse, 4}}, {8}, "AABA"},
      {"the same at 96 without a crash", 96.0, {{verse, 8}, {chorus, 4}, {verse, 4}}, {}, "AABA"},
      {"the verse, the chorus and the verse without a crash", 104.0, {{verse, 4}, {chorus, 4}, {verse, 4}}, {}, "ABA"},
      {"the verse, the chorus and the verse cut short", 100.0, {{verse, 4}, {chorus, 4}, {verse, 4}}, {}, "ABA", 4, 1},
      {"the verse played twice and the chorus to close", 80.0, {{verse, 8}, {chorus, 4}}, {}, "AAB"},
      {"verse, chorus and verse of three bars", 96.0, {{verse, 3}, {chorus, 3}, {verse, 3}}, {}, "ABA", 3},
      {"verse and chorus of six bars", 112.0, {{verse6, 6}, {chorus6, 6}, {verse6, 6}, {chorus6, 6}, {verse6, 1}},
       {6, 18}, "ABAB", 6},
  };
  for (const Case& c : cases) {
    std::vector<float> x = render_parts(c.bpm, c.parts);
    const double beat = 60.0 / c.bpm;
    Kit kit{x};
    int total = 0;
    for (const Part& part : c.parts) total += part.bars;
    for (int bar = 0; bar < total; ++bar) {
      const double t0 = bar * 4 * beat;
      for (int b : {0, 2}) kit.kick(t0 + b * beat, 0.8);
      for (int b : {1, 3}) kit.snare(t0 + b * beat, 0.5);
      for (int e = 0; e < 8; ++e) kit.hat(t0 + e * 0.5 * beat, 0.3);
      if (std::find(c.crashes.begin(), c.crashes.end(), bar) != c.crashes.end()) kit.crash(t0, 0.6);
    }
    if (c.cut_beats > 0) x.resize(static_cast<size_t>((total * 4 - c.cut_beats) * beat * kBarsRate));
    const auto a = analyze(x, kBarsRate);
    std::string labels, got;
    for (const auto& s : a.sections) {
      labels += s.label;
      got += " " + s.label + "@" + std::to_string(s.startSec);
    }
    EXPECT_EQ(labels, c.labels) << c.name << ":" << got;
    if (labels != c.labels) continue;
    const double bar = 4 * beat;
    for (size_t k = 0; k < labels.size(); ++k) {
      EXPECT_NEAR(a.sections[k].startSec, c.bars * k * bar, 0.25 * bar / 4) << c.name << ": section " << k << got;
    }
  }
}

}  // namespace analyze_clicks_test
