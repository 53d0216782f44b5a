// The sample players and the multisample loader: real-time factors (CPU
// time) at 48 kHz in 32-frame sub-blocks, with their aims, beside sox's own
// resampler, and SFZ loads on 1 and 8 threads beside sox decoding the same
// files, with peak memory and the two decode paths on one long FLAC.
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/clocks.h"
#include "dsp/catalog.h"
#include "dsp/decode.h"
#include "dsp/instruments/multisampler/load.h"

namespace {

namespace ms = dsp::instruments::multisampler;

using bench_clock::cpu_now;
using bench_clock::wall_now;

long peak_rss_mb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Renders `secs` seconds of an instrument that already holds its notes.
double rtf(dsp::Instrument& inst, double secs) {
  std::vector<float> l(32), r(32);
  dsp::ProcessCtx ctx;
  ctx.frames = 32;
  const std::size_t blocks = static_cast<std::size_t>(secs * 48000.0 / 32);
  const double t0 = cpu_now();
  for (std::size_t b = 0; b < blocks; ++b) inst.process(ctx, {l, r});
  return secs / (cpu_now() - t0);
}

std::shared_ptr<const dsp::SampleData> decoded(const std::string& path) {
  auto d = dsp::decode::decode_file(path);
  if (!d) {
    std::fprintf(stderr, "%s\n", d.error().c_str());
    std::exit(1);
  }
  return std::make_shared<const dsp::SampleData>(std::move(d).value());
}

// 100 files of 3 s stereo, half FLAC, and one SFZ over them.
bool load_set_bench(const std::string& dir) {
  std::string sfz;
  std::string list;
  for (int i = 0; i < 100; ++i) {
    const std::string name = "s" + std::to_string(i) + (i % 2 ? ".flac" : ".wav");
    sh("sox -n -r 48000 -b 16 -c 2 " + dir + "/" + name + " synth 3 sine " + std::to_string(100 + 10 * i) +
       " vol 0.5");
    sfz += "<region> sample=" + name + " key=" + std::to_string(10 + i) + "\n";
    list += " " + dir + "/" + name;
  }
  std::ofstream(dir + "/set.sfz") << sfz;
  for (std::size_t threads : {1u, 8u}) {
    const double t0 = wall_now();
    auto set = ms::load::load_set(dir + "/set.sfz", {629145600, threads});
    const double t = wall_now() - t0;
    if (!set) {
      std::fprintf(stderr, "%s\n", set.error().c_str());
      return false;
    }
    std::printf("SFZ load of 100 files on %zu thread(s): %.3f s (%s)\n", threads, t, set->report[0].second.c_str());
  }
  {
    const double t0 = wall_now();
    sh("for f in" + list + "; do sox \"$f\" -t f32 /dev/null; done");
    std::printf("sox decoding the same 100 files one after another: %.3f s\n", wall_now() - t0);
  }
  std::printf("peak RSS so far: %ld MB\n", peak_rss_mb());
  return true;
}

// A large drum set: 40 one-shots of 60 s stereo, each on its own key. Its
// load's wall and CPU time, what it reports and the peak memory, alone in
// the process (run with "big").
bool big_set_bench(const std::string& dir) {
  std::string sfz;
  for (int i = 0; i < 40; ++i) {
    const std::string name = "b" + std::to_string(i) + ".wav";
    sh("sox -n -r 48000 -b 16 -c 2 " + dir + "/" + name + " synth 60 pinknoise vol 0.3");
    sfz += "<region> sample=" + name + " key=" + std::to_string(36 + i) + "\n";
  }
  std::ofstream(dir + "/big.sfz") << sfz;
  const double w0 = wall_now(), c0 = cpu_now();
  auto set = ms::load::load_set(dir + "/big.sfz", {629145600, 8});
  const double wall = wall_now() - w0, cpu = cpu_now() - c0;
  if (!set) {
    std::fprintf(stderr, "%s\n", set.error().c_str());
    return false;
  }
  std::printf("40 one-shots of 60 s: wall %.2f s, CPU %.2f s, holds %.1f MiB, peak RSS %ld MB (%s)\n", wall, cpu,
              static_cast<double>(set->bytes()) / 1048576.0, peak_rss_mb(), set->report[0].second.c_str());
  return true;
}

// CPU time of the children waited for so far.
double children_cpu() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

}  // namespace

