// The "transcribe" job: argument checks, the three modes through the real
// analyzer (the note model as stand-ins run on the real ONNX Runtime), and
// cancellation.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>

#include <nlohmann/json.hpp>

#include "analyzer/audio.h"
#include "analyzer/drums.h"
#include "analyzer/lowline.h"
#include "analyzer/protocol.h"
#include "analyzer/transcribe.h"
#include "support/proc.h"
#include "support/sh.h"

namespace transcribe_test {

using analyzer::JobCtx;
using analyzer::protocol::TranscribeArgs;
using analyzer::protocol::TranscribeMode;
using nlohmann::json;
using testsupport::Proc;
using testsupport::TempDir;
using namespace std::chrono_literals;
namespace transcribe = analyzer::transcribe;

std::string analyzer_exe() { return testsupport::bin_path("zelvo-studio-analyzer"); }

struct Transcribed {
  json answer;
  std::vector<std::pair<std::string, float>> progress;
};

Transcribed run_job(Proc& p, uint64_t id, const json& args) {
  Transcribed r;
  auto run = p.job({{"cmd", "transcribe"}, {"id", id}, {"args", args}}, 60000ms);
  if (!run) {
    ADD_FAILURE() << "no answer to job " << id;
    return r;
  }
  r.answer = run->answer();
  for (const json& e : run->events) {
    if (e.value("event", "") == "progress") r.progress.emplace_back(e["stage"], e["fraction"].get<float>());
  }
  return r;
}

class TranscribeJob : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const std::string cmd = std::string("/usr/bin/python3 ") + ZELVO_ANALYZER_TEST_DIR + "/make_models.py '" +
                            dir_->path() + "' notes";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // 8 s at 22050 Hz: silence, a 0.8 sine burst on A4, silence.
    ASSERT_TRUE(dsptest::sh("sox -n -r 22050 -c 1 -b 32 -e float " + dsptest::q(dir_->file("burst.wav")) +
                            " synth 2 sine 440 vol 0 : synth 3 sine 440 vol 0.8 : synth 3 sine 440 vol 0"));
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::string file(const std::string& name) { return dir_->file(name); }
  static json poly(const std::string& model) {
    return {{"path", file("burst.wav")}, {"mode", "poly"}, {"modelDir", file(model)}};
  }
  static TempDir* dir_;
  TempDir work_;
};
TempDir* TranscribeJob::dir_ = nullptr;

TEST_F(TranscribeJob, RefusesBadArgumentsBeforeDecoding) {
  Proc p(analyzer_exe());
  const std::string missing = work_.file("none.wav");
  struct Case {
    json extra;
    std::string message;
  };
  const Case cases[] = {
      {{{"mode", "mono"}, {"onsetThreshold", 1.5}}, "onsetThreshold must be between 0 and 1 (got 1.5)"},
      {{{"mode", "mono"}, {"frameThreshold", -0.25}}, "frameThreshold must be between 0 and 1 (got -0.25)"},
      {{{"mode", "mono"}, {"minNoteMs", 10001}}, "minNoteMs must be between 0 and 10000 (got 10001)"},
      {{{"mode", "mono"}, {"minKey", 60}, {"maxKey", 59}},
       "The key range 60..59 is invalid (MIDI keys 0..127, minKey ≤ maxKey)"},
      {{{"mode", "poly"}, {"modelDir", "   "}},
       "Polyphonic transcription needs the Basic Pitch model, but no model directory was given"},
      {{{"mode", "poly"}}, "Polyphonic transcription needs the Basic Pitch model, but no model directory was given"},
  };
  uint64_t id = 1;
  for (const Case& c : cases) {
    json args = c.extra;
    args["path"] = missing;
    const auto r = run_job(p, id++, args);
    EXPECT_EQ(r.answer["ok"], false);
    EXPECT_EQ(r.answer["message"], c.message);
    EXPECT_TRUE(r.progress.empty()) << c.message;  // nothing decoded
  }
}

