// Stock effects on 60 s of sox-made stereo material at 48 kHz, in 32-frame
// sub-blocks: real-time factor at the defaults and in each effect's worst
// mode, beside the nearest outside filter (ffmpeg, sox) timed as a whole
// command on the same file. Also the gate's memory and build time, the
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

#include <algorithm>
#include <span>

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

void run_effect(benchmark::State& state, const std::string& name, const Settings& settings, bool playing) {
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
  double seconds = 0.0;
  for (auto _ : state) {
    Audio a = audio();
    const auto t0 = std::chrono::steady_clock::now();
    devdrive::run(*dev, a.l, a.r, opts);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(a.l.data());
  }
  state.counters["rtf"] = kSeconds * static_cast<double>(state.iterations()) / seconds;
}

// A whole outside command over the material; output discarded.
void run_command(benchmark::State& state, const std::string& tool, const std::string& cmd) {
  if (std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) != 0) {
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

std::string ffmpeg(const std::string& filter) {
  return "ffmpeg -nostdin -v error -i '" + material().string() + "' -af '" + filter + "' -f null -";
}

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
  const std::pair<std::string, std::string> anchors[] = {
      {"ffmpeg/acompressor", ffmpeg("acompressor")},
      {"ffmpeg/alimiter", ffmpeg("alimiter")},
      {"ffmpeg/asoftclip", ffmpeg("asoftclip")},
      {"ffmpeg/equalizer+bass+treble", ffmpeg("equalizer=f=1000:t=q:w=1:g=6,bass=g=3,treble=g=-3")},
      {"ffmpeg/lowpass", ffmpeg("lowpass=f=800")},
      {"ffmpeg/mcompand", ffmpeg("mcompand")},
      {"ffmpeg/deesser", ffmpeg("deesser")},
      {"ffmpeg/sidechaincompress",
       "ffmpeg -nostdin -v error -i '" + material().string() + "' -i '" + material().string() +
           "' -filter_complex '[0][1]sidechaincompress' -f null -"},
      {"sox/pitch", "sox '" + material().string() + "' -n pitch -50"},
      {"sox/reverb", "sox '" + material().string() + "' -n reverb"},
      {"sox/overdrive", "sox '" + material().string() + "' -n overdrive"},
      {"ffmpeg/aecho", ffmpeg("aecho=0.8:0.9:375:0.4")},
      {"ffmpeg/chorus", ffmpeg("chorus=0.5:0.9:50|60|40:0.4|0.32|0.3:0.25|0.4|0.3:2|2.3|1.3")},
      {"ffmpeg/flanger", ffmpeg("flanger")},
      {"ffmpeg/aphaser", ffmpeg("aphaser")},
      {"ffmpeg/stereotools", ffmpeg("stereotools")},
      {"ffmpeg/acrusher", ffmpeg("acrusher")},
  };
  for (const auto& [name, cmd] : anchors) {
    const std::string tool = name.substr(0, name.find('/'));
    benchmark::RegisterBenchmark(("anchor/" + name).c_str(),
                                 [tool, cmd](benchmark::State& s) { run_command(s, tool, cmd); })
        ->Iterations(2)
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

// The spectral grain does a whole frame's work in one sub-block of four:
// the slowest 32-frame sub-block against its 32 / 48000 s budget.
void BM_SpectralGrainWorstBlock(benchmark::State& state) {
  auto fx = dsp::catalog::create_effect("zelvo.grain", 48000.0f);
  fx->set_param(0, 1.0f);
  Audio a = audio();
  double worst = 0.0;
  for (auto _ : state) {
    for (std::size_t first = 0; first + 32 <= a.l.size(); first += 32) {
      dsp::ProcessCtx ctx;
      ctx.frames = 32;
      const auto t0 = std::chrono::steady_clock::now();
      fx->process(ctx, {std::span<float>(a.l).subspan(first, 32), std::span<float>(a.r).subspan(first, 32)}, nullptr);
      worst = std::max(worst, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  state.counters["worst_us"] = worst * 1e6;
  state.counters["budget_us"] = 32.0 / 48000.0 * 1e6;
}
BENCHMARK(BM_SpectralGrainWorstBlock)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  register_all();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
