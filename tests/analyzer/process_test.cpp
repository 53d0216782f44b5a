// The real zelvo-studio-analyzer over its standard streams: request
// validation, hello, start and end of the process, and line integrity.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/closed_reader.h"
#include "support/proc.h"

namespace process_test {

using nlohmann::json;
using testsupport::Proc;
using testsupport::ProcOptions;
using testsupport::TempDir;
using namespace std::chrono_literals;

// Looked up anew on each call. Each test that uses it starts its own process, so no running job or
// id carries over from one test to the next.
std::string analyzer() { return testsupport::bin_path("zelvo-studio-analyzer"); }

// Reads lines until the answer with `id` arrives; keeps the others.
struct Reader {
  // Only a reference is kept, so the Proc must be declared before the Reader and outlive it.
  explicit Reader(Proc& proc) : p(proc) {}
  Proc& p;
  // Lines read while waiting for another id, in order of arrival. An answer leaves the list when
  // it is handed out; events stay.
  std::vector<json> seen;
  // Looks through the kept lines first, then reads new ones. Events carry an id too, so the member
  // "ok" is what marks a line as an answer. Returns nullopt when the time is up or read_line gives
  // no line.
  std::optional<json> answer(uint64_t id, testsupport::Ms timeout = 10000ms) {
    for (size_t i = 0; i < seen.size(); ++i) {
      if (seen[i].contains("ok") && seen[i]["id"] == id) {
        json v = seen[i];
        // Handed out once: a second call for the same id can only find a second answer, which the
        // UTF-8 test uses to show that there is none. The copy is taken first because erase
        // destroys the element.
        seen.erase(seen.begin() + static_cast<long>(i));
        return v;
      }
    }
    // One deadline covers the whole search, so a steady flow of events cannot stretch the wait;
    // each read gets only the time that is left.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = p.read_line(std::chrono::duration_cast<testsupport::Ms>(deadline - std::chrono::steady_clock::now()));
      if (!line) break;
      // A line that is not whole JSON throws here and fails the test.
      json v = json::parse(*line);
      if (v.contains("ok") && v["id"] == id) return v;
      // Kept for a later call, so a test may ask for ids in another order than the answers arrive.
      seen.push_back(v);
    }
    return std::nullopt;
  }
};

// One refused line, the id its answer must carry and the sentence without the "Bad request: "
// prefix. Id 0 stands for a line whose id is absent or could not be read. The pointers are
// borrowed, so a string built at run time must outlive the table.
struct BadCase {
  const char* line;
  uint64_t id;
  const char* message;
};

