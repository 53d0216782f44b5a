// The "tts" job through the real analyzer on the real ONNX Runtime, with
// stand-in speech models: durations = id mod 4 + 1 per token; 600 samples
// per duration unit at the mean of the voice row, 1000 zeros on each side.

#include <cmath>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "analyzer/audio.h"
#include "analyzer/tts.h"
#include "analyzer/tts/kokoro.h"
#include "tests/support/proc.h"
#include "tests/support/sh.h"

namespace tts_test {

using json = nlohmann::json;
using testsupport::Proc;
using testsupport::TempDir;
namespace fs = std::filesystem;
namespace kokoro = analyzer::tts::kokoro;

// The models are generated once and shared by the whole suite, while each test gets its own work
// folder and its own analyzer process. A model kept in memory therefore lasts from job to job
// within a test, but not into the next test.
class TtsJob : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    models_ = new TempDir;
    std::string cmd = std::string("/usr/bin/python3 ") + ZELVO_ANALYZER_TEST_DIR + "/make_models.py '" +
                      models_->path() + "' kokoro";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() { delete models_; }
  static std::string dir(const std::string& name) { return models_->file(name); }

  json args(const std::string& text, const std::string& voice = "af_test", const std::string& model = "kokoro") {
    return {{"text", text}, {"voice", voice}, {"out", out()}, {"modelDir", dir(model)}};
  }
  std::string out() const { return work_.file("speech.wav"); }
  // With no answer inside 60 seconds this records a failure and returns a run with no events and
  // an empty object, so that callers have something to query with value() and its defaults.
  testsupport::JobRun run(const json& a, int id = 1) {
    auto r = proc_.job({{"id", id}, {"cmd", "tts"}, {"args", a}}, testsupport::Ms(60000));
    EXPECT_TRUE(r.has_value()) << "no answer to " << a.dump();
    return r ? *r : testsupport::JobRun{{}, {json::object()}};
  }
  // Also checks the format that every job must write, one channel at 24 kHz. A file that does not
  // load gives an empty vector, so callers check the size before they index.
  std::vector<float> samples() {
    auto a = analyzer::audio::load(out());
    EXPECT_TRUE(a.ok());
    if (!a) return {};
    EXPECT_EQ(a->channels.size(), 1u);
    EXPECT_EQ(a->sample_rate, 24000.0f);
    return a->channels.at(0);
  }
  // Runs of zeros between sounding stretches.
  static std::vector<std::size_t> inner_silences(const std::vector<float>& s) {
    // Leading zeros are skipped, and a run of zeros counts only if sound follows it, which leaves
    // out the tail. For 0, 0.4, 0, 0, 0.4, 0 the result is one run of 2.
    std::vector<std::size_t> out;
    std::size_t i = 0;
    while (i < s.size() && s[i] == 0) ++i;
    while (i < s.size()) {
      std::size_t j = i;
      while (j < s.size() && s[j] != 0) ++j;
      std::size_t k = j;
      while (k < s.size() && s[k] == 0) ++k;
      if (k < s.size()) out.push_back(k - j);
      i = k;
    }
    return out;
  }
  void expect_failure(const json& a, const std::string& message) {
    // An output left by an earlier job in the same test would make the existence check below fail,
    // so it goes first.
    fs::remove(out());
    auto r = run(a);
    // The default is true, so an answer without an "ok" field fails here instead of passing as a
    // refusal.
    EXPECT_EQ(r.answer().value("ok", true), false) << r.answer().dump();
    EXPECT_EQ(r.answer().value("message", ""), message) << a.dump();
    EXPECT_FALSE(fs::exists(out()));
    EXPECT_FALSE(fs::exists(out() + ".partial"));
  }

  static TempDir* models_;
  TempDir work_;
  Proc proc_{testsupport::bin_path("zelvo-studio-analyzer")};
};
TempDir* TtsJob::models_ = nullptr;

