// The engine's MIDI outputs while thirty JACK destinations come and go,
// their places in the server's list moving all the time. Every other one is
// enabled; each enabled destination is sent a note of its own, and only
// dst07 gets the clock with its start and stop. So a destination tells from
// what it hears whether a message was meant for it, and the graph tells
// whether an engine output is connected to a destination that is not its
// own: one never enabled, or one already connected to its own output.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <jack/jack.h>
#include <jack/midiport.h>
#include <nlohmann/json.hpp>

#include "support/jack_churn.h"
#include "support/jack_server.h"
#include "support/proc.h"
#include "support/time_scale.h"

namespace midi_out_churn_test {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kDests = 30;
constexpr int kClockDest = 7;  // the one that gets the clock, start and stop
constexpr int kFirstNote = 30;  // destination k is sent note kFirstNote + k
const std::string kClient = "midi-churn-out";

std::string port_name(int k) { return (k < 10 ? "dst0" : "dst") + std::to_string(k); }
// Each destination is a client of its own (see ChurnPorts).
std::string full_name(int k) { return kClient + "-" + port_name(k) + ":" + port_name(k); }
bool enabled(int k) { return k % 2 == 1; }  // dst07 among them

bool engine_output(const std::string& port) {
  return port.rfind("Zelvo Studio", 0) == 0 && port.size() > 17 &&
         port.compare(port.size() - 17, 17, ":zelvo-studio-out") == 0;
}

// What one destination heard.
struct Heard {
  std::atomic<int> own{0};    // notes of its own
  std::atomic<int> notes{0};  // notes of another destination
  std::atomic<int> clock{0};  // clock, song position, start, continue, stop
};

// The destinations, each counting what it hears.
class Dests {
 public:
  static std::unique_ptr<Dests> start(const std::string& server) {
    auto d = std::unique_ptr<Dests>(new Dests());
    if (!d->ports_.start(kClient, server)) return nullptr;
    return d;
  }

  bool present(int k) const { return ports_.present(k); }
  bool open(int k) { return ports_.open(k); }
  void close(const std::vector<int>& ks) { ports_.close(ks); }

  // The engine's output ports on the server.
  int engine_outputs() const { return ports_.count(JackPortIsOutput, engine_output); }
  // How many of the engine's outputs each present destination is connected to.
  std::array<int, kDests> engine_links() const { return ports_.links(engine_output); }

  const Heard& heard(int k) const { return heard_[k]; }

  std::string port_name(int k) const { return midi_out_churn_test::port_name(k); }
  static void each(Dests& self, int k, void* buf, jack_nframes_t, std::uint64_t) {
    const std::uint32_t n = jack_midi_get_event_count(buf);
    for (std::uint32_t i = 0; i < n; ++i) {
      jack_midi_event_t ev;
      if (jack_midi_event_get(&ev, buf, i) != 0 || ev.size == 0) continue;
      const std::uint8_t status = ev.buffer[0];
      if ((status & 0xE0) == 0x80 && ev.size >= 2)  // note on or off
        (ev.buffer[1] == kFirstNote + k ? self.heard_[k].own : self.heard_[k].notes).fetch_add(1);
      else if (status == 0xF2 || status >= 0xF8)
        self.heard_[k].clock.fetch_add(1);
    }
  }

 private:
  Dests() = default;
  std::array<Heard, kDests> heard_{};
  testsupport::ChurnPorts<Dests, kDests> ports_{*this, JackPortIsInput};
};

// What every destination heard by some moment.
struct Counts {
  std::array<int, kDests> own{}, notes{}, clock{};
  static Counts of(const Dests& d) {
    Counts c;
    for (int k = 0; k < kDests; ++k) {
      c.own[k] = d.heard(k).own.load();
      c.notes[k] = d.heard(k).notes.load();
      c.clock[k] = d.heard(k).clock.load();
    }
    return c;
  }
  Counts since(const Counts& before) const {
    Counts c;
    for (int k = 0; k < kDests; ++k) {
      c.own[k] = own[k] - before.own[k];
      c.notes[k] = notes[k] - before.notes[k];
      c.clock[k] = clock[k] - before.clock[k];
    }
    return c;
  }
  // Notes and clock messages that reached a destination they were not meant for.
  int wrong_notes() const { return sum(notes); }
  int wrong_clock() const {
    int n = 0;
    for (int k = 0; k < kDests; ++k) n += k == kClockDest ? 0 : clock[k];
    return n;
  }
  static int sum(const std::array<int, kDests>& a) {
    int n = 0;
    for (int x : a) n += x;
    return n;
  }
  std::string where() const {
    std::string s;
    for (int k = 0; k < kDests; ++k)
      if (notes[k] > 0 || (k != kClockDest && clock[k] > 0))
        s += " " + port_name(k) + " (" + std::to_string(notes[k]) + " notes, " +
             std::to_string(k == kClockDest ? 0 : clock[k]) + " clock)";
    return s;
  }
};

// Connections of an engine output to a destination not its own: one never
// enabled, or a second one to an enabled destination. Each is timed for as
// long as it is seen without a break.
struct WrongLinks {
  std::set<int> dests;
  std::array<std::optional<Clock::time_point>, kDests> since{};
  Clock::duration longest{};

