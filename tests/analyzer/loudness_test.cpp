// The analyzer's loudness meter against libebur128 on the same signals, and
// its own block and curve rules.

#include <gtest/gtest.h>

#include <ebur128.h>

#include <cmath>
#include <random>

#include "analyzer/loudness.h"

namespace loudness_test {

using analyzer::loudness::Loudness;

// Rounds the sample count down and starts at phase zero; `amp` is the peak, not the RMS level.
std::vector<float> sine(double hz, double amp, double sec, double rate) {
  std::vector<float> x(static_cast<size_t>(sec * rate));
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(amp * std::sin(2 * M_PI * hz * i / rate));
  return x;
}

// Computes the expected integrated loudness with libebur128. The first channel sets the length, so
// the others must be at least as long.
double reference(const std::vector<std::vector<float>>& chans, unsigned rate) {
  ebur128_state* st = ebur128_init(static_cast<unsigned>(chans.size()), rate, EBUR128_MODE_I);
  // Dual mono counts the single channel twice, 3.01 dB up. The meter does the same: one full-scale
  // channel reads 0, and the same channel beside a silent one reads -3.01.
  if (chans.size() == 1) ebur128_set_channel(st, 0, EBUR128_DUAL_MONO);
  // libebur128 takes interleaved frames: with two channels, sample 5 of channel 1 lands at 5 * 2 +
  // 1 = 11.
  std::vector<float> inter(chans[0].size() * chans.size());
  for (size_t i = 0; i < chans[0].size(); ++i) {
    for (size_t c = 0; c < chans.size(); ++c) inter[i * chans.size() + c] = chans[c][i];
  }
  // The count is in frames, not in floats, so it isn't multiplied by the channel count.
  ebur128_add_frames_float(st, inter.data(), chans[0].size());
  double out = 0;
  ebur128_loudness_global(st, &out);
  ebur128_destroy(&st);
  return out;
}

// Integrates from 0 s to the end of the first channel. The views only borrow the samples in
// `chans`.
float measure(const std::vector<std::vector<float>>& chans, float rate) {
  std::vector<std::span<const float>> views(chans.begin(), chans.end());
  auto m = Loudness::measure(views, rate);
  return m.integrated(0.0f, static_cast<float>(chans[0].size()) / rate);
}

TEST(Loudness, AgreesWithLibebur128) {
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<float> pink(48000 * 6);
  // Independent draws from a fixed seed; the noise case feeds the same samples to both channels.
  for (auto& v : pink) v = noise(rng);
  // A quiet stretch then a loud one: the relative gate matters.
  auto mixed = sine(220, 0.01, 3, 48000);
  // The peaks lie about 37 dB apart (0.7 against 0.01). Without the relative gate the 3 quiet
  // seconds would dilute the 5 loud ones by 10 * log10(5 / 8), about 2 dB, far outside the 0.1
  // tolerance.
  auto loud = sine(1500, 0.7, 5, 48000);
  mixed.insert(mixed.end(), loud.begin(), loud.end());
  struct Case {
    const char* what;
    std::vector<std::vector<float>> chans;
    unsigned rate;
  } cases[] = {
      {"997 Hz full scale, mono", {sine(997, 1.0, 5, 48000)}, 48000},
      {"stereo sines", {sine(440, 0.5, 5, 44100), sine(3000, 0.25, 5, 44100)}, 44100},
      {"noise", {pink, pink}, 48000},
      {"quiet then loud", {mixed}, 48000},
      {"low rate", {sine(440, 0.5, 5, 11025)}, 11025},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(measure(c.chans, static_cast<float>(c.rate)), reference(c.chans, c.rate), 0.1) << c.what;
  }
}

TEST(Loudness, OneChannelOfTwoIsThreeDecibelsLower) {
  auto s = sine(997, 1.0, 5, 48000);
  EXPECT_NEAR(measure({s}, 48000), 0.0, 0.1);
  EXPECT_NEAR(measure({s, std::vector<float>(s.size(), 0.0f)}, 48000), -3.01, 0.1);
}

TEST(Loudness, SilenceAndEmptyRangesAreMinus70) {
  std::vector<float> z(48000, 0.0f);
  std::vector<std::span<const float>> v{z};
  auto m = Loudness::measure(v, 48000);
  // Compared exactly, because -70 is a fixed floor and not a measured level.
  EXPECT_EQ(m.integrated(0, 1), -70.0f);
  auto s = sine(997, 1.0, 1, 48000);
  auto loud = Loudness::measure({std::span<const float>(s)}, 48000);
  // The signal is 1 s long, so this range lies wholly past its end; the next one has no length.
  EXPECT_EQ(loud.integrated(5, 9), -70.0f);
  EXPECT_EQ(loud.integrated(0.5f, 0.5f), -70.0f);
}

TEST(Loudness, ShortSpansAreNotGated) {
  Loudness m;
  // Mean energies of 100 ms blocks, set by hand to bypass the filters. The first 0.3 s average
  // 1/3, about -5.46.
  m.blocks = {1.0, 0.0, 0.0, 0.0, 0.0};
  EXPECT_NEAR(m.integrated(0, 0.3f), -0.691 + 10 * std::log10(1.0 / 3.0), 1e-4);
  // Longer: the silent gating blocks are dropped, only the loud one counts.
  EXPECT_NEAR(m.integrated(0, 0.5f), -0.691 + 10 * std::log10(0.25), 1e-4);
}

TEST(Loudness, BlocksFollowTheRateAndAShortSignalHasOne) {
  // 100 samples are far less than one 4800-sample block, yet they still make a block.
  std::vector<float> s(100, 0.5f);
  auto m = Loudness::measure({std::span<const float>(s)}, 48000);
  ASSERT_EQ(m.blocks.size(), 1u);
  std::vector<float> l(11025 * 2, 0.1f);
  // 22050 samples fill 19 blocks and leave 1093 for the twentieth, so a partial last block counts.
  EXPECT_EQ(Loudness::measure({std::span<const float>(l)}, 11025).blocks.size(), 20u);  // 1103-sample blocks
  std::vector<float> a(1000, 0.3f), b(1000, 0.3f), c(500, 0.9f);
  auto two = Loudness::measure({a, b}, 8000);
  // Blocks are 800 samples here: 1000 samples make two, and cutting to the 500 of `c` leaves one.
  auto three = Loudness::measure({a, b, c}, 8000);
  EXPECT_EQ(three.blocks.size(), 1u);  // the third channel only shortens
  EXPECT_EQ(two.blocks.size(), 2u);
}

TEST(Loudness, PiecesGiveTheSameBlocksAsTheWhole) {
  auto l = sine(997, 0.5, 2.37, 44100), r = sine(60, 0.3, 2.37, 44100);
  for (size_t channels : {1u, 2u, 3u}) {
    std::vector<std::span<const float>> views{l, r, r};
    views.resize(channels);
    const auto whole = Loudness::measure(views, 44100);
    analyzer::loudness::Meter meter(channels, 44100);
    size_t at = 0, step = 1;
    while (at < l.size()) {
      const size_t len = std::min(step, l.size() - at);
      // Both sides are pushed whatever the channel count: the mono meter has to ignore the right
      // one, and the three-channel meter has to match a whole measured with a third view.
      meter.push(std::span<const float>(l).subspan(at, len), std::span<const float>(r).subspan(at, len));
      at += len;
      // Lengths run 1, 6, 31, 156, 781, 3906 and so on, up to 7919 at most, so pieces fall both
      // short of and beyond the 4410-sample block. The added 1 keeps the step above zero, so the
      // loop ends.
      step = step * 5 % 7919 + 1;
    }
    // Exact equality of doubles: filter state and partial sums must carry over between pushes
    // without changing the arithmetic.
    EXPECT_EQ(meter.finish().blocks, whole.blocks) << channels;
  }
}

TEST(Loudness, ShortTermCurveHasOneValuePerHop) {
  auto s = sine(997, 1.0, 10, 8000);
  auto m = Loudness::measure({std::span<const float>(s)}, 8000);
  auto curve = m.short_term_curve(0.5f, 10.0f);
  ASSERT_EQ(curve.size(), 20u);
  Loudness first;
  // The first value covers 15 blocks, 1.5 s: what remains of a 3 s window centred on the start.
  first.blocks.assign(m.blocks.begin(), m.blocks.begin() + 15);
  double mean = 0;
  for (double z : first.blocks) mean += z;
  EXPECT_FLOAT_EQ(curve[0], analyzer::loudness::energy_lufs(mean / 15));
  // No blocks and a NaN duration must still give one value.
  EXPECT_EQ(Loudness{}.short_term_curve(0.5f, NAN).size(), 1u);
}

// Below about 3364 Hz the shelf's corner lies past Nyquist: a file at such a
// rate still reads its level, as at any rate above.
TEST(Loudness, ReadsItsLevelAtRatesBelowTheShelfCorner) {
  const double amp = std::pow(10.0, -23.0 / 20.0);
  const float at_48k = measure({sine(100.0, amp, 10.0, 48000.0)}, 48000.0f);
  // The high-pass keeps the standard's numerator (1, -2, 1), unscaled: at
  // 1000 Hz that lifts everything by 2 dB.
  const std::pair<double, float> cases[] = {{1000.0, 2.5f}, {2000.0, 1.0f}, {3000.0, 1.0f}, {3363.0, 1.0f},
                                            {3364.0, 1.0f}, {3400.0, 1.0f}, {4000.0, 1.0f}};
  for (const auto& [rate, tolerance] : cases) {
    const std::vector<float> x = sine(100.0, amp, 10.0, rate);
    EXPECT_NEAR(measure({x}, static_cast<float>(rate)), at_48k, tolerance) << rate;
    std::vector<std::span<const float>> views = {x};
    const auto m = Loudness::measure(views, static_cast<float>(rate));
    // Checking each curve value catches a filter that drifts or blows up partway; a NaN fails
    // EXPECT_NEAR too.
    for (float v : m.short_term_curve(0.5f, 10.0f)) EXPECT_NEAR(v, at_48k, tolerance) << rate;
  }
  // Ten samples of a constant: the high-pass lets its start through, never more.
  const std::vector<float> dc(10, 0.3f);
  const auto m = Loudness::measure({std::span<const float>(dc)}, 1000.0f);
  const float step = m.short_term_curve(0.5f, 0.01f).at(0);
  EXPECT_LT(step, -10.0f);
  EXPECT_GT(step, -70.0f);
}

// The whole file's figures as the library gives them, on music whose level
// steps: integrated, short-term maximum, range and the curve per second.
TEST(Loudness, FiguresAgreeWithLibebur128) {
  std::vector<float> x;
  for (double amp : {0.05, 0.2, 0.6, 0.1, 0.3}) {
    // 4.05 s is 40.5 blocks, so some level steps fall in the middle of a block.
    const auto part = sine(440.0, amp, 4.05, 48000.0);
    x.insert(x.end(), part.begin(), part.end());
  }
  ebur128_state* st = ebur128_init(1, 48000, EBUR128_MODE_S | EBUR128_MODE_I | EBUR128_MODE_LRA);
  ebur128_set_channel(st, 0, EBUR128_DUAL_MONO);
  std::vector<double> curve;
  double best = -HUGE_VAL;
  // Rounded up: 972000 samples make 203 blocks, the last one half full.
  const size_t block = 4800, blocks = (x.size() + block - 1) / block;
  for (size_t k = 1; k <= blocks; ++k) {
    const size_t at = (k - 1) * block, len = std::min(block, x.size() - at);
    ebur128_add_frames_float(st, x.data() + at, len);
    double s = 0;
    ebur128_loudness_shortterm(st, &s);
    // The 3 s window is first full at block 30. The last block counts regardless, so a shorter
    // signal would still have a maximum.
    if (k >= 30 || k == blocks) best = std::max(best, s);
    // One value per second plus one for the unfinished last second: 21 here.
    if (k % 10 == 0 || k == blocks) curve.push_back(s);
  }
  double gi = 0, lra = 0;
  ebur128_loudness_global(st, &gi);
  ebur128_loudness_range(st, &lra);
  ebur128_destroy(&st);

  const auto f = Loudness::measure({std::span<const float>(x)}, 48000.0f).figures();
  EXPECT_NEAR(f.integrated, gi, 0.05);
  EXPECT_NEAR(f.short_term_max, best, 0.05);
  EXPECT_NEAR(f.range, lra, 0.3);
  // Must hold before the loop, which indexes both curves by the same `i`.
  ASSERT_EQ(f.curve.size(), curve.size());
  for (size_t i = 0; i < curve.size(); ++i) EXPECT_NEAR(f.curve[i], curve[i], 0.05) << i;
}

}  // namespace loudness_test
