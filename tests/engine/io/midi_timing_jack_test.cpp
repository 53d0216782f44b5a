// Live MIDI and MIDI clock at exact frames, through the engine binary on a
// private JACK server. A peer client sends notes at frames of its choosing,
// hears the engine's output and notes the frame of each clock message it
// receives, all on the server's own frame clock. Only stretches without an
// xrun count as evidence.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <jack/jack.h>
#include <jack/midiport.h>
#include <nlohmann/json.hpp>

#include "engine/io/midi_peer.h"
#include "support/device_open.h"
#include "support/jack_server.h"
#include "support/proc.h"
#include "support/time_scale.h"

namespace midi_timing_jack_test {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::JackServer;
using testsupport::Proc;

using midi_peer::Peer;

json ask(Proc& p, json req) {
  auto r = p.request(req, 15000ms);
  if (r) return *r;
  ADD_FAILURE() << "no reply to " << req.dump() << "; the engine wrote:\n" << p.stderr_text();
  return json::object();
}

// The engine on the server with its output open, a project with one
// synth whose notes end at once (each onset rises out of silence), and the
// peer hearing its output.
// A long cycle, for fewer xruns on a busy machine; it also makes the faults
// larger, since a message moved to its cycle's start moves up to a cycle.
constexpr jack_nframes_t kPeriod = 1024;

struct Rig {
  JackServer server{{.period = kPeriod}};
  std::unique_ptr<Peer> peer;
  std::unique_ptr<Proc> engine;
  int id = 0;

  void open() {
    if (!JackServer::available()) GTEST_SKIP() << "jackd is not installed";
    ASSERT_TRUE(server.running());
    peer = Peer::start(server.name());
    ASSERT_TRUE(peer);
    engine = std::make_unique<Proc>(testsupport::bin_path("zelvo-studio-engine"), std::vector<std::string>{},
                                    server.proc_options());
    ASSERT_TRUE(testsupport::output_opens(*engine, ask(*engine, {{"id", ++id}, {"cmd", "hello"}, {"protocol", 1}})))
        << engine->stderr_text();
    ASSERT_EQ(ask(*engine, {{"id", ++id},
                            {"cmd", "loadProject"},
                            {"version", 1},
                            {"project", json::parse(R"({
                               "transport": {"bpm": 120},
                               "channels": {"keys": {"generator": {"type": "zelvo.fm", "params": {"op1Release": 1, "op2Release": 1,
                                                                                   "op3Release": 1, "op4Release": 1}},
                                                     "insertId": "master"}},
                               "mixer": {"inserts": {"master": {"name": "Master", "isMaster": true}},
                                         "insertOrder": ["master"], "masterId": "master"}})")}})["ok"],
              true);
    ASSERT_TRUE(testsupport::eventually([&] { return peer->connect_engine_output(engine->pid()) > 0; }, 10s));
  }
};

double mean_of(const std::vector<double>& v) {
  double s = 0.0;
  for (double x : v) s += x;
  return s / static_cast<double>(v.size());
}

double sd_of(const std::vector<double>& v) {
  const double m = mean_of(v);
  double s = 0.0;
  for (double x : v) s += (x - m) * (x - m);
  return std::sqrt(s / static_cast<double>(v.size()));
}

}  // namespace midi_timing_jack_test

// Sixteen notes at offsets spread over the period: each sounds one
// block after the one it arrived in, at its own place, so the delay from
// note to sound is the same for all.
TEST(MidiTimingJack, LiveNotesKeepTheirPlaceWithinThePeriod) {
  using namespace midi_timing_jack_test;
  const auto began = std::chrono::steady_clock::now();
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.open());
  Proc& p = *rig.engine;
  Peer& peer = *rig.peer;
  const std::string port = std::string(Peer::kName) + ":notes";
  ASSERT_EQ(ask(p, {{"id", ++rig.id}, {"cmd", "setMidiTarget"}, {"channelId", "keys"}})["data"]["resolved"], true);
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        ask(p, {{"id", ++rig.id}, {"cmd", "setMidiInputs"}, {"enabled", {{port, true}}}, {"autoEnable", false}});
        return peer.connected(port.c_str());
      },
      10s))
      << p.stderr_text();

  // Rounds of 16 notes twelve periods less a sixteenth apart: the offset
  // within the period steps by a sixteenth of it from note to note. A note is evidence when no xrun
  // came from the previous note's sending (a lost note-off leaves that note
  // sounding) until the next note left; rounds follow until every one of
  // the 16 offsets has a clean note.
  constexpr std::size_t kRound = 16;
  constexpr jack_nframes_t kStep = kPeriod / kRound;
  constexpr jack_nframes_t kApart = 12 * kPeriod - kStep;
  std::array<double, kRound> by_offset{};
  std::array<bool, kRound> have{};
  std::size_t first = 0;
  int rounds = 0;
  // ctest stops a test after 300 s whatever the time factor: the rounds
  // end in time for the failure to say why.
  const testsupport::Deadline until(120s);
  const auto complete = [&] { return std::all_of(have.begin(), have.end(), [](bool h) { return h; }); };
  while (!complete() && first + 2 * kRound <= Peer::kNotes && !until.passed() &&
         std::chrono::steady_clock::now() < began + 240s) {
    ++rounds;
    const std::uint64_t before = peer.xruns();
    const jack_nframes_t base = peer.now() + 24000;
    for (std::size_t k = 0; k < kRound; ++k) {
      peer.schedule(base + k * kApart, {0x90, 60, 127});
      peer.schedule(base + k * kApart + 2400, {0x80, 60, 0});
    }
    const jack_nframes_t end = base + kRound * kApart;
    testsupport::eventually([&] { return static_cast<std::int32_t>(peer.now() - end) > 0; }, 30s);
    for (std::size_t k = 0; k < kRound; ++k) {
      const auto& n = peer.note(first + 2 * k);
      const std::uint64_t from = k > 0 ? peer.note(first + 2 * k - 2).xruns_sent : before;
      const std::uint64_t to = k + 1 < kRound ? peer.note(first + 2 * k + 2).xruns_sent : peer.xruns();
      if (!n.sent.load() || !n.heard.load() || from != to) continue;
      const std::size_t slot = n.offset / kStep;
      if (have[slot]) continue;
      have[slot] = true;
      by_offset[slot] = static_cast<double>(n.onset - n.frame);
    }
    first += 2 * kRound;
  }
  ASSERT_TRUE(complete()) << "after " << rounds << " rounds some offsets had no note without an xrun; "
                          << "the engine wrote:\n"
                          << p.stderr_text();
  const std::vector<double> delays(by_offset.begin(), by_offset.end());
  const auto [lo, hi] = std::minmax_element(delays.begin(), delays.end());
  std::string each;
  for (std::size_t k = 0; k < kRound; ++k) each += " " + std::to_string(static_cast<int>(delays[k]));
  std::printf("[ timing   ] note to sound, by offset in the period from 0 in steps of %u: %.0f .. %.0f frames "
              "(spread %.0f, %d rounds):%s\n",
              static_cast<unsigned>(kStep), *lo, *hi, *hi - *lo, rounds, each.c_str());
  EXPECT_LE(*hi - *lo, 8.0) << "delays by offset:" << each;
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(10000ms), 0);
}

