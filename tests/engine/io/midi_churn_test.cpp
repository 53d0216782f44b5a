// The engine's MIDI inputs while thirty JACK sources come and go beside a
// few that stay, whose places in the server's list move all the time. Each
// source sends a controller of its own, so every "midiCc" event tells
// which port it really came from; the sources' own connections tell
// whether one of them is connected to two of the engine's inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <set>
#include <thread>

#include <jack/jack.h>
#include <jack/midiport.h>
#include <nlohmann/json.hpp>

#include "support/jack_churn.h"
#include "support/jack_server.h"
#include "support/proc.h"
#include "support/time_scale.h"

namespace midi_churn_test {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kSources = 35;
constexpr int kSteady = 5;    // the first sources stay; the other thirty come and go
constexpr int kFirstCc = 20;  // source k sends controller kFirstCc + k
constexpr unsigned kEvery = 8;  // cycles between two messages of a source
const std::string kClient = "midi-churn";

std::string port_name(int k) { return "cc-" + std::to_string(kFirstCc + k); }
// Each source is a client of its own (see ChurnPorts).
std::string full_name(int k) { return kClient + "-" + port_name(k) + ":" + port_name(k); }

bool engine_input(const std::string& port) {
  return port.rfind("Zelvo Studio", 0) == 0 && port.size() > 16 &&
         port.compare(port.size() - 16, 16, ":zelvo-studio-in") == 0;
}

// The sources, each sending a controller of its own.
class Sources {
 public:
  static std::unique_ptr<Sources> start(const std::string& server) {
    auto s = std::unique_ptr<Sources>(new Sources());
    if (!s->ports_.start(kClient, server)) return nullptr;
    return s;
  }

  bool present(int k) const { return ports_.present(k); }
  bool open(int k) { return ports_.open(k); }
  void close(const std::vector<int>& ks) { ports_.close(ks); }

  // The engine's input ports on the server.
  int engine_inputs() const { return ports_.count(JackPortIsInput, engine_input); }
  // How many of the engine's inputs each present source is connected to.
  std::array<int, kSources> engine_links() const { return ports_.links(engine_input); }

  std::string port_name(int k) const { return midi_churn_test::port_name(k); }
  static void each(Sources&, int k, void* buf, jack_nframes_t, std::uint64_t cycle) {
    jack_midi_clear_buffer(buf);
    if ((cycle + static_cast<unsigned>(k)) % kEvery != 0) return;
    const jack_midi_data_t cc[3] = {0xB0, static_cast<jack_midi_data_t>(kFirstCc + k),
                                    static_cast<jack_midi_data_t>((cycle / kEvery) % 128)};
    jack_midi_event_write(buf, 0, cc, sizeof cc);
  }

 private:
  Sources() = default;
  testsupport::ChurnPorts<Sources, kSources> ports_{*this, JackPortIsOutput};
};

// What the engine's events said.
struct Tally {
  int cc = 0;
  int wrong = 0;
  std::set<int> sources;  // those heard with their own id
  json inputs;            // the last "midiInputs" list

  void take(const json& ev) {
    if (ev.value("event", "") == "midiInputs") {
      inputs = ev["inputs"];
      return;
    }
    if (ev.value("event", "") != "midiCc") return;
    const int k = ev["cc"].get<int>() - kFirstCc;
    if (k < 0 || k >= kSources) return;
    ++cc;
    if (ev["device"] == full_name(k)) sources.insert(k);
    else ++wrong;
  }
};

// Every source listed open, without an error.
bool all_listed_open(const json& inputs) {
  int open = 0;
  for (const auto& i : inputs)
    for (int k = 0; k < kSources; ++k)
      if (i["id"] == full_name(k) && i["open"] == true && !i.contains("error")) ++open;
  return open == kSources;
}

// How long each step of the test took, printed when the test ends (its
// fixtures' teardown included): on a busy machine the server's answers to
// some seventy clients set the pace, and a slow run shows where.
class Steps {
 public:
  void mark(const char* step) {
    const auto now = std::chrono::steady_clock::now();
    line_ += std::string(" ") + step + " " + seconds(now - last_);
    last_ = now;
  }
  ~Steps() {
    mark("teardown");
    std::printf("[ churn    ] steps (s):%s\n", line_.c_str());
  }

