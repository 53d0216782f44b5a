// The chunk walk of the mapped drivers, with and without a pitch curve, over
// the recording fake of the shim: what it asks of the library, when it
// reads the curve, and what it returns.

#include <atomic>
#include <cmath>
#include <functional>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stretch/stretch.h"
#include "tests/stretch_loop/fake_zss.h"

namespace loop_test {

using fake_zss::fake;
using stretch::Channels;
using stretch::WarpPoint;

constexpr double kRate = 48000.0;
// The voice windows at 48 kHz along a map of slope 1.
constexpr int kBlock = 2880;
constexpr int kHop = 576;

std::vector<float> tone(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 220.0 * static_cast<double>(i) / kRate));
  return v;
}

// The fake's calls are not copied in here; a check reads them from the fake itself.
struct Outcome {
  stretch::Result<Channels> result;
  std::vector<std::size_t> reads;  // output frames the curve was read at
};

// The latencies and the failing op configure the fake, the next fields are the arguments of the
// stretch call, and check judges the outcome.
struct Case {
  const char* name = "";
  int input_latency = 0;
  int hop_input_latency = 0;
  int output_latency = 0;
  std::string fail;
  std::vector<float> source;
  std::vector<WarpPoint> map;
  std::size_t out_frames = 0;
  // Semitones for the n-th reading of the curve; no curve: stretch_mapped
  // at 0 semitones.
  std::function<double(std::size_t nth)> curve;
  std::function<void(const Outcome&)> check;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the bytes of
// the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

Case named(const char* name) {
  Case c;
  c.name = name;
  return c;
}

Outcome run(const Case& c) {
  // Has to come before the settings, which it would wipe out.
  fake_zss::reset();
  fake().input_latency = c.input_latency;
  fake().hop_input_latency = c.hop_input_latency;
  fake().output_latency = c.output_latency;
  fake().fail = c.fail;
  std::atomic<bool> cancel{false};
  std::vector<std::span<const float>> in{c.source};
  std::vector<std::size_t> reads;
  if (!c.curve) {
    auto r = stretch::stretch_mapped(stretch::ChannelsIn(in), c.map, c.out_frames, true, true, cancel, kRate, 0.0);
    return {std::move(r), reads};
  }
  // The driver asks by output frame, but the case answers by the number of the reading, so the
  // frame is logged first and the count less one is passed on.
  stretch::PitchCurve curve = [&](std::size_t at) {
    reads.push_back(at);
    return c.curve(reads.size() - 1);
  };
  auto r = stretch::stretch_mapped_curve(in, c.map, c.out_frames, curve, true, kRate, true, cancel);
  return {std::move(r), reads};
}

// A failed ASSERT here leaves only this helper; the caller's later checks still run.
void expect_error(const Outcome& o, const std::string& text) {
  ASSERT_FALSE(o.result.ok());
  EXPECT_EQ(o.result.error().message, text);
}

double zero(std::size_t) { return 0.0; }

std::vector<Case> cases() {
  std::vector<Case> c;
  {
    // One hop per chunk, cut at the map's inner point; the curve is read at
    // the start and then 2 hops ahead of each chunk, less the output latency.
    Case k = named("one_hop_per_chunk_and_the_curve_read_ahead");
    k.output_latency = 100;
    k.source = tone(48000);
    k.map = {{0, 0}, {1000, 1000}, {48000, 48000}};
    k.out_frames = 48000;
    k.curve = zero;
    // Rebuilds the expected walk by hand: chunks of 576, then 424 to stop at 1000, then 576 again
    // until the last 344. The curve is read at 0 and then at 0 + 1152 - 100 = 1052, 576 + 1152 -
    // 100 = 1628, and so on.
    k.check = [](const Outcome& o) {
      ASSERT_TRUE(o.result.ok()) << o.result.error().message;
      std::vector<int> outs;
      std::vector<std::size_t> reads = {0};
      for (int pos = 0; pos < 48000;) {
        const int end = std::min(pos < 1000 ? std::min(1000, pos + kHop) : pos + kHop, 48000);
        outs.push_back(end - pos);
        reads.push_back(static_cast<std::size_t>(pos + 2 * kHop - 100));
        pos = end;
      }
      std::vector<int> got;
      for (const auto& p : fake().of("process")) got.push_back(p.out);
      EXPECT_EQ(got, outs);
      EXPECT_EQ(o.reads, reads);
      ASSERT_EQ(fake().count("create"), 1);
      EXPECT_EQ(fake().of("create")[0].in, kBlock);
      EXPECT_EQ(fake().of("create")[0].out, kHop);
      // One pitch setting per reading, even though the curve's value never changes.
      EXPECT_EQ(fake().count("transpose"), static_cast<int>(reads.size()));
    };
    c.push_back(k);
  }
  {
    Case k = named("curve_limited_to_48_and_nan_to_0");
    k.source = tone(4800);
    k.map = {{0, 0}, {4800, 4800}};
    k.out_frames = 4800;
    // Infinity becomes 0 like NaN and is not limited to 48, so the check for a finite value has to
    // come before the limiting. The plain 12.5 must then pass unaltered.
    k.curve = [](std::size_t nth) {
      const double values[] = {60.0, NAN, -100.0, INFINITY};
      return nth < 4 ? values[nth] : 12.5;
    };
    k.check = [](const Outcome& o) {
      ASSERT_TRUE(o.result.ok());
      const auto t = fake().of("transpose");
      // 4800 frames make nine chunks, enough readings to use up the four special values.
      ASSERT_GE(t.size(), 5u);
      EXPECT_EQ(t[0].value, 48.0);
      EXPECT_EQ(t[1].value, 0.0);
      EXPECT_EQ(t[2].value, -48.0);
      EXPECT_EQ(t[3].value, 0.0);
      EXPECT_EQ(t[4].value, 12.5);
    };
    c.push_back(k);
  }
  {
    Case k = named("formant_kept_at_0_semitones_with_a_curve");
    k.source = tone(4800);
    k.map = {{0, 0}, {4800, 9600}};
    k.out_frames = 9600;
    k.curve = zero;
    k.check = [](const Outcome& o) {
      ASSERT_TRUE(o.result.ok());
      // Without this the loop below would pass when no formant call was made at all.
      ASSERT_FALSE(fake().of("formant").empty());
      for (const auto& f : fake().of("formant")) EXPECT_EQ(f.value, 1.0);
    };
    c.push_back(k);
  }
  {
    Case k = named("formant_off_at_0_semitones_without_a_curve");
    // The two look-aheads differ so that the length of the seek shows which one the driver used.
    k.input_latency = 300;
    k.hop_input_latency = 200;
    k.source = tone(24000);
    k.map = {{0, 0}, {24000, 48000}};
    k.out_frames = 48000;
    k.check = [](const Outcome& o) {
      ASSERT_TRUE(o.result.ok());
      ASSERT_EQ(fake().count("formant"), 1);
      EXPECT_EQ(fake().of("formant")[0].value, 0.0);
      // Without a curve the chunks are half a second long, and the
      // look-ahead is the long one.
      EXPECT_EQ(fake().of("process")[0].out, 24000);
      EXPECT_EQ(fake().of("seek").at(0).in, 300);
    };
    c.push_back(k);
  }
  // A single point and an output that stands still. Both must be refused before a stretcher is
  // made, hence no create call.
  for (auto map : {std::vector<WarpPoint>{{0, 0}}, std::vector<WarpPoint>{{0, 0}, {100, 0}}}) {
    Case k = named("map_not_strictly_increasing");
    k.source = tone(4800);
    k.map = map;
    k.out_frames = 4800;
    k.curve = zero;
    k.check = [](const Outcome& o) {
      expect_error(o, "the warp map is not strictly increasing");
      EXPECT_EQ(fake().count("create"), 0);
    };
    c.push_back(k);
  }
  {
    Case k = named("map_out_of_range");
    k.source = tone(4800);
    // Strictly increasing, but 1e14 input frames fall on one output frame. This is found only
    // after the stretcher exists, so the error path has to destroy it.
    k.map = {{0, 0}, {1e14, 1}};
    k.out_frames = 4800;
    k.curve = zero;
    k.check = [](const Outcome& o) {
      expect_error(o, "the warp map is out of range");
      EXPECT_EQ(fake().count("create"), 1);
      EXPECT_EQ(fake().count("destroy"), 1);
    };
    c.push_back(k);
  }
  {
    Case k = named("no_output_makes_no_stretcher");
    k.source = tone(4800);
    k.map = {{0, 0}, {4800, 4800}};
    k.out_frames = 0;
    k.curve = zero;
    k.check = [](const Outcome& o) {
      ASSERT_TRUE(o.result.ok());
      ASSERT_EQ(o.result.value().size(), 1u);
      EXPECT_TRUE(o.result.value()[0].empty());
      EXPECT_TRUE(fake().calls.empty());
      EXPECT_TRUE(o.reads.empty());
    };
    c.push_back(k);
  }
  {
    // Sound, a second of digital silence, sound: the silence goes to the
    // library in one call.
    Case k = named("silent_middle_third_in_one_call");
    k.source = tone(144000);
    // Exact zeros from one second to two.
    std::fill(k.source.begin() + 48000, k.source.begin() + 96000, 0.0f);
    k.map = {{0, 0}, {144000, 144000}};
    k.out_frames = 144000;
    k.curve = zero;
    k.check = [](const Outcome& o) {
      ASSERT_TRUE(o.result.ok());
      int longest_quiet = 0;
      // A hop of the tone has an energy of about 576 * 0.125 = 72, so 0.01 separates silence from
      // sound clearly.
      for (const auto& p : fake().of("process"))
        if (p.energy < 0.01) longest_quiet = std::max(longest_quiet, p.in);
      // Up to a hop may be lost at either edge of the silence, which leaves at least 46848 frames
      // in the one call.
      EXPECT_GE(longest_quiet, 48000 - 2 * kHop);
      // 250 - 83 + 4 = 171, while hop-sized chunks throughout would take 250.
      EXPECT_LT(fake().count("process"), 144000 / kHop - 48000 / kHop + 4);
    };
    c.push_back(k);
  }
  {
    // Shorter than a hop plus twice the output latency: worked longer, cut
    // back.
    Case k = named("short_output_keeps_its_length");
    k.output_latency = 1000;
    k.source = tone(100);
    k.map = {{0, 0}, {100, 100}};
    k.out_frames = 100;
    k.curve = zero;
    k.check = [](const Outcome& o) {
      ASSERT_TRUE(o.result.ok());
      ASSERT_EQ(o.result.value()[0].size(), 100u);
      int asked = 0;
      for (const auto& p : fake().of("process")) asked += p.out;
      // 576 + 2 * 1000 = 2576 frames are asked for to get 100. The result must still be cut to the
      // requested length.
      EXPECT_EQ(asked, kHop + 2000);
      EXPECT_EQ(fake().of("flush").at(0).out, 1000);
      EXPECT_EQ(o.result.value()[0][0], 0.0f);  // the fade starts at 0
      // Frame 99 lies past the 48-frame fade, so the fake's 1.0 comes through unscaled.
      EXPECT_EQ(o.result.value()[0][99], 1.0f);
    };
    c.push_back(k);
  }
  {
    Case k = named("failing_shim_call");
    k.input_latency = 300;
    k.hop_input_latency = 200;
    // The first process call fails: the walk must stop there, name the step in its error and still
    // destroy the stretcher.
    k.fail = "process";
    k.source = tone(4800);
    k.map = {{0, 0}, {4800, 4800}};
    k.out_frames = 4800;
    k.curve = zero;
    k.check = [](const Outcome& o) {
      expect_error(o, "Rubber Band failed in process (out of memory?)");
      EXPECT_EQ(fake().of("seek").at(0).in, 200);  // a curve takes the hop look-ahead
      EXPECT_EQ(fake().count("process"), 1);
      EXPECT_EQ(fake().count("destroy"), 1);
    };
    c.push_back(k);
  }
  return c;
}

class Loop : public ::testing::TestWithParam<Case> {};

TEST_P(Loop, DrivesTheShimAsExpected) {
  const Case& c = GetParam();
  // The fake keeps the calls of this run until the next reset, so the check can still query it.
  c.check(run(c));
}

// The index is needed because the two bad-map cases share a name and test names must be unique.
INSTANTIATE_TEST_SUITE_P(StretchLoop, Loop, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name) + "_" + std::to_string(info.index); });

}  // namespace loop_test
