// The "analyze" job through the real analyzer: progress, both beat paths
// (the beat model with stand-in models on the real ONNX Runtime), the
// fallbacks, drums, sections, stereo and the lists of texts.

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

#include <nlohmann/json.hpp>

#include "analyzer/analyze.h"
#include "analyzer/wav.h"
#include "support/proc.h"
#include "support/sh.h"

namespace analyze_job_test {

using nlohmann::json;
using testsupport::Proc;
using testsupport::TempDir;
using namespace std::chrono_literals;

constexpr const char* kModelSentence =
    "tempo, beats, downbeats: Beat This! small (CPJKU, MIT) on ONNX Runtime; grid gaps filled at the tracked tempo";
constexpr const char* kDspTempo = "tempo: zelvo-dsp onset autocorrelation";
constexpr const char* kDspBeats = "beats: zelvo-dsp dynamic-programming tracker; downbeats: bar-phase heuristic (rough)";

// 5 ms bursts at 1 kHz every 0.5 s, 0.5 high and 0.9 on every fourth.
std::vector<float> clicks(double seconds, double rate = 22050.0) {
  std::vector<float> x(static_cast<size_t>(seconds * rate), 0.0f);
  int k = 0;
  for (double t = 0.0; t < seconds; t += 0.5, ++k) {
    const size_t at = static_cast<size_t>(std::lround(t * rate));
    // At 22050 Hz a burst is 110 samples (0.005 * 22050 = 110.25, truncated). The second condition
    // cuts off a burst that would start too near the end of the buffer.
    for (size_t i = 0; i < static_cast<size_t>(0.005 * rate) && at + i < x.size(); ++i) {
      x[at + i] = (k % 4 == 0 ? 0.9f : 0.5f) *
                  static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(i) / rate));
    }
  }
  return x;
}

class AnalyzeJob : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // For the in-process cases; the analyzer program finds the library beside itself.
    setenv("ORT_DYLIB_PATH", testsupport::bin_path("libonnxruntime.so").c_str(), 1);
    // Held by pointer because the static setup creates it and TearDownTestSuite deletes it, once
    // for all cases. Tests share the folder, so a file one of them writes stays visible to the
    // others.
    dir_ = new TempDir;
    // The script receives the folder as its only argument and fills it with the model folders the
    // cases name: "beat", "beat_no_mel" and "beat64".
    const std::string cmd =
        std::string("/usr/bin/python3 ") + ZELVO_ANALYZER_TEST_DIR + "/make_models.py '" + dir_->path() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    ASSERT_TRUE(analyzer::wav::write_mono(file("clicks20.wav"), clicks(20.0), 22050).ok());
    ASSERT_TRUE(analyzer::wav::write_mono(file("clicks10.wav"), clicks(10.2), 22050).ok());
    ASSERT_TRUE(analyzer::wav::write_mono(file("silence.wav"), std::vector<float>(22050 * 3, 0.0f), 22050).ok());
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::string file(const std::string& name) { return dir_->file(name); }

  // Takes the extra options by value, so adding the path leaves the caller's object unchanged. A
  // "path" already among them would be overwritten.
  static json args(const std::string& path, json extra = json::object()) {
    extra["path"] = path;
    return extra;
  }
  // Runs one job on a fresh analyzer; events and answer.
  static testsupport::JobRun job(const json& a) {
    Proc p(testsupport::bin_path("zelvo-studio-analyzer"));
    auto r = p.job({{"cmd", "analyze"}, {"id", 1}, {"args", a}}, 60000ms);
    EXPECT_TRUE(r);
    // ASSERT macros need a void function, so a missing answer is recorded by the EXPECT above and
    // an empty run is returned.
    return r ? std::move(*r) : testsupport::JobRun{};
  }
  // Keeps the order of arrival, which the progress checks rely on, and skips log events.
  static std::vector<double> fractions(const testsupport::JobRun& r) {
    std::vector<double> f;
    for (const json& e : r.events) {
      if (e.value("event", "") == "progress") f.push_back(e["fraction"].get<double>());
    }
    return f;
  }
  // Matches a whole list element, not a part of one, so a source sentence has to be identical to
  // count.
  static bool has(const json& list, const std::string& text) {
    return std::find(list.begin(), list.end(), json(text)) != list.end();
  }
  static TempDir* dir_;
};
TempDir* AnalyzeJob::dir_ = nullptr;

