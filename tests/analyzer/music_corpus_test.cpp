// A few pieces of the labelled music corpus (rendered from MIDI with the
// General MIDI soundfont) through the real analyzer, held to loose floors
// well under what the analyzer reaches today. The full scores are a
// benchmark: scripts/score-analysis.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/proc.h"
#include "support/sh.h"

namespace music_corpus_test {

using nlohmann::json;
using testsupport::Proc;
using testsupport::TempDir;
using namespace std::chrono_literals;

std::string analyzer_exe() { return testsupport::bin_path("zelvo-studio-analyzer"); }

// Nearest-first one-to-one matches of two time lists within `window`.
size_t matches(std::vector<float> ref, std::vector<float> est, float window) {
  struct Pair {
    float d;
    size_t r, e;
  };
  std::vector<Pair> pairs;
  for (size_t i = 0; i < ref.size(); ++i) {
    for (size_t j = 0; j < est.size(); ++j) {
      if (std::fabs(ref[i] - est[j]) <= window) pairs.push_back({std::fabs(ref[i] - est[j]), i, j});
    }
  }
  std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.d < b.d; });
  std::vector<bool> ur(ref.size()), ue(est.size());
  size_t n = 0;
  for (const Pair& p : pairs) {
    if (ur[p.r] || ue[p.e]) continue;
    ur[p.r] = ue[p.e] = true;
    ++n;
  }
  return n;
}

float f_measure(const std::vector<float>& ref, const std::vector<float>& est, float window) {
  if (ref.empty() && est.empty()) return 1.0f;
  const float tp = static_cast<float>(matches(ref, est, window));
  return tp == 0.0f ? 0.0f : 2.0f * tp / static_cast<float>(ref.size() + est.size());
}

class MusicCorpus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const std::string cmd = std::string("/usr/bin/python3 ") + ZELVO_ANALYZER_TEST_DIR +
                            "/../fixtures/music/make_corpus.py " + dsptest::q(dir_->path()) +
                            " pop_c_100 short_c_120 drums_rock_96 bass_finger_e1 flute_melody march_eb_168 drums_16th_124"
                            " drums_68_90 inversions_c_90 solo_piano_eb_96 strings_d_minor_76 band_nodrums_a_116"
                            " waltz_nodrums_f_138 shuffle_band_bb_112 pluck_c_120 pluck_d_120 pluck_f_120 pop_g_96 pop_e_120"
                            " solo_marimba solo_muted_guitar kit_56 kit_61 kit_62 kit_64 verse_piano_chorus_strings_100"
                            " strings_bass_eighths_96 shuffle_d_84 metal_e_168 metal_d_176 loop_2bars_rock_124"
                            " loop_2bars_16th_128 loop_2bars_rock_174 dembow_a_minor_96 dembow_e_minor_92 dembow_f_minor_94"
                            " country_band_g_100 tango_chords_a_minor_120 blues_12_8_twice_e_70 tenor_tongued_g3_100"
                            " tenor_tongued_g3_120 tenor_tongued_g3_140 tenor_tongued_d3_100 tenor_tongued_d3_120"
                            " tenor_tongued_d3_140 tenor_even_g3_100 tenor_even_d3_100 tenor_tongued_bb3_120"
                            " tenor_tongued_d4_140"
                            " jazz_waltz_f_120 jazz_waltz_bb_150 jazz_waltz_c_180 jazz_waltz_e_120";
    ASSERT_TRUE(dsptest::sh(cmd)) << cmd;
  }
  static void TearDownTestSuite() { delete dir_; }
  static json truth(const std::string& name) {
    std::ifstream in(dir_->file(name + ".json"));
    return json::parse(in);
  }
  static json run(const std::string& cmd, json args) {
    Proc p(analyzer_exe());
    auto r = p.job({{"cmd", cmd}, {"id", 1}, {"args", std::move(args)}}, 120000ms);
    if (!r) return json{};
    const json a = r->answer();
    EXPECT_EQ(a.value("ok", false), true) << a.dump();
    return a.value("data", json::object());
  }
  static TempDir* dir_;
};
TempDir* MusicCorpus::dir_ = nullptr;

