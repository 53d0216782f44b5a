// Tempo, beat tracking, grid repair, downbeats and swing on synthetic
// onset curves.

#include "analyzer/tempo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace tempo_test {

using namespace analyzer::tempo;

constexpr float kFps = 22050.0f / 256.0f;

// Narrow bumps every `period` frames from `offset`, over `seconds`.
std::vector<float> pulses(float bpm, float seconds, float noise = 0.0f, unsigned seed = 1) {
  const size_t n = static_cast<size_t>(seconds * kFps);
  const double period = kFps * 60.0 / bpm;
  std::vector<float> v(n, 0.0f);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(0.0f, 1.0f);
  for (double t = 10.0; t < static_cast<double>(n); t += period) {
    const long c = std::lround(t);
    for (long k = c - 1; k <= c + 1; ++k) {
      if (k >= 0 && k < static_cast<long>(n)) v[static_cast<size_t>(k)] += k == c ? 1.0f : 0.4f;
    }
  }
  if (noise > 0.0f) {
    for (float& x : v) x += noise * d(rng);
  }
  return v;
}

// `count` onset frames evenly over the first `seconds`, from frame 0.
std::vector<size_t> onsets_over(size_t count, float seconds) {
  const size_t frames = static_cast<size_t>(seconds * kFps);
  std::vector<size_t> out;
  for (size_t i = 0; i < count; ++i) out.push_back(i * frames / count);
  return out;
}

std::vector<size_t> onsets_for(float seconds) { return onsets_over(static_cast<size_t>(seconds * 2.0f), seconds); }

TEST(Tempo, EstimateFindsThePulseAndRefusesWhatHasNone) {
  struct Case {
    const char* name;
    std::vector<float> envelope;
    std::vector<size_t> onsets;
    bool found;
  };
  const size_t four_seconds = static_cast<size_t>(std::trunc(4.0f * kFps));
  const auto long_pulse = pulses(120, 30);
  const Case cases[] = {
      // Under 4 s, loops of a bar or two whose pulse repeats through the file.
      {"two bars at 128 in 3.75 s", pulses(128, 3.75f), onsets_over(16, 3.75f), true},
      {"two bars at 174 in 2.76 s", pulses(174, 2.76f), onsets_over(16, 2.76f), true},
      {"just under 4 s at 120", std::vector<float>(long_pulse.begin(), long_pulse.begin() + four_seconds - 1),
       onsets_over(16, 3.9f), true},
      {"a bar at 100 in 2.4 s", pulses(100, 2.4f), onsets_over(8, 2.4f), true},
      // Less than a bar of the pulse, or under 2 s.
      {"three beats at 75 in 2.4 s", pulses(75, 2.4f), onsets_over(8, 2.4f), false},
      {"shorter than 2 s", pulses(240, 1.9f), onsets_over(16, 1.9f), false},
      {"exactly 4 s of frames", std::vector<float>(long_pulse.begin(), long_pulse.begin() + four_seconds),
       onsets_over(100, 4.0f), true},
      {"constant", std::vector<float>(3000, 0.7f), onsets_over(100, 30.0f), false},
      {"under 0.75 onsets per second", pulses(120, 20), onsets_over(static_cast<size_t>(0.75f * 20 * 0.99f), 20), false},
      {"0.75 onsets per second", pulses(120, 20), onsets_over(16, 20), true},
      // The rate is over the time the onsets span: a quiet tail does not count...
      {"0.8 onsets per second over 16 s of 20", pulses(120, 20), onsets_over(13, 16), true},
      // ...but the span counts at least half of the envelope.
      {"4 onsets in the first 4 s of 20", pulses(120, 20), onsets_over(4, 4), false},
  };
  for (const Case& c : cases) {
    auto e = estimate_tempo(c.envelope, c.onsets, kFps);
    EXPECT_EQ(e.has_value(), c.found) << c.name;
  }
  auto e = estimate_tempo(pulses(120, 20), onsets_for(20), kFps);
  ASSERT_TRUE(e);
  analyzer::JobCtx cancelled;
  cancelled.cancel->store(true);
  EXPECT_FALSE(estimate_tempo(pulses(120, 20), onsets_for(20), kFps, cancelled));
  EXPECT_NEAR(e->bpm, 120.0f, 0.6f);
  EXPECT_GT(e->confidence, 0.5f);
  EXPECT_LE(e->confidence, 1.0f);
}

