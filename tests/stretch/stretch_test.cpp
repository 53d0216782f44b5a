/*
 * Feeds generated sines, a square wave and click trains through the planar and the warp-mapped
 * stretch calls and measures what comes back: length, pitch, level and place in time. Bad settings
 * must come back as an error with an exact sentence, and a cancelled run as an error with no
 * sentence. Where the way a render is cut up matters, a ChunkTrace vector is passed along and its
 * input and output ranges are checked. The tests share only the cancel flag that stays false and
 * two helpers, one that makes a sine and one that measures its frequency.
 */
#include "stretch/stretch.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>

#include <gtest/gtest.h>

namespace stretch_test {

using stretch::Channels;
using stretch::WarpPoint;

constexpr double kRate = 48000.0;

// The phase starts at 0, so the first sample is 0 and the tone begins without a jump. With n = 0
// the vector is empty, which the zero-length case uses.
std::vector<float> sine(std::size_t n, double hz, float amp = 0.5f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = amp * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / kRate));
  return v;
}

// Frequency from upward zero crossings between frames a and b.
double frequency(const std::vector<float>& v, std::size_t a, std::size_t b) {
  // Holds the crossing times in fractional frames. A straight line between the two samples gives
  // the fraction: -0.1 followed by 0.3 crosses at -0.1 / -0.4 = 0.25 of a frame after the first.
  // Whole frames would be too coarse for the 1 Hz tolerances over short ranges. The caller keeps b
  // within the vector.
  std::vector<double> ups;
  for (std::size_t i = a + 1; i < b; ++i)
    if (v[i - 1] < 0.0f && v[i] >= 0.0f)
      ups.push_back(static_cast<double>(i - 1) + v[i - 1] / (v[i - 1] - v[i]));
  // One crossing spans no period, and the division below would be by zero. The 0 returned instead
  // fails any comparison with a real pitch.
  if (ups.size() < 2) return 0.0;
  // N crossings enclose N - 1 periods: three crossings spread over 200 frames give 2 * 48000 / 200
  // = 480 Hz.
  return (static_cast<double>(ups.size()) - 1.0) * kRate / (ups.back() - ups.front());
}

// Must stay false, since many tests pass it. The cancel test sets a flag of its own.
std::atomic<bool> no_cancel{false};

// The expected length is written out instead of computed, so a rounding slip in the stretcher
// cannot be mirrored here: 1001 frames at 1.5 make 1501.5, which must become 1501.
struct LengthCase {
  const char* name;
  std::size_t frames;
  double ratio;
  std::size_t expected;
};

class Lengths : public ::testing::TestWithParam<LengthCase> {};

TEST_P(Lengths, OutputIsExactlyFloorOfRatioTimesInput) {
  const auto& c = GetParam();
  Channels in{sine(c.frames, 220.0)};
  // The braces hold the time ratio, the pitch shift in semitones and the formant switch.
  auto r = stretch::stretch_planar(in, {c.ratio, 0.0, false}, no_cancel, kRate);
  ASSERT_TRUE(r.ok()) << r.error().message;
  // Holds for the zero-length case too: one empty channel in gives one empty channel out, not an
  // empty list.
  ASSERT_EQ(r.value().size(), 1u);
  EXPECT_EQ(r.value()[0].size(), c.expected);
  for (float x : r.value()[0]) ASSERT_TRUE(std::isfinite(x));
}

