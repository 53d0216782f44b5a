// The pitch tracker on in-code signals at 22050 Hz, and the note
// segmentation on hand-made tracks.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>

#include "analyzer/audio.h"
#include "analyzer/pitch.h"
#include "support/signals.h"

namespace pitch_test {

using analyzer::JobCtx;
using analyzer::pitch::PitchTrack;
using analyzer::pitch::SegmentParams;
namespace pitch = analyzer::pitch;

// Tests pitch analysis in two halves that meet at PitchTrack. Synthetic audio goes through
// tracked() and often on to pitch::segment, so those tests cover the path from samples to notes.
// Hand-made tracks from flat_track() skip the tracker and alter one property at a time, which pins
// the segmentation limits from both sides. pitch::runs exposes the spans where a test needs their
// boundaries or split flags. Two further tests check the difference function and the aperiodicity
// measure on their own.
constexpr float kRate = 22050.0f;
// The transcribe job's search range with the default keys.
constexpr float kLo = 25.956544f, kHi = 4434.922f;

PitchTrack tracked(const std::vector<float>& x) {
  // A failed track is recorded as a test failure and replaced by an empty one, so the caller
  // carries on with zero frames instead of reading a missing value.
  auto t = pitch::track(x, JobCtx{}, kRate, kLo, kHi);
  EXPECT_TRUE(t.ok());
  return t.ok() ? *t : PitchTrack{};
}

// A sine whose frequency follows hz(t), phase-continuous.
template <class F>
std::vector<float> swept(size_t n, float amp, F hz) {
  std::vector<float> v(n);
  double phase = 0.0;
  for (size_t i = 0; i < n; ++i) {
    v[i] = amp * static_cast<float>(std::sin(phase));
    // Adding up the phase keeps the waveform continuous when hz(t) jumps. Computing sin(2 * pi *
    // hz * t) directly would put a click at the jump, and that could be taken for a new onset.
    phase += 2.0 * std::numbers::pi * hz(static_cast<double>(i) / kRate) / kRate;
  }
  return v;
}

// A steady voiced track at one pitch, flat energy, 0 dB frames.
PitchTrack flat_track(size_t frames, float midi = 60.0f) {
  PitchTrack t;
  t.midi.assign(frames, midi);
  t.voiced_prob.assign(frames, 1.0f);
  t.frame_db.assign(frames, 0.0f);
  // Energy is sampled every 64 samples against 256 for frames, so frame f begins at energy index 4
  // * f. A track of 60 frames has 241 energy values.
  t.energy_db.assign(frames * 4 + 1, 0.0f);
  t.hop = 256;
  t.sample_rate = kRate;
  return t;
}

void unvoice(PitchTrack& t, size_t from, size_t to) {
  // NaN in midi is what marks a frame unvoiced. The range is half-open, and voiced_prob stays at
  // 1, so the tests using this helper depend on the pitch value alone.
  for (size_t f = from; f < to; ++f) t.midi[f] = std::numeric_limits<float>::quiet_NaN();
}

TEST(PitchTrack, EmptyAndSilentInput) {
  const auto empty = tracked({});
  EXPECT_TRUE(empty.midi.empty());
  // An empty signal has no energy values at all, not the single one that the n / 64 + 1 rule for
  // other lengths would give.
  EXPECT_TRUE(empty.energy_db.empty());
  EXPECT_TRUE(pitch::segment(empty, SegmentParams{}).empty());

  const auto silent = tracked(std::vector<float>(22050, 0.0f));
  // 22050 / 256 is 86 in whole numbers, so 87 frames; 22050 / 64 is 344, so 345 energy values.
  ASSERT_EQ(silent.midi.size(), 22050u / 256 + 1);
  EXPECT_EQ(silent.energy_db.size(), 22050u / 64 + 1);
  for (size_t f = 0; f < silent.midi.size(); ++f) {
    EXPECT_TRUE(std::isnan(silent.midi[f]));
    EXPECT_EQ(silent.voiced_prob[f], 0.0f);
    // The value is negative zero, which compares equal to 0.0f, so the sign bit needs its own
    // check. A set sign bit marks a frame for which no pitch candidate was found.
    EXPECT_TRUE(std::signbit(silent.voiced_prob[f]));
    EXPECT_EQ(silent.frame_db[f], -180.0f);
  }
  EXPECT_TRUE(pitch::segment(silent, SegmentParams{}).empty());
}

// A periodic stretch far enough below the loudest frame gets no candidate.
TEST(PitchTrack, QuietFramesBelowTheGateGetNoCandidate) {
  for (const auto& [down_db, candidates] : {std::pair{56.0f, false}, std::pair{50.0f, true}}) {
    // Converts decibels to amplitude: 50 dB down is about 0.00158 and 56 dB down about 0.00079.
    // The two cases bracket the gate.
    const float quiet = 0.5f * std::pow(10.0f, -down_db / 20.0f);
    auto x = testsignals::sine(22050, 220.0, 0.5f, kRate);
    const auto tail = testsignals::sine(22050, 220.0, quiet, kRate);
    x.insert(x.end(), tail.begin(), tail.end());
    const auto t = tracked(x);
    // Frames wholly inside the quiet second.
    for (size_t f = 22050 / 256 + 3; f + 8 < t.midi.size(); ++f) {
      // A clear sign bit means a candidate existed, whatever its probability. The first frame
      // checked is 89, at sample 22784, which is 734 samples past the join; the last few frames
      // are left out as well.
      EXPECT_EQ(!std::signbit(t.voiced_prob[f]), candidates) << down_db << " dB, frame " << f;
    }
  }
}

TEST(PitchTrack, DifferenceFromTheFftMatchesTheDirectSums) {
  std::mt19937 rng(7);
  std::normal_distribution<float> g(0.0f, 0.3f);
  // One object serves all four trials, so anything left over from an earlier compute would show up
  // as a mismatch.
  pitch::Difference diff;
  // Half of the 2048 samples form the window and the rest leave room for the lag: the highest
  // index read is 1023 + 1023 = 2046.
  const size_t tau_max = 1023;
  std::vector<float> d(tau_max + 1);
  for (int trial = 0; trial < 4; ++trial) {
    std::vector<float> x(2048);
    for (auto& v : x) v = g(rng);
    diff.compute(x, tau_max, d);
    EXPECT_EQ(d[0], 0.0f);
    for (size_t tau = 1; tau <= tau_max; ++tau) {
      double e0 = 0, et = 0, r = 0;
      for (size_t j = 0; j < 1024; ++j) {
        e0 += double(x[j]) * x[j];
        et += double(x[j + tau]) * x[j + tau];
        r += double(x[j]) * x[j + tau];
      }
      // Expands the sum of (x[j] - x[j + tau])^2 into two energies minus twice the correlation.
      // The true value cannot be negative, so rounding below zero is clamped.
      const double want = std::max(0.0, e0 + et - 2.0 * r);
      // The tolerance scales with the two energies, because the rounding error follows their size
      // and not that of the difference, which may be close to zero.
      ASSERT_NEAR(d[tau], want, 1e-4 * (e0 + et)) << "lag " << tau;
    }
  }
}

TEST(PitchTrack, SteadySinesGiveOneNoteOnTheirKey) {
  struct Case {
    double hz;
    uint8_t key;
  };
  // Keys follow 69 + 12 * log2(hz / 440), so 110 Hz, two octaves down, is 69 - 24 = 45.
  for (const Case& c : {Case{440.0, 69}, Case{110.0, 45}, Case{220.0, 57}, Case{880.0, 81}}) {
    const auto notes = pitch::segment(tracked(testsignals::sine(22050, c.hz, 0.5f, kRate)), SegmentParams{});
    ASSERT_EQ(notes.size(), 1u) << c.hz;
    EXPECT_EQ(notes[0].key, c.key) << c.hz;
    ASSERT_TRUE(notes[0].cents);
    EXPECT_LE(std::fabs(*notes[0].cents), 5.0f) << c.hz;
    EXPECT_EQ(notes[0].vel, 1.0f) << c.hz;
    EXPECT_GT(notes[0].durSec, 0.9f) << c.hz;
  }
}

// In-tune tones up to the top of the job's range read in tune: a lag of a few
// samples must not bias the pitch sharp. Pure sines and tones with every
// harmonic below Nyquist (up to three).
TEST(PitchTrack, InTuneTopKeysReadInTune) {
  for (int harmonics : {1, 3}) {
    for (int key : {84, 90, 96, 100, 103, 105, 108}) {
      const double hz = 440.0 * std::pow(2.0, (key - 69) / 12.0);
      std::vector<float> x(22050, 0.0f);
      // The 0.45 limit keeps partials clear of Nyquist, here below 9922.5 Hz. Key 108 is 4186 Hz,
      // so its second harmonic at 8372 Hz is added and its third at 12558 Hz is not.
      for (int h = 1; h <= harmonics && h * hz < 0.45 * kRate; ++h) {
        const auto part = testsignals::sine(x.size(), h * hz, 0.4f / static_cast<float>(h), kRate);
        for (size_t i = 0; i < x.size(); ++i) x[i] += part[i];
      }
      const auto notes = pitch::segment(tracked(x), SegmentParams{});
      ASSERT_EQ(notes.size(), 1u) << key;
      EXPECT_EQ(notes[0].key, key);
      ASSERT_TRUE(notes[0].cents);
      EXPECT_LE(std::fabs(*notes[0].cents), 3.0f) << "key " << key << ", " << harmonics << " harmonics";
    }
  }
}

// Bright top notes, four harmonics made at the file's rate and brought to the
// job's, in tune and 30 cents flat: each reads at its own key, not an octave
// or a twelfth below where a period of two or three repeats better than one
// of a fractional lag.
TEST(PitchTrack, BrightTopKeysReadAtTheirOwnKey) {
  for (double rate : {22050.0, 44100.0, 48000.0}) {
    for (double cents : {0.0, -30.0}) {
      for (int key : {90, 96, 98, 102, 104, 108}) {
        // The detuning is added in semitones before conversion: key 90 at -30 cents is 89.7.
        const double hz = 440.0 * std::pow(2.0, (key + cents / 100.0 - 69) / 12.0);
        std::vector<float> x(static_cast<size_t>(rate), 0.0f);
        // The limit uses the source rate, so 48000 Hz keeps all four harmonics of key 108, up to
        // 16744 Hz. Anything above 11025 Hz cannot survive the resampling to 22050 Hz that
        // follows.
        for (int h = 1; h <= 4 && h * hz < 0.45 * rate; ++h) {
          const auto part = testsignals::sine(x.size(), h * hz, 0.4f / static_cast<float>(h), static_cast<float>(rate));
          for (size_t i = 0; i < x.size(); ++i) x[i] += part[i];
        }
        const auto notes = pitch::segment(tracked(analyzer::audio::resample(x, static_cast<float>(rate), 22050)),
                                          SegmentParams{});
        const std::string name = "key " + std::to_string(key) + " " + std::to_string(cents) + " cents at " +
                                 std::to_string(rate);
        ASSERT_EQ(notes.size(), 1u) << name;
        EXPECT_EQ(notes[0].key, key) << name;
        ASSERT_TRUE(notes[0].cents);
        // Cents are measured from the reported key, so a flat tone must read near -30 and not be
        // pulled to the nearest semitone.
        EXPECT_NEAR(*notes[0].cents, cents, 5.0f) << name;
      }
    }
  }
}

TEST(PitchTrack, VibratoWithinTheToleranceStaysOneNote) {
  // +-0.4 semitone at 5.5 Hz around A4.
  const auto x = swept(44100, 0.5f, [](double t) {
    // The frequency swings between about 430 and 450 Hz, less than half a semitone either way, so
    // 69 remains the nearest key throughout. Two seconds hold 11 cycles.
    return 440.0 * std::pow(2.0, 0.4 * std::sin(2.0 * std::numbers::pi * 5.5 * t) / 12.0);
  });
  const auto notes = pitch::segment(tracked(x), SegmentParams{});
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].key, 69);
}