TEST(Tempo, ASlowGrooveWithEighthsBetweenItsBeatsIsReadAtTheBeat) {
  // Strokes on every beat and weaker ones on every eighth: the beat's lag is
  // a sharp peak, which a tempo between the candidates' steps must not miss
  // for the eighths' broader one.
  for (float bpm : {80.75f, 80.8f, 84.3f, 88.2f, 93.7f, 106.2f}) {
    auto groove = pulses(bpm, 40);
    const auto eighths = pulses(2.0f * bpm, 40);
    for (size_t i = 0; i < groove.size(); ++i) groove[i] += 0.5f * eighths[i];
    auto e = estimate_tempo(groove, onsets_for(40), kFps);
    ASSERT_TRUE(e) << bpm;
    EXPECT_NEAR(e->bpm, bpm, 0.02f * bpm) << bpm;
  }
}

TEST(Tempo, AlternativesStopAtThe72And137Point5Borders) {
  struct Case {
    float bpm;
    bool half;
    bool dbl;
  };
  const Case cases[] = {{70, false, true}, {74, true, true}, {100, true, true}, {135, true, true}, {140, true, false}};
  for (const Case& c : cases) {
    auto e = estimate_tempo(pulses(c.bpm, 30), onsets_for(30), kFps);
    ASSERT_TRUE(e) << c.bpm;
    ASSERT_NEAR(e->bpm, c.bpm, 1.0f) << c.bpm;
    bool half = false, dbl = false;
    for (float a : e->alternatives) {
      half |= std::fabs(a - e->bpm * 0.5f) < 1e-3f;
      dbl |= std::fabs(a - e->bpm * 2.0f) < 1e-3f;
    }
    EXPECT_EQ(half, c.half) << c.bpm;
    EXPECT_EQ(dbl, c.dbl) << c.bpm;
    EXPECT_EQ(e->alternatives.size(), size_t(c.half) + size_t(c.dbl)) << c.bpm;
  }
}

TEST(Tempo, NoEstimateEverCarriesAConfidenceUnder0Point06) {
  // Noise drowns the pulse step by step: confidence falls, and once it would
  // drop under 0.06 there is no estimate at all.
  bool refused = false;
  for (float noise = 0.0f; noise <= 40.0f; noise += 0.5f) {
    auto e = estimate_tempo(pulses(120, 20, noise, 7), onsets_for(20), kFps);
    if (e) {
      EXPECT_GE(e->confidence, 0.06f) << noise;
    }
    refused |= !e;
  }
  EXPECT_TRUE(refused);
}

TEST(Tempo, TrackBeatsFollowsThePulse) {
  EXPECT_TRUE(track_beats(pulses(120, 10), 2.0f, 100.0f).empty());
  EXPECT_TRUE(track_beats(pulses(120, 10), NAN, 100.0f).empty());
  EXPECT_TRUE(track_beats(std::vector<float>{1, 0, 1}, 2.5f, 100.0f).empty());
  // P = 2.5 works: minlag 1, maxlag 5.
  std::vector<float> fast(200, 0.0f);
  for (size_t i = 2; i < fast.size(); i += 5) fast[i] = 1.0f;
  for (size_t i = 4; i < fast.size(); i += 5) fast[i] = 1.0f;
  auto f = track_beats(fast, 2.5f, 100.0f);
  ASSERT_GT(f.size(), 50u);
  for (size_t i = 1; i < f.size(); ++i) EXPECT_GE(f[i] - f[i - 1], 1.0f);

  const float period = kFps * 60.0f / 120.0f;
  auto beats = track_beats(pulses(120, 20), period, 100.0f);
  ASSERT_GT(beats.size(), 35u);
  for (size_t i = 1; i < beats.size(); ++i) EXPECT_NEAR(beats[i] - beats[i - 1], period, 1.0f) << i;
  // Beats sit on the pulses, interpolated between frames.
  for (float b : beats) EXPECT_NEAR(std::fmod(b - 10.0f + period / 2, period) - period / 2, 0.0f, 0.6f) << b;
}

