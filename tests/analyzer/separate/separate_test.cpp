// The "separate" job on the real analyzer with stand-in models run on the
// real ONNX Runtime, and the stem writer's replacement and size rules.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <onnxruntime_c_api.h>
#include <sys/mount.h>
#include <unistd.h>

#include "analyzer/separate/onnx_patch.h"
#include "analyzer/separate/runtime.h"
#include "analyzer/separate/writer.h"
#include "base/files.h"
#include "dsp/decode.h"
#include "support/proc.h"
#include "support/sh.h"

namespace separate_test {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::Proc;
using testsupport::TempDir;
using namespace std::chrono_literals;

std::string analyzer_exe() { return testsupport::bin_path("zelvo-studio-analyzer"); }

// A file that cannot be opened reads as an empty string, so a test that needs the file to exist
// has to find that out another way.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The folder's file names, sorted.
std::vector<std::string> listing(const std::string& dir) {
  // directory_iterator gives no particular order, so the names are sorted to make listings
  // comparable with ==.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Kept in alphabetical order because it is compared directly with listing(). The job itself
// reports the stems as drums, bass, other, vocals.
const std::vector<std::string> kStemFiles = {"bass.wav", "drums.wav", "other.wav", "vocals.wav"};

// One job through the shared helper, its events split by kind.
struct Separated {
  // Stays null when the job gave no answer. Looking up "ok" in it then yields null, so the
  // caller's checks fail without a crash.
  json answer;
  std::vector<json> progress;
  std::vector<json> logs;
};

Separated run_job(Proc& p, uint64_t id, const json& args) {
  Separated r;
  auto run = p.job({{"cmd", "separate"}, {"id", id}, {"args", args}}, 120000ms);
  if (!run) {
    ADD_FAILURE() << "no answer to job " << id;
    return r;
  }
  r.answer = run->answer();
  // Whatever is not a log event counts as progress, so an event of an unexpected kind shows up in
  // the tests that compare the progress list.
  for (const json& e : run->events) (e.value("event", "") == "log" ? r.logs : r.progress).push_back(e);
  return r;
}

// The models are generated once by a Python script and shared by the tests through dir_, which
// they only read from. Inputs and outputs go into work_, which is new for each test because gtest
// builds a fresh fixture object every time.
class SeparateJob : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    std::string cmd = std::string("/usr/bin/python3 ") + ZELVO_ANALYZER_TEST_DIR + "/make_models.py '" +
                      dir_->path() + "' separate";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::string models(const std::string& name) { return dir_->file(name); }
  static json args(const std::string& path, const std::string& model_dir, const std::string& out,
                   const std::string& device = "cpu") {
    return {{"path", path}, {"model", "htdemucs"}, {"modelDir", model_dir}, {"outDir", out}, {"device", device}};
  }
  static TempDir* dir_;
  TempDir work_;
};
TempDir* SeparateJob::dir_ = nullptr;

// sox prints its stats on stderr, hence the redirection. The first number after the row's name is
// the overall figure, ahead of the per-channel ones. A missing row gives NAN, which fails any
// EXPECT_NEAR it is used in.
double sox_stat(const std::string& file, const std::string& name) {
  std::string out = dsptest::sh_out("sox " + dsptest::q(file) + " -n stats 2>&1 | cat");
  auto at = out.find(name);
  if (at == std::string::npos) return NAN;
  std::istringstream line(out.substr(at + name.size()));
  double overall = NAN;
  line >> overall;
  return overall;
}

TEST_F(SeparateJob, IdentityDrumsAt48k) {
  const std::string in = work_.file("mix.wav");
  // Band-limited, so the trip through 44100 Hz keeps all of it; faded in,
  // since the model's first frames attenuate the very start.
  ASSERT_TRUE(dsptest::sh("sox -r 48000 -c 1 -n -b 32 -e float " + dsptest::q(in) +
                          " synth 10 whitenoise sinc 200-8k fade 0.1 10 0.1 norm -6"));
  const std::string out = work_.file("stems");
  Proc p(analyzer_exe());
  Separated r = run_job(p, 1, args(in, models("htdemucs"), out));
  ASSERT_EQ(r.answer["ok"], true) << r.answer.dump();
  const json& data = r.answer["data"];
  EXPECT_EQ(data["model"], "htdemucs");
  EXPECT_EQ(data["device"], "cpu");
  EXPECT_GT(data["seconds"].get<double>(), 0.0);

  std::vector<std::pair<std::string, float>> progress;
  for (const json& e : r.progress) {
    // A null fraction becomes NAN, which equals nothing, so the comparison below fails on it.
    // Stages without a measurable fraction must send the number -1.
    progress.emplace_back(e["stage"], e["fraction"].is_null() ? NAN : e["fraction"].get<float>());
  }
  // Ten seconds are 441000 frames at 44100 Hz, which takes two segments, so the fractions go 0,
  // 0.5, 1.
  const std::vector<std::pair<std::string, float>> want = {
      {"decoding", -1}, {"separating", -1}, {"separating", 0}, {"separating", 0.5f}, {"separating", 1},
      {"writing", -1}};
  EXPECT_EQ(progress, want);
  EXPECT_EQ(listing(out), kStemFiles);  // no partial left behind

  auto input = dsp::decode::decode_file(in);
  ASSERT_TRUE(input);
  const std::vector<float>& x = input->channels[0];
  ASSERT_EQ(data["stems"].size(), 4u);
  const char* names[] = {"drums", "bass", "other", "vocals"};
  for (std::size_t k = 0; k < 4; ++k) {
    const json& stem = data["stems"][k];
    const std::string path = out + "/" + names[k] + ".wav";
    EXPECT_EQ(stem["name"], names[k]);
    EXPECT_EQ(stem["path"], path);
    // The stems come back at the input's own rate and length, 10 s * 48000 = 480000 frames, and in
    // stereo although the input is mono.
    for (const auto& [option, value] : std::vector<std::pair<std::string, std::string>>{
             {"-r", "48000"}, {"-c", "2"}, {"-s", "480000"}, {"-b", "32"}, {"-e", "Floating Point PCM"}}) {
      EXPECT_EQ(dsptest::sh_out("soxi " + option + " " + dsptest::q(path)), value + "\n") << names[k] << option;
    }
    EXPECT_NEAR(stem["peakDb"].get<double>(), sox_stat(path, "Pk lev dB"), 0.01) << names[k];
    EXPECT_NEAR(stem["rmsDb"].get<double>(), sox_stat(path, "RMS lev dB"), 0.01) << names[k];

    auto y = dsp::decode::decode_file(path);
    ASSERT_TRUE(y);
    // The sums run over both output channels, each against the same mono input. xx is therefore
    // counted twice as well, and the ratios below compare like with like.
    double xx = 0, yy = 0, xy = 0, err = 0;
    for (int c = 0; c < 2; ++c) {
      const std::vector<float>& ch = y->channels[static_cast<std::size_t>(c)];
      ASSERT_EQ(ch.size(), x.size());
      for (std::size_t i = 0; i < x.size(); ++i) {
        xx += double(x[i]) * x[i];
        yy += double(ch[i]) * ch[i];
        xy += double(x[i]) * ch[i];
        err += (double(ch[i]) - x[i]) * (double(ch[i]) - x[i]);
      }
    }
    if (k == 0) {
      // Correlation alone ignores a change of level, so the next check also bounds the error
      // itself: -40 dB means less than 1/10000 of the input's energy.
      EXPECT_GT(xy / std::sqrt(xx * yy), 0.999);
      EXPECT_LT(10 * std::log10(err / xx), -40.0);
    } else {
      // A completely silent stem gives log10(0), minus infinity, which passes too.
      EXPECT_LT(10 * std::log10(yy / xx), -40.0) << names[k];
    }
  }
}

TEST_F(SeparateJob, SegmentCountAndSilence) {
  struct Case {
    const char* synth;
    int segments;
    bool silent;
  };
  // The trailing "s" makes sox count samples. 257985 is three quarters of the model's 343980-frame
  // input, the step from one segment to the next: exactly one step still fits in one segment, and
  // a single frame more needs a second.
  const Case cases[] = {{"synth 257985s sine 440", 1, false},
                        {"synth 257986s sine 440", 2, false},
                        {"trim 0 1", 1, true}};
  Proc p(analyzer_exe());
  uint64_t id = 1;
  for (const Case& c : cases) {
    const std::string in = work_.file("in" + std::to_string(id) + ".wav");
    ASSERT_TRUE(dsptest::sh("sox -r 44100 -c 2 -n " + dsptest::q(in) + " " + c.synth));
    Separated r = run_job(p, id, args(in, models("htdemucs"), work_.file("out" + std::to_string(id))));
    ++id;
    ASSERT_EQ(r.answer["ok"], true) << r.answer.dump();
    // Exactly one log line per job, and it carries the segment count and the timings.
    ASSERT_EQ(r.logs.size(), 1u);
    const std::string line = r.logs[0]["message"];
    EXPECT_EQ(r.logs[0]["level"], "info");
    const std::string head = "HT-Demucs on CPU: " + std::to_string(c.segments) + " segments in ";
    EXPECT_EQ(line.rfind(head, 0), 0u) << line;
    EXPECT_NE(line.find(" s (model load "), std::string::npos) << line;
    EXPECT_NE(line.find(" ms, inference "), std::string::npos) << line;
    EXPECT_NE(line.find(" ms, STFT/normalise "), std::string::npos) << line;
    EXPECT_NE(line.find(" ms, iSTFT/de-normalise "), std::string::npos) << line;
    // Digital silence would be minus infinity in dB, which JSON cannot hold as a number, so the
    // levels stop at -120.
    if (c.silent) {
      for (const json& stem : r.answer["data"]["stems"]) {
        EXPECT_EQ(stem["peakDb"], -120);
        EXPECT_EQ(stem["rmsDb"], -120);
      }
    }
  }
}

TEST_F(SeparateJob, RequestsThatFailBeforeAnyWork) {
  const std::string in = work_.file("in.wav");
  ASSERT_TRUE(dsptest::sh("sox -r 44100 -c 1 -n " + dsptest::q(in) + " synth 1 sine 440"));
  // This folder gets the graph but not its weights, so the message must name the .data file as the
  // missing one.
  const std::string no_data = work_.file("no_data");
  fs::create_directory(no_data);
  fs::copy_file(models("htdemucs/htdemucs_fwd.onnx"), no_data + "/htdemucs_fwd.onnx");
  const std::string out = work_.file("out");
  struct Case {
    json args;
    std::string message;
  };
  json unknown_model = args(in, models("htdemucs"), out);
  unknown_model["model"] = "mdx";
  json empty_device = args(in, models("htdemucs"), out, "");
  // The graph in this folder has a named dimension, "length", where the job requires the fixed
  // 343980, and the message has to show both shapes.
  const std::string symbolic = models("htdemucs_symbolic");
  // Each message is compared whole, so a change of wording in the analyzer has to be made here
  // too. 'Auto' with a capital is refused: device names are case-sensitive.
  const std::vector<Case> cases = {
      {unknown_model, "Unknown stem model 'mdx' (this build supports: htdemucs)"},
      {args(in, models("htdemucs"), out, "Auto"), "Unknown inference device 'Auto' (use auto, cpu or directml)"},
      {args(in, models("htdemucs"), out, "directml"),
       "DirectML is not available (DirectML.dll is not installed next to " +
           testsupport::bin_path("libonnxruntime.so") + "). Choose CPU or Auto for stem separation."},
      {args(in, no_data, out),
       "HT-Demucs model not found in " + no_data +
           " (htdemucs_fwd.onnx.data is missing). Install it from the Model Manager."},
      {args(in, symbolic, out),
       "Cannot load HT-Demucs: " + symbolic +
           "/htdemucs_fwd.onnx does not look like the HT-Demucs forward graph: 'xt' has shape [1, 2, length], "
           "expected [1, 2, 343980]"},
  };
  // One process serves all the cases, so a refused request must also leave the analyzer able to
  // take the next one.
  Proc p(analyzer_exe());
  uint64_t id = 1;
  for (const Case& c : cases) {
    Separated r = run_job(p, id++, c.args);
    EXPECT_EQ(r.answer["ok"], false);
    EXPECT_EQ(r.answer["message"], c.message);
  }
  // None of the refusals may have created the output folder. The check has to come before the last
  // job, which succeeds and makes it.
  EXPECT_FALSE(fs::exists(out));
  // An empty device text is the automatic choice.
  Separated r = run_job(p, id++, empty_device);
  EXPECT_EQ(r.answer["ok"], true) << r.answer.dump();
  EXPECT_EQ(r.answer["data"]["device"], "cpu");
}

// A recording separated into its own folder keeps its place: no stem is
// written over it, whichever name reaches it (once "vocals.wav" separated
// into its folder was replaced by its own "vocals" stem).
TEST_F(SeparateJob, AStemThatWouldReplaceTheInputIsRefused) {
  const std::string folder = work_.file("take");
  fs::create_directory(folder);
  const std::string vocals = folder + "/vocals.wav";
  ASSERT_TRUE(dsptest::sh("sox -r 44100 -c 1 -n " + dsptest::q(vocals) + " synth 1 sine 440"));
  const std::string original = slurp(vocals);
  const std::string elsewhere = work_.file("elsewhere.wav");
  // A link may be made before its target exists. The sox call below then creates bass.wav, and
  // elsewhere.wav reaches it under a different name and from a different folder.
  fs::create_symlink(folder + "/bass.wav", elsewhere);
  ASSERT_TRUE(dsptest::sh("sox -r 44100 -c 1 -n " + dsptest::q(folder + "/bass.wav") + " synth 1 sine 220"));
  // The four ways to reach the input: the plain path, the same folder spelled with "..", an input
  // that is a link to a stem's name, and a path through a folder "new" that does not exist yet.
  // Comparing path texts would miss the last three.
  struct Case {
    std::string in, out, stem;
  } cases[] = {
      {vocals, folder, folder + "/vocals.wav"},
      {vocals, work_.file("take/../take"), work_.file("take/../take") + "/vocals.wav"},
      {elsewhere, folder, folder + "/bass.wav"},
      {vocals, work_.file("new/../take"), work_.file("new/../take") + "/vocals.wav"},
  };
  Proc p(analyzer_exe());
  uint64_t id = 1;
  for (const Case& c : cases) {
    Separated r = run_job(p, id++, args(c.in, models("htdemucs"), c.out));
    EXPECT_EQ(r.answer["ok"], false) << c.out;
    // Both paths appear as the request gave them, not in resolved form.
    EXPECT_EQ(r.answer["message"], "Cannot write " + c.stem + ": the output would replace the input " + c.in);
  }
  // Compared inside EXPECT_TRUE so that a failure does not print the bytes of two whole
  // recordings.
  EXPECT_TRUE(slurp(vocals) == original) << "the recording was written over";
  EXPECT_EQ(listing(folder), (std::vector<std::string>{"bass.wav", "vocals.wav"}));
  // Resolving "new/../take" must not leave "new" behind, even though the system can follow that
  // path only once the folder exists.
  EXPECT_FALSE(fs::exists(work_.file("new")));
}

// An output folder of nothing but white space is no folder anyone meant:
// refused, and nothing is made in the working folder (once four stems went
// into a folder named "   ").
TEST_F(SeparateJob, ABlankOutputFolderIsRefused) {
  const std::string in = work_.file("in.wav");
  ASSERT_TRUE(dsptest::sh("sox -r 44100 -c 1 -n " + dsptest::q(in) + " synth 1 sine 440"));
  const std::string cwd = work_.file("cwd");
  fs::create_directory(cwd);
  testsupport::ProcOptions opts;
  // The analyzer runs in an empty folder of its own. A blank name taken as a relative path would
  // create something there, which the listing at the end would show.
  opts.cwd = cwd;
  Proc p(analyzer_exe(), {}, opts);
  uint64_t id = 1;
  // The blanks include U+3000, the ideographic space, which a check for ASCII white space alone
  // would let through.
  for (const char* blank : {"", "   ", "\t", " \u3000 ", "\n"}) {
    Separated r = run_job(p, id++, args(in, models("htdemucs"), blank));
    EXPECT_EQ(r.answer["ok"], false) << json(blank).dump();
    EXPECT_EQ(r.answer["message"], "No output path was given") << json(blank).dump();
  }
  EXPECT_TRUE(listing(cwd).empty());
}

TEST_F(SeparateJob, AModelThatIsNotProtobufIsNamed) {
  const std::string dir = work_.file("broken");
  fs::create_directory(dir);
  const std::string model = slurp(models("htdemucs/htdemucs_fwd.onnx"));
  // Dropping the last three bytes leaves a final field whose stated length runs past the end of
  // the file, which is what "truncated field" reports.
  std::ofstream(dir + "/htdemucs_fwd.onnx", std::ios::binary) << model.substr(0, model.size() - 3);
  // The weights are present, so the job gets past the missing-file check and actually parses the
  // graph.
  fs::copy_file(models("htdemucs/htdemucs_fwd.onnx.data"), dir + "/htdemucs_fwd.onnx.data");
  Proc p(analyzer_exe());
  // The input none.wav does not exist, yet the answer is about the model: the model is examined
  // before the audio is opened.
  Separated r = run_job(p, 1, args(work_.file("none.wav"), dir, work_.file("out")));
  EXPECT_EQ(r.answer["message"], dir + "/htdemucs_fwd.onnx is not a valid ONNX model: truncated field");
}

// The weights file really is needed: without the folder setting the same
// bytes do not make a session.
TEST_F(SeparateJob, WeightsAreFoundOnlyThroughTheFolderSetting) {
  // The runtime is loaded into the test process itself here, so the variable must be set before
  // runtime() is called. It stays set for later tests, and for analyzers they start unless they
  // unset it.
  setenv("ORT_DYLIB_PATH", testsupport::bin_path("libonnxruntime.so").c_str(), 1);
  auto rt = analyzer::separate::runtime::runtime();
  ASSERT_TRUE(rt) << rt.error();
  const OrtApi* api = (*rt)->api;
  const std::string bytes = slurp(models("htdemucs/htdemucs_fwd.onnx"));
  // Bytes is a view over the string's memory, so bytes must outlive the call.
  auto patched = analyzer::separate::drop_zero_output_padding(
      analyzer::separate::onnx_patch::Bytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  ASSERT_TRUE(patched);
  OrtSessionOptions* options = nullptr;
  ASSERT_EQ(api->CreateSessionOptions(&options), nullptr);
  OrtSession* session = nullptr;
  // ONNX Runtime's C API returns a null status for success and an error object otherwise. A model
  // given as an array has no path, so the runtime has no folder of its own in which to look for
  // external weights.
  OrtStatus* st = api->CreateSessionFromArray((*rt)->env, patched->data(), patched->size(), options, &session);
  EXPECT_NE(st, nullptr);
  analyzer::separate::runtime::status_text(api, st);
  // Releases the session in case the load succeeded after all, since the pointer is used again
  // below.
  if (session) api->ReleaseSession(session);
  // With the setting the same bytes load.
  ASSERT_EQ(api->AddSessionConfigEntry(options, "session.model_external_initializers_file_folder_path",
                                       models("htdemucs").c_str()),
            nullptr);
  st = api->CreateSessionFromArray((*rt)->env, patched->data(), patched->size(), options, &session);
  EXPECT_EQ(st, nullptr) << analyzer::separate::runtime::status_text(api, st);
  if (session) api->ReleaseSession(session);
  api->ReleaseSessionOptions(options);
}

// Four stems of an earlier run, with their bytes.
std::map<std::string, std::string> previous_stems(const std::string& out) {
  fs::create_directories(out);
  std::map<std::string, std::string> kept;
  for (const std::string& name : kStemFiles) {
    // Short texts and not audio, so any stem that was replaced or partly written is noticed by
    // comparing bytes.
    kept[name] = "previous " + name;
    std::ofstream(out + "/" + name, std::ios::binary) << kept[name];
  }
  return kept;
}

void expect_previous(const std::string& out, const std::map<std::string, std::string>& kept) {
  // Comparing the whole listing also catches temporary files left next to the old stems.
  EXPECT_EQ(listing(out), kStemFiles);
  for (const auto& [name, bytes] : kept) EXPECT_EQ(slurp(out + "/" + name), bytes) << name;
}

TEST_F(SeparateJob, CancelDuringTheThirdSegmentKeepsThePreviousStems) {
  const std::string in = work_.file("long.wav");
  // 20 s are 882000 frames; at 257985 per step that is 3.4, rounded up to four segments.
  ASSERT_TRUE(dsptest::sh("sox -r 44100 -c 2 -n " + dsptest::q(in) + " synth 20 sine 440"));  // four segments
  const std::string out = work_.file("stems");
  auto kept = previous_stems(out);
  Proc p(analyzer_exe());
  p.send({{"cmd", "separate"}, {"id", 1}, {"args", args(in, models("htdemucs_slow"), out)}});
  // Two of four segments done: the third is under way.
  for (;;) {
    // Waiting for the fraction 0.5 ties the cancel to a known point in the work and not to elapsed
    // time. With four segments it is sent once, after the second.
    auto e = p.read_event("progress", 120000ms);
    ASSERT_TRUE(e);
    if ((*e)["stage"] == "separating" && (*e)["fraction"] == 0.5) break;
  }
  // The cancel is a command with its own id, and "target" names the job to stop. The answer
  // awaited below is that of job 1.
  p.send({{"cmd", "cancel"}, {"id", 2}, {"args", {{"target", 1}}}});
  auto answer = p.read_reply(1, 60000ms);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["ok"], false);
  EXPECT_EQ((*answer)["message"], "Cancelled");
  // The third segment never finished.
  while (auto e = p.read_event("progress", 0ms)) EXPECT_NE((*e)["fraction"], 0.75);
  expect_previous(out, kept);
}

TEST(StemFiles, AFailedMoveLeavesThePreviousStems) {
  using analyzer::separate::writer::StemFiles;
  TempDir dir;
  const std::string out = dir.file("stems");
  auto kept = previous_stems(out);
  // Static because the replacement move is a lambda without captures, passed as a plain function
  // pointer, and it can reach only variables that need no capture.
  static int renames = 0;
  // The static is initialised only once per process, so a repeated run of the test needs the count
  // set back.
  renames = 0;
  analyzer::separate::writer::set_move_into_place([](const char* from, const char* to) {
    // Only the third call fails, and the error names other.wav, third in the order drums, bass,
    // other, vocals. Two stems are already in place by then and must be undone. Later calls work
    // again, so undoing may use the same function.
    if (++renames == 3) {
      errno = EACCES;
      return -1;
    }
    return std::rename(from, to);
  });
  {
    // files lives in an inner block so that its destructor has run before the folder is examined.
    auto files = StemFiles::create(out, 44100, 1000);
    ASSERT_TRUE(files) << files.error();
    std::vector<float> ones(1000, 0.5f);
    for (std::size_t k = 0; k < 4; ++k) ASSERT_TRUE(files->write(k, ones, ones));
    auto done = files->finish();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "Cannot move " + out + "/other.wav into place: " + std::strerror(EACCES));
  }
  // Passing null brings back the normal move, which the second half of the test relies on.
  analyzer::separate::writer::set_move_into_place(nullptr);
  expect_previous(out, kept);