TEST_F(TtsJob, SpeaksTextWithExactWordTimes) {
  auto r = run(args("I read it."));
  ASSERT_EQ(r.answer().value("ok", false), true) << r.answer().dump();
  const json& d = r.answer()["data"];
  // "I ɹˈid ɪt." gives ids 25 16 123 156 51 46 16 102 62 4, padded with 0:
  // durations 1 2 1 4 1 4 3 1 3 3 1 1 (25 units), 17000 samples, 680 per
  // unit; the audio is kept from sample 280.
  EXPECT_EQ(d["phonemes"], "I ɹˈid ɪt.");
  EXPECT_EQ(d["sampleRate"], 24000);
  EXPECT_EQ(d["path"], out());
  // The sound is 25 units of 600 samples, 15000, and 720 of the 1000 zeros stay on each side:
  // 15000 + 2 * 720 = 16440.
  EXPECT_EQ(d["durationSec"].get<float>(), 16440.0f / 24000.0f);
  struct Word {
    const char* text;
    float start, end;
  };
  // Times in samples: units before the edge times 680, less the 280 cut from the front. "I"
  // follows one padding unit and lasts two, so it runs from 1 * 680 - 280 = 400 to 3 * 680 - 280 =
  // 1760. "read" covers units 4 to 16, which gives 2440 to 10600; the space before it belongs to
  // neither word.
  const Word want[] = {{"I", 400, 1760}, {"read", 2440, 10600}, {"it", 11280, 15360}};
  ASSERT_EQ(d["words"].size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(d["words"][i]["text"], want[i].text);
    EXPECT_EQ(d["words"][i]["startSec"].get<float>(), want[i].start / 24000.0f) << want[i].text;
    EXPECT_EQ(d["words"][i]["endSec"].get<float>(), want[i].end / 24000.0f) << want[i].text;
  }
  auto s = samples();
  ASSERT_EQ(s.size(), 16440u);
  // These four samples pin both edges of the sound: it begins after the 720 kept zeros and ends
  // 15000 samples later, at 15720.
  EXPECT_EQ(s[719], 0.0f);
  EXPECT_FLOAT_EQ(s[720], 0.4f);  // row min(10, 3) of the voice
  EXPECT_FLOAT_EQ(s[15719], 0.4f);
  EXPECT_EQ(s[15720], 0.0f);
  std::string info = dsptest::sh_out("soxi '" + out() + "' 2>/dev/null");
  EXPECT_NE(info.find("Sample Rate    : 24000"), std::string::npos) << info;
  EXPECT_NE(info.find("Channels       : 1"), std::string::npos) << info;
  EXPECT_NE(info.find("32-bit Floating Point PCM"), std::string::npos) << info;

  std::vector<std::string> stages;
  std::string log;
  for (const auto& e : r.events) {
    if (e["event"] == "progress") stages.push_back(e["stage"].get<std::string>() + " " + e["fraction"].dump());
    if (e["event"] == "log") log = e["message"];
  }
  // The text is a single chunk, so "speaking" reports just its start and its end; the stages
  // around it carry -1 in place of a fraction.
  EXPECT_EQ(stages, (std::vector<std::string>{"phonemes -1", "speaking 0", "speaking 1", "writing -1"}));
  EXPECT_EQ(log.rfind("Kokoro (model.onnx): 0.7 s of speech in ", 0), 0u) << log;
  EXPECT_NE(log.find(" ms, 1 chunk(s))"), std::string::npos) << log;
}

// Clock times, amounts in other currencies, telephone numbers and accented
// words are spoken and timed like any other word.
TEST_F(TtsJob, TimesEveryWrittenWord) {
  struct Case {
    const char* text;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"Call 555-1234 at 7:45", {"Call", "555", "1234", "at", "7:45"}},
      {"it cost £20 and €5", {"it", "cost", "£20", "and", "€5"}},
      {"a café résumé", {"a", "café", "résumé"}},
  };
  // The jobs of this loop go to one process, so each needs an id of its own to match its answer.
  int id = 0;
  for (const auto& c : cases) {
    auto r = run(args(c.text), ++id);
    ASSERT_EQ(r.answer().value("ok", false), true) << r.answer().dump();
    const json& words = r.answer()["data"]["words"];
    ASSERT_EQ(words.size(), c.words.size()) << c.text << ": " << words.dump();
    // Words must come in order and may touch but not overlap: each start is compared with the end
    // of the word before it, and the first with 0.
    float last_end = 0.0f;
    for (std::size_t i = 0; i < words.size(); ++i) {
      EXPECT_EQ(words[i]["text"], c.words[i]) << c.text;
      EXPECT_LT(words[i]["startSec"].get<float>(), words[i]["endSec"].get<float>()) << c.words[i];
      EXPECT_GE(words[i]["startSec"].get<float>(), last_end) << c.words[i];
      last_end = words[i]["endSec"].get<float>();
    }
  }
}

