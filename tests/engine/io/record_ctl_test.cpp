// The live controller in process: its argument rules, and its tick fed
// through the live rings on a clock of the test's own.
#include "engine/io/record_ctl.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/compile/compile_rig.h"
#include "engine/core/record.h"
#include "engine/io/midi_fake.h"
#include "engine/protocol/protocol.h"
#include "support/fake_audio_host.h"
#include "support/sh.h"
#include "support/stall_mount.h"
#include "support/time_scale.h"

namespace record_ctl_test {

using nlohmann::json;
using engine::record::RecMsg;
using engine::record_ctl::TakePass;

// Marks the absence of a slot: the tests pass it as the pattern of song takes and of notes without
// a pattern, and expect it in target_slot when no channel is the MIDI target.
constexpr std::uint32_t kNone = 0xFFFFFFFFu;
// Both test clocks count in nanoseconds, so this is one second on either of them.
constexpr std::uint64_t kSec = 1'000'000'000ull;

// The controller over fake MIDI ports and a fake audio host, its protocol
// lines written to a file the test reads back.
struct Live {
  std::shared_ptr<engine::record::LiveShared> shared = std::make_shared<engine::record::LiveShared>();
  // Must be declared after `shared`, because its initializer reads that member. The constructor
  // moves `ctl` out of it into the controller, while the test keeps `rt` and pushes records and
  // windows there, in the place of the audio thread.
  engine::record::LiveChannels ch = engine::record::live_channels(shared);
  std::shared_ptr<midi_fake::Layer> ports = std::make_shared<midi_fake::Layer>();
  std::shared_ptr<fake_audio::FakeHost> host = fake_audio::make_host();
  // The controller's clock, which stands still until a test advances it. Timeouts and event
  // thinning therefore depend on the numbers in a test and not on how fast the machine runs.
  std::shared_ptr<std::atomic<std::uint64_t>> clock = std::make_shared<std::atomic<std::uint64_t>>(100 * kSec);
  compile_rig::Rig rig;
  std::shared_ptr<engine::protocol::Out> out = std::make_shared<engine::protocol::Out>();
  std::FILE* file = std::tmpfile();
  // Offset in `file` just behind the last line that was read, so that each call of lines()
  // continues where the one before it ended.
  long read_at = 0;
  std::vector<json> unread;  // lines a tick_until read past the one it stopped at
  std::unique_ptr<engine::record_ctl::LiveControl> live;

  // Takes go here, and the capture clock runs as the test says.
  std::filesystem::path dir;
  // Kept apart from `clock`: feed() and window() use this one for the audio timeline, while
  // `clock` drives the controller's own waits. A test can let eight seconds pass for the
  // controller without making a gap in the audio.
  std::shared_ptr<std::atomic<std::uint64_t>> cap_now = std::make_shared<std::atomic<std::uint64_t>>(10 * kSec);
  // What the take writer shows of its work; and whether it has waited for
  // a take's path, which it does only with the take's first chunk in hand.
  std::shared_ptr<engine::input::WriterProgress> progress = std::make_shared<engine::input::WriterProgress>();
  std::shared_ptr<std::atomic<bool>> writer_waited = std::make_shared<std::atomic<bool>>(false);