std::vector<float> times(const json& list, const char* field, const std::string& role = "") {
  std::vector<float> out;
  for (const json& x : list) {
    if (role.empty() || x.value("role", "") == role) out.push_back(x[field].get<float>());
  }
  return out;
}

// A chord's quality as major or minor: a seventh counts as its triad.
std::string maj_or_min(const std::string& quality) {
  if (quality == "7" || quality == "maj7") return "maj";
  if (quality == "m7") return "min";
  return quality;
}

// Of the truth's chord time while the music plays, the share the answer
// gives the right root, and the right root and major or minor.
std::pair<float, float> chords_right(const json& t, const json& d) {
  const float end = t.value("musicEndSec", 1e9f);
  float total = 0, root = 0, both = 0;
  for (const json& c : t["chords"]) {
    const float s = c["startSec"], e = std::min(c["endSec"].get<float>(), end);
    if (e <= s) continue;
    total += e - s;
    for (const json& x : d["chords"]) {
      const float o = std::min(e, x["endSec"].get<float>()) - std::max(s, x["startSec"].get<float>());
      if (o <= 0 || x["root"] != c["root"]) continue;
      root += o;
      if (maj_or_min(x["quality"]) == c["quality"]) both += o;
    }
  }
  return {total > 0 ? root / total : 0.0f, total > 0 ? both / total : 0.0f};
}

TEST_F(MusicCorpus, PopSongTempoKeyChordsAndSections) {
  const json t = truth("pop_c_100");
  const json d = run("analyze", {{"path", dir_->file("pop_c_100.wav")}, {"sections", true}});
  ASSERT_TRUE(d.contains("tempo"));
  EXPECT_NEAR(d["tempo"]["bpm"].get<float>(), 100.0f, 4.0f);
  // The key of C–G–Am–F is C major, not its relative minor.
  EXPECT_EQ(d["key"]["name"], "C");
  const auto [root, both] = chords_right(t, d);
  EXPECT_GE(root, 0.85f);
  EXPECT_GE(both, 0.7f);
  const json downs = d["beats"]["downbeats"];
  EXPECT_GE(f_measure(t["downbeats"].get<std::vector<float>>(), downs.get<std::vector<float>>(), 0.07f), 0.8f);
  // ABAB: the B section starts on the chord the A section ends with.
  std::vector<float> bounds, truth_bounds;
  for (size_t i = 1; i < d["sections"].size(); ++i) bounds.push_back(d["sections"][i]["startSec"]);
  for (size_t i = 1; i < t["sections"].size(); ++i) truth_bounds.push_back(t["sections"][i]["startSec"]);
  EXPECT_GE(matches(truth_bounds, bounds, 0.3f), 2u);  // within half a beat
}

// Nearly every reported downbeat starts a bar, and at least 45 % of the bars
// are found (a bar of four beats over two bars of 6/8 counts): a march whose
// kick falls on every beat, a 16th-note loop and a 6/8 loop, both starting
// with a hit at 0 s, held chords with a bass on beats 1 and 3 only,
// metal's double kick on every eighth under the snare on 2 and 4,
// dembows, a kick on every beat under a snare's 3 + 3 + 2 sixteenths, and
// jazz waltzes, a walking bass with the root on 1 under piano chords on 2.
// Nearly every beat is on one played.
TEST_F(MusicCorpus, DownbeatsStartBars) {
  for (const char* name : {"march_eb_168", "drums_16th_124", "drums_68_90", "inversions_c_90", "metal_e_168",
                           "metal_d_176", "dembow_a_minor_96", "dembow_e_minor_92", "dembow_f_minor_94",
                           "jazz_waltz_f_120", "jazz_waltz_bb_150", "jazz_waltz_c_180", "jazz_waltz_e_120"}) {
    const json t = truth(name);
    const json d = run("analyze", {{"path", dir_->file(std::string(name) + ".wav")}, {"sections", false}});
    ASSERT_TRUE(d.contains("tempo") && d["tempo"].is_object()) << name;
    const float bpm = t["bpm"].get<float>();
    EXPECT_NEAR(d["tempo"]["bpm"].get<float>(), bpm, 0.04f * bpm) << name;
    const float end = t["musicEndSec"].get<float>() + 0.035f;
    std::vector<float> est;
    for (const json& x : d["beats"]["downbeats"]) {
      if (x.get<float>() <= end) est.push_back(x.get<float>());
    }
    std::vector<float> beats;
    for (const json& x : d["beats"]["times"]) {
      if (x.get<float>() <= end) beats.push_back(x.get<float>());
    }
    EXPECT_GE(f_measure(t["beats"].get<std::vector<float>>(), beats, 0.07f), 0.9f) << name;
    const auto ref = t["downbeats"].get<std::vector<float>>();
    const size_t tp = matches(ref, est, 0.07f);
    EXPECT_FALSE(est.empty()) << name;
    EXPECT_GE(static_cast<float>(tp), 0.9f * static_cast<float>(est.size())) << name;
    EXPECT_GE(static_cast<float>(tp), 0.45f * static_cast<float>(ref.size())) << name;
  }
}