// MIDI clock at 120 BPM and 48 kHz: one pulse every 1,000 frames, each at its
// own frame rather than at the start of the period it falls in.
TEST(MidiTimingJack, ClockPulsesLeaveAtTheirDueFrames) {
  using namespace midi_timing_jack_test;
  const auto began = std::chrono::steady_clock::now();
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.open());
  Proc& p = *rig.engine;
  Peer& peer = *rig.peer;
  const std::string port = std::string(Peer::kName) + ":clock";
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        const json r = ask(p, {{"id", ++rig.id}, {"cmd", "setMidiOutputs"}, {"enabled", {port}}});
        for (const auto& o : r["data"])
          if (o["id"] == port && o["open"] == true) return peer.connected(port.c_str());
        return false;
      },
      10s))
      << p.stderr_text();
  // An offset gives the sender thread, which runs at normal priority, room
  // to hand each message to the port before its cycle on a busy machine;
  // the spacing does not depend on it.
  ASSERT_EQ(ask(p, {{"id", ++rig.id}, {"cmd", "setMidiClock"}, {"ports", {port}}, {"offsetMs", 100}})["ok"], true);
  ASSERT_EQ(ask(p, {{"id", ++rig.id}, {"cmd", "transport"}, {"action", "play"}})["ok"], true);

  // Intervals between pulses that the peer received with no xrun from five
  // pulses before to five after (a cycle the server skipped moves or drops
  // the pulses around it, and the server tells of it late), until they
  // cover 10 s.
  constexpr std::size_t kWanted = 480;
  std::vector<double> intervals;
  const testsupport::Deadline until(120s);
  while (!until.passed() && std::chrono::steady_clock::now() < began + 240s) {
    std::this_thread::sleep_for(500ms);
    const auto pulses = peer.pulses();
    intervals.clear();
    for (std::size_t i = 6; i + 5 < pulses.size(); ++i)
      if (pulses[i - 6].xruns == pulses[i + 5].xruns)
        intervals.push_back(static_cast<double>(pulses[i].frame - pulses[i - 1].frame));
    if (intervals.size() >= kWanted || pulses.size() >= Peer::kPulses) break;
  }
  ASSERT_GE(intervals.size(), kWanted) << "too few pulses without an xrun; the engine wrote:\n" << p.stderr_text();
  const auto [lo, hi] = std::minmax_element(intervals.begin(), intervals.end());
  const double mean = mean_of(intervals), sd = sd_of(intervals);
  std::printf("[ timing   ] clock intervals over %zu pulses: %.0f .. %.0f frames, mean %.2f, SD %.2f\n",
              intervals.size(), *lo, *hi, mean, sd);
  EXPECT_NEAR(mean, 1000.0, 1.0);
  EXPECT_LE(sd, 4.0);
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(10000ms), 0);
}

