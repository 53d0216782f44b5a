// The compiler inside the real engine: a project's warnings reach the
// application once each, before the audio thread reports the version applied.
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/proc.h"

namespace compile_engine_test {

using nlohmann::json;
using testsupport::Proc;
using namespace std::chrono_literals;

// Every "warn" log line up to the "applied" event of `version`, counted by text.
std::map<std::string, int> warnings_until_applied(Proc& p, std::uint64_t version, bool& applied) {
  // Reading uses up the stream: lines before the "applied" event that are not warnings are
  // discarded, and whatever follows it is left for the next call. If no line comes within ten
  // seconds the loop ends with applied still false, so callers must check it before trusting the
  // counts.
  std::map<std::string, int> said;
  applied = false;
  while (auto line = p.read_json(10000ms)) {
    if (line->value("event", "") == "applied" && line->value("version", 0u) == version) {
      applied = true;
      break;
    }
    if (line->value("event", "") == "log" && line->value("level", "") == "warn") ++said[line->value("message", "")];
  }
  return said;
}

// The project holds one problem of each sort: a missing sample, a missing pattern and two inserts
// routed into each other. The route a → b is kept and b → a, which would close the loop, is
// ignored. All three warnings must arrive before version 1 is reported as applied.
TEST(CompileEngine, WarningsOnceThenAppliedAndAuditionReachesALoadedChannel) {
  Proc p(testsupport::bin_path("zelvo-studio-engine"), {"--no-audio"});
  json channel_f = {{"generator", {{"type", "zelvo.fm"}}}, {"volume", 0.7}};
  json project = json::parse(R"({
    "channels": {"s": {"generator": {"type": "zelvo.sampler", "sampleId": "gone"}}},
    "patterns": {"p": {"notes": {"f": {"n": {"tick": 0}}}}},
    "mixer": {"masterId": "m", "inserts": {"m": {}, "a": {"routes": {"b": 1}}, "b": {"routes": {"a": 1}}}},
    "playlist": {"clips": {
      "k1": {"kind": "pattern", "start": 0, "length": 3840, "patternId": "gone"},
      "k2": {"kind": "pattern", "start": 0, "length": 3840, "patternId": "p"}}}})");
  // Kept as a separate value because an upsert carries the whole channel. The second step alters
  // the volume in this copy and sends all of it again.
  project["channels"]["f"] = channel_f;
  ASSERT_TRUE(p.send({{"id", 1}, {"cmd", "loadProject"}, {"version", 1}, {"project", project}}));
  bool applied = false;
  auto said = warnings_until_applied(p, 1, applied);
  ASSERT_TRUE(applied);
  for (const char* text : {"Channel s references missing sample gone", "Clip k1 references a missing pattern",
                           "Ignored route b → a: it would create a feedback loop"})
    EXPECT_EQ(said[text], 1) << text;

  // One changed parameter: a new version, and nothing said again.
  channel_f["volume"] = 0.5;
  ASSERT_TRUE(p.send({{"id", 2},
                      {"cmd", "apply"},
                      {"version", 2},
                      {"upserts", {{{"kind", "channel"}, {"id", "f"}, {"value", channel_f}}}}}));
  said = warnings_until_applied(p, 2, applied);
  ASSERT_TRUE(applied);
  // The three problems are still in the project, so an empty map shows that the rebuild found them
  // again and kept quiet.
  EXPECT_TRUE(said.empty()) << json(said).dump();

  // The channel loaded with the project accepts an audition and answers with empty data, while an
  // unknown id is answered with ok false and a message, not with silence.
  EXPECT_EQ(p.request({{"id", 3}, {"cmd", "audition"}, {"channelId", "f"}, {"key", 60}}, 10000ms),
            (json{{"id", 3}, {"ok", true}, {"data", json::object()}}));
  EXPECT_EQ(p.request({{"id", 4}, {"cmd", "audition"}, {"channelId", "zz"}}, 10000ms),
            (json{{"id", 4}, {"ok", false}, {"message", "Unknown channel 'zz'"}}));
}

