// MIDI output, clock and sync control: the commands through the engine, and
// the tick's reports with the test writing the clock counters.
#include "engine/io/hardware_ctl.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "engine/compile/compile_rig.h"
#include "engine/core/core.h"
#include "engine/core/record.h"
#include "engine/io/midi_fake.h"
#include "engine/protocol/protocol.h"
#include "support/jack_server.h"
#include "support/proc.h"
#include "support/time_scale.h"

namespace hardware_ctl_test {

using nlohmann::json;
using testsupport::Proc;
using namespace std::chrono_literals;

// Two ways of testing share this file. Some tests run the engine as a process and compare whole
// JSON replies with ones built by ok and fail; ask turns a missing reply into the string "no
// reply", so the comparison fails instead of reading an empty optional. The others drive the
// controller in-process through Tick, writing the shared clock's fields or the fake port layer's
// state and checking what comes back. State carries over from step to step within a test, so the
// order of commands and ticks matters.
json ask(Proc& p, json req) {
  auto r = p.request(std::move(req), 10000ms);
  return r ? *r : json("no reply");
}
json fail(int id, const std::string& message) { return {{"id", id}, {"ok", false}, {"message", message}}; }
json ok(int id, json data) { return {{"id", id}, {"ok", true}, {"data", std::move(data)}}; }

// The controller over a fake port service, its output written to a file.
struct Tick {
  // Declared first because members initialise in order and ch is built from its live part. hw has
  // to wait for the constructor body, as it needs the clock, the sink and the layer.
  std::shared_ptr<engine::core::Shared> shared = engine::core::Shared::create();
  engine::record::LiveChannels ch = engine::record::live_channels(shared->live);
  std::shared_ptr<midi_fake::Layer> layer = std::make_shared<midi_fake::Layer>();
  std::unique_ptr<engine::hardware_ctl::HardwareCtl> hw;
  compile_rig::Rig rig;
  engine::protocol::Out out;
  std::FILE* file = std::tmpfile();

  Tick() {
    out.stream = file;
    hw = engine::hardware_ctl::HardwareCtl::create_with(shared->clock, ch.ctl.sink, engine::midi_out::list_with(layer),
                                                        engine::midi_out::open_with(layer));
  }
  ~Tick() {
    // Runs before the members are destroyed, so the controller stops while everything it was built
    // from still exists.
    hw->shutdown();
    std::fclose(file);
  }
  // The lines written by one tick, and its result.
  std::pair<std::vector<json>, std::optional<bool>> tick() {
    // Marks where this tick's output will begin. Reading to the end below leaves the position at
    // the end again, so the next tick appends after these lines.
    const long at = std::ftell(file);
    auto r = hw->tick(*rig.s, *shared, out);
    std::fflush(file);
    // C streams need a flush or a seek between writing and reading; this seek also skips the lines
    // of earlier ticks.
    std::fseek(file, at, SEEK_SET);
    std::vector<json> lines;
    // A line of 4096 characters or more would arrive in pieces, and json::parse would throw on the
    // first.
    char buf[4096];
    while (std::fgets(buf, sizeof buf, file)) lines.push_back(json::parse(buf));
    return {lines, r};
  }
};

}  // namespace hardware_ctl_test

