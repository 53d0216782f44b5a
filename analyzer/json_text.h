#pragma once
// The strict JSON text reader behind the job protocol. It keeps members in
// line order (duplicates included), tells integers from other numbers the
// way the request grammar needs, and reports errors with the exact texts and
// "at line 1 column N" positions the desktop application shows.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace analyzer::json_text {

struct Value {
  enum class Kind { Null, Bool, U64, I64, F64, String, Array, Object };
  Kind kind = Kind::Null;
  bool b = false;
  uint64_t u = 0;  // U64
  int64_t i = 0;   // I64 (always negative)
  double f = 0;    // F64
  std::string s;   // String
  std::vector<Value> items;       // Array elements, or Object values
  std::vector<std::string> keys;  // Object keys, parallel to items

  // The last member named `key` (objects only).
  const Value* member(std::string_view key) const;
};

// How a found value is described in "invalid type" / "invalid value" texts,
// in the shared reader words (dsp::json_words::describe).
std::string describe(const Value& v);

// An error and where it was found. A column of 0 means no position suffix.
struct Error {
  std::string text;
  size_t column = 0;
  std::string full() const;  // text, plus " at line 1 column N" when positioned
};

// Byte cursor over one line with the reader's error conventions.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  // Reads any value (nesting counted against the shared depth limit).
  bool value(Value& out);
  // Skips the JSON white space (blank, tab, line feed, carriage return).
  void skip_ws();
  std::optional<unsigned char> peek() const {
    if (i_ < s_.size()) return static_cast<unsigned char>(s_[i_]);
    return std::nullopt;
  }
  void eat() { ++i_; }
  size_t index() const { return i_; }

  // An error positioned at the last byte consumed.
  bool fail_here(std::string text);
  // An error positioned at the next byte (looked at, not consumed).
  bool fail_peek(std::string text);
  const Error& error() const { return err_; }
  Error& error() { return err_; }

  // After the opening quote: reads the rest of a string.
  bool string_body(std::string& out);
  // Nesting guard: false (with the error set) once 128 levels are open.
  bool enter();
  void leave() { ++depth_; }
  // Reads a number whose first byte is next; '-' included.
  bool number(Value& out);
  // Reads the members of an array after '['; `each` reads one element.
  template <class F>
  bool seq(F&& each);
  // Reads the members of an object after '{'; `each(key)` is called right
  // after each key and reads the colon and the value.
  template <class F>
  bool map(F&& each);
  // The ':' between a key and its value.
  bool colon();
  // Reads a value where only a string fits: the value is consumed to
  // describe it, and the error expects `expected`.
  bool string_only(std::string& out, std::string_view expected);

 private:
  bool ident(std::string_view rest);
  bool unicode_escape(std::string& out);
  bool hex4(uint16_t& out);

  std::string_view s_;
  size_t i_ = 0;
  int depth_ = 128;
  Error err_;
};

// Whole-text helper: exactly one value and nothing but white space after it.
std::optional<Value> parse(std::string_view text, Error* err = nullptr);

template <class F>
bool Reader::seq(F&& each) {
  bool first = true;
  for (;;) {
    skip_ws();
    auto c = peek();
    if (c == ']') break;
    if (c == ',' && !first) {
      eat();
      skip_ws();
      c = peek();
    } else if (c) {
      if (first) {
        first = false;
      } else {
        return fail_peek("expected `,` or `]`");
      }
    } else {
      return fail_peek("EOF while parsing a list");
    }
    if (c == ']') return fail_peek("trailing comma");
    if (!c) return fail_peek("EOF while parsing a value");
    if (!each()) return false;
  }
  eat();  // ']'
  return true;
}

template <class F>
bool Reader::map(F&& each) {
  bool first = true;
  for (;;) {
    skip_ws();
    auto c = peek();
    if (c == '}') break;
    if (c == ',' && !first) {
      eat();
      skip_ws();
      c = peek();
    } else if (c) {
      if (first) {
        first = false;
      } else {
        return fail_peek("expected `,` or `}`");
      }
    } else {
      return fail_peek("EOF while parsing an object");
    }
    if (c == '"') {
      eat();
      std::string key;
      if (!string_body(key)) return false;
      if (!each(key)) return false;
    } else if (c == '}') {
      return fail_peek("trailing comma");
    } else if (c) {
      return fail_peek("key must be a string");
    } else {
      return fail_peek("EOF while parsing a value");
    }
  }
  eat();  // '}'
  return true;
}

}  // namespace analyzer::json_text
