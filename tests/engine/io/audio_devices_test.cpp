// The device manager on the scripted host: choosing a device and its
// settings, the fall-backs and their texts, losing a device and recovering
// it, and the two mends (a failed recovery keeps a driver running; an error
// of a replaced stream is ignored).
#include "engine/io/audio.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/core/core.h"
#include "support/core_rig.h"
#include "support/fake_audio_host.h"
#include "support/proc.h"

namespace audio_devices_test {

using namespace std::chrono_literals;
using nlohmann::json;
using engine::audio_layer::ErrorKind;

// Builds one scripted device. An id of nullopt stands for a device that reports none, and outputs
// of 0 makes it unusable for playback, as with the microphone below.
fake_audio::DeviceSpec device(std::optional<std::string> id, std::string name, std::uint16_t outputs = 2,
                              std::uint32_t rate = 48000) {
  fake_audio::DeviceSpec d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.outputs = outputs;
  d.rate = rate;
  return d;
}

// A device manager over a scripted host, with its protocol lines in a file.
struct Bench {
  // Declared first and so destroyed last: the protocol file inside it is closed in the
  // destructor's body before the directory goes.
  testsupport::TempDir dir;
  core_rig::Rig rig = core_rig::make_rig();
  std::shared_ptr<engine::audio::CoreCell> cell;
  std::shared_ptr<fake_audio::FakeHost> host = fake_audio::make_host();
  std::shared_ptr<engine::protocol::Out> out = std::make_shared<engine::protocol::Out>();
  std::shared_ptr<engine::audio::DeviceManager> mgr;

  // Prepares the host but starts no manager, so that a test can script the host first, or start
  // the manager with other arguments. Tests reach the devices by position: specs[0] is dev-a and
  // specs[1] is dev-b, so the order here matters.
  Bench() {
    // The core moves into the cell that it shares with the manager. From here on the rig serves
    // for its shared counters, and a look at the core itself goes through the cell's lock.
    cell = std::make_shared<engine::audio::CoreCell>(std::move(*rig.core));
    rig.core.reset();
    out->stream = std::fopen(dir.file("out.ndjson").c_str(), "w");
    host->specs = {
        device("dev-a", "Speakers A"),
        device("dev-b", "Speakers B", 6, 44100),
        device("mic", "Microphone", 0),
    };
    host->default_id = "dev-a";
  }
  ~Bench() {
    // The manager writes to the stream, so it has to be shut down before the file is closed. A
    // test that failed before starting one leaves mgr null.
    if (mgr) mgr->shutdown();
    std::fclose(out->stream);
  }
  void start() { mgr = engine::audio::DeviceManager::start(cell, out, true, host); }
  template <class F>
  void script(F&& f) {
    // The manager may be reading the host while a test changes it, so the change is made under the
    // host's own lock.
    std::lock_guard lk(host->mu);
    f(*host);
  }

  // Reads the whole file again from its start on each call, so the results are totals since the
  // bench was made. Tests compare counts or exact lists for that reason.
  std::vector<json> lines() {
    std::ifstream in(dir.file("out.ndjson"));
    std::vector<json> v;
    for (std::string l; std::getline(in, l);)
      if (!l.empty()) v.push_back(json::parse(l));
    return v;
  }
  std::vector<std::string> device_messages() {
    std::vector<std::string> v;
    for (const auto& l : lines())
      if (l.value("event", "") == "device") v.push_back(l["status"].value("message", ""));
    return v;
  }
  std::vector<std::string> logs(const std::string& level) {
    std::vector<std::string> v;
    for (const auto& l : lines())
      if (l.value("event", "") == "log" && l["level"] == level) v.push_back(l["message"]);
    return v;
  }
  bool wait(const std::function<bool()>& f, std::chrono::milliseconds limit = 5000ms) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (f()) return true;
      std::this_thread::sleep_for(10ms);
    }
    // One last look after the deadline, so that a condition that came true during the final sleep
    // still counts.
    return f();
  }
  // Shows that some driver, a device stream or the null driver, is calling the core: the callback
  // count has to rise by at least 3 within 2 s. The margin keeps a callback already under way from
  // passing for a running driver.
  bool counter_moves() {
    const auto a = rig.shared->callbacks.load();
    return wait([&] { return rig.shared->callbacks.load() > a + 2; }, 2000ms);
  }
  // Reads the rate under the cell's lock. try_lock gives null while another holder has the core,
  // so this tries again every 250 µs, and the unlock must follow or the drivers could not take the
  // core again.
  float core_rate() {
    engine::core::Core* c;
    while (!(c = cell->try_lock())) std::this_thread::sleep_for(250us);
    const float r = c->sample_rate;
    cell->unlock();
    return r;
  }
};

}  // namespace audio_devices_test

