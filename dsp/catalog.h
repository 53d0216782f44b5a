#pragma once
// The one table of the engine's stock devices (9 instruments, 25 effects,
// in browser order) and the two factories that turn an id into a device.
//
// Every entry's own data is fixed here. A device joins the catalogue when
// its code lands: its entry then names its parameter list and constructor.
// Until then `descriptors` leaves it out and the factories return nothing
// for its id.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "dsp/device.h"

namespace dsp::catalog {

struct Entry {
  std::string_view id;
  std::string_view name;
  DeviceKind kind;
  std::string_view category;
  std::string_view description;
  std::optional<bool> uses_sample;
  std::optional<bool> sidechain;
  std::optional<float> default_mix;
  std::size_t param_count;  // length of the device's parameter list

  // Set when the device is built in; null until then.
  std::vector<ParamSpec> (*param_specs)() = nullptr;
  std::unique_ptr<Instrument> (*make_instrument)(std::size_t max_block, float sample_rate) = nullptr;
  std::unique_ptr<Effect> (*make_effect)(float sample_rate) = nullptr;

  bool built_in() const { return param_specs != nullptr; }
};

// All 34 entries in catalogue order, built in or not.
std::span<const Entry> entries();

// The descriptor of one entry (its parameter list empty when the device is
// not built in).
PluginDescriptor describe(const Entry& entry);

// A new list of the descriptors of every built-in stock device, in
// catalogue order. Runs each device's param_specs once per call.
std::vector<PluginDescriptor> descriptors();

// A new list of the three rack descriptors: instrument rack, drum rack,
// effect rack.
std::vector<PluginDescriptor> rack_descriptors();

// The eight macro parameters every rack carries.
std::vector<ParamSpec> macro_params();

// A new instrument, or none when the id (matched byte for byte) names no
// built-in stock instrument. A max_block of 0 counts as 1.
std::unique_ptr<Instrument> create_instrument(std::string_view id, std::size_t max_block, float sample_rate);

// A new effect, or none when the id names no built-in stock effect.
std::unique_ptr<Effect> create_effect(std::string_view id, float sample_rate);

}  // namespace dsp::catalog

namespace dsp {

// The two factories under the library's top-level names; these are what
// process entry hands to the control engine.
std::unique_ptr<Instrument> create_instrument(std::string_view id, std::size_t max_block, float sample_rate);
std::unique_ptr<Effect> create_effect(std::string_view id, float sample_rate);

// The built-in stock descriptor with that id, by value; none for any other
// id (rack ids included). Builds the whole list: for offline use.
std::optional<PluginDescriptor> descriptor(std::string_view id);

}  // namespace dsp