  // Without the failure the new stems replace them, and nothing else is left.
  auto files = StemFiles::create(out, 44100, 1000);
  ASSERT_TRUE(files);
  // Only 600 of the 1000 announced frames are written; finish() has to fill the rest with silence.
  std::vector<float> half(600, 0.5f);
  half[10] = NAN;  // written as 0, and counted as 0
  half[20] = INFINITY;
  for (std::size_t k = 0; k < 4; ++k) ASSERT_TRUE(files->write(k, half, half));  // padded to 1000 frames
  auto done = files->finish();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(listing(out), kStemFiles);
  // A 68-byte header, then 1000 frames of two 4-byte float channels.
  EXPECT_EQ(fs::file_size(out + "/drums.wav"), 68u + 1000u * 8u);
  EXPECT_NEAR((*done)[0].peak_db, 20 * std::log10(0.5), 1e-4);
  // The mean runs over the full 1000 frames, padding included. Of the 600 written, the NAN and the
  // infinity count as 0, leaving 598 samples of 0.25 squared level: 0.1495, or about -8.25 dB.
  EXPECT_NEAR((*done)[0].rms_db, 20 * std::log10(std::sqrt(0.25 * 598 / 1000)), 1e-4);
  auto written = dsp::decode::decode_file(out + "/drums.wav");
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(written->channels[1][10], 0.0f);
  EXPECT_EQ(written->channels[0][20], 0.0f);
  // Frame 599 is the last one written and frame 600 the first of the padding, so an error of one
  // frame on either side is caught.
  EXPECT_EQ(written->channels[0][599], 0.5f);
  EXPECT_EQ(written->channels[0][600], 0.0f);
}