// Drum loops of two bars, cut to their length (under 4 s), have a tempo
// and its confidence: the one played, or its half, as the same groove's
// longer take is read.
TEST_F(MusicCorpus, TwoBarLoopsHaveATempo) {
  for (const char* name : {"loop_2bars_rock_124", "loop_2bars_16th_128", "loop_2bars_rock_174"}) {
    const json t = truth(name);
    const json d = run("analyze", {{"path", dir_->file(std::string(name) + ".wav")}, {"sections", false}});
    ASSERT_TRUE(d.contains("tempo") && d["tempo"].is_object()) << name;
    const float bpm = t["bpm"].get<float>(), got = d["tempo"]["bpm"].get<float>();
    EXPECT_TRUE(std::fabs(got / bpm - 1.0f) < 0.04f || std::fabs(2.0f * got / bpm - 1.0f) < 0.04f)
        << name << ": " << got;
    EXPECT_GT(d["tempo"]["confidence"].get<float>(), 0.0f) << name;
  }
}

TEST_F(MusicCorpus, ShortSongHasTwoSections) {
  const json d = run("analyze", {{"path", dir_->file("short_c_120.wav")}, {"sections", true}});
  ASSERT_EQ(d["sections"].size(), 2u);
  EXPECT_NEAR(d["sections"][1]["startSec"].get<float>(), 8.0f, 0.25f);  // within half a beat
}

// Choruses in the verse's band with other chords, each led in by a tom fill
// and the lead's pick-up: the fill moves the sound's change off the bar
// line, and the section starts on the bar where the chorus comes in.
TEST_F(MusicCorpus, ChorusesStartOnTheBarWhereTheyComeIn) {
  for (const char* name : {"country_band_g_100", "tango_chords_a_minor_120"}) {
    const json t = truth(name);
    const json d = run("analyze", {{"path", dir_->file(std::string(name) + ".wav")}, {"sections", true}});
    std::vector<float> bounds, truth_bounds;
    std::string labels;
    for (size_t i = 1; i < d["sections"].size(); ++i) bounds.push_back(d["sections"][i]["startSec"]);
    for (size_t i = 1; i < t["sections"].size(); ++i) truth_bounds.push_back(t["sections"][i]["startSec"]);
    for (const json& x : d["sections"]) labels += x["label"].get<std::string>();
    const float half_beat = 30.0f / t["bpm"].get<float>();
    EXPECT_EQ(matches(truth_bounds, bounds, half_beat), truth_bounds.size()) << name;
    EXPECT_EQ(bounds.size(), truth_bounds.size()) << name;
    EXPECT_EQ(labels, "ABAB") << name;
  }
}

// Two choruses of a twelve-bar blues in 12/8, held chords in one sound: one
// section, however its turnaround bars read.
TEST_F(MusicCorpus, ABluesTwiceRoundIsOneSection) {
  const json d = run("analyze", {{"path", dir_->file("blues_12_8_twice_e_70.wav")}, {"sections", true}});
  ASSERT_FALSE(d["sections"].empty());
  for (const json& x : d["sections"]) EXPECT_EQ(x["label"], "A") << x.dump();
}

