/*
 * Pins the whole transitions family against a table and then tests the numeric building blocks and
 * the character of the rendered sounds. The table in rows() and the list returned by the library
 * are compared by position, so their order is part of what is tested. Rendering is done once, on
 * the first call of family(), and the tests share the result without changing it. Raw renders are
 * used to check what the generators produce, and finished ones to check how a sound develops after
 * mastering.
 */
#include "dsp/factory/transitions.h"

#include <cmath>
#include <optional>
#include <set>
#include <span>

#include <gtest/gtest.h>

#include "dsp/analysis.h"
#include "dsp/factory/stats.h"
#include "tests/dsp/factory/family.h"

namespace transitions_test {

namespace tr = dsp::factory::transitions;
using dsp::factory::Channels;
using factorytest::Expected;

// One row of the list as the family table gives it.
struct Row {
  // The table fills these fields by position, so a change in their order must be repeated in every
  // row.
  const char* path;
  const char* name;
  const char* kind;
  // Empty for sounds that are not tied to a bar length.
  std::optional<std::uint32_t> bars;
  std::size_t channels;
  float fade_in_ms;
  float fade_out_ms;
  float hpf_hz;
  float tail_db;
  // The root note, empty for sounds without one.
  std::optional<std::uint8_t> root;
};

// Built on the first call and kept for the rest of the run. A row's index must equal the index of
// its entry in the list, so a new entry belongs at the same place in both.
const std::vector<Row>& rows() {
  // After path, name and kind a row gives bars, channels, fade in and fade out in ms, high-pass in
  // Hz, tail in dB and root. An empty pair of braces leaves an optional value unset.
  static const std::vector<Row> table = {
      {"fx/riser/filtered-saw-riser-1bar.wav", "Filtered Saw Riser 1 Bar", "riser", 1, 2, 5, 3, 12, -60, 53},
      {"fx/riser/filtered-saw-riser-2bar.wav", "Filtered Saw Riser 2 Bars", "riser", 2, 2, 5, 3, 12, -60, 57},
      {"fx/riser/filtered-saw-riser-4bar.wav", "Filtered Saw Riser 4 Bars", "riser", 4, 2, 5, 3, 12, -60, 48},
      {"fx/riser/tension-sub-riser-2bar.wav", "Tension Sub Riser 2 Bars", "riser", 2, 2, 5, 3, 12, -60, {}},
      {"fx/riser/snare-noise-build-1bar.wav", "Snare Noise Build 1 Bar", "riser", 1, 2, 2, 3, 12, -60, {}},
      {"fx/riser/endless-rise-2bar.wav", "Endless Rise 2 Bars", "riser", 2, 2, 5, 3, 12, -60, {}},
      {"fx/riser/rumble-riser-2bar.wav", "Rumble Riser 2 Bars", "riser", 2, 1, 5, 3, 12, -60, {}},
      {"fx/riser/pluck-climb-2bar.wav", "Pluck Climb Riser 2 Bars", "riser", 2, 2, 5, 3, 12, -60, 60},
      {"fx/riser/noise-wash-1bar.wav", "Noise Wash Riser 1 Bar", "riser", 1, 2, 5, 3, 12, -60, {}},
      {"fx/downlifter/pitch-fall-1bar.wav", "Pitch Fall Downlifter 1 Bar", "downlifter", 1, 2, 0.15f, 5, 12, -60, {}},
      {"fx/downlifter/pitch-fall-2bar.wav", "Pitch Fall Downlifter 2 Bars", "downlifter", 2, 2, 0.15f, 5, 12, -60, {}},
      {"fx/downlifter/filtered-chord-fall-2bar.wav", "Filtered Chord Fall 2 Bars", "downlifter", 2, 2, 0.15f, 5, 12,
       -60, 48},
      {"fx/downlifter/crash-noise-fall-1bar.wav", "Crash Noise Fall 1 Bar", "downlifter", 1, 2, 0.15f, 5, 12, -60, {}},
      {"fx/downlifter/deep-fall-1bar.wav", "Deep Fall Downlifter 1 Bar", "downlifter", 1, 1, 0.15f, 5, 18, -60, {}},
      {"fx/swell/reverse-pad-swell-1bar.wav", "Reverse Pad Swell 1 Bar", "swell", 1, 2, 10, 3, 12, -60, 57},
      {"fx/swell/reverse-vocal-swell-1bar.wav", "Reverse Vocal Swell 1 Bar", "swell", 1, 2, 10, 3, 12, -60, 57},
      {"fx/swell/volume-swell-1bar.wav", "Chord Volume Swell 1 Bar", "swell", 1, 2, 10, 3, 12, -60, 48},
      {"fx/swell/reverse-pad-swell-2bar.wav", "Reverse Pad Swell 2 Bars", "swell", 2, 2, 10, 3, 12, -60, 57},
      {"fx/swell/reverse-vocal-swell-2bar.wav", "Reverse Vocal Swell 2 Bars", "swell", 2, 2, 10, 3, 12, -60, 57},
      {"fx/swell/volume-swell-2bar.wav", "Chord Volume Swell 2 Bars", "swell", 2, 2, 10, 3, 12, -60, 48},
      {"fx/swell/metallic-swell-1bar.wav", "Metallic Reverse Swell 1 Bar", "swell", 1, 2, 10, 3, 12, -60, {}},
      {"fx/swell/reverse-snare-1bar.wav", "Reverse Snare Swell 1 Bar", "swell", 1, 2, 10, 3, 12, -60, {}},
      {"fx/reverse-cymbal/dark-reverse-crash-1bar.wav", "Dark Reverse Crash 1 Bar", "reverse-cymbal", 1, 2, 5, 2, 12,
       -60, {}},
      {"fx/reverse-cymbal/dark-reverse-crash-2bar.wav", "Dark Reverse Crash 2 Bars", "reverse-cymbal", 2, 2, 5, 2, 12,
       -60, {}},
      {"fx/reverse-cymbal/reverse-ride-1bar.wav", "Reverse Ride 1 Bar", "reverse-cymbal", 1, 2, 5, 2, 12, -60, {}},
      {"fx/reverse-cymbal/reverse-sizzle-1bar.wav", "Reverse Sizzle Cymbal 1 Bar", "reverse-cymbal", 1, 2, 5, 2, 12,
       -60, {}},
      {"fx/whoosh/short.wav", "Short Whoosh", "whoosh", {}, 2, 1, 4, 12, -70, {}},
      {"fx/whoosh/short-dark.wav", "Short Dark Whoosh", "whoosh", {}, 2, 1, 4, 12, -70, {}},
      {"fx/whoosh/short-bright.wav", "Short Bright Whoosh", "whoosh", {}, 2, 1, 4, 12, -70, {}},
      {"fx/whoosh/swish.wav", "Swish", "whoosh", {}, 2, 1, 4, 12, -70, {}},
      {"fx/whoosh/pass-left-right.wav", "Pass-By Left to Right", "whoosh", {}, 2, 1, 4, 12, -70, {}},
      {"fx/whoosh/pass-right-left.wav", "Pass-By Right to Left", "whoosh", {}, 2, 1, 4, 12, -70, {}},
      {"fx/whoosh/long-dark.wav", "Long Dark Whoosh", "whoosh", {}, 2, 1, 4, 12, -70, {}},
      {"fx/whoosh/long-airy.wav", "Long Airy Whoosh", "whoosh", {}, 2, 1, 4, 12, -70, {}},
      {"fx/whoosh/jet.wav", "Jet Whoosh", "whoosh", {}, 2, 1, 4, 12, -70, {}},
      {"fx/whoosh/long-pass-by-1bar.wav", "Long Pass-By 1 Bar", "whoosh", 1, 2, 5, 4, 12, -60, {}},
      {"fx/tape-stop/beat-tape-stop-1bar.wav", "Beat Tape Stop 1 Bar", "tape-stop", 1, 1, 1, 3, 12, -60, {}},
      {"fx/tape-stop/chord-tape-stop-1bar.wav", "Chord Tape Stop 1 Bar", "tape-stop", 1, 2, 5, 3, 12, -60, {}},
      {"fx/tape-stop/vinyl-stop-1bar.wav", "Vinyl Stop 1 Bar", "tape-stop", 1, 1, 1, 3, 12, -60, {}},
      {"fx/tape-stop/beat-stop-short.wav", "Beat Tape Stop Short", "tape-stop", {}, 1, 1, 3, 12, -70, {}},
      {"fx/tape-stop/808-stop-short.wav", "808 Tape Stop Short", "tape-stop", {}, 1, 1, 3, 18, -70, {}},
      {"fx/tape-stop/vinyl-brake-short.wav", "Vinyl Brake Short", "tape-stop", {}, 1, 1, 3, 12, -70, {}},
  };
  return table;
}

// The list and every entry rendered once, shared by the tests below.
struct Family {
  // Must stay ahead of the renders: members are initialised in the order of declaration, and the
  // next one reads this list.
  std::vector<dsp::factory::library::Spec> list = tr::specs();
  std::vector<factorytest::Rendered> rendered = factorytest::render_all(list);
};

// The first caller pays for rendering the family and later callers reuse it. The const reference
// keeps one test from altering what another one sees.
const Family& family() {
  static const Family f;
  return f;
}

// Looks up a position that is valid for both the list and its renders.
std::size_t index_of(const std::string& path) {
  const auto& list = family().list;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].path == path) return i;
  }
  // ADD_FAILURE records the failure without returning, which a function with a return value needs.
  // The 0 that follows gives the caller an index to go on with, while the test is already marked
  // as failed.
  ADD_FAILURE() << path << " is not in the list";
  return 0;
}