  // `backlog`: the take writer's bound in samples (0: its own).
  explicit Live(std::vector<fake_audio::DeviceSpec> inputs = {}, std::uint64_t backlog = 0) {
    // mkdtemp replaces the X characters in place, so it needs a writable string. It creates the
    // folder with access for the owner alone, which the private folder test at the end builds on.
    std::string tmpl = (std::filesystem::temp_directory_path() / "record-ctl-test-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    // The first device becomes the default input. Its id has to be read before the next line moves
    // the list away.
    if (!inputs.empty()) host->default_input_id = inputs.front().id;
    host->specs = std::move(inputs);
    out->stream = file;
    rig.project = {{"transport", {{"bpm", 120}}},
                   {"channels", {{"ch1", {{"generator", {{"type", "zelvo.fm"}}}}},
                                 {"ch2", {{"generator", {{"type", "zelvo.fm"}}}}}}},
                   {"patterns", {{"p1", json::object()}, {"p2", json::object()}}}};
    rig.build();
    engine::record_ctl::LiveDeps deps;
    deps.ports = ports;
    deps.input.host = host;
    deps.input.private_root = dir;
    deps.input.capture_now = [c = cap_now] { return c->load(); };
    deps.input.times.idle = std::chrono::milliseconds(20);
    // A test that wants the writer to fall behind gives a small number here, counted in samples
    // and not in frames: five stereo blocks of 480 frames are 4800.
    deps.input.backlog = backlog;
    deps.input.progress = progress;
    // The capture copies the existing wait function before the assignment replaces it, so the
    // wrapper sets the flag and then waits just as before. Calling deps.input.writer_clock.wait
    // from inside the wrapper instead would refer to the wrapper itself.
    deps.input.writer_clock.wait = [waited = writer_waited, wait = deps.input.writer_clock.wait](
                                       engine::channel::Receiver<engine::input::WCmd>& rx,
                                       std::chrono::milliseconds d, engine::input::WCmd& out) {
      waited->store(true);
      return wait(rx, d, out);
    };
    deps.now = [c = clock] { return c->load(); };
    // From here on the controller holds `ctl` and the dependencies. What the test still steers or
    // watches, such as the clocks, the host and the progress, is reached through shared pointers
    // held on both sides.
    live = engine::record_ctl::LiveControl::create_with(std::move(ch.ctl), out, std::move(deps));
  }
  ~Live() {
    // The controller has to stop first: it reports through `out`, whose stream is the file closed
    // next, and its takes are written into the folder removed last.
    live->shutdown();
    std::fclose(file);
    // The overload with an error code keeps remove_all from throwing out of the destructor when
    // the folder can't be removed completely.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Every line written since the last call.
  std::vector<json> lines() {
    std::fflush(file);
    // Writer and reader share one FILE and thus one position. Reading up to the end of the file
    // leaves the position where the next protocol line must be appended, and reaching the end is
    // also what lets a C stream change from input to output without another seek.
    std::fseek(file, read_at, SEEK_SET);
    // Lines put back by tick_until come first, since they were written before anything still in
    // the file. The exchange empties `unread`, so they aren't delivered twice.
    std::vector<json> got = std::exchange(unread, {});
    // A line has to fit in here with its newline. fgets would hand over a longer one in pieces,
    // and json::parse throws on a piece that isn't a whole document.
    char buf[65536];
    while (std::fgets(buf, sizeof buf, file)) got.push_back(json::parse(buf));
    read_at = std::ftell(file);
    return got;
  }
  std::vector<json> tick() {
    live->tick(*rig.s);
    return lines();
  }
  // The reply data, or the error text as a string.
  json ask(const std::string& cmd, json req = json::object()) {
    // Failure and an unknown command both come back as strings, so one EXPECT_EQ can check either
    // a reply or an error. A handled command must carry data, because the last line dereferences
    // it unchecked.
    auto o = live->dispatch(cmd, req, *rig.s);
    if (o.kind == engine::Outcome::Failed) return "error: " + o.error;
    if (o.kind == engine::Outcome::NotHandled) return "not handled";
    return *o.data;
  }
  // A failed ASSERT in a helper returns from the helper alone. A full ring marks the test as
  // failed, but the test body goes on.
  void push(RecMsg m) { ASSERT_TRUE(ch.rt.records->try_push(m)); }
  void window(std::uint32_t kind, std::uint32_t take) {
    // Stamped with the capture time at the moment of the call, so the place of a window() call
    // between feed() calls decides which audio belongs to the take. The tests send kind 0 before
    // the blocks a take should hold and kind 1 after them.
    engine::record::CapWin w{kind, take, cap_now->load()};
    ASSERT_TRUE(ch.rt.windows->try_push(w));
  }
  // One block of the input stream, every sample `value`; 48 frames last
  // exactly 1 ms at 48000 Hz.
  void feed(std::size_t frames, float value) {
    // Needs an input that has been opened, since the block is sized from the channel count of the
    // newest stream. 480 frames on a stereo input make 960 interleaved samples.
    const auto stream = host->last_stream();
    ASSERT_TRUE(stream->feed(std::vector<float>(frames * stream->config.channels, value)));
    // The clock moves after the block is delivered, so a block is fed at the time of its first
    // frame. For 480 frames the step is 10,000,000 ns; the rate is fixed at 48000 whatever the
    // device says.
    cap_now->fetch_add(frames * kSec / 48000);
  }
  // Ticks until an event satisfies `done` (or 5 s pass); every line seen.
  // Lines that came in the same tick after that event wait for the next
  // call: one tick may bring what the test waits for in two steps.
  template <class F>
  std::vector<json> tick_until(F done, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    // A timeout also returns the lines seen so far. Callers must therefore check that the last
    // line is the one they waited for, or that the list isn't empty. With a predicate that is
    // always false, this simply ticks for the whole limit and collects the output.
    std::vector<json> seen;
    const testsupport::Deadline deadline(limit);
    while (!deadline.passed()) {
      auto got = tick();
      for (auto it = got.begin(); it != got.end(); ++it) {
        // The predicate has to run before the line is moved into `seen`, as the moved-from value
        // no longer holds the event.
        const bool hit = done(*it);
        seen.push_back(std::move(*it));
        if (hit) {
          // Overwriting `unread` loses nothing, because lines() emptied it during this same tick.
          // If two final events arrive together, the first call returns one and the next call
          // finds the other here.
          unread.assign(std::make_move_iterator(it + 1), std::make_move_iterator(got.end()));
          return seen;
        }
      }
      // Real time has to pass between ticks, since the take writer and the input's reopening don't
      // run on the controller's clock.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return seen;
  }
  std::uint32_t channel_slot(const std::string& id) { return *rig.s->channel_slots.get(id); }
  std::uint32_t pattern_slot(const std::string& id) { return *rig.s->pattern_slots.get(id); }
};

fake_audio::DeviceSpec input_device(std::string id, std::string name, std::uint16_t inputs, std::uint32_t rate = 48000) {
  fake_audio::DeviceSpec d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.outputs = 0;
  d.inputs = inputs;
  d.input_rate = rate;
  return d;
}

// The event name is checked first. Operator[] on a const json object requires the key to exist,
// and only "recorded" events are relied on to have "final".
bool is_final(const json& l) { return l.value("event", "") == "recorded" && l["final"] == true; }

// A message that opens a take. MIDI is always on; `audio` says whether the take should also wait
// for a file. Song takes pass kNone for the pattern, pattern takes pass a slot or kNone.
RecMsg start(std::uint32_t take, bool song, std::uint32_t pattern, double tick, bool audio = false) {
  RecMsg m;
  m.kind = RecMsg::TakeStart;
  m.take = take;
  m.song = song;
  m.midi = true;
  m.audio = audio;
  m.pattern = pattern;
  m.start = tick;
  return m;
}
// The velocity of 0.5 has an exact binary form, so the value survives the way through float and
// JSON and can be compared with ==. `pass` counts from 0 and goes up with each wrap or locate
// before the note.
RecMsg note(std::uint32_t take, std::uint32_t channel, std::uint32_t pattern, std::uint8_t key, double tick,
            std::uint32_t pass) {
  RecMsg m;
  m.kind = RecMsg::Note;
  m.take = take;
  m.channel = channel;
  m.pattern = pattern;
  m.key = key;
  m.velocity = 0.5f;
  m.start = tick;
  m.length = 120;
  m.pass = pass;
  return m;
}
// The loop jumped back `sec` seconds into the take. It carries no position left by the transport,
// so the pass before it ends at `loop_end`.
RecMsg wrap(std::uint32_t take, double sec, double loop_start, double loop_end) {
  RecMsg m;
  m.kind = RecMsg::LoopPass;
  m.take = take;
  m.time = sec;
  m.loop_start = loop_start;
  m.loop_end = loop_end;
  return m;
}
// `at` is the tick where the transport stopped. Left as NaN it counts as not known, and the end of
// the last song pass is then worked out from the elapsed time and the tempo.
RecMsg end(std::uint32_t take, double sec, double at = std::numeric_limits<double>::quiet_NaN()) {
  RecMsg m;
  m.kind = RecMsg::TakeEnd;
  m.take = take;
  m.time = sec;
  m.left_at = at;
  return m;
}
// A jump made by the user during a take: the running pass ends at `from` and a new one starts at
// `to`. In the passes reported for a song, the new one is marked with "locate".
RecMsg locate(std::uint32_t take, double sec, double from, double to) {
  RecMsg m;
  m.kind = RecMsg::Locate;
  m.take = take;
  m.time = sec;
  m.left_at = from;
  m.start = to;
  return m;
}

std::vector<json> named(const std::vector<json>& lines, const std::string& event) {
  std::vector<json> got;
  for (const auto& l : lines)
    if (l.value("event", "") == event) got.push_back(l);
  return got;
}
// Filters twice, by event and then by level, and keeps the order of the lines. Tests compare the
// whole list, so a message that is sent twice fails as surely as one that is missing.
std::vector<std::string> logged(const std::vector<json>& lines, const std::string& level) {
  std::vector<std::string> got;
  for (const auto& l : named(lines, "log"))
    if (l["level"] == level) got.push_back(l["message"]);
  return got;
}

}  // namespace record_ctl_test

TEST(RecordCtl, TakePasses) {
  using namespace record_ctl_test;
  // Stands for both a missing tempo and a missing loop end below. No expected pass contains it,
  // and as NaN equals nothing, a NaN that got through to a result would fail the comparison.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    std::vector<double> wraps;
    double start, loop_start, loop_end, end_sec, bpm;
    std::vector<TakePass> want;
  };
  // The expected triples are start tick, end tick and start second. A beat has 960 ticks, so 120
  // BPM gives 1920 ticks per second. In the first case the last pass would run 4 s from 3840 to
  // 11520 and is cut to 7680; in the second it runs 1 s to 5760. At 10 BPM a second is 160 ticks,
  // at 999 BPM 15984.
  const Case cases[] = {
      {"the last pass is cut by the loop end", {8, 16}, 0, 3840, 7680, 20, 120,
       {{0, 7680, 0}, {3840, 7680, 8}, {3840, 7680, 16}}},
      {"the last pass ends where the take ended", {8}, 1000, 3840, 7680, 9, 120, {{1000, 7680, 0}, {3840, 5760, 8}}},
      {"a tempo below 10 BPM counts as 10", {4}, 0, 0, 7680, 5, 1, {{0, 7680, 0}, {0, 160, 4}}},
      {"a tempo above 999 BPM counts as 999", {1}, 0, 0, 1e9, 2, 5000, {{0, 1e9, 0}, {0, 15984, 1}}},
      {"a tempo that is not a number counts as 10", {4}, 0, 0, 7680, 5, nan, {{0, 7680, 0}, {0, 160, 4}}},
      {"an end before the last wrap gives an empty pass", {8}, 0, 3840, 7680, 6, 120,
       {{0, 7680, 0}, {3840, 3840, 8}}},
      {"a loop end that is not a number leaves the tempo's end", {2}, 0, 0, nan, 3, 120,
       {{0, 0, 0}, {0, 1920, 2}}},
      {"a loop end before the pass start gives an empty pass", {2}, 0, 500, 100, 3, 120, {{0, 100, 0}, {500, 500, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(engine::record_ctl::take_passes(c.wraps, c.start, c.loop_start, c.loop_end, c.end_sec, c.bpm), c.want);
  }
}

// A song take's passes run from each wrap or locate to where the
// transport left them; the last to where it stopped, as the core says.
TEST(RecordCtl, SongTakePassesEndWhereTheTransportLeftThem) {
  using namespace record_ctl_test;
  Live l;
  const auto c1 = l.channel_slot("ch1");
  l.push(start(1, true, kNone, 0));
  l.push(locate(1, 3, 5760, 0));
  // The locate began pass 1, so this note belongs to the second entry of the list although the
  // loop hasn't wrapped yet.
  l.push(note(1, c1, kNone, 62, 960, 1));
  l.push(wrap(1, 7, 3840, 7680));
  // The stop comes 1 s after the wrap, which at 120 BPM would put the end at 3840 + 1920 = 5760.
  // The reported 4800 must win over that estimate.
  l.push(end(1, 8, 4800));
  const auto rec = named(l.tick(), "recorded");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0]["passes"], json::parse(R"([{"endTick":5760.0,"sec":0.0,"startTick":0.0},
      {"endTick":7680.0,"locate":true,"sec":3.0,"startTick":0.0},{"endTick":4800.0,"sec":7.0,"startTick":3840.0}])"));
  ASSERT_EQ(rec[0]["notes"].size(), 1u);
  EXPECT_EQ(rec[0]["notes"][0]["tick"], 960.0);
  EXPECT_EQ(rec[0]["notes"][0]["pass"], 1);
}

TEST(RecordCtl, SetRecordArgumentRules) {
  using namespace record_ctl_test;
  Live l;
  struct Case {
    json req;
    std::uint32_t bars;
    bool midi, armed, audio;
  };
  // The rows share one controller, so their order matters. "armed" and "audio" keep their last
  // value when they are missing or not a boolean, whereas the count-in falls back to 0 and MIDI to
  // on. Count-ins are whole numbers from 0 to 4: 9 and 1e30 become 4, while 2.5, -1 and "3" become
  // 0, and 2.0 is accepted as 2.
  const Case cases[] = {
      {{{"countInBars", 9}, {"midi", false}, {"armed", true}}, 4, false, true, false},
      {{{"countInBars", 2.5}}, 0, true, true, false},  // without "midi" MIDI recording is back on
      {{{"countInBars", -1}, {"armed", "yes"}, {"audio", 1}}, 0, true, true, false},
      {{{"countInBars", 2.0}, {"midi", "no"}, {"armed", false}}, 2, true, false, false},
      {{{"countInBars", "3"}}, 0, true, false, false},
      {{{"countInBars", 3}, {"audio", true}}, 3, true, false, true},
      {json::object(), 0, true, false, true},
      {{{"countInBars", 1e30}}, 4, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.req.dump());
    const json r = l.ask("setRecord", c.req);
    EXPECT_EQ(r["armed"], c.armed) << r;
    EXPECT_EQ(r["state"], "idle");
    EXPECT_EQ(r["input"]["open"], false);
    EXPECT_EQ(l.shared->count_in_bars.load(), c.bars);
    EXPECT_EQ(l.shared->rec_midi.load(), c.midi);
    EXPECT_EQ(l.shared->armed.load(), c.armed);
    EXPECT_EQ(l.shared->rec_audio.load(), c.audio);
  }
  // The test writes the state in place of the audio thread. A value without a name of its own,
  // such as 7, is reported as idle.
  l.shared->state.store(1);
  EXPECT_EQ(l.ask("recordStatus")["state"], "countIn");
  l.shared->state.store(2);
  EXPECT_EQ(l.ask("recordStatus")["state"], "recording");
  l.shared->state.store(7);
  EXPECT_EQ(l.ask("recordStatus")["state"], "idle");
  EXPECT_EQ(l.ask("debugMidiIn", {{"bytes", {144, 60, 1}}}), "error: debugMidiIn is only available in debug engine builds");
  EXPECT_EQ(l.ask("whatever"), "not handled");
}

TEST(RecordCtl, MidiTargetFollowsTheProject) {
  using namespace record_ctl_test;
  Live l;
  // An unknown channel isn't an error: the reply says it is unresolved, but the wish is
  // remembered, which lets a later tick find the channel.
  EXPECT_EQ(l.ask("setMidiTarget", {{"channelId", "ch3"}}), json({{"resolved", false}}));
  EXPECT_EQ(l.shared->target_slot.load(), kNone);
  l.tick();
  EXPECT_EQ(l.shared->target_slot.load(), kNone);
  // The channel arrives: the next tick finds it.
  l.rig.project["channels"]["ch3"] = {{"generator", {{"type", "zelvo.fm"}}}};
  l.rig.build();
  l.tick();
  EXPECT_EQ(l.shared->target_slot.load(), l.channel_slot("ch3"));
  EXPECT_EQ(l.ask("setMidiTarget", {{"channelId", "ch1"}}), json({{"resolved", true}}));
  EXPECT_EQ(l.shared->target_slot.load(), l.channel_slot("ch1"));
  for (const json& req : {json::object(), json{{"channelId", ""}}, json{{"channelId", 5}}}) {
    // Sets a real target before each request. Otherwise the slot would already be kNone from the
    // round before, and a request that was ignored would look like one that cleared it.
    l.ask("setMidiTarget", {{"channelId", "ch1"}});
    EXPECT_EQ(l.ask("setMidiTarget", req), json({{"resolved", false}})) << req;
    EXPECT_EQ(l.shared->target_slot.load(), kNone) << req;
  }
  // A channel removed from the project stops playing live MIDI.
  l.ask("setMidiTarget", {{"channelId", "ch3"}});
  l.rig.project["channels"].erase("ch3");
  l.rig.build();
  // Rebuilding the project doesn't touch the slot; the tick looks the name up again. Without this
  // step the old slot number would stay in place.
  l.tick();
  EXPECT_EQ(l.shared->target_slot.load(), kNone);
}

TEST(RecordCtl, PatternTakeReportsEachPass) {
  using namespace record_ctl_test;
  Live l;
  const auto c1 = l.channel_slot("ch1"), c2 = l.channel_slot("ch2"), p1 = l.pattern_slot("p1");
  // All messages of the take go into the ring before a single tick, so the events below also show
  // that one tick works through several passes in order.
  l.push(start(4, false, p1, 0));
  for (std::uint32_t pass = 0; pass < 3; ++pass) {
    l.push(note(4, c1, p1, static_cast<std::uint8_t>(60 + pass), 480.0 * pass, pass));
    l.push(note(4, c2, kNone, 50, 10, pass));
    // A wrap closes the pass and sends its notes at once, with "final" false. The three wraps of
    // this loop come 2 s apart, at 2, 4 and 6 s.
    l.push(wrap(4, 2.0 * (pass + 1), 0, 3840));
  }
  l.push(wrap(4, 8, 0, 3840));  // a pass without notes reports nothing
  // The pass number is 4 because the empty pass 3 counts even though it sends no event. That gives
  // three events for the loop and one for the end, four in all.
  l.push(note(4, c1, p1, 72, 960, 4));
  l.push(end(4, 9));
  const auto rec = named(l.tick(), "recorded");
  ASSERT_EQ(rec.size(), 4u);
  for (std::uint32_t pass = 0; pass < 3; ++pass) {
    SCOPED_TRACE(pass);
    // The whole object is compared, so a field too many fails as well; a pass that isn't final has
    // neither "audio" nor "passes". The ch2 note without a pattern keeps its channel and reports a
    // null "patternId".
    const json want = {{"event", "recorded"},
                       {"take", 4},
                       {"final", false},
                       {"mode", "pattern"},
                       {"patternId", "p1"},
                       {"startTick", 0.0},
                       {"audioPending", false},
                       {"notes",
                        {{{"channelId", "ch1"},
                          {"patternId", "p1"},
                          {"tick", 480.0 * pass},
                          {"dur", 120.0},
                          {"key", 60 + pass},
                          {"vel", 0.5},
                          {"pass", pass}},
                         {{"channelId", "ch2"},
                          {"patternId", nullptr},
                          {"tick", 10.0},
                          {"dur", 120.0},
                          {"key", 50},
                          {"vel", 0.5},
                          {"pass", pass}}}}};
    EXPECT_EQ(rec[pass], want);
  }
  EXPECT_EQ(rec[3]["final"], true);
  EXPECT_EQ(rec[3]["audioPending"], false);
  ASSERT_EQ(rec[3]["notes"].size(), 1u);
  EXPECT_EQ(rec[3]["notes"][0]["pass"], 4);
  EXPECT_FALSE(rec[3].contains("audio"));
  EXPECT_FALSE(rec[3].contains("passes"));
  // A take without pending audio is forgotten as soon as its final event is out.
  EXPECT_TRUE(l.live->takes().empty());
}

TEST(RecordCtl, SongTakeReportsItsPassesAtTheEnd) {
  using namespace record_ctl_test;
  Live l;
  const auto c1 = l.channel_slot("ch1"), p1 = l.pattern_slot("p1");
  l.push(start(1, true, kNone, 0));
  l.push(note(1, c1, p1, 60, 100, 0));
  l.push(wrap(1, 8, 3840, 7680));
  l.push(note(1, c1, p1, 62, 4000, 1));
  l.push(wrap(1, 16, 3840, 7680));
  // No stop position is given, so the last pass is estimated: 4 s at 120 BPM are 7680 ticks, from
  // 3840 to 11520, which the loop end cuts to 7680.
  l.push(end(1, 20));
  const auto rec = named(l.tick(), "recorded");
  // Unlike in pattern mode, the wraps send nothing by themselves. Notes and passes are collected
  // until the take ends.
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0]["mode"], "song");
  EXPECT_EQ(rec[0]["final"], true);
  EXPECT_EQ(rec[0]["patternId"], nullptr);
  EXPECT_EQ(rec[0]["passes"], json::parse(R"([{"endTick":7680.0,"sec":0.0,"startTick":0.0},
      {"endTick":7680.0,"sec":8.0,"startTick":3840.0},{"endTick":7680.0,"sec":16.0,"startTick":3840.0}])"));
  ASSERT_EQ(rec[0]["notes"].size(), 2u);
  // Song-mode notes belong to no pattern.
  EXPECT_EQ(rec[0]["notes"][0]["patternId"], nullptr);
  EXPECT_EQ(rec[0]["notes"][1]["pass"], 1);

