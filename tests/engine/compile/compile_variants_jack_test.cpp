// Tempo-followed audio clips under a tempo step, as a listener hears them
// live: the engine on a private JACK server, its output recorded to the
// frame by a peer client.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "engine/io/sync_peer.h"
#include "support/core_rig.h"

namespace compile_variants_jack_test {

using namespace sync_peer;

// A 2-bar loop made at 120 BPM, a 20 ms 1 kHz burst on each beat, in four
// back-to-back 2-bar clips that follow the tempo; the song steps from 120 to
// 90 BPM at bar 3.
json stepped_project(const std::string& wav) {
  json p = json::parse(R"({
    "transport": {"bpm": 120, "mode": "song", "metronome": false},
    "channels": {"c": {"generator": {"type": "zelvo.audioclip", "sampleId": "s",
                                     "params": {"tempo_sync": 1, "src_bpm": 120}},
                       "volume": 1, "insertId": "master"}},
    "mixer": {"inserts": {"master": {"name": "Master", "isMaster": true}},
              "insertOrder": ["master"], "masterId": "master"},
    "playlist": {"tracks": {"t": {}},
                 "clips": {"c0": {"kind": "audio", "channelId": "c", "start": 0, "length": 7680},
                           "c1": {"kind": "audio", "channelId": "c", "start": 7680, "length": 7680},
                           "c2": {"kind": "audio", "channelId": "c", "start": 15360, "length": 7680},
                           "c3": {"kind": "audio", "channelId": "c", "start": 23040, "length": 7680},
                           "tempo": {"kind": "automation", "start": 0, "length": 30720, "automationId": "t"}}}})");
  p["samples"] = {{"s", {{"path", wav}}}};
  auto value = [](double bpm) { return (bpm - 10.0) / 989.0; };
  p["automations"] = {{"t",
                       {{"target", "transport/bpm"},
                        {"points", {{"a", {{"tick", 0}, {"value", value(120)}}},
                                    {"b", {{"tick", 7680}, {"value", value(120)}}},
                                    {"c", {{"tick", 7680}, {"value", value(90)}}}}}}}};
  return p;
}

// A loop made at 120 BPM: a 20 ms 1 kHz burst on each beat, 4 s.
void write_bursts(const std::string& path) {
  core_rig::Rendered loop;
  loop.left.resize(192000);
  for (std::size_t i = 0; i < loop.left.size(); ++i) {
    const std::size_t in_beat = i % 24000;
    loop.left[i] = in_beat < 960 ? static_cast<float>(0.5 * std::sin(2.0 * M_PI * 1000.0 * in_beat / 48000.0)) : 0.0f;
  }
  loop.right = loop.left;
  core_rig::write_wav(path, loop, 48000);
}

// A 441 Hz tone at half scale, `seconds` long.
void write_tone(const std::string& path, std::size_t seconds) {
  core_rig::Rendered tone;
  tone.left.resize(seconds * 48000);
  for (std::size_t i = 0; i < tone.left.size(); ++i)
    tone.left[i] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * 441.0 * static_cast<double>(i) / 48000.0));
  tone.right = tone.left;
  core_rig::write_wav(path, tone, 48000);
}

// The longest run, in seconds, of 10 ms windows from `from` to `to` 20 dB
// or more below a half-scale tone, and the frame where it ends; a window an
// xrun crossed starts the run again.
std::pair<double, jack_nframes_t> longest_quiet(const Rig& rig, jack_nframes_t from, jack_nframes_t to) {
  const double tone_power = 0.125;
  double longest = 0.0, run = 0.0;
  jack_nframes_t ending = from;
  for (jack_nframes_t f = from; static_cast<std::int32_t>(to - f) > 0; f += frames(0.01)) {
    if (rig.peer->xruns_at(f) != rig.peer->xruns_at(f + frames(0.01))) {
      run = 0.0;
      continue;
    }
    const auto power = rig.peer->power(f, f + frames(0.01));
    if (!power) {
      ADD_FAILURE() << "not recorded";
      break;
    }
    run = *power < tone_power / 100.0 ? run + 0.01 : 0.0;
    if (run > longest) ending = f + frames(0.01);
    longest = std::max(longest, run);
  }
  return {longest, ending};
}

}  // namespace compile_variants_jack_test