 private:
  static std::string seconds(std::chrono::steady_clock::duration d) {
    char b[32];
    std::snprintf(b, sizeof b, "%.1f", std::chrono::duration<double>(d).count());
    return b;
  }
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  std::string line_;
};

}  // namespace midi_churn_test

// With every input wanted (the engine's starting policy) and thirty
// sources opening and closing every 50 to 300 ms: each controller arrives
// under its own port's id, no source is ever connected to two of the
// engine's inputs, and once the churn stops the periodic scans alone open
// every source again.
TEST(MidiInputsJack, SourcesComingAndGoingKeepTheirOwnIdsAndOneConnectionEach) {
  using namespace midi_churn_test;
  if (!testsupport::JackServer::available()) GTEST_SKIP() << "jackd is not installed";
  Steps steps;
  // Every wait below ends by this one too, so that a slow server fails the
  // test here, with its steps, well before the test runner's own bound.
  const testsupport::Deadline whole(130s);
  const auto out_of_time = [&](const testsupport::Deadline& d) { return d.passed() || whole.passed(); };
  // Seventy clients cannot all finish a 5 ms cycle on two busy cores. The
  // server tells its own request thread of each such xrun through a socket,
  // and while that thread waits on a graph change the socket fills, the
  // cycle that writes to it blocks, and every client's request waits for the
  // server's timeouts (a deactivation two minutes, a close as long). Longer
  // cycles leave the churn to the engine.
  testsupport::JackServer server({.period = 1024});
  ASSERT_TRUE(server.running());
  steps.mark("server");
  auto sources = Sources::start(server.name());
  ASSERT_TRUE(sources);
  for (int k = 0; k < kSources; ++k) ASSERT_TRUE(sources->open(k));
  steps.mark("sources");
  testsupport::Proc p(testsupport::bin_path("zelvo-studio-engine"), {"--no-audio"}, server.proc_options());
  ASSERT_TRUE(p.request({{"id", 1}, {"cmd", "recordStatus"}}, 10000ms));
  steps.mark("engine");
  // On a busy machine the engine opens its thirty-five inputs over several
  // scans, while the server is slow to take clients: the churn starts once
  // every source is open and connected once, so the steady ones are heard
  // throughout it.
  {
    json listed = json::array();
    json reply;
    bool ready = false;
    int id = 100;
    const testsupport::Deadline opened(60s);
    while (!ready && !out_of_time(opened)) {
      if (const auto l = p.request({{"id", ++id}, {"cmd", "listMidiInputs"}}, 10000ms)) {
        reply = *l;
        listed = l->value("data", listed);
      }
      const auto links = sources->engine_links();
      ready = all_listed_open(listed) && std::all_of(links.begin(), links.end(), [](int n) { return n == 1; });
      if (!ready) std::this_thread::sleep_for(250ms);
    }
    ASSERT_TRUE(ready) << "not every source was open before the churn: " << listed.dump() << "\nthe last reply: "
                       << reply.dump() << "\nthe engine wrote:\n"
                       << p.stderr_text();
  }
  steps.mark("opened");

  // The churn runs on its own thread, which alone touches the sources'
  // ports, and looks at their connections after every change.
  std::atomic<bool> churning{true};
  int changes = 0;  // opens and closes during the churn
  std::set<int> doubled;  // sources seen connected to two inputs at once
  const auto note_doubled = [&](const std::array<int, kSources>& links) {
    for (int k = 0; k < kSources; ++k)
      if (links[k] > 1) doubled.insert(k);
  };
  std::thread churn([&] {
    std::mt19937 rng(55);
    std::uniform_int_distribution<int> gap_ms(50, 300);
    using Clock = std::chrono::steady_clock;
    std::array<Clock::time_point, kSources> due;
    for (auto& d : due) d = Clock::now() + std::chrono::milliseconds(gap_ms(rng));
    while (churning.load()) {
      const auto now = Clock::now();
      std::vector<int> closing;
      for (int k = kSteady; k < kSources; ++k) {
        if (due[k] > now) continue;
        if (sources->present(k)) closing.push_back(k);
        else changes += sources->open(k) ? 1 : 0;
        due[k] = now + std::chrono::milliseconds(gap_ms(rng));
      }
      sources->close(closing);
      changes += static_cast<int>(closing.size());
      note_doubled(sources->engine_links());
      std::this_thread::sleep_for(10ms);
    }
    // The sources come back within one bound, not one each: thirty of them
    // refused in turn would outlast the whole test.
    const testsupport::Deadline back(30s);
    for (int k = 0; k < kSources; ++k)
      while (!sources->open(k) && !out_of_time(back)) std::this_thread::sleep_for(50ms);
  });

  Tally during;
  const auto churn_ends = std::chrono::steady_clock::now() + 8s;
  while (std::chrono::steady_clock::now() < churn_ends)
    if (auto ev = p.read_json(100ms)) during.take(*ev);
  steps.mark("churn");
  churning.store(false);
  churn.join();
  steps.mark("reopen");
  // A source the server would not take back is the fixture's failure, not
  // the engine's.
  std::string absent;
  for (int k = 0; k < kSources; ++k)
    if (!sources->present(k)) absent += " " + full_name(k);
  ASSERT_TRUE(absent.empty()) << "the server did not take these sources back after the churn:" << absent;

  // No request from here on: the periodic scans (every 2 s) must do it.
  Tally after;
  after.inputs = during.inputs;
  bool settled = false;
  // On two busy cores one client's open can take a second (the server tells
  // each of some seventy clients of it), and the sources closed last are
  // opened again over several scans; the wait ends once they are.
  const testsupport::Deadline until(45s);
  while (!out_of_time(until) && !settled) {
    // Every event that has come, each turn: the sources send hundreds a
    // second, and a list of inputs read one event per turn falls behind them.
    for (auto ev = p.read_json(100ms); ev; ev = p.read_json(0ms)) after.take(*ev);
    const auto links = sources->engine_links();
    note_doubled(links);
    settled = all_listed_open(after.inputs) &&
              std::all_of(links.begin(), links.end(), [](int n) { return n == 1; });
  }
  steps.mark("settle");
  Tally steady;
  const testsupport::Deadline window(3s);
  while (!window.passed())
    if (auto ev = p.read_json(100ms)) steady.take(*ev);
  const auto links = sources->engine_links();
  note_doubled(links);

  std::printf("[ churn    ] %d opens and closes; during the churn %d of %d controllers under another port's id; "
              "after it %d of %d, steady %d of %d, %zu of %d sources heard; %zu sources doubled\n",
              changes, during.wrong, during.cc, after.wrong, after.cc, steady.wrong, steady.cc, steady.sources.size(), kSources,
              doubled.size());
  EXPECT_GT(during.cc, 0);
  EXPECT_EQ(during.wrong, 0);
  EXPECT_TRUE(doubled.empty());
  EXPECT_TRUE(settled) << "not every source was open again: " << after.inputs.dump() << "\nthe engine wrote:\n"
                        << p.stderr_text();
  EXPECT_EQ(after.wrong, 0);
  EXPECT_EQ(steady.wrong, 0);
  EXPECT_EQ(steady.sources.size(), static_cast<std::size_t>(kSources));
  for (int k = 0; k < kSources; ++k) EXPECT_EQ(links[k], 1) << full_name(k);

  // The engine closes its inputs before it goes: a client that dies open
  // holds up the server's cycles, and with them the sources' own close.
  p.send({{"id", 2}, {"cmd", "setMidiInputs"}, {"autoEnable", false}});
  const testsupport::Deadline closing(30s);
  while (sources->engine_inputs() != 0 && !out_of_time(closing)) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sources->engine_inputs(), 0);
  steps.mark("closed");
}
