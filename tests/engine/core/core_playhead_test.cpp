// Where the playhead lands after a jump (a range's start, a locate, a
// resume), a gate whose pattern runs from where the song switched it on
// plays as the song plays there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/core/live_edits.h"
#include "engine/core/tempo_map.h"
#include "engine/render/render_support.h"
#include "support/core_rig.h"
#include "support/proc.h"

namespace core_playhead_test {

using engine::protocol::RangeScope;
using nlohmann::json;
using render_support::render_left;
using render_support::rms;

constexpr double kPi = 3.14159265358979323846;
constexpr std::size_t kSecond = 48000;
constexpr std::size_t kFramesPerTick = 25;  // 120 BPM at 48 kHz

// An 8 s sine of 0.5 as one audio clip on channel "c", through a gate in
// "Active param" mode on insert "i", to the master. The gate's Active is
// automated Off, then On from `on` (ticks).
json gate_project(const std::string& path, float pattern, double on) {
  const json gate = {{"g", {{"type", "zelvo.gate"}, {"params", {{"pattern", pattern}, {"trigger", 1}}}}}};
  json p = render_support::clip_project(120, path, 0, 15360, gate, json::object());
  p["transport"]["mode"] = "song";
  p["automations"] = {{"a",
                       {{"target", "insert/i/slot/g/active"},
                        {"points",
                         {{"p0", {{"tick", 0}, {"value", 0}}},
                          {"p1", {{"tick", on}, {"value", 0}}},
                          {"p2", {{"tick", on}, {"value", 1}}},
                          {"p3", {{"tick", 15360}, {"value", 1}}}}}}}};
  p["playlist"]["clips"]["auto"] = {{"kind", "automation"}, {"start", 0}, {"length", 15360}, {"automationId", "a"}};
  return p;
}

std::string sine_wav(const testsupport::TempDir& dir) {
  return render_support::write_signal(dir, "sine.wav", 8 * kSecond, [](std::size_t i) {
    return 0.5 * std::sin(2.0 * kPi * 440.0 * static_cast<double>(i) / 48000.0);
  });
}

// The largest difference of `got` from the song's frames from `at` on, over
// got's frames [from, to).
float largest_difference(const std::vector<float>& song, std::size_t at, const std::vector<float>& got,
                         std::size_t from, std::size_t to) {
  float d = 0.0f;
  for (std::size_t i = from; i < to && i < got.size() && at + i < song.size(); ++i)
    d = std::max(d, std::fabs(got[i] - song[at + i]));
  return d;
}

// The gate's gain glides from where a fresh gate starts (open) over a few
// milliseconds; a pattern's edge may fall a frame apart where the song's
// position, summed block by block, rounds otherwise than the range's.
constexpr std::size_t kSettle = 1200;
constexpr float kTolerance = 0.01f;

struct Case {
  const char* what;
  float pattern;
  double on;        // Active switches on here (ticks)
  double from, to;  // the range (ticks)
  // Frames into the range from which it must equal the song: a time
  // pattern reads what came before the range only up to its next cycle.
  std::size_t equal_from;
};

const Case kCases[] = {
    {"Tape stop on at 2 s, range 4-6 s", 4, 3840, 7680, 11520, 0},
    {"Gate 1/16 trance on at beat 2, range from beat 8", 8, 1920, 7680, 15360, 0},
    {"Gate 1/8 on at beat 2.25, range from beat 8", 7, 2160, 7680, 15360, 0},
    // Cycles start at beats 2, 6, 10: from beat 10 the lag reads only the range's own audio.
    {"Half-time on at beat 2, range from beat 8", 0, 1920, 7680, 15360, 2 * 960 * kFramesPerTick},
};

// A range starting after the switch-on plays the pattern where the song has
// it, not started again at the range's start.
TEST(CorePlayhead, ARangeAfterAGateIsSwitchedOnPlaysItAsTheSongDoes) {
  testsupport::TempDir dir;
  const std::string path = sine_wav(dir);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const json p = gate_project(path, c.pattern, c.on);
    const auto song = render_left(p);
    const auto range = render_left(p, RangeScope{c.from, c.to});
    const auto at = static_cast<std::size_t>(c.from) * kFramesPerTick;
    ASSERT_EQ(range.size(), static_cast<std::size_t>(c.to - c.from) * kFramesPerTick);
    const std::size_t from = c.equal_from + kSettle, to = range.size();
    EXPECT_LE(largest_difference(song, at, range, from, to), kTolerance)
        << "range RMS " << rms(range, from, to) << ", song RMS there " << rms(song, at + from, at + to);
  }
}