TEST(DeviceManager, OpenChoosesTheDeviceAndItsSettings) {
  using namespace audio_devices_test;
  using Status = engine::protocol::DeviceStatus;
  // One row: what to change on the host (null leaves it as it is), the arguments of open, and the
  // checks on the status it returned.
  struct Case {
    const char* name;
    std::function<void(fake_audio::FakeHost&)> script;
    std::optional<std::string> id;
    std::optional<std::uint32_t> buffer;
    std::optional<std::uint32_t> rate;
    std::function<void(const Status&, Bench&)> check;
  };
  const Case cases[] = {
      {"the default device with its defaults", nullptr, std::nullopt, std::nullopt, std::nullopt,
       [](const Status& s, Bench& b) {
         EXPECT_TRUE(s.open);
         EXPECT_EQ(s.id, "fake:dev-a");
         EXPECT_EQ(s.name, "Speakers A");
         EXPECT_EQ(s.backend, "fake");
         EXPECT_FALSE(s.message);
         EXPECT_EQ(s.sampleRate, 48000u);
         EXPECT_EQ(s.bufferFrames, 256u);  // as measured
         // 256 frames at 48000 Hz last 5.33 ms, so the expected latency is not simply the buffer's
         // length.
         EXPECT_DOUBLE_EQ(s.outputLatencyMs, 5.0);
         // With no buffer size requested none is passed on, and the device picks its own.
         EXPECT_FALSE(b.host->last_stream()->config.buffer);
       }},
      {"an unknown id falls back to the default", nullptr, "fake:nope", std::nullopt, std::nullopt,
       [](const Status& s, Bench&) {
         EXPECT_TRUE(s.open);
         EXPECT_EQ(s.id, "fake:dev-a");
         EXPECT_EQ(s.message,
                   "Could not open the requested device (device 'fake:nope' not found); using the system default");
       }},
      {"a display name works as an id", nullptr, "Speakers B", std::nullopt, std::nullopt,
       [](const Status& s, Bench& b) {
         // The status carries the real id, not the name that was asked for.
         EXPECT_EQ(s.id, "fake:dev-b");
         EXPECT_EQ(s.name, "Speakers B");
         EXPECT_EQ(s.sampleRate, 44100u);
         EXPECT_EQ(b.host->last_stream()->config.channels, 6);
         // With no rate requested the device's own rate wins, and both the core and the shared
         // state have to follow it from 48000 to 44100.
         EXPECT_FLOAT_EQ(b.core_rate(), 44100.0f);
         EXPECT_EQ(b.rig.shared->device_rate.load(), 44100u);
       }},
      {"a device without outputs cannot be chosen", nullptr, "fake:mic", std::nullopt, std::nullopt,
       [](const Status& s, Bench&) {
         // Having no outputs, the microphone is treated like an id that does not exist, down to
         // the text of the message.
         EXPECT_EQ(s.id, "fake:dev-a");
         EXPECT_EQ(s.message,
                   "Could not open the requested device (device 'fake:mic' not found); using the system default");
       }},
      {"a rate that no range encloses keeps the default rate and says so", nullptr, std::nullopt, std::nullopt,
       44100u,
       [](const Status& s, Bench&) {
         EXPECT_TRUE(s.open);
         EXPECT_EQ(s.sampleRate, 48000u);
         // No id was requested, yet the text is that of a refused device: a rate that cannot be
         // met counts as a failed request, and the default is then opened at its own rate.
         EXPECT_EQ(s.message,
                   "Could not open the requested device (it runs at 48000 Hz, not 44100 Hz); using the system default");
       }},
      {"a rate inside a range of the default channel count is used",
       [](fake_audio::FakeHost& h) {
         // A range reads channels, lowest rate, highest rate. Device A has two outputs, so the
         // second range is the one that lets 44100 through.
         h.specs[0].ranges = {{1, 8000, 192000}, {2, 8000, 96000}};
       },
       std::nullopt, std::nullopt, 44100u,
       [](const Status& s, Bench&) { EXPECT_EQ(s.sampleRate, 44100u); }},
      {"a buffer below the range is clamped",
       [](fake_audio::FakeHost& h) { h.specs[0].buffer_range = engine::audio_layer::BufferRange{32, 4096}; },
       std::nullopt, 16u, std::nullopt,
       [](const Status& s, Bench& b) {
         // 16 lies under the range's lower end of 32, so 32 is what the stream is asked for.
         EXPECT_EQ(b.host->last_stream()->config.buffer, 32u);
         EXPECT_EQ(s.bufferFrames, 32u);
       }},
      {"without a range the buffer is asked for unchanged", nullptr, std::nullopt, 100u, std::nullopt,
       [](const Status&, Bench& b) { EXPECT_EQ(b.host->last_stream()->config.buffer, 100u); }},
      {"a refused fixed buffer falls back to the default size",
       [](fake_audio::FakeHost& h) { h.refuse_fixed = true; }, std::nullopt, 128u, std::nullopt,
       [](const Status& s, Bench& b) {
         EXPECT_TRUE(s.open);
         // The stream that finally opened carries no fixed size, so the status shows the device's
         // own 256 frames and not the 128 requested.
         EXPECT_FALSE(b.host->last_stream()->config.buffer);
         EXPECT_EQ(s.bufferFrames, 256u);
       }},
      {"no default output: the final message, the null driver and the lost state",
       [](fake_audio::FakeHost& h) { h.default_id.reset(); }, std::nullopt, std::nullopt, std::nullopt,
       [](const Status& s, Bench& b) {
         EXPECT_FALSE(s.open);
         EXPECT_FALSE(s.id);
         EXPECT_FALSE(s.backend);
         EXPECT_EQ(s.message, "No audio output device could be opened: no default output device. Retrying every 2 s.");
         EXPECT_EQ(s.bufferFrames, 0u);
         // With no device open the callbacks still advance, which must be the null driver's work.
         EXPECT_TRUE(b.counter_moves());
         const auto errors = b.logs("error");
         ASSERT_FALSE(errors.empty());
         // The log has the bare reason; the remark about retrying belongs to the status message
         // alone.
         EXPECT_EQ(errors.back(), "No audio output device could be opened: no default output device");
       }},
      {"both the request and the default fail",
       [](fake_audio::FakeHost& h) { h.default_id.reset(); }, "fake:nope", std::nullopt, std::nullopt,
       [](const Status& s, Bench&) {
         // Both reasons are kept, the request's first and the default's after it.
         EXPECT_EQ(s.message,
                   "No audio output device could be opened: device 'fake:nope' not found; default device: no default "
                   "output device. Retrying every 2 s.");
       }},
      {"a stream that will not start",
       [](fake_audio::FakeHost& h) { h.start_error = "the device is asleep"; }, std::nullopt, std::nullopt,
       std::nullopt,
       [](const Status& s, Bench& b) {
         EXPECT_EQ(s.message,
                   "No audio output device could be opened: cannot start stream: the device is asleep. Retrying every 2 "
                   "s.");
         // The stream was built before its start failed, so it exists on the host but must have
         // been let go.
         EXPECT_FALSE(b.host->last_stream()->alive.load());
         EXPECT_TRUE(b.counter_moves());
       }},
      {"an enumeration error is shown with its own text",
       [](fake_audio::FakeHost& h) {
         // The default is taken away as well, since it is looked up without the enumeration and
         // could otherwise still open: its part of the message names the missing default, not the
         // bus.
         h.enumerate_error = "the bus is down";
         h.default_id.reset();
       },
       "fake:dev-b", std::nullopt, std::nullopt,
       [](const Status& s, Bench&) {
         EXPECT_EQ(s.message,
                   "No audio output device could be opened: the bus is down; default device: no default output "
                   "device. Retrying every 2 s.");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    b.start();
    // The script runs after the start, so the manager first opens device A on an unchanged host
    // and the open under test then meets the changed one.
    if (c.script) b.script(c.script);
    auto s = b.mgr->open(c.id, c.buffer, c.rate);
    // Finding no usable device is not an error of the call: it still returns a status, with open
    // false and the reason in its message.
    ASSERT_TRUE(s) << s.error();
    c.check(*s, b);
    EXPECT_EQ(b.mgr->status().message, s->message);
    // Every open is announced.
    const auto events = b.device_messages();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), s->message.value_or(""));
  }
}

