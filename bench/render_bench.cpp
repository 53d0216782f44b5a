// Offline render and launcher compile speed, run by hand:
// - the 16-track reference project (bench/reference-project.json) rendered
//   for 3 minutes at 48 kHz, as a real-time factor: a plain render, then
//   stems kept in memory and stems spilled to disk. Aims: at least 50x real
//   time plain, and stems within 1.3x of the plain render's time;
// - beside them, in the same run, sox doing work of the same class on 16
//   stereo 3-minute files: an equalizer and a compander per track, a mix of
//   the 16, and a reverb on the mix;
// - the launcher compile of 1024 tracks, 1024 scenes and 4096 launch clips,
//   as time per build. Aim: at most half of the control loop's 10 ms pass.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/compile/launcher_compile.h"
#include "engine/core/factories.h"
#include "engine/media/samples.h"
#include "engine/model/model.h"
#include "engine/render/render.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr double kSeconds = 180.0;
// Playlist clip starts are written as a bar index times this, so bar 4 starts at 15360.
constexpr double kBar = 3840.0;

// Written by report() and read by main once the benchmarks have finished. A second run under the
// same name overwrites the first.
std::map<std::string, double> g_seconds;  // the mean time of each run, by name

// The directory is created on the first call and carries the process id, so two benches running at
// once do not share files. main removes it at the end.
const fs::path& bench_dir() {
  static const fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("zelvo-render-bench-" + std::to_string(getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// The reference project with its four bars repeated for 3 minutes (128 BPM:
// 48 bars).
std::shared_ptr<const engine::model::Model> reference_model() {
  // Built on the first call and shared after that, so the plain and the stem renders work on the
  // same immutable model.
  static const auto model = [] {
    std::ifstream in(std::string(ZELVO_SOURCE_DIR) + "/bench/reference-project.json");
    json p = json::parse(in);
    // Beats in 180 s, divided by four beats to the bar and truncated. At 128 BPM that is 180 * 128
    // / 60 / 4 = 96 bars, so the loop below makes 24 copies of each clip, with id suffixes -00 to
    // -23.
    const int bars = static_cast<int>(kSeconds * p["transport"]["bpm"].get<double>() / 60.0 / 4.0);
    json clips = json::object();
    for (const auto& [id, clip] : p["playlist"]["clips"].items())
      for (int at = 0; at < bars; at += 4) {
        json c = clip;
        // The clip's own start is overwritten, not offset, so every source clip lands on the first
        // bar of its four-bar copy.
        c["start"] = at * kBar;
        clips[fmt::format("{}-{:02}", id, at / 4)] = c;
      }
    // The copies replace the originals only after the loop, because the loop is still iterating
    // over the old object.
    p["playlist"]["clips"] = clips;
    engine::model::Warnings w;
    return std::make_shared<const engine::model::Model>(engine::model::Model::from_project(p, w));
  }();
  return model;
}

// Each call makes a new sample cache, so benchmarks do not share one, while the iterations inside
// a benchmark do. The callbacks do nothing and the cancel flag stays false.
engine::render::RenderEnv render_env() {
  engine::render::RenderEnv env;
  env.factories = engine::stock_factories();
  env.cache = engine::samples::SampleCache::create();
  env.factory_dir = "/nonexistent-factory";
  env.cancel = std::make_shared<std::atomic<bool>>(false);
  env.progress = [](double) {};
  env.log = [](std::string_view, std::string_view) {};
  return env;
}

engine::protocol::RenderRequest render_request(const fs::path& path) {
  engine::protocol::RenderRequest req;
  req.path = path.string();
  req.format = "wav24";
  req.sampleRate = 48000.0;
  // No tail is asked for, as BM_RenderPlain expects a length within 0.01 s of kSeconds.
  req.tailSec = 0.0;
  return req;
}

// Turns the summed seconds into a mean and a real-time factor: two runs taking 6 s together give a
// mean of 3 s and 180 / 3 = 60x. The name is also the key main looks up, so the two spellings must
// match.
void report(benchmark::State& state, const std::string& name, double total, std::int64_t runs) {
  const double mean = total / static_cast<double>(runs);
  g_seconds[name] = mean;
  state.counters["x_realtime"] = kSeconds / mean;
}

void BM_RenderPlain(benchmark::State& state) {
  const auto env = render_env();
  const auto req = render_request(bench_dir() / "plain.wav");
  double total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto r = engine::render::run_render(reference_model(), req, env);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r) state.SkipWithError(r.error().c_str());
    // SkipWithError does not leave the loop body, so r has to be tested again before it is
    // dereferenced.
    if (r && std::abs(r->durationSec - kSeconds) > 0.01) state.SkipWithError("the render is not 3 minutes long");
    state.SetIterationTime(s);
    // The same seconds are summed here as well, because report() needs its own total besides the
    // time handed to the library.
    total += s;
  }
  report(state, "plain", total, state.iterations());
}

void BM_RenderStems(benchmark::State& state) {
  const bool spill = state.range(0) != 0;
  const auto env = render_env();
  auto req = render_request(bench_dir() / (spill ? "stems-spilled" : "stems-memory"));
  req.stems = true;
  // The engine's 1 GiB budget already spills 17 taps of 3 minutes, so the
  // in-memory run raises it.
  engine::render::StemArgs args;
  // A budget of 0 leaves no room in memory, and the other case allows 16 GiB. The 64-bit type is
  // needed because 16 << 30 does not fit in a 32-bit int.
  args.memory_budget = spill ? 0 : std::uint64_t{16} << 30;
  double total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto r = engine::render::run_stems(reference_model(), req, env, args);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r) state.SkipWithError(r.error().c_str());
    state.SetIterationTime(s);
    total += s;
  }
  report(state, spill ? "stems spilled" : "stems in memory", total, state.iterations());
}

