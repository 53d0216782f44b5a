// Harmonic chroma on sines, and key detection with and without the chords'
// re-ranking, on hand-made profiles.

#include "analyzer/key.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <tuple>

#include "support/signals.h"

namespace key_test {

using namespace analyzer;
using namespace analyzer::key;
using protocol::ChordQuality;
using protocol::ChordSpan;

constexpr float kRate = 22050.0f;

Chroma chroma_of(const std::vector<float>& signal) {
  JobCtx ctx;
  auto c = key::chroma(signal, ctx, kRate);
  EXPECT_TRUE(c.ok());
  return c.ok() ? std::move(*c) : Chroma{};
}

std::vector<float> mix(std::initializer_list<std::pair<double, float>> partials, double seconds = 3.0) {
  std::vector<float> out(static_cast<size_t>(seconds * kRate), 0.0f);
  for (auto [hz, amp] : partials) {
    auto s = testsignals::sine(out.size(), hz, amp, kRate);
    for (size_t i = 0; i < out.size(); ++i) out[i] += s[i];
  }
  return out;
}

// Sum of a profile list over the middle frames (the ends see the edges).
Profile middle_sum(const std::vector<Profile>& frames) {
  Profile s{};
  for (size_t t = 5; t + 5 < frames.size(); ++t) {
    for (size_t b = 0; b < 12; ++b) s[b] += frames[t][b];
  }
  return s;
}

size_t strongest(const Profile& p) { return static_cast<size_t>(std::max_element(p.begin(), p.end()) - p.begin()); }

float sum_of(const Profile& p) {
  float s = 0;
  for (float x : p) s += x;
  return s;
}

TEST(Chroma, SinesLandOnTheirPitchClassAndRegister) {
  struct Case {
    const char* name;
    std::vector<float> signal;
    size_t pitch_class;
    bool bass;
  };
  const Case cases[] = {
      {"A4", mix({{440.0, 0.5f}}), 9, false},
      {"G2 below MIDI 48", mix({{98.0, 0.5f}}), 7, true},
      {"C4", mix({{261.63, 0.3f}}), 0, false},
  };
  for (const Case& c : cases) {
    Chroma ch = chroma_of(c.signal);
    ASSERT_EQ(ch.frames.size(), c.signal.size() / 2048 + 1) << c.name;
    EXPECT_FLOAT_EQ(ch.rate, kRate / 2048.0f) << c.name;
    const Profile in_band = middle_sum(c.bass ? ch.bass : ch.treble);
    const Profile other = middle_sum(c.bass ? ch.treble : ch.bass);
    EXPECT_EQ(strongest(in_band), c.pitch_class) << c.name;
    EXPECT_NEAR(in_band[c.pitch_class] / sum_of(in_band), 1.0f, 1e-6f) << c.name;
    EXPECT_EQ(sum_of(other), 0.0f) << c.name;
    EXPECT_EQ(strongest(middle_sum(ch.frames)), c.pitch_class) << c.name;
    EXPECT_FLOAT_EQ(ch.treble_share, c.bass ? 0.0f : 1.0f) << c.name;
    EXPECT_GT(ch.tonal[ch.tonal.size() / 2], c.bass ? -1.0f : 0.5f) << c.name;
  }
}

TEST(Chroma, ABassTwelfthLouderThanItsFundamentalStaysWithTheBassForChords) {
  // A2 sounding its octave and twelfth louder than itself, under an F4.
  Chroma ch = chroma_of(mix({{110.0, 0.06f}, {220.0, 0.08f}, {330.0, 0.12f}, {349.23, 0.06f}}));
  const Profile treble = middle_sum(ch.treble), bass = middle_sum(ch.bass);
  EXPECT_GT(treble[5], 0.0f);
  EXPECT_EQ(treble[4], 0.0f);
  EXPECT_EQ(strongest(bass), 9u);
  EXPECT_NEAR(bass[9] / sum_of(bass), 1.0f, 1e-6f);
  // The key reads the notes as found, the twelfth among them.
  EXPECT_GT(middle_sum(ch.frames)[4], 0.0f);
}

// A sampled bass sounds some notes with a loud fundamental and others with a
// weak one; the sieve takes the twelfth into the note only where the
// fundamental is loud. The key hears the twelfth as the fifth either way.
TEST(Chroma, TheKeyHearsABassTwelfthAsTheFifthHoweverLoudTheFundamental) {
  std::vector<float> shares;
  for (float fundamental : {0.5f, 0.1f}) {
    const Chroma ch = chroma_of(mix({{49.0, fundamental}, {98.0, 0.35f}, {147.0, 0.25f}}));
    const Profile key = ch.sum();
    shares.push_back(key[2] / (key[2] + key[7]));
    EXPECT_GT(shares.back(), 0.3f) << "G1 at " << fundamental;
  }
  EXPECT_NEAR(shares[0], shares[1], 0.15f);
}

TEST(Chroma, TuningFollowsASharpA) {
  Chroma ch = chroma_of(mix({{445.0, 0.5f}}));
  EXPECT_NEAR(ch.tuning, 12.0f * std::log2(445.0f / 440.0f), 0.02f);
  const Profile s = middle_sum(ch.treble);
  EXPECT_EQ(strongest(s), 9u);
  EXPECT_NEAR(s[9] / sum_of(s), 1.0f, 1e-6f);
  // With the tuning removed, a 440 Hz sine in the same file would lie off
  // the grid; alone, 445 Hz sits on it with nearly full weight.
  Chroma a = chroma_of(mix({{440.0, 0.5f}}));
  EXPECT_NEAR(middle_sum(ch.treble)[9], middle_sum(a.treble)[9], 0.05f * middle_sum(a.treble)[9]);
}

TEST(Chroma, A150HzToneSeenByBothSpectrogramsCountsOnce) {
  // D3 (146.83 Hz, both spectrograms) beside A4 (wide only), equal levels:
  // kept twice, D would weigh about double.
  Chroma ch = chroma_of(mix({{146.832, 0.4f}, {440.0, 0.4f}}));
  const Profile s = middle_sum(ch.treble);
  ASSERT_GT(s[9], 0.0f);
  EXPECT_NEAR(s[2] / s[9], 1.0f, 0.25f);
}

TEST(Chroma, EmptyAndCancelled) {
  JobCtx ctx;
  auto empty = key::chroma({}, ctx, kRate);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->frames.empty());
  EXPECT_EQ(empty->tuning, 0.0f);
  EXPECT_EQ(empty->treble_share, 0.0f);
  EXPECT_EQ(empty->mean_between(0.0f, 5.0f), Profile{});