TEST_F(MusicCorpus, DrumRolesOnTheGeneralMidiKit) {
  const json t = truth("drums_rock_96");
  const json d = run("analyze", {{"path", dir_->file("drums_rock_96.wav")}, {"drums", true}, {"sections", false}});
  // Hats over kicks and snares count; a kick at 0 s is a kick.
  for (const char* role : {"kick", "snare", "hat", "openhat"}) {
    EXPECT_GE(f_measure(times(t["drums"], "timeSec", role), times(d["drumHits"], "timeSec", role), 0.05f), 0.7f)
        << role;
  }
  ASSERT_FALSE(d["drumHits"].empty());
  EXPECT_LT(d["drumHits"][0]["timeSec"].get<float>(), 0.05f);
  EXPECT_EQ(d["drumHits"][0]["role"], "kick");
}

// Pop progressions in major keys that start on the tonic name the major
// key, not its relative minor: sox's plucked string (whose loud bass notes
// favour the vi chord's root), General MIDI bands and jazz waltzes whose
// I vi ii V iii vi ii V holds five minor bars in eight.
TEST_F(MusicCorpus, PopProgressionsAreInTheirMajorKey) {
  for (const char* name : {"pluck_c_120", "pluck_d_120", "pluck_f_120", "pop_g_96", "pop_e_120",
                           "jazz_waltz_c_180", "jazz_waltz_e_120"}) {
    const json t = truth(name);
    const json d = run("analyze", {{"path", dir_->file(std::string(name) + ".wav")}, {"sections", false}});
    ASSERT_TRUE(d.contains("key") && d["key"].is_object()) << name;
    EXPECT_EQ(d["key"]["mode"], "major") << name;
    const char* names[] = {"C", "Db", "D", "Eb", "E", "F", "F#", "G", "Ab", "A", "Bb", "B"};
    EXPECT_EQ(d["key"]["tonic"], names[t["key"]["tonic"].get<int>()]) << name;
  }
}

// Pitched onsets are no drum hits: solo piano, strings, a band and a waltz
// without drums get next to none.
TEST_F(MusicCorpus, NoDrumHitsWithoutDrums) {
  for (const char* name : {"solo_piano_eb_96", "strings_d_minor_76", "band_nodrums_a_116", "waltz_nodrums_f_138"}) {
    const json d = run("analyze", {{"path", dir_->file(std::string(name) + ".wav")}, {"drums", true}, {"sections", false}});
    EXPECT_LE(d["drumHits"].size(), 4u) << name;
  }
}

// A mallet's or a muted string's attack is noise from 800 Hz up, as a
// snare's is, but only a few partials above 5 kHz: no snare.
TEST_F(MusicCorpus, MalletsAndMutedStringsAreNoSnares) {
  for (const char* name : {"solo_marimba", "solo_muted_guitar"}) {
    const json d = run("analyze", {{"path", dir_->file(std::string(name) + ".wav")}, {"drums", true}, {"sections", false}});
    EXPECT_LE(times(d["drumHits"], "timeSec", "snare").size(), 20u) << name;
  }
}

// Sixteen strokes of a hand drum or a cowbell, each alone: struck in the
// middle of the spectrum like a snare, but with no wires ringing on above
// 5 kHz, they are percussion.
TEST_F(MusicCorpus, HandPercussionIsPerc) {
  for (const char* name : {"kit_56", "kit_61", "kit_62", "kit_64"}) {
    const json t = truth(name);
    const json d = run("analyze", {{"path", dir_->file(std::string(name) + ".wav")}, {"drums", true}, {"sections", false}});
    const auto ref = times(t["drums"], "timeSec");
    EXPECT_GE(matches(ref, times(d["drumHits"], "timeSec", "perc"), 0.05f), ref.size() / 2) << name;
    EXPECT_LE(times(d["drumHits"], "timeSec", "snare").size(), 2u) << name;
  }
}

