// What sample-playing channels play: multisample sets, time-stretched clip
// variants with their background jobs, and slice sets.

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "dsp/device.h"
#include "dsp/instruments/audioclip.h"
#include "dsp/instruments/multisampler/set.h"
#include "dsp/instruments/slicer.h"
#include "dsp/sample_data.h"
#include "engine/compile/compile.h"
#include "engine/media/samples.h"
#include "engine/media/warp.h"
#include "engine/model/model_ext.h"

namespace engine::compile {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxSlices = 128;

// The tempo the program plays at.
double variant_bpm(double bpm) { return std::isfinite(bpm) ? std::clamp(bpm, 10.0, 999.0) : 140.0; }

}  // namespace

std::shared_ptr<const dsp::instruments::multisampler::set::MultiSampleSet> Session::multi_for(const fs::path& path) {
  auto fail = [&](const std::string& text) {
    auto hint = samples::missing_pack_hint(path, packs_dir_);
    warn_once(fmt::format("sample-fail:{}", path.string()), hint ? *hint : text);
  };
  auto known = cache_->lookup_multi(path);
  if (!known && sample_loader_) {
    if (loading_.insert(samples::path_key(path)).second) sample_loader_->send(path.string());
    return nullptr;
  }
  auto got = known ? std::move(*known) : cache_->load_multi(path);
  if (!got) {
    fail(got.error());
    return nullptr;
  }
  const auto& set = *got;
  auto report_key = fmt::format("multi-report:{}", set->id);
  met_.insert(report_key);
  if (warned_.insert(std::move(report_key)).second)
    for (const auto& [level, text] : set->report) log.emplace_back(level, text);
  return set;
}

std::optional<variants::VariantKey> Session::clip_variant(const std::string& channel, const std::string& type,
                                                          const std::vector<dsp::ParamSpec>& specs,
                                                          const std::vector<float>& values, double tempo,
                                                          const fs::path& path, const model_ext::WarpMap* warp) {
  if (type != "zelvo.audioclip") return std::nullopt;
  static const std::vector<dsp::ParamSpec> own = dsp::instruments::audioclip::param_specs();
  auto read = [&](std::string_view id) {
    auto mine = std::find_if(own.begin(), own.end(), [&](const dsp::ParamSpec& p) { return p.id == id; });
    auto at = std::find_if(specs.begin(), specs.end(), [&](const dsp::ParamSpec& p) { return p.id == id; });
    const auto index = static_cast<std::size_t>(at - specs.begin());
    float v = mine != own.end() ? mine->default_value : 0.0f;
    if (at != specs.end()) v = index < values.size() && std::isfinite(values[index]) ? values[index] : at->default_value;
    return mine != own.end() ? static_cast<double>(dsp::clamp_to_spec(*mine, v)) : static_cast<double>(v);
  };
  const double pitch = read("pitch"), formant = read("formant"), sync = read("tempo_sync"), src_bpm = read("src_bpm"),
               stretch = read("stretch");
  const double bpm = std::isfinite(tempo) && tempo > 0.0 ? tempo : 140.0;
  double ratio = stretch;
  bool cannot_follow = false;
  if (sync >= 0.5) {
    if (src_bpm > 0.0)
      ratio = stretch * src_bpm / bpm;
    else
      cannot_follow = true;
  }
  auto [key, warning] =
      variants::VariantKey::warped(path, samples::file_time(path), formant >= 0.5, warp, ratio, pitch, tempo);
  if (warning)
    warn_once(fmt::format("warp:{}:{}", channel, *warning), fmt::format("Audio clip channel {}: {}", channel, *warning));
  if (cannot_follow && (!key.warp || key.warp->markers.size() < 2))
    warn_once(fmt::format("src-bpm:{}", channel),
              fmt::format("Audio clip channel {} follows the tempo but its Source BPM is 0 (unknown); set Source BPM "
                          "to stretch it",
                          channel));
  if (key.ratio == variants::kUnitRatio && key.pitch == 0 && !key.warp) return std::nullopt;
  return key;
}

variants::Found Session::make_variant(const variants::VariantKey& key, std::shared_ptr<const dsp::SampleData> source) {
  if (variant_tx_) {
    if (jobs_.contains(key)) return variants::Missing{};
    auto flag = std::make_shared<std::atomic<bool>>(false);
    if (!variant_tx_->send(variants::VariantJob{key, std::move(source), flag}))
      return variants::Failed{fmt::format("Could not time-stretch {}: the stretch worker is not running", key.describe())};
    jobs_.emplace(key, std::move(flag));
    return variants::Missing{};
  }
  auto outcome = variants::run_job(cache_->variants(), variants::VariantJob{key, std::move(source), job_flag});
  if (auto* failed = std::get_if<variants::Failed>(&outcome)) return std::move(*failed);
  if (std::holds_alternative<variants::Skipped>(outcome)) return variants::Missing{};
  if (double secs = std::get<variants::Done>(outcome).seconds; secs > 0)
    log.emplace_back("info", fmt::format("Time-stretched {} in {:.2f} s", key.describe(), secs));
  auto found = cache_->variants().lookup(key);
  if (std::holds_alternative<std::shared_ptr<const dsp::SampleData>>(found)) return found;
  return variants::Failed{fmt::format("Could not keep the stretched copy of {} in memory", key.describe())};
}

