// Every command-line mode and usage error, with its exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/control/args.h"
#include "support/proc.h"
#include "support/sh.h"

using testsupport::Proc;
using namespace std::chrono_literals;

namespace cli_test {

using Outcome = testsupport::Finished;

// Starts the engine with one set of arguments after another and checks its exit status, its output
// and the wording on standard error. Tables of arguments go through run(), which waits for the
// process to end; the hosted plug-in test keeps a Proc open instead, since it has to send projects
// and read events back. Status 2 stands for a command line that cannot be used, 1 for work that
// failed and 0 for success. Files live in temporary folders, and soxi measures the rendered WAV.
Outcome run(std::vector<std::string> args, testsupport::ProcOptions opts = {}) {
  return testsupport::run_to_exit(testsupport::bin_path("zelvo-studio-engine"), std::move(args), std::move(opts));
}

TEST(CommandLine, UsageErrorsExitTwoBeforeAnyModeStarts) {
  // The expected text comes from the same function the program is built with, so rewording the
  // usage does not break these cases.
  const std::string usage = engine::usage_text();
  // An unknown argument brings the whole usage text, even after --help or --version, while a
  // missing or malformed value gets one line. The pid cases mark the edges: 4294967296 is 2^32,
  // one more than 32 bits hold, and a lone "+" has no digits.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--bogus"}, "Unknown argument '--bogus'\n\n" + usage + "\n"},
      {{"--help", "--bogus"}, "Unknown argument '--bogus'\n\n" + usage + "\n"},
      {{"--version", "--out=x"}, "Unknown argument '--out=x'\n\n" + usage + "\n"},
      {{"--tail"}, "--tail needs a value\n"},
      {{"--start", "soon"}, "--start: 'soon' is not a number\n"},
      {{"--loops", "0x10"}, "--loops: '0x10' is not a number\n"},
      {{"--out"}, "--out needs a value\n"},
      {{"--parent-pid"}, "--parent-pid needs a value\n"},
      {{"--parent-pid", "-5"}, "--parent-pid: '-5' is not a pid\n"},
      {{"--parent-pid", "4294967296"}, "--parent-pid: '4294967296' is not a pid\n"},
      {{"--parent-pid", ""}, "--parent-pid: '' is not a pid\n"},
      {{"--parent-pid", "+"}, "--parent-pid: '+' is not a pid\n"},
      {{"--parent-pid", "12a"}, "--parent-pid: '12a' is not a pid\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST(CommandLine, HelpAndVersion) {
  const std::string usage = engine::usage_text();
  // The last row pins the precedence: --version wins over both the dump and the factory run, so
  // neither leaves anything in the output.
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--help"}, usage + "\n"},
      {{"-h"}, usage + "\n"},
      {{"--version", "--help"}, usage + "\n"},  // help is tested first
      {{"--version"}, "zelvo-studio-engine 0.1.0\n"},
      {{"-V"}, "zelvo-studio-engine 0.1.0\n"},
      {{"-V", "--dump-catalog", "--gen-factory", "/nonexistent"}, "zelvo-studio-engine 0.1.0\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
  }
  // Fourteen line ends make fifteen lines, because the text does not end in one; the program adds
  // the last, hence the usage + "\n" above. A new line of help has to be counted here.
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 14);
  // The three escaped bytes are the UTF-8 form of the long dash.
  EXPECT_EQ(usage.substr(0, usage.find('\n')), "zelvo-studio-engine \xe2\x80\x94 Zelvo Studio audio engine");
}

TEST(CommandLine, ServeModeAcceptsItsOptionsAndEndsWithZero) {
  // An infinite number and a text option that swallows a switch name pass the scan.
  Outcome r = run({"--no-audio", "--parent-pid", "+4294967295", "--tail", "inf", "--factory-dir", "--no-audio",
               "--packs-dir", "/tmp"});
  EXPECT_EQ(r.status, 0);
  // The message shows that the end of input stopped the engine, and that the extreme pid and the
  // infinite tail did not prevent it from serving.
  EXPECT_NE(r.err.find("[engine] stdin closed; exiting\n"), std::string::npos) << r.err;
}

TEST(CommandLine, ScanCacheIsRegisteredOrWarnedAbout) {
  testsupport::TempDir dir;
  // Three records in three shapes: an object, an array with the fields by position, and an object
  // with only an id. The first two register and the third is skipped for its missing name, which
  // gives the count of 2 below.
  std::ofstream(dir.file("scan.json"))
      << R"({"plugins":[{"id":"vst3:a","name":"A","kind":"effect","path":"/a.vst3"},)"
         R"(["clap:b","B","instrument","Synth","",[],"/b.clap","clap"],{"id":"clap:c"}]})";
  std::ofstream(dir.file("bad.json")) << "{\n  nope";
  // In UTF-8 the byte E9 must be followed by two continuation bytes, and here a quote follows, so
  // the text is refused before it is parsed.
  std::ofstream(dir.file("latin1.json")) << "[{\"name\":\"Caf\xe9\"}]";
  // Here the list itself has the wrong type. That is reported like one bad descriptor, and the
  // engine still logs a count, of 0.
  std::ofstream(dir.file("object.json")) << R"({"plugins":{}})";
  // A record repeated in the cache is one plug-in.
  std::ofstream(dir.file("twice.json"))
      << R"([{"id":"vst3:a","name":"A","kind":"effect","path":"/a.vst3"},)"
         R"({"id":"vst3:a","name":"A","kind":"effect","path":"/a.vst3"},)"
         R"({"id":"clap:b","name":"B","kind":"instrument","path":"/b.clap"}])";
  // A deeply nested record is skipped without copying or walking it.
  std::ofstream(dir.file("deep.json")) << R"({"plugins":[{"x":)" + std::string(200000, '[') +
                                              std::string(200000, ']') + "}]}";
  struct Case {
    std::string file;
    std::string err;  // lines standard error must hold, in order
  } cases[] = {
      {dir.file("scan.json"), "[plugins] skipped a descriptor: missing field `name`\n"
                              "[info] registered 2 third-party plugins from " + dir.file("scan.json") + "\n"},
      {dir.file("none.json"), "[warn] Cannot read " + dir.file("none.json") + ": No such file or directory\n"},
      {dir.file("bad.json"), "[warn] " + dir.file("bad.json") + " is not valid JSON: "},
      {dir.file("latin1.json"),
       "[warn] Cannot read " + dir.file("latin1.json") + ": stream did not contain valid UTF-8\n"},
      {dir.file("object.json"), "[plugins] skipped a descriptor: plugins must be an array\n"
                                "[info] registered 0 third-party plugins from " + dir.file("object.json") + "\n"},
      {dir.path(), "[warn] Cannot read " + dir.path() + ": Is a directory\n"},
      {dir.file("twice.json"), "[info] registered 2 third-party plugins from " + dir.file("twice.json") + "\n"},
      {dir.file("deep.json"), "[plugins] skipped a descriptor: missing field `id`\n"
                              "[info] registered 0 third-party plugins from " + dir.file("deep.json") + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Outcome r = run({"--no-audio", "--plugins", c.file});
    EXPECT_EQ(r.status, 0);
    // The search is for one unbroken piece of text, so in the two-line cases the lines must also
    // be adjacent.
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // The engine starts either way.
    EXPECT_NE(r.err.find("[engine] stdin closed; exiting\n"), std::string::npos) << r.err;
  }
  // The parser's message carries the line and column.
  Outcome bad = run({"--no-audio", "--plugins", dir.file("bad.json")});
  EXPECT_NE(bad.err.find("line 2, column 4"), std::string::npos) << bad.err;
}

TEST(CommandLine, HostedPlugInsWithoutAHostSayThisPlatformCannotHostThem) {
  testsupport::TempDir dir;
  std::ofstream(dir.file("scan.json"))
      << R"([{"id":"vst3:syn","name":"Syn","kind":"instrument","path":"/s.vst3"},)"
         R"({"id":"clap:fx","name":"Fx","kind":"effect","path":"/f.clap"}])";
  // Without the variable no plug-in host is named from outside, so the reason given must be the
  // platform, whatever the tester's environment holds.
  Proc p(testsupport::bin_path("zelvo-studio-engine"), {"--no-audio", "--plugins", dir.file("scan.json")},
         {.env_unset = {"ZELVO_PLUGINHOST"}});
  // The project uses both scanned plug-ins in the right roles, the instrument on a channel and the
  // effect on the master insert, so the only obstacle left is hosting.
  auto reply = p.request(nlohmann::json::parse(R"({"id":1,"cmd":"loadProject","version":1,"project":{
    "channels":{"c1":{"generator":{"type":"vst3:syn"}}},
    "mixer":{"inserts":{"m":{"isMaster":true,"slots":{"s1":{"type":"clap:fx"}},"slotOrder":["s1"]}}}}})"));
  ASSERT_TRUE(reply) << p.stderr_text();
  std::vector<std::string> warnings;
  // The expected messages are spread over two kinds of event. Each kind is read until none arrives
  // for 1 s, and the order between the kinds is lost, so the checks below search the list instead
  // of indexing it.
  for (const char* name : {"log", "plugin"}) {
    while (auto e = p.read_event(name, 1000ms)) warnings.push_back(e->value("message", ""));
  }
  const std::string why = "plugin hosting is only available on Windows";
  EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                      "Instrument 'vst3:syn' is not available (" + why + "); its channels stay silent"),
            warnings.end())
      << ::testing::PrintToString(warnings);
  EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                      "Effect 'clap:fx' is not available (" + why + "); passing audio through"),
            warnings.end())
      << ::testing::PrintToString(warnings);
  // This message uses the name from the scan file, while the two above give the id written in the
  // project.
  EXPECT_NE(std::find(warnings.begin(), warnings.end(), "Syn couldn't load: " + why), warnings.end())
      << ::testing::PrintToString(warnings);
  // Pointing to a missing host program would mislead here, as no such file could help on this
  // platform.
  EXPECT_EQ(p.stderr_text().find("not found next to the engine"), std::string::npos) << p.stderr_text();

  // A plug-in of the wrong kind could not play there on any platform.
  reply = p.request(nlohmann::json::parse(R"({"id":2,"cmd":"loadProject","version":1,"project":{
    "channels":{"c1":{"generator":{"type":"clap:fx"}}},
    "mixer":{"inserts":{"m":{"isMaster":true,"slots":{"s1":{"type":"vst3:syn"}},"slotOrder":["s1"]}}}}})"));
  ASSERT_TRUE(reply) << p.stderr_text();
  // The messages of the first project must go, or they would break the check below that no warning
  // mentions Windows.
  warnings.clear();
  for (const char* name : {"log", "plugin"}) {
    while (auto e = p.read_event(name, 1000ms)) warnings.push_back(e->value("message", ""));
  }
  for (const std::string expected :
       {"Instrument 'clap:fx' is not available; its channels stay silent", "Fx is an effect, not an instrument",
        "Effect 'vst3:syn' is not available; passing audio through", "Syn is an instrument, not an effect"})
    EXPECT_NE(std::find(warnings.begin(), warnings.end(), expected), warnings.end())
        << expected << " in " << ::testing::PrintToString(warnings);
  // When the kind is wrong, the platform must not be blamed, not even in addition.
  for (const auto& w : warnings) EXPECT_EQ(w.find("Windows"), std::string::npos) << w;
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(5000ms), 0);
}

