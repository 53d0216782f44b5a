// The device catalogue through the real program: "--dump-catalog" and the
// "catalog" command give the same document.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dsp/catalog.h"
#include "support/proc.h"

using nlohmann::json;
using testsupport::Proc;
using namespace std::chrono_literals;

namespace catalog_protocol_test {

using Dump = testsupport::Finished;

// Compares the two ways the engine gives out its device catalogue, the printed dump and the reply
// to the "catalog" command, with each other and with the list built from the dsp library.
// dump_catalog() runs the program to its end, while the command tests keep a Proc open and talk to
// it. Parsed documents are compared for content, and the raw text is examined where key order or
// layout matters, because parsing loses both.
Dump dump_catalog(std::vector<std::string> args) {
  return testsupport::run_to_exit(testsupport::bin_path("zelvo-studio-engine"), std::move(args));
}

// The built-in stock devices in catalogue order, then the three racks.
std::vector<std::string> expected_ids() {
  std::vector<std::string> ids;
  for (const auto& e : dsp::catalog::entries())
    if (e.built_in()) ids.emplace_back(e.id);
  // The ids are compared as vectors, so the racks must come last and in this order.
  for (const char* r : {"zelvo.rack", "zelvo.drumrack", "zelvo.fxrack"}) ids.emplace_back(r);
  return ids;
}

std::vector<std::string> ids_of(const json& doc) {
  std::vector<std::string> ids;
  for (const auto& p : doc.at("plugins")) ids.push_back(p.at("id").get<std::string>());
  return ids;
}

TEST(CatalogDump, PrintsTheStockDevicesThenTheRacksAndExitsZero) {
  Dump d = dump_catalog({"--dump-catalog"});
  ASSERT_EQ(d.status, 0) << d.err;
  EXPECT_EQ(d.err, "");
  ASSERT_TRUE(json::accept(d.out)) << d.out;
  EXPECT_EQ(d.out.back(), '\n');
  // Two spaces before the key can only come from indented output; compact JSON would have no line
  // break there.
  EXPECT_NE(d.out.find("\n  \"plugins\": ["), std::string::npos) << "indented text expected";
  json doc = json::parse(d.out);
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc["version"], 1);
  ASSERT_TRUE(doc["plugins"].is_array());
  EXPECT_EQ(ids_of(doc), expected_ids());

  // Third from the end is the first of the three racks, zelvo.rack.
  const json& rack = doc["plugins"][doc["plugins"].size() - 3];
  EXPECT_EQ(rack["name"], "Zelvo Rack");
  EXPECT_EQ(rack["kind"], "instrument");
  EXPECT_EQ(rack["category"], "Rack");
  ASSERT_EQ(rack["params"].size(), 8u);
  EXPECT_EQ(rack["params"][7]["id"], "macro8");
  EXPECT_EQ(doc["plugins"].back()["kind"], "effect");  // zelvo.fxrack
}

TEST(CatalogDump, WinsOverFactoryGeneration) {
  testsupport::TempDir dir;
  const std::string target = dir.file("factory");
  // --gen-factory stands first here, so the dump does not win merely by its place on the command
  // line.
  Dump d = dump_catalog({"--gen-factory", target, "--dump-catalog"});
  EXPECT_EQ(d.status, 0);
  EXPECT_EQ(d.err, "");
  ASSERT_TRUE(json::accept(d.out)) << d.out;
  EXPECT_EQ(ids_of(json::parse(d.out)), expected_ids());
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST(CatalogCommand, AnswersTheSameDocumentAsTheDump) {
  Dump d = dump_catalog({"--dump-catalog"});
  ASSERT_EQ(d.status, 0);
  Proc p(testsupport::bin_path("zelvo-studio-engine"), {"--no-audio"});
  auto r = p.request({{"id", "c"}, {"cmd", "catalog"}}, 10000ms);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["ok"], true) << *r;
  // This equality ignores key order, which does differ between the two forms; the next test looks
  // at that.
  EXPECT_EQ((*r)["data"], json::parse(d.out));
  // Asked again, it answers again, whole.
  auto again = p.request({{"id", 2}, {"cmd", "catalog"}}, 10000ms);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["data"], (*r)["data"]);
}

TEST(CatalogForms, ReplyIsSortedDumpKeepsDeclarationOrderAndPluginsAddNothing) {
  testsupport::TempDir dir;
  std::ofstream(dir.file("scan.json")) << R"([{"id":"vst3:x","name":"X","kind":"effect","path":"/x.vst3"}])";
  Dump d = dump_catalog({"--dump-catalog"});
  ASSERT_EQ(d.status, 0);
  EXPECT_TRUE(d.out.starts_with("{\n  \"version\": 1,\n  \"plugins\": [\n    {\n      \"id\": \"")) << d.out.substr(0, 80);
  EXPECT_NE(d.out.find("\"description\": \""), std::string::npos);
  // Sorted keys would put "kind" before "name", so finding "name" first shows that the dump keeps
  // its own order.
  EXPECT_LT(d.out.find("\"name\": \""), d.out.find("\"kind\": \""));  // not sorted
  // The scan file lists one third-party effect, and the dump must stay the same byte for byte with
  // it loaded.
  EXPECT_EQ(dump_catalog({"--plugins", dir.file("scan.json"), "--dump-catalog"}).out, d.out);

  auto reply_line = [](std::vector<std::string> args) {
    Proc p(testsupport::bin_path("zelvo-studio-engine"), std::move(args));
    p.write_line(R"({"id":"c","cmd":"catalog"})");
    // Other lines may come before the reply, so they are skipped until one carries the id. The 10
    // s limit applies to each line, and running out gives an empty string, which fails the checks
    // below.
    for (;;) {
      auto line = p.read_line(10000ms);
      if (!line) return std::string();
      if (line->find("\"id\":\"c\"") != std::string::npos) return *line;
    }
  };
  const std::string line = reply_line({"--no-audio"});
  // In sorted order "data" comes before "id" and "ok", "plugins" before "version", and "category"
  // leads each device.
  EXPECT_TRUE(line.starts_with(R"({"data":{"plugins":[{"category":)")) << line.substr(0, 80);
  EXPECT_NE(line.find(R"(],"version":1},"id":"c","ok":true})"), std::string::npos);
  EXPECT_EQ(json::parse(line)["data"], json::parse(d.out));
  EXPECT_EQ(reply_line({"--no-audio", "--plugins", dir.file("scan.json")}), line);
}
}  // namespace catalog_protocol_test