TEST_F(AnalyzeJob, BeatModelOnAClickTrack) {
  const auto r = job(args(file("clicks20.wav"), {{"beatModelDir", file("beat")}}));
  ASSERT_TRUE(r.answer()["ok"].get<bool>()) << r.answer().dump();
  const json& d = r.answer()["data"];
  const auto& times = d["beats"]["times"];
  ASSERT_GE(times.size(), 39u);
  // The expected time comes from the index, so one extra or missing beat shifts all later ones by
  // 0.5 s and fails the test. Clicks run from 0.0 to 19.5 s, which makes 40 beats; the check above
  // lets one be absent.
  for (size_t i = 0; i < times.size(); ++i) EXPECT_NEAR(times[i].get<double>(), 0.5 * static_cast<double>(i), 0.02);
  const auto& downs = d["beats"]["downbeats"];
  ASSERT_GE(downs.size(), 9u);
  for (size_t i = 0; i < downs.size(); ++i) EXPECT_NEAR(downs[i].get<double>(), 2.0 * static_cast<double>(i), 0.02);
  EXPECT_EQ(d["beats"]["beatsPerBar"], 4);
  EXPECT_NEAR(d["tempo"]["bpm"].get<double>(), 120.0, 0.3);
  EXPECT_TRUE(has(d["sources"], kModelSentence));
  EXPECT_FALSE(has(d["sources"], kDspTempo));
  // Only the model worker reports until the join: 0.0, its runs, then 0.85.
  const auto f = fractions(r);
  ASSERT_GE(f.size(), 6u);
  EXPECT_EQ(f[0], -1.0);
  EXPECT_EQ(f[1], 0.0);
  EXPECT_NEAR(f[2], 0.05, 1e-6);
  // The number of model runs in the middle is not fixed here, so the closing steps are counted
  // from the end of the list.
  EXPECT_NEAR(f[f.size() - 4], 0.85, 1e-6);
  EXPECT_NEAR(f[f.size() - 3], 0.895, 1e-6);
  EXPECT_NEAR(f[f.size() - 2], 0.97, 1e-6);
  EXPECT_EQ(f.back(), 1.0);
}

TEST_F(AnalyzeJob, TheDspPathAndItsProgress) {
  // A folder name of blanks has to behave like no folder at all: the DSP path runs, and no source
  // mentions a beat model, not even as unavailable.
  for (const json& extra : {json::object(), json{{"beatModelDir", "   "}}}) {
    const auto r = job(args(file("clicks20.wav"), extra));
    ASSERT_TRUE(r.answer()["ok"].get<bool>()) << r.answer().dump();
    const json& d = r.answer()["data"];
    EXPECT_NEAR(d["tempo"]["bpm"].get<double>(), 120.0, 1.0);
    EXPECT_TRUE(has(d["sources"], kDspTempo));
    EXPECT_TRUE(has(d["sources"], kDspBeats));
    EXPECT_EQ(d["sources"][0], "levels: EBU R128 (libebur128) + zelvo-dsp spectrum");
    for (const json& s : d["sources"]) EXPECT_EQ(s.get<std::string>().find("beat model"), std::string::npos);
    // Compared exactly, so the fractions must arrive as short decimals: a float 0.05 widened to
    // double would be 0.0500000007 and differ. The repeated 0.3 is two separate reports.
    EXPECT_EQ(fractions(r), (std::vector<double>{-1.0, 0.0, 0.05, 0.12, 0.2, 0.3, 0.3, 0.51, 0.86, 1.0}))
        << extra.dump();
    EXPECT_EQ(d["estimated"][0], "tempo");
    EXPECT_EQ(d["estimated"][1], "beats");
    // Without "drums" the key is absent altogether. When drums are asked for and none are found,
    // it is an empty array, as the silence case shows.
    EXPECT_FALSE(d.contains("drumHits"));
  }
}

