// Following a clock master over JACK: a peer sends clock pulses, start,
// stop, continue and song positions at exact frames and records what the
// engine plays; telemetry tells the transport's state and tick, the engine's
// events what it reported. The master sends 24 pulses per beat at 100 BPM,
// one every 1,200 frames at 48 kHz.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/io/sync_peer.h"

namespace clock_follow_jack_test {

using namespace sync_peer;

constexpr double kPulse = 0.025;          // s, at 100 BPM
constexpr double kTicksPerSec = 1600.0;  // at 100 BPM

// A beat of notes 100 ticks long on every beat, for 16 bars.
json project() {
  json notes = json::object();
  for (int i = 0; i < 4; ++i)
    notes["n" + std::to_string(i)] = {{"tick", 960 * i}, {"dur", 100}, {"key", 60}, {"vel", 0.9}};
  return sync_peer::project(
      {{"beat", {{"notes", {{"keys", notes}}}}}},
      {{"tracks", {{"t", json::object()}}},
       {"clips", {{"c", {{"kind", "pattern"}, {"trackId", "t"}, {"start", 0}, {"length", 16 * 3840},
                         {"patternId", "beat"}}}}}});
}

// The master's messages, in seconds from a base frame.
struct Script {
  struct Item {
    double at;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Item> items;

  void at(double s, std::vector<std::uint8_t> bytes) { items.push_back({s, std::move(bytes)}); }
  // Pulses one period apart after `from`, up to `to`.
  void pulses(double from, double to) {
    for (double t = from + kPulse; t <= to + 1e-9; t += kPulse) at(t, {0xF8});
  }
  void send(Peer& peer, jack_nframes_t base) {
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.at < b.at; });
    for (const Item& i : items) {
      const jack_nframes_t f = base + frames(i.at);
      if (i.bytes.size() == 3) peer.send_at(f, {i.bytes[0], i.bytes[1], i.bytes[2]});
      else peer.send_at(f, {i.bytes[0]});
    }
  }
};

// What telemetry and the recording showed over a stretch of the run.
struct Stretch {
  double from, to;  // s from the base
};

std::string describe(const std::vector<Seen>& seen, jack_nframes_t base) {
  std::string out;
  for (std::size_t i = 0; i < seen.size(); i += std::max<std::size_t>(seen.size() / 8, 1))
    out += " [" + std::to_string(static_cast<double>(seen[i].frame - base) / kRate).substr(0, 5) + " s: " +
           (seen[i].playing ? "playing" : "paused") + " at tick " + std::to_string(static_cast<int>(seen[i].tick)) +
           "]";
  return out;
}

// What a failure needs to be read: the server's xruns and how late
// telemetry came.
std::string circumstances(const Rig& rig, jack_nframes_t base, Stretch s) {
  return "; xruns before the stretch " + std::to_string(rig.peer->xruns_at(base + frames(s.from))) + ", by its end " +
         std::to_string(rig.peer->xruns_at(base + frames(s.to))) + ", telemetry up to " +
         std::to_string(rig.telemetry->worst_lag()) + " s late";
}

// Every frame of the stretch shows the transport paused at one tick; the
// recording is silent there. Returns that tick.
double expect_paused(const Rig& rig, jack_nframes_t base, Stretch s) {
  const auto seen = rig.telemetry->between(base + frames(s.from), base + frames(s.to));
  EXPECT_GE(seen.size(), 5u) << "too few telemetry frames";
  if (seen.empty()) return 0.0;
  const double stood = seen.back().tick;
  std::vector<Seen> wrong;
  for (const Seen& x : seen)
    if (x.playing || std::fabs(x.tick - stood) >= 1.0) wrong.push_back(x);
  EXPECT_TRUE(wrong.empty()) << "from " << s.from << " s to " << s.to << " s the transport should stand still at "
                             << stood << "; " << wrong.size() << " of " << seen.size()
                             << " frames differ:" << describe(wrong, base) << circumstances(rig, base, s);
  const auto power = rig.peer->power(base + frames(s.from), base + frames(s.to));
  EXPECT_TRUE(power && *power < 1e-8) << "sound from " << s.from << " s to " << s.to << " s: mean square "
                                      << power.value_or(-1.0);
  return stood;
}