TEST(PitchTrack, AHeldWholeToneJumpSplitsWithoutMovingTheSecondOnset) {
  // 493.883 Hz is key 71, two semitones above 440 Hz. The step falls at sample 11025, inside frame
  // 43.
  const auto x = swept(22050, 0.5f, [](double t) { return t < 0.5 ? 440.0 : 493.883; });
  const auto t = tracked(x);
  const auto segs = pitch::runs(t, SegmentParams{});
  ASSERT_EQ(segs.size(), 2u);
  // The split flags mark a cut inside continuous voicing: set on both sides of the jump, clear at
  // the true beginning. The two spans therefore share one boundary frame with no gap.
  EXPECT_TRUE(segs[0].split_end);
  EXPECT_FALSE(segs[0].split_start);
  EXPECT_TRUE(segs[1].split_start);
  EXPECT_EQ(segs[0].end, segs[1].start);
  const auto notes = pitch::segment(t, SegmentParams{});
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].key, 69);
  EXPECT_EQ(notes[1].key, 71);
  // The onset is the span's start frame turned into seconds and rounded to milliseconds; frame 43
  // would give 11008 / 22050 = 0.499.
  EXPECT_FLOAT_EQ(notes[1].startSec, std::round(segs[1].start * 256.0f / kRate * 1000.0f) / 1000.0f);
}

