// The plug-in host process through the real start, with the fake host:
// where the program is found, how it is started, and what its end, the
// watchdog and the kill operations do.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "pluginclient/manager.h"
#include "support/proc.h"
#include "support/time_scale.h"
#include "tests/pluginclient/fake_host.h"

namespace host_test {

namespace mgr = pluginclient::manager;
namespace shm = pluginclient::shm;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

using fakehost::eventually;
using fakehost::fake_host;
using fakehost::HostRun;
using fakehost::read_file;

TEST(PluginHostStart, FindsAndStartsTheProgram) {
  testsupport::TempDir dir;
  // Blanks and ";" in the path: the file itself runs, no shell.
  const fs::path odd = fs::path(dir.path()) / "plug ins; x" / "fake host;.exe";
  fs::create_directories(odd.parent_path());
  fs::copy_file(fake_host(), odd);
  ::unsetenv("ZELVO_PLUGINHOST");
  const std::string not_found =
      "The plugin host (zelvo-studio-pluginhost.exe) was not found next to the engine. Reinstall Zelvo Studio or "
      "rebuild the engine.";
  struct Case {
    const char* what;
    std::optional<std::string> exe;
    std::optional<std::string> env;
    std::string error;    // empty: it starts
    std::string started;  // the path it starts
  } cases[] = {
      {"missing override", "/nonexistent/host", std::nullopt,
       "Couldn't start the plugin host (/nonexistent/host): No such file or directory", ""},
      {"nothing set", std::nullopt, std::nullopt, not_found, ""},
      {"environment", std::nullopt, fake_host(), "", fake_host()},
      {"override wins", fake_host(), "/nonexistent/env-host", "", fake_host()},
      {"odd path", odd.string(), std::nullopt, "", odd.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.env) ::setenv("ZELVO_PLUGINHOST", c.env->c_str(), 1);
    HostRun run("answer", c.exe);
    ::unsetenv("ZELVO_PLUGINHOST");
    if (!c.error.empty()) {
      auto again = mgr::spawn();
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error(), c.error);
      EXPECT_EQ(run.conn, nullptr);
      continue;
    }
    ASSERT_NE(run.conn, nullptr);
    // Answered: the host has recorded how it was started.
    auto ping = run.conn->request("ping", json::object(), 5s);
    EXPECT_TRUE(ping) << ping.error();
    EXPECT_EQ(read_file(run.log.file("argv.txt")),
              c.started + "\n--serve\n--parent-pid\n" + std::to_string(::getpid()) + "\n");
    EXPECT_EQ(read_file(run.log.file("cwd.txt")), fs::canonical(fs::path(c.started).parent_path()).string() + "\n");
    EXPECT_EQ(read_file(run.log.file("fds.txt")), "0\n1\n2\n");  // its three pipes, nothing else
    EXPECT_TRUE(run.conn->alive);
    EXPECT_NE(run.err().find("[plugins] started plugin host pid " + std::to_string(run.conn->pid) + " (" + c.started +
                             ")\n"),
              std::string::npos);
  }
}

// The program next to the running one: this test program copied into a
// folder with the fake host beside it under the host's name runs itself
// there and starts that host.
TEST(PluginHostStart, TheHostNextToTheProgramIsFound) {
  if (std::getenv("ZELVO_TEST_HOST_BESIDE")) {
    ::unsetenv("ZELVO_PLUGINHOST");
    HostRun run("answer", std::nullopt);
    ASSERT_NE(run.conn, nullptr);
    EXPECT_TRUE(run.conn->request("ping", json::object(), 5s));
    std::fputs(run.err().c_str(), stderr);  // for the outer run to read
    return;
  }
  testsupport::TempDir dir, log;
  const std::string copy = dir.file("test_pluginclient");
  fs::copy_file(fs::read_symlink("/proc/self/exe"), copy);
  fs::copy_file(fake_host(), dir.file("zelvo-studio-pluginhost.exe"));
  testsupport::ProcOptions opts;
  opts.env_set = {{"ZELVO_TEST_HOST_BESIDE", "1"}};
  auto done = testsupport::run_to_exit(copy, {"--gtest_filter=PluginHostStart.TheHostNextToTheProgramIsFound"}, opts);
  EXPECT_EQ(done.status, 0) << done.out << done.err;
  EXPECT_NE(done.err.find("[plugins] started plugin host pid "), std::string::npos) << done.err;
  EXPECT_NE(done.err.find(" (" + dir.file("zelvo-studio-pluginhost.exe") + ")\n"), std::string::npos) << done.err;
}