  void take(const std::array<int, kDests>& links) {
    const auto now = Clock::now();
    for (int k = 0; k < kDests; ++k) {
      const bool wrong = links[k] > (enabled(k) ? 1 : 0);
      if (!wrong) {
        since[k].reset();
        continue;
      }
      dests.insert(k);
      if (!since[k]) since[k] = now;
      longest = std::max(longest, now - *since[k]);
    }
  }
};

// Every enabled destination listed open, without an error.
bool all_listed_open(const json& outputs) {
  int open = 0;
  for (const auto& o : outputs)
    for (int k = 0; k < kDests; ++k)
      if (enabled(k) && o["id"] == full_name(k) && o["open"] == true && !o.contains("error")) ++open;
  return open == kDests / 2;
}

// The engine under test, sent a note pair for each enabled destination every
// 50 ms, a start after a quarter of a second stopped and a stop after a
// second playing, and, while `listing`, a request for the list every 250 ms
// (each one a scan, which opens what has come back); its lines are read as
// they come.
struct Driver {
  testsupport::Proc& p;
  int id = 0;  // the last request's
  bool playing = false;
  bool listing = true;
  Clock::time_point next_send = Clock::now();
  Clock::time_point next_toggle = Clock::now();
  Clock::time_point next_list = Clock::now();
  json outputs = json::array();  // the last "midiOutputs" list

  void step() {
    const auto now = Clock::now();
    if (now >= next_send) {
      next_send = now + 50ms;
      for (int k = 0; k < kDests; ++k)
        if (enabled(k)) {
          const int note = kFirstNote + k;
          p.send({{"id", ++id},
                  {"cmd", "midiSend"},
                  {"port", full_name(k)},
                  {"messages", {{0x90, note, 100}, {0x80, note, 0}}}});
        }
    }
    if (now >= next_toggle) {
      playing = !playing;
      next_toggle = now + (playing ? 1000ms : 250ms);
      p.send({{"id", ++id}, {"cmd", "transport"}, {"action", playing ? "play" : "stop"}});
    }
    if (listing && now >= next_list) {
      next_list = now + 250ms;
      p.send({{"id", ++id}, {"cmd", "listMidiOutputs"}});
    }
    for (auto ev = p.read_json(10ms); ev; ev = p.read_json(0ms))
      if (ev->value("event", "") == "midiOutputs") outputs = (*ev)["outputs"];
  }
};

}  // namespace midi_out_churn_test

