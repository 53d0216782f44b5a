// The protocol writer, request framing and the records that travel in
// replies, driven through the real engine where the stream matters.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/io/capture.h"
#include "engine/protocol/protocol.h"
#include "support/proc.h"

using nlohmann::json;
using testsupport::Proc;
using namespace std::chrono_literals;

namespace protocol_test {

// The next line that is not an event.
json next_reply(Proc& p) {
  for (;;) {
    // The ten seconds apply to each line, so a stream of events can keep this loop waiting for
    // longer than that.
    auto j = p.read_json(10000ms);
    // The string equals no reply object, so a comparison in the caller fails with readable text
    // when the engine sends nothing.
    if (!j) return json("no reply");
    if (!j->contains("event")) return *j;
  }
}

// The expected reply is parsed and dumped again before it is compared, so its key order and
// spacing do not matter here. The test of ids below compares the raw text.
struct FramingCase {
  const char* name;
  std::string line;
  std::string reply;  // empty: no reply at all
};

TEST(Framing, EachLineGetsItsOneReplyOrNone) {
  // A line that is refused before it is read as JSON cannot give back its id: the request with the
  // bad byte carries id 2, but is answered with null. Columns count from 1, and 16 bytes stand
  // before the 0xFF, hence column 17. For a sequence that is cut short, its first byte is the one
  // named.
  const FramingCase cases[] = {
      {"blank", "", ""},
      {"blanks_and_tabs", " \t  ", ""},
      {"unicode_spaces", "\xc2\xa0\xe2\x80\x83\xe3\x80\x80", ""},
      {"array", "[1,2]", R"({"id":null,"message":"Request has no 'cmd'","ok":false})"},
      {"bare_number", "42", R"({"id":null,"message":"Request has no 'cmd'","ok":false})"},
      {"cmd_not_a_string", R"({"id":5,"cmd":3})", R"({"id":5,"message":"Request has no 'cmd'","ok":false})"},
      {"no_cmd_no_id", R"({"x":1})", R"({"id":null,"message":"Request has no 'cmd'","ok":false})"},
      {"missing_id", R"({"cmd":"ping"})", R"({"data":{},"id":null,"ok":true})"},
      {"string_id", R"({"id":"a","cmd":"ping"})", R"({"data":{},"id":"a","ok":true})"},
      {"float_id", R"({"id":1.5,"cmd":"ping"})", R"({"data":{},"id":1.5,"ok":true})"},
      {"negative_id", R"({"id":-3,"cmd":"ping"})", R"({"data":{},"id":-3,"ok":true})"},
      {"bool_id", R"({"id":true,"cmd":"ping"})", R"({"data":{},"id":true,"ok":true})"},
      {"null_id", R"({"id":null,"cmd":"ping"})", R"({"data":{},"id":null,"ok":true})"},
      {"object_id", R"({"id":{"b":[1,{"c":2}]},"cmd":"ping"})", R"({"data":{},"id":{"b":[1,{"c":2}]},"ok":true})"},
      {"array_id", R"({"id":[1,"x"],"cmd":"ping"})", R"({"data":{},"id":[1,"x"],"ok":true})"},
      {"padded_with_unicode_space", "\xe2\x80\x83{\"id\":9,\"cmd\":\"ping\"}\xc2\xa0",
       R"({"data":{},"id":9,"ok":true})"},
      {"empty_command", R"({"id":6,"cmd":""})", R"({"id":6,"message":"Unknown command ''","ok":false})"},
      {"not_utf8", "{\"id\":2,\"cmd\":\"p\xffing\"}",
       R"j({"id":null,"message":"Invalid JSON request: the line is not valid UTF-8 (byte 0xFF at column 17)","ok":false})j"},
      {"cut_utf8_sequence", "\xe2\x80",
       R"j({"id":null,"message":"Invalid JSON request: the line is not valid UTF-8 (byte 0xE2 at column 1)","ok":false})j"},
  };
  // One engine process takes the cases in turn, so each also shows that the line before it did not
  // end or confuse the process.
  Proc p(testsupport::bin_path("zelvo-studio-engine"), {"--no-audio"});
  int marker = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(p.write_line(c.line));
    // A ping after each case shows that nothing else was answered in between.
    ASSERT_TRUE(p.send(json{{"id", marker}, {"cmd", "ping"}}));
    if (!c.reply.empty()) {
      EXPECT_EQ(next_reply(p).dump(), json::parse(c.reply).dump());
    }
    // When a case expects silence, this must be the very next reply. The markers count up from
    // 1000, above the ids used in the table, so a late reply cannot pass for one.
    EXPECT_EQ(next_reply(p), (json{{"data", json::object()}, {"id", marker}, {"ok", true}}));
    ++marker;
  }
}