INSTANTIATE_TEST_SUITE_P(
    Stretch, Lengths,
    ::testing::Values(LengthCase{"double", 48000, 2.0, 96000}, LengthCase{"sixteenth", 48000, 0.0625, 3000},
                      LengthCase{"sixteen_times", 6000, 16.0, 96000},
                      // far shorter than the window: rendered long, then cut back
                      LengthCase{"very_short_clip", 300, 1.0, 300}, LengthCase{"odd_ratio", 1001, 1.5, 1501},
                      LengthCase{"zero_length", 0, 2.0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// One bad setting per row with the others valid, so the sentence that comes back can be tied to
// that setting.
struct Refusal {
  const char* name;
  std::size_t channels;
  bool uneven;
  double ratio;
  double semitones;
  const char* message;
};

class Refusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refusals, PlanarRefusesWithItsSentence) {
  const auto& c = GetParam();
  Channels in(c.channels, std::vector<float>(100, 0.1f));
  // Needs at least two channels, so a row that sets uneven must ask for two or more.
  if (c.uneven) in[1].resize(99);
  auto r = stretch::stretch_planar(in, {c.ratio, c.semitones, false}, no_cancel, kRate);
  ASSERT_FALSE(r.ok());
  // Cancellation also arrives as an error, so a refusal has to be told apart from it by more than
  // ok() being false.
  EXPECT_FALSE(r.error().is_cancelled());
  EXPECT_EQ(r.error().message, c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Stretch, Refusals,
    ::testing::Values(
        Refusal{"no_channels", 0, false, 1.0, 0.0, "cannot time-stretch audio with 0 channels (1..8)"},
        Refusal{"nine_channels", 9, false, 1.0, 0.0, "cannot time-stretch audio with 9 channels (1..8)"},
        Refusal{"uneven", 2, true, 1.0, 0.0, "time-stretch input channels differ in length"},
        Refusal{"ratio_above", 1, false, 16.5, 0.0, "time ratio 16.5 is outside 0.0625..16"},
        Refusal{"ratio_below", 1, false, 0.06, 0.0, "time ratio 0.06 is outside 0.0625..16"},
        Refusal{"ratio_tiny", 1, false, 1e-5, 0.0, "time ratio 0.00001 is outside 0.0625..16"},
        Refusal{"ratio_nan", 1, false, NAN, 0.0, "time ratio NaN is outside 0.0625..16"},
        Refusal{"ratio_inf", 1, false, INFINITY, 0.0, "time ratio inf is outside 0.0625..16"},
        Refusal{"pitch_above", 1, false, 1.0, 48.5, "pitch shift 48.5 st is outside ±48"},
        Refusal{"pitch_below", 1, false, 1.0, -49.0, "pitch shift -49 st is outside ±48"},
        Refusal{"pitch_nan", 1, false, 1.0, NAN, "pitch shift NaN st is outside ±48"}),
    [](const auto& info) { return std::string(info.param.name); });

// The range is inclusive at both ends: 2000 frames become 32000 at 16 and 125 at 0.0625, here with
// a pitch shift and formant handling switched on as well.
TEST(Stretch, LimitRatiosAreAccepted) {
  Channels in{sine(2000, 220.0)};
  for (double ratio : {16.0, 0.0625}) {
    auto r = stretch::stretch_planar(in, {ratio, 7.0, true}, no_cancel, kRate);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r.value()[0].size(), static_cast<std::size_t>(std::floor(ratio * 2000)));
  }
}

TEST(Stretch, MappedRefusesBadMapsAndSettings) {
  Channels in{std::vector<float>(1000, 0.1f)};
  // The rule is broken in several ways: a single point has no slope, an input coordinate repeats
  // or runs back from 100 to 50, an output coordinate stands still at 0, and a coordinate is not
  // finite.
  const std::vector<std::vector<WarpPoint>> bad_maps = {
      {{0, 0}},
      {{0, 0}, {0, 100}},          // two points share an input coordinate
      {{0, 0}, {100, 100}, {50, 200}},
      {{0, 0}, {100, 0}},
      {{0, 0}, {NAN, 100}},
      {{0, 0}, {100, INFINITY}},
  };
  for (const auto& m : bad_maps) {
    auto r = stretch::stretch_mapped(in, m, 500, false, false, no_cancel, kRate, 0.0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "the warp map is not strictly increasing");
  }
  // A valid map with slope 1, so the next two errors can come only from the channel count and the
  // pitch.
  const std::vector<WarpPoint> good = {{0, 0}, {1000, 1000}};
  auto r = stretch::stretch_mapped(Channels{}, good, 500, false, false, no_cancel, kRate, 0.0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "cannot time-stretch audio with 0 channels (1..8)");
  r = stretch::stretch_mapped(in, good, 500, false, false, no_cancel, kRate, 60.0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "pitch shift 60 st is outside ±48");
  // Strictly increasing, so it passes the first check, but the output moves only 1e-12 frames per
  // input frame. That extreme slope has an error sentence of its own.
  const std::vector<WarpPoint> far = {{0, 0}, {1, 1e-12}};
  r = stretch::stretch_mapped(in, far, 500, false, false, no_cancel, kRate, 0.0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "the warp map is out of range");
}

TEST(Stretch, MappedZeroLengthsAndShortOutputs) {
  const std::vector<WarpPoint> m = {{0, 0}, {1000, 2000}};
  // The output length comes from the argument, not from the map's end at 2000. Empty input
  // channels still give 500 frames, and the channel count is kept.
  auto r = stretch::stretch_mapped(Channels{{}, {}}, m, 500, false, false, no_cancel, kRate, 0.0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().size(), 2u);
  EXPECT_EQ(r.value()[0].size(), 500u);
  Channels in{sine(1000, 440.0)};
  // No output frames asked for is a success with an empty channel, not an error.
  r = stretch::stretch_mapped(in, m, 0, false, false, no_cancel, kRate, 0.0);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value()[0].empty());
  // Far shorter than the window: rendered long, then cut back.
  r = stretch::stretch_mapped(in, m, 2000, true, true, no_cancel, kRate, 3.0);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r.value()[0].size(), 2000u);
}

