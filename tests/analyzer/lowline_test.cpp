// The bass-line check, the low-line run finder and merge on hand-made
// frames, and the whole low-line segmentation on in-code bass signals.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "analyzer/lowline.h"
#include "support/signals.h"

namespace lowline_test {

using analyzer::JobCtx;
using analyzer::lowline::Frames;
using analyzer::lowline::Run;
using analyzer::protocol::TranscribedNote;
namespace lowline = analyzer::lowline;
namespace pitch = analyzer::pitch;

constexpr float kRate = 22050.0f;

TranscribedNote note(uint8_t key, float dur) {
  TranscribedNote n;
  n.key = key;
  n.durSec = dur;
  return n;
}

TEST(LowLine, IsLowTakesTheDurationWeightedMedianKey) {
  EXPECT_FALSE(lowline::is_low({}));
  EXPECT_TRUE(lowline::is_low({note(55, 1.0f)}));
  EXPECT_FALSE(lowline::is_low({note(56, 1.0f)}));
  EXPECT_TRUE(lowline::is_low({note(70, 0.4f), note(40, 0.6f)}));
  EXPECT_FALSE(lowline::is_low({note(70, 0.6f), note(40, 0.4f)}));
  EXPECT_TRUE(lowline::is_low({note(70, 0.0f), note(40, 0.0f)}));  // the lowest key
}

// Active frames at one pitch with agreeing track and a flat level.
Frames steady(size_t n, float midi) {
  return Frames{std::vector<float>(n, midi), std::vector<float>(n, -10.0f), std::vector<char>(n, 1),
                std::vector<char>(n, 1), {}, {}};
}

std::vector<std::pair<long, long>> pairs(const std::vector<Run>& runs) {
  std::vector<std::pair<long, long>> out;
  for (const Run& r : runs) out.push_back({r.start, r.end});
  return out;
}

TEST(LowLine, PitchChangesNeedThreeFramesAndOctavesNeedTheTrack) {
  using P = std::vector<std::pair<long, long>>;
  {  // a one-frame octave glitch
    auto f = steady(30, 33.0f);
    f.midi[15] = 45.0f;
    EXPECT_EQ(pairs(lowline::split_runs(f, 7.5f)), (P{{0, 30}}));
  }
  {  // a held fifth
    auto f = steady(30, 33.0f);
    for (size_t i = 15; i < 30; ++i) f.midi[i] = 40.0f;
    EXPECT_EQ(pairs(lowline::split_runs(f, 7.5f)), (P{{0, 15}, {15, 30}}));
  }
  for (const bool supported : {false, true}) {  // a held octave
    auto f = steady(30, 33.0f);
    for (size_t i = 15; i < 30; ++i) {
      f.midi[i] = 45.0f;
      f.agree[i] = supported;
    }
    EXPECT_EQ(pairs(lowline::split_runs(f, 7.5f)), supported ? (P{{0, 15}, {15, 30}}) : (P{{0, 30}}));
  }
  {  // the last two frames cannot confirm a change
    auto f = steady(30, 33.0f);
    f.midi[28] = f.midi[29] = 40.0f;
    EXPECT_EQ(pairs(lowline::split_runs(f, 7.5f)), (P{{0, 30}}));
  }
}

TEST(LowLine, ReAttacksSplitFromTheFifthFrameOn) {
  using P = std::vector<std::pair<long, long>>;
  struct Case {
    long at;
    float rise;
    P runs;
  };
  for (const Case& c : {Case{10, 7.5f, {{0, 10}, {10, 30}}}, Case{10, 7.4f, {{0, 30}}}, Case{4, 7.5f, {{0, 4}, {4, 30}}},
                        Case{1, 7.5f, {{0, 30}}}}) {
    auto f = steady(30, 33.0f);
    for (long i = c.at; i < 30; ++i) f.level[i] += c.rise;
    EXPECT_EQ(pairs(lowline::split_runs(f, 7.5f)), c.runs) << c.at << " " << c.rise;
  }
}

// A slapped or hard-plucked low string reads a harmonic for its first
// frames: within a struck note that is no new note. A run that opens at a
// pitch change without a rise in level (legato) keeps the change.
TEST(LowLine, AStrikeReadAtAHarmonicStaysWithItsNote) {
  using P = std::vector<std::pair<long, long>>;
  struct Case {
    const char* name;
    float second;  // the pitch the second note's first frames read
    float jump;    // the second note's rise in level
    P runs;
  };
  for (const Case& c : {Case{"struck", 40.0f, 8.0f, {{0, 20}, {20, 40}}},
                        Case{"legato", 36.0f, 0.0f, {{0, 20}, {20, 25}, {25, 40}}}}) {
    auto f = steady(40, 33.0f);
    for (long i = 0; i < 5; ++i) f.midi[i] = 40.0f;
    for (long i = 20; i < 25; ++i) f.midi[i] = c.second;
    for (long i = 25; i < 40; ++i) f.midi[i] = c.jump > 0.0f ? 33.0f : 40.0f;
    for (long i = 20; i < 40; ++i) f.level[i] += c.jump;
    f.attack.assign(40, 0.0f);
    f.attack[0] = 8.0f;
    f.attack[20] = c.jump;
    EXPECT_EQ(pairs(lowline::split_runs(f, 7.5f)), c.runs) << c.name;
  }
}

// A slapped low string struck again at its own pitch: the frames read the
// old ring and the new strike together, one to two semitones flat, from just
// before the strike until they settle back; a strike read at three halves of
// its fundamental (its third harmonic halved) until the string settles; its
// thump read low a few frames before the attack; and a hard strike's pitch
// falling for longer than the settle window. None is a note of its own.
TEST(LowLine, AStrikeAtTheHeldPitchMisreadForAMomentIsOneNote) {
  using P = std::vector<std::pair<long, long>>;
  {  // flat from three frames before the strike, back ten frames after it
    auto f = steady(60, 28.0f);
    const float read[] = {27.2f, 27.0f, 26.9f, 26.9f, 26.9f, 27.0f, 27.2f, 27.4f, 27.6f, 27.8f, 27.9f};
    for (long i = 0; i < 11; ++i) f.midi[30 + i] = read[i];
    f.attack.assign(60, 0.0f);
    f.attack[33] = 10.0f;
    EXPECT_EQ(pairs(lowline::split_runs(f, 7.5f)), (P{{0, 33}, {33, 60}}));
  }
  {  // a fifth above until the string settles; the track never voices it
    auto f = steady(60, 33.0f);
    for (long i = 5; i < 15; ++i) f.midi[i] = 40.02f;
    std::fill(f.agree.begin(), f.agree.end(), 0);
    f.attack.assign(60, 0.0f);
    f.attack[0] = 8.0f;
    EXPECT_EQ(pairs(lowline::split_runs(f, 7.5f)), (P{{0, 60}}));
  }
  {  // flat by more than two semitones, the strike six frames after the dip
    auto f = steady(60, 28.0f);
    const float read[] = {27.4f, 26.9f, 26.5f, 26.2f, 26.0f, 25.9f, 26.1f,
                          26.3f, 26.6f, 26.9f, 27.3f, 27.6f, 27.8f, 27.95f};
    for (long i = 0; i < 14; ++i) f.midi[30 + i] = read[i];
    f.attack.assign(60, 0.0f);
    f.attack[36] = 10.0f;
    EXPECT_EQ(pairs(lowline::split_runs(f, 7.5f)), (P{{0, 36}, {36, 60}}));
  }
  {  // the slap's thump read an octave and a semitone low, three frames early
    auto f = steady(60, 43.0f);
    for (long i = 30; i < 40; ++i) f.midi[i] = 30.0f;
    f.attack.assign(60, 0.0f);
    f.attack[33] = 15.0f;
    EXPECT_EQ(pairs(lowline::split_runs(f, 7.5f)), (P{{0, 30}, {30, 60}}));
  }
  {  // struck hard: three semitones sharp, falling for 16 frames
    auto f = steady(60, 28.14f);
    std::fill(f.level.begin(), f.level.end(), -31.0f);
    f.attack.assign(60, 0.0f);
    const float read[][3] = {{29.87f, -31.7f, 0.6f},  {30.75f, -32.0f, 2.6f},  {19.04f, -28.0f, 3.1f},
                             {19.14f, -27.6f, 5.5f},  {31.15f, -26.7f, 5.9f},  {31.07f, -25.9f, 7.4f},
                             {30.91f, -25.4f, 6.4f},  {30.66f, -25.6f, 1.0f},  {30.27f, -26.7f, -1.6f},
                             {29.67f, -26.7f, -0.6f}, {29.28f, -27.5f, 0.0f},  {29.0f, -27.8f, -0.5f},
                             {28.71f, -27.7f, -0.8f}, {28.49f, -28.8f, 0.1f},  {28.33f, -28.5f, 0.0f},
                             {28.23f, -29.6f, 0.0f},  {27.91f, -29.4f, 0.0f},  {28.15f, -30.3f, 0.1f}};
    for (long i = 0; i < 18; ++i) {
      f.midi[20 + i] = read[i][0];
      f.level[20 + i] = read[i][1];
      f.attack[20 + i] = read[i][2];
      f.agree[20 + i] = 0;
    }
    EXPECT_EQ(pairs(lowline::split_runs(f, 7.5f)), (P{{0, 20}, {20, 60}}));
  }
}

// A run's key is read where the string has settled and before it dies away,
// and a harmonic read halved (a fifth up) or whole (an octave up) gives way to
// the fundamental.
TEST(LowLine, ARunsPitchIsTheSettledStringsFundamental) {
  struct Case {
    const char* name;
    std::vector<float> read;
    float pitch;        // NaN: none
    size_t released = 0;  // last frames 30 dB down
  };
  auto rep = [](std::vector<float> v, size_t count, float x) {
    v.insert(v.end(), count, x);
    return v;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> slapped = {30.79f, 30.69f, 30.57f, 30.44f, 30.27f, 30.04f, 29.72f, 29.45f, 29.18f,
                                      28.91f, 28.66f, 28.45f, 28.31f, 28.22f, 28.17f, 28.14f, 28.13f, 28.13f,
                                      28.13f, 28.18f, 28.29f, 28.54f, 29.09f, 30.38f, 18.89f};
  const auto dying = rep(rep(rep(rep({}, 5, 26.7f), 15, 43.0f), 21, 55.0f), 3, 62.0f);
  for (const Case& c : {Case{"held", rep({}, 20, 33.0f), 33.0f}, Case{"slapped, settling from sharp", slapped, 28.29f},
                        Case{"fifth above for most settled frames", rep(rep(rep({}, 8, 34.0f), 8, 33.0f), 12, 40.02f), 33.0f},
                        Case{"a few frames a fifth below", rep(rep(rep({}, 12, 34.0f), 4, 33.0f), 14, 40.0f), 40.0f},
                        Case{"an octave up as it dies", dying, 43.0f, 15}, Case{"none read", rep({}, 6, nan), nan}}) {
    std::vector<float> level(c.read.size(), -10.0f);
    std::fill(level.end() - static_cast<long>(c.released), level.end(), -40.0f);
    const float p = lowline::run_pitch(c.read, level);
    if (std::isnan(c.pitch)) {
      EXPECT_TRUE(std::isnan(p)) << c.name;
    } else {
      EXPECT_NEAR(p, c.pitch, 1e-3f) << c.name;
    }
  }
}

TEST(LowLine, ShortRunsJoinANeighbourStayOrGo) {
  using P = std::vector<std::pair<long, long>>;
  auto runs = [](P in) {
    std::vector<lowline::Run> r;
    for (auto [s, e] : in) r.push_back({s, e});
    return r;
  };
  EXPECT_EQ(pairs(lowline::merge_runs(runs({{0, 20}, {30, 32}, {40, 60}}), 6)), (P{{0, 20}, {40, 60}}));
  EXPECT_EQ(pairs(lowline::merge_runs(runs({{0, 20}, {30, 33}, {40, 60}}), 6)), (P{{0, 20}, {30, 33}, {40, 60}}));
  // Both neighbours close: the longer one takes it, the previous on a tie.
  EXPECT_EQ(pairs(lowline::merge_runs(runs({{0, 20}, {21, 23}, {25, 40}}), 6)), (P{{0, 23}, {25, 40}}));
  EXPECT_EQ(pairs(lowline::merge_runs(runs({{0, 10}, {12, 14}, {16, 40}}), 6)), (P{{0, 10}, {12, 40}}));
  EXPECT_EQ(pairs(lowline::merge_runs(runs({{0, 10}, {12, 14}, {16, 26}}), 6)), (P{{0, 14}, {16, 26}}));
}

std::vector<TranscribedNote> low_notes(const std::vector<float>& x, pitch::SegmentParams p = {}) {
  auto t = pitch::track(x, JobCtx{}, kRate, 25.956544f, 4434.922f);
  EXPECT_TRUE(t.ok());
  if (!t.ok()) return {};
  auto notes = lowline::segment(x, *t, p, JobCtx{}, kRate);
  EXPECT_TRUE(notes.ok());
  return notes.ok() ? *notes : std::vector<TranscribedNote>{};
}

TEST(LowLine, TooShortASignalGivesNoNotes) {
  EXPECT_TRUE(low_notes(testsignals::sine(4 * 221 - 1, 55.0, 0.5f, kRate)).empty());
}

TEST(LowLine, ASustainedBassNoteStaysOneNote) {
  const auto notes = low_notes(testsignals::sine(22050, 55.0, 0.5f, kRate));
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].key, 33);
  ASSERT_TRUE(notes[0].cents);
  EXPECT_LE(std::fabs(*notes[0].cents), 50.0f);
  EXPECT_EQ(notes[0].vel, 1.0f);
  EXPECT_GT(notes[0].durSec, 0.9f);
}