  // Without a wrap there is no pass list.
  l.push(start(2, true, kNone, 50));
  l.push(end(2, 1));
  const auto rec2 = named(l.tick(), "recorded");
  ASSERT_EQ(rec2.size(), 1u);
  EXPECT_FALSE(rec2[0].contains("passes"));
  EXPECT_EQ(rec2[0]["startTick"], 50.0);
}

TEST(RecordCtl, MessagesOfUnknownTakesChannelsAndPatternsAreDropped) {
  using namespace record_ctl_test;
  Live l;
  const auto c1 = l.channel_slot("ch1");
  // The pattern slot doesn't exist and the start isn't finite. The take is still recorded, with
  // null for both, since JSON has no number for infinity or NaN.
  l.push(start(3, false, 9999, std::numeric_limits<double>::infinity()));
  l.push(note(3, 777, kNone, 60, 0, 0));  // no such channel
  l.push(note(8, c1, kNone, 61, 0, 0));   // no such take
  // An unknown pattern costs the note only its "patternId", while the unknown channel above costs
  // the whole note. This is why exactly one note, key 62, is left at the end.
  l.push(note(3, c1, 9999, 62, std::numeric_limits<double>::quiet_NaN(), 0));
  l.push(wrap(8, 1, 0, 10));
  // Take 8 was never started, so its wrap and end must leave the open take 3 alone.
  l.push(end(8, 1));
  l.push(end(3, 2));
  const auto lines = l.tick();
  const auto rec = named(lines, "recorded");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0]["patternId"], nullptr);
  EXPECT_EQ(rec[0]["startTick"], nullptr);
  ASSERT_EQ(rec[0]["notes"].size(), 1u);
  EXPECT_EQ(rec[0]["notes"][0]["key"], 62);
  EXPECT_EQ(rec[0]["notes"][0]["tick"], nullptr);
  EXPECT_EQ(rec[0]["notes"][0]["patternId"], nullptr);
  EXPECT_TRUE(logged(lines, "warn").empty());
}

