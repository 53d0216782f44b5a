// The plug-in registry on a large scan cache: 2,000 plug-ins with 200
// parameters each. register_file (read, parse, check, convert, pool, insert)
// runs beside a bare parse of the same file, so the two can be compared in
// one run. Aim: register_file within 2x of the bare parse. The "pool" counter
// is the text pool's size after the file was registered twice: it must not
// grow the second time.
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "pluginclient/registry.h"

namespace {

namespace reg = pluginclient::registry;
using nlohmann::json;

// The generated scan cache, written once per process.
const std::string& scan_cache() {
  static const std::string path = [] {
    json plugins = json::array();
    static const char* kUnits[] = {"dB", "Hz", "%", "ms", ""};
    for (int p = 0; p < 2000; ++p) {
      json params = json::array();
      for (int k = 0; k < 200; ++k) {
        json param = {{"id", std::to_string(k)},
                      {"name", "Param " + std::to_string(k)},
                      {"min", 0.0},
                      {"max", k % 3 ? 1.0 : 20000.0},
                      {"default", 0.5},
                      {"unit", kUnits[k % 5]},
                      {"scale", k % 3 ? "linear" : "log"},
                      {"automatable", true}};
        if (k % 10 == 0) param["options"] = {"Off", "On"};
        if (k % 4 == 0) param["group"] = "Group " + std::to_string(k / 20);
        params.push_back(std::move(param));
      }
      plugins.push_back({{"id", (p % 2 ? "vst3:" : "clap:") + std::to_string(p)},
                         {"name", "Plug-in " + std::to_string(p)},
                         {"kind", p % 2 ? "effect" : "instrument"},
                         {"category", "Category " + std::to_string(p % 12)},
                         {"description", "Generated"},
                         {"params", std::move(params)},
                         {"path", "/plugins/" + std::to_string(p)},
                         {"format", p % 2 ? "vst3" : "clap"}});
    }
    std::string file = "/tmp/zelvo-bench-scan-" + std::to_string(::getpid()) + ".json";
    std::ofstream(file) << json{{"plugins", std::move(plugins)}}.dump();
    return file;
  }();
  return path;
}

void BM_BareParse(benchmark::State& state) {
  const std::string& path = scan_cache();
  for (auto _ : state) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    json doc = json::parse(text.str());
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_BareParse)->Unit(benchmark::kMillisecond);

void BM_RegisterFile(benchmark::State& state) {
  const std::string& path = scan_cache();
  // The pool after the first and the second registration of the file.
  reg::register_file(path);
  const std::size_t once = reg::pool_size();
  reg::register_file(path);
  const std::size_t twice = reg::pool_size();
  for (auto _ : state) {
    auto n = reg::register_file(path);
    if (!n || *n != 2000) state.SkipWithError("registration failed");
  }
  state.counters["pool"] = static_cast<double>(twice);
  state.counters["pool_growth"] = static_cast<double>(twice - once);
}
BENCHMARK(BM_RegisterFile)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::remove(scan_cache().c_str());
  return 0;
}