TEST(PluginHostStart, ThreadsAreNamedAndStrayOutputIsLogged) {
  HostRun run("noise");
  ASSERT_NE(run.conn, nullptr);
  auto names = [] {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator("/proc/self/task")) {
      std::string comm = read_file((e.path() / "comm").string());
      if (!comm.empty()) comm.pop_back();
      out.insert(comm);
    }
    return out;
  };
  // Each thread names itself as it starts.
  const std::set<std::string> want = {"pluginhost-out", "pluginhost-err", "pluginhost-wait", "pluginhost-watc"};
  EXPECT_TRUE(eventually([&] {
    auto seen = names();
    return std::includes(seen.begin(), seen.end(), want.begin(), want.end());
  }));
  ASSERT_TRUE(run.conn->request("ping", json::object(), 5s));
  std::this_thread::sleep_for(300ms);
  // err() ends the capture, so it is read once. Standard output and standard
  // error are relayed by two threads, so their lines may interleave in the
  // log; each stream keeps its own order.
  const std::string err = run.err();
  const std::string long_line = "[pluginhost:stdout] " + std::string(300, 'y') + "\n";
  EXPECT_NE(err.find("[pluginhost:stdout] not json\n"), std::string::npos) << err;
  EXPECT_NE(err.find(long_line), std::string::npos) << err;
  EXPECT_EQ(err.find(std::string(301, 'y')), std::string::npos);
  const auto warming = err.find("[pluginhost] warming up\n");
  EXPECT_NE(warming, std::string::npos) << err;
  EXPECT_LT(warming, err.find("[pluginhost] ready\n")) << err;
}

TEST(PluginHostEnd, ExitByItselfFailsWhatWaitsAndReports) {
  for (int live_count : {1, 2}) {
    SCOPED_TRACE(live_count);
    HostRun run("exit3");
    ASSERT_NE(run.conn, nullptr);
    auto a = run.inst("key-a", "Synth A", true);
    auto b = live_count == 2 ? run.inst("key-b", "Synth B", true) : nullptr;
    auto offline = run.inst("key-off", "Offline", false);
    std::string load_result;
    run.conn->send_async("load", json::object(), [&](mgr::Reply r) { load_result = r.error(); });
    ASSERT_TRUE(run.ended());
    EXPECT_EQ(load_result, "The plugin host stopped");
    EXPECT_EQ(a->wait_loaded(0ms).error(), "The plugin host stopped");
    EXPECT_EQ(offline->status(), shm::Crashed);
    EXPECT_TRUE(a->crashed && offline->crashed);
    EXPECT_EQ(run.conn->request("ping", json::object(), 1s).error(), "The plugin host is not running");
    json want = live_count == 1
                    ? json{{"event", "plugin"},
                           {"kind", "crashed"},
                           {"keys", {"key-a"}},
                           {"names", {"Synth A"}},
                           {"reloading", false},
                           {"message", "The plugin host crashed (exit code 0x3). Synth A is silent; use Reload plugins "
                                       "in the Plugin Manager to bring it back."}}
                    : json{{"event", "plugin"},
                           {"kind", "crashed"},
                           {"keys", {"key-a", "key-b"}},
                           {"names", {"Synth A", "Synth B"}},
                           {"reloading", false},
                           {"message", "The plugin host crashed (exit code 0x3). Synth A, Synth B are silent; use "
                                       "Reload plugins in the Plugin Manager to bring them back."}};
    EXPECT_EQ(json(fakehost::events_once(1)), json::array({want}));
    EXPECT_FALSE(mgr::g().reload_all);
    EXPECT_NE(run.err().find("[plugins] host pid " + std::to_string(run.conn->pid) +
                             " exited (exit code 0x3); reason None\n"),
              std::string::npos);
    // A kill after the exit signals nothing; the reason is only recorded.
    run.conn->kill("late");
    EXPECT_EQ(run.conn->kill_reason, "late");
  }
}