// Every frame of the stretch shows the transport playing at `tick0` plus
// the time since `since` (s from the base), within 0.3 s; the recording
// sounds there.
void expect_playing(const Rig& rig, jack_nframes_t base, Stretch s, double since, double tick0) {
  const auto seen = rig.telemetry->between(base + frames(s.from), base + frames(s.to));
  EXPECT_GE(seen.size(), 5u) << "too few telemetry frames";
  double worst = 0.0;
  std::vector<Seen> wrong;
  for (const Seen& x : seen) {
    const double t = static_cast<double>(x.frame - base) / kRate;
    const double off = std::fabs(x.tick - (tick0 + (t - since) * kTicksPerSec));
    if (!x.playing || off >= 0.3 * kTicksPerSec) wrong.push_back(x);
    worst = std::max(worst, off);
  }
  EXPECT_TRUE(wrong.empty()) << "from " << s.from << " s to " << s.to << " s the transport should play from tick "
                             << tick0 << " at " << since << " s (off by up to " << worst << " ticks); "
                             << wrong.size() << " of " << seen.size() << " frames differ:" << describe(wrong, base)
                             << circumstances(rig, base, s);
  const auto power = rig.peer->power(base + frames(s.from), base + frames(s.to));
  EXPECT_TRUE(power && *power > 1e-5) << "no sound from " << s.from << " s to " << s.to
                                      << " s; the engine wrote:\n"
                                      << rig.engine->stderr_text();
}

// The "midiSync" events that came, in order.
std::vector<json> sync_events(testsupport::Proc& p) {
  std::vector<json> out;
  while (auto e = p.read_event("midiSync", 1000ms)) out.push_back(*e);
  return out;
}

}  // namespace clock_follow_jack_test

// A master that sends pulses while stopped, before its start and after its
// stop: the stop pauses the transport where it stands, and a start 0.5 s
// later plays again from tick 0 with the next pulse.
TEST(ClockFollowJack, AStopWhilePulsesRunOnPausesAndAStartBeginsAgainAtZero) {
  using namespace clock_follow_jack_test;
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.open(project(), true));
  Script script;
  script.pulses(-0.5, 7.0);
  script.at(0.0125, {0xFA});
  script.at(2.5125, {0xFC});
  script.at(3.0125, {0xFA});
  const jack_nframes_t base = rig.peer->now() + frames(0.5);
  script.send(*rig.peer, base);
  ASSERT_TRUE(rig.wait_for(base + frames(7.2)));

  expect_playing(rig, base, {1.0, 2.4}, 0.025, 0.0);
  expect_paused(rig, base, {2.75, 3.0});
  expect_playing(rig, base, {3.5, 6.9}, 3.025, 0.0);
  EXPECT_EQ(rig.peer->missed(), 0u);
  rig.engine->close_stdin();
  EXPECT_EQ(rig.engine->wait_exit(10000ms), 0);
}