TEST(HardwareCtl, MidiSendChecksEveryMessageBeforeSending) {
  using namespace hardware_ctl_test;
  Proc p(testsupport::bin_path("zelvo-studio-engine"), {"--no-audio"});
  json many = json::array();
  // One message over the limit of 4096, each a valid single byte, so only the count can be
  // refused.
  for (int i = 0; i < 4097; ++i) many.push_back({0xF8});
  struct Case {
    json req;
    std::string error;
  };
  // Port "A" isn't open either, yet its cases report the message fault: messages are checked
  // before the port is looked up. The last two cases are well formed and so get as far as the
  // port. 0x3C is 60, below 0x80, hence a data byte; 144 is a note-on, which needs two data bytes
  // and here has one.
  const Case cases[] = {
      {{{"port", "A"}, {"messages", many}}, "midiSend: at most 4096 messages per call"},
      {{{"port", "A"}, {"messages", {{144, 60, 300}}}}, "midiSend: bytes are integers 0..255"},
      {{{"port", "A"}, {"messages", {{144, 60.5, 3}}}}, "midiSend: bytes are integers 0..255"},
      {{{"port", "A"}, {"messages", {144}}}, "midiSend: each message is an array of bytes"},
      {{{"port", "A"}, {"messages", {{144, 60}}}}, "midiSend: malformed MIDI message [144, 60]"},
      {{{"port", "A"}, {"atClose", {{0x3C}}}}, "midiSend: MIDI message starts with a data byte (60)"},
      {{{"messages", {{0xF8}}}}, "midiSend needs a 'port' (a MIDI output id)"},
      {{{"port", "Nowhere"}, {"messages", {{0x90, 60, 100}}}}, "MIDI output 'Nowhere' isn't open"},
      {{{"port", "Nowhere"}, {"atClose", {{0xB0, 0x7B, 0}}}}, "MIDI output 'Nowhere' isn't open"},
  };
  int id = 1;
  for (const auto& c : cases) {
    json req = c.req;
    req["id"] = id;
    req["cmd"] = "midiSend";
    EXPECT_EQ(ask(p, req), fail(id, c.error)) << c.error;
    ++id;
  }
}

TEST(HardwareCtl, SyncAndClockCommandsThroughTheEngine) {
  // Its MIDI scans answer at once only if no earlier JACK test left a lock.
  testsupport::clear_jack_metadata();
  using namespace hardware_ctl_test;
  Proc p(testsupport::bin_path("zelvo-studio-engine"), {"--no-audio"});
  // An empty device name comes back as null.
  EXPECT_EQ(ask(p, {{"id", 1}, {"cmd", "setMidiSync"}, {"device", ""}}), ok(1, {{"device", nullptr}}));
  EXPECT_EQ(ask(p, {{"id", 2}, {"cmd", "setMidiSync"}, {"device", "Keys"}}), ok(2, {{"device", "Keys"}}));
  // The repeated and the empty port names are dropped, leaving one "A", and the offset of 250 is
  // held to 100.
  EXPECT_EQ(ask(p, {{"id", 3}, {"cmd", "setMidiClock"}, {"ports", {"A", "A", ""}}, {"offsetMs", 250}}),
            ok(3, {{"offsetMs", 100.0}, {"open", json::array()}, {"ports", {"A"}}}));
  // With no offsetMs in the request, the 100 from the previous command stays.
  EXPECT_EQ(ask(p, {{"id", 4}, {"cmd", "setMidiClock"}, {"ports", json::array()}}),
            ok(4, {{"offsetMs", 100.0}, {"open", json::array()}, {"ports", json::array()}}));
  EXPECT_EQ(ask(p, {{"id", 5}, {"cmd", "listMidiOutputs"}}), ok(5, json::array()));
  EXPECT_EQ(ask(p, {{"id", 6}, {"cmd", "setMidiOutputs"}, {"enabled", {"A"}}}), ok(6, json::array()));
  auto e = p.read_event("launcherState", 5000ms);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, json({{"event", "launcherState"}, {"overridden", json::array()}, {"playing", json::object()},
                      {"queued", json::object()}, {"recording", false}}));
}