TEST(Stretch, MapLookupsArePiecewiseLinearAndExtendTheEndSegments) {
  const std::vector<WarpPoint> m = {{0, 0}, {48000, 96000}, {96000, 120000}};
  // The slope is 2 up to input 48000 and 0.5 after it, so 24000 maps to 48000, and 72000 to 96000
  // + 24000 * 0.5 = 108000.
  EXPECT_DOUBLE_EQ(stretch::map_in_to_out(m, 24000), 48000);
  EXPECT_DOUBLE_EQ(stretch::map_in_to_out(m, 72000), 108000);
  // Outside the map the nearest segment goes on: -1000 * 2 = -2000 before it, and 120000 + 4000 *
  // 0.5 = 122000 after it.
  EXPECT_DOUBLE_EQ(stretch::map_in_to_out(m, -1000), -2000);
  EXPECT_DOUBLE_EQ(stretch::map_in_to_out(m, 100000), 122000);
  // The inverse divides by the same slopes. Past the end, 124000 gives 96000 + 4000 / 0.5 =
  // 104000.
  EXPECT_DOUBLE_EQ(stretch::map_out_to_in(m, 108000), 72000);
  EXPECT_DOUBLE_EQ(stretch::map_out_to_in(m, 96000), 48000);
  EXPECT_DOUBLE_EQ(stretch::map_out_to_in(m, 124000), 104000);
}

TEST(Stretch, ConfigForStandardLongAndShortWindows) {
  auto c = stretch::config_for(48000, 48000.0, 1.0);
  // At 48 kHz this is a block of 120 ms with a hop of a quarter of it.
  EXPECT_EQ(c.block, 5760u);
  EXPECT_EQ(c.interval, 1440u);
  c = stretch::config_for(48000, NAN, 1.0);  // falls back to 48 kHz
  EXPECT_EQ(c.block, 5760u);
  // Only the length is passed, so no 20 minutes of audio have to be made: 1201 seconds is one past
  // the limit.
  c = stretch::config_for(48000ull * 1201, 48000.0, 1.0);  // over 20 minutes
  EXPECT_EQ(c.block, 4800u);
  EXPECT_EQ(c.interval, 1920u);
  c = stretch::config_for(48000, 48000.0, 0.0625);  // hop follows a small ratio
  // At a ratio of 0.0625, 360 output frames stand for 360 / 0.0625 = 5760 input frames, one whole
  // block. The usual hop of 1440 would step over four blocks of input at a time.
  EXPECT_EQ(c.interval, 360u);
  c = stretch::short_config_for(48000.0, 1.0);
  // The short window is 60 ms with a hop of a fifth of it, the same sizes the chunk-walk tests
  // over the fake expect.
  EXPECT_EQ(c.block, 2880u);
  EXPECT_EQ(c.interval, 576u);
}

