// The audio input manager on the scripted host: device and channel choice,
// sample formats, the texts of every failure, take registration, losses and
// the thread's waits.
#include "engine/io/input.h"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/fake_audio_host.h"

namespace input_test {

namespace al = engine::audio_layer;
namespace fs = std::filesystem;
using engine::input::AudioDone;
using engine::input::InputManager;
using engine::input::InputStatus;
using namespace std::chrono_literals;

// A spec with no outputs; passing 0 for `inputs` gives a device that is not an input at all, which
// the lookup and listing tests use. The id is given bare here, while the manager reports it with
// the host's prefix: "mic" becomes "fake:mic".
fake_audio::DeviceSpec input_device(std::string id, std::string name, std::uint16_t inputs,
                                    al::SampleFormat format = al::SampleFormat::F32) {
  fake_audio::DeviceSpec d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.outputs = 0;
  d.inputs = inputs;
  d.input_format = format;
  return d;
}

// Statuses compare through their JSON form, which also prints well.
nlohmann::json as_json(const InputStatus& s) { return engine::input::to_json(s); }

// Polls `f` every 2 ms and stops at the first true, so a predicate that takes an item off a queue
// takes only one. The call after the loop counts a condition that became true during the last
// sleep.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 5000ms) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return f();
}

// A manager over a scripted host, its rings' other ends and a folder for takes.
struct Rig {
  std::shared_ptr<fake_audio::FakeHost> host = fake_audio::make_host();
  std::shared_ptr<engine::record::LiveShared> shared = std::make_shared<engine::record::LiveShared>();
  // Both ends of the rings. The control ends go to the manager in the constructor; the `rt` ends
  // stay here, so the test plays the realtime side, pushing take windows and popping monitored
  // samples.
  engine::record::LiveChannels ch = engine::record::live_channels(shared);
  fs::path dir;
  // The capture clock in nanoseconds, moved by hand. It starts at 10 s, so a window stamped 0
  // opens 10 s, or 480000 frames at 48 kHz, before the first block.
  std::shared_ptr<std::atomic<std::uint64_t>> now = std::make_shared<std::atomic<std::uint64_t>>(10'000'000'000ull);
  InputManager mgr;

  explicit Rig(std::vector<fake_audio::DeviceSpec> specs, std::optional<std::string> default_input = std::nullopt,
               engine::input::InputTimes times = {},
               engine::input::WriterClock writer_clock = engine::input::WriterClock::system()) {
    // `mkdtemp` writes the unique name over the X's, so it needs a buffer of its own that can be
    // changed.
    std::string tmpl = (fs::temp_directory_path() / "input-test-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    fs::permissions(dir, fs::perms::owner_all);
    host->specs = std::move(specs);
    host->default_input_id = std::move(default_input);
    engine::input::InputOptions o;
    o.host = host;
    o.times = times;
    // Overrides whatever idle time the caller passed. The thread's idle turns are thus 20 ms
    // apart, and the 60 ms sleeps in the tests below span about three of them.
    o.times.idle = 20ms;
    o.private_root = dir;
    // The lambda holds its own reference to the clock, so the callback stays valid for as long as
    // the manager keeps it.
    o.capture_now = [now = now] { return now->load(); };
    o.writer_clock = std::move(writer_clock);
    mgr = InputManager::start(shared, std::move(*ch.ctl.windows), std::move(*ch.ctl.monitor), std::move(o));
  }
  // The manager stops before the folder goes, because a take still being written would otherwise
  // lose its directory. Some tests have already called `shutdown`, so a second call has to be
  // harmless.
  ~Rig() {
    mgr.shutdown();
    std::error_code ec;
    // The overload with an error code reports a failed removal without throwing, which matters in
    // a destructor.
    fs::remove_all(dir, ec);
  }

  // The newest stream the host has built. After a reopen this is a different record, so a test
  // that still needs the earlier stream keeps its own pointer.
  std::shared_ptr<fake_audio::StreamRecord> stream() const { return host->last_stream(); }

  // The monitor ring's pairs, drained.
  std::vector<float> monitored() {
    // Samples come out interleaved, left then right, so one captured frame gives two values
    // whatever the device's channel count.
    std::vector<float> out;
    float v;
    while (ch.rt.monitor->try_pop(v)) out.push_back(v);
    return out;
  }

  std::optional<AudioDone> done(std::chrono::milliseconds limit = 2000ms) {
    AudioDone d;
    if (eventually([&] { return mgr.next_done(d); }, limit)) return d;
    return std::nullopt;
  }
};

}  // namespace input_test

// Requested channels the device lacks are dropped and the first two left are used in the order
// asked, repeats included: {9, 3, 7, 2, 0} on four channels gives {3, 2}. If none is left, the
// choice is the first two channels, or the only one. A single captured channel feeds both sides.
TEST(InputManager, ChoosesTheCapturedChannelsAndFeedsThemLeftAndRight) {
  using namespace input_test;
  struct Case {
    std::uint16_t device_channels;
    std::vector<std::uint16_t> requested;
    std::vector<std::uint16_t> captured;
    float left, right;  // monitored values of a frame whose channel k holds (k + 1) / 10
  };
  const Case cases[] = {
      {2, {3}, {0, 1}, 0.1f, 0.2f}, {1, {3}, {0}, 0.1f, 0.1f},    {2, {1, 0}, {1, 0}, 0.2f, 0.1f},
      {2, {5, 1}, {1}, 0.2f, 0.2f}, {2, {1, 1}, {1, 1}, 0.2f, 0.2f}, {4, {}, {0, 1}, 0.1f, 0.2f},
      {4, {9, 3, 7, 2, 0}, {3, 2}, 0.4f, 0.3f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.device_channels << " channels, " << c.requested.size() << " requested");
    Rig rig({input_device("mic", "Mic", c.device_channels)});
    rig.shared->monitoring = true;
    const InputStatus s = rig.mgr.open("fake:mic", c.requested);
    ASSERT_TRUE(s.open) << s.message.value_or("");
    EXPECT_EQ(s.channels, c.captured);
    EXPECT_EQ(s.deviceChannels, c.device_channels);
    // The stream is opened with all of the device's channels, not just the captured ones; the
    // selection is made from the interleaved frames afterwards.
    EXPECT_EQ(rig.stream()->config.channels, c.device_channels);
    std::vector<float> frame;
    // Each channel carries a value of its own, so the monitored pair shows which channels were
    // picked and in which order.
    for (std::uint16_t k = 0; k < c.device_channels; ++k) frame.push_back((k + 1) / 10.0f);
    ASSERT_TRUE(rig.stream()->feed(frame));
    EXPECT_EQ(rig.monitored(), (std::vector<float>{c.left, c.right}));
  }
}

TEST(InputManager, ScalesIntegerSamplesToFloat) {
  using namespace input_test;
  Rig rig({input_device("s16", "Sixteen", 2, al::SampleFormat::I16),
           input_device("s32", "ThirtyTwo", 2, al::SampleFormat::I32)});
  rig.shared->monitoring = true;
  ASSERT_TRUE(rig.mgr.open("fake:s16", {}).open);
  EXPECT_EQ(rig.stream()->format, al::SampleFormat::I16);
  // Division is by 32768, so 16384 gives 0.5 and -32768 gives exactly -1, while the largest
  // positive sample stays just below 1.
  ASSERT_TRUE(rig.stream()->feed(std::vector<std::int16_t>{16384, -32768, 32767, 0}));
  EXPECT_EQ(rig.monitored(), (std::vector<float>{0.5f, -1.0f, 32767.0f / 32768.0f, 0.0f}));

  // Opening another device needs no close first; the new input replaces the one that is open.
  ASSERT_TRUE(rig.mgr.open("fake:s32", {}).open);
  EXPECT_EQ(rig.stream()->format, al::SampleFormat::I32);
  // The divisor here is 2^31: 1073741824 is 2^30 and gives 0.5, and the minimum gives -1.
  ASSERT_TRUE(rig.stream()->feed(std::vector<std::int32_t>{1073741824, std::numeric_limits<std::int32_t>::min()}));
  EXPECT_EQ(rig.monitored(), (std::vector<float>{0.5f, -1.0f}));

  // A block beyond the room made at build still converts whole (too big for
  // the monitor ring, so the peaks tell): its last frame holds the peaks.
  rig.shared->input_peak_l = 0;
  rig.shared->input_peak_r = 0;
  // 70000 samples are 35000 stereo frames. The filler 2^20 scales to 2^-11, about 0.0005, so only
  // the last frame can raise the peaks to the expected values. A conversion that stopped early
  // would leave them near zero.
  std::vector<std::int32_t> big(70000, 1 << 20);
  // An even index is the left channel. The peak is a magnitude, so -1.0 is reported as 1.0.
  big[69998] = std::numeric_limits<std::int32_t>::min();
  big[69999] = 1 << 30;
  ASSERT_TRUE(rig.stream()->feed(big));
  // The shared peaks hold the bits of a float in an integer, hence the cast back; storing 0 above
  // therefore resets them to 0.0f.
  EXPECT_EQ(std::bit_cast<float>(rig.shared->input_peak_l.load()), 1.0f);
  EXPECT_EQ(std::bit_cast<float>(rig.shared->input_peak_r.load()), 0.5f);
}

TEST(InputManager, OpensByIdByNameOrTheDefaultAndNeverFallsBack) {
  using namespace input_test;
  auto unnamed = input_device("odd", "", 1);
  unnamed.name_error = "no name";
  Rig rig({input_device("speakers", "Speakers", 0), input_device("mic", "USB Mic", 1),
           input_device("line", "Line In", 2), unnamed},
          "line");
  InputStatus s = rig.mgr.open("USB Mic", {});
  EXPECT_TRUE(s.open);
  EXPECT_EQ(s.deviceId, "fake:mic");
  EXPECT_EQ(s.name, "USB Mic");
  EXPECT_EQ(s.sampleRate, 48000u);
  // No block has arrived yet, so there is no latency to report.
  EXPECT_EQ(s.latencyMs, 0.0);
  EXPECT_FALSE(s.message);
  EXPECT_TRUE(rig.shared->input_open);
  EXPECT_EQ(as_json(rig.mgr.status()), as_json(s));

  // Without a device argument the host's default input is used, here "line"; an empty channel list
  // then takes its first two channels.
  s = rig.mgr.open(std::nullopt, {});
  EXPECT_EQ(s.deviceId, "fake:line");
  EXPECT_EQ(s.channels, (std::vector<std::uint16_t>{0, 1}));

  // A device whose name cannot be read goes by its own id.
  s = rig.mgr.open("odd", {});
  EXPECT_TRUE(s.open);
  EXPECT_EQ(s.name, "odd");

  // An output-only device is not an input, and nothing stands in for it.
  s = rig.mgr.open("fake:speakers", {});
  // The text quotes the device exactly as the caller asked for it, and the status keeps nothing of
  // the input that was open before.
  EXPECT_EQ(as_json(s), as_json(engine::input::closed_status("Couldn't open the audio input: input 'fake:speakers' not found")));
  EXPECT_FALSE(rig.shared->input_open);
  // The failed open built no stream, so the last record is still the one for "odd". The old input
  // is closed even though the new one cannot be opened.
  EXPECT_FALSE(rig.stream()->alive);  // the earlier stream was closed first
}

TEST(InputManager, EveryOpenFailureGivesItsTextAndLeavesTheInputClosed) {
  using namespace input_test;
  // `script` breaks the host in one way, `device` is what `open` is asked for, and `error` is the
  // text expected after the common prefix.
  struct Case {
    const char* what;
    std::function<void(fake_audio::FakeHost&)> script;
    std::optional<std::string> device;
    std::string error;
  };
  const std::string no_default =
      "no default input device (is a microphone connected and allowed in Windows privacy settings?)";
  const Case cases[] = {
      {"no default", [](fake_audio::FakeHost& h) { h.default_input_id.reset(); }, std::nullopt, no_default},
      {"unknown", [](fake_audio::FakeHost&) {}, "nope", "input 'nope' not found"},
      {"enumeration", [](fake_audio::FakeHost& h) { h.enumerate_error = "bus error"; }, "fake:mic", "bus error"},
      {"u8", [](fake_audio::FakeHost& h) { h.specs[0].input_format = al::SampleFormat::U8; }, "fake:mic",
       "unsupported input sample format u8"},
      {"f64", [](fake_audio::FakeHost& h) { h.specs[0].input_format = al::SampleFormat::F64; }, "fake:mic",
       "unsupported input sample format f64"},
      {"config", [](fake_audio::FakeHost& h) { h.specs[0].input_config_error = "no config"; }, "fake:mic", "no config"},
      {"build", [](fake_audio::FakeHost& h) { h.failing_builds = 1; }, "fake:mic",
       "cannot open input stream: the fake device refused the stream"},
      {"start", [](fake_audio::FakeHost& h) { h.start_error = "device busy"; }, "fake:mic",
       "cannot start input stream: device busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig({input_device("mic", "Mic", 2)}, "mic");
    {
      // The manager's thread is already running and may read the host, so the script changes it
      // under the host's lock.
      std::lock_guard lk(rig.host->mu);
      c.script(*rig.host);
    }
    const InputStatus s = rig.mgr.open(c.device, {});
    EXPECT_EQ(as_json(s), as_json(engine::input::closed_status("Couldn't open the audio input: " + c.error)));
    // The failure is kept as the current status too, so a later query gives the same message as
    // the call that failed.
    EXPECT_EQ(as_json(rig.mgr.status()), as_json(s));
    EXPECT_FALSE(rig.shared->input_open);
    // The start failure comes after the stream was built, so closing the input has to include
    // dropping that stream.
    for (const auto& st : rig.host->streams()) EXPECT_FALSE(st->alive);
  }
}

TEST(InputManager, TakeWithoutInputIsAnsweredAtOnce) {
  using namespace input_test;
  Rig rig({input_device("mic", "Mic", 2)});
  // No window is pushed here: registering the take is enough to get the answer, which still
  // carries the path and take number so the caller can match it.
  rig.mgr.register_take(rig.dir / "Song take 3.wav", 3);
  auto d = rig.done();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->path, (rig.dir / "Song take 3.wav").string());
  EXPECT_EQ(d->error, "No audio input is open, so nothing was recorded. Pick an input in Settings.");
  EXPECT_EQ(d->take, 3u);
  EXPECT_EQ(d->frames, 0u);
  EXPECT_EQ(d->sample_rate, 0u);
  EXPECT_EQ(d->channels, 0u);
  EXPECT_EQ(d->peak, 0.0f);
}

TEST(InputManager, CloseReturnsOnlyAfterTheTakeFileIsFinished) {
  using namespace input_test;
  Rig rig({input_device("mic", "Mic", 2)});
  ASSERT_TRUE(rig.mgr.open("fake:mic", {}).open);
  const fs::path path = rig.dir / "Song take 1.wav";
  rig.mgr.register_take(path, 1);
  // A window that starts take 1 at time 0. The number matches the one given to `register_take`,
  // which ties the window to its path.
  engine::record::CapWin start{0, 1, 0};
  ASSERT_TRUE(rig.ch.rt.windows->try_push(start));
  // The window opened long before the first block: 10 s of lead-in, then
  // ten blocks of 512 frames.
  std::vector<float> block(1024, 0.25f);
  // The clock moves on by one block after each feed: 512 frames at 48 kHz are 10666666 ns. The
  // rounding loses under 1 ns a block, far less than a frame's 20833 ns, so no gap appears between
  // blocks.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(rig.stream()->feed(block));
    *rig.now += 512ull * 1'000'000'000ull / 48000;
  }
  const InputStatus closed = rig.mgr.close();
  EXPECT_EQ(as_json(closed), as_json(engine::input::closed_status()));
  EXPECT_FALSE(rig.shared->input_open);
  AudioDone d;
  ASSERT_TRUE(rig.mgr.next_done(d));  // already there when close returns
  EXPECT_EQ(d.path, path.string());
  EXPECT_FALSE(d.error) << *d.error;
  EXPECT_EQ(d.take, 1u);
  EXPECT_EQ(d.channels, 2u);
  EXPECT_EQ(d.sample_rate, 48000u);
  // 480000 frames of lead-in and 10 x 512 = 5120 recorded ones, 485120 in all.
  EXPECT_EQ(d.frames, 48000u * 10 + 5120u);
  EXPECT_EQ(d.peak, 0.25f);
  EXPECT_TRUE(fs::exists(path));
  // A header of 68 bytes, then 8 bytes a frame: two channels of 4-byte floats.
  EXPECT_EQ(fs::file_size(path), 68u + d.frames * 8);
}