TEST(TranscribeValidate, NotANumberFailsTheThresholds) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  TranscribeArgs a;
  a.onsetThreshold = nan;
  EXPECT_EQ(transcribe::validate(a).error(), "onsetThreshold must be between 0 and 1 (got NaN)");
  a.onsetThreshold = 0.7f;
  a.frameThreshold = nan;
  EXPECT_EQ(transcribe::validate(a).error(), "frameThreshold must be between 0 and 1 (got NaN)");
  a.frameThreshold.reset();
  a.minNoteMs = nan;
  EXPECT_EQ(transcribe::validate(a).error(), "minNoteMs must be between 0 and 10000 (got NaN)");
  a.minNoteMs = 0.0f;
  a.minKey = 128;
  EXPECT_EQ(transcribe::validate(a).error(), "The key range 128..127 is invalid (MIDI keys 0..127, minKey ≤ maxKey)");
  a.minKey = 60;
  a.maxKey = 60;
  ASSERT_TRUE(transcribe::validate(a));
  EXPECT_EQ(*transcribe::validate(a), (std::pair<uint8_t, uint8_t>{60, 60}));
}

TEST_F(TranscribeJob, PolyFindsTheBurstInFiveWindowsOfTwoBatches) {
  Proc p(analyzer_exe());
  for (const char* model : {"energy", "onsets"}) {
    const auto r = run_job(p, 1, poly(model));
    ASSERT_EQ(r.answer["ok"], true) << r.answer.dump();
    const json& data = r.answer["data"];
    EXPECT_EQ(data["mode"], "poly");
    EXPECT_EQ(data["source"], "basic-pitch");
    EXPECT_EQ(data["hits"], json::array());
    ASSERT_EQ(data["notes"].size(), 1u) << model << " " << data.dump();
    const json& n = data["notes"][0];
    EXPECT_EQ(n["key"], 69);
    EXPECT_NEAR(n["vel"].get<double>(), 0.8, 0.01);
    EXPECT_NEAR(n["startSec"].get<double>(), 2.0, 0.02);
    EXPECT_NEAR(n["durSec"].get<double>(), 3.0, 0.05);
    EXPECT_FALSE(n.contains("cents"));
    const std::vector<std::pair<std::string, float>> want = {
        {"decoding", -1}, {"transcribing", 0}, {"transcribing", 0}, {"transcribing", 0.72f},
        {"transcribing", 0.9f}, {"transcribing", 1}};
    EXPECT_EQ(r.progress, want) << model;
  }
}

TEST_F(TranscribeJob, PolyReadsCentsFromTheContour) {
  Proc p(analyzer_exe());
  const auto r = run_job(p, 1, poly("cents"));
  ASSERT_EQ(r.answer["ok"], true) << r.answer.dump();
  ASSERT_EQ(r.answer["data"]["notes"].size(), 1u);
  EXPECT_NEAR(r.answer["data"]["notes"][0]["cents"].get<double>(), 33.3, 1e-5);
}

TEST_F(TranscribeJob, PolyRefusesModelsThatDoNotFit) {
  Proc p(analyzer_exe());
  struct Case {
    std::string model;
    std::string message;
  };
  const std::string folder = work_.path();
  const Case cases[] = {
      {"short", "Basic Pitch output 'StatefulPartitionedCall:1' has an unexpected shape [4, 171, 88]"},
      {"no_notes", file("no_notes") + "/nmp.onnx is not the expected Basic Pitch model (missing output "
                                      "'StatefulPartitionedCall:1')"},
      // No session opens: the runtime's own text stays out of the answer.
      {"garbage", file("garbage") + "/nmp.onnx is not the expected Basic Pitch model (ONNX Runtime cannot open it)"},
      {"external", file("external") + "/nmp.onnx is not the expected Basic Pitch model (ONNX Runtime cannot open it)"},
  };
  uint64_t id = 1;
  for (const Case& c : cases) {
    const auto r = run_job(p, id++, poly(c.model));
    EXPECT_EQ(r.answer["ok"], false);
    EXPECT_EQ(r.answer["message"], c.message);
  }
  json args = poly("energy");
  args["modelDir"] = folder;
  const auto r = run_job(p, id++, args);
  EXPECT_EQ(r.answer["message"], "Basic Pitch model not found in " + folder + " (nmp.onnx)");
}

