// Chord estimation: the cell grid, the bass clean-up and evidence, the key
// bonus, decoding on hand-made chroma, and a synthesised progression.

#include "analyzer/chords.h"

#include <gtest/gtest.h>

#include <cmath>

#include "support/signals.h"

namespace chords_test {

using namespace analyzer;
using namespace analyzer::chords;
using key::Profile;
using protocol::Beats;
using protocol::ChordQuality;

Profile tones(std::initializer_list<size_t> pcs, float level = 1.0f) {
  Profile p{};
  for (size_t pc : pcs) p[pc] = level;
  return p;
}

// A chroma of two frames per second (one frame per half-second cell).
struct Frame {
  // The brace lists in the tests fill these fields in order: treble, bass, lowest, tonality. A new
  // field belongs at the end, or those lists would fill the wrong ones.
  Profile treble;
  Profile bass{};
  Profile lowest{};
  float tonal = 0.8f;
};
key::Chroma chroma_of(const std::vector<Frame>& frames) {
  key::Chroma c;
  // Frame i starts at i / 2 seconds, so a duration of half the frame count covers the frames
  // exactly.
  c.rate = 2.0f;
  c.treble_share = 1.0f;
  for (const Frame& f : frames) {
    Profile all{};
    for (size_t i = 0; i < 12; ++i) all[i] = f.treble[i] + f.bass[i];
    c.frames.push_back(all);
    c.treble.push_back(f.treble);
    c.bass.push_back(f.bass);
    c.lowest.push_back(f.lowest);
    c.tonal.push_back(f.tonal);
  }
  return c;
}

std::vector<Frame> repeat(const Frame& f, size_t n) { return std::vector<Frame>(n, f); }

TEST(Chords, GridCases) {
  struct Case {
    const char* name;
    std::optional<Beats> beats;
    float duration;
    std::vector<float> times;
    // N cells have N + 1 boundaries and N costs; costs[i] goes with the cell starting at times[i].
    // In the 4/4 case the downbeat at 1.0 s costs 0.8 and the beats after it 2.6, 1.6 and 2.6,
    // while the two cells before the first downbeat keep 1.6.
    std::vector<float> costs;
    float step;
  };
  auto every_half = [](float first, size_t n) {
    Beats b;
    for (size_t i = 0; i < n; ++i) b.times.push_back(first + 0.5f * static_cast<float>(i));
    return b;
  };
  Beats bars = every_half(0.0f, 12);
  bars.downbeats = {1.0f, 3.0f, 5.0f};
  Beats gap = every_half(0.0f, 8);
  gap.times.erase(gap.times.begin() + 4);  // 1.5 .. 2.5 s
  Beats tight = every_half(0.0f, 8);
  for (float& t : tight.times) t *= 0.2f;
  // Without usable beats, a remainder of 0.2 s joins the cell before it (0.5 to 1.2 s) and one of
  // 0.3 s stands alone (1.0 to 1.3 s). On a beat grid even the 0.1 s from 3.5 to 3.6 s stays a
  // cell.
  const Case cases[] = {
      {"no beats, 10 s: 20 cells of 0.5 s",
       std::nullopt,
       10.0f,
       {0, 0.5f, 1, 1.5f, 2, 2.5f, 3, 3.5f, 4, 4.5f, 5, 5.5f, 6, 6.5f, 7, 7.5f, 8, 8.5f, 9, 9.5f, 10},
       std::vector<float>(20, 1.6f),
       0.5f},
      {"three beats are too few", every_half(0.0f, 3), 1.2f, {0, 0.5f, 1.2f}, {1.6f, 1.6f}, 0.5f},
      {"beats 0.1 s apart are too close", tight, 1.3f, {0, 0.5f, 1.0f, 1.3f}, {1.6f, 1.6f, 1.6f}, 0.5f},
      {"first beat at 0.1 s moves to 0", every_half(0.1f, 4), 2.0f, {0, 0.6f, 1.1f, 1.6f, 2.0f},
       {1.6f, 1.6f, 1.6f, 1.6f}, 0.5f},
      {"first beat at 0.2 s gets a boundary at 0 before it", every_half(0.2f, 4), 2.0f,
       {0, 0.2f, 0.7f, 1.2f, 1.7f, 2.0f}, {1.6f, 1.6f, 1.6f, 1.6f, 1.6f}, 0.5f},
      {"4/4 bar penalties",
       bars,
       6.0f,
       {0, 0.5f, 1, 1.5f, 2, 2.5f, 3, 3.5f, 4, 4.5f, 5, 5.5f, 6},
       {1.6f, 1.6f, 0.8f, 2.6f, 1.6f, 2.6f, 0.8f, 2.6f, 1.6f, 2.6f, 0.8f, 2.6f},
       0.5f},
      {"a missing beat is filled", gap, 3.6f, {0, 0.5f, 1, 1.5f, 2, 2.5f, 3, 3.5f, 3.6f},
       std::vector<float>(8, 1.6f), 0.5f},
      {"extended towards both ends", every_half(1.3f, 4), 4.5f,
       {0, 0.3f, 0.8f, 1.3f, 1.8f, 2.3f, 2.8f, 3.3f, 3.8f, 4.3f, 4.5f}, std::vector<float>(10, 1.6f), 0.5f},
  };
  for (const Case& c : cases) {
    ChordGrid g = grid(c.beats, c.duration);
    ASSERT_EQ(g.times.size(), c.times.size()) << c.name;
    for (size_t i = 0; i < g.times.size(); ++i) EXPECT_NEAR(g.times[i], c.times[i], 1e-5f) << c.name << " " << i;
    EXPECT_EQ(g.costs, c.costs) << c.name;
    EXPECT_FLOAT_EQ(g.step, c.step) << c.name;
  }
}

// Four values sort to 1, 2, 3, 4, and index 4 / 2 picks 3 instead of the mean 2.5; an empty list
// gives 0.
TEST(Chords, MedianIsTheUpperMiddle) {
  EXPECT_EQ(median({}), 0.0f);
  EXPECT_EQ(median({3, 1, 2}), 2.0f);
  EXPECT_EQ(median({4, 1, 3, 2}), 3.0f);
}

TEST(Chords, NothingWithoutMaterial) {
  const auto c = chroma_of(repeat({tones({0, 4, 7})}, 10));
  EXPECT_TRUE(estimate_full(c, std::nullopt, std::nullopt, 0.0f).spans.empty());
  EXPECT_TRUE(estimate_full(key::Chroma{}, std::nullopt, std::nullopt, 5.0f).spans.empty());
  auto low_treble = c;
  // The frames hold a plain C major triad with tonality 0.8, so the low share has to silence them
  // by itself.
  low_treble.treble_share = 0.14f;
  auto r = estimate_full(low_treble, std::nullopt, std::nullopt, 5.0f);
  EXPECT_TRUE(r.spans.empty());
  EXPECT_EQ(r.bass, Profile{});
  Profile flat{};
  flat.fill(1.0f);
  EXPECT_TRUE(estimate_full(chroma_of(repeat({flat}, 10)), std::nullopt, std::nullopt, 5.0f).spans.empty());
}

TEST(Chords, ACleanTriadIsOneSpan) {
  const auto c = chroma_of(repeat({tones({0, 4, 7}), {}, tones({0})}, 10));
  auto r = estimate_full(c, std::nullopt, std::nullopt, 5.0f);
  ASSERT_EQ(r.spans.size(), 1u);
  EXPECT_EQ(r.spans[0].root, 0);
  EXPECT_EQ(r.spans[0].quality, ChordQuality::Maj);
  EXPECT_EQ(r.spans[0].startSec, 0.0f);
  EXPECT_EQ(r.spans[0].endSec, 5.0f);
  EXPECT_GT(r.spans[0].confidence, 0.5f);
  // The bass profile is empty in these frames, so the reported bass comes from the lowest note
  // alone.
  EXPECT_EQ(r.bass, tones({0}));
}

// C F G is also F sus2, and C D G is also G sus4; the lowest note C points to C as the root in
// both halves. Both forms share the one quality Sus, so the change at 2.0 s leaves no boundary.
TEST(Chords, Sus4BesideSus2IsOneSusSpan) {
  auto frames = repeat({tones({0, 5, 7}), {}, tones({0})}, 4);
  auto sus2 = repeat({tones({0, 2, 7}), {}, tones({0})}, 4);
  frames.insert(frames.end(), sus2.begin(), sus2.end());
  auto r = estimate_full(chroma_of(frames), std::nullopt, std::nullopt, 4.0f);
  ASSERT_EQ(r.spans.size(), 1u);
  EXPECT_EQ(r.spans[0].root, 0);
  EXPECT_EQ(r.spans[0].quality, ChordQuality::Sus);
}

TEST(Chords, NonTonalCellsLeaveGaps) {
  // A lone tonal cell between quiet ones is a span of its own.
  auto frames = repeat({tones({0, 4, 7}), {}, {}, 0.1f}, 3);
  // Cell 3, from 1.5 to 2.0 s. The six cells around it hold a clean C major triad, so it is their
  // tonality of 0.1 that keeps them out.
  frames.push_back({tones({7, 11, 2}), {}, tones({7})});
  auto tail = repeat({tones({0, 4, 7}), {}, {}, 0.1f}, 3);
  frames.insert(frames.end(), tail.begin(), tail.end());
  auto chroma = chroma_of(frames);
  auto r = estimate_full(chroma, std::nullopt, std::nullopt, 3.5f);
  ASSERT_EQ(r.spans.size(), 1u);
  EXPECT_EQ(r.spans[0].root, 7);
  EXPECT_EQ(r.spans[0].startSec, 1.5f);
  EXPECT_EQ(r.spans[0].endSec, 2.0f);
}

// The trace of one estimate.
std::string traced(const key::Chroma& c, std::optional<KeyHint> key, float duration) {
  ::setenv("ZELVO_CHORD_DEBUG", "1", 1);
  // gtest allows one stderr capture at a time, so each needs its GetCapturedStderr before another
  // starts. The estimate's return value is dropped; only the trace matters here.
  testing::internal::CaptureStderr();
  estimate_full(c, std::nullopt, key, duration);
  std::string text = testing::internal::GetCapturedStderr();
  ::unsetenv("ZELVO_CHORD_DEBUG");
  return text;
}

TEST(Chords, TheKeyBonusGoesToDiatonicChords) {
  // Each triad scores 1.0 (fit) + 0.5 (its root in the bass); in C major
  // G gets 0.04 more and F# does not.
  struct Case {
    const char* name;
    Frame frame;
    std::optional<KeyHint> key;
    // The leading bar ties the match to the first chord of the ranked list, because later ones
    // follow a comma.
    const char* best;
  };
  // KeyHint takes the tonic's pitch class and whether the key is minor. The diminished triad is
  // diatonic in A minor but ends at 1.49, 0.05 below a diatonic major triad.
  const Case cases[] = {
      {"G in C major", {tones({7, 11, 2}), {}, tones({7})}, KeyHint{0, false}, "| Gmaj 1.54"},
      {"G without a key", {tones({7, 11, 2}), {}, tones({7})}, std::nullopt, "| Gmaj 1.50"},
      {"F# in C major", {tones({6, 10, 1}), {}, tones({6})}, KeyHint{0, false}, "| F#maj 1.50"},
      {"F# in B major", {tones({6, 10, 1}), {}, tones({6})}, KeyHint{11, false}, "| F#maj 1.54"},
      {"Bdim in A minor", {tones({11, 2, 5}), {}, tones({11})}, KeyHint{9, true}, "| Bdim 1.49"},
  };
  for (const Case& c : cases) {
    const std::string text = traced(chroma_of(repeat(c.frame, 2)), c.key, 1.0f);
    EXPECT_NE(text.find(c.best), std::string::npos) << c.name << "\n" << text;
  }
}

TEST(Chords, UnclearSemitoneBassIsCleared) {
  // Cell 0 alone has a bass (C with C# beside it); cells 1–3 hold G, the
  // rest none, so only cell 0 stands above the typical bass.
  auto run = [](float cis) {
    std::vector<Frame> frames;
    Profile c_bass = tones({0});
    c_bass[1] = cis;
    frames.push_back({tones({0, 4, 7}), c_bass});
    for (int i = 0; i < 3; ++i) frames.push_back({tones({0, 4, 7}), tones({7})});
    for (int i = 0; i < 2; ++i) frames.push_back({tones({0, 4, 7})});
    return estimate_full(chroma_of(frames), std::nullopt, std::nullopt, 3.0f).bass;
  };
  // The two shares add up to 1 (about 0.714 and 0.286), which leaves no room for the G of cells
  // 1–3. With C# at 0.5 the bass is emptied, C included, so the limit lies between 0.4 and 0.5 of
  // the main note.
  const Profile kept = run(0.4f);
  EXPECT_NEAR(kept[0], 1.0f / 1.4f, 1e-6f);
  EXPECT_NEAR(kept[1], 0.4f / 1.4f, 1e-6f);
  EXPECT_EQ(run(0.5f), Profile{});
}

TEST(Chords, BassEvidenceBlendsWithTheLowestNote) {
  ChordCell quiet;  // no bass: the lowest note alone
  quiet.lowest = tones({4}, 0.5f);
  ChordCell strong;
  strong.bass = tones({0});
  strong.lowest = tones({4}, 0.5f);
  ChordCell half = quiet;
  half.bass = tones({0}, 0.25f);
  ChordCell g;  // the usual bass, which the others are measured against
  g.bass = tones({7});
  const std::vector<ChordCell> cells = {quiet, strong, half, g, g, g};
  // A result that is not empty sums to 1, so a lowest note of 0.5 alone comes out as 1. In `half`,
  // bass 0.25 over lowest 0.5 gives the bass a weight of 0.5 and the lowest note the rest. The G
  // cells come out empty: nothing in them rises above the usual bass, and they have no lowest
  // note.
  auto mix = bass_evidence(cells);
  ASSERT_EQ(mix.size(), 6u);
  EXPECT_EQ(mix[0], tones({4}));
  EXPECT_EQ(mix[1], tones({0}));  // X / L = 2: all bass
  Profile blend = tones({0}, 0.5f);
  blend[4] = 0.5f;
  EXPECT_EQ(mix[2], blend);  // X / L = 0.5
  EXPECT_EQ(mix[3], Profile{});
}

TEST(Chords, ABassBelowItsTriadReadsAsTheThird) {
  // The treble holds a triad over the bass's pitch class and, beside it, the
  // bass's fifth as its overtone would leave it; the triad's root is weaker
  // than its other tones, as a close voicing over a loud bass gives.
  auto profile = [](std::initializer_list<std::pair<size_t, float>> levels) {
    Profile p{};
    for (auto [pc, level] : levels) p[pc] = level;
    return p;
  };
  struct Case {
    const char* name;
    Profile treble;
    size_t bass;
    uint8_t root;
    ChordQuality quality;
  };
  // Over A, the notes F A C E can be F major on its third or A minor with a stray F. With F at
  // 0.6, an E at 0.3 is exactly half and passes for an overtone of A, giving F major; an E at 0.6
  // is too strong for that, giving A minor. In the last case E is 1.0 against F at 0.3, so A minor
  // holds.
  const Case cases[] = {
      {"F/A, the root twice the bass's fifth", profile({{5, 0.6f}, {9, 1.0f}, {0, 1.0f}, {4, 0.3f}}), 9, 5,
       ChordQuality::Maj},
      {"Am/C, the root twice the bass's fifth", profile({{9, 0.6f}, {0, 1.0f}, {4, 1.0f}, {7, 0.3f}}), 0, 9,
       ChordQuality::Min},
      {"the bass's fifth above half the root: read from the bass", profile({{5, 0.6f}, {9, 1.0f}, {0, 1.0f}, {4, 0.6f}}),
       9, 9, ChordQuality::Min},
      {"Am over A with F beside it", profile({{9, 1.0f}, {0, 1.0f}, {4, 1.0f}, {5, 0.3f}}), 9, 9, ChordQuality::Min},
  };
  for (const Case& c : cases) {
    const auto r = estimate_full(chroma_of(repeat({c.treble, tones({c.bass}), tones({c.bass})}, 10)), std::nullopt,
                                 std::nullopt, 5.0f);
    ASSERT_EQ(r.spans.size(), 1u) << c.name;
    EXPECT_EQ(r.spans[0].root, c.root) << c.name;
    EXPECT_EQ(r.spans[0].quality, c.quality) << c.name;
  }
}

TEST(Chords, AnInversionIsReadFromItsAttack) {
  // A held chord decays while its bass sounds on, so after the attack the
  // treble holds mostly the bass's pitch class; half-second cells, one
  // frame each, the bass alone in the bass profile.
  struct Level {
    size_t pc;
    float level;
  };
  struct Step {
    std::vector<Level> treble;
    size_t bass;
    size_t frames;
  };
  // Spans are compared by order, root and quality only; their boundaries are left free, as a chord
  // may be decoded a cell early.
  struct Want {
    uint8_t root;
    ChordQuality quality;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<Want> spans;
  };
  // In the first case C falls from 0.34 to 0.05 while E stays above 3, so the attack cell shows C
  // best. In the second the last three cells hold more E (0.5) than F (0.3) and would pass for A
  // minor on their own. The last two cases are a pair: D# and F# over a decaying G/B start nothing
  // new, but a jump from 1.0 to 3.0 with F# in place of G does.
  const Case cases[] = {
      {"C/E whose C fades after the attack",
       {{{{9, 1.0f}, {0, 1.0f}, {4, 1.0f}}, 0, 3},
        {{{9, 0.05f}, {0, 0.36f}, {4, 0.48f}}, 0, 1},
        {{{0, 0.34f}, {4, 3.75f}, {7, 0.95f}, {8, 0.28f}, {11, 0.06f}}, 4, 1},
        {{{0, 0.13f}, {4, 3.3f}, {7, 0.5f}, {8, 0.08f}}, 4, 1},
        {{{0, 0.05f}, {4, 4.1f}, {7, 0.19f}, {8, 0.14f}}, 4, 1},
        {{{0, 0.05f}, {4, 3.45f}, {5, 0.75f}, {11, 0.45f}}, 4, 1}},
       {{9, ChordQuality::Min}, {0, ChordQuality::Maj}}},
      {"F/A decoded from a cell early, a melody's E beside it",
       {{{{0, 1.0f}, {4, 1.0f}, {7, 1.0f}}, 0, 3},
        {{{9, 0.3f}, {0, 0.6f}, {4, 0.6f}}, 0, 1},
        {{{5, 2.0f}, {9, 2.0f}, {0, 2.0f}, {4, 0.6f}}, 9, 1},
        {{{9, 1.0f}, {0, 0.8f}, {4, 0.5f}, {5, 0.3f}}, 9, 3}},
       {{0, ChordQuality::Maj}, {5, ChordQuality::Maj}}},
      {"E minor struck over E stays E minor",
       {{{{4, 1.0f}, {7, 1.0f}, {11, 1.0f}, {0, 0.1f}}, 4, 1}, {{{4, 0.5f}, {7, 0.15f}, {11, 0.15f}}, 4, 7}},
       {{4, ChordQuality::Min}}},
      {"G/B drifting towards B major with no new attack",
       {{{{0, 1.0f}, {4, 1.0f}, {7, 1.0f}}, 0, 2},
        {{{11, 3.4f}, {2, 0.78f}, {3, 0.45f}, {7, 1.1f}}, 11, 1},
        {{{11, 2.2f}, {2, 0.3f}, {3, 0.45f}, {7, 0.53f}}, 11, 1},
        {{{11, 2.55f}, {2, 0.14f}, {3, 0.5f}, {7, 0.14f}, {1, 0.14f}}, 11, 1},
        {{{11, 1.36f}, {2, 0.09f}, {3, 0.35f}, {6, 0.18f}, {7, 0.09f}}, 11, 1}},
       {{0, ChordQuality::Maj}, {7, ChordQuality::Maj}}},
      {"B minor struck over B after G/B",
       {{{{11, 1.0f}, {2, 1.0f}, {7, 1.0f}}, 11, 4}, {{{11, 3.0f}, {2, 3.0f}, {6, 3.0f}}, 11, 4}},
       {{7, ChordQuality::Maj}, {11, ChordQuality::Min}}},
  };
  for (const Case& c : cases) {
    std::vector<Frame> frames;
    for (const Step& step : c.steps) {
      Profile treble{};
      for (Level l : step.treble) treble[l.pc] = l.level;
      for (size_t i = 0; i < step.frames; ++i) frames.push_back({treble, tones({step.bass}, 0.1f), tones({step.bass})});
    }
    const float seconds = 0.5f * static_cast<float>(frames.size());
    const auto r = estimate_full(chroma_of(frames), std::nullopt, std::nullopt, seconds);
    ASSERT_EQ(r.spans.size(), c.spans.size()) << c.name;
    for (size_t i = 0; i < c.spans.size(); ++i) {
      EXPECT_EQ(r.spans[i].root, c.spans[i].root) << c.name << ", span " << i;
      EXPECT_EQ(r.spans[i].quality, c.spans[i].quality) << c.name << ", span " << i;
    }
  }
}

// Piano-like tones with a few falling partials.
std::vector<float> chord_audio(const std::vector<std::vector<double>>& chords, double seconds_each, double rate) {
  const size_t each = static_cast<size_t>(seconds_each * rate);
  std::vector<float> out;
  for (const auto& notes : chords) {
    std::vector<float> seg(each, 0.0f);
    for (double midi : notes) {
      const double hz = 440.0 * std::pow(2.0, (midi - 69.0) / 12.0);
      for (int h = 1; h <= 3; ++h) {
        // The partials get 0.12, 0.06 and 0.04, or 0.22 per note, so the four notes of a chord add
        // up to at most 0.88 and stay below full scale.
        auto s = testsignals::sine(each, hz * h, 0.12f / static_cast<float>(h), rate);
        for (size_t i = 0; i < each; ++i) seg[i] += s[i];
      }
    }
    out.insert(out.end(), seg.begin(), seg.end());
  }
  return out;
}

TEST(Chords, AProgressionGivesItsRootsAndQualities) {
  // I–IV–V–vi in C major, two seconds each, with the root in the bass.
  const double rate = 22050.0;
  // The first note of each chord is the bass: 36, 41, 43 and 45 are pitch classes 0, 5, 7 and 9,
  // the roots expected below.
  auto audio = chord_audio({{36, 60, 64, 67}, {41, 60, 65, 69}, {43, 59, 62, 67}, {45, 60, 64, 69}}, 2.0, rate);
  JobCtx ctx;
  auto c = key::chroma(audio, ctx, static_cast<float>(rate));
  ASSERT_TRUE(c.ok());
  auto r = estimate_full(*c, std::nullopt, KeyHint{0, false}, 8.0f);
  struct Want {
    // Each lookup falls in the middle of a two-second chord, so a boundary may lie somewhat off
    // without failing the test.
    float at;
    uint8_t root;
    ChordQuality quality;
  };
  const Want wants[] = {{1.0f, 0, ChordQuality::Maj}, {3.0f, 5, ChordQuality::Maj}, {5.0f, 7, ChordQuality::Maj},
                        {7.0f, 9, ChordQuality::Min}};
  for (const Want& w : wants) {
    auto span = std::find_if(r.spans.begin(), r.spans.end(),
                             [&](const protocol::ChordSpan& s) { return s.startSec <= w.at && w.at < s.endSec; });
    ASSERT_NE(span, r.spans.end()) << w.at;
    EXPECT_EQ(span->root, w.root) << w.at;
    EXPECT_EQ(span->quality, w.quality) << w.at;
  }
  // Equal times pass, so spans may touch or leave gaps but not overlap.
  for (size_t i = 1; i < r.spans.size(); ++i) EXPECT_GE(r.spans[i].startSec, r.spans[i - 1].endSec);
}

// Held chords over a bass whose octave and twelfth sound louder than its
// fundamental, and louder than the chord tones, as a mix often renders them.
TEST(Chords, TheBassTwelfthIsNotTakenForAChordTone) {
  const double rate = 22050.0;
  const size_t n = static_cast<size_t>(4.0 * rate);
  auto add_tone = [&](std::vector<float>& out, double midi, std::initializer_list<float> partials) {
    const double hz = 440.0 * std::pow(2.0, (midi - 69.0) / 12.0);
    // Counts up with each amplitude, so the list gives partials 1, 2, 3 and so on.
    int h = 1;
    for (float amp : partials) {
      const auto s = testsignals::sine(n, hz * h++, amp, rate);
      for (size_t i = 0; i < n; ++i) out[i] += s[i];
    }
  };
  struct Case {
    const char* name;
    double bass;
    std::vector<double> voicing;
    uint8_t root;
    ChordQuality quality;
  };
  // The third partial lies 19 semitones above the bass: E (64) for A (45), B (59) for E (40).
  // Taken as chord tones, these would pull F/A towards A minor and C/E towards E minor. In the
  // other two cases the twelfth is the chord's real fifth, which the voicing plays too, and the
  // chord must still be found.
  const Case cases[] = {
      {"F/A", 45, {57, 60, 65, 72}, 5, ChordQuality::Maj},
      {"C/E", 40, {64, 67, 72, 79}, 0, ChordQuality::Maj},
      {"Am over A, its fifth on the twelfth", 45, {57, 60, 64, 76}, 9, ChordQuality::Min},
      {"C over C", 36, {60, 64, 67, 79}, 0, ChordQuality::Maj},
  };
  for (const Case& c : cases) {
    std::vector<float> audio(n, 0.0f);
    // The twelfth at 0.12 is twice the fundamental's 0.06 and well above the 0.07 of a chord tone.
    add_tone(audio, c.bass, {0.06f, 0.08f, 0.12f, 0.02f});
    for (double midi : c.voicing) add_tone(audio, midi, {0.07f, 0.02f});
    JobCtx ctx;
    const auto chroma = key::chroma(audio, ctx, static_cast<float>(rate));
    ASSERT_TRUE(chroma.ok()) << c.name;
    const auto r = estimate_full(*chroma, std::nullopt, std::nullopt, 4.0f);
    auto span = std::find_if(r.spans.begin(), r.spans.end(),
                             [](const protocol::ChordSpan& s) { return s.startSec <= 2.0f && 2.0f < s.endSec; });
    ASSERT_NE(span, r.spans.end()) << c.name;
    EXPECT_EQ(span->root, c.root) << c.name;
    EXPECT_EQ(span->quality, c.quality) << c.name;
  }
}

TEST(Chords, TheTrace) {
  auto frames = repeat({tones({0, 4, 7}), {}, tones({0})}, 2);
  // The triad keeps its shape at a thousandth of the level, so the trace shows a best fit of 1.00
  // and tonality 0.80 and still rejects the cell on energy.
  frames.push_back({tones({0, 4, 7}, 0.001f)});
  // The whole text is compared, so a change in the trace's wording, spacing or rounding must be
  // made here too. The rejected cell comes first, out of time order. Cmaj 1.50 is 1.0 for the fit
  // plus 0.5 for its root in the bass.
  EXPECT_EQ(traced(chroma_of(frames), std::nullopt, 1.5f),
            "chord debug: tonality p10 0.800 p50 0.800 p90 0.800, treble share 1.00, 2 of 3 segments tonal\n"
            "chord debug:    1.00-   1.50 not tonal: energy 0.00 of ref, best fit 1.00, tonality 0.80\n"
            "chord debug:    0.00-   0.50 Cmaj conf 0.84 ton 0.80 bass [C100] | Cmaj 1.50, C7 1.35, Cmaj7 1.35\n"
            "chord debug:    0.50-   1.00 Cmaj conf 0.84 ton 0.80 bass [C100] | Cmaj 1.50, C7 1.35, Cmaj7 1.35\n");
}

}  // namespace chords_test
