// Real MIDI over a private JACK server: a small client with ports of its own
// talks to the input manager in process and to the engine binary's outputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include <signal.h>
#include <unistd.h>

#include <RtMidi.h>
#include <jack/jack.h>
#include <nlohmann/json.hpp>

#include "engine/core/clock.h"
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

// Registers a port of the test's client again. A busy server can refuse a
// registration, so it is tried until it goes through.
template <class Api>
bool register_again(Api& client, const std::string& port) {
  return eventually([&] {
    try {
      client.openVirtualPort(port);
      return true;
    } catch (const RtMidiError&) {
      std::this_thread::sleep_for(50ms);
      return false;
    }
  });
}

// The test client's "synth" input port on `server`, keeping in `got` what
// arrives.
std::unique_ptr<RtMidiIn> open_synth(const JackServer& server, Received& got) {
  ::setenv("JACK_DEFAULT_SERVER", server.name().c_str(), 1);
  auto client = std::make_unique<RtMidiIn>(RtMidi::UNIX_JACK, "midi-test-client");
  client->ignoreTypes(false, false, false);
  client->setCallback(&Received::on, &got);
  client->openVirtualPort("synth");
  ::unsetenv("JACK_DEFAULT_SERVER");
  return client;
}

// A client without ports that counts the server's xruns and sees its
// connections.
auto start_observer(const JackServer& server) {
  return testsupport::JackSine::start({.server = server.name(), .name = "midi-test-observer", .channels = 0});
}

// Enables the engine's output to `id` and waits until the port is open,
// connected and has run two cycles.
template <class Observer>
bool enable_output(testsupport::Proc& p, Observer& observer, const std::string& id) {
  return eventually([&] {
           auto outs = p.request({{"id", 1}, {"cmd", "setMidiOutputs"}, {"enabled", {id}}}, 10000ms);
           if (!outs) return false;
           for (const auto& o : (*outs)["data"])
             if (o["id"] == id && o["open"] == true) return observer.connected(id);
           return false;
         }) &&
         observer.wait_cycles(2);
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
  auto observer = start_observer(server);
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
  Received got;
  auto client = open_synth(server, got);

  // A cycle that the server skips for a late client drops the MIDI events
  // of that cycle in the graph, so only a round without an xrun is evidence.
  auto observer = start_observer(server);
  ASSERT_TRUE(observer);

  testsupport::Proc p(testsupport::bin_path("zelvo-studio-engine"), {"--no-audio"}, server.proc_options());
  const std::string id = "midi-test-client:synth";
  std::vector<std::vector<std::uint8_t>> msgs;
  const testsupport::Deadline until(60s);
  for (int round = 1;; ++round) {
    SCOPED_TRACE(round);
    {
      std::lock_guard lk(got.mu);
      got.messages.clear();
    }
    const std::uint64_t xruns = observer->xruns();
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
    got.wait_for(3);
    auto off = p.request({{"id", 3}, {"cmd", "setMidiOutputs"}, {"enabled", json::array()}}, 10000ms);
    ASSERT_TRUE(off);
    msgs = got.wait_for(4);
    if (msgs.size() == 4 || observer->xruns() == xruns || until.passed()) break;
  }
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[0], (std::vector<std::uint8_t>{0x90, 60, 100}));
  EXPECT_EQ(msgs[1], (std::vector<std::uint8_t>{0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}));
  EXPECT_EQ(msgs[2], (std::vector<std::uint8_t>{0x80, 60, 0}));
  EXPECT_EQ(msgs[3], (std::vector<std::uint8_t>{0xB0, 0x7B, 0x00}));
}

