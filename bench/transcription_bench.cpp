// Transcription routines on sox-made material at 22050 Hz.
// - The pitch tracker with note segmentation on 60 s of a melody, next to
//   `aubio pitch` and `aubio notes` on the same file in the same run (aim:
//   within 2x the time of `aubio pitch`), with an accuracy table for both:
//   median absolute error in cents on frames voiced in both, voicing
//   errors, and the note-onset F-measure within 50 ms.
// - The low-line segmenter on 60 s of a bass line (aim: 100x real time).
// - Note extraction of the note model on a dense 88 x 26000 activation
//   matrix, 5 minutes (aim: under 200 ms).
// Times are the best of three; the tables are printed, not asserted.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "analyzer/audio.h"
#include "analyzer/basic_pitch.h"
#include "analyzer/lowline.h"
#include "analyzer/pitch.h"

namespace {

namespace fs = std::filesystem;
using namespace analyzer;
using Clock = std::chrono::steady_clock;

constexpr float kRate = 22050.0f;
constexpr double kNote = 0.35, kGap = 0.05;  // seconds per note and the silence after it

bool sh(const std::string& cmd) { return std::system(("( " + cmd + " ) >/dev/null 2>&1").c_str()) == 0; }

std::string sh_out(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  return out;
}

double hz(int key) { return 440.0 * std::pow(2.0, (key - 69) / 12.0); }

double best_of_three(const std::function<void()>& f) {
  double best = 1e300;
  for (int k = 0; k < 3; ++k) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

// A sequence of notes, each kNote long with kGap of silence, on one wave.
std::vector<int> write_line(const std::string& file, const char* wave, int lo, int hi, unsigned seed, double seconds) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> step(-4, 4);
  std::vector<int> keys;
  int key = (lo + hi) / 2;
  std::string cmd = "sox -n -r 22050 -c 1 -b 32 -e float '" + file + "'";
  for (double t = 0; t + kNote + kGap <= seconds; t += kNote + kGap) {
    key = std::clamp(key + step(rng), lo, hi);
    keys.push_back(key);
    char part[160];
    std::snprintf(part, sizeof part, "%s synth %.3f %s %.4f fade 0.005 %.3f 0.03 pad 0 %.3f vol 0.5",
                  keys.size() == 1 ? "" : " :", kNote, wave, hz(key), kNote, kGap);
    cmd += part;
  }
  if (!sh(cmd)) std::fprintf(stderr, "sox failed: %s\n", cmd.c_str());
  return keys;
}

std::vector<float> load(const std::string& file) {
  auto a = audio::load(file);
  return a ? audio::mono(a->channels) : std::vector<float>{};
}

// The true key at time t, or 0 in a gap.
int truth_at(const std::vector<int>& keys, double t) {
  const double period = kNote + kGap;
  const long i = static_cast<long>(std::floor(t / period));
  if (i < 0 || i >= static_cast<long>(keys.size()) || t - i * period >= kNote) return 0;
  return keys[static_cast<size_t>(i)];
}

struct Accuracy {
  double median_cents = 0;
  double voicing_errors = 0;  // share of frames
  double f_measure = 0;
};

// frames: (time, midi or NaN); onsets in seconds.
Accuracy score(const std::vector<int>& keys, const std::vector<std::pair<double, double>>& frames,
               const std::vector<double>& onsets) {
  Accuracy a;
  std::vector<double> errors;
  size_t wrong = 0;
  for (const auto& [t, midi] : frames) {
    const int k = truth_at(keys, t);
    const bool voiced = std::isfinite(midi);
    wrong += voiced != (k != 0);
    if (voiced && k != 0) errors.push_back(std::fabs(midi - k) * 100.0);
  }
  if (!errors.empty()) {
    std::nth_element(errors.begin(), errors.begin() + errors.size() / 2, errors.end());
    a.median_cents = errors[errors.size() / 2];
  }
  a.voicing_errors = frames.empty() ? 0 : static_cast<double>(wrong) / frames.size();
  std::vector<char> used(keys.size(), 0);
  size_t hits = 0;
  for (double on : onsets) {
    for (size_t i = 0; i < keys.size(); ++i) {
      if (!used[i] && std::fabs(on - i * (kNote + kGap)) <= 0.05) {
        used[i] = 1;
        ++hits;
        break;
      }
    }
  }
  const double p = onsets.empty() ? 0 : static_cast<double>(hits) / onsets.size();
  const double r = keys.empty() ? 0 : static_cast<double>(hits) / keys.size();
  a.f_measure = p + r > 0 ? 2 * p * r / (p + r) : 0;
  return a;
}

void melody(const fs::path& dir) {
  const std::string file = (dir / "melody.wav").string();
  const auto keys = write_line(file, "triangle", 55, 84, 11, 60.0);
  const auto x = load(file);
  const double seconds = static_cast<double>(x.size()) / kRate;

  pitch::PitchTrack track;
  std::vector<protocol::TranscribedNote> notes;
  const double ours = best_of_three([&] {
    track = *pitch::track(x, JobCtx{}, kRate, 25.956544f, 4434.922f);
    notes = pitch::segment(track, pitch::SegmentParams{});
  });
  std::string pitch_out, notes_out;
  const double aubio_pitch = best_of_three([&] { pitch_out = sh_out("aubio pitch -B 2048 -H 256 -i '" + file + "'"); });
  const double aubio_notes = best_of_three([&] { notes_out = sh_out("aubio notes -i '" + file + "'"); });

  std::printf("== pitch tracker and segmentation, %.0f s melody\n", seconds);
  std::printf("%-22s %8.3f s  RTF %6.0f\n", "ours (track+segment)", ours, seconds / ours);
  std::printf("%-22s %8.3f s  RTF %6.0f  (ours / aubio pitch: %.2fx, aim <= 2x)\n", "aubio pitch", aubio_pitch,
              seconds / aubio_pitch, ours / aubio_pitch);
  std::printf("%-22s %8.3f s  RTF %6.0f\n", "aubio notes", aubio_notes, seconds / aubio_notes);

  std::vector<std::pair<double, double>> our_frames, their_frames;
  for (size_t f = 0; f < track.midi.size(); ++f)  // a frame's centre is 512 samples after f * hop
    our_frames.push_back({(f * 256.0 + 512.0) / kRate, track.midi[f]});
  std::vector<double> our_onsets, their_onsets;
  for (const auto& n : notes) our_onsets.push_back(n.startSec);
  {
    std::istringstream in(pitch_out);
    for (double t, f; in >> t >> f;)
      their_frames.push_back({t, f > 0 ? 69.0 + 12.0 * std::log2(f / 440.0) : NAN});
  }
  {
    std::istringstream in(notes_out);
    for (std::string line; std::getline(in, line);) {
      std::istringstream l(line);
      double midi, on, off;
      if (l >> midi >> on >> off) their_onsets.push_back(on);
    }
  }
  const Accuracy a = score(keys, our_frames, our_onsets), b = score(keys, their_frames, their_onsets);
  std::printf("%-10s %14s %16s %18s\n", "", "median cents", "voicing errors", "onset F (50 ms)");
  std::printf("%-10s %14.1f %15.1f%% %18.3f   (%zu notes of %zu)\n", "ours", a.median_cents, a.voicing_errors * 100,
              a.f_measure, notes.size(), keys.size());
  std::printf("%-10s %14.1f %15.1f%% %18.3f\n", "aubio", b.median_cents, b.voicing_errors * 100, b.f_measure);
}

void bass(const fs::path& dir) {
  const std::string file = (dir / "bass.wav").string();
  const auto keys = write_line(file, "sawtooth", 28, 52, 5, 60.0);
  const auto x = load(file);
  const double seconds = static_cast<double>(x.size()) / kRate;
  const auto track = *pitch::track(x, JobCtx{}, kRate, 25.956544f, 4434.922f);
  std::vector<protocol::TranscribedNote> notes;
  const double t = best_of_three([&] { notes = *lowline::segment(x, track, pitch::SegmentParams{}, JobCtx{}, kRate); });
  size_t right = 0;
  for (const auto& n : notes) right += truth_at(keys, n.startSec + 0.1) == n.key;
  std::printf("\n== low-line segmentation, %.0f s bass line\n%.3f s  RTF %.0f (aim >= 100)  %zu notes of %zu, %zu on the "
              "right key\n",
              seconds, t, seconds / t, notes.size(), keys.size(), right);
}

// Ten voices of held notes (10 to 80 frames, keys 40..90) over a noise
// floor, with onset peaks at the note starts and contour peaks on the keys.
basic_pitch::Activations dense_activations(size_t frames) {
  using basic_pitch::kContour;
  using basic_pitch::kKeys;
  basic_pitch::Activations a;
  a.n_frames = frames;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> noise(0.0f, 0.15f), level(0.5f, 0.95f);
  std::uniform_int_distribution<int> length(10, 80), key(40, 90);
  a.frames.resize(frames * kKeys);
  a.onsets.resize(frames * kKeys);
  a.contours.resize(frames * kContour);
  for (auto& v : a.frames) v = noise(rng);
  for (auto& v : a.onsets) v = 0.5f * noise(rng);
  for (auto& v : a.contours) v = 0.3f * noise(rng);
  for (int voice = 0; voice < 10; ++voice) {
    for (size_t t = static_cast<size_t>(voice * 3); t < frames;) {
      const size_t len = static_cast<size_t>(length(rng)), k = static_cast<size_t>(key(rng) - 21);
      const float v = level(rng);
      a.onsets[t * kKeys + k] = 0.9f;
      for (size_t f = t; f < std::min(t + len, frames); ++f) {
        a.frames[f * kKeys + k] = v + noise(rng) * 0.2f;
        a.contours[f * kContour + 3 * k + 1] = v;
      }
      t += len + 2;
    }
  }
  for (size_t t = 0; t < frames; ++t) a.times.push_back(static_cast<float>(t) * 256.0f / kRate);
  return a;
}

void note_extraction() {
  const size_t frames = 26000;
  const auto a = dense_activations(frames);
  const double seconds = frames * 256.0 / kRate;
  size_t count = 0;
  const double t = best_of_three([&] { count = basic_pitch::notes(a, basic_pitch::NoteParams{}).size(); });
  std::printf("\n== note extraction, dense 88 x %zu frames (%.0f s)\n%.3f s  RTF %.0f (aim < 0.2 s)  %zu notes\n",
              frames, seconds, t, seconds / t, count);
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("zelvo-transcription-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  melody(dir);
  bass(dir);
  note_extraction();
  fs::remove_all(dir);
  return 0;
}
