// The factory generation: wall time of whole runs at 2 and 8 threads, the
// real-time factor (seconds of audio written per CPU second) of every
// library group and of the legacy kit, the slowest single job (which bounds
// the speed-up), and, for scale, sox synthesising and writing as much audio.
#include <stdlib.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bench/clocks.h"
#include "dsp/factory/generate.h"
#include "dsp/factory/legacy.h"
#include "dsp/factory/master.h"

namespace {

using bench_clock::wall_now;
namespace factory = dsp::factory;

// Measures generation in two ways: first job by job on the calling thread in CPU time, then as
// whole runs on a thread pool in wall time. The first pass adds up the seconds of audio and keeps
// the slowest job, and its total sets the length of the sox comparison at the end. The 8-thread
// wall time is kept for that comparison as well. Each run writes into its own temporary directory,
// which is deleted once the clock has been read.
double thread_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

std::string temp_dir() {
  // A writable array, because mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/zelvo-factory-bench-XXXXXX";
  return mkdtemp(pattern);
}

}  // namespace

int main() {
  const std::pair<const char*, std::function<std::vector<factory::library::Spec>()>> groups[] = {
      {"drums", factory::drums::specs},           {"percussion", factory::perc::specs},
      {"808s", factory::tonal::eights},           {"basses", factory::tonal::basses},
      {"stabs", factory::tonal::stabs},           {"fx", factory::fx::specs},
      {"textures", factory::textures::specs},     {"transitions", factory::transitions::specs},
      {"hits", factory::hits::specs},             {"vocals", factory::vox::specs},
      {"fills", factory::fills::specs},           {"ambient", factory::ambient::specs},
  };
  double audio_total = 0.0, slowest = 0.0;
  std::string slowest_name = "-";
  std::vector<std::string> below_10x;
  for (const auto& [group, list_fn] : groups) {
    const auto list = list_fn();
    // An empty group would divide zero by zero in the factor below.
    if (list.empty()) {
      std::printf("%-12s (no entries yet)\n", group);
      continue;
    }
    double cpu = 0.0, audio = 0.0;
    for (const auto& spec : list) {
      // Covers both generating and mastering, but only work done on this thread.
      const double t0 = thread_cpu();
      const auto done = factory::master::finish(spec, spec.generator());
      const double spent = thread_cpu() - t0;
      cpu += spent;
      // Length counts frames at 48 kHz, so 96000 gives 2 s.
      audio += double(done.length) / 48000.0;
      if (spent > slowest) {
        slowest = spent;
        slowest_name = spec.path;
      }
    }
    audio_total += audio;
    std::printf("%-12s %3zu files %8.2f s audio %7.3f CPU s  RTF %.0f\n", group, list.size(), audio, cpu, audio / cpu);
    if (audio / cpu < 10.0) below_10x.push_back(group);
  }
  {
    const double t0 = thread_cpu();
    // The kit comes out of a single call, so it is timed and ranked as one job.
    const auto kit = factory::legacy::render_kit();
    const double spent = thread_cpu() - t0;
    double audio = 0.0;
    for (const auto& [name, set] : kit) audio += double(set[0].size()) / 48000.0;
    audio_total += audio;
    std::printf("%-12s %3zu files %8.2f s audio %7.3f CPU s  RTF %.0f\n", "legacy kit", kit.size(), audio, spent,
                audio / spent);
    if (audio / spent < 10.0) below_10x.push_back("legacy kit");
    if (spent > slowest) {
      slowest = spent;
      slowest_name = "the legacy kit";
    }
  }
  std::printf("slowest single job: %s, %.3f CPU s\n", slowest_name.c_str(), slowest);
  for (const auto& g : below_10x) std::printf("below 10x real time on one core: %s\n", g.c_str());

  double wall2 = 0.0, wall8 = 0.0;
  for (std::size_t threads : {2u, 8u}) {
    const std::string dir = temp_dir();
    const double t0 = wall_now();
    auto r = factory::generate_factory(dir, "bench", factory::library::specs(), factory::legacy::write_kit, threads);
    const double wall = wall_now() - t0;
    // Runs before the result is checked, so a failed generation leaves no directory behind, and
    // after `wall` is taken, so deleting is not timed.
    std::filesystem::remove_all(dir);
    if (!r) {
      std::printf("generation failed: %s\n", r.error().c_str());
      return 1;
    }
    std::printf("whole generation at %zu threads: %.3f s wall, %zu files\n", threads, wall, r->files.size());
    (threads == 2 ? wall2 : wall8) = wall;
  }
  // For example, 12 s at 2 threads and 4 s at 8 print 3.00x.
  std::printf("speed-up from 2 to 8 threads: %.2fx\n", wall2 / wall8);

  const std::string dir = temp_dir();
  const std::string cmd = "sox -q -n -r 48000 -b 16 " + dir + "/out.wav synth " + std::to_string(audio_total) +
                          " pinknoise reverb 2>/dev/null";
  const double s0 = wall_now();
  // Nonzero also when the shell cannot find sox; the comparison is then left out and the program
  // still returns 0.
  const bool sox_ok = std::system(cmd.c_str()) == 0;
  const double sox_wall = wall_now() - s0;
  std::filesystem::remove_all(dir);
  if (sox_ok) {
    // A ratio above 1 means generation took longer than sox.
    std::printf("sox, %.2f s of pink noise with reverb written (wall clock): %.3f s; generation at 8 threads / sox: %.2f\n",
                audio_total, sox_wall, wall8 / sox_wall);
  }
  return 0;
}