// The end finishes the take in progress even when the thread cannot answer
// within the shutdown's wait: its stream's close waits on a slow server, or
// the writer is slow to finish.
TEST(InputManager, ShutdownReturnsOnlyAfterTheTakeInProgressIsFinished) {
  using namespace input_test;
  struct Case {
    const char* what;
    std::chrono::milliseconds close_delay;
    std::chrono::milliseconds writer_idle;
  };
  // Each delay is well beyond the 50 ms shutdown wait set below. The other delay in each case is
  // kept short, so only one cause of slowness is tested at a time.
  const Case cases[] = {{"slow stream close", 1000ms, 4ms}, {"slow writer", 0ms, 500ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    engine::input::InputTimes quick;
    quick.shutdown = 50ms;
    auto clock = engine::input::WriterClock::system();
    // The requested duration is ignored, and each of the writer's sleeps lasts the case's own
    // time.
    clock.sleep = [idle = c.writer_idle](std::chrono::milliseconds) { std::this_thread::sleep_for(idle); };
    Rig rig({input_device("mic", "Mic", 2)}, std::nullopt, quick, clock);
    rig.host->close_delay = c.close_delay;
    ASSERT_TRUE(rig.mgr.open("fake:mic", {}).open);
    const fs::path path = rig.dir / "Song take 1.wav";
    const fs::path part = rig.dir / "Song take 1.wav.part";
    rig.mgr.register_take(path, 1);
    engine::record::CapWin start{0, 1, 0};
    ASSERT_TRUE(rig.ch.rt.windows->try_push(start));
    std::vector<float> block(1024, 0.5f);
    ASSERT_TRUE(rig.stream()->feed(block));
    *rig.now += 512ull * 1'000'000'000ull / 48000;
    // The part file shows that the writer has begun the take. Shutting down earlier would not test
    // a take in progress.
    ASSERT_TRUE(eventually([&] { return fs::exists(part); }));
    // This block may still be waiting for the writer when the shutdown begins. The frame count
    // below includes it, so pending audio must be written before the file is finished.
    ASSERT_TRUE(rig.stream()->feed(block));

    rig.mgr.shutdown();
    EXPECT_TRUE(fs::exists(path));
    // The take is written under the ".part" name and has only its final name once complete, so a
    // file at `path` is a whole take.
    EXPECT_FALSE(fs::exists(part));
    AudioDone d;
    ASSERT_TRUE(rig.mgr.next_done(d));
    EXPECT_FALSE(d.error) << *d.error;
    // 480000 frames of lead-in plus two blocks of 512.
    EXPECT_EQ(d.frames, 48000u * 10 + 1024u);
  }
}

TEST(InputManager, LossesCloseOnlyTheirOwnStream) {
  using namespace input_test;
  Rig rig({input_device("mic", "Mic", 2)});
  ASSERT_TRUE(rig.mgr.open("fake:mic", {}).open);
  auto first = rig.stream();
  // Opened without a close in between, so the second stream replaces the first while the test
  // still holds the first one's record.
  ASSERT_TRUE(rig.mgr.open("fake:mic", {0}).open);
  auto second = rig.stream();
  ASSERT_NE(first, second);

  // The replaced stream's loss arrives late; the new input stays open.
  first->raise(al::ErrorKind::DeviceNotAvailable);
  // An overrun and a busy device are reported by the current stream but do not end it.
  second->raise(al::ErrorKind::Xrun);
  second->raise(al::ErrorKind::DeviceBusy);
  std::this_thread::sleep_for(60ms);  // a few idle turns of the thread
  EXPECT_TRUE(rig.mgr.status().open);
  EXPECT_TRUE(second->alive);
  EXPECT_FALSE(rig.mgr.next_lost());

  second->raise(al::ErrorKind::DeviceNotAvailable);
  std::optional<std::string> lost;
  // `next_lost` hands out each loss once, so the predicate has to keep the text it receives.
  ASSERT_TRUE(eventually([&] { return (lost = rig.mgr.next_lost()).has_value(); }));
  const std::string text = "The requested audio device is not available. It may have been disconnected.";
  EXPECT_EQ(*lost, text);
  // The queue gives the bare text; the status puts "Audio input lost: " before it.
  EXPECT_EQ(as_json(rig.mgr.status()), as_json(engine::input::closed_status("Audio input lost: " + text)));
  EXPECT_FALSE(rig.shared->input_open);
  EXPECT_FALSE(second->alive);

  // A loss after the input was closed reports nothing.
  ASSERT_TRUE(rig.mgr.open("fake:mic", {}).open);
  auto third = rig.stream();
  rig.mgr.close();
  third->raise(al::ErrorKind::BackendError, "late");
  std::this_thread::sleep_for(60ms);
  EXPECT_FALSE(rig.mgr.next_lost());
  EXPECT_EQ(as_json(rig.mgr.status()), as_json(engine::input::closed_status()));
}

// A lost input opens again, on the device and channels last asked for, once
// the device is back; one that the application closed after its loss stays
// closed.
TEST(InputManager, ALostInputReopensWhenItsDeviceReturns) {
  using namespace input_test;
  Rig rig({input_device("mic", "Mic", 2)});
  // Channel 1 alone differs from the default choice of {0, 1}, so the status after the reopen
  // shows whether the request was remembered.
  ASSERT_TRUE(rig.mgr.open("fake:mic", {1}).open);
  // Replaces the whole device list under the host's lock, since the manager's thread may be
  // enumerating it for a retry.
  auto set_present = [&](bool present) {
    std::lock_guard lk(rig.host->mu);
    rig.host->specs = present ? std::vector<fake_audio::DeviceSpec>{input_device("mic", "Mic", 2)}
                              : std::vector<fake_audio::DeviceSpec>{};
  };
  // The device goes before the loss is raised. In the other order a retry could find it still
  // there, and the closed state checked below might already be over.
  set_present(false);
  rig.stream()->raise(al::ErrorKind::DeviceNotAvailable);
  ASSERT_TRUE(eventually([&] { return rig.mgr.next_lost().has_value(); }));
  EXPECT_FALSE(rig.mgr.status().open);
  set_present(true);
  // Retries are spaced well apart, hence a limit above the usual 5 s.
  ASSERT_TRUE(eventually([&] { return rig.mgr.status().open; }, 10000ms));
  const auto back = rig.mgr.status();
  EXPECT_EQ(back.deviceId, "fake:mic");
  EXPECT_EQ(back.channels, std::vector<std::uint16_t>{1});
  EXPECT_EQ(back.message, std::nullopt);
  EXPECT_TRUE(rig.shared->input_open);
  EXPECT_FALSE(rig.mgr.next_lost());

  // This time the device stays present, so a retry would succeed; only the close below keeps the
  // input shut.
  rig.stream()->raise(al::ErrorKind::DeviceNotAvailable);
  ASSERT_TRUE(eventually([&] { return rig.mgr.next_lost().has_value(); }));
  EXPECT_FALSE(rig.mgr.close().open);
  // Counted after the close, so that a retry which opened a stream and closed it again would still
  // show up as an extra record.
  const auto streams = rig.host->streams().size();
  std::this_thread::sleep_for(2500ms);  // past a retry's time
  EXPECT_EQ(as_json(rig.mgr.status()), as_json(engine::input::closed_status()));
  EXPECT_EQ(rig.host->streams().size(), streams);
}

// A take being recorded when its input is lost goes on once the input is
// back: the time without it is silence in the take, counted as a gap and
// as lost frames. One that ends before the input is back is finished with
// silence up to its stop.
TEST(InputManager, ATakeGoesOnAcrossALostInputAndKeepsItsLength) {
  using namespace input_test;
  struct Case {
    const char* name;
    bool back_before_stop;
    std::uint64_t frames, lost;
  };
  // First case: two blocks (1024), one second without input (48000), two more blocks (1024), 50048
  // in all. Second: two blocks, then silence for the half second up to the stop, 25024 in all.
  const Case cases[] = {{"input back before the stop", true, 1024 + 48000 + 1024, 48000},
                        {"stop while the input is lost", false, 1024 + 24000, 24000}};
  constexpr std::uint64_t kBlock = 512ull * 1'000'000'000ull / 48000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig({input_device("mic", "Mic", 2)});
    ASSERT_TRUE(rig.mgr.open("fake:mic", {}).open);
    auto set_present = [&](bool present) {
      std::lock_guard lk(rig.host->mu);
      rig.host->specs = present ? std::vector<fake_audio::DeviceSpec>{input_device("mic", "Mic", 2)}
                                : std::vector<fake_audio::DeviceSpec>{};
    };
    const fs::path path = rig.dir / "Song take 1.wav";
    rig.mgr.register_take(path, 1);
    // Stamped with the current time, so this take has no lead-in and its length is just the blocks
    // and the gap.
    engine::record::CapWin start{0, 1, rig.now->load()};
    ASSERT_TRUE(rig.ch.rt.windows->try_push(start));
    std::vector<float> block(1024, 0.25f);
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(rig.stream()->feed(block));
      *rig.now += kBlock;
    }
    set_present(false);
    rig.stream()->raise(al::ErrorKind::DeviceNotAvailable);
    ASSERT_TRUE(eventually([&] { return rig.mgr.next_lost().has_value(); }));
    AudioDone d;
    // The loss has been reported, yet the take must still be open; otherwise it could not go on
    // after the reopen.
    EXPECT_FALSE(rig.mgr.next_done(d)) << "the take ended at the loss";
    if (c.back_before_stop) {
      *rig.now += 1'000'000'000ull;
      auto lost_stream = rig.stream();
      set_present(true);
      ASSERT_TRUE(eventually([&] { return rig.mgr.status().open; }, 10000ms));
      // Makes sure the next blocks go into the new stream and not into the lost one.
      ASSERT_NE(rig.stream(), lost_stream);
      for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(rig.stream()->feed(block));
        *rig.now += kBlock;
      }
      // The stop falls exactly at the end of the second block.
      engine::record::CapWin stop{1, 1, rig.now->load()};
      ASSERT_TRUE(rig.ch.rt.windows->try_push(stop));
      // A block captured at the stop time, so its frames lie outside the window. It carries the
      // capture past the stop and adds nothing to the count.
      ASSERT_TRUE(rig.stream()->feed(block));
    } else {
      // The stop lies half a second ahead and the clock then moves a full second, past it. No more
      // blocks arrive, so the take has to end by the clock alone.
      engine::record::CapWin stop{1, 1, rig.now->load() + 500'000'000ull};
      ASSERT_TRUE(rig.ch.rt.windows->try_push(stop));
      *rig.now += 1'000'000'000ull;
    }
    const auto done = rig.done(5000ms);
    ASSERT_TRUE(done);
    EXPECT_FALSE(done->error) << *done->error;
    EXPECT_EQ(done->path, path.string());
    EXPECT_EQ(done->frames, c.frames);
    EXPECT_EQ(done->lost_frames, c.lost);
    EXPECT_EQ(done->gaps, 1u);
    EXPECT_TRUE(done->kept);
    // The silence is really in the file: 68 + 50048 x 8 = 400452 bytes in the first case and
    // 200260 in the second.
    EXPECT_EQ(fs::file_size(path), 68u + c.frames * 8);
  }
}

