// Drum hits on a sox-made kit laid on a known grid, and the hi-hat
// continuation and kick merge on hand-made lists.

#include "analyzer/drums.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "analyzer/audio.h"
#include "support/proc.h"
#include "support/sh.h"

namespace drums_test {

using namespace analyzer;
using namespace analyzer::drums;
using protocol::DrumHit;
using protocol::DrumRole;
using dsptest::q;
using dsptest::sh;

constexpr float kRate = 22050.0f;
constexpr float kFrameRate = kRate / 128.0f;

// The kit's one-shot sounds, made by sox.
struct Voice {
  const char* name;
  const char* synth;
};
const Voice kVoices[] = {
    {"kick", "synth 0.15 sine 120:40 fade q 0.002 0.15 0.12"},
    {"snare", "synth 0.2 noise band 1800 1500 fade q 0.001 0.2 0.17"},
    {"hat", "synth 0.03 noise highpass 7000 fade q 0.001 0.03 0.025"},
    {"openhat", "synth 0.35 noise highpass 7000 fade q 0.001 0.35 0.3"},
    {"808", "synth 0.6 sine 150:45 fade q 0.001 0.6 0.4"},
};

// Each voice's one-shot laid at its times (seconds) over `seconds`.
std::vector<float> kit(const testsupport::TempDir& dir, const std::map<std::string, std::vector<double>>& score,
                       double seconds) {
  std::vector<float> out(static_cast<size_t>(seconds * kRate), 0.0f);
  for (const Voice& v : kVoices) {
    auto it = score.find(v.name);
    if (it == score.end()) continue;
    const std::string one = dir.file(std::string(v.name) + ".wav");
    EXPECT_TRUE(sh("sox -R -n -r 22050 -c 1 " + q(one) + " " + v.synth));
    auto shot = audio::load(one);
    EXPECT_TRUE(shot.ok());
    if (!shot.ok()) continue;
    const auto& x = shot->channels[0];
    for (double t : it->second) {
      const size_t at = static_cast<size_t>(std::lround(t * kRate));
      for (size_t i = 0; i < x.size() && at + i < out.size(); ++i) out[at + i] += 0.5f * x[i];
    }
  }
  return out;
}

std::vector<double> every(double first, double step, double until) {
  std::vector<double> v;
  for (double t = first; t < until - 1e-9; t += step) v.push_back(t);
  return v;
}

std::vector<DrumHit> run(const std::vector<float>& x, float threshold = 0.3f) {
  JobCtx ctx;
  auto hits = transcribe(x, threshold, ctx, kRate);
  EXPECT_TRUE(hits.ok());
  return hits.ok() ? *hits : std::vector<DrumHit>{};
}

size_t count(const std::vector<DrumHit>& hits, DrumRole r) {
  return static_cast<size_t>(std::count_if(hits.begin(), hits.end(), [&](const DrumHit& h) { return h.role == r; }));
}

// Every wanted time has a hit of the role within 12 ms.
void expect_found(const std::vector<DrumHit>& hits, DrumRole role, const std::vector<double>& times, const char* what) {
  for (double t : times) {
    const bool found = std::any_of(hits.begin(), hits.end(), [&](const DrumHit& h) {
      return h.role == role && std::fabs(h.timeSec - t) <= 0.012;
    });
    EXPECT_TRUE(found) << what << " at " << t;
  }
}

TEST(Drums, AKitOnAGridGivesItsRolesAndTimes) {
  testsupport::TempDir dir;
  const double seconds = 8.0;
  // 120 BPM: kicks on beats 1 and 3, snares on 2 and 4, closed hats on
  // the off-beat eighths, an open hat at the end of every second bar.
  const auto kicks = every(0.25, 1.0, seconds);
  const auto snares = every(0.75, 1.0, seconds);
  std::vector<double> hats, open;
  for (double t = 0.5; t < seconds; t += 0.5) {
    if (std::fmod(t + 0.5, 4.0) < 1e-9) {
      open.push_back(t);
    } else {
      hats.push_back(t);
    }
  }
  const auto x = kit(dir, {{"kick", kicks}, {"snare", snares}, {"hat", hats}, {"openhat", open}}, seconds);
  const auto hits = run(x);
  expect_found(hits, DrumRole::Kick, kicks, "kick");
  expect_found(hits, DrumRole::Snare, snares, "snare");
  expect_found(hits, DrumRole::Hat, hats, "hat");
  expect_found(hits, DrumRole::OpenHat, open, "open hat");
  EXPECT_LE(count(hits, DrumRole::Kick), kicks.size() + 1);
  EXPECT_LE(count(hits, DrumRole::Snare), snares.size() + 1);
  EXPECT_LE(count(hits, DrumRole::Hat), hats.size() + 2);
  EXPECT_LE(count(hits, DrumRole::Perc), 2u);

  // Output order, velocities and rounding.
  std::map<DrumRole, float> loudest;
  for (size_t i = 0; i < hits.size(); ++i) {
    EXPECT_GE(hits[i].vel, 0.1f);
    EXPECT_LE(hits[i].vel, 1.0f);
    EXPECT_EQ(hits[i].timeSec, std::round(hits[i].timeSec * 1000.0f) / 1000.0f);
    loudest[hits[i].role] = std::max(loudest[hits[i].role], hits[i].vel);
    if (i > 0) {
      EXPECT_LE(hits[i - 1].timeSec, hits[i].timeSec);
      if (hits[i - 1].timeSec == hits[i].timeSec) {
        EXPECT_LT(hits[i - 1].role, hits[i].role);
      }
    }
  }
  for (auto [role, vel] : loudest) EXPECT_EQ(vel, 1.0f) << static_cast<int>(role);

  // A higher threshold never finds more; thresholds are clamped to 0..1.
  EXPECT_LE(run(x, 1.0f).size(), run(x, 0.0f).size());
  EXPECT_EQ(run(x, 7.0f).size(), run(x, 1.0f).size());
  EXPECT_EQ(run(x, -2.0f).size(), run(x, 0.0f).size());
}

// A loop that starts on a hit: the first one rises from the silence before
// the file, as every later one rises from what came before it.
TEST(Drums, ALoopThatStartsOnAHitKeepsItsFirstHit) {
  struct Case {
    const char* voice;
    DrumRole role;
    double step;
  };
  const Case cases[] = {
      {"808", DrumRole::Kick, 0.75}, {"kick", DrumRole::Kick, 0.5}, {"snare", DrumRole::Snare, 0.5},
      {"hat", DrumRole::Hat, 0.25}};
  for (const Case& c : cases) {
    testsupport::TempDir dir;
    const auto times = every(0.0, c.step, 16 * c.step);
    const auto hits = run(kit(dir, {{c.voice, times}}, 16 * c.step + 0.5));
    expect_found(hits, c.role, times, c.voice);
    EXPECT_EQ(count(hits, c.role), times.size()) << c.voice;
    for (const DrumHit& h : hits) EXPECT_GE(h.timeSec, 0.0f) << c.voice;
  }
}

// A tone switched off clicks, and so does a file that stops while it
// sounds: neither is a drum.
TEST(Drums, NoHitWhereAToneStopsOrTheFileEnds) {
  struct Case {
    const char* name;
    const char* sox;  // one second of tone, then one of silence, three times; or three seconds cut short
    std::vector<double> stops;
  };
  const Case cases[] = {
      {"220 Hz on and off", "synth 1 sine 220 gain -6 pad 0 1 repeat 2", {1.0, 3.0, 5.0}},
      {"60 Hz on and off", "synth 1 sine 60 gain -6 pad 0 1 repeat 2", {1.0, 3.0, 5.0}},
      {"110 Hz cut at the end", "synth 3 sine 110 gain -3", {3.0}},
  };
  for (const Case& c : cases) {
    testsupport::TempDir dir;
    const std::string path = dir.file("tone.wav");
    ASSERT_TRUE(sh("sox -R -n -r 22050 -c 1 " + q(path) + " " + c.sox)) << c.name;
    auto tone = audio::load(path);
    ASSERT_TRUE(tone.ok()) << c.name;
    const auto hits = run(tone->channels[0]);
    for (const DrumHit& h : hits) {
      for (double t : c.stops) EXPECT_GT(std::fabs(h.timeSec - t), 0.05) << c.name << ": a hit at " << h.timeSec;
    }
  }
}

// Every tick of a click track is a hit, wherever it falls against the hop:
// short sine bursts with 2 ms fades, a click's place cycling through the
// frames with the tempo and the first click's offset.
TEST(Drums, EveryTickOfAClickTrackIsAHit) {
  struct Case {
    double bpm, first, length, hz;
    float level;
    int count;
  };
  std::vector<Case> cases;
  for (double hz : {1000.0, 2000.0, 4000.0}) {
    for (float level : {0.2f, 0.5f, 0.8f}) cases.push_back({120.0, 0.0, 0.02, hz, level, 40});
  }
  for (double bpm : {96.0, 100.0, 104.0}) {
    for (double first : {0.0, 0.013, 0.029}) cases.push_back({bpm, first, 0.02, 2000.0, 0.5f, 48});
  }
  cases.push_back({132.0, 0.007, 0.005, 1000.0, 0.5f, 40});
  cases.push_back({120.0, 0.0, 0.03, 3000.0, 0.5f, 40});
  for (const Case& c : cases) {
    const double period = 60.0 / c.bpm;
    std::vector<float> x(static_cast<size_t>((c.first + period * c.count + 0.5) * kRate), 0.0f);
    const size_t len = static_cast<size_t>(std::lround(c.length * kRate)), fade = static_cast<size_t>(0.002 * kRate);
    std::vector<double> ticks;
    for (int k = 0; k < c.count; ++k) {
      ticks.push_back(c.first + period * k);
      const size_t at = static_cast<size_t>(std::lround(ticks.back() * kRate));
      for (size_t i = 0; i < len; ++i) {
        const float env = std::min(1.0f, static_cast<float>(std::min(i, len - 1 - i)) / static_cast<float>(fade));
        x[at + i] = c.level * env * static_cast<float>(std::sin(2.0 * M_PI * c.hz * static_cast<double>(i) / kRate));
      }
    }
    const auto hits = run(x);
    const std::string name = std::to_string(c.bpm) + " BPM from " + std::to_string(c.first) + " s, " +
                             std::to_string(c.length) + " s at " + std::to_string(c.hz) + " Hz, level " +
                             std::to_string(c.level);
    size_t found = 0;
    for (double t : ticks) {
      found += std::any_of(hits.begin(), hits.end(), [&](const DrumHit& h) { return std::fabs(h.timeSec - t) <= 0.03; });
    }
    EXPECT_EQ(found, ticks.size()) << name;
    EXPECT_LE(hits.size(), 2 * ticks.size()) << name;
  }
}

TEST(Drums, NoHatsWithoutAHatLikeEvent) {
  testsupport::TempDir dir;
  const auto x = kit(dir, {{"kick", every(0.25, 1.0, 6.0)}, {"snare", every(0.75, 1.0, 6.0)}}, 6.0);
  const auto hits = run(x);
  EXPECT_GT(count(hits, DrumRole::Kick), 3u);
  EXPECT_EQ(count(hits, DrumRole::Hat), 0u);
  EXPECT_EQ(count(hits, DrumRole::OpenHat), 0u);
}

TEST(Drums, ShortSilentAndCancelled) {
  // 895 samples make 7 frames: nothing; 896 make 8 and are analysed.
  std::vector<float> clicks(896, 0.0f);
  for (size_t i = 300; i < 330; ++i) clicks[i] = (i % 2 ? 0.9f : -0.9f);
  EXPECT_TRUE(run(std::vector<float>(clicks.begin(), clicks.begin() + 895)).empty());
  EXPECT_FALSE(run(clicks).empty());
  EXPECT_TRUE(run(std::vector<float>(22050, 0.0f)).empty());
  EXPECT_TRUE(run({}).empty());

  JobCtx cancelled;
  cancelled.cancel->store(true);
  auto r = transcribe(std::vector<float>(22050, 0.1f), 0.3f, cancelled, kRate);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_cancelled());
}

