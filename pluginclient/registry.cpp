/*
 * Turns scan-cache JSON into device descriptions and keeps them in a process-wide map that threads
 * can read while it is refilled. register_file parses a file and hands its list to register_json,
 * which runs make_entry on each element: read_desc checks the JSON types, then make_entry checks
 * id, format and kind and converts the parameters. Bad records become messages while the rest
 * still go in. The entries sit behind a reader/writer lock, the pooled texts behind a mutex of
 * their own. Entries are added or replaced, never removed.
 */
#include "pluginclient/registry.h"

#include <cstdio>
#include <functional>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json_words.h"

namespace pluginclient::registry {

using nlohmann::json;
namespace words = dsp::json_words;

namespace {

using Err = std::optional<std::string>;

Err wrong_type(const json& v, std::string_view expected) {
  return words::invalid_type(words::describe(v), expected);
}

Err read_text(const json& v, std::string& out) {
  if (!v.is_string()) return wrong_type(v, "a string");
  out = v.get_ref<const std::string&>();
  return std::nullopt;
}

Err read_f64(const json& v, double& out) {
  // Integers pass as well as fractions, so 2 reads as 2.0, but a quoted "2" is refused.
  if (!v.is_number()) return wrong_type(v, "f64");
  out = v.get<double>();
  return std::nullopt;
}

Err read_bool(const json& v, bool& out) {
  if (!v.is_boolean()) return wrong_type(v, "a boolean");
  out = v.get<bool>();
  return std::nullopt;
}

// null is "not given"; anything else is read as T.
template <class T, class F>
Err read_opt(const json& v, std::optional<T>& out, F read) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  T t{};
  if (auto e = read(v, t)) return e;
  out = std::move(t);
  return std::nullopt;
}

template <class T, class F>
Err read_list(const json& v, std::vector<T>& out, F read) {
  if (!v.is_array()) return wrong_type(v, "a sequence");
  out.clear();
  out.reserve(v.size());
  for (const json& item : v) {
    T t{};
    if (auto e = read(item, t)) return e;
    out.push_back(std::move(t));
  }
  return std::nullopt;
}

// A record type's members in table order: Table::keys, Table::required and
// Table::set(rec, index, value).
template <class Table, class Rec>
Err read_record(const json& v, Rec& rec) {
  constexpr std::size_t n = std::size(Table::keys);
  if (v.is_object()) {
    bool seen[n] = {};
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& key = it.key();
      for (std::size_t f = 0; f < n; ++f) {
        if (key != Table::keys[f]) continue;
        seen[f] = true;
        if (auto e = Table::set(rec, f, it.value())) return e;
        break;
      }
    }
    // Checked after all members were read, so a wrong type is reported before a missing field; of
    // several missing ones, the first in table order is named.
    for (std::size_t f = 0; f < n; ++f) {
      if (Table::required[f] && !seen[f]) return words::missing_field(Table::keys[f]);
    }
    return std::nullopt;
  }
  if (v.is_array()) {
    // Every position must be present, optional ones included.
    const std::size_t count = v.size();
    for (std::size_t f = 0; f < n; ++f) {
      // Fields are read before the length is judged: five items for the eleven fields of ExtParam
      // are all read, then f == 5 gives the length error, unless one of them already failed on its
      // type.
      if (f == count) return words::invalid_length(count, words::struct_with(Table::name, n));
      if (auto e = Table::set(rec, f, v[f])) return e;
    }
    if (count > n) return words::invalid_length(count, "fewer elements in array");
    return std::nullopt;
  }
  return wrong_type(v, fmt::format("struct {}", Table::name));
}

// Positions tie the parts together: keys[f], required[f] and case f of set() mean the same field,
// with default taking the last one. A new field needs a place in each, and inserting it in the
// middle renumbers the cases and shifts the array form.
struct ParamRecord {
  static constexpr const char* name = "ExtParam";
  static constexpr const char* keys[] = {"id",   "name",  "min",  "max",     "default",    "unit",
                                         "scale", "step", "options", "group", "automatable"};
  static constexpr bool required[] = {true, true, true, true, true, false, false, false, false, false, false};

  static Err set(ExtParam& p, std::size_t field, const json& v) {
    switch (field) {
      case 0: return read_text(v, p.id);
      case 1: return read_text(v, p.name);
      case 2: return read_f64(v, p.min);
      case 3: return read_f64(v, p.max);
      case 4: return read_f64(v, p.default_value);
      // Unit and scale may be left out but may not be null: read_text refuses null, whereas the
      // read_opt fields below take it as absent.
      case 5: return read_text(v, p.unit);
      case 6: return read_text(v, p.scale);
      case 7: return read_opt(v, p.step, read_f64);
      case 8:
        return read_opt(v, p.options,
                        [](const json& x, std::vector<std::string>& out) { return read_list(x, out, read_text); });
      case 9: return read_opt(v, p.group, read_text);
      default: return read_opt(v, p.automatable, read_bool);
    }
  }
};