// `lost_text` gives a text only for kinds that end the stream. A detail from the backend then
// replaces the standard wording, but it does not turn a harmless kind into a loss, as "busy"
// shows.
TEST(InputManager, ErrorKindsThatEndAStream) {
  using K = engine::audio_layer::ErrorKind;
  struct Case {
    K kind;
    std::optional<std::string> detail;
    std::optional<std::string> lost;
  };
  const Case cases[] = {
      {K::DeviceNotAvailable, std::nullopt,
       "The requested audio device is not available. It may have been disconnected."},
      {K::HostNotAvailable, std::nullopt,
       "The requested audio host is not available. The subsystem or daemon may not be installed or running."},
      {K::StreamInvalidated, std::nullopt, "The stream configuration is no longer valid and must be rebuilt."},
      {K::BackendError, std::nullopt, "The audio backend returned an unclassified error."},
      {K::DeviceNotAvailable, "the JACK server has shut down", "the JACK server has shut down"},
      {K::Xrun, std::nullopt, std::nullopt},
      {K::DeviceBusy, "busy", std::nullopt},
      {K::Other, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(engine::input::lost_text(engine::audio_layer::StreamError{c.kind, c.detail}), c.lost)
        << static_cast<int>(c.kind);
}

TEST(InputManager, ListsInputsWithTheirDefaultRateOnly) {
  using namespace input_test;
  auto host = fake_audio::make_host();
  // This device has no inputs, the next has no id and the third has no readable configuration.
  // Each is left out of the list without making the whole listing fail.
  auto out_only = input_device("spk", "Speakers", 0);
  auto no_id = input_device("x", "No id", 2);
  no_id.id.reset();
  auto broken = input_device("broken", "Broken", 2);
  broken.input_config_error = "gone";
  auto mic = input_device("mic", "Mic", 1);
  mic.input_rate = 44100;
  // The device supports a wide range of rates, but only its default of 44100 is listed.
  mic.ranges = {{1, 8000, 192000}};
  host->specs = {out_only, no_id, broken, mic, input_device("line", "Line", 8)};
  host->default_input_id = "line";
  auto list = engine::input::list_input_devices(*host);
  ASSERT_TRUE(list.ok()) << list.error();
  EXPECT_EQ(engine::protocol::to_json(*list), nlohmann::json::parse(R"([
    {"backend":"fake","channels":1,"id":"fake:mic","isDefault":false,"name":"Mic","sampleRates":[44100]},
    {"backend":"fake","channels":8,"id":"fake:line","isDefault":true,"name":"Line","sampleRates":[48000]}])"));

  // A failed enumeration, unlike a single bad device, fails the whole call.
  host->enumerate_error = "no bus";
  EXPECT_EQ(engine::input::list_input_devices(*host).error(), "Cannot enumerate audio inputs: no bus");

  // Through the thread.
  Rig rig({mic});
  auto through = rig.mgr.list();
  ASSERT_TRUE(through.ok());
  ASSERT_EQ(through->size(), 1u);
  // This host has no default input, so the device is not marked as one.
  EXPECT_FALSE((*through)[0].isDefault);
}

TEST(InputManager, LatencyReachesTheStatusWhenTheThreadIsIdle) {
  using namespace input_test;
  Rig rig({input_device("mic", "Mic", 2)});
  ASSERT_TRUE(rig.mgr.open("fake:mic", {}).open);
  // The callback time comes first, then the capture time, in nanoseconds: 9.0 ms - 5.5 ms = 3.5
  // ms. The status gets it on a later turn of the thread, so the check below polls.
  ASSERT_TRUE(rig.stream()->feed(std::vector<float>(512, 0.0f), al::InputTime{9'000'000, 5'500'000, {}}));
  EXPECT_TRUE(eventually([&] { return rig.mgr.status().latencyMs == 3.5; }));
  // A capture instant after the callback counts as no latency; 0 is never
  // published.
  ASSERT_TRUE(rig.stream()->feed(std::vector<float>(512, 0.0f), al::InputTime{1000, 2000, {}}));
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(rig.mgr.status().latencyMs, 3.5);
}

TEST(InputManager, CallsGiveTheirTextsWhenTheThreadIsSlowOrGone) {
  using namespace input_test;
  engine::input::InputTimes quick;
  quick.open = 50ms;
  Rig rig({input_device("mic", "Mic", 2)}, std::nullopt, quick);
  // Building the stream takes 300 ms against a 50 ms wait, so the caller gives up while the thread
  // is still inside the host.
  rig.host->build_delay = 300ms;
  EXPECT_EQ(as_json(rig.mgr.open("fake:mic", {})), as_json(engine::input::closed_status("Timed out opening the audio input")));
  // The thread still did the work.
  EXPECT_TRUE(eventually([&] { return rig.mgr.status().open; }));

  rig.mgr.shutdown();
  EXPECT_FALSE(rig.shared->input_open);
  // With the thread stopped, calls answer at once with a text and do not wait for a reply.
  EXPECT_EQ(as_json(rig.mgr.open("fake:mic", {})), as_json(engine::input::closed_status("Audio input thread is gone")));
  EXPECT_EQ(rig.mgr.list().error(), "Audio input thread is gone");
  // Closing has nothing left to do, so it gives the plain closed status without a message.
  EXPECT_EQ(as_json(rig.mgr.close()), as_json(engine::input::closed_status()));
}

// An unset device id or name is written as null, but an unset message leaves its key out
// altogether.
TEST(InputManager, StatusJson) {
  engine::input::InputStatus s;
  EXPECT_EQ(engine::input::to_json(s), nlohmann::json::parse(R"({"channels":[],"deviceChannels":0,"deviceId":null,
            "latencyMs":0.0,"name":null,"open":false,"sampleRate":0})"));
  s.open = true;
  s.deviceId = "jack:system";
  s.name = "system";
  s.sampleRate = 48000;
  s.channels = {1, 0};
  s.deviceChannels = 2;
  s.latencyMs = 5.25;
  s.message = "m";
  // Compared as text, which also fixes the key order and the number format. The keys are sorted,
  // while the channels keep the order they were chosen in.
  EXPECT_EQ(engine::input::to_json(s).dump(),
            R"({"channels":[1,0],"deviceChannels":2,"deviceId":"jack:system","latencyMs":5.25,"message":"m",)"
            R"("name":"system","open":true,"sampleRate":48000})");
}