// Live, a locate to a place after the switch-on and a resume there play the
// gate as the song does.
TEST(CorePlayhead, ALocateOrResumeAfterAGateIsSwitchedOnPlaysItAsTheSongDoes) {
  testsupport::TempDir dir;
  const std::string path = sine_wav(dir);
  for (const Case& c : kCases) {
    for (const bool resume : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.what << (resume ? ", resumed there" : ", located there"));
      live_edits::Live live;
      live.project = gate_project(path, c.pattern, c.on);
      live.project["playlist"]["clips"]["end"] = {{"kind", "audio"}, {"channelId", "c"}, {"start", 19200}, {"length", 1}};
      const auto song = render_left(live.project);
      live.build(true);
      live.play(512);
      const auto at = static_cast<std::size_t>(c.from) * kFramesPerTick;
      live.rig.core->play();
      if (resume) {
        // Played from the start up to there, paused, and played on.
        live.play(at);
        live.rig.core->pause();
        live.play(512);
      } else {
        live.play(kSecond / 2);
        live.rig.core->locate(c.from);
      }
      live.rig.core->play();
      const auto out = live.play(static_cast<std::size_t>(c.to - c.from) * kFramesPerTick);
      // Past the clip's own start ramp and the gate's settling.
      const std::size_t from = c.equal_from + 2400, to = out.left.size();
      EXPECT_LE(largest_difference(song, at, out.left, from, to), kTolerance)
          << "live RMS " << rms(out.left, from, to) << ", song RMS there " << rms(song, at + from, at + to);
    }
  }
}

// Switched on by hand while playing (nothing automates it), the pattern runs
// from the sixteenth it was switched on in, as in a song automated to switch
// it on there; after a locate it runs from the song's start, as in the song
// where it stays on.
TEST(CorePlayhead, AGateSwitchedOnByHandRunsFromThereUntilAJump) {
  testsupport::TempDir dir;
  const std::string path = sine_wav(dir);
  json by_hand = gate_project(path, 8, 0);  // Gate 1/16 trance
  by_hand.erase("automations");
  by_hand["playlist"]["clips"].erase("auto");
  live_edits::Live live;
  live.project = by_hand;
  live.build(true);
  live.play(512);
  live.rig.core->play();
  const std::size_t at = 239 * 512;  // beat 5.099
  live.play(at);
  live.project["mixer"]["inserts"]["i"]["slots"]["g"]["params"]["active"] = 1;
  live.build(false);
  const auto on = live.play(2 * kSecond);
  const auto switched_at_5 = render_left(gate_project(path, 8, 4800));
  EXPECT_LE(largest_difference(switched_at_5, at, on.left, 2400, on.left.size()), kTolerance);

  live.rig.core->locate(8160);  // beat 8.5
  const auto located = live.play(kSecond);
  const auto always_on = render_left(live.project);
  EXPECT_LE(largest_difference(always_on, 8160 * kFramesPerTick, located.left, 2400, located.left.size()), kTolerance);
}

