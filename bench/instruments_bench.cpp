// Real-time factors (seconds of audio per second of CPU) of the stock
// synthesizers and drums at 48 kHz in 32-frame sub-blocks, the offline drum
// renderers and the wave-bank build. For scale, one sox sawtooth voice.
// With an instrument id as argument only that synthesizer runs (for
// instruction counts under callgrind; seconds as the second argument).
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "bench/clocks.h"
#include "dsp/catalog.h"
#include "dsp/instruments/drums.h"
#include "dsp/instruments/kick808.h"
#include "dsp/instruments/wavebank.h"

namespace {

using bench_clock::cpu_now;
using bench_clock::wall_now;

// `voices` notes spread over instances of at most `per_instance` each, all
// sustained, rendered for `secs` seconds.
void synth(const char* id, int voices, int per_instance, double secs) {
  const float rate = 48000.0f;
  std::vector<std::unique_ptr<dsp::Instrument>> insts;
  for (int left = voices; left > 0; left -= per_instance) {
    auto inst = dsp::create_instrument(id, 1024, rate);
    const int n = left < per_instance ? left : per_instance;
    for (int k = 0; k < n; ++k) inst->note_on(0, static_cast<std::uint8_t>(36 + k), dsp::NoteMeta{}, 36.0f + k, 0.8f);
    insts.push_back(std::move(inst));
  }
  std::vector<float> l(32), r(32);
  dsp::ProcessCtx ctx;
  ctx.frames = 32;
  ctx.playing = true;
  const std::size_t blocks = static_cast<std::size_t>(secs * rate / 32);
  const double t0 = cpu_now();
  for (std::size_t b = 0; b < blocks; ++b)
    for (auto& inst : insts) inst->process(ctx, {l, r});
  const double cpu = cpu_now() - t0;
  std::printf("%-16s %2d voices in %zu instance(s): RTF %.1f\n", id, voices, insts.size(), secs / cpu);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    const double secs = argc > 2 ? std::atof(argv[2]) : 10.0;
    const std::string id = argv[1];
    synth(id.c_str(), 64, id == "zelvo.triosc" ? 32 : 16, secs);
    return 0;
  }
  const double t0 = wall_now();
  auto bank = dsp::instruments::wavetable::bank();
  std::printf("wave bank build: %.3f s\n", wall_now() - t0);

  synth("zelvo.fm", 64, 16, 10);
  synth("zelvo.triosc", 64, 32, 10);
  synth("zelvo.wavetable", 64, 16, 10);
  synth("zelvo.drumsynth", 8, 8, 0.35);  // the default kick's length
  synth("zelvo.kick808", 8, 8, 0.9);     // the default decay

  using dsp::instruments::drums::DrumKind;
  double audio = 0.0;
  const double d0 = cpu_now();
  for (int rep = 0; rep < 5; ++rep)
    for (int k = 0; k < 10; ++k)
      audio += dsp::instruments::drums::render(static_cast<DrumKind>(k), {}, 1, 48000.0f).size() / 48000.0;
  std::printf("drums::render, all ten kinds: RTF %.0f\n", audio / (cpu_now() - d0));

  const double k0 = cpu_now();
  for (int rep = 0; rep < 10; ++rep) dsp::instruments::kick808::Kick808::render_note({}, 48000.0f, 36.0f, 1.0f);
  std::printf("Kick808::render_note: RTF %.0f\n", 10.0 / (cpu_now() - k0));

  const double s0 = wall_now();
  if (std::system("sox -q -n -r 48000 -t f32 /dev/null synth 60 sawtooth 110 2>/dev/null") == 0)
    std::printf("sox sawtooth voice (wall clock): RTF %.0f\n", 60.0 / (wall_now() - s0));
  return 0;
}
