// What a render holds of an insert that falls asleep: effects that read their
// own history, and effects automated while their track is silent, sound as if
// the insert had never slept.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/core/factories.h"
#include "engine/model/model.h"
#include "engine/render/render.h"
#include "engine/render/render_support.h"
#include "support/core_rig.h"
#include "support/file_bytes.h"
#include "support/proc.h"

namespace render_sleep_test {

using engine::protocol::RangeScope;
using engine::protocol::RenderRequest;
using engine::protocol::RenderScope;
using engine::protocol::SongScope;
using nlohmann::json;
using render_support::clip_project;
using render_support::Env;
using render_support::render_left;
using render_support::rms;

constexpr double kPi = 3.14159265358979323846;

// A stereo WAV of `frames` frames: a 440 Hz sine at 0.5 over [from, to).
std::string sine_wav(testsupport::TempDir& dir, const std::string& name, std::size_t frames, std::size_t from,
                     std::size_t to) {
  core_rig::Rendered s;
  s.left.assign(frames, 0.0f);
  for (std::size_t i = from; i < std::min(to, frames); ++i)
    s.left[i] = static_cast<float>(0.5 * std::sin(2.0 * kPi * 440.0 * static_cast<double>(i - from) / 48000.0));
  s.right = s.left;
  const std::string path = dir.file(name);
  core_rig::write_wav(path, s, 48000);
  return path;
}

// A time pattern replays hits from its history seconds after the track fell
// silent: on a track's insert it sounds as the same gate on the master,
// which never sleeps. 50 ms hits over four bars of 4/4.
TEST(RenderSleep, AGateOnATrackInsertSoundsAsOnTheMaster) {
  const struct {
    const char* what;
    float pattern;
    double bpm;
    std::vector<double> hits;  // beats
  } rows[] = {{"Reverse 1/4", 5, 120, {0, 3}},
              {"Half-time", 0, 120, {1.5}},
              {"Reverse 1/4 at 60 BPM", 5, 60, {0, 3}}};
  testsupport::TempDir dir;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const double beat = 48000.0 * 60.0 / row.bpm;
    const auto hit = [&](double b) { return static_cast<std::size_t>(beat * b); };
    core_rig::Rendered s;
    s.left.assign(hit(16), 0.0f);
    for (double b : row.hits)
      for (std::size_t i = 0; i < 2400; ++i)
        s.left[hit(b) + i] = static_cast<float>(0.5 * std::sin(2.0 * kPi * 440.0 * double(i) / 48000.0));
    s.right = s.left;
    const std::string path = dir.file(std::to_string(int(row.bpm)) + ".wav");
    core_rig::write_wav(path, s, 48000);
    const json gate = {{"g", {{"type", "zelvo.gate"}, {"params", {{"pattern", row.pattern}}}}}};
    const auto on_track = render_left(clip_project(row.bpm, path, 0, 15360, gate, json::object()));
    const auto on_master = render_left(clip_project(row.bpm, path, 0, 15360, json::object(), gate));
    ASSERT_EQ(on_track.size(), on_master.size());
    ASSERT_GE(on_track.size(), hit(16));
    float largest = 0.0f;
    std::size_t at = 0;
    for (std::size_t i = 0; i < on_track.size(); ++i)
      if (std::fabs(on_track[i] - on_master[i]) > largest) {
        largest = std::fabs(on_track[i] - on_master[i]);
        at = i;
      }
    EXPECT_LE(largest, 1e-6f) << "at beat " << double(at) / beat << ": track " << on_track[at] << ", master "
                              << on_master[at] << "; RMS of the beat there: track "
                              << rms(on_track, at - at % hit(1), at - at % hit(1) + hit(1)) << ", master "
                              << rms(on_master, at - at % hit(1), at - at % hit(1) + hit(1));
    // The replays are there at all: sound after the last hit has ended.
    EXPECT_GT(rms(on_master, hit(row.hits.back()) + 2400, hit(16)), 0.01);
  }
}

// An effect automated over bar 1 on a track that is silent there, a sine of
// 0.5 entering at bar 2: the song's entry sounds as a range render starting
// at the entry, from its first frame.
TEST(RenderSleep, AnEffectAutomatedWhileItsTrackIsSilentEntersOnItsAutomatedValue) {
  const struct {
    const char* what;
    json slot;
    std::string param;
    double from, to;  // normalised
  } rows[] = {
      {"Utility gain +16.8 to -33.6 dB", {{"type", "zelvo.utility"}}, "gain", 0.9, 0.2},
      {"low-pass 20 kHz to 200 Hz", {{"type", "zelvo.filter"}, {"params", {{"lfoDepth", 0}}}}, "cutoff", 1.0,
       1.0 / 3.0},
      // The slot's own mix: the entry plays it from its first frame.
      {"Utility at +12 dB, mix 1 to 0", {{"type", "zelvo.utility"}, {"params", {{"gain", 12}}}}, "mix", 1.0, 0.0},
      {"Utility at +12 dB, mix 0 to 1", {{"type", "zelvo.utility"}, {"params", {{"gain", 12}}}}, "mix", 0.0, 1.0},
  };
  testsupport::TempDir dir;
  const std::string path = sine_wav(dir, "sine.wav", 96000, 0, 96000);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    json p = clip_project(120, path, 3840, 3840, {{"fx", row.slot}}, json::object());
    p["automations"] = {{"a", {{"target", "insert/i/slot/fx/" + row.param},
                               {"points", {{"a", {{"tick", 0}, {"value", row.from}}},
                                           {"b", {{"tick", 3840}, {"value", row.to}}}}}}}};
    p["playlist"]["clips"]["auto"] = {{"kind", "automation"}, {"start", 0}, {"length", 3840}, {"automationId", "a"}};
    const auto song = render_left(p);
    const auto range = render_left(p, RangeScope{3840.0, 7680.0});
    ASSERT_EQ(song.size(), 192000u);
    ASSERT_EQ(range.size(), 96000u);
    // The first 10 ms and the next 40 ms of the entry.
    for (const auto& [from, to] : {std::pair{0u, 480u}, std::pair{480u, 2400u}}) {
      float song_peak = 0.0f, range_peak = 0.0f;
      for (std::size_t i = from; i < to; ++i) {
        song_peak = std::max(song_peak, std::fabs(song[96000 + i]));
        range_peak = std::max(range_peak, std::fabs(range[i]));
      }
      EXPECT_NEAR(song_peak, range_peak, 0.1 * range_peak) << "frames " << from << " to " << to << " of the entry";
    }
  }
}

}  // namespace render_sleep_test
