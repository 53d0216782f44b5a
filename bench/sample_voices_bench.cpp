// The cost of a sample player's voices by how fast they read: 64 voices of
// one one-shot (20 s, stereo, 48 kHz) at +12, +24, +36 and +48 semitones,
// and 32 looping voices of a 200-frame loop (a single cycle looped whole,
// or a loop inside a 2 s sample; there also a loop of 20000 frames) at +12,
// +36 and +60, and the multisampler's cycle over keys 48-72 sent past them
// by its Tune; and 16 voices of a sampler's 2000-frame loop inside the 2 s
// sample at +24, +36 and +48 with its End still, moved every block or
// ramped slowly (an automation); one second of audio per iteration in 32-frame blocks. The
// CPU time of an iteration is CPU-seconds per second of audio; "voices" counts the voices that sound
// (the sampler plays at most 32 at once).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "dsp/catalog.h"
#include "dsp/instruments/multisampler/set.h"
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

// Times one second of `count` voices started together, voice k on the key
// and pitch note(k) gives (by default key 32 + k at +`semis`), in 32-frame
// blocks; starting them is not timed.
void play_second(benchmark::State& state, dsp::Instrument& inst, int count, float semis,
                 std::function<std::pair<std::uint8_t, float>(int)> note = nullptr) {
  std::vector<float> l(32), r(32);
  dsp::ProcessCtx ctx;
  ctx.frames = 32;
  ctx.sample_rate = 48000.0f;
  for (auto _ : state) {
    state.PauseTiming();
    inst.all_off();
    for (int k = 0; k < count; ++k) {
      const auto [key, pitch] = note ? note(k) : std::pair{static_cast<std::uint8_t>(32 + k), 60.0f + semis};
      inst.note_on(0, key, {}, pitch, 0.8f);
    }
    state.ResumeTiming();
    for (std::size_t b = 0; b < 48000 / 32; ++b) inst.process(ctx, {l, r});
    benchmark::DoNotOptimize(l.data());
  }
  state.counters["rtf"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void voices(benchmark::State& state, const char* id) {
  const float semis = static_cast<float>(state.range(0));
  auto inst = dsp::create_instrument(id, 1024, 48000.0f);
  inst->set_sample(one_shot());
  play_second(state, *inst, 64, semis);
  state.counters["voices"] = std::string(id) == "zelvo.sampler" ? 32 : 64;
}

// A stereo 240 Hz cycle of eight harmonics, 200 frames at 48 kHz; `inner`
// makes a 2 s sample of the same wave (its loops at frame 24000), else the
// sample is that one cycle.
std::shared_ptr<const dsp::SampleData> cycle_sample(bool inner) {
  auto s = std::make_shared<dsp::SampleData>();
  s->sample_rate = 48000.0f;
  const std::size_t n = inner ? 96000 : 200;
  for (int c = 0; c < 2; ++c) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i)
      for (int h = 1; h <= 8; ++h)
        v[i] += static_cast<float>(0.3 / h * std::sin(2.0 * M_PI * h * (static_cast<double>(i % 200) / 200.0 + 0.1 * c)));
    s->channels.push_back(std::move(v));
  }
  return s;
}

constexpr std::size_t kLoopAt = 24000;

// The multisampler's set: the sample over every key from root 60, looping
// `frames` from kLoopAt (or the whole cycle).
std::shared_ptr<const dsp::instruments::multisampler::set::MultiSampleSet> looped_set(bool inner,
                                                                                        std::size_t frames) {
  namespace set = dsp::instruments::multisampler::set;
  const auto d = cycle_sample(inner);
  std::vector<set::MsSample> samples{
      set::MsSample::from_planar(d->channels, std::nullopt, false, d->sample_rate)};
  set::Region r;
  r.lovel = 0;
  r.loop_mode = 2;
  r.loop_start = inner ? kLoopAt : 0;
  r.loop_end = r.loop_start + frames;
  return std::make_shared<const set::MultiSampleSet>("loop", std::move(samples), std::vector<set::Region>{r});
}

// The multisampler's 200-frame cycle looped whole over keys 48-72 (or every
// key) from root 60, 32 voices spread over keys 48-72 at the instrument's
// Tune: at +24 the top voices read past their region's keys.
void tuned_loops(benchmark::State& state) {
  namespace set = dsp::instruments::multisampler::set;
  const auto d = cycle_sample(false);
  std::vector<set::MsSample> samples{set::MsSample::from_planar(d->channels, std::nullopt, false, d->sample_rate)};
  set::Region r;
  r.lovel = 0;
  r.loop_mode = 2;
  r.loop_end = 200;
  if (state.range(1) == 0) {
    r.lokey = 48;
    r.hikey = 72;
  }
  auto inst = dsp::create_instrument("zelvo.multisampler", 1024, 48000.0f);
  inst->set_param(5, static_cast<float>(state.range(0)));
  inst->set_multisample(std::make_shared<const set::MultiSampleSet>("loop", std::move(samples), std::vector<set::Region>{r}));
  play_second(state, *inst, 32, 0.0f, [](int k) {
    const auto key = static_cast<std::uint8_t>(48 + (k * 24) / 31);
    return std::pair{key, static_cast<float>(key)};
  });
  state.counters["voices"] = 32;
}