TEST_F(TranscribeJob, PolyWithoutTheRuntimeFailsWithTheLoadSentence) {
  const std::string exe = work_.file("zelvo-studio-analyzer");
  std::filesystem::copy_file(analyzer_exe(), exe);  // with no runtime beside it
  testsupport::ProcOptions o;
  o.env_unset = {"ORT_DYLIB_PATH"};
  Proc p(exe, {}, o);
  const auto r = run_job(p, 1, poly("energy"));
  EXPECT_EQ(r.answer["ok"], false);
  const std::string want = "Cannot load the Basic Pitch model " + file("energy") + "/nmp.onnx: ONNX Runtime is missing (" +
                           work_.file("libonnxruntime.so") + " not found)";
  EXPECT_EQ(r.answer["message"].get<std::string>().substr(0, want.size()), want);
}

TEST_F(TranscribeJob, MonoHandsABassLineToTheLowLine) {
  const std::string in = work_.file("bass.wav");
  // E1, A1, D2, E2 on a sawtooth.
  ASSERT_TRUE(dsptest::sh("sox -n -r 22050 -c 1 -b 32 -e float " + dsptest::q(in) +
                          " synth 0.6 sawtooth 41.2034 : synth 0.6 sawtooth 55 :"
                          " synth 0.6 sawtooth 73.4162 : synth 0.6 sawtooth 82.4069"));
  Proc p(analyzer_exe());
  const auto r = run_job(p, 1, {{"path", in}, {"mode", "mono"}});
  ASSERT_EQ(r.answer["ok"], true) << r.answer.dump();
  const json& data = r.answer["data"];
  EXPECT_EQ(data["source"], "pyin");
  EXPECT_EQ(data["hits"], json::array());
  std::vector<int> keys;
  for (const json& n : data["notes"]) keys.push_back(n["key"]);
  EXPECT_EQ(keys, (std::vector<int>{28, 33, 38, 40}));
  const std::vector<std::pair<std::string, float>> want = {
      {"decoding", -1}, {"transcribing", 0}, {"transcribing", 0.8f}, {"transcribing", 1}};
  EXPECT_EQ(r.progress, want);

  // The answer holds the low-line notes, not the first segmentation's.
  auto loaded = analyzer::audio::load(in);
  ASSERT_TRUE(loaded);
  const auto x = analyzer::audio::mono(loaded->channels);
  auto track = analyzer::pitch::track(x, JobCtx{}, 22050.0f, 25.956544f, 4434.922f);
  ASSERT_TRUE(track);
  auto low = analyzer::lowline::segment(x, *track, analyzer::pitch::SegmentParams{}, JobCtx{}, 22050.0f);
  ASSERT_TRUE(low);
  ASSERT_EQ(low->size(), data["notes"].size());
  for (size_t i = 0; i < low->size(); ++i) {
    EXPECT_FLOAT_EQ((*low)[i].startSec, data["notes"][i]["startSec"].get<float>());
    EXPECT_FLOAT_EQ((*low)[i].durSec, data["notes"][i]["durSec"].get<float>());
  }
}

// Constructed lines whose notes are known: each note a phase-continuous tone
// with 5 ms ramps where it meets silence (none where the next note follows).
struct Line {
  std::string name;
  std::vector<int> keys;
  double note, rest;  // seconds; rest 0 is legato
  int tone;           // 0 sine, 1 saw, 2 sine plus octave
  double rate;
};