// One process takes all the lines in turn, so each case after the first also shows that the
// refusals before it did not end the serving.
TEST(AnalyzerProcess, EveryBadRequestGetsItsExactSentence) {
  // The object and 127 arrays make 128 levels. The text before the brackets takes 26 columns, so
  // the innermost opening bracket stands at 26 + 127 = 153, the column in the expected message.
  // The answer has id 0 although the line holds id 1.
  std::string deep = R"({"cmd":"hello","id":1,"x":)" + std::string(127, '[') + std::string(127, ']') + "}";
  // Columns count from 1 and point at the character where reading stopped: in
  // {"cmd":"hello","id":1} x the object fills 22 columns, the space is 23 and the x is 24. A
  // repeated cmd is reported at the closing quote of the second key, column 20, with or without a
  // space before its colon. With a repeated id the last value is answered, so 1 then 2 gives 2.
  // The cancel target 18446744073709551616 is one more than a u64 holds and is therefore reported
  // as a floating point number.
  const BadCase cases[] = {
      {R"({"id":1})", 1, "missing field `cmd` at line 1 column 8"},
      {R"({"cmd":"hello"})", 0, "missing field `id`"},
      {R"({"cmd":"Hello","id":2})", 2,
       "unknown variant `Hello`, expected one of `hello`, `analyze`, `separate`, `transcribe`, `fingerprint`, `tts`, "
       "`sing`, `syllables`, `extract`, `cancel`, `shutdown` at line 1 column 14"},
      {R"({"cmd":"nope", bad)", 0,
       "unknown variant `nope`, expected one of `hello`, `analyze`, `separate`, `transcribe`, `fingerprint`, `tts`, "
       "`sing`, `syllables`, `extract`, `cancel`, `shutdown` at line 1 column 13"},
      {R"({"cmd":5,"id":1})", 1, "invalid type: integer `5`, expected variant identifier at line 1 column 8"},
      {R"({"cmd":"hello","cmd":"hello","id":1})", 1, "duplicate field `cmd` at line 1 column 20"},
      {R"({"cmd":"hello","cmd" :"hello","id":1})", 1, "duplicate field `cmd` at line 1 column 20"},
      {"5", 0, "invalid type: integer `5`, expected internally tagged enum Request at line 1 column 1"},
      {"[]", 0, "missing field `cmd` at line 1 column 2"},
      {R"({"cmd":"hello","id":1} x)", 0, "trailing characters at line 1 column 24"},
      {R"({"cmd":"hello","id":1)", 0, "EOF while parsing an object at line 1 column 21"},
      {R"({"cmd":"hello","id":01})", 0, "invalid number at line 1 column 22"},
      {deep.c_str(), 0, "recursion limit exceeded at line 1 column 153"},
      // id
      {R"({"cmd":"hello","id":"12"})", 0, R"(invalid type: string "12", expected u64)"},
      {R"({"cmd":"hello","id":-1})", 0, "invalid value: integer `-1`, expected u64"},
      {R"({"cmd":"hello","id":1.5})", 0, "invalid type: floating point `1.5`, expected u64"},
      {R"({"cmd":"hello","id":-0})", 0, "invalid type: floating point `-0.0`, expected u64"},
      {R"({"cmd":"hello","id":1,"id":2})", 2, "duplicate field `id`"},
      {R"(["hello"])", 0, "invalid length 0, expected struct variant Request::Hello with 1 element"},
      {R"(["hello",1,2])", 0, "invalid length 2, expected 1 element in sequence"},
      {R"(["analyze",5])", 0, "invalid length 1, expected struct variant Request::Analyze with 2 elements"},
      // analyze
      {R"({"cmd":"analyze","id":3})", 3, "missing field `args`"},
      {R"({"cmd":"analyze","args":{},"id":3})", 3, "missing field `path`"},
      {R"({"cmd":"analyze","args":{}})", 0, "missing field `path`"},
      {R"({"cmd":"analyze","id":3,"args":{"path":"a","sections":null}})", 3, "invalid type: null, expected a boolean"},
      {R"({"cmd":"analyze","id":3,"args":{"path":5}})", 3, "invalid type: integer `5`, expected a string"},
      {R"({"cmd":"analyze","id":3,"args":5})", 3, "invalid type: integer `5`, expected struct AnalyzeArgs"},
      {R"({"cmd":"analyze","id":3,"args":{"path":"a","path":"b"}})", 3, "duplicate field `path`"},
      // separate
      {R"({"cmd":"separate","id":4,"args":{"path":"a","model":"m","modelDir":"d","outDir":"o","device":null}})", 4,
       "invalid type: null, expected a string"},
      {R"({"cmd":"separate","id":4,"args":{"path":"a","model":"m","modelDir":"d"}})", 4, "missing field `outDir`"},
      // transcribe
      {R"({"cmd":"transcribe","id":5,"args":{"path":"a"}})", 5, "missing field `mode`"},
      {R"({"cmd":"transcribe","id":5,"args":{"path":"a","mode":"poly","minKey":300}})", 5,
       "invalid value: integer `300`, expected u8"},
      {R"({"cmd":"transcribe","id":5,"args":{"path":"a","mode":"POLY"}})", 5,
       "unknown variant `POLY`, expected one of `poly`, `mono`, `drums`"},
      {R"({"cmd":"transcribe","id":5,"args":{"path":"a","mode":"poly","onsetThreshold":"0.5"}})", 5,
       R"(invalid type: string "0.5", expected f32)"},
      {R"({"cmd":"transcribe","id":5,"args":{"path":"a","mode":{}}})", 5,
       "invalid value: map, expected map with a single key"},
      {R"({"cmd":"transcribe","id":5,"args":{"path":"a","mode":{"mono":1}}})", 5,
       "invalid type: integer `1`, expected unit"},
      {R"({"cmd":"transcribe","id":5,"args":{"path":"a","mode":7}})", 5,
       "invalid type: integer `7`, expected string or map"},
      // fingerprint
      {R"({"cmd":"fingerprint","id":6,"args":{"path":"a","segments":[{"startSec":0}]}})", 6, "missing field `endSec`"},
      {R"({"cmd":"fingerprint","id":6,"args":{"path":"a","segments":5}})", 6,
       "invalid type: integer `5`, expected a sequence"},
      {R"({"cmd":"fingerprint","id":6,"args":{"path":"a","segments":[7]}})", 6,
       "invalid type: integer `7`, expected struct FingerprintSegment"},
      {R"({"cmd":"fingerprint","id":6,"args":{"path":"a","pitch":"yes"}})", 6,
       R"(invalid type: string "yes", expected a boolean)"},
      // tts
      {R"({"cmd":"tts","id":7,"args":{"text":"hi","voice":"v","out":"o"}})", 7, "missing field `modelDir`"},
      {R"({"cmd":"tts","id":7,"args":{"text":"hi","voice":"v","out":"o","modelDir":"m","speed":true}})", 7,
       "invalid type: boolean `true`, expected f32"},
      {R"({"cmd":"tts","id":7,"args":["hi"]})", 7, "invalid length 1, expected struct TtsArgs with 6 elements"},
      // sing
      {R"({"cmd":"sing","id":8,"args":{"path":"a","out":"o","segments":null}})", 8,
       "invalid type: null, expected a sequence"},
      {R"({"cmd":"sing","id":8,"args":{"path":"a","out":"o","segments":[[1,2]]}})", 8,
       "invalid length 2, expected struct SingSegment with 5 elements"},
      {R"({"cmd":"sing","id":8,"args":{"path":"a","out":"o","segments":[{"srcStartSec":"0"}]}})", 8,
       R"(invalid type: string "0", expected f64)"},
      // syllables
      {R"({"cmd":"syllables","id":9,"args":{"path":"a","expected":-2}})", 9, "invalid value: integer `-2`, expected u32"},
      {R"({"cmd":"syllables","id":9,"args":{"path":"a","expected":1.5}})", 9,
       "invalid type: floating point `1.5`, expected u32"},
      // extract
      {R"({"cmd":"extract","id":10,"args":{"path":"a"}})", 10, "missing field `out`"},
      {R"({"cmd":"extract","id":10,"args":["a","b","c"]})", 10, "invalid length 3, expected 2 elements in sequence"},
      // cancel
      {R"({"cmd":"cancel","id":11,"args":{"target":"7"}})", 11, R"(invalid type: string "7", expected u64)"},
      {R"({"cmd":"cancel","id":11,"args":{}})", 11, "missing field `target`"},
      {R"({"cmd":"cancel","id":11,"args":{"target":18446744073709551616}})", 11,
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
  };
  Proc p(analyzer());
  for (const auto& c : cases) {
    // Each line is answered before the next is sent, so a missing or doubled answer shows up at
    // the case that caused it.
    ASSERT_TRUE(p.write_line(c.line));
    auto line = p.read_line(10000ms);
    ASSERT_TRUE(line) << c.line;
    // Built as text, not compared as parsed JSON, so the key order counts as well. dump() escapes
    // the quotes inside sentences such as the one for the string "12".
    std::string expected = "{\"id\":" + std::to_string(c.id) + ",\"ok\":false,\"message\":" +
                           json(std::string("Bad request: ") + c.message).dump() + "}";
    EXPECT_EQ(*line, expected) << c.line;
  }
  p.close_stdin();
  // Refused requests do not change the exit status.
  EXPECT_EQ(p.wait_exit(10000ms), 0);
}

TEST(AnalyzerProcess, HelloAnswersDevicesAndVersion) {
  Proc p(analyzer());
  // Member order does not matter; the answer's keys keep their fixed order.
  p.write_line(R"({"id":1,"cmd":"hello"})");
  auto line = p.read_line(20000ms);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, R"({"id":1,"ok":true,"data":{"devices":["cpu"],"version":"0.1.0"}})");
  // The array form of a request: the command name first, then the id. It must give the same data
  // as the object form.
  p.write_line(R"(["hello",5])");
  EXPECT_EQ(p.read_line(20000ms), R"({"id":5,"ok":true,"data":{"devices":["cpu"],"version":"0.1.0"}})");
}