TEST(Drums, MergeSplitHits) {
  using K = DrumRole;
  struct Case {
    const char* name;
    std::vector<RawHit> in;
    std::vector<RawHit> want;
  };
  const Case cases[] = {
      {"a kick 40 ms after a kick", {{1.04f, K::Kick, 0.9f, true}, {1.0f, K::Kick, 0.5f, true}},
       {{1.0f, K::Kick, 0.9f, true}}},
      {"a kick 70 ms after a kick stays", {{1.0f, K::Kick, 0.5f, true}, {1.07f, K::Kick, 0.9f, true}},
       {{1.0f, K::Kick, 0.5f, true}, {1.07f, K::Kick, 0.9f, true}}},
      {"a kick after an absorbable perc", {{1.0f, K::Perc, 0.3f, true}, {1.04f, K::Kick, 0.9f, true}},
       {{1.0f, K::Kick, 0.9f, true}}},
      {"a perc of a short mid event stays a perc",
       {{1.0f, K::Perc, 0.3f, false}, {1.04f, K::Kick, 0.9f, true}},
       {{1.0f, K::Perc, 0.3f, false}, {1.04f, K::Kick, 0.9f, true}}},
      {"a kick first looks past a snare for a kick",
       {{1.0f, K::Kick, 0.8f, true}, {1.01f, K::Snare, 0.4f, true}, {1.05f, K::Kick, 0.2f, true}},
       {{1.0f, K::Kick, 0.8f, true}, {1.01f, K::Snare, 0.4f, true}}},
      {"a kick prefers a kick over a nearer perc",
       {{1.0f, K::Kick, 0.2f, true}, {1.03f, K::Perc, 0.4f, true}, {1.06f, K::Kick, 0.7f, true}},
       {{1.0f, K::Kick, 0.7f, true}, {1.03f, K::Perc, 0.4f, true}}},
      {"the first hit may be a kick", {{0.5f, K::Kick, 0.2f, true}}, {{0.5f, K::Kick, 0.2f, true}}},
  };
  for (const Case& c : cases) {
    auto got = merge_split_hits(c.in);
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].time, c.want[i].time) << c.name;
      EXPECT_EQ(got[i].role, c.want[i].role) << c.name;
      EXPECT_EQ(got[i].strength, c.want[i].strength) << c.name;
    }
  }
}

