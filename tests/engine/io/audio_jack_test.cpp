// The engine binary on a real device: a private JACK server on the dummy
// driver. The engine opens its "system" client, lists it, survives the
// server's death (answering throughout) and comes back when it returns.
#include "engine/io/audio_jack.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <jack/jack.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/device_open.h"
#include "support/jack_server.h"
#include "support/proc.h"
#include "support/time_scale.h"

namespace audio_jack_test {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::JackServer;
using testsupport::Proc;

json ask(Proc& p, json req) {
  auto r = p.request(std::move(req), 10000ms);
  return r ? *r : json();
}

// The next "device" event whose message starts with `prefix`.
std::optional<json> device_event(Proc& p, const std::string& prefix, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto e = p.read_event("device", std::chrono::duration_cast<std::chrono::milliseconds>(
                                        until - std::chrono::steady_clock::now()));
    if (!e) return std::nullopt;
    if ((*e)["status"].value("message", "").rfind(prefix, 0) == 0) return e;
  }
  return std::nullopt;
}

// An audio interface that the server reaches through a client of its own
// (as under a bridge): a client with playback ports that the engine plays to.
class Interface {
 public:
  Interface(const std::string& server, const std::string& name) {
    client_ = jack_client_open(name.c_str(),
                               static_cast<jack_options_t>(JackNoStartServer | JackServerName | JackUseExactName),
                               nullptr, server.c_str());
    if (!client_) return;
    for (const char* port : {"playback_1", "playback_2"})
      if (jack_port_t* p = jack_port_register(client_, port, JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0))
        ports_.push_back(p);
    if (ports_.size() != 2 || jack_activate(client_) != 0) close();
  }
  ~Interface() { close(); }
  Interface(const Interface&) = delete;
  Interface& operator=(const Interface&) = delete;

  bool open() const { return client_ != nullptr; }
  // Each playback port has the engine's output playing to it.
  bool fed_by_engine() const {
    if (!client_) return false;
    for (jack_port_t* p : ports_) {
      const char** from = jack_port_get_all_connections(client_, p);
      bool engine = false;
      for (const char** f = from; f && *f; ++f) engine = engine || std::string(*f).rfind("zelvo-studio-", 0) == 0;
      if (from) jack_free(from);
      if (!engine) return false;
    }
    return true;
  }

 private:
  void close() {
    if (!client_) return;
    jack_deactivate(client_);
    jack_client_close(client_);
    client_ = nullptr;
    ports_.clear();
  }

  jack_client_t* client_ = nullptr;
  std::vector<jack_port_t*> ports_;
};

// A client of this process on `server`, under exactly `name`.
jack_client_t* open_exact(const JackServer& server, const char* name) {
  return jack_client_open(name, static_cast<jack_options_t>(JackNoStartServer | JackServerName | JackUseExactName),
                          nullptr, server.name().c_str());
}

}  // namespace audio_jack_test

