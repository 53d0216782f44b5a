// Speech text and the tts job:
// - the built-in dictionary: inflating and indexing it (aim: under 30 ms,
//   once per process), and lookups per second;
// - grapheme-to-phoneme on the GPL-3 text beside `espeak-ng -q -x -f` on the
//   same file (aim: no slower than espeak-ng);
// - the tts job's own cost (total minus inference) with the stand-in model
//   on that text (aim: at least 100x real time of the speech it writes).

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "analyzer/tts.h"
#include "analyzer/tts/g2p.h"
#include "bench/analyzer_spawn.h"

namespace {

namespace g2p = analyzer::tts::g2p;
const char* kText = "/usr/share/common-licenses/GPL-3";

// A file that cannot be opened gives an empty string, which BM_TextChunksGpl3 uses to skip itself.
std::string read_text() {
  std::ifstream in(kText);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each iteration inflates the dictionary again instead of going through ensure_dict, so the
// one-time cost can be measured repeatedly. Destroying the result falls inside the timed loop too.
void BM_DictionaryInflate(benchmark::State& state) {
  for (auto _ : state) {
    auto d = g2p::inflate_dict(g2p::builtin_dict_stream());
    benchmark::DoNotOptimize(d);
  }
  state.SetLabel("aim: under 30 ms");
}
BENCHMARK(BM_DictionaryInflate)->Unit(benchmark::kMillisecond);

void BM_DictionaryLookup(benchmark::State& state) {
  const char* words[] = {"cat", "zebra", "the", "nation", "software", "nonexistentword", "a's", "licence"};
  (void)g2p::ensure_dict();
  for (auto _ : state)
    for (const char* w : words) benchmark::DoNotOptimize(g2p::cmu(w));
  // One iteration looks up all eight words, so the item rate is words per second, not passes over
  // the list.
  state.SetItemsProcessed(state.iterations() * std::size(words));
}
BENCHMARK(BM_DictionaryLookup);

void BM_TextChunksGpl3(benchmark::State& state) {
  std::string text = read_text();
  if (text.empty()) return state.SkipWithError("no GPL-3 text");
  (void)g2p::ensure_dict();
  // The dictionary is made ready before this loop, so the figure covers only turning the text into
  // chunks.
  for (auto _ : state) benchmark::DoNotOptimize(analyzer::tts::text_chunks(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_TextChunksGpl3)->Unit(benchmark::kMillisecond);

void BM_EspeakGpl3(benchmark::State& state) {
  if (std::system("command -v espeak-ng >/dev/null 2>&1") != 0) return state.SkipWithError("espeak-ng is not installed");
  const std::string cmd = std::string("espeak-ng -q -x -f ") + kText + " >/dev/null 2>&1";
  // The time is taken by hand because the work happens in a child process, which this process's
  // CPU time would miss. It includes starting the shell and espeak-ng.
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) return state.SkipWithError("espeak-ng failed");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.SetLabel("peer: the same file");
}
BENCHMARK(BM_EspeakGpl3)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_TtsJobOwnCost(benchmark::State& state) {
  namespace fs = std::filesystem;
  // The process id in the name keeps runs at the same time from sharing a model or output file.
  fs::path dir = fs::temp_directory_path() / ("zelvo_tts_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string gen = std::string("/usr/bin/python3 ") + ZELVO_SOURCE_DIR + "/tests/analyzer/make_models.py '" +
                    dir.string() + "' kokoro";
  if (std::system(gen.c_str()) != 0) return state.SkipWithError("could not make the stand-in model");
  std::string text = read_text();
  double speech = 0, own = 0;
  for (auto _ : state) {
    // The analyzer is constructed before the clock starts, so its constructor is not part of the
    // job's time.
    analyzer_bench::Analyzer a;
    nlohmann::json req = {{"id", 1},
                          {"cmd", "tts"},
                          {"args", {{"text", text}, {"voice", "af_test"}, {"out", (dir / "out.wav").string()},
                                    {"modelDir", (dir / "kokoro").string()}}}};
    auto t0 = std::chrono::steady_clock::now();
    a.send(req.dump());
    std::string log;
    // Lines are read until the answer to request 1 arrives or an empty line comes back. The log
    // line that carries the inference time is kept on the way, as it is parsed only after the
    // clock stops.
    for (std::string line; !(line = a.line()).empty();) {
      if (line.find("\"event\":\"log\"") != std::string::npos && line.find("Kokoro (") != std::string::npos) log = line;
      if (line.rfind("{\"id\":1,\"ok\":", 0) == 0) {
        auto answer = nlohmann::json::parse(line);
        if (!answer.value("ok", false)) return state.SkipWithError(answer.value("message", "failed").c_str());
        speech = answer["data"]["durationSec"].get<double>();
        break;
      }
    }
    double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::smatch m;
    std::regex inference("inference ([0-9]+) ms");
    // Without a matching log line the inference time is 0 and the whole total counts as own cost.
    // With "inference 1500 ms" and a total of 4.0 s, the own cost is 2.5 s, and 500 s of speech
    // would then give 200x real time.
    double infer = std::regex_search(log, m, inference) ? std::stod(m[1]) / 1000.0 : 0.0;
    own = total - infer;
    state.SetIterationTime(own);
  }
  state.counters["speech_s"] = speech;
  state.counters["own_s"] = own;
  state.counters["x_realtime"] = own > 0 ? speech / own : 0;
  state.SetLabel("aim: 100x real time or more");
  fs::remove_all(dir);
}
BENCHMARK(BM_TtsJobOwnCost)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