// Hats every 43 frames; event `gap` lies between two of them without a hat
// candidate of its own.
struct HatRow {
  std::vector<Ev> events;
  std::vector<EvClass> classes;
  std::vector<std::vector<Candidate>> cands;
};
HatRow hat_row(size_t count, size_t gap, float gap_rise) {
  HatRow h;
  for (size_t i = 0; i < count; ++i) {
    Ev e;
    e.frame = 20 + 43 * i;
    e.rise[3] = i == gap ? gap_rise : 1.0f;
    h.events.push_back(e);
    h.classes.push_back(i == gap ? EvClass::Low : EvClass::High);
    h.cands.push_back(i == gap ? std::vector<Candidate>{{DrumRole::Kick, 1.0f}}
                               : std::vector<Candidate>{{DrumRole::Hat, 1.0f}});
  }
  return h;
}

TEST(Drums, HatStreamsContinueThroughAGap) {
  struct Case {
    const char* name;
    float gap_rise;
    bool high_events;
    bool continued;
  };
  const Case cases[] = {
      {"a strong event in the gap", 0.5f, true, true},
      {"a weak one is left alone", 0.05f, true, false},
      {"no hat-like event: skipped", 0.5f, false, false},
  };
  for (const Case& c : cases) {
    HatRow h = hat_row(8, 4, c.gap_rise);
    if (!c.high_events) std::fill(h.classes.begin(), h.classes.end(), EvClass::MidLong);
    continue_hat_streams(h.events, h.classes, h.cands, 1.0f, kFrameRate);
    ASSERT_EQ(h.cands[4].size(), c.continued ? 2u : 1u) << c.name;
    if (c.continued) {
      EXPECT_EQ(h.cands[4][1].role, DrumRole::Hat);
      EXPECT_EQ(h.cands[4][1].strength, 0.5f);
    }
    for (size_t i = 0; i < h.cands.size(); ++i) {
      if (i != 4) {
        EXPECT_EQ(h.cands[i].size(), 1u) << c.name;
      }
    }
  }
  // A long-short pattern (30, 13 frames) is followed through its gap.
  HatRow h;
  const size_t frames[] = {20, 50, 63, 93, 106, 136, 149, 179, 192};
  for (size_t i = 0; i < std::size(frames); ++i) {
    Ev e;
    e.frame = frames[i];
    e.rise[3] = 1.0f;
    h.events.push_back(e);
    h.classes.push_back(i == 5 ? EvClass::Low : EvClass::High);
    h.cands.push_back({{i == 5 ? DrumRole::Kick : DrumRole::Hat, 1.0f}});
  }
  continue_hat_streams(h.events, h.classes, h.cands, 2.0f, kFrameRate);
  ASSERT_EQ(h.cands[5].size(), 2u);
  EXPECT_EQ(h.cands[5][1].strength, 1.0f);
}

}  // namespace drums_test

