// "analyze" through the real analyzer:
// - a 3-minute stereo mix at 44.1 kHz (drum loop, plucked chords, noise
//   bed) with drums and sections on and no beat model, beside `aubiotrack`
//   plus `aubioonset` on the same file (aim: the job no slower than both
//   together), each the best of three runs, with the job's timing lines and
//   the CPU time each run took;
// - the peak resident memory of the analyzer for 3, 60 and 180 minutes
//   (aim: under 300 MB at 60 minutes). Decoding keeps at most 86.4 million
//   frames (30 minutes at 48 kHz), so 60 and 180 minutes at 44.1 kHz are
//   analysed for their first 32.7 minutes;
// - "analyze" with drums on 30 minutes beside aubiotrack plus aubioonset,
//   one run each, wall and CPU time;
// - how long a "cancel" takes to end the job on a 30-minute file, sent at
//   several moments of the run (aim: about 0.1 s at most).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "analyzer_spawn.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

bool sh(const std::string& cmd) { return std::system(("( " + cmd + " ) >/dev/null 2>&1").c_str()) == 0; }

double since(clock_type::time_point t0) { return std::chrono::duration<double>(clock_type::now() - t0).count(); }

// User plus system time of the children waited for so far, seconds.
double children_cpu() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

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

struct Run {
  double seconds = 0;
  double cpu = 0;
  double peak_mb = 0;
  bool ok = false;
};

// One analyze job in a fresh analyzer; a cancel follows after `cancel_after`
// seconds when that is not negative.
Run analyze(const std::string& path, const std::string& args, double cancel_after = -1) {
  const double cpu0 = children_cpu();
  analyzer_bench::Analyzer a;
  a.send("{\"cmd\":\"analyze\",\"id\":1,\"args\":{\"path\":\"" + path + "\"" + args + "}}");
  auto t0 = clock_type::now();
  if (cancel_after >= 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(cancel_after));
    t0 = clock_type::now();
    a.send(R"({"cmd":"cancel","id":2,"args":{"target":1}})");
  }
  const std::string answer = a.answer(1);
  Run r;
  r.seconds = since(t0);
  r.ok = answer.find(cancel_after >= 0 ? "\"cancelled\":true" : "\"ok\":true") != std::string::npos;
  r.peak_mb = a.close_and_peak_mb();
  r.cpu = children_cpu() - cpu0;
  return r;
}

// The fastest of three runs: its wall time and its CPU time.
std::pair<double, double> best_of_three(const std::string& cmd) {
  std::pair<double, double> best{1e9, 0.0};
  for (int i = 0; i < 3; ++i) {
    const double cpu0 = children_cpu();
    const auto t0 = clock_type::now();
    sh(cmd);
    const double wall = since(t0);
    if (wall < best.first) best = {wall, children_cpu() - cpu0};
  }
  return best;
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
  const std::string full = ",\"drums\":true,\"sections\":true";

  setenv("ZELVO_ANALYZER_TIMING", "1", 1);
  std::fprintf(stderr, "-- the analyzer's timing lines (three runs):\n");
  double ours = 1e9, ours_cpu = 0;
  bool ok = true;
  for (int i = 0; i < 3; ++i) {
    const Run r = analyze(mix, full);
    if (r.seconds < ours) {
      ours = r.seconds;
      ours_cpu = r.cpu;
    }
    ok = ok && r.ok;
  }
  unsetenv("ZELVO_ANALYZER_TIMING");
  const auto [track, track_cpu] = best_of_three("aubiotrack -i '" + mix + "'");
  const auto [onset, onset_cpu] = best_of_three("aubioonset -i '" + mix + "'");
  std::printf("analyze, 180 s stereo at 44.1 kHz, drums and sections: %.2f s (%.0fx real time), CPU %.2f s%s\n", ours,
              180.0 / ours, ours_cpu, ok ? "" : " [failed]");
  std::printf("aubiotrack %.2f s + aubioonset %.2f s = %.2f s; ratio ours / theirs %.2f (aim: 1 or less)\n", track,
              onset, track + onset, ours / (track + onset));
  std::printf("CPU: aubiotrack %.2f s + aubioonset %.2f s = %.2f s; ratio ours / theirs %.2f\n", track_cpu, onset_cpu,
              track_cpu + onset_cpu, ours_cpu / (track_cpu + onset_cpu));

  // Longer files, 16-bit to spare the disk.
  struct Long {
    int minutes;
    std::string path;
  };
  std::vector<Long> longs{{3, mix}};
  for (int minutes : {30, 60, 180}) {
    const std::string path = (dir / ("m" + std::to_string(minutes) + ".wav")).string();
    if (!sh("sox " + mix + " -b 16 " + path + " repeat " + std::to_string(minutes / 3) + " trim 0 " +
            std::to_string(minutes * 60))) {
      std::fprintf(stderr, "sox could not make %d minutes\n", minutes);
      return 1;
    }
    longs.push_back({minutes, path});
  }
  for (const auto& l : longs) {
    if (l.minutes == 30) continue;
    const Run plain = analyze(l.path, "");
    std::printf("analyze, %d min (sections on, drums off): %.1f s; peak resident memory %.0f MB (aim: under 300)%s\n",
                l.minutes, plain.seconds, plain.peak_mb, plain.ok ? "" : " [failed]");
    if (l.minutes == 60) {
      const Run drums = analyze(l.path, full);
      std::printf("analyze, %d min with drums: %.1f s; peak resident memory %.0f MB%s\n", l.minutes, drums.seconds,
                  drums.peak_mb, drums.ok ? "" : " [failed]");
    }
  }

  const std::string thirty = longs[1].path;
  const Run thirty_run = analyze(thirty, full);
  const double whole = thirty_run.seconds;
  {
    double cpu0 = children_cpu();
    auto t0 = clock_type::now();
    sh("aubiotrack -i '" + thirty + "'");
    const double track30 = since(t0), track30_cpu = children_cpu() - cpu0;
    cpu0 = children_cpu();
    t0 = clock_type::now();
    sh("aubioonset -i '" + thirty + "'");
    const double onset30 = since(t0), onset30_cpu = children_cpu() - cpu0;
    std::printf("analyze, 30 min with drums: %.1f s, CPU %.1f s; aubiotrack + aubioonset %.1f s, CPU %.1f s; "
                "ratio ours / theirs %.2f, CPU %.2f (aim: 1 or less in wall time)\n",
                whole, thirty_run.cpu, track30 + onset30, track30_cpu + onset30_cpu, whole / (track30 + onset30),
                thirty_run.cpu / (track30_cpu + onset30_cpu));
  }
  double worst = 0;
  std::printf("cancel on 30 min (drums and sections; a full run takes %.1f s):", whole);
  for (double at : {0.5, 0.1 * whole, 0.3 * whole, 0.5 * whole, 0.7 * whole, 0.9 * whole}) {
    const Run r = analyze(thirty, full, at);
    worst = std::max(worst, r.seconds);
    std::printf(" at %.1f s %.3f s%s;", at, r.seconds, r.ok ? "" : " [no cancel]");
  }
  std::printf(" longest %.3f s (aim: about 0.1 s)\n", worst);
  fs::remove_all(dir);
  return 0;
}