TEST(CommandLine, FactoryGenerationRunsInsteadOfARenderAndFailsWithASentence) {
  testsupport::TempDir dir;
  // A regular file in the place of the parent folder makes creation fail for any user, which
  // removing write permission would not do for root.
  std::ofstream(dir.file("plain")) << "x";
  const std::string target = dir.file("plain") + "/factory";
  // --render without --out would end with status 2 by itself, so the status 1 below shows that the
  // factory run took its place.
  Outcome gen = run({"--gen-factory", target, "--render", "x.json"});
  EXPECT_EQ(gen.status, 1);
  EXPECT_EQ(gen.out, "");
  EXPECT_EQ(gen.err, "Failed to generate the factory sounds in " + target + ": Cannot create folder " + target +
                         ": Not a directory\n");
}

TEST(CommandLineRender, ChecksBeforeRendering) {
  testsupport::TempDir dir;
  // A small valid project, so the cases that use it get past reading and fail on the option under
  // test.
  std::ofstream(dir.file("p.json")) << R"({"transport":{"bpm":120}})";
  // A complete object followed by more text: parsing must not stop at the closing brace and accept
  // the file.
  std::ofstream(dir.file("trailing.json")) << R"({"transport":{}} extra)";
  std::ofstream(dir.file("latin1.json")) << "{\"transport\":{\"name\":\"Caf\xe9\"}}";
  std::filesystem::create_directory(dir.file("folder.json"));
  const std::string p = dir.file("p.json");
  // Status 2 means the options are incomplete or unknown, which is found before the project is
  // opened: the first row names a missing file and still hears only about --out. Status 1 covers
  // reading and rendering. A --start without --scope already asks for a range, and its value 0
  // counts as given. The name O.MP3 selects MP3 without --format, whatever its letter case.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // the whole of standard error, or its beginning when it ends in "…"
  } cases[] = {
      {{"--render", dir.file("missing.json")}, 2, "--render needs --out <file.wav|file.mp3>\n"},
      {{"--render", p, "--out", "o.wav", "--scope", "Song"}, 2, "Unknown --scope 'Song' (song, pattern or range)\n"},
      {{"--render", p, "--out", "o.wav", "--start", "0"}, 2, "--scope range needs --start <tick> and --end <tick>\n"},
      {{"--render", p, "--out", "o.wav", "--scope", "range", "--end", "5"}, 2,
       "--scope range needs --start <tick> and --end <tick>\n"},
      {{"--render", dir.file("missing.json"), "--out", "o.wav"}, 1, "Cannot read " + dir.file("missing.json") + ": …"},
      {{"--render", dir.file("trailing.json"), "--out", "o.wav"}, 1,
       dir.file("trailing.json") + " is not valid JSON: …"},
      // Read as UTF-8 text before any parsing: a folder or other bytes cannot be read.
      {{"--render", dir.file("folder.json"), "--out", "o.wav"}, 1,
       "Cannot read " + dir.file("folder.json") + ": Is a directory\n"},
      {{"--render", dir.file("latin1.json"), "--out", "o.wav"}, 1,
       "Cannot read " + dir.file("latin1.json") + ": stream did not contain valid UTF-8\n"},
      {{"--render", p, "--out", dir.file("O.MP3")}, 1,
       "Render failed: MP3 export needs Windows' MP3 encoder (Media Foundation), which only Windows has\n"},
      {{"--render", p, "--out", dir.file("x"), "--format", "flac"}, 1,
       "Render failed: Unknown render format 'flac' (use wav16, wav24, wav32f or mp3)\n"},
      {{"--render", p, "--out", dir.file("x.wav"), "--start", "100", "--end", "50"}, 1,
       "Render failed: Invalid render range 100..50\n"},
      {{"--render", p, "--out", ""}, 1, "Render failed: Render path is empty\n"},
      {{"--render", p, "--out", "", "--stems"}, 1, "Render failed: Stem export needs a folder\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    // The ellipsis is one character but three bytes in UTF-8, hence the 3. The size test comes
    // first because size() - 3 would wrap round on a shorter string. What remains must stand at
    // the very start of standard error.
    if (c.err.size() >= 3 && c.err.compare(c.err.size() - 3, 3, "…") == 0)
      EXPECT_EQ(r.err.rfind(c.err.substr(0, c.err.size() - 3), 0), 0u) << r.err;
    else
      EXPECT_EQ(r.err, c.err);
  }
}

