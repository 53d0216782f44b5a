#include <ebur128.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <numbers>
#include <numeric>
#include <random>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "dsp/blocks/oversample.h"
#include "dsp/blocks/sinc.h"
#include "dsp/blocks/truepeak.h"

namespace resample_test {

using dsp::blocks::sinc::SincTable;
constexpr double kPi = std::numbers::pi;

std::vector<float> sine(std::size_t n, double freq, double rate, double amp = 1.0, double phase = 0.0) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(amp * std::sin(2 * kPi * freq * i / rate + phase));
  return v;
}

TEST(SincTable, WeightsPickAndBlendRows) {
  const SincTable t;
  for (std::size_t r : {0u, 1u, 256u, 511u, 512u}) {
    auto row = t.row(r);
    EXPECT_NEAR(std::accumulate(row.begin(), row.end(), 0.0), 1.0, 1e-5) << r;
  }
  std::array<float, dsp::blocks::sinc::kMaxWeights> w{};
  auto [first, count] = t.weights(20.0, 1.0, w);
  EXPECT_EQ(first, 8);
  ASSERT_EQ(count, 26u);
  for (std::size_t i = 0; i < 26; ++i) EXPECT_EQ(w[i], t.row(0)[i]);
  EXPECT_EQ(std::max_element(w.begin(), w.begin() + 26) - w.begin(), 12);

  t.weights(20.5, 0.5, w);
  for (std::size_t i = 0; i < 26; ++i) EXPECT_EQ(w[i], t.row(256)[i]);
  EXPECT_EQ(t.weights(3.0, 1.0, w).first, -9);

  struct Case {
    double ratio;
    std::size_t count;
  } cases[] = {{2.0, 50}, {1.5, 38}, {4.0, 100}, {8.0, 200}, {16.0, 400}, {32.0, 416}};
  for (const auto& c : cases) {
    auto [f, n] = t.weights(100.25, c.ratio, w);
    EXPECT_EQ(n, c.count) << c.ratio;
    EXPECT_EQ(f, 100 - std::int64_t(c.count / 2) + 1) << c.ratio;
    EXPECT_NEAR(std::accumulate(w.begin(), w.begin() + n, 0.0), 1.0, 1e-5) << c.ratio;
  }
}

TEST(Resample, LengthsAndCopies) {
  using dsp::blocks::sinc::resample;
  std::vector<float> x = sine(1000, 440, 48000);
  EXPECT_EQ(resample(x, 48000, 48000), x);
  EXPECT_EQ(resample(x, 48000, 0), x);
  EXPECT_EQ(resample(x, 0, 44100), x);
  EXPECT_TRUE(resample({}, 44100, 48000).empty());
  EXPECT_EQ(resample(x, 96000, 48000).size(), 500u);
  EXPECT_EQ(resample(x, 44100, 48000).size(), 1088u);  // round(1000 * 48000 / 44100)
  // 192000 -> 44100: one exact halving (500), then 96000/44100.
  EXPECT_EQ(resample(x, 192000, 44100).size(), std::size_t(std::lround(500 / (96000.0 / 44100))));
  std::vector<float> one = {0.5f};
  EXPECT_EQ(resample(one, 44100, 48000).size(), 1u);
}

TEST(Resample, NoLatencyAndAccurateTones) {
  using dsp::blocks::sinc::resample;
  struct Case {
    std::uint32_t from, to;
    double freq;
  } cases[] = {{44100, 48000, 1000}, {48000, 44100, 5000}, {22050, 44100, 3000}, {192000, 44100, 2000}, {96000, 48000, 15000}};
  for (const auto& c : cases) {
    const std::size_t n = c.from;  // one second
    auto out = resample(sine(n, c.freq, c.from), c.from, c.to);
    auto want = sine(out.size(), c.freq, c.to);
    double err = 0;
    for (std::size_t i = 200; i + 200 < out.size(); ++i) err = std::max(err, std::fabs(double(out[i]) - want[i]));
    EXPECT_LT(err, 2e-3) << c.from << " -> " << c.to;
  }
  // An impulse lands where its time says: output j is centred on input j * ratio.
  std::vector<float> imp(4000, 0.0f);
  imp[1000] = 1.0f;
  auto out = resample(imp, 44100, 88200);
  EXPECT_EQ(std::max_element(out.begin(), out.end()) - out.begin(), 2000);
  auto down = resample(imp, 96000, 48000);
  EXPECT_EQ(std::max_element(down.begin(), down.end()) - down.begin(), 500);
}

