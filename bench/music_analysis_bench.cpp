// The music-analysis routines on sox-made material.
// Speed: every routine on 5 minutes of a drum-and-chords mix at 22050 Hz,
// one core, with each routine's share and the real-time factor of all of
// them together. Accuracy (printed, not asserted): tempo of drum loops next
// to `aubio tempo` on the same files, whether the key of a progression was
// found, and how much of its time the chords name correctly.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "analyzer/audio.h"
#include "analyzer/chords.h"
#include "analyzer/drums.h"
#include "analyzer/features.h"
#include "analyzer/key.h"
#include "analyzer/sections.h"
#include "analyzer/tempo.h"

namespace {

namespace fs = std::filesystem;
using namespace analyzer;

// Text, because it is pasted into sox commands; it must agree with the numeric 22050 used in the
// rest of the file.
const char* kRate = "22050";

// The parentheses put the whole command under the redirection, even if it has several parts. The
// callers drop the result, so a failed sox run shows up when load() cannot read the file.
bool sh(const std::string& cmd) { return std::system(("( " + cmd + " ) >/dev/null 2>&1").c_str()) == 0; }

// Returns standard output alone; the string is empty if the command cannot be started or prints
// nothing.
std::string sh_out(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// Writes six decimals, so 1200 becomes "1200.000000", in file names as well as in sox arguments.
std::string num(double x) { return std::to_string(x); }

// A bar of four beats: kick on 1 and 3, snare on 2 and 4, closed hats on
// every eighth; `bars` of them at `bpm`.
std::string drum_loop(const fs::path& dir, double bpm, int bars) {
  // Each shot is padded with silence to fill its slot exactly, so joining files end to end puts
  // the hits on the grid. At 120 BPM the kick is 0.12 s plus 0.38 s of silence, one beat of 0.5 s,
  // and the hat 0.03 s plus 0.22 s, half a beat. The kick's padding stays positive only below 500
  // BPM.
  const double beat = 60.0 / bpm;
  const std::string d = dir.string() + "/", r = std::string("-r ") + kRate + " -c 1 ";
  // Only this name depends on the tempo. The part files are overwritten by the next call, so two
  // calls must not run at once in one directory.
  const std::string name = d + "loop" + num(static_cast<int>(bpm * 10)) + ".wav";
  sh("sox -n " + r + d + "k.wav synth 0.12 sine 100:40 fade q 0.002 0.12 0.1 pad 0 " + num(beat - 0.12));
  sh("sox -n " + r + d + "s.wav synth 0.1 noise band 1800 1200 fade q 0.001 0.1 0.09 pad 0 " + num(beat - 0.1));
  sh("sox -n " + r + d + "h.wav synth 0.03 noise highpass 7000 fade q 0.001 0.03 0.025 pad 0 " +
     num(beat / 2 - 0.03));
  // Several inputs without -m are joined in time. Four beats here and eight half-beat hats below
  // have the same length, so the -m mix that follows lines up over the whole bar.
  sh("sox " + d + "k.wav " + d + "s.wav " + d + "k.wav " + d + "s.wav " + d + "kb.wav");
  std::string hats = "sox";
  for (int i = 0; i < 8; ++i) hats += " " + d + "h.wav";
  sh(hats + " " + d + "hb.wav");
  sh("sox -m " + d + "kb.wav " + d + "hb.wav " + d + "bar.wav");
  // sox counts the extra plays, hence one less than the number of bars.
  sh("sox " + d + "bar.wav " + name + " repeat " + num(bars - 1));
  return name;
}

// Serves both to synthesize a chord and as the truth that key_accuracy() compares with. The root
// runs from 0 for C to 11 for B, since it is added to MIDI note 60.
struct Chord {
  int root;  // pitch class
  bool minor;
};

// Each chord for `seconds`: its root in the bass (octave 2) and the triad
// around middle C, plucked.
std::string progression(const fs::path& dir, const std::string& tag, const std::vector<Chord>& chords,
                        double seconds, int repeats) {
  const std::string d = dir.string() + "/", r = std::string("-r ") + kRate + " -c 1 ";
  std::string parts;
  for (size_t i = 0; i < chords.size(); ++i) {
    const Chord& c = chords[i];
    // For A minor (root 9) the notes are 45, 69, 72 and 76: the bass A, then A, C and E.
    const int bass = 36 + c.root, third = c.minor ? 3 : 4;
    const int notes[] = {bass, 60 + c.root, 60 + c.root + third, 60 + c.root + 7};
    std::string mix = "sox -m";
    for (int n = 0; n < 4; ++n) {
      const std::string f = d + "n" + num(n) + ".wav";
      // Equal temperament from A4, MIDI note 69, at 440 Hz: note 45 is two octaves lower, 110 Hz.
      const double hz = 440.0 * std::pow(2.0, (notes[n] - 69) / 12.0);
      sh("sox -n " + r + f + " synth " + num(seconds) + " pluck " + num(hz) + " fade q 0.01 " + num(seconds) + " 0.05");
      mix += " " + f;
    }
    const std::string part = d + tag + "_" + num(i) + ".wav";
    // The mix has to be made before the next chord, which reuses the files n0 to n3.
    sh(mix + " " + part);
    parts += " " + part;
  }
  const std::string name = d + tag + ".wav";
  sh("sox" + parts + " " + name + " repeat " + num(repeats - 1));
  return name;
}

// Gives mono samples at 22050 Hz, the rate the callers pass to the analyzers and divide by to get
// a duration. A file that cannot be read ends the whole program.
std::vector<float> load(const std::string& path) {
  auto a = audio::load(path);
  if (!a.ok()) {
    std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), a.error().c_str());
    std::exit(1);
  }
  return audio::resample(audio::mono(a->channels), a->sample_rate, 22050);
}