  auto silent = key::chroma(std::vector<float>(22050, 0.0f), ctx, kRate);
  ASSERT_TRUE(silent.ok());
  EXPECT_EQ(silent->frames.size(), 11u);
  EXPECT_EQ(silent->sum(), Profile{});
  EXPECT_EQ(silent->treble_share, 0.0f);

  JobCtx cancelled;
  cancelled.cancel->store(true);
  auto c = key::chroma(mix({{440.0, 0.5f}}), cancelled, kRate);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().is_cancelled());
}

TEST(Chroma, MeanBetween) {
  Chroma ch;
  ch.rate = 10.0f;
  for (int t = 0; t < 10; ++t) {
    Profile p{};
    p[static_cast<size_t>(t)] = 1.0f;
    ch.frames.push_back(p);
  }
  struct Case {
    float start, end;
    std::vector<size_t> bins;  // the frames summed (frame t has bin t)
  };
  const Case cases[] = {
      {0.0f, 0.3f, {0, 1, 2}},  {0.25f, 0.31f, {2, 3}}, {0.5f, 0.2f, {5}}, {-3.0f, 0.1f, {0}},
      {0.95f, 5.0f, {9}},       {1.0f, 2.0f, {}},       {7.0f, 1.0f, {}},  {NAN, 0.2f, {0, 1}},
  };
  for (const Case& c : cases) {
    Profile want{};
    for (size_t b : c.bins) want[b] = 1.0f / std::sqrt(static_cast<float>(c.bins.size()));
    Profile got = ch.mean_between(c.start, c.end);
    for (size_t b = 0; b < 12; ++b) EXPECT_NEAR(got[b], want[b], 1e-6f) << c.start << ".." << c.end << " bin " << b;
  }
}

