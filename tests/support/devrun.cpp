// devrun: runs one stock device over a WAV file, as the real-time core would,
// and writes the result as 32-bit float WAV. A test and benchmark tool.
//
//   devrun ID in.wav out.wav [param=value ...] [--tempo BPM] [--playing]
//          [--bar BEATS] [--sidechain sc.wav] [--notes FILE] [--repeat N]
//
// A note file holds one note per line: start seconds, MIDI note, velocity
// (0..1), length seconds. Instruments add into the input. The real-time
// factor (seconds of audio per second of processing) goes to standard output.

#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/threads.h"
#include "dsp/decode.h"
#include "support/device_driver.h"

namespace {

int fail(const std::string& sentence) {
  std::fprintf(stderr, "%s\n", sentence.c_str());
  return 1;
}

// On failure returns false with a full sentence in `error`, which main() prints as it is.
bool load(const std::string& path, std::vector<float>& l, std::vector<float>& r, float& rate, std::string& error) {
  auto data = dsp::decode::decode_file(path);
  if (!data.ok()) {
    error = data.error();
    return false;
  }
  if (data->channels.empty()) {
    error = "Cannot read " + path + ": it holds no audio";
    return false;
  }
  l = data->channels[0];
  // A mono file feeds both sides; channels after the second are ignored.
  r = data->channels.size() > 1 ? data->channels[1] : data->channels[0];
  rate = data->sample_rate;
  return true;
}

// `r` must be at least as long as `l`, since the length of `l` sets the frame count for both.
bool write(const std::string& path, const std::vector<float>& l, const std::vector<float>& r, int rate) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) return false;
  // The PEAK chunk carries the time of writing: without it the bytes depend
  // only on the input.
  sf_command(f, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
  std::vector<float> inter(2 * l.size());
  // Frame i takes slots 2i and 2i + 1, so frame 3 lands in 6 and 7.
  for (std::size_t i = 0; i < l.size(); ++i) {
    inter[2 * i] = l[i];
    inter[2 * i + 1] = r[i];
  }
  const auto n = sf_writef_float(f, inter.data(), static_cast<sf_count_t>(l.size()));
  // sf_close() stands first so that the file is closed even when the write came up short. The
  // count is in frames, not samples.
  return sf_close(f) == 0 && n == static_cast<sf_count_t>(l.size());
}

}  // namespace