TEST(JackDevice, EngineOpensListsLosesAndRecoversTheServer) {
  using namespace audio_jack_test;
  if (!JackServer::available()) GTEST_SKIP() << "jackd is not installed";
  JackServer server({.playback = 4});
  ASSERT_TRUE(server.running());
  Proc p(testsupport::bin_path("zelvo-studio-engine"), {}, server.proc_options());

  json hello = ask(p, {{"id", 1}, {"cmd", "hello"}, {"protocol", 1}});
  ASSERT_TRUE(testsupport::output_opens(p, hello)) << p.stderr_text();
  if (!hello["data"]["device"].value("open", false)) hello = ask(p, {{"id", 11}, {"cmd", "hello"}, {"protocol", 1}});
  const json& dev = hello["data"]["device"];
  EXPECT_EQ(dev["id"], "jack:system");
  EXPECT_EQ(dev["name"], "system");
  EXPECT_EQ(dev["backend"], "jack");
  EXPECT_EQ(dev["open"], true);
  EXPECT_EQ(dev["sampleRate"], 48000);
  EXPECT_EQ(dev["bufferFrames"], 256);  // the server's period, as measured
  EXPECT_GT(dev["outputLatencyMs"].get<double>(), 0.0);
  EXPECT_FALSE(dev.contains("message"));

  // The engine's own client is not a device.
  json list = ask(p, {{"id", 2}, {"cmd", "listDevices"}});
  EXPECT_EQ(list["data"], json::parse(R"([{"backend":"jack","channels":4,"id":"jack:system","isDefault":true,
                                           "name":"system","sampleRates":[48000]}])"));

  // The server's rate and period are the only ones: a request for others
  // is answered with what runs and says it was not met.
  struct Reopen {
    json args;
    const char* message;  // null: none
  };
  const std::string unmet = "Could not open the requested device (";
  const std::string tail = "); using the system default";
  const Reopen reopens[] = {
      {{{"sampleRate", 44100}}, "it runs at 48000 Hz, not 44100 Hz"},
      {{{"sampleRate", 96000}}, "it runs at 48000 Hz, not 96000 Hz"},
      {{{"bufferFrames", 1024}}, "it runs 256-frame buffers, not 1024"},
      {{{"bufferFrames", 64}}, "it runs 256-frame buffers, not 64"},
      {{{"sampleRate", 44100}, {"bufferFrames", 64}}, "it runs at 48000 Hz, not 44100 Hz and it runs 256-frame "
                                                      "buffers, not 64"},
      {{{"sampleRate", 48000}, {"bufferFrames", 256}}, nullptr},
  };
  for (const Reopen& r : reopens) {
    SCOPED_TRACE(r.args.dump());
    json req{{"id", 3}, {"cmd", "openDevice"}, {"deviceId", "system"}};
    req.update(r.args);
    json reopened = ask(p, req);
    EXPECT_EQ(reopened["data"]["id"], "jack:system");
    EXPECT_EQ(reopened["data"]["open"], true);
    EXPECT_EQ(reopened["data"]["sampleRate"], 48000);
    EXPECT_EQ(reopened["data"]["bufferFrames"], 256);
    if (r.message) EXPECT_EQ(reopened["data"].value("message", ""), unmet + r.message + tail);
    else EXPECT_FALSE(reopened["data"].contains("message")) << reopened;
    ASSERT_TRUE(device_event(p, "", 5000ms));
  }

  server.kill(SIGKILL);
  auto lost = device_event(p, "Audio device lost (", 10000ms);
  ASSERT_TRUE(lost) << p.stderr_text() << " exit " << p.wait_exit(100ms).value_or(-1);
  const std::string message = (*lost)["status"]["message"];
  EXPECT_EQ(message.substr(message.size() - std::string("); retrying every 2 s").size()), "); retrying every 2 s");
  EXPECT_EQ((*lost)["status"]["open"], false);
  // Requests are still answered on the null driver, across recovery tries.
  EXPECT_EQ(ask(p, {{"id", 4}, {"cmd", "ping"}})["ok"], true);
  std::this_thread::sleep_for(4500ms);
  EXPECT_EQ(ask(p, {{"id", 5}, {"cmd", "hello"}, {"protocol", 1}})["data"]["device"]["open"], false);
  json empty = ask(p, {{"id", 6}, {"cmd", "listDevices"}});
  EXPECT_EQ(empty["data"], json::array()) << empty;

  ASSERT_TRUE(server.start());
  auto back = device_event(p, "Audio device recovered", 10000ms);
  ASSERT_TRUE(back) << p.stderr_text();
  EXPECT_EQ((*back)["status"]["id"], "jack:system");
  EXPECT_EQ((*back)["status"]["open"], true);
  EXPECT_TRUE(p.wait_stderr("[info] Audio output recovered on system", 2000ms));
  // libjack says nothing of its own, even while no server answers.
  const std::string err = p.stderr_text();
  EXPECT_EQ(err.find("Cannot connect to server"), std::string::npos) << err;
  EXPECT_EQ(err.find("jack server is not running"), std::string::npos) << err;
  EXPECT_EQ(err.find("MMCSS"), std::string::npos) << err;  // a Windows-only notion

  p.close_stdin();
  EXPECT_EQ(p.wait_exit(5000ms), 0);
}