// The bursts of the first clip come a beat at 120 apart, those of the second
// a beat at 90 (32,000 frames), all eight of them: the clip is stretched for
// the tempo it plays at, not the transport's.
TEST(CompileVariantsJack, TempoFollowedClipsKeepTheirBeatsThroughATempoStep) {
  using namespace compile_variants_jack_test;
  testsupport::TempDir dir;
  write_bursts(dir.file("loop.wav"));
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.open(stepped_project(dir.file("loop.wav")), false));
  testsupport::Proc& p = *rig.engine;
  // Played once every stretched copy is ready (a build that waits for none
  // tells nothing).
  for (auto e = p.read_event("stretch", 10000ms); e && (*e)["pending"] != 0;) {
    e = p.read_event("stretch", 60000ms);
    ASSERT_TRUE(e) << p.stderr_text();
  }
  ASSERT_EQ(ask(p, {{"id", ++rig.id}, {"cmd", "transport"}, {"action", "play"}})["ok"], true);
  const jack_nframes_t from = rig.peer->now();
  const jack_nframes_t to = from + frames(10.5);
  ASSERT_TRUE(rig.wait_for(to + frames(0.5)));
  std::vector<jack_nframes_t> onsets;
  for (jack_nframes_t f = from; static_cast<std::int32_t>(to - f) > 0; ++f) {
    const auto v = rig.peer->sample(f);
    if (!v || !(std::fabs(*v) > 0.1f)) continue;
    if (onsets.empty() || f - onsets.back() > frames(0.2)) onsets.push_back(f);
  }
  ASSERT_GE(onsets.size(), 17u) << "bursts heard";
  for (std::size_t k = 0; k < 16; ++k) {
    // A gap an xrun crossed may be a period off.
    if (rig.peer->xruns_at(onsets[k + 1]) != rig.peer->xruns_at(onsets[k])) continue;
    const double want = k < 8 ? 24000.0 : 32000.0;
    EXPECT_NEAR(static_cast<double>(onsets[k + 1] - onsets[k]), want, 240.0) << "between beats " << k << " and " << k + 1;
  }
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(10000ms), 0);
}

// A tempo-followed tone playing live at 100 BPM when the tempo is set to 90:
// it plays on from its copy at 100 while the copy at 90 is made, then from
// that one, with no silence between.
TEST(CompileVariantsJack, ANewTempoPlaysOnWhileItsCopyIsMade) {
  using namespace compile_variants_jack_test;
  testsupport::TempDir dir;
  write_tone(dir.file("tone.wav"), 24);
  json project = stepped_project(dir.file("tone.wav"));
  project.erase("automations");
  project["transport"]["bpm"] = 100;
  project["playlist"]["clips"] = {{"a", {{"kind", "audio"}, {"channelId", "c"}, {"start", 0}, {"length", 38400}}}};
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.open(project, false));
  testsupport::Proc& p = *rig.engine;
  auto wait_for_copies = [&] {
    for (auto e = p.read_event("stretch", 10000ms); e && (*e)["pending"] != 0;) {
      e = p.read_event("stretch", 120000ms);
      if (!e) return false;
    }
    return true;
  };
  ASSERT_TRUE(wait_for_copies()) << p.stderr_text();
  ASSERT_EQ(ask(p, {{"id", ++rig.id}, {"cmd", "transport"}, {"action", "play"}})["ok"], true);
  ASSERT_TRUE(rig.wait_for(rig.peer->now() + frames(1.0)));
  const jack_nframes_t from = rig.peer->now();
  json transport = project["transport"];
  transport["bpm"] = 90;
  ASSERT_EQ(ask(p, {{"id", ++rig.id},
                    {"cmd", "apply"},
                    {"upserts", {{{"kind", "transport"}, {"id", "transport"}, {"value", transport}}}},
                    {"deletes", json::array()}})["ok"],
            true);
  ASSERT_TRUE(wait_for_copies()) << p.stderr_text();
  const jack_nframes_t to = rig.peer->now() + frames(1.0);
  ASSERT_TRUE(rig.wait_for(to + frames(0.1)));
  const auto [longest, ending] = longest_quiet(rig, from, to);
  EXPECT_LT(longest, 0.015) << "seconds of silence after the new tempo, over "
                            << static_cast<double>(to - from) / 48000.0 << " s";
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(10000ms), 0);
}

