// "extract" of a 10-minute stereo file through the real analyzer, against
// sox doing the same conversion in the same run. Prints real-time factors
// (seconds of audio per second of wall time).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "analyzer_spawn.h"

int main() {
  namespace fs = std::filesystem;
  const double seconds = 600;
  fs::path dir = fs::temp_directory_path() / ("zelvo-bench-extract-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string in = (dir / "in.wav").string();
  std::string cmd = "sox -n -r 44100 -c 2 -b 24 '" + in + "' synth 600 sine 440 sine 660 gain -6";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "sox could not make the input\n");
    return 1;
  }
  using clock = std::chrono::steady_clock;

  analyzer_bench::Analyzer a;
  auto t0 = clock::now();
  a.send("{\"cmd\":\"extract\",\"id\":1,\"args\":{\"path\":\"" + in + "\",\"out\":\"" + (dir / "out.wav").string() + "\"}}");
  std::string answer = a.answer(1);
  double ours = std::chrono::duration<double>(clock::now() - t0).count();

  t0 = clock::now();
  std::string sox = "sox '" + in + "' -e floating-point -b 32 '" + (dir / "sox.wav").string() + "' trim 0 600";
  int rc = std::system(sox.c_str());
  double theirs = std::chrono::duration<double>(clock::now() - t0).count();

  std::printf("answer: %s\n", answer.c_str());
  std::printf("analyzer extract: %.3f s (%.0fx real time)\n", ours, seconds / ours);
  std::printf("sox trim:         %.3f s (%.0fx real time)%s\n", theirs, seconds / theirs, rc ? " [sox failed]" : "");
  fs::remove_all(dir);
  return 0;
}