// RtAudio probes a server under fixed client names, and a client's
// notification socket is named after the client alone, whatever its
// server: probes of two processes at once would take each other's notices.
// This process's probes go by its own name.
TEST(JackDevice, ProbeClientsGoByTheProcessOwnName) {
  if (!testsupport::JackServer::available()) GTEST_SKIP() << "jackd is not installed";
  testsupport::JackServer server;
  ASSERT_TRUE(server.running());
  const std::string own = "zelvo-studio-" + std::to_string(::getpid());
  ASSERT_EQ(engine::audio_jack::probe_client_name().rfind(own, 0), 0u) << engine::audio_jack::probe_client_name();
  for (const char* fixed : {"RtApiJackCount", "RtApiJackInfo"}) {
    jack_client_t* c = jack_client_open(fixed, static_cast<jack_options_t>(JackNoStartServer | JackServerName), nullptr,
                                        server.name().c_str());
    ASSERT_NE(c, nullptr) << fixed;
    EXPECT_EQ(std::string(jack_get_client_name(c)), engine::audio_jack::probe_client_name()) << fixed;
    jack_client_close(c);
  }
}

// The output opened on an interface's own client, which ends while the
// engine plays and comes back under its name: the loss is told, the system
// default plays meanwhile, and the output returns to the interface.
TEST(JackDevice, AnInterfaceClientThatLeavesIsToldAndPlayedToAgainWhenItReturns) {
  using namespace audio_jack_test;
  using testsupport::scaled;
  if (!JackServer::available()) GTEST_SKIP() << "jackd is not installed";
  JackServer server;
  ASSERT_TRUE(server.running());
  const std::string name = "zelvo-interface";
  auto interface = std::make_unique<Interface>(server.name(), name);
  ASSERT_TRUE(interface->open());
  Proc p(testsupport::bin_path("zelvo-studio-engine"), {}, server.proc_options());
  ASSERT_TRUE(testsupport::output_opens(p, ask(p, {{"id", 1}, {"cmd", "hello"}, {"protocol", 1}})))
      << p.stderr_text();

  json opened = ask(p, {{"id", 2}, {"cmd", "openDevice"}, {"deviceId", "jack:" + name}});
  ASSERT_EQ(opened["data"]["id"], "jack:" + name) << opened << p.stderr_text();
  ASSERT_EQ(opened["data"]["open"], true) << opened;
  ASSERT_TRUE(device_event(p, "", scaled(5000ms)));
  EXPECT_TRUE(testsupport::eventually([&] { return interface->fed_by_engine(); }, 5s));
  ASSERT_EQ(ask(p, {{"id", 3}, {"cmd", "transport"}, {"action", "play"}})["ok"], true);

  interface.reset();
  auto lost = device_event(p, "Audio device lost (", scaled(10000ms));
  ASSERT_TRUE(lost) << p.stderr_text();
  EXPECT_EQ((*lost)["status"]["open"], false) << *lost;
  EXPECT_EQ((*lost)["status"]["message"], "Audio device lost (JACK client '" + name + "' is gone); retrying every 2 s");
  EXPECT_TRUE(p.wait_stderr("[warn] Audio device lost: JACK client '" + name + "' is gone", 2000ms))
      << p.stderr_text();
  // The system default plays meanwhile, and says for whom.
  auto standing = device_event(p, "Audio device recovered", scaled(10000ms));
  ASSERT_TRUE(standing) << p.stderr_text();
  EXPECT_EQ((*standing)["status"]["id"], "jack:system") << *standing;
  const std::string standing_text =
      "Audio device recovered; the system default plays until 'jack:" + name + "' is back";
  EXPECT_EQ((*standing)["status"]["message"], standing_text);
  const json meanwhile = ask(p, {{"id", 4}, {"cmd", "hello"}, {"protocol", 1}})["data"]["device"];
  EXPECT_EQ(meanwhile["id"], "jack:system") << meanwhile;
  EXPECT_EQ(meanwhile["message"], standing_text) << meanwhile;

  // A client of that name comes back, and the output with it.
  interface = std::make_unique<Interface>(server.name(), name);
  ASSERT_TRUE(interface->open());
  auto back = device_event(p, "Audio device recovered", scaled(10000ms));
  ASSERT_TRUE(back) << p.stderr_text();
  EXPECT_EQ((*back)["status"]["id"], "jack:" + name) << *back;
  EXPECT_EQ((*back)["status"]["open"], true) << *back;
  EXPECT_EQ((*back)["status"]["message"], "Audio device recovered") << *back;
  EXPECT_TRUE(p.wait_stderr("[info] Audio output recovered on " + name, 2000ms)) << p.stderr_text();
  EXPECT_TRUE(testsupport::eventually([&] { return interface->fed_by_engine(); }, 5s));
  const json now = ask(p, {{"id", 5}, {"cmd", "hello"}, {"protocol", 1}})["data"]["device"];
  EXPECT_EQ(now["id"], "jack:" + name) << now;
  EXPECT_EQ(now["open"], true) << now;

  p.close_stdin();
  EXPECT_EQ(p.wait_exit(5000ms), 0) << p.stderr_text();
}

