#include "engine/compile.h"

#include "engine/core.h"
#include "engine/program.h"
#include "engine/samples.h"
#include "engine/variants.h"

namespace engine::compile {

std::optional<std::uint32_t> SlotAlloc::get(const std::string& id) const {
  auto it = slots_.find(id);
  if (it == slots_.end()) return std::nullopt;
  return it->second;
}

Session::Session(DeviceFactories factories, std::shared_ptr<samples::SampleCache> cache,
                 std::filesystem::path factory_dir, channel::Sender<std::string> sample_loader, float sample_rate)
    : build_sample_rate(sample_rate),
      factories_(factories),
      cache_(std::move(cache)),
      factory_dir_(std::move(factory_dir)),
      sample_loader_(std::move(sample_loader)) {}

Session::~Session() = default;

void Session::set_variant_sender(channel::Sender<variants::VariantJob> tx) {
  variant_tx_ = std::make_unique<channel::Sender<variants::VariantJob>>(std::move(tx));
}

// The graph compiler is not part of this build yet: a build carries the
// project version and no program, so the audio thread confirms the version
// and keeps playing silence.
std::unique_ptr<program::Batch> Session::build(bool full) {
  auto b = std::make_unique<program::Batch>();
  b->version = version;
  b->reset_transport = full;  // a project load stops, rewinds and ends a crash's muting
  return b;
}

void Session::take_warnings(model::Warnings& warnings) {
  for (std::string& text : warnings.drain_messages()) log.emplace_back("warn", std::move(text));
}

void Session::forget_instances() {}
void Session::forget_plugins(bool) {}
void Session::sample_loaded(const std::string&) {}
void Session::variant_done(const variants::VariantKey&) {}
std::set<std::string> Session::referenced_samples() const { return {}; }
bool Session::refresh_latencies(const core::Shared&) { return false; }
std::string Session::master_id() const { return model.master_id; }

std::shared_ptr<const model::Model> Session::snapshot() const {
  return std::make_shared<const model::Model>(model.clone());
}

}  // namespace engine::compile
