// The MIDI input manager on a fake port service: ids, the policy, failures
// remembered until asked again, one list update per real change.
#include "engine/io/midi_manager.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/core/record.h"
#include "engine/io/midi_fake.h"

namespace midi_manager_test {

using engine::midi::InputList;
using engine::midi::MidiPolicy;
using namespace std::chrono_literals;

// Drives the input manager through a fake port layer shared by the test and the manager, so ports
// can appear, refuse, drop or deliver bytes on demand. A test changes the layer with edit, then
// either asks for a list through set_policy or rescan, or waits for a periodic scan to report
// through the updates channel. Bytes passed to deliver run through an open fake port into the live
// sink and come out on the channels in ch. The layer's keys are a source's name and its position
// when opened, such as "Keys@1", while the manager's ids are unique names such as "Keys #2".
struct Rig {
  std::shared_ptr<engine::record::LiveShared> shared = std::make_shared<engine::record::LiveShared>();
  engine::record::LiveChannels ch = engine::record::live_channels(shared);
  std::shared_ptr<midi_fake::Layer> layer = std::make_shared<midi_fake::Layer>();
  engine::channel::Receiver<InputList> updates;
  std::optional<engine::midi::MidiManager> mgr;

  // The sources and refusals are written straight into the layer's state, which nothing else holds
  // until start_with, so even the first scan sees them.
  explicit Rig(std::vector<std::string> sources, std::map<std::string, engine::midi_ports::PortError> refuse = {}) {
    layer->s->sources = std::move(sources);
    layer->s->refuse = std::move(refuse);
    auto [tx, rx] = engine::channel::unbounded<InputList>();
    updates = std::move(rx);
    mgr = engine::midi::MidiManager::start_with(ch.ctl.sink, std::move(tx), layer);
  }
  // One test has already called shutdown by the time this runs, so a second call has to be
  // harmless.
  ~Rig() { mgr->shutdown(); }
  // GoogleTest's ASSERT macros need a function returning void, so a failed request is recorded
  // with EXPECT and gives an empty list; callers check the size before indexing where that
  // matters.
  InputList list(MidiPolicy p) {
    auto r = mgr->set_policy(std::move(p));
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : InputList{};
  }
  // The deadline is the present moment, so this counts only updates already queued and does not
  // wait for one still on its way.
  int drain_updates() {
    int n = 0;
    InputList l;
    while (updates.recv_until(std::chrono::steady_clock::now(), l) == engine::channel::RecvStatus::Item) ++n;
    return n;
  }
};

// nlohmann::json keeps object keys in alphabetical order, so the text is stable: enabled, id,
// name, open. An error would add a key, so comparing the text also shows there was none.
std::string summary(const InputList& l) {
  std::string s;
  for (const auto& i : l) {
    nlohmann::json j = i;
    s += j.dump() + "\n";
  }
  return s;
}

}  // namespace midi_manager_test

TEST(MidiPorts, DedupeNamesCountsPerNameAsRead) {
  // The second "Keys" becomes "Keys #2" and the third "Keys #3". The literal "Keys #2" counts as a
  // name of its own, seen once, so it stays and two results are equal.
  EXPECT_EQ(engine::midi::dedupe_names({"Keys", "Pads", "Keys", "Keys", "Keys #2"}),
            (std::vector<std::string>{"Keys", "Pads", "Keys #2", "Keys #3", "Keys #2"}));
  EXPECT_EQ(engine::midi::port_names({"A", "", ""}, "MIDI input {}"),
            (std::vector<std::string>{"A", "MIDI input 2", "MIDI input 3"}));
}