TEST_F(TtsJob, KeepsTheModelUntilItsFileChanges) {
  // A private model folder, so the model can be swapped.
  const std::string mine = work_.file("model");
  fs::create_directories(mine);
  fs::copy_file(dir("kokoro") + "/model.onnx", mine + "/model.onnx");
  fs::copy_file(dir("kokoro") + "/af_test.bin", mine + "/af_test.bin");
  // Returns the last log message, which tells the load time, and the number of timed words, which
  // tells whether the model in use exposes durations.
  auto speak = [&](int id) {
    json a = args("It is.");
    a["modelDir"] = mine;
    auto r = run(a, id);
    EXPECT_EQ(r.answer().value("ok", false), true) << r.answer().dump();
    std::string log;
    for (const auto& e : r.events)
      if (e["event"] == "log") log = e["message"];
    return std::pair{log, r.answer()["data"]["words"].size()};
  };
  EXPECT_EQ(speak(1).second, 2u);
  auto [log, words] = speak(2);
  // A load time of 0 ms shows that the second job used the model already in memory.
  EXPECT_NE(log.find("(model load 0 ms,"), std::string::npos) << log;
  EXPECT_EQ(words, 2u);
  // Another model under the same name, with a newer time: loaded again (this
  // one exposes no durations, so the words go).
  fs::path model = mine + "/model.onnx";
  auto before = fs::last_write_time(model);
  fs::copy_file(dir("two_rounds") + "/model.onnx", model, fs::copy_options::overwrite_existing);
  // The time is set by hand, five seconds past the old one, so that the test does not depend on
  // how finely the file system records times or on what the copy does to them.
  fs::last_write_time(model, before + std::chrono::seconds(5));
  EXPECT_EQ(speak(3).second, 0u);
}

TEST_F(TtsJob, PausesBetweenChunks) {
  // After "?": 720 trailing + 5280 + 720 leading zeros.
  json a = args("");
  // Phonemes given directly take the place of the text. With no written words to tie the sound to,
  // the answer holds an empty word list.
  a["phonemes"] = "ab? cd.";
  auto r = run(a);
  ASSERT_EQ(r.answer().value("ok", false), true) << r.answer().dump();
  EXPECT_EQ(r.answer()["data"]["words"], json::array());
  EXPECT_EQ(r.answer()["data"]["phonemes"], "ab? cd.");
  EXPECT_EQ(inner_silences(samples()), std::vector<std::size_t>{6720});

  // A 200-token piece cut off at its comma is silent with this voice: it
  // adds nothing, and the pause after it is the comma's 2880 samples.
  a = args("", "af_gap");
  a["phonemes"] = "ab. " + std::string(199, 'b') + ", " + std::string(250, 'c');
  r = run(a);
  ASSERT_EQ(r.answer().value("ok", false), true) << r.answer().dump();
  auto s = samples();
  // "ab." has durations 4, 1 and 1 plus two units of padding: 8 * 600 + 2 * 720 = 6240. The 250
  // "c" take 2 units each, with padding 502 units or 301200 samples, and have their own 720 zeros
  // on both sides. The silent piece leaves only the 2880 between them.
  EXPECT_EQ(s.size(), 6240u + 2880u + 720u + 301200u + 720u);
  // The tail of the first piece, the pause and the lead of the last one merge into a single run:
  // 720 + 2880 + 720 = 4320.
  EXPECT_EQ(inner_silences(s), std::vector<std::size_t>{4320});
}

TEST_F(TtsJob, LoudSpeechIsLimitedToAPeakOf099) {
  auto r = run(args("It is.", "af_loud"));
  ASSERT_EQ(r.answer().value("ok", false), true) << r.answer().dump();
  float peak = 0;
  for (float v : samples()) peak = std::max(peak, std::fabs(v));
  // Equality, not an upper bound: loud speech has to come down to exactly this level, so scaling
  // it further than needed fails too.
  EXPECT_EQ(peak, 0.99f);
}