TEST(LowLine, TouchingNotesKeepTheirFrameBoundary) {
  // A1 then D2, phase-continuous.
  std::vector<float> x(44100);
  double phase = 0.0;
  for (size_t i = 0; i < x.size(); ++i) {
    x[i] = 0.5f * static_cast<float>(std::sin(phase));
    phase += 2.0 * std::numbers::pi * (i < 22050 ? 55.0 : 73.416) / kRate;
  }
  const auto notes = low_notes(x);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].key, 33);
  EXPECT_EQ(notes[1].key, 38);
  EXPECT_NEAR(notes[0].startSec + notes[0].durSec, notes[1].startSec, 1.5e-3);
  const double frames = notes[1].startSec * kRate / 221.0;  // on the 10 ms grid
  EXPECT_NEAR(frames, std::round(frames), 0.11);
}

// Plucks of one low string, each struck anew at its own pitch, its upper
// harmonics fading a little faster than its lower ones (by `fade` per second
// and harmonic); the finger stops the old note over its last `damp` seconds
// (down by `damp_db`) or a rest of `gap` seconds parts them.
struct Plucks {
  double hz = 82.407, len = 0.27, damp = 0.012, damp_db = 15.0, gap = 0.0, fade = 0.5;
  int count = 16;
};

std::vector<float> plucks(const Plucks& c) {
  std::vector<float> x(static_cast<size_t>((0.2 + c.count * (c.len + c.gap) + 0.3) * kRate), 0.0f);
  for (int k = 0; k < c.count; ++k) {
    const size_t a = static_cast<size_t>((0.2 + k * (c.len + c.gap)) * kRate);
    const size_t n = static_cast<size_t>(c.len * kRate);
    for (size_t i = 0; i < n && a + i < x.size(); ++i) {
      const double t = static_cast<double>(i) / kRate;
      double v = 0.0;
      for (int h = 1; h <= 8; ++h)
        v += std::exp(-t * c.fade * h) * std::sin(2.0 * std::numbers::pi * h * c.hz * static_cast<double>(a + i) / kRate) / h;
      const double attack = std::min(t / 0.003, 1.0);
      const double stop = std::pow(10.0, -c.damp_db / 20.0 * std::clamp((t - (c.len - c.damp)) / c.damp, 0.0, 1.0));
      x[a + i] = static_cast<float>(0.3 * attack * stop * v);
    }
  }
  return x;
}

