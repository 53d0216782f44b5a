// The "fingerprint" job: segment checks by direct call, the measurements on
// generated signals, the high-pass filter against its closed form, and the
// job through the real analyzer.

#include "analyzer/fingerprint.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include <nlohmann/json.hpp>

#include "analyzer/wav.h"
#include "support/proc.h"
#include "support/sh.h"
#include "support/signals.h"

namespace fingerprint_test {

using namespace analyzer;
using namespace analyzer::fingerprint;
using nlohmann::json;
using protocol::FingerprintArgs;
using protocol::FingerprintSegment;
using testsupport::TempDir;

// Writes a mono test file and returns its path. It uses EXPECT because ASSERT returns without a
// value and cannot stand in a function that returns a string. In wav::write_mono the name before
// :: is looked up only among namespaces and types, so this function does not get in the way.
std::string wav(const TempDir& dir, const std::string& name, const std::vector<float>& x, uint32_t rate) {
  const std::string path = dir.file(name);
  EXPECT_TRUE(wav::write_mono(path, x, rate).ok());
  return path;
}

// Turns absent bands into a null json, so a comparison fails normally instead of reading an empty
// optional.
json bands_of(const protocol::SoundFingerprint& f) { return f.bands ? *f.bands : json(); }

// The record for a stretch without sound: levels rest on the -120 dB floor instead of minus
// infinity, and the pitch is absent, not 0. The label tells which case failed.
void expect_silent(const protocol::SoundFingerprint& f, const char* what) {
  EXPECT_EQ(f.peakDb, -120.0f) << what;
  EXPECT_EQ(f.rmsDb, -120.0f) << what;
  EXPECT_FALSE(f.f0Hz) << what;
  EXPECT_EQ(f.lengthSec, 0.0f) << what;
  EXPECT_EQ(f.harmonicity, 0.0f) << what;
  EXPECT_EQ(bands_of(f), json::parse(R"({"sub":0,"low":0,"lowMid":0,"mid":0,"highMid":0,"high":0})")) << what;
}

TEST(Fingerprint, SegmentChecks) {
  TempDir dir;
  const std::string file = wav(dir, "tone.wav", testsignals::sine(4410, 440.0, 0.5f, 44100.0), 44100);
  JobCtx ctx;
  FingerprintArgs args;
  args.path = file;
  // Exactly the allowed number. Empty segments are valid and are answered too, one record each, so
  // the limit can be tested without measuring any audio.
  args.segments = std::vector<FingerprintSegment>(200000, {0.0, 0.0});
  auto ok = run(args, ctx);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->segments.size(), 200000u);
  // Given segments, the job does not also measure the whole file.
  EXPECT_FALSE(ok->whole);
  args.segments->push_back({0.0, 0.1});
  auto many = run(args, ctx);
  ASSERT_FALSE(many.ok());
  EXPECT_EQ(many.error().message, "Too many segments (200001; at most 200000)");