// The ports are JACK's, which never gives one program a port to itself:
// a refusal comes from the server.
TEST(MidiPorts, ErrorSentencesFitTheJackServer) {
  using engine::midi_ports::PortError;
  // The caller's two phrases show up only in the CreatePort and Connect sentences; the other two
  // errors ignore them.
  const struct {
    PortError error;
    const char* text;
  } cases[] = {
      {PortError::Unavailable, "MIDI unavailable: MIDI support could not be initialized"},
      {PortError::Disappeared, "Device disappeared"},
      {PortError::CreatePort, "Couldn't open it (error creating MIDI input port). The JACK server refused it: check "
                              "that it is running and has room for more clients and ports."},
      {PortError::Connect, "Couldn't open it (error connecting MIDI input port). The JACK server refused it: check "
                           "that it is running and has room for more clients and ports."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(engine::midi::port_error_text(c.error, "error creating MIDI input port", "error connecting MIDI input port"),
              c.text);
}

TEST(MidiManager, PolicyOpensWhatItWantsAndClosesTheRest) {
  using namespace midi_manager_test;
  Rig r({"Keys", "Pads", ""});
  // The default policy opens everything.
  auto all = r.list(MidiPolicy{});
  EXPECT_EQ(summary(all),
            "{\"enabled\":true,\"id\":\"Keys\",\"name\":\"Keys\",\"open\":true}\n"
            "{\"enabled\":true,\"id\":\"Pads\",\"name\":\"Pads\",\"open\":true}\n"
            "{\"enabled\":true,\"id\":\"MIDI input 3\",\"name\":\"MIDI input 3\",\"open\":true}\n");
  // One delivery carries two messages, a note on and a control change, and the counter below goes
  // up per message, not per delivery.
  ASSERT_TRUE(r.layer->deliver("Keys@0", {0x90, 60, 100, 0xB0, 1, 5}));
  EXPECT_EQ(r.shared->midi_received.load(), 2u);
  engine::midi::CcEv cc;
  // A deadline of now is enough because deliver has already queued the event when it returns.
  ASSERT_EQ(r.ch.ctl.cc.recv_until(std::chrono::steady_clock::now(), cc), engine::channel::RecvStatus::Item);
  EXPECT_EQ(*cc.port, "Keys");

  // The map holds choices per id and the flag covers ids not in it, so Keys is off and the other
  // two stay on.
  auto some = r.list(MidiPolicy{{{"Keys", false}}, true});
  EXPECT_FALSE(some[0].enabled);
  EXPECT_FALSE(some[0].open);
  EXPECT_TRUE(some[1].open);
  EXPECT_FALSE(r.layer->deliver("Keys@0", {0x90, 60, 100}));  // closed at once

  auto none = r.list(MidiPolicy{{}, false});
  for (const auto& i : none) {
    EXPECT_FALSE(i.enabled);
    EXPECT_FALSE(i.open);
    EXPECT_FALSE(i.error);
  }
}

// Every message keeps the time the service gives its event (the sender's
// own spacing, a note's place within the period); one without a service
// time is stamped on arrival.
TEST(MidiManager, MessagesKeepTheServicesTimeAndUntimedOnesAreStampedOnArrival) {
  using namespace midi_manager_test;
  Rig r({"Keys"});
  auto [sync_tx, sync_rx] = engine::rt::ring<engine::clock::SyncEv>(16);
  // The ring and the device id are set before any bytes arrive, so the first clock message already
  // finds its way to the ring.
  r.ch.ctl.sink->set_sync_ring(std::move(sync_tx));
  r.ch.ctl.sink->set_sync_device("Keys");
  r.list(MidiPolicy{});
  // The two readings bracket the deliveries: a message stamped on arrival has to fall between
  // them, while 1234, 5678 and 99 are kept exactly as given.
  const std::uint64_t before = engine::midi::now_ns();
  ASSERT_TRUE(r.layer->deliver("Keys@0", {0xF8}, 1234));
  ASSERT_TRUE(r.layer->deliver("Keys@0", {0xF2, 0x10, 0x00}, 5678));
  ASSERT_TRUE(r.layer->deliver("Keys@0", {0xF8}));
  ASSERT_TRUE(r.layer->deliver("Keys@0", {0x90, 60, 100}, 99));
  ASSERT_TRUE(r.layer->deliver("Keys@0", {0x80, 60, 0}));
  const std::uint64_t after = engine::midi::now_ns();
  engine::clock::SyncEv ev;
  ASSERT_TRUE(sync_rx.try_pop(ev));
  EXPECT_EQ(ev.status, 0xF8);
  EXPECT_EQ(ev.time, 1234u);
  ASSERT_TRUE(sync_rx.try_pop(ev));
  EXPECT_EQ(ev.status, 0xF2);
  // Song position sends its low seven bits first: 0x10 + (0x00 << 7) = 16.
  EXPECT_EQ(ev.value, 16u);
  EXPECT_EQ(ev.time, 5678u);
  ASSERT_TRUE(sync_rx.try_pop(ev));
  EXPECT_GE(ev.time, before);
  EXPECT_LE(ev.time, after);
  engine::midi::LiveEv note;
  // Notes travel on a ring separate from the sync events, so the two queues are checked
  // independently, each in order of delivery.
  ASSERT_TRUE(r.ch.rt.midi->try_pop(note));
  EXPECT_EQ(note.t_ns, 99u);
  ASSERT_TRUE(r.ch.rt.midi->try_pop(note));
  EXPECT_GE(note.t_ns, before);
  EXPECT_LE(note.t_ns, after);
}

TEST(MidiManager, FailuresAreRememberedUntilAskedAgain) {
  using namespace midi_manager_test;
  Rig r({"Keys", "Keys"}, {{"Keys@1", engine::midi_ports::PortError::CreatePort}});
  auto l = r.list(MidiPolicy{});
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[1].id, "Keys #2");
  EXPECT_FALSE(l[1].open);
  EXPECT_EQ(l[1].error, "Couldn't open it (error creating MIDI input port). The JACK server refused it: check that "
                        "it is running and has room for more clients and ports.");
  // The count is read, not assumed to be 1, since only growth during the wait would mean the
  // periodic scan had tried again.
  const int tried = r.layer->opens("Keys@1");
  std::this_thread::sleep_for(2200ms);  // one periodic scan
  EXPECT_EQ(r.layer->opens("Keys@1"), tried);
  EXPECT_EQ(r.mgr->inputs()[1].error, l[1].error);
  // Lifting the refusal opens nothing by itself; the explicit rescan is what makes the manager
  // forget the failure and try again.
  r.layer->edit([](midi_fake::State& s) { s.refuse.clear(); });
  auto again = r.mgr->rescan();
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE((*again)[1].open);
  EXPECT_FALSE((*again)[1].error);
}

// The service's list can change while a scan opens its ports: each id
// opens the port listed under it, never one that moved into its place.
TEST(MidiManager, EachIdOpensItsOwnPortWhileOthersComeAndGo) {
  using namespace midi_manager_test;
  // With no sources at the start, nothing can be opened before the hook below is in place.
  Rig r(std::vector<std::string>{});
  ASSERT_TRUE(r.mgr->rescan().ok());  // past the first scan
  r.layer->edit([](midi_fake::State& s) {
    s.sources = {"A", "B", "C"};
    // As A is about to open, the list shrinks to B, C. A is then gone, B is found at 0 and C at 1;
    // going by the scanned position 0 would have opened B under A's id.
    s.before_open = [](midi_fake::State& now) { now.sources.erase(now.sources.begin()); };
  });
  const auto l = r.list(MidiPolicy{});
  ASSERT_EQ(l.size(), 3u);
  EXPECT_FALSE(l[0].open);
  EXPECT_EQ(l[0].error, "Device disappeared");
  EXPECT_TRUE(l[1].open);
  EXPECT_TRUE(l[2].open);
  // Each key shows where the port stood when it was opened, and its value is the id that its
  // messages must carry.
  const std::map<std::string, std::string> by_key{{"B@0", "B"}, {"C@1", "C"}};
  for (const auto& [key, id] : by_key) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(r.layer->deliver(key, {0xB0, 1, 5}));
    engine::midi::CcEv cc;
    ASSERT_EQ(r.ch.ctl.cc.recv_until(std::chrono::steady_clock::now(), cc), engine::channel::RecvStatus::Item);
    EXPECT_EQ(*cc.port, id);
    EXPECT_EQ(r.layer->opens(key), 1);
  }
}

