// Decoding speed: a 10-minute stereo WAV, FLAC and MP3 through
// dsp::decode::decode_file, against `sox FILE -t f32 /dev/null` on the same
// files in the same run. Prints seconds, real-time factors and the ratio.
// sox keeps nothing; decode_file keeps the whole file in memory, so the
// "stream" column (the same decoder reading into one reused buffer) shows
// the decoder alone and the difference is the cost of the result's memory.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "dsp/decode.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Best of three, to keep the page cache and scheduler noise out.
template <class F>
double best_of_3(F f) {
  double best = 1e300;
  for (int i = 0; i < 3; ++i) {
    auto t0 = Clock::now();
    f();
    best = std::min(best, seconds_since(t0));
  }
  return best;
}

}  // namespace

int main() {
  const double audio_sec = 600.0;
  const std::string dir = (std::filesystem::temp_directory_path() / ("zelvo-decode-bench-" + std::to_string(getpid()))).string();
  std::filesystem::create_directories(dir);
  const std::string wav = dir + "/src.wav", flac = dir + "/ten.flac", mp3 = dir + "/ten.mp3";
  std::puts("making fixtures (10 min stereo 44.1 kHz)...");
  if (!run("sox -n -r 44100 -c 2 -b 16 '" + wav + "' synth 600 pinknoise sine 440 gain -6") ||
      !run("flac -s -f -o '" + flac + "' '" + wav + "'") || !run("lame --quiet -b 192 '" + wav + "' '" + mp3 + "'")) {
    std::fputs("sox, flac and lame are needed\n", stderr);
    return 1;
  }
  std::printf("%-6s %10s %10s %10s %10s %10s %9s %11s\n", "file", "ours s", "stream s", "sox s", "ours RTF", "sox RTF",
              "sox/ours", "sox/stream");
  for (const std::string& path : {wav, flac, mp3}) {
    std::size_t frames = 0;
    const double ours = best_of_3([&] {
      auto r = dsp::decode::decode_file(path);
      if (!r) {
        std::fprintf(stderr, "%s\n", r.error().c_str());
        std::exit(1);
      }
      frames = r->frames();
    });
    const double stream = best_of_3([&] {
      auto r = dsp::decode::open_format(path);
      if (!r) std::exit(1);
      std::vector<float> buf(16384 * static_cast<std::size_t>(r->track().channels));
      while (r->read(buf.data(), 16384) > 0) {
      }
    });
    const double sox = best_of_3([&] { run("sox '" + path + "' -t f32 /dev/null"); });
    std::printf("%-6s %10.3f %10.3f %10.3f %10.1f %10.1f %9.2f %11.2f   (%zu frames)\n",
                path.substr(path.rfind('.') + 1).c_str(), ours, stream, sox, audio_sec / ours, audio_sec / sox,
                sox / ours, sox / stream, frames);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
