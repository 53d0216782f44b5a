/*
 * Checks single drum hits, rendered whole with render() or pulled sample by sample from a DrumHit.
 * A hit is set going by trigger(), yields samples from next() until `done` is set, and can then be
 * triggered again. Kind, settings, seed and rate fix the audio completely, so most checks compare
 * whole buffers for equality.
 */
#include "dsp/instruments/drums.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace drums_test {

using dsp::instruments::drums::DrumHit;
using dsp::instruments::drums::DrumKind;
using dsp::instruments::drums::DrumParams;
using dsp::instruments::drums::render;

struct Row {
  DrumKind kind;
  const char* name;
  std::size_t length;  // at 48 kHz with the default settings
  bool seeded;         // seed 2 sounds different from seed 1
};

// Nominal lengths: the decay 250 ms scaled per kind, plus 5 ms.
const Row kRows[] = {
    {DrumKind::Kick, "kick", 17040, true},       {DrumKind::Snare, "snare", 17640, true},
    {DrumKind::Clap, "clap", 19680, true},       {DrumKind::ClosedHat, "closed hat", 3120, true},
    {DrumKind::OpenHat, "open hat", 19440, true}, {DrumKind::Tom, "tom", 17040, true},
    {DrumKind::Rim, "rim", 3240, true},          {DrumKind::Cowbell, "cowbell", 12240, false},
    {DrumKind::Crash, "crash", 79440, true},     {DrumKind::Perc, "perc", 5640, true},
};

TEST(DrumHit, EveryKindIsDeterministicAndEndsAtZero) {
  for (const auto& r : kRows) {
    SCOPED_TRACE(r.name);
    const auto a = render(r.kind, DrumParams{}, 1, 48000.0f);
    // The kick's decay is scaled by 1.4: 250 * 1.4 + 5 = 355 ms, which is 17040 frames at 48 per
    // ms.
    ASSERT_EQ(a.size(), r.length);
    EXPECT_EQ(a.back(), 0.0f);
    float peak = 0.0f;
    for (float x : a) {
      ASSERT_TRUE(std::isfinite(x));
      peak = std::max(peak, std::fabs(x));
    }
    EXPECT_GT(peak, 0.01f);
    // Seed 0 plays as seed 1.
    EXPECT_EQ(render(r.kind, DrumParams{}, 0, 48000.0f), a);
    EXPECT_EQ(render(r.kind, DrumParams{}, 1, 48000.0f), a);
    // The cowbell is the one kind that ignores the seed, so for it the two buffers must be equal.
    EXPECT_EQ(render(r.kind, DrumParams{}, 2, 48000.0f) != a, r.seeded);
  }
}

TEST(DrumHit, LengthsAtTheEdgesOfTheRanges) {
  DrumParams crash;
  crash.decay = 4000.0f;
  EXPECT_EQ(render(DrumKind::Crash, crash, 1, 48000.0f).size(), 1267440u);  // 26405 ms
  DrumParams hat;
  hat.decay = 5.0f;  // 1.2 ms scaled, raised to 3 ms
  // 3 ms plus the fixed 5 ms is 8 ms, or 8 * 48 = 384 frames.
  EXPECT_EQ(render(DrumKind::ClosedHat, hat, 1, 48000.0f).size(), 384u);
}

TEST(DrumHit, TuneBeyond48SemitonesPlaysAtTheLimit) {
  DrumParams a, b;
  a.tune = 60.0f;
  b.tune = 48.0f;
  EXPECT_EQ(render(DrumKind::Snare, a, 5, 48000.0f), render(DrumKind::Snare, b, 5, 48000.0f));
  a.tune = -60.0f;
  b.tune = -48.0f;
  EXPECT_EQ(render(DrumKind::Tom, a, 5, 48000.0f), render(DrumKind::Tom, b, 5, 48000.0f));
}

TEST(DrumHit, NextAfterDoneIsSilentAndStill) {
  DrumHit hit(48000.0f);
  EXPECT_TRUE(hit.done);
  EXPECT_EQ(hit.next(), 0.0f);
  hit.trigger(DrumKind::Rim, DrumParams{}, 3);
  while (!hit.done) hit.next();
  // Calls after the end must leave the counter alone as well as return zero.
  const auto counter = hit.counter;
  EXPECT_EQ(hit.next(), 0.0f);
  EXPECT_EQ(hit.counter, counter);
  // A second trigger restarts the same hit.
  hit.trigger(DrumKind::Rim, DrumParams{}, 3);
  // The hit has already run once, so equality with render() shows that trigger() clears all that
  // the first run left behind.
  std::vector<float> again;
  while (!hit.done) again.push_back(hit.next());
  EXPECT_EQ(again, render(DrumKind::Rim, DrumParams{}, 3, 48000.0f));
}

}  // namespace drums_test