TEST(Stretch, WarpMapChunksStopAtMapPointsAndFollowTheLocalSlope) {
  // First second at half speed, second second at double speed. The chunks
  // are cut where the input fed crosses the point (the input runs ahead of
  // the output by the stretcher's look-ahead), so each input frame goes in
  // at its own slope.
  Channels in{sine(96000, 330.0)};
  const std::vector<WarpPoint> m = {{0, 0}, {48000, 96000}, {96000, 120000}};
  std::vector<stretch::ChunkTrace> trace;
  const auto views = std::vector<std::span<const float>>(in.begin(), in.end());
  auto r = stretch::stretch_mapped(views, m, 120000, false, false, no_cancel, kRate, 0.0, &trace);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r.value()[0].size(), 120000u);
  bool boundary = false;
  for (const auto& c : trace) {
    // Ending or starting exactly on 48000 is allowed; only a chunk with input on both sides is
    // wrong, as it would mix the two slopes.
    EXPECT_FALSE(c.in_begin < 48000 && c.in_end > 48000) << "a chunk crosses the map point";
    if (c.in_end == 48000) boundary = true;
    const double slope = static_cast<double>(c.out_end - c.out_begin) / static_cast<double>(c.in_end - c.in_begin);
    if (c.in_end <= 48000) {
      // The tolerance leaves room for chunk ends rounded to whole frames.
      EXPECT_NEAR(slope, 2.0, 0.01);
    } else {
      EXPECT_NEAR(slope, 0.5, 0.01);
    }
  }
  // Also fails when the trace is empty, in which case the loop above would have checked nothing.
  EXPECT_TRUE(boundary);
  // The pitch holds on both sides of the point.
  EXPECT_NEAR(frequency(r.value()[0], 20000, 80000), 330.0, 1.0);
  // Both ranges keep clear of the map point at output frame 96000 and of the ends. This one is
  // only 16000 frames long, so it gets the wider tolerance.
  EXPECT_NEAR(frequency(r.value()[0], 100000, 116000), 330.0, 1.5);
}

