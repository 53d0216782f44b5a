// The "syllables" job through the real analyzer on sox-made syllable trains
// and espeak-ng speech; the detector's envelope stage on crafted envelopes;
// the voicing tracker on sines.

#include "analyzer/syllables.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/proc.h"
#include "tests/support/sh.h"

namespace syllables_test {

using json = nlohmann::json;
using analyzer::syllables::VoiceFrame;
using dsptest::q;
using testsupport::Proc;
using testsupport::TempDir;

// Six 150 Hz sawtooth bursts of 150 ms and one white-noise burst, each
// after 200 ms of silence, and 200 ms of silence at the end.
constexpr double kBurstStart = 0.2;
constexpr double kBurstPeriod = 0.35;
constexpr double kBurstLength = 0.15;

class SyllablesJob : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const std::string f = " -r 16000 -b 32 -e floating-point ";
    const std::string d = dir_->path() + "/";
    ASSERT_TRUE(dsptest::sh("sox -n" + f + q(d + "burst.wav") + " synth 0.15 sawtooth 150 vol 0.5"));
    // Faded in and out, so that its random level makes one peak, not two
    // sharing a plateau.
    ASSERT_TRUE(dsptest::sh("sox -R -n" + f + q(d + "noise.wav") + " synth 0.15 whitenoise vol 0.5 fade t 0.075 0 0.075"));
    ASSERT_TRUE(dsptest::sh("sox -n" + f + q(d + "gap.wav") + " trim 0 0.2"));
    std::string parts;
    for (int k = 0; k < 6; ++k) parts += q(d + "gap.wav") + " " + q(d + "burst.wav") + " ";
    parts += q(d + "gap.wav") + " " + q(d + "noise.wav") + " " + q(d + "gap.wav");
    ASSERT_TRUE(dsptest::sh("sox " + parts + " " + q(train())));
    ASSERT_TRUE(dsptest::sh("espeak-ng -w " + q(speech()) + " 'one two three four five'"));
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::string train() { return dir_->file("train.wav"); }
  static std::string speech() { return dir_->file("speech.wav"); }
  static double seconds_of(const std::string& path) {
    return std::stod(dsptest::sh_out("soxi -D " + q(path)));
  }

  json run(const json& args) {
    auto r = proc_.job({{"id", ++id_}, {"cmd", "syllables"}, {"args", args}}, testsupport::Ms(60000));
    EXPECT_TRUE(r.has_value());
    return r ? r->answer() : json::object();
  }
  json syllables(const json& args) {
    json a = run(args);
    EXPECT_EQ(a.value("ok", false), true) << a.dump();
    return a.contains("data") ? a["data"]["syllables"] : json::array();
  }

  static TempDir* dir_;
  Proc proc_{testsupport::bin_path("zelvo-studio-analyzer")};
  int id_ = 0;
};
TempDir* SyllablesJob::dir_ = nullptr;

TEST_F(SyllablesJob, BurstsBecomeVoicedSyllablesAndNoiseDoesNot) {
  const json s = syllables({{"path", train()}});
  ASSERT_EQ(s.size(), 7u) << s.dump();
  const double duration = seconds_of(train());
  for (std::size_t k = 0; k < 7; ++k) {
    const double start = kBurstStart + kBurstPeriod * static_cast<double>(k);
    EXPECT_NEAR(s[k]["startSec"].get<double>(), start, 0.02) << k;
    EXPECT_NEAR(s[k]["endSec"].get<double>(), start + kBurstLength, 0.02) << k;
    EXPECT_EQ(s[k]["voiced"], k < 6) << k;
    EXPECT_LE(s[k]["endSec"].get<double>(), duration);
  }
  // An expected count of 0 counts as absent; 2000 is the largest accepted.
  EXPECT_EQ(syllables({{"path", train()}, {"expected", 0}}), s);
  // 2000 is more than the spans can be halved into: they end one frame each.
  const json many = syllables({{"path", train()}, {"expected", 2000}});
  EXPECT_GT(many.size(), 7u);
  for (const json& x : many) EXPECT_NEAR(x["endSec"].get<double>() - x["startSec"].get<double>(), 0.005, 1e-6);
  const json refused = run({{"path", train()}, {"expected", 2001}});
  EXPECT_EQ(refused.value("ok", true), false);
  EXPECT_EQ(refused.value("message", ""), "Too many syllables expected (at most 2000)");
}