// Arguments: semitones, and the loop's frames inside the longer sample.
void loops(benchmark::State& state, const char* id, bool inner) {
  const float semis = static_cast<float>(state.range(0));
  const auto frames = static_cast<std::size_t>(state.range(1));
  auto inst = dsp::create_instrument(id, 1024, 48000.0f);
  if (std::string(id) == "zelvo.sampler") {
    inst->set_param(3, 1.0f);  // loop
    if (inner) {
      inst->set_param(1, static_cast<float>(kLoopAt) / 96000.0f);
      inst->set_param(16, static_cast<float>(kLoopAt + frames) / 96000.0f);
    }
    inst->set_sample(cycle_sample(inner));
  } else {
    inst->set_multisample(looped_set(inner, frames));
  }
  play_second(state, *inst, 32, semis);
  state.counters["voices"] = 32;
}

// Arguments: semitones, and 1 where End moves each block over +-400 frames
// about the loop's 2000 (a slow sine), 2 where it ramps 100 frames a second
// (800 over 8 s), 0 where it holds there.
void moving_end(benchmark::State& state) {
  const float semis = static_cast<float>(state.range(0));
  const int moving = static_cast<int>(state.range(1));
  constexpr double kFrames = 96000.0, kLoop = 2000.0;
  auto inst = dsp::create_instrument("zelvo.sampler", 1024, 48000.0f);
  inst->set_param(3, 1.0f);  // loop
  inst->set_param(1, static_cast<float>(kLoopAt / kFrames));
  inst->set_param(16, static_cast<float>((kLoopAt + kLoop) / kFrames));
  inst->set_sample(cycle_sample(true));
  std::vector<float> l(32), r(32);
  dsp::ProcessCtx ctx;
  ctx.frames = 32;
  ctx.sample_rate = 48000.0f;
  for (auto _ : state) {
    state.PauseTiming();
    inst->all_off();
    inst->set_param(16, static_cast<float>((kLoopAt + kLoop) / kFrames));
    for (int k = 0; k < 16; ++k) inst->note_on(0, static_cast<std::uint8_t>(32 + k), {}, 60.0f + semis, 0.8f);
    state.ResumeTiming();
    for (std::size_t b = 0; b < 48000 / 32; ++b) {
      if (moving != 0) {
        const double t = static_cast<double>(b) * 32.0 / 48000.0;
        const double end = kLoopAt + kLoop + (moving == 1 ? 400.0 * std::sin(2.0 * M_PI * 0.5 * t) : 100.0 * t);
        inst->set_param(16, static_cast<float>(end / kFrames));
      }
      inst->process(ctx, {l, r});
    }
    benchmark::DoNotOptimize(l.data());
  }
  state.counters["rtf"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["voices"] = 16;
}

}  // namespace

BENCHMARK(moving_end)
    ->Args({24, 0})
    ->Args({24, 1})
    ->Args({24, 2})
    ->Args({36, 0})
    ->Args({36, 1})
    ->Args({36, 2})
    ->Args({48, 0})
    ->Args({48, 1})
    ->Args({48, 2})
    ->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(voices, sampler, "zelvo.sampler")->Arg(12)->Arg(24)->Arg(36)->Arg(48)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(voices, multisampler, "zelvo.multisampler")
    ->Arg(12)
    ->Arg(24)
    ->Arg(36)
    ->Arg(48)
    ->Unit(benchmark::kMillisecond);

void loop_args(benchmark::internal::Benchmark* b, bool inner) {
  for (const int frames : inner ? std::vector<int>{200, 20000} : std::vector<int>{200})
    for (const int semis : {12, 36, 60}) b->Args({semis, frames});
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK_CAPTURE(loops, sampler_cycle, "zelvo.sampler", false)->Apply([](benchmark::internal::Benchmark* b) { loop_args(b, false); });
BENCHMARK_CAPTURE(loops, sampler_inner, "zelvo.sampler", true)->Apply([](benchmark::internal::Benchmark* b) { loop_args(b, true); });
BENCHMARK_CAPTURE(loops, multisampler_cycle, "zelvo.multisampler", false)->Apply([](benchmark::internal::Benchmark* b) { loop_args(b, false); });
BENCHMARK_CAPTURE(loops, multisampler_inner, "zelvo.multisampler", true)->Apply([](benchmark::internal::Benchmark* b) { loop_args(b, true); });

// Arguments: Tune in semitones, and 0 for the region over keys 48-72, 1 over every key.
BENCHMARK(tuned_loops)->Args({0, 0})->Args({24, 0})->Args({24, 1})->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
