// Entry of zelvo-studio-engine: reads the command line and runs one mode.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/threads.h"
#include "engine/compile/plugins.h"
#include "engine/control/args.h"
#include "engine/control/cli_factory.h"
#include "engine/control/cli_render.h"
#include "engine/control/control.h"
#include "engine/control/serve.h"
#include "engine/control/stop_signals.h"
#include "engine/control/version.h"
#include "engine/core/factories.h"
#include "engine/io/audio_jack.h"
#include "engine/protocol/protocol.h"
#include "pluginclient/manager.h"
#include "pluginclient/registry.h"

namespace fs = std::filesystem;

namespace engine {
namespace {

void say(FILE* f, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

fs::path default_factory_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return "factory";
  return exe.parent_path() / ".." / "factory";
}

// Every JACK client of ours opens and closes inside the JACK gate. The end
// holds it, so that none is halfway through its open or close when the
// process ends: the server would be left on a request that never finishes,
// and the next client's open would wait on it. A close still going after
// 2 s is taken to be stuck.
void hold_jack_gate() {
  auto held = std::make_shared<std::promise<void>>();
  auto f = held->get_future();
  const bool ok = threads::spawn_detached("jack-end", [held] {
    auto gate = audio_jack::enter_gate();
    held->set_value();
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));  // until the process ends
  });
  if (ok) f.wait_for(std::chrono::seconds(2));
}

int serve(const Args& args, const DeviceFactories& factories, fs::path factory_dir) {
  // Before start-up, so that a signal during it still ends the engine in order.
  if (!stop_signals::install()) say(stderr, "[engine] cannot watch for SIGTERM, SIGINT and SIGHUP\n");
  auto out = std::make_shared<protocol::Out>();
  auto engine = serve::start(args, factories, std::move(factory_dir), out);
  // A second signal waits for the end the first began: the take in
  // progress finished on disk and told; that takes milliseconds unless the
  // disk is stuck.
  stop_signals::set_finisher(engine->take_finisher(std::chrono::seconds(3)));
  engine->run();
  hold_jack_gate();
  // Background threads still run: end without static destructors.
  control::exit_now(0, out.get());
}

int run_main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // a closed pipe is an ignored write error, not a death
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
    say(stdout, plugins::catalog_text(factories) + "\n");
    return 0;
  }
  if (args.gen_factory) return cli_factory(*args.gen_factory);
  if (args.plugin_host) pluginclient::manager::set_host_exe(*args.plugin_host);
  if (args.plugins) {
    auto n = pluginclient::registry::register_file(*args.plugins);
    if (n) say(stderr, fmt::format("[info] registered {} third-party plugins from {}\n", *n, *args.plugins));
    else say(stderr, fmt::format("[warn] {}\n", n.error()));
  }
  if (args.render) {
    int status = cli_render(args, *args.render, factories, std::move(factory_dir));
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