// A render stops inside its last sub-block; effects that follow the song's
// position play that sub-block as the song does, up to the render's last
// frame.
TEST(CorePlayhead, ARenderSoundsAsTheSongDoesToItsLastFrame) {
  testsupport::TempDir dir;
  const std::string path = sine_wav(dir);
  const struct {
    const char* what;
    json slot;
  } effects[] = {
      {"gate 1/16 trance", {{"type", "zelvo.gate"}, {"params", {{"pattern", 8}}}}},
      {"gate half-time", {{"type", "zelvo.gate"}, {"params", {{"pattern", 0}}}}},
      {"synced filter LFO", {{"type", "zelvo.filter"}, {"params", {{"cutoff", 800}, {"lfoDepth", 1}}}}},
      {"synced flanger", {{"type", "zelvo.flanger"}, {"params", {{"sync", 1}, {"division", 4}}}}},
      {"tempo-shaped duck", {{"type", "zelvo.duck"}, {"params", json::object()}}},
  };
  for (const auto& e : effects) {
    SCOPED_TRACE(e.what);
    json p = render_support::clip_project(120, path, 0, 15360, {{"fx", e.slot}}, json::object());
    // The song runs on a bar past the clip, so that no range ends where it does.
    p["playlist"]["clips"]["end"] = {{"kind", "audio"}, {"channelId", "c"}, {"start", 19200}, {"length", 1}};
    const auto song = render_left(p);
    for (const double end : {7000.0, 7681.0, 15360.0}) {
      const auto range = render_left(p, RangeScope{0, end});
      ASSERT_FALSE(range.empty());
      EXPECT_LE(largest_difference(song, 0, range, range.size() - 256, range.size()), 1e-6f) << "range to " << end;
    }
  }
}


// The frequency of a steady tone over [from, to), by its rising zero
// crossings; 0 for fewer than two.
double frequency(const std::vector<float>& v, std::size_t from, std::size_t to) {
  double first = -1.0, last = -1.0;
  int count = 0;
  for (std::size_t i = from + 1; i < to && i < v.size(); ++i)
    if (v[i - 1] < 0.0f && v[i] >= 0.0f) {
      const double x = static_cast<double>(i - 1) + v[i - 1] / (v[i - 1] - v[i]);
      if (first < 0.0) first = x;
      last = x;
      ++count;
    }
  return count >= 2 ? 48000.0 * (count - 1) / (last - first) : 0.0;
}