TEST(Framing, IdsComeBackExactlyAsSent) {
  // Numbers a double does not hold exactly, and -0, in every reply path:
  // inline, refused, and answered later by a worker.
  struct Case {
    // The last row but one and its neighbours put the id after the command and have a worker
    // answer. Where a request has three ids, the last one counts, and the spaces around its parts
    // are left out of the reply.
    std::string line;
    std::string reply;
  } cases[] = {
      {R"({"id":12345678901234567890123,"cmd":"ping"})", R"({"data":{},"id":12345678901234567890123,"ok":true})"},
      {R"({"id":-98765432109876543210,"cmd":"nope"})",
       R"({"id":-98765432109876543210,"message":"Unknown command 'nope'","ok":false})"},
      {R"({"id":1.10,"cmd":"ping"})", R"({"data":{},"id":1.10,"ok":true})"},
      {R"({"id":1E2,"cmd":"ping"})", R"({"data":{},"id":1E2,"ok":true})"},
      {R"({"id":1e30,"cmd":5})", R"({"id":1e30,"message":"Request has no 'cmd'","ok":false})"},
      {R"({"id":[ 0.5 , {"b":18446744073709551616,"a":"é"} ],"id":{"x":[ ]},"id": [2.50],"cmd":"ping"})",
       R"({"data":{},"id":[2.50],"ok":true})"},
      {R"({"id" : { "n" : [ 1.0, true, null ] , "s":"a\"b" } ,"cmd":"ping"})",
       R"({"data":{},"id":{"n":[1.0,true,null],"s":"a\"b"},"ok":true})"},
      {R"({"id":18446744073709551615,"cmd":"ping"})", R"({"data":{},"id":18446744073709551615,"ok":true})"},
      {R"({"id":-0,"cmd":"ping"})", R"({"data":{},"id":-0,"ok":true})"},
      {R"({"id":0,"cmd":"ping"})", R"({"data":{},"id":0,"ok":true})"},
      {R"({"id":-0,"cmd":"nope"})", R"({"id":-0,"message":"Unknown command 'nope'","ok":false})"},
      {R"({"id":[-0,{"a":-0}],"cmd":"ping"})", R"({"data":{},"id":[-0,{"a":-0}],"ok":true})"},
      {R"({"cmd":"sampleInfo","path":"/nonexistent/zelvo-none.wav","id":-0})",
       R"({"id":-0,"message":"Cannot open /nonexistent/zelvo-none.wav: No such file or directory","ok":false})"},
      {R"({"cmd":"sampleInfo","path":"/nonexistent/zelvo-none.wav","id":0.100})",
       R"({"id":0.100,"message":"Cannot open /nonexistent/zelvo-none.wav: No such file or directory","ok":false})"},
  };
  Proc p(testsupport::bin_path("zelvo-studio-engine"), {"--no-audio"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_TRUE(p.write_line(c.line));
    std::optional<std::string> got;
    // The line is read as raw text, because parsing it would turn 1.10 into 1.1 and hide the
    // difference this test is about. Events are recognised by their quoted key, which occurs in
    // none of the expected replies.
    do got = p.read_line(10000ms);
    while (got && got->find("\"event\"") != std::string::npos);
    // On a timeout `got` is empty and simply compares unequal, so no check is needed before it.
    EXPECT_EQ(got, c.reply);
  }
}