TEST(Oversample, StageShapeAndErrors) {
  try {
    dsp::blocks::oversample::Stage s(73, 9.0);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "halfband length must be 4m+3");
  }
  dsp::blocks::oversample::Stage s(71, 9.0);
  EXPECT_EQ(s.taps().size(), 36u);
  EXPECT_EQ(s.m(), 17u);
  dsp::blocks::oversample::Stage b(23, 7.0);
  EXPECT_EQ(b.taps().size(), 12u);
  EXPECT_EQ(b.m(), 5u);
}

TEST(Oversample, DcSettlesAndTheChainsDelayAsReported) {
  dsp::blocks::oversample::Stage s(71, 9.0);
  float y = 0;
  for (int i = 0; i < 200; ++i) {
    auto [a, b] = s.up(1.0f);
    y = s.down(a, b);
  }
  EXPECT_NEAR(y, 1.0f, 1e-3f);

  // A low tone through the 2x and 4x chains comes out delayed by 35 and 41 frames.
  const auto x = sine(2000, 1000, 48000, 0.5);
  for (int mode : {2, 4}) {
    dsp::blocks::oversample::Oversampler os;
    const std::size_t lat = mode == 2 ? os.kLatency2x : os.kLatency4x;
    std::vector<float> out;
    for (float v : x) {
      auto id = [](float u) { return u; };
      out.push_back(mode == 2 ? os.run_2x(v, id) : os.run_4x(v, id));
    }
    double err = 0;
    for (std::size_t i = 200; i < out.size(); ++i) err = std::max(err, std::fabs(double(out[i]) - x[i - lat]));
    EXPECT_LT(err, 2e-3) << mode << "x";
  }
  // Copies carry their state.
  dsp::blocks::oversample::Stage c = s;
  auto [a1, b1] = c.up(0.0f);
  auto [a2, b2] = s.up(0.0f);
  EXPECT_EQ(a1, a2);
  EXPECT_EQ(b1, b2);
}

double ebur128_true_peak_of(const std::vector<float>& x, unsigned rate) {
  ebur128_state* st = ebur128_init(1, rate, EBUR128_MODE_TRUE_PEAK);
  ebur128_add_frames_float(st, x.data(), x.size());
  double tp = 0;
  ebur128_true_peak(st, 0, &tp);
  ebur128_destroy(&st);
  return tp;
}

TEST(TruePeak, AgreesWithLibebur128) {
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.2f);
  std::vector<float> white(48000);
  for (float& v : white) v = noise(rng);
  struct Case {
    const char* name;
    std::vector<float> x;
  } cases[] = {
      {"quarter-rate sine at 45 degrees", sine(48000, 12000, 48000, 1.0, kPi / 4)},
      {"997 Hz at -6 dB", sine(48000, 997, 48000, 0.5)},
      {"19 kHz", sine(48000, 19000, 48000, 0.3, 0.3)},
      {"white noise", white},
  };
  for (const auto& c : cases) {
    const double ours = dsp::blocks::truepeak::true_peak(c.x);
    const double ref = ebur128_true_peak_of(c.x, 48000);
    // Different interpolators: near Nyquist the short Hann one reads a little high.
    EXPECT_NEAR(20 * std::log10(ours), 20 * std::log10(ref), 0.4) << c.name;
  }
  // Every sample of the quarter-rate sine is about 0.707; the true peak is about 1.
  EXPECT_NEAR(dsp::blocks::truepeak::true_peak(cases[0].x), 1.0, 0.02);
}

