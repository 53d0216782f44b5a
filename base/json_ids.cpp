#include "base/json_ids.h"

#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_clean.h"

namespace dsp::json_ids {

using nlohmann::json;

bool respelled(const json& v) {
  if (v.is_number_float()) return true;
  // Only "-0" parses to a signed integer of 0; "0" is unsigned.
  if (v.type() == json::value_t::number_integer) return v.get<json::number_integer_t>() == 0;
  if (v.is_structured()) {
    for (const json& e : v) {
      if (respelled(e)) return true;
    }
  }
  return false;
}

namespace {

// Follows the keys of `path` down from the top-level object and writes the
// value found there compactly, every number as spelled.
struct MemberWriter : nlohmann::json_sax<json> {
  struct Open {
    bool array;
    bool first;  // nothing written inside yet
  };
  std::vector<std::string_view> path;
  int depth = 0;          // containers open around the next event
  std::size_t along = 0;  // objects of the path open, below the top-level one
  bool key_on_path = false;
  bool writing = false;
  std::vector<Open> open;
  std::string text;
  std::optional<std::string> found;

  bool null() override { return scalar("null"); }
  bool boolean(bool b) override { return scalar(b ? "true" : "false"); }
  bool number_integer(number_integer_t v) override { return scalar(v == 0 ? "-0" : std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(std::to_string(v)); }
  bool number_float(number_float_t, const string_t& spelled) override { return scalar(spelled); }
  bool string(string_t& s) override { return scalar(json_clean::dump(json(s))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return start('{', false); }
  bool end_object() override { return end('}'); }
  bool start_array(std::size_t) override { return start('[', true); }
  bool end_array() override { return end(']'); }
  bool key(string_t& k) override {
    if (writing) {
      if (!open.back().first) text += ',';
      open.back().first = false;
      text += json_clean::dump(json(k));
      text += ':';
    } else if (depth == static_cast<int>(along) + 1) {
      key_on_path = k == path[along];
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // A later value of a key on the path replaces what an earlier one held.
  // Gives true when this value is the one to write.
  bool begin_value(bool object) {
    if (key_on_path) {
      key_on_path = false;
      found.reset();
      if (along + 1 == path.size()) {
        writing = true;
        text.clear();
      } else if (object) {
        ++along;
        return false;
      }
    }
    if (writing && !open.empty() && open.back().array) {
      if (!open.back().first) text += ',';
      open.back().first = false;
    }
    return writing;
  }
  bool scalar(std::string_view token) {
    if (begin_value(false)) {
      text += token;
      if (open.empty()) finish();
    }
    return true;
  }
  bool start(char c, bool array) {
    if (begin_value(!array)) {
      text += c;
      open.push_back({array, true});
    }
    ++depth;
    return true;
  }
  bool end(char c) {
    --depth;
    if (writing) {
      text += c;
      open.pop_back();
      if (open.empty()) finish();
    } else if (along > 0 && depth == static_cast<int>(along)) {
      --along;  // the path's object at this depth ends
    }
    return true;
  }
  void finish() {
    writing = false;
    found = std::move(text);
  }
};

}  // namespace

std::optional<std::string> member_text(std::string_view raw, std::initializer_list<std::string_view> path) {
  if (path.size() == 0) return std::nullopt;
  MemberWriter w;
  w.path.assign(path.begin(), path.end());
  if (!json::sax_parse(raw.begin(), raw.end(), &w, nlohmann::detail::input_format_t::json, false)) return std::nullopt;
  return w.found;
}

std::string own_text(std::string_view raw, const json& parsed, std::initializer_list<std::string_view> path) {
  if (!respelled(parsed)) return json_clean::dump(parsed);
  return member_text(raw, path).value_or(json_clean::dump(parsed));
}

}  // namespace dsp::json_ids