std::vector<float> render(const Line& l) {
  const double total = 0.25 + l.keys.size() * (l.note + l.rest) + 0.3;
  std::vector<float> x(static_cast<size_t>(total * l.rate), 0.0f);
  double phase = 0.0;
  for (size_t k = 0; k < l.keys.size(); ++k) {
    const double f = 440.0 * std::pow(2.0, (l.keys[k] - 69) / 12.0);
    const double t0 = 0.25 + k * (l.note + l.rest);
    const size_t a = static_cast<size_t>(std::llround(t0 * l.rate)), b = static_cast<size_t>(std::llround((t0 + l.note) * l.rate));
    const bool joined = l.rest == 0.0;
    const double ramp = 0.005 * l.rate;
    if (!joined) phase = 0.0;
    for (size_t i = a; i < b; ++i) {
      double g = 1.0;
      if (!joined || k == 0) g = std::min(g, (i - a) / ramp);
      if (!joined || k + 1 == l.keys.size()) g = std::min(g, (b - i) / ramp);
      double v = 0.5 * std::sin(phase);
      if (l.tone == 1) {
        v = 0.0;
        for (int h = 1; h * f < 0.45 * l.rate; ++h) v += 0.4 * std::sin(h * phase) / h;
      } else if (l.tone == 2) {
        v += 0.25 * std::sin(2.0 * phase);
      }
      x[i] = static_cast<float>(g * v);
      phase = std::fmod(phase + 2.0 * M_PI * f / l.rate, 2.0 * M_PI * 64.0);
    }
  }
  return x;
}

// Every note of a staccato line starts at its attack and ends where it stops,
// whatever the rest after it, and a legato line's notes start at their pitch
// changes: a melody goes through the note segmenter, a bass line through the
// low line.
TEST(TranscribeMono, NotesStartAndEndWhereTheySound) {
  const std::vector<int> melody{60, 64, 62, 67, 65, 69, 72, 71, 67, 64, 62, 60};
  const std::vector<int> bass{33, 40, 36, 43, 38, 45, 41, 47, 43, 36, 40, 33};
  const std::vector<Line> lines{
      {"melody 50 ms rests, sine", melody, 0.2, 0.05, 0, 22050.0},
      {"melody 50 ms rests, saw", melody, 0.2, 0.05, 1, 44100.0},
      {"melody 30 ms rests, saw", melody, 0.25, 0.03, 1, 22050.0},
      {"bass 50 ms rests, sine", bass, 0.45, 0.05, 0, 44100.0},
      {"bass 30 ms rests, sine plus octave", bass, 0.3, 0.03, 2, 22050.0},
      {"bass 50 ms rests, saw", bass, 0.4, 0.05, 1, 22050.0},
      {"melody legato, saw", melody, 0.3, 0.0, 1, 22050.0},
      {"melody legato, sine", melody, 0.25, 0.0, 0, 44100.0},
  };
  for (const Line& l : lines) {
    const auto x = analyzer::audio::resample(render(l), static_cast<float>(l.rate), 22050);
    TranscribeArgs args;
    args.path = "line";
    args.mode = TranscribeMode::Mono;
    auto r = transcribe::transcribe_signal(x, args, JobCtx{});
    ASSERT_TRUE(r.ok());
    const auto& notes = r->notes;
    if (notes.size() != l.keys.size()) {
      ADD_FAILURE() << l.name << ": " << notes.size() << " notes for " << l.keys.size();
      continue;
    }
    int late = 0, long_ = 0;
    for (size_t k = 0; k < notes.size(); ++k) {
      const double t0 = 0.25 + k * (l.note + l.rest);
      EXPECT_EQ(notes[k].key, l.keys[k]) << l.name << ", note " << k;
      late += std::fabs(notes[k].startSec - t0) > 0.020;
      long_ += std::fabs(notes[k].startSec + notes[k].durSec - (t0 + l.note)) > 0.025;
    }
    EXPECT_EQ(late, 0) << l.name << ": onsets more than 20 ms off";
    EXPECT_EQ(long_, 0) << l.name << ": ends more than 25 ms off";
  }
}