// Uses write_raw because the test sets the line ends itself.
TEST(AnalyzerProcess, BlankLinesGetNoAnswerAndCarriageReturnsAreCut) {
  Proc p(analyzer());
  // The lines are empty, then spaces and a tab, then the UTF-8 bytes of U+3000 and U+00A0, which
  // are white space outside ASCII and must count as blank too. The request behind them ends in CR
  // LF.
  p.write_raw("\n   \t \n\xE3\x80\x80\xC2\xA0\n{\"cmd\":\"cancel\",\"id\":3,\"args\":{\"target\":1}}\r\n");
  // Any answer to a blank line would have been written before this one and be read here instead.
  EXPECT_EQ(p.read_line(10000ms), R"({"id":3,"ok":false,"message":"No such job"})");
  // Silence cannot be waited for, so a short time without another line has to do.
  EXPECT_FALSE(p.read_line(300ms));
}

// Closing the input without a single request is a normal end: status 0, a notice on standard error
// and the end of standard output.
TEST(AnalyzerProcess, EndOfInputExitsCleanly) {
  Proc p(analyzer());
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(10000ms), 0);
  EXPECT_TRUE(p.wait_stderr("analyzer: stdin closed; exiting\n"));
  EXPECT_TRUE(p.wait_stdout_closed());
}