TEST_F(TtsJob, ModelAndVoiceVariants) {
  struct Case {
    const char* model;
    const char* voice;
    // Whether the model yields usable durations. Without them the job still succeeds and writes
    // its sound, but the word list is empty.
    bool timed;
    float level;
  };
  const Case cases[] = {
      {"two_rounds", "af_test", false, 0.4f},
      {"no_round", "af_test", false, 0.4f},
      {"round_only", "af_test", true, 0.4f},
      {"wrong_count", "af_test", false, 0.4f},
      {"quantized", "af_test", true, 0.4f},    // "model.onnx" is a folder
      {"kokoro", "af_other", true, 0.6f},      // found in "voices"
      {"kokoro", "local:af_test", true, 0.4f}, // the folder's own file wins over "voices"
  };
  int id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " " + c.voice);
    auto r = run(args("I read it.", c.voice, c.model), id++);
    ASSERT_EQ(r.answer().value("ok", false), true) << r.answer().dump();
    EXPECT_EQ(r.answer()["data"]["words"].size(), c.timed ? 3u : 0u);
    auto s = samples();
    ASSERT_GT(s.size(), 720u);
    // The first sounding sample after the 720 kept zeros. Its level is the mean of the voice row,
    // so it also tells which voice file was read.
    EXPECT_FLOAT_EQ(s[720], c.level);
  }
  // The first two failures name the model file, as the fault lies in its inputs or outputs; the
  // voice failures after them name the voice file.
  const std::string no_speed = dir("no_speed") + "/model.onnx";
  expect_failure(args("Hi.", "af_test", "no_speed"),
                 "Speech synthesis failed: " + no_speed + " does not look like the Kokoro model (no input 'speed')");
  const std::string no_wave = dir("no_waveform") + "/model.onnx";
  expect_failure(args("Hi.", "af_test", "no_waveform"),
                 "Speech synthesis failed: " + no_wave + " does not look like the Kokoro model (no 'waveform' output)");
  expect_failure(args("Hi.", "af_short"),
                 dir("kokoro") + "/af_short.bin is not a Kokoro voice file (unexpected size 1000 bytes)");
  // Before, both gave ok with no audio: a file of its header alone.
  expect_failure(args("Hi.", "af_nan"),
                 dir("kokoro") + "/af_nan.bin is not a Kokoro voice file (it holds values that are not numbers)");
  // This voice file is well formed, so the fault shows only once the model has run, and the
  // message names the model.
  expect_failure(args("Hi.", "af_silent"), "Speech synthesis failed: " + dir("kokoro") +
                                               "/model.onnx gave only silence or values that are not numbers");
}