// A sine bass note after a 50 ms rest, whose pitch the frames see before the
// rest ends: the note before ends at the rest and this one starts at its
// attack, each within 20 ms, at any rate.
TEST(TranscribeMono, ABassNoteAfterARestStartsAtItsAttack) {
  struct Note {
    int key;
    double start, len;
  };
  for (double rate : {22050.0, 48000.0}) {
    for (int before : {28, 31, 34}) {
      for (double len : {0.25, 0.3, 0.35}) {
        const std::vector<Note> line{{before, 0.95 - len, len}, {33, 1.0, 0.35}, {40, 1.4, 0.3}};
        std::vector<float> x(static_cast<size_t>(2.0 * rate), 0.0f);
        for (const Note& n : line) {
          const double f = 440.0 * std::pow(2.0, (n.key - 69) / 12.0);
          const size_t a = static_cast<size_t>(std::llround(n.start * rate));
          const size_t b = static_cast<size_t>(std::llround((n.start + n.len) * rate));
          const double ramp = 0.005 * rate;
          for (size_t i = a; i < b; ++i) {
            const double g = std::min({1.0, (i - a) / ramp, (b - i) / ramp});
            x[i] = static_cast<float>(g * 0.5 * std::sin(2.0 * M_PI * f * static_cast<double>(i - a) / rate));
          }
        }
        TranscribeArgs args;
        args.path = "line";
        args.mode = TranscribeMode::Mono;
        auto r = transcribe::transcribe_signal(analyzer::audio::resample(x, static_cast<float>(rate), 22050), args,
                                               JobCtx{});
        ASSERT_TRUE(r.ok());
        const std::string name = "key " + std::to_string(before) + " for " + std::to_string(len) + " s at " +
                                 std::to_string(rate);
        ASSERT_EQ(r->notes.size(), line.size()) << name;
        for (size_t k = 0; k < line.size(); ++k) {
          EXPECT_EQ(r->notes[k].key, line[k].key) << name << ", note " << k;
          EXPECT_NEAR(r->notes[k].startSec, line[k].start, 0.020) << name << ", note " << k;
          EXPECT_NEAR(r->notes[k].startSec + r->notes[k].durSec, line[k].start + line[k].len, 0.025)
              << name << ", note " << k;
        }
      }
    }
  }
}

// Sixteen eighths on E1 of a stiff string (partials stretched, as a slapped
// low string's are): the pitch tracker hears no periodic tone and its list
// is empty, so the line goes to the low line, which finds every note.
TEST(TranscribeMono, AStiffLowStringTheTrackerCannotReadStillGivesItsNotes) {
  const double rate = 22050.0, f0 = 41.2034, stiffness = 0.002, each = 0.27, first = 0.3;
  const size_t per = static_cast<size_t>(each * rate);
  std::vector<float> x(static_cast<size_t>((first + 0.5) * rate) + 16 * per, 0.0f);
  for (size_t k = 0; k < 16; ++k) {
    const size_t a = static_cast<size_t>(first * rate) + k * per;
    for (size_t i = 0; i < per; ++i) {
      const double t = static_cast<double>(i) / rate;
      double v = 0.0;
      for (int h = 1; h < 30; ++h) {
        const double fh = h * f0 * std::sqrt(1.0 + stiffness * h * h);
        if (fh > 5000.0) break;
        v += (h == 1 ? 0.3 : 1.0 / std::pow(h, 0.3)) * std::sin(2.0 * M_PI * fh * t) * std::exp(-t * (4.0 + 0.5 * h));
      }
      x[a + i] = static_cast<float>(0.05 * v * std::min(1.0, static_cast<double>(per - i) / 110.0));
    }
  }
  TranscribeArgs args;
  args.path = "line";
  args.mode = TranscribeMode::Mono;
  auto r = transcribe::transcribe_signal(x, args, JobCtx{});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->notes.size(), 16u);
  for (size_t k = 0; k < 16; ++k) {
    EXPECT_EQ(r->notes[k].key, 28) << "note " << k;
    EXPECT_NEAR(r->notes[k].startSec, first + k * each, 0.03) << "note " << k;
  }
}