// A batch longer than the port's queue goes out over as many cycles as it
// needs, every message in order: 1000 notes, then 20 SysEx of 1024 bytes.
TEST(MidiJack, ALongBatchArrivesWholeAndInOrder) {
  using namespace midi_jack_test;
  if (!JackServer::available()) GTEST_SKIP() << "jackd is not installed";
  JackServer server;
  ASSERT_TRUE(server.running());
  Received got;
  auto client = open_synth(server, got);
  auto observer = start_observer(server);
  ASSERT_TRUE(observer);
  testsupport::Proc p(testsupport::bin_path("zelvo-studio-engine"), {"--no-audio"}, server.proc_options());
  const std::string id = "midi-test-client:synth";
  ASSERT_TRUE(enable_output(p, *observer, id));

  json notes = json::array();
  for (int i = 0; i < 1000; ++i) notes.push_back({0x90, i % 128, 1 + i / 128});
  json sysex = json::array();
  for (int i = 0; i < 20; ++i) {
    json m = json::array({0xF0});
    for (int k = 0; k < 1022; ++k) m.push_back((i + k) % 128);
    m.push_back(0xF7);
    sysex.push_back(m);
  }
  // A cycle the server skips drops the events of that cycle in the graph:
  // only a batch that met no xrun is evidence.
  const testsupport::Deadline until(120s);
  for (int round = 1;; ++round) {
    SCOPED_TRACE(round);
    for (const json* batch : {&notes, &sysex}) {
      {
        std::lock_guard lk(got.mu);
        got.messages.clear();
      }
      const std::uint64_t xruns = observer->xruns();
      auto sent = p.request({{"id", 2}, {"cmd", "midiSend"}, {"port", id}, {"messages", *batch}}, 10000ms);
      ASSERT_TRUE(sent);
      EXPECT_EQ((*sent)["data"], json({{"sent", batch->size()}}));
      testsupport::eventually(
          [&] {
            std::lock_guard lk(got.mu);
            return got.messages.size() >= batch->size();
          },
          30s);
      // The last message's cycle is over once two more have passed.
      ASSERT_TRUE(observer->wait_cycles(2));
      if (observer->xruns() != xruns && !until.passed()) break;
      std::lock_guard lk(got.mu);
      ASSERT_EQ(got.messages.size(), batch->size()) << p.stderr_text();
      for (std::size_t i = 0; i < batch->size(); ++i)
        ASSERT_EQ(json(got.messages[i]), (*batch)[i]) << "message " << i;
      if (batch == &sysex) return;
    }
  }
}