// With every other destination enabled and all thirty opening and closing
// every 50 to 300 ms: no note, clock, start or stop reaches a destination it
// was not meant for, no engine output is connected to a destination other
// than its own, and once the churn stops the periodic scans alone open every
// enabled destination again.
TEST(MidiOutputsJack, DestinationsComingAndGoingReceiveOnlyTheirOwnMessages) {
  using namespace midi_out_churn_test;
  if (!testsupport::JackServer::available()) GTEST_SKIP() << "jackd is not installed";
  testsupport::JackServer server;
  ASSERT_TRUE(server.running());
  auto dests = Dests::start(server.name());
  ASSERT_TRUE(dests);
  for (int k = 0; k < kDests; ++k) ASSERT_TRUE(dests->open(k));
  testsupport::Proc p(testsupport::bin_path("zelvo-studio-engine"), {"--no-audio"}, server.proc_options());
  json ids = json::array();
  for (int k = 0; k < kDests; ++k)
    if (enabled(k)) ids.push_back(full_name(k));
  const auto set = p.request({{"id", 1}, {"cmd", "setMidiOutputs"}, {"enabled", ids}}, 10000ms);
  ASSERT_TRUE(set) << p.stderr_text();
  // On a busy machine fifteen opens can outlast the request's wait, whose
  // answer is then a time-out without the list, and the server can refuse a
  // client for a moment: the engine goes on opening, and the list settles.
  json listed = set->value("data", json::array());
  int id = 2;
  const testsupport::Deadline opened(60s);
  while (!all_listed_open(listed) && !opened.passed()) {
    std::this_thread::sleep_for(250ms);
    if (const auto l = p.request({{"id", ++id}, {"cmd", "listMidiOutputs"}}, 10000ms))
      listed = l->value("data", json::array());
  }
  ASSERT_TRUE(all_listed_open(listed)) << set->dump() << "\n" << listed.dump();
  ASSERT_TRUE(p.request({{"id", ++id}, {"cmd", "setMidiClock"}, {"ports", {full_name(kClockDest)}}}, 10000ms));

  // The churn runs on its own thread, which alone touches the destinations'
  // ports, and looks at their connections after every change.
  std::atomic<bool> churning{true};
  int changes = 0;  // opens and closes during the churn
  WrongLinks wrong;
  std::thread churn([&] {
    std::mt19937 rng(77);
    std::uniform_int_distribution<int> gap_ms(50, 300);
    std::array<Clock::time_point, kDests> due;
    for (auto& d : due) d = Clock::now() + std::chrono::milliseconds(gap_ms(rng));
    while (churning.load()) {
      const auto now = Clock::now();
      std::vector<int> closing;
      for (int k = 0; k < kDests; ++k) {
        if (due[k] > now) continue;
        if (dests->present(k)) closing.push_back(k);
        else changes += dests->open(k) ? 1 : 0;
        due[k] = now + std::chrono::milliseconds(gap_ms(rng));
      }
      dests->close(closing);
      changes += static_cast<int>(closing.size());
      wrong.take(dests->engine_links());
      std::this_thread::sleep_for(10ms);
    }
    for (int k = 0; k < kDests; ++k) testsupport::eventually([&] { return dests->open(k); }, 30s, 50ms);
  });

  Driver drive{p, id};
  const Counts start = Counts::of(*dests);
  const auto churn_ends = Clock::now() + 8s;
  while (Clock::now() < churn_ends) drive.step();
  churning.store(false);
  drive.listing = false;
  churn.join();
  const Counts during = Counts::of(*dests).since(start);
  // A destination the server would not take back is the fixture's failure,
  // not the engine's.
  std::string absent;
  for (int k = 0; k < kDests; ++k)
    if (!dests->present(k)) absent += " " + full_name(k);
  ASSERT_TRUE(absent.empty()) << "the server did not take these destinations back after the churn:" << absent;

  // No scan is asked for from here on: the periodic ones (every 2 s) must
  // open every enabled destination again.
  const Counts churned = Counts::of(*dests);
  bool settled = false;
  // On two busy cores one client's open can take a second (the server tells
  // each of some seventy clients of it), and the destinations closed last are
  // opened again over several scans; the wait ends once they are.
  const testsupport::Deadline until(45s);
  while (!until.passed() && !settled) {
    drive.step();
    const auto links = dests->engine_links();
    wrong.take(links);
    settled = all_listed_open(drive.outputs);
    for (int k = 0; k < kDests; ++k) settled = settled && links[k] == (enabled(k) ? 1 : 0);
  }
  const Counts settling = Counts::of(*dests);
  const Counts after = settling.since(churned);
  const auto window_ends = Clock::now() + testsupport::scaled(3s);
  while (Clock::now() < window_ends) drive.step();
  const Counts steady = Counts::of(*dests).since(settling);
  const auto links = dests->engine_links();
  wrong.take(links);

  int heard = 0;
  for (int k = 0; k < kDests; ++k) heard += enabled(k) && steady.own[k] > 0 ? 1 : 0;
  const std::string misrouted = during.wrong_notes() + during.wrong_clock() > 0 ? ":" + during.where() : "";
  std::printf("[ churn    ] %d opens and closes; during the churn %d of %d notes and %d of %d clock messages reached another "
              "destination%s; after it %d notes, %d clock; steady %d notes, %d clock, %d of %d destinations "
              "heard their notes, dst07 %d clock; %zu destinations wrongly connected, longest %lld ms\n",
              changes, during.wrong_notes(), during.wrong_notes() + Counts::sum(during.own), during.wrong_clock(),
              Counts::sum(during.clock), misrouted.c_str(), after.wrong_notes(), after.wrong_clock(),
              steady.wrong_notes(), steady.wrong_clock(), heard, kDests / 2, steady.clock[kClockDest],
              wrong.dests.size(),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(wrong.longest).count()));
  EXPECT_GT(Counts::sum(during.own), 0);
  EXPECT_GT(during.clock[kClockDest], 0);
  EXPECT_EQ(during.wrong_notes(), 0) << during.where();
  EXPECT_EQ(during.wrong_clock(), 0) << during.where();
  EXPECT_TRUE(wrong.dests.empty());
  EXPECT_TRUE(settled) << "not every enabled destination was open again: " << drive.outputs.dump();
  EXPECT_EQ(after.wrong_notes() + after.wrong_clock(), 0) << after.where();
  EXPECT_EQ(steady.wrong_notes() + steady.wrong_clock(), 0) << steady.where();
  EXPECT_EQ(heard, kDests / 2);
  EXPECT_GT(steady.clock[kClockDest], 0);
  for (int k = 0; k < kDests; ++k) EXPECT_EQ(links[k], enabled(k) ? 1 : 0) << full_name(k);

  // The engine closes its outputs before it goes: a client that dies open
  // holds up the server's cycles, and with them the destinations' own close.
  p.send({{"id", ++drive.id}, {"cmd", "setMidiOutputs"}, {"enabled", json::array()}});
  EXPECT_TRUE(testsupport::eventually([&] { return dests->engine_outputs() == 0; }, 30s, 50ms));
}