  struct Case {
    FingerprintSegment bad;
    const char* message;
  };
  const Case cases[] = {
      {{NAN, 1.0}, "Segment 2 has an invalid time (NaN..1)"},
      {{2.0, INFINITY}, "Segment 2 has an invalid time (2..inf)"},
      {{-INFINITY, 0.25}, "Segment 2 has an invalid time (-inf..0.25)"},
  };
  for (const Case& c : cases) {
    // The third segment is invalid as well, so the message must name the first bad one. Segments
    // are counted from 1: index 1 is "Segment 2".
    args.segments = std::vector<FingerprintSegment>{{0.0, 0.05}, c.bad, {NAN, NAN}};
    auto r = run(args, ctx);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(Fingerprint, SilentRecords) {
  TempDir dir;
  JobCtx ctx;
  FingerprintArgs args;
  args.path = wav(dir, "empty.wav", {}, 44100);
  auto empty = run(args, ctx);
  ASSERT_FALSE(empty.ok());
  // An empty recording is an error whose message starts with the path, while digital silence below
  // is a valid result.
  EXPECT_EQ(empty.error().message.rfind(args.path, 0), 0u) << empty.error().message;

  args.path = wav(dir, "silence.wav", std::vector<float>(44100, 0.0f), 44100);
  auto silence = run(args, ctx);
  ASSERT_TRUE(silence.ok());
  ASSERT_TRUE(silence->whole);
  expect_silent(*silence->whole, "digital silence");

  args.path = wav(dir, "tone.wav", testsignals::sine(44100, 440.0, 0.5f, 44100.0), 44100);
  // Against a tone of one second: the end before the start, both times past the end, a start
  // before 0, and no length. All the times are finite, so none is an error. The third is cut to
  // 0..0.5 and measured.
  args.segments = std::vector<FingerprintSegment>{{0.6, 0.4}, {1.5, 2.0}, {-3.0, 0.5}, {0.2, 0.2}};
  auto segs = run(args, ctx);
  ASSERT_TRUE(segs.ok());
  ASSERT_EQ(segs->segments.size(), 4u);
  expect_silent(segs->segments[0], "reversed");
  expect_silent(segs->segments[1], "past the end");
  EXPECT_NEAR(segs->segments[2].lengthSec, 0.5f, 0.001f);  // counted from 0
  expect_silent(segs->segments[3], "empty");
  // An empty segment list measures the whole file.
  args.segments = std::vector<FingerprintSegment>{};
  auto whole = run(args, ctx);
  ASSERT_TRUE(whole.ok());
  ASSERT_TRUE(whole->whole);
  EXPECT_NEAR(whole->whole->lengthSec, 1.0f, 0.001f);
}

TEST(Fingerprint, WidthFlatnessAndPitch) {
  Fingerprinter fp(44100.0f);
  const auto tone = testsignals::sine(22050, 220.0, 0.5f, 44100.0);
  std::vector<float> minus(tone.size());
  for (size_t i = 0; i < tone.size(); ++i) minus[i] = -tone[i];
  EXPECT_EQ(fp.measure(tone, std::nullopt, false).width, 0.0f);
  EXPECT_EQ(fp.measure(tone, std::span<const float>(tone), false).width, 0.0f);
  // Width runs from 0 for one channel, or two equal ones, to 1 when the second is the first turned
  // upside down and their sum cancels out.
  EXPECT_EQ(fp.measure(tone, std::span<const float>(minus), false).width, 1.0f);

  const auto pitched = fp.measure(tone, std::nullopt, true);
  ASSERT_TRUE(pitched.f0Hz);
  EXPECT_NEAR(*pitched.f0Hz, 220.0f, 2.2f);
  EXPECT_GT(pitched.harmonicity, 0.95f);
  EXPECT_NEAR(pitched.centroidHz, 220.0f, 30.0f);
  EXPECT_LT(pitched.flatness, 0.1f);
  // A sine of amplitude 0.5 peaks at -6.02 dB. Its RMS is lower by the square root of 2, at -9.03
  // dB, and the crest is the difference, 3.01 dB.
  EXPECT_NEAR(pitched.peakDb, 20.0f * std::log10(0.5f), 0.01f);
  EXPECT_NEAR(pitched.rmsDb, 20.0f * std::log10(0.5f / std::sqrt(2.0f)), 0.05f);
  EXPECT_NEAR(pitched.crestDb, 3.01f, 0.06f);
  EXPECT_NEAR(pitched.sustain, 1.0f, 0.05f);
  EXPECT_EQ(bands_of(pitched)["low"], 0);
  const auto plain = fp.measure(tone, std::nullopt, false);
  EXPECT_FALSE(plain.f0Hz);
  // The last argument only decides whether a pitch is reported; harmonicity is worked out either
  // way and must be identical.
  EXPECT_EQ(plain.harmonicity, pitched.harmonicity);

  const auto noise = fp.measure(testsignals::noise(44100, 0.5f, 3), std::nullopt, true);
  EXPECT_GT(noise.flatness, 0.85f);
  EXPECT_LT(noise.harmonicity, 0.4f);
  EXPECT_FALSE(noise.f0Hz);

  // The transform size follows the rate to keep the same time span: 4096 / 44100 and 2048 / 22050
  // are both about 93 ms. A rate that is not a number falls back to 44100.
  EXPECT_EQ(fp.fft_size(), 4096u);
  EXPECT_EQ(Fingerprinter(22050.0f).fft_size(), 2048u);
  EXPECT_EQ(Fingerprinter(NAN).rate(), 44100.0f);
}

TEST(Fingerprint, HighpassMatchesAFourthOrderButterworth) {
  const float rate = 44100.0f, cutoff = 200.0f;
  for (double hz : {50.0, 100.0, 200.0, 400.0, 2000.0}) {
    const auto x = testsignals::sine(44100, hz, 0.5f, rate);
    const auto y = highpass(x, rate, cutoff);
    ASSERT_EQ(y.size(), x.size());
    double px = 0, py = 0;
    // Only the second half is summed, after the filter's start-up swing has died away. Each test
    // frequency fits a whole number of periods into that half second, so the sums do not depend on
    // phase.
    for (size_t i = 22050; i < x.size(); ++i) {
      px += static_cast<double>(x[i]) * x[i];
      py += static_cast<double>(y[i]) * y[i];
    }
    // The bilinear transform maps the analogue response onto tan(w / 2).
    const double wc = std::tan(std::numbers::pi * cutoff / rate), w = std::tan(std::numbers::pi * hz / rate);
    // The exponent is twice the order, as this is power. At the cutoff w equals wc, giving -10 *
    // log10(2) = -3.01 dB; an octave below, at 100 Hz, it is about -24.1 dB.
    const double want_db = -10.0 * std::log10(1.0 + std::pow(wc / w, 8.0));
    EXPECT_NEAR(10.0 * std::log10(py / px), want_db, 0.1) << hz;
  }
}

TEST(Fingerprint, HighpassOutOfRangeLeavesTheAudio) {
  TempDir dir;
  std::vector<float> x = testsignals::noise(22050, 0.3f, 5);
  const auto low = testsignals::sine(x.size(), 60.0, 0.5f, 44100.0);
  // The added 60 Hz tone gives a working high-pass something to remove; otherwise the last check
  // could hardly tell the results apart.
  for (size_t i = 0; i < x.size(); ++i) x[i] += low[i];
  FingerprintArgs args;
  args.path = wav(dir, "mix.wav", x, 44100);
  JobCtx ctx;
  const json plain = protocol::to_json(*run(args, ctx));
  // The usable range excludes both ends: 0 and 0.45 times the rate, here 19845 Hz, already switch
  // the filter off, as do values beyond them and NaN.
  for (float hz : {0.0f, -50.0f, 0.45f * 44100.0f, 30000.0f, NAN}) {
    args.highpassHz = hz;
    EXPECT_EQ(protocol::to_json(*run(args, ctx)), plain) << hz;
  }
  args.highpassHz = 500.0f;
  // The counter-check: a cutoff inside the range must change the record, which shows that the
  // equal results above come from skipping the filter.
  EXPECT_NE(protocol::to_json(*run(args, ctx)), plain);
}

TEST(Fingerprint, ThroughTheAnalyzer) {
  TempDir dir;
  const std::string file = dir.file("tone.wav");
  ASSERT_TRUE(dsptest::sh("sox -n -r 44100 -c 2 " + dsptest::q(file) + " synth 2 sine 330 sine 550 gain -6"));
  testsupport::Proc p(testsupport::bin_path("zelvo-studio-analyzer"));

  // Levels agree with sox's.
  auto whole = p.job({{"cmd", "fingerprint"}, {"id", 1}, {"args", {{"path", file}}}});
  ASSERT_TRUE(whole);
  const json& w = whole->answer()["data"]["whole"];
  // sox prints its statistics on standard error, so they are redirected to be captured.
  const std::string stats = dsptest::sh_out("sox " + dsptest::q(file) + " -n stats 2>&1 | cat");
  auto stat = [&](const std::string& label) {
    const size_t at = stats.find(label);
    EXPECT_NE(at, std::string::npos) << label;
    // Reads the first number after the label, which for a stereo file is the column for both
    // channels together.
    return std::stod(stats.substr(at + label.size()));
  };
  EXPECT_NEAR(w["peakDb"].get<double>(), stat("Pk lev dB"), 0.05);
  EXPECT_NEAR(w["rmsDb"].get<double>(), stat("RMS lev dB"), 0.05);
  // No pitch was asked for, and it is answered as null.
  EXPECT_TRUE(w["f0Hz"].is_null());
  ASSERT_EQ(whole->events.size(), 3u);
  EXPECT_EQ(whole->events[0].dump(), R"({"event":"progress","fraction":-1,"id":1,"stage":"decoding"})");
  EXPECT_EQ(whole->events[1]["stage"], "fingerprinting");
  EXPECT_EQ(whole->events[2]["fraction"], 1.0);

  // Progress: none for 31 segments, every segment (and 1.0 at the end) for 32.
  for (size_t count : {31u, 32u}) {
    json segs = json::array();
    // Segments of 0.05 seconds laid end to end; 32 of them reach 1.6 seconds, still inside the 2
    // second file.
    for (size_t i = 0; i < count; ++i) segs.push_back({{"startSec", 0.05 * i}, {"endSec", 0.05 * i + 0.05}});
    auto r = p.job({{"cmd", "fingerprint"}, {"id", 2 + count}, {"args", {{"path", file}, {"segments", segs}}}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->answer()["data"]["segments"].size(), count);
    // The "whole" record may be missing or null; both mean that it was not measured.
    EXPECT_FALSE(r->answer()["data"].contains("whole") && !r->answer()["data"]["whole"].is_null());
    std::vector<double> fractions;
    for (const json& e : r->events) {
      // Picks out one stage, so the "decoding" event does not count among the fractions.
      if (e.value("stage", "") == "fingerprinting") fractions.push_back(e["fraction"].get<double>());
    }
    if (count == 31) {
      EXPECT_TRUE(fractions.empty());
    } else {
      ASSERT_EQ(fractions.size(), 34u);  // 0, then 32 steps, then 1.0
      EXPECT_EQ(fractions.front(), 0.0);
      EXPECT_NEAR(fractions[1], 1.0 / 32.0, 1e-6);
      EXPECT_EQ(fractions.back(), 1.0);
    }
  }
}

}  // namespace fingerprint_test
