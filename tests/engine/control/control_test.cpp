// The control engine in process: jobs, the hand-over to the audio thread and
// the events it turns into.
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "engine/compile/compile.h"
#include "engine/control/control.h"
#include "engine/control/serve.h"
#include "engine/core/core.h"
#include "engine/core/program.h"
#include "engine/io/capture.h"
#include "engine/protocol/protocol.h"
#include "support/time_scale.h"

using nlohmann::json;
using namespace std::chrono_literals;

namespace control_test {

struct Harness {
  LineCapture cap;
  std::shared_ptr<engine::protocol::Out> out = std::make_shared<engine::protocol::Out>();
  std::unique_ptr<engine::control::Engine> engine;

  Harness() {
    out->stream = cap.stream;
    engine::Args args;
    args.no_audio = true;
    engine = engine::serve::start(args, {}, "/nonexistent-factory", out);
    engine->exit_process = [](int) {};
  }

  // Runs loop passes until a line matching `pred` arrives.
  std::optional<json> until(const std::function<bool(const json&)>& pred, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      engine->step(std::chrono::steady_clock::now() + 10ms);
      while (auto line = cap.next(0ms)) {
        json j = json::parse(*line);
        if (pred(j)) return j;
      }
    }
    return std::nullopt;
  }
};

TEST(Control, AFaultingJobStillGetsItsOneReply) {
  Harness h;
  h.engine->spawn_job({h.engine->open_answer(json{{"k", 1}}, "sampleInfo"), [] { throw std::runtime_error("boom"); }});
  auto r = h.until([](const json& j) { return j.contains("ok"); });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (json{{"id", {{"k", 1}}}, {"ok", false}, {"message", "Internal engine error while handling 'sampleInfo'"}}));
  // The worker survives and runs the next job.
  bool ran = false;
  h.engine->spawn_job({nullptr, [&] { ran = true; }});
  testsupport::eventually([&] { return h.engine->jobs_in_flight() == 0; }, 5s);
  EXPECT_TRUE(ran);
}

// A job still running when "shutdown" comes is refused in its place, before
// the shutdown's own reply, and its own answer, given later, is not written.
TEST(Control, AJobStillRunningAtTheEndIsRefusedOnce) {
  Harness h;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto answer = h.engine->open_answer(7, "peaks");
  h.engine->spawn_job({answer, [answer, released] {
                         released.wait();
                         answer->ok(json::object());
                       }});
  h.engine->handle_line(R"({"id":8,"cmd":"shutdown"})");
  release.set_value();
  testsupport::eventually([&] { return h.engine->jobs_in_flight() == 0; }, 5s);
  std::vector<json> lines;
  while (auto line = h.cap.next(0ms)) lines.push_back(json::parse(*line));
  EXPECT_EQ(lines, (std::vector<json>{{{"id", 7}, {"ok", false}, {"message", "The engine shut down before 'peaks' finished"}},
                                      {{"id", 8}, {"ok", true}, {"data", json::object()}}}));
}

TEST(Control, RebuildIsConfirmedByAnAppliedEvent) {
  Harness h;
  h.engine->session().version = 7;
  h.engine->rebuild(true);
  auto ev = h.until([](const json& j) { return j.value("event", "") == "applied"; });
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev, (json{{"event", "applied"}, {"version", 7}}));
}

TEST(Core, InstallsBatchesAndRetiresWhatItReplaces) {
  auto shared = engine::core::Shared::create();
  auto [cmd_tx, cmd_rx] = engine::rt::ring<engine::core::Cmd>(16);
  auto [g_tx, g_rx] = engine::rt::ring<engine::core::Garbage>(2);
  auto [s_tx, s_rx] = engine::rt::ring<float>(16);
  engine::core::Core core(shared, std::move(cmd_rx), std::move(g_tx), std::move(s_tx), 48000.0f);
  for (std::uint64_t v = 1; v <= 3; ++v) {
    auto b = std::make_unique<engine::program::Batch>();
    b->version = v;
    b->program = std::make_unique<engine::program::Program>();
    auto cmd = engine::core::Cmd::install(std::move(b));
    ASSERT_TRUE(cmd_tx.try_push(cmd));
  }
  float l[64], r[64];
  core.process_stereo(l, r);
  EXPECT_EQ(shared->applied_version.load(), 3u);
  // Each batch hands back the program it replaced and its own shell: six
  // objects, but room for two. The rest is leaked and counted rather than
  // freed on the audio thread.
  engine::core::Garbage g;
  int retired = 0;
  while (g_rx.try_pop(g)) ++retired;
  EXPECT_EQ(retired, 2);
  EXPECT_EQ(shared->retire_overflow.load(), 4u);
}

}  // namespace control_test
