// Real audio input under a private JACK server on the dummy driver: the
// engine lists and opens the server's capture side, meters it, loses it
// with the server, and records takes that sox reads back.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/compile/compile_rig.h"
#include "engine/core/midi.h"
#include "engine/core/record.h"
#include "engine/io/midi_fake.h"
#include "engine/io/record_ctl.h"
#include "engine/protocol/protocol.h"
#include "support/device_open.h"
#include "support/jack_server.h"
#include "support/jack_sine.h"
#include "support/file_bytes.h"
#include "support/proc.h"
#include "support/sh.h"
#include "support/stall_mount.h"
#include "support/telemetry_socket.h"
#include "support/time_scale.h"

namespace live_jack_test {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::JackServer;
using testsupport::Proc;

// The reply, or (a failure, with the engine's standard error) an empty object.
json ask(Proc& p, json req) {
  auto r = p.request(req, 15000ms);
  if (r) return *r;
  ADD_FAILURE() << "no reply to " << req.dump() << "; the engine wrote:\n" << p.stderr_text();
  return json::object();
}

// A minimal WebSocket reader of the telemetry stream: the upgrade, then the
// server's unmasked text frames.
class FrameReader {
 public:
  FrameReader(std::uint16_t port, const std::string& token) : socket_(port, token, testsupport::scaled(5s)) {}
  bool ok() const { return socket_.ok(); }

  // The next text frame as JSON, or nothing.
  std::optional<json> next() {
    for (;;) {
      std::uint8_t h[2];
      if (!read(h, 2)) return std::nullopt;
      std::uint64_t len = h[1] & 0x7f;
      if (len >= 126) {
        std::uint8_t b[8];
        const std::size_t n = len == 126 ? 2 : 8;
        if (!read(b, n)) return std::nullopt;
        len = 0;
        for (std::size_t i = 0; i < n; ++i) len = len << 8 | b[i];
      }
      std::string payload(len, '\0');
      if (!read(payload.data(), len)) return std::nullopt;
      if ((h[0] & 0x0f) == 1) return json::parse(payload, nullptr, false);
    }
  }

