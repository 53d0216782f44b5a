/*
 * Prepares numbers and text for JSON. The number helpers turn values that are not finite into
 * null, and floats pass through widen() so they print in short form; dump() writes the result on
 * one line. trim() and valid_utf8() work on raw UTF-8 bytes without allocating.
 */
#include "dsp/json_clean.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace dsp::json_clean {

double widen(float v) {
  if (!std::isfinite(v)) return static_cast<double>(v);
  char buf[32];
  // Writes the shortest decimal that reads back as the same float, then parses it as a double:
  // 0.1f becomes 0.1 instead of 0.10000000149. One byte is held back for the terminator strtod
  // needs.
  auto r = std::to_chars(buf, buf + sizeof buf - 1, v);
  *r.ptr = '\0';
  return std::strtod(buf, nullptr);
}

nlohmann::json f32(float v) {
  if (!std::isfinite(v)) return nullptr;
  return widen(v);
}

nlohmann::json opt_f32(std::optional<float> v) {
  if (!v) return nullptr;
  return f32(*v);
}

nlohmann::json f64(double v) {
  if (!std::isfinite(v)) return nullptr;
  return v;
}

std::string dump(const nlohmann::json& v) {
  // Invalid UTF-8 in a string is replaced by U+FFFD; the default handler would throw.
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// Length in bytes of a Unicode white-space character starting at s[i], or 0.
size_t space_at(std::string_view s, size_t i) {
  // Positions past the end read as 0, which matches no byte tested here, so a character cut short
  // counts as no space.
  auto b = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  unsigned c0 = b(0);
  if (c0 == ' ' || (c0 >= 0x09 && c0 <= 0x0d)) return 1;
  if (c0 == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;           // U+0085, U+00A0
  if (c0 == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;              // U+1680
  if (c0 == 0xe2 && b(1) == 0x80) {
    unsigned c2 = b(2);
    if ((c2 >= 0x80 && c2 <= 0x8a) || c2 == 0xa8 || c2 == 0xa9 || c2 == 0xaf) return 3;  // U+2000..200A, 2028, 2029, 202F
  }
  if (c0 == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;              // U+205F
  if (c0 == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;              // U+3000
  return 0;
}

// Length of a white-space character that ends exactly at s[end-1], or 0.
size_t space_before(std::string_view s, size_t end) {
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    // The length has to match exactly, so a character that ends before or after end is not taken.
    if (space_at(s, end - len) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view trim(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t n = space_at(s, start);
    if (!n) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    size_t n = space_before(s, end);
    if (!n) break;
    end -= n;
  }
  return s.substr(start, end - start);
}

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    unsigned c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int n;
    unsigned min;
    if ((c & 0xe0) == 0xc0) n = 1, min = 0x80, c &= 0x1f;
    else if ((c & 0xf0) == 0xe0) n = 2, min = 0x800, c &= 0x0f;
    else if ((c & 0xf8) == 0xf0) n = 3, min = 0x10000, c &= 0x07;
    else return false;
    // The whole sequence needs n + 1 bytes, so one cut off at the end of the text is invalid.
    if (end - p <= n) return false;
    for (int i = 1; i <= n; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
      c = (c << 6) | (p[i] & 0x3f);
    }
    // Refuses overlong forms, values past U+10FFFF and surrogates. The bytes C0 80 decode to 0,
    // below the two-byte minimum of 0x80.
    if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return false;
    p += n + 1;
  }
  return true;
}

}  // namespace dsp::json_clean