// The output keeps the protocol's path rules: the project the render reads
// is never written over, and a path that names no file is refused before
// anything is made, each with a sentence and status 1. Once "--out p.json"
// made the project a WAV, and "mix/", "mix/." and "mix//" a file "mix".
TEST(CommandLineRender, NeverWritesOverItsProjectOrToAPathThatNamesNoFile) {
  testsupport::TempDir dir;
  const std::string project = R"({"mixer":{"masterId":"m","inserts":{"m":{"name":"Master"}}}})";
  std::ofstream(dir.file("p.json")) << project;
  // The link has another name but leads to the project, so comparing path text would not be enough
  // to refuse it.
  std::filesystem::create_symlink(dir.file("p.json"), dir.file("link.json"));
  testsupport::ProcOptions in_dir;
  // Relative paths are resolved against this folder. The messages show the output in full and
  // tidied, so "./p.json" appears as p.json inside the folder and "mix//" as "mix/", while the
  // project keeps the spelling it was given.
  in_dir.cwd = dir.path();
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--render", dir.file("p.json"), "--out", dir.file("p.json")},
       "Render failed: Cannot write " + dir.file("p.json") + ": the output would replace the project " +
           dir.file("p.json") + "\n"},
      {{"--render", "p.json", "--out", "./p.json"},
       "Render failed: Cannot write " + dir.file("p.json") + ": the output would replace the project p.json\n"},
      {{"--render", "p.json", "--out", "link.json", "--format", "wav16"},
       "Render failed: Cannot write " + dir.file("link.json") + ": the output would replace the project p.json\n"},
      {{"--render", "p.json", "--out", "mix/"}, "Render failed: Cannot write " + dir.file("mix/") + ": Is a directory\n"},
      {{"--render", "p.json", "--out", "mix/."},
       "Render failed: Cannot write " + dir.file("mix/.") + ": Is a directory\n"},
      {{"--render", "p.json", "--out", "mix//"}, "Render failed: Cannot write " + dir.file("mix/") + ": Is a directory\n"},
      {{"--render", "p.json", "--out", "new/mix/.."},
       "Render failed: Cannot write " + dir.file("new/mix/..") + ": Is a directory\n"},
  };
  for (const auto& c : cases) {
    // Index 3 is the value of --out, the part that differs from case to case.
    SCOPED_TRACE(c.args[3]);
    Outcome r = run(c.args, in_dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    // The listing is taken after each case, so a leftover "mix" or "new" is blamed on the case
    // that made it. It is sorted because directory order is not defined.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"link.json", "p.json"}));
    std::ifstream in(dir.file("p.json"));
    // The file is compared byte by byte with what was written. If it was damaged it is put back,
    // so that the remaining cases still start from a valid project and report only their own
    // failures.
    if (std::string(std::istreambuf_iterator<char>(in), {}) != project) {
      ADD_FAILURE() << "the project was written over";
      std::ofstream(dir.file("p.json")) << project;
    }
  }
  // A stem folder may end in a separator: it is the folder.
  Outcome stems = run({"--render", "p.json", "--out", "stems/", "--stems"}, in_dir);
  ASSERT_EQ(stems.status, 0) << stems.err;
  // The reported path has lost the trailing separator.
  EXPECT_EQ(nlohmann::json::parse(stems.out)["path"], dir.file("stems"));
}