// The command goes through the shell, so callers put paths in single quotes. Output is discarded,
// and only an exit status of 0 counts as success.
bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Sixteen stereo 3-minute tracks of plucked notes, made once.
bool sox_tracks() {
  // The result is kept for the whole process, so a failed attempt is not repeated either.
  static const bool made = [] {
    for (int i = 0; i < 16; ++i) {
      // Steps of five semitones wrapped at two octaves give 16 different pitches. Track 1 is 5
      // semitones above 110 Hz, track 5 wraps from 25 to 1, and the highest, track 14, is 22
      // semitones up at about 392 Hz.
      const double hz = 110.0 * std::pow(2.0, (i * 5 % 24) / 12.0);
      const auto out = bench_dir() / fmt::format("track{:02}.wav", i);
      // Half a second of sound plus 359 repeats makes 360 * 0.5 = 180 s.
      if (!sh(fmt::format("sox -n -r 48000 -c 2 -b 24 '{}' synth 0.5 pluck {:.2f} repeat {} gain -12", out.string(),
                          hz, static_cast<int>(kSeconds * 2) - 1)))
        return false;
    }
    return true;
  }();
  return made;
}

void BM_SoxChain(benchmark::State& state) {
  if (!sox_tracks()) {
    state.SkipWithError("sox is needed");
    return;
  }
  const fs::path dir = bench_dir();
  double total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::string inputs;
    bool good = true;
    // A failed step ends the loop and, through the && below, skips the mix and the reverb. The
    // steps run one after another, so the wall time includes the start-up of 18 sox processes.
    for (int i = 0; i < 16 && good; ++i) {
      const auto in = dir / fmt::format("track{:02}.wav", i);
      const auto out = dir / fmt::format("fx{:02}.wav", i);
      good = sh(fmt::format("sox '{}' '{}' equalizer 1000 1q 3 compand 0.01,0.2 -60,-60,-20,-12,0,-6 -3", in.string(),
                            out.string()));
      // With an explicit volume for each input, sox does not scale the mix down by the number of
      // inputs.
      inputs += fmt::format(" -v 1 '{}'", out.string());
    }
    good = good && sh(fmt::format("sox -m{} '{}'", inputs, (dir / "mix.wav").string())) &&
           sh(fmt::format("sox '{}' '{}' reverb 40", (dir / "mix.wav").string(), (dir / "mixrev.wav").string()));
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!good) state.SkipWithError("a sox step failed");
    state.SetIterationTime(s);
    total += s;
  }
  report(state, "sox chain", total, state.iterations());
}