 private:
  bool read(void* p, std::size_t n) {
    auto* at = static_cast<char*>(p);
    while (n > 0) {
      const ssize_t got = ::recv(socket_.fd(), at, n, 0);
      if (got <= 0) return false;
      at += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  testsupport::TelemetrySocket socket_;
};

// The next event of that name whose test holds, within the limit.
template <class F>
std::optional<json> event_where(Proc& p, const std::string& name, F test, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto e = p.read_event(name, std::chrono::duration_cast<std::chrono::milliseconds>(
                                    until - std::chrono::steady_clock::now()));
    if (!e) return std::nullopt;
    if (test(*e)) return e;
  }
  return std::nullopt;
}

// What sox makes of a take file: its format and the sine in it.
struct SoxView {
  std::string info;  // soxi's report
  double max_amplitude = -1.0;
  double frequency = -1.0;
};

// The number after `label` in sox's stat report, or -1.
double sox_number(const std::string& report, const std::string& label) {
  const auto at = report.find(label);
  return at == std::string::npos ? -1.0 : std::atof(report.c_str() + at + label.size());
}

SoxView sox_view(const std::string& path) {
  SoxView v;
  v.info = dsptest::sh_out("soxi " + dsptest::q(path));
  v.max_amplitude = sox_number(dsptest::sh_out("(sox " + dsptest::q(path) + " -n stat 2>&1)"), "Maximum amplitude:");
  // sox's zero-crossing estimate reads one channel at a time.
  v.frequency =
      sox_number(dsptest::sh_out("(sox " + dsptest::q(path) + " -n remix 1 stat 2>&1)"), "Rough   frequency:");
  return v;
}

// A private folder for takes.
struct TakeDir {
  std::filesystem::path path;
  TakeDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "live-jack-test-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TakeDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

using dsptest::take_left;

// A ramp take's samples that stand at another frame than the stretch they
// are in says; silence stands nowhere. The take leaves out time in which the
// song stood still (its output held up): the ramp then goes on from a later
// frame, a stretch of its own. JACK tells a process callback only the
// server's current cycle: one that starts after the next cycle began (the
// server skips the graph meanwhile) cannot know it holds the cycle before,
// so its block stands one cycle late, or two or more when the server
// skipped as many. Such blocks are counted apart, up to four cycles late.
struct RampCheck {
  std::size_t misplaced = 0;
  std::size_t cycles_late = 0;
  std::size_t silent = 0;
  std::size_t frames = 0;
  std::size_t stretches = 0;  // runs of consecutive frames, each later than the last
  std::int64_t left_out = 0;  // frames of the ramp between them
  std::string where;  // the first misplaced samples, for the failure message
};
std::ostream& operator<<(std::ostream& os, const RampCheck& r) {
  return os << r.frames << " frames, " << r.silent << " silent, " << r.stretches << " stretches, " << r.left_out
            << " frames left out, " << r.cycles_late << " whole cycles late, " << r.misplaced << " misplaced" << r.where;
}
RampCheck check_ramp(const std::vector<float>& take, std::uint32_t period) {
  RampCheck r;
  r.frames = take.size();
  auto offset = [&](std::size_t k) {
    return (testsupport::ramp_frame(take[k]) - static_cast<std::uint32_t>(k)) & 0xFFFF;
  };
  std::uint32_t current = 0;
  for (std::size_t k = 0; k < take.size(); ++k) {
    if (take[k] == 0.0f) {
      ++r.silent;
      continue;
    }
    const std::uint32_t o = offset(k);
    if (r.stretches == 0) {
      r.stretches = 1;
      current = o;
      continue;
    }
    if (o == current) continue;
    const std::uint32_t ahead = (o - current) & 0xFFFF, behind = (current - o) & 0xFFFF;
    if (behind % period == 0 && behind / period <= 4) {
      ++r.cycles_late;
    } else if (ahead < 0x8000 && k > 0 && (take[k - 1] == 0.0f || offset(k - 1) == current)) {
      // a later stretch, from its first sample on
      ++r.stretches;
      r.left_out += ahead;
      current = o;
    } else if (r.misplaced++ == 0) {
      r.where = " from frame " + std::to_string(k) + ", " +
                std::to_string(static_cast<std::int32_t>(static_cast<std::int16_t>((o - current) & 0xFFFF))) +
                " frames from the stretch";
    }
  }
  return r;
}

using testsupport::StallMount;

// The engine's resident memory in kB.
long rss_kb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// One take recorded through a stall of the disk: `before` of play, the
// disk held for `stall`, `after` of play once it is back.
struct StallTake {
  std::optional<json> last;  // the final "recorded" event
  double played = 0.0;       // seconds from the answer to play to the answer to stop
  std::uint64_t served = 0;  // frames the ramp played meanwhile, by the server's clock
  // Bytes of the take on disk a second into the stall and as it ends: the
  // same when the disk held.
  std::uintmax_t held_at = 0, held_until = 0;
  long rss_before = 0, rss_held = 0;  // kB as the stall begins and ends
  std::vector<json> logs;
};

StallTake record_through_stall(Proc& p, StallMount& disk, const testsupport::JackSine& ramp, int& id,
                               std::chrono::milliseconds before, std::chrono::milliseconds stall,
                               std::chrono::milliseconds after) {
  StallTake t;
  const auto size_now = [&] {
    std::uintmax_t bytes = 0;
    for (const auto& e : std::filesystem::directory_iterator(disk.backing())) bytes += e.file_size();
    return bytes;
  };
  if (ask(p, {{"id", ++id}, {"cmd", "transport"}, {"action", "play"}})["ok"] != true) return t;
  const auto playing = std::chrono::steady_clock::now();
  const std::uint64_t first = ramp.frames();
  testsupport::eventually(
      [&] { return ask(p, {{"id", ++id}, {"cmd", "recordStatus"}})["data"]["state"] == "recording"; }, 5s, 20ms);
  std::this_thread::sleep_for(before);
  t.rss_before = rss_kb(p.pid());
  disk.hold();
  std::this_thread::sleep_for(1s);
  t.held_at = size_now();
  std::this_thread::sleep_for(stall - 1s);
  t.held_until = size_now();
  t.rss_held = rss_kb(p.pid());
  disk.release();
  std::this_thread::sleep_for(after);
  ask(p, {{"id", ++id}, {"cmd", "transport"}, {"action", "stop"}});
  t.played = std::chrono::duration<double>(std::chrono::steady_clock::now() - playing).count();
  t.served = ramp.frames() - first;
  // The disk writes what waited in memory before the take ends.
  while (!t.last || (*t.last)["final"] != true) {
    t.last = p.read_event("recorded", 15000ms + stall);
    if (!t.last) return t;
  }
  while (auto l = p.read_event("log", 200ms)) t.logs.push_back(*l);
  return t;
}

// Ramp samples whose frame is not the one the take's first sample gives
// them; silence stands nowhere.
std::size_t off_their_frame(const std::vector<float>& take) {
  std::size_t first = 0;
  while (first < take.size() && take[first] == 0.0f) ++first;
  if (first == take.size()) return 0;
  const std::uint32_t offset = (testsupport::ramp_frame(take[first]) - static_cast<std::uint32_t>(first)) & 0xFFFF;
  std::size_t off = 0;
  for (std::size_t k = first; k < take.size(); ++k)
    if (take[k] != 0.0f && ((testsupport::ramp_frame(take[k]) - static_cast<std::uint32_t>(k)) & 0xFFFF) != offset)
      ++off;
  return off;
}

}  // namespace live_jack_test

TEST(LiveJack, ListsOpensAndLosesTheServersInput) {
  using namespace live_jack_test;
  if (!JackServer::available()) GTEST_SKIP() << "jackd is not installed";
  JackServer server({.capture = 8});
  ASSERT_TRUE(server.running());
  Proc p(testsupport::bin_path("zelvo-studio-engine"), {"--no-audio"}, server.proc_options());

  EXPECT_EQ(ask(p, {{"id", 1}, {"cmd", "listInputDevices"}}),
            json::parse(R"({"id":1,"ok":true,"data":[{"backend":"jack","channels":8,"id":"jack:system",
                            "isDefault":true,"name":"system","sampleRates":[48000]}]})"));
  // Elements that are not whole numbers 0..63 are skipped; two are kept.
  json r = ask(p, {{"id", 2}, {"cmd", "setAudioInput"}, {"deviceId", nullptr}, {"channels", {5, "x", 70, 1, 2}},
                   {"meter", true}});
  ASSERT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["data"]["open"], true) << r;
  EXPECT_EQ(r["data"]["deviceId"], "jack:system");
  EXPECT_EQ(r["data"]["channels"], json({5, 1}));
  EXPECT_EQ(r["data"]["deviceChannels"], 8);
  EXPECT_EQ(r["data"]["sampleRate"], 48000);
  EXPECT_TRUE(p.wait_stderr("[info] Audio input: system (48000 Hz, channels 6+2)\n"));
  // The same request again keeps the stream; by name it opens the same device.
  EXPECT_EQ(ask(p, {{"id", 3}, {"cmd", "setAudioInput"}, {"meter", true}})["data"]["channels"], json({5, 1}));
  r = ask(p, {{"id", 4}, {"cmd", "setAudioInput"}, {"deviceId", "system"}, {"channels", {3}}});
  EXPECT_EQ(r["data"]["channels"], json({3})) << r;
  EXPECT_TRUE(p.wait_stderr("[info] Audio input: system (48000 Hz, channel 4)\n"));

  server.kill(SIGKILL);
  auto lost = event_where(
      p, "inputStatus", [](const json&) { return true; }, 10000ms);
  ASSERT_TRUE(lost) << p.stderr_text();
  EXPECT_EQ((*lost)["status"]["open"], false);
  EXPECT_TRUE((*lost)["status"].value("message", "").starts_with("Audio input lost: ")) << *lost;
  EXPECT_TRUE(p.wait_stderr("[warn] Audio input lost: "));
  EXPECT_EQ(ask(p, {{"id", 5}, {"cmd", "recordStatus"}})["data"]["input"]["open"], false);
  // A lost input stays closed until the application asks again. The server
  // comes back under its name, which also frees its slot in JACK's server
  // registry (a server killed outright keeps it).
  ASSERT_TRUE(server.start());
  r = ask(p, {{"id", 6}, {"cmd", "setAudioInput"}, {"meter", true}});
  EXPECT_EQ(r["data"]["open"], true) << r << p.stderr_text();
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(10000ms), 0);
}