TEST_F(AnalyzeJob, ABrokenBeatModelFallsBackToDsp) {
  struct Case {
    const char* folder;
    const char* reason;
  };
  // The first folder lacks the mel model; the second has one whose output is not 128 wide. The
  // second reason stops before the frame count, which depends on the length of the audio.
  const Case cases[] = {
      {"beat_no_mel", "model not found in"},
      {"beat64", "Expected mel shape [1, T, 128], got [1, "},
  };
  for (const Case& c : cases) {
    const auto r = job(args(file("clicks20.wav"), {{"beatModelDir", file(c.folder)}}));
    ASSERT_TRUE(r.answer()["ok"].get<bool>()) << r.answer().dump();
    std::vector<json> warnings;
    for (const json& e : r.events) {
      if (e.value("event", "") == "log") warnings.push_back(e);
    }
    ASSERT_EQ(warnings.size(), 1u) << c.folder;
    EXPECT_EQ(warnings[0]["level"], "warn");
    const std::string message = warnings[0]["message"];
    const std::string tail = "; using DSP beat tracking instead";
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    // The subtraction below is unsigned: with a message shorter than the tail it would wrap round
    // and substr would throw.
    ASSERT_GT(message.size(), tail.size());
    EXPECT_EQ(message.substr(message.size() - tail.size()), tail);
    const json& d = r.answer()["data"];
    // The same reason has to appear in the log line and in "sources", so the expected source is
    // built from the message with its tail removed.
    const std::string fallback =
        "beat model unavailable (" + message.substr(0, message.size() - tail.size()) + "); DSP fallback";
    EXPECT_TRUE(has(d["sources"], fallback)) << d["sources"].dump();
    EXPECT_TRUE(has(d["sources"], kDspTempo));
  }
}

TEST_F(AnalyzeJob, DrumsSectionsAndSilence) {
  const auto silent = job(args(file("silence.wav"), {{"drums", true}}));
  ASSERT_TRUE(silent.answer()["ok"].get<bool>()) << silent.answer().dump();
  const json& s = silent.answer()["data"];
  EXPECT_EQ(s["drumHits"], json::array());
  // Two plain strings in braces make a JSON array, not an object. Tempo and beats are missing from
  // it because both are null for silence, while sections are listed although the job did not ask
  // for them: they are on by default.
  EXPECT_EQ(s["estimated"], (json{"drumHits", "sections"}));
  EXPECT_TRUE(s["tempo"].is_null());
  EXPECT_TRUE(s["beats"].is_null());
  EXPECT_TRUE(s["key"].is_null());
  EXPECT_FALSE(s.contains("pitchProfile"));
  EXPECT_EQ(s["stereo"]["width"], 0.0);
  EXPECT_EQ(s["channels"], 1);
  EXPECT_EQ(s["onsetRate"], 0.0);
  // Numbers the job writes as 0 are never null.
  for (const json& v : s["energy"]["lufs"]) EXPECT_TRUE(v.is_number());
  // Silence has a loudness of minus infinity, which the JSON library would write as null.
  for (const json& sec : s["sections"]) EXPECT_TRUE(sec["lufs"].is_number());

  const auto short_piece = job(args(file("clicks10.wav"), {{"sections", true}}));
  const json& d = short_piece.answer()["data"];
  ASSERT_EQ(d["sections"].size(), 1u);
  EXPECT_EQ(d["sections"][0]["label"], "A");
  EXPECT_EQ(d["sections"][0]["startSec"], 0.0);
  // The section ends with the audio at 10.2 s, not at the last click at 10.0 s.
  EXPECT_NEAR(d["sections"][0]["endSec"].get<double>(), 10.2, 1e-6);
  EXPECT_TRUE(has(d["sources"],
                  "sections: Foote novelty on beat-synchronous chroma/timbre, and where the chord progression changes"));

  const auto off = job(args(file("clicks10.wav"), {{"sections", false}}));
  // Switched-off sections still give an empty array, unlike drumHits, whose key disappears, but
  // they are no longer named in "estimated".
  EXPECT_EQ(off.answer()["data"]["sections"], json::array());
  EXPECT_FALSE(has(off.answer()["data"]["estimated"], "sections"));
}

