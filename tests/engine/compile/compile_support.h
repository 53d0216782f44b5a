#pragma once
// Device factories for compiler tests: a probe under any type id, except the
// ids told to fail or to throw. Every probe built is counted per type id.
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include "dsp/catalog.h"
#include "engine/core/factories.h"
#include "engine/core/rack.h"
#include "support/probes.h"

namespace compile_support {

struct ProbeFactories {
  std::set<std::string> refuse;  // no device for these
  std::string throw_on;          // building this type throws
  std::map<std::string, int> built;
  // Probe settings per type id (a latency, a tail...); default probes otherwise.
  std::map<std::string, probe::InstrumentOptions> instrument_options;
  std::map<std::string, probe::EffectOptions> effect_options;
};

inline ProbeFactories& probes() {
  static ProbeFactories p;
  return p;
}

inline std::unique_ptr<dsp::Instrument> probe_instrument(std::string_view id, std::size_t, float) {
  auto& p = probes();
  std::string key(id);
  if (key == p.throw_on) throw std::runtime_error("probe refuses to be built");
  if (p.refuse.contains(key)) return nullptr;
  ++p.built[key];
  auto o = p.instrument_options.find(key);
  return std::make_unique<probe::Instrument>(o == p.instrument_options.end() ? probe::InstrumentOptions{} : o->second);
}

inline std::unique_ptr<dsp::Effect> probe_effect(std::string_view id, float) {
  auto& p = probes();
  std::string key(id);
  if (key == p.throw_on) throw std::runtime_error("probe refuses to be built");
  if (p.refuse.contains(key)) return nullptr;
  ++p.built[key];
  auto o = p.effect_options.find(key);
  return std::make_unique<probe::Effect>(o == p.effect_options.end() ? probe::EffectOptions{} : o->second);
}

// Every catalogue row, built in or not yet, and the racks.
inline std::vector<dsp::PluginDescriptor> every_descriptor() {
  std::vector<dsp::PluginDescriptor> out;
  for (const auto& e : dsp::catalog::entries()) out.push_back(dsp::catalog::describe(e));
  for (auto& d : dsp::catalog::rack_descriptors()) out.push_back(std::move(d));
  return out;
}

// Fresh counters and the catalogue's descriptors with probe devices behind them.
inline engine::DeviceFactories probe_factories() {
  probes() = ProbeFactories{};
  return {&probe_instrument, &probe_effect, &every_descriptor};
}

}  // namespace compile_support