// The system would end the folder's name at a NUL and make a folder of its
// first part: such a folder is refused and nothing is made.
TEST(StemFiles, AFolderNameHoldingANulIsRefused) {
  using analyzer::separate::writer::StemFiles;
  TempDir dir;
  // The length is passed explicitly; from the bare literal the string would end at the NUL and be
  // just "a".
  const std::string folder = dir.file(std::string("a\0b", 3));
  auto files = StemFiles::create(folder, 44100, 10);
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error(), "Cannot create the stem folder " + folder + ": a folder name cannot contain a NUL character");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(StemFiles, AFolderInTheWayIsReportedAndKept) {
  using analyzer::separate::writer::StemFiles;
  TempDir dir;
  auto kept = previous_stems(dir.path());
  fs::remove(dir.file("vocals.wav"));
  kept.erase("vocals.wav");
  // A file cannot be renamed over a folder, so this makes the real move fail without the replaced
  // function used above. vocals is the last stem, so the three before it have to be put back.
  fs::create_directory(dir.file("vocals.wav"));
  std::ofstream(dir.file("vocals.wav/inside")) << "mine";
  {
    auto files = StemFiles::create(dir.path(), 44100, 10);
    ASSERT_TRUE(files);
    // finish() is called with nothing written, so the failure can only come from the moves.
    auto done = files->finish();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().rfind("Cannot move " + dir.file("vocals.wav") + " into place: ", 0), 0u) << done.error();
  }
  EXPECT_EQ(slurp(dir.file("vocals.wav/inside")), "mine");
  for (const auto& [name, bytes] : kept) EXPECT_EQ(slurp(dir.file(name)), bytes) << name;
  // The folder named vocals.wav is listed like a file, so the four expected names are still
  // complete.
  EXPECT_EQ(listing(dir.path()), kStemFiles);
}

