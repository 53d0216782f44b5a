// "--gen-factory" through the real binary: files, index, table and summary.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "dsp/factory/library.h"
#include "support/proc.h"
#include "support/sh.h"

namespace cli_factory_test {

namespace fs = std::filesystem;

// A run with ZELVO_FACTORY_VERBOSE unset, or set to `verbose`.
testsupport::Finished gen(const std::string& dir, const char* verbose = nullptr) {
  // The variable is removed explicitly when not wanted, so a value set in the tester's own shell
  // cannot add lines to the output that is counted below.
  testsupport::ProcOptions opts;
  if (verbose) opts.env_set = {{"ZELVO_FACTORY_VERBOSE", verbose}};
  else opts.env_unset = {"ZELVO_FACTORY_VERBOSE"};
  return testsupport::run_to_exit(testsupport::bin_path("zelvo-studio-engine"), {"--gen-factory", dir},
                                  std::move(opts), testsupport::Ms(120000));
}

// Counts line ends, so a last line without one is not included.
std::size_t lines(const std::string& s) { return std::size_t(std::count(s.begin(), s.end(), '\n')); }

// FNV-1a of every file below `dir`, by path.
std::map<std::string, std::uint64_t> digests(const std::string& dir) {
  // The map is ordered by path, so two runs compare equal whatever order the directory is walked
  // in.
  std::map<std::string, std::uint64_t> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::uint64_t h = 1469598103934665603ull;
    // get() keeps white space, which >> would skip. The cast stops a byte such as 0xE9 from being
    // sign-extended where char is signed, which would change the upper bits of the hash.
    for (char c; in.get(c);) h = (h ^ std::uint8_t(c)) * 1099511628211ull;
    out[e.path().string()] = h;
  }
  return out;
}

// The whole library: every family, the legacy kit and the index.
TEST(SlowCommandLineFactory, WritesTheKitTheLibraryAndTheIndex) {
  testsupport::TempDir dir;
  const std::string out = dir.file("factory");
  const auto r = gen(out);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto summary = nlohmann::json::parse(r.out);
  for (const char* key : {"count", "dir", "files", "folders", "index", "ok", "removed", "seconds", "totalBytes",
                          "totalMb"}) {
    EXPECT_TRUE(summary.contains(key)) << key;
  }
  EXPECT_EQ(summary.size(), 10u);
  EXPECT_EQ(summary["ok"], true);
  EXPECT_EQ(summary["dir"], out);
  EXPECT_EQ(summary["index"], out + "/index.json");
  // The parser calls a number a float only if it is written with a point or an exponent, so a
  // whole value must still be printed like 3.0.
  EXPECT_TRUE(summary["seconds"].is_number_float());
  EXPECT_TRUE(summary["totalMb"].is_number_float());
  // The 11 are the legacy kit's sounds. The fixed 263 on the next line means 252 library specs, so
  // a change in either part has to be made here too.
  const std::size_t count = 11 + dsp::factory::library::specs().size();
  EXPECT_EQ(count, 263u);
  EXPECT_EQ(summary["count"], count);
  EXPECT_EQ(summary["folders"]["drums"]["files"].get<std::size_t>() >= 11, true);

  std::ifstream in(out + "/index.json");
  const auto index = nlohmann::json::parse(in);
  ASSERT_EQ(index["samples"].size(), count);
  EXPECT_EQ(index["generator"], "zelvo-studio-engine 0.1.0");
  std::set<std::string> listed;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string rel = index["samples"][i]["path"].get<std::string>().substr(8);  // after "factory:"
    listed.insert(out + "/" + rel);
    // The summary and the index must list the files in the same order.
    EXPECT_EQ(summary["files"][i], out + "/" + rel);
    EXPECT_EQ(dsptest::sh_out("soxi -r " + dsptest::q(out + "/" + rel)), "48000\n") << rel;
  }
  std::set<std::string> on_disk;
  for (const auto& e : fs::recursive_directory_iterator(out)) {
    if (e.is_regular_file() && e.path().filename() != "index.json") on_disk.insert(e.path().string());
  }
  // Comparing sets catches both a listed file that was not written and a written file that is not
  // listed.
  EXPECT_EQ(on_disk, listed);
  const auto first = digests(out);
  // This is 263 sounds plus index.json. A path listed twice would shrink both sets above alike and
  // pass there, but leaves one file too few here.
  EXPECT_EQ(first.size(), 264u);

  // The table has a header and one row per kind; verbose adds a line per file.
  EXPECT_EQ(r.err.rfind("kind ", 0), 0u) << r.err;
  // The second run writes into the folder the first one filled, so "removed" being 0 also shows
  // that it found nothing stale.
  const auto loud = gen(out, "1");
  ASSERT_EQ(loud.status, 0) << loud.err;
  EXPECT_EQ(lines(loud.err), lines(r.err) + count);
  EXPECT_EQ(nlohmann::json::parse(loud.out)["removed"], 0);
  // Byte-identical run to run, the index included.
  EXPECT_EQ(digests(out), first);
  // With a space after the 1 the value does not switch the extra lines on, so the count is that of
  // the quiet run.
  const auto word = gen(out, "1 ");
  EXPECT_EQ(lines(word.err), lines(r.err));
}

}  // namespace cli_factory_test
