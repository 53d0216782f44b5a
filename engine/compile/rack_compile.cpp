// Rack planning: a rack definition checked against the catalogue and the
// project, laid out as chains, targets and one flat list of parameter values.

#include "engine/compile/rack_compile.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <variant>

#include "dsp/instruments/multisampler/load.h"
#include "dsp/sample_data.h"
#include "engine/compile/compile.h"
#include "engine/model/model.h"

namespace engine::compile {

namespace rack_compile {

// Keys here must be spelled exactly as rack_plan spells them, or find misses. Parts that don't
// apply stay empty: device d1's "mix" on chain c1 becomes {c1, device, d1, mix}, while the chain's
// pan becomes {c1, chain, empty, pan}.
rack::TargetKey target_key(std::string_view chain_id, const engine::params::RackParam& what) {
  rack::TargetKey key{std::string(chain_id), "", "", ""};
  if (const auto* c = std::get_if<engine::params::ChainParam>(&what)) {
    key.scope = "chain";
    key.param = c->name;
  } else if (const auto* i = std::get_if<engine::params::InstrumentParam>(&what)) {
    key.scope = "instrument";
    key.param = i->param;
  } else if (const auto* d = std::get_if<engine::params::DeviceParam>(&what)) {
    key.scope = "device";
    key.device = d->device;
    key.param = d->param;
  }
  return key;
}

// Goes from key to target index to parameter; the index returned is the target's position in the
// plan. An unknown key, or an index past the end of params, gives nothing.
std::optional<FoundTarget> RackTargets::find(std::string_view chain_id, const engine::params::RackParam& what) const {
  auto it = keys.find(target_key(chain_id, what));
  if (it == keys.end() || it->second >= params.size()) return std::nullopt;
  const TargetParam& p = params[it->second];
  return FoundTarget{p.spec, it->second, p.value};
}

}  // namespace rack_compile

namespace {

bool rack_is_rack(std::string_view type) {
  return type == "zelvo.rack" || type == "zelvo.drumrack" || type == "zelvo.fxrack";
}

bool rack_is_hosted(std::string_view type) { return type.starts_with("vst3:") || type.starts_with("clap:"); }

// A non-finite value takes the fallback rather than the nearest limit: an infinite volume becomes
// 1, while 3 becomes 2.
float rack_clamped(double v, double fallback, double lo, double hi) {
  return static_cast<float>(std::clamp(std::isfinite(v) ? v : fallback, lo, hi));
}

// Rounds to whole keys before limiting, so 59.6 becomes 60 and 200 becomes 127.
float rack_key(double v, double fallback) {
  return static_cast<float>(std::clamp(std::isfinite(v) ? std::round(v) : fallback, 0.0, 127.0));
}

// The plain value of one device parameter: the model's value, else the default.
float rack_param_value(const dsp::ParamSpec& spec, const model::NumMap& params) {
  auto it = params.find(spec.id);
  return dsp::clamp_to_spec(spec, it == params.end() ? spec.default_value : static_cast<float>(it->second));
}

// The plan under construction: targets and their values kept in step.
struct RackPlanner {
  // A reference, so the plan must outlive the planner. target_values[i] belongs to
  // plan.targets[i]; go through add alone to keep that true.
  rack::RackPlan& plan;
  std::vector<float> target_values;