TEST(Chroma, SieveGroupsHarmonics) {
  struct Case {
    const char* name;
    std::vector<Peak> peaks;
    std::vector<float> fundamentals;
    std::vector<float> energies;
  };
  const Case cases[] = {
      {"falling partials 1, 2, 3", {{330, 0.3f}, {110, 1.0f}, {220, 0.5f}}, {110}, {1.34f}},
      {"4 x f0 without 2 x f0", {{110, 1.0f}, {440, 0.2f}}, {110, 440}, {1.0f, 0.04f}},
      {"a second harmonic louder than 0.75 of the first", {{220, 1.0f}, {440, 0.8f}}, {220, 440}, {1.0f, 0.64f}},
      {"below MIDI 48, an octave up to 1.5 x the fundamental", {{110, 1.0f}, {220, 1.4f}}, {110}, {2.96f}},
      {"below MIDI 48, an octave above 1.5 x the fundamental", {{110, 1.0f}, {220, 1.6f}}, {110, 220}, {1.0f, 2.56f}},
      {"below MIDI 48, a twelfth up to 4/3 x the octave", {{110, 1.0f}, {220, 1.2f}, {330, 1.55f}}, {110}, {4.8425f}},
      {"below MIDI 48, a twelfth above 4/3 x the octave", {{110, 1.0f}, {220, 1.2f}, {330, 1.65f}}, {110, 330},
       {2.44f, 2.7225f}},
      {"below MIDI 48, a fifth partial keeps the usual allowance", {{110, 1.0f}, {330, 0.6f}, {550, 0.7f}}, {110, 550},
       {1.36f, 0.49f}},
      {"out of tune by more than h + 20 cents", {{100, 1.0f}, {203, 0.5f}}, {100, 203}, {1.0f, 0.25f}},
      {"within h + 20 cents", {{100, 1.0f}, {202, 0.5f}}, {100}, {1.25f}},
  };
  for (auto c : cases) {
    auto notes = sieve(c.peaks);
    ASSERT_EQ(notes.size(), c.fundamentals.size()) << c.name;
    for (size_t i = 0; i < notes.size(); ++i) {
      EXPECT_FLOAT_EQ(notes[i].freq, c.fundamentals[i]) << c.name;
      EXPECT_NEAR(notes[i].energy, c.energies[i], 1e-5f) << c.name;
      EXPECT_EQ(notes[i].harmonics[0], 0.0f);
    }
  }
}

TEST(Chroma, FramePeaksAndTemporalMedian) {
  // One frame: a clear peak at bin 40 between bins 39 and 41 of equal level
  // stays at 40 exactly; a shoulder that does not stand 8 dB out is ignored.
  std::vector<float> frame(100, 0.01f);
  frame[39] = 0.5f;
  frame[40] = 1.0f;
  frame[41] = 0.5f;
  frame[70] = 0.02f;
  PeakBand band{1, 98, 2.0f, 0.5f, 0.001f, true};
  std::vector<double> prefix;
  std::vector<Peak> peaks;
  frame_peaks(frame, band, prefix, peaks);
  ASSERT_EQ(peaks.size(), 1u);
  EXPECT_FLOAT_EQ(peaks[0].freq, 80.0f);
  EXPECT_FLOAT_EQ(peaks[0].amp, 0.5f);
  EXPECT_TRUE(peaks[0].high_band);
  band.floor = 1.0f;  // the peak must exceed the floor
  peaks.clear();
  frame_peaks(frame, band, prefix, peaks);
  EXPECT_TRUE(peaks.empty());

  // Three frames of two bins; the upper median of an even window.
  const std::vector<float> mags = {1, 10, 5, 20, 3, 30};
  EXPECT_EQ(temporal_median(mags, 3, 2, 1), (std::vector<float>{5, 20, 3, 20, 5, 30}));
  EXPECT_EQ(temporal_median(mags, 3, 2, 0), mags);
}

// ---- key ------------------------------------------------------------------

constexpr Profile kMajorProfile = {6.35f, 2.23f, 3.48f, 2.33f, 4.38f, 4.09f, 2.52f, 5.19f, 2.39f, 3.66f, 2.29f, 2.88f};
constexpr Profile kMinorProfile = {6.33f, 2.68f, 3.52f, 5.38f, 2.60f, 3.53f, 2.54f, 4.75f, 3.98f, 2.69f, 3.34f, 3.17f};

