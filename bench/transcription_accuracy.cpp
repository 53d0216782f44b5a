// "mono" transcription scored on constructed melodies and bass lines whose
// notes are known exactly: staccato and legato lines, short and varied rests,
// sine, saw and sine-plus-octave tones, made at 22.05, 44.1 and 48 kHz and
// brought to the job's rate as the job would. Per set it prints the notes
// found (right key, onset within 50 ms), the extra notes, the share of
// onsets within 20 ms and of ends within 25 ms, the mean and worst timing
// errors and the mean |cents|. A table to compare before and after a change;
// nothing is asserted or timed.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "analyzer/audio.h"
#include "analyzer/transcribe.h"

namespace {

using namespace analyzer;

// Times are in seconds and keys are MIDI numbers, where 69 is 440 Hz. Lists of notes run in order
// of start, since render looks only at list neighbours for touching notes and takes the last entry
// as the end of the signal.
struct Note {
  int key;
  double start, dur;
};

enum class Tone { Sine, Saw, SineOctave };

// The key may be fractional so that a detune in cents can be added to it: key 60 with 20 cents is
// 60.2, about 264.7 Hz instead of 261.6.
double hz(double key) { return 440.0 * std::pow(2.0, (key - 69.0) / 12.0); }

// Notes written phase-continuously, each with 5 ms ramps at both ends so a
// legato line (notes that touch) keeps a steady level across the change.
std::vector<float> render(const std::vector<Note>& notes, Tone tone, double rate, double detune_cents = 0.0) {
  // The list must not be empty, as back() is read here. The extra 0.3 s leaves silence after the
  // last note, so its end lies inside the signal.
  const double total = notes.back().start + notes.back().dur + 0.3;
  std::vector<float> x(static_cast<size_t>(total * rate), 0.0f);
  double phase = 0.0;
  for (size_t k = 0; k < notes.size(); ++k) {
    const Note& n = notes[k];
    // A note is joined when its start equals the end of its neighbour. The small tolerance allows
    // for floating-point sums and stays far below the shortest rest used, 30 ms.
    const bool joined_before = k > 0 && std::fabs(notes[k - 1].start + notes[k - 1].dur - n.start) < 1e-9;
    const bool joined_after =
        k + 1 < notes.size() && std::fabs(n.start + n.dur - notes[k + 1].start) < 1e-9;
    // Only a detached note starts again at phase zero. A joined note carries the phase on, so the
    // pitch changes without a jump in the waveform.
    if (!joined_before) phase = 0.0;
    const double f = hz(n.key + detune_cents / 100.0);
    // Both edges are rounded from absolute times, so a joined note begins on the sample where the
    // one before it stopped, and rounding errors do not add up along the line.
    const size_t a = static_cast<size_t>(std::llround(n.start * rate));
    const size_t b = static_cast<size_t>(std::llround((n.start + n.dur) * rate));
    const double ramp = 0.005 * rate;
    // The saw is a sum of sines that stops at 0.45 of the rate, below Nyquist, so it does not
    // alias. At 22050 Hz, key 33 (55 Hz) gets 180 harmonics and key 108 (about 4186 Hz) gets 2.
    const int harmonics = tone == Tone::Saw ? std::max(1, static_cast<int>(0.45 * rate / f)) : 1;
    for (size_t i = a; i < b && i < x.size(); ++i) {
      double g = 1.0;
      // The ramps are skipped on joined sides, as they would put a dip in the level between legato
      // notes. Taking the smaller gain lets both ramps act on one note.
      if (!joined_before) g = std::min(g, static_cast<double>(i - a) / ramp);
      if (!joined_after) g = std::min(g, static_cast<double>(b - i) / ramp);
      double v = 0.0;
      if (tone == Tone::Saw) {
        for (int h = 1; h <= harmonics; ++h) v += std::sin(h * phase) / h;
        v *= 0.4;
      } else if (tone == Tone::SineOctave) {
        v = 0.5 * std::sin(phase) + 0.25 * std::sin(2.0 * phase);
      } else {
        v = 0.5 * std::sin(phase);
      }
      x[i] = static_cast<float>(g * v);
      phase += 2.0 * std::numbers::pi * f / rate;
      // Taking off 64 whole turns leaves sin(h * phase) the same for every whole h, so the wrap is
      // not heard while the phase stays small enough to be precise.
      if (phase > 2.0 * std::numbers::pi * 64.0) phase -= 2.0 * std::numbers::pi * 64.0;
    }
  }
  return x;
}

// A line of `count` notes drawn from `keys`, each `note_len` (or drawn from
// [note_len, note_max]) with rests drawn from [rest_min, rest_max].
std::vector<Note> line(const std::vector<int>& keys, int count, double note_len, double note_max, double rest_min,
                       double rest_max, unsigned seed) {
  // The same seed gives the same line on each run, which keeps tables comparable. The standard
  // fixes the generator but not the distributions, so another standard library may draw other
  // notes.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> len(note_len, note_max), rest(rest_min, rest_max);
  // The key list must not be empty, or size() - 1 would wrap round to a huge index.
  std::uniform_int_distribution<size_t> pick(0, keys.size() - 1);
  std::vector<Note> out;
  double t = 0.25;
  int last = -1;
  for (int i = 0; i < count; ++i) {
    int key = keys[pick(rng)];
    // Legato lines change pitch at every note; detached lines may repeat.
    while (rest_max <= 0.0 && key == last) key = keys[pick(rng)];
    last = key;
    // Lengths and rests are rounded to whole milliseconds, so 0.2137 becomes 0.214. A rest of zero
    // makes the next start equal this end, which render then treats as joined.
    const double d = std::round(len(rng) * 1000.0) / 1000.0;
    out.push_back({key, t, d});
    t += d + std::round(rest(rng) * 1000.0) / 1000.0;
  }
  return out;
}

// Sums and worst cases are kept in seconds and divided only in row, so scores of several lines can
// be added without averaging averages.
struct Score {
  int total = 0, found = 0, extra = 0, onset_ok = 0, offset_ok = 0;
  double onset_sum = 0, offset_sum = 0, onset_worst = 0, offset_worst = 0, cents_sum = 0;
  void add(const Score& s) {
    total += s.total, found += s.found, extra += s.extra, onset_ok += s.onset_ok, offset_ok += s.offset_ok;
    onset_sum += s.onset_sum, offset_sum += s.offset_sum, cents_sum += s.cents_sum;
    onset_worst = std::max(onset_worst, s.onset_worst), offset_worst = std::max(offset_worst, s.offset_worst);
  }
};

// Each reference note in turn takes the nearest unused estimate of its own key within 50 ms. A
// wrong key therefore counts twice, as a missed note and as an extra one.
Score score(const std::vector<Note>& ref, const std::vector<protocol::TranscribedNote>& est, double detune) {
  Score s;
  s.total = static_cast<int>(ref.size());
  std::vector<char> used(est.size(), 0);
  for (const Note& r : ref) {
    size_t best = est.size();
    double err = 0.05;
    for (size_t e = 0; e < est.size(); ++e) {
      const double d = std::fabs(est[e].startSec - r.start);
      // err shrinks with each better match. For a note at 1.000 s, an estimate at 1.030 is taken
      // first and then replaced by one at 0.990.
      if (!used[e] && est[e].key == r.key && d <= err) err = d, best = e;
    }
    // A missed note adds nothing to the timing or cents figures, which describe found notes only.
    if (best == est.size()) continue;
    used[best] = 1;
    ++s.found;
    const double on = std::fabs(est[best].startSec - r.start);
    const double off = std::fabs(est[best].startSec + est[best].durSec - (r.start + r.dur));
    s.onset_ok += on <= 0.020;
    s.offset_ok += off <= 0.025;
    s.onset_sum += on, s.offset_sum += off;
    s.onset_worst = std::max(s.onset_worst, on), s.offset_worst = std::max(s.offset_worst, off);
    // An estimate without cents counts as 0, so in the set detuned by 20 it adds an error of 20.
    s.cents_sum += std::fabs(est[best].cents.value_or(0.0f) - detune);
  }
  for (char u : used) s.extra += !u;
  return s;
}

std::vector<protocol::TranscribedNote> transcribed(const std::vector<float>& x, double rate) {
  const auto at_job = audio::resample(x, static_cast<float>(rate), 22050);
  protocol::TranscribeArgs args;
  args.path = "constructed";
  args.mode = protocol::TranscribeMode::Mono;
  auto r = transcribe::transcribe_signal(at_job, args, JobCtx{});
  // On failure the empty list makes score count the whole line as missed, and the run goes on.
  if (!r.ok()) {
    std::fprintf(stderr, "transcription failed\n");
    return {};
  }
  return r->notes;
}

void row(const char* name, const Score& s) {
  // Shares and means are over found notes, not the total: 9 good onsets among 10 found of 12 print
  // as 90%. The floor of 1 prints zeros when nothing was found.
  const double n = std::max(s.found, 1);
  std::printf("%-28s %4d %4d/%-4d %5d %6.1f%% %6.1f%% %7.1f %7.1f %7.1f %7.1f %6.1f\n", name, s.total, s.found,
              s.total, s.extra, 100.0 * s.onset_ok / n, 100.0 * s.offset_ok / n, 1000.0 * s.onset_sum / n,
              1000.0 * s.onset_worst, 1000.0 * s.offset_sum / n, 1000.0 * s.offset_worst, s.cents_sum / n);
}

}  // namespace