TEST(Framing, TrailingTextAfterTheObjectIsInvalidJson) {
  Proc p(testsupport::bin_path("zelvo-studio-engine"), {"--no-audio"});
  // The object in front would be a request by itself. The text after it spoils the whole line, so
  // the command is not run.
  ASSERT_TRUE(p.write_line(R"({"cmd":"hello"} trailing)"));
  json r = next_reply(p);
  EXPECT_EQ(r["id"], nullptr);
  EXPECT_EQ(r["ok"], false);
  // rfind with position 0 tests whether the message starts with this prefix; what follows is left
  // open.
  EXPECT_EQ(r["message"].get<std::string>().rfind("Invalid JSON request: ", 0), 0u) << r;
}

TEST(Framing, ReplyKeysComeOutSortedAndCompact) {
  Proc p(testsupport::bin_path("zelvo-studio-engine"), {"--no-audio"});
  // The request has "cmd" before "id", so sorted keys in the reply cannot be a copy of its order.
  // The capital letter makes the command unknown.
  ASSERT_TRUE(p.write_line(R"({"cmd":"Ping","id":7})"));
  std::string line;
  for (;;) {
    auto l = p.read_line(10000ms);
    ASSERT_TRUE(l);
    // next_reply() cannot be used here: it returns parsed JSON, whose keys are sorted in any case,
    // and would hide what the engine wrote.
    if (l->find("\"event\"") == std::string::npos) {
      line = *l;
      break;
    }
  }
  EXPECT_EQ(line, R"({"id":7,"message":"Unknown command 'Ping'","ok":false})");
}

TEST(Framing, DeepNestingIsRefusedNotACrash) {
  Proc p(testsupport::bin_path("zelvo-studio-engine"), {"--no-audio"});
  // The arrays are 200000 deep and the request object around them adds one level, which makes the
  // 200001 in the message.
  std::string deep = "{\"cmd\":\"ping\",\"id\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
  ASSERT_TRUE(p.write_line(deep));
  json r = next_reply(p);
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["id"], nullptr);
  // The message gives the full depth, not the level at which the limit of 512 was passed, so the
  // line has to be scanned to its end.
  EXPECT_EQ(r["message"], "Invalid JSON request: nested 200001 levels deep; at most 512 are allowed");
  // The same process answers a ping afterwards, which shows that it survived the line.
  EXPECT_EQ(p.request({{"id", 1}, {"cmd", "ping"}})->at("ok"), true);
}