Chroma of_profile(const Profile& p) {
  Chroma c;
  c.rate = kRate / 2048.0f;
  c.frames = {p};
  return c;
}

// a × C major + (1 − a) × A minor, lowered by 2 so the contrast is clear.
Profile c_major_a_minor(float a) {
  Profile p{};
  for (size_t i = 0; i < 12; ++i) p[i] = a * kMajorProfile[i] + (1.0f - a) * kMinorProfile[(i + 3) % 12] - 2.0f;
  return p;
}

TEST(Key, NoKeyWithoutATonalProfile) {
  Profile even{};
  even.fill(1.0f);
  Profile two{};
  two[0] = 1.0f;
  two[7] = 0.8f;
  const Profile cases[] = {Profile{}, even, two};
  for (const Profile& p : cases) EXPECT_FALSE(detect_key(of_profile(p)));
  EXPECT_NEAR(contrast(even).ratio, 1.0f, 1e-6f);
  EXPECT_FALSE(is_tonal(even));
  EXPECT_FALSE(is_tonal(two));
  EXPECT_TRUE(is_tonal(c_major_a_minor(1.0f)));
  // C major's own profile.
  auto k = detect_key(of_profile(kMajorProfile));
  ASSERT_TRUE(k);
  EXPECT_EQ(k->tonic, 0u);
  EXPECT_FALSE(k->minor);
  EXPECT_FALSE(k->reranked);
  EXPECT_NEAR(k->confidence, 1.0f, 1e-5f);
}

TEST(Key, ScoresAreSortedCorrelations) {
  auto s = key_scores(of_profile(kMinorProfile));
  ASSERT_EQ(s.size(), 24u);
  EXPECT_EQ(s[0].tonic, 0u);
  EXPECT_TRUE(s[0].minor);
  EXPECT_NEAR(s[0].r, 1.0f, 1e-5f);
  for (size_t i = 1; i < s.size(); ++i) EXPECT_GE(s[i - 1].r, s[i].r);
  // A flat profile correlates with nothing; the order stays C, Cm, C#, ...
  Profile flat{};
  flat.fill(2.0f);
  auto f = key_scores(of_profile(flat));
  EXPECT_EQ(f[0].r, 0.0f);
  EXPECT_EQ(f[1].tonic, 0u);
  EXPECT_TRUE(f[1].minor);
  EXPECT_EQ(f[2].tonic, 1u);
}

TEST(Key, TheRunnerUpSkipsTheRelativeKey) {
  // C major just ahead of A minor: the margin is taken against F, not Am.
  Chroma c = of_profile(c_major_a_minor(0.55f));
  auto s = key_scores(c);
  ASSERT_EQ(s[0].tonic, 0u);
  ASSERT_FALSE(s[0].minor);
  ASSERT_EQ(s[1].tonic, 9u);
  ASSERT_TRUE(s[1].minor);
  auto k = detect_key(c);
  ASSERT_TRUE(k);
  const float margin = std::clamp((s[0].r - s[2].r) / 0.1f, 0.0f, 1.0f);
  EXPECT_FLOAT_EQ(k->confidence, s[0].r * (0.6f + 0.4f * margin));
  EXPECT_GT(k->confidence, s[0].r * (0.6f + 0.4f * (s[0].r - s[1].r) / 0.1f) + 0.01f);
}

TEST(Key, ACorrelationOf0Point65IsEnough) {
  // Blend C major with a pattern that pulls the correlation down, and find
  // where the best r crosses 0.65.
  const Profile pull = {0, 3, 0, 3, 0, 0, 3, 0, 3, 0, 3, 0};
  auto at = [&](float b) {
    Profile p{};
    for (size_t i = 0; i < 12; ++i) p[i] = kMajorProfile[i] + b * pull[i];
    // Lowered to just above 0: the correlation stays, the contrast is clear.
    const float low = *std::min_element(p.begin(), p.end()) - 0.05f;
    for (float& x : p) x -= low;
    return of_profile(p);
  };
  float lo = 0.0f, hi = 1.0f;  // r(lo) >= 0.65 > r(hi)
  ASSERT_LT(key_scores(at(hi))[0].r, 0.65f);
  for (int i = 0; i < 60; ++i) {
    const float mid = (lo + hi) / 2;
    (key_scores(at(mid))[0].r >= 0.65f ? lo : hi) = mid;
  }
  ASSERT_TRUE(is_tonal(at(lo).frames[0]));
  ASSERT_TRUE(is_tonal(at(hi).frames[0]));
  EXPECT_TRUE(detect_key(at(lo)));
  EXPECT_FALSE(detect_key(at(hi)));
}

