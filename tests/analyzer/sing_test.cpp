// The "sing" job through the real analyzer with the real Rubber Band, on a
// sox-made syllable train and on espeak-ng speech; its checks; and the
// pitch curve of one note by direct call.

#include "analyzer/sing.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "analyzer/audio.h"
#include "analyzer/features.h"
#include "analyzer/syllables.h"
#include "tests/support/file_bytes.h"
#include "tests/support/proc.h"
#include "tests/support/sh.h"

namespace sing_test {

using json = nlohmann::json;
using dsptest::q;
using testsupport::Proc;
using testsupport::TempDir;
namespace fs = std::filesystem;

// Six 150 Hz sawtooth bursts of 150 ms at 0.2 + 0.35 k s, then a whispered
// (noise) burst at 2.3 s; 2.65 s at 16000 Hz.
constexpr double kRate = 16000.0;
const int kKeys[] = {57, 60, 62, 64, 65, 67};
const int kLowKeys[] = {45, 47, 48, 50, 43};

json segment(double src0, double src1, double out0, double dur, double midi) {
  return {{"srcStartSec", src0}, {"srcEndSec", src1}, {"outStartSec", out0}, {"durSec", dur}, {"midi", midi}};
}

double cents(double hz, double midi) { return 1200.0 * std::log2(hz / (440.0 * std::pow(2.0, (midi - 69.0) / 12.0))); }

// Cents off the note, an octave error of the measuring tracker folded back.
double off(float hz, double midi) { return std::remainder(cents(hz, midi), 1200.0); }

// The folded cents of the voiced frames [from, to) of a sung line.
std::vector<float> offsets(const std::vector<analyzer::syllables::VoiceFrame>& frames, std::size_t from,
                           std::size_t to, double midi) {
  std::vector<float> out;
  for (std::size_t j = from; j < std::min(to, frames.size()); ++j)
    if (frames[j].voiced) out.push_back(static_cast<float>(off(frames[j].f0_hz, midi)));
  return out;
}

// What the job should report for a source range: the median f0 of its
// voicing track and the shift to the note.
std::optional<float> source_f0(const std::string& path, double from, double to) {
  auto a = analyzer::audio::load(path);
  if (!a) return std::nullopt;
  const std::vector<float> mono = analyzer::audio::mono(a->channels);
  const auto s0 = static_cast<std::size_t>(std::round(a->sample_rate * from));
  const auto s1 = std::min(mono.size(), static_cast<std::size_t>(std::round(a->sample_rate * to)));
  const std::span<const float> range(mono.data() + s0, s1 - s0);
  return analyzer::syllables::median_f0(analyzer::syllables::voicing_track(range, a->sample_rate, 0.01f), 3);
}

class SingJob : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const std::string d = dir_->path() + "/";
    const std::string f = " -r 16000 -b 32 -e floating-point ";
    ASSERT_TRUE(dsptest::sh("sox -n" + f + q(d + "burst.wav") + " synth 0.15 sawtooth 150 vol 0.5"));
    ASSERT_TRUE(dsptest::sh("sox -n" + f + q(d + "quiet.wav") + " synth 0.15 sawtooth 150 vol 0.01"));
    ASSERT_TRUE(dsptest::sh("sox -R -n" + f + q(d + "noise.wav") + " synth 0.15 whitenoise vol 0.5 fade t 0.075 0 0.075"));
    ASSERT_TRUE(dsptest::sh("sox -n" + f + q(d + "gap.wav") + " trim 0 0.2"));
    std::string parts, quiet;
    for (int k = 0; k < 6; ++k) parts += q(d + "gap.wav") + " " + q(d + "burst.wav") + " ";
    parts += q(d + "gap.wav") + " " + q(d + "noise.wav") + " " + q(d + "gap.wav");
    ASSERT_TRUE(dsptest::sh("sox " + parts + " " + q(train())));
    ASSERT_TRUE(dsptest::sh("sox " + q(d + "gap.wav") + " " + q(d + "quiet.wav") + " " + q(d + "quiet_train.wav")));
    ASSERT_TRUE(dsptest::sh("sox -n -r 8000 -b 16 " + q(d + "short8k.wav") + " synth 0.5 sawtooth 150 vol 0.5"));
    ASSERT_TRUE(dsptest::sh("espeak-ng -w " + q(d + "speech.wav") + " 'one two three four five'"));
    // Sung syllables whose pitch glides, and which move between a consonant
    // at its own speed and a stretched vowel.
    ASSERT_TRUE(dsptest::sh("espeak-ng -s 120 -w " + q(d + "la.wav") + " 'la la la la la la la la'"));
    for (const char* rate : {"44100", "48000"})
      ASSERT_TRUE(dsptest::sh("sox " + q(d + "la.wav") + " -r " + rate + " " + q(d + "la" + rate + ".wav")));
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::string train() { return dir_->file("train.wav"); }
  static std::string fixture(const std::string& name) { return dir_->file(name); }