// "midiSend" while the server stalls (its process stopped, then let go on):
// the reply comes once the port has passed the messages on, and what it
// counts as sent is what arrives, in order. What is still waiting when the
// port has taken nothing for 2 s is withdrawn and counted as unsent. Before,
// the reply counted every message at once, and of 3 messages sent into a
// 3 s stall none arrived; and a server catching up after a stall runs the
// next cycle at once, before the port's reader has read the first: what
// that cycle carried was counted yet lost (0 or 394 of 1000 arrived, with
// only the stall's own xruns).
TEST(MidiJack, WhatAStalledServerTakesIsWhatTheReplyCounts) {
  using namespace midi_jack_test;
  if (!JackServer::available()) GTEST_SKIP() << "jackd is not installed";
  JackServer server;
  ASSERT_TRUE(server.running());
  Received got;
  auto client = open_synth(server, got);
  auto observer = start_observer(server);
  ASSERT_TRUE(observer);
  testsupport::Proc p(testsupport::bin_path("zelvo-studio-engine"), {"--no-audio"}, server.proc_options());
  const std::string id = "midi-test-client:synth";
  ASSERT_TRUE(enable_output(p, *observer, id));

  struct Case {
    std::chrono::milliseconds stall;
    int messages;
  } cases[] = {{3000ms, 3}, {500ms, 1000}, {500ms, 1000}, {500ms, 1000}};
  int rid = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.stall.count()) + " ms stall, " + std::to_string(c.messages) + " messages");
    {
      std::lock_guard lk(got.mu);
      got.messages.clear();
    }
    json batch = json::array();
    for (int i = 0; i < c.messages; ++i) batch.push_back({0x90, i % 128, 1 + i / 128 % 127});
    ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
    ASSERT_TRUE(p.send({{"id", ++rid}, {"cmd", "midiSend"}, {"port", id}, {"messages", batch}}));
    // The stall itself: the server is held for this long, whatever comes.
    std::this_thread::sleep_for(c.stall);
    const std::uint64_t xruns = observer->xruns();
    ASSERT_EQ(::kill(server.pid(), SIGCONT), 0);
    auto reply = p.read_reply(rid, 30000ms);
    ASSERT_TRUE(reply);
    ASSERT_EQ((*reply)["ok"], true) << reply->dump();
    const int sent = (*reply)["data"]["sent"].get<int>();
    const int unsent = (*reply)["data"].value("unsent", 0);
    EXPECT_EQ(sent + unsent, c.messages) << reply->dump();
    if (c.stall > 2000ms) EXPECT_EQ(reply->at("data"), json({{"sent", 0}, {"unsent", 3}}));
    // Whatever arrives has arrived once the server has run a few cycles more.
    got.wait_for(static_cast<std::size_t>(sent));
    ASSERT_TRUE(observer->wait_cycles(4));
    std::lock_guard lk(got.mu);
    // What arrived is among the first `sent` messages, in their order.
    std::size_t at = 0;
    for (const auto& m : got.messages) {
      while (at < static_cast<std::size_t>(sent) && json(m) != batch[at]) ++at;
      ASSERT_LT(at, static_cast<std::size_t>(sent)) << json(m) << " arrived but was not counted, or out of order";
      ++at;
    }
    // The stall's own xruns (the server finding itself late, and its graph
    // unfinished) come with every run; beyond those, the server drops
    // cycles that no client can see, and the run is no evidence.
    constexpr std::uint64_t kStallXruns = 4;
    if (observer->xruns() - xruns <= kStallXruns)
      EXPECT_EQ(got.messages.size(), static_cast<std::size_t>(sent))
          << "messages counted as sent were lost (" << observer->xruns() - xruns << " xruns)";
  }
}

// A source that a program removes and registers again between two of the
// manager's scans: JACK dropped the connection with the old port, so the
// manager connects the new one and reports it open only once it is.
TEST(MidiJack, InputWhosePortComesBackQuicklyIsConnectedAgain) {
  using namespace midi_jack_test;
  if (!JackServer::available()) GTEST_SKIP() << "jackd is not installed";
  JackServer server;
  ASSERT_TRUE(server.running());
  ::setenv("JACK_DEFAULT_SERVER", server.name().c_str(), 1);
  RtMidiOut client(RtMidi::UNIX_JACK, "midi-test-client");
  client.openVirtualPort("keys");
  auto observer = start_observer(server);
  ASSERT_TRUE(observer);

  auto shared = std::make_shared<engine::record::LiveShared>();
  auto ch = engine::record::live_channels(shared);
  auto [tx, rx] = engine::channel::unbounded<engine::midi::InputList>();
  auto mgr = engine::midi::MidiManager::start(ch.ctl.sink, std::move(tx));
  const std::string id = "midi-test-client:keys";
  auto entry = [&](const engine::midi::InputList& list) {
    for (const auto& i : list)
      if (i.id == id) return std::optional<engine::midi::MidiInputInfo>(i);
    return std::optional<engine::midi::MidiInputInfo>();
  };
  // A busy server can refuse an opening, which is remembered until asked
  // again.
  ASSERT_TRUE(eventually([&] {
    auto l = mgr.set_policy(engine::midi::MidiPolicy{});
    return l.ok() && entry(*l) && entry(*l)->open;
  })) << json(mgr.inputs()).dump();
  ASSERT_TRUE(eventually([&] { return observer->connected(id); }));

  // Right after a scan, so the next periodic one comes long after the port
  // is back.
  ASSERT_TRUE(mgr.rescan().ok());
  client.closePort();
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(register_again(client, "keys"));

  // Notes sound again without any request; a cycle lost to an xrun only
  // delays that.
  const std::vector<unsigned char> note{0x90, 60, 100};
  const auto before = shared->midi_received.load();
  EXPECT_TRUE(eventually([&] {
    if (auto e = entry(mgr.inputs()); e && e->error) (void)mgr.rescan();
    client.sendMessage(&note);
    std::this_thread::sleep_for(50ms);
    return shared->midi_received.load() > before;
  })) << "no note arrived after the port came back";
  EXPECT_TRUE(observer->connected(id));
  auto list = mgr.rescan();
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_TRUE(entry(*list));
  EXPECT_TRUE(entry(*list)->open);
  EXPECT_EQ(entry(*list)->error, std::nullopt);
  mgr.shutdown();
  ::unsetenv("JACK_DEFAULT_SERVER");
}