TEST(Hello, NeedsProtocolOne) {
  // The refusal names what was sent: a whole number as a version, anything
  // else as the value itself.
  struct Case {
    json req;
    json expect;
  } cases[] = {
      {{{"id", 1}, {"cmd", "hello"}}, "Protocol mismatch: engine speaks v1, client sent no protocol version"},
      {{{"id", 2}, {"cmd", "hello"}, {"protocol", 1.5}}, "Protocol mismatch: engine speaks v1, client sent 1.5"},
      {{{"id", 7}, {"cmd", "hello"}, {"protocol", 2.0}}, "Protocol mismatch: engine speaks v1, client sent v2"},
      {{{"id", 8}, {"cmd", "hello"}, {"protocol", -1.0}}, "Protocol mismatch: engine speaks v1, client sent -1.0"},
      {{{"id", 3}, {"cmd", "hello"}, {"protocol", -1}}, "Protocol mismatch: engine speaks v1, client sent -1"},
      {{{"id", 4}, {"cmd", "hello"}, {"protocol", 2}}, "Protocol mismatch: engine speaks v1, client sent v2"},
      {{{"id", 10}, {"cmd", "hello"}, {"protocol", 0}}, "Protocol mismatch: engine speaks v1, client sent v0"},
      {{{"id", 5}, {"cmd", "hello"}, {"protocol", "1"}}, R"(Protocol mismatch: engine speaks v1, client sent "1")"},
      {{{"id", 11}, {"cmd", "hello"}, {"protocol", nullptr}}, "Protocol mismatch: engine speaks v1, client sent null"},
      {{{"id", 12}, {"cmd", "hello"}, {"protocol", true}}, "Protocol mismatch: engine speaks v1, client sent true"},
      {{{"id", 13}, {"cmd", "hello"}, {"protocol", json::array({1})}},
       "Protocol mismatch: engine speaks v1, client sent an array"},
      {{{"id", 14}, {"cmd", "hello"}, {"protocol", {{"v", 1}}}},
       "Protocol mismatch: engine speaks v1, client sent an object"},
      {{{"id", 15}, {"cmd", "hello"}, {"protocol", std::string(50, 'x')}},
       "Protocol mismatch: engine speaks v1, client sent \"" + std::string(40, 'x') + "…\""},
  };
  Proc p(testsupport::bin_path("zelvo-studio-engine"), {"--no-audio"});
  // The refusals share one process with the greetings that succeed below, so a refused client may
  // try again.
  for (auto& c : cases) {
    auto r = p.request(c.req);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["ok"], false);
    EXPECT_EQ((*r)["message"], c.expect);
  }
  // A JSON number equal to 1 is protocol 1, however it is written.
  for (const char* one : {"1.0", "1e0", "0.1e1"}) {
    // The line is written by hand because a JSON value would not keep the three spellings; they
    // would go out alike.
    ASSERT_TRUE(p.write_line(std::string(R"({"id":9,"cmd":"hello","protocol":)") + one + "}"));
    auto r1 = p.read_reply(9);
    ASSERT_TRUE(r1);
    EXPECT_EQ((*r1)["ok"], true) << one << " " << *r1;
  }
  auto r = p.request({{"id", 6}, {"cmd", "hello"}, {"protocol", 1}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["ok"], true);
  const json& d = (*r)["data"];
  EXPECT_EQ(d["engineVersion"], "0.1.0");
  EXPECT_EQ(d["protocol"], 1);
  // The telemetry server listens on a port of its own, behind a 32-hex-digit
  // token.
  ASSERT_TRUE(d["telemetry"]["port"].is_number_unsigned());
  EXPECT_GT(d["telemetry"]["port"].get<unsigned>(), 0u);
  EXPECT_LE(d["telemetry"]["port"].get<unsigned>(), 65535u);
  ASSERT_TRUE(d["telemetry"]["token"].is_string());
  const std::string token = d["telemetry"]["token"];
  EXPECT_EQ(token.size(), 32u);
  // Only lower-case digits pass, so together with the size this fixes the form of the token.
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  // Port and token are the only members; a further one would fail here.
  EXPECT_EQ(d["telemetry"].size(), 2u);
  // Without audio there is no open device and no id, but a sample rate is still reported.
  EXPECT_EQ(d["device"]["open"], false);
  EXPECT_EQ(d["device"]["sampleRate"], 48000);
  EXPECT_EQ(d["device"]["id"], nullptr);
  EXPECT_EQ(d["device"]["message"], "Audio output disabled (--no-audio); running the null driver");
}

TEST(Out, TwoThreadsNeverMixTheirLines) {
  LineCapture cap;
  engine::protocol::Out out;
  out.stream = cap.stream;
  constexpr int kLines = 2000;
  std::string big(3000, 'x');  // longer than a pipe's atomic write
  // Every third line goes out through ok() and the others through line(), so the two ways of
  // writing must not cut into each other either. Each line carries the writer and its count, in a
  // reply as the id, so that it can be identified afterwards.
  auto writer = [&](int who) {
    for (int i = 0; i < kLines; ++i) {
      if (i % 3 == 0) out.ok(json{{"w", who}, {"i", i}}, json{{"pad", big}});
      else out.line(json{{"event", "t"}, {"w", who}, {"i", i}, {"pad", big}});
    }
  };
  std::thread a(writer, 0), b(writer, 1);
  // Both writers finish before the first line is taken out, so the capture has to accept about 12
  // MB, 4000 lines of some 3000 characters, before anyone asks for them.
  a.join();
  b.join();
  std::set<std::pair<int, int>> seen;
  for (int n = 0; n < 2 * kLines; ++n) {
    auto line = cap.next();
    ASSERT_TRUE(line);
    json j = json::parse(*line);  // a mixed line would not parse
    // Replies have their tag under "id", while events carry it at the top level.
    const json& tag = j.contains("id") ? j["id"] : j;
    // The insertion fails for a pair already seen. With 4000 lines read and 4000 different pairs,
    // no line was lost and none came twice.
    EXPECT_TRUE(seen.insert({tag["w"].get<int>(), tag["i"].get<int>()}).second);
  }
  EXPECT_EQ(seen.size(), 2u * kLines);
}

