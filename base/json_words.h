#pragma once
// The words of strict JSON readers' errors, shared by every reader that
// reports them (the analyzer's requests, the plug-in scan cache): how a found
// value is described and how each kind of failure is phrased.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace dsp::json_words {

// A 64-bit float in plain decimal with at least one fraction digit
// (1.0, -0.0, 1e20 as 100000000000000000000.0).
std::string float_text(double v);
// Text in double quotes with the escapes a debug view shows.
std::string quoted(std::string_view s);

// How a found value is described: null, boolean `true`, integer `5`,
// floating point `1.5`, string "x", sequence, map.
std::string describe(const nlohmann::json& v);

// "1 element" / "{} elements".
std::string elements(std::size_t n);
// "struct {} with {}" and the elements, the expectation of a record's array
// form.
std::string struct_with(std::string_view name, std::size_t fields);

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t count, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
// "unknown variant `{}`, expected one of `a`, `b`, …", the names in order.
std::string unknown_variant(std::string_view name, std::span<const char* const> names);

}  // namespace dsp::json_words