// Also covers what the list does with devices that cannot be described in full.
TEST(DeviceManager, ListGivesTheStandardRatesWithinEachRange) {
  using namespace audio_devices_test;
  Bench b;
  b.script([](fake_audio::FakeHost& h) {
    // The wide range yields the standard rates from 44100 to 96000. 50000 comes from the second
    // range, which holds that single value, and is merged in ascending order.
    h.specs[0].ranges = {{2, 44100, 96000}, {2, 50000, 50000}};
    // Without an id a device could not be asked for later, and it is missing from the expected
    // list, as is the microphone.
    h.specs.push_back(device(std::nullopt, "No id"));
    auto odd = device("odd", "");
    // Each failed query costs its own field and not the entry: the name falls back to the id, and
    // the rates are left empty.
    odd.name_error = "unreadable";
    odd.config_error = "no config";
    odd.ranges_error = "no ranges";
    h.specs.push_back(odd);
  });
  b.start();
  auto list = b.mgr->list();
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(engine::protocol::to_json(*list), json::parse(R"([
    {"backend":"fake","channels":2,"id":"fake:dev-a","isDefault":true,"name":"Speakers A",
     "sampleRates":[44100,48000,50000,88200,96000]},
    {"backend":"fake","channels":6,"id":"fake:dev-b","isDefault":false,"name":"Speakers B","sampleRates":[44100]},
    {"backend":"fake","channels":2,"id":"fake:odd","isDefault":false,"name":"odd","sampleRates":[]}
  ])"));
  b.script([](fake_audio::FakeHost& h) { h.enumerate_error = "the bus is down"; });
  auto failed = b.mgr->list();
  ASSERT_FALSE(failed);
  // The list puts its own words before the host's text, while open passes that text on bare.
  EXPECT_EQ(failed.error(), "Cannot enumerate audio devices: the bus is down");
}

