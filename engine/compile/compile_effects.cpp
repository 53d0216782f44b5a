// Effect slots: stable slot numbers per "{insert}/{slot}" key, and each
// insert's chain of devices, kept while only parameters change.

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "dsp/device.h"
#include "engine/compile/compile.h"
#include "engine/core/fxmix.h"
#include "engine/core/program.h"
#include "engine/core/rack.h"
#include "pluginclient/api.h"

namespace engine::compile {

// Names an effect in effect_slots and in effects. effect_keys and effect_chain must build it the
// same way, or live effects would be released as missing.
std::string effect_key(std::string_view insert, std::string_view slot) { return fmt::format("{}/{}", insert, slot); }

// Drops ids that have no slot and keeps the first of any duplicates: an order of a, b, a, x with
// no slot x gives a, b. Callers can therefore use slots.at() on each result.
std::vector<std::string> effect_slot_ids(const model::Insert& ins) {
  std::vector<std::string> out;
  for (const auto& id : ins.slot_order)
    if (ins.slots.contains(id) && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  return out;
}

// Collects the keys of all effects in the model and releases every other slot. mixer_pass calls it
// before any effect_chain, so freed slots are available again and their null entries stand in the
// batch ahead of new devices.
void Session::effect_keys(const model::Model& m, program::Batch& batch) {
  std::set<std::string> live;
  for (const auto& insert_id : m.ordered_insert_ids())
    for (const auto& slot_id : effect_slot_ids(m.inserts.at(insert_id))) live.insert(effect_key(insert_id, slot_id));
  for (const auto& [key, slot] : effect_slots.release_missing(live)) {
    auto rec = effects.find(key);
    if (rec == effects.end()) continue;
    if (rec->second.installed) batch.effects.emplace_back(slot, nullptr);
    // With the record gone, the same key coming back later builds a new device.
    effects.erase(rec);
  }
}

// mixer_pass calls this for each insert once the sidechains are settled. The summed latency feeds
// the mixer's delay lines, and may_sleep decides whether the insert gets a sleep time.
EffectChain Session::effect_chain(const std::string& insert_id, const model::Insert& ins, program::Batch& batch,
                                  const SidechainSource& sidechain) {
  EffectChain chain;
  for (const auto& slot_id : effect_slot_ids(ins)) {
    const model::FxSlot& fx = ins.slots.at(slot_id);
    const std::string key = effect_key(insert_id, slot_id);
    // An effect without a slot is left out of the chain altogether, so it adds no latency either.
    auto slot = effect_slots.alloc(key);
    if (!slot) {
      warn_once(fmt::format("fx-cap:{}", key), "Too many FX slots; some are ignored");
      continue;
    }
    auto desc = descriptor(fx.type);
    const bool is_rack = fx.type == "zelvo.fxrack";
    std::optional<rack::RackPlan> plan;
    // Effect racks hold no instruments, so they need none of the project's samples.
    static const model::IdMap<model::SampleRef> no_samples;
    if (is_rack) plan = rack_plan(no_samples, key, rack::RackKind::Effect, fx.params, fx.rack.get());
    std::vector<float> values = plan ? plan->values : param_values(desc.get(), fx.params);
    std::optional<std::string> structure_key;
    if (plan) structure_key = plan->structure_key;

    auto warn_unavailable = [&] {
      const auto why = pluginclient::api::unavailable_reason(fx.type, "effect");
      warn_once(fmt::format("fx:{}", fx.type),
                why ? fmt::format("Effect '{}' is not available ({}); passing audio through", fx.type, *why)
                    : fmt::format("Effect '{}' is not available; passing audio through", fx.type));
    };
    auto old = effects.find(key);
    // Only another type or rack structure replaces the device; everything else reaches it as
    // parameter changes.
    if (old != effects.end() && old->second.type_id == fx.type && old->second.structure_key == structure_key) {
      FxRec& rec = old->second;
      if (!rec.installed) warn_unavailable();  // still missing: the warning stays in force
      if (rec.installed) {
        bool sent = false;
        // The negated equality makes NaN count as changed on each pass, since it never equals
        // itself.
        for (std::size_t i = 0; i < values.size(); ++i)
          if (i >= rec.params.size() || !(rec.params[i] == values[i])) {
            batch.effect_params.push_back({i, *slot, values[i]});
            sent = true;
          }
        // The version moves only when a value was sent, so an unchanged effect keeps its old one.
        if (sent) rec.version = version;
      }
      rec.params = std::move(values);
    } else {
      std::unique_ptr<dsp::Effect> dev;
      // A plan that yields no device ends in the unavailable branch below, as the other two
      // sources skip racks.
      if (plan) dev = rack::build_effect(*plan, factories_, 1024, build_sample_rate);
      if (!unavailable(fx.type) && !is_rack && factories_.effect) dev = factories_.effect(fx.type, build_sample_rate);
      if (!dev && !unavailable(fx.type) && !is_rack)
        dev = pluginclient::api::create_effect(fx.type, key, fx.state, fx.params, sample_loader_.has_value(),
                                               build_sample_rate);
      FxRec rec;
      rec.type_id = fx.type;
      rec.params = values;
      rec.structure_key = structure_key;
      rec.version = version;
      if (dev) {
        for (std::size_t i = 0; i < values.size(); ++i) dev->set_param(i, values[i]);
        // Taken after the parameters are set and before the device is moved into its wrapper.
        // There is no cap here; the mixer limits the send and input delays that result.
        rec.latency = dev->latency();
        rec.installed = 1;
        batch.effects.emplace_back(*slot, std::make_unique<fxmix::LatencyAligned>(std::move(dev)));
      } else {
        warn_unavailable();
        // Clears the slot only if the previous record had a device in it. Otherwise there is
        // nothing to remove.
        if (old != effects.end() && old->second.installed) batch.effects.emplace_back(*slot, nullptr);
      }
      effects.insert_or_assign(key, std::move(rec));
    }

    // Both branches above leave a record under this key, so at() finds one.
    const FxRec& rec = effects.at(key);
    // A bypassed effect still runs beside its dry path (the core keeps it
    // listening), so its latency stays on the path.
    if (rec.installed) chain.latency += rec.latency;
    // One enabled device that must keep running holds the whole insert awake. A bypassed one does
    // not count.
    if (fx.enabled && rack::keeps_running(fx.type)) chain.may_sleep = false;
    if (fx.enabled && fx.rack && !rack::devices_may_sleep(*fx.rack)) chain.may_sleep = false;
    program::FxProg prog;
    prog.slot = *slot;
    // A mix that is not finite becomes 0, and others are held to 0 through 1.
    prog.mix = std::isfinite(fx.mix) ? static_cast<float>(std::clamp(fx.mix, 0.0, 1.0)) : 0.0f;
    prog.enabled = fx.enabled;
    // The callback may be empty, so it is tested before the call. It gives no source for a
    // sidechain that was dropped for closing a loop, and the program then keeps its default.
    if (desc && desc->sidechain.value_or(false) && sidechain)
      if (auto src = sidechain(slot_id)) prog.sidechain = *src;
    chain.fx.push_back(prog);
  }
  return chain;
}

}  // namespace engine::compile