// A master that stops its pulses while stopped: each continue, song
// position and continue, and start that follows a stop plays again, from
// where the transport stood, from the song position, and from 0. Each
// change of the follower's running state comes as one "midiSync" event.
TEST(ClockFollowJack, EveryStopContinueSongPositionAndStartIsFollowedEachTime) {
  using namespace clock_follow_jack_test;
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.open(project(), true));
  Script script;
  script.at(0.0, {0xFA});
  script.pulses(0.0, 2.0);
  script.at(2.0125, {0xFC});
  script.at(3.0, {0xFB});
  script.pulses(3.0, 5.0);
  script.at(5.0125, {0xFC});
  script.at(6.0, {0xF2, 16, 0});
  script.at(6.0, {0xFB});
  script.pulses(6.0, 8.0);
  script.at(8.0125, {0xFC});
  script.at(9.0, {0xFA});
  script.pulses(9.0, 11.0);
  script.at(11.0125, {0xFC});
  const jack_nframes_t base = rig.peer->now() + frames(0.5);
  script.send(*rig.peer, base);
  ASSERT_TRUE(rig.wait_for(base + frames(12.0)));

  expect_playing(rig, base, {0.5, 1.9}, kPulse, 0.0);
  const double stood = expect_paused(rig, base, {2.3, 3.0});
  expect_playing(rig, base, {3.5, 4.9}, 3.0 + kPulse, stood);
  expect_paused(rig, base, {5.3, 6.0});
  expect_playing(rig, base, {6.5, 7.9}, 6.0 + kPulse, 3840.0);
  expect_paused(rig, base, {8.3, 9.0});
  expect_playing(rig, base, {9.5, 10.9}, 9.0 + kPulse, 0.0);
  expect_paused(rig, base, {11.3, 11.9});

  // A start whose tempo is not known yet (two pulses) is followed by a
  // second running event that brings it: every run tells its tempo.
  const auto events = sync_events(*rig.engine);
  std::string told;
  for (const json& e : events) told += " " + e.dump();
  std::vector<json> changes;
  int tempos = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const json& e = events[i];
    EXPECT_FALSE(e.contains("lost")) << e;
    ASSERT_TRUE(e.contains("bpm")) << e;
    if (!e["bpm"].is_null()) {
      EXPECT_NEAR(e["bpm"].get<double>(), 100.0, 1.0) << e;
      if (e["running"] == true) ++tempos;
    }
    if (i > 0 && e["running"] == true && events[i - 1]["running"] == true) {
      EXPECT_TRUE(events[i - 1]["bpm"].is_null()) << "the events:" << told;
      EXPECT_FALSE(e["bpm"].is_null()) << "the events:" << told;
      continue;
    }
    changes.push_back(e);
  }
  ASSERT_EQ(changes.size(), 8u) << "the events:" << told;
  for (std::size_t i = 0; i < changes.size(); ++i) EXPECT_EQ(changes[i]["running"], i % 2 == 0) << changes[i];
  EXPECT_EQ(tempos, 4) << "the events:" << told;
  EXPECT_EQ(rig.peer->missed(), 0u);
  rig.engine->close_stdin();
  EXPECT_EQ(rig.engine->wait_exit(10000ms), 0);
}

// Pulses that stop arriving without a stop: playback pauses, a warning names
// the device, and "midiSync" says the clock was lost.
TEST(ClockFollowJack, AClockThatStopsArrivingPausesWithAWarningAndALostEvent) {
  using namespace clock_follow_jack_test;
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.open(project(), true));
  Script script;
  script.at(0.0, {0xFA});
  script.pulses(0.0, 2.0);
  const jack_nframes_t base = rig.peer->now() + frames(0.5);
  script.send(*rig.peer, base);
  ASSERT_TRUE(rig.wait_for(base + frames(3.5)));

  expect_playing(rig, base, {0.5, 1.9}, kPulse, 0.0);
  expect_paused(rig, base, {2.8, 3.5});
  const auto events = sync_events(*rig.engine);
  std::string told;
  for (const json& e : events) told += " " + e.dump();
  // The start, the tempo once known (when the start could not carry it),
  // and the loss.
  ASSERT_TRUE(events.size() == 2u || events.size() == 3u) << "the events:" << told;
  EXPECT_EQ(events[0]["running"], true);
  if (events.size() == 3u) {
    EXPECT_EQ(events[1]["running"], true);
    ASSERT_FALSE(events[1]["bpm"].is_null()) << "the events:" << told;
    EXPECT_NEAR(events[1]["bpm"].get<double>(), 100.0, 1.0);
  }
  EXPECT_EQ(events.back(), json({{"bpm", nullptr}, {"event", "midiSync"}, {"lost", true}, {"running", false}}));
  const std::string warning = "The external MIDI clock from " + rig.peer->port() +
                              " stopped arriving, so playback paused.";
  const auto log = [&] {
    while (auto e = rig.engine->read_event("log", 1000ms))
      if ((*e)["level"] == "warn" && (*e)["message"] == warning) return true;
    return false;
  }();
  EXPECT_TRUE(log) << "no warning; the engine wrote:\n" << rig.engine->stderr_text();
  rig.engine->close_stdin();
  EXPECT_EQ(rig.engine->wait_exit(10000ms), 0);
}