// A text whose speech cannot fit in a WAV file is refused with the output's
// own name, before it is spoken or after its first chunk shows the pace,
// with nothing left beside the output. Before, a megabyte of text was
// spoken into memory (11 GB) and refused at the end, naming the temporary.
TEST_F(TtsJob, RefusesSpeechTooLongForAWavFile) {
  // At 24000 samples a second and 4 bytes each, the 32-bit sizes in a WAV header allow about
  // 4294967295 / 96000 = 44739 seconds, which is 12.4 hours.
  const std::string holds = "more than a WAV file holds (12.4 hours)";
  struct Case {
    const char* name;
    json args;
    std::string message;
    // Whether the refusal may come after the first chunk. The phoneme case is refused on a lower
    // bound found by counting tokens; the text case needs the pace of real speech first.
    bool spoke;
  };
  json phonemes = args("");
  std::string many;
  for (int i = 0; i < 200000; ++i) many += "abcdefghi ";  // 1.9 million tokens, at least 600 samples each
  phonemes["phonemes"] = many;
  std::string sentence = "The quick brown fox jumps over the lazy dog, again and again. ";
  std::string text;
  while (text.size() < (1u << 20)) text += sentence;
  const Case cases[] = {
      {"1.9 million tokens", phonemes, "Cannot write " + out() + ": the text makes at least 12.6 hours of speech, " + holds,
       false},
      {"a megabyte of text", args(text), "Cannot write " + out() + ": the text makes about ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.args);
    EXPECT_EQ(r.answer().value("ok", true), false);
    const std::string message = r.answer().value("message", "");
    // Only the start and the end of the message are compared, because the estimate in the middle
    // of the text case comes from the measured pace.
    EXPECT_EQ(message.substr(0, c.message.size()), c.message) << message;
    EXPECT_TRUE(message.ends_with(holds)) << message;
    std::size_t speaking = 0;
    for (const json& e : r.events) speaking += e.value("stage", "") == "speaking";
    // Two events are the start and the report after one chunk; more would mean that speaking went
    // on past the point where the length was known.
    EXPECT_LE(speaking, c.spoke ? 2u : 0u);
    // An iterator equal to the default one is at its end, so the work folder must be empty:
    // neither the output nor a temporary file may remain.
    EXPECT_EQ(fs::directory_iterator(work_.path()), fs::directory_iterator());
  }
}

TEST_F(TtsJob, Validation) {
  // Both ends of the speed range are allowed; the values in the next loop lie just outside them.
  for (float speed : {0.5f, 2.0f}) {
    json a = args("Hi.");
    a["speed"] = speed;
    EXPECT_EQ(run(a).answer().value("ok", false), true) << speed;
  }
  for (auto [speed, text] : {std::pair{0.49f, "0.49"}, std::pair{2.01f, "2.01"}}) {
    json a = args("Hi.");
    a["speed"] = speed;
    expect_failure(a, std::string("Speed ") + text + " is out of range (0.5 to 2)");
  }
  // Blanks around the voice are trimmed before the "local:" prefix is taken off.
  EXPECT_EQ(run(args("Hi.", " \tlocal:af_test ")).answer().value("ok", false), true);
  for (std::string voice : std::vector<std::string>{"local:", "AF_test", "af-test", std::string(41, 'a'), "local: af_test", ""}) {
    // The message shows the id without its prefix. Blanks after the prefix are not trimmed, so
    // "local: af_test" is refused and shown as ' af_test'.
    std::string shown = voice.rfind("local:", 0) == 0 ? voice.substr(6) : voice;
    expect_failure(args("Hi.", voice), "'" + shown + "' is not a Kokoro voice id (e.g. af_heart)");
  }
  expect_failure(args("Hi.", "ef_x"),
                 "The local engine speaks English only, and 'ef_x' is not an English voice. Pick an English voice "
                 "(af_…, am_…, bf_…, bm_…) or use a cloud voice for other languages.");
  // The same voice that was refused for text is accepted with phonemes, since the English reading
  // of the text is then not needed.
  json phon = args("", "ef_x");
  phon["phonemes"] = "hˈɛlO.";
  EXPECT_EQ(run(phon).answer().value("ok", false), true);

  json blank_phonemes = args("I read it.");
  // Blank phonemes count as none given: the text is read instead, and its three words come back
  // with times.
  blank_phonemes["phonemes"] = " \n ";
  auto r = run(blank_phonemes);
  EXPECT_EQ(r.answer()["data"]["words"].size(), 3u) << r.answer().dump();

  // Two different refusals: a text of blanks alone is empty, while one of marks alone has content
  // but nothing to pronounce.
  expect_failure(args(" \n\t "), "Nothing to say: the text is empty");
  expect_failure(args("!!! ??? \u2026"), "Nothing to say: the text has no words Zelvo Voice can pronounce");
  TempDir empty;
  expect_failure({{"text", "Hi."}, {"voice", "af_test"}, {"out", out()}, {"modelDir", empty.path()}},
                 "Kokoro is not installed in " + empty.path() +
                     " (no model file). Install \"Kokoro (Zelvo Voice)\" from the Model Manager.");
  expect_failure(args("Hi.", "af_nobody"), "The voice 'af_nobody' is not installed with Kokoro (no af_nobody.bin in " +
                                               dir("kokoro") + "). Reinstall Kokoro from the Model Manager.");
}

// A blank output path is refused as "sing" and "extract" refuse it, and no
// file with a blank name appears in the working folder (once "   " was
// answered ok with such a file, and "" failed only at the final move).
TEST_F(TtsJob, ABlankOutputPathIsRefusedAndWritesNothing) {
  // The process starts in an empty folder of its own, so a file created under a blank relative
  // name would show up there.
  TempDir cwd;
  Proc p(testsupport::bin_path("zelvo-studio-analyzer"), {}, {.cwd = cwd.path()});
  int id = 1;
  // The last case is an ideographic space between ordinary ones, so blankness is not limited to
  // ASCII characters.
  for (const std::string blank : {"", "   ", "\t", " \u3000 "}) {
    json a = args("Hi.");
    a["out"] = blank;
    auto r = p.job({{"id", id}, {"cmd", "tts"}, {"args", a}}, testsupport::Ms(60000));
    ASSERT_TRUE(r.has_value());
    // The whole answer is compared, so an extra field such as "data" would fail as well.
    EXPECT_EQ(r->answer(), (json{{"id", id}, {"ok", false}, {"message", "No output path was given"}})) << a.dump();
    ++id;
  }
  EXPECT_TRUE(fs::is_empty(cwd.path()));
}

TEST_F(TtsJob, CancelledWhileWaitingForTheModel) {
  // The first job holds the model for many chunks; the second, cancelled,
  // never speaks.
  std::string many;
  for (int i = 0; i < 300; ++i) many += "ab. ";
  json first = args("");
  first["phonemes"] = many;
  json second = args("");
  second["phonemes"] = many;
  second["out"] = work_.file("second.wav");
  // All three commands are sent before an answer is read, so that the second job is still waiting
  // when the cancel, a command with its own id, names it as target.
  ASSERT_TRUE(proc_.send({{"id", 1}, {"cmd", "tts"}, {"args", first}}));
  ASSERT_TRUE(proc_.send({{"id", 2}, {"cmd", "tts"}, {"args", second}}));
  ASSERT_TRUE(proc_.send({{"id", 3}, {"cmd", "cancel"}, {"args", {{"target", 2}}}}));
  auto cancelled = proc_.read_reply(2, testsupport::Ms(60000));
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->value("message", ""), "Cancelled");
  // Cancelling the waiting job must not disturb the one that holds the model: the first still has
  // to finish with ok.
  auto done = proc_.read_reply(1, testsupport::Ms(60000));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->value("ok", false), true);
  EXPECT_FALSE(fs::exists(work_.file("second.wav")));
}