// 1024 tracks, 1024 scenes in order, and 4096 pattern clips, four per track
// in four of the scenes.
const engine::model::Model& launcher_model() {
  static const engine::model::Model model = [] {
    json tracks = json::object(), scenes = json::object(), clips = json::object(), order = json::array();
    // The zero-padded ids make the sorted order of the JSON keys match the numeric order. Only
    // track 7 is soloed, and tracks 3, 53, 103 and so on are muted.
    for (int t = 0; t < 1024; ++t) tracks[fmt::format("t{:04}", t)] = {{"solo", t == 7}, {"mute", t % 50 == 3}};
    for (int s = 0; s < 1024; ++s) {
      scenes[fmt::format("s{:04}", s)] = json::object();
      order.push_back(fmt::format("s{:04}", s));
    }
    for (int c = 0; c < 4096; ++c) {
      const int t = c / 4;
      json clip = {{"trackId", fmt::format("t{:04}", t)},
                   {"sceneId", fmt::format("s{:04}", (t + (c % 4) * 256) % 1024)},
                   {"patternId", "p"},
                   {"quantize", c % 3 ? "1/4" : "2bars"},
                   {"launchMode", c % 2 ? "gate" : "trigger"}};
      if (c % 5 == 0) clip["follow"] = {{"action", "next"}, {"otherAction", "any"}, {"chance", 0.7}, {"afterBars", 2}};
      clips[fmt::format("c{:04}", c)] = clip;
    }
    json p = {{"patterns", {{"p", json::object()}}},
              {"playlist", {{"tracks", tracks}}},
              {"session", {{"scenes", scenes}, {"clips", clips}, {"sceneOrder", order}}}};
    engine::model::Warnings w;
    return engine::model::Model::from_project(p, w);
  }();
  return model;
}

// Times alloc_tracks and compile together, in that order, with one compiler for all iterations.
// The model is built before the loop and stays out of the time. The lookups are stubs: every
// pattern resolves to slot 0 and no channel resolves.
void BM_LauncherCompile(benchmark::State& state) {
  const auto& m = launcher_model();
  engine::launcher::LauncherCompiler compiler;
  const engine::launcher::LauncherCompiler::PatternSlot pattern = [](const std::string&) {
    return std::optional<std::uint32_t>(0);
  };
  const engine::launcher::LauncherCompiler::ChannelSlot channel = [](const std::string&) {
    return std::optional<std::pair<std::uint32_t, std::uint8_t>>();
  };
  std::size_t clips = 0;
  for (auto _ : state) {
    auto warnings = compiler.alloc_tracks(m);
    auto [prog, more] = compiler.compile(m, pattern, channel);
    clips = prog.clips.size();
    benchmark::DoNotOptimize(prog);
    benchmark::DoNotOptimize(warnings);
  }
  // The count outlives the loop so that a build that dropped clips cannot pass as a fast one.
  if (clips != 4096) state.SkipWithError("not every clip compiled");
  state.counters["clips"] = static_cast<double>(clips);
}

// Manual time makes the library report what SetIterationTime was given. The fixed iteration counts
// keep it from repeating these long runs to fill its minimum time.
BENCHMARK(BM_RenderPlain)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
BENCHMARK(BM_RenderStems)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
BENCHMARK(BM_SoxChain)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_LauncherCompile)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const auto at = [](const char* name) {
    auto it = g_seconds.find(name);
    // A benchmark that was filtered out reads as 0, and the checks below then leave out its
    // comparison.
    return it == g_seconds.end() ? 0.0 : it->second;
  };
  // Every comparison, the sox ones included, needs the plain render to have run. With 3.0 s plain
  // and 3.6 s for stems, the line shows 1.20x.
  if (const double plain = at("plain"); plain > 0) {
    for (const char* stems : {"stems in memory", "stems spilled"})
      if (at(stems) > 0) std::printf("%s: %.2fx the plain render's time (aim: at most 1.3x)\n", stems, at(stems) / plain);
    if (const double sox = at("sox chain"); sox > 0)
      for (const char* run : {"plain", "stems in memory", "stems spilled"})
        if (at(run) > 0) std::printf("%s: %.2fx the sox chain's time\n", run, at(run) / sox);
  }
  // With an error code, a failed cleanup does not throw and the exit status stays 0.
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
  return 0;
}