// In pattern mode the pattern is one clip over a pass of it: a locate, a
// resume or an edit meets its held notes as the song meets the same pattern
// in a clip. A sine pad holds C4 over a whole 2-bar pattern; 1 s into play
// a locate to bar 2, a pause and play, or the note moved to G4: the next
// second sounds as the song does there, by the level of each 50 ms and the
// pitch. Before, the pad was silent after the locate and the resume, and
// kept C4 after the edit.
TEST(CorePlayhead, PatternModeMeetsHeldNotesAsTheSongDoes) {
  const json pad = {{"type", "zelvo.triosc"},
                    {"params", {{"osc1Shape", 0}, {"osc2Level", 0}, {"osc3Level", 0}, {"drift", 0}, {"unisonDetune", 0}}}};
  const json pattern_mode = {
      {"transport", {{"bpm", 120}, {"mode", "pattern"}, {"activePatternId", "p"}}},
      {"samples", json::object()},
      {"channels", {{"k", {{"generator", pad}, {"volume", 1}, {"insertId", "m"}}}}},
      {"mixer", {{"masterId", "m"}, {"inserts", {{"m", {{"name", "Master"}}}}}}},
      {"patterns", {{"p", {{"length", 7680}, {"notes", {{"k", {{"n", {{"tick", 0}, {"dur", 7680}, {"key", 60}, {"vel", 1}}}}}}}}}}},
      {"playlist", {{"clips", json::object()}}}};
  auto to_g = [](json& p) { p["patterns"]["p"]["notes"]["k"]["n"]["key"] = 67; };
  struct Row {
    const char* what;
    std::function<void(live_edits::Live&)> act;
    double at;  // the tick the next second starts from
    bool edited;
  };
  const Row rows[] = {
      {"a locate to bar 2", [](live_edits::Live& l) { l.rig.core->locate(3840); }, 3840, false},
      {"a pause and play",
       [](live_edits::Live& l) {
         l.rig.core->pause();
         l.play(512);
         l.rig.core->play();
       },
       1920, false},
      {"the note moved to G4",
       [&](live_edits::Live& l) {
         to_g(l.project);
         l.build(false);
       },
       1920, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    json song = pattern_mode;
    song["transport"]["mode"] = "song";
    song["playlist"]["clips"]["n"] = {{"kind", "pattern"}, {"start", 0}, {"length", 7680}, {"patternId", "p"}};
    if (row.edited) to_g(song);
    const auto whole = render_left(song);
    live_edits::Live live;
    live.project = pattern_mode;
    live.build(true);
    live.play(512);
    live.rig.core->play();
    live.play(kSecond);
    row.act(live);
    const auto out = live.play(kSecond).left;
    const auto at = static_cast<std::size_t>(row.at) * kFramesPerTick;
    ASSERT_GE(whole.size(), at + kSecond);
    // Past two blocks of an edit and a short ramp.
    double worst_db = 0.0, worst_cents = 0.0;
    for (std::size_t w = 1200; w + 2400 <= kSecond; w += 2400) {
      const double a = rms(out, w, w + 2400), b = rms(whole, at + w, at + w + 2400);
      worst_db = std::max(worst_db, std::fabs(20.0 * std::log10(std::max(a, 1e-4) / std::max(b, 1e-4))));
      const double fa = frequency(out, w, w + 2400), fb = frequency(whole, at + w, at + w + 2400);
      worst_cents = std::max(worst_cents, fa > 0.0 && fb > 0.0 ? std::fabs(1200.0 * std::log2(fa / fb)) : 1200.0);
    }
    EXPECT_LE(worst_db, 1.5) << "dB off the song";
    EXPECT_LE(worst_cents, 5.0) << "cents off the song";
  }
}

// Live, an effect's free-running modulation plays as the render has it
// from the start, however long the effect ran before, and after a locate
// and on a loop pass.
TEST(CorePlayhead, FreeModulationPlaysLiveAsTheRenderHasIt) {
  testsupport::TempDir dir;
  const std::string path = sine_wav(dir);
  const struct {
    const char* what;
    json slot;
    // The echoes of the pass's end still ring 4 s into the next pass (as
    // they should): the song at 8 s holds none.
    bool rings_over_the_wrap = false;
  } rows[] = {
      {"Delay", {{"type", "zelvo.delay"}, {"params", json::object()}}, true},
      {"Chorus", {{"type", "zelvo.chorus"}, {"params", json::object()}}},
      {"Flanger", {{"type", "zelvo.flanger"}, {"params", json::object()}}},
      {"Phaser", {{"type", "zelvo.phaser"}, {"params", json::object()}}},
      {"Tape Echo", {{"type", "zelvo.tapeecho"}, {"params", json::object()}}},
      {"Reverb", {{"type", "zelvo.reverb"}, {"params", json::object()}}},
      {"Filter's free LFO",
       {{"type", "zelvo.filter"}, {"params", {{"cutoff", 1500}, {"lfoSync", 0}, {"lfoDepth", 0.5}, {"lfoRate", 3}}}}},
  };
  // The sine's first second, then its 12 s to 14 s.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    live_edits::Live live;
    live.project = render_support::clip_project(120, path, 0, 1920, {{"fx", row.slot}}, json::object());
    live.project["transport"]["mode"] = "song";
    live.project["playlist"]["clips"]["b"] = {{"kind", "audio"}, {"channelId", "c"}, {"start", 23040},
                                              {"length", 3840}, {"offset", 1920}};
    const auto song = render_left(live.project);
    ASSERT_GE(song.size(), 14 * kSecond);
    // A loop over 8 s to 14 s, whose end falls inside a block.
    live.project["transport"]["loop"] = {{"enabled", true}, {"start", 15360}, {"end", 26880}};
    live.build(true);
    // The effect runs a while before anything plays.
    live.play(40 * 512);
    live.rig.core->play();
    // Played on into the silence, where the insert falls asleep.
    const auto start = live.play(2 * kSecond + kSecond / 2);
    EXPECT_LE(largest_difference(song, 0, start.left, 0, start.left.size()), 1e-6f) << "from the start";
    // A locate to 8 s while asleep, played through to the loop's end and a
    // pass of it; the sine comes again 4 s in, when what played before has
    // died away.
    live.rig.core->locate(15360);
    const auto on = live.play(12 * kSecond + 512);
    EXPECT_LE(largest_difference(song, 8 * kSecond, on.left, 4 * kSecond, 6 * kSecond), 1e-3f) << "after a locate";
    if (!row.rings_over_the_wrap)
      EXPECT_LE(largest_difference(song, 2 * kSecond, on.left, 10 * kSecond, 12 * kSecond), 1e-3f) << "on a loop pass";
  }
}