// Gives read_list a plain function to call, as read_record can't deduce its table from the
// arguments.
Err read_param(const json& v, ExtParam& out) { return read_record<ParamRecord>(v, out); }

struct DescRecord {
  static constexpr const char* name = "ExtDesc";
  static constexpr const char* keys[] = {"id", "name", "kind", "category", "description", "params", "path", "format"};
  static constexpr bool required[] = {true, true, true, false, false, false, true, false};

  static Err set(ExtDesc& d, std::size_t field, const json& v) {
    switch (field) {
      case 0: return read_text(v, d.id);
      case 1: return read_text(v, d.name);
      case 2: return read_text(v, d.kind);
      case 3: return read_text(v, d.category);
      case 4: return read_text(v, d.description);
      case 5: return read_list(v, d.params, read_param);
      case 6: return read_text(v, d.path);
      default: return read_opt(v, d.format, read_text);
    }
  }
};

// The host's number of a parameter: its id as an unsigned 32-bit decimal
// (one optional "+", then digits only), else its position.
std::uint32_t host_number(std::string_view id, std::size_t position) {
  // At position 3, "42" gives 42, and "+7" and "007" both give 7, whereas "gain", "+", "-1" and
  // "4294967296" all give 3.
  std::size_t i = !id.empty() && id[0] == '+' ? 1 : 0;
  if (i < id.size()) {
    std::uint64_t v = 0;
    for (; i < id.size(); ++i) {
      if (id[i] < '0' || id[i] > '9') break;
      v = v * 10 + static_cast<std::uint64_t>(id[i] - '0');
      // Stops right after passing 32 bits, so the 64-bit sum can't overflow however long the id
      // is. Leaving early keeps i below the length, which selects the position.
      if (v > std::numeric_limits<std::uint32_t>::max()) break;
    }
    if (i == id.size()) return static_cast<std::uint32_t>(v);
  }
  return static_cast<std::uint32_t>(position);
}

dsp::ParamSpec convert(const ExtParam& p) {
  dsp::ParamSpec s;
  s.id = intern(p.id);
  s.name = intern(p.name);
  // Ordered while still 64-bit, so swapped bounds are accepted.
  const double lo = p.min < p.max ? p.min : p.max;
  // Bounds of 10 and 2 come out as lo 2 and hi 10.
  const double hi = p.min < p.max ? p.max : p.min;
  // Narrowing can change the outcome: a minimum of 1e-60 becomes 0 as a float, and the log test
  // below, which looks at the float, then picks linear.
  s.min = static_cast<float>(lo);
  s.max = static_cast<float>(hi);
  float def = static_cast<float>(p.default_value);
  // Compared with the narrowed bounds, so the default lies within the range the device shows: 12
  // in a range of 0 to 10 becomes 10.
  if (def < s.min) def = s.min;
  if (def > s.max) def = s.max;
  s.default_value = def;
  s.unit = intern(p.unit);
  // A log scale needs a lower bound above 0; every other scale maps linearly.
  s.scale = intern(p.scale == "log" && s.min > 0.0f ? "log" : "linear");
  if (p.step) {
    const float step = static_cast<float>(*p.step);
    if (step > 0.0f) s.step = step;
  }
  if (p.options) {
    std::vector<std::string> labels;
    labels.reserve(p.options->size());
    for (const auto& o : *p.options) labels.push_back(intern(o));
    s.options = std::move(labels);
  }
  if (p.group) s.group = intern(*p.group);
  s.automatable = p.automatable;
  return s;
}

// Checks a record and builds its entry, or says why it is skipped.
dsp::Result<std::pair<std::string, Entry>> make_entry(const json& v) {
  // All checks come before the first intern(), so a refused record leaves no text in the pool,
  // which never shrinks.
  auto read = read_desc(v);
  if (!read) return dsp::Error{read.error()};
  ExtDesc& d = *read;
  if (!is_plugin_id(d.id)) return dsp::Error{fmt::format("'{}' is not a vst3:/clap: plugin id", d.id)};
  const Format format = d.id.starts_with("vst3:") ? Format::Vst3 : Format::Clap;
  if (d.format && *d.format != (format == Format::Vst3 ? "vst3" : "clap")) {
    return dsp::Error{fmt::format("'{}' says format '{}'", d.id, *d.format)};
  }
  dsp::DeviceKind kind;
  if (d.kind == "instrument") {
    kind = dsp::DeviceKind::Instrument;
  } else if (d.kind == "effect") {
    kind = dsp::DeviceKind::Effect;
  } else {
    return dsp::Error{fmt::format("'{}' has unknown kind '{}'", d.id, d.kind)};
  }

  auto desc = std::make_shared<dsp::PluginDescriptor>();
  desc->id = intern(d.id);
  desc->name = intern(d.name);
  desc->kind = kind;
  desc->category = intern(d.category);
  desc->description = intern(d.description);
  // Filled in step with desc->params: element i of both belongs to parameter i, which is how a
  // parameter index is turned into the host's number.
  auto numbers = std::make_shared<std::vector<std::uint32_t>>();
  desc->params.reserve(d.params.size());
  numbers->reserve(d.params.size());
  for (std::size_t i = 0; i < d.params.size(); ++i) {
    desc->params.push_back(convert(d.params[i]));
    numbers->push_back(host_number(d.params[i].id, i));
  }

  Entry e;
  // Both prefixes are five characters long: "vst3:abc" gives "abc", and a bare "clap:" gives an
  // empty text.
  e.plugin_id = d.id.substr(5);
  e.path = std::move(d.path);
  e.descriptor = std::move(desc);
  e.param_numbers = std::move(numbers);
  e.format = format;
  return std::pair{std::move(d.id), std::move(e)};
}