// Notes played again on one key with no rest, where the level hardly dips
// between them. Tongued: the waveform starts afresh, each note a new tone at
// its own phase rising over 15 ms out of a short burst of noise (a tongue's
// stroke, a pick's scrape) while the old one dies away as quickly. Bowed:
// one unbroken wave at one level whose partials turn dark at each new note
// and grow bright again over 120 ms, as with a new bow stroke or breath,
// at one level or swelling back from softer; or that keep one brightness,
// each note only swelling back from several dB softer.
TEST(TranscribeMono, NotesRepeatedOnOneKeyWithoutARestGiveANoteEach) {
  struct Case {
    int key;
    double each;
    bool bowed;
    double soft_db = 0.0;  // a bowed note starts this much softer, swelling with its brightness
    bool brightens = true;  // or keeps one brightness, only its level swelling
  };
  const double rate = 22050.0, first = 0.25, fade = 0.015;
  const int count = 12;
  for (const Case& c : {Case{67, 0.25, false}, Case{72, 0.2, false}, Case{62, 0.3, false}, Case{57, 0.25, true},
                        Case{64, 0.3, true}, Case{69, 0.25, true}, Case{60, 0.25, true, 5.0},
                        Case{65, 0.3, true, 7.5}, Case{62, 0.25, true, 7.0, false},
                        Case{74, 0.4, true, 8.0, false}}) {
    const std::string name = std::string(c.bowed ? "bowed" : "tongued") + " key " + std::to_string(c.key);
    const double f = 440.0 * std::pow(2.0, (c.key - 69) / 12.0);
    const size_t per = static_cast<size_t>(c.each * rate), start = static_cast<size_t>(first * rate);
    std::vector<float> x(start + count * per + static_cast<size_t>(0.3 * rate), 0.0f);
    uint32_t seed = 12345;
    auto noise = [&] {
      seed = seed * 1664525u + 1013904223u;
      return static_cast<double>(seed >> 8) / static_cast<double>(1u << 24) - 0.5;
    };
    for (int k = 0; k < count; ++k) {
      const double offset = c.bowed ? 0.0 : 1.7 * k;  // a tongued note's own phase
      const size_t a = start + k * per, b = std::min(x.size(), a + per + static_cast<size_t>(fade * rate));
      for (size_t i = a; i < b; ++i) {
        const double t = static_cast<double>(i - a) / rate, tw = c.bowed ? static_cast<double>(i - start) / rate : t;
        double g = std::min(1.0, t / fade);
        if (i >= a + per) g *= k + 1 < count ? 1.0 - static_cast<double>(i - a - per) / (fade * rate) : 0.0;
        // Brightness rises from dark to bright over the note, and falls back
        // within a few milliseconds where the next note takes over.
        const double bright = c.bowed ? std::min(1.0, t / 0.12) : 1.0;
        double v = 0.0, norm = 0.0;
        for (int h = 1; h <= 12 && h * f < 5000.0; ++h) {
          const double amp = std::pow(h, c.bowed && c.brightens ? -1.8 + 1.2 * bright : -0.7);
          v += amp * std::sin(h * (2.0 * M_PI * f * tw + offset));
          norm += amp * amp;
        }
        v *= g * (c.bowed ? 1.2 / std::sqrt(norm) * std::pow(10.0, -c.soft_db * (1.0 - bright) / 20.0) : 1.0);
        if (!c.bowed && t < fade) v += 1.5 * noise() * (1.0 - t / fade);
        x[i] += static_cast<float>(0.12 * v);
      }
    }
    TranscribeArgs args;
    args.path = "line";
    args.mode = TranscribeMode::Mono;
    auto r = transcribe::transcribe_signal(x, args, JobCtx{});
    ASSERT_TRUE(r.ok());
    if (r->notes.size() != static_cast<size_t>(count)) {
      ADD_FAILURE() << name << ": " << r->notes.size() << " notes for " << count;
      continue;
    }
    for (int k = 0; k < count; ++k) {
      EXPECT_EQ(r->notes[k].key, c.key) << name << ", note " << k;
      EXPECT_NEAR(r->notes[k].startSec, first + k * c.each, 0.03) << name << ", note " << k;
    }
  }
}