// A source that went away while it was being opened has no failure to
// remember, nor has one whose client the service would not open just then
// (a busy server): back again, each is opened by the next periodic scan.
TEST(MidiManager, ASourceGoneWhileOpeningIsOpenedByTheNextScanOnceBack) {
  using namespace midi_manager_test;
  Rig r(std::vector<std::string>{});
  ASSERT_TRUE(r.mgr->rescan().ok());  // past the first scan
  r.layer->edit([](midi_fake::State& s) {
    s.sources = {"Keys", "Pads", "Drums"};
    s.refuse["Pads@1"] = engine::midi_ports::PortError::Disappeared;
    s.refuse["Drums@2"] = engine::midi_ports::PortError::Unavailable;
  });
  const auto l = r.list(MidiPolicy{});
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[1].error, "Device disappeared");
  EXPECT_EQ(l[2].error, "MIDI unavailable: MIDI support could not be initialized");
  // Updates caused by the request are thrown away, so the next one received comes from the
  // periodic scan.
  r.drain_updates();
  r.layer->edit([](midi_fake::State& s) { s.refuse.clear(); });
  InputList back;
  ASSERT_EQ(r.updates.recv_until(std::chrono::steady_clock::now() + 3s, back), engine::channel::RecvStatus::Item);
  // Both sources must be open in this one list, so a single scan has to retry both.
  ASSERT_EQ(back.size(), 3u);
  const std::pair<std::size_t, const char*> reopened[] = {{1, "Pads@1"}, {2, "Drums@2"}};
  for (const auto& [i, key] : reopened) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(back[i].open);
    EXPECT_EQ(back[i].error, std::nullopt);
    EXPECT_TRUE(r.layer->deliver(key, {0x90, 60, 100}));
  }
}