// A song reports its problems each time it is opened, and a problem that went
// away and came back within one song is reported again.
TEST(CompileEngine, EachLoadReportsItsProblemsAndAProblemThatReturnsIsReportedAgain) {
  Proc p(testsupport::bin_path("zelvo-studio-engine"), {"--no-audio"});
  const json song_a = json::parse(R"({
    "samples": {"drums": {"path": "/nonexistent-zelvo-dir/drums.wav"}},
    "channels": {"d": {"generator": {"type": "zelvo.sampler", "sampleId": "drums"}},
                 "s": {"generator": {"type": "zelvo.sampler", "sampleId": "gone"}},
                 "u": {"generator": {"type": "x.nowhere"}}},
    "mixer": {"masterId": "m", "inserts": {"m": {}}},
    "playlist": {"clips": {"k": {"kind": "audio", "start": 0, "length": 3840, "channelId": "nobody"}}}})");
  const json song_b = json::parse(R"({"mixer": {"masterId": "m", "inserts": {"m": {}}}})");
  const std::vector<std::string> texts = {"Channel s references missing sample gone",
                                          "Audio clip k references a missing channel",
                                          "Instrument 'x.nowhere' is not available; its channels stay silent"};
  // The missing file is reported once the loader has tried it, which may be
  // a build after the load's.
  auto file_said = [](const std::map<std::string, int>& said) {
    int n = 0;
    for (const auto& [text, count] : said)
      if (text.find("/nonexistent-zelvo-dir/") != std::string::npos) n += count;
    return n;
  };
  std::uint64_t version = 0;
  // Loads a song, waits for its warnings, then sends an empty change to force another build. The
  // warnings of both are added together, so a count of 1 means reported once, and 2 means that the
  // rebuild repeated it. Each call uses two version numbers.
  auto load = [&](const json& project, bool file_missing) {
    ++version;
    EXPECT_TRUE(p.send({{"id", version}, {"cmd", "loadProject"}, {"version", version}, {"project", project}}));
    bool applied = false;
    auto said = warnings_until_applied(p, version, applied);
    EXPECT_TRUE(applied);
    // The loader works beside the build, so its warning can come after "applied". Waiting for it
    // here also keeps it from turning up during the next song, which would then seem to have a
    // problem of its own. A timeout ends the wait, and the count check afterwards fails.
    while (file_missing && file_said(said) == 0) {
      auto line = p.read_json(10000ms);
      if (!line) break;
      if (line->value("event", "") == "log" && line->value("level", "") == "warn") ++said[line->value("message", "")];
    }
    // A rebuild of the same song says nothing again.
    json touch = {{"id", 100 + version}, {"cmd", "apply"}, {"version", ++version}};
    touch["upserts"] = json::array();
    EXPECT_TRUE(p.send(touch));
    for (auto& [text, count] : warnings_until_applied(p, version, applied)) said[text] += count;
    return said;
  };
  // The songs alternate A, B, A, B. Each load must start its reporting afresh, so the second round
  // expects the same single warnings as the first, and song B, which has no problems, must stay
  // silent in between.
  for (int round = 0; round < 2; ++round) {
    auto said = load(song_a, true);
    for (const auto& text : texts) EXPECT_EQ(said[text], 1) << "round " << round << ": " << text;
    EXPECT_EQ(file_said(said), 1) << "round " << round << ": " << json(said).dump();
    EXPECT_TRUE(load(song_b, false).empty());
  }

  // Within one song: the sample entity deleted, restored, deleted again.
  load(json::parse(R"({"samples": {"x": {"path": "/nonexistent-zelvo-dir/x.wav"}},
    "channels": {"c": {"generator": {"type": "zelvo.sampler", "sampleId": "x"}}},
    "mixer": {"masterId": "m", "inserts": {"m": {}}}})"), true);
  // Deleting the sample makes the channel's reference dangle, and restoring it mends the
  // reference. The second round is the one that matters: the warning given in the first must have
  // been forgotten by the build in which the problem was gone.
  for (int round = 0; round < 2; ++round) {
    ++version;
    ASSERT_TRUE(p.send({{"id", 200 + version}, {"cmd", "apply"}, {"version", version}, {"upserts", json::array()},
                        {"deletes", {{{"kind", "sample"}, {"id", "x"}}}}}));
    bool applied = false;
    auto said = warnings_until_applied(p, version, applied);
    ASSERT_TRUE(applied);
    EXPECT_EQ(said["Channel c references missing sample x"], 1) << "round " << round;
    ++version;
    ASSERT_TRUE(p.send({{"id", 200 + version},
                        {"cmd", "apply"},
                        {"version", version},
                        {"upserts", {{{"kind", "sample"}, {"id", "x"}, {"value", {{"path", "/nonexistent-zelvo-dir/x.wav"}}}}}}}));
    said = warnings_until_applied(p, version, applied);
    ASSERT_TRUE(applied);
    // Just this one text is checked, because the restored file does not exist on disk and a
    // warning about its path may appear here as well.
    EXPECT_EQ(said["Channel c references missing sample x"], 0) << "round " << round;
  }
}

}  // namespace compile_engine_test
