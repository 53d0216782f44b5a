#pragma once
// The JSON conventions every program of the back end writes by:
// - objects keep their keys in byte order (nlohmann::json's std::map);
// - lines are compact, one value per line, invalid UTF-8 replaced rather
//   than thrown on;
// - 32-bit floats go out as the 64-bit value of their shortest decimal text,
//   so 0.1f prints 0.1 and not 0.10000000149011612;
// - numbers that are not finite go out as null.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace dsp::json_clean {

// The 64-bit value whose shortest text equals the shortest text of v.
// Not finite stays not finite.
double widen(float v);

// v as a JSON number, or null when not finite.
nlohmann::json f32(float v);
// null when absent or not finite.
nlohmann::json opt_f32(std::optional<float> v);
// A 64-bit value as a JSON number, or null when not finite.
nlohmann::json f64(double v);

// Compact one-line text of a value (no line feed appended).
std::string dump(const nlohmann::json& v);

// Direct writers, for records written field by field instead of through a
// JSON value (the telemetry frame). Numbers get the same text as dump():
// the shortest decimal that reads back at the value's own width, plain
// between 1e-4 and 1e15 and with ".0" when integral there (140.0), an
// exponent outside that (1e-05, 1e+16); null when not finite.
void append_f64(std::string& out, double v);
void append_f32(std::string& out, float v);
void append_u64(std::string& out, std::uint64_t v);
// A JSON string with the usual escapes; invalid UTF-8 becomes U+FFFD.
void append_string(std::string& out, std::string_view s);

// Trims every Unicode white-space character (not only ASCII blanks) from
// both ends of UTF-8 text.
std::string_view trim(std::string_view s);

// True when all of `s` is well-formed UTF-8 (no overlong forms, surrogates or
// code points above U+10FFFF): the check for text that arrives as raw bytes.
bool valid_utf8(std::string_view s);

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the bytes
// there are not one.
std::size_t utf8_length_at(std::string_view s, std::size_t i);

// The check every program runs on a line of its standard input before
// reading it: nothing when the line is UTF-8 text, else the reason for the
// answer that refuses this one line, naming the first bad byte and its
// column (counted in bytes from 1): "the line is not valid UTF-8 (byte 0xE9
// at column 33)". One bad byte costs that line only, never the session.
std::optional<std::string> utf8_fault(std::string_view line);

}  // namespace dsp::json_clean