TEST(StemFiles, TwoJobsIntoOneFolderAndAPlantedLinkKeepTheirOwnFiles) {
  using analyzer::separate::writer::StemFiles;
  TempDir dir;
  std::ofstream(dir.file("elsewhere")) << "not yours";
  // The link sits at the most obvious name for a temporary. A writer that opened that name would
  // write through it into "elsewhere".
  fs::create_symlink(dir.file("elsewhere"), dir.file("drums.wav.partial"));
  {
    // Both sets are open at once in one folder, so their temporary names must differ, and creating
    // the second must not disturb the first.
    auto first = StemFiles::create(dir.path(), 44100, 10);
    auto second = StemFiles::create(dir.path(), 44100, 10);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    std::vector<float> a(10, 0.25f), b(10, -0.5f);
    for (std::size_t k = 0; k < 4; ++k) {
      ASSERT_TRUE(first->write(k, a, a));
      ASSERT_TRUE(second->write(k, b, b));
    }
    // Neither finishes: each removes only the temporary files it made.
  }
  EXPECT_EQ(slurp(dir.file("elsewhere")), "not yours");
  EXPECT_TRUE(fs::is_symlink(dir.file("drums.wav.partial")));
  // The link and its target remain. Cleaning up goes by the files a job made itself, not by the
  // ending .partial alone.
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"drums.wav.partial", "elsewhere"}));
}