// At offset 0 the clock reaches a peer with the audio of its tick, at most
// the period its port needs later: the Start with the sound of tick 0,
// pulse 48 with the sound of tick 1920. The clock goes through the graph
// with the audio, so the output latency is not added to it.
TEST(MidiTimingJack, ClockArrivesWithTheAudioOfItsTick) {
  using namespace midi_timing_jack_test;
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.open());
  Proc& p = *rig.engine;
  Peer& peer = *rig.peer;
  const std::string port = std::string(Peer::kName) + ":clock";
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        const json r = ask(p, {{"id", ++rig.id}, {"cmd", "setMidiOutputs"}, {"enabled", {port}}});
        for (const auto& o : r["data"])
          if (o["id"] == port && o["open"] == true) return peer.connected(port.c_str());
        return false;
      },
      10s))
      << p.stderr_text();
  // Two short notes, at tick 0 and tick 1920 (1 s at 120 BPM).
  ASSERT_EQ(ask(p, {{"id", ++rig.id},
                    {"cmd", "apply"},
                    {"version", 2},
                    {"upserts",
                     {{{"kind", "transport"}, {"value", {{"bpm", 120}, {"mode", "song"}}}},
                      {{"kind", "pattern"},
                       {"id", "p"},
                       {"value",
                        {{"notes",
                          {{"keys",
                            {{"a", {{"tick", 0}, {"dur", 20}, {"key", 60}, {"vel", 1.0}}},
                             {"b", {{"tick", 1920}, {"dur", 20}, {"key", 60}, {"vel", 1.0}}}}}}}}}},
                      {{"kind", "track"}, {"id", "t"}, {"value", json::object()}},
                      {{"kind", "clip"},
                       {"id", "c"},
                       {"value", {{"kind", "pattern"}, {"trackId", "t"}, {"start", 0}, {"length", 3840}, {"patternId", "p"}}}}}}})["ok"],
            true);
  ASSERT_EQ(ask(p, {{"id", ++rig.id}, {"cmd", "setMidiClock"}, {"ports", {port}}, {"offsetMs", 0}})["ok"], true);
  // Only a round without an xrun from the Start to pulse 48 is evidence; a
  // stop and a play from tick 0 start the next.
  const testsupport::Deadline until(120s);
  for (int round = 1;; ++round) {
    SCOPED_TRACE(round);
    const std::size_t rises_before = peer.rises().size();
    const std::size_t pulses_before = peer.pulses().size();
    const std::size_t starts_before = peer.starts().size();
    ASSERT_EQ(ask(p, {{"id", ++rig.id}, {"cmd", "transport"}, {"action", "play"}})["ok"], true);
    ASSERT_TRUE(testsupport::eventually(
        [&] {
          return peer.rises().size() >= rises_before + 2 && peer.pulses().size() >= pulses_before + 49 &&
                 peer.starts().size() > starts_before;
        },
        30s))
        << p.stderr_text();
    ASSERT_EQ(ask(p, {{"id", ++rig.id}, {"cmd", "transport"}, {"action", "stop"}})["ok"], true);
    const Peer::Pulse start = peer.starts()[starts_before];
    const Peer::Pulse tick0 = peer.rises()[rises_before], tick1920 = peer.rises()[rises_before + 1];
    const Peer::Pulse pulse48 = peer.pulses()[pulses_before + 48];
    if ((start.xruns != pulse48.xruns || tick0.xruns != pulse48.xruns) && !until.passed()) continue;
    const auto after = [](jack_nframes_t clock, jack_nframes_t audio) {
      return static_cast<std::int32_t>(clock - audio);
    };
    std::printf("[ timing   ] Start %d frames after the sound of tick 0, pulse 48 %d after that of tick 1920\n",
                after(start.frame, tick0.frame), after(pulse48.frame, tick1920.frame));
    EXPECT_GE(after(start.frame, tick0.frame), -32);
    EXPECT_LE(after(start.frame, tick0.frame), static_cast<std::int32_t>(kPeriod));
    EXPECT_GE(after(pulse48.frame, tick1920.frame), -32);
    EXPECT_LE(after(pulse48.frame, tick1920.frame), static_cast<std::int32_t>(kPeriod));
    break;
  }
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(10000ms), 0);
}
