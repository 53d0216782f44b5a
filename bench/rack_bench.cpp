// Racks as real-time factors at 48 kHz, in blocks of 512 frames:
// - an instrument rack of 128 chains of which 2 sound, beside a rack of those
//   2 chains alone (sleeping chains should cost almost nothing);
// - an effect rack of 8 chains of 4 pass-through effects at mix 1 and 0.5
//   (the rack machinery against the devices it holds).
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "engine/core/rack.h"
#include "support/probes.h"

namespace {

using engine::rack::ChainPlan;
using engine::rack::RackCore;
using engine::rack::RackPlan;

constexpr float kRate = 48000.0f;
constexpr std::size_t kBlock = 512;
constexpr std::size_t kBlocks = 94;  // about one second

std::unique_ptr<dsp::Instrument> sine(std::string_view, std::size_t, float) {
  probe::InstrumentOptions o;
  o.sine_hz = 220.0;
  o.amplitude = 0.1f;
  o.capacity = 0;
  return std::make_unique<probe::Instrument>(o);
}

// Copies its input: the cost of an effect that does the least.
class Pass final : public dsp::Effect {
 public:
  void prepare(float) override {}
  void set_param(std::size_t, float) override {}
  void process(const dsp::ProcessCtx&, dsp::StereoIo io, const dsp::StereoIn*) override {
    benchmark::DoNotOptimize(io.left.data());
  }
  void reset() override {}
};

std::unique_ptr<dsp::Effect> pass(std::string_view, float) { return std::make_unique<Pass>(); }

// `chains` chains, each on its own key, with `devices` effects and, in an
// instrument rack, a probe sine.
RackPlan plan(std::size_t chains, std::size_t devices, bool instrument) {
  RackPlan p;
  p.values.assign(8, 0.0f);
  for (std::size_t c = 0; c < chains; ++c) {
    ChainPlan cp;
    cp.id = std::to_string(c);
    if (instrument) cp.instrument = engine::rack::InstPlan{"sine", std::nullopt, nullptr, nullptr};
    for (std::size_t d = 0; d < devices; ++d) cp.devices.push_back({"pass", false});
    p.chains.push_back(cp);
    const float key = static_cast<float>(c % 128);
    p.values.insert(p.values.end(), {0, 0, key, key, 0, 1, 0});
  }
  p.values.insert(p.values.end(), chains * devices, 1.0f);
  return p;
}

template <class Run>
void measure(benchmark::State& state, Run run) {
  std::vector<float> l(kBlock), r(kBlock);
  dsp::ProcessCtx ctx;
  ctx.frames = kBlock;
  ctx.sample_rate = kRate;
  double seconds = 0.0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t b = 0; b < kBlocks; ++b) run(ctx, l, r);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(l.data());
  }
  const double audio = static_cast<double>(kBlocks * kBlock) / kRate;
  state.counters["rtf"] = audio * static_cast<double>(state.iterations()) / seconds;
}

void InstrumentRack(benchmark::State& state) {
  const auto chains = static_cast<std::size_t>(state.range(0));
  engine::DeviceFactories f{&sine, &pass, nullptr};
  engine::rack::RackInstrument rack(std::make_unique<RackCore>(plan(chains, 1, true), f, 1024, kRate), false, 64);
  // Two chains sound: the first and the last.
  rack.note_on(0, 0, dsp::NoteMeta{}, 60.0f, 1.0f);
  rack.note_on(0, static_cast<std::uint8_t>((chains - 1) % 128), dsp::NoteMeta{}, 60.0f, 1.0f);
  measure(state, [&](const dsp::ProcessCtx& ctx, std::vector<float>& l, std::vector<float>& r) {
    std::fill(l.begin(), l.end(), 0.0f);
    std::fill(r.begin(), r.end(), 0.0f);
    rack.process(ctx, {l, r});
  });
}
BENCHMARK(InstrumentRack)->Arg(128)->Arg(2)->Unit(benchmark::kMillisecond);

void EffectRack(benchmark::State& state) {
  const float mix = static_cast<float>(state.range(0)) / 100.0f;
  engine::DeviceFactories f{&sine, &pass, nullptr};
  RackPlan p = plan(8, 4, false);
  // Every device's mix as a target (the planner's kind 3), plain value `mix`.
  for (std::size_t c = 0; c < 8; ++c)
    for (std::size_t d = 0; d < 4; ++d) {
      engine::rack::TargetPlan t;
      t.kind = engine::rack::DevMix;
      t.index = d;
      t.chain = c;
      t.spec.max = 1.0f;
      p.targets.push_back(t);
      p.values.insert(p.values.end(), {mix, 0, 0, 1});
    }
  for (std::size_t c = 0; c < 8; ++c) p.values[8 + 7 * c + 3] = 127;
  engine::rack::RackEffect rack(std::make_unique<RackCore>(p, f, 1024, kRate));
  measure(state, [&](const dsp::ProcessCtx& ctx, std::vector<float>& l, std::vector<float>& r) {
    for (std::size_t i = 0; i < l.size(); ++i) l[i] = r[i] = 0.1f * static_cast<float>(i % 7);
    rack.process(ctx, {l, r}, nullptr);
  });
}
BENCHMARK(EffectRack)->Arg(100)->Arg(50)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