TEST(Key, ChordWeights) {
  using Q = ChordQuality;
  struct Case {
    unsigned tonic;
    bool minor;
    uint8_t root;
    Q q;
    float want;
  };
  const Case cases[] = {
      {0, false, 0, Q::Maj, 1.0f},   {0, false, 7, Q::Dom7, 0.75f}, {2, false, 9, Q::Maj7, 0.75f},
      {0, false, 9, Q::Min, 0.6f},   {9, true, 9, Q::Min7, 1.0f},   {9, true, 4, Q::Maj, 0.6f},
      {0, false, 5, Q::Sus, 0.56f},  {0, false, 2, Q::Power, 0.4f}, {0, false, 11, Q::Dim, 0.25f},
      {9, true, 11, Q::Dim, 0.3f},   {0, false, 2, Q::Dim, 0.08f},  {9, true, 8, Q::Dim, 0.25f},
      {11, false, 10, Q::Maj, 0.08f},
  };
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(chord_weight(c.tonic, c.minor, c.root, c.q), c.want)
        << c.tonic << (c.minor ? "m " : " ") << int(c.root) << " " << protocol::quality_name(c.q);
  }
}

// i–iv–V–i in A minor over a profile that slightly prefers C major.
std::vector<ChordSpan> a_minor_cadences(float scale_time = 1.0f, float confidence = 0.8f) {
  std::vector<ChordSpan> out;
  const std::pair<uint8_t, ChordQuality> seq[] = {
      {9, ChordQuality::Min}, {2, ChordQuality::Min}, {4, ChordQuality::Maj}, {9, ChordQuality::Min},
      {2, ChordQuality::Min}, {4, ChordQuality::Dom7}, {9, ChordQuality::Min}};
  float t = 0;
  for (auto [root, q] : seq) {
    out.push_back({confidence, t + 2.0f * scale_time, q, root, t});
    t += 2.0f * scale_time;
  }
  return out;
}

TEST(Key, ChordsReRankNearTiedKeysBehindTheirGates) {
  const Chroma c = of_profile(c_major_a_minor(0.55f));
  Profile bass{};
  bass[9] = 0.6f;
  bass[4] = 0.4f;
  auto base = detect_key(c);
  ASSERT_TRUE(base);
  ASSERT_EQ(base->tonic, 0u);

  auto k = detect_key_with_chords(c, a_minor_cadences(), bass);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->tonic, 9u);
  EXPECT_TRUE(k->minor);
  EXPECT_TRUE(k->reranked);
  const float r = key_scores(c)[1].r;
  EXPECT_LE(k->confidence, 0.8f * r + 1e-6f);
  EXPECT_GE(k->confidence, 0.48f * r - 1e-6f);

  struct Gate {
    const char* name;
    std::vector<ChordSpan> chords;
  };
  auto two = a_minor_cadences(3.0f);
  two.resize(2);
  auto short_run = a_minor_cadences(7.9f / 14.0f);
  const Gate gates[] = {
      {"2 chords", two},
      {"7.9 s of chords", short_run},
      {"mean confidence 0.29", a_minor_cadences(1.0f, 0.29f)},
      {"no chords", {}},
  };
  for (const Gate& g : gates) {
    auto plain = detect_key_with_chords(c, g.chords, bass);
    ASSERT_TRUE(plain) << g.name;
    EXPECT_EQ(plain->tonic, base->tonic) << g.name;
    EXPECT_EQ(plain->minor, base->minor) << g.name;
    EXPECT_EQ(plain->confidence, base->confidence) << g.name;
    EXPECT_FALSE(plain->reranked) << g.name;
  }
  // Chords that agree with the plain key keep it, confidence unchanged.
  std::vector<ChordSpan> in_c;
  for (uint8_t root : {0, 5, 7, 0, 5, 7, 0}) {
    const float t = static_cast<float>(in_c.size()) * 2.0f;
    in_c.push_back({0.9f, t + 2.0f, ChordQuality::Maj, root, t});
  }
  auto same = detect_key_with_chords(c, in_c, Profile{});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->tonic, 0u);
  EXPECT_FALSE(same->reranked);
  EXPECT_EQ(same->confidence, base->confidence);
}