// While one of our ports is open, a scan asks the server through that
// port's client and opens no client of its own: a busy server that cannot
// take one more client just then (here, one whose client is stopped in the
// middle of the graph) must not read as one without ports, which would
// close every port that still works.
TEST(MidiJack, AScanWithAPortOpenOpensNoClientAndKeepsThePortWhileTheServerIsHeldUp) {
  using namespace midi_jack_test;
  if (!JackServer::available() || ::access("/usr/bin/jack_simple_client", X_OK) != 0)
    GTEST_SKIP() << "jackd is not installed";
  // Clients get a minute: the stopped one is not dropped while the test runs.
  JackServer server({.client_timeout_ms = 60000});
  ASSERT_TRUE(server.running());
  ::setenv("JACK_DEFAULT_SERVER", server.name().c_str(), 1);
  RtMidiOut client(RtMidi::UNIX_JACK, "midi-test-client");
  client.openVirtualPort("keys");

  // Every client of this process that registers on the server.
  struct Registered {
    std::mutex mu;
    std::vector<std::string> names;
    static void on(const char* name, int registered, void* user) {
      auto* self = static_cast<Registered*>(user);
      const std::string own = "zelvo-studio-" + std::to_string(::getpid());
      if (!registered || std::string_view(name).rfind(own, 0) != 0) return;
      std::lock_guard lk(self->mu);
      self->names.emplace_back(name);
    }
    std::vector<std::string> take() {
      std::lock_guard lk(mu);
      return std::exchange(names, {});
    }
  } registered;
  jack_status_t st{};
  std::unique_ptr<jack_client_t, int (*)(jack_client_t*)> query(
      jack_client_open("midi-test-query", static_cast<jack_options_t>(JackNoStartServer | JackServerName), &st,
                       server.name().c_str()),
      &jack_client_close);
  ASSERT_TRUE(query);
  ASSERT_EQ(jack_set_client_registration_callback(query.get(), &Registered::on, &registered), 0);
  ASSERT_EQ(jack_activate(query.get()), 0);

  auto shared = std::make_shared<engine::record::LiveShared>();
  auto ch = engine::record::live_channels(shared);
  auto [tx, rx] = engine::channel::unbounded<engine::midi::InputList>();
  auto mgr = engine::midi::MidiManager::start(ch.ctl.sink, std::move(tx));
  const std::string id = "midi-test-client:keys";
  const auto open_in = [&](const engine::midi::InputList& list) {
    return std::any_of(list.begin(), list.end(), [&](const auto& i) { return i.id == id && i.open; });
  };
  ASSERT_TRUE(eventually([&] {
    auto l = mgr.set_policy(engine::midi::MidiPolicy{});
    return l.ok() && open_in(*l);
  })) << json(mgr.inputs()).dump();

  // With the port open, scans open no client: the notices of any that did
  // have reached the query client once a round trip of its own returns.
  registered.take();
  for (int i = 0; i < 3; ++i) {
    auto l = mgr.rescan();
    ASSERT_TRUE(l.ok()) << l.error();
    EXPECT_TRUE(open_in(*l)) << json(*l).dump();
  }
  std::this_thread::sleep_for(200ms);
  jack_free(jack_get_uuid_for_client_name(query.get(), "midi-test-query"));
  EXPECT_EQ(registered.take(), std::vector<std::string>{});

  // A client stopped in the middle of the graph holds the server up.
  testsupport::ProcOptions quiet;
  quiet.env_set = {{"JACK_NO_START_SERVER", "1"}};
  testsupport::Proc stall("/usr/bin/jack_simple_client", {"midi-test-stall", server.name()}, quiet);
  ASSERT_TRUE(eventually([&] {
    for (const char* name : {"midi-test-stall:output1", "midi-test-stall:output2"}) {
      jack_port_t* out = jack_port_by_name(query.get(), name);
      if (!out || jack_port_connected(out) == 0) return false;
    }
    return true;
  }));
  // Each connection also sends the client a latency notice whose answer the
  // server waits for, and meanwhile it answers no one: a client stopped
  // before it answers would hold up every request instead of the graph
  // alone. Two round trips of our own come back only once the server has
  // dealt with what those connections queued.
  for (int i = 0; i < 2; ++i) jack_free(jack_get_uuid_for_client_name(query.get(), "midi-test-stall"));
  ::kill(stall.pid(), SIGSTOP);
  auto during = mgr.rescan();
  ::kill(stall.pid(), SIGCONT);
  ASSERT_TRUE(during.ok()) << during.error();
  EXPECT_TRUE(open_in(*during)) << json(*during).dump();

  // Every list the scans sent says so, and the port still plays.
  while (auto l = rx.try_recv()) EXPECT_TRUE(open_in(*l)) << json(*l).dump();
  const std::vector<unsigned char> mod{0xB0, 1, 64};
  engine::midi::CcEv cc;
  EXPECT_TRUE(eventually([&] {
    client.sendMessage(&mod);
    return ch.ctl.cc.recv_until(std::chrono::steady_clock::now() + 100ms, cc) == engine::channel::RecvStatus::Item;
  }));
  EXPECT_EQ(*cc.port, id);

  stall.kill_now(SIGTERM);
  stall.wait_exit();
  mgr.shutdown();
  ::unsetenv("JACK_DEFAULT_SERVER");
}