// The project file becomes the model first: its warnings come before the
// render's own lines and never stop it.
TEST(CommandLineRender, PrintsProjectWarningsBeforeRendering) {
  testsupport::TempDir dir;
  std::string many = R"({"channels":{)";
  // Makes channels c00 to c24, each with text where a volume belongs. The two-digit numbers keep
  // name order and number order the same, so the twentieth warning is for c19. Doubled braces are
  // how fmt writes a single one.
  for (int i = 0; i < 25; ++i) many += (i ? "," : "") + fmt::format(R"("c{:02}":{{"volume":"loud"}})", i);
  many += "}}";
  // Two faults, a tempo given as text and a mute given as a number, beside a channel "a" with
  // nothing wrong. Only the faulty parts are skipped, and the render still ends with status 0.
  std::ofstream(dir.file("warn.json")) << R"({"transport":{"bpm":"fast"},"channels":{"b":{"mute":1},"a":{}}})";
  std::ofstream(dir.file("many.json")) << many;
  // The brackets balance, so the text is well-formed JSON and only its depth, 600 against the
  // permitted 512, can be the reason for refusal.
  std::ofstream(dir.file("deep.json")) << std::string(600, '[') + std::string(600, ']');
  auto lines_of = [](const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  };
  auto starts = [](const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; };

  Outcome warn = run({"--render", dir.file("warn.json"), "--out", dir.file("o.wav")});
  EXPECT_EQ(warn.status, 0) << warn.err;
  auto lines = lines_of(warn.err);
  // Two warnings and the closing line are the least there can be; the assert also keeps the
  // indexing below in range.
  ASSERT_GE(lines.size(), 3u) << warn.err;
  // The space before the colon is where a channel's id would stand; the transport has none.
  EXPECT_TRUE(starts(lines[0], "[warn] Skipped invalid transport : ")) << lines[0];
  EXPECT_TRUE(starts(lines[1], "[warn] Skipped invalid channel b: ")) << lines[1];
  EXPECT_TRUE(starts(lines.back(), "[info] rendered ")) << lines.back();

  Outcome deep = run({"--render", dir.file("deep.json"), "--out", dir.file("o.wav")});
  EXPECT_EQ(deep.status, 1);
  EXPECT_EQ(deep.err, dir.file("deep.json") + " is not valid JSON: nested 600 levels deep; at most 512 are allowed\n");

  // More warnings than the model keeps: the first 20, then the summary.
  Outcome r = run({"--render", dir.file("many.json"), "--out", dir.file("o.wav")});
  EXPECT_EQ(r.status, 0);
  lines = lines_of(r.err);
  // That is 20 warnings, the summary and the closing line.
  ASSERT_GE(lines.size(), 22u) << r.err;
  EXPECT_TRUE(starts(lines[0], "[warn] Skipped invalid channel c00: ")) << lines[0];
  EXPECT_TRUE(starts(lines[19], "[warn] Skipped invalid channel c19: ")) << lines[19];
  // 25 faulty channels less the 20 shown leaves 5.
  EXPECT_EQ(lines[20], "[warn] …and 5 more project data warnings");
  EXPECT_TRUE(starts(lines.back(), "[info] rendered ")) << lines.back();
}