TEST(Out, LogWritesAnEventUnlessQuiet) {
  LineCapture cap;
  engine::protocol::Out out;
  out.stream = cap.stream;
  out.log("warn", "first");
  out.quiet = true;
  out.log("warn", "hidden");
  out.ok(1, json::object());  // replies are never suppressed
  EXPECT_EQ(*cap.next(), R"({"event":"log","level":"warn","message":"first"})");
  // The reply follows the first event directly, which proves that the second log call wrote
  // nothing.
  EXPECT_EQ(*cap.next(), R"({"data":{},"id":1,"ok":true})");
}

TEST(DeviceRecords, StatusAndListJson) {
  engine::protocol::DeviceStatus s;
  s.message = "Starting";
  // A message that is set is printed as it is. Backend, id and name are unset here and appear as
  // null, so a client finds those keys in any case.
  EXPECT_EQ(engine::protocol::to_json(s).dump(),
            R"({"backend":null,"bufferFrames":0,"id":null,"message":"Starting","name":null,"open":false,"outputLatencyMs":0.0,"sampleRate":48000})");
  // The message is treated differently from the other optional fields: once unset, its key is left
  // out and not written as null.
  s.message.reset();
  // JSON has no form for NaN, so the latency is written as null.
  s.outputLatencyMs = NAN;
  s.id = "jack:system";
  json j = engine::protocol::to_json(s);
  EXPECT_FALSE(j.contains("message"));
  EXPECT_EQ(j["outputLatencyMs"], nullptr);
  EXPECT_EQ(j["id"], "jack:system");

  engine::protocol::DeviceInfo d{"jack:a", "A", "jack", true, 2, {}};
  EXPECT_EQ(engine::protocol::to_json(std::vector{d}).dump(),
            R"([{"backend":"jack","channels":2,"id":"jack:a","isDefault":true,"name":"A","sampleRates":[]}])");
  // No devices gives an empty array, not null.
  EXPECT_EQ(engine::protocol::to_json(std::vector<engine::protocol::DeviceInfo>{}).dump(), "[]");
}