TEST(Stretch, SilentMiddleIsPassedInOneChunkAndTheSoundAfterItStaysInPlace) {
  // One second of tone, seven of silence and one of tone, so the second tone starts at 8 s of
  // input.
  const std::size_t n = 48000 * 9;
  std::vector<float> v(n, 0.0f);
  auto tone = sine(48000, 440.0);
  std::copy(tone.begin(), tone.end(), v.begin());
  std::copy(tone.begin(), tone.end(), v.end() - 48000);
  Channels in{v};
  const auto views = std::vector<std::span<const float>>(in.begin(), in.end());
  for (double ratio : {1.0, 1.5}) {
    std::vector<stretch::ChunkTrace> trace;
    auto r = stretch::stretch_planar(views, {ratio, 0.0, false}, no_cancel, kRate, &trace);
    ASSERT_TRUE(r.ok()) << r.error().message;
    const auto& out = r.value()[0];
    // The silence covers 7 s of output at ratio 1 and 10.5 s at 1.5, so a chunk of over 5 s can
    // only come from passing it whole.
    bool long_chunk = false;
    for (const auto& c : trace)
      if (c.out_end - c.out_begin > 48000 * 5) long_chunk = true;
    EXPECT_TRUE(long_chunk) << ratio;
    // Half-second chunks throughout would need 18 for the 9 s at ratio 1, so staying below 12
    // shows that the silence was not cut up.
    EXPECT_LT(trace.size(), 12u) << ratio;
    // Silence in, silence out (away from the tones' edges).
    const auto at = [&](double sec) { return static_cast<std::size_t>(sec * ratio * kRate); };
    // 3 s to 6 s of input lies at least two seconds from either tone, so the stretcher's smearing
    // at the edges does not count.
    float peak = 0.0f;
    for (std::size_t i = at(3.0); i < at(6.0); ++i) peak = std::max(peak, std::fabs(out[i]));
    EXPECT_LT(peak, 1e-4f) << ratio;
    // The second tone starts where it belongs, at full level and pitch.
    std::size_t onset = 0;
    // The search starts a second early to catch a tone that comes too soon. The threshold is a
    // fifth of the amplitude, which the sine passes within a few frames of its start. If nothing
    // is found, the onset stays 0 and fails the check.
    for (std::size_t i = at(7.0); i < out.size(); ++i)
      if (std::fabs(out[i]) > 0.1f) {
        onset = i;
        break;
      }
    EXPECT_NEAR(static_cast<double>(onset), static_cast<double>(at(8.0)), 0.01 * kRate) << ratio;
    // The root mean square of a sine of amplitude 0.5 is 0.5 / sqrt(2), about 0.354. Measuring
    // from 8.2 s to 8.8 s leaves out the onset and the end.
    double sum = 0.0;
    for (std::size_t i = at(8.2); i < at(8.8); ++i) sum += static_cast<double>(out[i]) * out[i];
    EXPECT_NEAR(std::sqrt(sum / static_cast<double>(at(8.8) - at(8.2))), 0.5 / std::sqrt(2.0), 0.03) << ratio;
    EXPECT_NEAR(frequency(out, at(8.2), at(8.8)), 440.0, 1.0) << ratio;
  }
}