TEST(SpeechModel, DurationsOutputIsExposedAndListed) {
  TempDir models;
  std::string gen = std::string("/usr/bin/python3 ") + ZELVO_ANALYZER_TEST_DIR + "/make_models.py '" + models.path() + "' kokoro";
  ASSERT_EQ(std::system(gen.c_str()), 0);
  auto read = [&](const std::string& name) {
    std::ifstream in(models.file(name) + "/model.onnx", std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  };
  struct Case {
    const char* model;
    std::optional<std::string> name;
  };
  const Case cases[] = {{"kokoro", "durations"},   // Round then Clip: the Clip output
                        {"round_only", "dur_round"},
                        {"two_rounds", std::nullopt},
                        {"no_round", std::nullopt}};
  for (const auto& c : cases) {
    std::vector<uint8_t> bytes = read(c.model);
    auto e = kokoro::expose_durations(bytes);
    ASSERT_TRUE(e.ok()) << e.error();
    // A name is given only when one output clearly holds the durations. With two rounding steps or
    // none there is no name, and the model bytes must come back unchanged.
    EXPECT_EQ(e->durations, c.name) << c.model;
    if (!c.name) {
      EXPECT_EQ(e->model, bytes);
      continue;
    }
    std::string patched = models.file(std::string(c.model) + "_patched.onnx");
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before the script below opens it.
    std::ofstream(patched, std::ios::binary).write(reinterpret_cast<const char*>(e->model.data()), e->model.size());
    std::string check = std::string("/usr/bin/python3 ") + ZELVO_ANALYZER_TEST_DIR + "/make_models.py '" + patched +
                        "' listed " + *c.name;
    // The script reads the patched file independently and succeeds only if the name is listed
    // there, so the test does not rely on the code that wrote it.
    EXPECT_EQ(std::system(check.c_str()), 0) << c.model;
  }
  // Bad input is reported as an error result: empty bytes hold no graph, and a model shortened by
  // three bytes must be refused, not patched.
  EXPECT_EQ(kokoro::expose_durations({}).error(), "no graph in the model");
  std::vector<uint8_t> cut = read("kokoro");
  cut.resize(cut.size() - 3);
  EXPECT_FALSE(kokoro::expose_durations(cut).ok());
}

}  // namespace tts_test