TEST(RenderRequestReader, FieldsDefaultsAndRefusals) {
  using engine::protocol::read_render_request;
  // The path is the one field that has to be given; the format then is 24-bit WAV and the scope
  // the song.
  auto only_path = read_render_request(json{{"path", "/tmp/a.wav"}});
  ASSERT_TRUE(only_path);
  EXPECT_EQ(only_path->format, "wav24");
  EXPECT_TRUE(std::holds_alternative<engine::protocol::SongScope>(only_path->scope));

  // An unknown member is ignored, and a pattern scope without an id is accepted with the id left
  // unset.
  auto pattern = read_render_request(json{{"path", "x"}, {"scope", {{"kind", "pattern"}}}, {"extra", 1}});
  ASSERT_TRUE(pattern);
  EXPECT_FALSE(std::get<engine::protocol::PatternScope>(pattern->scope).patternId);

  // The reader checks types, not ranges: a sample rate of 1000 goes through unchanged. A tail of
  // null counts as not given.
  auto rate = read_render_request(json{{"path", "x"}, {"sampleRate", 1000}, {"tailSec", nullptr}});
  ASSERT_TRUE(rate);
  EXPECT_EQ(rate->sampleRate, 1000.0);
  EXPECT_FALSE(rate->tailSec);

  // A job may also be an array, with the path first and the scope second. The scope inside it is
  // still an object with its kind.
  auto positional = read_render_request(json::array({"x", {{"kind", "range"}, {"startTick", 0}, {"endTick", 960}}}));
  ASSERT_TRUE(positional);
  EXPECT_EQ(std::get<engine::protocol::RangeScope>(positional->scope).endTick, 960.0);

  // Null is not accepted everywhere: it unsets the tail above, but for the scope and the format it
  // is an error. The kind is matched letter for letter, so "Song" is an unknown variant.
  struct Bad {
    json job;
    const char* message;
  } bad[] = {
      {json{{"format", "wav16"}}, "missing field `path`"},
      {json{{"path", "x"}, {"scope", nullptr}}, "invalid type: null, expected a render scope object with a \"kind\""},
      {json{{"path", "x"}, {"format", nullptr}}, "invalid type: null, expected a string"},
      {json{{"path", "x"}, {"scope", {{"kind", "range"}, {"startTick", 0}}}}, "missing field `endTick`"},
      {json{{"path", "x"}, {"scope", {{"kind", "Song"}}}},
       "unknown variant `Song`, expected one of `song`, `pattern`, `range`"},
      {json{{"path", "x"}, {"stems", "yes"}}, "invalid type: string \"yes\", expected a boolean"},
      {json{{"path", "x"}, {"stemInserts", {1}}}, "invalid type: integer `1`, expected a string"},
      {json("x"), "invalid type: string \"x\", expected a render request object"},
  };
  for (auto& b : bad) {
    auto r = read_render_request(b.job);
    // The error may be read only when there is no value, so a job that is accepted by mistake has
    // to stop the test here.
    ASSERT_FALSE(r) << b.job;
    EXPECT_EQ(r.error(), b.message);
  }
  // A parsed object holds each key once, so a repeat can only be found in the raw text. The search
  // covers the members of the object named in the second argument; the repeat under "x" in the
  // next check does not count.
  auto dup = engine::protocol::duplicate_key_in(R"({"cmd":"render","job":{"path":"a","path":"b"}})", "job");
  ASSERT_TRUE(dup);
  EXPECT_EQ(*dup, "path");
  EXPECT_FALSE(engine::protocol::duplicate_key_in(R"({"job":{"path":"a"},"x":{"path":1,"path":2}})", "job"));
  // The repeated key is handed to the reader, which refuses the job although its one remaining
  // path would do.
  EXPECT_EQ(read_render_request(json{{"path", "b"}}, dup).error(), "duplicate field `path`");
}

TEST(RenderResultForms, ReplySortsKeysCommandLineKeepsFieldOrder) {
  engine::protocol::RenderResult r;
  r.path = "/o.wav";
  r.files = {"/o.wav"};
  r.durationSec = 2.0;
  r.peakDb = -0.1;
  // A loudness of minus infinity has no JSON form either and comes out as null in both texts.
  r.lufsIntegrated = -INFINITY;
  r.gainReduction = std::vector<engine::meters::GrStat>{{"i1", "s1", 0.1f, 3.0f, 0.5f}};
  // This text keeps the fields in a fixed order, path first, while to_json() below sorts them.
  // Both must print 0.1f as 0.1 and not with the digits of its 64-bit value.
  EXPECT_EQ(engine::protocol::to_ordered_text(r),
            R"({"path":"/o.wav","files":["/o.wav"],"durationSec":2.0,"peakDb":-0.1,"lufsIntegrated":null,)"
            R"("gainReduction":[{"insertId":"i1","slotId":"s1","avgDb":0.1,"maxDb":3.0,"active":0.5}]})");
  EXPECT_EQ(engine::protocol::to_json(r).dump(),
            R"({"durationSec":2.0,"files":["/o.wav"],"gainReduction":[{"active":0.5,"avgDb":0.1,"insertId":"i1","maxDb":3.0,"slotId":"s1"}],"lufsIntegrated":null,"path":"/o.wav","peakDb":-0.1})");
}

