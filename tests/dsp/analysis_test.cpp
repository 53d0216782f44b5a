/*
 * Checks the audio analysis against figures worked out by hand, against libebur128 as an
 * independent loudness meter, and against the true-peak block called directly. Small helpers build
 * test signals, which go to analyze() as a left and a right channel with a sample rate. The
 * streaming form is held to the JSON text of what analyze() gives for the same audio, so it leans
 * on the tests of analyze() for its correctness. Comparisons are exact where symmetry, silence or
 * a fixed floor settles the answer, and have a tolerance where windows, filters or noise come in.
 */
#include "dsp/analysis.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dsp/blocks/truepeak.h"
#include "dsp/fft.h"
#include "support/signals.h"

namespace analysis_test {

using dsp::analysis::analyze;
using testsignals::noise;
using testsignals::sine;

// Noise with power only between lo and hi Hz, built in the frequency domain.
std::vector<float> band_noise(std::size_t n, double lo, double hi, double rate, unsigned seed) {
  dsp::fft::Fft inv(n, true);
  std::vector<dsp::fft::Complex> spec(n), out(n);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> ph(0.0, 2.0 * std::numbers::pi);
  // Bins 0 and n/2 stay empty: they have no mirror partner, and so the signal carries no constant
  // offset.
  for (std::size_t k = 1; k < n / 2; ++k) {
    const double f = static_cast<double>(k) * rate / static_cast<double>(n);
    if (f < lo || f >= hi) continue;
    const double p = ph(rng);
    // Each bin in the band gets magnitude 1 and a random phase, which spreads the power evenly
    // over the band.
    spec[k] = {static_cast<float>(std::cos(p)), static_cast<float>(std::sin(p))};
    // The conjugate in the mirrored bin makes the inverse transform real, so taking real() below
    // drops nothing but rounding error.
    spec[n - k] = std::conj(spec[k]);
  }
  inv.transform(spec, out);
  std::vector<float> v(n);
  float peak = 0.0f;
  for (std::size_t i = 0; i < n; ++i) peak = std::max(peak, std::fabs(v[i] = out[i].real()));
  // Scales the largest sample to 0.5. The band must hold at least one bin, or peak is still 0
  // here.
  for (auto& x : v) x *= 0.5f / peak;
  return v;
}

std::vector<float> clicks(double bpm, double seconds, double rate) {
  std::vector<float> v(static_cast<std::size_t>(seconds * rate), 0.0f);
  // At 120 BPM and 48 kHz this is 24000 samples, at 87 BPM about 33103.4. The position is
  // therefore kept as a double and cut to a whole sample per click, so the rounding does not add
  // up along the track.
  const double period = 60.0 / bpm * rate;
  // The bound leaves room for a whole click of 200 samples, so the writes below stay inside the
  // buffer.
  for (double t = 0.0; t + 200 < static_cast<double>(v.size()); t += period) {
    const auto at = static_cast<std::size_t>(t);
    for (std::size_t j = 0; j < 200; ++j)
      v[at + j] = 0.8f * static_cast<float>(std::exp(-static_cast<double>(j) / 30.0) *
                                            std::sin(2.0 * std::numbers::pi * 1500.0 * j / rate));
  }
  return v;
}

// What libebur128 measures for the same audio: integrated loudness in LUFS and loudness range in
// LU.
struct Oracle {
  double integrated, range;
};

Oracle oracle(const std::vector<float>& l, const std::vector<float>& r, unsigned long rate) {
  ebur128_state* st = ebur128_init(2, rate, EBUR128_MODE_I | EBUR128_MODE_LRA);
  std::vector<float> inter(2 * l.size());
  for (std::size_t i = 0; i < l.size(); ++i) {
    inter[2 * i] = l[i];
    inter[2 * i + 1] = r[i];
  }
  // The count is in frames, so it is l.size() and not the length of the interleaved buffer, which
  // is twice that. The right channel must be as long as the left.
  ebur128_add_frames_float(st, inter.data(), l.size());
  Oracle o{};
  ebur128_loudness_global(st, &o.integrated);
  ebur128_loudness_range(st, &o.range);
  ebur128_destroy(&st);
  return o;
}

TEST(Analysis, EmptyInputGivesTheFixedResult) {
  std::vector<float> some(100, 0.5f);
  // The second pair has 100 samples on the left and none on the right: one empty side is enough to
  // give the empty result.
  for (auto [l, r] : {std::pair{std::span<const float>{}, std::span<const float>{}},
                      std::pair{std::span<const float>(some), std::span<const float>{}}}) {
    const auto a = analyze(l, r, 48000.0f);
    EXPECT_EQ(a.duration_sec, 0.0f);
    EXPECT_EQ(a.peak_db, -120.0f);
    EXPECT_EQ(a.true_peak_db, -120.0f);
    EXPECT_EQ(a.rms_db, -120.0f);
    EXPECT_EQ(a.crest_db, 0.0f);
    EXPECT_EQ(a.lufs_integrated, -70.0f);
    EXPECT_EQ(a.lufs_short_term_max, -70.0f);
    EXPECT_EQ(a.loudness_range, 0.0f);
    EXPECT_FALSE(a.clipping);
    EXPECT_EQ(a.stereo_correlation, 1.0f);
    EXPECT_EQ(a.stereo_width, 0.0f);
    for (float b : {a.bands.sub, a.bands.low, a.bands.low_mid, a.bands.mid, a.bands.high_mid, a.bands.high})
      EXPECT_EQ(b, -120.0f);
    EXPECT_TRUE(a.energy_curve.empty());
    EXPECT_FALSE(a.estimated_bpm.has_value());
    EXPECT_EQ(a.spectral_centroid_hz, 0.0f);
  }
}

TEST(Analysis, BadSampleRatesCountAs48k) {
  const auto x = sine(24000, 440.0, 0.5f, 48000.0);
  // The duration shows which rate was used: 24000 samples last 0.5 s at 48 kHz but would last 48 s
  // at 500 Hz.
  for (float rate : {500.0f, NAN, INFINITY}) {
    const auto a = analyze(x, x, rate);
    EXPECT_FLOAT_EQ(a.duration_sec, 0.5f) << rate;
  }
}

TEST(Analysis, StereoImageOfMonoAndInvertedPairs) {
  const auto x = noise(48000, 0.3f, 1);
  // Equal channels have no difference signal and inverted ones no sum, so both ends of the scale
  // must come out exact. Two separate noises hold about as much of each, hence a width near 0.5
  // with a tolerance.
  auto a = analyze(x, x, 48000.0f);
  EXPECT_EQ(a.stereo_correlation, 1.0f);
  EXPECT_EQ(a.stereo_width, 0.0f);
  std::vector<float> neg(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) neg[i] = -x[i];
  a = analyze(x, neg, 48000.0f);
  EXPECT_EQ(a.stereo_correlation, -1.0f);
  EXPECT_EQ(a.stereo_width, 1.0f);
  a = analyze(x, noise(48000, 0.3f, 2), 48000.0f);
  EXPECT_NEAR(a.stereo_correlation, 0.0f, 0.05f);
  EXPECT_NEAR(a.stereo_width, 0.5f, 0.05f);
}

// A half-sine crest of `len` samples and height `amp` between stretches of
// silence. With an even length its top sits on a sample, with an odd one
// between two, so the length sets how many samples lie near the top. With
// every other sample negated, the crest rides at the highest frequency: the
// interpolators pass nothing between samples, and the true peak is the
// sample peak.
std::vector<float> crest(std::size_t len, double amp, bool alternating) {
  std::vector<float> v(2000 + len + 2000, 0.0f);
  // The loop includes i == len, where the sine is back at zero. For an even length the top is at
  // index 2000 + len / 2, which is 2280 for a length of 560.
  for (std::size_t i = 0; i <= len; ++i) {
    const double x = amp * std::sin(std::numbers::pi * static_cast<double>(i) / static_cast<double>(len));
    v[2000 + i] = static_cast<float>(alternating && i % 2 == 1 ? -x : x);
  }
  return v;
}

// Takes the signal by value, so a case can change one sample without touching another's.
std::vector<float> with(std::vector<float> v, std::size_t at, float x) {
  v[at] = x;
  return v;
}

TEST(Analysis, EachClippingRuleSetsTheFlagOnItsOwn) {
  // Each signal passes exactly the limit its case names (or none): three
  // samples in a row at 0.9999 or above, a sample above 1, a true peak above
  // 1.0001, a non-finite sample.
  enum Rule { none, run, over, true_peak, non_finite };
  struct Case {
    const char* name;
    std::vector<float> signal;
    Rule rule;
  };
  // With length 280 the samples beside the top reach 0.99999 * cos(pi / 280) = 0.99993, over the
  // 0.9999 ceiling, and the next ones out 0.99974, under it: three in a row. Length 560 halves the
  // step and gives five. Length 281 puts the top between two samples, which alone pass.
  const std::vector<Case> cases = {
      {"two_in_a_row_at_ceiling", crest(281, 0.99999, true), none},
      {"three_in_a_row_at_ceiling", crest(280, 0.99999, true), run},
      {"five_in_a_row_at_ceiling", crest(560, 0.99999, true), run},
      // The five with the middle one just under 0.9999: two runs of two.
      {"run_broken_in_the_middle", with(crest(560, 0.99999, true), 2280, 0.9998f), none},
      {"over_full_scale_in_two_samples", crest(201, 1.00008, true), over},
      {"over_the_limit_between_samples", crest(201, 0.99999, false), true_peak},
      {"quiet", crest(280, 0.5, false), none},
      {"nan", with(crest(280, 0.5, false), 1000, NAN), non_finite},
      {"infinity", with(crest(280, 0.5, false), 1000, -INFINITY), non_finite},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> finite = c.signal;
    bool passed[5] = {};
    int in_a_row = 0;
    float peak = 0.0f;
    // Measures the limits on the signal itself before analyze() is asked, so a case that passes no
    // limit, or two, is not taken for proof of one rule.
    for (auto& x : finite) {
      if (!std::isfinite(x)) passed[non_finite] = true;
      // Non-finite samples count as 0 from here on, so that the peak and the true-peak filter get
      // finite input.
      x = std::isfinite(x) ? x : 0.0f;
      // The size counts and not the sign, so a crest with every other sample negated still forms a
      // run.
      in_a_row = std::fabs(x) >= 0.9999f ? in_a_row + 1 : 0;
      if (in_a_row >= 3) passed[run] = true;
      peak = std::max(peak, std::fabs(x));
    }
    passed[over] = peak > 1.0f;
    passed[true_peak] = dsp::blocks::truepeak::true_peak(finite) > 1.0001f;
    // The array is indexed by Rule. A mismatch ends the whole test, since the check of the flag
    // would then prove nothing.
    for (Rule r : {run, over, true_peak, non_finite}) ASSERT_EQ(passed[r], r == c.rule) << "limit " << r;
    const auto a = analyze(c.signal, c.signal, 48000.0f);
    EXPECT_EQ(a.clipping, c.rule != none);
  }
}

TEST(Analysis, NonFiniteFrameIsLeftOutOfEverySum) {
  std::vector<float> l(4800, 0.5f), r(4800, 0.5f);
  const auto clean = analyze(l, r, 48000.0f);
  // Spoils the left sample only. The correlation of exactly 1 below holds because the right sample
  // of that frame is left out too.
  l[10] = NAN;
  const auto a = analyze(l, r, 48000.0f);
  EXPECT_TRUE(a.clipping);
  EXPECT_EQ(a.peak_db, clean.peak_db);
  // One frame fewer in the sum, same count in the mean: 10*log10(4799/4800).
  EXPECT_NEAR(a.rms_db, clean.rms_db, 0.01f);
  EXPECT_EQ(a.stereo_correlation, 1.0f);
  EXPECT_NEAR(a.true_peak_db, clean.true_peak_db, 0.1f);
  EXPECT_NEAR(a.lufs_integrated, clean.lufs_integrated, 0.1f);
}

TEST(Analysis, LevelsOfAKnownSine) {
  const auto x = sine(48000 * 3, 1000.0, 0.5f, 48000.0);
  const auto a = analyze(x, x, 48000.0f);
  // By hand: 20*log10(0.5) = -6.02 dB for the peak, 3.01 dB less for the RMS of a sine, and that
  // difference is the crest. One cycle is 48 samples, so a sample falls on the very top.
  EXPECT_NEAR(a.peak_db, -6.02f, 0.01f);
  EXPECT_NEAR(a.rms_db, -9.03f, 0.01f);
  EXPECT_NEAR(a.crest_db, 3.01f, 0.02f);
  // The window's side lobes reach far up and pull the centroid a little.
  EXPECT_NEAR(a.spectral_centroid_hz, 1000.0f, 60.0f);
  EXPECT_FLOAT_EQ(a.duration_sec, 3.0f);
}

TEST(Analysis, CurveLengthsAndShortTermMaxOfShortBuffers) {
  const auto two = noise(96000, 0.3f, 3);
  auto a = analyze(two, two, 48000.0f);
  EXPECT_FALSE(a.estimated_bpm.has_value());
  // The curve has one point per second of audio, and a part of a second at the end gets its own: 2
  // s give two points, the 2.5 s below give three.
  ASSERT_EQ(a.energy_curve.size(), 2u);
  // Taken from the last block only: under 3 s of audio was fed before it.
  EXPECT_EQ(a.lufs_short_term_max, a.energy_curve.back());
  const auto two_half = noise(120000, 0.3f, 4);
  a = analyze(two_half, two_half, 48000.0f);
  EXPECT_EQ(a.energy_curve.size(), 3u);
}

TEST(Analysis, IntegratedLoudnessMatchesLibebur128) {
  struct Case {
    const char* name;
    std::vector<float> l, r;
    unsigned long rate;
  };
  std::vector<float> quiet_loud = noise(48000 * 12, 0.05f, 7);
  // Lifts the second half of the left channel by 20 dB, so the loudness range has a real spread to
  // measure.
  for (std::size_t i = 48000 * 6; i < quiet_loud.size(); ++i) quiet_loud[i] *= 10.0f;
  const std::vector<Case> cases = {
      {"noise", noise(48000 * 10, 0.2f, 5), noise(48000 * 10, 0.2f, 6), 48000},
      {"sine_44k", sine(44100 * 8, 997.0, 0.3f, 44100.0), sine(44100 * 8, 997.0, 0.3f, 44100.0), 44100},
      {"dynamic", quiet_loud, noise(48000 * 12, 0.1f, 8), 48000},
      {"96k_tone", sine(96000 * 5, 100.0, 0.7f, 96000.0), sine(96000 * 5, 3000.0, 0.1f, 96000.0), 96000},
  };
  for (const auto& c : cases) {
    const auto a = analyze(c.l, c.r, static_cast<float>(c.rate));
    const auto o = oracle(c.l, c.r, c.rate);
    EXPECT_NEAR(a.lufs_integrated, o.integrated, 0.1) << c.name;
    EXPECT_NEAR(a.loudness_range, o.range, 0.1) << c.name;
    EXPECT_EQ(a.energy_curve.size(), static_cast<std::size_t>(std::ceil(c.l.size() / double(c.rate)))) << c.name;
    // Each signal holds its loudest level for longer than the 3 s short-term window, so the
    // maximum should not fall below the integrated value by more than the slack.
    EXPECT_GE(a.lufs_short_term_max, a.lufs_integrated - 0.1f) << c.name;
  }
}

TEST(Analysis, TruePeakIsTheBuildingBlocksOwn) {
  // A quarter-rate sine at 45 degrees: samples reach 0.707, the wave 1.0.
  const auto l = sine(48000, 12000.0, 1.0f, 48000.0, std::numbers::pi / 4);
  const auto r = sine(48000, 440.0, 0.5f, 48000.0);
  const auto a = analyze(l, r, 48000.0f);
  // The figure is that of the louder channel. It is reported in hundredths of a dB, so the
  // expected value is rounded the same way.
  const float tp = std::max(dsp::blocks::truepeak::true_peak(l), dsp::blocks::truepeak::true_peak(r));
  EXPECT_FLOAT_EQ(a.true_peak_db, std::round(20.0 * std::log10(tp) * 100.0) / 100.0);
  EXPECT_NEAR(a.true_peak_db, 0.0f, 0.3f);
  EXPECT_NEAR(a.peak_db, -3.01f, 0.01f);
}

TEST(Analysis, BandLevelsOfFilteredNoise) {
  struct Case {
    double lo, hi;
  };
  const char* names[] = {"sub", "low", "lowMid", "mid", "highMid", "high"};
  // The rows follow the order of the names and of levels[], since one index serves all three. Gaps
  // between them, such as 240 to 260 Hz, keep the noise clear of the band edges.
  const Case cases[] = {{25, 55}, {70, 240}, {260, 490}, {600, 1900}, {2200, 5800}, {6500, 19000}};
  for (int c = 0; c < 6; ++c) {
    // 2^18 samples put the bins 0.18 Hz apart, so even the narrowest band, 25 to 55 Hz, is filled
    // by 164 of them.
    const auto x = band_noise(1 << 18, cases[c].lo, cases[c].hi, 48000.0, 11);
    const auto a = analyze(x, x, 48000.0f);
    const float levels[] = {a.bands.sub, a.bands.low, a.bands.low_mid, a.bands.mid, a.bands.high_mid, a.bands.high};
    for (int b = 0; b < 6; ++b) {
      if (b == c) {
        // The band holds all of the power.
        EXPECT_NEAR(levels[b], a.rms_db, 0.2) << names[c];
      } else {
        // Neighbours see the window's main lobe across the edge.
        const double below = std::abs(b - c) == 1 ? 20.0 : 30.0;
        // 20 dB down is 1 % of the power, the limit for an adjacent band; 30 dB down is 0.1 %, for
        // those further off.
        EXPECT_LT(levels[b], a.rms_db - below) << names[c] << " leaks into " << names[b];
      }
    }
  }
}

TEST(Analysis, TempoOfClickTracksAndNoneOnNoiseOrSilence) {
  for (double bpm : {120.0, 87.0}) {
    const auto x = clicks(bpm, 20.0, 48000.0);
    const auto a = analyze(x, x, 48000.0f);
    ASSERT_TRUE(a.estimated_bpm.has_value()) << bpm;
    EXPECT_NEAR(*a.estimated_bpm, bpm, 1.0);
  }
  // At 120 BPM the clicks lie exactly 24000 samples apart, so no tolerance is given. An empty
  // optional fails this comparison too.
  EXPECT_EQ(analyze(clicks(120.0, 20.0, 48000.0), clicks(120.0, 20.0, 48000.0), 48000.0f).estimated_bpm, 120.0f);
  const auto n = noise(48000 * 10, 0.3f, 9);
  EXPECT_FALSE(analyze(n, n, 48000.0f).estimated_bpm.has_value());
  const std::vector<float> silence(48000 * 10, 0.0f);
  const auto s = analyze(silence, silence, 48000.0f);
  EXPECT_FALSE(s.estimated_bpm.has_value());
  // Silence that has samples ends at the same floor as empty input.
  EXPECT_EQ(s.bands.mid, -120.0f);
}

// The streaming form gives exactly what analyze() gives, however the audio
// is cut into pieces.
TEST(Analysis, StreamMatchesTheWholeBuffer) {
  struct Case {
    const char* name;
    std::vector<float> l, r;
    float rate;
  };
  std::vector<Case> cases;
  {
    auto l = clicks(120.0, 21.3, 44100.0);
    auto r = noise(l.size(), 0.2f, 3);
    // Half of the clicks go into the noise, so the channels are partly alike and the stereo
    // figures fall between their extremes.
    for (std::size_t i = 0; i < l.size(); ++i) r[i] += 0.5f * l[i];
    l[1000] = 1.0f;
    l[1001] = -1.0f;
    cases.push_back({"clicks and noise, 44.1 kHz", l, r, 44100.0f});
  }
  {
    auto m = clicks(96.0, 9.0, 96000.0);
    cases.push_back({"mono clicks, 96 kHz", m, m, 96000.0f});
  }
  {
    // The 17 extra samples leave the last second of the curve only just begun.
    auto s = sine(48000 * 70 + 17, 997.0, 0.5f, 48000.0);
    auto full = s;
    for (std::size_t i = 300000; i < 300100; ++i) full[i] = 1.0f;  // a clipped run
    cases.push_back({"70 s sine, 48 kHz", s, full, 48000.0f});
  }
  cases.push_back({"a few samples", {0.1f, -0.4f, 0.3f}, {0.0f, 0.2f, 0.9f}, 44100.0f});
  // With no audio the loop below never pushes, so finish() has to work on an untouched stream.
  cases.push_back({"nothing", {}, {}, 44100.0f});
  for (const auto& c : cases) {
    // Comparing the JSON text covers the reported figures in one check, down to the last printed
    // digit.
    nlohmann::json whole, streamed;
    dsp::analysis::to_json(whole, analyze(c.l, c.r, c.rate));
    dsp::analysis::Stream st(c.rate, c.l.size());
    std::size_t at = 0, step = 1;
    while (at < c.l.size()) {
      const std::size_t len = std::min(step, c.l.size() - at);
      st.push(std::span<const float>(c.l).subspan(at, len), std::span<const float>(c.r).subspan(at, len));
      at += len;
      // Gives pieces of 1, 8, 57, 400, 2801, 9635 and so on. The + 1 keeps the step from becoming
      // 0, which would stall the loop.
      step = step * 7 % 9973 + 1;  // uneven pieces
    }
    dsp::analysis::to_json(streamed, st.finish());
    EXPECT_EQ(streamed.dump(), whole.dump()) << c.name;
  }
}

// A stream dropped half way, as a cancelled job drops it, ends its worker
// threads with what they still hold, and a second one still measures.
TEST(Analysis, StreamDroppedBeforeFinish) {
  const auto l = noise(44100 * 6, 0.3f, 5);
  {
    // Announces twice the audio it will get, so it leaves its scope while still expecting more.
    dsp::analysis::Stream st(44100.0f, l.size() * 2);
    for (std::size_t at = 0; at < l.size(); at += 4096) {
      const std::size_t len = std::min<std::size_t>(4096, l.size() - at);
      st.push(std::span<const float>(l).subspan(at, len), std::span<const float>(l).subspan(at, len));
    }
  }
  dsp::analysis::Stream st(44100.0f, l.size());
  // The whole signal goes in as one piece, the opposite of the small uneven ones in the test
  // above.
  st.push(l, l);
  nlohmann::json whole, streamed;
  dsp::analysis::to_json(whole, analyze(l, l, 44100.0f));
  dsp::analysis::to_json(streamed, st.finish());
  EXPECT_EQ(streamed.dump(), whole.dump());
}

TEST(Analysis, JsonForm) {
  dsp::analysis::Analysis a;
  a.duration_sec = 0.1f;
  a.energy_curve = {-23.1f, -70.0f};
  // The assignment goes through the to_json() of the analysis namespace. Fields not set here show
  // their defaults, the same values that empty input gives.
  nlohmann::json j = a;
  EXPECT_EQ(j.dump(),
            R"({"bands":{"high":-120.0,"highMid":-120.0,"low":-120.0,"lowMid":-120.0,"mid":-120.0,"sub":-120.0},)"
            R"("clipping":false,"crestDb":0.0,"durationSec":0.1,"energyCurve":[-23.1,-70.0],"estimatedBpm":null,)"
            R"("loudnessRange":0.0,"lufsIntegrated":-70.0,"lufsShortTermMax":-70.0,"peakDb":-120.0,"rmsDb":-120.0,)"
            R"("spectralCentroidHz":0.0,"stereoCorrelation":1.0,"stereoWidth":0.0,"truePeakDb":-120.0})");
  a.estimated_bpm = 87.5f;
  a.peak_db = NAN;
  j = a;
  // 87.5 has an exact binary form, so it survives the way from float to double unchanged.
  EXPECT_EQ(j["estimatedBpm"].get<double>(), 87.5);
  EXPECT_TRUE(j["peakDb"].is_null());
}

}  // namespace analysis_test