TEST(LiveJack, MeteringShowsTheSinesPeakInTelemetry) {
  using namespace live_jack_test;
  if (!JackServer::available()) GTEST_SKIP() << "jackd is not installed";
  JackServer server({.period = 1024});  // a long cycle, for fewer xruns on a busy machine
  ASSERT_TRUE(server.running());
  auto sine = testsupport::JackSine::start({.server = server.name(), .frequency = 1000.0, .amplitude = 0.5f});
  ASSERT_TRUE(sine);
  Proc p(testsupport::bin_path("zelvo-studio-engine"), {"--no-audio"}, server.proc_options());
  const json hello = ask(p, {{"id", 1}, {"cmd", "hello"}, {"protocol", 1}});
  const json tel = hello["data"]["telemetry"];
  ASSERT_GT(tel["port"].get<int>(), 0) << hello;

  const json r =
      ask(p, {{"id", 2}, {"cmd", "setAudioInput"}, {"deviceId", "jack:" + sine->name()}, {"meter", true}});
  ASSERT_EQ(r["data"]["open"], true) << r;
  EXPECT_EQ(r["data"]["channels"], json({0, 1}));
  FrameReader frames(tel["port"].get<std::uint16_t>(), tel["token"].get<std::string>());
  ASSERT_TRUE(frames.ok());
  // The first frame with a peak may hold only the start of the sine; a
  // frame after it, with no xrun reported since the one before it, holds
  // whole cycles.
  std::optional<json> peak;
  bool sounding = false;
  const testsupport::Deadline until(30s);
  while (!peak && !until.passed()) {
    const std::uint64_t xruns = sine->xruns();
    auto f = frames.next();
    ASSERT_TRUE(f);
    if (!f->contains("inputPeak") || !((*f)["inputPeak"][0].get<double>() > 0.0)) continue;
    if (sounding && sine->xruns() == xruns) peak = (*f)["inputPeak"];
    sounding = true;
  }
  ASSERT_TRUE(peak) << p.stderr_text();
  EXPECT_NEAR((*peak)[0].get<double>(), 0.5, 0.01) << *peak;
  EXPECT_NEAR((*peak)[1].get<double>(), 0.5, 0.01) << *peak;

  // Nothing needs the input any more: it closes, and the frames stop
  // carrying its peaks.
  EXPECT_EQ(ask(p, {{"id", 3}, {"cmd", "setAudioInput"}, {"meter", false}})["data"]["open"], false);
  bool without = false;
  const testsupport::Deadline closed(5s);
  while (!without && !closed.passed()) {
    auto f = frames.next();
    ASSERT_TRUE(f);
    without = !f->contains("inputPeak");
  }
  EXPECT_TRUE(without);
}