TEST(AnalyzerProcess, LongLinesArrivingInPiecesAreReadWhole) {
  // Each line is longer than one read; the second ends in CR LF split
  // between two writes, and the third shares a write with its end.
  const std::string pad(200000, 'x');
  Proc p(analyzer());
  Reader r(p);
  // "pad" is an unknown member and is ignored. The line is 50 + 200000 + 2 = 200052 bytes long, so
  // the first write leaves 50052 bytes for the second.
  const std::string first = R"({"cmd":"cancel","id":1,"args":{"target":9},"pad":")" + pad + "\"}";
  p.write_raw(first.substr(0, 150000));
  // Gives the process time to read the first piece alone; without the pause both writes could
  // arrive as one.
  std::this_thread::sleep_for(50ms);
  // Ends the first line and carries the whole second line with its CR, but not the LF that
  // completes it.
  p.write_raw(first.substr(150000) + "\n" + R"({"cmd":"cancel","id":2,"args":{"target":9},"pad":")" + pad + "\"}\r");
  std::this_thread::sleep_for(50ms);
  // The LF at the front ends the second line, so its CR must be cut although it came with an
  // earlier write, and the bytes behind the LF must be kept as the next line.
  p.write_raw("\n" + std::string(R"({"cmd":"cancel","id":3,"args":{"target":9}})") + "\n");
  for (uint64_t id : {1, 2, 3}) {
    auto a = r.answer(id);
    ASSERT_TRUE(a) << id;
    // Only a line that was parsed whole gets this answer; a cut or joined line would be a bad
    // request.
    EXPECT_EQ((*a)["message"], "No such job");
  }
}