// A steady tone repeats its period, a little vibrato included; a tone that
// starts again at another phase does not while the window holds the join,
// and a window that reaches outside the signal reads as not repeating.
TEST(PitchTrack, AperiodicityIsLowForAHeldToneAndHighAcrossARestart) {
  // The period is 112.5 samples, so the measure also has to cope with a lag that is not a whole
  // number.
  const double hz = 196.0, period = kRate / hz;
  const long win = 220;
  const auto held = swept(4410, 0.5f, [&](double t) { return hz * (1.0 + 0.01 * std::sin(2.0 * std::numbers::pi * 5.5 * t)); });
  for (long p : {1000L, 2000L, 3000L, 4410L}) EXPECT_LT(pitch::aperiodicity(held, period, win, p), 0.01f) << p;
  std::vector<float> restarted(4410);
  for (size_t i = 0; i < restarted.size(); ++i) {
    const double t = static_cast<double>(i < 2000 ? i : i - 2000) / kRate;
    // At sample 2000 the old tone would have reached 17.78 cycles, a phase of about 4.89 radians,
    // while the new one begins at 2.0. They are nearly half a cycle apart, so the join clearly
    // breaks the repetition.
    restarted[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * hz * t + (i < 2000 ? 0.0 : 2.0)));
  }
  EXPECT_LT(pitch::aperiodicity(restarted, period, win, 1990), 0.01f);
  EXPECT_GT(pitch::aperiodicity(restarted, period, win, 2100), 0.3f);
  // The positions fit a window that ends at p and looks back over win plus one period. From 2400
  // that reaches about 2067, past the join, whereas from 2100 it spans it.
  EXPECT_LT(pitch::aperiodicity(restarted, period, win, 2400), 0.01f);
  // Position 200 is less than the window of 220, and 4411 is one past the length of 4410. Position
  // 4410 itself is accepted above, so p acts as an exclusive end.
  EXPECT_EQ(pitch::aperiodicity(held, period, win, 200), 1.0f);
  EXPECT_EQ(pitch::aperiodicity(held, period, win, 4411), 1.0f);
}