// libjack keeps one table of wake-up objects for all the clients of a
// process, which each client's notification thread updates at its own pace,
// and the server gives a freed client number straight to the next client.
// One client of this process falls behind the server's notices (its owner's
// callback takes its time) while another closes and a new one opens under the
// freed number: the new client's open returns once the late one has caught
// up, and it runs, rather than losing its entry to the late removal of the
// other (a crash, or a client that tells libjack its server has gone).
TEST(JackDevice, AClientOpenedUnderAFreedNumberRunsWhileAnotherOfTheProcessIsBehindTheServer) {
  using namespace audio_jack_test;
  if (!JackServer::available()) GTEST_SKIP() << "jackd is not installed";
  JackServer server;
  ASSERT_TRUE(server.running());
  std::atomic<bool> hold{true};
  jack_client_t* late = open_exact(server, "zelvo-late");
  ASSERT_NE(late, nullptr);
  jack_set_client_registration_callback(
      late,
      [](const char* name, int added, void* arg) {
        if (std::string_view(name) != "zelvo-gone") return;
        const auto& held = *static_cast<std::atomic<bool>*>(arg);
        if (added)
          while (held.load()) std::this_thread::sleep_for(1ms);
        else
          std::this_thread::sleep_for(50ms);  // between the removal and the next addition
      },
      &hold);
  ASSERT_EQ(jack_activate(late), 0);

  jack_client_t* gone = open_exact(server, "zelvo-gone");
  ASSERT_NE(gone, nullptr);
  jack_client_close(gone);
  std::thread release([&] {
    std::this_thread::sleep_for(300ms);
    hold.store(false);
  });
  struct Next {
    std::atomic<int> cycles{0};
    std::atomic<int> shutdowns{0};
  } next;
  jack_client_t* fresh = open_exact(server, "zelvo-next");
  ASSERT_NE(fresh, nullptr);
  jack_on_shutdown(fresh, [](void* arg) { ++static_cast<Next*>(arg)->shutdowns; }, &next);
  jack_set_process_callback(
      fresh,
      [](jack_nframes_t, void* arg) {
        ++static_cast<Next*>(arg)->cycles;
        return 0;
      },
      &next);
  ASSERT_EQ(jack_activate(fresh), 0);
  release.join();
  std::this_thread::sleep_for(300ms);
  const int before = next.cycles.load();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(next.shutdowns.load(), 0);
  EXPECT_GT(next.cycles.load(), before);
  jack_client_close(fresh);
  jack_client_close(late);
}

// The server holds a client's open up while its process graph stands still,
// and refuses the client after 5 s ("Driver is not running") once the
// client's notification thread has started, by closing that thread's socket.
// libjack takes the end of that socket for the loss of the server, for every
// client of the process: the next open and every request of the others
// failed, although the server ran on.
TEST(JackDevice, AClientTheServerRefusesWhileItOpensLeavesTheProcessOtherClientsWorking) {
  using namespace audio_jack_test;
  if (!JackServer::available()) GTEST_SKIP() << "jackd is not installed";
  // The server's own switch past a graph that stands still comes only after
  // this, well after the open's 5 s.
  JackServer server({.client_timeout_ms = 60000});
  ASSERT_TRUE(server.running());
  struct Stuck {
    std::atomic<bool> stall{false};
    std::atomic<bool> stalled{false};
    std::atomic<int> shutdowns{0};
  } stuck;
  jack_client_t* slow = open_exact(server, "zelvo-stuck");
  ASSERT_NE(slow, nullptr);
  jack_on_shutdown(slow, [](void* arg) { ++static_cast<Stuck*>(arg)->shutdowns; }, &stuck);
  jack_set_process_callback(
      slow,
      [](jack_nframes_t, void* arg) {
        auto& s = *static_cast<Stuck*>(arg);
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (s.stall.load() && std::chrono::steady_clock::now() < until) {
          s.stalled.store(true);
          std::this_thread::sleep_for(1ms);
        }
        return 0;
      },
      &stuck);
  ASSERT_EQ(jack_activate(slow), 0);
  stuck.stall.store(true);
  ASSERT_TRUE(testsupport::eventually([&] { return stuck.stalled.load(); }, 5s));

  EXPECT_EQ(open_exact(server, "zelvo-refused"), nullptr);
  stuck.stall.store(false);

  jack_client_t* after = open_exact(server, "zelvo-after");
  EXPECT_NE(after, nullptr);
  char* uuid = jack_get_uuid_for_client_name(slow, "zelvo-stuck");
  EXPECT_NE(uuid, nullptr);
  if (uuid) jack_free(uuid);
  EXPECT_EQ(stuck.shutdowns.load(), 0);
  if (after) jack_client_close(after);
  jack_client_close(slow);
}

