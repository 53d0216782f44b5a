// Real MIDI over a private JACK server: a small client with ports of its own
// talks to the input manager in process and to the engine binary's outputs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include <RtMidi.h>
#include <nlohmann/json.hpp>

#include "engine/core/record.h"
#include "engine/io/midi_manager.h"
#include "support/jack_server.h"
#include "support/jack_sine.h"
#include "support/proc.h"
#include "support/time_scale.h"

namespace midi_jack_test {

using nlohmann::json;
using testsupport::JackServer;
using namespace std::chrono_literals;

// Collects what arrives at the client's input port.
struct Received {
  std::mutex mu;
  std::vector<std::vector<std::uint8_t>> messages;
  static void on(double, std::vector<unsigned char>* m, void* user) {
    auto* self = static_cast<Received*>(user);
    std::lock_guard lk(self->mu);
    self->messages.emplace_back(m->begin(), m->end());
  }
  std::vector<std::vector<std::uint8_t>> wait_for(std::size_t n) {
    testsupport::eventually(
        [&] {
          std::lock_guard lk(mu);
          return messages.size() >= n;
        },
        10s);
    std::lock_guard lk(mu);
    return messages;
  }
};

template <class F>
bool eventually(F f) {
  return testsupport::eventually(f, 10s);
}

}  // namespace midi_jack_test

TEST(MidiJack, InputManagerOpensTheClientsPortAndItsNotesReachTheSink) {
  using namespace midi_jack_test;
  if (!JackServer::available()) GTEST_SKIP() << "jackd is not installed";
  JackServer server;
  ASSERT_TRUE(server.running());
  ::setenv("JACK_DEFAULT_SERVER", server.name().c_str(), 1);

  RtMidiOut client(RtMidi::UNIX_JACK, "midi-test-client");
  client.openVirtualPort("keys");
  auto shared = std::make_shared<engine::record::LiveShared>();
  auto ch = engine::record::live_channels(shared);
  auto [tx, rx] = engine::channel::unbounded<engine::midi::InputList>();
  auto mgr = engine::midi::MidiManager::start(ch.ctl.sink, std::move(tx));
  auto list = mgr.set_policy(engine::midi::MidiPolicy{});
  ASSERT_TRUE(list.ok()) << list.error();
  bool found = false;
  for (const auto& i : *list) {
    EXPECT_EQ(i.name.find("zelvo-studio-"), std::string::npos) << i.name;
    if (i.name == "midi-test-client:keys") {
      found = true;
      EXPECT_TRUE(i.open);
      EXPECT_EQ(i.id, i.name);
    }
  }
  ASSERT_TRUE(found);
  // The port is open and connected, but the connection carries messages only
  // from the server's next cycle on: wait until it is in the graph and two
  // cycles have passed.
  auto observer = testsupport::JackSine::start({.server = server.name(), .name = "midi-test-observer", .channels = 0});
  ASSERT_TRUE(observer);
  EXPECT_TRUE(eventually([&] { return observer->connected("midi-test-client:keys"); }));
  ASSERT_TRUE(observer->wait_cycles(2));

  const std::vector<unsigned char> note{0x90, 60, 100}, mod{0xB0, 1, 64};
  client.sendMessage(&note);
  client.sendMessage(&mod);
  EXPECT_TRUE(eventually([&] { return shared->midi_received.load() >= 2; }));
  engine::midi::LiveEv ev;
  ASSERT_TRUE(ch.rt.midi->try_pop(ev));
  EXPECT_EQ(ev.word, engine::midi::LiveEv::note_on(0, 60, 100));
  engine::midi::CcEv cc;
  ASSERT_EQ(ch.ctl.cc.recv_until(std::chrono::steady_clock::now() + 1s, cc), engine::channel::RecvStatus::Item);
  EXPECT_EQ(*cc.port, "midi-test-client:keys");
  EXPECT_EQ(cc.controller, 1);
  EXPECT_EQ(cc.value, 64);
  mgr.shutdown();
  ::unsetenv("JACK_DEFAULT_SERVER");
}

TEST(MidiJack, EngineSendsExactBytesAndAtCloseMessagesOnDisable) {
  using namespace midi_jack_test;
  if (!JackServer::available()) GTEST_SKIP() << "jackd is not installed";
  JackServer server;
  ASSERT_TRUE(server.running());
  ::setenv("JACK_DEFAULT_SERVER", server.name().c_str(), 1);
  Received got;
  RtMidiIn client(RtMidi::UNIX_JACK, "midi-test-client");
  client.ignoreTypes(false, false, false);
  client.setCallback(&Received::on, &got);
  client.openVirtualPort("synth");
  ::unsetenv("JACK_DEFAULT_SERVER");

  testsupport::Proc p(testsupport::bin_path("zelvo-studio-engine"), {"--no-audio"}, server.proc_options());
  const std::string id = "midi-test-client:synth";
  auto outs = p.request({{"id", 1}, {"cmd", "setMidiOutputs"}, {"enabled", {id}}}, 10000ms);
  ASSERT_TRUE(outs);
  bool open = false;
  for (const auto& o : (*outs)["data"]) {
    EXPECT_EQ(o["name"].get<std::string>().find("zelvo-studio-"), std::string::npos);
    if (o["id"] == id) open = o["open"].get<bool>();
  }
  ASSERT_TRUE(open) << outs->dump();
  auto sent = p.request({{"id", 2},
                         {"cmd", "midiSend"},
                         {"port", id},
                         {"messages", {{0x90, 60, 100}, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}, {0x80, 60, 0}}},
                         {"atClose", {{0xB0, 0x7B, 0x00}}}},
                        10000ms);
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["data"], json({{"sent", 3}}));
  auto msgs = got.wait_for(3);
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0], (std::vector<std::uint8_t>{0x90, 60, 100}));
  EXPECT_EQ(msgs[1], (std::vector<std::uint8_t>{0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}));
  EXPECT_EQ(msgs[2], (std::vector<std::uint8_t>{0x80, 60, 0}));
  auto off = p.request({{"id", 3}, {"cmd", "setMidiOutputs"}, {"enabled", json::array()}}, 10000ms);
  ASSERT_TRUE(off);
  msgs = got.wait_for(4);
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[3], (std::vector<std::uint8_t>{0xB0, 0x7B, 0x00}));
}