// Three grades of stream error: an xrun is counted, a passing condition is logged at debug level,
// and a fatal one ends the stream and sets off recovery.
TEST(DeviceManager, StreamErrorsXrunsLossAndRecovery) {
  using namespace audio_devices_test;
  Bench b;
  b.start();
  ASSERT_TRUE(b.mgr->status().open);
  auto stream = b.host->last_stream();

  stream->raise(ErrorKind::Xrun);
  // Checked without waiting, so the count has to be raised before the error callback returns.
  EXPECT_EQ(b.rig.shared->xruns.load(), 1u);
  stream->raise(ErrorKind::DeviceBusy);
  stream->raise(ErrorKind::RouteChanged, "headphones plugged in");
  ASSERT_TRUE(b.wait([&] { return b.logs("debug").size() == 2; }));
  // An error without a text of its own is described by its kind; one with a text shows that text.
  EXPECT_EQ(b.logs("debug"), (std::vector<std::string>{"Audio stream: the device is busy",
                                                       "Audio stream: headphones plugged in"}));
  EXPECT_TRUE(b.mgr->status().open);

  // A fatal error: lost, then recovered at once on the same device.
  stream->raise(ErrorKind::DeviceNotAvailable, "unplugged");
  // Waits for the recovery's log line, the last thing written, so that the two device events
  // checked next are already in the file.
  ASSERT_TRUE(b.wait([&] { return b.logs("info").size() == 1; }));
  EXPECT_EQ(b.device_messages(), (std::vector<std::string>{"Audio device lost (unplugged); retrying every 2 s",
                                                           "Audio device recovered"}));
  EXPECT_EQ(b.logs("warn"), std::vector<std::string>{"Audio device lost: unplugged"});
  EXPECT_EQ(b.logs("info"), std::vector<std::string>{"Audio output recovered on Speakers A"});
  EXPECT_FALSE(stream->alive.load());
  auto status = b.mgr->status();
  EXPECT_TRUE(status.open);
  EXPECT_EQ(status.message, "Audio device recovered");
  EXPECT_NE(b.host->last_stream(), stream);

  // Every fatal kind ends the stream.
  for (auto kind : {ErrorKind::HostNotAvailable, ErrorKind::StreamInvalidated, ErrorKind::BackendError}) {
    // Two more events, the loss and the recovery, must arrive before the next kind is raised, or
    // last_stream would still be the dead one.
    const auto before = b.device_messages().size();
    b.host->last_stream()->raise(kind);
    ASSERT_TRUE(b.wait([&] { return b.device_messages().size() == before + 2; }));
    EXPECT_EQ(b.device_messages()[before],
              "Audio device lost (" + std::string(engine::audio_layer::describe(kind)) + "); retrying every 2 s");
  }
}

