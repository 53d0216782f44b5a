// The cost of a sample player's voices by how fast they read: 64 voices of
// one one-shot (20 s, stereo, 48 kHz) at +12, +24, +36 and +48 semitones,
// one second of audio per iteration in 32-frame blocks. The CPU time of an
// iteration is CPU-seconds per second of audio; "voices" counts the voices
// that sound (the sampler plays at most 32 at once).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "dsp/catalog.h"
#include "dsp/sample_data.h"

namespace {

std::shared_ptr<const dsp::SampleData> one_shot() {
  static const auto sample = [] {
    auto s = std::make_shared<dsp::SampleData>();
    s->sample_rate = 48000.0f;
    const std::size_t n = 20 * 48000;
    std::uint32_t r = 1;
    for (int c = 0; c < 2; ++c) {
      std::vector<float> v(n);
      for (std::size_t i = 0; i < n; ++i) {
        r = r * 1664525u + 1013904223u;
        const double t = static_cast<double>(i) / 48000.0;
        const double noise = static_cast<double>(r >> 8) / 16777216.0 - 0.5;
        v[i] = static_cast<float>(0.3 * std::sin(2.0 * M_PI * (220.0 + c) * t) +
                                  0.2 * std::sin(2.0 * M_PI * 4000.0 * t) + 0.05 * noise);
      }
      s->channels.push_back(std::move(v));
    }
    return std::shared_ptr<const dsp::SampleData>(std::move(s));
  }();
  return sample;
}

void voices(benchmark::State& state, const char* id) {
  const float semis = static_cast<float>(state.range(0));
  auto inst = dsp::create_instrument(id, 1024, 48000.0f);
  inst->set_sample(one_shot());
  std::vector<float> l(32), r(32);
  dsp::ProcessCtx ctx;
  ctx.frames = 32;
  ctx.sample_rate = 48000.0f;
  for (auto _ : state) {
    state.PauseTiming();
    inst->all_off();
    for (int k = 0; k < 64; ++k) inst->note_on(0, static_cast<std::uint8_t>(32 + k), {}, 60.0f + semis, 0.8f);
    state.ResumeTiming();
    for (std::size_t b = 0; b < 48000 / 32; ++b) inst->process(ctx, {l, r});
    benchmark::DoNotOptimize(l.data());
  }
  state.counters["rtf"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["voices"] = std::string(id) == "zelvo.sampler" ? 32 : 64;
}

}  // namespace

BENCHMARK_CAPTURE(voices, sampler, "zelvo.sampler")->Arg(12)->Arg(24)->Arg(36)->Arg(48)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(voices, multisampler, "zelvo.multisampler")
    ->Arg(12)
    ->Arg(24)
    ->Arg(36)
    ->Arg(48)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
