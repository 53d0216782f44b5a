// "analyzeFile" through the real program: the analysis of a decoded file,
// and the errors of a path that does not lead to audio.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "dsp/analysis.h"
#include "dsp/decode.h"
#include "support/proc.h"

using nlohmann::json;
using testsupport::Proc;
using namespace std::chrono_literals;

namespace analyze_file_test {

// Has the engine program analyse WAV files that sox has just synthesised, and compares its JSON
// replies with the same analysis done in this process through the dsp library. engine_proc()
// starts the engine without audio, ask() sends one request and waits for its reply, and
// expected_analysis() supplies the reference. Fixed numbers that follow from the sox arguments are
// checked too, since a fault in the shared library would change both sides alike. The sox command
// must be installed, or the tests stop at their first ASSERT.
bool sox(const std::string& args) { return std::system(("sox " + args + " >/dev/null 2>&1").c_str()) == 0; }

Proc engine_proc() { return Proc(testsupport::bin_path("zelvo-studio-engine"), {"--no-audio"}); }

json ask(Proc& p, json req) {
  // With no reply in 20 s this gives a plain JSON string, so a comparison with a whole reply fails
  // and prints "no reply".
  auto r = p.request(std::move(req), 20000ms);
  return r ? *r : json("no reply");
}

// What the library measures for the file, in its JSON form.
json expected_analysis(const std::string& path) {
  auto s = dsp::decode::decode_file(path);
  if (!s) return json(s.error());
  const auto& ch = s->channels;
  // A mono file passes its one channel as both sides, which is why the test below can demand a
  // correlation of exactly 1 and a width of 0.
  const auto& right = ch.size() > 1 ? ch[1] : ch[0];
  json j;
  dsp::analysis::to_json(j, dsp::analysis::analyze(ch[0], right, s->sample_rate));
  return j;
}

TEST(AnalyzeFile, AnswersTheAnalysisOfTheDecodedFile) {
  testsupport::TempDir dir;
  // The space in the name shows that the path reaches the decoder whole; the sox commands put it
  // in single quotes for the same reason.
  const std::string stereo = dir.file("two tones.wav"), mono = dir.file("mono.wav");
  // Different left and right, so a lost or swapped channel shows.
  ASSERT_TRUE(sox("-n -r 48000 -b 16 -c 2 '" + stereo + "' synth 1.5 sine 1000 sine 300 vol 0.5"));
  ASSERT_TRUE(sox("-n -r 44100 -b 16 -c 1 '" + mono + "' synth 0.5 sine 440 vol 0.25"));
  Proc p = engine_proc();

  json r = ask(p, {{"id", 1}, {"cmd", "analyzeFile"}, {"path", stereo}});
  ASSERT_EQ(r["ok"], true) << r;
  const json& a = r["data"];
  EXPECT_EQ(a, expected_analysis(stereo));
  for (const char* key : {"durationSec", "peakDb", "truePeakDb", "rmsDb", "crestDb", "lufsIntegrated",
                          "lufsShortTermMax", "loudnessRange", "clipping", "stereoCorrelation", "stereoWidth", "bands",
                          "energyCurve", "estimatedBpm", "spectralCentroidHz"})
    EXPECT_TRUE(a.contains(key)) << key;
  // The loop above names 15 keys, so together the two checks pin the exact set: a field added to
  // the analysis fails here.
  EXPECT_EQ(a.size(), 15u);
  EXPECT_EQ(a["durationSec"], 1.5);
  // Half of full scale is 20 * log10(0.5) = -6.0206 dB, and the exact comparison relies on the
  // reply being rounded to two decimals.
  EXPECT_EQ(a["peakDb"], -6.02);
  EXPECT_EQ(a["clipping"], false);
  EXPECT_EQ(a["energyCurve"].size(), 2u);  // one value per started second
  EXPECT_LT(a["stereoCorrelation"].get<double>(), 0.5);

  // A mono file is measured as both sides alike.
  json m = ask(p, {{"id", 2}, {"cmd", "analyzeFile"}, {"path", mono}});
  ASSERT_EQ(m["ok"], true) << m;
  EXPECT_EQ(m["data"], expected_analysis(mono));
  EXPECT_EQ(m["data"]["stereoCorrelation"], 1.0);
  EXPECT_EQ(m["data"]["stereoWidth"], 0.0);
  EXPECT_EQ(m["data"]["durationSec"], 0.5);
}

TEST(AnalyzeFile, PathsThatLeadToNoAudioAreErrors) {
  testsupport::TempDir dir;
  const std::string empty = dir.file("empty.wav");
  // Trimming to zero length leaves a file that exists but holds no samples, so this case gets past
  // opening and fails for want of audio.
  ASSERT_TRUE(sox("-n -r 44100 -b 16 -c 1 '" + empty + "' trim 0 0"));
  // The packs folder is the temporary one, so the lofi pack is absent whatever is installed on the
  // machine.
  Proc p(testsupport::bin_path("zelvo-studio-engine"), {"--no-audio", "--packs-dir", dir.path()});
  struct Case {
    json req;
    std::string message;
  } cases[] = {
      {{{"cmd", "analyzeFile"}}, "analyzeFile needs a 'path'"},
      {{{"cmd", "analyzeFile"}, {"path", 7}}, "analyzeFile needs a 'path'"},
      {{{"cmd", "analyzeFile"}, {"path", "pack:lofi/a.wav"}},
       "Sound pack lofi isn't installed: download it in Home > Sounds > Sound packs"},
      {{{"cmd", "analyzeFile"}, {"path", dir.file("missing.wav")}},
       "Cannot open " + dir.file("missing.wav") + ": No such file or directory"},
      {{{"cmd", "analyzeFile"}, {"path", empty}}, empty + " contains no decodable audio"},
  };
  int id = 1;
  for (auto& c : cases) {
    SCOPED_TRACE(c.req.dump());
    // The table leaves the id out; a fresh one per case ties the reply to its request, and the
    // whole reply is compared, so an extra field would fail as well.
    c.req["id"] = id;
    EXPECT_EQ(ask(p, c.req), (json{{"id", id}, {"ok", false}, {"message", c.message}}));
    ++id;
  }
  // The engine keeps answering.
  EXPECT_EQ(ask(p, {{"id", "after"}, {"cmd", "ping"}}), (json{{"id", "after"}, {"ok", true}, {"data", json::object()}}));
}

}  // namespace analyze_file_test