TEST(RecordCtl, AudioRequestedWithoutAnInputRecordsMidiOnly) {
  using namespace record_ctl_test;
  Live l;
  l.ask("setRecord", {{"armed", true}, {"audio", true}});  // the fake host has no input device
  // Throws away what setRecord wrote, so that the warnings counted below come from the two takes
  // alone.
  l.lines();
  for (std::uint32_t take : {1u, 2u}) {
    l.push(start(take, false, kNone, 0, true));
    l.push(end(take, 1));
  }
  // Both takes start and end within this tick. The warning belongs to the take and is repeated for
  // each one, and as no file is expected, each final event comes at once.
  const auto lines = l.tick();
  const std::string warning =
      "Audio recording is on but no audio input is open; recording MIDI only. Pick an input in Settings.";
  EXPECT_EQ(logged(lines, "warn"), std::vector<std::string>({warning, warning}));
  const auto rec = named(lines, "recorded");
  ASSERT_EQ(rec.size(), 2u);
  for (const auto& r : rec) {
    EXPECT_EQ(r["final"], true);
    EXPECT_EQ(r["audioPending"], false);
  }
}

TEST(RecordCtl, LostEventsAreReportedOncePerTake) {
  using namespace record_ctl_test;
  Live l;
  EXPECT_TRUE(logged(l.tick(), "warn").empty());
  l.shared->lost.fetch_add(3);
  EXPECT_EQ(logged(l.tick(), "warn"), std::vector<std::string>({"Live input queues overflowed (3 events lost so far)"}));
  EXPECT_TRUE(logged(l.tick(), "warn").empty());
  // A stall overflows them on every tick it lasts: told once.
  for (int i = 0; i < 5; ++i) {
    l.shared->lost.fetch_add(1);
    EXPECT_TRUE(logged(l.tick(), "warn").empty());
  }
  // The start of a take allows the next warning. The number in it is the running total and not the
  // loss since the last warning: 3 + 5 + 1 = 9.
  l.push(start(1, false, kNone, 0));
  l.tick();
  l.shared->lost.fetch_add(1);
  EXPECT_EQ(logged(l.tick(), "warn"), std::vector<std::string>({"Live input queues overflowed (9 events lost so far)"}));
  l.shared->lost.fetch_add(1);
  EXPECT_TRUE(logged(l.tick(), "warn").empty());
}

TEST(RecordCtl, ControllerBurstsAreThinnedAndTheLastValueArrives) {
  using namespace record_ctl_test;
  Live l;
  for (int v = 1; v <= 5; ++v)
    ASSERT_EQ(l.ask("virtualMidiIn", {{"device", "Zelvo: pad"}, {"bytes", {0xB2, 7, v}}}), json({{"messages", 1}}));
  auto cc = named(l.tick(), "midiCc");
  ASSERT_EQ(cc.size(), 1u);
  EXPECT_EQ(cc[0], json({{"event", "midiCc"}, {"device", "Zelvo: pad"}, {"channel", 2}, {"cc", 7}, {"value", 1}}));
  // The controller's clock hasn't moved, so another tick doesn't release the value held back.
  EXPECT_TRUE(named(l.tick(), "midiCc").empty());
  // 11 ms are enough for the thinning to let the next event through. It carries 5, the newest
  // value; 2, 3 and 4 are never sent.
  l.clock->fetch_add(11'000'000);
  cc = named(l.tick(), "midiCc");
  ASSERT_EQ(cc.size(), 1u);
  EXPECT_EQ(cc[0]["value"], 5);
}

TEST(RecordCtl, PortChangesBetweenTicksGiveOneListEvent) {
  using namespace record_ctl_test;
  Live l;
  // Lets the first tick deal with the empty port list, so that the event checked later comes from
  // the edits below.
  l.tick();
  l.ports->edit([](midi_fake::State& s) { s.sources = {"A"}; });
  ASSERT_TRUE(l.ask("listMidiInputs").is_array());
  l.ports->edit([](midi_fake::State& s) { s.sources = {"A", "B"}; });
  const json list = l.ask("listMidiInputs");
  ASSERT_EQ(list.size(), 2u);
  // Both lists were already read by commands, yet the change is announced only by the tick, once
  // and with the latest state.
  const auto ev = named(l.tick(), "midiInputs");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["inputs"], list);
  // The policy: "enabled" names ports, "autoEnable" decides for the rest.
  const json off = l.ask("setMidiInputs", {{"enabled", {{"A", true}, {"B", "x"}}}, {"autoEnable", false}});
  ASSERT_EQ(off.size(), 2u);
  EXPECT_EQ(off[0]["enabled"], true);
  EXPECT_EQ(off[1]["enabled"], false);
  // "no" isn't a boolean either. The earlier false isn't kept; the setting goes back to on, and B
  // is enabled again.
  const json on = l.ask("setMidiInputs", {{"enabled", "x"}, {"autoEnable", "no"}});
  EXPECT_EQ(on[1]["enabled"], true);
}

