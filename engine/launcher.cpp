#include "engine/launcher.h"

namespace engine::launcher {

LaunchShared::LaunchShared() {
  for (auto& c : playing) c.store(0xFFFFFFFFu, std::memory_order_relaxed);
  for (auto& c : queued) c.store(0xFFFFFFFFu, std::memory_order_relaxed);
  for (auto& c : progress) c.store(0.0f, std::memory_order_relaxed);
  for (auto& c : overridden) c.store(false, std::memory_order_relaxed);
  auto [tx, rx] = rt::ring<LaunchRecMsg>(kRing);
  producer_ = std::move(tx);
  consumer_ = std::move(rx);
}

std::optional<rt::Producer<LaunchRecMsg>> LaunchShared::take_producer() {
  std::lock_guard lk(mu_);
  return std::exchange(producer_, std::nullopt);
}

std::optional<rt::Consumer<LaunchRecMsg>> LaunchShared::take_consumer() {
  std::lock_guard lk(mu_);
  return std::exchange(consumer_, std::nullopt);
}

// The clip launcher is not part of this build yet: no grid presses arrive and
// its commands are answered as unknown.
std::unique_ptr<LauncherCtl> LauncherCtl::create(const std::shared_ptr<core::Shared>&,
                                                 std::shared_ptr<midi::MidiSink> sink) {
  auto c = std::make_unique<LauncherCtl>();
  c->sink_ = std::move(sink);
  return c;
}

std::vector<LaunchCmd> LauncherCtl::tick(compile::Session&, protocol::Out&) { return {}; }

CommandResult LauncherCtl::command(std::string_view, const nlohmann::json&, compile::Session&) {
  return {Outcome::not_handled(), {}};
}

}  // namespace engine::launcher
