// The command table: sorted and unique, so lookups find every name, and each
// command it answers is documented in the protocol reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

#include "engine/control/control.h"

namespace dispatch_test {

TEST(CommandTable, IsSortedUniqueAndDocumented) {
  const auto table = engine::control::Engine::commands();
  ASSERT_FALSE(table.empty());
  EXPECT_TRUE(std::adjacent_find(table.begin(), table.end(), [](const auto& a, const auto& b) {
                return !(a.name < b.name);
              }) == table.end());
  std::ifstream in(ZELVO_FIXTURES_DIR "/../../docs/ENGINE_PROTOCOL.md");
  ASSERT_TRUE(in.good());
  const std::string doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const auto& command : table) {
    // Documented as a row of a command table: | "name" | runs | ...
    const std::string runs = command.runs == engine::control::Runs::Inline ? "inline" : "job";
    const std::string row = "| \"" + std::string(command.name) + "\" | " + runs;
    EXPECT_NE(doc.find(row), std::string::npos) << command.name << " is not documented as " << runs;
  }
}

}  // namespace dispatch_test
