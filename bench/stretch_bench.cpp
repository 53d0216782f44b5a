// Time-stretch speed: stretch_planar on 3 minutes of stereo music-like audio
// (a sox-made chord sequence) at ratio 1.25, against the `rubberband`
// command-line tool (R3 engine) on the same file in the same run. Prints
// seconds and real-time factors (seconds of audio in per second taken).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "dsp/decode.h"
#include "stretch/stretch.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

int main() {
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("zelvo-stretch-bench-" + std::to_string(getpid()))).string();
  std::filesystem::create_directories(dir);
  const std::string wav = dir + "/chords.wav", out = dir + "/out.wav";
  std::puts("making the fixture (3 min stereo 48 kHz chord sequence)...");
  // Four 3-second plucked chords with a drum-like noise burst, repeated 15 times.
  const char* chords[] = {"261.6 329.6 392.0", "220.0 261.6 329.6", "174.6 220.0 261.6", "196.0 246.9 293.7"};
  std::string list;
  for (int c = 0; c < 4; ++c) {
    const std::string part = dir + "/c" + std::to_string(c) + ".wav";
    std::string cmd = "sox -n -r 48000 -c 3 -b 16 '" + part + "' synth 3";
    std::string f = chords[c];
    for (std::size_t at = 0, next; at < f.size(); at = next + 1) {
      next = f.find(' ', at);
      if (next == std::string::npos) next = f.size();
      cmd += " pluck " + f.substr(at, next - at);
    }
    cmd += " remix 1,2 2,3 gain -8";
    if (!run(cmd)) {
      std::fputs("sox is needed\n", stderr);
      return 1;
    }
    list += " '" + part + "'";
  }
  if (!run("sox" + list + " '" + wav + "' repeat 14")) {
    std::fputs("sox could not join the chords\n", stderr);
    return 1;
  }
  auto decoded = dsp::decode::decode_file(wav);
  if (!decoded) {
    std::fprintf(stderr, "%s\n", decoded.error().c_str());
    return 1;
  }
  const auto& audio = decoded.value();
  const double audio_sec = static_cast<double>(audio.channels[0].size()) / audio.sample_rate;

  std::atomic<bool> cancel{false};
  auto t0 = Clock::now();
  auto r = stretch::stretch_planar(audio.channels, {1.25, 0.0, false}, cancel, audio.sample_rate);
  const double ours = seconds_since(t0);
  if (!r.ok()) {
    std::fprintf(stderr, "stretch failed: %s\n", r.error().message.c_str());
    return 1;
  }
  std::printf("%-26s %8.1f s audio %8.2f s  RTF %6.1f\n", "stretch_planar x1.25", audio_sec, ours, audio_sec / ours);

  if (run("command -v rubberband")) {
    t0 = Clock::now();
    const bool ok = run("rubberband -q -3 -t 1.25 '" + wav + "' '" + out + "'");
    const double theirs = seconds_since(t0);
    if (ok) {
      std::printf("%-26s %8.1f s audio %8.2f s  RTF %6.1f\n", "rubberband -3 -t 1.25", audio_sec, theirs,
                  audio_sec / theirs);
      std::printf("ours / tool time: %.2f\n", ours / theirs);
    } else {
      std::puts("rubberband failed on the fixture");
    }
  } else {
    std::puts("the rubberband command-line tool is not installed (Debian package rubberband-cli)");
  }
  std::filesystem::remove_all(dir);
  return 0;
}