  void add(std::size_t chain, std::uint8_t kind, std::size_t index, std::size_t param_index, dsp::ParamSpec spec,
           rack::TargetKey key, float value) {
    // The size before push_back is the index the new target will get, so this line has to come
    // first. A repeated key points to the later target.
    plan.target_keys.insert_or_assign(std::move(key), plan.targets.size());
    plan.targets.push_back({kind, index, param_index, std::move(spec), chain});
    target_values.push_back(value);
  }
};

}  // namespace

// Builds the plan in one walk over the chains, then resolves macro maps, which need the finished
// key table. plan.values is ordered as macros, seven values per chain, one per accepted device,
// four per target. Two chains without instruments and one device without parameters give 14 + 1 +
// 5 * 4 = 35 values after the macros. Problems in the definition lead to warnings, not to failure:
// a plan is returned regardless.
rack::RackPlan Session::rack_plan(const model::IdMap<model::SampleRef>& samples, const std::string& host,
                                  rack::RackKind kind, const model::NumMap& params, const model_ext::RackDef* def) {
  rack::RackPlan plan;
  const std::string kind_text(rack::kind_name(kind));
  float macros[rack::kMacros];
  for (std::size_t i = 0; i < rack::kMacros; ++i) {
    // Model names count from macro1, the array from 0. Negative and non-finite values become 0,
    // including infinity, and 1.5 becomes 1.
    auto it = params.find(fmt::format("macro{}", i + 1));
    const double v = it == params.end() ? 0.0 : it->second;
    macros[i] = (!std::isfinite(v) || v < 0.0) ? 0.0f : static_cast<float>(std::min(v, 1.0));
  }
  plan.values.assign(macros, macros + rack::kMacros);
  // Grows below with chain ids, instrument types, sample objects and accepted devices. Levels,
  // mutes and parameter values stay out of it, so turning a knob leaves it the same while swapping
  // a sample changes it.
  plan.structure_key = kind_text;
  if (!def) return plan;

  if (def->kind != kind_text)
    warn_once(fmt::format("rack-kind:{}", host),
              fmt::format("Rack {} says it is a '{}' rack but its device is a {} rack; it plays as a {} rack", host,
                          def->kind, kind_text, kind_text));
  auto chains = def->ordered_chains();
  if (chains.size() > rack::kMaxChains) {
    warn_once(fmt::format("rack-chains:{}", host),
              fmt::format("Rack {} has {} chains; only the first {} play", host, chains.size(), rack::kMaxChains));
    // Cut before anything is planned, so a macro map to a dropped chain is reported as pointing
    // outside the rack.
    chains.resize(rack::kMaxChains);
  }

  static const dsp::ParamSpec volume_spec = compile::builtin_spec("volume", "Volume", "", "gain", 0, 2, 1);
  static const dsp::ParamSpec pan_spec = compile::builtin_spec("pan", "Pan", "", "linear", -1, 1, 0);
  static const dsp::ParamSpec mix_spec = compile::builtin_spec("mix", "Mix", "%", "linear", 0, 1, 1);
  // The rack planner answers to the catalogue only: plug-ins never go inside.
  auto stock = [this](const std::string& type) -> const dsp::PluginDescriptor* {
    auto it = catalog_.find(type);
    return it == catalog_.end() ? nullptr : it->second.get();
  };

  RackPlanner out{plan, {}};
  std::vector<float> chain_values;
  std::vector<float> device_values;
  for (std::size_t c = 0; c < chains.size(); ++c) {
    const model_ext::RackChain& chain = *chains[c];
    const std::string& cid = chain.id;
    rack::ChainPlan cp;
    cp.id = cid;
    plan.structure_key += "|c:" + cid;

    // Stays null unless the instrument is accepted, and so decides below whether the chain gets
    // instrument targets.
    const dsp::PluginDescriptor* inst_desc = nullptr;
    if (chain.instrument && kind != rack::RackKind::Effect) {
      const model::Generator& gen = *chain.instrument;
      const std::string& type = gen.type;
      const dsp::PluginDescriptor* desc = stock(type);
      // Racks and hosted plug-ins are tested before the catalogue check so that they get their own
      // warning instead of "not available".
      if (rack_is_rack(type)) {
        warn_once(
            fmt::format("rack-nested:{}:{}", host, cid),
            fmt::format("Rack {}: racks inside racks aren't supported yet; chain {}'s {} is skipped", host, cid, type));
      } else if (rack_is_hosted(type)) {
        warn_once(fmt::format("rack-3p:{}:{}", host, cid),
                  fmt::format("Rack {}: third-party plugins can't go inside a rack yet; chain {}'s {} is skipped", host,
                              cid, type));
      } else if (type == "zelvo.audioclip") {
        warn_once(
            fmt::format("rack-clip:{}:{}", host, cid),
            fmt::format("Rack {}: audio clip players can't go inside a rack; chain {} is silent (use the sampler)",
                        host, cid));
      } else if (!desc || desc->kind != dsp::DeviceKind::Instrument) {
        warn_once(fmt::format("rack-inst:{}:{}:{}", host, cid, type),
                  fmt::format("Rack {}: instrument '{}' is not available; chain {} is silent", host, type, cid));
      } else {
        inst_desc = desc;
        rack::InstPlan ip;
        ip.type_id = type;
        if (desc->uses_sample.value_or(false)) {
          // A missing, unresolved or unsuitable sample leaves ip.sample empty, but the instrument
          // stays in the chain with its parameters.
          if (gen.sample_id) {
            auto ref = samples.find(*gen.sample_id);
            if (ref == samples.end()) {
              warn_once(fmt::format("rack-sample:{}:{}:{}", host, cid, *gen.sample_id),
                        fmt::format("Rack {}: chain {} references missing sample {}", host, cid, *gen.sample_id));
            } else if (auto path = resolve(ref->second.path); !path) {
              warn_once(fmt::format("resolve:{}", path.error()),
                        fmt::format("{}. Channels that use it stay silent.", path.error()));
            } else if (dsp::instruments::multisampler::load::is_sfz(*path)) {
              if (type == "zelvo.multisampler")
                ip.multisample = multi_for(*path);
              else
                warn_once(fmt::format("sfz-inst:{}:{}", host, cid),
                          fmt::format("Rack {}: {} is an SFZ instrument, which only Zelvo Multisampler plays; chain {} "
                                      "stays silent",
                                      host, path->string(), cid));
            } else {
              ip.sample = sample_for(*path);
            }
          }
          if (type != "zelvo.multisampler")
            ip.root_key = ip.sample && ip.sample->root_key ? static_cast<float>(*ip.sample->root_key) : 60.0f;
        }
        plan.structure_key += ":" + type;
        // The address stands for the loaded object, so the same type with another sample gives
        // another key. Such keys mean something only while the program runs.
        if (ip.sample)
          plan.structure_key += fmt::format(":s{}", fmt::ptr(ip.sample.get()));
        else if (ip.multisample)
          plan.structure_key += fmt::format(":m{}", fmt::ptr(ip.multisample.get()));
        cp.instrument = std::move(ip);
      }
    } else if (chain.instrument) {
      warn_once(fmt::format("rack-fxinst:{}:{}", host, cid),
                fmt::format("Effect rack {}: chain {} has an instrument, which only instrument and drum racks play; "
                            "ignored",
                            host, cid));
    }

    std::vector<std::pair<const std::string*, const model::FxSlot*>> listed;
    // device_order sets the sequence; an id without a device is passed over, and a device not
    // listed there doesn't take part.
    for (const auto& did : chain.device_order)
      if (auto it = chain.devices.find(did); it != chain.devices.end()) listed.emplace_back(&it->first, &it->second);
    if (listed.size() > rack::kMaxChainDevices) {
      warn_once(fmt::format("rack-devs:{}:{}", host, cid),
                fmt::format("Rack {}: chain {} has {} effects; only the first {} play", host, cid, listed.size(),
                            rack::kMaxChainDevices));
      // The limit applies before the checks below, so an effect that is then skipped has still
      // used up a place.
      listed.resize(rack::kMaxChainDevices);
    }
    // These two run in step with cp.devices: position d is the same device in all three, and
    // targets refer to it by d.
    std::vector<std::pair<const std::string*, const model::FxSlot*>> accepted;
    std::vector<const dsp::PluginDescriptor*> accepted_desc;
    for (const auto& [did, slot] : listed) {
      const std::string& type = slot->type;
      const dsp::PluginDescriptor* desc = stock(type);
      if (rack_is_rack(type)) {
        warn_once(
            fmt::format("rack-nested:{}:{}:{}", host, cid, *did),
            fmt::format("Rack {}: racks inside racks aren't supported yet; chain {}'s {} is skipped", host, cid, type));
        continue;
      }
      if (rack_is_hosted(type)) {
        warn_once(fmt::format("rack-3p:{}:{}:{}", host, cid, *did),
                  fmt::format("Rack {}: third-party plugins can't go inside a rack yet; chain {}'s {} is skipped", host,
                              cid, type));
        continue;
      }
      if (!desc || desc->kind != dsp::DeviceKind::Effect) {
        warn_once(fmt::format("rack-fx:{}:{}:{}", host, cid, type),
                  fmt::format("Rack {}: effect '{}' is not available; chain {} skips it", host, type, cid));
        continue;
      }
      if (slot->sidechain_from && desc->sidechain.value_or(false))
        warn_once(
            fmt::format("rack-sc:{}:{}:{}", host, cid, *did),
            fmt::format("Rack {}: sidechain inputs inside a rack aren't supported yet; chain {}'s {} runs without "
                        "one",
                        host, cid, desc->name));
      // Reached by accepted devices only, so a skipped one leaves no mark on the key.
      plan.structure_key += fmt::format("|d:{}:{}", *did, type);
      cp.devices.push_back({type, rack::keeps_running(type)});
      // A disabled device stays in the plan with 0 here, so switching it on or off leaves
      // structure_key alone.
      device_values.push_back(slot->enabled ? 1.0f : 0.0f);
      accepted.emplace_back(did, slot);
      accepted_desc.push_back(desc);
    }

    // Seven values per chain in a fixed order: mute, solo, key low, key high, velocity low,
    // velocity high, choke. Adding or moving one shifts what comes after it in plan.values.
    chain_values.push_back(chain.mute ? 1.0f : 0.0f);
    chain_values.push_back(chain.solo ? 1.0f : 0.0f);
    const model_ext::RackZone zone = chain.zone.value_or(model_ext::RackZone{});
    chain_values.push_back(chain.zone ? rack_key(zone.key_lo, 0.0) : 0.0f);
    chain_values.push_back(chain.zone ? rack_key(zone.key_hi, 127.0) : 127.0f);
    chain_values.push_back(chain.zone ? rack_clamped(zone.vel_lo, 0.0, 0.0, 1.0) : 0.0f);
    chain_values.push_back(chain.zone ? rack_clamped(zone.vel_hi, 1.0, 0.0, 1.0) : 1.0f);
    // Stays 0 outside drum racks and for a missing or non-finite setting. 2.6 rounds to 3, and 40
    // is held at 32.
    float choke = 0.0f;
    if (kind == rack::RackKind::Drum && chain.choke && std::isfinite(*chain.choke))
      choke = static_cast<float>(std::clamp(std::round(*chain.choke), 0.0, 32.0));
    chain_values.push_back(choke);

    // The order of these calls fixes the target indices. A first chain with two instrument
    // parameters and one device with three gets volume 0, pan 1, instrument 2 and 3, mix 4, device
    // parameters 5 to 7.
    out.add(c, rack::ChainVolume, 0, 0, volume_spec, {cid, "chain", "", "volume"},
            rack_clamped(chain.volume, 1.0, 0.0, 2.0));
    out.add(c, rack::ChainPan, 0, 0, pan_spec, {cid, "chain", "", "pan"}, rack_clamped(chain.pan, 0.0, -1.0, 1.0));
    if (inst_desc)
      for (std::size_t i = 0; i < inst_desc->params.size(); ++i) {
        const dsp::ParamSpec& spec = inst_desc->params[i];
        out.add(c, rack::InstParam, i, 0, spec, {cid, "instrument", "", spec.id},
                rack_param_value(spec, chain.instrument->params));
      }
    for (std::size_t d = 0; d < accepted.size(); ++d) {
      const auto& [did, slot] = accepted[d];
      out.add(c, rack::DevMix, d, 0, mix_spec, {cid, "device", *did, "mix"}, rack_clamped(slot->mix, 1.0, 0.0, 1.0));
      const auto& specs = accepted_desc[d]->params;
      for (std::size_t p = 0; p < specs.size(); ++p)
        out.add(c, rack::DevParam, d, p, specs[p], {cid, "device", *did, specs[p].id},
                rack_param_value(specs[p], slot->params));
    }
    plan.chains.push_back(std::move(cp));
  }

  // Macro maps: number, range start, range end per target.
  std::vector<std::array<float, 3>> maps(plan.targets.size(), {0.0f, 0.0f, 1.0f});
  for (std::size_t k = 0; k < std::min(def->macros.size(), rack::kMacros); ++k)
    for (const auto& [map_id, map] : def->macros[k].maps) {
      const model_ext::MacroTarget& t = map.target;
      // Stays empty for an unknown target kind, which is then handled like a key that isn't in the
      // plan.
      std::optional<rack::TargetKey> key;
      if (t.kind == "chain")
        key = rack::TargetKey{t.chain_id, "chain", "", t.param};
      else if (t.kind == "device")
        key = rack::TargetKey{t.chain_id, "device", t.device_id.value_or(""), t.param};
      else if (t.kind == "instrument")
        key = rack::TargetKey{t.chain_id, "instrument", "", t.param};
      auto hit = key ? plan.target_keys.find(*key) : plan.target_keys.end();
      if (hit == plan.target_keys.end()) {
        // Name what is missing: the chain, the effect on it, or the parameter.
        auto listed = [&](const rack::TargetKey& k) { return plan.target_keys.contains(k); };
        std::string where =
            t.kind == "device"
                ? fmt::format("on effect {} of chain {}, which has no such parameter", t.device_id.value_or(""), t.chain_id)
                : fmt::format("on chain {}, which has no such parameter", t.chain_id);
        // Each planned chain has a volume target and each accepted device a mix target, so these
        // keys tell whether the chain or device itself is missing. The chain is tested first, as a
        // missing chain has no devices either.
        if (!listed({t.chain_id, "chain", "", "volume"}))
          where = fmt::format("on chain {}, which isn't in the rack", t.chain_id);
        else if (t.kind == "device" && !listed({t.chain_id, "device", t.device_id.value_or(""), "mix"}))
          where = fmt::format("on effect {} of chain {}, which isn't in that chain", t.device_id.value_or(""),
                              t.chain_id);
        warn_once(fmt::format("rack-map:{}:{}", host, map_id),
                  fmt::format("Rack {}: macro {} maps to '{}' {}; the mapping is ignored", host, k + 1, t.param, where));
        continue;
      }
      // A target holds one map: if macros 1 and 3 both map to it, macro 3 stays. Numbers count
      // from 1 because 0 means unmapped. A minimum above the maximum is kept, so the range can run
      // backwards.
      maps[hit->second] = {static_cast<float>(k + 1), rack_clamped(map.min, 0.0, 0.0, 1.0),
                           rack_clamped(map.max, 1.0, 0.0, 1.0)};
    }

  plan.values.insert(plan.values.end(), chain_values.begin(), chain_values.end());
  plan.values.insert(plan.values.end(), device_values.begin(), device_values.end());
  // Four values per target: own value, macro number, range start, range end. An unmapped centred
  // pan gives 0, 0, 0, 1.
  for (std::size_t t = 0; t < plan.targets.size(); ++t)
    plan.values.insert(plan.values.end(), {out.target_values[t], maps[t][0], maps[t][1], maps[t][2]});

  rack_compile::RackTargets table;
  table.keys = plan.target_keys;
  // params is filled in target order because find uses the indices in keys to reach into it.
  for (std::size_t t = 0; t < plan.targets.size(); ++t)
    table.params.push_back({plan.targets[t].spec, out.target_values[t]});
  rack_targets.insert_or_assign(host, std::move(table));
  return plan;
}

}  // namespace engine::compile