  std::string out() const { return work_.file("sung.wav"); }
  json run(const std::string& cmd, const json& args) {
    auto r = proc_.job({{"id", ++id_}, {"cmd", cmd}, {"args", args}}, testsupport::Ms(120000));
    EXPECT_TRUE(r.has_value());
    return r ? r->answer() : json::object();
  }
  json sing(const std::string& path, const json& segments, json extra = json::object()) {
    extra["path"] = path;
    extra["out"] = out();
    extra["segments"] = segments;
    return run("sing", extra);
  }
  std::vector<float> sung() {
    auto a = analyzer::audio::load(out());
    EXPECT_TRUE(a.ok());
    return a ? a->channels.at(0) : std::vector<float>{};
  }
  void expect_refused(const std::string& path, const json& segments, const std::string& message) {
    const json a = sing(path, segments);
    EXPECT_EQ(a.value("ok", true), false) << a.dump().substr(0, 300);
    EXPECT_EQ(a.value("message", ""), message);
    EXPECT_FALSE(fs::exists(out()));
  }
  void expect_accepted(const std::string& path, const json& segments) {
    const json a = sing(path, segments);
    EXPECT_EQ(a.value("ok", false), true) << a.dump().substr(0, 300);
    fs::remove(out());
  }

  static TempDir* dir_;
  TempDir work_;
  Proc proc_{testsupport::bin_path("zelvo-studio-analyzer")};
  int id_ = 0;
};
TempDir* SingJob::dir_ = nullptr;

