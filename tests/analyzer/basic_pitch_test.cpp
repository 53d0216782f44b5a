// Note extraction of the note model on hand-made activation matrices.

#include <gtest/gtest.h>

#include <tuple>

#include "analyzer/basic_pitch.h"

namespace basic_pitch_test {

namespace bp = analyzer::basic_pitch;
using bp::Activations;
using bp::NoteParams;

// The matrices are flat, one row per frame, so a cell sits at t * kKeys (or t * kContour) plus its
// column. Frame times advance by 256 samples at 22050 Hz, about 11.6 ms.
Activations blank(size_t frames) {
  Activations a;
  a.n_frames = frames;
  a.frames.assign(frames * bp::kKeys, 0.0f);
  a.onsets.assign(frames * bp::kKeys, 0.0f);
  a.contours.assign(frames * bp::kContour, 0.0f);
  for (size_t t = 0; t < frames; ++t) a.times.push_back(static_cast<float>(t) * 256.0f / 22050.0f);
  return a;
}

// Note activation `v` on `key` for frames [from, to).
void hold(Activations& a, int key, size_t from, size_t to, float v) {
  // Key 21 is column 0, so a lower key would land outside its row. The value is assigned, not
  // added: where calls overlap, the later one wins.
  for (size_t t = from; t < to; ++t) a.frames[t * bp::kKeys + static_cast<size_t>(key - 21)] = v;
}

using Ev = std::tuple<size_t, size_t, size_t>;  // start, end, key
std::vector<Ev> events(const Activations& a, const NoteParams& p) {
  std::vector<Ev> out;
  for (const auto& e : bp::notes_polyphonic(a, p)) out.push_back({e.start, e.end, e.key});
  return out;
}

TEST(BasicPitchNotes, FewerThanThreeFramesGiveNothing) {
  auto a = blank(2);
  hold(a, 60, 0, 2, 0.9f);
  EXPECT_TRUE(bp::notes(a, NoteParams{}).empty());
}

TEST(BasicPitchNotes, AConstantActivationLeavesTheOnsetsAlone) {
  auto a = blank(30);
  hold(a, 69, 0, 30, 0.8f);
  // 48 is the column of key 69, since 69 - 21 = 48.
  a.onsets[10 * bp::kKeys + 48] = 0.6f;
  // The onset at 10 runs to the last frame; the energy before it is
  // claimed from its strongest (earliest) cell.
  EXPECT_EQ(events(a, NoteParams{}), (std::vector<Ev>{{10, 29, 69}, {0, 9, 69}}));
  // A rise in the activation would have become an onset of its own.
  auto b = blank(30);
  // The second call overwrites frames 20 to 29, which leaves a step from 0.5 to 0.8 at frame 20,
  // ten frames after the given onset.
  hold(b, 69, 0, 30, 0.5f);
  hold(b, 69, 20, 30, 0.8f);
  b.onsets[10 * bp::kKeys + 48] = 0.6f;
  EXPECT_EQ(events(b, NoteParams{})[0], (Ev{20, 29, 69}));
}

// The higher key is both written first and louder, so neither would explain the expected order.
TEST(BasicPitchNotes, NotesStartingTogetherComeOutInKeyOrder) {
  auto a = blank(40);
  hold(a, 72, 5, 25, 0.9f);
  hold(a, 60, 5, 25, 0.5f);
  const auto notes = bp::notes(a, NoteParams{});
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].key, 60);
  EXPECT_EQ(notes[1].key, 72);
  EXPECT_EQ(notes[0].startSec, notes[1].startSec);
  EXPECT_FLOAT_EQ(notes[0].vel, 0.5f);
  EXPECT_FLOAT_EQ(notes[1].vel, 0.9f);
}

TEST(BasicPitchNotes, CentsComeFromContoursOfAtLeastFiveHundredths) {
  struct Case {
    int bin;
    float v;
    // One bin is a third of a semitone. EXPECT_FLOAT_EQ tolerates only four units in the last
    // place, so the result has to be rounded to a tenth: 33.333 would not pass for 33.3.
    std::optional<float> cents;
  };
  // Key 69 is centred on contour bin 145.
  for (const Case& c : {Case{145, 0.04f, std::nullopt}, Case{145, 0.06f, 0.0f}, Case{146, 1.0f, 33.3f},
                        Case{144, 1.0f, -33.3f}}) {
    auto a = blank(40);
    hold(a, 69, 5, 25, 0.9f);
    for (size_t t = 0; t < 40; ++t) a.contours[t * bp::kContour + static_cast<size_t>(c.bin)] = c.v;
    const auto notes = bp::notes(a, NoteParams{});
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].cents.has_value(), c.cents.has_value()) << c.bin << " " << c.v;
    if (c.cents && notes[0].cents) {
      EXPECT_FLOAT_EQ(*notes[0].cents, *c.cents);
    }
  }
}

// Frames [5, 7) give start 5 and end 6, so the end names the last held frame; a single frame would
// end where it starts and have no length.
TEST(BasicPitchNotes, AZeroMinimumStillNeedsOneFrame) {
  NoteParams p;
  p.min_frames = 0;
  auto one = blank(40);
  hold(one, 60, 5, 6, 0.9f);
  EXPECT_TRUE(events(one, p).empty());
  auto two = blank(40);
  hold(two, 60, 5, 7, 0.9f);
  EXPECT_EQ(events(two, p), (std::vector<Ev>{{5, 6, 60}}));
}

TEST(BasicPitchNotes, TheKeyRangeClearsBinsOutsideIt) {
  auto a = blank(40);
  hold(a, 21, 5, 25, 0.9f);
  hold(a, 60, 5, 25, 0.9f);
  hold(a, 62, 5, 25, 0.9f);
  hold(a, 108, 5, 25, 0.9f);
  // Both limits are inclusive, as keys(60, 60) still returns 60. They may reach past the 21 to 108
  // used here.
  auto keys = [&](uint8_t lo, uint8_t hi) {
    NoteParams p;
    p.min_key = lo;
    p.max_key = hi;
    std::vector<int> out;
    for (const auto& n : bp::notes(a, p)) out.push_back(n.key);
    return out;
  };
  EXPECT_EQ(keys(0, 127), (std::vector<int>{21, 60, 62, 108}));
  EXPECT_EQ(keys(21, 108), (std::vector<int>{21, 60, 62, 108}));
  EXPECT_EQ(keys(60, 60), (std::vector<int>{60}));
  EXPECT_EQ(keys(22, 107), (std::vector<int>{60, 62}));
  EXPECT_TRUE(keys(0, 20).empty());
}

}  // namespace basic_pitch_test