TEST(Tempo, TrackBeatsNeverChainsIntoTheLeadingQuiet) {
  // Three seconds of near silence, then the pulse: no beat lands in the
  // quiet part even though the tracker could chain back into it.
  auto env = pulses(120, 20);
  const size_t quiet = static_cast<size_t>(3 * kFps);
  for (size_t i = 0; i < quiet; ++i) env[i] = 0.0f;
  auto beats = track_beats(env, kFps * 60.0f / 120.0f, 100.0f);
  ASSERT_FALSE(beats.empty());
  EXPECT_GE(beats.front(), static_cast<float>(quiet) - 2.0f);
}

TEST(Tempo, BpmFromBeats) {
  std::vector<float> grid;
  for (int i = 0; i < 16; ++i) grid.push_back(0.3f + 0.5f * static_cast<float>(i));
  EXPECT_NEAR(*bpm_from_beats(grid), 120.0f, 0.01f);
  auto missing = grid;
  missing.erase(missing.begin() + 7);
  EXPECT_NEAR(*bpm_from_beats(missing), 120.0f, 0.01f);
  EXPECT_FALSE(bpm_from_beats(std::vector<float>{0.0f, 0.5f, 1.0f}));
  EXPECT_FALSE(bpm_from_beats(std::vector<float>{1.0f, 1.0f, 1.0f, 1.0f}));
  // A ragged line falls back to the median interval.
  EXPECT_NEAR(*bpm_from_beats(std::vector<float>{0.0f, 0.5f, 1.2f, 1.5f, 2.2f, 2.5f}), 120.0f, 1e-3f);
}

TEST(Tempo, RegularizeFillsGapsAndExtendsWhereOnsetsAre) {
  const float p = 0.5f;
  struct Case {
    const char* name;
    std::vector<float> beats;
    std::vector<float> onsets;
    float end;
    std::vector<float> want;
  };
  const Case cases[] = {
      {"gap of 2 periods", {1.0f, 2.0f}, {}, 2.5f, {1.0f, 1.5f, 2.0f}},
      {"gap of 2.3 periods", {1.0f, 2.15f}, {}, 2.5f, {1.0f, 2.15f}},
      {"gap of 65 periods", {1.0f, 33.5f}, {}, 34.0f, {1.0f, 33.5f}},
      {"gap of 64 periods", {1.0f, 33.0f}, {}, 34.0f, {}},
      {"forward stops at E - 0.02", {1.0f, 1.5f}, {2.0f, 2.5f}, 2.52f, {1.0f, 1.5f, 2.0f, 2.5f}},
      {"forward past E - 0.02", {1.0f, 1.5f}, {2.0f, 2.5f}, 2.51f, {1.0f, 1.5f, 2.0f}},
      {"backward to -0.01 with support", {0.49f, 0.99f}, {-0.05f}, 2.0f, {0.0f, 0.49f, 0.99f}},
      {"backward to -0.01 without", {0.49f, 0.99f}, {0.06f}, 2.0f, {0.49f, 0.99f}},
      {"backward below -0.02", {0.47f, 0.97f}, {-0.03f}, 2.0f, {0.47f, 0.97f}},
      {"unsupported ends are dropped", {4.0f, 4.5f}, {3.0f, 5.5f}, 8.0f, {3.0f, 3.5f, 4.0f, 4.5f, 5.0f, 5.5f}},
      {"four misses stop the walk", {4.0f, 4.5f}, {7.5f}, 10.0f, {4.0f, 4.5f}},
      {"one beat", {1.0f}, {0.5f}, 3.0f, {1.0f}},
  };
  for (const Case& c : cases) {
    auto got = regularize_beats(c.beats, c.onsets, p, c.end);
    if (std::string(c.name) == "gap of 64 periods") {
      EXPECT_EQ(got.size(), 65u) << c.name;
      continue;
    }
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.want[i], 1e-5f) << c.name << " " << i;
  }
  EXPECT_EQ(regularize_beats(std::vector<float>{1.0f, 2.0f}, {}, 0.05f, 9.0f), (std::vector<float>{1.0f, 2.0f}));
}