// A shuffle whose piano and bass play on the swung eighths with the hats:
// the chords neither hide the hats nor pass for kicks and snares.
TEST_F(MusicCorpus, ShuffleDrumsUnderPianoAndBass) {
  const json t = truth("shuffle_band_bb_112");
  const json d =
      run("analyze", {{"path", dir_->file("shuffle_band_bb_112.wav")}, {"drums", true}, {"sections", false}});
  for (const char* role : {"kick", "snare", "hat"}) {
    EXPECT_GE(f_measure(times(t["drums"], "timeSec", role), times(d["drumHits"], "timeSec", role), 0.05f), 0.75f)
        << role;
  }
}

// Kicks alone under a piano chord on every beat, then a rock kit under
// loud held strings that hide many of its hits' rise from 800 Hz up: the
// kicks hidden so say nothing of what the piano's kicks rise there, and
// those kicks get no snare.
TEST_F(MusicCorpus, KicksUnderPianoGetNoSnareBeforeAStringsChorus) {
  const json t = truth("verse_piano_chorus_strings_100");
  const json d = run("analyze", {{"path", dir_->file("verse_piano_chorus_strings_100.wav")}, {"drums", true},
                                 {"sections", false}});
  const float chorus = t["sections"][1]["startSec"].get<float>() - 0.05f;
  std::vector<float> verse_kicks, verse_snares, ref_snares, chorus_snares;
  for (const json& x : d["drumHits"]) {
    const float s = x["timeSec"];
    if (s < chorus && x["role"] == "kick") verse_kicks.push_back(s);
    if (s < chorus && x["role"] == "snare") verse_snares.push_back(s);
    if (s >= chorus && x["role"] == "snare") chorus_snares.push_back(s);
  }
  for (const json& x : t["drums"]) {
    if (x["role"] == "snare") ref_snares.push_back(x["timeSec"]);
  }
  const auto ref_kicks = times(t["drums"], "timeSec", "kick");
  EXPECT_GE(matches(ref_kicks, verse_kicks, 0.05f), 14u);  // of the verse's 16
  EXPECT_LE(verse_snares.size(), 1u);
  EXPECT_GE(f_measure(ref_snares, chorus_snares, 0.05f), 0.8f);
}

// Loud held strings over a finger bass in eighths: each snare is struck as
// a bass note starts, which, with the strings, hides its rise from 800 Hz up
// and leaves less than half of its body's rise percussive. The snares are
// found, and not taken for kicks.
TEST_F(MusicCorpus, SnaresUnderHeldStringsOverABassInEighths) {
  const json t = truth("strings_bass_eighths_96");
  const json d =
      run("analyze", {{"path", dir_->file("strings_bass_eighths_96.wav")}, {"drums", true}, {"sections", false}});
  const auto ref_snares = times(t["drums"], "timeSec", "snare");
  ASSERT_EQ(ref_snares.size(), 16u);
  EXPECT_GE(f_measure(ref_snares, times(d["drumHits"], "timeSec", "snare"), 0.05f), 0.7f);
  EXPECT_LE(matches(ref_snares, times(d["drumHits"], "timeSec", "kick"), 0.05f), 4u);
  EXPECT_GE(matches(times(t["drums"], "timeSec", "kick"), times(d["drumHits"], "timeSec", "kick"), 0.05f), 15u);
}

TEST_F(MusicCorpus, MonoLinesKeepTheirPitches) {
  struct Case {
    const char* name;
    const char* part;
    size_t at_least;
  };
  // Finger bass E1–E2 (its third partial is its loudest) and a flute melody;
  // twelve eighths tongued on one key by a tenor saxophone, at a player's
  // varied velocities or an even one, each a note of its own.
  const Case cases[] = {{"bass_finger_e1", "bass", 10},         {"flute_melody", "melody", 18},
                        {"tenor_tongued_g3_100", "melody", 12}, {"tenor_tongued_g3_120", "melody", 12},
                        {"tenor_tongued_g3_140", "melody", 12}, {"tenor_tongued_d3_100", "melody", 12},
                        {"tenor_tongued_d3_120", "melody", 12}, {"tenor_tongued_d3_140", "melody", 12},
                        {"tenor_even_g3_100", "melody", 12},    {"tenor_even_d3_100", "melody", 12},
                        {"tenor_tongued_bb3_120", "melody", 12}, {"tenor_tongued_d4_140", "melody", 12}};
  for (const Case& c : cases) {
    const json t = truth(c.name);
    const json d = run("transcribe", {{"path", dir_->file(std::string(c.name) + ".wav")}, {"mode", "mono"}});
    size_t right = 0;
    for (int key = 0; key < 128; ++key) {
      std::vector<float> ref, est;
      for (const json& n : t["notes"][c.part]) {
        if (n["key"] == key) ref.push_back(n["startSec"]);
      }
      for (const json& n : d["notes"]) {
        if (n["key"] == key) est.push_back(n["startSec"]);
      }
      right += matches(ref, est, 0.15f);
    }
    EXPECT_GE(right, c.at_least) << c.name;
  }
}