TEST(AnalyzerProcess, ALineThatIsNotUtf8IsABadRequestAndServingGoesOn) {
  Proc p(analyzer());
  Reader r(p);
  // Answered under their ids when these can be read; the last line is bad
  // too, has no readable id and no line feed.
  p.write_raw("{\"cmd\":\"hello\",\"id\":1,\"x\":\"caf\xe9\"}\n"
              "{\"cmd\":\"analyze\",\"id\":7,\"args\":{\"path\":\"/music/caf\xe9.wav\"}}\n"
              "{\"cmd\":\"hello\",\"id\":2}\r\n\xc3(");
  // The end of input also ends the last line, which has no line feed, and it must still be
  // answered.
  p.close_stdin();
  EXPECT_EQ(r.answer(1),
            json::parse(R"j({"id":1,"ok":false,"message":"Bad request: the line is not valid UTF-8 (byte 0xE9 at column 31)"})j"));
  EXPECT_EQ(r.answer(7),
            json::parse(R"j({"id":7,"ok":false,"message":"Bad request: the line is not valid UTF-8 (byte 0xE9 at column 51)"})j"));
  // This request stands between two bad lines and ends in CR LF, so its answer shows that the
  // serving went on.
  auto hello = r.answer(2);
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["ok"], true) << *hello;
  EXPECT_EQ(r.answer(0),
            json::parse(R"j({"id":0,"ok":false,"message":"Bad request: the line is not valid UTF-8 (byte 0xC3 at column 1)"})j"));
  EXPECT_FALSE(r.answer(1, 200ms)) << "one answer only";
  EXPECT_EQ(p.wait_exit(10000ms), 0);
  EXPECT_TRUE(p.wait_stderr("analyzer: stdin closed; exiting\n"));
}

// Standard input stays open here, so the command alone ends the process. Standard error stays
// empty because the notice about closed input belongs to the other way of ending.
TEST(AnalyzerProcess, ShutdownAnswersAndExits) {
  Proc p(analyzer());
  p.write_line(R"({"cmd":"shutdown","id":9})");
  EXPECT_EQ(p.read_line(10000ms), R"({"id":9,"ok":true,"data":null})");
  EXPECT_EQ(p.wait_exit(10000ms), 0);
  // Waits for the end of the stream first; an empty text read earlier would prove nothing.
  EXPECT_TRUE(p.wait_stderr_closed(10000ms));
  EXPECT_EQ(p.stderr_text(), "");
}

// The exact comparison fixes the order of the notices too: the shape switch is named before the
// output switch, though they are listed the other way round here.
TEST(AnalyzerProcess, InferenceDiagnosticSwitchesAreRemovedAndNamed) {
  ProcOptions o;
  o.env_set = {{"ORT_DEBUG_NODE_IO_DUMP_OUTPUT_DATA", "1"}, {"ORT_DEBUG_NODE_IO_DUMP_SHAPE_DATA", ""}};
  Proc p(analyzer(), {}, o);
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(10000ms), 0);
  // The process may end before its last standard-error bytes are read.
  EXPECT_TRUE(p.wait_stderr_closed(10000ms));
  EXPECT_EQ(p.stderr_text(),
            "analyzer: ignoring ORT_DEBUG_NODE_IO_DUMP_SHAPE_DATA (it would write to the protocol stream)\n"
            "analyzer: ignoring ORT_DEBUG_NODE_IO_DUMP_OUTPUT_DATA (it would write to the protocol stream)\n"
            "analyzer: stdin closed; exiting\n");
}

TEST(AnalyzerProcess, SpeechJobsAnswerWithTheirOwnSentences) {
  Proc p(analyzer());
  // The two jobs may answer in either order and send events in between, so the answers are fetched
  // by id.
  Reader r(p);
  p.write_line(R"({"cmd":"syllables","id":1,"args":{"path":"/x.wav"}})");
  p.write_line(R"({"cmd":"sing","id":2,"args":{"path":"/x.wav","out":"/y.wav","segments":[]}})");
  auto a = r.answer(1);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["message"], "Cannot open /x.wav: the file does not exist");
  auto s = r.answer(2);
  ASSERT_TRUE(s);
  // The file is missing here as well, as the first answer shows, so the empty list is refused
  // before the path is looked at.
  EXPECT_EQ((*s)["message"], "Nothing to sing: no segments were given");
}

