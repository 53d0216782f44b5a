// Offline analysis speed: dsp::analysis::analyze on 3 minutes of stereo
// 48 kHz audio (noise with a click beat), best of three. Prints seconds and
// the real-time factor (seconds of audio per second taken).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "dsp/analysis.h"

int main() {
  const double rate = 48000.0;
  const std::size_t n = static_cast<std::size_t>(180 * rate);
  std::vector<float> l(n), r(n);
  std::mt19937 rng(7);
  std::normal_distribution<float> d(0.0f, 0.05f);
  for (std::size_t i = 0; i < n; ++i) {
    const float beat = (i % 24000) < 400 ? 0.5f * std::exp(-static_cast<float>(i % 24000) / 80.0f) : 0.0f;
    l[i] = d(rng) + beat;
    r[i] = d(rng) + beat;
  }
  double best = 1e300;
  dsp::analysis::Analysis a;
  for (int k = 0; k < 3; ++k) {
    const auto t0 = std::chrono::steady_clock::now();
    a = dsp::analysis::analyze(l, r, static_cast<float>(rate));
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::printf("analyze, 180 s stereo: %.3f s  RTF %.0f  (lufs %.2f, bpm %s)\n", best, 180.0 / best,
              a.lufs_integrated, a.estimated_bpm ? std::to_string(*a.estimated_bpm).c_str() : "none");
  return 0;
}
