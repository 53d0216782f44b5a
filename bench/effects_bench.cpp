// Stock effects on 60 s of sox-made stereo material at 48 kHz, in 32-frame
// sub-blocks: real-time factor at the defaults and in each effect's worst
// mode, beside the nearest outside filter (ffmpeg, sox). A peer's time is
// its command's CPU time minus that of the same command with a null filter,
// on the same file in the same run, so start-up and decoding do not count
// against it. Also the gate's memory and build time, the
// memory and prepare time of the long-buffer effects, and the spectral
// grain's slowest sub-block.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <malloc.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <span>

#include "base/threads.h"
#include "dsp/catalog.h"
#include "dsp/decode.h"
#include "dsp/effects/gate.h"
#include "support/device_driver.h"

namespace {

namespace fs = std::filesystem;
using Settings = std::vector<std::pair<std::string, float>>;

constexpr double kSeconds = 60.0;

const fs::path& material() {
  static const fs::path path = [] {
    const fs::path p = fs::temp_directory_path() / "zelvo-effects-bench.wav";
    // A voice-like sweep, a bass line and noise bursts.
    const std::string cmd = "sox -n -r 48000 -c 2 -b 32 -e floating-point '" + p.string() +
                            "' synth 60 sine 110-880 sine 55 pinknoise tremolo 2 80 remix 1,2,3 1,2,3 gain -n -3"
                            " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "sox failed\n");
    return p;
  }();
  return path;
}

struct Audio {
  std::vector<float> l, r;
};

const Audio& audio() {
  static const Audio a = [] {
    Audio out;
    auto data = dsp::decode::decode_file(material());
    if (data.ok() && !data->channels.empty()) {
      out.l = data->channels[0];
      out.r = data->channels.size() > 1 ? data->channels[1] : data->channels[0];
    }
    return out;
  }();
  return a;
}

// CPU seconds of the calling thread: the figure that compares with the
// peers' CPU time and holds up on a busy machine.
double thread_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// 60 s of a constant 1e-39, subnormal in 32 bits: with subnormals flushed,
// as on every thread that runs devices, it costs what silence does.
const Audio& subnormal_audio() {
  static const Audio a{std::vector<float>(audio().l.size(), 1e-39f), std::vector<float>(audio().l.size(), 1e-39f)};
  return a;
}

void run_effect(benchmark::State& state, const std::string& name, const Settings& settings, bool playing,
                const Audio& source = audio()) {
  const std::string id = name.substr(0, name.find('#'));
  auto dev = devdrive::Device::create(id, 48000.0f);
  if (!dev || audio().l.empty()) {
    state.SkipWithError("no device or no material");
    return;
  }
  for (const auto& [p, v] : settings) dev->set(p, v);
  devdrive::RunOptions opts;
  opts.transport.playing = playing;
  dsp::StereoIn side(audio().l, audio().r);
  opts.sidechain = &side;
  double seconds = 0.0, cpu = 0.0;
  for (auto _ : state) {
    Audio a = source;
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = thread_cpu();
    devdrive::run(*dev, a.l, a.r, opts);
    cpu += thread_cpu() - c0;
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(a.l.data());
  }
  state.counters["rtf"] = kSeconds * static_cast<double>(state.iterations()) / seconds;
  state.counters["rtf_cpu"] = kSeconds * static_cast<double>(state.iterations()) / cpu;
}

// CPU seconds (user and system) of every child reaped so far.
double children_cpu() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec); };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// CPU seconds of one run of cmd (output discarded), or a negative value when it fails.
double command_cpu(const std::string& cmd) {
  const double t0 = children_cpu();
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) return -1.0;
  return children_cpu() - t0;
}