TEST(PitchTrack, UnvoicedGapsOfTwoFramesKeepTheRun) {
  for (const auto& [gap, runs] : {std::pair{size_t{2}, size_t{1}}, std::pair{size_t{3}, size_t{2}}}) {
    auto t = flat_track(60);
    unvoice(t, 30, 30 + gap);
    const auto segs = pitch::runs(t, SegmentParams{});
    EXPECT_EQ(segs.size(), runs) << gap;
    // A run that begins after an unvoiced gap is a fresh start, so split_start stays clear, unlike
    // after a pitch jump.
    EXPECT_FALSE(segs.back().split_start);
  }
}

TEST(PitchTrack, ARepeatedNoteSplitsOnItsRise) {
  for (const auto& [dip, notes] : {std::pair{7.5f, size_t{2}}, std::pair{7.0f, size_t{1}}}) {
    auto t = flat_track(200);
    // Indices 400 to 405 begin at frame 100 and last 384 samples, about 17 ms. Pitch and voicing
    // stay constant, so the energy's return from the dip is the only possible cause of a split.
    for (size_t i = 400; i < 406; ++i) t.energy_db[i] = -dip;
    EXPECT_EQ(pitch::segment(t, SegmentParams{}).size(), notes) << dip;
  }
}

TEST(PitchTrack, LengthAndKeyRangeDecideWhichSpansBecomeNotes) {
  auto t = flat_track(40);
  unvoice(t, 0, 10);
  // Leaves frames 10 to 15 voiced, six in all, or about 0.0697 s at key 60.
  unvoice(t, 16, 40);
  const float six_frames = 6.0f * 256.0f / kRate;
  struct Case {
    float min_note_sec;
    uint8_t min_key, max_key;
    size_t notes;
  };
  // A span of exactly the minimum length is kept, and 2 microseconds more rejects it. The key
  // limits are inclusive too: 60 to 60 admits the note, while a minimum of 61 or a maximum of 59
  // drops it.
  for (const Case& c : {Case{six_frames, 0, 127, 1}, Case{six_frames + 2e-6f, 0, 127, 0}, Case{0.0f, 61, 127, 0},
                        Case{0.0f, 0, 59, 0}, Case{0.0f, 60, 60, 1}}) {
    SegmentParams p;
    p.min_note_sec = c.min_note_sec;
    p.min_key = c.min_key;
    p.max_key = c.max_key;
    EXPECT_EQ(pitch::segment(t, p).size(), c.notes) << c.min_note_sec << " " << int(c.min_key);
  }
}

TEST(PitchTrack, VelocityFollowsTheLoudestFrameOfTheNote) {
  // The expected values fit 1 + dB / 40 with a floor of 0.05: -30 gives 0.25, -38 gives 0.05, and
  // -45 would fall below zero and is held at the floor.
  for (const auto& [db, vel] : {std::pair{-38.0f, 0.05f}, std::pair{-45.0f, 0.05f}, std::pair{-30.0f, 0.25f}}) {
    auto t = flat_track(80);
    // Ten unvoiced frames are too many to bridge, so the track yields two notes; the first keeps
    // its 0 dB frames and full velocity.
    unvoice(t, 30, 40);
    for (size_t f = 40; f < 80; ++f) t.frame_db[f] = db;
    const auto notes = pitch::segment(t, SegmentParams{});
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].vel, 1.0f);
    EXPECT_FLOAT_EQ(notes[1].vel, vel) << db;
  }
}

}  // namespace pitch_test