TEST(Tempo, SmoothBeats) {
  std::vector<float> even;
  for (int i = 0; i < 12; ++i) even.push_back(0.25f + 0.5f * static_cast<float>(i));
  auto s = smooth_beats(even, 4);
  for (size_t i = 0; i < even.size(); ++i) EXPECT_NEAR(s[i], even[i], 1e-5f);
  EXPECT_EQ(smooth_beats(std::vector<float>{3.0f, 1.0f}, 4), (std::vector<float>{3.0f, 1.0f}));
  EXPECT_EQ(smooth_beats(std::vector<float>{2.0f}, 4), (std::vector<float>{2.0f}));
  auto jitter = even;
  jitter[5] += 0.04f;
  auto j = smooth_beats(jitter, 4);
  EXPECT_LT(std::fabs(j[5] - even[5]), 0.02f);

  // The fit through a late second beat would put the first before the audio.
  const std::vector<float> early{0.0f, 0.3f, 0.8f, 1.3f, 1.8f, 2.3f};
  auto e = smooth_beats(early, 4);
  ASSERT_FALSE(e.empty());
  EXPECT_GE(e.front(), 0.0f);
  EXPECT_NEAR(e.back(), 2.3f, 0.05f);
  auto hair = smooth_beats(std::vector<float>{0.0f, 0.49f, 1.0f, 1.5f, 2.0f}, 4);
  EXPECT_EQ(hair.size(), 5u);
  EXPECT_EQ(hair.front(), 0.0f);
}

TEST(Tempo, DownbeatsChooseTheBarPhaseAndMetre) {
  EXPECT_EQ(downbeats_dsp({}, {}, {}, {}).indices.size(), 0u);
  auto few = downbeats_dsp(std::vector<float>{10, 50, 90}, {}, {}, {});
  EXPECT_EQ(few.indices, std::vector<size_t>{0});
  EXPECT_EQ(few.beats_per_bar, 4u);

  // 24 beats; a change every third beat (weight w) against one every fourth.
  auto run = [](float w3, float w4, size_t phase3) {
    std::vector<float> beats, change;
    for (size_t i = 0; i < 24; ++i) {
      beats.push_back(10.0f + 43.0f * static_cast<float>(i));
      change.push_back(((i % 3) == phase3 ? w3 : 0.0f) + ((i % 4) == 1 ? w4 : 0.0f));
    }
    return downbeats_dsp(beats, {}, {}, change);
  };
  // Every third beat alone: a waltz, on its phase.
  auto waltz = run(1.0f, 0.0f, 2);
  EXPECT_EQ(waltz.beats_per_bar, 3u);
  EXPECT_EQ(waltz.indices, (std::vector<size_t>{2, 5, 8, 11, 14, 17, 20, 23}));
  // Bars of four win unless the three-beat score is more than 1.35 times
  // theirs (1.2142 : 0.8879 = 1.368 and 1.2093 : 0.8979 = 1.347).
  EXPECT_EQ(run(1.0f, 0.65f, 0).beats_per_bar, 3u);
  auto four = run(1.0f, 0.66f, 0);
  EXPECT_EQ(four.beats_per_bar, 4u);
  EXPECT_EQ(four.indices, (std::vector<size_t>{1, 5, 9, 13, 17, 21}));
  // ... and above 0.5: scores 0.5276 : 0.3015 give three, 0.4588 : 0.2294 four.
  auto twelve = [](std::vector<float> change) {
    std::vector<float> beats;
    for (size_t i = 0; i < change.size(); ++i) beats.push_back(10.0f + 43.0f * static_cast<float>(i));
    return downbeats_dsp(beats, {}, {}, change);
  };
  auto above = twelve({2, 1, 3, 0, 3, 2, 1, 3, 1, 1, 0, 3});
  EXPECT_EQ(above.beats_per_bar, 3u);
  EXPECT_EQ(above.indices, (std::vector<size_t>{2, 5, 8, 11}));
  auto below = twelve({3, 2, 0, 1, 1, 3, 2, 3, 0, 1, 3, 2});
  EXPECT_EQ(below.beats_per_bar, 4u);
  EXPECT_EQ(below.indices, (std::vector<size_t>{1, 5, 9}));
  // Flat features: every phase scores 0, phase 0 wins and 4 beats per bar.
  auto flat = run(0.0f, 0.0f, 0);
  EXPECT_EQ(flat.beats_per_bar, 4u);
  EXPECT_EQ(flat.indices.front(), 0u);
  // Strong low-band flux on the first beat of each bar of four.
  std::vector<float> beats, low(24 * 43 + 20, 0.0f);
  for (size_t i = 0; i < 24; ++i) {
    beats.push_back(10.0f + 43.0f * static_cast<float>(i));
    if (i % 4 == 3) low[10 + 43 * i + 2] = 5.0f;
  }
  auto bars = downbeats_dsp(beats, low, {}, {});
  EXPECT_EQ(bars.beats_per_bar, 4u);
  EXPECT_EQ(bars.indices.front(), 3u);
  EXPECT_EQ(bars.indices.back(), 23u);
}

