/*
 * Compiles the project model into batches for the audio thread. Each build runs one pass that
 * assigns slots to inserts, channels and patterns, fills a new program and notes which devices to
 * install or drop. Device records and slot numbers live on between builds, so unchanged ids keep
 * their slots. If a pass throws, its batch is discarded, an empty one carries the version instead,
 * and the next build first clears the carried-over state. Samples and descriptors are looked up
 * along the way, and problems are logged once for as long as they last.
 */
#include "engine/compile/compile.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include <fmt/format.h>

#include "dsp/catalog.h"
#include "dsp/device.h"
#include "engine/compile/launcher_compile.h"
#include "engine/core/core.h"
#include "engine/core/program.h"
#include "engine/core/rack.h"
#include "engine/core/tempo_map.h"
#include "engine/media/samples.h"
#include "engine/media/variants.h"
#include "pluginclient/registry.h"

namespace engine::compile {

namespace fs = std::filesystem;

namespace {

// A range no value can be clamped into: the device cannot be driven safely.
bool spec_broken(const dsp::ParamSpec& p) { return std::isnan(p.min) || std::isnan(p.max) || p.min > p.max; }

// Tells plugin types from built-in ones by prefix alone, so "clap:abc" counts as hosted.
bool hosted(std::string_view type) { return type.starts_with("vst3:") || type.starts_with("clap:"); }

}  // namespace

Session::Session(DeviceFactories factories, std::shared_ptr<samples::SampleCache> cache, fs::path factory_dir,
                 std::optional<channel::Sender<std::string>> sample_loader, float sample_rate)
    : build_sample_rate(sample_rate),
      factories_(factories),
      cache_(std::move(cache)),
      factory_dir_(std::move(factory_dir)),
      sample_loader_(std::move(sample_loader)) {
  launcher = std::make_unique<launcher::LauncherCompiler>();
  if (factories_.descriptors)
    for (auto& d : factories_.descriptors()) {
      // The id is copied first because the descriptor it belongs to is moved away in the next
      // statement.
      std::string id = d.id;
      catalog_.insert_or_assign(std::move(id), std::make_shared<const dsp::PluginDescriptor>(std::move(d)));
    }
  for (auto& d : dsp::catalog::rack_descriptors()) {
    std::string id = d.id;
    // Rack descriptors only fill gaps: an id the factories already described keeps the factories'
    // descriptor.
    if (!catalog_.contains(id)) catalog_.emplace(std::move(id), std::make_shared<const dsp::PluginDescriptor>(std::move(d)));
  }
}

Session::~Session() = default;

void Session::set_variant_sender(channel::Sender<variants::VariantJob> tx) {
  variant_tx_ = std::make_unique<channel::Sender<variants::VariantJob>>(std::move(tx));
}

std::unique_ptr<program::Batch> Session::build(bool full) {
  // Has to run before the pass, which would otherwise build on records and slots from the failed
  // one.
  if (start_over_) start_over();
  // A loaded project reports every problem it has, whatever an earlier one said.
  if (full) warned_.clear();
  auto batch = std::make_unique<program::Batch>();
  batch->version = version;
  batch->reset_transport = full;  // a project load stops, rewinds and ends a crash's muting
  // During the pass the member is an empty model, so code called from it must use the model it is
  // handed. The project is moved back below after success and after a caught exception alike.
  model::Model m = std::move(model);
  model = model::Model();
  bool failed = false;
  try {
    pass(m, *batch);
  } catch (const std::exception&) {
    failed = true;
  }
  model = std::move(m);
  if (!failed) {
    // A problem this build no longer meets is forgotten, so it is reported
    // again should it come back.
    warned_ = std::move(met_);
    met_.clear();
    // Runs after the pass because it needs to know which slots this batch refills.
    retire_stale(*batch);
    return batch;
  }
  log.emplace_back("error", "Internal error while compiling the project; the previous state keeps playing");
  // The clearing waits for the next build; until then the records may still be half updated.
  start_over_ = true;
  // A fresh batch, so that nothing the failed pass had already queued reaches the audio thread.
  auto empty = std::make_unique<program::Batch>();
  empty->version = version;
  empty->reset_transport = full;
  return empty;
}

// Forgets everything a half-done pass may have left behind. Every device is
// then created anew and the first good program replaces the old one whole.
void Session::start_over() {
  // Slots of installed devices are noted before the allocators are replaced, since only the old
  // allocators can map ids to them.
  start_over_ = false;
  for (const auto& [id, rec] : instruments)
    if (auto slot = channel_slots.get(id); slot && rec.installed) stale_instruments_.push_back(*slot);
  for (const auto& [key, rec] : effects)
    if (auto slot = effect_slots.get(key); slot && rec.installed) stale_effects_.push_back(*slot);
  instruments.clear();
  effects.clear();
  channel_slots = SlotAlloc(channel_slots.capacity());
  insert_slots = SlotAlloc(insert_slots.capacity());
  effect_slots = SlotAlloc(effect_slots.capacity());
  pattern_slots = SlotAlloc(pattern_slots.capacity());
  launcher = std::make_unique<launcher::LauncherCompiler>();
  targets_.clear();
  device_targets_.clear();
  waiting_channels.clear();
}

// After a failed pass every device is built anew; those whose slot nothing
// refills now are dropped so none outlives the program it belonged to.
void Session::retire_stale(program::Batch& batch) {
  // Queues a null device for each stale slot the batch does not mention. With stale slots 2 and 5
  // and a new device for 5, only slot 2 gets a null entry.
  auto retire = [](auto& list, std::vector<std::uint32_t>& stale) {
    for (std::uint32_t slot : stale)
      if (std::none_of(list.begin(), list.end(), [&](const auto& e) { return e.first == slot; }))
        list.emplace_back(slot, nullptr);
    stale.clear();
  };
  retire(batch.instruments, stale_instruments_);
  retire(batch.effects, stale_effects_);
}

// The slot passes: inserts in mixer order, then channels and patterns keep
// their numbers from one build to the next.
void Session::pass(model::Model& m, program::Batch& batch) {
  tempo_ = tempo_program(m);
  clip_samples_.clear();
  tempo_samples_.clear();
  // Launched clips' jobs a failed pass left unsent are asked for anew.
  for (const auto& [due, job] : std::exchange(later_jobs_, {})) jobs_.erase(job.key);
  // Copies held by the previous build move aside as "last", and this build starts with an empty
  // set.
  last_copies_ = std::exchange(held_copies_, {});
  last_tempo_copies_ = std::exchange(held_tempo_copies_, {});
  variant_prepass(m);
  waiting_channels.clear();
  rack_targets.clear();  // every rack of this build plans its host anew
  auto inserts = m.ordered_insert_ids();
  // Slots of removed inserts are released before new ones are allocated, so a full table can take
  // a replacement in the same build.
  insert_slots.release_missing(std::set<std::string>(inserts.begin(), inserts.end()));
  for (const auto& id : inserts)
    if (!insert_slots.alloc(id))
      warn_once(fmt::format("ins-cap:{}", id), fmt::format("Too many mixer inserts; insert {} is ignored", id));

  std::set<std::string> channel_ids;
  for (const auto& [id, ch] : m.channels) channel_ids.insert(id);
  // A removed channel loses its slot and its record. A null entry is queued only if its device was
  // installed.
  for (const auto& [id, slot] : channel_slots.release_missing(channel_ids)) {
    auto rec = instruments.find(id);
    if (rec == instruments.end()) continue;
    if (rec->second.installed) batch.instruments.emplace_back(slot, nullptr);
    instruments.erase(rec);
  }
  std::set<std::string> pattern_ids;
  for (const auto& [id, p] : m.patterns) pattern_ids.insert(id);
  pattern_slots.release_missing(pattern_ids);
  master_check(m);

  auto prog = std::make_unique<program::Program>();
  pattern_step(m, *prog);
  channel_pass(m, batch, *prog);
  variant_bookkeeping();
  cut_groups(m, *prog);
  mixer_pass(m, batch, *prog);
  arrange(m, *prog);
  // Compares the program's targets with the last build's, so it must follow the steps that fill
  // the program.
  release_targets(*prog, batch);
  finish_pass(m);
  core::build_clock(*prog);
  batch.program = std::move(prog);
}

// Finds device parameters that were program targets in the last build and no longer are, and sends
// their recorded values again. If parameter 3 of a channel's instrument drops out, the batch gets
// index 3, the channel's slot and the record's value for it.
void Session::release_targets(const program::Program& prog, program::Batch& batch) {
  using program::AutoKind;
  // Targets are remembered by id or key, not by slot, because a freed slot can pass to another
  // host between builds.
  std::unordered_map<std::uint32_t, std::string> channel_ids, effect_keys;
  for (auto& [slot, id] : channel_slots.entries()) channel_ids.emplace(slot, std::move(id));
  for (auto& [slot, key] : effect_slots.entries()) effect_keys.emplace(slot, std::move(key));
  std::vector<DeviceTarget> now;
  for (const auto& t : prog.targets) {
    const bool instrument = t.kind == AutoKind::InstrumentParam;
    if (!instrument && t.kind != AutoKind::EffectParam) continue;
    const auto& ids = instrument ? channel_ids : effect_keys;
    if (auto id = ids.find(t.slot); id != ids.end()) now.push_back({t.kind, id->second, t.index});
  }
  for (const auto& was : device_targets_) {
    if (std::find(now.begin(), now.end(), was) != now.end()) continue;
    auto resend = [&](const auto& recs, const SlotAlloc& alloc, std::vector<program::DeviceParam>& out) {
      auto rec = recs.find(was.host);
      auto slot = alloc.get(was.host);
      // Nothing is sent if the device has gone, has no slot, is not installed or has fewer
      // parameters than before.
      if (rec == recs.end() || !slot || !rec->second.installed || was.index >= rec->second.params.size()) return;
      out.push_back({was.index, *slot, rec->second.params[was.index]});
    };
    if (was.kind == AutoKind::InstrumentParam) resend(instruments, channel_slots, batch.instrument_params);
    else resend(effects, effect_slots, batch.effect_params);
  }
  // Replaced only after the loop, which still needs the previous list.
  device_targets_ = std::move(now);
}

// The session's catalog takes precedence over the plugin registry. One parameter with an unusable
// range rejects the whole device, so callers get null just as for an unknown type.
std::shared_ptr<const dsp::PluginDescriptor> Session::descriptor(const std::string& type_id) const {
  auto it = catalog_.find(type_id);
  auto d = it != catalog_.end() ? it->second : pluginclient::registry::descriptor(type_id);
  if (!d) return nullptr;
  for (const auto& p : d->params)
    if (spec_broken(p)) return nullptr;
  return d;
}

// Gives one value per parameter in descriptor order, so a position in the result is also the
// parameter's index. Parameters the project does not set take their default, stored ids the
// descriptor lacks are ignored, and a null descriptor gives an empty list.
std::vector<float> Session::param_values(const dsp::PluginDescriptor* desc, const model::NumMap& params) {
  std::vector<float> out;
  if (!desc) return out;
  out.reserve(desc->params.size());
  for (const auto& spec : desc->params) {
    auto it = params.find(spec.id);
    float v = it == params.end() ? spec.default_value : static_cast<float>(it->second);
    out.push_back(dsp::clamp_to_spec(spec, v));
  }
  return out;
}

std::shared_ptr<const dsp::SampleData> Session::sample_for(const fs::path& path) {
  auto fail = [&](const std::string& text) { warn_once(fmt::format("sample-fail:{}", path.string()), text); };
  // The outer check asks whether the cache knows the path, the inner one whether loading it
  // worked. A known failure is not tried again here.
  if (auto known = cache_->lookup(path)) {
    if (*known) return **known;
    fail(known->error());
    return nullptr;
  }
  if (sample_loader_) {
    // With a loader the sample is requested once and null is returned for now; loading_ holds back
    // repeats until sample_loaded clears the entry.
    if (loading_.insert(samples::path_key(path)).second) sample_loader_->send(path.string());
    return nullptr;
  }
  // Without a loader the file is loaded here, and the build waits for it.
  auto loaded = cache_->load(path);
  if (loaded) return *loaded;
  fail(loaded.error());
  return nullptr;
}

// The key is noted as met every time but logged only if not yet warned about. A problem met in
// builds 1 and 2, absent in 3 and back in 4 is logged in 1 and 4.
void Session::warn_once(const std::string& key, const std::string& message) {
  met_.insert(key);
  if (warned_.insert(key).second) log.emplace_back("warn", message);
}

dsp::Result<fs::path> Session::resolve(std::string_view reference) const {
  return samples::resolve_path(reference, factory_dir_, packs_dir_, base_dir);
}

void Session::take_warnings(model::Warnings& warnings) {
  for (std::string& text : warnings.drain_messages()) log.emplace_back("warn", std::move(text));
}

// Only the records go; the slot allocators are untouched, so ids keep their numbers.
void Session::forget_instances() {
  instruments.clear();
  effects.clear();
}

// Records not installed are always dropped. With all set, installed plugins go too, while
// installed built-in devices stay.
void Session::forget_plugins(bool all) {
  auto drop = [all](const auto& rec) { return !rec.installed || (all && hosted(rec.type_id)); };
  std::erase_if(instruments, [&](const auto& e) { return drop(e.second); });
  std::erase_if(effects, [&](const auto& e) { return drop(e.second); });
}

// Lets sample_for request the path again should the cache not have it.
void Session::sample_loaded(const fs::path& path) { loading_.erase(samples::path_key(path)); }

std::set<std::string> Session::referenced_samples() const {
  std::set<std::string> out;
  for (const auto& [id, ch] : model.channels)
    for (const auto& sid : rack::generator_sample_ids(ch.generator)) {
      auto s = model.samples.find(sid);
      // Ids without a sample in the model, and paths that do not resolve, are left out silently.
      if (s == model.samples.end()) continue;
      if (auto p = resolve(s->second.path)) out.insert(p->string());
    }
  return out;
}

// Latencies the audio thread publishes for devices it has installed; a
// device reports a new one after a parameter change, for instance.
bool Session::refresh_latencies(const core::Shared& shared) {
  const std::uint64_t applied = shared.applied_version.load(std::memory_order_acquire);
  bool changed = false;
  auto follow = [&](auto& recs, const SlotAlloc& alloc, const auto& table, std::uint64_t cap) {
    for (auto& [key, rec] : recs) {
      // Until the audio thread has applied the record's version, the table may still show the
      // latency of whatever held the slot before.
      if (!rec.installed || rec.version > applied) continue;
      auto slot = alloc.get(key);
      if (!slot || *slot >= table.size()) continue;
      std::uint64_t now = std::min<std::uint64_t>(table[*slot].load(std::memory_order_relaxed), cap);
      // Compared after capping, so a channel that keeps reporting 200000 is stored as 131072 once
      // and then counts as unchanged.
      if (now == rec.latency) continue;
      rec.latency = now;
      changed = true;
    }
  };
  follow(effects, effect_slots, shared.fx_latency, UINT64_MAX);
  follow(instruments, channel_slots, shared.channel_latency, 131072);
  return changed;
}

std::string Session::master_id() const { return model.master_id; }

std::shared_ptr<const model::Model> Session::snapshot() const {
  return std::make_shared<const model::Model>(model.clone());
}

}  // namespace engine::compile