TEST(HardwareCtl, TickReportsSyncLatenessAndTheLauncherOnce) {
  using namespace hardware_ctl_test;
  Tick t;
  auto [first, r0] = t.tick();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["event"], "launcherState");
  EXPECT_FALSE(r0);
  EXPECT_TRUE(t.tick().first.empty());

  struct Case {
    double tempo;
    bool running;
    json bpm;
  };
  // The tempo is reported to two decimals, 120.004 as 120.0 and 128.125 as 128.13, and zero as
  // null. Running flips in each case, so each tick has a change to return.
  const Case tempos[] = {{120.004, true, 120.0}, {128.125, false, 128.13}, {0.0, true, nullptr}};
  for (const auto& c : tempos) {
    t.shared->clock->tempo = c.tempo;
    t.shared->clock->running = c.running;
    auto [lines, r] = t.tick();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], json({{"bpm", c.bpm}, {"event", "midiSync"}, {"running", c.running}}));
    EXPECT_EQ(r, std::optional<bool>(c.running));
  }
  // Running since before its tempo was known: the tempo is told once it is.
  t.shared->clock->tempo = 100.0;
  auto [known, rk] = t.tick();
  ASSERT_EQ(known.size(), 1u);
  EXPECT_EQ(known[0], json({{"bpm", 100.0}, {"event", "midiSync"}, {"running", true}}));
  // Only the tempo is news here; running did not change, so the tick returns nothing.
  EXPECT_FALSE(rk);
  t.shared->clock->tempo = 100.5;
  // A report doesn't follow every new tempo value: 100.0 to 100.5 writes no line.
  EXPECT_TRUE(t.tick().first.empty());

  // Running and the tempo stay set in the clock, yet the report says stopped with a null tempo.
  // Only the last line is compared, so others may precede it.
  t.shared->clock->lost = 1;
  auto [stop, rs] = t.tick();
  EXPECT_EQ(rs, std::optional<bool>(false));
  ASSERT_FALSE(stop.empty());
  EXPECT_EQ(stop.back(), json({{"bpm", nullptr}, {"event", "midiSync"}, {"lost", true}, {"running", false}}));

  std::vector<std::uint64_t> reported;
  // One more late message per tick. Reports come at 16 and then at each doubling, so 48 and 96
  // give none.
  for (std::uint64_t late = 1; late <= 100; ++late) {
    t.shared->clock->late = late;
    for (const auto& l : t.tick().first)
      if (l.value("event", "") == "log" && l.value("message", "").find("clock messages left") != std::string::npos)
        reported.push_back(late);
  }
  EXPECT_EQ(reported, (std::vector<std::uint64_t>{16, 32, 64}));
}

TEST(HardwareCtl, SendsToAnOpenPortAndStoresAtCloseAlone) {
  using namespace hardware_ctl_test;
  Tick t;
  t.layer->edit([](midi_fake::State& s) { s.destinations = {"Synth"}; });
  auto outs = t.hw->dispatch("setMidiOutputs", json{{"enabled", {"Synth", "Synth", ""}}});
  ASSERT_EQ(outs.kind, engine::Outcome::Data);
  EXPECT_EQ((*outs.data)[0]["open"], true);
  auto two = t.hw->dispatch("midiSend", json{{"port", "Synth"}, {"messages", {{0x90, 60, 100}, {0x80, 60, 0}}}});
  ASSERT_EQ(two.kind, engine::Outcome::Data);
  EXPECT_EQ(*two.data, json({{"sent", 2}}));
  // A message given as atClose is stored, not sent, so the count is 0.
  auto only = t.hw->dispatch("midiSend", json{{"port", "Synth"}, {"atClose", {{0xB0, 0x7B, 0}}}});
  ASSERT_EQ(only.kind, engine::Outcome::Data);
  EXPECT_EQ(*only.data, json({{"sent", 0}}));
  auto clock = t.hw->dispatch("setMidiClock", json{{"ports", {"Synth"}}});
  EXPECT_EQ(*clock.data, json({{"offsetMs", 0.0}, {"open", {"Synth"}}, {"ports", {"Synth"}}}));
  EXPECT_TRUE(t.shared->clock->send.load());
  t.hw->dispatch("setMidiClock", json{{"ports", json::array()}});
  EXPECT_FALSE(t.shared->clock->send.load());
  // Waits for the two notes and 0xFC while the port is still open, so the stored message can only
  // come after them.
  testsupport::eventually(
      [&] {
        std::size_t n = 0;
        t.layer->edit([&](midi_fake::State& s) { n = s.sent["Synth@0"].size(); });
        return n >= 3;
      },
      1s, 5ms);
  // Enabling no outputs closes the port, which sends the stored message last.
  t.hw->dispatch("setMidiOutputs", json{{"enabled", json::array()}});
  std::vector<std::vector<std::uint8_t>> sent;
  t.layer->edit([&](midi_fake::State& s) { sent = s.sent["Synth@0"]; });
  EXPECT_EQ(sent, (std::vector<std::vector<std::uint8_t>>{{0x90, 60, 100}, {0x80, 60, 0}, {0xFC}, {0xB0, 0x7B, 0}}));
  // A command the controller doesn't know is handed back as not handled, not as an error.
  EXPECT_EQ(t.hw->dispatch("midiRoute", json::object()).kind, engine::Outcome::NotHandled);
}
