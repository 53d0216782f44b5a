// "fingerprint" through the real analyzer:
// - 200000 segments of 0.1 s from a 10-minute file, without pitch (aim: at
//   least 5000 segments per second);
// - the whole file at 48 kHz with pitch, against `sox FILE -n stats` in the
//   same run (aim: at most 3 times its time).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "analyzer_spawn.h"

int main() {
  namespace fs = std::filesystem;
  using clock = std::chrono::steady_clock;
  const fs::path dir = fs::temp_directory_path() / ("zelvo-bench-fingerprint-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string in = (dir / "in.wav").string();
  if (std::system(("sox -n -r 48000 -c 2 -b 24 '" + in + "' synth 600 pluck 220 pinknoise gain -9").c_str()) != 0) {
    std::fprintf(stderr, "sox could not make the input\n");
    return 1;
  }
  analyzer_bench::Analyzer a;

  std::string segs;
  segs.reserve(200000 * 40);
  for (int i = 0; i < 200000; ++i) {
    const double s = (i % 5990) * 0.1;
    segs += (i ? "," : "") + std::string("{\"startSec\":") + std::to_string(s) + ",\"endSec\":" + std::to_string(s + 0.1) + "}";
  }
  auto t0 = clock::now();
  a.send("{\"cmd\":\"fingerprint\",\"id\":1,\"args\":{\"path\":\"" + in + "\",\"segments\":[" + segs + "]}}");
  const std::string many = a.answer(1);
  const double many_s = std::chrono::duration<double>(clock::now() - t0).count();

  t0 = clock::now();
  a.send("{\"cmd\":\"fingerprint\",\"id\":2,\"args\":{\"path\":\"" + in + "\",\"pitch\":true}}");
  const std::string whole = a.answer(2);
  const double whole_s = std::chrono::duration<double>(clock::now() - t0).count();

  t0 = clock::now();
  const int rc = std::system(("sox '" + in + "' -n stats 2>/dev/null").c_str());
  const double sox_s = std::chrono::duration<double>(clock::now() - t0).count();

  std::printf("200000 segments of 0.1 s: %.2f s, %.0f segments/s (aim: 5000)%s\n", many_s, 200000.0 / many_s,
              many.find("\"ok\":true") == std::string::npos ? " [failed]" : "");
  std::printf("whole 10 min at 48 kHz with pitch: %.2f s; sox stats %.2f s; ratio %.2f (aim: 3 or less)%s%s\n",
              whole_s, sox_s, whole_s / sox_s, whole.find("\"ok\":true") == std::string::npos ? " [failed]" : "",
              rc ? " [sox failed]" : "");
  fs::remove_all(dir);
  return 0;
}