// The spectral centroid of samples [from, to) of a set, mono as both sides.
// The slice is tapered over 50 ms at each end: a hard cut would spread its
// step over the whole spectrum and dominate a quiet slice.
float centroid(const Channels& set, std::size_t from, std::size_t to) {
  std::vector<float> l(set[0].begin() + from, set[0].begin() + to);
  // For a mono set the last channel is also the first, so both sides get the same samples.
  std::vector<float> r(set.back().begin() + from, set.back().begin() + to);
  // 2400 samples are 50 ms. Half the slice is the limit, so the two ramps never overlap: a slice
  // of 1000 samples gets ramps of 500.
  const std::size_t ramp = std::min<std::size_t>(2400, l.size() / 2);
  for (std::size_t i = 0; i < ramp; ++i) {
    // A raised cosine that starts at 0 and reaches 0.5 halfway through the ramp. The same gain is
    // applied to the mirrored sample at the other end.
    const float g = 0.5f - 0.5f * std::cos(3.1415927f * float(i) / float(ramp));
    l[i] *= g;
    r[i] *= g;
    l[l.size() - 1 - i] *= g;
    r[r.size() - 1 - i] *= g;
  }
  return dsp::analysis::analyze(l, r, 48000.0f).spectral_centroid_hz;
}

TEST(FactoryTransitions, TheListInOrderWithItsFinishing) {
  const auto& f = family();
  std::vector<Expected> expected;
  // Reduces the rows to the three values the shared family check takes. The remaining columns are
  // compared one by one in the loop below.
  for (const Row& r : rows()) expected.push_back({r.path, r.channels, r.root});
  factorytest::expect_family(f.list, f.rendered, expected);
  std::set<std::string> paths;
  for (std::size_t i = 0; i < f.list.size(); ++i) {
    const auto& s = f.list[i];
    // Paired by index, so one misplaced entry shows up as a mismatch in several fields under the
    // path given by the trace.
    const Row& r = rows()[i];
    SCOPED_TRACE(r.path);
    paths.insert(s.path);
    EXPECT_EQ(s.name, r.name);
    EXPECT_EQ(s.kind, r.kind);
    EXPECT_EQ(s.bars, r.bars);
    EXPECT_EQ(s.fade_in_ms, r.fade_in_ms);
    EXPECT_EQ(s.fade_out_ms, r.fade_out_ms);
    EXPECT_EQ(s.hpf_hz, r.hpf_hz);
    EXPECT_EQ(s.tail_db, r.tail_db);
    // The same peak level holds for the whole family, which is why it has no column in the table.
    EXPECT_EQ(s.peak_db, -3.0f);
    EXPECT_FALSE(s.raw);
    EXPECT_FALSE(s.tags.empty());
    EXPECT_FALSE(s.genres.empty());
    // Bar-timed members render exactly their bars, and the master keeps it.
    if (r.bars) {
      // The raw check covers the generator and the next one the master, which must not trim or
      // extend a sound that has to fit the bar grid.
      for (const auto& ch : f.rendered[i].raw) EXPECT_EQ(ch.size(), *r.bars * 90000u);
      for (const auto& ch : f.rendered[i].finished) EXPECT_EQ(ch.size(), *r.bars * 90000u);
    }
  }
  // A set drops duplicates, so a path that occurs twice would make it smaller than the table.
  EXPECT_EQ(paths.size(), rows().size());
}

