// Effects and instruments switched while the song plays, as a listener hears them: the engine
// on a private JACK server, its output recorded to the frame by a peer client.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "engine/io/sync_peer.h"
#include "support/sh.h"

namespace effects_jack_test {

using namespace sync_peer;

// A 1 kHz sine at 0.25 for 20 s on an audio clip, into the master, whose
// gate plays "Gate 1/8" while its "Active" switch is on.
json gate_project(const std::string& wav, bool active) {
  json p = json::parse(R"({
    "transport": {"bpm": 120, "mode": "song", "metronome": false},
    "channels": {"c": {"generator": {"type": "zelvo.audioclip", "sampleId": "s"}, "volume": 1, "insertId": "master"}},
    "playlist": {"tracks": {"t": {}},
                 "clips": {"a": {"kind": "audio", "channelId": "c", "start": 0, "length": 38400}}}})");
  p["samples"] = {{"s", {{"path", wav}}}};
  p["mixer"] = {{"inserts",
                 {{"master",
                   {{"name", "Master"},
                    {"isMaster", true},
                    {"slots", {{"g", {{"type", "zelvo.gate"},
                                      {"params", {{"pattern", 7}, {"trigger", 1}, {"active", active ? 1 : 0}}}}}}},
                    {"slotOrder", {"g"}}}}}},
                {"insertOrder", {"master"}},
                {"masterId", "master"}};
  return p;
}

// A 440 Hz sine at 0.2 for 20 s on an audio clip, into the master, whose
// utility adds 12 dB unless the slot is bypassed.
json utility_project(const std::string& wav, bool enabled) {
  json p = gate_project(wav, false);
  auto& master = p["mixer"]["inserts"]["master"];
  master["slots"] = {{"u", {{"type", "zelvo.utility"}, {"enabled", enabled}, {"params", {{"gain", 12}}}}}};
  master["slotOrder"] = {"u"};
  return p;
}

// The same 440 Hz sine at 0.2 on two tracks into the master; track "i"'s
// clipper switches between 1x and 4x oversampling (41 frames more latency)
// every 0.75 s from 1.5 s on.
json moving_latency_project(const std::string& wav) {
  json p = gate_project(wav, false);
  p["channels"] = {{"a", {{"generator", {{"type", "zelvo.audioclip"}, {"sampleId", "s"}}}, {"volume", 1}, {"insertId", "i"}}},
                   {"b", {{"generator", {{"type", "zelvo.audioclip"}, {"sampleId", "s"}}}, {"volume", 1}, {"insertId", "j"}}}};
  json points = {{"p0", {{"tick", 0}, {"value", 0.0}}}};
  double value = 0.0;
  for (int k = 0; k < 12; ++k) {
    const int tick = 2880 + k * 1440;
    points["h" + std::to_string(k)] = {{"tick", tick}, {"value", value}};
    value = 1.0 - value;
    points["m" + std::to_string(k)] = {{"tick", tick + 1}, {"value", value}};
  }
  p["automations"] = {{"o", {{"target", "insert/i/slot/fx/oversample"}, {"points", points}}}};
  p["playlist"]["clips"] = {
      {"a", {{"kind", "audio"}, {"channelId", "a"}, {"start", 0}, {"length", 38400}}},
      {"b", {{"kind", "audio"}, {"channelId", "b"}, {"start", 0}, {"length", 38400}}},
      {"o", {{"kind", "automation"}, {"start", 0}, {"length", 38400}, {"automationId", "o"}}}};
  p["mixer"] = {{"inserts",
                 {{"master", {{"name", "Master"}, {"isMaster", true}}},
                  {"i", {{"name", "Clipped"},
                         {"routes", {{"master", 1}}},
                         {"slots", {{"fx", {{"type", "zelvo.clipper"}, {"params", {{"oversample", 0}}}}}}},
                         {"slotOrder", {"fx"}}}},
                  {"j", {{"name", "Plain"}, {"routes", {{"master", 1}}}}}}},
                {"insertOrder", {"master", "i", "j"}},
                {"masterId", "master"}};
  return p;
}