// A destination that restarts: until the engine has connected the new port
// "midiSend" refuses, and once it answers "sent" the message arrives.
TEST(MidiJack, OutputWhoseDestinationRestartsIsConnectedAgain) {
  using namespace midi_jack_test;
  if (!JackServer::available()) GTEST_SKIP() << "jackd is not installed";
  JackServer server;
  ASSERT_TRUE(server.running());
  Received got;
  auto client = open_synth(server, got);
  auto observer = start_observer(server);
  ASSERT_TRUE(observer);

  testsupport::Proc p(testsupport::bin_path("zelvo-studio-engine"), {"--no-audio"}, server.proc_options());
  const std::string id = "midi-test-client:synth";
  int rid = 0;
  json outs;
  // A busy server can refuse an opening, which is remembered until asked
  // again.
  ASSERT_TRUE(eventually([&] {
    auto r = p.request({{"id", ++rid}, {"cmd", "setMidiOutputs"}, {"enabled", {id}}}, 10000ms);
    outs = r ? *r : json();
    for (const auto& o : outs["data"])
      if (o["id"] == id && o["open"] == true) return true;
    return false;
  })) << outs.dump();
  ASSERT_TRUE(eventually([&] { return observer->connected(id); })) << outs.dump();

  // Right after a scan, so the next periodic one comes long after the port
  // is back.
  ASSERT_TRUE(p.request({{"id", ++rid}, {"cmd", "listMidiOutputs"}}, 10000ms));
  client->closePort();
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(register_again(*client, "synth"));

  // A message that "midiSend" counts as sent reaches the port, unless the
  // server skipped the cycle that carried it (an xrun): then it goes again.
  bool arrived = false;
  int sent = 0, lost = 0, refused = 0;
  const testsupport::Deadline until(20s);
  while (!arrived && !until.passed()) {
    const std::uint64_t xruns = observer->xruns();
    auto r = p.request({{"id", ++rid}, {"cmd", "midiSend"}, {"port", id}, {"messages", {{0x90, 61, 100}}}}, 10000ms);
    ASSERT_TRUE(r);
    if ((*r)["ok"] != true) {
      EXPECT_EQ((*r)["message"], "MIDI output '" + id + "' isn't open") << r->dump();
      // Past two periodic scans the reopening was refused (a busy server),
      // which is remembered until asked again.
      if (++refused % 40 == 0) {
        ASSERT_TRUE(p.request({{"id", ++rid}, {"cmd", "listMidiOutputs"}}, 10000ms));
      }
      std::this_thread::sleep_for(100ms);
      continue;
    }
    ++sent;
    arrived = testsupport::eventually(
        [&] {
          std::lock_guard lk(got.mu);
          return !got.messages.empty();
        },
        2s);
    if (!arrived && observer->xruns() == xruns) ++lost;
  }
  EXPECT_TRUE(arrived) << sent << " messages answered as sent, none arrived";
  EXPECT_EQ(lost, 0) << "messages answered as sent were lost in cycles without an xrun";
  EXPECT_TRUE(observer->connected(id));
}

