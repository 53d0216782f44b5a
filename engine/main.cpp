// Entry of zelvo-studio-engine: reads the command line and runs one mode.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/args.h"
#include "engine/audio.h"
#include "engine/cli_render.h"
#include "engine/compile.h"
#include "engine/control.h"
#include "engine/core.h"
#include "engine/factories.h"
#include "engine/midi.h"
#include "engine/plugins.h"
#include "engine/protocol.h"
#include "engine/record.h"
#include "engine/samples.h"
#include "engine/telemetry.h"
#include "engine/version.h"
#include "pluginclient/manager.h"
#include "pluginclient/registry.h"

namespace fs = std::filesystem;

namespace engine {
namespace {

// The length comes from the string, so an embedded zero byte does not end the text. Flushing here
// means the text is out before the process ends, whichever way it ends.
void say(FILE* f, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

// On Linux this link names the running binary: /opt/x/bin/engine gives /opt/x/bin/../factory. When
// the link cannot be read, the relative "factory" is taken from the working directory.
fs::path default_factory_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return "factory";
  return exe.parent_path() / ".." / "factory";
}

// Builds the parts of the running engine, connects them and hands them to control::Engine, whose
// run() occupies this thread. It ends through exit_now, not by returning a status.
int serve(const Args& args, const DeviceFactories& factories, fs::path factory_dir) {
  auto out = std::make_shared<protocol::Out>();
  auto shared = core::Shared::create();
  // Each ring is split into two ends. The core takes the command reader and the garbage and scope
  // writers; control and telemetry get the opposite ends.
  auto [cmd_tx, cmd_rx] = rt::ring<core::Cmd>(1024);
  auto [garbage_tx, garbage_rx] = rt::ring<core::Garbage>(4096);
  auto [scope_tx, scope_rx] = rt::ring<float>(32768);
  core::Core core(shared, std::move(cmd_rx), std::move(garbage_tx), std::move(scope_tx), 48000.0f);
  midi::epoch();
  // The pair is split: the rt half goes into the core, the ctl half to the control engine. Both
  // attach calls must come before the core is moved into its cell below.
  auto live = record::live_channels(shared->live_input);
  record::LiveRt::attach(core, std::move(live.rt));
  if (auto ends = shared->clock->take_rt()) clock::ClockRt::attach(core, std::move(*ends));
  auto cell = std::make_shared<rt::TryCell<core::Core>>(std::move(core));
  auto names = std::make_shared<compile::SharedNames>();

  telemetry::Endpoint endpoint;
  // A failed start is logged and not fatal: the endpoint keeps its default port and token, and the
  // engine goes on.
  if (auto t = telemetry::start(shared, names, std::move(scope_rx), out)) {
    endpoint = *t;
  } else {
    out->log("error", fmt::format("Telemetry server failed to start: {}", t.error()));
  }
  auto devices = audio::DeviceManager::start(cell, out, !args.no_audio);
  auto cache = samples::SampleCache::create();

  control::StartItems items;
  items.devices = std::move(devices);
  items.live = std::move(live.ctl);
  items.telemetry_port = endpoint.port;
  items.telemetry_token = endpoint.token;
  items.factory_dir = std::move(factory_dir);
  if (args.packs_dir) items.packs_dir = fs::path(*args.packs_dir);
  items.out = out;
  items.factories = factories;
  items.cache = std::move(cache);
  items.shared = shared;
  items.core = cell;
  items.cmds = std::move(cmd_tx);
  items.garbage = std::move(garbage_rx);
  items.names = names;
  auto engine = control::Engine::create(std::move(items));
  engine->run();
  // Background threads still run: end without static destructors.
  control::exit_now(0);
}

// Returns the exit status: 2 for a bad command line, 1 for a mode that cannot run, else 0 or what
// the render gives. The checks run in order, so --help wins over --version when both are given.
int run_main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // a closed pipe is an ignored write error, not a death
  // Skips the program name; with argc 0 the range is simply empty.
  std::vector<std::string> argv_list(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = parse_args::parse(argv_list);
  if (!parsed) {
    say(stderr, parsed.error() + "\n");
    return 2;
  }
  const Args& args = *parsed;
  if (args.help) {
    say(stdout, usage_text() + "\n");
    return 0;
  }
  if (args.version) {
    say(stdout, fmt::format("zelvo-studio-engine {}\n", version()));
    return 0;
  }
  DeviceFactories factories = stock_factories();
  fs::path factory_dir = args.factory_dir ? fs::path(*args.factory_dir) : default_factory_dir();
  if (args.dump_catalog) {
    if (!factories.descriptors) {
      say(stderr, "The device catalogue is not part of this build of the engine yet\n");
      return 1;
    }
    say(stdout, plugins::catalog_text(factories) + "\n");
    return 0;
  }
  if (args.gen_factory) {
    say(stderr, fmt::format("Failed to generate the factory sounds in {}: {}\n", *args.gen_factory,
                            "the factory sound generator is not part of this build of the engine yet"));
    return 1;
  }
  // Host and plugins are set up before the render and serve branches, so both modes start with
  // them in place.
  if (args.plugin_host) pluginclient::manager::set_host_exe(*args.plugin_host);
  if (args.plugins) {
    // A plugin list that cannot be registered gives a warning, and the chosen mode still runs.
    auto n = pluginclient::registry::register_file(*args.plugins);
    if (n) say(stderr, fmt::format("[info] registered {} third-party plugins from {}\n", *n, *args.plugins));
    else say(stderr, fmt::format("[warn] {}\n", n.error()));
  }
  if (args.render) {
    int status = cli_render(args, *args.render, factories, std::move(factory_dir));
    // Flushed here because main passes the status to exit_now and does not return it.
    std::fflush(stdout);
    std::fflush(stderr);
    return status;
  }
  return serve(args, factories, std::move(factory_dir));
}

}  // namespace
}  // namespace engine

int main(int argc, char** argv) {
  int status = engine::run_main(argc, argv);
  engine::control::exit_now(status);
}