// A DC of 0.5 on channel "c1" into insert "a", beside a silent instrument
// rack whose chain holds a Limiter: c1 plays through a compensation line.
json swap_project(const std::string& wav) {
  json p = gate_project(wav, false);
  const json rack = {{"kind", "instrument"},
                     {"chains", {{"a", {{"id", "a"}, {"instrument", {{"type", "zelvo.triosc"}}},
                                        {"devices", {{"l", {{"type", "zelvo.limiter"}}}}}, {"deviceOrder", {"l"}}}}}}};
  p["channels"] = {{"c1", {{"generator", {{"type", "zelvo.audioclip"}, {"sampleId", "s"}}}, {"volume", 1}, {"insertId", "a"}}},
                   {"late", {{"generator", {{"type", "zelvo.rack"}, {"rack", rack}}}, {"insertId", "a"}}}};
  p["playlist"]["clips"] = {{"k", {{"kind", "audio"}, {"channelId", "c1"}, {"start", 0}, {"length", 30720}}}};
  p["mixer"] = {{"inserts",
                 {{"master", {{"name", "Master"}, {"isMaster", true}}},
                  {"a", {{"name", "A"}, {"routes", {{"master", 1}}}}}}},
                {"insertOrder", {"master", "a"}},
                {"masterId", "master"}};
  return p;
}

// A mono 32-bit float WAV at 48 kHz, from sox's `synth` arguments.
std::string float_wav(testsupport::TempDir& dir, const std::string& name, const std::string& synth) {
  const std::string wav = dir.file(name);
  EXPECT_TRUE(dsptest::sh("sox -n -r 48000 -c 1 -b 32 -e floating-point " + dsptest::q(wav) + " synth " + synth));
  return wav;
}

// Sends one upsert as version `version` and waits until it is applied.
void apply_one(Rig& rig, int version, const json& upsert) {
  testsupport::Proc& p = *rig.engine;
  ASSERT_EQ(ask(p, {{"id", ++rig.id},
                    {"cmd", "apply"},
                    {"version", version},
                    {"upserts", json::array({upsert})},
                    {"deletes", json::array()}})["ok"],
            true);
  ASSERT_TRUE(p.read_event("applied", 10000ms));
}

}  // namespace effects_jack_test

// "Active" switched on while playing, past beat 5: after a locate to the
// start the pattern gates from there, about half of every eighth note
// closed, where it stood open until the song came back to the switch-on point.
TEST(EffectsJack, AGateSwitchedOnWhilePlayingKeepsGatingAfterALocate) {
  using namespace effects_jack_test;
  testsupport::TempDir dir;
  const std::string wav = dir.file("sine.wav");
  ASSERT_TRUE(dsptest::sh("sox -n -r 48000 -c 1 -b 16 " + dsptest::q(wav) + " synth 20 sine 1000 vol 0.25"));
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.open(gate_project(wav, false), false));
  Peer& peer = *rig.peer;
  testsupport::Proc& p = *rig.engine;
  ASSERT_EQ(ask(p, {{"id", ++rig.id}, {"cmd", "transport"}, {"action", "play"}})["ok"], true);
  ASSERT_TRUE(rig.wait_for(peer.now() + frames(2.7)));
  const json insert = gate_project(wav, true)["mixer"]["inserts"]["master"];
  ASSERT_NO_FATAL_FAILURE(apply_one(rig, 2, {{"kind", "insert"}, {"id", "master"}, {"value", insert}}));
  ASSERT_TRUE(rig.wait_for(peer.now() + frames(1.0)));
  ASSERT_EQ(ask(p, {{"id", ++rig.id}, {"cmd", "locate"}, {"tick", 0}})["ok"], true);
  const jack_nframes_t located = peer.now();
  // The first two beats after the locate, from 0.3 s on (the reply comes
  // after the locate took effect, within a period or two).
  const jack_nframes_t from = located + frames(0.3), to = located + frames(1.0);
  ASSERT_TRUE(rig.wait_for(to + frames(0.2)));
  ASSERT_TRUE(testsupport::eventually([&] { return peer.power(to - 240, to).has_value(); }, 10s));
  int closed = 0, windows = 0;
  for (jack_nframes_t f = from; static_cast<std::int32_t>(to - f) > 0; f += 240) {
    const auto power = peer.power(f, f + 240);
    if (!power) continue;
    ++windows;
    if (*power < 1e-6) ++closed;
  }
  ASSERT_GT(windows, 0);
  const double share = double(closed) / double(windows);
  EXPECT_GT(share, 0.3) << "closed share of the 5 ms windows after the locate: " << share;
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(10000ms), 0);
}

