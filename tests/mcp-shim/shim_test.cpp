// The relay's parsers and builders: options, configuration path and file,
// the answers it writes itself, the manifest lookup, UTF-8 handling and the
// detached launch.

#include "mcp-shim/shim.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/proc.h"

namespace shim_test {

using json = nlohmann::json;
using mcp::shim::Info;
namespace fs = std::filesystem;

// A name that is absent from the map gives nullopt, while a name mapped to "" gives an empty
// string, so a case can tell unset from empty. The lambda captures the map by value because the
// returned Env outlives the parameter.
mcp::shim::Env env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Missing parent folders are made first, and an existing file is replaced. The stream is a
// temporary, destroyed at the end of its statement, so the text is flushed and closed before the
// caller reads the file back. Binary mode keeps the bytes as given, which the cases with a
// byte-order mark need.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// One row of the option table: env and args are the input, and the remaining fields hold what
// parse_command_line must give for them. The order within unknown matters, since the vectors are
// compared element by element.
struct OptCase {
  const char* name;
  std::map<std::string, std::string> env;
  std::vector<std::string> args;
  std::string client;
  bool autolaunch;
  std::optional<std::string> config;
  Info info;
  std::vector<std::string> unknown;
};

TEST(RelayOptions, EnvironmentThenCommandLine) {
  // Each row pins one rule. A trailing "--client" without a value keeps the earlier name, but a
  // trailing "--config" clears the path. Autolaunch goes off for "0" or "false" in any letter
  // case, not for "no", "off" or " false". A variable that is not UTF-8 counts as unset. In
  // unknown_then_version, "--bogus" is collected, "--version" ends the parse, and "--also" is
  // therefore not reported.
  const std::vector<OptCase> cases = {
      {"defaults", {}, {}, "mcp-client", true, std::nullopt, Info::none, {}},
      {"client_from_env", {{"ZELVO_MCP_CLIENT", "Claude"}}, {}, "Claude", true, std::nullopt, Info::none, {}},
      {"client_env_not_utf8", {{"ZELVO_MCP_CLIENT", "bad\xff"}}, {}, "mcp-client", true, std::nullopt, Info::none, {}},
      {"client_option_overrides", {{"ZELVO_MCP_CLIENT", "a"}}, {"--client", "b"}, "b", true, std::nullopt, Info::none, {}},
      {"client_last_keeps_env", {{"ZELVO_MCP_CLIENT", "a"}}, {"--client"}, "a", true, std::nullopt, Info::none, {}},
      {"client_last_keeps_earlier", {}, {"--client", "x", "--client"}, "x", true, std::nullopt, Info::none, {}},
      {"client_takes_dashes", {}, {"--client", "--no-launch"}, "--no-launch", true, std::nullopt, Info::none, {}},
      {"config_set", {}, {"--config", "/a/mcp.json"}, "mcp-client", true, "/a/mcp.json", Info::none, {}},
      {"config_last_clears", {}, {"--config", "/a", "--config"}, "mcp-client", true, std::nullopt, Info::none, {}},
      {"no_launch", {}, {"--no-launch"}, "mcp-client", false, std::nullopt, Info::none, {}},
      {"autolaunch_0", {{"ZELVO_AUTOLAUNCH", "0"}}, {}, "mcp-client", false, std::nullopt, Info::none, {}},
      {"autolaunch_FALSE", {{"ZELVO_AUTOLAUNCH", "FALSE"}}, {}, "mcp-client", false, std::nullopt, Info::none, {}},
      {"autolaunch_FaLsE", {{"ZELVO_AUTOLAUNCH", "FaLsE"}}, {}, "mcp-client", false, std::nullopt, Info::none, {}},
      {"autolaunch_no", {{"ZELVO_AUTOLAUNCH", "no"}}, {}, "mcp-client", true, std::nullopt, Info::none, {}},
      {"autolaunch_off", {{"ZELVO_AUTOLAUNCH", "off"}}, {}, "mcp-client", true, std::nullopt, Info::none, {}},
      {"autolaunch_empty", {{"ZELVO_AUTOLAUNCH", ""}}, {}, "mcp-client", true, std::nullopt, Info::none, {}},
      {"autolaunch_blank_false", {{"ZELVO_AUTOLAUNCH", " false"}}, {}, "mcp-client", true, std::nullopt, Info::none, {}},
      {"autolaunch_not_utf8", {{"ZELVO_AUTOLAUNCH", "0\xff"}}, {}, "mcp-client", true, std::nullopt, Info::none, {}},
      {"case_differs_is_unknown", {}, {"-v", "--Version"}, "mcp-client", true, std::nullopt, Info::none, {"-v", "--Version"}},
      {"unknown_then_version", {}, {"--bogus", "--version", "--also"}, "mcp-client", true, std::nullopt, Info::version, {"--bogus"}},
      {"short_version", {}, {"-V"}, "mcp-client", true, std::nullopt, Info::version, {}},
      {"help", {}, {"-h"}, "mcp-client", true, std::nullopt, Info::help, {}},
      {"print_config_path", {}, {"--config", "/x", "--print-config-path"}, "mcp-client", true, "/x", Info::print_config_path, {}},
  };
  for (const auto& c : cases) {
    // The checks below are shared by all rows, so a failure needs the row's name to be traceable.
    SCOPED_TRACE(c.name);
    auto cl = mcp::shim::parse_command_line(c.args, env_of(c.env));
    EXPECT_EQ(cl.opts.client, c.client);
    EXPECT_EQ(cl.opts.autolaunch, c.autolaunch);
    EXPECT_EQ(cl.opts.config, c.config);
    EXPECT_EQ(cl.info, c.info);
    EXPECT_EQ(cl.unknown, c.unknown);
  }
}

TEST(RelayOptions, InformationalTexts) {
  EXPECT_EQ(mcp::shim::version_line(), "zelvo-studio-mcp 0.1.0\n");
  EXPECT_EQ(mcp::shim::help_text(),
            "zelvo-studio-mcp 0.1.0: stdio MCP relay to Zelvo Studio.\n"
            "  --client <name>   label shown in Zelvo Studio\n"
            "  --config <path>   mcp.json (default: see --print-config-path)\n"
            "  --no-launch       never start Zelvo Studio automatically\n"
            "  --print-config-path, --version\n");
}

// Runs the built program, to show that the parsed modes lead to the right output streams and exit
// code. read_line gives the line without the newline that version_line carries.
TEST(RelayOptions, InformationalModesThroughTheProgram) {
  testsupport::Proc v(testsupport::bin_path("zelvo-studio-mcp"), {"--bogus", "--version"});
  EXPECT_EQ(v.read_line(), "zelvo-studio-mcp 0.1.0");
  EXPECT_EQ(v.wait_exit(), 0);
  // The warning belongs on standard error: standard output carries the protocol, and here the
  // version line must be the first thing on it.
  EXPECT_TRUE(v.wait_stderr("[zelvo-studio-mcp] ignoring unknown argument --bogus\n")) << v.stderr_text();

  testsupport::ProcOptions po;
  // The variable names a path in a folder that does not exist, and "--config" names a different
  // one. The printed path must be the variable's, so this mode reports the default location and
  // does not require the file to be there.
  po.env_set = {{"ZELVO_STUDIO_MCP_CONFIG", "/no/such/dir/mcp.json"}};
  testsupport::Proc p(testsupport::bin_path("zelvo-studio-mcp"), {"--config", "/elsewhere/mcp.json", "--print-config-path"},
                      po);
  EXPECT_EQ(p.read_line(), "/no/such/dir/mcp.json");
  EXPECT_EQ(p.wait_exit(), 0);
}

TEST(RelayConfigPath, CandidatesAndOverrides) {
  testsupport::TempDir dir;
  fs::path base = fs::path(dir.path()) / "cfg";
  fs::path first = base / "Zelvo Studio" / "mcp.json";
  fs::path second = base / "zelvo-studio" / "mcp.json";
  // HOME is set as well, so the results below also show that XDG_CONFIG_HOME wins over it.
  auto xdg = env_of({{"XDG_CONFIG_HOME", base.string()}, {"HOME", "/home/nobody"}});

  // The variable's path is returned as it stands, although no such file exists; the search for an
  // existing candidate applies to the other cases.
  EXPECT_EQ(mcp::shim::default_config_path(env_of({{"ZELVO_STUDIO_MCP_CONFIG", "/no/such.json"}})), "/no/such.json");
  EXPECT_EQ(mcp::shim::default_config_path(xdg), first) << "neither exists: the Zelvo Studio path";
  EXPECT_EQ(mcp::shim::default_config_path(env_of({{"HOME", "/home/u"}})), "/home/u/.config/Zelvo Studio/mcp.json");
  // An empty XDG_CONFIG_HOME counts as unset and falls back to HOME/.config. With HOME missing
  // too, the path starts at the current folder, as the next check shows.
  EXPECT_EQ(mcp::shim::default_config_path(env_of({{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", ""}})),
            "/home/u/.config/Zelvo Studio/mcp.json");
  EXPECT_EQ(mcp::shim::default_config_path(env_of({})), "./.config/Zelvo Studio/mcp.json");

  // From here the order of steps matters, because each one changes which candidates exist: first
  // the second alone, then a dangling link in first place, then both as real files, where the
  // first wins.
  write_file(second, "{}");
  EXPECT_EQ(mcp::shim::default_config_path(xdg), second);
  fs::create_directories(first.parent_path());
  fs::create_symlink(base / "missing.json", first);
  EXPECT_EQ(mcp::shim::default_config_path(xdg), second) << "a dangling link counts as missing";
  // Without this removal, the write would follow the link and create missing.json, and the last
  // check would then test a link to a file instead of a plain file.
  fs::remove(first);
  write_file(first, "{}");
  EXPECT_EQ(mcp::shim::default_config_path(xdg), first);
}

TEST(RelayConfigFile, Parsing) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // Both pipe and token must be strings, and the text must hold one object with nothing but white
  // space after it. Leading byte-order marks are skipped, even two in a row. In not_utf8 the bad
  // byte sits in a key the relay does not use, and still the whole text is refused.
  const std::vector<Case> cases = {
      {"plain", R"({"pipe":"/s","token":"t"})", true},
      {"two_boms", "\xEF\xBB\xBF\xEF\xBB\xBF{\"pipe\":\"/s\",\"token\":\"t\"}", true},
      {"white_space_around", " \n{\"pipe\":\"/s\",\"token\":\"t\"}\n\t", true},
      {"token_number", R"({"pipe":"/s","token":5})", false},
      {"pipe_missing", R"({"token":"t"})", false},
      {"not_object", R"(["/s","t"])", false},
      {"trailing_garbage", R"({"pipe":"/s","token":"t"} x)", false},
      {"two_values", R"({"pipe":"/s","token":"t"}{})", false},
      {"not_utf8", "{\"pipe\":\"/s\",\"token\":\"t\",\"x\":\"\xff\"}", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mcp::shim::parse_config(c.text).has_value(), c.ok);
  }

  // Entries of appArgs that are not strings are dropped and the others keep their order:
  // ["-a",1,null,"b"] becomes "-a", "b". The unknown key x does no harm.
  auto cfg = mcp::shim::parse_config(R"({"pipe":"/s","token":"t","appExePath":"/app","appArgs":["-a",1,null,"b"],"x":1})");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->pipe, "/s");
  EXPECT_EQ(cfg->token, "t");
  EXPECT_EQ(cfg->app_exe_path, "/app");
  EXPECT_EQ(cfg->app_args, (std::vector<std::string>{"-a", "b"}));

  // A wrong type in an optional field is treated as if the field were absent, so a usable pipe and
  // token are not lost over it. Wrong types in the two required fields reject the file, as
  // token_number shows above.
  auto odd = mcp::shim::parse_config(R"({"pipe":"/s","token":"t","appExePath":7,"appArgs":"-a"})");
  ASSERT_TRUE(odd);
  EXPECT_FALSE(odd->app_exe_path);
  EXPECT_TRUE(odd->app_args.empty());

  testsupport::TempDir dir;
  EXPECT_FALSE(mcp::shim::read_config(dir.file("missing.json")));
  EXPECT_FALSE(mcp::shim::read_config(dir.path())) << "a folder is unreadable";
  write_file(dir.file("mcp.json"), R"({"pipe":"/s","token":"t"})");
  EXPECT_TRUE(mcp::shim::read_config(dir.file("mcp.json")));
}

TEST(RelayOutput, AnswersAreCompactWithSortedKeys) {
  using mcp::shim::dump;
  // The comparison is on exact text, so it fixes the key order and the absence of spaces as well
  // as the values.
  EXPECT_EQ(dump(mcp::shim::rpc_error(7, -32700, "Parse error")),
            R"({"error":{"code":-32700,"message":"Parse error"},"id":7,"jsonrpc":"2.0"})");
  // A failed tools/call is answered with a result marked isError, not with a JSON-RPC error. The
  // dash in the message must come out as plain UTF-8, not as an escape.
  EXPECT_EQ(dump(mcp::shim::failure_answer("a", "tools/call", false, "Zelvo Studio isn't running — start it and retry.")),
            R"({"id":"a","jsonrpc":"2.0","result":{"content":[{"text":"Zelvo Studio isn't running — start it and retry.","type":"text"}],"isError":true}})");
  // The third argument adds resultType to a tool result. In the prompts/get case below it is true
  // as well but changes nothing, since other methods get an error with code -32000.
  EXPECT_EQ(dump(mcp::shim::failure_answer(1, "tools/call", true, "x")),
            R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"x","type":"text"}],"isError":true,"resultType":"complete"}})");
  EXPECT_EQ(dump(mcp::shim::failure_answer(nullptr, "prompts/get", true, "x")),
            R"({"error":{"code":-32000,"message":"x"},"id":null,"jsonrpc":"2.0"})");
}