TEST_F(SingJob, BurstsAreSungAtTheirNotes) {
  json segments = json::array();
  for (int k = 0; k < 6; ++k) segments.push_back(segment(0.2 + 0.35 * k, 0.35 + 0.35 * k, 0.5 * k, 0.4, kKeys[k]));
  segments.push_back(segment(2.3, 2.45, 3.0, 0.4, 60));   // whispered
  segments.push_back(segment(10.0, 11.0, 3.5, 0.4, 60));  // beyond the file
  const json a = sing(train(), segments);
  ASSERT_EQ(a.value("ok", false), true) << a.dump();
  const json& d = a["data"];
  EXPECT_EQ(d["path"], out());
  ASSERT_EQ(d["segments"].size(), 8u);

  const std::vector<float> y = sung();
  // half + 1 + ceil(sr × latest end): 64 + 1 + 62400
  EXPECT_EQ(y.size(), 62465u);
  EXPECT_FLOAT_EQ(d["durationSec"].get<float>(), static_cast<float>(62465.0 / kRate));
  const std::string info = dsptest::sh_out("soxi " + q(out()));
  EXPECT_NE(info.find("Channels       : 1"), std::string::npos) << info;
  EXPECT_NE(info.find("Sample Rate    : 16000"), std::string::npos) << info;
  EXPECT_NE(info.find("32-bit Floating Point PCM"), std::string::npos) << info;
  EXPECT_NE(info.find("62465 samples"), std::string::npos) << info;
  float peak = 0.0f;
  for (float v : y) peak = std::max(peak, std::fabs(v));
  EXPECT_NEAR(peak, 0.891f, 1e-5f);

  const auto frames = analyzer::syllables::voicing_track(y, static_cast<float>(kRate), 0.01f);
  for (int k = 0; k < 6; ++k) {
    const json& s = d["segments"][k];
    const auto f0 = source_f0(train(), 0.2 + 0.35 * k, 0.35 + 0.35 * k);
    ASSERT_TRUE(s["f0Hz"].is_number() && f0) << k;
    EXPECT_EQ(s["f0Hz"].get<float>(), *f0) << k;
    EXPECT_NEAR(*f0, 150.0f, 1.5f) << k;
    EXPECT_EQ(s["shiftSt"].get<float>(), static_cast<float>(-cents(*f0, kKeys[k]) / 100.0)) << k;
    // The voiced frames inside the note, clear of its fades: at the note;
    // Rubber Band settles within a few cents more at the start.
    const std::vector<float> c = offsets(frames, 50 * k + 5, 50 * k + 35, kKeys[k]);
    EXPECT_GE(c.size(), 25u) << k;
    EXPECT_NEAR(analyzer::features::median(c), 0.0f, 20.0f) << "note " << k;
    for (float x : c) EXPECT_NEAR(x, 0.0f, 30.0f) << "note " << k;
  }
  // The whisper keeps its rate of change but no pitch, and is still there.
  EXPECT_TRUE(d["segments"][6]["f0Hz"].is_null());
  EXPECT_EQ(d["segments"][6]["shiftSt"], 0.0);
  double whisper = 0.0;
  for (std::size_t i = 48000 + 800; i < 48000 + 5600; ++i) whisper += static_cast<double>(y[i]) * y[i];
  EXPECT_GT(whisper, 1.0);
  // A source beyond the file adds nothing.
  EXPECT_TRUE(d["segments"][7]["f0Hz"].is_null());
  EXPECT_EQ(d["segments"][7]["shiftSt"], 0.0);
  for (std::size_t i = 56000 + 128; i < y.size(); ++i) ASSERT_EQ(y[i], 0.0f) << i;
}

TEST_F(SingJob, AQuietSourceIsRaisedAtMostFourTimes) {
  const json a = sing(fixture("quiet_train.wav"), json::array({segment(0.2, 0.35, 0.0, 0.3, 60)}));
  ASSERT_EQ(a.value("ok", false), true) << a.dump();
  float peak = 0.0f;
  for (float v : sung()) peak = std::max(peak, std::fabs(v));
  EXPECT_GT(peak, 0.0f);
  EXPECT_LT(peak, 0.2f);
}

TEST_F(SingJob, SpokenSyllablesAreSungAtTheirNotes) {
  const json found = run("syllables", {{"path", fixture("speech.wav")}, {"expected", 5}});
  ASSERT_EQ(found.value("ok", false), true) << found.dump();
  const json& syl = found["data"]["syllables"];
  ASSERT_EQ(syl.size(), 5u);
  json segments = json::array();
  for (std::size_t k = 0; k < 5; ++k)
    segments.push_back(segment(syl[k]["startSec"], syl[k]["endSec"], 0.6 * k, 0.5, kLowKeys[k]));
  const json a = sing(fixture("speech.wav"), segments, {{"glideMs", 80}, {"vibrato", 0}});
  ASSERT_EQ(a.value("ok", false), true) << a.dump();
  const std::vector<float> y = sung();
  const auto frames = analyzer::syllables::voicing_track(y, 22050.0f, 0.01f);
  std::size_t sung_notes = 0;
  for (std::size_t k = 0; k < 5; ++k) {
    const json& s = a["data"]["segments"][k];
    const auto f0 = source_f0(fixture("speech.wav"), syl[k]["startSec"], syl[k]["endSec"]);
    ASSERT_EQ(s["f0Hz"].is_number(), f0.has_value()) << k;
    if (!f0) continue;
    ++sung_notes;
    EXPECT_EQ(s["f0Hz"].get<float>(), *f0) << k;
    EXPECT_EQ(s["shiftSt"].get<float>(), static_cast<float>(-cents(*f0, kLowKeys[k]) / 100.0)) << k;
    // The speaker's own intonation is flattened: what is left of it moves
    // around the note.
    const std::vector<float> c = offsets(frames, 60 * k + 10, 60 * k + 45, kLowKeys[k]);
    EXPECT_GE(c.size(), 10u) << k;
    EXPECT_NEAR(analyzer::features::median(c), 0.0f, 20.0f) << "note " << k;
  }
  EXPECT_GE(sung_notes, 4u);
}