// Lets the maps be searched with a string_view, without a copy of the key.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct Registry {
  std::shared_mutex mu;
  std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> entries;
};

// Never destroyed: a render thread may still read it while the process ends.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

struct Pool {
  std::mutex mu;
  // Nodes never move, so references into the set stay valid.
  std::unordered_set<std::string, TextHash, std::equal_to<>> texts;
};

Pool& pool() {
  static Pool* p = new Pool();
  return *p;
}

}  // namespace

dsp::Result<ExtDesc> read_desc(const json& v) {
  ExtDesc d;
  if (auto e = read_record<DescRecord>(v, d)) return dsp::Error{std::move(*e)};
  return d;
}

bool is_plugin_id(std::string_view id) { return id.starts_with("vst3:") || id.starts_with("clap:"); }

Registered register_json(const json& plugins) {
  Registered out;
  if (!plugins.is_array()) {
    out.messages.emplace_back("plugins must be an array");
    return out;
  }
  Registry& r = registry();
  // A record repeated in the list replaces the earlier one: the count is of
  // distinct ids, as the registry holds them.
  std::unordered_set<std::string> ids;
  // Held for the whole list: a reader sees all of it or none of it.
  std::unique_lock lock(r.mu);
  // make_entry calls intern(), so the pool's mutex is taken while this lock is held. Nothing here
  // takes the two in the opposite order, and doing so could deadlock.
  for (const json& element : plugins) {
    auto made = make_entry(element);
    if (!made) {
      out.messages.push_back(made.error());
      continue;
    }
    // Must come before the key is moved away below. Three good records with the ids vst3:a, clap:b
    // and vst3:a give a count of 2.
    ids.insert(made->first);
    r.entries.insert_or_assign(std::move(made->first), std::move(made->second));
  }
  out.count = ids.size();
  return out;
}

dsp::Result<std::size_t> register_file(const std::string& path) {
  auto text = dsp::files::read_text(path);
  if (!text) return dsp::Error{fmt::format("Cannot read {}: {}", path, text.error())};
  json doc;
  try {
    doc = json::parse(*text);
  } catch (const json::exception& e) {
    return dsp::Error{fmt::format("{} is not valid JSON: {}", path, e.what())};
  }
  // Moved, never copied: a deeply nested record would be copied level by level.
  json list = json::array();
  // A document that is neither an array nor an object with "plugins" leaves the list empty: 0 is
  // returned and nothing is printed. A "plugins" member of another type does reach register_json
  // and yields its message.
  if (doc.is_array()) {
    list = std::move(doc);
  } else if (doc.is_object()) {
    if (auto it = doc.find("plugins"); it != doc.end()) list = std::move(*it);
  }
  Registered done = register_json(list);
  for (const std::string& m : done.messages) {
    std::string line = fmt::format("[plugins] skipped a descriptor: {}\n", m);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  return done.count;
}

std::optional<Entry> entry(std::string_view id) {
  Registry& r = registry();
  std::shared_lock lock(r.mu);
  auto it = r.entries.find(id);
  if (it == r.entries.end()) return std::nullopt;
  // Copied before the lock is released, so the caller's entry stays whole when a later
  // registration replaces this one.
  return it->second;
}

std::shared_ptr<const dsp::PluginDescriptor> descriptor(std::string_view id) {
  if (!is_plugin_id(id)) return nullptr;
  Registry& r = registry();
  std::shared_lock lock(r.mu);
  auto it = r.entries.find(id);
  return it == r.entries.end() ? nullptr : it->second.descriptor;
}

const std::string& intern(std::string_view text) {
  Pool& p = pool();
  std::lock_guard lock(p.mu);
  // Searched by view first, so only a text new to the pool is copied.
  if (auto it = p.texts.find(text); it != p.texts.end()) return *it;
  return *p.texts.emplace(text).first;
}

std::size_t pool_size() {
  Pool& p = pool();
  std::lock_guard lock(p.mu);
  return p.texts.size();
}

}  // namespace pluginclient::registry
