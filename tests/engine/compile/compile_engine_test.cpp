// The compiler inside the real engine: a project's warnings reach the
// application once each, before the audio thread reports the version applied.
#include <chrono>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/proc.h"

namespace compile_engine_test {

using nlohmann::json;
using testsupport::Proc;
using namespace std::chrono_literals;

// Every "warn" log line up to the "applied" event of `version`, counted by text.
std::map<std::string, int> warnings_until_applied(Proc& p, std::uint64_t version, bool& applied) {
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
  EXPECT_TRUE(said.empty()) << json(said).dump();

  EXPECT_EQ(p.request({{"id", 3}, {"cmd", "audition"}, {"channelId", "f"}, {"key", 60}}, 10000ms),
            (json{{"id", 3}, {"ok", true}, {"data", json::object()}}));
  EXPECT_EQ(p.request({{"id", 4}, {"cmd", "audition"}, {"channelId", "zz"}}, 10000ms),
            (json{{"id", 4}, {"ok", false}, {"message", "Unknown channel 'zz'"}}));
}

}  // namespace compile_engine_test