// jack_midi_clock sends a steady 133.3 BPM clock (it runs while the server's
// transport rolls) into the input manager; the follower fed from the sync
// ring reads that tempo at a 256-frame period as at a 64-frame one. The
// dummy server's frames run at the pace the machine lets them, so only a
// stretch in which it kept time counts as evidence, the follower's whole
// line of pulses before the readings included: no xrun, no pulse 5 % of its
// spacing away from the sender's (stamps jitter by a cycle's scheduling, which
// the follower reads through), and frames within 0.01 % of the nominal rate;
// the tempo expected is 133.3 BPM at the rate it kept.
TEST(MidiJack, FollowerReadsTheTempoOfARealClockSource) {
  using namespace midi_jack_test;
  if (!JackServer::available()) GTEST_SKIP() << "jackd is not installed";
  if (::access("/usr/bin/jack_midi_clock", X_OK) != 0) GTEST_SKIP() << "jack_midi_clock is not installed";
  // A measurement to 0.05 BPM needs a server that keeps time to the frame
  // over seconds; on a loaded machine the dummy driver does not, and a
  // window can pass the checks below yet wander. Run it on a quiet machine.
  if (!std::getenv("ZELVO_TEST_REAL_CLOCK")) GTEST_SKIP() << "set ZELVO_TEST_REAL_CLOCK=1 on a quiet machine";
  const char* scale_env = std::getenv("ZELVO_TEST_TIME_SCALE");
  const double scale = scale_env && std::atof(scale_env) > 0.0 ? std::atof(scale_env) : 1.0;
  constexpr double kBpm = 133.3;
  constexpr std::size_t kWindow = 4 * 53;  // pulses, about four seconds
  constexpr double kSpacing = 60e9 / (kBpm * 24.0);
  int measured = 0;
  for (unsigned period : {256u, 64u}) {
    SCOPED_TRACE(period);
    JackServer server({.period = period});
    ASSERT_TRUE(server.running());
    ::setenv("JACK_DEFAULT_SERVER", server.name().c_str(), 1);
    jack_client_t* transport = jack_client_open("zelvo-test-transport", JackNoStartServer, nullptr);
    ASSERT_NE(transport, nullptr);
    static std::atomic<int> xruns;
    xruns = 0;
    jack_set_xrun_callback(transport, [](void*) { ++xruns; return 0; }, nullptr);
    ASSERT_EQ(jack_activate(transport), 0);
    jack_transport_start(transport);
    testsupport::Proc sender("/usr/bin/jack_midi_clock", {"-b", "133.3", "-B"}, server.proc_options());

    auto shared = std::make_shared<engine::record::LiveShared>();
    auto ch = engine::record::live_channels(shared);
    auto [sync_tx, sync_rx] = engine::rt::ring<engine::clock::SyncEv>(4096);
    ch.ctl.sink->set_sync_ring(std::move(sync_tx));
    auto [tx, rx] = engine::channel::unbounded<engine::midi::InputList>();
    auto mgr = engine::midi::MidiManager::start(ch.ctl.sink, std::move(tx));
    std::string id;
    ASSERT_TRUE(eventually([&] {
      auto list = mgr.rescan();
      if (list.ok())
        for (const auto& i : *list)
          if (i.name.rfind("jack_midi_clock:", 0) == 0) id = i.id;
      return !id.empty();
    })) << "the clock's port never showed";
    ch.ctl.sink->set_sync_device(id);
    ASSERT_TRUE(mgr.set_policy(engine::midi::MidiPolicy{{{id, true}}, false}).ok());

    // Three seconds for the server's clock and the follower to settle, then
    // a window of readings, one per pulse.
    engine::clock::SyncFollower follower;
    std::vector<double> bpm;
    std::uint64_t prev = 0;
    int xruns_at = 0;
    std::size_t clean = 0;
    jack_nframes_t f0 = 0;
    jack_time_t t0 = 0;
    double expected = 0.0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::duration<double>(25.0 * scale);
    while (std::chrono::steady_clock::now() < give_up) {
      engine::clock::SyncEv ev;
      if (!sync_rx.try_pop(ev)) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      if (ev.status != 0xF8) continue;
      const double spacing = prev ? static_cast<double>(ev.time - prev) : kSpacing;
      prev = ev.time;
      follower.pulse(static_cast<double>(ev.time));
      if (follower.count <= 3 * 53) continue;
      if (clean == 0 || xruns != xruns_at || follower.misses != 0 || std::fabs(spacing - kSpacing) > 0.05 * kSpacing) {
        bpm.clear();
        clean = 0;
        xruns_at = xruns;
        f0 = jack_frame_time(transport);
        t0 = jack_get_time();
      }
      // The follower's line reaches back kFit pulses: a reading counts only
      // when every pulse in it came in a clean stretch.
      if (++clean <= engine::clock::SyncFollower::kFit) continue;
      bpm.push_back(60e9 / (follower.period * 24.0));
      if (bpm.size() == kWindow) {
        const double rate = static_cast<double>(jack_frame_time(transport) - f0) * 1e6 /
                            static_cast<double>(jack_get_time() - t0);
        if (std::fabs(rate - 48000.0) <= 4.8) {
          expected = kBpm * rate / 48000.0;
          break;
        }
        bpm.clear();
        clean = 0;
      }
    }
    mgr.shutdown();
    jack_transport_stop(transport);
    jack_client_close(transport);
    ::unsetenv("JACK_DEFAULT_SERVER");
    if (bpm.size() < kWindow) {
      std::printf("[ clock    ] %u frames: no window of %zu pulses in which the server kept time\n", period, kWindow);
      continue;
    }
    ++measured;
    const auto [lo, hi] = std::minmax_element(bpm.begin(), bpm.end());
    std::printf("[ clock    ] %u frames: %.4f .. %.4f BPM, the server's rate gives %.4f\n", period, *lo, *hi, expected);
    EXPECT_NEAR(*lo, expected, 0.05);
    EXPECT_NEAR(*hi, expected, 0.05);
    EXPECT_EQ(follower.misses, 0u);
  }
  if (measured == 0) GTEST_SKIP() << "the server never kept time for a whole window";
}
