/*
 * Generates the factory sounds into a folder and reports the outcome on two streams. The readable
 * table or the failure message goes to standard error, and a JSON summary goes to standard output
 * only after success, so a program can parse that stream alone.
 */
#include "engine/control/cli_factory.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "dsp/factory/generate.h"
#include "engine/control/version.h"

namespace engine {

namespace {

void cli_factory_say(FILE* f, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

// Rounded half away from zero to `decimals` places.
double cli_factory_round(double v, int decimals) {
  // Scales, rounds to a whole number and scales back: 2.46 with one decimal becomes 24.6, then 25,
  // then 2.5.
  const double scale = std::pow(10.0, decimals);
  return std::round(v * scale) / scale;
}

}  // namespace

int cli_factory(const std::string& dir) {
  const std::string generator = fmt::format("zelvo-studio-engine {}", version());
  auto report = dsp::factory::generate_factory(dir, generator);
  if (!report) {
    cli_factory_say(stderr, fmt::format("Failed to generate the factory sounds in {}: {}\n", dir, report.error()));
    return 1;
  }
  const char* env = std::getenv("ZELVO_FACTORY_VERBOSE");
  // Only the exact value "1" turns the longer table on; the JSON summary is the same either way.
  const bool verbose = env && std::string_view(env) == "1";
  cli_factory_say(stderr, report->table(verbose));

  nlohmann::json files = nlohmann::json::array();
  for (const auto& f : report->files) files.push_back(dsp::files::display(f.full_path));
  nlohmann::json folders = nlohmann::json::object();
  for (const auto& c : report->folder_counts()) folders[c.folder] = {{"bytes", c.bytes}, {"files", c.files}};
  const nlohmann::json summary = {
      {"count", report->files.size()},
      {"dir", dir},
      {"files", std::move(files)},
      {"folders", std::move(folders)},
      {"index", dsp::files::display(report->index_path)},
      {"ok", true},
      {"removed", report->removed.size()},
      {"seconds", cli_factory_round(report->seconds, 1)},
      {"totalBytes", report->total_bytes},
      {"totalMb", cli_factory_round(static_cast<double>(report->total_bytes) / 1048576.0, 2)},
  };
  // An indent of -1 keeps the summary on one line. The replace handler swaps invalid UTF-8, which
  // a folder name may contain, for a replacement character; the default handler would throw.
  cli_factory_say(stdout, summary.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  return 0;
}

}  // namespace engine
