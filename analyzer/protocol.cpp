/*
 * Turns a line of JSON into a typed Request, and typed answers, events and result records back
 * into JSON. Reading has two phases: read_tagged streams through the line once, resolves "cmd" to
 * an index and keeps the other members as Values; read_members then creates the struct for that
 * index and fills it through get_record and the small member readers. Those readers return an
 * empty optional on success and the error text otherwise, and the first error ends the read. In
 * the other direction the to_json functions build the "data" trees, Response carries such a tree
 * or a message, and encode writes the final text.
 */
#include "analyzer/protocol.h"

#include <charconv>
#include <cmath>
#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "analyzer/json_text.h"
#include "base/json_clean.h"
#include "base/json_words.h"

namespace analyzer::protocol {

namespace words = dsp::json_words;
using json_text::describe;
using json_text::Reader;
using json_text::Value;
using Err = std::optional<std::string>;

std::string auto_device() { return "auto"; }

// Gives the same spellings that get_mode accepts, so a mode read from a request is written back
// unchanged.
const char* mode_name(TranscribeMode m) {
  switch (m) {
    case TranscribeMode::Poly: return "poly";
    case TranscribeMode::Mono: return "mono";
    case TranscribeMode::Drums: return "drums";
  }
  // Reached only by a value outside the three enumerators, since the cases above all return.
  return "poly";
}

namespace {

// The position in this list is the command's tag: read_tag yields it, kVariants is indexed by it
// and blank_command switches on it. "cancel" is 9, so case 9 there must create CancelArgs.
// Inserting a name in the middle shifts the later tags in all three places.
constexpr const char* kCommands[] = {"hello", "analyze", "separate", "transcribe", "fingerprint", "tts",
                                     "sing",  "syllables", "extract", "cancel", "shutdown"};
// Parallel to kCommands; used for the length errors of the array form in read_members.
constexpr const char* kVariants[] = {"Hello", "Analyze", "Separate", "Transcribe", "Fingerprint", "Tts",
                                     "Sing",  "Syllables", "Extract", "Cancel", "Shutdown"};
// Must equal the length of both lists above. read_tag loops up to it, so a larger value would read
// past the end and a smaller one would make the last commands unknown.
constexpr size_t kCommandCount = 11;

// Only the list shown in the "unknown variant" error; get_mode does its own comparisons, so a new
// mode has to be added in both places and in mode_name.
constexpr const char* kModes[] = {"poly", "mono", "drums"};

using words::elements;

Err invalid_type(const Value& v, std::string_view expected) { return words::invalid_type(describe(v), expected); }

// ---- member types ----

Err get_text(const Value& v, std::string& out) {
  if (v.kind != Value::Kind::String) return invalid_type(v, "a string");
  out = v.s;
  return std::nullopt;
}

// Takes a JSON boolean and nothing else: the number 1, the string "true" and null are all type
// errors.
Err get_bool(const Value& v, bool& out) {
  if (v.kind != Value::Kind::Bool) return invalid_type(v, "a boolean");
  out = v.b;
  return std::nullopt;
}

// Whole numbers are accepted where a float is wanted, so 120 works as well as 120.5. The cast
// rounds to what T can hold: 16777217 read as f32 becomes 16777216.
template <class T>
Err get_float(const Value& v, T& out, std::string_view expected) {
  switch (v.kind) {
    case Value::Kind::U64: out = static_cast<T>(v.u); return std::nullopt;
    case Value::Kind::I64: out = static_cast<T>(v.i); return std::nullopt;
    case Value::Kind::F64: out = static_cast<T>(v.f); return std::nullopt;
    default: return invalid_type(v, expected);
  }
}
Err get_f32(const Value& v, float& out) { return get_float(v, out, "f32"); }
Err get_f64(const Value& v, double& out) { return get_float(v, out, "f64"); }

// Separates two kinds of error: an integer that does not fit is an invalid value, anything else an
// invalid type. An F64 value counts as the latter even when it is whole.
template <class T>
Err get_uint(const Value& v, T& out, std::string_view expected) {
  if (v.kind == Value::Kind::U64) {
    // The range is tested before the cast, which would otherwise wrap: 256 read as u8 is refused
    // instead of becoming 0.
    if (v.u > std::numeric_limits<T>::max()) {
      return words::invalid_value(describe(v), expected);
    }
    out = static_cast<T>(v.u);
    return std::nullopt;
  }
  if (v.kind == Value::Kind::I64) return words::invalid_value(describe(v), expected);
  return invalid_type(v, expected);
}
Err get_u64(const Value& v, uint64_t& out) { return get_uint(v, out, "u64"); }
Err get_u32(const Value& v, uint32_t& out) { return get_uint(v, out, "u32"); }
Err get_u8(const Value& v, uint8_t& out) { return get_uint(v, out, "u8"); }

// An explicit null clears the optional. A member that is left out never gets here, so the optional
// then keeps what the struct started with.
template <class T, class F>
Err get_opt(const Value& v, std::optional<T>& out, F&& read) {
  if (v.kind == Value::Kind::Null) {
    out.reset();
    return std::nullopt;
  }
  // Read into a local first, so a failed read leaves out as it was.
  T t{};
  if (auto e = read(v, t)) return e;
  out = std::move(t);
  return std::nullopt;
}

// Stops at the first element that fails, leaving the earlier ones in out. The cap on the
// reservation is no cap on the length: with 40-byte elements 26214 are reserved, and longer lists
// grow through push_back.
template <class T, class F>
Err get_list(const Value& v, std::vector<T>& out, F&& read) {
  if (v.kind != Value::Kind::Array) return invalid_type(v, "a sequence");
  out.clear();
  // Reserve at most 1 MiB up front, whatever the element count claims.
  out.reserve(std::min(v.items.size(), (size_t{1} << 20) / sizeof(T)));
  for (const Value& item : v.items) {
    T t{};
    if (auto e = read(item, t)) return e;
    out.push_back(std::move(t));
  }
  return std::nullopt;
}

// Accepts the plain string "mono" and also the one-key object form {"mono": null} or {"mono": {}}.
// In the object form out is set before the inner value is checked, so it may have changed even
// when an error is returned.
Err get_mode(const Value& v, TranscribeMode& out) {
  auto by_name = [&](const std::string& s) -> Err {
    if (s == "poly") {
      out = TranscribeMode::Poly;
    } else if (s == "mono") {
      out = TranscribeMode::Mono;
    } else if (s == "drums") {
      out = TranscribeMode::Drums;
    } else {
      return words::unknown_variant(s, kModes);
    }
    return std::nullopt;
  };
  if (v.kind == Value::Kind::String) return by_name(v.s);
  if (v.kind == Value::Kind::Object) {
    // Also guards the access to keys[0] and items[0] below, which an empty object would not have.
    if (v.keys.size() != 1) return words::invalid_value(describe(v), "map with a single key");
    if (auto e = by_name(v.keys[0])) return e;
    const Value& inner = v.items[0];
    bool unit = inner.kind == Value::Kind::Null || (inner.kind == Value::Kind::Object && inner.keys.empty());
    if (!unit) return invalid_type(inner, "unit");
    return std::nullopt;
  }
  return invalid_type(v, "string or map");
}

// ---- records ----

struct Field {
  // Name in the object form. In the array form it is the field's position in the list that counts.
  const char* key;
  // Concerns presence only. A required member given as null still goes to its reader, which
  // decides whether null is acceptable.
  bool required;
  // These closures hold references to the struct being filled, so a Field must not outlive it; the
  // get_args functions build the list and use it within one call.
  std::function<Err(const Value&)> read;
};

// Fills a struct from either an object or an array. In the array form, values are matched to
// fields by position, so reordering a field list changes what existing array requests mean. Fields
// read before an error keep their new values.
Err get_record(const Value& v, std::string_view name, const std::vector<Field>& fields) {
  if (v.kind == Value::Kind::Object) {
    std::vector<bool> seen(fields.size(), false);
    for (size_t m = 0; m < v.keys.size(); ++m) {
      for (size_t f = 0; f < fields.size(); ++f) {
        // A key that matches no field falls out of the inner loop, so unknown members are ignored.
        if (v.keys[m] != fields[f].key) continue;
        // Tested before the value is read, so a repeated member is reported as a duplicate even if
        // its second value is also of the wrong type.
        if (seen[f]) return words::duplicate_field(fields[f].key);
        seen[f] = true;
        if (auto e = fields[f].read(v.items[m])) return e;
        break;
      }
    }
    // Runs after all members were read, so a bad value is reported ahead of a missing field. Among
    // several missing fields, the first in list order is named.
    for (size_t f = 0; f < fields.size(); ++f) {
      if (fields[f].required && !seen[f]) return words::missing_field(fields[f].key);
    }
    return std::nullopt;
  }
  if (v.kind == Value::Kind::Array) {
    size_t count = v.items.size();
    // A short array is fine as long as the fields it lacks are optional: for AnalyzeArgs,
    // ["a.wav", true] sets path and sections. For SeparateArgs three elements fail at outDir with
    // length 3.
    for (size_t f = 0; f < fields.size(); ++f) {
      if (f < count) {
        if (auto e = fields[f].read(v.items[f])) return e;
      } else if (fields[f].required) {
        return words::invalid_length(count, words::struct_with(name, fields.size()));
      }
    }
    // Unlike unknown object members, surplus array elements are an error, reported only once the
    // leading ones have been read without one.
    if (count > fields.size()) {
      return words::invalid_length(count, elements(fields.size()) + " in sequence");
    }
    return std::nullopt;
  }
  return invalid_type(v, fmt::format("struct {}", name));
}

// These shorthands capture the surrounding function's parameter, which therefore has to be named
// a. They are undefined again after the last get_args.
#define TEXT(field) [&](const Value& x) { return get_text(x, a.field); }
#define BOOL(field) [&](const Value& x) { return get_bool(x, a.field); }
// The form for members that may be null; TEXT and BOOL members refuse null even when they may be
// left out.
#define OPT(field, reader) [&](const Value& x) { return get_opt(x, a.field, reader); }

// One get_args overload exists per command with arguments, and args_reader picks it by the
// struct's type. Here sections and drums keep the struct's defaults when left out.
Err get_args(const Value& v, AnalyzeArgs& a) {
  return get_record(v, "AnalyzeArgs",
                    {{"path", true, TEXT(path)},
                     {"sections", false, BOOL(sections)},
                     {"beatModelDir", false, OPT(beatModelDir, get_text)},
                     {"drums", false, BOOL(drums)}});
}

Err get_args(const Value& v, SeparateArgs& a) {
  return get_record(v, "SeparateArgs",
                    {{"path", true, TEXT(path)},
                     {"model", true, TEXT(model)},
                     {"modelDir", true, TEXT(modelDir)},
                     {"outDir", true, TEXT(outDir)},
                     {"device", false, TEXT(device)}});
}

// The readers check type and width only: get_u8 takes 0 to 255 for minKey and maxKey, and the
// thresholds may be any number.
Err get_args(const Value& v, TranscribeArgs& a) {
  return get_record(v, "TranscribeArgs",
                    {{"path", true, TEXT(path)},
                     {"mode", true, [&](const Value& x) { return get_mode(x, a.mode); }},
                     {"modelDir", false, OPT(modelDir, get_text)},
                     {"onsetThreshold", false, OPT(onsetThreshold, get_f32)},
                     {"frameThreshold", false, OPT(frameThreshold, get_f32)},
                     {"minNoteMs", false, OPT(minNoteMs, get_f32)},
                     {"minKey", false, OPT(minKey, get_u8)},
                     {"maxKey", false, OPT(maxKey, get_u8)}});
}

Err get_segment(const Value& v, FingerprintSegment& a) {
  return get_record(v, "FingerprintSegment",
                    {{"startSec", true, [&](const Value& x) { return get_f64(x, a.startSec); }},
                     {"endSec", true, [&](const Value& x) { return get_f64(x, a.endSec); }}});
}

Err get_segment(const Value& v, SingSegment& a) {
  // The returned closure refers to the struct member itself, not to the helper's parameter, so it
  // stays valid after the helper returns and as long as a lives.
  auto f64 = [&](double& d) { return [&d](const Value& x) { return get_f64(x, d); }; };
  return get_record(v, "SingSegment",
                    {{"srcStartSec", true, f64(a.srcStartSec)},
                     {"srcEndSec", true, f64(a.srcEndSec)},
                     {"outStartSec", true, f64(a.outStartSec)},
                     {"durSec", true, f64(a.durSec)},
                     {"midi", true, f64(a.midi)}});
}

// Gives get_list the two-argument shape that get_opt calls. An empty array thus yields an optional
// holding an empty vector, which stays distinct from null.
Err get_fp_segments(const Value& v, std::vector<FingerprintSegment>& out) {
  return get_list(v, out, [](const Value& x, FingerprintSegment& s) { return get_segment(x, s); });
}

Err get_args(const Value& v, FingerprintArgs& a) {
  return get_record(v, "FingerprintArgs",
                    {{"path", true, TEXT(path)},
                     {"segments", false, OPT(segments, get_fp_segments)},
                     {"pitch", false, OPT(pitch, get_bool)},
                     {"highpassHz", false, OPT(highpassHz, get_f32)}});
}

Err get_args(const Value& v, TtsArgs& a) {
  return get_record(v, "TtsArgs",
                    {{"text", true, TEXT(text)},
                     {"phonemes", false, OPT(phonemes, get_text)},
                     {"voice", true, TEXT(voice)},
                     {"speed", false, OPT(speed, get_f32)},
                     {"out", true, TEXT(out)},
                     {"modelDir", true, TEXT(modelDir)}});
}

Err get_args(const Value& v, SingArgs& a) {
  return get_record(
      v, "SingArgs",
      {{"path", true, TEXT(path)},
       {"out", true, TEXT(out)},
       {"segments", true,
        [&](const Value& x) {
          // Not wrapped in get_opt, so null is refused, while an empty array is accepted.
          return get_list(x, a.segments, [](const Value& y, SingSegment& s) { return get_segment(y, s); });
        }},
       {"vibrato", false, OPT(vibrato, get_f32)},
       {"glideMs", false, OPT(glideMs, get_f32)}});
}

Err get_args(const Value& v, SyllablesArgs& a) {
  return get_record(v, "SyllablesArgs", {{"path", true, TEXT(path)}, {"expected", false, OPT(expected, get_u32)}});
}

Err get_args(const Value& v, ExtractArgs& a) {
  return get_record(v, "ExtractArgs", {{"path", true, TEXT(path)}, {"out", true, TEXT(out)}});
}

Err get_args(const Value& v, CancelArgs& a) {
  return get_record(v, "CancelArgs", {{"target", true, [&](const Value& x) { return get_u64(x, a.target); }}});
}

#undef TEXT
#undef BOOL
#undef OPT

// The case numbers are positions in kCommands. Tag 10, shutdown, is handled by the default, so a
// command added to the list without its own case here would be read as a shutdown.
Command blank_command(size_t tag) {
  switch (tag) {
    case 0: return Hello{};
    case 1: return AnalyzeArgs{};
    case 2: return SeparateArgs{};
    case 3: return TranscribeArgs{};
    case 4: return FingerprintArgs{};
    case 5: return TtsArgs{};
    case 6: return SingArgs{};
    case 7: return SyllablesArgs{};
    case 8: return ExtractArgs{};
    case 9: return CancelArgs{};
    default: return Shutdown{};
  }
}

// The command's "args" reader, or nothing for hello and shutdown.
std::function<Err(const Value&)> args_reader(Command& cmd) {
  // The returned function refers to the struct held inside cmd. Assigning another command to cmd,
  // or destroying it, leaves that reference dangling.
  return std::visit(
      [](auto& a) -> std::function<Err(const Value&)> {
        using T = std::decay_t<decltype(a)>;
        // An empty function tells read_members that the command has no "args".
        if constexpr (std::is_same_v<T, Hello> || std::is_same_v<T, Shutdown>) {
          return nullptr;
        } else {
          return [&a](const Value& v) { return get_args(v, a); };
        }
      },
      cmd);
}

// Phase 1: the tag, and every other member kept as a value.
struct Tagged {
  // Index into kCommands, valid once read_tag has succeeded.
  size_t tag = 0;
  // When set, keys stays empty and values holds the id, then the args. Otherwise keys[i] names
  // values[i].
  bool array_form = false;
  std::vector<std::string> keys;  // object form
  std::vector<Value> values;
};

// The match is exact, including case. On failure the error text is left in the Reader, where
// read_request fetches it.
bool read_tag(Reader& r, size_t& tag) {
  std::string name;
  if (!r.string_only(name, "variant identifier")) return false;
  for (size_t i = 0; i < kCommandCount; ++i) {
    if (name == kCommands[i]) {
      tag = i;
      return true;
    }
  }
  return r.fail_here(words::unknown_variant(name, kCommands));
}

// Since "cmd" may stand anywhere in an object, the members before it cannot be typed yet; that is
// why they are stored as Values. In the array form the command must come first, as in ["cancel",
// 7, {"target": 3}].
bool read_tagged(Reader& r, Tagged& t) {
  r.skip_ws();
  auto c = r.peek();
  if (!c) return r.fail_peek("EOF while parsing a value");
  if (*c == '{' || *c == '[') {
    if (!r.enter()) return false;
    r.eat();
    bool have_tag = false;
    bool good;
    if (*c == '{') {
      good = r.map([&](std::string& key) {
        if (key == "cmd") {
          // Reported at the second key's closing quote, before its colon.
          if (have_tag) return r.fail_here(words::duplicate_field("cmd"));
          have_tag = true;
          // The callback gets the key before the colon is consumed, so both branches have to take
          // the colon themselves before reading a value.
          return r.colon() && read_tag(r, t.tag);
        }
        if (!r.colon()) return false;
        // Key and value are appended together to keep the two vectors aligned. If the value then
        // fails to parse, read_request drops the whole Tagged.
        t.keys.push_back(std::move(key));
        t.values.emplace_back();
        return r.value(t.values.back());
      });
    } else {
      t.array_form = true;
      good = r.seq([&] {
        if (!have_tag) {
          have_tag = true;
          return read_tag(r, t.tag);
        }
        t.values.emplace_back();
        return r.value(t.values.back());
      });
    }
    // Done on failure too, so that a successful enter is matched by a leave.
    r.leave();
    // Only for well-formed input; if reading the members failed, that error stands.
    if (good && !have_tag) return r.fail_here(words::missing_field("cmd"));
    return good;
  }
  // Neither object nor array. The value is parsed in full first, so malformed text gives a syntax
  // error and a good scalar such as 5 is named in the type error.
  Value found;
  if (!r.value(found)) return false;
  return r.fail_here(words::invalid_type(describe(found), "internally tagged enum Request"));
}

// Phase 2: "id" and "args" of the chosen command.
Err read_members(const Tagged& t, Request& req) {
  // Has to precede args_reader, whose result points into req.cmd.
  req.cmd = blank_command(t.tag);
  auto args = args_reader(req.cmd);
  if (t.array_form) {
    size_t count = t.values.size();
    // Elements after the tag: id and args, or id alone for hello and shutdown.
    size_t want = args ? 2 : 1;
    std::string expected = fmt::format("struct variant Request::{} with {}", kVariants[t.tag], elements(want));
    if (count < 1) return words::invalid_length(0, expected);
    if (auto e = get_u64(t.values[0], req.id)) return e;
    // With one element, ["cancel", 7] has a good id but fails here with length 1.
    if (args) {
      if (count < 2) return words::invalid_length(count, expected);
      if (auto e = args(t.values[1])) return e;
    }
    // The array form is strict: ["hello", 1, {}] has two values where one is wanted and fails.
    if (count > want) return words::invalid_length(count, elements(want) + " in sequence");
    return std::nullopt;
  }
  // The object form is lenient: unknown members are skipped, and so is "args" on a command that
  // takes none, even if it appears twice.
  bool have_id = false, have_args = false;
  for (size_t m = 0; m < t.keys.size(); ++m) {
    if (t.keys[m] == "id") {
      if (have_id) return words::duplicate_field("id");
      have_id = true;
      if (auto e = get_u64(t.values[m], req.id)) return e;
    } else if (args && t.keys[m] == "args") {
      if (have_args) return words::duplicate_field("args");
      have_args = true;
      if (auto e = args(t.values[m])) return e;
    }
  }
  // Checked after the loop because members may come in any order; a missing id is reported before
  // missing args.
  if (!have_id) return words::missing_field("id");
  if (args && !have_args) return words::missing_field("args");
  return std::nullopt;
}

}  // namespace

// On any failure the partly filled Request is discarded and only the error text is returned.
Result<Request> read_request(std::string_view line) {
  Reader r(line);
  Tagged t;
  bool good = read_tagged(r, t);
  if (good) {
    // Whitespace after the value is allowed; any other character there rejects the line.
    r.skip_ws();
    if (r.peek()) good = r.fail_peek("trailing characters");
  }
  if (!good) return Result<Request>::fail(r.error().full());
  Request req;
  if (auto e = read_members(t, req)) return Result<Request>::fail(*e);
  return req;
}

// Parses the line afresh and ignores the command, so {"cmd":"x","id":7} still gives 7 although
// read_request refuses it. The result is 0 when the text does not parse or has no unsigned id,
// which cannot be told from a real id of 0.
uint64_t salvage_id(std::string_view line) {
  auto v = json_text::parse(line);
  if (!v) return 0;
  const Value* id = v->member("id");
  if (id && id->kind == Value::Kind::U64) return id->u;
  return 0;
}

// ---- answers and events -----------------------------------------------------

Response Response::success(uint64_t id, nlohmann::json data) {
  Response r;
  r.id = id;
  r.ok = true;
  // Moved into shared, constant storage, so copying the Response does not copy the tree.
  r.data = std::make_shared<const nlohmann::json>(std::move(data));
  return r;
}

// Leaves ok and data at the defaults of Response.
Response Response::failure(uint64_t id, std::string message) {
  Response r;
  r.id = id;
  r.message = std::move(message);
  return r;
}

// A failure with a fixed message plus a flag, so that a receiver can recognise cancellation
// without comparing text.
Response Response::cancelled_job(uint64_t id) {
  Response r = failure(id, "Cancelled");
  r.cancelled = true;
  return r;
}

// The fraction is stored as given, without clamping; encode deals with values that are not finite.
Event Event::progress(uint64_t id, std::string stage, float fraction) {
  Event e;
  e.kind = Kind::Progress;
  e.id = id;
  e.stage = std::move(stage);
  e.fraction = fraction;
  return e;
}

Event Event::log(std::string level, std::string message) {
  Event e;
  e.kind = Kind::Log;
  e.level = std::move(level);
  e.message = std::move(message);
  return e;
}

// Produces a JSON string literal, quotes included. Bytes from 0x80 up are copied unchanged, so s
// has to be UTF-8 for the result to be valid JSON.
std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  // Unsigned matters: with a signed char the bytes of a multi-byte character would be negative,
  // fall below 0x20 and be escaped as controls.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Written by hand, so the member order is fixed: id, ok, then data, message and cancelled where
// they apply.
Result<std::string> encode(const Response& r) {
  std::string line = fmt::format("{{\"id\":{},\"ok\":{}", r.id, r.ok ? "true" : "false");
  if (r.data) {
    try {
      line += ",\"data\":";
      // The indent of -1 keeps the tree on one line. Strict mode throws on strings that are not
      // valid UTF-8; the catch turns that into a failed Result and the half-built line is dropped.
      line += r.data->dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const std::exception& e) {
      return Result<std::string>::fail(e.what());
    }
  }
  if (r.message) line += ",\"message\":" + quote(*r.message);
  if (r.cancelled) line += ",\"cancelled\":true";
  line += '}';
  return line;
}

Result<std::string> encode(const Event& e) {
  if (e.kind == Event::Kind::Log) {
    return fmt::format("{{\"event\":\"log\",\"level\":{},\"message\":{}}}", quote(e.level), quote(e.message));
  }
  std::string fraction = "null";
  // JSON has no notation for NaN or infinity, so these are sent as null.
  if (std::isfinite(e.fraction)) {
    char buf[32];
    // Writes the shortest digits that read back as the same float, independent of the locale: 0.1f
    // gives 0.1 and 1.0f gives 1. The longest such form fits easily into 32 bytes.
    auto res = std::to_chars(buf, buf + sizeof buf, e.fraction);
    fraction.assign(buf, res.ptr);
  }
  return fmt::format("{{\"event\":\"progress\",\"id\":{},\"stage\":{},\"fraction\":{}}}", e.id, quote(e.stage),
                     fraction);
}

// ---- "data" records ---------------------------------------------------------

const char* quality_name(ChordQuality q) {
  // Indexed by the enumerator's numeric value, so the order must follow ChordQuality. The modulus
  // keeps the index inside the array (8 would give "maj") and must grow along with the list.
  static constexpr const char* names[] = {"maj", "min", "7", "maj7", "m7", "dim", "sus", "5"};
  return names[static_cast<size_t>(q) % 8];
}

namespace {

using nlohmann::json;

// A 32-bit value in its own shortest form (0.1f is written 0.1).
json num(float v) { return dsp::json_clean::f32(v); }
// An empty optional becomes an explicit null, so its key stays in the record.
json num(std::optional<float> v) { return v ? num(*v) : json(nullptr); }
json nums(const std::vector<float>& v) {
  // Starting from an array makes an empty vector come out as [] and not as null.
  json a = json::array();
  for (float x : v) a.push_back(num(x));
  return a;
}
// Copies in a tree that was built earlier, or writes null if there is none.
json prewritten(const Prewritten& p) { return p ? *p : json(nullptr); }

template <class T, class F>
json list(const std::vector<T>& v, F&& f) {
  json a = json::array();
  for (const auto& x : v) a.push_back(f(x));
  return a;
}


const char* role_name(DrumRole r) {
  // Same rule as quality_name: order and modulus have to match DrumRole.
  static constexpr const char* names[] = {"kick", "snare", "hat", "openhat", "perc"};
  return names[static_cast<size_t>(r) % 5];
}

json hit(const DrumHit& h) { return {{"role", role_name(h.role)}, {"timeSec", num(h.timeSec)}, {"vel", num(h.vel)}}; }

json fingerprint(const SoundFingerprint& f) {
  return {{"attackMs", num(f.attackMs)}, {"bands", prewritten(f.bands)},   {"centroidHz", num(f.centroidHz)},
          {"crestDb", num(f.crestDb)},   {"decayMs", num(f.decayMs)},       {"f0Hz", num(f.f0Hz)},
          {"flatness", num(f.flatness)}, {"harmonicity", num(f.harmonicity)}, {"lengthSec", num(f.lengthSec)},
          {"peakDb", num(f.peakDb)},     {"rmsDb", num(f.rmsDb)},           {"rolloffHz", num(f.rolloffHz)},
          {"sustain", num(f.sustain)},   {"width", num(f.width)}};
}

}  // namespace

json to_json(const HelloResult& r) { return {{"devices", r.devices}, {"version", r.version}}; }

// Absence is expressed in two ways: beats, key and tempo are written as null, whereas drumHits and
// pitchProfile are left out altogether.
json to_json(const AudioAnalysis& a) {
  // nlohmann::json sorts object keys by default, so the order of the assignments does not affect
  // the output.
  json o = json::object();
  // Both arms are spelled as json because the conditional needs one common type.
  o["beats"] = a.beats ? json{{"beatsPerBar", a.beats->beatsPerBar},
                              {"downbeats", nums(a.beats->downbeats)},
                              {"times", nums(a.beats->times)}}
                       : json(nullptr);
  o["channels"] = a.channels;
  o["chords"] = list(a.chords, [](const ChordSpan& c) {
    return json{{"confidence", num(c.confidence)},
                {"endSec", num(c.endSec)},
                {"quality", quality_name(c.quality)},
                {"root", c.root},
                {"startSec", num(c.startSec)}};
  });
  // A present but empty list still writes the key, with [], which differs from the key being
  // absent.
  if (a.drumHits) o["drumHits"] = list(*a.drumHits, hit);
  o["durationSec"] = num(a.durationSec);
  o["energy"] = {{"hopSec", num(a.energy.hopSec)}, {"lufs", nums(a.energy.lufs)}};
  o["estimated"] = a.estimated;
  o["key"] = a.key ? json{{"confidence", num(a.key->confidence)},
                          {"mode", a.key->mode},
                          {"name", a.key->name},
                          {"tonic", a.key->tonic}}
                   : json(nullptr);
  o["levels"] = prewritten(a.levels);
  o["onsetRate"] = num(a.onsetRate);
  o["path"] = a.path;
  if (a.pitchProfile) o["pitchProfile"] = nums(*a.pitchProfile);
  o["sampleRate"] = a.sampleRate;
  o["sections"] = list(a.sections, [](const Section& s) {
    return json{{"endSec", num(s.endSec)}, {"label", s.label}, {"lufs", num(s.lufs)}, {"startSec", num(s.startSec)}};
  });
  o["sources"] = a.sources;
  o["stereo"] = {{"correlation", num(a.stereo.correlation)}, {"width", num(a.stereo.width)}};
  o["swing"] = num(a.swing);
  o["tempo"] = a.tempo ? json{{"alternatives", nums(a.tempo->alternatives)},
                              {"bpm", num(a.tempo->bpm)},
                              {"confidence", num(a.tempo->confidence)}}
                       : json(nullptr);
  return o;
}

json to_json(const StemsResult& r) {
  return {{"device", r.device},
          {"model", r.model},
          {"seconds", num(r.seconds)},
          {"stems", list(r.stems, [](const Stem& s) {
             return json{{"name", s.name}, {"path", s.path}, {"peakDb", num(s.peakDb)}, {"rmsDb", num(s.rmsDb)}};
           })}};
}

// Both lists are written whatever the mode, as [] when empty.
json to_json(const TranscriptionResult& r) {
  return {{"hits", list(r.hits, hit)},
          {"mode", mode_name(r.mode)},
          {"notes", list(r.notes,
                         [](const TranscribedNote& n) {
                           json o = {{"durSec", num(n.durSec)},
                                     {"key", n.key},
                                     {"startSec", num(n.startSec)},
                                     {"vel", num(n.vel)}};
                           // Added afterwards, since an initializer list cannot leave out a member
                           // by condition.
                           if (n.cents) o["cents"] = num(*n.cents);
                           return o;
                         })},
          {"source", r.source}};
}

json to_json(const FingerprintResult& r) {
  // Both pairs of braces are needed: the inner one is the key and value, the outer one the object.
  // With a single pair the result would be a two-element array.
  json o = {{"segments", list(r.segments, fingerprint)}};
  // The key is missing, not null, when there is no fingerprint of the whole.
  if (r.whole) o["whole"] = fingerprint(*r.whole);
  return o;
}

json to_json(const TtsResult& r) {
  return {{"durationSec", num(r.durationSec)},
          {"path", r.path},
          {"phonemes", r.phonemes},
          {"sampleRate", r.sampleRate},
          {"words", list(r.words, [](const WordTiming& w) {
             return json{{"endSec", num(w.endSec)}, {"startSec", num(w.startSec)}, {"text", w.text}};
           })}};
}

json to_json(const SingResult& r) {
  return {{"durationSec", num(r.durationSec)},
          {"path", r.path},
          {"segments", list(r.segments, [](const SungSegment& s) {
             return json{{"f0Hz", num(s.f0Hz)}, {"shiftSt", num(s.shiftSt)}};
           })}};
}

// As in the fingerprint record, the doubled braces are what make this one-member value an object.
json to_json(const SyllablesResult& r) {
  return {{"syllables", list(r.syllables, [](const Syllable& s) {
             return json{{"endSec", num(s.endSec)}, {"startSec", num(s.startSec)}, {"voiced", s.voiced}};
           })}};
}

json to_json(const ExtractResult& r) {
  return {{"channels", r.channels}, {"frames", r.frames}, {"path", r.path}, {"sampleRate", r.sampleRate}};
}

}  // namespace analyzer::protocol
