// Speech jobs on recorded speech (espeak-ng reading the GPL-3 text), through
// the real analyzer:
// - "syllables" on 10 minutes of speech (aim: at least 100x real time);
// - "sing" of 60 s of notes (160 notes, each 0.25 s of a 48 kHz recording
//   held for 0.375 s), beside `rubberband -t 1.5 -p 3` on the same 40 s of
//   source (aim: the job within 1.5x the command's time).
// Prints seconds and real-time factors (seconds of audio per second taken).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "analyzer_spawn.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

bool run(const std::string& cmd) { return std::system(("( " + cmd + " ) >/dev/null 2>&1").c_str()) == 0; }

// Times one job through the analyzer; false when it did not succeed.
bool timed_job(analyzer_bench::Analyzer& a, unsigned long id, const std::string& cmd, const std::string& args,
               double& seconds) {
  const auto t0 = Clock::now();
  a.send("{\"id\":" + std::to_string(id) + ",\"cmd\":\"" + cmd + "\",\"args\":" + args + "}");
  const std::string answer = a.answer(id);
  seconds = seconds_since(t0);
  if (answer.find("\"ok\":true") == std::string::npos) {
    std::printf("%s failed: %s\n", cmd.c_str(), answer.substr(0, 300).c_str());
    return false;
  }
  return true;
}

}  // namespace

int main() {
  const std::string dir = std::filesystem::temp_directory_path() / ("zelvo-singing-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string all = dir + "/all.wav", speech = dir + "/speech.wav";
  if (!run("espeak-ng -w '" + all + "' -f /usr/share/common-licenses/GPL-3") ||
      !run("sox '" + all + "' '" + speech + "' trim 0 600")) {
    std::puts("espeak-ng or sox failed to make the speech");
    return 1;
  }
  analyzer_bench::Analyzer a;
  double t = 0.0;
  if (timed_job(a, 1, "syllables", "{\"path\":\"" + speech + "\"}", t))
    std::printf("%-26s %8.1f s audio %8.2f s  RTF %6.1f  (aim 100)\n", "syllables", 600.0, t, 600.0 / t);

  const std::string source = dir + "/source48k.wav", sung = dir + "/sung.wav", theirs = dir + "/theirs.wav";
  if (!run("sox '" + all + "' -r 48000 '" + source + "' trim 60 40")) {
    std::puts("sox failed to make the 48 kHz source");
    return 1;
  }
  std::string segments;
  for (int k = 0; k < 160; ++k) {
    if (k) segments += ",";
    segments += "{\"srcStartSec\":" + std::to_string(0.25 * k) + ",\"srcEndSec\":" + std::to_string(0.25 * (k + 1)) +
                ",\"outStartSec\":" + std::to_string(0.375 * k) + ",\"durSec\":0.375,\"midi\":" +
                std::to_string(55 + k % 12) + "}";
  }
  double ours = 0.0;
  if (timed_job(a, 2, "sing",
                "{\"path\":\"" + source + "\",\"out\":\"" + sung + "\",\"vibrato\":0.5,\"glideMs\":40," +
                    "\"segments\":[" + segments + "]}",
                ours))
    std::printf("%-26s %8.1f s audio %8.2f s  RTF %6.1f\n", "sing (60 s of notes)", 60.0, ours, 60.0 / ours);
  if (run("command -v rubberband")) {
    const auto t0 = Clock::now();
    const bool ok = run("rubberband -q -3 -t 1.5 -p 3 '" + source + "' '" + theirs + "'");
    const double tool = seconds_since(t0);
    if (ok) {
      std::printf("%-26s %8.1f s audio %8.2f s  RTF %6.1f\n", "rubberband -t 1.5 -p 3", 60.0, tool, 60.0 / tool);
      if (ours > 0.0) std::printf("sing / tool time: %.2f  (aim 1.5 or less)\n", ours / tool);
    }
  } else {
    std::puts("the rubberband command-line tool is not installed (Debian package rubberband-cli)");
  }
  std::filesystem::remove_all(dir);
  return 0;
}