int main() {
  const std::vector<int> melody{60, 62, 64, 65, 67, 69, 71, 72, 74, 76, 77, 79};
  const std::vector<int> bass{33, 35, 36, 38, 40, 41, 43, 45, 47, 48};
  const std::vector<int> high{84, 88, 91, 93, 96, 98, 100, 103, 105, 108};
  struct Set {
    const char* name;
    const std::vector<int>* keys;
    double len, len_max, rest_min, rest_max, detune;
  };
  const std::vector<Set> sets{
      {"melody staccato 50ms rests", &melody, 0.2, 0.2, 0.05, 0.05, 0},
      {"melody staccato 30ms rests", &melody, 0.15, 0.25, 0.03, 0.03, 0},
      {"melody varied rests", &melody, 0.12, 0.5, 0.03, 0.3, 0},
      {"melody legato", &melody, 0.25, 0.4, 0.0, 0.0, 0},
      {"melody detuned +20c", &melody, 0.2, 0.4, 0.05, 0.15, 20},
      {"bass staccato 50ms rests", &bass, 0.3, 0.45, 0.05, 0.05, 0},
      {"bass staccato 30ms rests", &bass, 0.25, 0.4, 0.03, 0.03, 0},
      {"bass varied rests", &bass, 0.2, 0.6, 0.03, 0.3, 0},
      {"bass legato", &bass, 0.3, 0.5, 0.0, 0.0, 0},
      {"high keys, rests", &high, 0.2, 0.4, 0.08, 0.2, 0},
  };
  const Tone tones[] = {Tone::Sine, Tone::Saw, Tone::SineOctave};
  const double rates[] = {22050.0, 44100.0, 48000.0};
  std::printf("%-28s %4s %9s %5s %7s %7s %7s %7s %7s %7s %6s\n", "set", "ref", "found", "extra", "on<20", "off<25",
              "on ms", "on max", "off ms", "off max", "|c|");
  Score all;
  // The seed runs on across sets, tones and rates, so each line differs. A set inserted in the
  // middle changes the lines of all sets after it; one added at the end leaves earlier rows
  // comparable.
  unsigned seed = 1;
  for (const Set& set : sets) {
    Score s;
    // Three tones at three rates with 12 notes each give 108 reference notes per set.
    for (size_t t = 0; t < 3; ++t) {
      for (double rate : rates) {
        const auto notes = line(*set.keys, 12, set.len, set.len_max, set.rest_min, set.rest_max, seed++);
        const auto est = transcribed(render(notes, tones[t], rate, set.detune), rate);
        // ACC_SHOW prints reference and found notes for sets whose name contains its value:
        // "legato" picks the melody and bass legato sets, and an empty value matches every set.
        if (const char* only = std::getenv("ACC_SHOW"); only && std::string(set.name).find(only) != std::string::npos) {
          std::printf("-- tone %zu rate %.0f\n", t, rate);
          for (const Note& n : notes) std::printf("  ref %3d %.3f-%.3f\n", n.key, n.start, n.start + n.dur);
          for (const auto& e : est) std::printf("  got %3d %.3f-%.3f\n", e.key, e.startSec, e.startSec + e.durSec);
        }
        s.add(score(notes, est, set.detune));
      }
    }
    row(set.name, s);
    all.add(s);
  }
  row("all", all);
  return 0;
}
