// Stem separation without the cost of a real model: the job's own work per
// segment (transforms, normalisation) with the identity stand-in model on a
// 3-minute stereo file, read from the job's info line; and the resampler
// (48000 -> 44100 -> 48000 Hz) as a real-time factor next to sox.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "analyzer/separate/resample.h"
#include "analyzer_spawn.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The number after `key` in the info line.
double field(const std::string& line, const std::string& key) {
  auto at = line.find(key);
  return at == std::string::npos ? NAN : std::atof(line.c_str() + at + key.size());
}

void separation_overhead(const fs::path& dir) {
  const std::string models = (dir / "models").string();
  if (std::system(("/usr/bin/python3 " ZELVO_SOURCE_DIR "/tests/analyzer/make_models.py '" + models + "' separate")
                      .c_str()) != 0) {
    std::fprintf(stderr, "could not make the stand-in models\n");
    return;
  }
  const std::string in = (dir / "in.wav").string();
  if (std::system(("sox -r 44100 -c 2 -n '" + in + "' synth 180 pinknoise sine 440 gain -6").c_str()) != 0) return;
  analyzer_bench::Analyzer a;
  a.send("{\"cmd\":\"separate\",\"id\":1,\"args\":{\"path\":\"" + in + "\",\"model\":\"htdemucs\",\"modelDir\":\"" +
         models + "/htdemucs\",\"outDir\":\"" + (dir / "stems").string() + "\",\"device\":\"cpu\"}}");
  std::string info;
  for (;;) {
    std::string s = a.line();
    if (s.empty()) break;
    if (s.find("\"event\":\"log\"") != std::string::npos) info = s;
    if (s.rfind("{\"id\":1,\"ok\":", 0) == 0) {
      if (s.find("\"ok\":true") == std::string::npos) std::printf("separate failed: %s\n", s.c_str());
      break;
    }
  }
  const double segments = field(info, "CPU: ");
  std::printf("%s\n", info.c_str());
  if (!(segments > 0)) return;
  const double stft = field(info, "STFT/normalise ") / segments;
  const double istft = field(info, "iSTFT/de-normalise ") / segments;
  std::printf("per segment: STFT/normalise %.1f ms, inference %.1f ms, iSTFT/de-normalise %.1f ms\n", stft,
              field(info, "inference ") / segments, istft);
  std::printf("own work per segment: %.1f ms (aim: under 60 ms, %.0fx the 5850 ms each stride adds)\n", stft + istft,
              5850.0 / (stft + istft));
}

void resampler(const fs::path& dir) {
  const double seconds = 180;
  const std::size_t n = static_cast<std::size_t>(48000 * seconds);
  std::vector<std::vector<float>> in(2, std::vector<float>(n));
  for (std::size_t i = 0; i < n; ++i) {
    in[0][i] = 0.4f * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(i) / 48000));
    in[1][i] = 0.4f * static_cast<float>(std::sin(2 * std::numbers::pi * 660.0 * static_cast<double>(i) / 48000));
  }
  auto t0 = Clock::now();
  auto down = analyzer::separate::resample::resample_all(in, 48000);
  const double t_down = since(t0);
  if (!down) {
    std::printf("resample failed: %s\n", down.error().c_str());
    return;
  }
  t0 = Clock::now();
  auto up = analyzer::separate::resample::StreamResampler::create(44100, 48000, 2);
  std::size_t got = 0;
  const analyzer::separate::resample::Sink sink = [&got](analyzer::separate::resample::Slices s) {
    got += s[0].size();
    return analyzer::Result<analyzer::Ok>(analyzer::Ok{});
  };
  for (std::size_t k = 0; k < (*down)[0].size(); k += 257985) {
    const std::size_t end = std::min((*down)[0].size(), k + 257985);
    std::vector<std::span<const float>> slices = {std::span<const float>((*down)[0]).subspan(k, end - k),
                                                  std::span<const float>((*down)[1]).subspan(k, end - k)};
    (void)up->push(slices, sink);
  }
  (void)up->finish(n, sink);
  const double t_up = since(t0);

  const std::string wav = (dir / "r48.wav").string();
  if (std::system(("sox -r 48000 -c 2 -n '" + wav + "' synth 180 sine 440 sine 660 gain -6").c_str()) != 0) return;
  t0 = Clock::now();
  const int rc = std::system(("sox '" + wav + "' -r 44100 '" + (dir / "r44.wav").string() + "'").c_str());
  const double t_sox = since(t0);
  std::printf("resample_all 48000 -> 44100: %.3f s (%.0fx real time)\n", t_down, seconds / t_down);
  std::printf("stream 44100 -> 48000:       %.3f s (%.0fx real time), %zu frames\n", t_up, seconds / t_up, got);
  std::printf("sox in.wav -r 44100 out.wav: %.3f s (%.0fx real time)%s\n", t_sox, seconds / t_sox,
              rc ? " [sox failed]" : "");
}

}  // namespace

int main() {
  fs::path dir = fs::temp_directory_path() / ("zelvo-bench-separate-" + std::to_string(getpid()));
  fs::create_directories(dir);
  resampler(dir);
  separation_overhead(dir);
  fs::remove_all(dir);
  return 0;
}
