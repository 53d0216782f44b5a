// Requests the reader accepts, with their defaults, and the exact form of
// answer, event and "data" lines.

#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "analyzer/protocol.h"
#include "base/json_clean.h"

namespace protocol_test {

using namespace analyzer::protocol;
using nlohmann::json;

// Reads a request and returns its arguments as T. A refused line or another command is recorded as
// a failure and gives a default T, so the caller's checks still run instead of reading a value
// that is not there.
template <class T>
T args_of(const std::string& line) {
  auto r = read_request(line);
  EXPECT_TRUE(r) << line << ": " << (r ? "" : r.error());
  if (!r) return T{};
  EXPECT_TRUE(std::holds_alternative<T>(r->cmd)) << line;
  // std::get would throw if the variant held another type, hence the second test.
  return std::holds_alternative<T>(r->cmd) ? std::get<T>(r->cmd) : T{};
}

// Unknown members are passed over whatever they hold, even when repeated, and so are args on a
// command that takes none. A repeated cmd or id, by contrast, is refused.
TEST(ProtocolRead, MemberOrderDoesNotMatter) {
  for (const char* line : {R"({"cmd":"hello","id":1})", R"({"id":1,"cmd":"hello"})",
                           R"({"id":1,"args":{"x":[1,{"y":null}]},"extra":true,"extra":1,"cmd":"hello"})"}) {
    auto r = read_request(line);
    ASSERT_TRUE(r) << line;
    EXPECT_EQ(r->id, 1u);
    EXPECT_TRUE(std::holds_alternative<Hello>(r->cmd));
  }
  auto arr = read_request(R"(["hello",5])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->id, 5u);
  // The largest u64. A reader that went through a double would round it to 2^64 and lose the
  // value.
  EXPECT_EQ(read_request(R"({"cmd":"shutdown","id":18446744073709551615})")->id, UINT64_MAX);
}

TEST(ProtocolRead, DefaultsOfAbsentMembers) {
  // Arguments may come as an array in field order, and trailing ones may be left out: here only
  // the path is given.
  auto a = args_of<AnalyzeArgs>(R"(["analyze",5,["song.wav"]])");
  EXPECT_EQ(a.path, "song.wav");
  EXPECT_TRUE(a.sections);
  EXPECT_FALSE(a.beatModelDir);
  EXPECT_FALSE(a.drums);
  // Null counts as absent for beatModelDir, which is optional. For a plain boolean such as
  // sections it is refused instead.
  auto n = args_of<AnalyzeArgs>(R"({"cmd":"analyze","id":1,"args":{"path":"p","beatModelDir":null,"drums":true}})");
  EXPECT_FALSE(n.beatModelDir);
  EXPECT_TRUE(n.drums);
  // The positions are path, model, modelDir and outDir; the fifth, device, falls back to "auto".
  EXPECT_EQ(args_of<SeparateArgs>(R"({"cmd":"separate","id":1,"args":["p","m","d","o"]})").device, "auto");
  EXPECT_EQ(args_of<SeparateArgs>(R"({"cmd":"separate","id":1,"args":["p","m","d","o","gpu"]})").device, "gpu");
  auto f = args_of<FingerprintArgs>(R"({"cmd":"fingerprint","id":1,"args":{"path":"p","segments":null}})");
  EXPECT_FALSE(f.segments);
  EXPECT_FALSE(f.pitch);
  // An empty list is valid for the reader. It is the sing job itself that refuses it.
  auto s = args_of<SingArgs>(R"({"cmd":"sing","id":1,"args":{"path":"p","out":"o","segments":[]}})");
  EXPECT_TRUE(s.segments.empty());
}

TEST(ProtocolRead, NumbersModesAndTexts) {
  auto t = args_of<TranscribeArgs>(
      R"({"cmd":"transcribe","id":1,"args":{"path":"a\"b\u00e9\ud83c\udfb5","mode":{"drums":null},"minKey":200,"onsetThreshold":1,"minNoteMs":0.1}})");
  EXPECT_EQ(t.path, "a\"b\xc3\xa9\xf0\x9f\x8e\xb5");
  // A mode may be a plain string or an object with the mode as its single key; null and an empty
  // object are both accepted as its value.
  EXPECT_EQ(t.mode, TranscribeMode::Drums);
  // 200 fits in eight bits and is taken; 300 is refused by the range of the type.
  EXPECT_EQ(t.minKey, 200);
  // An integer is accepted where a 32-bit float is expected.
  EXPECT_EQ(t.onsetThreshold, 1.0f);
  EXPECT_EQ(t.minNoteMs, 0.1f);
  EXPECT_EQ(args_of<TranscribeArgs>(R"({"cmd":"transcribe","id":1,"args":{"path":"p","mode":"mono"}})").mode,
            TranscribeMode::Mono);
  EXPECT_EQ(args_of<TranscribeArgs>(R"({"cmd":"transcribe","id":1,"args":{"path":"p","mode":{"poly":{}}}})").mode,
            TranscribeMode::Poly);
  // The array follows the order srcStartSec, srcEndSec, outStartSec, durSec, midi. The five values
  // all differ, so a swapped position shows, and the object lists them backwards to prove that
  // names decide there.
  auto byArray = args_of<SingArgs>(R"({"cmd":"sing","id":1,"args":{"path":"p","out":"o","segments":[[0,1,2,3,60.5]]}})");
  auto byObject = args_of<SingArgs>(
      R"({"cmd":"sing","id":1,"args":{"path":"p","out":"o","segments":[{"midi":60.5,"durSec":3,"outStartSec":2,"srcEndSec":1,"srcStartSec":0}]}})");
  // Stops the test before an index into an empty vector.
  ASSERT_EQ(byArray.segments.size(), 1u);
  ASSERT_EQ(byObject.segments.size(), 1u);
  EXPECT_EQ(byArray.segments[0].midi, byObject.segments[0].midi);
  EXPECT_EQ(byArray.segments[0].durSec, byObject.segments[0].durSec);
  EXPECT_EQ(byArray.segments[0].srcEndSec, 1.0);
}