// A jump, an edit or a loop's wrap looks at the notes that can still sound
// where the playhead lands, however much of the song lies before it: a
// one-shot sampler's sixteenths through a long song, under a tempo point on
// every beat or at a steady tempo.
TEST(CorePlayhead, ATransitionLooksAtTheNotesThatCanStillSoundThereNotAtTheSongBefore) {
  testsupport::TempDir dir;
  // 50 ms, which a note as low as can be plays 32 times slower: 1.6 s.
  const std::string path = render_support::write_signal(dir, "tick.wav", 2400, [](std::size_t) { return 0.25; });
  json notes = json::object();
  for (int i = 0; i < 16; ++i)
    notes["n" + std::to_string(i)] = {{"tick", 240 * i}, {"dur", 120}, {"key", 60}, {"vel", 1}};
  json points = json::object();
  for (int b = 0; b <= 1300; ++b)
    points["p" + std::to_string(b)] = {{"tick", 960 * b}, {"value", ((b % 2 ? 124.0 : 116.0) - 10.0) / 989.0}};
  for (const bool curve : {false, true}) {
    for (const double bars : {64.0, 300.0}) {
      SCOPED_TRACE(testing::Message() << (curve ? "tempo curve, " : "steady, ") << bars << " bars");
      live_edits::Live live;
      live.project = {
          {"transport", {{"bpm", 120}, {"mode", "song"}}},
          {"samples", {{"s", {{"path", path}}}}},
          {"channels",
           {{"k",
             {{"generator", {{"type", "zelvo.sampler"}, {"sampleId", "s"}, {"params", {{"oneShot", 1}}}}},
              {"volume", 1},
              {"insertId", "m"}}}}},
          {"mixer", {{"masterId", "m"}, {"inserts", {{"m", {{"name", "Master"}}}}}}},
          {"patterns", {{"p", {{"notes", {{"k", notes}}}}}}},
          {"playlist",
           {{"clips", {{"n", {{"kind", "pattern"}, {"start", 0}, {"length", bars * 3840}, {"patternId", "p"}}}}}}}};
      if (curve) {
        live.project["automations"] = {{"t", {{"target", "transport/bpm"}, {"points", points}}}};
        live.project["playlist"]["clips"]["t"] = {
            {"kind", "automation"}, {"start", 0}, {"length", bars * 3840}, {"automationId", "t"}};
      }
      live.build(true);
      live.play(512);
      live.rig.core->play();
      // Sixteenths that may still ring 1.6 s back at 124 BPM, and a bar over.
      constexpr std::uint64_t kMost = 16 + 16;
      // The notes the transition looks at; and the song's clock answers it
      // in a few reads of the tempo each, however long the song.
      auto looked_at = [&](auto transition, std::size_t frames) {
        const std::uint64_t before = live.rig.core->notes_looked_at;
        const std::uint64_t reads = engine::core::tempo_reads();
        transition();
        live.play(frames);
        EXPECT_LE(engine::core::tempo_reads() - reads, 64 * kMost);
        return live.rig.core->notes_looked_at - before;
      };
      const double at = (bars - 2.0) * 3840.0 + 1000.0;
      const std::uint64_t jump = looked_at([&] { live.rig.core->locate(at); }, 1024);
      // The edit's program is compiled before, off the audio thread.
      engine::model::Warnings warnings;
      live.session.model = engine::model::Model::from_project(live.project, warnings);
      ++live.session.version;
      auto edited = live.session.build(false);
      const std::uint64_t edit = looked_at([&] { ASSERT_TRUE(live.rig.install(std::move(edited))); }, 1024);
      const std::uint64_t wrap = looked_at(
          [&] {
            engine::program::Program& p = live.rig.core->program();
            p.loop_start = at - 1920.0;
            p.loop_end = live.rig.core->position + 100.0;
            p.loop_enabled = true;
          },
          8192);
      for (const auto [what, n] : {std::pair{"a jump", jump}, {"an edit", edit}, {"a wrap", wrap}}) {
        EXPECT_GE(n, 4u) << what;  // what rings there at the least
        EXPECT_LE(n, kMost) << what;
      }
    }
  }
}

}  // namespace core_playhead_test
