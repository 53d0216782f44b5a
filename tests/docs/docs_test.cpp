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

}  // namespace
