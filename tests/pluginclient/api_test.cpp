// The "plugins." commands through the real engine, and hosted device
// creation in-process with the fake host.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <cmath>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

#include "pluginclient/api.h"
#include "pluginclient/registry.h"
#include "support/proc.h"
#include "tests/pluginclient/fake_host.h"
#include "tests/pluginclient/test_block.h"

namespace api_test {

namespace api = pluginclient::api;
namespace mgr = pluginclient::manager;
namespace shm = pluginclient::shm;
namespace off = pluginclient::shm::off;
using fakehost::HostRun;
using nlohmann::json;
using namespace std::chrono_literals;

// One engine process serves the whole table, so the cases run in order and a later one sees what
// earlier ones left behind. Each request waits for its reply before the next is sent.
TEST(PluginCommands, AnswerThroughTheEngine) {
  testsupport::Proc p(testsupport::bin_path("zelvo-studio-engine"), {"--no-audio"});
  struct Case {
    json request;
    json reply;  // "data", or the "message" when it is a string prefixed by "!"
  } cases[] = {
      {{{"cmd", "plugins.state"}}, "!That plugin isn't loaded in the engine"},
      {{{"cmd", "plugins.state"}, {"key", "nope"}}, "!That plugin isn't loaded in the engine"},
      {{{"cmd", "plugins.editor"}}, "!That plugin isn't loaded in the engine (yet)"},
      {{{"cmd", "plugins.states"}, {"keys", json::array()}}, {{"states", json::object()}, {"errors", json::array()}}},
      {{{"cmd", "plugins.states"}, {"keys", {"a", 5}}}, {{"states", json::object()}, {"errors", json::array()}}},
      {{{"cmd", "plugins.register"}, {"plugins", {{{"id", "vst3:x"}}}}},
       {{"registered", 0}, {"errors", {"missing field `name`"}}}},
      {{{"cmd", "plugins.register"}}, {{"registered", 0}, {"errors", {"plugins must be an array"}}}},
      {{{"cmd", "plugins.register"},
        {"plugins", {{{"id", "clap:ok"}, {"name", "Ok"}, {"kind", "effect"}, {"path", "/ok.clap"}}}}},
       {{"registered", 1}, {"errors", json::array()}}},
      {{{"cmd", "plugins.configure"}, {"hostExe", ""}}, json::object()},
      {{{"cmd", "plugins.status"}}, {{"hostPid", nullptr}, {"instances", json::array()}}},
      {{{"cmd", "plugins.reload"}}, json::object()},
      {{{"cmd", "plugins.list"}}, "!Unknown command 'plugins.list'"},
  };
  int id = 1;
  for (auto& c : cases) {
    SCOPED_TRACE(c.request.dump());
    // The id goes in after the trace text is made, and the engine must echo it: the first case is
    // sent with 1 and expects 1 back, the second 2.
    c.request["id"] = id;
    auto r = p.request(c.request, 10000ms);
    ASSERT_TRUE(r);
    // The "!" only marks a failure in the table and is cut off before comparing. Both branches
    // compare the whole reply, so an extra field in it fails the case too.
    if (c.reply.is_string() && c.reply.get<std::string>().starts_with("!")) {
      EXPECT_EQ(*r, (json{{"id", id}, {"ok", false}, {"message", c.reply.get<std::string>().substr(1)}}));
    } else {
      EXPECT_EQ(*r, (json{{"id", id}, {"ok", true}, {"data", c.reply}}));
    }
    ++id;
  }
}

// The handle may come as a JSON number or as decimal text, and must fit 64 unsigned bits:
// 18446744073709551615 is the largest accepted, and one more gives no value. A refused value gives
// nullopt, not 0, so a caller can fall back to its default.
TEST(PluginCommands, OwnerWindowArgument) {
  struct Case {
    json value;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {42, 42},
      {"+42", 42},
      {-1, std::nullopt},
      {"0x10", std::nullopt},
      {1.5, std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {18446744073709551615ull, 18446744073709551615ull},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(api::hwnd_arg({{"ownerHwnd", c.value}}), c.want);
  }
  EXPECT_EQ(api::hwnd_arg(json::object()), std::nullopt);
}

// Registers "clap:api-synth" (an instrument with a gain of 0..1, default
// 0.5) and starts the fake host for it.
void register_synth() {
  // The two parameter ids differ on purpose: "gain" isn't a number, so the host knows it by its
  // position, 0, while "7" is used as the host's number itself.
  auto done = pluginclient::registry::register_json(json::parse(R"([{"id":"clap:api-synth","name":"Api Synth",
    "kind":"instrument","path":"/plugins/synth.clap","params":[
      {"id":"gain","name":"Gain","min":0,"max":1,"default":0.5},
      {"id":"7","name":"Cutoff","min":20,"max":20000,"default":1000}]}])"));
  ASSERT_EQ(done.count, 1u);
}

// The host process starts, but making the audio block fails here. The fifth argument decides where
// the failure is told: a live creation (true) queues a "loadFailed" event, an offline one (false)
// writes a line to stderr.
TEST(HostedDevices, ThisPlatformRefusesTheBlockAfterStartingTheHost) {
  register_synth();
  HostRun run("answer");
  ASSERT_NE(run.conn, nullptr);
  EXPECT_EQ(api::create_instrument("clap:api-synth", "live-key", std::nullopt, {}, true, 48000.0f), nullptr);
  EXPECT_EQ(json(mgr::drain_events()),
            json::array({{{"event", "plugin"},
                          {"kind", "loadFailed"},
                          {"key", "live-key"},
                          {"pluginId", "clap:api-synth"},
                          {"message", "Api Synth couldn't load: plugin hosting is only available on Windows"}}}));
  EXPECT_EQ(mgr::status()["hostPid"], run.conn->pid);
  // A capture is already running at this point and gtest allows one at a time, so it is ended and
  // a new one begun. The new one then holds only what the offline creation writes.
  testing::internal::GetCapturedStderr();
  testing::internal::CaptureStderr();
  EXPECT_EQ(api::create_instrument("clap:api-synth", "offline-key", std::nullopt, {}, false, 48000.0f), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[plugins] Api Synth couldn't load: plugin hosting is only available on Windows\n");
  // Leaves a capture running again, as it was before the swap above.
  testing::internal::CaptureStderr();
  EXPECT_TRUE(mgr::drain_events().empty());
}

// An id the registry doesn't know gives no device and no event. A known plug-in of the wrong kind
// also gives none, but queues a warning, so the two can be told apart.
TEST(HostedDevices, UnknownOrMismatchedPlugInsGiveNoDevice) {
  register_synth();
  EXPECT_EQ(api::create_effect("zelvo.eq", "k", std::nullopt, {}, true, 48000.0f), nullptr);
  EXPECT_EQ(api::create_effect("clap:unknown", "k", std::nullopt, {}, true, 48000.0f), nullptr);
  EXPECT_TRUE(mgr::drain_events().empty());
  EXPECT_EQ(api::create_effect("clap:api-synth", "k", std::nullopt, {}, true, 48000.0f), nullptr);
  EXPECT_EQ(json(mgr::drain_events()),
            json::array({{{"event", "log"}, {"level", "warn"}, {"message", "Api Synth is an instrument, not an effect"}}}));
}

// Stands in for the default channel maker, which fails on this platform; the name it is given is
// ignored.
dsp::Result<shm::Channel> in_process(std::string_view) { return shm::Channel::in_process(); }

// 99 is clamped to the maximum of 1 and 0.25 passes unchanged. NaN and 1e300, which is beyond what
// a float can hold, give the default 0.5 instead of being clamped.
TEST(HostedDevices, InitialValuesAreClampedAndSentFirst) {
  register_synth();
  mgr::set_channel_maker(in_process);
  struct Case {
    double gain;
    float sent;  // gain's first value; the cutoff (host number 7) is never set
  } cases[] = {{99.0, 1.0f}, {0.25, 0.25f}, {std::nan(""), 0.5f}, {1e300, 0.5f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gain);
    HostRun run("answer");
    ASSERT_NE(run.conn, nullptr);
    auto device = api::create_instrument("clap:api-synth", "values", "c3RhdGU=", {{"gain", c.gain}}, false, 44100.0f);
    ASSERT_NE(device, nullptr);
    auto inst = mgr::live_instance("values");
    EXPECT_EQ(inst, nullptr);  // offline: never registered by key
    auto& proxy = static_cast<pluginclient::remote::RemoteInstrument&>(*device);
    const shm::Channel& ch = proxy.core().inst().channel;
    EXPECT_TRUE(proxy.core().inst().has_editor);  // the offline creation waited for the load
    // The fake host only reads and writes its standard streams and never touches the channel, so
    // the test marks it ready itself.
    ch.word(off::status).store(shm::Ok);
    std::atomic<bool> stop{false};
    // Plays the host's side of the audio block: a request number that differs from the done number
    // is a block still to be finished. Put no ASSERT between here and the join, since returning
    // with the thread unjoined would end the whole program.
    std::thread host([&] {
      while (!stop) {
        if (auto seq = ch.word(off::request).load(); seq != ch.word(off::done).load()) testblock::host_finish(ch, seq);
      }
    });
    std::vector<float> l(64), r(64);
    dsp::ProcessCtx ctx;
    ctx.frames = 64;
    device->process(ctx, {l, r});
    // The thread may stop only once process() has returned. Joining it before the checks means
    // nothing else is writing to the channel while they read it.
    stop = true;
    host.join();
    // A single event shows that the cutoff, which was given no initial value, isn't sent with its
    // default.
    ASSERT_EQ(ch.word(off::event_count).load(), 1u);
    EXPECT_EQ(ch.events()[0].kind, shm::Param);
    EXPECT_EQ(ch.events()[0].param, 0u);  // "gain" is not a number: its position
    EXPECT_EQ(static_cast<float>(ch.events()[0].value), c.sent);
    // The saved state travels in a request line to the host, not through the channel.
    EXPECT_NE(fakehost::read_file(run.log.file("requests.txt")).find(R"("state":"c3RhdGU=")"), std::string::npos);
  }
  // The maker is shared by the whole manager, so the default goes back for later tests.
  mgr::set_channel_maker(shm::Channel::create);
}

// Runs a command in-process and waits for its one answer.
json run_command(std::string_view cmd, const json& request) {
  std::promise<json> answer;
  api::handle_command(cmd, request, [&](const json* data, const std::string* error) {
    // A null pointer means failure, whereas a pointer to a JSON null is a success whose answer is
    // {"data":null}, as "plugins.editor" gives. A second answer would make set_value throw.
    answer.set_value(data ? json{{"data", *data}} : json{{"message", *error}});
  });
  auto f = answer.get_future();
  EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
  return f.get();
}

TEST(PluginCommands, EditorRegisterAndConfigureInProcess) {
  // Cleared first, so that the check after the command proves the command raised it, even though
  // it registered nothing. The reload flag below is tested the same way.
  mgr::g().registry_changed = false;
  EXPECT_EQ(run_command("plugins.register", {{"plugins", {{{"id", "vst3:only-id"}}}}}),
            (json{{"data", {{"registered", 0}, {"errors", {"missing field `name`"}}}}}));
  EXPECT_TRUE(mgr::g().registry_changed.exchange(false));
  mgr::g().reload_all = false;
  EXPECT_EQ(run_command("plugins.reload", json::object()), (json{{"data", json::object()}}));
  EXPECT_TRUE(mgr::g().reload_all.exchange(false));

  mgr::set_channel_maker(in_process);
  HostRun run("answer");
  ASSERT_NE(run.conn, nullptr);
  mgr::StartRequest req;
  req.key = "editor-key";
  req.type_id = "clap:api-synth";
  req.name = "Api Synth";
  auto inst = mgr::start_instance(req);
  ASSERT_TRUE(inst);
  mgr::g().owner_hwnd = 0;
  struct Case {
    json args;
    std::string sent;  // the editor request's fields after "cmd", "id" and "inst"
  } cases[] = {
      {{{"open", "no"}}, R"("owner":"0","title":"Api Synth")"},
      {{{"ownerHwnd", "+42"}, {"title", "Mine"}}, R"("owner":"42","title":"Mine")"},
      {{{"open", false}, {"ownerHwnd", -1}, {"title", 5}}, R"("owner":"0","title":"Api Synth")"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    c.args["key"] = "editor-key";
    EXPECT_EQ(run_command("plugins.editor", c.args), (json{{"data", nullptr}}));
    // Only a JSON false closes the editor. The text "no" in the first case still opens it.
    const std::string cmd = c.args.value("open", json(true)) == false ? "closeEditor" : "openEditor";
    // next_id is the number to be given out next, so one less is the last request sent, which must
    // be this editor command. Matching from "cmd" to the line's end also pins the field order.
    EXPECT_NE(fakehost::read_file(run.log.file("requests.txt"))
                  .find(R"({"cmd":")" + cmd + R"(","id":)" + std::to_string(run.conn->next_id.load() - 1) +
                        R"(,"inst":)" + std::to_string((*inst)->number) + "," + c.sent + "}\n"),
              std::string::npos);
  }
  // A configured handle is the default; "0x10" falls back to it.
  EXPECT_EQ(run_command("plugins.configure", {{"ownerHwnd", "77"}, {"hostExe", ""}}), (json{{"data", json::object()}}));
  EXPECT_EQ(run_command("plugins.editor", {{"key", "editor-key"}, {"ownerHwnd", "0x10"}}), (json{{"data", nullptr}}));
  EXPECT_NE(fakehost::read_file(run.log.file("requests.txt")).find(R"("owner":"77")"), std::string::npos);
  EXPECT_EQ(run_command("plugins.state", {{"key", "editor-key"}}), (json{{"data", {{"state", "c3RhdGU="}}}}));
  (*inst)->channel.word(off::status).store(shm::Ok);
  // With no "keys", the answer covers the running instance, listed under its key.
  EXPECT_EQ(run_command("plugins.states", json::object()),
            (json{{"data", {{"states", {{"editor-key", "c3RhdGU="}}}, {"errors", json::array()}}}}));
  (*inst)->crashed = true;
  // The flag alone makes the command refuse; the fake host is still running and would have
  // answered.
  EXPECT_EQ(run_command("plugins.editor", {{"key", "editor-key"}}),
            (json{{"message", "Api Synth is not running (it crashed or failed to load). Use Reload plugins."}}));
  mgr::g().owner_hwnd = 0;
  mgr::set_channel_maker(shm::Channel::create);
}

}  // namespace api_test