namespace audio_jack_test {

// libjack's own open, past this process's stand-in for it.
using OpenFn = jack_client_t* (*)(const char*, jack_options_t, jack_status_t*, ...);
OpenFn libjack_open() { return reinterpret_cast<OpenFn>(::dlsym(RTLD_NEXT, "jack_client_open")); }

// A child that opens a client of the default server with libjack itself,
// and whether it ended within `limit`; one that does not is killed.
bool libjack_open_ends(std::chrono::milliseconds limit) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    jack_status_t st{};
    if (jack_client_t* c = libjack_open()("zelvo-store-check", JackNoStartServer, &st)) jack_client_close(c);
    ::_exit(0);
  }
  int status = 0;
  if (testsupport::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit)) return true;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return false;
}

// Leaves JACK's shared metadata store locked, as a JACK program that ends
// while one of its threads is inside libjack's set-up does; false when that
// did not happen within the tries or a minute.
bool lock_jack_store() {
  const auto until = std::chrono::steady_clock::now() + 60s;
  for (int i = 0; i < 300 && std::chrono::steady_clock::now() < until; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      std::thread([] {
        for (;;) {
          jack_status_t st{};
          if (jack_client_t* c = libjack_open()("zelvo-store-lock", JackNoStartServer, &st)) jack_client_close(c);
        }
      }).detach();
      ::usleep(static_cast<useconds_t>((i * 7919) % 20000));
      std::exit(0);
    }
    int status = 0;
    if (!testsupport::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 2000ms)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    if (!libjack_open_ends(2000ms)) return true;
  }
  return false;
}

}  // namespace audio_jack_test

// With no server running, the engine answers its device and MIDI requests at
// once, even while JACK's shared store is locked: it does not go into
// libjack, which would wait on the store for ever.
TEST(JackDevice, WithNoServerALockedJackStoreHoldsUpNoRequest) {
  using namespace audio_jack_test;
  if (!testsupport::JackServer::available()) GTEST_SKIP() << "jackd is not installed";
  const std::string server = "zelvo-no-server-" + std::to_string(::getpid());
  ::setenv("JACK_DEFAULT_SERVER", server.c_str(), 1);
  ::setenv("JACK_NO_START_SERVER", "1", 1);
  testsupport::clear_jack_metadata();
  // The locked store goes however the test ends, or later tests would hang.
  struct Cleared {
    ~Cleared() { testsupport::clear_jack_metadata(); }
  } cleared;
  if (!lock_jack_store()) GTEST_SKIP() << "JACK's store could not be left locked here";
  {
    Proc p(testsupport::bin_path("zelvo-studio-engine"), {"--no-audio"});
    int id = 0;
    for (const char* cmd : {"listDevices", "listInputDevices", "listMidiInputs", "listMidiOutputs"}) {
      const auto reply = p.request({{"id", ++id}, {"cmd", cmd}}, 3000ms);
      ASSERT_TRUE(reply) << cmd << " got no answer";
      EXPECT_EQ((*reply)["ok"], true) << *reply;
    }
    p.close_stdin();
    EXPECT_EQ(p.wait_exit(5000ms), 0) << p.stderr_text();
  }
}
