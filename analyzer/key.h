#pragma once
// Harmonic chroma and key detection for the analyze job. chroma() finds
// spectral peaks in a wide and a fine low spectrogram, groups them into
// harmonic notes, removes the global tuning and folds the notes onto pitch
// classes by register; the profiles chords are read from give a bass note's
// twelfth back to the bass. The key is the best-correlated Krumhansl-Kessler
// profile, refused for atonal or weakly correlated material, and optionally
// re-ranked by the harmonic function of a first chord pass. With
// ZELVO_KEY_DEBUG set, the decisions are traced to standard error.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "analyzer/job.h"
#include "analyzer/protocol.h"

namespace analyzer::key {

// Pitch classes 0 = C .. 11 = B.
using Profile = std::array<float, 12>;

struct Peak {
  float freq = 0;  // Hz
  float amp = 0;   // a full-scale sine is about 1
  bool high_band = false;
};

struct Note {
  float freq = 0;    // fundamental, Hz
  float amp = 0;     // of the first peak
  float energy = 0;  // sum of squared amplitudes absorbed
  std::array<float, 17> harmonics{};
};

struct PeakBand {
  size_t lo_bin = 0;
  size_t hi_bin = 0;  // inclusive
  float bin_hz = 0;
  float scale = 0;  // magnitude to amplitude
  float floor = 0;  // in magnitude units
  bool high_band = false;
};

struct Chroma {
  std::vector<Profile> frames;  // treble and bass, each normalised, the notes as found
  std::vector<Profile> frames_treble;  // the treble's share of `frames`
  std::vector<Profile> treble;  // MIDI 48 and up, for chords: without the bass's twelfth
  std::vector<Profile> bass;    // below MIDI 48, for chords: with it
  std::vector<Profile> lowest;  // lowest salient treble note, for chords
  std::vector<float> tonal;     // share of energy above 220 Hz in peaks
  float rate = 0;               // frames per second
  // Half the treble's analysis window, in seconds: a frame hears that far
  // to either side of its time.
  float treble_reach = 0;
  float treble_share = 0;
  float tuning = 0;  // semitones, (-0.5, 0.5]

  // Sum of `frames` between two times, scaled to unit length; at least one
  // frame unless the range lies beyond the end.
  Profile mean_between(float start_sec, float end_sec) const;
  // The treble over `span_sec` just before or just after `at_sec`, from the
  // frames whose windows lie wholly on that side (a window hears a chord
  // before it sounds), scaled to unit length.
  Profile treble_before(float at_sec, float span_sec) const;
  Profile treble_after(float at_sec, float span_sec) const;
  // The whole signal as the key hears it (each bass twelfth as the fifth);
  // without it, sum() adds up `frames`.
  std::optional<Profile> whole;

  // Sum of `frames` over the whole signal.
  Profile sum() const;

 private:
  Profile treble_beside(float at_sec, float span_sec, float side) const;
};

JobResult<Chroma> chroma(std::span<const float> samples, const JobCtx& ctx, float sample_rate);

// Per-bin median over frames t - radius .. t + radius (frame-major input).
std::vector<float> temporal_median(std::span<const float> mags, size_t frames, size_t bins, size_t radius);
// Appends the peaks of one magnitude frame that stand 8 dB above their
// neighbourhood; `prefix` is scratch space kept by the caller.
void frame_peaks(std::span<const float> frame, const PeakBand& band, std::vector<double>& prefix,
                 std::vector<Peak>& peaks);
// Groups peaks (sorted here by frequency) into harmonic notes.
std::vector<Note> sieve(std::vector<Peak>& peaks);

struct KeyScore {
  unsigned tonic = 0;
  bool minor = false;
  float r = 0;  // Pearson correlation with the rotated profile
};

struct KeyGuess {
  unsigned tonic = 0;
  float confidence = 0;
  bool minor = false;
  bool reranked = false;  // the chords chose another key than the profiles
};

struct Contrast {
  float ratio = 0;
  float top = 0;     // mean of the 7 largest bins
  float bottom = 0;  // mean of the 5 smallest bins
};

// "C", "Db", ... for major keys; "C", "C#", ... for minor keys.
const char* tonic_name(unsigned pitch_class, bool minor);

// All 24 keys, best first.
std::vector<KeyScore> key_scores(const Chroma& chroma);
Contrast contrast(const Profile& v);
bool is_tonal(const Profile& v);
std::optional<KeyGuess> detect_key(const Chroma& chroma);
// How well a chord fits the key: 1 for the tonic triad, near 0.08 for a
// chord foreign to it.
float chord_weight(unsigned tonic, bool minor, uint8_t root, protocol::ChordQuality quality);
// detect_key, with near-tied candidates re-ranked by a key-less chord pass
// and its bass profile.
std::optional<KeyGuess> detect_key_with_chords(const Chroma& chroma, std::span<const protocol::ChordSpan> chords,
                                               const Profile& bass);

}  // namespace analyzer::key
