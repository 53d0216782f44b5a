/*
 * Turns values into JSON text along two routes that meet only in the string output: f32, opt_f32
 * and f64 build nlohmann values for dump, while the append functions write straight into a
 * caller's buffer. Both number appenders share one template that rearranges the digits of
 * std::to_chars. Every UTF-8 decision made here rests on utf8_length_at, which the string writer
 * and both validity checks step through a text with. Nothing keeps state between calls.
 */
#include "base/json_clean.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace dsp::json_clean {

double widen(float v) {
  // Infinities and NaN skip the trip through text, which is only needed to choose decimal digits.
  if (!std::isfinite(v)) return static_cast<double>(v);
  char buf[32];
  // With no format given, to_chars picks the fewest digits that read back as the same float, so
  // 0.1f becomes "0.1" and strtod then gives the double nearest 0.1. One byte is held back for the
  // terminator strtod needs.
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
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// Lays out the shortest scientific text of a value ("d.ddde±x") the way
// nlohmann::json's dump does.
template <class T>
void append_shortest(std::string& out, T v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char sci[48];
  const auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char* p = sci;
  // The sign goes out before any layout is chosen, so the digits below are unsigned and negative
  // zero becomes -0.0.
  if (*p == '-') {
    out += '-';
    ++p;
  }
  // "d.ddde±x" into its digits and exponent.
  char digits[40];
  int k = 0;
  for (; p < r.ptr && *p != 'e'; ++p) {
    if (*p != '.') digits[k++] = *p;
  }
  int exp10 = 0;
  // from_chars accepts a leading minus but not a plus, so only the plus is stepped over.
  std::from_chars(p + (p[1] == '+' ? 2 : 1), r.ptr, exp10);
  const std::string_view d(digits, static_cast<std::size_t>(k));
  const int n = exp10 + 1;  // value = 0.digits × 10^n
  if (d == "0") {
    out += "0.0";
  } else if (k <= n && n <= 15) {
    // 140 arrives as "1.4e+02": digits 14, k = 2, n = 3, so one zero is padded on and the result
    // is 140.0.
    out += d;
    out.append(static_cast<std::size_t>(n - k), '0');
    out += ".0";
  } else if (0 < n && n <= 15) {
    // 12.5 has digits 125 and n = 2, so the point falls after the second digit.
    out += d.substr(0, static_cast<std::size_t>(n));
    out += '.';
    out += d.substr(static_cast<std::size_t>(n));
  } else if (-4 < n && n <= 0) {
    // 0.00012 has digits 12 and n = -3, giving three zeros after the point; 0.00001 has n = -4 and
    // takes the exponent form.
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += d;
  } else {
    out += d[0];
    if (k > 1) {
      out += '.';
      out += d.substr(1);
    }
    out += 'e';
    out += exp10 < 0 ? '-' : '+';
    const int a = exp10 < 0 ? -exp10 : exp10;
    // The exponent has at least two digits, as in 1e-05; three-digit ones go out unpadded.
    if (a < 10) out += '0';
    char e[8];
    const auto er = std::to_chars(e, e + sizeof e, a);
    out.append(e, er.ptr);
  }
}

// Length in bytes of a Unicode white-space character starting at s[i], or 0.
size_t space_at(std::string_view s, size_t i) {
  // Reads past the end yield 0, which matches no byte tested below, so a sequence cut short counts
  // as no white space.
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
    // The length must match exactly: for a trailing C2 A0, the lone A0 is refused at length 1 and
    // the pair is accepted at length 2.
    if (space_at(s, end - len) == len) return len;
  }
  return 0;
}

}  // namespace

// The result is a view into the caller's text and lives no longer than it. Text that is all white
// space moves start to the end, so the second loop never runs and the view is empty.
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

void append_f64(std::string& out, double v) { append_shortest(out, v); }
// Instantiated at float, so the digits are the shortest for that width; no widening is needed
// first.
void append_f32(std::string& out, float v) { append_shortest(out, v); }

void append_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // The longest run that goes out as it is.
    std::size_t j = i;
    while (j < s.size()) {
      const auto c = static_cast<unsigned char>(s[j]);
      if (c >= 0x80) {
        const std::size_t n = utf8_length_at(s, j);
        // An invalid byte ends the run and is handled alone below. Scanning resumes one byte
        // later, so E2 82 followed by "A" gives two replacement characters and then the A.
        if (n == 0) break;
        j += n;
      } else if (c < 0x20 || c == '"' || c == '\\') {
        break;
      } else {
        ++j;
      }
    }
    out.append(s, i, j - i);
    if (j == s.size()) break;
    const auto c = static_cast<unsigned char>(s[j]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += "\xef\xbf\xbd";  // not UTF-8
        }
    }
    i = j + 1;
  }
  out += '"';
}

// Needs i < s.size(), since the first byte is read unchecked. Continuation bytes, C0, C1 and
// anything above F4 cannot start a sequence and give 0.
std::size_t utf8_length_at(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned c = b(0);
  if (c < 0x80) return 1;
  std::size_t len;
  unsigned lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    if (c == 0xe0) lo = 0xa0;  // no overlong forms
    if (c == 0xed) hi = 0x9f;  // no surrogates
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // Must come before the reads of later bytes, which have no bounds check of their own.
  if (i + len > s.size()) return 0;
  // Only the second byte has a range narrowed by the lead byte; later ones take the full 80 to BF.
  if (b(1) < lo || b(1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (b(k) < 0x80 || b(k) > 0xbf) return 0;
  }
  return len;
}

std::optional<std::string> utf8_fault(std::string_view line) {
  for (std::size_t i = 0; i < line.size();) {
    const std::size_t n = utf8_length_at(line, i);
    if (n == 0) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      // For a broken sequence this is its lead byte, not the byte that spoiled it.
      const auto b = static_cast<unsigned char>(line[i]);
      std::string why = "the line is not valid UTF-8 (byte 0x";
      why += kHex[b >> 4];
      why += kHex[b & 15];
      why += " at column ";
      append_u64(why, i + 1);
      why += ')';
      return why;
    }
    i += n;
  }
  return std::nullopt;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_length_at(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace dsp::json_clean