// C–G–Am–F over a profile that leans well towards A minor, as a loud
// plucked bass under the A minor chord makes it: the relative key has the
// same notes, and the chords, starting on C, name C major.
TEST(Key, ChordsChooseBetweenRelativeKeysHoweverFarApart) {
  const Chroma c = of_profile(c_major_a_minor(0.0f));
  const auto scores = key_scores(c);
  ASSERT_EQ(scores[0].tonic, 9u);
  ASSERT_TRUE(scores[0].minor);
  float c_major = 0;
  for (const KeyScore& k : scores) {
    if (k.tonic == 0 && !k.minor) c_major = k.r;
  }
  ASSERT_LT(c_major, scores[0].r - 0.15f);  // past the near-tie the chords are otherwise asked about
  std::vector<ChordSpan> pop;
  for (int round = 0; round < 2; ++round) {
    for (auto [root, q] : {std::pair{0, ChordQuality::Maj}, {7, ChordQuality::Maj}, {9, ChordQuality::Min},
                           {5, ChordQuality::Maj}}) {
      const float t = static_cast<float>(pop.size()) * 2.0f;
      pop.push_back({0.7f, t + 2.0f, q, static_cast<uint8_t>(root), t});
    }
  }
  auto k = detect_key_with_chords(c, pop, Profile{});
  ASSERT_TRUE(k);
  EXPECT_EQ(k->tonic, 0u);
  EXPECT_FALSE(k->minor);
  EXPECT_TRUE(k->reranked);
  // A minor's own chords keep A minor.
  auto am = detect_key_with_chords(c, a_minor_cadences(), Profile{});
  ASSERT_TRUE(am);
  EXPECT_EQ(am->tonic, 9u);
  EXPECT_TRUE(am->minor);
}

// A major song that dwells on vi (IV, V, vi held three bars, I) names A minor
// a little better than C major by its chords alone; a profile that leads
// clearly to C major keeps it. Where the profile cannot tell the two apart,
// or where the music opens on the relative's tonic (A minor's i held two
// bars, VI, III, VII under the same lead), the chords still decide.
TEST(Key, ASongDwellingOnItsRelativeKeepsAProfilesClearLead) {
  using Bar = std::tuple<int, ChordQuality, float>;
  auto song = [](std::vector<Bar> bars) {
    std::vector<ChordSpan> out;
    float t = 0;
    for (int round = 0; round < 3; ++round) {
      for (auto [root, q, length] : bars) {
        out.push_back({0.6f, t + 2.0f * length, q, static_cast<uint8_t>(root), t});
        t += 2.0f * length;
      }
    }
    return out;
  };
  const auto dwelling = song({{5, ChordQuality::Maj, 1.0f}, {7, ChordQuality::Maj, 1.0f},
                              {9, ChordQuality::Min, 3.0f}, {0, ChordQuality::Maj, 1.0f}});
  const auto minor = song({{9, ChordQuality::Min, 2.0f}, {5, ChordQuality::Maj, 1.0f},
                           {0, ChordQuality::Maj, 1.0f}, {7, ChordQuality::Maj, 1.0f}});
  struct Case {
    const std::vector<ChordSpan>& chords;
    float major_share;
    unsigned tonic;
    bool minor;
  };
  for (const Case& want : {Case{dwelling, 0.8f, 0, false}, Case{dwelling, 0.52f, 9, true}, Case{minor, 0.8f, 9, true}}) {
    const Chroma c = of_profile(c_major_a_minor(want.major_share));
    const auto scores = key_scores(c);
    ASSERT_EQ(scores[0].tonic, 0u);
    ASSERT_FALSE(scores[0].minor);
    auto k = detect_key_with_chords(c, want.chords, Profile{});
    ASSERT_TRUE(k);
    EXPECT_EQ(k->tonic, want.tonic) << want.major_share;
    EXPECT_EQ(k->minor, want.minor) << want.major_share;
  }
}