// Bypassing a slot while the song plays, and switching it back, glides from
// one sound to the other: the largest second difference around the switch
// stays at the tone's own, where it stepped. The peer hears both sides
// summed: the tone at 1.6 has a second difference of 0.0053.
TEST(EffectsJack, BypassingASlotWhilePlayingDoesNotClick) {
  using namespace effects_jack_test;
  testsupport::TempDir dir;
  const std::string wav = float_wav(dir, "sine.wav", "20 sine 440 vol 0.2");
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.open(utility_project(wav, true), false));
  Peer& peer = *rig.peer;
  testsupport::Proc& p = *rig.engine;
  ASSERT_EQ(ask(p, {{"id", ++rig.id}, {"cmd", "transport"}, {"action", "play"}})["ok"], true);
  ASSERT_TRUE(rig.wait_for(peer.now() + frames(1.0)));
  int version = 1;
  for (const bool enabled : {false, true}) {
    SCOPED_TRACE(enabled ? "bypass off" : "bypassed");
    const jack_nframes_t asked = peer.now();
    const json insert = utility_project(wav, enabled)["mixer"]["inserts"]["master"];
    ASSERT_NO_FATAL_FAILURE(apply_one(rig, ++version, {{"kind", "insert"}, {"id", "master"}, {"value", insert}}));
    const jack_nframes_t applied = peer.now() + frames(0.3);
    ASSERT_TRUE(rig.wait_for(applied + frames(0.2)));
    ASSERT_TRUE(testsupport::eventually([&] { return peer.sample(applied).has_value(); }, 10s));
    // Judged only where no cycle was skipped: a skipped cycle is a step of
    // its own.
    double largest = 0.0;
    int judged = 0;
    for (jack_nframes_t f = asked + 1; static_cast<std::int32_t>(applied - f) > 0; ++f) {
      if (peer.xruns_at(f - 1) != peer.xruns_at(f + 1)) continue;
      const auto a = peer.sample(f - 1), b = peer.sample(f), c = peer.sample(f + 1);
      if (!a || !b || !c) continue;
      ++judged;
      largest = std::max(largest, std::fabs(double(*c) - 2.0 * *b + *a));
    }
    EXPECT_GT(judged, 0);
    EXPECT_LE(largest, 0.007) << "largest second difference around the switch";
    const double level = std::sqrt(2.0 * peer.power(applied - frames(0.1), applied).value_or(0.0));
    EXPECT_NEAR(level, enabled ? 1.6 : 0.4, 0.05) << "settled amplitude, both sides";
  }
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(10000ms), 0);
}