// Runs of at least three exact zeros between samples of a sounding note.
std::vector<std::pair<std::size_t, std::size_t>> dropouts(const std::vector<float>& y) {
  std::vector<std::pair<std::size_t, std::size_t>> found;
  for (std::size_t i = 1; i < y.size(); ++i) {
    if (y[i] != 0.0f || std::fabs(y[i - 1]) < 0.01f) continue;
    std::size_t j = i;
    while (j < y.size() && y[j] == 0.0f) ++j;
    if (j - i >= 3 && j < y.size() && std::fabs(y[j]) >= 0.01f) found.emplace_back(i, j - i);
    i = j;
  }
  return found;
}

// The stretcher must keep up with a pitch that moves along the note: no
// block of a voiced note may come out padded with silence.
TEST_F(SingJob, AGlidingVoiceHasNoDropouts) {
  for (const std::string rate : {"44100", "48000"}) {
    const std::string src = fixture("la" + rate + ".wav");
    const json found = run("syllables", {{"path", src}, {"expected", 8}});
    ASSERT_EQ(found.value("ok", false), true) << found.dump();
    const json& syl = found["data"]["syllables"];
    ASSERT_GE(syl.size(), 6u) << rate;
    json segments = json::array();
    for (std::size_t k = 0; k < syl.size(); ++k)
      segments.push_back(segment(syl[k]["startSec"], syl[k]["endSec"], 0.6 * k, 0.6, 43.0 + static_cast<double>(k)));
    const json a = sing(src, segments, {{"glideMs", 0}, {"vibrato", 0}});
    ASSERT_EQ(a.value("ok", false), true) << a.dump();
    std::size_t voiced = 0;
    for (const auto& s : a["data"]["segments"]) voiced += s["f0Hz"].is_number() ? 1 : 0;
    EXPECT_GE(voiced, 6u) << rate;
    const std::vector<float> y = sung();
    ASSERT_GT(y.size(), static_cast<std::size_t>(std::stod(rate) * 0.6 * static_cast<double>(syl.size())));
    const auto gaps = dropouts(y);
    EXPECT_TRUE(gaps.empty()) << rate << " Hz: " << gaps.size() << " dropouts, the first " << gaps.front().second
                              << " samples at " << gaps.front().first;
    fs::remove(out());
  }
}

TEST_F(SingJob, RefusesBadSegmentsAndLeavesNoFile) {
  const std::string src = train();
  json many = json::array();
  // Sources beyond the file, so that accepting 5000 costs little.
  for (int k = 0; k < 5001; ++k) many.push_back(segment(10.0, 11.0, 0.0, 0.01, 60));
  expect_refused(src, json::array(), "Nothing to sing: no segments were given");
  expect_refused(src, many, "Too many segments (5001; at most 5000)");
  many.erase(many.size() - 1);
  expect_accepted(src, many);
  expect_refused(src, json::array({segment(0.2, 0.35, 0.0, 0.3, 60), segment(1.5, 1.5, 0.0, 0.3, 60)}),
                 "Segment 2: the source range 1.500–1.500 s is empty");
  expect_refused(src, json::array({segment(0.2, 0.35, 0.0, 0.3, 127.5)}), "Segment 1: MIDI key 127.5 is outside 0..127");
  expect_refused(src, json::array({segment(0.2, 0.35, -0.1, 0.3, 60)}),
                 "Segment 1: the note must start at 0 s or later, last more than 0 s and end within 1800 s");
  expect_refused(src, json::array({segment(0.2, 0.35, 0.0, 0.0, 60)}),
                 "Segment 1: the note must start at 0 s or later, last more than 0 s and end within 1800 s");
  for (double midi : {127.0, 0.0, 60.5}) expect_accepted(src, json::array({segment(0.2, 0.35, 0.0, 0.3, midi)}));
  // At 8000 Hz the buffer for 30 minutes stays small.
  const std::string small = fixture("short8k.wav");
  expect_accepted(small, json::array({segment(0.0, 0.4, 1799.5, 0.5, 60)}));
  expect_refused(small, json::array({segment(0.0, 0.4, 1799.5, 0.501, 60)}),
                 "Segment 1: the note must start at 0 s or later, last more than 0 s and end within 1800 s");

  // A failed write leaves neither the file nor its partial.
  fs::create_directories(out());
  const json a = sing(src, json::array({segment(0.2, 0.35, 0.0, 0.3, 60)}));
  EXPECT_EQ(a.value("ok", true), false);
  EXPECT_NE(a.value("message", "").find("Cannot"), std::string::npos) << a.dump();
  for (const auto& e : fs::directory_iterator(work_.path()))
    EXPECT_EQ(e.path().string().find(".partial"), std::string::npos) << e.path();
}