// A job that does not finish takes away the folders it made on the way; a
// job killed while it wrote left partial files that the next job writing
// there takes away, but not those a running job holds.
TEST(StemFiles, NothingIsLeftOfAJobThatDidNotFinish) {
  using analyzer::separate::writer::StemFiles;
  TempDir dir;
  {
    auto files = StemFiles::create(dir.file("new/deeper"), 44100, 10);
    ASSERT_TRUE(files) << files.error();
  }
  // Both levels were missing beforehand, so both have to go, not just the innermost.
  EXPECT_FALSE(fs::exists(dir.file("new")));
  // The first two are abandoned and must be removed. The third has the same form of name, so only
  // its lock sets it apart.
  for (const char* name : {"drums.Ab3xY9.wav.partial", "vocals.q0Zz12.wav.partial", "held.Q1w2E3.wav.partial"})
    std::ofstream(dir.file(name)) << "partial";
  const int held = ::open(dir.file("held.Q1w2E3.wav.partial").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // The lock stands for a job still running. It is held through create and finish below and given
  // up only when the descriptor is closed.
  dsp::files::lock_temp(held);
  {
    auto files = StemFiles::create(dir.path(), 44100, 10);
    ASSERT_TRUE(files) << files.error();
    ASSERT_TRUE(files->finish());
  }
  ::close(held);
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"bass.wav", "drums.wav", "held.Q1w2E3.wav.partial",
                                                          "other.wav", "vocals.wav"}));
}