// A song at 120 BPM that follows a clock master at 100: its tempo-followed
// loop of a burst per beat, made at 120, plays a burst every 0.6 s (a beat
// at 100, 28,800 frames) once its copy for the clock's tempo is made.
TEST(CompileVariantsJack, TempoFollowedClipsFollowTheTempoOfAFollowedClock) {
  using namespace compile_variants_jack_test;
  testsupport::TempDir dir;
  write_bursts(dir.file("loop.wav"));
  json project = stepped_project(dir.file("loop.wav"));
  project.erase("automations");
  json clips = json::object();
  for (int k = 0; k < 8; ++k)
    clips["c" + std::to_string(k)] = {{"kind", "audio"}, {"channelId", "c"}, {"start", 7680 * k}, {"length", 7680}};
  project["playlist"]["clips"] = clips;
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.open(project, true));
  testsupport::Proc& p = *rig.engine;
  // Start, then a pulse every 25 ms for 40 s.
  const jack_nframes_t base = rig.peer->now() + frames(0.5);
  rig.peer->send_at(base, {0xFA});
  for (int k = 1; k <= 1600; ++k) rig.peer->send_at(base + frames(0.025 * k), {0xF8});
  // The copy for the clock's tempo made (or, where none is asked for, the
  // song well under way).
  bool made = false;
  for (auto e = p.read_event("stretch", testsupport::scaled(10000ms)); e;
       e = p.read_event("stretch", testsupport::scaled(30000ms)))
    if ((*e)["pending"] == 0) {
      made = true;
      break;
    }
  const jack_nframes_t from = std::max<jack_nframes_t>(rig.peer->now(), base + frames(3.0)) + frames(0.5);
  const jack_nframes_t to = from + frames(5.0);
  ASSERT_TRUE(static_cast<std::int32_t>(base + frames(40.0) - to) > 0) << "the copy came too late to be heard";
  ASSERT_TRUE(rig.wait_for(to + frames(0.2)));
  std::vector<jack_nframes_t> onsets;
  for (jack_nframes_t f = from; static_cast<std::int32_t>(to - f) > 0; ++f) {
    const auto v = rig.peer->sample(f);
    if (!v || !(std::fabs(*v) > 0.1f)) continue;
    if (onsets.empty() || f - onsets.back() > frames(0.2)) onsets.push_back(f);
  }
  ASSERT_GE(onsets.size(), 6u) << "bursts heard";
  std::string off;
  for (std::size_t k = 1; k < onsets.size(); ++k) {
    if (rig.peer->xruns_at(onsets[k]) != rig.peer->xruns_at(onsets[k - 1])) continue;
    const double gap = static_cast<double>(onsets[k] - onsets[k - 1]);
    if (std::fabs(gap - 28800.0) > 1200.0) off += " " + std::to_string(gap / kRate).substr(0, 5) + " s";
  }
  EXPECT_TRUE(off.empty()) << "bursts apart by" << off << " where a beat at 100 BPM is 0.600 s"
                           << (made ? "" : "; no copy was made for the clock's tempo");
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(10000ms), 0);
}

// A 1-bar clip of a long tone, made at 100 BPM, playing in a song whose
// tempo ramps from 120 to 100 over 48 bars, lengthened to 32 bars a second
// into it: it plays on from the copy it has while its longer one is made,
// with no silence while that takes up to 8 s past the clip's old end.
TEST(CompileVariantsJack, AShortClipLengthenedWhileItPlaysPlaysOnWhileItsCopyIsMade) {
  using namespace compile_variants_jack_test;
  testsupport::TempDir dir;
  write_tone(dir.file("tone.wav"), 80);
  json project = stepped_project(dir.file("tone.wav"));
  project["channels"]["c"]["generator"]["params"]["src_bpm"] = 100;
  auto value = [](double bpm) { return (bpm - 10.0) / 989.0; };
  project["automations"]["t"]["points"] = {{"a", {{"tick", 0}, {"value", value(120)}}},
                                           {"b", {{"tick", 48 * 3840}, {"value", value(100)}}}};
  json clip = {{"kind", "audio"}, {"channelId", "c"}, {"trackId", "t"}, {"start", 0}, {"length", 3840}};
  project["playlist"]["clips"] = {
      {"a", clip}, {"tempo", {{"kind", "automation"}, {"start", 0}, {"length", 48 * 3840}, {"automationId", "t"}}}};
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.open(project, false));
  testsupport::Proc& p = *rig.engine;
  // The frame by which no copy is pending any more (none: not yet).
  auto copies_made = [&](std::chrono::milliseconds first) -> std::optional<jack_nframes_t> {
    for (auto e = p.read_event("stretch", first); e; e = p.read_event("stretch", testsupport::scaled(120000ms)))
      if ((*e)["pending"] == 0) return rig.peer->now();
    return std::nullopt;
  };
  ASSERT_TRUE(copies_made(testsupport::scaled(10000ms))) << p.stderr_text();
  ASSERT_EQ(ask(p, {{"id", ++rig.id}, {"cmd", "transport"}, {"action", "play"}})["ok"], true);
  const jack_nframes_t played = rig.peer->now();
  ASSERT_TRUE(rig.wait_for(played + frames(1.0)));
  clip["length"] = 32 * 3840;
  const jack_nframes_t from = rig.peer->now();
  const auto before = rig.peer->power(played + frames(0.3), played + frames(0.9));
  ASSERT_TRUE(before && *before > 0.1) << "the tone before the edit: mean square " << before.value_or(-1.0);
  ASSERT_EQ(ask(p, {{"id", ++rig.id},
                    {"cmd", "apply"},
                    {"upserts", {{{"kind", "clip"}, {"id", "a"}, {"value", clip}}}},
                    {"deletes", json::array()}})["ok"],
            true);
  const auto made = copies_made(testsupport::scaled(10000ms));
  ASSERT_TRUE(made) << p.stderr_text();
  // Up to the new copy, or 8 s past the old end (at 2 s) if it came later.
  const jack_nframes_t to = std::min<jack_nframes_t>(*made, played + frames(10.0));
  ASSERT_TRUE(rig.wait_for(to + frames(0.1)));
  const auto [longest, ending] = longest_quiet(rig, from, to);
  EXPECT_LT(longest, 0.015) << "seconds of silence, ending " << static_cast<double>(ending - played) / kRate
                            << " s after play, while the copy was made "
                            << static_cast<double>(*made - played) / kRate << " s after play";
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(10000ms), 0);
}