// The numbers of a raw line that are 32-bit values written with the digits
// of their 64-bit widening (0.10000000149011612 for 0.1f), and how many
// numbers with a fraction or exponent the line has.
std::pair<std::vector<std::string>, std::size_t> widened_numbers(const std::string& line) {
  std::vector<std::string> widened;
  std::size_t fractional = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (in_string) {
      // The character after a backslash is skipped, so an escaped quote does not end the string
      // and digits in a path are not taken for numbers.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) continue;
    const std::size_t end = line.find_first_not_of("+-0123456789.eE", i);
    const std::string text = line.substr(i, end - i);
    // The loop's own step then lands on the character after the number. If the number ends the
    // line, `end` is npos, and that step gives npos, which ends the loop.
    i = end - 1;
    // Whole numbers look the same at either width and are not counted.
    if (text.find_first_of(".eE") == std::string::npos) continue;
    ++fractional;
    const double d = std::strtod(text.c_str(), nullptr);
    const float f = static_cast<float>(d);
    // The text 0.1 stops here, since the nearest 32-bit value, widened again, is not equal to it.
    // The text 0.10000000149011612 is equal and goes on.
    if (!std::isfinite(f) || static_cast<double>(f) != d) continue;  // not a 32-bit value
    char buf[32];
    const std::string shortest(buf, std::to_chars(buf, buf + sizeof buf, f).ptr);
    // For that second text the shortest 32-bit form is 0.1, which reads back as another 64-bit
    // number, so the text is reported. A value such as 0.5 reads back unchanged and is fine.
    if (std::strtod(shortest.c_str(), nullptr) != d) widened.push_back(text);
  }
  return {widened, fractional};
}

// The raw text of the reply to `id`.
std::string raw_reply(Proc& p, int id, std::chrono::milliseconds timeout) {
  while (auto line = p.read_line(timeout)) {
    // With exceptions turned off, a line that is not JSON gives a discarded value. That is no
    // object, so the line is passed over like an event or the reply to another id.
    const json j = json::parse(*line, nullptr, false);
    if (j.is_object() && !j.contains("event") && j.value("id", -1) == id) return *line;
  }
  return "no reply";
}

// Answers that carry 32-bit values print each in its shortest form: -16.3,
// not -16.299999237060547.
TEST(FloatText, AnswersPrintThirtyTwoBitValuesShortest) {
  testsupport::TempDir dir;
  const std::string tone = dir.file("tone.wav");
  // The tone is made by the sox command line tool, so the test fails where that is not installed.
  ASSERT_TRUE(std::system(("sox -n -r 44100 -b 16 -c 2 '" + tone + "' synth 1.3 sine 440 sine 331 vol 0.3 >/dev/null 2>&1").c_str()) == 0);
  Proc p(testsupport::bin_path("zelvo-studio-engine"), {"--no-audio"});
  std::ifstream in(std::filesystem::path(ZELVO_FIXTURES_DIR).parent_path().parent_path() / "examples" / "demo-project.json");
  const json project = json::parse(in);
  // The project has to be loaded before the requests below, because the render job names only an
  // output file and takes its content from the engine.
  auto loaded = p.request({{"id", 1}, {"cmd", "loadProject"}, {"version", 1}, {"project", project}}, 30000ms);
  ASSERT_TRUE(loaded && (*loaded)["ok"] == true) << p.stderr_text();

  const std::vector<std::pair<std::string, json>> asks = {
      {"peaks", {{"cmd", "peaks"}, {"path", tone}, {"buckets", 64}}},
      {"analyzeFile", {{"cmd", "analyzeFile"}, {"path", tone}}},
      {"sampleInfo", {{"cmd", "sampleInfo"}, {"path", tone}}},
      {"render", {{"cmd", "render"}, {"job", {{"path", dir.file("demo.wav")}, {"analyze", true}, {"tailSec", 0}}}}},
  };
  int id = 10;
  for (const auto& [name, ask] : asks) {
    SCOPED_TRACE(name);
    json req = ask;
    // The ids run from 11, clear of the 1 used for loading, so raw_reply() cannot pick up an older
    // answer.
    req["id"] = ++id;
    ASSERT_TRUE(p.send(req));
    const std::string line = raw_reply(p, id, 120000ms);
    ASSERT_EQ(json::parse(line, nullptr, false).value("ok", false), true) << line;
    const auto [widened, fractional] = widened_numbers(line);
    EXPECT_EQ(widened, std::vector<std::string>{}) << line;
    // An answer without fractions would pass the check above without testing anything, so the
    // others must have more than three. The sample information is exempt from this.
    if (name != "sampleInfo") {
      EXPECT_GT(fractional, 3u) << line;
    }
  }
}

}  // namespace protocol_test