// Arguments: "players" or "load" runs only that half, "flac" only the long
// FLAC of the load half, "big" only the large drum set.
int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  const std::string dir = (std::filesystem::temp_directory_path() / "zelvo-sample-bench").string();
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  if (only == "big") {
    const bool ok = big_set_bench(dir);
    std::filesystem::remove_all(dir);
    return ok ? 0 : 1;
  }
  const std::string in = dir + "/in.wav";
  if (!sh("sox -n -r 48000 -b 16 -c 2 " + in + " synth 20 sine 220 sine 330 vol 0.5") ||
      !sh("sox -n -r 44100 -b 16 -c 2 " + dir + "/in44.wav synth 20 pinknoise vol 0.5")) {
    std::fprintf(stderr, "sox failed\n");
    return 1;
  }
  const auto sample = decoded(in);
  const auto sample44 = decoded(dir + "/in44.wav");
  const double up_fifth = 12.0 * std::log2(1.5);

  if (only != "load" && only != "flac") {
    {
      auto s = dsp::create_instrument("zelvo.sampler", 1024, 48000.0f);
      s->set_sample(sample);
      for (int k = 0; k < 32; ++k) s->note_on(0, static_cast<std::uint8_t>(30 + k), {}, 60.0f + up_fifth, 0.8f);
      std::printf("sampler, 32 voices at ratio 1.5: RTF %.1f (aim >= 10)\n", rtf(*s, 10.0));
    }
    {
      auto c = dsp::create_instrument("zelvo.audioclip", 1024, 48000.0f);
      c->set_sample(sample44);
      for (int k = 0; k < 8; ++k) c->note_on(0, static_cast<std::uint8_t>(60 + k), {}, 60.0f, 0.8f);
      std::printf("audio-clip player, 8 voices (44.1 kHz source): RTF %.1f\n", rtf(*c, 10.0));
    }
    for (const auto& [voices, spread, label] : {std::tuple{64, 12.0, "64 voices within +-12 st"},
                                                 std::tuple{112, -1.0, "112 voices at +24 st (aim >= 4)"}}) {
      auto m = dsp::create_instrument("zelvo.multisampler", 1024, 48000.0f);
      m->set_sample(sample);
      for (int k = 0; k < voices; ++k) {
        const double shift = spread < 0.0 ? 24.0 : -spread + 2.0 * spread * k / (voices - 1);
        m->note_on(0, static_cast<std::uint8_t>(k), {}, 60.0f + static_cast<float>(shift), 0.8f);
      }
      std::printf("multisampler, %s: RTF %.1f\n", label, rtf(*m, spread < 0.0 ? 4.0 : 10.0));
    }
    {
      const double t0 = wall_now();
      if (sh("sox " + in + " -t f32 /dev/null speed 1.5"))
        std::printf("sox speed 1.5 on the same 20 s sample (one stereo stream, wall clock): RTF %.1f\n",
                    20.0 / 1.5 / (wall_now() - t0));
    }
  }
  if (only == "players") {
    std::filesystem::remove_all(dir);
    return 0;
  }

  if (only != "flac" && !load_set_bench(dir)) return 1;
  // One long FLAC through both decode paths of the loader and through sox,
  // each the least CPU time of 5 runs (the loader decodes on the calling
  // thread; sox's is its own process's, start-up included).
  const std::string flac = dir + "/long.flac";
  sh("sox -n -r 48000 -b 16 -c 2 " + flac + " synth 600 pinknoise vol 0.5");
  constexpr int kRuns = 5;
  for (const bool whole : {false, true}) {
    double best = 1e300;
    bool ok = true;
    for (int run = 0; run < kRuns; ++run) {
      ms::load::Budget budget;
      budget.max_bytes = 1ull << 32;
      const double t0 = cpu_now();
      const auto r = whole ? ms::load::decode_range_whole(flac, 0, std::nullopt, budget)
                           : ms::load::decode_range(flac, 0, std::nullopt, budget);
      best = std::min(best, cpu_now() - t0);
      ok = ok && std::holds_alternative<ms::set::MsSample>(r);
    }
    std::printf("10-minute FLAC, %s: %.3f s CPU (%s)\n", whole ? "whole-file fallback (decode_file)" : "chunked 16-bit",
                best, ok ? "ok" : "failed");
  }
  for (const char* type : {"f32", "s16"}) {
    double best = 1e300;
    for (int run = 0; run < kRuns; ++run) {
      const double t0 = children_cpu();
      sh(std::string("sox ") + flac + " -t " + type + " /dev/null");
      best = std::min(best, children_cpu() - t0);
    }
    std::printf("sox decoding the same FLAC to %s: %.3f s CPU\n", type, best);
  }
  std::printf("peak RSS: %ld MB\n", peak_rss_mb());
  std::filesystem::remove_all(dir);
  return 0;
}