TEST(TruePeak, EdgesAndTheStreamingDetector) {
  using dsp::blocks::truepeak::true_peak;
  EXPECT_EQ(true_peak({}), 0.0f);
  std::vector<float> lone(100, 0.0f);
  lone[50] = -0.5f;
  EXPECT_GE(true_peak(lone), 0.5f);
  std::vector<float> edge = {0.9f};
  EXPECT_GE(true_peak(edge), 0.9f);

  // The streaming detector measures the same thing 12 samples late.
  auto x = sine(3000, 11000, 48000, 0.8, 1.0);
  auto tp = dsp::blocks::truepeak::TruePeak::make();
  float stream = 0;
  std::vector<float> outs;
  for (float v : x) outs.push_back(tp.push(v));
  for (int i = 0; i < 12; ++i) outs.push_back(tp.push(0.0f));
  for (std::size_t i = 12; i < outs.size(); ++i) stream = std::max(stream, outs[i]);
  EXPECT_NEAR(stream, true_peak(x), 1e-6);
  tp.clear();
  EXPECT_EQ(tp.push(0.0f), 0.0f);
}

// Read r times faster than its rate, a tone that lands at 0.7 of the output
// rate (above its Nyquist) must be removed, not folded back to 0.3: the
// kernel's cut-off follows the ratio at every ratio, not only up to 4.
TEST(SincTable, ReadsFasterThanFourTimesRemoveWhatLiesAboveTheNyquist) {
  const SincTable t;
  std::array<float, dsp::blocks::sinc::kMaxWeights> w{};
  for (double ratio : {2.0, 4.0, 6.0, 7.35, 8.0, 12.0, 16.0, 24.0, 32.0, 64.0}) {
    const std::size_t outputs = 2048;
    const double start = 700.0;
    const auto in = sine(static_cast<std::size_t>(start * 2 + ratio * outputs), 0.7 / ratio, 1.0);
    double energy = 0.0;
    for (std::size_t j = 0; j < outputs; ++j) {
      const auto [first, count] = t.weights(start + ratio * static_cast<double>(j), ratio, w);
      double y = 0.0;
      for (std::size_t i = 0; i < count; ++i) y += w[i] * in[static_cast<std::size_t>(first) + i];
      energy += y * y;
    }
    const double db = 10.0 * std::log10(energy / (0.5 * static_cast<double>(outputs)) + 1e-30);
    EXPECT_LT(db, -30.0) << "ratio " << ratio;
    RecordProperty("alias_db_at_" + std::to_string(static_cast<int>(ratio * 100)), std::to_string(db));
    std::printf("ratio %.2f: alias %.1f dB\n", ratio, db);
  }
}

// The widened kernel as a plain loop of scalar steps: the table's four-lane
// version must give the same bits.
TEST(SincTable, WideKernelMatchesItsScalarForm) {
  const SincTable t;
  const auto& proto = t.prototype();
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> pos(-40.0, 4000.0);
  std::array<float, dsp::blocks::sinc::kMaxWeights> w{};
  for (double ratio : {1.0000001, 1.4999999, 1.5, 2.3, 3.999, 4.0, 7.5, 16.7, 40.0}) {
    for (int k = 0; k < 200; ++k) {
      const double p = pos(rng);
      const auto [first, count] = t.weights(p, ratio, w);
      float s = std::min(static_cast<float>(1.0 / ratio), 1.0f);
      const float F = s * 0.96f;
      const std::size_t half = std::min<std::size_t>(static_cast<std::size_t>(std::ceil(12.0f / F)), 208);
      ASSERT_EQ(count, 2 * half);
      ASSERT_EQ(first, static_cast<std::int64_t>(std::floor(p)) - static_cast<std::int64_t>(half) + 1);
      const float frac = static_cast<float>(p - std::floor(p));
      std::vector<float> ref(count);
      float sum = 0.0f;
      for (std::size_t i = 0; i < count; ++i) {
        const float J = std::fabs(F * (static_cast<float>(i) - static_cast<float>(half) + 1.0f - frac)) * 512.0f;
        const auto i0 = static_cast<std::size_t>(std::floor(J));
        ref[i] = i0 + 1 < proto.size() ? proto[i0] + (J - static_cast<float>(i0)) * (proto[i0 + 1] - proto[i0]) : 0.0f;
        sum += ref[i];
      }
      for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(w[i], ref[i] / sum) << ratio << " " << p << " " << i;
    }
  }
}