TEST(PluginHostEnd, WatchdogKillsAndRestartsAtMostOncePerMinute) {
  {
    std::lock_guard lock(mgr::g().restart_mu);
    mgr::g().last_restart.reset();
  }
  struct Case {
    const char* scenario;
    bool hang;
    std::optional<std::chrono::seconds> since_restart;  // set before the kill
    bool reloading;
    std::string reason;
  } cases[] = {
      {"ping-fails", false, std::nullopt, true, "stopped responding (a plugin window hung)"},
      {"answer", true, std::nullopt, false, "stopped processing audio (a plugin hung)"},  // 0 s after the first
      {"answer", true, 61s, true, "stopped processing audio (a plugin hung)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    if (c.since_restart) {
      std::lock_guard lock(mgr::g().restart_mu);
      mgr::g().last_restart = std::chrono::steady_clock::now() - *c.since_restart;
    }
    HostRun run(c.scenario);
    ASSERT_NE(run.conn, nullptr);
    auto inst = run.inst("wd", "Synth", true);
    if (c.hang) inst->hung = true;
    ASSERT_TRUE(run.ended());
    const std::string message =
        c.reloading ? "The plugin host " + c.reason + "; it was restarted and Synth reloaded."
                    : "The plugin host " + c.reason + " again; Synth stay silent. Use Reload plugins in the Plugin Manager.";
    EXPECT_EQ(json(fakehost::events_once(1)), json::array({{{"event", "plugin"},
                                                       {"kind", "crashed"},
                                                       {"keys", {"wd"}},
                                                       {"names", {"Synth"}},
                                                       {"reloading", c.reloading},
                                                       {"message", message}}}));
    if (c.reloading) {
      EXPECT_TRUE(eventually([] { return mgr::g().reload_all.load(); }));
    }
    EXPECT_EQ(mgr::g().reload_all.exchange(false), c.reloading);
    const std::string err = run.err();
    EXPECT_NE(err.find(c.hang ? "[plugins] a plugin's audio processing hung; killing the plugin host\n"
                              : "[plugins] plugin host UI thread stopped responding; killing it\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("; reason Some(\"" + c.reason + "\")\n"), std::string::npos) << err;
  }
}

// The engine's own lines of a log, without the host's (which here hold 32 MiB).
std::string without_host_lines(const std::string& log) {
  std::string out;
  std::istringstream in(log);
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("[pluginhost] ", 0) != 0) out += l + "\n";
  }
  return out;
}

// A state of many megabytes comes as one long line: it is read in time
// proportional to its length, and a host still sending it is answering, so
// it is never taken for hung, however slowly a busy machine reads it.
TEST(PluginHostEnd, ALongLineFromTheHostIsNotTakenForAHang) {
  HostRun run("big-state");
  ASSERT_NE(run.conn, nullptr);
  auto state = run.conn->request("getState", json{{"inst", 0}}, 60s);
  ASSERT_TRUE(state) << state.error() << "\n" << without_host_lines(run.err());
  EXPECT_EQ((**state)["state"].get<std::string>().size(), std::size_t{32} << 20);
  // Two watchdog rounds after the reply.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(run.conn->request("ping", json::object(), 10s));
  EXPECT_TRUE(run.conn->alive.load());
  EXPECT_EQ(run.err().find("stopped responding"), std::string::npos);
}

// A long reply streamed slowly (a state written out on a loaded machine)
// keeps the host's pings waiting behind it for longer than their deadline:
// a host still moving that reply is answering, not hung.
TEST(SlowPluginHost, AReplyStillMovingKeepsItsHostAlive) {
  HostRun run("slow-state");
  ASSERT_NE(run.conn, nullptr);
  auto state = run.conn->request("getState", json{{"inst", 0}}, 120s);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ((**state)["state"].get<std::string>().size(), std::size_t{4} << 20);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(run.conn->request("ping", json::object(), 10s));
  EXPECT_TRUE(run.conn->alive.load());
  EXPECT_EQ(run.err().find("stopped responding"), std::string::npos);
}

TEST(PluginHostEnd, KillHostIsAnOrderlyStop) {
  mgr::kill_host("reload");  // no host: returns at once
  HostRun run("answer");
  ASSERT_NE(run.conn, nullptr);
  run.inst("orderly", "Synth", true);
  mgr::kill_host("reload");
  EXPECT_FALSE(run.conn->alive);
  ASSERT_TRUE(run.ended());
  EXPECT_TRUE(mgr::drain_events().empty());
  EXPECT_FALSE(mgr::g().reload_all);
  EXPECT_NE(run.err().find("[plugins] host pid " + std::to_string(run.conn->pid) + " exited; reason Some(\"reload\")\n"),
            std::string::npos);
}