TEST(RelayJson, ExactlyOneValueOfBoundedDepth) {
  using mcp::shim::parse_one;
  EXPECT_TRUE(parse_one(" {} "));
  EXPECT_FALSE(parse_one("1 2"));
  EXPECT_FALSE(parse_one("{} x"));
  EXPECT_FALSE(parse_one(""));
  EXPECT_FALSE(parse_one("\xEF\xBB\xBF{}")) << "a byte-order mark is not white space";
  // The limit is inclusive: 128 nested arrays are accepted and 129 are refused.
  EXPECT_TRUE(parse_one(std::string(128, '[') + std::string(128, ']')));
  EXPECT_FALSE(parse_one(std::string(129, '[') + std::string(129, ']')));
  // A million levels must give a plain refusal. A parser that recursed once per level could
  // exhaust the stack before it answered.
  EXPECT_FALSE(parse_one(std::string(1'000'000, '[') + std::string(1'000'000, ']')));
  // The escaped quote does not end the string, so the two brackets after it are still text. A
  // depth count that ignored escapes would leave the string too early and count them.
  EXPECT_TRUE(parse_one(R"({"a":"[[[[{{{{\"]]"})")) << "brackets inside strings do not nest";
}

// Routing reads a message at any depth; what nests past 128 levels is left
// out of what is kept, never read recursively.
TEST(RelayJson, MessagesOfAnyDepthAreReadForRouting) {
  using mcp::shim::parse_message;
  // The message's own object and params add two levels around the arrays. With 126 arrays the
  // depth is 128 and everything is kept; with 130 it is 132 and the message is pruned.
  auto nested = [](int levels) {
    return R"({"id":"deep","method":"tools/call","params":{"arguments":)" + std::string(levels, '[') +
           std::string(levels, ']') + "}}";
  };
  for (int levels : {1, 126, 130, 1'000'000}) {
    SCOPED_TRACE(levels);
    // Declared inside the loop so that a true left by a deep message cannot carry over into the
    // next one.
    bool pruned = false;
    auto m = parse_message(nested(levels), pruned);
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)["id"], "deep");
    EXPECT_EQ((*m)["method"], "tools/call");
    EXPECT_EQ(pruned, levels > 126);
    // The same texts go to parse_one for contrast: it refuses what parse_message prunes.
    EXPECT_EQ(mcp::shim::parse_one(nested(levels)).has_value(), levels <= 126);
  }
  bool pruned = false;
  // Pruning must not hide bad syntax. This text lacks its opening brace, the next has 200 opening
  // brackets against 199 closing ones, and the last holds two values; each is refused although the
  // first two go past the depth limit.
  EXPECT_FALSE(parse_message(nested(200).substr(1), pruned));
  EXPECT_FALSE(parse_message(std::string(200, '[') + std::string(199, ']'), pruned));
  EXPECT_FALSE(parse_message("{} {}", pruned));
}

TEST(RelayJson, RoutingTextReplacesOnlyHalvesOfSurrogatePairs) {
  struct Case {
    const char* raw;
    const char* want;
  } cases[] = {
      {R"({"t":"\ud83c"})", R"({"t":"\ufffd"})"},
      {R"({"t":"\udfb5x"})", R"({"t":"\ufffdx"})"},
      {R"({"t":"\uD83C\uDFB5"})", R"({"t":"\uD83C\uDFB5"})"},
      {R"({"t":"\ud83c\ud83c\udfb5"})", R"({"t":"\ufffd\ud83c\udfb5"})"},
      {R"({"t":"\\ud83c"})", R"({"t":"\\ud83c"})"},
      {R"({"\ud83c":1})", R"({"\ufffd":1})"},
      {R"({"t":"\ud83c\n"})", R"({"t":"\ufffd\n"})"},
      {R"({"t":"\ud8"})", R"({"t":"\ud8"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp::shim::routing_text(c.raw), c.want) << c.raw;
  bool pruned = false;
  // The JSON library refuses a lone surrogate escape, so the message can be routed because
  // routing_text has replaced it first.
  EXPECT_TRUE(mcp::shim::parse_message(mcp::shim::routing_text(R"({"id":1,"t":"\ud83c"})"), pruned));
}

TEST(RelayJson, WithIdReplacesOnlyTheTopLevelId) {
  using mcp::shim::with_id;
  struct Case {
    const char* raw;
    const char* want;
  } cases[] = {
      {R"({"id":1,"method":"initialize"})", R"({"id":"r","method":"initialize"})"},
      {R"( { "method" : "x" , "id" : [1, {"id": 2}] , "p":{"id":3}} )", R"( { "method" : "x" , "id" : "r" , "p":{"id":3}} )"},
      {R"({"\u0069d":"a]}\"","p":"id"})", R"({"\u0069d":"r","p":"id"})"},
      {R"({"id":1,"id":2.50})", R"({"id":1,"id":"r"})"},
      {R"({"params":{"id":1}})", R"({"params":{"id":1},"id":"r"})"},
      {R"({ })", R"({ "id":"r"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(with_id(c.raw, R"("r")"), c.want) << c.raw;
}

TEST(RelayUtf8, ValidityReplacementAndBlankLines) {
  using mcp::shim::utf8_lossy;
  EXPECT_TRUE(mcp::shim::valid_utf8("plain é ♪ 𝄞"));
  EXPECT_FALSE(mcp::shim::valid_utf8("\xC0\xAF"));      // overlong
  EXPECT_FALSE(mcp::shim::valid_utf8("\xED\xA0\x80"));  // surrogate
  // These bytes would decode to 0x110000, one past the last code point, U+10FFFF.
  EXPECT_FALSE(mcp::shim::valid_utf8("\xF4\x90\x80\x80"));
  // The literals are split because a hex escape takes every hex digit that follows; joined, the b
  // would become part of \xFF.
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\uFFFD" "b");
  EXPECT_EQ(utf8_lossy("a\xE2\x82"), "a\uFFFD") << "a cut sequence is one replacement";
  // After ED a second byte may go no higher than 9F, so ED A0 does not begin a valid sequence.
  // Each of the three bytes is replaced separately, unlike the cut sequence above, whose two bytes
  // were a valid start.
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");
  EXPECT_TRUE(mcp::shim::is_blank(""));
  // Blank covers Unicode white space too: here a no-break space, an ideographic space and a line
  // separator.
  EXPECT_TRUE(mcp::shim::is_blank(" \t\u00A0\u3000\u2028"));
  EXPECT_FALSE(mcp::shim::is_blank(" x "));
}

// GoogleTest builds a new fixture for each test, so each gets its own folder and a freshly written
// manifest, and one test may overwrite or delete it without touching another.
class ManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The odd entries are deliberate inputs: the 5 in legacyVersions must not upset the version
    // match, and null and an entry with error stand for methods that have no offline answer.
    write_file(dir.file("mcp-manifest.json"), R"({
      "legacy": {
        "initialize": {"protocolVersion": "2025-06-18", "legacyVersions": ["2024-11-05", 5], "serverInfo": {"name": "Zelvo Studio"}},
        "tools/list": {"tools": [{"name": "legacy_tool"}]},
        "prompts/list": null,
        "resources/list": {"error": "not offline"}
      },
      "modern": {
        "initialize": {"serverInfo": {"name": "modern"}},
        "tools/list": {"tools": [{"name": "modern_tool"}]}
      }
    })");
  }
  std::optional<json> answer(const json& msg, const std::string& method) {
    // The path given is that of mcp.json, which is not written in this folder. The lookup finds
    // mcp-manifest.json beside it, so the configuration itself need not exist.
    return mcp::shim::Shim::offline_answer(dir.file("mcp.json"), msg, method);
  }
  testsupport::TempDir dir;
};

TEST_F(ManifestTest, SectionsEntriesAndVersions) {
  json legacy_init = {{"method", "initialize"}, {"params", {{"protocolVersion", "2024-11-05"}}}};
  auto a = answer(legacy_init, "initialize");
  ASSERT_TRUE(a);
  // The client's version is in legacyVersions, so it is echoed in place of the entry's own
  // 2025-06-18. The next request asks for 2023-01-01, which is not listed, and gets 2025-06-18.
  EXPECT_EQ((*a)["protocolVersion"], "2024-11-05");
  EXPECT_EQ((*a)["legacyVersions"], json::parse(R"(["2024-11-05",5])")) << "the entry is otherwise unchanged";

  json other_version = {{"method", "initialize"}, {"params", {{"protocolVersion", "2023-01-01"}}}};
  EXPECT_EQ((*answer(other_version, "initialize"))["protocolVersion"], "2025-06-18");

  // The protocolVersion key under _meta selects the modern section, whatever its value; "x" is
  // enough. The ordinary protocolVersion beside it does not pull the request back to legacy.
  json modern_init = {{"method", "initialize"},
                      {"params", {{"protocolVersion", "2024-11-05"}, {"_meta", {{"io.modelcontextprotocol/protocolVersion", "x"}}}}}};
  auto m = answer(modern_init, "initialize");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, json::parse(R"({"serverInfo":{"name":"modern"}})")) << "no legacyVersions: no protocolVersion added";

  EXPECT_EQ((*answer(json::object(), "tools/list"))["tools"][0]["name"], "legacy_tool");
  // The section follows from the message's params, not from its method: the same message passed
  // with tools/list still reads the modern entries, while an empty object reads the legacy ones.
  EXPECT_EQ((*answer(modern_init, "tools/list"))["tools"][0]["name"], "modern_tool");
  EXPECT_FALSE(answer(json::object(), "prompts/list")) << "null entry";
  EXPECT_FALSE(answer(json::object(), "resources/list")) << "entry with error";
  EXPECT_FALSE(answer(json::object(), "server/discover")) << "missing entry";
  EXPECT_FALSE(answer(modern_init, "prompts/list")) << "missing in the modern section";
}

TEST_F(ManifestTest, MissingOrBrokenManifestGivesNothing) {
  // The text after the mark is valid and has a tools/list entry, so the mark alone causes the
  // refusal. The configuration parser, by contrast, skips such marks.
  write_file(dir.file("mcp-manifest.json"), "\xEF\xBB\xBF{\"legacy\":{\"tools/list\":{}}}");
  EXPECT_FALSE(answer(json::object(), "tools/list")) << "byte-order marks are not skipped here";
  fs::remove(dir.file("mcp-manifest.json"));
  EXPECT_FALSE(answer(json::object(), "tools/list"));
  EXPECT_FALSE(mcp::shim::Shim::offline_answer("/", json::object(), "tools/list"));
}

TEST(RelayLaunch, ArgumentVectorWithoutShellAndNoZombie) {
  testsupport::TempDir dir;
  // A shell would split this name at the semicolon, run x and strip the quotes. Passed directly as
  // one argument, it becomes a single file name.
  std::string target = dir.file("made by; touch $(x) & 'quoted'");
  auto err = mcp::shim::spawn_detached("/usr/bin/touch", {target});
  EXPECT_FALSE(err) << *err;
  // The program is detached, so there is no child to wait for. The loop polls for the file
  // instead, for up to 100 times 20 ms, about two seconds.
  for (int i = 0; i < 100 && !fs::exists(target); ++i) usleep(20'000);
  EXPECT_TRUE(fs::exists(target)) << "the argument reached the program as one word";
  EXPECT_EQ(fs::directory_iterator(dir.path())->path().filename().string(), "made by; touch $(x) & 'quoted'");
  // The intermediate child is reaped and the program itself is not ours.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  // ECHILD means this process has no children at all, so a child left unreaped by an earlier test
  // would fail this check as well.
  EXPECT_EQ(errno, ECHILD);

  // A program that cannot be started is reported through the return value, although the launch is
  // detached; nullopt means success.
  auto missing = mcp::shim::spawn_detached(dir.file("no-such-program"), {});
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, "No such file or directory (os error 2)");
}

// Captures what the relay writes to standard output while `body` runs.
std::vector<std::string> stdout_lines_of(const std::function<void()>& body) {
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  // Keeps a second descriptor for the real standard output, so that it can be put back once
  // descriptor 1 has been pointed at the pipe.
  int saved = dup(1);
  dup2(fds[1], 1);
  // Nothing reads the pipe until body returns, so its output must fit in the pipe's buffer or the
  // write would block for good. Buffered output must also be flushed before body ends.
  body();
  dup2(saved, 1);
  close(saved);
  // Descriptor 1 was restored above, so this closes the last write end in this process. With one
  // still open, the read loop would wait for more data instead of reaching the end.
  close(fds[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  std::vector<std::string> lines;
  // Lines are cut at each newline and returned without it. Text after the last newline is not
  // returned.
  for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  return lines;
}

// A link that dies while the client's state is being replayed: every
// subscription that was waiting for it still gets its one answer.
TEST(RelayLink, LinkLostDuringReplayAnswersEachPendingSubscriptionOnce) {
  mcp::shim::Opts opts;
  opts.config = "/nonexistent/mcp.json";
  mcp::shim::Shim shim(std::make_shared<mcp::shim::Channel>(), opts);
  // Sets up a relay whose client has already finished its handshake, so that attach has state to
  // replay to the new link.
  shim.initialize = std::make_unique<json>(json::parse(R"({"id":1,"jsonrpc":"2.0","method":"initialize"})"));
  shim.client_initialized = true;
  // The first field is the id as JSON text: 5 for the number, and "b" with its quotes for the
  // string. A number and a string with the same characters therefore stay distinct.
  shim.pending_listen = {{"5", R"({"id":5,"jsonrpc":"2.0","method":"subscriptions/listen"})", false},
                         {"\"b\"", R"({"id":"b","jsonrpc":"2.0","method":"subscriptions/listen"})", true}};
  // The same two ids are also listed as acknowledged. An id present in both places must still get
  // one answer, not two.
  shim.acked_subscriptions = {"5", "\"b\""};
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  close(fds[1]);  // the application is already gone

  auto lines = stdout_lines_of([&] { shim.attach(std::make_shared<mcp::pipe::Pipe>(fds[0]), ""); });
  const std::string closed = "Zelvo Studio closed while handling this request — reopen it and retry.";
  // The answers come in the order of the pending list, as errors rather than tool results because
  // the method is not tools/call. Each id returns in its own type.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"({"error":{"code":-32000,"message":")" + closed + R"("},"id":5,"jsonrpc":"2.0"})",
                       R"({"error":{"code":-32000,"message":")" + closed + R"("},"id":"b","jsonrpc":"2.0"})",
                   }));
  EXPECT_FALSE(shim.pipe);
  EXPECT_TRUE(shim.inflight.empty());
  EXPECT_TRUE(shim.pending_listen.empty());
  EXPECT_TRUE(shim.acked_subscriptions.empty());
  EXPECT_EQ(shim.replay_ids.size(), 1u) << "kept, as a closing keeps it";
}

// A relay linked to an application end that the test holds open, at the
// given link generation.
struct LinkedShim {
  explicit LinkedShim(int generation) : shim(std::make_shared<mcp::shim::Channel>(), opts_for_test()) {
    int fds[2];
    // On failure the pipe stays empty and app_end stays -1. The tests therefore assert on
    // shim.pipe before they go on.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    app_end = fds[1];
    shim.pipe = std::make_shared<mcp::pipe::Pipe>(fds[0]);
    // Both numbers must agree for the link to count as current; reports with another number are
    // then stale.
    shim.generation = shim.pipe_gen = generation;
  }
  // The body runs before the members are destroyed, so the application end is closed before the
  // relay is taken down.
  ~LinkedShim() {
    if (app_end >= 0) close(app_end);
  }
  // Static because it is called in the initializer list, before shim has been built.
  static mcp::shim::Opts opts_for_test() {
    mcp::shim::Opts opts;
    opts.config = "/nonexistent/mcp.json";
    return opts;
  }
  mcp::shim::Shim shim;
  int app_end = -1;
};

// Lines and close reports of an earlier link never touch the current one.
TEST(RelayLink, EarlierGenerationsAreIgnored) {
  LinkedShim linked(2);
  ASSERT_TRUE(linked.shim.pipe);
  auto& shim = linked.shim;
  shim.inflight["7"] = {"tools/call", false};

  auto lines = stdout_lines_of([&] {
    // This stale line carries the same id as the waiting request but lacks jsonrpc, so if it were
    // passed on, the output would differ from the expected text.
    shim.on_pipe_line(1, R"({"id":7,"result":{}})");
    // A stale close must neither drop the link nor answer request 7 with a failure. The line of
    // generation 2 that follows can then still deliver the real answer and clear the entry.
    shim.disconnect(1, "the app closed the connection");
    shim.on_pipe_line(2, R"({"id":7,"jsonrpc":"2.0","result":{}})");
  });
  EXPECT_EQ(lines, (std::vector<std::string>{R"({"id":7,"jsonrpc":"2.0","result":{}})"}));
  EXPECT_TRUE(shim.pipe) << "still linked";
  EXPECT_TRUE(shim.inflight.empty());
}

// Requests in flight are kept by the id's own text, and a cancelled one
// leaves at once: the link's loss answers only what the client still waits
// for, and the table never grows with requests nobody will answer.
TEST(RelayLink, ACancelledRequestLeavesTheTableAtOnce) {
  LinkedShim linked(1);
  ASSERT_TRUE(linked.shim.pipe);
  auto& shim = linked.shim;
  auto keys = [&] {
    std::vector<std::string> k;
    // The keys come out in text order, not by value: "18446744073709551617" precedes "1e30"
    // because '8' sorts before 'e'.
    for (const auto& [key, entry] : shim.inflight) k.push_back(key);
    return k;
  };
  const std::string closed = "Zelvo Studio closed while handling this request — reopen it and retry.";

  auto lines = stdout_lines_of([&] {
    // These ids collide once read as numbers. -0 equals 0, and the last two, 2^64 and 2^64 + 1,
    // exceed 64-bit integers and round to the same double. Keyed by value, five requests would
    // leave three entries.
    for (const char* id : {"-0", "0", "1e30", "18446744073709551616", "18446744073709551617"})
      shim.on_stdin(std::string(R"({"id":)") + id + R"(,"jsonrpc":"2.0","method":"tools/call","params":{"name":"slow"}})");
    // Checks inside this body run while standard output is redirected, so a failure message
    // printed there ends up among the captured lines.
    EXPECT_EQ(keys(), (std::vector<std::string>{"-0", "0", "18446744073709551616", "18446744073709551617", "1e30"}));
    for (const char* id : {"-0", "1e30", "18446744073709551617"})
      shim.on_stdin(std::string(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"reason":"timed out","requestId":)") +
                    id + "}}");
    EXPECT_EQ(keys(), (std::vector<std::string>{"0", "18446744073709551616"}));
    // Their answers may still come; until the link ends they are not passed on.
    EXPECT_EQ(shim.cancelled_ids, (std::set<std::string>{"-0", "18446744073709551617", "1e30"}));
    // The current generation is passed, so this close takes effect, unlike the stale one in the
    // test above.
    shim.disconnect(shim.pipe_gen, "the app closed the connection");
  });
  EXPECT_TRUE(shim.cancelled_ids.empty());
  // Two of the five requests are answered, the ones not cancelled. The large id is written back
  // digit for digit, not as a rounded number, so the client can match it.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"({"id":0,"jsonrpc":"2.0","result":{"content":[{"text":")" + closed + R"(","type":"text"}],"isError":true}})",
                       R"({"id":18446744073709551616,"jsonrpc":"2.0","result":{"content":[{"text":")" + closed +
                           R"(","type":"text"}],"isError":true}})",
                   }));
  EXPECT_TRUE(shim.inflight.empty());
}

}  // namespace shim_test