// Four positions at once are four single calls, to the bit, for narrow and
// wide kernels.
TEST(SincTable, FourPositionsAtOnceAreFourCalls) {
  const SincTable t;
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> pos(-40.0, 4000.0);
  std::array<float, dsp::blocks::sinc::kMaxWeights> w{};
  for (double ratio : {0.5, 1.0, 1.0000001, 1.5, 2.3, 4.0, 7.5, 16.7, 40.0}) {
    for (int k = 0; k < 50; ++k) {
      const double p[4] = {pos(rng), pos(rng), pos(rng), std::floor(pos(rng))};
      float out[dsp::blocks::sinc::kMaxWeights][4];
      std::int64_t first[4];
      const std::size_t count = t.weights_x4(p, ratio, first, out);
      for (std::size_t f = 0; f < 4; ++f) {
        const auto [f1, n1] = t.weights(p[f], ratio, w);
        ASSERT_EQ(count, n1) << ratio;
        ASSERT_EQ(first[f], f1) << ratio << " " << p[f];
        for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(out[i][f], w[i]) << ratio << " " << p[f] << " " << i;
      }
    }
  }
}

// down_block over runs of any length is down() sample by sample, to the
// bit, and leaves the stage where down() would.
TEST(Oversample, DownBlockIsDownToTheBit) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> a(1000), b(1000);
  for (auto& x : a) x = u(rng);
  for (auto& x : b) x = u(rng);
  for (std::size_t len : {71u, 23u}) {
    dsp::blocks::oversample::Stage one(len, 9.0), block(len, 9.0);
    std::vector<float> want(a.size()), got(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) want[i] = one.down(a[i], b[i]);
    std::size_t at = 0;
    for (std::size_t run : {1u, 3u, 64u, 65u, 130u, 7u, 200u}) {
      block.down_block(a.data() + at, b.data() + at, got.data() + at, run);
      at += run;
    }
    for (; at < a.size(); ++at) got[at] = block.down(a[at], b[at]);  // back to single samples
    for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(got[i], want[i]) << len << " " << i;
  }
}

// Each octave copy keeps what lies below half its Nyquist, in place (frame
// j of copy k at source frame j·2^k, after the pad), and drops what would
// fold back there from above 1.5 times it: a read faster than 2x, the only
// kind made from a copy, hears nothing else of it.
TEST(Octaves, EachCopyKeepsItsBandInPlaceAndDropsTheRest) {
  static const SincTable table;
  const double rate = 48000.0;
  const std::size_t n = 48000;
  for (std::size_t k = 1; k <= 4; ++k) {
    const double nyquist = rate / 2.0 / static_cast<double>(1u << k);
    for (const double f : {0.2 * nyquist, 0.48 * nyquist, 1.52 * nyquist, 1.8 * nyquist}) {
      SCOPED_TRACE("copy " + std::to_string(k) + ", " + std::to_string(f) + " Hz");
      const auto copies = dsp::blocks::sinc::octaves(table, sine(n, f, rate, 0.5), 8);
      ASSERT_GE(copies.size(), k);
      const auto& c = copies[k - 1];
      const std::size_t pad = dsp::blocks::sinc::kOctavePad;
      ASSERT_EQ(c.size(), (n + (1u << k) - 1) / (1u << k) + 2 * pad);
      double worst = 0.0;
      // Away from the ends, where the sine starts and stops.
      for (std::size_t j = 200; j + 200 + 2 * pad < c.size(); ++j) {
        const double src = static_cast<double>(j << k);
        const double want = f < nyquist ? 0.5 * std::sin(2 * kPi * f * src / rate) : 0.0;
        worst = std::max(worst, std::fabs(c[j + pad] - want));
      }
      EXPECT_LT(20.0 * std::log10(worst / 0.5 + 1e-30), -80.0);
    }
  }
  EXPECT_TRUE(dsp::blocks::sinc::octaves(table, std::vector<float>(1, 1.0f), 8).empty());
  EXPECT_EQ(dsp::blocks::sinc::octaves(table, std::vector<float>(5, 1.0f), 8).size(), 3u);  // 3, 2, 1 frames
}