TEST(LiveJack, CaptureWindowsThroughTheRingsGiveATakeSoxReads) {
  using namespace live_jack_test;
  if (!JackServer::available()) GTEST_SKIP() << "jackd is not installed";
  JackServer server({.period = 1024});  // a long cycle, for fewer xruns on a busy machine
  ASSERT_TRUE(server.running());
  ::setenv("JACK_DEFAULT_SERVER", server.name().c_str(), 1);
  auto sine = testsupport::JackSine::start({.server = server.name(), .frequency = 440.0, .amplitude = 0.25f});
  ASSERT_TRUE(sine);
  TakeDir dir;

  auto shared = std::make_shared<engine::record::LiveShared>();
  auto ch = engine::record::live_channels(shared);
  auto out = std::make_shared<engine::protocol::Out>();
  std::FILE* file = std::tmpfile();
  out->stream = file;
  compile_rig::Rig rig;
  engine::record_ctl::LiveDeps deps;
  deps.ports = std::make_shared<midi_fake::Layer>();
  auto live = engine::record_ctl::LiveControl::create_with(std::move(ch.ctl), out, std::move(deps));
  auto ask_live = [&](const std::string& cmd, const json& req) { return *live->dispatch(cmd, req, *rig.s).data; };
  json st = ask_live("setAudioInput", {{"deviceId", "jack:" + sine->name()}});
  EXPECT_EQ(st["open"], false);  // nothing needs it yet
  st = ask_live("setRecord", {{"armed", true}, {"audio", true}, {"dir", dir.path.string()}, {"name", "sine"}});
  ASSERT_EQ(st["input"]["open"], true) << st;

  // What the core does when a take with audio runs for about a second. Its
  // audio is evidence only when JACK reported no xrun while it ran; until
  // one such take is made, the next take follows.
  std::uint64_t take = 0;
  std::optional<json> audio;
  long at = 0;
  bool clean = false;
  const testsupport::Deadline until(60s);
  while (!clean && !until.passed()) {
    ++take;
    const std::uint64_t xruns = sine->xruns();
    engine::record::RecMsg m;
    m.kind = engine::record::RecMsg::TakeStart;
    m.take = static_cast<std::uint32_t>(take);
    m.audio = true;
    ASSERT_TRUE(ch.rt.records->try_push(m));
    live->tick(*rig.s);
    engine::record::CapWin w{0, static_cast<std::uint32_t>(take), engine::midi::now_ns()};
    ASSERT_TRUE(ch.rt.windows->try_push(w));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    w = {1, static_cast<std::uint32_t>(take), engine::midi::now_ns()};
    ASSERT_TRUE(ch.rt.windows->try_push(w));
    m.kind = engine::record::RecMsg::TakeEnd;
    m.time = 1.0;
    ASSERT_TRUE(ch.rt.records->try_push(m));

    audio.reset();
    const testsupport::Deadline written(5s);
    while (!audio && !written.passed()) {
      live->tick(*rig.s);
      std::fflush(file);
      std::fseek(file, at, SEEK_SET);
      char buf[65536];
      while (std::fgets(buf, sizeof buf, file)) {
        const json l = json::parse(buf);
        if (l.value("event", "") == "recorded" && l["final"] == true) audio = l;
      }
      at = std::ftell(file);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(audio) << "take " << take;
    clean = sine->xruns() == xruns;
  }
  live->shutdown();
  std::fclose(file);
  ASSERT_TRUE(clean) << "JACK reported xruns during every take for " << take << " takes";
  ASSERT_TRUE((*audio)["audio"].is_object()) << *audio;
  const std::string path = (*audio)["audio"]["path"];
  EXPECT_EQ(path, (dir.path / ("sine take " + std::to_string(take) + ".wav")).string());
  const auto frames = (*audio)["audio"]["frames"].get<std::uint64_t>();
  // The dummy driver's clock runs near real time, often a little slow.
  EXPECT_GT(frames, 24000u);
  EXPECT_LT(frames, 52800u);
  EXPECT_NEAR((*audio)["audio"]["peak"].get<double>(), 0.25, 0.005);

  const SoxView v = sox_view(path);
  EXPECT_NE(v.info.find("Channels       : 2"), std::string::npos) << v.info;
  EXPECT_NE(v.info.find("Sample Rate    : 48000"), std::string::npos) << v.info;
  EXPECT_NE(v.info.find("Precision      : 25-bit"), std::string::npos) << v.info;
  EXPECT_NE(v.info.find("Sample Encoding: 32-bit Floating Point PCM"), std::string::npos) << v.info;
  EXPECT_NE(v.info.find(std::to_string(frames) + " samples"), std::string::npos) << v.info;
  EXPECT_NEAR(v.max_amplitude, 0.25, 0.005);
  EXPECT_NEAR(v.frequency, 440.0, 10.0);
  ::unsetenv("JACK_DEFAULT_SERVER");
}

TEST(LiveJack, ArmedPlayAndStopRecordATakeEndToEnd) {
  using namespace live_jack_test;
  if (!JackServer::available()) GTEST_SKIP() << "jackd is not installed";
  const auto began = std::chrono::steady_clock::now();
  JackServer server({.period = 1024});  // a long cycle, for fewer xruns on a busy machine
  ASSERT_TRUE(server.running());
  auto sine = testsupport::JackSine::start({.server = server.name(), .frequency = 440.0, .amplitude = 0.25f});
  ASSERT_TRUE(sine);
  TakeDir dir;
  Proc p(testsupport::bin_path("zelvo-studio-engine"), {}, server.proc_options());
  ASSERT_TRUE(testsupport::output_opens(p, ask(p, {{"id", 1}, {"cmd", "hello"}, {"protocol", 1}})))
      << p.stderr_text();
  ASSERT_EQ(ask(p, {{"id", 2},
                    {"cmd", "loadProject"},
                    {"version", 1},
                    {"project", {{"channels", {{"keys", {{"generator", {{"type", "zelvo.fm"}}}}}}}}}})["ok"],
            true);
  ASSERT_EQ(ask(p, {{"id", 3}, {"cmd", "setMidiTarget"}, {"channelId", "keys"}})["data"]["resolved"], true);
  // The default input is the server's own capture side; the sine is wired
  // into the engine's input ports the way a user patches a source.
  const json st =
      ask(p, {{"id", 4}, {"cmd", "setRecord"}, {"armed", true}, {"audio", true}, {"dir", dir.path.string()}});
  ASSERT_EQ(st["data"]["input"]["open"], true) << st;
  ASSERT_GT(sine->connect_when_present("zelvo-studio-" + std::to_string(p.pid()) + "-in"), 0);

  // A take's audio is evidence only when JACK reported no xrun while it
  // ran; until one such take is made, the next take follows.
  int id = 5, take = 0;
  bool clean = false;
  double take_sec = 0.0;  // from asking to play to the answer to stop
  std::vector<json> rec;
  // ctest stops a test after 300 s whatever the time factor: the takes end
  // in time for the failure to say why.
  const testsupport::Deadline until(90s);
  const auto harness_limit = began + 240s;
  while (!clean && !until.passed() && std::chrono::steady_clock::now() < harness_limit) {
    ++take;
    const std::uint64_t xruns = sine->xruns();
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(ask(p, {{"id", ++id}, {"cmd", "transport"}, {"action", "play"}})["ok"], true);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(ask(p, {{"id", ++id}, {"cmd", "recordStatus"}})["data"]["state"], "recording");
    ask(p, {{"id", ++id}, {"cmd", "virtualMidiIn"}, {"device", "Zelvo: keys"}, {"bytes", {0x90, 60, 100}}});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ask(p, {{"id", ++id}, {"cmd", "virtualMidiIn"}, {"device", "Zelvo: keys"}, {"bytes", {0x80, 60, 0}}});
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    ASSERT_EQ(ask(p, {{"id", ++id}, {"cmd", "transport"}, {"action", "stop"}})["ok"], true);
    take_sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();

    // A loop pass may report the note early; the take's end says that audio
    // follows, and the final event carries it.
    rec.clear();
    while (rec.empty() || rec.back()["final"] != true) {
      auto e = p.read_event("recorded", 10000ms);
      ASSERT_TRUE(e) << p.stderr_text();
      rec.push_back(*e);
    }
    clean = sine->xruns() == xruns;
  }
  ASSERT_TRUE(clean) << "JACK reported xruns during every take for " << take << " takes";
  ASSERT_GE(rec.size(), 2u);
  json notes = json::array();
  for (const auto& r : rec) {
    EXPECT_EQ(r["take"], rec.front()["take"]);
    for (const auto& n : r["notes"]) notes.push_back(n);
  }
  ASSERT_EQ(notes.size(), 1u) << json(rec);
  EXPECT_EQ(notes[0]["channelId"], "keys");
  EXPECT_EQ(notes[0]["key"], 60);
  EXPECT_EQ(rec[rec.size() - 2]["audioPending"], true) << json(rec);
  const json* last = &rec.back();
  ASSERT_TRUE((*last)["audio"].is_object()) << *last;
  const std::string path = (*last)["audio"]["path"];
  EXPECT_EQ(std::filesystem::path(path).parent_path(), dir.path);
  EXPECT_EQ(std::filesystem::path(path).filename().string(), "Recording take " + std::to_string(take) + ".wav");
  const double sec = (*last)["audio"]["frames"].get<double>() / 48000.0;
  EXPECT_GT(sec, 1.0);
  EXPECT_LT(sec, take_sec + 0.1);

  const SoxView v = sox_view(path);
  EXPECT_NE(v.info.find("Channels       : 2"), std::string::npos) << v.info;
  EXPECT_NE(v.info.find("Sample Rate    : 48000"), std::string::npos) << v.info;
  EXPECT_NE(v.info.find("Sample Encoding: 32-bit Floating Point PCM"), std::string::npos) << v.info;
  EXPECT_NEAR(v.max_amplitude, 0.25, 0.005);
  EXPECT_NEAR(v.frequency, 440.0, 10.0);
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(10000ms), 0);
}