TEST(RecordCtl, AudioInputChoiceFollowsTheLenientRules) {
  using namespace record_ctl_test;
  Live l({input_device("desk", "Desk", 8), input_device("mic", "Mic", 2)});
  struct Step {
    json req;
    std::string device;
    json channels;
  };
  // Each step builds on the one before, and fields left out keep their value. From {5, "x", 70, 1,
  // 2} the text and 70 are dropped and the first two of the rest stay, {5, 1}. On the 2-channel
  // device only 1 remains of them. 0.0 counts as channel 0, -1 and 64 are out of range. "all"
  // isn't a list, so {0} stays; an empty list gives {0, 1}. A repeated channel is kept.
  const Step steps[] = {
      {{{"deviceId", nullptr}, {"channels", {5, "x", 70, 1, 2}}, {"meter", true}}, "fake:desk", {5, 1}},
      {{{"deviceId", "fake:mic"}}, "fake:mic", {1}},  // 5 is beyond a 2-channel device
      {{{"channels", {0.0, -1, 64}}}, "fake:mic", {0}},
      {{{"deviceId", ""}, {"channels", "all"}}, "fake:desk", {0}},
      {{{"deviceId", 3}, {"channels", json::array()}}, "fake:desk", {0, 1}},
      {{{"deviceId", "Mic"}, {"channels", {1, 1, 0}}}, "fake:mic", {1, 1}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.req.dump());
    const json r = l.ask("setAudioInput", s.req);
    EXPECT_EQ(r["open"], true) << r;
    EXPECT_EQ(r["deviceId"], s.device);
    EXPECT_EQ(r["channels"], s.channels);
  }
  // The log counts channels from 1, the protocol from 0, so {1, 1} reads as 2+2.
  EXPECT_EQ(logged(l.lines(), "info").back(), "Audio input: Mic (48000 Hz, channels 2+2)");
  // Metering off with nothing else needing the input closes it.
  EXPECT_EQ(l.ask("setAudioInput", {{"meter", false}})["open"], false);
  EXPECT_FALSE(l.shared->input_open.load());
}

TEST(RecordCtl, MonitoringNeedsMatchingRatesAndWarnsOncePerOpenedInput) {
  using namespace record_ctl_test;
  Live l({input_device("mic", "Mic", 2, 44100)});
  const std::string warning =
      "Input monitoring is off: the input runs at 44100 Hz and the output at 48000 Hz. Set both devices to the same "
      "rate in Windows sound settings.";
  EXPECT_EQ(l.ask("setAudioInput", {{"monitor", true}})["open"], true);
  auto lines = l.lines();
  EXPECT_EQ(logged(lines, "warn"), std::vector<std::string>({warning}));
  EXPECT_EQ(logged(lines, "info"), std::vector<std::string>({"Audio input: Mic (44100 Hz, channels 1+2)"}));
  EXPECT_FALSE(l.shared->monitoring.load());
  // The same device and channels keep the stream that is already open, so neither this request nor
  // the one after it repeats the warning. It also turns metering on, which matters at the end of
  // the test.
  l.ask("setAudioInput", {{"monitor", true}, {"meter", true}});
  l.ask("setRecord", {{"armed", true}});
  EXPECT_TRUE(logged(l.lines(), "warn").empty());
  // Re-opened (other channels): warned again.
  l.ask("setAudioInput", {{"channels", {1}}});
  EXPECT_EQ(logged(l.lines(), "warn"), std::vector<std::string>({warning}));
  // Once the rates agree, monitoring is on, and off again with the flag.
  l.rig.s->build_sample_rate = 44100.5f;
  // An empty request changes no setting, but it makes the controller compare the rates again.
  l.ask("setAudioInput", json::object());
  EXPECT_TRUE(l.shared->monitoring.load());
  l.ask("setAudioInput", {{"monitor", false}});
  EXPECT_FALSE(l.shared->monitoring.load());
  EXPECT_TRUE(l.shared->input_open.load());  // metering still needs it
}

TEST(RecordCtl, AudioTakeReportsItsNotesThenItsFile) {
  using namespace record_ctl_test;
  Live l({input_device("mic", "Mic", 2)});
  // The name is cleaned before it becomes part of a file name: the outer spaces go and the slash
  // turns into an underscore, which gives "Vox_1 take 1.wav".
  const json st = l.ask("setRecord", {{"armed", true}, {"audio", true}, {"dir", l.dir.string()}, {"name", " Vox/1 "}});
  ASSERT_EQ(st["input"]["open"], true) << st;
  const auto c1 = l.channel_slot("ch1"), p1 = l.pattern_slot("p1");
  l.shared->state.store(2);
  l.push(start(1, false, p1, 960, true));
  EXPECT_TRUE(named(l.tick(), "recorded").empty());
  l.window(0, 1);
  l.feed(480, 0.25f);
  l.feed(480, -0.5f);
  // Closes the take 20 ms after it was opened, with two blocks of 480 frames in between, hence the
  // 960 frames expected in the file.
  l.window(1, 1);
  l.push(note(1, c1, p1, 60, 960, 0));
  l.push(end(1, 0.02));
  l.shared->state.store(0);
  auto rec = named(l.tick(), "recorded");
  ASSERT_EQ(rec.size(), 1u);
  // The notes don't wait for the file. They go out when the take ends, and the final event later
  // brings only the audio, with an empty note list so that nothing is reported twice.
  EXPECT_EQ(rec[0]["final"], false);
  EXPECT_EQ(rec[0]["audioPending"], true);
  EXPECT_EQ(rec[0]["notes"].size(), 1u);
  EXPECT_FALSE(rec[0].contains("audio"));

  l.feed(480, 0.0f);  // passes the stop: the take ends
  const auto seen = l.tick_until(is_final);
  ASSERT_TRUE(!seen.empty() && is_final(seen.back())) << json(seen);
  const std::string path = (l.dir / "Vox_1 take 1.wav").string();
  // The peak is the largest absolute value, 0.5 from the block of -0.5 samples. The start tick is
  // repeated inside "audio" from the take's start.
  EXPECT_EQ(seen.back(), json({{"event", "recorded"},
                               {"take", 1},
                               {"final", true},
                               {"mode", "pattern"},
                               {"patternId", "p1"},
                               {"startTick", 960.0},
                               {"notes", json::array()},
                               {"audioPending", false},
                               {"audio",
                                {{"path", path},
                                 {"frames", 960},
                                 {"sampleRate", 48000},
                                 {"channels", 2},
                                 {"startTick", 960.0},
                                 {"peak", 0.5},
                                 {"gaps", 0}}}}));
  // 68 bytes of header, then 960 frames of two 4-byte samples, 7748 bytes in all.
  EXPECT_EQ(std::filesystem::file_size(path), 68u + 960u * 8u);
  EXPECT_TRUE(l.live->takes().empty());
}

TEST(RecordCtl, ACycleTheInputSkippedIsSilenceInTheTakeAndCountedInItsAudio) {
  using namespace record_ctl_test;
  Live l({input_device("mic", "Mic", 2)});
  const json st = l.ask("setRecord", {{"armed", true}, {"audio", true}, {"dir", l.dir.string()}});
  ASSERT_EQ(st["input"]["open"], true) << st;
  l.shared->state.store(2);
  l.push(start(1, false, std::numeric_limits<std::uint32_t>::max(), 0, true));
  l.tick();
  l.window(0, 1);
  l.feed(480, 0.25f);
  // The device skips a cycle and says so before the next one.
  l.cap_now->fetch_add(480 * kSec / 48000);
  l.host->last_stream()->raise(engine::audio_layer::ErrorKind::Xrun);
  l.feed(480, 0.25f);
  l.window(1, 1);
  l.push(end(1, 0.03));
  l.shared->state.store(0);
  l.feed(480, 0.0f);
  const auto seen = l.tick_until(is_final);
  ASSERT_TRUE(!seen.empty() && is_final(seen.back())) << json(seen);
  EXPECT_EQ(seen.back()["audio"]["frames"], 3 * 480);
  EXPECT_EQ(seen.back()["audio"]["gaps"], 1);
  // sox turns the file into plain 32-bit floats, so the samples are checked through another
  // program's reading of the file.
  const std::string raw =
      dsptest::sh_out("sox " + dsptest::q(seen.back()["audio"]["path"].get<std::string>()) + " -t f32 -");
  ASSERT_EQ(raw.size(), 3u * 480 * 2 * 4);
  std::vector<float> back(raw.size() / 4);
  std::memcpy(back.data(), raw.data(), raw.size());
  // The samples are interleaved in stereo, so a block takes 960 of them. The four checks look at
  // both edges of the silence: 959 and 960 where it starts, 1919 and 1920 where it ends. A shift
  // by a single sample would fail.
  EXPECT_EQ(back[480 * 2 - 1], 0.25f);
  EXPECT_EQ(back[480 * 2], 0.0f);
  EXPECT_EQ(back[2 * 480 * 2 - 1], 0.0f);
  EXPECT_EQ(back[2 * 480 * 2], 0.25f);
}

