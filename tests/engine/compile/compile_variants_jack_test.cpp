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

}  // namespace compile_variants_jack_test

// The bursts of the first clip come a beat at 120 apart, those of the second
// a beat at 90 (32,000 frames), all eight of them: the clip is stretched for
// the tempo it plays at, not the transport's.
TEST(CompileVariantsJack, TempoFollowedClipsKeepTheirBeatsThroughATempoStep) {
  using namespace compile_variants_jack_test;
  testsupport::TempDir dir;
  core_rig::Rendered loop;
  loop.left.resize(192000);
  for (std::size_t i = 0; i < loop.left.size(); ++i) {
    const std::size_t in_beat = i % 24000;
    loop.left[i] = in_beat < 960 ? static_cast<float>(0.5 * std::sin(2.0 * M_PI * 1000.0 * in_beat / 48000.0)) : 0.0f;
  }
  loop.right = loop.left;
  core_rig::write_wav(dir.file("loop.wav"), loop, 48000);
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
  core_rig::Rendered tone;
  tone.left.resize(24 * 48000);
  for (std::size_t i = 0; i < tone.left.size(); ++i)
    tone.left[i] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * 441.0 * static_cast<double>(i) / 48000.0));
  tone.right = tone.left;
  core_rig::write_wav(dir.file("tone.wav"), tone, 48000);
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
  // The longest run of 10 ms windows 20 dB or more below the tone; a
  // window an xrun crossed starts the run again.
  const double tone_power = 0.125;
  double longest = 0.0, run = 0.0;
  for (jack_nframes_t f = from; static_cast<std::int32_t>(to - f) > 0; f += frames(0.01)) {
    if (rig.peer->xruns_at(f) != rig.peer->xruns_at(f + frames(0.01))) {
      run = 0.0;
      continue;
    }
    const auto power = rig.peer->power(f, f + frames(0.01));
    ASSERT_TRUE(power) << "not recorded";
    run = *power < tone_power / 100.0 ? run + 0.01 : 0.0;
    longest = std::max(longest, run);
  }
  EXPECT_LT(longest, 0.015) << "seconds of silence after the new tempo, over "
                            << static_cast<double>(to - from) / 48000.0 << " s";
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(10000ms), 0);
}