// Added when a frame index becomes a time, about 11.6 ms, and taken off again when speed() turns
// grid times back into frames. Both directions must use it, or the grid shifts against the
// envelope.
constexpr float kOffset = 256.0f / 22050.0f;

// Without an estimate, `bpm` and `frames` stay empty too; with one, `bpm` is set.
struct Beat {
  std::optional<tempo::TempoEstimate> estimate;
  std::optional<float> bpm;
  std::vector<float> frames;
};

// The analyze job's DSP tempo path.
Beat dsp_tempo(const features::Onsets& o) {
  Beat b;
  b.estimate = tempo::estimate_tempo(o.envelope, o.frames, o.frame_rate);
  if (!b.estimate) return b;
  const float e = b.estimate->bpm;
  // The second argument is the beat period in frames: at 86 frames a second and 120 BPM, 43
  // frames.
  b.frames = tempo::track_beats(o.envelope, o.frame_rate * 60.0f / e, 100.0f);
  std::vector<float> times;
  for (float f : b.frames) times.push_back(f / o.frame_rate + kOffset);
  const auto fit = tempo::bpm_from_beats(times);
  // The tempo fitted to the tracked beats replaces the estimate only when the two differ by less
  // than 3 %. With an estimate of 120, a fit of 121 is taken, while 125 (4.2 % off) or no fit at
  // all leaves 120.
  b.bpm = fit && std::fabs(*fit / e - 1.0f) < 0.03f ? *fit : e;
  return b;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void speed(const fs::path& dir) {
  // Five minutes: a 120 BPM loop under an I–V–vi–IV progression.
  const std::string drums = drum_loop(dir, 120.0, 150);
  // Four chords of 2 s played 38 times make 304 s, a little more than the 300 s of drums (150 bars
  // of 2 s); the trim below cuts the mix to 300 s.
  const std::string chords = progression(dir, "pop", {{0, false}, {7, false}, {9, true}, {5, false}}, 2.0, 38);
  const std::string mix = dir.string() + "/mix.wav";
  sh("sox -m " + drums + " " + chords + " " + mix + " trim 0 300");
  const auto x = load(mix);
  const float duration = static_cast<float>(x.size()) / 22050.0f;
  JobCtx ctx;

  struct Step {
    const char* name;
    double seconds;
  };
  std::vector<Step> steps;
  // Best of three: the machine may be busy with other work.
  auto timed = [&](const char* name, const std::function<void()>& f) {
    // `f` runs three times, so it has to assign its outputs and not append to them; later steps
    // use the results of the last run.
    double best = 1e300;
    for (int i = 0; i < 3; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      f();
      best = std::min(best, seconds_since(t0));
    }
    steps.push_back({name, best});
  };
  features::Onsets o;
  key::Chroma c;
  std::optional<tempo::TempoEstimate> est;
  std::vector<float> frames, grid;
  tempo::Downbeats db;
  std::optional<key::KeyGuess> k;
  chords::Chords first, found;
  // The order of the steps matters: onsets and chroma feed the tempo, key, chord and section
  // routines, and each stage reads what earlier ones stored. The conversions between steps are
  // left out of the timing.
  timed("onsets (input of tempo)", [&] { o = *features::onsets(x, ctx, 22050.0f); });
  timed("chroma", [&] { c = std::move(*key::chroma(x, ctx, 22050.0f)); });
  timed("estimate_tempo", [&] { est = tempo::estimate_tempo(o.envelope, o.frames, o.frame_rate); });
  // The steps below need a beat period, so without a tempo there is no table.
  if (!est) {
    std::printf("no tempo found in the speed mix\n");
    return;
  }
  timed("track_beats", [&] { frames = tempo::track_beats(o.envelope, o.frame_rate * 60.0f / est->bpm, 100.0f); });
  std::vector<float> times, onset_times;
  for (float f : frames) times.push_back(f / o.frame_rate + kOffset);
  for (size_t f : o.frames) onset_times.push_back(static_cast<float>(f) / o.frame_rate + kOffset);
  std::optional<float> bpm;
  timed("bpm_from_beats", [&] { bpm = tempo::bpm_from_beats(times); });
  // Seconds per beat, from the fitted tempo or else the estimate; the 3 % check of dsp_tempo() is
  // not made here.
  const float period = 60.0f / bpm.value_or(est->bpm);
  timed("regularize+smooth", [&] {
    grid = tempo::smooth_beats(tempo::regularize_beats(times, onset_times, period, duration), 4);
  });
  std::vector<float> grid_frames;
  // Back to fractional frames, because downbeats_dsp and swing take the beats in the envelope's
  // frame units.
  for (float t : grid) grid_frames.push_back((t - kOffset) * o.frame_rate);
  timed("downbeats_dsp", [&] { db = tempo::downbeats_dsp(grid_frames, o.low, o.envelope, {}); });
  timed("swing", [&] { tempo::swing(o.envelope, grid_frames, o.frame_rate); });
  timed("detect_key", [&] { k = key::detect_key(c); });
  protocol::Beats beats;
  beats.times = grid;
  beats.beatsPerBar = db.beats_per_bar;
  // The indices refer to grid_frames, which has one entry per grid time in the same order, so they
  // index `grid` as well.
  for (size_t i : db.indices) beats.downbeats.push_back(grid[i]);
  timed("chords (2 passes)", [&] {
    // The first pass has no key to go by. Its spans and bass help to find the key, which the
    // second pass takes as a hint, or does without if none is found. The time covers both passes
    // and the key detection between them.
    first = chords::estimate_full(c, beats, std::nullopt, duration);
    auto kk = key::detect_key_with_chords(c, first.spans, first.bass);
    found = chords::estimate_full(c, beats, kk ? std::optional(chords::KeyHint{kk->tonic, kk->minor}) : std::nullopt,
                                  duration);
  });
  // Uses the second-pass chords, and never passes fewer than two beats per bar.
  timed("sections", [&] {
    sections::segment(grid, beats.downbeats, c, o.levels, std::max(db.beats_per_bar, 2u), o.frame_rate, duration,
                      found.spans);
  });

  double total = 0;
  // Adds up each routine's best run, so the total can be lower than any single pass through them
  // took. The real-time factor is audio length over this sum: 300 s handled in 1 s is 300x.
  for (const Step& s : steps) total += s.seconds;
  std::printf("\n== speed: %.0f s of a 22050 Hz mix, one core\n", duration);
  std::printf("%-26s %10s %7s\n", "routine", "seconds", "share");
  for (const Step& s : steps) std::printf("%-26s %10.4f %6.1f%%\n", s.name, s.seconds, 100.0 * s.seconds / total);
  std::printf("%-26s %10.4f  %.0fx real time (aim: 300x)\n", "all", total, duration / total);
}

// atof reads the leading number and gives 0 when there is none, so a missing aubio counts as a
// wrong tempo and does not stop the run.
double aubio_bpm(const std::string& file) {
  const std::string out = sh_out("aubio tempo -i '" + file + "'");
  return std::atof(out.c_str());
}

void tempo_accuracy(const fs::path& dir) {
  std::printf("\n== tempo of drum loops (within 2 %%)\n%-8s %10s %10s\n", "truth", "ours", "aubio");
  int ours_ok = 0, aubio_ok = 0;
  for (double truth : {70.0, 90.0, 120.0, 140.0, 174.0}) {
    // A bar lasts 240 / bpm seconds, and the count is rounded up to cover at least 30 s: 9 bars at
    // 70 BPM, 15 at 120, 22 at 174.
    const std::string f = drum_loop(dir, truth, static_cast<int>(std::ceil(30.0 / (240.0 / truth))));
    const auto x = load(f);
    JobCtx ctx;
    const auto o = *features::onsets(x, ctx, 22050.0f);
    const Beat b = dsp_tempo(o);
    const double ours = b.bpm.value_or(0.0f), theirs = aubio_bpm(f);
    // The comparison adds 0 or 1. For a truth of 120 it accepts 117.6 to 122.4, so half or double
    // tempo counts as wrong.
    ours_ok += std::fabs(ours / truth - 1.0) <= 0.02;
    aubio_ok += std::fabs(theirs / truth - 1.0) <= 0.02;
    std::printf("%-8.0f %10.2f %10.2f\n", truth, ours, theirs);
  }
  std::printf("%-8s %10d %10d  of 5\n", "right", ours_ok, aubio_ok);
}

void key_accuracy(const fs::path& dir) {
  struct Case {
    const char* name;
    unsigned tonic;
    bool minor;
    std::vector<Chord> chords;
  };
  // The minor cases have a major chord on the fifth degree, E major in A minor, which brings in a
  // note from outside the natural minor scale.
  const Case cases[] = {
      {"C major", 0, false, {{0, false}, {5, false}, {7, false}, {0, false}}},
      {"A minor", 9, true, {{9, true}, {2, true}, {4, false}, {9, true}}},
      {"F# major", 6, false, {{6, false}, {11, false}, {1, false}, {6, false}}},
      {"Eb minor", 3, true, {{3, true}, {8, true}, {10, false}, {3, true}}},
  };
  std::printf("\n== key and chords of 2 s chords, 24 s each\n%-10s %-12s %s\n", "truth", "key found", "chord time right");
  for (const Case& k : cases) {
    // Four chords of 2 s played three times make the 24 s, or 12 chord slots, that the scoring
    // loop below walks through. The tonic keeps the file names apart.
    const std::string f = progression(dir, "key" + std::to_string(k.tonic), k.chords, 2.0, 3);
    const auto x = load(f);
    JobCtx ctx;
    const auto c = std::move(*key::chroma(x, ctx, 22050.0f));
    const float duration = static_cast<float>(x.size()) / 22050.0f;
    std::string found = "none";
    double right = 0;
    if (auto g = key::detect_key(c)) {
      // No beat grid is passed, so this scores the chords without help from the tempo routines.
      const auto first = chords::estimate_full(c, std::nullopt, std::nullopt, duration);
      auto kk = key::detect_key_with_chords(c, first.spans, first.bass);
      if (kk) {
        found = std::string(key::tonic_name(kk->tonic, kk->minor)) + (kk->minor ? "m" : "");
        const auto spans = chords::estimate_full(c, std::nullopt, chords::KeyHint{kk->tonic, kk->minor}, duration);
        for (const auto& s : spans.spans) {
          // Time of the span inside chords that it names right.
          for (size_t i = 0; i < 12; ++i) {
            const Chord& want = k.chords[i % k.chords.size()];
            // Overlap of the span with slot i, which runs from 2i to 2i + 2 seconds. A span from
            // 1.5 to 4.5 s overlaps slots 0, 1 and 2 by 0.5, 2 and 0.5 s, and each part is checked
            // against its own chord.
            const double a = std::max<double>(s.startSec, 2.0 * i), b = std::min<double>(s.endSec, 2.0 * (i + 1));
            // Plain major and minor are the only qualities accepted; any other quality on the
            // right root earns nothing.
            const bool quality_ok = want.minor ? s.quality == protocol::ChordQuality::Min
                                               : s.quality == protocol::ChordQuality::Maj;
            if (b > a && s.root == want.root && quality_ok) right += b - a;
          }
        }
      }
    }
    // Divides by the whole duration, so time without a chord span lowers the score just as a wrong
    // chord does.
    std::printf("%-10s %-12s %5.1f %%\n", k.name, found.c_str(), 100.0 * right / duration);
  }
}

// A drum kit laid on a 120 BPM grid for 16 s: per-role precision and
// recall of the hits within 20 ms, and the recall of all hit times next to
// `aubio onset` on the same file.
void drum_accuracy(const fs::path& dir) {
  // One instrument: the role expected from the transcriber, the sox recipe for its sound, and the
  // true hit times in seconds.
  struct Voice {
    protocol::DrumRole role;
    const char* synth;
    std::vector<double> times;
  };
  std::vector<Voice> kit = {
      {protocol::DrumRole::Kick, "synth 0.15 sine 120:40 fade q 0.002 0.15 0.12", {}},
      {protocol::DrumRole::Snare, "synth 0.2 noise band 1800 1500 fade q 0.001 0.2 0.17", {}},
      {protocol::DrumRole::Hat, "synth 0.03 noise highpass 7000 fade q 0.001 0.03 0.025", {}},
      {protocol::DrumRole::OpenHat, "synth 0.35 noise highpass 7000 fade q 0.001 0.35 0.3", {}},
  };
  const double seconds = 16.0;
  for (double t = 0.25; t < seconds; t += 0.5) {
    const int beat = static_cast<int>(std::lround((t - 0.25) / 0.5));
    // Picks voices by position in `kit`, which kNames relies on too. Kicks fall on even beats and
    // snares on odd ones, with a hat a quarter second after each; after beats 7, 15 and 23 that
    // hat is open. Beat 31 gets none, since its hat would land at 16.0 s, the end of the buffer.
    kit[beat % 2 == 0 ? 0 : 1].times.push_back(t);
    const double off = t + 0.25;
    if (off < seconds) kit[beat % 8 == 7 ? 3 : 2].times.push_back(off);
  }
  std::vector<float> x(static_cast<size_t>(seconds * 22050), 0.0f);
  for (const Voice& v : kit) {
    const std::string one = dir.string() + "/shot.wav";
    sh("sox -n -r 22050 -c 1 " + one + " " + v.synth);
    const auto shot = load(one);
    for (double t : v.times) {
      const size_t at = static_cast<size_t>(std::lround(t * 22050));
      // Sounds are summed, as an open hat of 0.35 s still rings when the next drum starts 0.25 s
      // later. At half gain, two overlapping full-scale shots stay within -1 to 1. Tails past the
      // end are cut.
      for (size_t i = 0; i < shot.size() && at + i < x.size(); ++i) x[at + i] += 0.5f * shot[i];
    }
  }
  const std::string file = dir.string() + "/kit.wav";
  {
    // Written through sox from raw floats, so that aubio reads the same audio.
    const std::string raw = dir.string() + "/kit.f32";
    FILE* f = std::fopen(raw.c_str(), "wb");
    std::fwrite(x.data(), sizeof(float), x.size(), f);
    std::fclose(f);
    // Raw floats carry no header, so format, rate and channel count have to be given here.
    sh("sox -t f32 -r 22050 -c 1 " + raw + " " + file);
  }
  JobCtx ctx;
  const auto hits = *drums::transcribe(x, 0.3f, ctx, 22050.0f);
  auto near = [](const std::vector<double>& set, double t) {
    return std::any_of(set.begin(), set.end(), [&](double s) { return std::fabs(s - t) <= 0.02; });
  };
  static constexpr const char* kNames[] = {"kick", "snare", "hat", "openhat"};
  std::printf("\n== drum kit, 16 s at 120 BPM (within 20 ms)\n%-8s %9s %9s\n", "role", "precision", "recall");
  std::vector<double> all, ours;
  for (size_t r = 0; r < kit.size(); ++r) {
    std::vector<double> found;
    for (const auto& h : hits) {
      if (h.role == kit[r].role) found.push_back(h.timeSec);
    }
    size_t right = 0, caught = 0;
    // Precision asks whether each detected hit has a true one nearby, recall the reverse. With 20
    // kicks found and 15 of them near a true one, precision is 75 %. Two detections near the same
    // hit both count as right.
    for (double t : found) right += near(kit[r].times, t);
    for (double t : kit[r].times) caught += near(found, t);
    // With nothing found, precision prints as 0 to avoid dividing by zero. Recall needs no such
    // check, because the loop above gives every voice some hits.
    std::printf("%-8s %8.0f%% %8.0f%%\n", kNames[r], found.empty() ? 0.0 : 100.0 * right / found.size(),
                100.0 * caught / kit[r].times.size());
    all.insert(all.end(), kit[r].times.begin(), kit[r].times.end());
  }
  // Roles are ignored from here on: a snare reported as a hat still counts as a caught onset.
  for (const auto& h : hits) ours.push_back(h.timeSec);
  std::vector<double> theirs;
  const std::string listed = sh_out("aubio onset -i '" + file + "'");
  for (size_t at = 0; at < listed.size();) {
    // A last line without a newline makes find return npos, which min turns into the end of the
    // text. Empty lines are skipped.
    const size_t end = std::min(listed.find('\n', at), listed.size());
    if (end > at) theirs.push_back(std::atof(listed.substr(at, end - at).c_str()));
    at = end + 1;
  }
  size_t ours_caught = 0, theirs_caught = 0;
  // Recall alone, so extra detections cost neither side anything.
  for (double t : all) {
    ours_caught += near(ours, t);
    theirs_caught += near(theirs, t);
  }
  std::printf("onset recall: ours %.0f%%, aubio onset %.0f%%\n", 100.0 * ours_caught / all.size(),
              100.0 * theirs_caught / all.size());
}

// A high-water mark that does not go down when memory is freed, in kilobytes on Linux. A
// difference of two readings shows only growth beyond the earlier peak.
long peak_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Sections of a 60-minute piece on a 120 BPM grid (7200 cells): the peak
// memory the segmentation adds, which a full similarity matrix would put
// at 7200 x 7200 x 4 bytes (about 207 MB).
void sections_memory() {
  const float duration = 3600.0f, fps = 22050.0f / 256.0f;
  key::Chroma c;
  c.rate = 22050.0f / 2048.0f;
  const size_t chroma_frames = static_cast<size_t>(duration * c.rate) + 1;
  for (size_t t = 0; t < chroma_frames; ++t) {
    key::Profile p{};
    // The harmony changes every 400 chroma frames, about 37 s, and goes round five major triads.
    // The bands below change every 3200 frames at eight times the rate, so both move at the same
    // moments.
    const size_t part = (t / 400) % 5;
    p[part * 2] = 1.0f;
    p[(part * 2 + 4) % 12] = 0.6f;
    p[(part * 2 + 7) % 12] = 0.4f;
    c.frames.push_back(p);
  }
  std::vector<std::vector<float>> bands(static_cast<size_t>(duration * fps) + 1, std::vector<float>(47));
  for (size_t t = 0; t < bands.size(); ++t) {
    for (size_t b = 0; b < 47; ++b) bands[t][b] = -40.0f + static_cast<float>((t / 3200 + b) % 7);
  }
  std::vector<float> grid, downbeats;
  // One point more than the 7200 cells, because the last cell needs its end at 3600 s.
  for (int i = 0; i <= 7200; ++i) grid.push_back(0.5f * static_cast<float>(i));
  for (int i = 0; i < 7200; i += 4) downbeats.push_back(0.5f * static_cast<float>(i));
  // A chord a bar, four going round, another four every 100 bars.
  std::vector<protocol::ChordSpan> chords;
  for (int bar = 0; bar < 1800; ++bar) {
    // Bar 205 gives 1 * 5 + 2 * 2 = 9. Within a block of 100 bars the root steps by 5, and each
    // new block shifts it by 2.
    const auto root = static_cast<uint8_t>((bar % 4 * 5 + bar / 100 * 2) % 12);
    const float t = 2.0f * static_cast<float>(bar);
    chords.push_back({.endSec = t + 2.0f, .root = root, .startSec = t});
  }
  // Read after the inputs are built, so their memory is already in the peak and not charged to the
  // segmentation.
  const long before = peak_kb();
  const auto t0 = std::chrono::steady_clock::now();
  const auto s = sections::segment(grid, downbeats, c, bands, 4, fps, duration, chords);
  const double took = seconds_since(t0);
  std::printf("== sections of 60 minutes (7200 cells): %zu sections in %.2f s, peak memory added %.1f MB\n",
              s.size(), took, static_cast<double>(peak_kb() - before) / 1024.0);
}

}  // namespace

int main() {
  sections_memory();  // first, while the process peak is still low
  // The process id keeps runs at the same time from overwriting each other's files.
  const fs::path dir = fs::temp_directory_path() / ("zelvo-music-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  speed(dir);
  tempo_accuracy(dir);
  key_accuracy(dir);
  drum_accuracy(dir);
  fs::remove_all(dir);
  return 0;
}
