#pragma once
// The control thread's compiler session: it owns the project model and its
// version and turns them into batches for the audio thread.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/channel.h"
#include "engine/factories.h"
#include "engine/model.h"

namespace engine::program {
struct Batch;
}
namespace engine::samples {
class SampleCache;
}
namespace engine::variants {
struct VariantJob;
struct VariantKey;
}  // namespace engine::variants
namespace engine::core {
struct Shared;
}

namespace engine::compile {

// Slot-to-id tables of the last build, read by telemetry.
struct Names {
  std::vector<std::string> channels;
  std::vector<std::string> inserts;
  std::vector<std::string> slots;
};

// The shared, mutex-guarded copy of the names that telemetry reads.
struct SharedNames {
  std::mutex mu;
  Names names;
};

// Stable slot numbers of channel ids.
class SlotAlloc {
 public:
  std::optional<std::uint32_t> get(const std::string& id) const;

 private:
  std::map<std::string, std::uint32_t> slots_;
};

using LogLine = std::pair<std::string, std::string>;  // (level, text)

class Session {
 public:
  Session(DeviceFactories factories, std::shared_ptr<samples::SampleCache> cache, std::filesystem::path factory_dir,
          channel::Sender<std::string> sample_loader, float sample_rate);
  ~Session();

  void set_packs_dir(std::optional<std::filesystem::path> packs) { packs_dir_ = std::move(packs); }
  void set_variant_sender(channel::Sender<variants::VariantJob> tx);

  // Compiles the model into a batch stamped with the project version. Never
  // fails: an internal fault becomes an "error" log line and a batch without
  // a new program.
  std::unique_ptr<program::Batch> build(bool full);

  // Moves the project-data warnings of one load or apply into the log as
  // "warn" lines; the next rebuild prints them.
  void take_warnings(model::Warnings& warnings);

  void forget_instances();
  void forget_plugins(bool all);
  void sample_loaded(const std::string& path);
  void variant_done(const variants::VariantKey& key);
  std::set<std::string> referenced_samples() const;
  bool refresh_latencies(const core::Shared& shared);

  // A private deep copy of the project model for an offline render, so later
  // edits never reach a render in progress.
  std::shared_ptr<const model::Model> snapshot() const;

  // The model's master insert id (empty when the project has none).
  std::string master_id() const;

  // Replaced whole by "loadProject", edited in place by "apply".
  model::Model model;
  std::uint64_t version = 0;
  float build_sample_rate = 48000.0f;
  std::vector<LogLine> log;
  Names names;
  SlotAlloc slots;
  std::vector<std::string> waiting_channels;

 private:
  DeviceFactories factories_;
  std::shared_ptr<samples::SampleCache> cache_;
  std::filesystem::path factory_dir_;
  std::optional<std::filesystem::path> packs_dir_;
  channel::Sender<std::string> sample_loader_;
  std::unique_ptr<channel::Sender<variants::VariantJob>> variant_tx_;
};

}  // namespace engine::compile