// A strummed waltz in D (I vi IV V, then IV V iii vi) whose profile leans
// to B minor: its D is a chord of 0.8 s before a misread sliver of Bm7, and
// its chorus goes F#m to Bm. The opening chord still counts, and a minor v
// going to i is no cadence. A C major song whose opening chord was read with
// little confidence hands no opening to the A minor after it. A jazz waltz
// in C (I vi ii V iii vi ii V), its I read doubtfully and its second V as a
// sus chord, so that no V goes to I, holds five minor bars in eight; its
// ii-V's name C major, not the A minor its chords alone favour.
TEST(Key, TheOpeningChordAndCadencesWithALeadingToneNameTheKey) {
  using Span = std::tuple<int, ChordQuality, float, float>;  // root, quality, length, confidence
  auto spans = [](const std::vector<Span>& list) {
    std::vector<ChordSpan> out;
    float t = 0;
    for (auto [root, q, length, conf] : list) {
      out.push_back({conf, t + length, q, static_cast<uint8_t>(root), t});
      t += length;
    }
    return out;
  };
  using Q = ChordQuality;
  std::vector<Span> waltz = {{2, Q::Maj, 0.8f, 0.7f}, {11, Q::Min7, 0.4f, 0.9f}};
  std::vector<Span> pop = {{0, Q::Maj, 2.3f, 0.23f}};
  for (int round = 0; round < 2; ++round) {
    for (auto [root, q] : {std::pair{11, Q::Min}, {7, Q::Maj}, {9, Q::Maj}, {2, Q::Maj}, {11, Q::Min}, {7, Q::Maj}}) {
      waltz.push_back({root, q, 1.2f, 0.6f});
    }
    waltz.push_back({9, Q::Maj, 1.2f, 0.6f});
    for (auto [root, q] : {std::pair{7, Q::Maj}, {9, Q::Maj}, {6, Q::Min}, {11, Q::Min}, {7, Q::Maj}, {9, Q::Maj},
                           {6, Q::Min}, {11, Q::Min}}) {
      waltz.push_back({root, q, 1.2f, 0.6f});
    }
    waltz.push_back({2, Q::Maj, 1.2f, 0.6f});
    for (auto [root, q] : {std::pair{9, Q::Min}, {5, Q::Maj}, {7, Q::Maj}, {0, Q::Maj}, {9, Q::Min}, {5, Q::Maj},
                           {7, Q::Maj}, {5, Q::Maj}, {7, Q::Maj}, {4, Q::Min}, {9, Q::Min}}) {
      pop.push_back({root, q, 2.3f, 0.35f});
    }
    pop.push_back({0, Q::Maj, 2.3f, 0.3f});
  }
  std::vector<Span> jazz;
  for (int round = 0; round < 4; ++round) {
    for (auto [root, q, conf] : {std::tuple{0, Q::Maj7, 0.25f}, {9, Q::Min7, 0.4f}, {2, Q::Min7, 0.4f},
                                 {7, Q::Dom7, 0.35f}, {4, Q::Min7, 0.4f}, {9, Q::Min, 0.3f}, {2, Q::Min7, 0.4f},
                                 {7, Q::Sus, 0.5f}}) {
      jazz.push_back({root, q, 1.0f, conf});
    }
  }
  struct Case {
    const char* name;
    Profile profile;
    std::vector<ChordSpan> chords;
    unsigned tonic;
  };
  const Case cases[] = {
      {"waltz in D", {0.04f, 0.34f, 0.61f, 0.08f, 0.38f, 0.06f, 0.78f, 0.52f, 0.17f, 0.81f, 0.04f, 1.00f}, spans(waltz), 2},
      {"pop in C", {0.67f, 0.05f, 0.61f, 0.05f, 1.00f, 0.12f, 0.26f, 0.98f, 0.11f, 0.94f, 0.04f, 0.38f}, spans(pop), 0},
      {"jazz waltz in C", {0.87f, 0.13f, 0.99f, 0.21f, 1.00f, 0.53f, 0.21f, 0.82f, 0.15f, 0.88f, 0.16f, 0.39f}, spans(jazz), 0},
  };
  for (const Case& c : cases) {
    auto k = detect_key_with_chords(of_profile(c.profile), c.chords, Profile{});
    ASSERT_TRUE(k) << c.name;
    EXPECT_EQ(k->tonic, c.tonic) << c.name;
    EXPECT_FALSE(k->minor) << c.name;
  }
}