// A latency that moves while the song plays moves the other track's
// compensation with it: the two copies of the tone stay in step, their sum
// at its level, as in an export. Once the compensation followed a quarter of
// a second late, and the sum fell to 0.38 for up to 260 ms at most moves.
TEST(EffectsJack, ALatencyThatMovesWhilePlayingKeepsTheTracksInStep) {
  using namespace effects_jack_test;
  testsupport::TempDir dir;
  const std::string wav = float_wav(dir, "sine.wav", "20 sine 440 vol 0.2");
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.open(moving_latency_project(wav), false));
  Peer& peer = *rig.peer;
  testsupport::Proc& p = *rig.engine;
  const jack_nframes_t start = peer.now();
  ASSERT_EQ(ask(p, {{"id", ++rig.id}, {"cmd", "transport"}, {"action", "play"}})["ok"], true);
  // Twelve moves, from 1.5 s to 9.75 s of the song.
  const jack_nframes_t to = start + frames(11.0);
  ASSERT_TRUE(rig.wait_for(to + frames(0.2)));
  ASSERT_TRUE(testsupport::eventually([&] { return peer.power(to - 109, to).has_value(); }, 10s));
  // The sum's level over each period of the tone, against its level in step
  // (0.8 with both sides heard); where a cycle was skipped the run breaks.
  const jack_nframes_t period = 109;
  double longest = 0.0, run = 0.0, lowest = 1.0;
  int heard = 0;
  // From 1 s on, the song well begun and before its first move.
  for (jack_nframes_t f = start + frames(1.0); static_cast<std::int32_t>(to - f) > 0; f += period) {
    const auto power = peer.power(f, f + period);
    if (!power || peer.xruns_at(f) != peer.xruns_at(f + period)) {
      run = 0.0;
      continue;
    }
    const double level = std::sqrt(2.0 * *power) / 0.8;
    // Past the song's end, nothing to judge.
    if (level < 0.05) {
      run = 0.0;
      continue;
    }
    ++heard;
    lowest = std::min(lowest, level);
    run = level < 0.9 ? run + double(period) / 48000.0 : 0.0;
    longest = std::max(longest, run);
  }
  EXPECT_GT(heard, 3000);
  EXPECT_LE(longest, 0.02) << "the longest stretch of the sum below 0.9 of its level, s (lowest " << lowest << ")";
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(10000ms), 0);
}

// An instrument swapped while it sounds through its channel's compensation
// line fades out through the line over 10 ms: no step larger than the fade's
// (0.0033 on the DC of 1.0 both sides make) and the new instrument's own.
TEST(EffectsJack, AnInstrumentSwappedBehindACompensationLineFadesOut) {
  using namespace effects_jack_test;
  testsupport::TempDir dir;
  const std::string wav = float_wav(dir, "dc.wav", "17 sine 0 vol 0 dcshift 0.5");
  for (const bool quiet : {true, false}) {
    SCOPED_TRACE(quiet ? "to a silent TriOsc" : "to a TriOsc");
    Rig rig;
    ASSERT_NO_FATAL_FAILURE(rig.open(swap_project(wav), false));
    Peer& peer = *rig.peer;
    testsupport::Proc& p = *rig.engine;
    ASSERT_EQ(ask(p, {{"id", ++rig.id}, {"cmd", "transport"}, {"action", "play"}})["ok"], true);
    ASSERT_TRUE(rig.wait_for(peer.now() + frames(1.0)));
    json c1 = swap_project(wav)["channels"]["c1"];
    c1["generator"] = {{"type", "zelvo.triosc"}};
    if (quiet) c1["generator"]["params"] = {{"osc1Level", 0}, {"osc2Level", 0}, {"osc3Level", 0}};
    const jack_nframes_t asked = peer.now();
    ASSERT_NO_FATAL_FAILURE(apply_one(rig, 2, {{"kind", "channel"}, {"id", "c1"}, {"value", c1}}));
    const jack_nframes_t to = peer.now() + frames(1.0);
    ASSERT_TRUE(rig.wait_for(to + frames(0.2)));
    ASSERT_TRUE(testsupport::eventually([&] { return peer.sample(to).has_value(); }, 10s));
    auto largest = [&](jack_nframes_t a, jack_nframes_t b) {
      double out = 0.0;
      for (jack_nframes_t f = a + 1; static_cast<std::int32_t>(b - f) > 0; ++f) {
        if (peer.xruns_at(f - 1) != peer.xruns_at(f)) continue;
        const auto x = peer.sample(f - 1), y = peer.sample(f);
        if (x && y) out = std::max(out, std::fabs(double(*y) - *x));
      }
      return out;
    };
    // The new instrument plays the channel's clip as a note: its own wave
    // steps as far as 0.19 a side.
    const double swap = largest(asked - frames(0.2), asked + frames(0.5));
    const double own = largest(to - frames(0.4), to);
    EXPECT_LE(swap, std::max(0.05, own * 1.05)) << "largest step around the swap; the new sound's own: " << own;
    p.close_stdin();
    EXPECT_EQ(p.wait_exit(10000ms), 0);
  }
}