namespace drums_test {

// A band made here, its hits known: a kick, a snare with a body and wires
// and closed hats over pitched parts (a piano chord struck on each beat, a
// bright chord held, a lead and a bass), all from partials with set envelopes.
class Band {
 public:
  explicit Band(double seconds) : x_(static_cast<size_t>(seconds * kRate), 0.0f) {}
  const std::vector<float>& mix() const { return x_; }

  void kick(double t, float g) {
    double phase = 0;
    for (size_t i = 0; i < static_cast<size_t>(0.25 * kRate); ++i) {
      const double s = static_cast<double>(i) / kRate;
      phase += 2.0 * M_PI * (45.0 + 75.0 * std::exp(-s / 0.03)) / kRate;
      put(t, i, g * std::exp(-s / 0.07) * std::sin(phase));
    }
  }
  void snare(double t, float g) {
    double hp = 0, last = 0;
    for (size_t i = 0; i < static_cast<size_t>(0.25 * kRate); ++i) {
      const double s = static_cast<double>(i) / kRate;
      const double n = noise();
      hp = 0.75 * (hp + n - last);  // wires: noise above about 1 kHz
      last = n;
      put(t, i, g * (0.5 * std::exp(-s / 0.03) * std::sin(2.0 * M_PI * 190.0 * s) + 0.6 * std::exp(-s / 0.06) * hp));
    }
  }
  void hat(double t, float g) {
    double a = 0, b = 0, la = 0, lb = 0;
    for (size_t i = 0; i < static_cast<size_t>(0.05 * kRate); ++i) {
      const double n = noise();
      a = 0.3 * (a + n - la);  // two high passes: above about 6 kHz
      la = n;
      b = 0.3 * (b + a - lb);
      lb = a;
      put(t, i, g * 4.0 * std::exp(-static_cast<double>(i) / kRate / 0.012) * b);
    }
  }
  // A closed hat whose noise reaches down to about 2 kHz.
  void bright_hat(double t, float g) {
    double a = 0, la = 0;
    for (size_t i = 0; i < static_cast<size_t>(0.05 * kRate); ++i) {
      const double n = noise();
      a = 0.6 * (a + n - la);
      la = n;
      put(t, i, g * 3.0 * std::exp(-static_cast<double>(i) / kRate / 0.015) * a);
    }
  }
  // A note of `partials` harmonics falling as 1/h, rising over `attack` and
  // dying with `tau` seconds (a held note: a long tau), cut with a 10 ms fade.
  void note(double t, double len, double midi, float g, int partials, double attack, double tau) {
    const double hz = 440.0 * std::pow(2.0, (midi - 69.0) / 12.0);
    const size_t n = static_cast<size_t>((len + 0.01) * kRate);
    for (size_t i = 0; i < n; ++i) {
      const double s = static_cast<double>(i) / kRate;
      double v = 0;
      for (int h = 1; h <= partials && h * hz < 0.45 * kRate; ++h) v += std::sin(2.0 * M_PI * h * hz * s) / h;
      const double env = std::min(1.0, s / attack) * std::exp(-s / tau) * std::min(1.0, (len + 0.01 - s) / 0.01);
      put(t, i, g * env * v);
    }
  }
  void chord(double t, double len, std::initializer_list<double> keys, float g, int partials, double attack,
             double tau) {
    for (double k : keys) note(t, len, k, g, partials, attack, tau);
  }
  // A guitar strummed across six strings `spread` seconds apart, each
  // plucked with a click of the pick; down strokes from the lowest string.
  void strum(double t, double len, const double (&keys)[6], bool down, float g, double spread) {
    for (int i = 0; i < 6; ++i) {
      const double at = t + spread * i;
      const double key = keys[down ? i : 5 - i];
      note(at, len - spread * i, key, g, 16, 0.001, 0.8);
      double hp = 0, last = 0;
      for (size_t j = 0; j < static_cast<size_t>(0.012 * kRate); ++j) {
        const double n = noise();
        hp = 0.5 * (hp + n - last);
        last = n;
        put(at, j, 1.0 * g * std::exp(-static_cast<double>(j) / kRate / 0.003) * hp);
      }
    }
  }