// A bass note's whole rise counts, not its sharpest frame: a root on 1
// rising over three frames outweighs a thinner note on 4 whose one frame
// is higher (a walking bass's root against the top of its walk). Two
// phases all but equal (a bass on 1 and 3) leave the piece opening on its
// bar line.
TEST(Tempo, DownbeatsWeighEachBeatsWholeRise) {
  struct Case {
    const char* name;
    std::vector<std::vector<float>> rises;  // low-band frames from each beat of the bar on
    size_t first;
  };
  const Case cases[] = {
      {"a root rising over three frames against a sharp fourth beat", {{6, 7, 6}, {4}, {4}, {9}}, 0},
      {"the same bass on 1 and 3", {{5}, {1}, {5.05f}, {1}}, 0},
  };
  for (const Case& c : cases) {
    std::vector<float> beats, low(24 * 43 + 20, 0.0f);
    for (size_t i = 0; i < 24; ++i) {
      beats.push_back(10.0f + 43.0f * static_cast<float>(i));
      const auto& r = c.rises[i % 4];
      for (size_t k = 0; k < r.size(); ++k) low[10 + 43 * i + k] = r[k];
    }
    const auto bars = downbeats_dsp(beats, low, {}, {});
    EXPECT_EQ(bars.beats_per_bar, 4u) << c.name;
    ASSERT_FALSE(bars.indices.empty()) << c.name;
    EXPECT_EQ(bars.indices.front(), c.first) << c.name;
  }
}

// A curve with a bump on every beat and half beat, and two off-beats at
// phases `first` and `second` of each beat.
std::vector<float> groove(float first, float second, size_t beats, std::vector<float>& positions) {
  const float d = 43.0f;
  std::vector<float> curve(static_cast<size_t>(d * static_cast<float>(beats + 2)), 0.0f);
  auto bump = [&](float at, float h) {
    for (long k = std::lround(at) - 3; k <= std::lround(at) + 3; ++k) {
      if (k < 0 || k >= static_cast<long>(curve.size())) continue;
      const float u = (static_cast<float>(k) - at) / 1.0f;
      curve[static_cast<size_t>(k)] += h * std::exp(-0.5f * u * u);
    }
  };
  positions.clear();
  for (size_t i = 0; i < beats; ++i) {
    const float b = 20.0f + d * static_cast<float>(i);
    positions.push_back(b);
    bump(b, 1.0f);
    bump(b + 0.5f * d, 0.8f);
    bump(b + first * d, 0.5f);
    bump(b + second * d, 0.5f);
  }
  return curve;
}

TEST(Tempo, SwingMeasuresLateOffBeats) {
  struct Case {
    const char* name;
    float first, second;
    float want;
    float tol;
  };
  const Case cases[] = {
      {"straight sixteenths", 0.25f, 0.75f, 0.0f, 0.0f},
      {"triplets", 1.0f / 3.0f, 5.0f / 6.0f, 2.0f / 3.0f, 0.05f},
      {"three eighths", 0.375f, 0.875f, 1.0f, 0.01f},
      {"later still", 0.4f, 0.9f, 1.0f, 0.0f},
      {"an amount of 0.01 counts as straight", 0.2525f / 1.0f - 0.00125f, 0.75125f, 0.0f, 0.0f},
  };
  std::vector<float> beats;
  for (const Case& c : cases) {
    auto curve = groove(c.first, c.second, 16, beats);
    auto s = swing(curve, beats, kFps);
    ASSERT_TRUE(s) << c.name;
    EXPECT_NEAR(*s, c.want, c.tol) << c.name;
  }
  auto curve = groove(0.25f, 0.75f, 7, beats);
  EXPECT_FALSE(swing(curve, beats, kFps));
  // Beat spacing outside 0.2..2 s leaves too few pairs.
  curve = groove(0.25f, 0.75f, 16, beats);
  for (float& b : beats) b *= 5.0f;
  EXPECT_FALSE(swing(curve, beats, kFps));
  // A flat curve has no peaks.
  EXPECT_FALSE(swing(std::vector<float>(800, 1.0f), std::vector<float>{10, 53, 96, 139, 182, 225, 268, 311, 354},
                     kFps));
}

}  // namespace tempo_test