TEST_F(SyllablesJob, SpokenNumbersGiveTheExpectedCountInsideTheFile) {
  const json s = syllables({{"path", speech()}, {"expected", 5}});
  ASSERT_EQ(s.size(), 5u) << s.dump();
  const double duration = seconds_of(speech());
  double last = 0.0;
  for (const json& x : s) {
    EXPECT_GE(x["startSec"].get<double>(), last);
    EXPECT_LT(x["startSec"].get<double>(), x["endSec"].get<double>());
    EXPECT_LE(x["endSec"].get<double>(), duration);
    last = x["endSec"].get<double>();
  }
}

TEST(Syllables, SilenceGivesNone) {
  analyzer::JobCtx ctx;
  const std::vector<float> quiet(48000, 0.0f);
  auto r = analyzer::syllables::detect(quiet, std::nullopt, ctx, 48000.0f);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  auto none = analyzer::syllables::detect({}, 3u, ctx, 48000.0f);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// A triangle of the given height, non-zero on the 11 frames around `centre`.
void add_triangle(std::vector<double>& env, std::size_t centre, double height) {
  for (int d = -5; d <= 5; ++d)
    env[centre + d] += height * (1.0 - std::abs(d) / 6.0);
}

struct EnvelopeCase {
  const char* name;
  std::vector<double> env;
  std::vector<std::size_t> voiced;  // frames flagged voiced (all others are not)
  std::optional<uint32_t> expected;
  double duration;
  // (start frame, end frame, voiced), with times at 5 ms a frame
  std::vector<std::tuple<std::size_t, std::size_t, bool>> want;
  // The spectrum's change per frame (dB), and a pitch held wherever there
  // is sound (0: none).
  std::vector<float> change = {};
  float held_hz = 0.0f;
};

std::vector<double> triangles(std::size_t frames, std::vector<std::pair<std::size_t, double>> peaks) {
  std::vector<double> env(frames, 0.0);
  for (auto [c, h] : peaks) add_triangle(env, c, h);
  return env;
}

std::vector<double> block(std::size_t frames, std::size_t from, std::size_t to) {
  std::vector<double> env(frames, 0.0);
  for (std::size_t j = from; j < to; ++j) env[j] = 1.0;
  return env;
}

std::vector<EnvelopeCase> envelope_cases() {
  std::vector<EnvelopeCase> c;
  // Peaks 12 frames (60 ms) apart are one candidate; the single span
  // reaches from the first sound to the last.
  c.push_back({"peaks_60ms_apart_are_one", triangles(60, {{20, 1.0}, {32, 1.0}}), {}, {}, 1.0, {{15, 38, false}}});
  // 14 frames (70 ms) apart they are two, meeting at the dip between them.
  c.push_back({"peaks_70ms_apart_are_two", triangles(60, {{20, 1.0}, {34, 1.0}}), {}, {}, 1.0,
               {{15, 27, false}, {27, 40, false}}});
  // Two peaks and six expected: the longest span is halved, the last of
  // equal ones first.
  c.push_back({"halving", triangles(60, {{20, 1.0}, {34, 1.0}}), {}, 6u, 1.0,
               {{15, 21, false}, {21, 27, false}, {27, 30, false}, {30, 33, false}, {33, 36, false}, {36, 40, false}}});
  // A span shorter than 2 frames is never halved: one loud frame on a
  // sloping, silent floor.
  {
    std::vector<double> env(20, 0.0);
    env[10] = 1.0;
    for (int k = 1; k <= 4; ++k) env[10 - k] = env[10 + k] = 0.01 - 0.001 * k;
    c.push_back({"halving_stops_below_two_frames", env, {}, 4u, 1.0, {{10, 11, false}}});
  }
  // Three expected of six peaks: the most prominent win, not the tallest
  // (those stand on a shared plateau).
  {
    std::vector<double> env = triangles(140, {{20, 1.0}, {40, 1.0}, {60, 1.0}, {80, 0.3}, {100, 0.3}, {120, 0.3}});
    for (std::size_t j = 70; j <= 130; ++j) env[j] += 2.0;
    c.push_back({"most_prominent", env, {}, 3u, 10.0, {{15, 30, false}, {30, 50, false}, {50, 131, false}}});
  }
  // A pause of 24 silent frames (120 ms) belongs to no span.
  c.push_back({"pause_belongs_to_no_span", triangles(80, {{20, 1.0}, {55, 1.0}}), {}, {}, 1.0,
               {{15, 26, false}, {50, 61, false}}});
  // With 23 silent frames the spans meet at the lowest point.
  c.push_back({"short_pause_is_shared", triangles(80, {{20, 1.0}, {54, 1.0}}), {}, {}, 1.0,
               {{15, 30, false}, {30, 60, false}}});
  // A 12-frame span with 4 voiced frames is voiced; with 3 it is not.
  c.push_back({"one_third_voiced", block(40, 10, 22), {10, 11, 12, 13}, {}, 1.0, {{10, 22, true}}});
  c.push_back({"under_a_third_voiced", block(40, 10, 22), {10, 11, 12}, {}, 1.0, {{10, 22, false}}});
  // The last span ends one frame past the last sound, but never past the
  // recording.
  c.push_back({"end_cut_at_the_duration", triangles(40, {{34, 1.0}}), {}, {}, 0.195, {{29, 40, false}}});
  // "la" x3 on one held note: each /l/ (14 frames) as loud as the vowel
  // after it, which ripples with vibrato above it (a little lower each
  // syllable). The /l/ hardly stands out, but the sound changes into and
  // out of it: each syllable starts where its /l/ does.
  {
    std::vector<double> env(230, 0.0);
    std::vector<float> change(230, 1.0f);
    for (std::size_t k = 0; k < 3; ++k) {
      const std::size_t at = 20 + 60 * k;
      const double lower = 1.0 - 0.01 * static_cast<double>(k);
      for (std::size_t o = 0; o < 60; ++o) {
        const double t = static_cast<double>(o);
        env[at + o] = o < 14 ? 0.86 + 0.06 * (1.0 - std::abs(t - 7.0) / 7.0)
                             : lower * (0.9 - 0.06 * std::cos(2.0 * std::numbers::pi * (t - 14.0) / 15.0));
      }
      for (std::size_t o : {at, at + 14})
        for (std::size_t j = o - 2; j <= o + 2; ++j) change[j] = 10.0f;
    }
    for (std::size_t j = 0; j < 8; ++j) env[199 - j] *= static_cast<double>(j + 1) / 9.0;  // the line fades out
    std::vector<std::size_t> all(180);
    for (std::size_t j = 0; j < 180; ++j) all[j] = 20 + j;
    c.push_back({"one_note_la_la_la", env, all, {}, 10.0, {{20, 80, true}, {80, 140, true}, {140, 200, true}}, change,
                 330.0f});
  }
  return c;
}

void PrintTo(const EnvelopeCase& c, std::ostream* os) { *os << c.name; }

class Envelope : public ::testing::TestWithParam<EnvelopeCase> {};

TEST_P(Envelope, SpansFollowTheRules) {
  const EnvelopeCase& c = GetParam();
  std::vector<VoiceFrame> frames(c.env.size());
  for (auto& f : frames) f.aperiodicity = 0.0f;
  for (std::size_t v : c.voiced) frames[v] = {true, c.held_hz, 0.0f, 0.0f};
  const auto got = analyzer::syllables::from_envelope(c.env, frames, c.expected, c.duration, c.change);
  ASSERT_EQ(got.size(), c.want.size());
  for (std::size_t k = 0; k < got.size(); ++k) {
    const auto [start, end, voiced] = c.want[k];
    EXPECT_FLOAT_EQ(got[k].startSec, static_cast<float>(std::min(start * 0.005, c.duration))) << k;
    EXPECT_FLOAT_EQ(got[k].endSec, static_cast<float>(std::min(end * 0.005, c.duration))) << k;
    EXPECT_EQ(got[k].voiced, voiced) << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Syllables, Envelope, ::testing::ValuesIn(envelope_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

std::vector<float> sine(double hz, double rate, std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  return v;
}

TEST(Syllables, VoicingTrackFindsTheF0OfSines) {
  for (double rate : {12000.0, 44100.0}) {
    for (double hz : {100.0, 150.0, 220.0, 330.0, 440.0, 600.0}) {
      const auto frames = analyzer::syllables::voicing_track(sine(hz, rate, static_cast<std::size_t>(rate / 2)),
                                                             static_cast<float>(rate), 0.01f);
      ASSERT_EQ(frames.size(), 6000u / 120u + 1u);
      // Frames whose window lies wholly inside the signal.
      for (std::size_t j = 2; j + 3 < frames.size(); ++j) {
        ASSERT_TRUE(frames[j].voiced) << hz << " Hz frame " << j;
        EXPECT_NEAR(frames[j].f0_hz, hz, hz * 0.01) << hz << " Hz frame " << j;
      }
      auto f0 = analyzer::syllables::median_f0(frames, 3);
      ASSERT_TRUE(f0.has_value());
      EXPECT_NEAR(*f0, hz, hz * 0.01);
    }
    analyzer::JobCtx cancelled;
    cancelled.cancel->store(true);
    EXPECT_TRUE(analyzer::syllables::voicing_track(sine(220.0, rate, 6000), static_cast<float>(rate), 0.01f, cancelled)
                    .empty());
  }
}

// Notes of a harmonic tone (or noise bursts) at `starts`, each `len` long
// with 10 ms ramps; optional vibrato (5.5 Hz, +-30 cents) and breath noise.
struct Sung {
  double hz = 220.0, rate = 16000.0, len = 0.5, vibrato_cents = 0.0, breath = 0.0;
  bool noise = false;
  unsigned seed = 1;
  std::vector<double> starts;
};

std::vector<float> sung(const Sung& c) {
  const double total = c.starts.back() + c.len + 0.3;
  std::vector<float> x(static_cast<std::size_t>(total * c.rate), 0.0f);
  std::mt19937 rng(c.seed);
  std::normal_distribution<double> g(0.0, 1.0);
  for (double t0 : c.starts) {
    const std::size_t a = static_cast<std::size_t>(t0 * c.rate), n = static_cast<std::size_t>(c.len * c.rate);
    double phase = 0.0;
    for (std::size_t i = 0; i < n && a + i < x.size(); ++i) {
      const double t = static_cast<double>(i) / c.rate;
      const double ramp = std::min({1.0, t / 0.01, (c.len - t) / 0.01});
      double v = 0.0;
      if (c.noise) {
        v = 0.2 * g(rng);
      } else {
        for (int h = 1; h <= 6; ++h) v += 0.3 * std::sin(h * phase) / h;
        v += c.breath * g(rng);
        const double f = c.hz * std::pow(2.0, c.vibrato_cents / 1200.0 * std::sin(2.0 * std::numbers::pi * 5.5 * t));
        phase += 2.0 * std::numbers::pi * f / c.rate;
      }
      x[a + i] = static_cast<float>(ramp * v);
    }
  }
  return x;
}

// Without an expected count, every sung note and every whispered burst is one
// syllable reaching from near its start to near its end, and no syllable runs
// across a pause between them.
TEST(Syllables, EachHeldNoteOrBurstIsOneSyllable) {
  std::vector<std::pair<std::string, Sung>> cases;
  cases.push_back({"three 0.5 s notes", {.starts = {0.2, 0.95, 1.7}}});
  cases.push_back({"one held 1 s note", {.len = 1.0, .starts = {0.2}}});
  cases.push_back({"three 0.3 s notes", {.len = 0.3, .starts = {0.2, 0.75, 1.3}}});
  cases.push_back({"three 0.2 s notes", {.len = 0.2, .starts = {0.2, 0.65, 1.1}}});
  cases.push_back({"vibrato", {.vibrato_cents = 30.0, .starts = {0.2, 0.95, 1.7}}});
  cases.push_back({"breath noise", {.breath = 0.02, .starts = {0.2, 0.95, 1.7}}});
  cases.push_back({"440 Hz at 48 kHz", {.hz = 440.0, .rate = 48000.0, .len = 0.8, .starts = {0.2, 1.25}}});
  for (unsigned seed = 1; seed <= 10; ++seed)
    cases.push_back({"whisper seed " + std::to_string(seed),
                     {.len = 0.15, .noise = true, .seed = seed, .starts = {0.2, 0.55, 0.9, 1.25, 1.6}}});
  analyzer::JobCtx ctx;
  for (const auto& [name, c] : cases) {
    const auto x = sung(c);
    auto got = analyzer::syllables::detect(x, std::nullopt, ctx, static_cast<float>(c.rate));
    ASSERT_TRUE(got.ok());
    if (got->size() != c.starts.size()) {
      ADD_FAILURE() << name << ": " << got->size() << " syllables for " << c.starts.size();
      continue;
    }
    for (std::size_t k = 0; k < c.starts.size(); ++k) {
      EXPECT_NEAR((*got)[k].startSec, c.starts[k], 0.05) << name << ", syllable " << k;
      EXPECT_NEAR((*got)[k].endSec, c.starts[k] + c.len, 0.05) << name << ", syllable " << k;
      EXPECT_EQ((*got)[k].voiced, !c.noise) << name << ", syllable " << k;
    }
  }
}

// Sung notes on a vowel: a harmonic voice up to 4 kHz through the vowel's
// formants, each harmonic's level read from the formant curve at its own
// moving frequency, so vibrato ripples the level as a singer's does.
struct Vowel {
  double f1, f2, f3;
};
constexpr Vowel kO{450.0, 800.0, 2830.0}, kI{270.0, 2290.0, 3010.0};

struct SungLine {
  Vowel vowel = kO;
  std::vector<int> keys;
  double len = 2.5, rest = 0.3, vibrato_cents = 50.0, vibrato_hz = 5.5, rate = 16000.0;
  double start(std::size_t k) const { return 0.2 + static_cast<double>(k) * (len + rest); }
};

std::vector<float> sung_line(const SungLine& c) {
  std::vector<float> x(static_cast<std::size_t>((c.start(c.keys.size()) + 0.3) * c.rate), 0.0f);
  // A cascade of three resonators, each of level 1 at 0 Hz.
  auto formants = [&](double f) {
    double a = 1.0;
    for (const auto& [centre, width] : {std::pair{c.vowel.f1, 70.0}, std::pair{c.vowel.f2, 90.0},
                                        std::pair{c.vowel.f3, 130.0}}) {
      const double d = centre * centre - f * f;
      a *= centre * centre / std::sqrt(d * d + width * width * f * f);
    }
    return a;
  };
  for (std::size_t k = 0; k < c.keys.size(); ++k) {
    const double hz = 440.0 * std::pow(2.0, (c.keys[k] - 69) / 12.0);
    const std::size_t a = static_cast<std::size_t>(c.start(k) * c.rate), n = static_cast<std::size_t>(c.len * c.rate);
    double phase = 0.0;
    for (std::size_t i = 0; i < n && a + i < x.size(); ++i) {
      const double t = static_cast<double>(i) / c.rate;
      const double ramp = std::min({1.0, t / 0.04, (c.len - t) / 0.04});
      const double f = hz * std::pow(2.0, c.vibrato_cents / 1200.0 * std::sin(2.0 * std::numbers::pi * c.vibrato_hz * t));
      double v = 0.0;
      for (int h = 1; h * f < 4000.0; ++h) v += formants(h * f) * std::sin(h * phase) / std::sqrt(h);
      x[a + i] = static_cast<float>(0.02 * ramp * v);
      phase += 2.0 * std::numbers::pi * f / c.rate;
    }
  }
  return x;
}

// Held sung notes with vibrato are one syllable each, whatever the vowel,
// the vibrato's depth and rate; and with the right count expected, each
// note is its syllable.
TEST(Syllables, EachSungNoteWithVibratoIsOneSyllable) {
  std::vector<std::pair<std::string, SungLine>> cases;
  for (double cents : {20.0, 50.0, 75.0})
    for (double rate : {5.0, 6.5})
      for (const auto& [name, v] : {std::pair{"o", kO}, std::pair{"i", kI}})
        cases.push_back({std::string("two held ") + name + ", " + std::to_string(cents) + " cents at " +
                             std::to_string(rate) + " Hz",
                         {.vowel = v, .keys = {57, 60}, .vibrato_cents = cents, .vibrato_hz = rate}});
  cases.push_back({"eight notes on o", {.keys = {57, 59, 60, 62, 64, 62, 60, 57}, .len = 0.5, .rest = 0.1}});
  cases.push_back({"eight notes on i", {.vowel = kI, .keys = {57, 59, 60, 62, 64, 62, 60, 57}, .len = 0.5, .rest = 0.1}});
  analyzer::JobCtx ctx;
  for (const auto& [name, c] : cases) {
    const auto x = sung_line(c);
    for (const std::optional<uint32_t> expected : {std::optional<uint32_t>{}, std::optional<uint32_t>(c.keys.size())}) {
      const std::string what = name + (expected ? ", expected" : "");
      auto got = analyzer::syllables::detect(x, expected, ctx, static_cast<float>(c.rate));
      ASSERT_TRUE(got.ok());
      if (got->size() != c.keys.size()) {
        ADD_FAILURE() << what << ": " << got->size() << " syllables for " << c.keys.size();
        continue;
      }
      for (std::size_t k = 0; k < c.keys.size(); ++k) {
        EXPECT_NEAR((*got)[k].startSec, c.start(k), 0.045) << what << ", syllable " << k;
        EXPECT_NEAR((*got)[k].endSec, c.start(k) + c.len, 0.08) << what << ", syllable " << k;
        EXPECT_TRUE((*got)[k].voiced) << what << ", syllable " << k;
      }
    }
  }
}

// A sung line without breaks: each syllable a vowel on its key, opened by a
// voiced consonant (its own formants, 10 dB down, crossfaded into the vowel
// over 20 ms) or by nothing, the voice a harmonic tone through the formants,
// with vibrato (and the level ripple it brings) over the whole line.
struct Formants {
  double f1, f2, f3, gain = 1.0;
};
constexpr Formants kA{730.0, 1090.0, 2440.0}, kE{530.0, 1840.0, 2480.0}, kU{300.0, 870.0, 2240.0},
    kOh{500.0, 900.0, 2400.0}, kEe{300.0, 2300.0, 3000.0}, kL{360.0, 1050.0, 2700.0, 0.32};

struct Syllable {
  int key;
  Formants vowel;
  bool l = false;  // opened by /l/
};

struct LegatoLine {
  std::vector<Syllable> syllables;
  double len = 0.3, consonant = 0.06, vibrato_cents = 0.0, vibrato_hz = 5.5, rate = 44100.0;
  // Formants as narrow bells over a floor rather than resonators: a note's
  // harmonics can fall between a vowel's formants, so that the vowel is
  // quieter than its /l/.
  bool narrow = false;
  double start(std::size_t k) const { return 0.25 + static_cast<double>(k) * len; }
};

std::vector<float> legato_line(const LegatoLine& c) {
  const std::size_t total = static_cast<std::size_t>((c.start(c.syllables.size()) + 0.25) * c.rate);
  std::vector<float> x(total, 0.0f);
  auto gain = [&](const Formants& v, double f) {
    if (c.narrow) {
      double a = 0.02;
      for (const auto& [centre, width, level] : {std::tuple{v.f1, 70.0, 1.0}, std::tuple{v.f2, 90.0, 0.6},
                                                 std::tuple{v.f3, 130.0, 0.3}})
        a += level * std::exp(-0.5 * (f - centre) * (f - centre) / (width * width));
      return v.gain * a;
    }
    double a = v.gain;
    for (const auto& [centre, width] : {std::pair{v.f1, 70.0}, std::pair{v.f2, 90.0}, std::pair{v.f3, 130.0}}) {
      const double d = centre * centre - f * f;
      a *= centre * centre / std::sqrt(d * d + width * width * f * f);
    }
    return a;
  };
  double phase = 0.0;
  const double begin = c.start(0), end = c.start(c.syllables.size());
  for (std::size_t i = static_cast<std::size_t>(begin * c.rate); i < static_cast<std::size_t>(end * c.rate); ++i) {
    const double t = static_cast<double>(i) / c.rate;
    const std::size_t k = std::min(static_cast<std::size_t>((t - begin) / c.len), c.syllables.size() - 1);
    const Syllable& syl = c.syllables[k];
    const double in = t - c.start(k);
    // The vowel's share: 0 through the consonant, then rising over 20 ms.
    const double w = syl.l ? std::clamp((in - c.consonant) / 0.02, 0.0, 1.0) : 1.0;
    const double f = 440.0 * std::pow(2.0, (syl.key - 69) / 12.0) *
                     std::pow(2.0, c.vibrato_cents / 1200.0 * std::sin(2.0 * std::numbers::pi * c.vibrato_hz * t));
    double v = 0.0;
    for (int h = 1; h * f < 4000.0; ++h)
      v += (w * gain(syl.vowel, h * f) + (1.0 - w) * gain(kL, h * f)) * std::sin(h * phase) / std::sqrt(h);
    const double ramp = std::min({1.0, (t - begin) / 0.04, (end - t) / 0.04});
    x[i] = static_cast<float>(0.01 * ramp * v);
    phase += 2.0 * std::numbers::pi * f / c.rate;
  }
  return x;
}

// Syllables sung on one note, each opened by an /l/, are a syllable each,
// with or without vibrato: the /l/ changes the sound's colour however little
// the level dips (near the note's own pitch an /l/ is hardly quieter than
// the vowel). Held notes with vibrato of half a semitone and more, or a level
// swinging at the vibrato's rate, are one syllable each: the colour holds.
TEST(Syllables, SyllablesOnOneNoteAndHeldNotesWithVibrato) {
  auto eight = [](int key, std::vector<Formants> vowels, bool l) {
    std::vector<Syllable> out;
    for (std::size_t k = 0; k < 8; ++k) out.push_back({key, vowels[k % vowels.size()], l});
    return out;
  };
  std::vector<std::pair<std::string, LegatoLine>> cases;
  for (int key : {62, 66, 70})
    for (double len : {0.26, 0.38})
      cases.push_back({"la le lu on key " + std::to_string(key) + ", " + std::to_string(len) + " s",
                       {.syllables = eight(key, {kA, kE, kU}, true), .len = len}});
  cases.push_back({"lu x8 on key 69", {.syllables = eight(69, {kU}, true)}});
  // Vibrato under half a semitone on such a line: the /l/ still parts them.
  for (const auto& [key, cents, hz] : {std::tuple{65, 35.0, 6.5}, std::tuple{65, 45.0, 6.0}, std::tuple{66, 30.0, 6.0},
                                       std::tuple{66, 40.0, 5.5}, std::tuple{67, 40.0, 6.5}, std::tuple{67, 45.0, 5.5}})
    cases.push_back({"la le lu on key " + std::to_string(key) + ", vibrato " + std::to_string(cents) + " cents at " +
                         std::to_string(hz) + " Hz",
                     {.syllables = eight(key, {kA, kE, kU}, true), .vibrato_cents = cents, .vibrato_hz = hz}});
  cases.push_back({"la x8 on key 64 at 16 kHz", {.syllables = eight(64, {kA}, true), .rate = 16000.0}});
  // A bright "a" on narrow formants that the harmonics of key 64 fall
  // between: its /l/ is louder in the band than the vowel, whose level
  // ripples with the vibrato above the /l/'s. Each /l/ still starts one.
  cases.push_back({"bright la x8 on key 64, /l/ louder than the vowel, vibrato 45 cents at 6 Hz",
                   {.syllables = eight(64, {{780.0, 1150.0, 2500.0}}, true), .len = 0.5, .consonant = 0.07,
                    .vibrato_cents = 45.0, .vibrato_hz = 6.0, .narrow = true}});
  for (double cents : {50.0, 80.0})
    for (double hz : {5.0, 6.5})
      for (const auto& [name, v] : {std::pair{"a", kA}, std::pair{"u", kU}})
        cases.push_back({std::string("held ") + name + " and e, vibrato " + std::to_string(cents) + " cents at " +
                             std::to_string(hz) + " Hz",
                         {.syllables = {{63, v}, {58, kE, true}}, .len = 2.2, .vibrato_cents = cents,
                          .vibrato_hz = hz}});
  // A held "o" on key 64 whose level ripples under the vibrato more deeply
  // than it dips at the /l/ of the next note: the next note still starts at
  // its /l/, not at a dip of the note before.
  for (const auto& [cents, hz] : {std::pair{50.0, 5.5}, std::pair{50.0, 6.5}, std::pair{65.0, 5.0},
                                  std::pair{80.0, 5.5}, std::pair{80.0, 6.5}})
    cases.push_back({"held o and li, vibrato " + std::to_string(cents) + " cents at " + std::to_string(hz) + " Hz",
                     {.syllables = {{64, kOh}, {67, kEe, true}}, .len = 2.5, .consonant = 0.07,
                      .vibrato_cents = cents, .vibrato_hz = hz, .narrow = true}});
  analyzer::JobCtx ctx;
  for (const auto& [name, c] : cases) {
    const auto x = legato_line(c);
    auto got = analyzer::syllables::detect(x, std::nullopt, ctx, static_cast<float>(c.rate));
    ASSERT_TRUE(got.ok());
    // Every syllable starts within 80 ms of one found; a held note may end
    // in a short syllable of its own, no more (at most twice the notes).
    const std::size_t most = c.syllables.size() == 2 ? 4 : c.syllables.size();
    EXPECT_LE(got->size(), most) << name;
    for (std::size_t k = 0; k < c.syllables.size(); ++k) {
      bool found = false;
      for (const auto& g : *got) found = found || std::fabs(g.startSec - c.start(k)) <= 0.08;
      EXPECT_TRUE(found) << name << ", syllable " << k << " of " << got->size() << " found";
    }
  }
}

// The same sung line gives the same syllables at every sample rate it may
// be written at: a detector frame or a spectrum window whose length rounds
// differently per rate must not move a syllable in or out.
TEST(Syllables, TheSameLineGivesTheSameCountAtEverySampleRate) {
  const Formants vowels[] = {kA, kE, kU, kOh, kEe};
  const int steps[] = {0, 2, 4, 5, 7, -1, -3};
  const double lens[] = {0.2, 0.25, 0.3, 0.4};
  const double consonants[] = {0.04, 0.06, 0.08};
  const double vibratos[] = {0.0, 0.0, 20.0, 40.0};
  analyzer::JobCtx ctx;
  for (unsigned seed = 1; seed <= 24; ++seed) {
    std::mt19937 rng(seed);
    auto pick = [&](const auto& list) { return list[rng() % std::size(list)]; };
    const bool melisma = seed % 4 == 0;
    const int base = 55 + static_cast<int>(rng() % 18);
    LegatoLine c{.len = pick(lens), .consonant = pick(consonants), .vibrato_cents = pick(vibratos),
                 .narrow = seed % 3 == 0};
    for (std::size_t k = 0, n = 4 + rng() % 6; k < n; ++k)
      c.syllables.push_back({base + pick(steps), melisma && k > 0 ? c.syllables[0].vowel : pick(vowels),
                             !(melisma && k > 0)});
    std::vector<std::size_t> counts;
    std::string seen;
    for (double rate : {22050.0, 32000.0, 44100.0, 48000.0, 96000.0}) {
      c.rate = rate;
      auto got = analyzer::syllables::detect(legato_line(c), std::nullopt, ctx, static_cast<float>(rate));
      ASSERT_TRUE(got.ok());
      counts.push_back(got->size());
      seen += " " + std::to_string(got->size());
    }
    EXPECT_TRUE(std::all_of(counts.begin(), counts.end(), [&](std::size_t n) { return n == counts[0]; }))
        << "line " << seed << " (" << c.syllables.size() << " notes" << (melisma ? ", a melisma" : "")
        << "), syllables at 22.05, 32, 44.1, 48 and 96 kHz:" << seen;
  }
}

TEST(Syllables, MedianF0NeedsItsMinimumOfVoicedFrames) {
  std::vector<VoiceFrame> frames(5);
  frames[1] = {true, 200.0f, 0.1f, 0.1f};
  frames[3] = {true, 220.0f, 0.1f, 0.1f};
  EXPECT_FALSE(analyzer::syllables::median_f0(frames, 3).has_value());
  EXPECT_EQ(analyzer::syllables::median_f0(frames, 2), 220.0f);  // the upper middle
  EXPECT_FALSE(analyzer::syllables::median_f0(std::vector<VoiceFrame>(3), 0).has_value());
}

}  // namespace syllables_test
