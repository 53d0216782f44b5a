// Section segmentation on hand-made chroma and band levels: the short-input
// rule, boundaries with their snapping and clean-up, repeated labels, and
// the banded similarity sums against a full matrix.

#include "analyzer/sections.h"

#include <gtest/gtest.h>

#include <cmath>

namespace sections_test {

using namespace analyzer;
using namespace analyzer::sections;

constexpr float kRate = 2.0f;  // chroma and band frames per second

// A piece made of parts of given lengths (seconds), each with the
// character of the given letter: its own pitch classes and band levels.
struct Piece {
  key::Chroma chroma;
  std::vector<std::vector<float>> bands;
  float duration = 0;
};
Piece piece(const std::vector<std::pair<char, float>>& parts) {
  Piece p;
  p.chroma.rate = kRate;
  for (auto [letter, seconds] : parts) {
    const size_t k = static_cast<size_t>(letter - 'A');
    for (int f = 0; f < static_cast<int>(seconds * kRate); ++f) {
      key::Profile c{};
      c[(k * 5) % 12] = 1.0f;
      c[(k * 5 + 4) % 12] = 0.7f;
      c[(k * 5 + 7) % 12] = 0.5f;
      p.chroma.frames.push_back(c);
      std::vector<float> b(6);
      for (size_t j = 0; j < b.size(); ++j) b[j] = -40.0f + 10.0f * std::sin(static_cast<float>(j * (k + 1)));
      b[static_cast<size_t>(f) % 6] += 0.5f;  // a little movement inside a part
      p.bands.push_back(b);
    }
    p.duration += seconds;
  }
  return p;
}

std::vector<float> half_second_grid(float duration) {
  std::vector<float> g;
  for (int k = 0; k <= static_cast<int>(std::ceil(2.0f * duration)); ++k) {
    g.push_back(std::min(0.5f * static_cast<float>(k), duration));
  }
  return g;
}

std::string text(const std::vector<Section>& s) {
  std::string out;
  for (const Section& x : s) out += x.label + "@" + std::to_string(x.start).substr(0, 5) + " ";
  return out + "end " + (s.empty() ? "" : std::to_string(s.back().end).substr(0, 5));
}

TEST(Sections, ShortPiecesAreOneSection) {
  Piece a = piece({{'A', 4.0f}, {'B', 3.9f}});
  auto s = segment(half_second_grid(7.9f), {}, a.chroma, a.bands, 4, kRate, 7.9f);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].start, 0.0f);
  EXPECT_EQ(s[0].end, 7.9f);
  EXPECT_EQ(s[0].label, "A");

  // Under 20 s is one section whatever it holds; from 20 s two parts are two.
  Piece c = piece({{'A', 10.0f}, {'B', 9.9f}});
  EXPECT_EQ(text(segment(half_second_grid(19.9f), {}, c.chroma, c.bands, 4, kRate, 19.9f)), "A@0.000 end 19.90");
  Piece d = piece({{'A', 10.0f}, {'B', 10.0f}});
  EXPECT_EQ(text(segment(half_second_grid(20.0f), {}, d.chroma, d.bands, 4, kRate, 20.0f)), "A@0.000 B@10.00 end 20.00");

  // A boundary needs 16 cells on both sides at 4 beats per bar: 32 grid points
  // are too few; 33 are analysed.
  Piece b = piece({{'A', 10.0f}, {'B', 10.0f}});
  std::vector<float> grid;
  for (int k = 0; k <= 32; ++k) grid.push_back(20.0f * static_cast<float>(k) / 32.0f);  // 33 points
  grid.resize(32);
  EXPECT_EQ(segment(grid, {}, b.chroma, b.bands, 4, kRate, 20.0f).size(), 1u);
  grid.push_back(20.0f);
  auto two = segment(grid, {}, b.chroma, b.bands, 4, kRate, 20.0f);
  EXPECT_EQ(text(two), "A@0.000 B@10.00 end 20.00");
  // A cancelled search stops short; the job discards what it gives.
  analyzer::JobCtx cancelled;
  cancelled.cancel->store(true);
  EXPECT_EQ(segment(grid, {}, b.chroma, b.bands, 4, kRate, 20.0f, {}, cancelled).size(), 1u);
}