namespace record_ctl_test {

// Files of this process may grow to `bytes` while it lives; a write past
// that fails (EFBIG) instead of raising SIGXFSZ. It stands in for a disk
// that fills up.
struct FileSizeLimit {
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old);
    // The signal is ignored before the limit is lowered. In the other order, a write by another
    // thread in between could end the process.
    old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit l = old;
    // Only the soft limit changes. A process may raise that again up to the hard limit without
    // privileges, which the destructor needs.
    l.rlim_cur = bytes;
    ok = ::setrlimit(RLIMIT_FSIZE, &l) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old);
    // The handler comes back after the old limit, for the same reason as in the constructor: no
    // write may meet the low limit with the default signal action in place.
    std::signal(SIGXFSZ, old_handler);
  }
  rlimit old{};
  void (*old_handler)(int) = nullptr;
  // A constructor can't use ASSERT, which returns from the function, so the test checks this flag
  // instead.
  bool ok = false;
};

// Lets a held disk go at the end of a test, before the controller's own end
// waits for it, whatever failed.
struct ReleaseFirst {
  // The guard has to be declared after the Live object. Locals are destroyed in reverse order, so
  // the disk is released first, then the controller shuts down, and the mount itself goes last.
  testsupport::StallMount& disk;
  ~ReleaseFirst() { disk.release(); }
};

}  // namespace record_ctl_test

// The disk fills during a take: the application hears of it at once, and
// recording stops; the samples written before are a finished take that the
// final event names beside the error.
TEST(RecordCtl, ADiskThatFillsDuringATakeIsToldAtOnceAndWhatWasWrittenIsKept) {
  using namespace record_ctl_test;
  Live l({input_device("mic", "Mic", 2)});
  const json st = l.ask("setRecord", {{"armed", true}, {"audio", true}, {"dir", l.dir.string()}});
  ASSERT_EQ(st["input"]["open"], true) << st;
  l.shared->state.store(2);
  l.push(start(1, false, kNone, 0, true));
  l.tick();
  l.window(0, 1);
  // Room for the header and one buffer of 16384 samples, not two.
  FileSizeLimit limit(68 + 65536 + 1000);
  ASSERT_TRUE(limit.ok);
  // 40 blocks are 38400 samples, more than two buffers, so the second write is sure to happen
  // while the take is still open.
  for (int i = 0; i < 40; ++i) l.feed(480, 0.25f);
  const auto told = l.tick_until([](const json& e) { return e.value("event", "") == "log" && e["level"] == "error"; });
  ASSERT_FALSE(told.empty());
  const std::string said = told.back()["message"];
  const std::string path = (l.dir / "Recording take 1.wav").string();
  // rfind with position 0 tests for a prefix. The rest of the message follows in the next check:
  // one buffer holds 8192 stereo frames, and 8192 / 48000 rounds to 0.17 s.
  EXPECT_EQ(said.rfind("Audio recording failed: Disk write failed for " + path + ": File too large.", 0), 0u) << said;
  EXPECT_NE(said.find("Recording stopped; the first 0.17 s of the take are saved."), std::string::npos) << said;
  EXPECT_TRUE(named(told, "recorded").empty());
  // Recording stops: the audio thread ends the take once it sees the arm go.
  const json status = l.ask("recordStatus");
  EXPECT_EQ(status["armed"], false) << status;
  EXPECT_FALSE(l.shared->armed.load());
  // The test does what the audio thread would do once it sees the arm flag cleared, and ends the
  // take. The final event isn't sent before that.
  l.push(end(1, 1.0));
  l.shared->state.store(0);
  const auto seen = l.tick_until(is_final);
  ASSERT_TRUE(!seen.empty() && is_final(seen.back())) << json(seen);
  const json& ev = seen.back();
  EXPECT_EQ(ev["audio"]["path"], path);
  EXPECT_EQ(ev["audio"]["frames"], 8192);
  // The same text as in the log line, without its heading, so both places name the same cause.
  EXPECT_EQ(ev["error"], said.substr(std::string("Audio recording failed: ").size()));
  for (const auto& e : named(seen, "log")) EXPECT_NE(e["level"], "error") << e;  // told once
  EXPECT_EQ(std::filesystem::file_size(path), 68u + 8192u * 8u);
  // The finished take stands under its real name, and no partial file stays beside it.
  EXPECT_FALSE(std::filesystem::exists(path + ".part"));
  EXPECT_TRUE(dsptest::sh("soxi " + dsptest::q(path)));
}

// Once the input is back after a loss, the take goes on; the final event
// and a warning say for how long the input was lost.
TEST(RecordCtl, ATakeAcrossALostInputSaysHowLongTheInputWasLost) {
  using namespace record_ctl_test;
  Live l({input_device("mic", "Mic", 2)});
  l.ask("setRecord", {{"armed", true}, {"audio", true}, {"dir", l.dir.string()}});
  l.shared->state.store(2);
  l.push(start(1, false, kNone, 0, true));
  l.tick();
  l.window(0, 1);
  l.feed(480, 0.25f);
  const auto spec = l.host->specs;
  {
    // The lock is needed because the input looks for its device again on its own while the test
    // changes the list.
    std::lock_guard lk(l.host->mu);
    l.host->specs.clear();
  }
  const auto lost_stream = l.host->last_stream();
  lost_stream->raise(engine::audio_layer::ErrorKind::DeviceNotAvailable);
  ASSERT_FALSE(l.tick_until([](const json& e) { return e.value("event", "") == "inputStatus"; }).empty());
  // The input is away for 1.5 s on the capture clock, however long the reopening takes in real
  // time. At 48000 Hz that is 72000 frames of silence.
  l.cap_now->fetch_add(3 * kSec / 2);
  {
    std::lock_guard lk(l.host->mu);
    l.host->specs = spec;
  }
  const auto back = l.tick_until(
      [](const json& e) { return e.value("event", "") == "inputStatus" && e["status"]["open"] == true; }, std::chrono::milliseconds(10000));
  ASSERT_FALSE(back.empty());
  // The audio must come from a new stream; feed() picks it up by itself, as it asks for the newest
  // one.
  ASSERT_NE(l.host->last_stream(), lost_stream);
  l.feed(480, 0.5f);
  l.window(1, 1);
  l.push(end(1, 1.51));
  l.shared->state.store(0);
  l.feed(480, 0.0f);
  const auto seen = l.tick_until(is_final);
  ASSERT_TRUE(!seen.empty() && is_final(seen.back())) << json(seen);
  const json& audio = seen.back()["audio"];
  // One block before the loss, the silence, and one block after it: 72960 frames. The whole loss
  // counts as a single gap.
  EXPECT_EQ(audio["frames"], 480 + 72000 + 480);
  EXPECT_EQ(audio["gaps"], 1);
  EXPECT_EQ(audio["inputLostSec"], 1.5);
  EXPECT_FALSE(seen.back().contains("error"));
  bool warned = false;
  for (const auto& e : named(seen, "log"))
    warned = warned || e["message"] == "The audio input was lost for 1.5 s during take 1; silence stands in for it in " +
                                           audio["path"].get<std::string>() + ".";
  EXPECT_TRUE(warned) << json(seen);
}