// A loop's copies wrap as the loop does: with whole cycles of a sine in a
// loop of even or odd length, every stored frame of copy k, its pads
// included, is the sine at its place in the repeating loop (frame j at loop
// frame j·m / m_k) while the sine lies below half the copy's Nyquist, and
// nothing where it would fold back there from above 1.5 times it.
TEST(LoopOctaves, EachCopyWrapsAsTheLoopAndKeepsOnlyItsBand) {
  static const SincTable table;
  const std::size_t pad = dsp::blocks::sinc::kLoopPad;
  for (const std::size_t m : {std::size_t{200}, std::size_t{201}, std::size_t{4801}}) {
    const std::size_t levels = dsp::blocks::sinc::loop_levels(m);
    for (std::size_t k = 1; k <= 4; ++k) {
      const std::size_t mk = dsp::blocks::sinc::loop_frames(m, k);
      const double nyquist = static_cast<double>(mk) / 2.0;  // cycles a period
      for (const double at : {0.2, 0.48, 1.52, 1.8}) {
        const double cycles = std::max(1.0, std::round(at * nyquist));
        if (cycles >= 0.48 * static_cast<double>(m) / 2.0) continue;
        SCOPED_TRACE(std::to_string(m) + " frames, copy " + std::to_string(k) + ", " + std::to_string(cycles) +
                     " cycles");
        std::vector<float> loop(m);
        for (std::size_t i = 0; i < m; ++i) loop[i] = static_cast<float>(0.5 * std::sin(2 * kPi * cycles * i / m));
        const auto copies = dsp::blocks::sinc::loop_octaves(table, loop, k);
        ASSERT_EQ(copies.size(), std::min(k, levels));
        const auto& c = copies[k - 1];
        ASSERT_EQ(c.size(), mk + 2 * pad);
        const bool kept = cycles < 0.5 * nyquist;
        double worst = 0.0;
        for (std::size_t i = 0; i < c.size(); ++i) {
          const double j = static_cast<double>(i) - static_cast<double>(pad);
          const double want = kept ? 0.5 * std::sin(2 * kPi * cycles * j / static_cast<double>(mk)) : 0.0;
          worst = std::max(worst, std::fabs(c[i] - want));
        }
        // An odd period's copies come through stages a hair under 2:1, whose
        // ripple adds up over the levels (-77 dB at the fourth).
        EXPECT_LT(20.0 * std::log10(worst / 0.5 + 1e-30), kept ? -74.0 : -80.0);
      }
    }
  }
  EXPECT_EQ(dsp::blocks::sinc::loop_levels(1), 0u);
  EXPECT_TRUE(dsp::blocks::sinc::loop_octaves(table, std::vector<float>(1, 1.0f), 8).empty());
  EXPECT_EQ(dsp::blocks::sinc::loop_octaves(table, std::vector<float>(5, 1.0f), 8).size(), 3u);  // 3, 2, 1 frames
  const auto dc = dsp::blocks::sinc::loop_octaves(table, std::vector<float>(5, 1.0f), 8);
  for (const float v : dc[2]) EXPECT_NEAR(v, 1.0f, 1e-6f);
}

}  // namespace resample_test
