/*
 * Brings parameter values into the range and grid their spec allows, and writes device
 * descriptions as JSON. A normalised value is first mapped by its scale, then goes through the
 * same clamp and snap as a plain one, so both routes obey one set of limits. The descriptor's JSON
 * is built by calling the parameter overload for each entry.
 */
#include "dsp/device.h"

#include <cmath>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/json_clean.h"

namespace dsp {

std::optional<std::size_t> PluginDescriptor::param_index(std::string_view param_id) const {
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (params[i].id == param_id) return i;
  }
  return std::nullopt;
}

float clamp_to_spec(const ParamSpec& spec, float value) {
  const float lo = spec.min;
  const float hi = spec.max;
  // Also false for a NaN bound.
  if (!(lo <= hi)) throw std::logic_error("min > max, or either was NaN");
  // The default goes through the snap and final limit below as well, so one that lies off the grid
  // is moved onto it.
  float v = spec.default_value;
  if (std::isfinite(value)) v = value < lo ? lo : (value > hi ? hi : value);
  if (spec.step && *spec.step > 0.0f) {
    const float step = *spec.step;
    // The grid counts from min, not from zero: with min 1 and step 4, a value of 6 gives
    // round(1.25) = 1 and lands on 5.
    v = lo + step * std::round((v - lo) / step);
    // The snap can land past max (0..10 in steps of 4 puts 10 on 12).
    v = v < lo ? lo : (v > hi ? hi : v);
  }
  return v;
}

float from_normalized(const ParamSpec& spec, float x) {
  // Plain comparisons so NaN stays NaN and ends on the default.
  if (x < 0.0f) x = 0.0f;
  if (x > 1.0f) x = 1.0f;
  float v;
  if (spec.scale == "gain") {
    // Min only acts through the clamp below; with max 2, x = 0.5 gives 0.25.
    v = spec.max * (x * x * x);
  } else if (spec.scale == "log") {
    // Equal moves of x multiply the value by equal ratios: 20 to 20000 at x = 0.5 gives about 632.
    // Min must not be 0, as it is the divisor.
    v = spec.min * std::pow(spec.max / spec.min, x);
  } else {
    v = spec.min + x * (spec.max - spec.min);
  }
  return clamp_to_spec(spec, v);
}

std::string_view kind_name(DeviceKind kind) {
  return kind == DeviceKind::Instrument ? "instrument" : "effect";
}

namespace {
// The f32 rule in either JSON type.
template <class Json>
Json f32(float v) {
  return Json(json_clean::f32(v));
}
}  // namespace

template <class Json>
void to_json(Json& j, const ParamSpec& spec) {
  j = Json::object();
  j["id"] = spec.id;
  j["name"] = spec.name;
  j["min"] = f32<Json>(spec.min);
  j["max"] = f32<Json>(spec.max);
  j["default"] = f32<Json>(spec.default_value);
  j["unit"] = spec.unit;
  j["scale"] = spec.scale;
  if (spec.step) j["step"] = f32<Json>(*spec.step);
  if (spec.options) j["options"] = *spec.options;
  if (spec.group) j["group"] = *spec.group;
  if (spec.automatable) j["automatable"] = *spec.automatable;
}

template <class Json>
void to_json(Json& j, const PluginDescriptor& desc) {
  j = Json::object();
  j["id"] = desc.id;
  j["name"] = desc.name;
  j["kind"] = kind_name(desc.kind);
  j["category"] = desc.category;
  j["description"] = desc.description;
  Json params = Json::array();
  // Array order must match params, because a parameter's position is its set_param index.
  for (const auto& p : desc.params) {
    Json one;
    to_json(one, p);
    params.push_back(std::move(one));
  }
  j["params"] = std::move(params);
  if (desc.uses_sample) j["usesSample"] = *desc.uses_sample;
  if (desc.sidechain) j["sidechain"] = *desc.sidechain;
  if (desc.default_mix) j["defaultMix"] = f32<Json>(*desc.default_mix);
}

// The header only declares these templates, so another Json type needs its own instantiation here
// to link.
template void to_json(nlohmann::json&, const ParamSpec&);
template void to_json(nlohmann::ordered_json&, const ParamSpec&);
template void to_json(nlohmann::json&, const PluginDescriptor&);
template void to_json(nlohmann::ordered_json&, const PluginDescriptor&);

}  // namespace dsp
