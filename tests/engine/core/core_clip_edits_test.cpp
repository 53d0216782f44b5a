// Audio clips and pattern notes edited while they play: the live core
// follows each edit within a block or two, as the edited song has it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/compile/compile.h"
#include "engine/core/factories.h"
#include "engine/core/live_edits.h"
#include "engine/media/samples.h"
#include "engine/model/model.h"
#include "support/core_rig.h"
#include "support/proc.h"

namespace core_clip_edits_test {

using nlohmann::json;

constexpr std::size_t kSecond = 48000;

using live_edits::Live;

// The largest |sample| of the left channel over [from, to).
float peak(const core_rig::Rendered& r, std::size_t from, std::size_t to) {
  float p = 0.0f;
  for (std::size_t i = from; i < to && i < r.left.size(); ++i) p = std::max(p, std::fabs(r.left[i]));
  return p;
}

float lowest(const core_rig::Rendered& r, std::size_t from, std::size_t to) {
  float p = 1e9f;
  for (std::size_t i = from; i < to && i < r.left.size(); ++i) p = std::min(p, std::fabs(r.left[i]));
  return p;
}

// An 8 s clip of a DC of 0.5 plays from the start; after 1 s the clip is
// edited. Two blocks and a release later the song sounds as edited.
TEST(CoreClipEdits, AClipEditedWhileItPlaysSoundsAsEdited) {
  testsupport::TempDir dir;
  core_rig::Rendered dc;
  dc.left.assign(10 * kSecond, 0.5f);
  dc.right = dc.left;
  core_rig::write_wav(dir.file("dc.wav"), dc, 48000);
  struct Row {
    const char* what;
    std::function<void(json&)> edit;
    float level_after;  // over the next 2 s (an audio clip's rows)
    float level_at_4s;  // from 4 s to 5 s
  };
  const Row rows[] = {
      {"deleted", [](json& p) { p["playlist"]["clips"].erase("a"); }, 0.0f, 0.0f},
      {"muted", [](json& p) { p["playlist"]["clips"]["a"]["mute"] = true; }, 0.0f, 0.0f},
      {"gain lowered", [](json& p) { p["playlist"]["clips"]["a"]["gain"] = 0.25; }, 0.125f, 0.125f},
      {"moved to bar 3", [](json& p) { p["playlist"]["clips"]["a"]["start"] = 7680; }, 0.0f, 0.5f},
      {"pattern note deleted", [](json& p) { p["patterns"]["p"]["notes"]["k"].erase("n"); }, 0.5f, 0.5f},
      {"pattern note muted", [](json& p) { p["patterns"]["p"]["notes"]["k"]["n"]["mute"] = true; }, 0.5f, 0.5f},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Live live;
    live.project = {
        {"transport", {{"bpm", 120}, {"mode", "song"}}},
        {"samples", {{"s", {{"path", dir.file("dc.wav")}}}}},
        {"channels",
         {{"c", {{"generator", {{"type", "zelvo.audioclip"}, {"sampleId", "s"}}}, {"volume", 1}, {"insertId", "m"}}},
          {"k",
           {{"generator", {{"type", "zelvo.sampler"}, {"sampleId", "s"}, {"params", {{"oneShot", 0}}}}},
            {"volume", 1},
            {"insertId", "m"}}}}},
        {"mixer", {{"masterId", "m"}, {"inserts", {{"m", {{"name", "Master"}}}}}}},
        {"patterns", {{"p", {{"notes", {{"k", {{"n", {{"tick", 0}, {"dur", 15360}, {"key", 60}, {"vel", 1}}}}}}}}}}},
        {"playlist",
         {{"clips",
           {{"a", {{"kind", "audio"}, {"channelId", "c"}, {"start", 0}, {"length", 15360}}},
            {"n", {{"kind", "pattern"}, {"start", 0}, {"length", 15360}, {"patternId", "p"}}}}}}}};
    const bool note_edit = std::string(row.what).starts_with("pattern");
    // Each edit is heard alone: the clip or the note stays out of the other rows.
    if (note_edit) live.project["playlist"]["clips"].erase("a");
    else live.project["playlist"]["clips"].erase("n");
    live.build(true);
    live.play(512);  // installs the program
    live.rig.core->play();
    const auto before = live.play(kSecond);
    const float sounding = note_edit ? peak(before, kSecond / 2, kSecond) : lowest(before, kSecond / 2, kSecond);
    ASSERT_GT(sounding, 0.1f) << "it sounds before the edit";
    row.edit(live.project);
    live.build(false);
    const auto after = live.play(4 * kSecond);
    // Two blocks of 512 and a 4 ms release.
    const std::size_t settled = 2 * 512 + 200;
    if (note_edit) {
      // The sampler's own 30 ms release.
      EXPECT_LE(peak(after, settled + 1440, 2 * kSecond), 1e-6f);
    } else {
      EXPECT_NEAR(peak(after, settled, 2 * kSecond), row.level_after, 1e-3);
      EXPECT_NEAR(lowest(after, settled, 2 * kSecond), row.level_after, 1e-3);
      EXPECT_NEAR(peak(after, 3 * kSecond + 400, 4 * kSecond), row.level_at_4s, 1e-3);
      EXPECT_NEAR(lowest(after, 3 * kSecond + 400, 4 * kSecond), row.level_at_4s, 1e-3);
    }
  }
}

// A file of a DC of 0.5, 10 s long.
std::string dc_file(const testsupport::TempDir& dir) {
  core_rig::Rendered dc;
  dc.left.assign(10 * kSecond, 0.5f);
  dc.right = dc.left;
  core_rig::write_wav(dir.file("dc.wav"), dc, 48000);
  return dir.file("dc.wav");
}

// Channel "c" plays the DC as audio clips, channel "k" on a sampler (one-shot
// unless `one_shot` is false); no clips yet; 120 BPM, song mode.
json dc_project(const std::string& dc, bool one_shot = true) {
  return {{"transport", {{"bpm", 120}, {"mode", "song"}}},
          {"samples", {{"s", {{"path", dc}}}}},
          {"channels",
           {{"c", {{"generator", {{"type", "zelvo.audioclip"}, {"sampleId", "s"}}}, {"volume", 1}, {"insertId", "m"}}},
            {"k",
             {{"generator", {{"type", "zelvo.sampler"}, {"sampleId", "s"}, {"params", {{"oneShot", one_shot ? 1 : 0}}}}},
              {"volume", 1},
              {"insertId", "m"}}}}},
          {"mixer", {{"masterId", "m"}, {"inserts", {{"m", {{"name", "Master"}}}}}}},
          {"patterns", {{"p", {{"notes", {{"k", {{"n", {{"tick", 0}, {"dur", 15360}, {"key", 60}, {"vel", 1}}}}}}}}}}},
          {"playlist", {{"tracks", {{"t", json::object()}}}, {"clips", json::object()}}}};
}

json audio_clip(double start, double length, double offset = 0.0) {
  return {{"kind", "audio"}, {"channelId", "c"}, {"trackId", "t"}, {"start", start}, {"length", length},
          {"offset", offset}};
}

json note_clip() { return {{"kind", "pattern"}, {"trackId", "t"}, {"start", 0}, {"length", 15360}, {"patternId", "p"}}; }

// The largest step between neighbouring frames of the left channel over [from, to).
float largest_step(const core_rig::Rendered& r, std::size_t from, std::size_t to) {
  float s = 0.0f;
  for (std::size_t i = std::max<std::size_t>(from, 1); i < to && i < r.left.size(); ++i)
    s = std::max(s, std::fabs(r.left[i] - r.left[i - 1]));
  return s;
}

// After 1 s of play an edit changes what the song holds at the playhead;
// within two blocks and a short release the output stands where a render of
// the edited song stands there, with no step beyond the release's own, and
// an edit that leaves the audio where it was changes nothing heard.
TEST(CoreClipEdits, AnEditMovesTheOutputToTheEditedSongsStateAtThePlayhead) {
  testsupport::TempDir dir;
  const std::string dc = dc_file(dir);
  struct Row {
    const char* what;
    std::function<void(json&)> setup;
    std::function<void(json&)> edit;
    float before;  // the level from 0.5 s to 1 s
    float after;   // the level once settled, to 2 s
  };
  auto clip_at = [](double start) { return [start](json& p) { p["playlist"]["clips"]["a"] = audio_clip(start, 15360); }; };
  auto note = [](json& p) { p["playlist"]["clips"]["n"] = note_clip(); };
  // A one-shot's short note: its sample rings on long after its note-off.
  auto rings = [](json& p) {
    p["playlist"]["clips"]["n"] = note_clip();
    p["patterns"]["p"]["notes"]["k"]["n"]["dur"] = 120;
    p["patterns"]["p"]["length"] = 15360;
  };
  // Clips of an eighth of the level on one channel, each playing its own
  // part of the file: one starting every 125 ms, the last from the start.
  auto stacked = [](int count) {
    return [count](json& p) {
      for (int k = 0; k < count; ++k) {
        json c = k < 8 ? audio_clip(240.0 * k, 15360) : audio_clip(0, 15360, 100);
        c["gain"] = 0.125;
        p["playlist"]["clips"]["s" + std::to_string(k)] = c;
      }
    };
  };
  const Row rows[] = {
      {"the clip's channel muted", clip_at(0), [](json& p) { p["channels"]["c"]["mute"] = true; }, 0.5f, 0.0f},
      {"the clip's track muted", clip_at(0), [](json& p) { p["playlist"]["tracks"]["t"]["mute"] = true; }, 0.5f, 0.0f},
      {"the note's channel muted", note, [](json& p) { p["channels"]["k"]["mute"] = true; }, 0.5f, 0.0f},
      {"the note's track muted", note, [](json& p) { p["playlist"]["tracks"]["t"]["mute"] = true; }, 0.5f, 0.0f},
      {"the clip's channel unmuted",
       [&](json& p) {
         clip_at(0)(p);
         p["channels"]["c"]["mute"] = true;
       },
       [](json& p) { p["channels"]["c"]["mute"] = false; }, 0.0f, 0.5f},
      {"the clip's track unmuted",
       [&](json& p) {
         clip_at(0)(p);
         p["playlist"]["tracks"]["t"]["mute"] = true;
       },
       [](json& p) { p["playlist"]["tracks"]["t"]["mute"] = false; }, 0.0f, 0.5f},
      {"the note's channel unmuted",
       [&](json& p) {
         note(p);
         p["channels"]["k"]["mute"] = true;
       },
       [](json& p) { p["channels"]["k"]["mute"] = false; }, 0.0f, 0.5f},
      {"a clip moved from bar 5 onto the playhead", clip_at(15360),
       [](json& p) { p["playlist"]["clips"]["a"]["start"] = 0; }, 0.0f, 0.5f},
      {"the clip split behind the playhead", clip_at(0),
       [](json& p) {
         p["playlist"]["clips"]["a"]["length"] = 960;
         p["playlist"]["clips"]["b"] = audio_clip(960, 14400, 960);
       },
       0.5f, 0.5f},
      {"the clip front-trimmed behind the playhead", clip_at(0),
       [](json& p) { p["playlist"]["clips"]["a"] = audio_clip(960, 14400, 960); }, 0.5f, 0.5f},
      {"a ninth clip stacked on eight that sound", stacked(8), stacked(9), 0.5f, 0.5625f},
      {"a ringing one-shot's channel muted", rings, [](json& p) { p["channels"]["k"]["mute"] = true; }, 0.5f, 0.0f},
      {"a ringing one-shot's channel unmuted",
       [&](json& p) {
         rings(p);
         p["channels"]["k"]["mute"] = true;
       },
       [](json& p) { p["channels"]["k"]["mute"] = false; }, 0.0f, 0.5f},
      {"another channel's volume under a ringing one-shot", rings, [](json& p) { p["channels"]["c"]["volume"] = 0.5; },
       0.5f, 0.5f},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Live live;
    live.project = dc_project(dc);
    row.setup(live.project);
    live.build(true);
    live.play(512);
    live.rig.core->play();
    const auto before = live.play(kSecond);
    EXPECT_NEAR(peak(before, kSecond / 2, kSecond), row.before, 1e-3);
    row.edit(live.project);
    live.build(false);
    const auto after = live.play(2 * kSecond);
    // Two blocks of 512 and a short release (the sampler's fade included).
    const std::size_t settled = 2 * 512 + 480;
    EXPECT_NEAR(peak(after, settled, 2 * kSecond), row.after, 1e-3);
    EXPECT_NEAR(lowest(after, settled, 2 * kSecond), row.after, 1e-3);
    EXPECT_LE(peak(after, 0, 2 * kSecond), std::max(row.before, row.after) + 1e-3f) << "nothing doubles up";
    EXPECT_LE(largest_step(after, 1, 2 * kSecond), 0.05f) << "no step beyond a short ramp's";
  }
}

// Short clips one after another while a fader on another channel moves
// every 20 ms: each edit leaves the clips as they were, so each plays once
// and none stacks on the next.
TEST(CoreClipEdits, AFaderDraggedElsewhereLeavesShortClipsPlayingOnce) {
  testsupport::TempDir dir;
  Live live;
  live.project = dc_project(dc_file(dir));
  for (int k = 0; k < 40; ++k)  // 12.5 ms every 25 ms
    live.project["playlist"]["clips"]["a" + std::to_string(k)] = audio_clip(48.0 * k, 24);
  live.build(true);
  live.play(512);
  live.rig.core->play();
  float loudest = 0.0f;
  for (int edit = 0; edit < 40; ++edit) {
    const auto out = live.play(960);
    loudest = std::max(loudest, peak(out, 0, 960));
    live.project["channels"]["k"]["volume"] = edit % 2 == 0 ? 0.5 : 1.0;
    live.build(false);
  }
  EXPECT_NEAR(loudest, 0.5f, 1e-3) << "the clips sound, each once";
}

// A volume automation over bar 1 raised after it has played: the edited
// value stands within two blocks, as the edited song renders it.
TEST(CoreClipEdits, AnAutomationEditedAfterItPlayedIsHeard) {
  testsupport::TempDir dir;
  Live live;
  live.project = dc_project(dc_file(dir));
  const auto vol = [](double v) { return std::cbrt(v / 1.25); };  // a channel volume: 1.25 x^3
  live.project["playlist"]["clips"]["a"] = audio_clip(0, 15360);
  live.project["playlist"]["clips"]["v"] = {{"kind", "automation"}, {"start", 0}, {"length", 3840}, {"automationId", "v"}};
  live.project["automations"] = {
      {"v", {{"target", "channel/c/volume"}, {"points", {{"x", {{"tick", 0}, {"value", vol(0.1)}}}}}}}};
  live.build(true);
  live.play(512);
  live.rig.core->play();
  const auto before = live.play(3 * kSecond);
  EXPECT_NEAR(peak(before, 5 * kSecond / 2, 3 * kSecond), 0.05f, 1e-3);
  live.project["automations"]["v"]["points"]["x"]["value"] = vol(0.8);
  live.build(false);
  const auto after = live.play(kSecond);
  EXPECT_NEAR(lowest(after, 2 * 512 + 64, kSecond), 0.4f, 1e-3);
}

// With swing automated to its full share, an edit elsewhere leaves a note
// that starts on an odd sixteenth sounding.
TEST(CoreClipEdits, AnEditUnderSwingAutomationKeepsSwungNotes) {
  testsupport::TempDir dir;
  Live live;
  live.project = dc_project(dc_file(dir), false);
  live.project["channels"]["k"]["swing"] = 1;
  live.project["patterns"]["p"]["notes"]["k"]["n"]["tick"] = 240;
  live.project["playlist"]["clips"]["n"] = note_clip();
  live.project["playlist"]["clips"]["w"] = {{"kind", "automation"}, {"start", 0}, {"length", 15360}, {"automationId", "w"}};
  live.project["automations"] = {{"w",
                                  {{"target", "transport/swing"},
                                   {"points", {{"x", {{"tick", 0}, {"value", 0}}}, {"y", {{"tick", 15360}, {"value", 1}}}}}}}};
  live.build(true);
  live.play(512);
  live.rig.core->play();
  const auto before = live.play(kSecond);
  ASSERT_NEAR(lowest(before, kSecond / 2, kSecond), 0.5f, 1e-3);
  live.project["channels"]["c"]["volume"] = 0.5;
  live.build(false);
  const auto after = live.play(kSecond);
  EXPECT_NEAR(lowest(after, 0, kSecond), 0.5f, 1e-3);
}

// Forty sounding channels deleted in one edit each fade out: no step larger
// than a short fade's.
TEST(CoreClipEdits, ManyChannelsDeletedAtOnceEachFadeOut) {
  testsupport::TempDir dir;
  Live live;
  live.project = dc_project(dc_file(dir));
  live.project["channels"].erase("k");
  for (int i = 0; i < 40; ++i) {
    const std::string id = "c" + std::to_string(i);
    live.project["channels"][id] = live.project["channels"]["c"];
    live.project["channels"][id]["volume"] = 0.025;
    json c = audio_clip(0, 15360);
    c["channelId"] = id;
    live.project["playlist"]["clips"][id] = c;
  }
  live.project["channels"].erase("c");
  live.build(true);
  live.play(512);
  live.rig.core->play();
  const auto before = live.play(kSecond);
  ASSERT_NEAR(lowest(before, kSecond / 2, kSecond), 0.5f, 2e-3);
  for (int i = 0; i < 40; ++i) {
    live.project["channels"].erase("c" + std::to_string(i));
    live.project["playlist"]["clips"].erase("c" + std::to_string(i));
  }
  live.build(false);
  const auto after = live.play(kSecond / 4);
  // The edit lands between two blocks: the step across them counts too.
  const float across = std::fabs(after.left.front() - before.left.back());
  EXPECT_LE(std::max(across, largest_step(after, 1, kSecond / 4)), 0.005f);
  EXPECT_LE(peak(after, kSecond / 8, kSecond / 4), 1e-6f);
}

// Loops and locates start what the song holds at their place, once: a
// note held across the loop's start sounds once every pass, one-shot or
// not, on a sampler, a multisampler or a rack's chain, and a clip met in
// its last milliseconds ends at its end.
TEST(CoreClipEdits, LoopsAndLocatesStartWhatTheSongHoldsThereOnce) {
  testsupport::TempDir dir;
  const std::string dc = dc_file(dir);
  const std::string one_shot_sfz = dir.file("one_shot.sfz"), held_sfz = dir.file("held.sfz");
  std::ofstream(one_shot_sfz) << "<region> sample=dc.wav loop_mode=one_shot\n";
  std::ofstream(held_sfz) << "<region> sample=dc.wav\n";
  const json multi = {{"type", "zelvo.multisampler"}, {"sampleId", "o"}};
  // 10 s of the note on `generator` (none: the sampler of dc_project) under
  // a loop of bars 2-3.
  auto play_loop = [&](const json& generator, bool one_shot) {
    Live live;
    live.project = dc_project(dc, one_shot);
    live.project["samples"]["o"] = {{"path", one_shot_sfz}};
    live.project["samples"]["h"] = {{"path", held_sfz}};
    if (!generator.is_null()) live.project["channels"]["k"]["generator"] = generator;
    live.project["playlist"]["clips"]["n"] = note_clip();
    live.project["transport"]["loop"] = {{"enabled", true}, {"start", 3840}, {"end", 7680}};
    live.build(true);
    live.play(512);
    live.rig.core->play();
    return live.play(10 * kSecond);
  };
  struct Row {
    const char* what;
    json generator;  // none: the sampler of dc_project
    bool one_shot;
  };
  const Row rows[] = {
      {"a one-shot sampler", nullptr, true},
      {"a held sampler", nullptr, false},
      {"a one-shot multisampler", multi, true},
      {"a held multisampler", {{"type", "zelvo.multisampler"}, {"sampleId", "h"}}, false},
      {"a rack's one-shot multisampler",
       {{"type", "zelvo.rack"}, {"rack", {{"kind", "instrument"}, {"chains", {{"a", {{"id", "a"}, {"instrument", multi}}}}}}}},
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto out = play_loop(row.generator, row.one_shot);
    for (int pass = 0; pass < 4; ++pass) {
      const std::size_t from = (2 + 2 * pass) * kSecond + kSecond / 10, to = (4 + 2 * pass) * kSecond - kSecond / 10;
      EXPECT_NEAR(peak(out, from, to), 0.5f, 1e-3) << "pass " << pass;
    }
  }
  // A drum synth's long crash or a synth pad held across the loop's start:
  // every pass sounds as the first, the note where it stands at the loop's
  // start (no new attack, no dip at the wrap), by the level of each 100 ms
  // (their noise and phases are their own).
  const json held_notes[] = {
      {{"type", "zelvo.drumsynth"}, {"params", {{"voice", 8}, {"decay", 4000}}}},
      {{"type", "zelvo.triosc"}, {"params", {{"osc2Level", 0}, {"osc3Level", 0}, {"drift", 0}, {"unisonDetune", 0}}}},
  };
  for (const json& generator : held_notes) {
    SCOPED_TRACE(generator.dump());
    const auto out = play_loop(generator, true);
    auto rms = [&](std::size_t from) {
      double e = 0.0;
      for (std::size_t i = from; i < from + kSecond / 10; ++i) e += static_cast<double>(out.left[i]) * out.left[i];
      return std::sqrt(e / static_cast<double>(kSecond / 10));
    };
    double worst_db = 0.0;
    for (int pass = 1; pass < 4; ++pass)
      for (std::size_t w = 480; w + kSecond / 10 <= 2 * kSecond; w += kSecond / 10) {
        const double first = rms(2 * kSecond + w), again = rms((2 + 2 * pass) * kSecond + w);
        worst_db = std::max(worst_db, std::fabs(20.0 * std::log10(std::max(again, 1e-9) / first)));
      }
    EXPECT_LE(worst_db, 1.0) << "dB off the first pass";
  }
  // A one-shot's short note inside the loop, or half a beat before it: its
  // sample rings on in the song, and every pass holds it once, from where
  // it was struck, nothing of the pass before.
  struct Hit {
    const char* what;
    double tick;
    float before;  // the level from the loop's start to 2.5 s
  };
  for (const Hit& hit : {Hit{"struck inside the loop", 4800, 0.0f}, Hit{"struck before the loop", 3360, 0.5f}}) {
    SCOPED_TRACE(hit.what);
    Live live;
    live.project = dc_project(dc);
    live.project["patterns"]["p"]["notes"]["k"]["n"] = {{"tick", hit.tick}, {"dur", 120}, {"key", 60}, {"vel", 1}};
    live.project["patterns"]["p"]["length"] = 15360;
    live.project["playlist"]["clips"]["n"] = note_clip();
    live.project["transport"]["loop"] = {{"enabled", true}, {"start", 3840}, {"end", 7680}};
    live.build(true);
    live.play(512);
    live.rig.core->play();
    const auto out = live.play(10 * kSecond);
    for (int pass = 0; pass < 4; ++pass) {
      const std::size_t from = (2 + 2 * pass) * kSecond;
      EXPECT_NEAR(peak(out, from + kSecond / 10, from + kSecond / 2 - kSecond / 20), hit.before, 1e-3)
          << "pass " << pass;
      EXPECT_NEAR(peak(out, from + kSecond / 2 + kSecond / 20, from + 2 * kSecond - kSecond / 10), 0.5f, 1e-3)
          << "pass " << pass;
    }
  }
  // A 1 s clip and a loop from 4 ticks before its end.
  {
    Live live;
    live.project = dc_project(dc);
    live.project["playlist"]["clips"]["a"] = audio_clip(0, 1920);
    live.project["transport"]["loop"] = {{"enabled", true}, {"start", 1916}, {"end", 3840}};
    live.build(true);
    live.play(512);
    live.rig.core->play();
    const auto out = live.play(6 * kSecond);
    float worst = 0.0f;
    for (int pass = 0; pass < 4; ++pass) {
      const std::size_t from = kSecond + pass * 48100 + 200;  // a pass is 1924 ticks
      worst = std::max(worst, peak(out, from, from + 40000));
    }
    EXPECT_LE(worst, 1e-6f) << "the clip ends at its end every pass";
  }
  // A sampled note whose loop plays while the key is held (480 Hz in the
  // loop over 0.25-0.75 s, 960 Hz after it), held 0-0.5 s with a long
  // release, under a loop over 0.625-1.625 s: let go, it plays on past the
  // loop's end every pass as in the first, not round its sustain loop.
  {
    const std::string tones = core_rig::write_signal(dir.file("tones.wav"), 3 * kSecond, [](std::size_t i) {
      const double hz = i < 36000 ? 480.0 : 960.0;
      return 0.5 * std::sin(2.0 * 3.14159265358979323846 * hz * static_cast<double>(i) / 48000.0);
    });
    std::ofstream(dir.file("sustain.sfz")) << "<region> sample=tones.wav pitch_keycenter=60 loop_mode=loop_sustain "
                                              "loop_start=12000 loop_end=36000 ampeg_release=1.5\n";
    Live live;
    live.project = dc_project(dc);
    live.project["samples"]["l"] = {{"path", dir.file("sustain.sfz")}};
    live.project["channels"]["k"]["generator"] = {{"type", "zelvo.multisampler"}, {"sampleId", "l"}};
    live.project["patterns"]["p"]["notes"]["k"]["n"]["dur"] = 960;
    live.project["patterns"]["p"]["length"] = 15360;
    live.project["playlist"]["clips"]["n"] = note_clip();
    live.project["transport"]["loop"] = {{"enabled", true}, {"start", 1200}, {"end", 3120}};
    live.build(true);
    live.play(512);
    live.rig.core->play();
    live.play(1200 * 25);  // up to the loop's start, once
    const auto out = live.play(4 * kSecond);
    const std::size_t pass = 1920 * 25;
    float worst = 0.0f;
    for (int k = 1; k < 4; ++k)
      for (std::size_t i = 240; i < pass; ++i)
        worst = std::max(worst, std::fabs(out.left[k * pass + i] - out.left[i]));
    EXPECT_GT(peak(out, 0, pass), 0.1f);
    EXPECT_LE(worst, 1e-3f) << "a later pass off the first";
  }
  // A locate to 3 ticks before the same clip's end while it plays.
  {
    Live live;
    live.project = dc_project(dc);
    live.project["playlist"]["clips"]["a"] = audio_clip(0, 1920);
    live.build(true);
    live.play(512);
    live.rig.core->play();
    live.play(kSecond / 2);
    live.rig.core->locate(1917);
    const auto out = live.play(kSecond);
    EXPECT_LE(peak(out, 400, kSecond), 1e-6f);
  }
}

}  // namespace core_clip_edits_test