// The engine held up 150 ms twice per take, as a stalled machine does: a
// ramp tied to the server's frame clock, recorded through the engine's
// input, shows every sample at its own frame, and the song's standing still
// left out: the ramp goes on from a later frame after each hold-up.
TEST(LiveJack, EveryBlockOfATakeStandsAtItsOwnFrameWhenTheEngineIsHeldUp) {
  using namespace live_jack_test;
  if (!JackServer::available()) GTEST_SKIP() << "jackd is not installed";
  const auto began = std::chrono::steady_clock::now();
  JackServer server;
  ASSERT_TRUE(server.running());
  auto ramp = testsupport::JackSine::start({.server = server.name(), .name = "zelvo-takes-ramp", .ramp = true});
  ASSERT_TRUE(ramp);
  TakeDir dir;
  Proc p(testsupport::bin_path("zelvo-studio-engine"), {}, server.proc_options());
  ASSERT_TRUE(testsupport::output_opens(p, ask(p, {{"id", 1}, {"cmd", "hello"}, {"protocol", 1}})))
      << p.stderr_text();
  const json st =
      ask(p, {{"id", 2}, {"cmd", "setRecord"}, {"armed", true}, {"audio", true}, {"dir", dir.path.string()}});
  ASSERT_EQ(st["data"]["input"]["open"], true) << st;
  ASSERT_GT(ramp->connect_when_present("zelvo-studio-" + std::to_string(p.pid()) + "-in"), 0);

  // The ramp's own client misses the cycles the server skips for the whole
  // graph; the engine's input misses them too, and silence stands there.
  int id = 3;
  for (int take = 1; take <= 5 && std::chrono::steady_clock::now() < began + 200s; ++take) {
    ASSERT_EQ(ask(p, {{"id", ++id}, {"cmd", "transport"}, {"action", "play"}})["ok"], true);
    ASSERT_TRUE(testsupport::eventually(
        [&] { return ask(p, {{"id", ++id}, {"cmd", "recordStatus"}})["data"]["state"] == "recording"; }, 5s,
        20ms));
    for (int stall = 0; stall < 2; ++stall) {
      std::this_thread::sleep_for(500ms);
      ::kill(p.pid(), SIGSTOP);
      std::this_thread::sleep_for(150ms);
      ::kill(p.pid(), SIGCONT);
    }
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(ask(p, {{"id", ++id}, {"cmd", "transport"}, {"action", "stop"}})["ok"], true);
    std::optional<json> last;
    while (!last || (*last)["final"] != true) {
      last = p.read_event("recorded", 15000ms);
      ASSERT_TRUE(last) << p.stderr_text();
    }
    ASSERT_TRUE((*last)["audio"].is_object()) << *last;
    const RampCheck r = check_ramp(take_left((*last)["audio"]["path"]), 256);
    SCOPED_TRACE(testing::Message() << "take " << take << ": " << r);
    EXPECT_GT(r.frames, 48000u);
    EXPECT_GE(r.stretches, 3u);
    EXPECT_GT(r.left_out, 2 * 4800);
    EXPECT_EQ(r.misplaced, 0u);
  }
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(10000ms), 0);
}

// The disk fills during a take (here the engine may write files of 600 kB
// at most, about 1.5 s of the take): the application hears of it at once
// and recording stops; what was written is a finished take that the final
// event names beside the error.
TEST(LiveJack, ADiskThatFillsDuringATakeIsToldAtOnceAndWhatWasWrittenIsKept) {
  using namespace live_jack_test;
  if (!JackServer::available()) GTEST_SKIP() << "jackd is not installed";
  if (!dsptest::sh("command -v prlimit >/dev/null")) GTEST_SKIP() << "prlimit is not installed";
  JackServer server;
  ASSERT_TRUE(server.running());
  auto sine = testsupport::JackSine::start({.server = server.name(), .name = "zelvo-takes-disk", .amplitude = 0.25f});
  ASSERT_TRUE(sine);
  TakeDir dir;
  // A file-size limit with its signal ignored fails a write as a full disk does.
  Proc p("/bin/sh",
         {"-c", "trap '' XFSZ; exec prlimit --fsize=600000 \"$0\"", testsupport::bin_path("zelvo-studio-engine")},
         server.proc_options());
  ASSERT_TRUE(testsupport::output_opens(p, ask(p, {{"id", 1}, {"cmd", "hello"}, {"protocol", 1}})))
      << p.stderr_text();
  const json st =
      ask(p, {{"id", 2}, {"cmd", "setRecord"}, {"armed", true}, {"audio", true}, {"dir", dir.path.string()}});
  ASSERT_EQ(st["data"]["input"]["open"], true) << st;
  ASSERT_GT(sine->connect_when_present("zelvo-studio-" + std::to_string(p.pid()) + "-in"), 0);
  int id = 3;
  ASSERT_EQ(ask(p, {{"id", ++id}, {"cmd", "transport"}, {"action", "play"}})["ok"], true);
  std::optional<json> told;
  while (!told || (*told)["level"] != "error") {
    told = p.read_event("log", 15000ms);
    ASSERT_TRUE(told) << "the failure was not told\n" << p.stderr_text();
  }
  const std::string path = (dir.path / "Recording take 1.wav").string();
  const std::string said = (*told)["message"];
  EXPECT_EQ(said.rfind("Audio recording failed: Disk write failed for " + path + ": File too large.", 0), 0u) << said;
  json status;
  EXPECT_TRUE(testsupport::eventually(
      [&] {
        status = ask(p, {{"id", ++id}, {"cmd", "recordStatus"}})["data"];
        return status["state"] != "recording";
      },
      5s, 20ms))
      << status;
  EXPECT_EQ(status["armed"], false) << status;
  std::optional<json> last;
  while (!last || (*last)["final"] != true) {
    last = p.read_event("recorded", 15000ms);
    ASSERT_TRUE(last) << p.stderr_text();
  }
  ASSERT_TRUE((*last)["audio"].is_object()) << *last;
  EXPECT_EQ((*last)["audio"]["path"], path);
  EXPECT_EQ((*last)["error"], said.substr(std::string("Audio recording failed: ").size()));
  const auto frames = (*last)["audio"]["frames"].get<std::uint64_t>();
  EXPECT_GT(frames, 0u);
  EXPECT_EQ(std::filesystem::file_size(path), 68u + frames * 8u);
  EXPECT_FALSE(std::filesystem::exists(path + ".part"));
  EXPECT_TRUE(dsptest::sh("soxi " + dsptest::q(path))) << path;
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(10000ms), 0) << p.stderr_text();
}

