// The documents' example requests, sent as written to the programs they
// describe: each must be read and answered, and succeed unless what it
// needs is not on this machine.

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/proc.h"
#include "support/sh.h"
#include "support/time_scale.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::Proc;

struct Example {
  std::string where;  // file:line
  std::string line;
};

// Every line of the document's ```json blocks.
std::vector<Example> examples_in(const fs::path& doc) {
  std::vector<Example> out;
  std::ifstream in(doc);
  std::string line;
  bool inside = false;
  for (int n = 1; std::getline(in, line); ++n) {
    if (line.starts_with("```")) {
      inside = !inside && line == "```json";
      continue;
    }
    if (inside && !line.empty()) out.push_back({doc.filename().string() + ":" + std::to_string(n), line});
  }
  return out;
}

// Failures that tell of this machine, not of the request: no model files
// ship, no MIDI output is open, and a job ends before its "cancel" arrives.
bool machine_bound(const std::string& message) {
  for (const char* part : {"model not found in", "is not installed in", "isn't open", "No such job"})
    if (message.find(part) != std::string::npos) return true;
  return false;
}

TEST(Documents, EveryExampleRequestRunsAsWritten) {
  const fs::path root = ZELVO_SOURCE_DIR;
  // The program each document speaks to; a document with examples and no
  // program here fails, so none is left unrun.
  const std::map<std::string, std::pair<std::string, std::vector<std::string>>> programs = {
      {"ENGINE_PROTOCOL.md", {"zelvo-studio-engine", {"--no-audio"}}},
      {"ANALYZER_PROTOCOL.md", {"zelvo-studio-analyzer", {}}},
  };
  std::vector<fs::path> docs{root / "README.md"};
  for (const auto& entry : fs::directory_iterator(root / "docs"))
    if (entry.path().extension() == ".md") docs.push_back(entry.path());

  for (const auto& [name, program] : programs)
    EXPECT_FALSE(examples_in(root / "docs" / name).empty()) << name << " shows no example request";
  for (const fs::path& doc : docs) {
    const auto examples = examples_in(doc);
    if (examples.empty()) continue;
    const auto program = programs.find(doc.filename().string());
    ASSERT_NE(program, programs.end()) << doc << " has example requests but no program to run them";

    testsupport::TempDir folder;
    ASSERT_TRUE(dsptest::sh("sox -n -r 44100 -c 2 -b 16 " + dsptest::q(folder.file("song.wav")) +
                            " synth 3 pluck C3 pluck G3"));
    testsupport::ProcOptions opts;
    opts.cwd = folder.path();
    opts.env_set = {{"JACK_DEFAULT_SERVER", "zelvo-docs-no-server-" + std::to_string(::getpid())},
                    {"JACK_NO_START_SERVER", "1"}};
    Proc p(testsupport::bin_path(program->second.first), program->second.second, opts);
    for (const Example& ex : examples) {
      SCOPED_TRACE(ex.where + ": " + ex.line);
      const json request = json::parse(ex.line, nullptr, false);
      ASSERT_TRUE(request.is_object()) << "not one JSON object";
      // A render sent as soon as the last one's answer is read is taken.
      ASSERT_TRUE(p.write_line(ex.line));
      const std::optional<json> reply = p.read_reply(request["id"], testsupport::Ms(60000));
      ASSERT_TRUE(reply) << "no answer";
      const std::string message = reply->value("message", "");
      EXPECT_TRUE(reply->at("ok") == true || machine_bound(message)) << *reply;
    }
    EXPECT_EQ(p.wait_exit(), 0) << doc << ": the examples end with \"shutdown\"";
  }
}

// The document says what the analyzer does with a damaged FLAC file: a
// frame damaged inside it is muted in place, a damaged last frame ends the
// file before it, cut short. Once it said the file always kept its length.
TEST(Documents, TheAnalyzerReadsADamagedFlacAsItsDocumentSays) {
  std::ifstream in(fs::path(ZELVO_SOURCE_DIR) / "docs" / "ANALYZER_PROTOCOL.md");
  std::string doc;
  for (std::string word; in >> word;) doc += word + " ";
  for (const char* says : {"so what follows them keeps its timing.",
                           "A damaged last frame has no frame after it to tell its length: the file ends before it,",
                           "with the \"cut short\" warning above; this warning then comes only for frames muted before "
                           "it."})
    EXPECT_NE(doc.find(says), std::string::npos) << "the document no longer says: " << says;

  testsupport::TempDir folder;
  const std::string wav = folder.file("src.wav"), flac = folder.file("src.flac");
  // 100 whole blocks of 4096 frames.
  ASSERT_TRUE(dsptest::sh("sox -R -n -r 48000 -c 2 -b 16 " + dsptest::q(wav) +
                          " synth 409600s sine 440 pinknoise gain -6 && flac -s -b 4096 -o " + dsptest::q(flac) + " " +
                          dsptest::q(wav)));
  std::ifstream f(flac, std::ios::binary);
  const std::string clean((std::istreambuf_iterator<char>(f)), {});
  const struct {
    const char* what;
    std::size_t at;  // the byte damaged
    int frames;
    std::string warning;
  } rows[] = {
      {"inside", clean.size() / 2, 409600, flac + " is damaged in 1 place: 4096 frames (0.09 s) could not be decoded"},
      {"in its last frame", clean.size() - 16, 405504,
       flac + " is cut short: its header gives 409600 frames (8.53 s) but only 405504 frames (8.45 s) could be read"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::string damaged = clean;
    damaged[row.at] = static_cast<char>(damaged[row.at] ^ 0xFF);
    std::ofstream(flac, std::ios::binary) << damaged;
    Proc p(testsupport::bin_path("zelvo-studio-analyzer"));
    auto r = p.job({{"cmd", "extract"}, {"id", 1}, {"args", {{"path", flac}, {"out", folder.file("out.wav")}}}},
                   testsupport::Ms(60000));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->answer()["data"]["frames"], row.frames) << r->answer().dump();
    std::vector<std::string> warnings;
    for (const json& e : r->events)
      if (e.value("level", "") == "warn") warnings.push_back(e["message"]);
    ASSERT_EQ(warnings.size(), 1u) << json(warnings).dump();
    EXPECT_EQ(warnings[0].rfind(row.warning, 0), 0u) << warnings[0];
  }
}

}  // namespace