TEST(FactoryTransitions, Numbers) {
  // Only a count of one takes the singular.
  EXPECT_EQ(tr::bar_text(1), "1 Bar");
  EXPECT_EQ(tr::bar_text(2), "2 Bars");
  EXPECT_EQ(tr::bar_text(4), "4 Bars");

  // The snare build: eighths, sixteenths, then thirty-seconds rounded half
  // up, the last one ringing past the bar.
  const auto snares = tr::hit_starts({{0.0, 0.5, 8}, {0.5, 0.75, 16}, {0.75, 1.0, 32}}, 90000.0);
  // A segment gives its start and end as shares of the length, then the note division. Eighths are
  // 90000 / 8 = 11250 apart, sixteenths 5625 and thirty-seconds 2812.5. The third segment starts
  // at 67500, so its second hit falls on 70312.5 and rounds to 70313.
  EXPECT_EQ(snares, (std::vector<std::size_t>{0, 11250, 22500, 33750, 45000, 50625, 56250, 61875, 67500, 70313, 73125,
                                              75938, 78750, 81563, 84375, 87188}));
  // The pluck climb: 8 + 8 + 12 + 8 hits over two bars, the last at 178594.
  const auto plucks = tr::hit_starts({{0.0, 0.5, 8}, {0.5, 0.75, 16}, {0.75, 0.9375, 32}, {0.9375, 1.0, 64}}, 180000.0);
  // The division refers to one bar even though the length is two: eighths stay 11250 apart, which
  // puts eight of them in the first half.
  ASSERT_EQ(plucks.size(), 36u);
  // The ninth hit opens the second segment, exactly at half of 180000.
  EXPECT_EQ(plucks[8], 90000u);
  // Sixty-fourths are 1406.25 samples apart, so the last hit is at 180000 - 1406.25 = 178593.75,
  // rounded up.
  EXPECT_EQ(plucks.back(), 178594u);

  // Oscillators: a saw starts at −1 less its correction, a square at +1,
  // and the phase wraps.
  tr::Osc osc;
  // 12000 Hz at 48000 samples a second advances the phase by a quarter turn. The returned values
  // belong to the phase before the advance, so the sine is still 0 while the phase already reads
  // 0.25.
  const auto first = osc.step(12000.0f);
  EXPECT_EQ(first.sine, 0.0f);
  EXPECT_FLOAT_EQ(first.saw, 0.0f);  // −1 − blep(0, 0.25) = −1 + 1
  // The square starts at +1 and its edge correction takes away 1, so it also begins at zero.
  EXPECT_FLOAT_EQ(first.square, 1.0f - 1.0f);
  EXPECT_EQ(osc.phase, 0.25);
  for (int i = 0; i < 3; ++i) osc.step(12000.0f);
  // Four quarter turns make exactly 1, which wraps to 0. A quarter is exact in binary, so an exact
  // comparison is possible.
  EXPECT_EQ(osc.phase, 0.0);
  tr::Osc fast;
  fast.step(40000.0f);
  // 40000 / 48000 would be about 0.83 of a turn per sample and is limited to 0.49.
  EXPECT_EQ(fast.phase, 0.49);  // the increment stops below Nyquist

  // A cluster: 1 / √K scaling, mirrored pans, exact length.
  tr::Cluster c{{60.0f, 64.0f}, {-1.0f, 1.0f}, 0.5f, [](float) { return 0.0f; }, {}, {0.0, 0.0, 0.0, 0.0}, {}};
  const Channels two = tr::saw_cluster(c, 100);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].size(), 100u);
  // Note 0: saws at the left and right edge; note 1 mirrored: the sums are
  // equal on both sides at every sample.
  for (std::size_t i = 0; i < 100; ++i) EXPECT_NEAR(two[0][i], two[1][i], 1e-6f);
  // Zero samples still give a set that can be indexed, with an empty channel in it.
  EXPECT_TRUE(tr::saw_cluster(c, 0)[0].empty());

  // Level curves and sweeps.
  EXPECT_FLOAT_EQ(tr::rise(0.0f, 36.0f, 1.4f), std::pow(10.0f, -36.0f / 20.0f));
  EXPECT_EQ(tr::rise(1.0f, 36.0f, 1.4f), 1.0f);
  EXPECT_EQ(tr::fall(0.0f, 38.0f, 0.8f), 1.0f);
  // sweep returns a function of the position from 0 to 1. Its start is reproduced exactly, while
  // the end is computed and needs a small tolerance.
  EXPECT_NEAR(tr::sweep(300.0f, 5000.0f, 1.2f)(1.0f), 5000.0f, 0.01f);
  EXPECT_EQ(tr::sweep(300.0f, 5000.0f, 1.2f)(0.0f), 300.0f);
}