// The disk holds every write for 6 s in the middle of a take, longer than
// the capture ring lasts at 256 frames (2.7 s): the take loses nothing, and
// each sample of a ramp tied to the server's frame clock stands at its own
// frame.
TEST(LiveJack, ATakeOnADiskThatStallsLongerThanTheRingLastsLosesNothing) {
  using namespace live_jack_test;
  if (!JackServer::available()) GTEST_SKIP() << "jackd is not installed";
  StallMount disk;
  if (!disk.ok()) GTEST_SKIP() << disk.why();
  JackServer server;
  ASSERT_TRUE(server.running());
  auto ramp = testsupport::JackSine::start({.server = server.name(), .name = "zelvo-stall-ramp", .ramp = true});
  ASSERT_TRUE(ramp);
  Proc p(testsupport::bin_path("zelvo-studio-engine"), {}, server.proc_options());
  ASSERT_TRUE(testsupport::output_opens(p, ask(p, {{"id", 1}, {"cmd", "hello"}, {"protocol", 1}})))
      << p.stderr_text();
  const json st =
      ask(p, {{"id", 2}, {"cmd", "setRecord"}, {"armed", true}, {"audio", true}, {"dir", disk.path().string()}});
  ASSERT_EQ(st["data"]["input"]["open"], true) << st;
  ASSERT_GT(ramp->connect_when_present("zelvo-studio-" + std::to_string(p.pid()) + "-in"), 0);
  int id = 3;
  const StallTake t = record_through_stall(p, disk, *ramp, id, 1000ms, 6000ms, 1000ms);
  ASSERT_TRUE(t.last && (*t.last)["final"] == true) << p.stderr_text();
  EXPECT_EQ(t.held_at, t.held_until) << "the disk took writes while held";
  const json& audio = (*t.last)["audio"];
  ASSERT_TRUE(audio.is_object()) << *t.last;
  EXPECT_FALSE(audio.contains("diskLostSec")) << audio;
  EXPECT_FALSE((*t.last).contains("error")) << *t.last;
  const auto take = take_left(audio["path"]);
  const RampCheck r = check_ramp(take, 256);
  SCOPED_TRACE(testing::Message() << r.frames << " frames in " << t.played << " s of play (" << t.served
                                  << " frames served), " << r);
  // Play lasted 8 s and more by the server's clock; the take starts a little
  // after play does.
  EXPECT_GT(t.served, 6u * 48000u);
  EXPECT_GT(r.frames + 24000u, t.served);
  EXPECT_EQ(r.misplaced, 0u);
  std::size_t overflowed = 0;
  for (const auto& l : t.logs) overflowed += l["message"].get<std::string>().starts_with("Live input queues overflowed");
  EXPECT_EQ(overflowed, 0u) << "the live input's queues overflowed";
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(30000ms), 0) << p.stderr_text();
}

namespace live_jack_test {

// An engine recording a ramp into the stall file system, its take running.
struct StallSession {
  StallMount disk;
  std::optional<JackServer> server;
  std::unique_ptr<testsupport::JackSine> ramp;
  std::optional<Proc> p;
  int id = 3;

  // An engine waiting on the disk cannot end before the disk answers.
  ~StallSession() { disk.release(); }

  // False, with a failure, when something other than the stall file system
  // is missing; `skip` says when that is missing.
  bool start(std::string& skip) {
    if (!JackServer::available()) {
      skip = "jackd is not installed";
      return false;
    }
    if (!disk.ok()) {
      skip = disk.why();
      return false;
    }
    server.emplace();
    if (!server->running()) {
      ADD_FAILURE() << "the JACK server did not start";
      return false;
    }
    ramp = testsupport::JackSine::start({.server = server->name(), .name = "zelvo-hold-ramp", .ramp = true});
    if (!ramp) {
      ADD_FAILURE() << "the ramp did not start";
      return false;
    }
    p.emplace(testsupport::bin_path("zelvo-studio-engine"), std::vector<std::string>{}, server->proc_options());
    if (!testsupport::output_opens(*p, ask(*p, {{"id", 1}, {"cmd", "hello"}, {"protocol", 1}}))) {
      ADD_FAILURE() << p->stderr_text();
      return false;
    }
    const json st =
        ask(*p, {{"id", 2}, {"cmd", "setRecord"}, {"armed", true}, {"audio", true}, {"dir", disk.path().string()}});
    if (st["data"]["input"]["open"] != true || ramp->connect_when_present("zelvo-studio-" + std::to_string(p->pid()) + "-in") <= 0) {
      ADD_FAILURE() << st << p->stderr_text();
      return false;
    }
    return true;
  }

