// "analyze" through the real analyzer:
// - a 3-minute stereo mix at 44.1 kHz (drum loop, plucked chords, noise
//   bed) with drums and sections on and no beat model, as a real-time
//   factor with the job's four timing lines, beside `aubio tempo` and
//   `aubio onset` on the same file (aim: the job no slower than both
//   together);
// - the peak resident memory of the analyzer on a 60-minute file (aim:
//   under 300 MB).

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "analyzer_spawn.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

bool sh(const std::string& cmd) { return std::system(("( " + cmd + " ) >/dev/null 2>&1").c_str()) == 0; }

double since(clock_type::time_point t0) { return std::chrono::duration<double>(clock_type::now() - t0).count(); }

// A stereo mix of `seconds` at 44.1 kHz.
bool make_mix(const fs::path& dir, double seconds, const std::string& out) {
  const std::string d = dir.string() + "/";
  const int bars = static_cast<int>(seconds / 2.0) + 1;
  return sh("sox -n -r 44100 -c 1 " + d + "k.wav synth 0.12 sine 100:40 fade q 0.002 0.12 0.1 pad 0 0.38") &&
         sh("sox -n -r 44100 -c 1 " + d + "s.wav synth 0.1 noise band 1800 1200 fade q 0.001 0.1 0.09 pad 0 0.4") &&
         sh("sox " + d + "k.wav " + d + "s.wav " + d + "k.wav " + d + "s.wav " + d + "bar.wav") &&
         sh("sox " + d + "bar.wav " + d + "drums.wav repeat " + std::to_string(bars - 1)) &&
         sh("sox -n -r 44100 -c 1 " + d + "c.wav synth 2 pluck C3 pluck E4 pluck G4 remix - ") &&
         sh("sox -n -r 44100 -c 1 " + d + "f.wav synth 2 pluck F2 pluck A3 pluck C4 remix - ") &&
         sh("sox " + d + "c.wav " + d + "f.wav " + d + "cf.wav") &&
         sh("sox " + d + "cf.wav " + d + "chords.wav repeat " + std::to_string(bars / 2)) &&
         sh("sox -m " + d + "drums.wav " + d + "chords.wav " + d + "mono.wav trim 0 " + std::to_string(seconds)) &&
         sh("sox -n -r 44100 -c 1 " + d + "bed.wav synth " + std::to_string(seconds) + " pinknoise gain -30") &&
         sh("sox -M " + d + "mono.wav " + d + "bed.wav " + out + " remix 1,2 1,2v-1");
}

// Sends one analyze job and waits for its answer; standard error goes to
// `errfile` so that the timing lines can be shown.
double analyze(const std::string& path, const std::string& args, std::string& answer) {
  analyzer_bench::Analyzer a;
  const auto t0 = clock_type::now();
  a.send("{\"cmd\":\"analyze\",\"id\":1,\"args\":{\"path\":\"" + path + "\"" + args + "}}");
  answer = a.answer(1);
  return since(t0);
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("zelvo-bench-analyze-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string mix = (dir / "mix.wav").string();
  if (!make_mix(dir, 180.0, mix)) {
    std::fprintf(stderr, "sox could not make the mix\n");
    return 1;
  }
  setenv("ZELVO_ANALYZER_TIMING", "1", 1);
  std::string answer;
  std::fprintf(stderr, "-- the analyzer's timing lines:\n");
  const double ours = analyze(mix, ",\"drums\":true,\"sections\":true", answer);
  unsetenv("ZELVO_ANALYZER_TIMING");
  auto t0 = clock_type::now();
  sh("aubio tempo -i '" + mix + "'");
  const double tempo_s = since(t0);
  t0 = clock_type::now();
  sh("aubio onset -i '" + mix + "'");
  const double onset_s = since(t0);
  std::printf("analyze, 180 s stereo at 44.1 kHz, drums and sections: %.2f s (%.0fx real time)%s\n", ours,
              180.0 / ours, answer.find("\"ok\":true") == std::string::npos ? " [failed]" : "");
  std::printf("aubio tempo %.2f s + aubio onset %.2f s = %.2f s; ratio ours / theirs %.2f (aim: 1 or less)\n", tempo_s,
              onset_s, tempo_s + onset_s, ours / (tempo_s + onset_s));

  const std::string hour = (dir / "hour.wav").string();
  if (!sh("sox " + mix + " " + hour + " repeat 19 trim 0 3600")) {
    std::fprintf(stderr, "sox could not make the hour\n");
    return 1;
  }
  const double hour_s = analyze(hour, ",\"drums\":true,\"sections\":true", answer);
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);  // the largest of the waited children: the analyzers and sox
  std::printf("analyze, 60 min: %.1f s; peak resident memory of the largest child %.0f MB (aim: under 300)%s\n",
              hour_s, static_cast<double>(u.ru_maxrss) / 1024.0,
              answer.find("\"ok\":true") == std::string::npos ? " [failed]" : "");
  fs::remove_all(dir);
  return 0;
}