// A requested device that goes away: the default stands in for it, and the
// output goes back to it once it is listed again.
TEST(DeviceManager, TheDefaultStandsInForALostRequestedDeviceUntilItIsBack) {
  using namespace audio_devices_test;
  Bench b;
  b.start();
  auto opened = b.mgr->open("fake:dev-b", std::nullopt, std::nullopt);
  ASSERT_TRUE(opened && opened->open && opened->id == "fake:dev-b");
  // Copied before it is erased, so that the same device, with the same id, can be plugged in again
  // below.
  const auto speakers_b = b.host->specs[1];
  b.script([](fake_audio::FakeHost& h) { h.specs.erase(h.specs.begin() + 1); });
  b.host->last_stream()->raise(ErrorKind::DeviceNotAvailable, "unplugged");
  const std::string standing = "Audio device recovered; the system default plays until 'fake:dev-b' is back";
  ASSERT_TRUE(b.wait([&] { return b.device_messages().size() == 3; }));
  EXPECT_EQ(b.device_messages()[1], "Audio device lost (unplugged); retrying every 2 s");
  EXPECT_EQ(b.device_messages()[2], standing);
  EXPECT_EQ(b.mgr->status().id, "fake:dev-a");
  EXPECT_EQ(b.mgr->status().message, standing);
  EXPECT_EQ(b.logs("warn"), std::vector<std::string>{"Audio device lost: unplugged"});

  // It comes back at the end of the list, no longer at index 1, so it has to be found by its id.
  b.script([&](fake_audio::FakeHost& h) { h.specs.push_back(speakers_b); });
  ASSERT_TRUE(b.wait([&] { return b.device_messages().size() == 4; }, 5000ms));
  EXPECT_EQ(b.device_messages()[3], "Audio device recovered");
  EXPECT_EQ(b.mgr->status().id, "fake:dev-b");
  EXPECT_TRUE(b.mgr->status().open);
  EXPECT_EQ(b.logs("info"),
            (std::vector<std::string>{"Audio output recovered on Speakers A", "Audio output recovered on Speakers B"}));
  EXPECT_TRUE(b.counter_moves());
  // Back on the device asked for, nothing moves any more.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(b.device_messages().size(), 4u);
}

TEST(DeviceManager, CommandsPostponeRecoveryUntilAPause) {
  using namespace audio_devices_test;
  Bench b;
  // Scripted before the start, so the manager begins on the null driver with nothing opened.
  b.script([](fake_audio::FakeHost& h) { h.default_id.reset(); });
  b.start();
  ASSERT_FALSE(b.mgr->status().open);
  b.script([](fake_audio::FakeHost& h) { h.default_id = "dev-a"; });
  // A command every 0.5 s for 3 s: no pause of 2 s, no recovery.
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(b.mgr->list());
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_FALSE(b.mgr->status().open);
  // Not even an attempt was made, although the default device has been back since before the loop.
  EXPECT_EQ(b.host->builds.load(), 0);
  ASSERT_TRUE(b.wait([&] { return !b.device_messages().empty(); }, 4000ms));
  // The exact list also shows that the failed start announced no device event.
  EXPECT_EQ(b.device_messages(), std::vector<std::string>{"Audio device recovered"});
  EXPECT_TRUE(b.mgr->status().open);
}