// A string plucked 16 times on E1 and on A1 with no rest: each pluck keeps
// the level of the one before and the first list reads every note, but the
// low line, which the line goes to, must find them too.
TEST_F(TranscribeJob, MonoGivesEachPluckOfALowStringPluckedAgain) {
  Proc p(analyzer_exe());
  uint64_t id = 0;
  for (const auto& [key, hz] : {std::pair{28, "41.2034"}, std::pair{33, "55"}}) {
    const std::string in = work_.file("pluck" + std::to_string(key) + ".wav");
    ASSERT_TRUE(dsptest::sh("sox -n -r 22050 -c 1 -b 16 " + dsptest::q(in) + " synth 0.27 pluck " + hz + " repeat 15"));
    const auto r = run_job(p, ++id, {{"path", in}, {"mode", "mono"}});
    ASSERT_EQ(r.answer["ok"], true) << r.answer.dump();
    const json& notes = r.answer["data"]["notes"];
    ASSERT_EQ(notes.size(), 16u) << "key " << key << ": " << notes.dump();
    for (size_t k = 0; k < notes.size(); ++k) {
      EXPECT_EQ(notes[k]["key"], key) << "note " << k;
      EXPECT_NEAR(notes[k]["startSec"].get<double>(), 0.27 * k, 0.03) << "key " << key << ", note " << k;
    }
  }
}

TEST_F(TranscribeJob, DrumsGiveHitsAndNoNotes) {
  const std::string in = work_.file("kit.wav");
  // Kick-like thumps and noise bursts, repeatably.
  ASSERT_TRUE(dsptest::sh("sox -R -n -r 22050 -c 1 -b 32 -e float " + dsptest::q(in) +
                          " synth 0.12 sine 60 fade 0 0.12 0.1 pad 0 0.38 repeat 3 :"
                          " synth 0.05 whitenoise fade 0 0.05 0.04 pad 0 0.45 repeat 3"));
  Proc p(analyzer_exe());
  const auto r = run_job(p, 1, {{"path", in}, {"mode", "drums"}});
  ASSERT_EQ(r.answer["ok"], true) << r.answer.dump();
  const json& data = r.answer["data"];
  EXPECT_EQ(data["mode"], "drums");
  EXPECT_EQ(data["source"], "onsets");
  EXPECT_EQ(data["notes"], json::array());
  // The same hits as the transcriber gives on the same samples.
  auto loaded = analyzer::audio::load(in);
  ASSERT_TRUE(loaded);
  auto hits = analyzer::drums::transcribe(analyzer::audio::mono(loaded->channels), 0.3f, JobCtx{}, 22050.0f);
  ASSERT_TRUE(hits);
  EXPECT_FALSE(hits->empty());
  ASSERT_EQ(data["hits"].size(), hits->size());
  for (size_t i = 0; i < hits->size(); ++i) EXPECT_FLOAT_EQ(data["hits"][i]["timeSec"].get<float>(), (*hits)[i].timeSec);
}

TEST_F(TranscribeJob, ACancelAfterDecodingEndsTheJob) {
  for (const TranscribeMode mode : {TranscribeMode::Mono, TranscribeMode::Poly, TranscribeMode::Drums}) {
    JobCtx ctx;
    auto flag = ctx.cancel;
    ctx.emit = std::make_shared<const std::function<void(const analyzer::protocol::Event&)>>(
        [flag](const analyzer::protocol::Event& e) {
          if (e.stage == "decoding") flag->store(true);
        });
    TranscribeArgs a;
    a.path = file("burst.wav");
    a.mode = mode;
    a.modelDir = file("energy");
    const auto r = transcribe::run(a, ctx);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is_cancelled());
  }
}

}  // namespace transcribe_test