TEST(Sections, BoundariesSnapToDownbeatsAndAreCleanedUp) {
  struct Case {
    const char* name;
    std::vector<std::pair<char, float>> parts;
    std::vector<float> downbeats;
    const char* want;
  };
  const Case cases[] = {
      {"on the grid", {{'A', 15.0f}, {'B', 10.0f}, {'C', 25.0f}}, {}, "A@0.000 B@15.00 C@25.00 end 50.00"},
      // Boundaries keep three quarters of the minimum spacing (6 s) from each
      // other; a peak may fall a cell late.
      {"three quarters of the spacing apart", {{'A', 15.0f}, {'B', 6.5f}, {'C', 25.0f}}, {},
       "A@0.000 B@15.00 C@22.00 end 46.50"},
      {"closer than that", {{'A', 15.0f}, {'B', 4.0f}, {'C', 25.0f}}, {}, "A@0.000 B@19.50 end 44.00"},
      {"one downbeat leaves the grid alone", {{'A', 15.0f}, {'B', 10.0f}, {'C', 25.0f}}, {14.0f},
       "A@0.000 B@15.00 C@25.00 end 50.00"},
      {"snapped within half a bar", {{'A', 15.5f}, {'B', 10.0f}, {'C', 24.5f}}, {0.0f, 2.0f, 4.0f, 6.0f, 8.0f, 10.0f,
                                                                               12.0f, 14.0f, 16.0f, 18.0f, 20.0f,
                                                                               22.0f, 24.0f, 26.0f, 28.0f},
       "A@0.000 B@16.00 C@26.00 end 50.00"},
      {"two boundaries on one downbeat become one", {{'A', 15.0f}, {'B', 10.0f}, {'C', 25.0f}}, {0.0f, 20.0f, 40.0f},
       "A@0.000 B@20.00 end 50.00"},
      {"a boundary snapped near the start is dropped", {{'A', 12.5f}, {'B', 12.5f}}, {0.5f, 30.0f},
       "A@0.000 end 25.00"},
      {"a repeated part takes its earlier letter", {{'A', 15.0f}, {'B', 15.0f}, {'A', 15.0f}, {'B', 15.0f}}, {},
       "A@0.000 B@15.00 A@30.00 B@45.00 end 60.00"},
      {"unchanging material", {{'A', 40.0f}}, {}, "A@0.000 end 40.00"},
  };
  for (const Case& c : cases) {
    Piece p = piece(c.parts);
    auto s = segment(half_second_grid(p.duration), c.downbeats, p.chroma, p.bands, 4, kRate, p.duration);
    EXPECT_EQ(text(s), c.want) << c.name;
    for (size_t i = 1; i < s.size(); ++i) EXPECT_EQ(s[i].start, s[i - 1].end) << c.name;
  }
}