TEST(Stretch, CancelFlagEndsALongRenderAtTheNextChunk) {
  // Two minutes of audio, so the render is still running when the flag is set 50 ms later.
  Channels in{sine(48000 * 120, 440.0)};
  std::atomic<bool> cancel{false};
  std::vector<stretch::ChunkTrace> trace;
  const auto views = std::vector<std::span<const float>>(in.begin(), in.end());
  std::optional<stretch::Result<Channels>> result;
  std::thread worker([&] { result.emplace(stretch::stretch_planar(views, {1.0, 0.0, false}, cancel, kRate, &trace)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  cancel = true;
  // The worker writes the result and the trace, so neither may be read before the join.
  worker.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->ok());
  EXPECT_TRUE(result->error().is_cancelled());
  EXPECT_TRUE(result->error().message.empty());
  // 120 s in half-second chunks would be 240, so fewer means the render stopped early.
  EXPECT_LT(trace.size(), 240u);

  // Set before the call: nothing is processed.
  trace.clear();
  // The flag is still true from above, so the call must give up before its first chunk.
  auto r = stretch::stretch_planar(views, {2.0, 0.0, false}, cancel, kRate, &trace);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_TRUE(trace.empty());
}

TEST(Stretch, ResultFadesInOverTheFirstMillisecond) {
  Channels in{std::vector<float>(48000), std::vector<float>(48000)};
  // A 480 Hz square wave that starts at full level, so a soft start in the result cannot come from
  // the input. Both channels are alike and both are checked.
  for (std::size_t i = 0; i < 48000; ++i) in[0][i] = in[1][i] = (i % 100 < 50) ? 0.5f : -0.5f;
  auto r = stretch::stretch_planar(in, {1.0, 0.0, false}, no_cancel, kRate);
  ASSERT_TRUE(r.ok()) << r.error().message;
  for (const auto& ch : r.value()) {
    float peak = 0.0f;
    for (float x : ch) peak = std::max(peak, std::fabs(x));
    ASSERT_GT(peak, 0.1f);
    EXPECT_EQ(ch[0], 0.0f);
    for (std::size_t k = 1; k < 48; ++k) {
      // A raised cosine over 48 frames, 1 ms at 48 kHz: about 0.146 at frame 12 and 0.5 at frame
      // 24. Scaled by the peak it is an upper bound, and the small extra term absorbs rounding.
      const double env = 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(k) / 48.0);
      EXPECT_LE(std::fabs(ch[k]), env * peak + 1e-6) << "frame " << k;
    }
  }
}

TEST(StretchQuality, SineKeepsItsPitchWhenStretched) {
  Channels in{sine(48000 * 2, 440.0)};
  auto r = stretch::stretch_planar(in, {1.5, 0.0, false}, no_cancel, kRate);
  ASSERT_TRUE(r.ok()) << r.error().message;
  const auto& out = r.value()[0];
  ASSERT_EQ(out.size(), 144000u);
  // Half a second is left out at each end, where the start fade and the edges would disturb the
  // crossings.
  EXPECT_NEAR(frequency(out, 24000, 120000), 440.0, 1.0);
}

TEST(StretchQuality, TwelveSemitonesDoubleThePitch) {
  Channels in{sine(48000 * 2, 440.0)};
  // Twelve semitones are a factor of 2, so 440 Hz becomes 880 Hz. Formant handling may alter the
  // timbre but not this pitch.
  for (bool formant : {false, true}) {
    auto r = stretch::stretch_planar(in, {1.0, 12.0, formant}, no_cancel, kRate);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_NEAR(frequency(r.value()[0], 12000, 84000), 880.0, 1.0) << "formant " << formant;
  }
}

TEST(StretchQuality, ClickTrainKeepsClicksAtTwiceTheSpacing) {
  const std::size_t spacing = 12000;  // 250 ms
  std::vector<float> v(48000 * 3, 0.0f);
  std::size_t clicks = 0;
  // The clicks start at frame 12000 and stop 2000 frames before the end, which gives 11 and keeps
  // the search windows below inside the output.
  for (std::size_t k = 1; k * spacing < v.size() - 2000; ++k, ++clicks)
    for (std::size_t j = 0; j < 48; ++j)
      v[k * spacing + j] = 0.9f * static_cast<float>(std::sin(std::numbers::pi * j / 48.0));
  Channels in{v};
  auto r = stretch::stretch_planar(in, {2.0, 0.0, false}, no_cancel, kRate);
  ASSERT_TRUE(r.ok()) << r.error().message;
  const auto& out = r.value()[0];
  // Each click's place is the energy centroid within 50 ms of where it belongs.
  std::vector<double> at;
  for (std::size_t k = 1; k <= clicks; ++k) {
    // The spacing doubles but the click keeps its length, so the offset to its middle stays at
    // half of 48 frames. The first click is expected at 24024.
    const std::size_t expect = 2 * k * spacing + 24;
    double sum = 0.0, weight = 0.0;
    for (std::size_t i = expect - 2400; i < expect + 2400; ++i) {
      const double p = static_cast<double>(out[i]) * out[i];
      sum += p * static_cast<double>(i);
      weight += p;
    }
    // Too little energy means that the click was lost, and it would also make the centroid's
    // division meaningless.
    ASSERT_GT(weight, 1e-3) << "click " << k << " is missing";
    at.push_back(sum / weight);
    // Rubber Band sets a transient on the output hop at or just before its
    // place (hops are about 10 ms at this ratio).
    EXPECT_NEAR(at.back(), static_cast<double>(expect), 480.0) << "click " << k;
  }
  // Tighter than the check on single places: a shift common to all clicks passes, while uneven
  // spacing does not.
  for (std::size_t k = 1; k < at.size(); ++k)
    EXPECT_NEAR(at[k] - at[k - 1], 2.0 * spacing, 240.0) << "clicks " << k << " and " << k + 1;
}

}  // namespace stretch_test