 private:
  void put(double t, size_t i, double v) {
    const size_t at = static_cast<size_t>(std::lround(t * kRate)) + i;
    if (at < x_.size()) x_[at] += static_cast<float>(v);
  }
  double noise() {
    seed_ = seed_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(seed_ >> 11) / static_cast<double>(1ULL << 53) * 2.0 - 1.0;
  }
  std::vector<float> x_;
  uint64_t seed_ = 1;
};

// Hits of a role within 30 ms of the wanted times.
size_t found(const std::vector<DrumHit>& hits, DrumRole role, const std::vector<double>& times) {
  return static_cast<size_t>(std::count_if(hits.begin(), hits.end(), [&](const DrumHit& h) {
    return h.role == role &&
           std::any_of(times.begin(), times.end(), [&](double w) { return std::fabs(h.timeSec - w) <= 0.03; });
  }));
}

TEST(Drums, SnaresAndKicksInAFullMix) {
  enum class Comp { Piano, Guitar, Strings };
  struct Case {
    const char* name;
    double bpm;
    Comp comp;      // a piano chord struck on every beat with the bass on 1 and 3; a bright chord held
                    // from 1 and 3 at `level` with a lead in eighths and the bass; or strings held through
                    // the bar with a lead and the bass (root and octave) in eighths
    float level;
    bool bright_hat;  // a hat whose noise reaches down to 2 kHz
    bool together;    // a snare with the kick on 1 as well
    size_t snares;    // of 16 (24 with the kick) found at least
  };
  const Case cases[] = {
      {"piano on the beats, 100 BPM", 100.0, Comp::Piano, 0.08f, false, false, 15},
      {"piano on the beats, 120 BPM", 120.0, Comp::Piano, 0.08f, false, false, 15},
      {"a soft bright chord, 110 BPM", 110.0, Comp::Guitar, 0.03f, false, false, 12},
      {"a bright chord, 110 BPM", 110.0, Comp::Guitar, 0.06f, false, false, 9},
      {"strings, lead and bass in eighths, 100 BPM", 100.0, Comp::Strings, 0.05f, false, false, 12},
      {"strings, lead and bass in eighths, 120 BPM", 120.0, Comp::Strings, 0.05f, false, false, 10},
      {"piano growing louder under a bright hat, 100 BPM", 100.0, Comp::Piano, 0.08f, true, false, 15},
      {"a snare with the kick on 1, 100 BPM", 100.0, Comp::Piano, 0.08f, false, true, 20},
  };
  const double chords[4][3] = {{60, 64, 67}, {55, 59, 62}, {57, 60, 64}, {53, 57, 60}};
  const double roots[4] = {36, 43, 45, 41};
  for (const Case& c : cases) {
    const double beat = 60.0 / c.bpm, bars = 8, start = 0.1;
    Band band(start + bars * 4 * beat + 0.5);
    std::vector<double> kicks, snares, lone_kicks;
    for (int bar = 0; bar < bars; ++bar) {
      const double t0 = start + bar * 4 * beat;
      const auto& ch = chords[bar % 4];
      for (int b = 0; b < 4; ++b) {
        const double t = t0 + b * beat;
        (b % 2 ? snares : kicks).push_back(t);
        if (b == 0 && c.together) snares.push_back(t);
        if (b == 2 || (b == 0 && !c.together)) lone_kicks.push_back(t);
        if (c.comp == Comp::Piano) {
          // Louder beat by beat through the bar where asked.
          const float g = c.bright_hat ? c.level * (0.5f + 0.25f * static_cast<float>(b)) : c.level;
          band.chord(t, beat * 0.9, {ch[0], ch[1], ch[2], ch[0] + 12}, g, 10, 0.002, 0.5);
        }
        if (c.comp != Comp::Strings && b % 2 == 0) band.note(t, 2 * beat * 0.9, roots[bar % 4], 0.25f, 4, 0.005, 1.0);
        for (int e = 0; e < 2; ++e) {
          const double te = t + e * beat / 2;
          if (c.bright_hat) {
            band.bright_hat(te, 0.15f);
          } else {
            band.hat(te, 0.15f);
          }
          if (c.comp != Comp::Piano) band.note(te, beat * 0.45, ch[(b * 2 + e) % 3] + 12, 0.06f, 8, 0.01, 0.6);
          if (c.comp == Comp::Strings) band.note(te, beat * 0.45, roots[bar % 4] + 12 * e, 0.12f, 4, 0.005, 0.3);
        }
      }
      if (c.comp == Comp::Guitar) {
        for (int half = 0; half < 2; ++half) {
          band.chord(t0 + half * 2 * beat, 2 * beat, {ch[0], ch[1], ch[2]}, c.level, 30, 0.005, 20.0);
        }
      }
      if (c.comp == Comp::Strings) band.chord(t0, 4 * beat, {ch[0], ch[1], ch[2]}, c.level, 12, 0.08, 20.0);
    }
    for (double t : kicks) band.kick(t, 0.6f);
    for (double t : snares) band.snare(t, 0.5f);
    const auto hits = run(band.mix());
    EXPECT_GE(found(hits, DrumRole::Snare, snares), c.snares) << c.name;
    EXPECT_LE(found(hits, DrumRole::Snare, lone_kicks), 1u) << c.name << ": snares on kicks";
    EXPECT_GE(found(hits, DrumRole::Kick, kicks), kicks.size() - 1) << c.name;
    EXPECT_LE(found(hits, DrumRole::Kick, snares), c.together ? 8u + 1u : 1u) << c.name << ": kicks on snares";
  }
}

// A strummed guitar and a bass with no drums: its strokes are struck and
// ring on above 5 kHz, but no snare plays.
TEST(Drums, NoSnaresUnderAStrummedGuitar) {
  const double shapes[4][6] = {{43, 47, 50, 55, 59, 67},  // G
                               {40, 47, 52, 55, 59, 64},  // Em
                               {48, 52, 55, 60, 64, 67},  // C
                               {50, 57, 62, 66, 69, 74}};  // D
  const double roots[4] = {31, 28, 36, 38};
  for (const double bpm : {84.0, 90.0, 100.0}) {
    const double beat = 60.0 / bpm, start = 0.1;
    const int bars = 8;
    Band band(start + bars * 4 * beat + 1.0);
    for (int bar = 0; bar < bars; ++bar) {
      const double t0 = start + bar * 4 * beat;
      for (int e = 0; e < 8; ++e) {
        band.strum(t0 + e * beat / 2, beat / 2, shapes[bar % 4], e % 2 == 0, e % 2 ? 0.05f : 0.07f, 0.012);
      }
      for (int b : {0, 2}) band.note(t0 + b * beat, 1.8 * beat, roots[bar % 4], 0.2f, 6, 0.005, 1.0);
    }
    const auto hits = run(band.mix());
    const auto snares = std::count_if(hits.begin(), hits.end(), [](const DrumHit& h) { return h.role == DrumRole::Snare; });
    EXPECT_EQ(snares, 0) << bpm << " BPM";
  }
}

}  // namespace drums_test
