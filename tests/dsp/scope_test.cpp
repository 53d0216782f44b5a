/*
 * Feeds synthetic stereo signals to SlotScope and LoudnessWindows and compares the readings with
 * libebur128 or with values worked out by hand. Audio goes in through push, block by block, and
 * snapshot returns the readings gathered so far, leaving a field empty when there is nothing to
 * measure. The spectrum and the trace are included only when snapshot is given true.
 */
#include "dsp/scope.h"

#include <ebur128.h>

#include <cmath>
#include <numbers>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/signals.h"

namespace scope_test {

using dsp::scope::SlotScope;
using testsignals::noise;
using testsignals::sine;

// Feeds in blocks as the telemetry side does.
void feed(SlotScope& s, const std::vector<float>& l, const std::vector<float>& r, std::size_t block = 480) {
  // The block length comes from l alone, so r must be at least as long. The last block takes what
  // is left: 1000 samples go in as 480, 480 and 40.
  for (std::size_t i = 0; i < l.size(); i += block) {
    const std::size_t n = std::min(block, l.size() - i);
    s.push(std::span(l).subspan(i, n), std::span(r).subspan(i, n));
  }
}

TEST(SlotScope, SampleRateIsClamped) {
  // Rates are held to the range 8000 to 384000, and one inside it passes unchanged.
  EXPECT_EQ(SlotScope(0).sample_rate(), 8000u);
  EXPECT_EQ(SlotScope(4000).sample_rate(), 8000u);
  EXPECT_EQ(SlotScope(768000).sample_rate(), 384000u);
  EXPECT_EQ(SlotScope(44100).sample_rate(), 44100u);
}

TEST(SlotScope, FreshScopeHasNothingToShow) {
  SlotScope s(48000);
  const auto d = s.snapshot(false);
  EXPECT_FALSE(d.lufsM || d.lufsS || d.lufsI || d.truePeak || d.correlation || d.spectrum || d.scope);
  nlohmann::ordered_json j = d;
  // A meter without a reading is written as null, but a spectrum or trace that was not asked for
  // has no key at all.
  EXPECT_EQ(j.dump(), R"({"lufsM":null,"lufsS":null,"lufsI":null,"truePeak":null,"correlation":null})");
  const auto full = s.snapshot(true);
  ASSERT_TRUE(full.spectrum && full.scope);
  // When asked for before any audio, both arrays still come, filled with the -120 dB floor and
  // with zeros.
  for (float v : *full.spectrum) EXPECT_EQ(v, -120.0f);
  for (float v : *full.scope) EXPECT_EQ(v, 0.0f);
}

TEST(SlotScope, LoudnessMatchesLibebur128) {
  // Different seeds and levels keep the channels distinct, so a meter that read one of them twice
  // would not match.
  const auto l = noise(48000 * 5, 0.3f, 1);
  const auto r = noise(48000 * 5, 0.2f, 2);
  SlotScope s(48000);
  ebur128_state* o = ebur128_init(2, 48000, EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
  std::vector<float> inter(2 * l.size());
  for (std::size_t i = 0; i < l.size(); ++i) {
    inter[2 * i] = l[i];
    inter[2 * i + 1] = r[i];
  }
  // Compare after 0.3 s (momentary still part silence), 2 s and 5 s.
  std::size_t done = 0;
  // Each pass feeds both meters only the stretch from done to upto, so their state carries on from
  // one comparison to the next. At 14400 frames less than one 400 ms block has passed, and the
  // integrated value has nothing to work on yet.
  for (std::size_t upto : {14400ul, 96000ul, 240000ul}) {
    std::vector<float> a(l.begin() + done, l.begin() + upto), b(r.begin() + done, r.begin() + upto);
    feed(s, a, b);
    ebur128_add_frames_float(o, inter.data() + 2 * done, upto - done);
    done = upto;
    double m, st, in;
    ebur128_loudness_momentary(o, &m);
    ebur128_loudness_shortterm(o, &st);
    ebur128_loudness_global(o, &in);
    const auto d = s.snapshot(false);
    for (auto [got, want] : {std::pair{d.lufsM, m}, std::pair{d.lufsS, st}, std::pair{d.lufsI, in}}) {
      // The reference gives minus infinity where it has nothing to report, and -70 is the absolute
      // gate of the loudness standard; in both cases the scope must show no value rather than a
      // number.
      if (!std::isfinite(want) || want <= -70.0) {
        EXPECT_FALSE(got.has_value()) << upto;  // no gated block yet
        continue;
      }
      ASSERT_TRUE(got.has_value()) << upto;
      // Readings are rounded to a tenth, which alone can move them by 0.05; the remaining 0.001 is
      // slack. The next check confirms the rounding itself.
      EXPECT_NEAR(*got, want, 0.051) << upto;
      EXPECT_EQ(*got, std::round(*got * 10.0f) / 10.0f);
    }
  }
  double peak = 0.0;
  for (unsigned c = 0; c < 2; ++c) {
    double tp = 0.0;
    // The library gives a linear peak per channel, so the larger one is kept and turned into
    // decibels after the loop.
    ebur128_true_peak(o, c, &tp);
    peak = std::max(peak, tp);
  }
  ebur128_destroy(&o);
  const auto d = s.snapshot(false);
  ASSERT_TRUE(d.truePeak);
  EXPECT_NEAR(*d.truePeak, 20.0 * std::log10(peak), 0.051);
  // 20 * log10(0.3) is -10.46, which rounds to -10.5.
  EXPECT_GE(*d.truePeak, -10.5f);  // at least the sample peak of 0.3
}

// A meter that starts (or is reset) while a sine plays reads the sine's
// true peak, whatever its phase at the start: the silence before the start
// is no part of the signal.
TEST(SlotScope, TruePeakOfASineJoinedMidwayIsItsOwn) {
  for (int k = 0; k < 12; ++k) {
    SCOPED_TRACE(k);
    // Twelve start phases 30 degrees apart, so most runs begin with a jump away from zero.
    const double phase = 2.0 * std::numbers::pi * k / 12.0;
    SlotScope s(48000);
    const auto x = sine(48000, 1000.0, 0.5f, 48000.0, phase);
    feed(s, x, x);
    const auto d = s.snapshot(false);
    ASSERT_TRUE(d.truePeak);
    // An amplitude of 0.5 is 20 * log10(0.5) = -6.02 dB.
    EXPECT_NEAR(*d.truePeak, -6.02, 0.1);
  }
}

// The windows against the meter's own momentary and short-term values,
// unrounded, over odd rates and block lengths, before and after the 3 s
// window fills and across its wrap.
TEST(LoudnessWindows, MatchTheMeterToRoundingError) {
  struct Case {
    std::uint32_t rate;
    std::size_t block;
  };
  for (const Case c : {Case{48000, 768}, Case{44100, 1}, Case{8000, 1000}, Case{22051, 4097}, Case{96000, 255}}) {
    // Seven seconds fill the 3 s window and then go round it more than once again.
    const std::size_t len = c.rate * 7 + 123;
    const auto l = noise(len, 0.3f, 3);
    const auto r = sine(len, 997.0, 0.1f, c.rate);
    std::vector<float> inter(2 * len);
    for (std::size_t i = 0; i < len; ++i) {
      inter[2 * i] = l[i];
      inter[2 * i + 1] = r[i];
    }
    dsp::scope::LoudnessWindows w(c.rate);
    ebur128_state* o = ebur128_init(2, c.rate, EBUR128_MODE_M | EBUR128_MODE_S);
    ASSERT_NE(o, nullptr);
    std::size_t checks = 0;
    for (std::size_t at = 0; at < len; at += c.block) {
      const std::size_t n = std::min(c.block, len - at);
      w.push(inter.data() + 2 * at, n);
      ebur128_add_frames_float(o, inter.data() + 2 * at, n);
      // Compares about seven times a second instead of after every block. With 768-frame blocks at
      // 48000 that is every 8th block. For 4097 frames at 22051 the division gives 0, and max
      // turns it into 1 so that the remainder is defined.
      if ((at / c.block) % std::max<std::size_t>(1, c.rate / (7 * c.block)) != 0) continue;
      double m = 0.0, s = 0.0;
      ASSERT_EQ(ebur128_loudness_momentary(o, &m), EBUR128_SUCCESS);
      ASSERT_EQ(ebur128_loudness_shortterm(o, &s), EBUR128_SUCCESS);
      EXPECT_NEAR(w.momentary(), m, 1e-9) << c.rate << " at " << at;
      EXPECT_NEAR(w.short_term(), s, 1e-9) << c.rate << " at " << at;
      ++checks;
    }
    // Guards against a loop that hardly compares anything; the fewest checks come from the
    // 4097-frame case, with 38.
    EXPECT_GT(checks, 30u) << c.rate;
    ebur128_destroy(&o);
  }
  dsp::scope::LoudnessWindows silent(48000);
  // Both an unused window and one holding only zeros read minus infinity, the logarithm of no
  // energy.
  EXPECT_EQ(silent.momentary(), -HUGE_VAL);
  const std::vector<float> zeros(2 * 1000, 0.0f);
  silent.push(zeros.data(), 1000);
  EXPECT_EQ(silent.short_term(), -HUGE_VAL);
}

TEST(SlotScope, CorrelationOfMonoInvertedAndDecorrelatedNoise) {
  const auto x = noise(48000, 0.3f, 3);
  std::vector<float> neg(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) neg[i] = -x[i];
  const std::vector<float> silent(x.size(), 0.0f);
  struct Case {
    const char* name;
    // A reference member, yet the noise built inside the table below stays alive as long as the
    // table, because brace initialisation of an aggregate extends its lifetime. Giving Case a
    // constructor would end that and leave the reference dangling.
    const std::vector<float>& right;
    // Empty bounds mean that no reading is expected: with one silent channel the correlation would
    // divide by zero energy.
    std::optional<float> lo, hi;
  };
  const Case cases[] = {{"mono", x, 1.0f, 1.0f},
                        {"inverted", neg, -1.0f, -1.0f},
                        {"decorrelated", noise(48000, 0.3f, 4), -0.1f, 0.1f},
                        {"silent_right", silent, std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    SlotScope s(48000);
    feed(s, x, c.right);
    const auto d = s.snapshot(false);
    if (!c.lo) {
      EXPECT_FALSE(d.correlation.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(d.correlation.has_value()) << c.name;
    EXPECT_GE(*d.correlation, *c.lo) << c.name;
    EXPECT_LE(*d.correlation, *c.hi) << c.name;
  }
}

TEST(SlotScope, FullScaleSineReadsZeroDbInItsBand) {
  SlotScope s(48000);
  const auto x = sine(8192, 1000.0, 1.0f, 48000.0);
  feed(s, x, x);
  const auto spec = s.spectrum();
  ASSERT_EQ(spec.size(), 96u);
  // Band i spans 20 * 1000^(i/96) .. 20 * 1000^((i+1)/96) Hz.
  const int band = static_cast<int>(std::floor(96.0 * std::log(1000.0 / 20.0) / std::log(1000.0)));
  EXPECT_NEAR(spec[band], 0.0f, 1.0f);
  // Eight bands either side, a factor of 1.78 in frequency, are left out because the peak spreads
  // into its neighbours.
  for (int i = 0; i < 96; ++i)
    if (std::abs(i - band) > 8) {
      EXPECT_LT(spec[i], -40.0f) << i;
    }
  for (float v : spec) EXPECT_LE(v, 6.0f);
}

TEST(SlotScope, TraceStartsAtTheLastRisingCrossingOrAt3072) {
  SlotScope s(48000);
  // Positive and rising throughout: no crossing, traced from index 3072.
  std::vector<float> ramp(4096);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = 0.1f + 0.0001f * static_cast<float>(i);
  feed(s, ramp, ramp);
  auto t = s.scope();
  ASSERT_EQ(t.size(), 256u);
  // The 256 points cover the last 1024 samples, four samples apart. The ramp climbs 0.0001 per
  // sample, so the tolerance allows about eleven samples of offset.
  EXPECT_NEAR(t[0], 0.1f + 0.0001f * 3075, 0.0011f);
  EXPECT_NEAR(t[255], 0.1f + 0.0001f * (3072 + 1023), 0.0011f);

  // A sine: the trace begins on a rising crossing.
  SlotScope w(48000);
  const auto x = sine(4096, 187.5, 0.5f, 48000.0);  // 256 samples per period
  feed(w, x, x);
  t = w.scope();
  // Near zero this sine moves 0.0123 per sample, so 0.04 allows about three samples. One period is
  // 64 points, which puts the crest at point 16 and the trough at 48.
  EXPECT_NEAR(t[0], 0.0f, 0.04f);
  EXPECT_GT(t[16], 0.3f);   // a quarter period on
  EXPECT_LT(t[48], -0.3f);  // three quarters
}

TEST(SlotScope, NonFiniteInputCountsAsSilence) {
  SlotScope s(48000);
  const std::vector<float> bad(4800, NAN), inf(4800, INFINITY);
  feed(s, bad, inf);
  auto d = s.snapshot(true);
  EXPECT_FALSE(d.correlation.has_value());
  EXPECT_FALSE(d.truePeak.has_value());
  for (float v : *d.scope) EXPECT_EQ(v, 0.0f);
  // The meter is not poisoned: later audio still measures.
  const auto x = noise(48000, 0.3f, 5);
  // The same scope is used again on purpose: a NaN kept in a filter or a running sum would spoil
  // every later reading.
  feed(s, x, x);
  d = s.snapshot(false);
  ASSERT_TRUE(d.lufsM.has_value());
  EXPECT_TRUE(std::isfinite(*d.lufsM));
  EXPECT_EQ(d.correlation, 1.0f);
}

TEST(SlotScope, FullSnapshotJsonCarriesBothArrays) {
  SlotScope s(44100);
  const auto x = sine(44100, 440.0, 0.5f, 44100.0);
  feed(s, x, x);
  nlohmann::ordered_json j = s.snapshot(true);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // ordered_json keeps the order of insertion, so this fixes the order of the keys as well as
  // their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"lufsM", "lufsS", "lufsI", "truePeak", "correlation", "spectrum", "scope"}));
  EXPECT_EQ(j["spectrum"].size(), 96u);
  EXPECT_EQ(j["scope"].size(), 256u);
  EXPECT_EQ(j["correlation"].get<double>(), 1.0);
}

}  // namespace scope_test