TEST(DeviceManager, AFailedRecoveryKeepsTheNullDriverRunning) {
  using namespace audio_devices_test;
  Bench b;
  b.start();
  ASSERT_TRUE(b.mgr->status().open);
  // The device stays listed but refuses every new stream.
  b.script([](fake_audio::FakeHost& h) { h.failing_builds = 1000; });
  b.host->last_stream()->raise(ErrorKind::DeviceNotAvailable, "unplugged");
  // The first build is the start's and the second is the refused recovery, since refused builds
  // count too.
  ASSERT_TRUE(b.wait([&] { return b.host->builds.load() >= 2; }));
  EXPECT_FALSE(b.mgr->status().open);
  // A failed try leaves the message of the loss in place.
  EXPECT_EQ(b.mgr->status().message, "Audio device lost (unplugged); retrying every 2 s");
  EXPECT_TRUE(b.counter_moves());
  // The same after an open whose build fails once the null driver was dropped.
  auto s = b.mgr->open(std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->message,
            "No audio output device could be opened: the fake device refused the stream. Retrying every 2 s.");
  EXPECT_TRUE(b.counter_moves());
}

TEST(DeviceManager, AnErrorOfAReplacedStreamLeavesTheOpenOneAlone) {
  using namespace audio_devices_test;
  Bench b;
  b.start();
  // Holding the old stream lets the test raise errors on it after the manager has replaced it.
  auto first = b.host->last_stream();
  auto s = b.mgr->open("fake:dev-b", std::nullopt, std::nullopt);
  ASSERT_TRUE(s && s->open);
  auto second = b.host->last_stream();
  ASSERT_NE(first, second);
  EXPECT_FALSE(first->alive.load());
  const auto events = b.device_messages().size();

  first->raise(ErrorKind::DeviceNotAvailable, "late news");
  first->raise(ErrorKind::DeviceBusy, "late news");
  // A later command is answered after the stale errors were handled.
  ASSERT_TRUE(b.mgr->list());
  EXPECT_TRUE(second->alive.load());
  EXPECT_TRUE(b.mgr->status().open);
  EXPECT_EQ(b.mgr->status().id, "fake:dev-b");
  EXPECT_EQ(b.device_messages().size(), events);
  // A busy error of the open stream would be logged at debug level, so the empty log shows that
  // the stale one was dropped and not merely survived.
  EXPECT_TRUE(b.logs("debug").empty());
  EXPECT_TRUE(b.logs("warn").empty());
}

TEST(DeviceManager, DisabledOutputRunsTheNullDriverAtTheRequestedRate) {
  using namespace audio_devices_test;
  Bench b;
  // Started directly because Bench::start always enables the output; false disables it.
  b.mgr = engine::audio::DeviceManager::start(b.cell, b.out, false, b.host);
  EXPECT_EQ(b.mgr->status().message, "Audio output disabled (--no-audio); running the null driver");
  auto s = b.mgr->open(std::nullopt, std::nullopt, 44100u);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->open);
  // The requested rate still takes effect: the null driver runs at 44100 and the core is set to
  // match.
  EXPECT_EQ(s->sampleRate, 44100u);
  EXPECT_EQ(s->message, "Audio output disabled (--no-audio); running the null driver");
  EXPECT_FLOAT_EQ(b.core_rate(), 44100.0f);
  EXPECT_TRUE(b.counter_moves());
  // Unlike an open with output enabled, this one sends no device event, and the host is not asked
  // for a stream.
  EXPECT_TRUE(b.device_messages().empty());
  EXPECT_EQ(b.host->builds.load(), 0);
}