// The sung result never takes the place of its spoken source, under any
// name that reaches it.
TEST_F(SingJob, AnOutputThatWouldReplaceTheSourceIsRefused) {
  const std::string src = work_.file("spoken.wav");
  fs::copy_file(train(), src);
  fs::create_symlink(src, work_.file("link.wav"));
  const auto original = dsptest::sh_out("md5sum < " + q(src));
  for (const std::string& out : {src, work_.file("link.wav"), work_.file("new/../spoken.wav")}) {
    const json a = run("sing", {{"path", src}, {"out", out}, {"segments", json::array({segment(0.2, 0.35, 0.0, 0.3, 60)})}});
    EXPECT_EQ(a.value("ok", true), false) << out;
    EXPECT_EQ(a.value("message", ""), "Cannot write " + out + ": the output would replace the input " + src);
    EXPECT_EQ(dsptest::sh_out("md5sum < " + q(src)), original) << out;
  }
  EXPECT_TRUE(fs::is_symlink(work_.file("link.wav")));
  EXPECT_FALSE(fs::exists(work_.file("new")));
}

// A cancel that comes while the last (or only) note renders ends the job
// with "Cancelled" at once and leaves the take that was there (once the
// note was rendered to its end, 13.6 s for a 120 s note, and written over it).
TEST_F(SingJob, ACancelDuringTheLastNoteKeepsTheTake) {
  struct Case {
    const char* name;
    json segments;
    float fraction;  // the progress after which the last note renders
  } cases[] = {
      {"only note", json::array({segment(0.2, 0.35, 0.0, 120.0, 60)}), 0.0f},
      {"last of two", json::array({segment(0.2, 0.35, 0.0, 0.3, 60), segment(0.55, 0.7, 0.5, 120.0, 62)}), 0.5f},
  };
  int id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(work_.path());
    dsptest::write_bytes(out(), std::vector<unsigned char>{'t', 'a', 'k', 'e'});
    Proc p(testsupport::bin_path("zelvo-studio-analyzer"));
    const int job = ++id;
    p.send({{"id", job}, {"cmd", "sing"}, {"args", {{"path", train()}, {"out", out()}, {"segments", c.segments}}}});
    for (;;) {
      auto e = p.read_event("progress", testsupport::Ms(60000));
      ASSERT_TRUE(e);
      if ((*e)["stage"] == "singing" && (*e)["fraction"] == c.fraction) break;
    }
    p.send({{"cmd", "cancel"}, {"id", ++id}, {"args", {{"target", job}}}});
    auto answer = p.read_reply(job, testsupport::Ms(60000));
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["ok"], false) << answer->dump();
    EXPECT_EQ((*answer)["message"], "Cancelled");
    EXPECT_EQ(dsptest::read_bytes(out()), (std::vector<unsigned char>{'t', 'a', 'k', 'e'}));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(work_.path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"sung.wav"}) << "no temporary is left";
  }
}

