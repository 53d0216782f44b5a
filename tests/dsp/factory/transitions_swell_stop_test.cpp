/*
 * Checks transition sounds whose timing or stereo movement matters: swells that peak late,
 * whooshes that cross the field, and tape or vinyl stops that slow to silence. Most tests look up
 * a spec and call its generator, and the swell and pass-by tests also send the result through the
 * master before measuring it. Others call the building blocks directly with chosen lengths. Small
 * helpers supply the peak and the level difference between the sides.
 */
#include <cmath>
#include <set>

#include <gtest/gtest.h>

#include "dsp/factory/master.h"
#include "dsp/factory/stats.h"
#include "dsp/factory/transitions.h"

namespace transitions_swell_stop_test {

namespace tr = dsp::factory::transitions;
using dsp::factory::Channels;

// Returns a reference into the list, so the caller must keep the list alive while using it. A
// missing path throws, which GoogleTest reports as a failure of the running test.
const dsp::factory::library::Spec& entry(const std::vector<dsp::factory::library::Spec>& list,
                                         const std::string& path) {
  for (const auto& s : list) {
    if (s.path == path) return s;
  }
  throw std::runtime_error("no entry " + path);
}

// Largest absolute sample in [from, to), or 0 for an empty range. The end must not exceed the
// size, since nothing here checks it.
float peak(const std::vector<float>& x, std::size_t from, std::size_t to) {
  float p = 0.0f;
  for (std::size_t i = from; i < to; ++i) p = std::max(p, std::fabs(x[i]));
  return p;
}

// Every swell and reverse cymbal is bars × 90000 samples long and is loudest
// at its very end, once finished.
TEST(FactoryTransitions, SwellsAndReverseCymbalsPeakAtTheirEnd) {
  const auto list = tr::specs();
  // Counts the entries that pass the filter. Without the final comparison with 12, a renamed kind
  // would skip the whole loop and the test would still pass.
  std::size_t seen = 0;
  for (const auto& s : list) {
    if (s.kind != "swell" && s.kind != "reverse-cymbal") continue;
    SCOPED_TRACE(s.path);
    ++seen;
    // The bar count is dereferenced below, so a missing one has to end the test here.
    ASSERT_TRUE(s.bars);
    const Channels raw = s.generator();
    ASSERT_EQ(raw.size(), 2u);
    // The length is checked on the raw render, before mastering has had a chance to change it.
    for (const auto& c : raw) EXPECT_EQ(c.size(), *s.bars * 90000u);
    // The peak position is taken from the finished sound, since fades and filtering could move it.
    const auto done = dsp::factory::master::finish(s, raw);
    const auto stat = dsp::factory::stats::measure(s.path, s.kind, done.channels, false, 0);
    EXPECT_GT(stat.peak_pos, 0.9f);
  }
  EXPECT_EQ(seen, 12u);
}

TEST(FactoryTransitions, PadStabLengthsAndShape) {
  // A length of zero must still give a stereo pair, with both channels empty.
  const Channels empty = tr::pad_stab({60, 64}, 1, 0.0f);
  ASSERT_EQ(empty.size(), 2u);
  EXPECT_TRUE(empty[0].empty());
  EXPECT_TRUE(empty[1].empty());

  const Channels stab = tr::pad_stab({60}, 7, 0.25f);
  ASSERT_EQ(stab.size(), 2u);
  for (const auto& c : stab) {
    // 0.25 s at 48000 samples a second.
    ASSERT_EQ(c.size(), 12000u);
    // The stab starts on an exact zero and ends almost at zero, so neither edge clicks. The peak
    // check below rules out a silent buffer, which would pass both.
    EXPECT_EQ(c.front(), 0.0f);
    EXPECT_LT(std::fabs(c.back()), 1e-4f);
    EXPECT_GT(peak(c, 0, c.size()), 0.05f);
  }
}

TEST(FactoryTransitions, WhooshLengthsFollowTheRecord) {
  const auto list = tr::specs();
  const struct {
    // The lengths are half a second, one bar of 90000 samples, and 1.8 s.
    const char* path;
    std::size_t length;
  } rows[] = {{"fx/whoosh/short.wav", 24000}, {"fx/whoosh/long-pass-by-1bar.wav", 90000}, {"fx/whoosh/long-dark.wav", 86400}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    const Channels out = entry(list, r.path).generator();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].size(), r.length);
    EXPECT_EQ(out[1].size(), r.length);
    // Equal channels would mean a mono sound stored twice.
    EXPECT_NE(out[0], out[1]);
  }
}

// Right minus left in dB over samples [from, to) of a finished sound.
double side_db(const Channels& c, std::size_t from, std::size_t to) {
  // The tiny starting energy keeps the ratio and its logarithm finite when a side is silent, and
  // two silent sides come out as 0 dB.
  double l = 1e-30, r = 1e-30;
  for (std::size_t i = from; i < to; ++i) {
    l += double(c[0][i]) * c[0][i];
    r += double(c[1][i]) * c[1][i];
  }
  // The sums are energies, hence the factor 10: a right side with four times the energy of the
  // left gives about +6 dB.
  return 10.0 * std::log10(r / l);
}