// Compares the spectral centroid of the first and last quarter of the finished sound. Only the
// direction of the change is tested, so a recipe may be retuned as long as a riser ends brighter
// and a downlifter darker than it began.
TEST(FactoryTransitions, RisersBrightenAndFallsDarken) {
  const auto& f = family();
  for (std::size_t i = 0; i < f.list.size(); ++i) {
    const auto& s = f.list[i];
    if (s.kind != "riser" && s.kind != "downlifter") continue;
    SCOPED_TRACE(s.path);
    const Channels& x = f.rendered[i].finished;
    // Both slices have the same length, so they are tapered and analysed alike.
    const std::size_t n = x[0].size(), q = n / 4;
    const float first = centroid(x, 0, q), last = centroid(x, n - q, n);
    if (s.kind == "riser") {
      EXPECT_GT(last, first);
    } else {
      EXPECT_LT(last, first);
    }
  }
}

TEST(FactoryTransitions, TheFallsReachTheirEnds) {
  const auto& f = family();
  // The deep fall: a click only in its first 12000 samples, a sub that ends
  // near 28 Hz and about 55 dB down.
  const Channels& deep = f.rendered[index_of("fx/downlifter/deep-fall-1bar.wav")].raw;
  ASSERT_EQ(deep.size(), 1u);
  // Measured over the last 10000 samples, about 0.21 s, where the fall has almost reached its
  // lowest pitch. The result may lie between 27 and 30 Hz.
  const float end_hz = factorytest::median_pitch(deep[0], 80000, 90000, 20.0f, 200.0f);
  EXPECT_NEAR(end_hz, 28.5f, 1.5f);
  float head = 0.0f, tail = 0.0f;
  // The reference starts at sample 12000, past the click, which would otherwise raise it and make
  // the comparison too easy to pass. Both windows last 4800 samples, or 100 ms.
  for (std::size_t i = 0; i < 4800; ++i) head = std::max(head, std::fabs(deep[0][12000 + i]));
  for (std::size_t i = 85200; i < 90000; ++i) tail = std::max(tail, std::fabs(deep[0][i]));
  // A factor of 0.01 is 40 dB, which leaves room below the drop of about 55 dB that the recipe
  // aims for.
  EXPECT_LT(tail, head * 0.01f);
  // The chord fall draws nothing: a second render is identical.
  EXPECT_EQ(tr::chord_fall(), f.rendered[index_of("fx/downlifter/filtered-chord-fall-2bar.wav")].raw);
}

}  // namespace transitions_test