// Bm–Em–A–D over the profile a piano band gives it: E, A and B weigh most
// and A major correlates best, well ahead of D major and B minor, though Em
// is no chord of A major. The chords name B minor or its relative.
TEST(Key, ChordsWeighKeysWellBehindTheBest) {
  const Profile p = {0.01f, 0.10f, 0.60f, 0.04f, 1.00f, 0.01f, 0.35f, 0.08f, 0.03f, 0.86f, 0.01f, 0.90f};
  const Chroma c = of_profile(p);
  const auto scores = key_scores(c);
  ASSERT_EQ(scores[0].tonic, 9u);
  ASSERT_FALSE(scores[0].minor);
  for (size_t i = 2; i < 4; ++i) ASSERT_LT(scores[i].r, scores[0].r - 0.15f);
  std::vector<ChordSpan> chords;
  for (int round = 0; round < 2; ++round) {
    for (auto [root, q] : {std::pair{11, ChordQuality::Min}, {4, ChordQuality::Min}, {9, ChordQuality::Maj},
                           {2, ChordQuality::Maj}}) {
      const float t = static_cast<float>(chords.size()) * 2.4f;
      chords.push_back({0.6f, t + 2.4f, q, static_cast<uint8_t>(root), t});
    }
  }
  auto k = detect_key_with_chords(c, chords, Profile{});
  ASSERT_TRUE(k);
  EXPECT_TRUE((k->tonic == 11 && k->minor) || (k->tonic == 2 && !k->minor)) << k->tonic << (k->minor ? "m" : "");
  EXPECT_TRUE(k->reranked);
}

TEST(Key, TheTraceLines) {
  const Chroma c = of_profile(c_major_a_minor(0.55f));
  Profile bass{};
  bass[9] = 0.6f;
  bass[4] = 0.4f;
  ::setenv("ZELVO_KEY_DEBUG", "1", 1);
  testing::internal::CaptureStderr();
  detect_key_with_chords(c, a_minor_cadences(), bass);
  detect_key_with_chords(c, {}, bass);
  const std::string text = testing::internal::GetCapturedStderr();
  ::unsetenv("ZELVO_KEY_DEBUG");
  const std::string chroma_line =
      "key debug: chroma C..B [1.00 0.10 0.38 0.11 0.65 0.52 0.15 0.60 0.19 0.73 0.12 0.30] contrast 4.46 top C "
      "0.934, Am 0.878, F 0.623, Em 0.497\n";
  EXPECT_EQ(text,
            chroma_line +
                "key debug: 14.0 s of key-neutral chords, mean confidence 0.80\n"
                "key debug:   C: r 0.934 function -0.877 cadence 0.00 (0 of 6) first tonic false bass 0.00\n"
                "key debug:   Am: r 0.878 function -0.292 cadence 1.00 (4 of 6) first tonic true bass 0.60\n"
                "key debug:   F: r 0.623 function -1.260 cadence 0.00 (0 of 6) first tonic false bass 0.00\n"
                "key debug:   Em: r 0.497 function -1.483 cadence 0.00 (0 of 6) first tonic false bass 0.40\n"
                "key debug: neutral chords Amin 6.0s, Dmin 4.0s, Emaj 2.0s, E7 2.0s (first Some(\"Amin\"))\n"
                "key debug: chord re-rank over 14.0 s of chords: Am r 0.878 → 0.581, C r 0.934 → 0.029, F r 0.623 → "
                "-0.318, Em r 0.497 → -0.453\n" +
                chroma_line + "key debug: -0.0 s of key-neutral chords, mean confidence -0.00\n");
}

}  // namespace key_test