// One sound throughout, the chords alone changing: a boundary where the
// progression changes, none where one goes round, with a wrong chord here
// and there, as the two halves of eight chords or as a twelve-bar form.
// Without downbeats the chords' typical length stands for the bar.
TEST(Sections, BoundariesWhereTheChordProgressionChanges) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::vector<uint8_t>, int>> parts;  // roots a bar each, round and round; bars
    float bar;
    bool downbeats;
    const char* want;
    // The roots the second halves of the bars read as, round and round (a
    // walking bass on its way to the next chord); none: each bar's root holds.
    std::vector<uint8_t> walk = {};
  };
  const std::vector<uint8_t> blues = {0, 0, 0, 0, 5, 5, 0, 0, 7, 5, 0, 7};
  const Case cases[] = {
      {"verse, chorus, verse", {{{7, 4, 0, 2}, 5}, {{0, 2, 11, 4}, 5}, {{7, 4, 0, 2}, 5}}, 2.0f, true,
       "A@0.000 B@10.00 A@20.00 end 30.00"},
      {"a chorus of four bars", {{{9, 2, 4, 9}, 5}, {{5, 0, 7, 4}, 4}, {{9, 2, 4, 9}, 5}}, 2.0f, true,
       "A@0.000 B@10.00 A@18.00 end 28.00"},
      {"without downbeats", {{{9, 2, 4, 9}, 5}, {{5, 0, 7, 4}, 4}, {{9, 2, 4, 9}, 5}}, 2.5f, false,
       "A@0.000 B@12.50 A@22.50 end 35.00"},
      {"four chords going round", {{{7, 2, 4, 0}, 16}}, 2.0f, true, "A@0.000 end 32.00"},
      {"a wrong chord here and there", {{{7, 2, 4, 0}, 5}, {{5}, 1}, {{4, 0, 7, 2}, 5}, {{9}, 1}, {{7, 2, 4, 0}, 4}},
       2.0f, true, "A@0.000 end 32.00"},
      {"the round held up a bar", {{{7, 2, 4, 0}, 8}, {{0, 7, 2, 4}, 8}}, 2.0f, true, "A@0.000 end 32.00"},
      {"eight chords going round", {{{0, 7, 9, 5, 0, 2, 7, 0}, 16}}, 2.0f, true, "A@0.000 end 32.00"},
      // The chorus plays half the verse's chords two bars on: still another
      // progression.
      {"verse and chorus twice", {{{7, 4, 0, 2}, 8}, {{0, 2, 11, 4}, 8}, {{7, 4, 0, 2}, 8}, {{0, 2, 11, 4}, 8}},
       2.0f, true, "A@0.000 B@16.00 A@32.00 B@48.00 end 64.00"},
      // The second verse's last two bars take other chords: the chorus still
      // starts where it does.
      {"a reharmonised verse end",
       {{{7, 4, 0, 2}, 8}, {{0, 2, 11, 4}, 8}, {{7, 4, 0, 2}, 6}, {{5, 9}, 2}, {{0, 2, 11, 4}, 8}}, 2.0f, true,
       "A@0.000 B@16.00 A@32.00 B@48.00 end 64.00"},
      {"a twelve-bar blues three times", {{blues, 36}}, 2.0f, true, "A@0.000 end 72.00"},
      {"the blues over a walking bass", {{blues, 36}}, 2.0f, true, "A@0.000 end 72.00",
       {9, 9, 9, 5, 2, 2, 9, 7, 2, 2, 7, 2}},
  };
  for (const Case& c : cases) {
    std::vector<protocol::ChordSpan> chords;
    std::vector<float> downbeats;
    float t = 0;
    for (const auto& [roots, bars] : c.parts) {
      for (int k = 0; k < bars; ++k, t += c.bar) {
        const uint8_t root = roots[static_cast<size_t>(k) % roots.size()];
        if (!c.walk.empty()) {
          chords.push_back({.endSec = t + 0.5f * c.bar, .root = root, .startSec = t});
          chords.push_back({.endSec = t + c.bar, .root = c.walk[static_cast<size_t>(k) % c.walk.size()], .startSec = t + 0.5f * c.bar});
        } else {
          chords.push_back({.endSec = t + c.bar, .root = root, .startSec = t});
        }
        if (c.downbeats) downbeats.push_back(t);
      }
    }
    Piece p = piece({{'A', t}});
    auto s = segment(half_second_grid(p.duration), downbeats, p.chroma, p.bands, 4, kRate, p.duration, chords);
    EXPECT_EQ(text(s), c.want) << c.name;
  }
}