// Two unanswered pings of 3 s each.
TEST(SlowPluginHost, ASilentHostIsKilledByTheWatchdog) {
  HostRun run("silent");
  ASSERT_NE(run.conn, nullptr);
  ASSERT_TRUE(eventually([&] { return !run.conn->alive.load(); }, 20s));
  EXPECT_EQ(run.conn->kill_reason, "stopped responding (a plugin window hung)");
}

// Through the engine: a host whose window hangs answers no ping, whatever
// its other threads still write (stderr lines, "log" or "param" events,
// short or longer than a pipe holds), or
// answers each one after its deadline. The watchdog kills it after two
// pings, and the engine starts a new one for the plug-in.
TEST(SlowPluginHost, AHungHostIsKilledAndRestartedWhateverElseItWrites) {
  const char* scenarios[] = {"silent",
                             "silent-stderr-0.5s",
                             "silent-stderr-2s",
                             "silent-log",
                             "silent-param",
                             "late-4s",
                             "silent-stderr-long-1s",
                             "silent-stderr-long-2.5s",
                             "silent-log-long-1s"};
  struct Seen {
    bool killed = false;
    bool restarted = false;
    double killed_after = 0.0;  // s from the host's start
    std::size_t pings = 0;      // the killed host was sent
    std::string err;
  };
  auto run = [](const char* scenario) {
    Seen seen;
    testsupport::TempDir log;
    testsupport::ProcOptions opts;
    opts.env_set = {{"ZELVO_FAKE_HOST", scenario}, {"ZELVO_FAKE_HOST_LOG", log.path()}};
    testsupport::Proc p(testsupport::bin_path("zelvo-studio-engine"), {"--no-audio", "--plugin-host", fake_host()},
                        opts);
    auto ok = [&](json req) { return p.request(std::move(req), 10000ms).value_or(json())["ok"] == true; };
    if (!ok({{"id", 1},
             {"cmd", "plugins.register"},
             {"plugins", {{{"id", "clap:wd"}, {"name", "Wd Synth"}, {"kind", "instrument"}, {"path", "/wd.clap"}}}}}))
      return seen;
    if (!ok({{"id", 2},
             {"cmd", "loadProject"},
             {"version", 1},
             {"project", {{"channels", {{"c", {{"generator", {{"type", "clap:wd"}}}}}}}}}}))
      return seen;
    const std::string started = "[plugins] started plugin host pid ";
    auto count = [&](const std::string& needle) {
      const std::string err = p.stderr_text();
      std::size_t n = 0;
      for (auto at = err.find(needle); at != std::string::npos; at = err.find(needle, at + 1)) ++n;
      return n;
    };
    if (!testsupport::eventually([&] { return count(started) >= 1; }, 20s)) return seen;
    const auto from = std::chrono::steady_clock::now();
    // Two pings of 3 s each; the bound is many times that.
    seen.killed = testsupport::eventually(
        [&] { return count("[plugins] plugin host UI thread stopped responding; killing it\n") >= 1; }, 45s, 50ms);
    seen.killed_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    if (seen.killed) seen.restarted = testsupport::eventually([&] { return count(started) >= 2; }, 20s);
    seen.err = p.stderr_text();
    const std::string exited = "[plugins] host pid ";
    if (auto at = seen.err.find(exited); at != std::string::npos) {
      const auto from_pid = at + exited.size();
      const std::string pid = seen.err.substr(from_pid, seen.err.find(' ', from_pid) - from_pid);
      std::istringstream requests(read_file(log.file("requests-" + pid + ".txt")));
      for (std::string line; std::getline(requests, line);)
        seen.pings += line.find(R"("cmd":"ping")") != std::string::npos;
    }
    return seen;
  };
  // The rows run side by side: each waits through two ping deadlines.
  std::vector<std::future<Seen>> runs;
  for (const char* s : scenarios) runs.push_back(std::async(std::launch::async, run, s));
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(scenarios[i]);
    const Seen seen = runs[i].get();
    EXPECT_TRUE(seen.killed) << seen.err.substr(0, 4000);
    EXPECT_TRUE(seen.restarted) << seen.err.substr(0, 4000);
    EXPECT_LE(seen.pings, 2u) << "pings before the kill";
    if (seen.killed) {
      EXPECT_NE(seen.err.find("; reason Some(\"stopped responding (a plugin window hung)\")\n"), std::string::npos)
          << seen.err.substr(0, 4000);
      std::printf("[ killed  ] %s after %.1f s, %zu pings\n", scenarios[i], seen.killed_after, seen.pings);
    }
  }
}

}  // namespace host_test