// A job stuck writing its answer to a reader that stopped reading never
// looks at its flag again: the end of input still ends the process within
// the bound.
TEST(AnalyzerProcess, AJobStuckOnAFullPipeDoesNotHoldTheEnd) {
  TempDir dir;
  const std::string fifo = dir.file("out");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Without O_NONBLOCK this open would wait for a writer, which does not exist yet. With a reader
  // in place the shell's redirection opens at once. O_CLOEXEC keeps this end out of the child.
  const int rd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // read only at the end
  ASSERT_GE(rd, 0);
  // Bash takes the first argument after the script as $0 and the next as $1, so the analyzer
  // writes to the fifo. Because of exec it replaces the shell, and the input and exit status seen
  // through p are its own.
  Proc p("/bin/bash", {"-c", "exec \"$0\" > \"$1\"", analyzer(), fifo});
  // The answer names the path: far more than the pipe holds.
  const std::string missing = dir.file(std::string(1 << 20, 'x'));
  p.send({{"cmd", "extract"}, {"id", 1}, {"args", {{"path", missing}, {"out", dir.file("o.wav")}}}});
  // Full to within two pages: the job is blocked in mid-line.
  int held = 0;
  // 57344 is 65536, the usual capacity of a Linux pipe, less two pages of 4096 bytes. The loop
  // gives the job 1000 steps of 10 ms, about ten seconds, to fill it.
  for (int i = 0; i < 1000 && held < 57344; ++i) {
    std::this_thread::sleep_for(10ms);
    // FIONREAD tells how many bytes are waiting without taking any, so the check makes no room for
    // the blocked writer.
    ASSERT_EQ(::ioctl(rd, FIONREAD, &held), 0);
  }
  // Without this the test could pass with a job that never got stuck.
  ASSERT_GE(held, 57344);
  auto start = std::chrono::steady_clock::now();
  p.close_stdin();
  // rd must still be open and unread here: closing it would make the blocked write fail and free
  // the job, and reading would let it go on.
  EXPECT_EQ(p.wait_exit(10000ms), 0);
  // Stricter than the wait above, which alone would accept an end after nine seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  EXPECT_TRUE(p.wait_stderr("analyzer: stdin closed; exiting\n"));
  ::close(rd);
}

// By default a write to a pipe without a reader ends a process by SIGPIPE, so status 0 together
// with the usual last notice shows that it lived on.
TEST(AnalyzerProcess, AClosedReaderDoesNotKillTheProcess) {
  // Every write fails, and the analyzer still serves to the end of its input.
  EXPECT_EQ(testsupport::run_with_closed_reader(
                "'" + analyzer() + "'",
                {R"({"cmd":"hello","id":1})", R"({"cmd":"cancel","id":2,"args":{"target":5}})"}),
            "analyzer: stdin closed; exiting\nstatus 0\n");
}

TEST(AnalyzerProcess, LinesOfConcurrentJobsNeverInterleave) {
  TempDir dir;
  std::string in = dir.file("in.wav");
  // One second of stereo tone at 8000 Hz. The test needs sox on the path and stops here without
  // it.
  ASSERT_EQ(std::system(("sox -n -r 8000 -c 2 -b 16 '" + in + "' synth 1 sine 440 2>/dev/null").c_str()), 0);
  Proc p(analyzer());
  const int jobs = 24;
  // Each job writes its own file. The ids run from 100 to 123 and from 200 to 223, so they never
  // meet, and the hello requests put short answers between the lines of the jobs.
  for (int i = 0; i < jobs; ++i) {
    p.send({{"cmd", "extract"}, {"id", 100 + i}, {"args", {{"path", in}, {"out", dir.file(std::to_string(i) + ".wav")}}}});
    p.send({{"cmd", "hello"}, {"id", 200 + i}});
  }
  int answers = 0, events = 0;
  // Counts answers, not lines, because the number of events in between is checked only afterwards:
  // 24 jobs and 24 hellos make 48.
  while (answers < 2 * jobs) {
    auto line = p.read_line(30000ms);
    ASSERT_TRUE(line);
    // Parses without throwing, so that a mixed-up line is printed by the assertion below.
    auto v = json::parse(*line, nullptr, false);
    ASSERT_FALSE(v.is_discarded()) << *line;
    if (v.contains("ok")) {
      ++answers;
      EXPECT_TRUE(v["ok"]) << *line;
    } else {
      ++events;
    }
  }
  // The loop stops at the 48th answer, so the 72 events must all have come before it.
  EXPECT_EQ(events, jobs * 3);  // decoding, writing 0.5, writing 1
}

}  // namespace process_test