// 30 minutes at 48 kHz want a 346 MB buffer: with less memory than that the
// job ends with the runner's answer, and the process lives on.
TEST_F(SingJob, AnOutputTooLargeForMemoryIsAnInternalError) {
  ASSERT_TRUE(dsptest::sh("sox -n -r 48000 -b 16 " + q(work_.file("s48.wav")) + " synth 0.5 sawtooth 150 vol 0.5"));
  Proc limited("/usr/bin/prlimit", {"--as=300000000", testsupport::bin_path("zelvo-studio-analyzer")});
  const json args = {{"path", work_.file("s48.wav")},
                     {"out", out()},
                     {"segments", json::array({segment(0.0, 0.4, 1799.0, 1.0, 60)})}};
  auto r = limited.job({{"id", 1}, {"cmd", "sing"}, {"args", args}}, testsupport::Ms(60000));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->answer().value("message", ""), "Internal error in sing: std::bad_alloc") << r->answer().dump();
  auto again = limited.job({{"id", 2}, {"cmd", "sing"}, {"args", {{"path", work_.file("s48.wav")}, {"out", out()},
                                                                    {"segments", json::array()}}}});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->answer().value("message", ""), "Nothing to sing: no segments were given");
  EXPECT_FALSE(fs::exists(out()));
}

TEST(Sing, ANumberThatIsNotFiniteIsRefused) {
  analyzer::protocol::SingArgs args;
  args.segments.push_back({0.0, 1.0, 0.0, 1.0, 60.0});
  args.segments.push_back({0.0, 1.0, 0.0, NAN, 60.0});
  EXPECT_EQ(analyzer::sing::validate(args), "Segment 2 has a value that is not a number");
  args.segments[1].durSec = 1.0;
  EXPECT_EQ(analyzer::sing::validate(args), std::nullopt);
}

TEST(Sing, SettingsAreLimited) {
  analyzer::protocol::SingArgs args;
  auto s = analyzer::sing::settings(args);
  EXPECT_EQ(s.vibrato, 0.0f);
  EXPECT_EQ(s.glide_sec, 0.0);
  args.vibrato = 3.0f;
  args.glideMs = 5000.0f;
  s = analyzer::sing::settings(args);
  EXPECT_EQ(s.vibrato, 1.0f);
  EXPECT_EQ(s.glide_sec, 1.0);
}

TEST(Sing, GlidesOnlyAcrossShortGaps) {
  using analyzer::sing::LastNote;
  const LastNote last{1.0, 62.0, true};
  const analyzer::protocol::SingSegment at50{0, 1, 1.05, 0.5, 60.0}, at60{0, 1, 1.06, 0.5, 60.0};
  EXPECT_EQ(analyzer::sing::glide_cents(last, at50, true), 200.0);
  EXPECT_EQ(analyzer::sing::glide_cents(last, at60, true), 0.0);
  EXPECT_EQ(analyzer::sing::glide_cents(last, at50, false), 0.0);
  EXPECT_EQ(analyzer::sing::glide_cents(LastNote{1.0, 62.0, false}, at50, true), 0.0);
  EXPECT_EQ(analyzer::sing::glide_cents(std::nullopt, at50, true), 0.0);
  EXPECT_EQ(analyzer::sing::glide_cents(LastNote{1.0, 90.0, true}, at50, true), 1200.0);
}

// A note of `dur` seconds at 1000 Hz with no contour.
analyzer::sing::NoteCurve plain_note(double dur) {
  analyzer::sing::NoteCurve c;
  c.map = {{0, 0}, {1000, 1000}};
  c.sample_rate = 1000.0;
  c.hop = 10.0;
  c.dur_sec = dur;
  c.shift = 2.0;
  return c;
}

