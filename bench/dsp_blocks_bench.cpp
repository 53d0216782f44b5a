// Real-time factors (seconds of audio per second of CPU) of the oversampler
// chains and the offline resampler.
#include <cmath>
#include <cstdio>
#include <ctime>
#include <vector>

#include "dsp/blocks/oversample.h"
#include "dsp/blocks/sinc.h"

namespace {

double cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

// A 220 Hz sine plus a weak one at a fixed 0.37 radians per sample, whose pitch therefore follows
// the rate. The peak stays within 0.8.
std::vector<float> tone(std::size_t n, double rate) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = float(0.7 * std::sin(2 * M_PI * 220.0 * i / rate) + 0.1 * std::sin(0.37 * i));
  return v;
}

}  // namespace

int main() {
  const double rate = 48000, secs = 60;
  const auto x = tone(std::size_t(rate * secs), rate);
  // Results are written to a volatile so that the optimiser cannot drop the work being timed.
  volatile float sink = 0;

  for (int mode : {2, 4}) {
    // A new oversampler for each mode, so no filter state carries over from 2x to 4x.
    dsp::blocks::oversample::Oversampler os;
    auto shaper = [](float u) { return std::tanh(u * 2.0f); };
    const double t0 = cpu_now();
    float acc = 0;
    for (float v : x) acc += mode == 2 ? os.run_2x(v, shaper) : os.run_4x(v, shaper);
    const double cpu = cpu_now() - t0;
    sink = acc;
    std::printf("oversampler %dx (tanh), one channel: RTF %.0f\n", mode, secs / cpu);
  }

  struct Case {
    unsigned from, to;
  } cases[] = {{44100, 48000}, {48000, 44100}, {96000, 48000}, {192000, 44100}, {22050, 44100}};
  for (const auto& c : cases) {
    // The input is made before the clock is read; its length follows the source rate, so every
    // case holds 60 s of audio.
    const auto in = tone(std::size_t(c.from * secs), c.from);
    const double t0 = cpu_now();
    auto out = dsp::blocks::sinc::resample(in, c.from, c.to);
    const double cpu = cpu_now() - t0;
    sink = out[out.size() / 2];
    std::printf("resample %6u -> %6u, one channel: RTF %.0f\n", c.from, c.to, secs / cpu);
  }
  (void)sink;
  return 0;
}