// The writer held while a take records (here until its path comes) past
// its backlog of five blocks: the audio it could not keep is silence in the
// take, and the final event and one warning say how long it lasted.
TEST(RecordCtl, AudioTheWriterCouldNotKeepIsCountedAndToldOnce) {
  using namespace record_ctl_test;
  Live l({input_device("mic", "Mic", 2)}, 5 * 960);
  l.ask("setRecord", {{"armed", true}, {"audio", true}, {"dir", l.dir.string()}});
  l.shared->state.store(2);
  l.push(start(1, false, kNone, 0, true));
  // No tick runs until tick_until below. The controller therefore can't handle the start of the
  // take and supply its path, which is what holds the writer.
  l.window(0, 1);
  // The writer takes the first block and waits for the take's path.
  l.feed(480, 0.25f);
  // Waits until the first block is in the writer's hand. Fed too early, the other blocks could
  // find it still in the queue, taking one of the five places, and the loss would be 0.35 s.
  ASSERT_TRUE(testsupport::eventually([&] { return l.writer_waited->load(); }, std::chrono::seconds(5)));
  for (int i = 1; i < 40; ++i) l.feed(480, 0.25f);
  // Every block has left the capture ring before the path comes: five are
  // kept in memory, the rest are silence. A block still in the ring then
  // would find the room the writer makes.
  ASSERT_TRUE(testsupport::eventually([&] { return l.progress->queued.load() == 39u * 960u; },
                                      std::chrono::seconds(5)))
      << l.progress->queued.load();
  l.window(1, 1);
  l.feed(480, 0.0f);
  l.push(end(1, 0.4));
  l.shared->state.store(0);
  const auto seen = l.tick_until(is_final);
  ASSERT_TRUE(!seen.empty() && is_final(seen.back())) << json(seen);
  const json& audio = seen.back()["audio"];
  // The length doesn't suffer from the loss: all 40 blocks are in the file, part of them as
  // silence.
  EXPECT_EQ(audio["frames"], 40 * 480);
  EXPECT_FALSE(audio.contains("inputLostSec")) << audio;
  EXPECT_FALSE(seen.back().contains("error"));
  // The block in the writer's hand and the five in memory are kept.
  ASSERT_TRUE(audio.contains("diskLostSec")) << audio;
  // Of 40 blocks, 1 + 5 = 6 are kept and 34 are lost, at 10 ms each.
  EXPECT_DOUBLE_EQ(audio["diskLostSec"].get<double>(), 0.34) << audio;
  const std::string warning = fmt::format(
      "Recording fell behind the disk during take 1: 0.34 s of audio were lost; silence stands in for them in {}.",
      audio["path"].get<std::string>());
  int told = 0;
  // Counts by the opening words and not by the whole text, so that a second warning with another
  // duration would be noticed too.
  for (const auto& m : logged(seen, "warn")) told += m.starts_with("Recording fell behind the disk") ? 1 : 0;
  EXPECT_EQ(told, 1) << json(seen);
  const auto warned = logged(seen, "warn");
  EXPECT_NE(std::find(warned.begin(), warned.end(), warning), warned.end()) << json(seen);
}

TEST(RecordCtl, AudioThatNeverArrivesIsGivenUpAfterEightSeconds) {
  using namespace record_ctl_test;
  Live l({input_device("mic", "Mic", 2)});
  l.ask("setRecord", {{"armed", true}, {"audio", true}, {"dir", l.dir.string()}});
  l.push(start(2, true, kNone, 0, true));
  // The take ends without any window or block having come, so the controller has nothing but its
  // clock to tell it that the audio won't arrive.
  l.push(end(2, 1));
  auto rec = named(l.tick(), "recorded");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0]["audioPending"], true);
  // Disarmed meanwhile: the input stays open while the take waits for it.
  EXPECT_EQ(l.ask("setRecord", {{"armed", false}})["input"]["open"], true);
  // Exactly 8 s are still within the wait; the single nanosecond added below goes past it.
  l.clock->fetch_add(8 * kSec);
  EXPECT_TRUE(named(l.tick(), "recorded").empty());
  EXPECT_TRUE(l.shared->input_open.load());
  l.clock->fetch_add(1);
  rec = named(l.tick(), "recorded");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0], json({{"event", "recorded"},
                          {"take", 2},
                          {"final", true},
                          {"mode", "song"},
                          {"patternId", nullptr},
                          {"startTick", 0.0},
                          {"notes", json::array()},
                          {"audioPending", false},
                          {"audio", nullptr},
                          {"error", "The audio input stopped delivering, so the audio take was lost."}}));
  // Nothing needs the input any more: the same tick closed it.
  EXPECT_FALSE(l.shared->input_open.load());
  EXPECT_EQ(l.ask("recordStatus")["input"]["open"], false);
}

// The disk holds the writes of a take that has ended, longer than the wait
// for audio that never comes: the take is not given up while its writer
// waits on the disk; one warning says so, and the final event carries the
// take once the disk lets it through.
TEST(RecordCtl, ATakeWhoseDiskHoldsItsWritesPastItsEndIsReportedOnceItIsOnDisk) {
  using namespace record_ctl_test;
  testsupport::StallMount disk;
  if (!disk.ok()) GTEST_SKIP() << disk.why();
  Live l({input_device("mic", "Mic", 2)});
  // Declared after `l`, so it lets the disk go before the controller's shutdown waits for the
  // writer.
  ReleaseFirst release_first{disk};
  l.ask("setRecord", {{"armed", true}, {"audio", true}, {"dir", disk.path().string()}});
  l.shared->state.store(2);
  l.push(start(1, false, kNone, 0, true));
  // The start of the take is handled while the disk still works; the hold begins only afterwards.
  l.tick();
  disk.hold();
  l.window(0, 1);
  for (int i = 0; i < 40; ++i) l.feed(480, 0.25f);
  l.window(1, 1);
  l.feed(480, 0.0f);
  l.push(end(1, 0.4));
  l.shared->state.store(0);
  auto seen = l.tick();
  // Long past the wait for audio that never comes, by the controller's clock.
  std::this_thread::sleep_for(testsupport::scaled(std::chrono::milliseconds(300)));
  l.clock->fetch_add(9 * kSec);
  // Collects every line of 600 ms of ticks. Stopping at the first warning would hide a second one
  // or a final event sent too early.
  for (const auto& line : l.tick_until([](const json&) { return false; }, std::chrono::milliseconds(600)))
    seen.push_back(line);
  EXPECT_TRUE(std::none_of(seen.begin(), seen.end(), is_final)) << json(seen);
  const std::string path = (disk.path() / "Recording take 1.wav").string();
  const auto warned = logged(seen, "warn");
  ASSERT_EQ(warned.size(), 1u) << json(seen);
  const std::string& told = warned.front();
  double sec = 0.0;
  // sscanf returns 1 only if the text up to the number matches and the number can be read.
  ASSERT_EQ(std::sscanf(told.c_str(), "Take 1 waits for the disk: %lf s of its audio", &sec), 1) << told;
  EXPECT_GT(sec, 0.0) << told;
  // The take lasts 0.40 s. The bound leaves room for one more block of 10 ms.
  EXPECT_LE(sec, 0.41) << told;
  EXPECT_NE(told.find(path), std::string::npos) << told;
  disk.release();
  seen = l.tick_until(is_final);
  ASSERT_TRUE(!seen.empty() && is_final(seen.back())) << json(seen);
  const json& r = seen.back();
  ASSERT_TRUE(r["audio"].is_object()) << r;
  EXPECT_EQ(r["audio"]["path"], path);
  EXPECT_EQ(r["audio"]["frames"], 40 * 480);
  EXPECT_FALSE(r.contains("error")) << r;
  EXPECT_TRUE(logged(seen, "warn").empty()) << json(seen);
}

// Take 1 still waits for the disk when take 2 is recorded and stopped:
// each take's warning counts that take's own audio only, and each final
// event carries its own take.
TEST(RecordCtl, EachTakeThatWaitsForTheDiskCountsItsOwnAudio) {
  using namespace record_ctl_test;
  testsupport::StallMount disk;
  if (!disk.ok()) GTEST_SKIP() << disk.why();
  Live l({input_device("mic", "Mic", 2)});
  ReleaseFirst release_first{disk};
  l.ask("setRecord", {{"armed", true}, {"audio", true}, {"dir", disk.path().string()}});
  const struct {
    std::uint32_t take;
    int blocks;  // of 480 frames: 10 ms
  } takes[] = {{1, 40}, {2, 20}};
  std::vector<json> seen;
  for (const auto& t : takes) {
    l.shared->state.store(2);
    l.push(start(t.take, false, kNone, 0, true));
    for (auto& line : l.tick()) seen.push_back(std::move(line));
    // Held once and not released between the takes, so the second one is recorded while the first
    // is still stuck.
    if (t.take == 1) disk.hold();
    l.window(0, t.take);
    for (int i = 0; i < t.blocks; ++i) l.feed(480, 0.25f);
    l.window(1, t.take);
    l.feed(480, 0.0f);
    l.push(end(t.take, t.blocks * 0.01));
    l.shared->state.store(0);
    for (auto& line : l.tick()) seen.push_back(std::move(line));
  }
  std::this_thread::sleep_for(testsupport::scaled(std::chrono::milliseconds(300)));
  // Long enough for the warnings but well short of the 8 s after which missing audio is given up.
  l.clock->fetch_add(2 * kSec);
  for (const auto& line : l.tick_until([](const json&) { return false; }, std::chrono::milliseconds(600)))
    seen.push_back(line);
  const auto warned = logged(seen, "warn");
  ASSERT_EQ(warned.size(), 2u) << json(seen);
  for (const auto& t : takes) {
    double sec = 0.0;
    // fmt fills in the take number and leaves %lf as it is, so the result serves as a pattern for
    // sscanf that matches this take's warning and not the other's.
    const std::string head = fmt::format("Take {} waits for the disk: %lf s of its audio", t.take);
    const auto told = std::find_if(warned.begin(), warned.end(), [&](const std::string& w) {
      return std::sscanf(w.c_str(), head.c_str(), &sec) == 1;
    });
    ASSERT_NE(told, warned.end()) << json(seen);
    EXPECT_GT(sec, 0.0) << *told;
    // At most 0.41 s for take 1 and 0.21 s for take 2. A count over both takes could reach 0.60 s
    // and would break the second bound.
    EXPECT_LE(sec, t.blocks * 0.01 + 0.01) << *told;
  }
  disk.release();
  std::vector<json> finals;
  // Both finals may come in the same tick. tick_until stops at the first and keeps the second for
  // the next round, so two calls are enough in either case. They're expected in the order of the
  // takes.
  for (int i = 0; i < 2; ++i) {
    const auto more = l.tick_until(is_final);
    ASSERT_TRUE(!more.empty() && is_final(more.back())) << json(more);
    finals.push_back(more.back());
  }
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(finals[i]["take"], takes[i].take);
    EXPECT_EQ(finals[i]["audio"]["frames"], takes[i].blocks * 480) << finals[i];
    EXPECT_FALSE(finals[i].contains("error")) << finals[i];
  }
}