TEST(Sing, NoteCurveGlidesAndVibrates) {
  auto c = plain_note(1.0);
  EXPECT_EQ(c(500), 2.0);
  c.glide = -200.0;
  c.glide_sec = 0.1;
  EXPECT_DOUBLE_EQ(c(0), 0.0);    // starts at the previous note
  EXPECT_DOUBLE_EQ(c(50), 1.0);   // halfway
  EXPECT_DOUBLE_EQ(c(100), 2.0);  // arrived
  // Vibrato begins at 0.35 of the note, within 0.12..0.6 s.
  for (auto [dur, onset] : {std::pair{0.2, 0.12}, std::pair{1.0, 0.35}, std::pair{4.0, 0.6}}) {
    auto v = plain_note(dur);
    v.vibrato = 1.0;
    const auto at = static_cast<std::size_t>(std::round(onset * 1000.0));
    EXPECT_EQ(v(at), 2.0) << dur;
    EXPECT_EQ(v(at - 20), 2.0) << dur;
    EXPECT_GT(v(at + 20), 2.0) << dur;  // a quarter of the way up the first swing
    // Full depth after 0.25 s: +50 cents at the third peak.
    EXPECT_NEAR(v(at + 409), 2.5, 0.01) << dur;
  }
  // The speaker's own movement is taken away.
  auto d = plain_note(1.0);
  d.contour = {0.0f, 100.0f, 100.0f};
  EXPECT_DOUBLE_EQ(d(0), 2.0);
  EXPECT_DOUBLE_EQ(d(5), 1.5);
  EXPECT_DOUBLE_EQ(d(900), 1.0);
}

TEST(Sing, ContourFillsSmoothsAndTrusts) {
  using analyzer::syllables::VoiceFrame;
  auto at = [](float hz) { return VoiceFrame{true, hz, 0.1f, 0.1f}; };
  const VoiceFrame none{};
  // Unvoiced frames and a frame over 700 cents off are filled from their
  // neighbours; a lone spike goes in the median.
  const std::vector<VoiceFrame> frames = {none, at(200), none, at(200 * 4.0f), at(200), at(220), at(200), none};
  const auto c = analyzer::sing::contour(frames, 200.0f);
  ASSERT_EQ(c.size(), frames.size());
  for (float v : c) EXPECT_NEAR(v, 0.0f, 1e-3f);
  EXPECT_EQ(analyzer::sing::contour(std::vector<VoiceFrame>(4), 200.0f), std::vector<float>(4, 0.0f));
  // -300 to +300 cents filled in a line, then the median of 5 and the mean
  // of 3, both cut at the ends.
  const float down = 200.0f * std::pow(2.0f, -0.25f), up = 200.0f * std::pow(2.0f, 0.25f);
  const auto ramp = analyzer::sing::contour(std::vector<VoiceFrame>{at(down), none, none, none, at(up)}, 200.0f);
  const std::vector<float> want = {-75.0f, -50.0f, 50.0f, 100.0f, 150.0f};
  ASSERT_EQ(ramp.size(), want.size());
  for (std::size_t j = 0; j < want.size(); ++j) EXPECT_NEAR(ramp[j], want[j], 0.01f) << j;
}

void expect_points(const std::vector<stretch::WarpPoint>& got, const std::vector<stretch::WarpPoint>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t k = 0; k < got.size(); ++k) {
    EXPECT_NEAR(got[k].first, want[k].first, 1e-9) << k;
    EXPECT_NEAR(got[k].second, want[k].second, 1e-9) << k;
  }
}

TEST(Sing, KnotsPutTheStretchIntoTheVowel) {
  using analyzer::sing::knots_for;
  // Shorter: one straight segment, the tail at the same slope.
  auto k = knots_for(1000, 100, 500, std::pair<std::size_t, std::size_t>{200, 800});
  expect_points(k.points, {{0, 0}, {1000, 500}, {1100, 550}});
  EXPECT_EQ(k.tail_slope, 0.5);
  // Longer: consonants at their own speed, the vowel takes the rest.
  k = knots_for(1000, 0, 2000, std::pair<std::size_t, std::size_t>{200, 800});
  expect_points(k.points, {{0, 0}, {200, 200}, {800, 1800}, {1000, 2000}});
  EXPECT_EQ(k.tail_slope, 1.0);
  // At most 8 times in the vowel; the rest spreads evenly.
  k = knots_for(1000, 10, 10000, std::pair<std::size_t, std::size_t>{400, 600});
  EXPECT_EQ(k.tail_slope, 10.5);
  expect_points(k.points, {{0, 0}, {400, 4200}, {600, 5800}, {1000, 10000}, {1010, 10105}});
  // A vowel under 5 % of the range does not count.
  k = knots_for(1000, 0, 2000, std::pair<std::size_t, std::size_t>{500, 540});
  expect_points(k.points, {{0, 0}, {1000, 2000}});
}

}  // namespace sing_test