// A pass-by crosses the whole field: it is heard on the side it comes from
// at its start and, about as far over, on the side it goes to at its end.
TEST(FactoryTransitions, PassBysEndOnTheSideTheyAreNamedFor) {
  const auto list = tr::specs();
  const struct {
    const char* path;
    // The sign that side_db should have at the start: -1 on the left, +1 on the right. Multiplying
    // by it lets one pair of checks serve both directions: a left start of -6 dB becomes +6, and a
    // right end of +6 dB becomes -6.
    double start_sign;
  } rows[] = {{"fx/whoosh/pass-left-right.wav", -1},
              {"fx/whoosh/pass-right-left.wav", 1},
              {"fx/whoosh/long-pass-by-1bar.wav", -1}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    const auto& s = entry(list, r.path);
    const auto done = dsp::factory::master::finish(s, s.generator());
    ASSERT_EQ(done.channels.size(), 2u);
    // Comparing the first and last fifth leaves out the middle, where the sound passes the centre.
    const std::size_t n = done.channels[0].size(), fifth = n / 5;
    const double start = side_db(done.channels, 0, fifth), end = side_db(done.channels, n - fifth, n);
    EXPECT_GT(start * r.start_sign, 4.0) << start;
    EXPECT_LT(end * r.start_sign, -4.0) << end;
    // The two ends should mirror each other. A start of -10 dB and an end of +8 dB sum to -2 and
    // pass, while -10 and +5 sum to -5 and fail.
    EXPECT_LT(std::fabs(start + end), 4.0) << start << " then " << end;
  }
}

TEST(FactoryTransitions, StopChannelsAndLengths) {
  // The rows below point at these two sets, so both have to stay in scope for as long as the rows
  // are used.
  const Channels mono = {std::vector<float>(4000, 0.5f)};
  const Channels stereo = {std::vector<float>(4000, 0.5f), std::vector<float>(4000, -0.5f)};
  const struct {
    const Channels* source;
    std::size_t n;
    bool vinyl;
    // The expected channel count: a vinyl stop turns mono into stereo, a tape stop keeps the count
    // of its source, and neither depends on the length, so it holds at zero samples too.
    std::size_t channels;
  } rows[] = {{&mono, 0, false, 1},   {&mono, 0, true, 2},   {&stereo, 0, true, 2},
              {&mono, 6000, false, 1}, {&mono, 6000, true, 2}, {&stereo, 6000, false, 2}};
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << r.n << (r.vinyl ? " vinyl" : " tape") << " " << r.source->size());
    const Channels out = tr::stop(*r.source, r.n, r.vinyl, 5, 1.0f);
    ASSERT_EQ(out.size(), r.channels);
    // 6000 samples are more than the source holds, yet the output must have exactly the length
    // asked for.
    for (const auto& c : out) EXPECT_EQ(c.size(), r.n);
  }
  // With p = 1 a stop of 16000 samples reads about 8000: past the 4000-sample
  // source it plays silence.
  const Channels out = tr::stop(mono, 16000, false, 5, 1.0f);
  // The early window still reads the constant 0.5 of the source. In the late window the read
  // position has left the source, so nearly nothing may remain.
  EXPECT_GT(peak(out[0], 1000, 3000), 0.3f);
  EXPECT_LT(peak(out[0], 9000, 16000), 1e-3f);
}

// Ten steps: the eleventh (a kick, a hat and a pluck at step 10) is missing.
TEST(FactoryTransitions, BeatMaterialCutsToItsSteps) {
  // The share of a bar is cut down to whole samples: 0.64761907 × 90000 is about 58285.7 and gives
  // 58285, while 0.7 gives 63000.
  const Channels ten = tr::beat_material(3501, 0.64761907f);
  const Channels eleven = tr::beat_material(3501, 0.7f);
  ASSERT_EQ(ten.size(), 2u);
  EXPECT_EQ(ten[0].size(), 58285u);
  EXPECT_EQ(ten[1].size(), 58285u);
  EXPECT_EQ(eleven[0].size(), 63000u);
  for (std::size_t c = 0; c < 2; ++c) {
    // A step is 90000 / 16 = 5625 samples, so step 10 begins at 56250. Up to there the two renders
    // must be identical.
    const std::vector<float> head(eleven[c].begin(), eleven[c].begin() + 56250);
    EXPECT_EQ(std::vector<float>(ten[c].begin(), ten[c].begin() + 56250), head);
    // From step 10 on only the longer render has the new hits. The comparison stops at 58285, the
    // end of the shorter one, so both vectors have the same size and differ only in content.
    EXPECT_NE(std::vector<float>(ten[c].begin() + 56250, ten[c].end()),
              std::vector<float>(eleven[c].begin() + 56250, eleven[c].begin() + 58285));
  }
}

TEST(FactoryTransitions, TapeStopsKeepTheirChannelsAndLength) {
  const auto list = tr::specs();
  const struct {
    const char* path;
    std::size_t channels;
    // One bar is 90000 samples, and the short stops last half of that.
    std::size_t length;
  } rows[] = {{"fx/tape-stop/beat-tape-stop-1bar.wav", 1, 90000}, {"fx/tape-stop/chord-tape-stop-1bar.wav", 2, 90000},
              {"fx/tape-stop/vinyl-stop-1bar.wav", 1, 90000},     {"fx/tape-stop/beat-stop-short.wav", 1, 45000},
              {"fx/tape-stop/808-stop-short.wav", 1, 45000},      {"fx/tape-stop/vinyl-brake-short.wav", 1, 45000}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    const Channels out = entry(list, r.path).generator();
    ASSERT_EQ(out.size(), r.channels);
    for (const auto& c : out) {
      EXPECT_EQ(c.size(), r.length);
      // Loud at the start, stopped at the end.
      EXPECT_GT(peak(c, 0, r.length / 4), 0.05f);
      // The last 2000 samples, about 42 ms, must lie at least 20 dB below the peak of the first
      // quarter. A relative bound works for loud and quiet members alike.
      EXPECT_LT(peak(c, r.length - 2000, r.length), peak(c, 0, r.length / 4) * 0.1f);
    }
  }
}

}  // namespace transitions_swell_stop_test