// Arguments, audio and notes are all read before the device is created, and the output file is
// opened only after the last pass, so a bad argument leaves an existing output untouched. Wrong
// usage exits with 2, other failures with 1.
int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: devrun ID in.wav out.wav [param=value ...] [--tempo BPM] [--playing] [--bar BEATS] "
                 "[--sidechain sc.wav] [--notes FILE] [--repeat N]\n");
    return 2;
  }
  const std::string id = argv[1], in_path = argv[2], out_path = argv[3];
  engine::threads::flush_denormals();  // as on every thread that runs devices
  devdrive::Transport transport;
  std::string sidechain_path, notes_path;
  int repeat = 1;
  std::vector<std::pair<std::string, float>> settings;
  for (int i = 4; i < argc; ++i) {
    const std::string a = argv[i];
    // Moves `i` on to the value so that the loop does not read it again as an argument. Null means
    // the option came last on the line.
    const auto value = [&](const char* what) -> const char* {
      if (i + 1 >= argc) return nullptr;
      (void)what;
      return argv[++i];
    };
    if (a == "--playing") {
      transport.playing = true;
    } else if (a == "--tempo" || a == "--bar" || a == "--repeat" || a == "--sidechain" || a == "--notes") {
      const char* v = value(a.c_str());
      if (!v) return fail("Option " + a + " needs a value");
      if (a == "--tempo") transport.bpm = std::atof(v);
      if (a == "--bar") transport.bar_beats = std::atof(v);
      // atoi() gives 0 for text that is not a number, and the lower bound turns that into one
      // pass.
      if (a == "--repeat") repeat = std::max(1, std::atoi(v));
      if (a == "--sidechain") sidechain_path = v;
      if (a == "--notes") notes_path = v;
    } else if (const auto eq = a.find('='); eq != std::string::npos && eq > 0) {
      char* end = nullptr;
      const float v = std::strtof(a.c_str() + eq + 1, &end);
      // strtof() leaves `end` at the start when it finds no number, and short of the terminator
      // when text follows one, so both "mix=" and "mix=0.5x" are refused.
      if (end == a.c_str() + eq + 1 || *end != '\0') return fail("Parameter value is not a number: " + a);
      // Kept in order until the device exists; when a parameter is given twice, the later value is
      // set last.
      settings.emplace_back(a.substr(0, eq), v);
    } else {
      return fail("Unknown argument: " + a);
    }
  }

  std::vector<float> in_l, in_r;
  float rate = 48000.0f;
  std::string error;
  if (!load(in_path, in_l, in_r, rate, error)) return fail(error);
  // Beat positions are derived from this rate, so it has to follow the input file instead of the
  // default 48000.
  transport.sample_rate = rate;

  std::vector<float> sc_l, sc_r;
  dsp::StereoIn side;
  if (!sidechain_path.empty()) {
    float sc_rate = 0.0f;
    if (!load(sidechain_path, sc_l, sc_r, sc_rate, error)) return fail(error);
    side = dsp::StereoIn(sc_l, sc_r);
  }

  std::vector<devdrive::NoteEvent> notes;
  if (!notes_path.empty()) {
    std::ifstream f(notes_path);
    if (!f) return fail("Cannot read " + notes_path);
    std::string line;
    int number = 0;
    while (std::getline(f, line)) {
      ++number;
      if (line.empty() || line[0] == '#') continue;
      std::istringstream s(line);
      double start, length;
      int note;
      float velocity;
      // Extraction stops at the first field that does not parse, and text after the fourth is
      // ignored. The note range is checked here because the number is narrowed to 8 bits below.
      if (!(s >> start >> note >> velocity >> length) || start < 0 || length < 0 || note < 0 || note > 127)
        return fail("Note line " + std::to_string(number) + " of " + notes_path +
                    " is not 'start-seconds note velocity length-seconds'");
      devdrive::NoteEvent on;
      on.frame = static_cast<std::size_t>(std::llround(start * rate));
      on.note = static_cast<std::uint8_t>(note);
      on.pitch = static_cast<float>(note);
      on.velocity = velocity;
      devdrive::NoteEvent off = on;
      off.on = false;
      // Rounds the sum, not the length alone, so the end carries a single rounding. At 48000 Hz a
      // start of 0.5 and a length of 0.1 give frames 24000 and 28800.
      off.frame = static_cast<std::size_t>(std::llround((start + length) * rate));
      // The on event goes first: with length 0 both share a frame, and events of one block are
      // delivered in list order, so the note is still ended.
      notes.push_back(on);
      notes.push_back(off);
    }
  }

  auto dev = devdrive::Device::create(id, rate);
  if (!dev) return fail("No stock device has the id " + id);
  for (const auto& [param, v] : settings)
    if (!dev->set(param, v)) return fail(id + " has no parameter " + param);

  std::vector<float> l, r;
  double seconds = 0.0;
  for (int k = 0; k < repeat; ++k) {
    // run() works in place, so each pass needs a new copy of the input; otherwise the second would
    // process the output of the first. The file written at the end holds the last pass.
    l = in_l;
    r = in_r;
    devdrive::RunOptions opts;
    opts.transport = transport;
    opts.sidechain = sidechain_path.empty() ? nullptr : &side;
    opts.notes = notes;
    // The clock covers run() alone; copying the input and the reset stay outside it.
    const auto t0 = std::chrono::steady_clock::now();
    devdrive::run(*dev, l, r, opts);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    dev->reset();
  }
  if (!write(out_path, l, r, static_cast<int>(rate))) return fail("Cannot write " + out_path);
  // For example, 480000 frames at 48000 Hz repeated 3 times are 30 s of audio; processed in 0.1 s,
  // that prints 300.0.
  const double audio = static_cast<double>(in_l.size()) / rate * repeat;
  std::printf("real-time factor: %.1f\n", seconds > 0.0 ? audio / seconds : 0.0);
  return 0;
}
