// The parameter lists that "--dump-catalog" publishes, against the golden
// files under tests/fixtures/catalog/ (one per built-in stock device).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "support/proc.h"

namespace catalog_golden_test {

using nlohmann::json;
using namespace std::chrono_literals;

// Dumps the engine's catalogue once and checks it against the golden files in both directions. The
// first pass takes each file, finds its device by id and compares the parameters one by one in
// order, noting the id; the second uses those ids to find devices that have no file.
json dump() {
  testsupport::Proc p(testsupport::bin_path("zelvo-studio-engine"), {"--dump-catalog"});
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(20000ms).value_or(-1), 0);
  // The read loop below does not wait, so output still on its way would be cut off without this.
  p.wait_stdout_closed(5000ms);
  std::string out;
  while (auto l = p.read_line(0ms)) out += *l + "\n";
  return json::parse(out);
}

TEST(CatalogGolden, EveryBuiltInDeviceHasItsGoldenParameterList) {
  const json doc = dump();
  std::set<std::string> golden;
  for (const auto& f : std::filesystem::directory_iterator(ZELVO_FIXTURES_DIR "/catalog")) {
    std::ifstream in(f.path());
    const json want = json::parse(in);
    const std::string id = want.at("id");
    golden.insert(id);
    const json* got = nullptr;
    for (const auto& p : doc.at("plugins"))
      if (p.at("id") == id) got = &p;
    ASSERT_NE(got, nullptr) << id << " is not in the catalogue";
    const json& params = got->at("params");
    // The sizes must agree before the loop indexes both lists with the same i.
    ASSERT_EQ(params.size(), want.at("params").size()) << id;
    for (std::size_t i = 0; i < params.size(); ++i) EXPECT_EQ(params[i], want["params"][i]) << id << " parameter " << i;
  }
  for (const auto& p : doc.at("plugins")) {
    const std::string id = p.at("id");
    // Racks have no golden file, so they are left out of this direction.
    if (p.at("category") == "Rack") continue;
    EXPECT_TRUE(golden.count(id)) << "no golden parameter list for " << id;
  }
}

}  // namespace catalog_golden_test