TEST(RecordCtl, AFailedTakeFileIsReportedWithItsError) {
  using namespace record_ctl_test;
  Live l({input_device("mic", "Mic", 2)});
  // The temporary stream creates the file and closes it at once. A path that goes on below a
  // regular file can't be made into a folder, so creating the take must fail.
  std::ofstream(l.dir / "file");  // a file where the folder should be
  l.ask("setRecord", {{"armed", true}, {"audio", true}, {"dir", (l.dir / "file" / "takes").string()}});
  l.push(start(3, false, kNone, 0, true));
  l.tick();
  l.window(0, 3);
  l.feed(480, 0.1f);
  l.window(1, 3);
  l.feed(480, 0.1f);
  l.push(end(3, 0.01));
  const auto seen = l.tick_until(is_final);
  ASSERT_TRUE(!seen.empty() && is_final(seen.back())) << json(seen);
  const json& r = seen.back();
  EXPECT_EQ(r["audio"], nullptr);
  const std::string error = r.value("error", "");
  // The reason after the colon comes from the system, so only the part before it is checked.
  EXPECT_TRUE(error.starts_with("Couldn't create " + (l.dir / "file" / "takes" / "Recording take 3.wav").string() +
                                ": "))
      << r;
  // The whole list is compared: the failure is logged once, with the same text as in the final
  // event.
  EXPECT_EQ(logged(seen, "error"), std::vector<std::string>({"Audio recording failed: " + error}));
}

TEST(RecordCtl, AnInputLostMidTakeStillReportsTheTakesNotesFirst) {
  using namespace record_ctl_test;
  Live l({input_device("mic", "Mic", 2)});
  l.ask("setRecord", {{"armed", true}, {"audio", true}, {"dir", l.dir.string()}});
  l.ask("setAudioInput", {{"monitor", true}});
  ASSERT_TRUE(l.shared->monitoring.load());
  const auto c1 = l.channel_slot("ch1"), p1 = l.pattern_slot("p1");
  l.shared->state.store(2);
  l.push(start(4, false, p1, 0, true));
  l.tick();
  l.window(0, 4);
  l.feed(480, 0.5f);
  l.host->last_stream()->raise(engine::audio_layer::ErrorKind::DeviceNotAvailable, "unplugged");
  // The take stays open while its input is lost; its stop finishes it.
  const auto seen = l.tick_until([](const json& e) { return e.value("event", "") == "inputStatus"; });
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back()["status"]["message"], "Audio input lost: unplugged");
  EXPECT_EQ(seen.back()["status"]["open"], false);
  EXPECT_EQ(logged(seen, "warn"), std::vector<std::string>({"Audio input lost: unplugged"}));
  EXPECT_FALSE(l.shared->monitoring.load());
  // About 100 ms of ticks show that the loss alone neither ends the take nor reports it.
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(named(l.tick(), "recorded").empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  l.push(note(4, c1, p1, 64, 0, 0));
  // The capture clock hasn't moved since the one block, so the stop falls right behind it. The
  // take has 480 frames and no silence for the time without input.
  l.window(1, 4);
  l.push(end(4, 1));
  l.shared->state.store(0);
  const auto rec = named(l.tick_until(is_final), "recorded");
  // First the notes with the audio still pending, then the final event with the file: the same
  // order as for a take whose input stayed open.
  ASSERT_EQ(rec.size(), 2u);
  EXPECT_EQ(rec[0]["notes"].size(), 1u);
  EXPECT_EQ(rec[0]["audioPending"], true);
  EXPECT_EQ(rec[1]["final"], true);
  EXPECT_EQ(rec[1]["audio"]["frames"], 480);
  EXPECT_EQ(rec[1]["audio"]["peak"], 0.5);
  EXPECT_TRUE(l.live->takes().empty());
}

TEST(RecordCtl, AnInputBackWithItsDeviceIsAnnouncedAndMonitorsAgain) {
  using namespace record_ctl_test;
  Live l({input_device("mic", "Mic", 2)});
  l.ask("setAudioInput", {{"monitor", true}});
  ASSERT_TRUE(l.shared->monitoring.load());
  l.host->last_stream()->raise(engine::audio_layer::ErrorKind::DeviceNotAvailable, "unplugged");
  auto seen = l.tick_until([](const json& e) { return e.value("event", "") == "inputStatus"; });
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back()["status"]["open"], false);
  EXPECT_FALSE(l.shared->monitoring.load());
  // The device never left the fake host: the input's next retry opens it.
  seen = l.tick_until([](const json& e) { return e.value("event", "") == "inputStatus"; },
                      std::chrono::milliseconds(10000));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back()["status"]["open"], true) << seen.back();
  EXPECT_EQ(logged(seen, "info"), std::vector<std::string>({"Audio input back: Mic (48000 Hz)"}));
  EXPECT_TRUE(l.shared->monitoring.load());
  // Asking for the same input again keeps the reopened stream.
  const auto streams = l.host->streams().size();
  l.ask("setAudioInput", {{"monitor", true}});
  EXPECT_EQ(l.host->streams().size(), streams);
}

TEST(RecordCtl, TakesWithoutAFolderGoToThePrivateFolderWhileItStaysPrivate) {
  using namespace record_ctl_test;
  namespace fs = std::filesystem;
  Live l({input_device("mic", "Mic", 1)});
  // No "dir" is given, so the takes go to a subfolder of private_root, which Live sets to its own
  // temporary folder.
  l.ask("setRecord", {{"armed", true}, {"audio", true}, {"name", "Bass"}});
  // Records one complete take of 48 frames, 1 ms, and returns the last line seen. After a timeout
  // that may be some other event or null, which the checks on its fields then report.
  auto take = [&](std::uint32_t n) {
    l.push(start(n, false, kNone, 0, true));
    l.tick();
    l.window(0, n);
    l.feed(48, 0.5f);
    l.window(1, n);
    l.feed(48, 0.0f);
    l.push(end(n, 0.001));
    const auto seen = l.tick_until(is_final);
    return seen.empty() ? json() : seen.back();
  };
  const json first = take(1);
  ASSERT_TRUE(first["audio"].is_object()) << first;
  EXPECT_EQ(first["audio"]["path"], (l.dir / "Zelvo Studio recordings" / "Bass take 1.wav").string());
  EXPECT_EQ(first["audio"]["channels"], 1);
  EXPECT_EQ(first["audio"]["frames"], 48);
  // Opened up to others, the folder is no longer trusted with takes.
  fs::permissions(l.dir, fs::perms::all);
  const json second = take(2);
  EXPECT_EQ(second["audio"], nullptr) << second;
  EXPECT_TRUE(second.value("error", "").starts_with(
      "Couldn't create " + (l.dir / "Zelvo Studio recordings" / "Bass take 2.wav").string() + ": "))
      << second;
  // Refusing the folder must come before any file is created, so neither the take nor its partial
  // file may exist.
  EXPECT_FALSE(fs::exists(l.dir / "Zelvo Studio recordings" / "Bass take 2.wav"));
  EXPECT_FALSE(fs::exists(l.dir / "Zelvo Studio recordings" / "Bass take 2.wav.part"));
}