// The example project renders to a file whose length, rate and format soxi
// confirms, and the result line says so too.
TEST(CommandLineRender, RendersTheExampleProject) {
  testsupport::TempDir dir;
  // The first parent_path() goes from the fixtures folder to tests and the second to the project
  // root, where examples lies.
  const std::string project =
      (std::filesystem::path(ZELVO_FIXTURES_DIR).parent_path().parent_path() / "examples" / "demo-project.json")
          .string();
  const std::string out = dir.file("demo.wav");
  Outcome r = run({"--render", project, "--out", out, "--format", "wav16", "--sample-rate", "44100", "--tail", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto result = nlohmann::json::parse(r.out);
  EXPECT_EQ(result["path"], out);
  const double seconds = result["durationSec"].get<double>();
  // The requested tail alone is 1 s, so the file has to be longer than that to hold any music.
  EXPECT_GT(seconds, 1.0);
  EXPECT_EQ(dsptest::sh_out("soxi -r " + dsptest::q(out)), "44100\n");
  EXPECT_EQ(dsptest::sh_out("soxi -b " + dsptest::q(out)), "16\n");
  EXPECT_EQ(dsptest::sh_out("soxi -c " + dsptest::q(out)), "2\n");
  // soxi -s counts samples per channel, so the stereo file needs no division by two. Rounding to
  // the nearest sample absorbs the small error of multiplying seconds by the rate.
  EXPECT_EQ(std::stoll(dsptest::sh_out("soxi -s " + dsptest::q(out))), std::llround(seconds * 44100));
  // The measured loudness, a 32-bit value, prints in its own shortest form
  // (before, widened: -16.299999237060547 for -16.3).
  const auto at = r.out.find("\"lufsIntegrated\":");
  ASSERT_NE(at, std::string::npos) << r.out;
  // The number is cut out of the raw line, from after the colon to the next comma or brace,
  // because a parsed value no longer tells how it was written.
  const auto start = at + std::string("\"lufsIntegrated\":").size();
  const std::string text = r.out.substr(start, r.out.find_first_of(",}", start) - start);
  char buf[32];
  // Without a precision argument to_chars writes the fewest digits that read back as the same
  // value. It has to be given the float: the same number as a double would need the long form.
  std::string shortest(buf, std::to_chars(buf, buf + sizeof buf, result["lufsIntegrated"].get<float>()).ptr);
  // to_chars writes a whole value such as -16 without a point, while the result line is expected
  // to show -16.0.
  if (shortest.find_first_of(".e") == std::string::npos) shortest += ".0";
  EXPECT_EQ(text, shortest);
}

}  // namespace cli_test