TEST(MidiManager, AConnectionTheServiceDroppedIsOpenedAgainByTheNextScan) {
  using namespace midi_manager_test;
  Rig rig({"Keys", "Pads"});
  ASSERT_EQ(rig.list(MidiPolicy{}).size(), 2u);
  EXPECT_EQ(rig.layer->opens("Keys@0"), 1);
  // The source stays in the service's list, so the names alone show no change; the scan has to
  // notice that the connection itself is lost.
  rig.layer->edit([](midi_fake::State& s) { s.dropped.insert("Keys@0"); });
  auto again = rig.mgr->rescan();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(rig.layer->opens("Keys@0"), 2);
  // The healthy port is left alone: a rescan must not close and reopen what still works.
  EXPECT_EQ(rig.layer->opens("Pads@1"), 1);
  EXPECT_TRUE((*again)[0].open);
  EXPECT_TRUE(rig.layer->deliver("Keys@0", {0x90, 60, 100}));
}

TEST(MidiManager, NotifiesOncePerRealChange) {
  using namespace midi_manager_test;
  Rig r({"Keys"});
  r.list(MidiPolicy{});
  // The list went from empty to one open port, which is one change however many scans it took.
  EXPECT_EQ(r.drain_updates(), 1);
  r.list(MidiPolicy{});
  ASSERT_TRUE(r.mgr->rescan().ok());
  EXPECT_EQ(r.drain_updates(), 0);
  r.layer->edit([](midi_fake::State& s) { s.sources.push_back("Pads"); });
  InputList l;
  ASSERT_EQ(r.updates.recv_until(std::chrono::steady_clock::now() + 3s, l), engine::channel::RecvStatus::Item);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_TRUE(l[1].open);
  // An unusable service is reported as a successful answer with an empty list, not as a failed
  // request.
  r.layer->edit([](midi_fake::State& s) { s.available = false; });
  auto gone = r.mgr->rescan();
  ASSERT_TRUE(gone.ok());
  EXPECT_TRUE(gone->empty());
}

TEST(MidiManager, AStoppedThreadAnswersThatItIsGone) {
  using namespace midi_manager_test;
  Rig r({"Keys"});
  r.mgr->shutdown();
  // The pause gives the thread time to end, so the request below meets a stopped thread and must
  // return an error instead of waiting for a reply.
  std::this_thread::sleep_for(100ms);
  auto res = r.mgr->rescan();
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error(), "MIDI thread is gone");
}