// Recovers the id of a line whose request is refused, so that the refusal can be answered under
// it. Anything but an unsigned integer gives 0.
TEST(ProtocolRead, SalvagedIds) {
  EXPECT_EQ(salvage_id(R"({"cmd":"nope","id":12})"), 12u);
  EXPECT_EQ(salvage_id(R"({"cmd":"nope","id":-1})"), 0u);
  EXPECT_EQ(salvage_id(R"({"cmd":"nope","id":1.5})"), 0u);
  EXPECT_EQ(salvage_id(R"({"cmd":"nope","id":"12"})"), 0u);
  EXPECT_EQ(salvage_id(R"([1,2])"), 0u);
  EXPECT_EQ(salvage_id("not json"), 0u);
}

TEST(ProtocolWrite, AnswersKeepTheirKeyOrder) {
  // A 32-bit value goes in through the f32 rule and prints 0.1.
  EXPECT_EQ(*encode(Response::success(3, json{{"z", 1}, {"a", dsp::json_clean::f32(0.1f)}})),
            R"({"id":3,"ok":true,"data":{"a":0.1,"z":1}})");
  EXPECT_EQ(*encode(Response::success(4, nullptr)), R"({"id":4,"ok":true,"data":null})");
  // Quotes, the line feed and the control byte are escaped, while the two bytes of the accented
  // letter pass through unchanged.
  EXPECT_EQ(*encode(Response::failure(5, "Bad \"x\"\n\x01\xc3\xa9")), "{\"id\":5,\"ok\":false,\"message\":\"Bad \\\"x\\\"\\n\\u0001\xc3\xa9\"}");
  EXPECT_EQ(*encode(Response::cancelled_job(6)), R"({"id":6,"ok":false,"message":"Cancelled","cancelled":true})");
  // The byte 0xFF cannot occur in UTF-8, so encode returns no line instead of a broken one.
  EXPECT_FALSE(encode(Response::success(7, json("\xff"))));
}

TEST(ProtocolWrite, Events) {
  // A whole fraction prints without a decimal point here, unlike the values in the records below,
  // where -2 prints as -2.0.
  EXPECT_EQ(*encode(Event::progress(2, "decoding", -1.0f)), R"({"event":"progress","id":2,"stage":"decoding","fraction":-1})");
  EXPECT_EQ(*encode(Event::progress(2, "writing", 0.1f)), R"({"event":"progress","id":2,"stage":"writing","fraction":0.1})");
  // JSON has no NaN, so it is written as null.
  EXPECT_EQ(*encode(Event::progress(2, "x", NAN)), R"({"event":"progress","id":2,"stage":"x","fraction":null})");
  EXPECT_EQ(*encode(Event::log("warn", "careful")), R"({"event":"log","level":"warn","message":"careful"})");
}

TEST(ProtocolWrite, RecordsSortKeysAndLeaveOutWhatIsAbsent) {
  AudioAnalysis a;
  a.durationSec = 0.1f;
  a.levels = std::make_shared<const json>(json{{"peakDb", 0.1}});
  json j = to_json(a);
  // The keys come out sorted, so "beats" is first. Absent drumHits and pitchProfile are left out,
  // whereas tempo and key stay in the record as null.
  EXPECT_EQ(j.begin().key(), "beats");
  EXPECT_FALSE(j.contains("drumHits"));
  EXPECT_FALSE(j.contains("pitchProfile"));
  EXPECT_TRUE(j["tempo"].is_null());
  EXPECT_TRUE(j["key"].is_null());
  // A 32-bit value in its own shortest form (before, 0.10000000149011612).
  EXPECT_EQ(j["durationSec"].dump(), "0.1");
  EXPECT_EQ(j["levels"].dump(), R"({"peakDb":0.1})");

  TranscriptionResult t;
  // The notes differ in the optional first field: the one without it has four members instead of
  // five.
  t.notes = {TranscribedNote{1.5f, 1, 60, 0, 0.5f}, TranscribedNote{std::nullopt, 1, 61, 0, 0.5f}};
  json tj = to_json(t);
  EXPECT_EQ(tj["notes"][0].size(), 5u);
  EXPECT_EQ(tj["notes"][1].size(), 4u);
  EXPECT_EQ(to_json(FingerprintResult{}).dump(), R"({"segments":[]})");
  EXPECT_EQ(to_json(ExtractResult{2, 88200, "x/y.wav", 44100}).dump(),
            R"({"channels":2,"frames":88200,"path":"x/y.wav","sampleRate":44100})");
  // Here an absent f0Hz stays as null, unlike the missing field of a note above.
  EXPECT_EQ(to_json(SingResult{1, "p", {SungSegment{std::nullopt, -2}}}).dump(),
            R"({"durationSec":1.0,"path":"p","segments":[{"f0Hz":null,"shiftSt":-2.0}]})");
}

}  // namespace protocol_test