  // Plays `before`, then holds the disk's writes for `held` with the take
  // still running.
  bool record_then_hold(std::chrono::milliseconds before, std::chrono::milliseconds held) {
    if (ask(*p, {{"id", ++id}, {"cmd", "transport"}, {"action", "play"}})["ok"] != true) return false;
    if (!testsupport::eventually(
            [&] { return ask(*p, {{"id", ++id}, {"cmd", "recordStatus"}})["data"]["state"] == "recording"; }, 5s,
            20ms))
      return false;
    std::this_thread::sleep_for(before);
    disk.hold();
    std::this_thread::sleep_for(held);
    return true;
  }

  // The next "log" event of `level` whose message starts with `text`; every
  // log read meanwhile lands in `logs`.
  std::optional<std::string> told(const std::string& level, const std::string& text, std::chrono::milliseconds limit,
                                  std::vector<json>& logs) {
    const auto e = event_where(
        *p, "log",
        [&](const json& l) {
          logs.push_back(l);
          return l["level"] == level && l["message"].get<std::string>().starts_with(text);
        },
        limit);
    if (!e) return std::nullopt;
    return (*e)["message"].get<std::string>();
  }
};

// The number after `label` in `text`, or -1.
double number_after(const std::string& text, const std::string& label) {
  const auto at = text.find(label);
  return at == std::string::npos ? -1.0 : std::atof(text.c_str() + at + label.size());
}

// The take's file in a stalled session's folder.
std::string stalled_take(const StallSession& s) { return (s.disk.path() / "Recording take 1.wav").string(); }

// The wait told with a "warn" that starts with `warning`, naming the take's
// file with more than 0.5 s still to write (the figure after `left`); then,
// once the disk has held `hold` longer and let go, the take's final
// "recorded" event, carrying the take. Null, after a failure, when either
// is missing.
std::optional<json> waits_then_final(StallSession& s, const std::string& warning, const std::string& left,
                                     std::chrono::milliseconds within, std::chrono::milliseconds hold) {
  std::vector<json> logs;
  const auto waits = s.told("warn", warning, within, logs);
  if (!waits) {
    ADD_FAILURE() << "no warning \"" << warning << "\": " << json(logs) << s.p->stderr_text();
    return std::nullopt;
  }
  const std::string path = stalled_take(s);
  EXPECT_NE(waits->find(path), std::string::npos) << *waits;
  EXPECT_GT(number_after(*waits, left), 0.5) << *waits;
  std::this_thread::sleep_for(hold);
  s.disk.release();
  auto last = event_where(*s.p, "recorded", [](const json& e) { return e["final"] == true; }, 15000ms);
  if (!last) {
    ADD_FAILURE() << "no final \"recorded\" event: " << s.p->stderr_text();
    return std::nullopt;
  }
  if (!(*last)["audio"].is_object()) {
    ADD_FAILURE() << "the final event carries no take: " << *last;
    return std::nullopt;
  }
  EXPECT_EQ((*last)["audio"]["path"], path);
  return last;
}

}  // namespace live_jack_test

// A take stopped while the disk holds its writes: one warning says which
// take waits and how much of it is still to be written; once the disk lets
// the writes through, the final event carries the whole take.
TEST(LiveJack, ATakeStoppedWhileTheDiskHoldsItsWritesIsReportedWholeOnceItIsOnDisk) {
  using namespace live_jack_test;
  StallSession s;
  std::string skip;
  if (!s.start(skip)) {
    if (!skip.empty()) GTEST_SKIP() << skip;
    return;
  }
  ASSERT_TRUE(s.record_then_hold(1000ms, 1000ms)) << s.p->stderr_text();
  ASSERT_EQ(ask(*s.p, {{"id", ++s.id}, {"cmd", "transport"}, {"action", "stop"}})["ok"], true);
  const auto last = waits_then_final(s, "Take 1 waits for the disk: ", "Take 1 waits for the disk: ", 5000ms, 2000ms);
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->contains("error")) << *last;
  const RampCheck r = check_ramp(take_left(stalled_take(s)), 256);
  EXPECT_GT(r.frames, 48000u);
  EXPECT_EQ(r.frames, (*last)["audio"]["frames"].get<std::size_t>());
  EXPECT_EQ(r.misplaced, 0u) << r;
  s.p->close_stdin();
  EXPECT_EQ(s.p->wait_exit(10000ms), 0) << s.p->stderr_text();
}

// The session ends while the disk holds a take's writes, by "shutdown", by
// the end of input and by one SIGTERM: the engine says at once that it waits
// for the disk, and sends the take's final event, whole, before it ends.
TEST(LiveJack, ASessionEndedWhileTheDiskHoldsSaysItWaitsAndReportsTheTakeBeforeItEnds) {
  using namespace live_jack_test;
  for (const std::string how : {"shutdown", "end of input", "SIGTERM"}) {
    SCOPED_TRACE(how);
    StallSession s;
    std::string skip;
    if (!s.start(skip)) {
      if (!skip.empty()) GTEST_SKIP() << skip;
      return;
    }
    ASSERT_TRUE(s.record_then_hold(1000ms, 1000ms)) << s.p->stderr_text();
    if (how == "shutdown") {
      ASSERT_EQ(ask(*s.p, {{"id", ++s.id}, {"cmd", "shutdown"}})["ok"], true) << s.p->stderr_text();
    } else if (how == "end of input") {
      s.p->close_stdin();
    } else {
      ::kill(s.p->pid(), SIGTERM);
    }
    const auto last =
        waits_then_final(s, "The engine waits for the disk before it ends: take 1 ", "take 1 still has ", 3000ms, 1000ms);
    ASSERT_TRUE(last);
    const RampCheck r = check_ramp(take_left(stalled_take(s)), 256);
    EXPECT_EQ(r.misplaced, 0u) << r << "; the take's final event: " << last->dump();
    EXPECT_EQ(s.p->wait_exit(15000ms), 0) << s.p->stderr_text();
  }
}

