/*
 * Creates the parts of serve mode in dependency order and hands them to the control engine in one
 * StartItems. Each ring is split here: the core gets the ends the audio side uses, while telemetry
 * and the control engine get the others. The core is completed as a plain local object and only
 * then moved into the cell shared by the device manager and the engine.
 */
#include "engine/control/serve.h"

#include <fmt/format.h>

#include "engine/compile/compile.h"
#include "engine/core/core.h"
#include "engine/core/midi.h"
#include "engine/core/record.h"
#include "engine/io/audio.h"
#include "engine/io/telemetry.h"
#include "engine/media/samples.h"
#include "engine/protocol/protocol.h"

namespace engine::serve {

namespace fs = std::filesystem;

std::unique_ptr<control::Engine> start(const Args& args, const DeviceFactories& factories, fs::path factory_dir,
                                       std::shared_ptr<protocol::Out> out) {
  auto shared = core::Shared::create();
  auto [cmd_tx, cmd_rx] = rt::ring<core::Cmd>(1024);
  // Room for two full batches (every instrument and effect slot replaced).
  auto [garbage_tx, garbage_rx] = rt::ring<core::Garbage>(16384);
  auto [scope_tx, scope_rx] = rt::ring<float>(32768);
  core::Core core(shared, std::move(cmd_rx), std::move(garbage_tx), std::move(scope_tx), 48000.0f);
  // Fixed before any real-time thread exists, so no callback initialises it.
  midi::epoch();
  auto live = record::live_channels(shared->live);
  core.attach_live(std::move(live.rt));
  if (auto ends = shared->clock->take_rt()) core.attach_clock(std::move(*ends));
  // Everything must be attached to the core before this move, because from here on it is reached
  // through the cell.
  auto cell = std::make_shared<rt::TryCell<core::Core>>(std::move(core));
  auto names = std::make_shared<compile::SharedNames>();

  telemetry::Endpoint endpoint;
  // A telemetry failure is only logged: endpoint keeps its default values and start-up goes on.
  if (auto t = telemetry::start(shared, names, std::move(scope_rx))) endpoint = *t;
  else out->log("error", fmt::format("Telemetry server failed to start: {}", t.error()));

  control::StartItems items;
  items.devices = audio::DeviceManager::start(cell, out, !args.no_audio);
  items.cache = samples::SampleCache::create(
      [out](std::string_view level, std::string_view message) { out->log(level, message); });
  if (args.packs_dir) items.packs_dir = fs::path(*args.packs_dir);
  items.live = std::move(live.ctl);
  items.telemetry_port = endpoint.port;
  items.telemetry_token = endpoint.token;
  items.factory_dir = std::move(factory_dir);
  // Moved last among the uses of out; the sample cache's callback holds its own copy.
  items.out = std::move(out);
  items.factories = factories;
  items.shared = std::move(shared);
  items.core = std::move(cell);
  items.cmds = std::move(cmd_tx);
  items.garbage = std::move(garbage_rx);
  items.names = std::move(names);
  return control::Engine::create(std::move(items));
}

}  // namespace engine::serve
