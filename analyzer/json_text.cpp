/*
 * Parses JSON text by recursive descent into a tree of Value nodes and reports the first error
 * with its column. parse drives a Reader, whose value method picks a helper by the next character
 * and calls itself for array items and object members. The helpers share the read position and the
 * stored error: each returns false after recording a failure, and callers must stop and pass that
 * on, or a later failure would overwrite it.
 */
#include "analyzer/json_text.h"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_words.h"

namespace analyzer::json_text {

namespace json_words = dsp::json_words;

// Searches from the back, so the last of several equal keys wins. keys and items run in parallel;
// a null result means either no such key or not an object.
const Value* Value::member(std::string_view key) const {
  if (kind != Kind::Object) return nullptr;
  for (size_t k = keys.size(); k-- > 0;) {
    if (keys[k] == key) return &items[k];
  }
  return nullptr;
}

std::string describe(const Value& v) {
  using nlohmann::json;
  switch (v.kind) {
    case Value::Kind::Null: return json_words::describe(nullptr);
    case Value::Kind::Bool: return json_words::describe(v.b);
    case Value::Kind::U64: return json_words::describe(v.u);
    case Value::Kind::I64: return json_words::describe(v.i);
    case Value::Kind::F64: return json_words::describe(v.f);
    case Value::Kind::String: return json_words::describe(v.s);
    // Only an empty array or object is handed on, so the wording cannot depend on the contents.
    case Value::Kind::Array: return json_words::describe(json::array());
    case Value::Kind::Object: return json_words::describe(json::object());
  }
  return "value";
}

std::string Error::full() const {
  // Column 0 means there is no position to show. The line is always given as 1, because the column
  // counts bytes from the start of the text and newlines do not reset it.
  if (column == 0) return text;
  return fmt::format("{} at line 1 column {}", text, column);
}

// Puts the error on the last byte consumed; use it after reading the offending character.
bool Reader::fail_here(std::string text) {
  err_ = {std::move(text), i_};
  return false;
}

// Puts the error on the next unread byte, held to the text length at the end of input. For empty
// text that gives column 0, so no position is printed.
bool Reader::fail_peek(std::string text) {
  err_ = {std::move(text), std::min(s_.size(), i_ + 1)};
  return false;
}

void Reader::skip_ws() {
  while (i_ < s_.size()) {
    char c = s_[i_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
    ++i_;
  }
}

bool Reader::enter() {
  // depth_ counts down the nesting still allowed, which bounds the recursion of value. On failure
  // the count is restored here, because callers call leave only after a successful enter.
  if (--depth_ == 0) {
    ++depth_;
    return fail_peek("recursion limit exceeded");
  }
  return true;
}

// Matches the rest of a literal whose first letter value has already consumed.
bool Reader::ident(std::string_view rest) {
  for (char want : rest) {
    if (i_ >= s_.size()) return fail_here("EOF while parsing a value");
    char got = s_[i_++];
    if (got != want) return fail_here("expected ident");
  }
  return true;
}

bool Reader::hex4(uint16_t& out) {
  // The subtraction cannot wrap since i_ never passes the end. Moving to the end makes the error
  // point at the last byte.
  if (s_.size() - i_ < 4) {
    i_ = s_.size();
    return fail_here("EOF while parsing a string");
  }
  uint16_t v = 0;
  bool good = true;
  for (int k = 0; k < 4; ++k) {
    char c = s_[i_ + static_cast<size_t>(k)];
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    // A bad digit is only noted, so all four are consumed and the error column falls on the last
    // of them.
    if (d < 0) good = false;
    v = static_cast<uint16_t>(v * 16 + (d < 0 ? 0 : d));
  }
  i_ += 4;
  if (!good) return fail_here("invalid escape");
  out = v;
  return true;
}

namespace {
// Writes one code point as one to four bytes: 0x20ac becomes e2 82 ac. Surrogates must be combined
// or rejected before the call, as is done in unicode_escape.
void put_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}
}  // namespace

bool Reader::unicode_escape(std::string& out) {
  uint16_t n = 0;
  if (!hex4(n)) return false;
  if (n >= 0xDC00 && n <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
  if (n < 0xD800 || n > 0xDBFF) {
    put_utf8(out, n);
    return true;
  }
  // A high surrogate is only half a character, so a second escape must follow directly. A wrong
  // character is consumed before failing so that the column points at it.
  for (char want : {'\\', 'u'}) {
    if (i_ >= s_.size()) return fail_here("EOF while parsing a string");
    if (s_[i_] != want) {
      ++i_;
      return fail_here("unexpected end of hex escape");
    }
    ++i_;
  }
  uint16_t n2 = 0;
  if (!hex4(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
  // Each half carries 10 bits: d83d and de00 give 0x3d shifted left by 10 plus 0x200, or 0xf600,
  // and adding 0x10000 makes 0x1f600.
  put_utf8(out, ((static_cast<uint32_t>(n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return true;
}

// Starts after the opening quote and consumes the closing one. Plain runs are appended in one
// piece and only escapes are handled singly; on failure out may hold part of the string.
bool Reader::string_body(std::string& out) {
  for (;;) {
    size_t start = i_;
    while (i_ < s_.size()) {
      // Unsigned, because bytes from 0x80 up would be negative in a signed char and be taken for
      // control characters.
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++i_;
    }
    out.append(s_.substr(start, i_ - start));
    if (i_ == s_.size()) return fail_here("EOF while parsing a string");
    char c = s_[i_++];
    if (c == '"') return true;
    if (c != '\\') return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    if (i_ >= s_.size()) return fail_here("EOF while parsing a string");
    char e = s_[i_++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u':
        if (!unicode_escape(out)) return false;
        break;
      default: return fail_here("invalid escape");
    }
  }
}

// Chooses the type from the text: plain integers stay exact as U64 or I64, while a fraction, an
// exponent or a value too large gives F64.
bool Reader::number(Value& out) {
  size_t start = i_;
  bool positive = true;
  if (peek() == '-') {
    eat();
    positive = false;
  }
  if (i_ >= s_.size()) return fail_here("EOF while parsing a value");
  char c = s_[i_++];
  uint64_t sig = 0;
  bool is_float = false;
  auto digit = [&]() -> int {
    auto p = peek();
    return (p && *p >= '0' && *p <= '9') ? *p - '0' : -1;
  };
  if (c == '0') {
    // A leading zero must stand alone, so 01 is rejected.
    if (digit() >= 0) return fail_peek("invalid number");
  } else if (c >= '1' && c <= '9') {
    sig = static_cast<uint64_t>(c - '0');
    for (int d; (d = digit()) >= 0;) {
      // Tests before multiplying, so sig never overflows. For 18446744073709551616 the last digit
      // 6 exceeds the 5 that still fits, and the number becomes a float.
      if (!is_float && (sig > UINT64_MAX / 10 || (sig == UINT64_MAX / 10 && static_cast<uint64_t>(d) > UINT64_MAX % 10))) {
        is_float = true;
      }
      if (!is_float) sig = sig * 10 + static_cast<uint64_t>(d);
      eat();
    }
  } else {
    return fail_here("invalid number");
  }
  if (peek() == '.') {
    is_float = true;
    eat();
    bool any = false;
    while (digit() >= 0) {
      eat();
      any = true;
    }
    if (!any) return peek() ? fail_peek("invalid number") : fail_peek("EOF while parsing a value");
  }
  if (peek() == 'e' || peek() == 'E') {
    is_float = true;
    eat();
    if (peek() == '+' || peek() == '-') eat();
    if (i_ >= s_.size()) return fail_here("EOF while parsing a value");
    char d = s_[i_++];
    if (d < '0' || d > '9') return fail_here("invalid number");
    while (digit() >= 0) eat();
  }
  if (is_float) {
    // Converted from the source text because sig lacks the fraction, the exponent and any digits
    // after an overflow. The copy supplies the terminating zero strtod needs. 1e400 is an error,
    // but values too small for a double are accepted.
    std::string text(s_.substr(start, i_ - start));
    double v = std::strtod(text.c_str(), nullptr);
    if (std::isinf(v)) return fail_here("number out of range");
    out.kind = Value::Kind::F64;
    out.f = v;
  } else if (positive) {
    out.kind = Value::Kind::U64;
    out.u = sig;
  } else if (sig == 0 || sig > (uint64_t{1} << 63)) {
    // -0 and integers below the 64-bit range read as floats.
    out.kind = Value::Kind::F64;
    // An integer cannot hold the sign of -0; negating the double keeps it.
    out.f = -static_cast<double>(sig);
  } else {
    out.kind = Value::Kind::I64;
    // Negated as unsigned, so a sig of 2 to the 63rd yields the lowest int64_t without signed
    // overflow.
    out.i = static_cast<int64_t>(0 - sig);
  }
  return true;
}

bool Reader::colon() {
  skip_ws();
  auto c = peek();
  if (c == ':') {
    eat();
    return true;
  }
  return c ? fail_peek("expected `:`") : fail_peek("EOF while parsing an object");
}

// Expects a fresh out, as items, keys and string text are appended. The kind is set before the
// rest is checked, so out means something only when true is returned.
bool Reader::value(Value& out) {
  skip_ws();
  auto c = peek();
  if (!c) return fail_peek("EOF while parsing a value");
  switch (*c) {
    case 'n':
      eat();
      out.kind = Value::Kind::Null;
      return ident("ull");
    case 't':
      eat();
      out.kind = Value::Kind::Bool;
      out.b = true;
      return ident("rue");
    case 'f':
      eat();
      out.kind = Value::Kind::Bool;
      out.b = false;
      return ident("alse");
    case '"':
      eat();
      out.kind = Value::Kind::String;
      return string_body(out.s);
    case '[': {
      // Entered before the bracket is consumed, so a nesting error points at the bracket itself.
      if (!enter()) return false;
      eat();
      out.kind = Value::Kind::Array;
      bool good = seq([&] {
        // The item is added first and filled in place. Nested calls add only to their own lists,
        // so the reference to it stays valid.
        out.items.emplace_back();
        return value(out.items.back());
      });
      leave();
      return good;
    }
    case '{': {
      if (!enter()) return false;
      eat();
      out.kind = Value::Kind::Object;
      bool good = map([&](std::string& key) {
        if (!colon()) return false;
        // Key and item are added together to keep the two lists aligned. Repeated keys are all
        // kept.
        out.keys.push_back(std::move(key));
        out.items.emplace_back();
        return value(out.items.back());
      });
      leave();
      return good;
    }
    default:
      if (*c == '-' || (*c >= '0' && *c <= '9')) return number(out);
      return fail_peek("expected value");
  }
}

// Reads a string, or fails with an error naming what was found instead. Arrays and objects are
// recognised by their first character and not read; other values are parsed in full, so a
// malformed one reports its own syntax error.
bool Reader::string_only(std::string& out, std::string_view expected) {
  skip_ws();
  auto c = peek();
  if (!c) return fail_peek("EOF while parsing a value");
  if (*c == '"') {
    eat();
    return string_body(out);
  }
  Value found;
  if (*c == '[') {
    found.kind = Value::Kind::Array;
  } else if (*c == '{') {
    found.kind = Value::Kind::Object;
  } else if (*c == 'n' || *c == 't' || *c == 'f' || *c == '-' || (*c >= '0' && *c <= '9')) {
    if (!value(found)) return false;
  } else {
    return fail_peek("expected value");
  }
  return fail_here(json_words::invalid_type(describe(found), expected));
}

std::optional<Value> parse(std::string_view text, Error* err) {
  Reader r(text);
  Value v;
  bool good = r.value(v);
  if (good) {
    r.skip_ws();
    // Only whitespace may follow the value; for "1 2" the error points at the 2.
    if (r.peek()) good = r.fail_peek("trailing characters");
  }
  if (!good) {
    // err may be null when the caller needs no reason, and it is left untouched on success.
    if (err) *err = r.error();
    return std::nullopt;
  }
  return v;
}

}  // namespace analyzer::json_text