void Session::variant_step(const std::string& id, const std::string& type, const dsp::PluginDescriptor& desc,
                           const std::vector<float>& values, double tempo, const model::Generator& gen,
                           ChannelMedia& media) {
  auto key = clip_variant(id, type, desc.params, values, tempo, *media.path, gen.warp ? &*gen.warp : nullptr);
  if (!key) return;
  wanted_.insert(*key);
  auto found = cache_->variants().lookup(*key);
  if (std::holds_alternative<variants::Missing>(found) && !jobs_.contains(*key)) found = make_variant(*key, media.sample);
  if (auto* ready = std::get_if<std::shared_ptr<const dsp::SampleData>>(&found)) {
    media.sample = *ready;
    media.variant = std::move(key);
    return;
  }
  const fs::path path = *media.path;
  media.sample = nullptr;
  media.path.reset();
  if (auto* failed = std::get_if<variants::Failed>(&found)) {
    warn_once(fmt::format("variant-fail:{}", failed->message), fmt::format("{}; the clip stays silent", failed->message));
    return;
  }
  // Pending. An instrument that plays the same file with the same timing
  // keeps playing its old variant until the new one is ready, so a change
  // of pitch alone is heard late rather than as a gap.
  waiting_channels.push_back(id);
  auto old = instruments.find(id);
  if (old == instruments.end() || !old->second.installed || old->second.type_id != type || !old->second.sample_path ||
      !samples::same_path(*old->second.sample_path, path))
    return;
  const auto& was = old->second.variant;
  const std::uint64_t old_ratio = was ? was->ratio : variants::kUnitRatio;
  const std::uint64_t old_timing = was && was->warp ? was->warp->timing_hash() : 0;
  const std::uint64_t new_timing = key->warp ? key->warp->timing_hash() : 0;
  if (old_ratio != key->ratio || old_timing != new_timing) return;
  media.path = old->second.sample_path;
  media.variant = was;
}

void Session::variant_prepass(const model::Model& m) {
  if (variant_tx_) return;
  std::vector<std::pair<variants::VariantKey, std::shared_ptr<const dsp::SampleData>>> collected;
  variants::KeySet seen;
  const double tempo = variant_bpm(m.transport.bpm);
  for (const auto& [id, ch] : m.channels) {
    const model::Generator& gen = ch.generator;
    if (gen.type != "zelvo.audioclip" || !gen.sample_id) continue;
    auto ref = m.samples.find(*gen.sample_id);
    if (ref == m.samples.end()) continue;
    auto path = resolve(ref->second.path);
    if (!path) continue;
    auto desc = descriptor(gen.type);
    if (!desc) continue;
    auto key = clip_variant(id, gen.type, desc->params, param_values(desc.get(), gen.params), tempo, *path,
                            gen.warp ? &*gen.warp : nullptr);
    if (!key || seen.contains(*key)) continue;
    seen.insert(*key);
    if (!std::holds_alternative<variants::Missing>(cache_->variants().lookup(*key))) continue;
    if (auto source = sample_for(*path)) collected.emplace_back(std::move(*key), std::move(source));
  }
  if (collected.empty()) return;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> names;
  for (const auto& [key, source] : collected) names.push_back(key.describe());
  const std::size_t count = collected.size();
  auto failures = variants::compute_all(cache_->variants(), std::move(collected), job_flag, variant_progress);
  // A cancelled render makes nothing; it has nothing to report either.
  if (failures.size() < count && !job_flag->load())
    log.emplace_back("info", fmt::format("Time-stretched {} clip(s) in {:.2f} s: {}", count - failures.size(),
                                         std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                                         fmt::join(names, ", ")));
}

// After the channel pass: jobs nobody wants any more are cancelled, and the
// variants this program plays are pinned.
void Session::variant_bookkeeping() {
  if (variant_tx_) {
    std::erase_if(jobs_, [&](const auto& job) {
      if (wanted_.contains(job.first)) return false;
      job.second->store(true);
      return true;
    });
    cache_->variants().set_pins(wanted_);
  }
  for (auto& line : cache_->variants().drain_logs()) log.push_back(std::move(line));
  std::sort(waiting_channels.begin(), waiting_channels.end());
}

void Session::variant_done(const variants::VariantKey& key) { jobs_.erase(key); }

std::shared_ptr<const dsp::instruments::slicer::SliceSet> Session::slice_set(const model::Generator& gen) {
  using dsp::instruments::slicer::Slice;
  if (gen.type != "zelvo.slicer" || !gen.slices) return nullptr;
  std::vector<Slice> all;
  for (const auto& marker : *gen.slices) {
    if (!std::isfinite(marker.sec) || marker.sec < 0.0) continue;
    Slice s;
    s.start = marker.sec == 0.0 ? 0.0 : marker.sec;  // -0 starts at 0
    s.pitch = marker.pitch && std::isfinite(*marker.pitch) ? static_cast<float>(std::clamp(*marker.pitch, -48.0, 48.0))
                                                           : 0.0f;
    s.gain = marker.gain && std::isfinite(*marker.gain) ? static_cast<float>(std::clamp(*marker.gain, 0.0, 4.0)) : 1.0f;
    s.reverse = marker.reverse.value_or(false);
    all.push_back(s);
  }
  std::stable_sort(all.begin(), all.end(), [](const Slice& a, const Slice& b) { return a.start < b.start; });
  std::vector<Slice> kept;
  for (const Slice& s : all) {
    if (kept.size() == kMaxSlices) break;
    if (kept.empty() || s.start - kept.back().start >= 1e-9) kept.push_back(s);
  }
  if (kept.empty()) return nullptr;
  return std::make_shared<const dsp::instruments::slicer::SliceSet>(std::move(kept));
}

}  // namespace engine::compile
