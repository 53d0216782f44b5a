/*
 * Builds the phrases of JSON reader errors as plain strings. describe() picks its wording by the
 * value's stored type and hands floats to float_text() and strings to quoted(); its text fits the
 * `found` argument of invalid_type() and invalid_value(). The functions share no state, so they
 * can be called in any order.
 */
#include "base/json_words.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace dsp::json_words {

std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Shortest round-trip digits, then written out without an exponent.
  char buf[64];
  // The shortest scientific form of a double takes at most 24 characters, so the buffer cannot run
  // out and r.ec needs no check.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  bool neg = !sci.empty() && sci[0] == '-';
  if (neg) sci.remove_prefix(1);
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  // atoi takes the sign and leading zeros as they come: "+20" gives 20, "-05" gives -5.
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // value = 0.d1d2d3... × 10^(exp + 1)
  int point = exp + 1;
  std::string out = neg ? "-" : "";
  // 1.5e-04 has digits "15" and point -3, so three zeros follow "0." and the text is 0.00015.
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // 1e+20 has one digit and point 21, so 20 zeros are added before ".0". Zero also lands here,
    // with digit "0" and point 1, giving 0.0.
    out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    // 1.285e+02 has digits "1285" and point 3, which splits into 128.5.
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  // Unsigned, so that UTF-8 bytes from 0x80 up don't compare as negative and get escaped as
  // control characters; they pass through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string describe(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null: return "null";
    case T::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    // Each integer is read in its stored signedness, so values above the signed 64-bit maximum
    // print correctly.
    case T::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case T::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case T::number_float: return fmt::format("floating point `{}`", float_text(v.get<double>()));
    case T::string: return "string " + json_words::quoted(v.get_ref<const std::string&>());
    case T::array: return "sequence";
    case T::object: return "map";
    case T::binary:
    case T::discarded: break;
  }
  return "value";
}

std::string elements(std::size_t n) { return n == 1 ? "1 element" : fmt::format("{} elements", n); }

std::string struct_with(std::string_view name, std::size_t fields) {
  return fmt::format("struct {} with {}", name, elements(fields));
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string invalid_length(std::size_t count, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", count, expected);
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

std::string unknown_variant(std::string_view name, std::span<const char* const> names) {
  std::string list = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) list += ", ";
    list += fmt::format("`{}`", names[i]);
  }
  return fmt::format("unknown variant `{}`, expected {}", name, list);
}

}  // namespace dsp::json_words
