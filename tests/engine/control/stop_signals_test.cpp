// SIGTERM, SIGINT and SIGHUP end the engine the way the end of standard
// input does: the take in progress is finished and readable, and the exit
// status is the same. A second signal during that end ends the process once
// the take is finished; a third ends it at once.
#include "engine/control/stop_signals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/device_open.h"
#include "support/jack_server.h"
#include "support/jack_sine.h"
#include "support/proc.h"
#include "support/sh.h"
#include "support/time_scale.h"

namespace stop_signals_test {

using namespace std::chrono_literals;
using nlohmann::json;

// Arms a take into `dir` on the engine `p`, plays, and returns once it
// records.
void start_take(testsupport::Proc& p, const std::string& dir) {
  auto ask = [&](json req) {
    auto r = p.request(std::move(req), 10000ms);
    return r ? *r : json();
  };
  ASSERT_TRUE(testsupport::output_opens(p, ask({{"id", 1}, {"cmd", "hello"}, {"protocol", 1}}))) << p.stderr_text();
  json st = ask({{"id", 2}, {"cmd", "setRecord"}, {"armed", true}, {"audio", true}, {"dir", dir}});
  ASSERT_TRUE(st.is_object()) << "no answer to setRecord\n" << p.stderr_text();
  ASSERT_EQ(st["data"]["input"]["open"], true) << st;
  ASSERT_EQ(ask({{"id", 3}, {"cmd", "transport"}, {"action", "play"}})["ok"], true);
  // The audio thread starts the take at its next block, which a busy
  // machine may hold up.
  int id = 4;
  ASSERT_TRUE(testsupport::eventually(
      [&] { return ask({{"id", id++}, {"cmd", "recordStatus"}})["data"]["state"] == "recording"; }, 5s, 50ms));
}

// One finished take file in `dir`, no part file, readable and, when no xrun
// came (`clean`), at least the second recorded.
void expect_one_finished_take(const testsupport::TempDir& dir, bool clean, const std::string& context) {
  const std::string path = dir.file("Recording take 1.wav");
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    ++files;
    EXPECT_EQ(e.path().string(), path);
  }
  EXPECT_EQ(files, 1);
  ASSERT_TRUE(dsptest::sh("soxi " + dsptest::q(path))) << path << "\n" << context;
  if (clean) {
    EXPECT_GT(std::atof(dsptest::sh_out("soxi -D " + dsptest::q(path)).c_str()), 0.9);
  }
}

}  // namespace stop_signals_test

// A second signal ends the process once the finisher has run, also when it
// comes during start-up, before the engine has set its finisher.
TEST(StopSignals, TheFirstAsksForTheEndAndASecondEndsTheProcess) {
  for (int first : {SIGTERM, SIGINT, SIGHUP}) {
    EXPECT_EXIT(
        {
          if (!engine::stop_signals::install()) std::_Exit(3);
          if (engine::stop_signals::take() != 0) std::_Exit(4);
          ::raise(first);
          if (engine::stop_signals::take() != first) std::_Exit(5);
          if (engine::stop_signals::take() != 0) std::_Exit(6);
          ::raise(SIGINT);
          std::this_thread::sleep_for(std::chrono::milliseconds(200));  // start-up goes on
          engine::stop_signals::set_finisher([] { (void)!::write(2, "finished\n", 9); });
          for (;;) ::pause();
        },
        testing::KilledBySignal(SIGINT), "finished")
        << first;
  }
}

TEST(StopSignals, ASecondSignalWaitsForTheFinisherAndAThirdForNothing) {
  struct Case {
    const char* name;
    int signals;
    const char* said;  // on standard error before the end
  };
  for (const Case& c : {Case{"two signals", 2, "finished"}, Case{"three signals", 3, ""}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          if (!engine::stop_signals::install()) std::_Exit(3);
          std::atomic<bool> finishing{false};
          engine::stop_signals::set_finisher([&finishing, c] {
            finishing = true;
            if (c.signals == 3) {
              for (;;) ::pause();  // a stuck disk
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            (void)!::write(2, "finished\n", 9);
          });
          ::raise(SIGTERM);
          if (engine::stop_signals::take() != SIGTERM) std::_Exit(5);
          ::raise(SIGHUP);
          while (!finishing) std::this_thread::yield();
          if (c.signals == 3) ::raise(SIGINT);
          for (;;) ::pause();
        },
        testing::KilledBySignal(c.signals == 3 ? SIGINT : SIGHUP), c.said);
  }
}