// Notes re-struck on one key, with no rest or a short one, are a note each:
// the new pluck's rise out of the old note's end is a re-attack even where
// the level over a few periods hardly moves.
TEST(LowLine, NotesReStruckOnOneKeyAreANoteEach) {
  std::vector<std::pair<std::string, Plucks>> cases;
  for (double db : {10.0, 20.0}) cases.push_back({"E2, stopped by " + std::to_string(db) + " dB", {.damp_db = db}});
  cases.push_back({"G2, stopped by 15 dB", {.hz = 97.999}});
  cases.push_back({"E2, 15 ms rests", {.damp = 0.004, .gap = 0.015}});
  for (const auto& [name, c] : cases) {
    const auto notes = low_notes(plucks(c));
    const int key = static_cast<int>(std::lround(69.0 + 12.0 * std::log2(c.hz / 440.0)));
    EXPECT_EQ(notes.size(), static_cast<size_t>(c.count)) << name;
    for (int k = 0; k < c.count; ++k) {
      const double start = 0.2 + k * (c.len + c.gap);
      bool found = false;
      for (const auto& n : notes) found = found || (n.key == key && std::fabs(n.startSec - start) <= 0.05);
      EXPECT_TRUE(found) << name << ", pluck " << k;
    }
  }
}

// A legato reed or bowed line whose third harmonic outweighs its weak
// fundamental, so the spectrum reads the harmonic: a held note's level over
// that reading's period ripples at the true period, and is no re-attack.
TEST(LowLine, ALineReadAtAHarmonicIsANoteAPlayedNote) {
  const int keys[] = {38, 41, 43, 45, 43, 41, 38, 36};
  const double amps[] = {0.2, 0.6, 1.0, 0.7, 0.5, 0.3};
  const double len = 0.6, lead = 0.2;
  std::vector<float> x(static_cast<size_t>((lead + std::size(keys) * len + 0.3) * kRate), 0.0f);
  double phase = 0.0;
  for (size_t k = 0; k < std::size(keys); ++k) {
    const double hz = 440.0 * std::pow(2.0, (keys[k] - 69) / 12.0);
    const size_t a = static_cast<size_t>((lead + static_cast<double>(k) * len) * kRate);
    const size_t n = static_cast<size_t>(len * kRate);
    for (size_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(i) / kRate;
      double env = 1.0;
      if (k == 0) env = std::min(t / 0.03, 1.0);
      if (k + 1 == std::size(keys)) env = std::min(env, (len - t) / 0.03);
      double v = 0.0;
      for (size_t h = 0; h < std::size(amps); ++h) v += amps[h] * std::sin(static_cast<double>(h + 1) * phase);
      x[a + i] = static_cast<float>(0.15 * env * v);
      phase += 2.0 * std::numbers::pi * hz / kRate;
    }
  }
  const auto notes = low_notes(x);
  EXPECT_EQ(notes.size(), std::size(keys));
  for (size_t k = 0; k < std::size(keys); ++k) {
    const double start = lead + static_cast<double>(k) * len;
    bool found = false;
    for (const auto& n : notes) found = found || std::fabs(n.startSec - start) <= 0.05;
    EXPECT_TRUE(found) << "note " << k;
  }
}

}  // namespace lowline_test
