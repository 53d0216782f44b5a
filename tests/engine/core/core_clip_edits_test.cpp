// Audio clips and pattern notes edited while they play: the live core
// follows each edit within a block or two, as the edited song has it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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

}  // namespace core_clip_edits_test
