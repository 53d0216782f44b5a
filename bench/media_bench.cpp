// Media speed, run by hand:
// - warp renders of 1 minute of stereo music-like audio (a sox-made chord
//   sequence) at ratio 1.25 in every mode, as real-time factors, beside the
//   `rubberband` tool (complex, tones) and `sox speed 0.8` (repitch) on the
//   same file in the same run;
// - "peaks" of a 10-minute stereo file end to end, beside `sox FILE -n stat`;
// - the variant cache at 5,000 entries: insert with eviction, and set_pins.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "dsp/decode.h"
#include "dsp/sample_data.h"
#include "engine/media/samples.h"
#include "engine/media/variants.h"
#include "engine/media/warp.h"
#include "engine/model/model_ext.h"

namespace {

using Clock = std::chrono::steady_clock;

// Builds its test audio with sox, then times the media code beside command-line tools working on
// the same files. The one-minute file is decoded once and feeds the warp renders, while the
// ten-minute file, made by repeating it, serves the peaks comparison. The cache section needs no
// audio from disk: it fills a cache to its limit with small made-up entries and times what happens
// beyond that. Everything is written to one directory named after the process id.
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Goes through the shell, so callers quote their paths. Output is discarded, and only exit status
// 0 counts as success.
bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Includes starting the shell and the tool. A failure returns -1, which shows up in the tables as
// a negative time.
double timed(const std::string& cmd) {
  auto t0 = Clock::now();
  if (!run(cmd)) return -1;
  return seconds_since(t0);
}

// Four plucked chords of 3 s, repeated to `seconds`.
bool make_chords(const std::string& dir, const std::string& out, int seconds) {
  const char* chords[] = {"pluck 261.6 pluck 329.6 pluck 392.0", "pluck 220.0 pluck 261.6 pluck 329.6",
                          "pluck 174.6 pluck 220.0 pluck 261.6", "pluck 196.0 pluck 246.9 pluck 293.7"};
  std::string list;
  for (int c = 0; c < 4; ++c) {
    const std::string part = dir + "/c" + std::to_string(c) + ".wav";
    // Three channels, one per note. The remix puts notes 1 and 2 on the left and 2 and 3 on the
    // right, giving a true stereo signal, and the gain leaves headroom for the sum.
    if (!run("sox -n -r 48000 -c 3 -b 16 '" + part + "' synth 3 " + chords[c] + " remix 1,2 2,3 gain -8")) return false;
    list += " '" + part + "'";
  }
  // The four parts join into 12 s, and sox counts repeats after the first play: for 60 s, 60 / 12
  // - 1 = 4 repeats. `seconds` should be a multiple of 12, since the division truncates.
  return run("sox" + list + " '" + out + "' repeat " + std::to_string(seconds / 12 - 1));
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  const std::string dir = (fs::temp_directory_path() / ("zelvo-media-bench-" + std::to_string(getpid()))).string();
  fs::create_directories(dir);
  const std::string minute = dir + "/minute.wav", ten = dir + "/ten.wav";
  std::puts("making the fixtures (1 and 10 minutes, stereo 48 kHz)...");
  if (!make_chords(dir, minute, 60) || !run("sox '" + minute + "' '" + ten + "' repeat 9")) {
    std::fputs("sox is needed\n", stderr);
    return 1;
  }
  // Decoded outside the timers, so the warp rows measure rendering alone, while the tools' times
  // include reading and writing files.
  auto decoded = dsp::decode::decode_file(minute);
  if (!decoded) {
    std::fprintf(stderr, "%s\n", decoded.error().c_str());
    return 1;
  }
  const double audio_sec = static_cast<double>(decoded->frames()) / decoded->sample_rate;
  std::atomic<bool> cancel{false};

  std::puts("\nwarp renders at ratio 1.25 (real-time factor: seconds of audio in per second taken)");
  for (const char* mode : {"complex", "tones", "beats", "texture", "repitch"}) {
    engine::model_ext::WarpMap map;
    map.mode = mode;
    // Resolved before the clock starts; only the render is timed.
    auto key = engine::warp::resolve(&map, 1.25, 0, 120).key;
    auto t0 = Clock::now();
    auto out = engine::warp::render(decoded->channels, false, *key, cancel, decoded->sample_rate, 1.25, 0, 1800);
    const double secs = seconds_since(t0);
    std::printf("  %-8s %7.3f s  x%.1f%s\n", mode, secs, audio_sec / secs, out ? "" : "  (failed)");
  }
  const double rb = timed("rubberband -t 1.25 '" + minute + "' '" + dir + "/rb.wav'");
  const double rb3 = timed("rubberband -3 -t 1.25 '" + minute + "' '" + dir + "/rb3.wav'");
  // 0.8 is 1 / 1.25, so the output has the same length as the stretched ones, with the pitch
  // lowered as in repitch.
  const double sox_speed = timed("sox '" + minute + "' '" + dir + "/speed.wav' speed 0.8");
  std::printf("  rubberband tool (R2) %7.3f s  x%.1f   (aim: complex and tones within 1.2x of its time)\n", rb,
              audio_sec / rb);
  std::printf("  rubberband tool (R3) %7.3f s  x%.1f\n", rb3, audio_sec / rb3);
  std::printf("  sox speed 0.8        %7.3f s  x%.1f   (aim: repitch no slower)\n", sox_speed, audio_sec / sox_speed);

  std::puts("\n\"peaks\" of a 10-minute stereo file, end to end");
  {
    engine::samples::SampleCache cache;
    auto t0 = Clock::now();
    auto p = cache.peaks(ten, 512);
    const double ours = seconds_since(t0);
    const double sox = timed("sox '" + ten + "' -n stat");
    std::printf("  peaks %7.3f s%s   sox -n stat %7.3f s   (aim: no slower than sox)\n", ours, p ? "" : " (failed)", sox);
    t0 = Clock::now();
    auto d = dsp::decode::decode_file(ten);
    const double decode = seconds_since(t0);
    // Restarted so that the second figure covers only the overview, not the decode before it.
    t0 = Clock::now();
    if (d) engine::samples::compute_peaks(*d, 512);
    std::printf("  beside it: a whole decode %7.3f s, its overview %7.3f s\n", decode, seconds_since(t0));
  }

  std::puts("\nvariant cache, 5000 entries");
  {
    constexpr int kEntries = 5000;
    auto audio = [] {
      auto d = std::make_shared<dsp::SampleData>();
      // 256 floats of 4 bytes make 1024 bytes of samples, the unit the cache limit below is built
      // from.
      d->channels.assign(1, std::vector<float>(256));
      return std::shared_ptr<const dsp::SampleData>(d);
    };
    std::vector<engine::variants::VariantKey> keys;
    // 1000 keys more than fit. Paths repeat every 97 entries, but the ratio differs each time:
    // entries 0 and 97 share clip0.wav with ratios 1.0 and 1.0097.
    for (int i = 0; i < kEntries + 1000; ++i)
      keys.push_back(engine::variants::VariantKey::warped(dir + "/clip" + std::to_string(i % 97) + ".wav", std::nullopt,
                                                          false, nullptr, 1.0 + i * 1e-4, 0, 120)
                         .first);
    engine::variants::VariantCache cache(static_cast<std::size_t>(kEntries) * 1024);  // 5000 entries fit
    // Fills the cache untimed, so that the 1000 timed inserts after it start from a full one.
    for (int i = 0; i < kEntries; ++i) cache.insert(keys[static_cast<std::size_t>(i)], audio(), false);
    auto t0 = Clock::now();
    for (int i = kEntries; i < kEntries + 1000; ++i) cache.insert(keys[static_cast<std::size_t>(i)], audio(), false);
    // Mean per insert in microseconds, including making the small buffer: 0.05 s in total gives 50
    // us.
    const double insert_us = seconds_since(t0) / 1000 * 1e6;
    // 500 keys from the middle of the first fill.
    engine::variants::KeySet pins(keys.begin() + 3000, keys.begin() + 3500);
    t0 = Clock::now();
    for (int i = 0; i < 20; ++i) cache.set_pins(pins);
    const double pins_us = seconds_since(t0) / 20 * 1e6;
    cache.drain_logs();
    std::printf("  insert with eviction %8.1f us   set_pins %8.1f us   (aim: each <= 1000 us)\n", insert_us, pins_us);
  }
  fs::remove_all(dir);
  return 0;
}