// A repeated chorus that adds the dominant of the next chord in the second
// half of each bar plays the same progression: the same letter.
TEST(Sections, ARepeatedChorusWithPassingChordsKeepsItsLetter) {
  const float bar = 2.0f;
  const uint8_t verse[] = {7, 4, 0, 2}, chorus[] = {0, 2, 11, 4};
  std::vector<protocol::ChordSpan> chords;
  std::vector<float> downbeats;
  float t = 0;
  for (int part = 0; part < 4; ++part) {
    const uint8_t* roots = part % 2 ? chorus : verse;
    for (int k = 0; k < 8; ++k, t += bar) {
      downbeats.push_back(t);
      const uint8_t root = roots[k % 4];
      if (part == 3) {
        const uint8_t next = roots[(k + 1) % 4];
        chords.push_back({.endSec = t + 0.5f * bar, .root = root, .startSec = t});
        chords.push_back({.endSec = t + bar, .root = static_cast<uint8_t>((next + 7) % 12), .startSec = t + 0.5f * bar});
      } else {
        chords.push_back({.endSec = t + bar, .root = root, .startSec = t});
      }
    }
  }
  Piece p = piece({{'A', t}});
  auto s = segment(half_second_grid(p.duration), downbeats, p.chroma, p.bands, 4, kRate, p.duration, chords);
  EXPECT_EQ(text(s), "A@0.000 B@16.00 A@32.00 B@48.00 end 64.00");
}

// A verse played twice running, a chorus, the verse again (8 s each, beats
// of 0.5 s), each beat with its own rhythm in the bands, read on a grid
// that slips a third of a beat early late in the first verse and beats
// steadily on from there: the copies of the verse keep in step with the
// beats' usual length, and the boundary between the first two is found.
TEST(Sections, AVersePlayedTwiceOnAGridThatSlips) {
  const float fps = 100.0f, beat = 0.5f, duration = 32.0f;
  const char form[] = "AABA";
  Piece p;
  p.chroma.rate = fps;
  p.duration = duration;
  for (int f = 0; f < static_cast<int>(duration * fps); ++f) {
    const float t = static_cast<float>(f) / fps;
    const int at = static_cast<int>(t / beat), in_part = at % 16;
    const size_t k = static_cast<size_t>(form[at / 16] - 'A');
    key::Profile c{};
    for (size_t i : {0, 4, 7}) c[(k * 5 + i) % 12] = 1.0f;
    p.chroma.frames.push_back(c);
    std::vector<float> b(6, -40.0f);
    const int hash = (in_part * 7 + static_cast<int>(k) * 3) % 11;
    const float onset = beat * (static_cast<float>(at) + 0.25f * static_cast<float>(hash % 4));
    if (t >= onset) b[static_cast<size_t>(hash) % 6] += 30.0f * std::exp(-(t - onset) / 0.08f);
    b[k] += 6.0f;
    p.bands.push_back(b);
  }
  std::vector<float> grid, downbeats;
  for (int i = 0; i <= 64; ++i) {
    grid.push_back(beat * static_cast<float>(i) - (i >= 14 ? beat / 3.0f : 0.0f));
    if (i % 4 == 0 && i < 64) downbeats.push_back(std::max(grid.back(), 0.0f));
  }
  grid.back() = duration;
  const auto s = segment(grid, downbeats, p.chroma, p.bands, 4, fps, duration);
  std::string labels;
  for (const Section& x : s) labels += x.label;
  EXPECT_EQ(labels, "AABA") << text(s);
  if (labels != "AABA") return;
  for (size_t i = 1; i < 4; ++i) EXPECT_NEAR(s[i].start, 8.0f * static_cast<float>(i), 0.25f) << text(s);
}

TEST(Sections, Labels) {
  const std::pair<size_t, const char*> cases[] = {{0, "A"},   {25, "Z"},  {26, "AA"},
                                                  {27, "AB"}, {52, "BA"}, {26 * 27 - 1, "ZZ"}};
  for (auto [c, want] : cases) EXPECT_EQ(label(c), want) << c;
}