// Two SIGTERMs 0.5 s apart while the disk holds a take's writes: the engine
// says that a write waiting in the kernel keeps it from ending, and, as it
// ends once the disk answers, what the partial file keeps (its header
// matching) and how much never reached the disk.
TEST(LiveJack, TwoStopSignalsWhileTheDiskHoldsSayWhatIsKeptAndWhatIsLost) {
  using namespace live_jack_test;
  StallSession s;
  std::string skip;
  if (!s.start(skip)) {
    if (!skip.empty()) GTEST_SKIP() << skip;
    return;
  }
  ASSERT_TRUE(s.record_then_hold(1000ms, 1000ms)) << s.p->stderr_text();
  ::kill(s.p->pid(), SIGTERM);
  std::this_thread::sleep_for(500ms);
  ::kill(s.p->pid(), SIGTERM);
  std::vector<json> logs;
  const std::string part = (s.disk.path() / "Recording take 1.wav.part").string();
  const auto stuck = s.told("warn", "The engine cannot end yet: ", 8000ms, logs);
  ASSERT_TRUE(stuck) << json(logs) << s.p->stderr_text();
  EXPECT_NE(stuck->find(part), std::string::npos) << *stuck;
  EXPECT_FALSE(s.p->wait_exit(500ms));
  s.disk.release();
  const auto ended = s.told("error", "The engine ended before take 1 was written: ", 10000ms, logs);
  ASSERT_TRUE(ended) << json(logs) << s.p->stderr_text();
  EXPECT_EQ(s.p->wait_exit(10000ms), 128 + SIGTERM) << s.p->stderr_text();
  EXPECT_NE(ended->find(part + " keeps its first "), std::string::npos) << *ended;
  const double kept = number_after(*ended, " keeps its first ");
  const double lost = number_after(*ended, " s; the last ");
  EXPECT_GT(kept, 0.5) << *ended;
  EXPECT_GT(lost, 0.0) << *ended;
  // The part file's header counts what it holds, and that is what was told.
  const std::filesystem::path file = s.disk.backing() / "Recording take 1.wav.part";
  ASSERT_TRUE(std::filesystem::exists(file));
  const auto size = std::filesystem::file_size(file);
  std::ifstream f(file, std::ios::binary);
  std::vector<char> head(68);
  f.read(head.data(), 68);
  std::uint32_t riff = 0, data = 0;
  std::memcpy(&riff, head.data() + 4, 4);
  std::memcpy(&data, head.data() + 64, 4);
  EXPECT_EQ(data, size - 68);
  EXPECT_EQ(riff, size - 8);
  EXPECT_NEAR(static_cast<double>(data) / 8.0 / 48000.0, kept, 0.01);
  EXPECT_FALSE(std::filesystem::exists(s.disk.backing() / "Recording take 1.wav"));
}

// The figures of a disk that stalls, run by hand: ZELVO_TAKE_STALL_FIGURES
// lists cells "frames:seconds[:rate]" (e.g. "64:2,128:5,256:30:48000");
// each records one take through a stall that long and prints a line.
TEST(LiveJack, StallFigures) {
  using namespace live_jack_test;
  const char* cells = std::getenv("ZELVO_TAKE_STALL_FIGURES");
  if (!cells || !*cells) GTEST_SKIP() << "set ZELVO_TAKE_STALL_FIGURES to measure";
  if (!JackServer::available()) GTEST_SKIP() << "jackd is not installed";
  std::istringstream list(cells);
  std::string cell;
  while (std::getline(list, cell, ',')) {
    unsigned frames = 0, sec = 0, rate = 48000;
    if (std::sscanf(cell.c_str(), "%u:%u:%u", &frames, &sec, &rate) < 2) continue;
    StallMount disk;
    if (!disk.ok()) GTEST_SKIP() << disk.why();
    JackServer server({.rate = rate, .period = frames});
    ASSERT_TRUE(server.running());
    auto ramp = testsupport::JackSine::start({.server = server.name(), .name = "zelvo-stall-ramp", .ramp = true});
    ASSERT_TRUE(ramp);
    Proc p(testsupport::bin_path("zelvo-studio-engine"), {}, server.proc_options());
    ASSERT_TRUE(testsupport::output_opens(p, ask(p, {{"id", 1}, {"cmd", "hello"}, {"protocol", 1}})));
    ask(p, {{"id", 2}, {"cmd", "setRecord"}, {"armed", true}, {"audio", true}, {"dir", disk.path().string()}});
    ASSERT_GT(ramp->connect_when_present("zelvo-studio-" + std::to_string(p.pid()) + "-in"), 0);
    int id = 3;
    const std::uint64_t xruns = ramp->xruns();
    const StallTake t = record_through_stall(p, disk, *ramp, id, 2000ms, std::chrono::seconds(sec), 2000ms);
    ASSERT_TRUE(t.last) << p.stderr_text();
    const json audio = (*t.last)["audio"];
    const auto take = take_left(audio["path"]);
    // What the engine said it lost: chunks of the ring (one per cycle),
    // and seconds past the writer's bound.
    std::uint64_t chunks = 0;
    std::size_t said = 0;
    for (const auto& l : t.logs) {
      const std::string m = l["message"];
      unsigned long n = 0;
      if (std::sscanf(m.c_str(), "Live input queues overflowed (%lu events lost so far)", &n) == 1) {
        chunks = std::max<std::uint64_t>(chunks, n);
        ++said;
      }
    }
    const double lost = static_cast<double>(chunks * frames) / rate + audio.value("diskLostSec", 0.0);
    // Off their frame: against the take's first sample, and against the
    // offset most samples share, with blocks xruns left whole cycles late apart.
    const RampCheck r = check_ramp(take, frames);
    std::printf("[figures] %u frames %u Hz, %u s stall: take %.2f s of %.2f s played, %zu of %zu samples off their "
                "frame (%zu misplaced, %zu whole cycles late, %zu silent), %.2f s lost, %zu overflow warnings, RSS +%.1f "
                "MB, %llu xruns\n",
                frames, rate, sec, static_cast<double>(take.size()) / rate, t.played, off_their_frame(take),
                take.size(), r.misplaced, r.cycles_late, r.silent, lost, said,
                static_cast<double>(t.rss_held - t.rss_before) / 1024.0,
                static_cast<unsigned long long>(ramp->xruns() - xruns));
    std::fflush(stdout);
    p.close_stdin();
    p.wait_exit(60000ms);
  }
}