// A 6/8 piece, two dotted quarters to the bar: the downbeat and chord-change
// rules, made on music in three and four, leave its chords as they were.
TEST_F(MusicCorpus, ChordsOfASixEightPiece) {
  const json t = truth("shuffle_d_84");
  const json d = run("analyze", {{"path", dir_->file("shuffle_d_84.wav")}, {"sections", true}});
  ASSERT_TRUE(d.contains("chords"));
  const auto [root, both] = chords_right(t, d);
  EXPECT_GE(root, 0.85f);
  EXPECT_GE(both, 0.75f);
}

}  // namespace music_corpus_test

namespace music_corpus_test {

// Tunes in parts played twice running: fiddle tunes (AABB) and marches
// (two strains and a trio, one led in by an intro), each part eight or
// sixteen bars whose chords change from its first half to its second. The
// sections are the parts: every boundary found is one, every place one part
// gives way to another is found, and the letters follow the parts.
TEST_F(MusicCorpus, TunesInPartsHaveTheirPartsForSections) {
  const char* names[] = {"bluegrass_a_b_190", "bluegrass_aabb_g_188", "bluegrass_aabb_a_192", "march_aabbcc_f_116",
                         "march_intro_aabbcc_bb_120"};
  std::string cmd = std::string("/usr/bin/python3 ") + ZELVO_ANALYZER_TEST_DIR + "/../fixtures/music/make_corpus.py " +
                    dsptest::q(dir_->path());
  for (const char* name : names) cmd += std::string(" ") + name;
  ASSERT_TRUE(dsptest::sh(cmd)) << cmd;
  // Letters in the order first heard, a letter played again running once.
  auto parts = [](const std::vector<std::string>& labels) {
    std::vector<std::string> seen;
    std::string out;
    for (size_t i = 0; i < labels.size(); ++i) {
      if (i > 0 && labels[i] == labels[i - 1]) continue;
      auto it = std::find(seen.begin(), seen.end(), labels[i]);
      if (it == seen.end()) it = seen.insert(seen.end(), labels[i]);
      out += static_cast<char>('A' + (it - seen.begin()));
    }
    return out;
  };
  for (const char* name : names) {
    const json t = truth(name);
    const json d = run("analyze", {{"path", dir_->file(std::string(name) + ".wav")}, {"sections", true}});
    std::vector<float> bounds, truth_bounds, changes;
    std::vector<std::string> labels, truth_labels;
    for (size_t i = 0; i < d["sections"].size(); ++i) {
      if (i > 0) bounds.push_back(d["sections"][i]["startSec"]);
      labels.push_back(d["sections"][i]["label"]);
    }
    for (size_t i = 0; i < t["sections"].size(); ++i) {
      truth_labels.push_back(t["sections"][i]["label"]);
      if (i == 0) continue;
      truth_bounds.push_back(t["sections"][i]["startSec"]);
      if (truth_labels[i] != truth_labels[i - 1]) changes.push_back(t["sections"][i]["startSec"]);
    }
    const float half_beat = 30.0f / t["bpm"].get<float>();
    EXPECT_EQ(matches(truth_bounds, bounds, half_beat), bounds.size()) << name << ": " << d["sections"].dump();
    EXPECT_EQ(matches(changes, bounds, half_beat), changes.size()) << name << ": " << d["sections"].dump();
    EXPECT_EQ(parts(labels), parts(truth_labels)) << name;
  }
}

}  // namespace music_corpus_test