// The timbre is the spectral envelope in octave-wide bands: levels moving
// between neighbouring onset bands (other notes of one sound) do not change
// it, a brighter sound does.
TEST(Sections, TimbreIsTheEnvelopeInOctaveWideBands) {
  // Three one-second cells each of: a tone in onset band 12, the same in band
  // 13 (one octave band), and that tone with a bright top added.
  key::Chroma chroma;
  chroma.rate = kRate;
  std::vector<std::vector<float>> bands;
  for (int cell = 0; cell < 9; ++cell) {
    for (int f = 0; f < 2; ++f) {
      chroma.frames.push_back(key::Profile{1.0f, 0, 0, 0, 0.7f, 0, 0, 0.5f, 0, 0, 0, 0});
      std::vector<float> b(48, -40.0f);
      b[cell / 3 == 1 ? 13 : 12] = -20.0f;
      if (cell / 3 == 2) {
        for (size_t j = 36; j < 48; ++j) b[j] = -25.0f;
      }
      bands.push_back(b);
    }
  }
  std::vector<float> grid;
  for (int k = 0; k <= 9; ++k) grid.push_back(static_cast<float>(k));
  const CellFeatures f = cell_features(grid, chroma, bands, kRate);
  EXPECT_EQ(f.bands, 8u);
  EXPECT_NEAR(f.similarity(1, 4), 1.0f, 1e-5f);
  EXPECT_LT(f.similarity(1, 7), 0.9f);
  // Fewer onset bands than that are taken one by one.
  std::vector<std::vector<float>> six(bands.size(), std::vector<float>(6, -40.0f));
  EXPECT_EQ(cell_features(grid, chroma, six, kRate).bands, 6u);
}

TEST(Sections, BandedSumsEqualTheFullMatrix) {
  Piece p = piece({{'A', 6.0f}, {'C', 4.0f}, {'B', 5.0f}});
  const auto grid = half_second_grid(p.duration);
  const CellFeatures f = cell_features(grid, p.chroma, p.bands, kRate);
  const size_t n = f.cells;
  ASSERT_EQ(n, 30u);
  std::vector<std::vector<float>> s(n, std::vector<float>(n));
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = i; j < n; ++j) s[i][j] = s[j][i] = f.similarity(i, j);
  }
  for (size_t i = 0; i < n; ++i) {
    EXPECT_GE(s[i][i], 0.99f);
    EXPECT_LE(s[i][i], 1.0001f);
  }
  for (long half : {2L, 3L, 7L}) {
    const auto banded = novelty(f, static_cast<size_t>(half));
    for (long i = 0; i < static_cast<long>(n); ++i) {
      float sum = 0;
      for (long a = -half; a < half; ++a) {
        for (long b = -half; b < half; ++b) {
          const long r = i + a, c = i + b;
          if (r < 0 || c < 0 || r >= static_cast<long>(n) || c >= static_cast<long>(n)) continue;
          const float x = (static_cast<float>(a) + 0.5f) / static_cast<float>(half);
          const float y = (static_cast<float>(b) + 0.5f) / static_cast<float>(half);
          const float w = std::exp(-2.0f * (x * x + y * y));
          sum += ((a < 0) == (b < 0) ? w : -w) * s[static_cast<size_t>(r)][static_cast<size_t>(c)];
        }
      }
      EXPECT_EQ(banded[static_cast<size_t>(i)], std::max(sum, 0.0f)) << half << " " << i;
    }
  }
  const std::pair<size_t, size_t> blocks[] = {{0, 12}, {12, 20}, {20, 30}, {5, 5}};
  for (auto [a0, a1] : blocks) {
    for (auto [b0, b1] : blocks) {
      double sum = 0;
      for (size_t i = a0; i < a1; ++i) {
        for (size_t j = b0; j < b1; ++j) sum += s[i][j];
      }
      const float want =
          a0 < a1 && b0 < b1 ? static_cast<float>(sum / (static_cast<double>(a1 - a0) * static_cast<double>(b1 - b0)))
                             : 0.0f;
      EXPECT_EQ(block_mean(f, a0, a1, b0, b1), want) << a0 << " " << b0;
    }
  }
}

}  // namespace sections_test