bool installed(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// A whole outside command over the material, timed by the wall clock; output discarded.
void run_command(benchmark::State& state, const std::string& tool, const std::string& cmd) {
  if (!installed(tool)) {
    state.SkipWithError((tool + " is not installed (scripts/bench installs it)").c_str());
    return;
  }
  double seconds = 0.0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) {
      state.SkipWithError(("failed: " + cmd).c_str());
      return;
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["rtf"] = kSeconds * static_cast<double>(state.iterations()) / seconds;
}

// An outside filter: the least CPU time of its command minus the least of
// the same command with a null filter, both run in every iteration. "rtf" is
// the filter's own real-time factor; "whole_rtf" and "null_rtf" those of the
// two whole commands by CPU time.
void run_peer(benchmark::State& state, const std::string& tool, const std::string& cmd, const std::string& null_cmd) {
  if (!installed(tool)) {
    state.SkipWithError((tool + " is not installed (scripts/bench installs it)").c_str());
    return;
  }
  double best = 1e300, best_null = 1e300;
  for (auto _ : state) {
    const double n = command_cpu(null_cmd);
    const double c = command_cpu(cmd);
    if (n < 0.0 || c < 0.0) {
      state.SkipWithError(("failed: " + (n < 0.0 ? null_cmd : cmd)).c_str());
      return;
    }
    best_null = std::min(best_null, n);
    best = std::min(best, c);
  }
  // A filter cheaper than the measuring noise shows as 1 ms.
  state.counters["rtf"] = kSeconds / std::max(best - best_null, 0.001);
  state.counters["whole_rtf"] = kSeconds / best;
  state.counters["null_rtf"] = kSeconds / best_null;
}

std::string ffmpeg(const std::string& filter) {
  return "ffmpeg -nostdin -v error -i '" + material().string() + "' -af '" + filter + "' -f null -";
}

std::string sox(const std::string& effect) { return "sox '" + material().string() + "' -n " + effect; }

struct Peer {
  std::string name;
  std::string cmd;
  std::string null_cmd;
};

struct Case {
  std::string id;
  Settings worst;
  bool playing = false;
};

void register_all() {
  const Case cases[] = {
      {"zelvo.comp", {{"knee", 24.0f}, {"useSidechain", 1.0f}}},
      {"zelvo.duck", {{"curve", 0.7f}}, true},
      {"zelvo.glue", {{"scHpf", 6.0f}, {"useSidechain", 1.0f}, {"mix", 0.5f}}},
      {"zelvo.limiter", {{"inputGain", 12.0f}}},
      {"zelvo.clipper", {{"oversample", 2.0f}, {"drive", 12.0f}}},
      {"zelvo.pitch", {{"scale", 1.0f}, {"speed", 0.0f}, {"mix", 0.5f}}},
      {"zelvo.eq",
       {{"b1On", 1.0f}, {"b1Slope", 2.0f}, {"b7On", 1.0f}, {"b7Slope", 2.0f}, {"b2Gain", 3.0f}, {"b3Gain", -4.0f},
        {"b4Gain", 5.0f}, {"b5Gain", -6.0f}, {"b6Gain", 2.0f}}},
      {"zelvo.filter", {{"cutoff", 800.0f}, {"drive", 0.5f}, {"lfoDepth", 1.0f}, {"lfoSync", 0.0f}}},
      {"zelvo.squash", {{"time", 0.0f}}},
      {"zelvo.deesser", {{"threshold", -60.0f}}},
      {"zelvo.transient", {{"attack", 1.0f}, {"sustain", -1.0f}}},
      {"zelvo.gate", {{"pattern", 6.0f}}, true},
      {"zelvo.drive", {{"mode", 1.0f}, {"drive", 24.0f}}},
      {"zelvo.heat", {{"oversample", 2.0f}, {"mix", 0.5f}}},
      {"zelvo.reverb", {{"mode", 2.0f}}},
      {"zelvo.reverb#hall", {{"mode", 1.0f}, {"decay", 8.0f}}},
      {"zelvo.delay", {{"sync", 0.0f}, {"timeMs", 4000.0f}, {"modDepth", 1.0f}}, true},
      {"zelvo.tapeecho", {{"feedback", 1.1f}, {"age", 1.0f}, {"pingPong", 1.0f}}, true},
      {"zelvo.chorus", {{"voices", 6.0f}, {"feedback", 0.7f}}},
      {"zelvo.flanger", {{"throughZero", 1.0f}, {"sync", 1.0f}}, true},
      {"zelvo.phaser", {{"stages", 12.0f}, {"sync", 1.0f}}, true},
      {"zelvo.grain", {{"density", 100.0f}, {"size", 500.0f}, {"reverse", 0.5f}}},
      {"zelvo.grain#spectral", {{"mode", 1.0f}, {"freeze", 1.0f}}},
      {"zelvo.vocoder", {{"bands", 40.0f}, {"unvoiced", 1.0f}, {"carrier", 4.0f}}},
      {"zelvo.imager", {{"lowWidth", 0.0f}, {"highWidth", 2.0f}}},
      {"zelvo.utility", {{"width", 2.0f}, {"dcFilter", 1.0f}, {"pan", 0.5f}}},
      {"zelvo.analyzer", {}},
  };
  for (const auto& c : cases) {
    benchmark::RegisterBenchmark(("effect/" + c.id + "/defaults").c_str(),
                                 [c](benchmark::State& s) { run_effect(s, c.id, {}, c.playing); })
        ->Iterations(2)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("effect/" + c.id + "/worst").c_str(),
                                 [c](benchmark::State& s) { run_effect(s, c.id, c.worst, c.playing); })
        ->Iterations(2)
        ->Unit(benchmark::kMillisecond);
  }
  for (const Case& c : cases) {
    if (c.id != "zelvo.eq" && c.id != "zelvo.duck" && c.id != "zelvo.flanger") continue;
    benchmark::RegisterBenchmark(("effect/" + c.id + "/subnormal").c_str(),
                                 [c](benchmark::State& s) { run_effect(s, c.id, c.worst, c.playing, subnormal_audio()); })
        ->Iterations(2)
        ->Unit(benchmark::kMillisecond);
  }
  const std::string two_inputs = "ffmpeg -nostdin -v error -i '" + material().string() + "' -i '" +
                                 material().string() + "' -filter_complex ";
  const Peer peers[] = {
      {"ffmpeg/acompressor", ffmpeg("acompressor"), ffmpeg("anull")},
      {"ffmpeg/alimiter", ffmpeg("alimiter"), ffmpeg("anull")},
      {"ffmpeg/asoftclip", ffmpeg("asoftclip"), ffmpeg("anull")},
      {"ffmpeg/equalizer+bass+treble", ffmpeg("equalizer=f=1000:t=q:w=1:g=6,bass=g=3,treble=g=-3"), ffmpeg("anull")},
      {"ffmpeg/lowpass", ffmpeg("lowpass=f=800"), ffmpeg("anull")},
      {"ffmpeg/mcompand", ffmpeg("mcompand"), ffmpeg("anull")},
      {"ffmpeg/deesser", ffmpeg("deesser"), ffmpeg("anull")},
      {"ffmpeg/sidechaincompress", two_inputs + "'[0][1]sidechaincompress' -f null -",
       two_inputs + "'[0]anull;[1]anullsink' -f null -"},
      {"sox/pitch", sox("pitch -50"), sox("")},
      {"sox/reverb", sox("reverb"), sox("")},
      {"sox/overdrive", sox("overdrive"), sox("")},
      {"ffmpeg/aecho", ffmpeg("aecho=0.8:0.9:375:0.4"), ffmpeg("anull")},
      {"ffmpeg/chorus", ffmpeg("chorus=0.5:0.9:50|60|40:0.4|0.32|0.3:0.25|0.4|0.3:2|2.3|1.3"), ffmpeg("anull")},
      {"ffmpeg/flanger", ffmpeg("flanger"), ffmpeg("anull")},
      {"ffmpeg/aphaser", ffmpeg("aphaser"), ffmpeg("anull")},
      {"ffmpeg/stereotools", ffmpeg("stereotools"), ffmpeg("anull")},
      {"ffmpeg/acrusher", ffmpeg("acrusher"), ffmpeg("anull")},
  };
  for (const auto& p : peers) {
    const std::string tool = p.name.substr(0, p.name.find('/'));
    benchmark::RegisterBenchmark(("anchor/" + p.name).c_str(),
                                 [tool, p](benchmark::State& s) { run_peer(s, tool, p.cmd, p.null_cmd); })
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("command/devrun zelvo.comp", [](benchmark::State& s) {
    run_command(s, ZELVO_BIN_DIR "/devrun",
                std::string(ZELVO_BIN_DIR "/devrun zelvo.comp '") + material().string() + "' /dev/null");
  })->Iterations(2)->Unit(benchmark::kMillisecond);
}

// The gate's history is rebuilt while the core is held: its size and time.
void BM_GateBuild(benchmark::State& state) {
  const float rate = static_cast<float>(state.range(0));
  std::size_t bytes = 0;
  dsp::effects::gate::Gate g(rate);
  for (auto _ : state) {
    g.prepare(rate);
    benchmark::DoNotOptimize(&g);
  }
  // Two history channels, a power of two at or above 16 s + 8 samples each.
  std::size_t n = 1;
  while (n < static_cast<std::size_t>(rate * 16.0f) + 8) n <<= 1;
  bytes = 2 * n * sizeof(float);
  state.counters["history_MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
}
BENCHMARK(BM_GateBuild)->Arg(48000)->Arg(192000)->Unit(benchmark::kMillisecond);

// Memory of one instance (heap growth while it is built) and its prepare
// time, for the effects with long buffers.
void BM_EffectBuild(benchmark::State& state, const char* id) {
  const float rate = static_cast<float>(state.range(0));
  const std::size_t before = mallinfo2().uordblks;
  auto fx = dsp::catalog::create_effect(id, rate);
  const std::size_t after = mallinfo2().uordblks;
  for (auto _ : state) {
    fx->prepare(rate);
    benchmark::DoNotOptimize(fx.get());
  }
  state.counters["instance_MiB"] = static_cast<double>(after - before) / (1024.0 * 1024.0);
}
BENCHMARK_CAPTURE(BM_EffectBuild, delay, "zelvo.delay")->Arg(48000)->Arg(192000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EffectBuild, tapeecho, "zelvo.tapeecho")->Arg(48000)->Arg(192000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EffectBuild, grain, "zelvo.grain")->Arg(48000)->Arg(192000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EffectBuild, reverb, "zelvo.reverb")->Arg(48000)->Arg(192000)->Unit(benchmark::kMillisecond);

// The spectral grain does a whole frame's work in one sub-block of sixteen:
// the slowest 32-frame sub-block against its 32 / 48000 s budget. Each pass
// runs a fresh instance over the same material, so every sub-block repeats
// exactly; a sub-block's time is its least over the passes (a preemption
// on a busy machine hits one pass, not all), and the figure is the largest
// of those.
void BM_SpectralGrainWorstBlock(benchmark::State& state) {
  constexpr int kPasses = 5;
  const Audio& source = audio();
  std::vector<double> least(source.l.size() / 32, 1e300);
  for (auto _ : state) {
    for (int pass = 0; pass < kPasses; ++pass) {
      auto fx = dsp::catalog::create_effect("zelvo.grain", 48000.0f);
      fx->set_param(0, 1.0f);
      Audio a = source;
      for (std::size_t b = 0; b < least.size(); ++b) {
        const std::size_t first = 32 * b;
        dsp::ProcessCtx ctx;
        ctx.frames = 32;
        const auto t0 = std::chrono::steady_clock::now();
        fx->process(ctx, {std::span<float>(a.l).subspan(first, 32), std::span<float>(a.r).subspan(first, 32)},
                    nullptr);
        least[b] = std::min(least[b], std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      }
    }
  }
  state.counters["worst_us"] = *std::max_element(least.begin(), least.end()) * 1e6;
  state.counters["budget_us"] = 32.0 / 48000.0 * 1e6;
}
BENCHMARK(BM_SpectralGrainWorstBlock)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  engine::threads::flush_denormals();  // as on every thread that runs devices
  benchmark::Initialize(&argc, argv);
  register_all();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