TEST(JackStopSignals, EachSignalFinishesTheTakeInProgressAndExitsAsStdinDoes) {
  using namespace std::chrono_literals;
  using nlohmann::json;
  using testsupport::JackServer;
  using testsupport::scaled;
  using testsupport::Proc;
  if (!JackServer::available()) GTEST_SKIP() << "jackd is not installed";
  JackServer server;
  ASSERT_TRUE(server.running());
  // Counts the server's xruns: a cycle skipped on a busy machine records no
  // frames, so a take's length is evidence only when none came during it.
  auto xrun_watch = testsupport::JackSine::start({.server = server.name(), .name = "zelvo-xrun-watch"});
  ASSERT_TRUE(xrun_watch);
  const std::pair<int, const char*> cases[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
  for (const auto& [sig, name] : cases) {
    SCOPED_TRACE(name);
    testsupport::TempDir dir;
    Proc p(testsupport::bin_path("zelvo-studio-engine"), {}, server.proc_options());
    ASSERT_NO_FATAL_FAILURE(stop_signals_test::start_take(p, dir.path()));
    const std::uint64_t xruns = xrun_watch->xruns();
    std::this_thread::sleep_for(1000ms);

    ASSERT_EQ(::kill(p.pid(), sig), 0);
    const bool clean = xrun_watch->xruns() == xruns;
    EXPECT_EQ(p.wait_exit(10000ms), 0) << p.stderr_text();
    EXPECT_NE(p.stderr_text().find(std::string("[engine] ") + name + " received; exiting"), std::string::npos)
        << p.stderr_text();

    stop_signals_test::expect_one_finished_take(dir, clean, "");
  }
}


TEST(JackStopSignals, ASecondSignalSoonAfterTheFirstStillLeavesTheTakeFinished) {
  using namespace std::chrono_literals;
  using nlohmann::json;
  using testsupport::JackServer;
  using testsupport::Proc;
  if (!JackServer::available()) GTEST_SKIP() << "jackd is not installed";
  for (const auto apart : {1ms, 10ms}) {
    SCOPED_TRACE(testing::Message() << apart.count() << " ms apart");
    // A server of its own for each case: the engine that the second signal
    // ended leaves its clients for the server to clear, which a busy machine
    // makes slow.
    JackServer server;
    ASSERT_TRUE(server.running());
    auto xrun_watch = testsupport::JackSine::start({.server = server.name(), .name = "zelvo-xrun-watch"});
    ASSERT_TRUE(xrun_watch);
    testsupport::TempDir dir;
    Proc p(testsupport::bin_path("zelvo-studio-engine"), {}, server.proc_options());
    ASSERT_NO_FATAL_FAILURE(stop_signals_test::start_take(p, dir.path()));
    const std::uint64_t xruns = xrun_watch->xruns();
    std::this_thread::sleep_for(1000ms);

    // The second comes while the first is still being handled: a supervisor
    // that asks twice.
    ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);
    std::this_thread::sleep_for(apart);
    ::kill(p.pid(), SIGTERM);  // the first may already have ended it
    const bool clean = xrun_watch->xruns() == xruns;
    const auto code = p.wait_exit(10000ms);
    ASSERT_TRUE(code) << p.stderr_text();
    EXPECT_TRUE(*code == 0 || *code == 128 + SIGTERM) << *code;

    // The finished take, readable, no part file, and told as one signal
    // tells it: the final event names the file and its length.
    stop_signals_test::expect_one_finished_take(dir, clean, p.stderr_text());
    std::optional<json> last;
    while (!last || (*last)["final"] != true) {
      last = p.read_event("recorded", 2000ms);
      if (!last) break;
    }
    ASSERT_TRUE(last) << "no final \"recorded\" event\n" << p.stderr_text();
    ASSERT_TRUE((*last)["audio"].is_object()) << *last;
    EXPECT_EQ((*last)["audio"]["path"], dir.file("Recording take 1.wav"));
    EXPECT_EQ(std::filesystem::file_size(dir.file("Recording take 1.wav")),
              68u + (*last)["audio"]["frames"].get<std::uint64_t>() * 4u * (*last)["audio"]["channels"].get<std::uint64_t>());
  }
}