TEST_F(AnalyzeJob, StereoWidth) {
  const std::string in = file("stereo_src.wav");
  ASSERT_TRUE(dsptest::sh("sox -n -r 22050 -c 1 " + dsptest::q(in) + " synth 3 pinknoise gain -12"));
  struct Case {
    const char* name;
    const char* remix;
    double width;
  };
  // "remix 1 1" copies the mono noise to both channels, so their difference is zero; "1v-1"
  // inverts the right one, so their sum is zero. These are the two ends of the width scale.
  const Case cases[] = {{"identical channels", "remix 1 1", 0.0}, {"right = -left", "remix 1 1v-1", 1.0}};
  for (const Case& c : cases) {
    // The case names contain spaces, so the paths are passed through dsptest::q before they reach
    // the shell.
    const std::string out = file(std::string(c.name) + ".wav");
    ASSERT_TRUE(dsptest::sh("sox " + dsptest::q(in) + " " + dsptest::q(out) + " " + c.remix));
    const auto r = job(args(out, {{"sections", false}}));
    EXPECT_EQ(r.answer()["data"]["stereo"]["width"], c.width) << c.name;
    EXPECT_EQ(r.answer()["data"]["channels"], 2) << c.name;
  }
}

TEST_F(AnalyzeJob, CancellingDuringTheBeatModelCancelsTheJob) {
  analyzer::JobCtx ctx;
  // The first report of the model worker (0.05) cancels the job.
  ctx.emit = std::make_shared<std::function<void(const analyzer::protocol::Event&)>>(
      [&](const analyzer::protocol::Event& e) {
        // A window around 0.05 avoids comparing floats for equality and lets the earlier report of
        // 0.0 pass without cancelling.
        if (e.fraction > 0.04f && e.fraction < 0.06f) ctx.cancel->store(true);
      });
  analyzer::analyze::Options options;
  options.beat_model_dir = file("beat");
  const auto x = clicks(12.0);
  auto r = analyzer::analyze::analyze_channels("clicks.wav", {x}, 22050.0f, options, ctx);
  ASSERT_FALSE(r.ok());
  // A cancelled model run has to end the job. If it were treated like a broken model, the DSP
  // fallback would answer ok.
  EXPECT_TRUE(r.error().is_cancelled());
}

TEST(AnalyzePipeline, AnEmptyShortestChannelFailsAfterItsFirstStep) {
  // Events can come from worker threads, so the list is filled under a lock.
  std::mutex mu;
  std::vector<std::pair<std::string, float>> events;
  analyzer::JobCtx ctx;
  ctx.emit = std::make_shared<std::function<void(const analyzer::protocol::Event&)>>(
      [&](const analyzer::protocol::Event& e) {
        std::lock_guard lock(mu);
        events.emplace_back(e.stage, e.fraction);
      });
  // The shortest channel sets the usable length: with 2 and 0 samples nothing is left, although
  // the first channel has audio.
  auto r = analyzer::analyze::analyze_channels("x.wav", {{0.1f, 0.2f}, {}}, 44100.0f, {}, ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "x.wav contains no audio");
  // Checked before the second call, which shares the context and could add events of its own.
  EXPECT_EQ(events, (std::vector<std::pair<std::string, float>>{{"analyzing", 0.0f}}));
  auto none = analyzer::analyze::analyze_channels("y.wav", {}, 44100.0f, {}, ctx);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, "y.wav contains no audio");
}

}  // namespace analyze_job_test