TEST(StemFiles, AStemTooLongForAWavHeaderIsRefused) {
  using analyzer::separate::writer::StemFiles;
  TempDir dir;
  // A WAV file stores its size in 32 bits, not counting the first 8, so of the 68 header bytes 60
  // count. At 8 bytes a frame the limit is 536870904 frames, for a size of 4294967292; one more
  // frame would make 4294967300 and overflow.
  const uint64_t limit = (4294967295ull - 60) / 8;
  auto refused = StemFiles::create(dir.path(), 44100, limit + 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Cannot write " + dir.file("drums.wav") + ": the audio is too long for a WAV file");
  EXPECT_TRUE(listing(dir.path()).empty());
  // The longest allowed length is only announced here. No audio is written, so the test does not
  // need gigabytes of disk.
  auto fine = StemFiles::create(dir.path(), 44100, limit);
  EXPECT_TRUE(fine) << fine.error();
}

// A 256 KiB tmpfs filled to its last page: a new file still gets its name,
// but not one byte. Mounting needs root; elsewhere the tests that use it skip.
struct FullDisk {
  TempDir dir;
  bool mounted = false;
  FullDisk() {
    mounted = ::mount("zelvo-full-disk", dir.path().c_str(), "tmpfs", 0, "size=256k") == 0;
    // Tests print errno right after constructing this, so nothing that could change it may run
    // after a failed mount.
    if (!mounted) return;
    const std::vector<char> page(4096, 'x');
    int fd = ::open(dir.file("filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    // Writes until the system refuses, which leaves the file system without a free page.
    while (fd >= 0 && ::write(fd, page.data(), page.size()) > 0) {
    }
    if (fd >= 0) ::close(fd);
  }
  ~FullDisk() {
    // The destructor's body runs before dir is destroyed, so the mount is gone when the temporary
    // folder is removed. MNT_DETACH lets go even if something still has a file open there.
    if (mounted) ::umount2(dir.path().c_str(), MNT_DETACH);
  }
};

TEST(StemFiles, AFullDiskNamesTheStemAndLeavesNoTemporary) {
  using analyzer::separate::writer::StemFiles;
  FullDisk disk;
  if (!disk.mounted) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  const std::string folder = disk.dir.file("stems");
  // create() itself must fail: it already writes to the stems' files, so a full disk is found
  // before any separation is done.
  auto files = StemFiles::create(folder, 44100, 10);
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error(), "Cannot write " + folder + "/drums.wav: " + std::strerror(ENOSPC));
  EXPECT_FALSE(fs::exists(folder)) << "the folder it made stays";
}

TEST_F(SeparateJob, AFullDiskNamesTheStemAndLeavesNoTemporary) {
  FullDisk disk;
  if (!disk.mounted) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  // The input lies in work_, outside the full disk, so only the output can run out of room.
  const std::string in = work_.file("in.wav");
  ASSERT_TRUE(dsptest::sh("sox -r 44100 -c 2 -n " + dsptest::q(in) + " synth 1 sine 440"));
  const std::string out = disk.dir.file("stems");
  Proc p(analyzer_exe());
  Separated r = run_job(p, 1, args(in, models("htdemucs"), out));
  // The whole answer is compared, so an extra field would fail the test as well.
  EXPECT_EQ(r.answer,
            (json{{"id", 1}, {"ok", false}, {"message", "Cannot write " + out + "/drums.wav: " + std::strerror(ENOSPC)}}));
  EXPECT_FALSE(fs::exists(out)) << "the folder it made stays";
}

TEST_F(SeparateJob, MissingRuntimeIsRememberedForEveryJob) {
  const std::string exe = work_.file("zelvo-studio-analyzer");
  // Only the executable is copied. The analyzer looks for the runtime library next to itself, and
  // this folder has none.
  fs::copy_file(analyzer_exe(), exe);
  const std::string in = work_.file("in.wav");
  ASSERT_TRUE(dsptest::sh("sox -r 44100 -c 1 -n " + dsptest::q(in) + " synth 1 sine 440"));
  testsupport::ProcOptions o;
  // With the variable inherited, the analyzer could be pointed to a runtime elsewhere, and an
  // earlier test sets it in this very process.
  o.env_unset = {"ORT_DYLIB_PATH"};
  Proc p(exe, {}, o);
  const std::string want = "Stem separation is unavailable: ONNX Runtime is missing (" +
                           work_.file("libonnxruntime.so") +
                           " not found). Stem separation needs it; reinstall Zelvo Studio to restore it.";
  // Two jobs go to the same process, so the second shows that the failed load leaves the same full
  // message for later requests.
  for (uint64_t id : {1, 2}) {
    Separated r = run_job(p, id, args(in, models("htdemucs"), work_.file("out")));
    EXPECT_EQ(r.answer["message"], want);
    // The refusal comes before decoding, so not even the first progress event is sent.
    EXPECT_TRUE(r.progress.empty());
  }
}

}  // namespace separate_test
