/*
 * Serves both directions of a line-based JSON protocol. An input line passes UTF-8, syntax and
 * depth checks in frame, which yields a command name and the request id. A render job is read
 * field by field into a record; duplicate_key_in works on the raw text because a parsed value no
 * longer shows repeats. Replies are built as complete text, then written under Out's line lock,
 * while the sent counter lets a waiting thread tell a slow reader from a stuck one. Render results
 * have two forms: a JSON value for replies and ordered text.
 */
#include "engine/protocol/protocol.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_clean.h"
#include "base/json_ids.h"
#include "engine/model/model.h"

namespace engine::protocol {

using nlohmann::json;

namespace {

// Pieces small enough that a line going out to a slow reader is seen moving.
constexpr std::size_t kPiece = 16 * 1024;

// Holds the stream's own lock for the whole text, which the unlocked calls below rely on. A text
// of 40000 bytes goes out as 16384, 16384 and 7232 bytes, with a flush after each piece.
void write_whole(std::FILE* f, const std::string& text, std::atomic<std::uint64_t>* sent = nullptr) {
  // Errors (a closed pipe) are ignored: the engine goes on.
  flockfile(f);
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t n = std::min(kPiece, text.size() - at);
    fwrite_unlocked(text.data() + at, 1, n, f);
    fflush_unlocked(f);
    // Advances by the piece size whatever fwrite returned, so a failing stream can't keep the loop
    // running.
    at += n;
    // Counted after the flush, so a piece stuck in a blocked write doesn't look like progress. Log
    // text for standard error passes no counter.
    if (sent) sent->fetch_add(n);
  }
  funlockfile(f);
}

// An id as the reply writes it: one that framing kept as its request text
// (see frame) goes out as that text.
std::string id_text(const json& id) {
  if (!id.is_binary()) return dsp::json_clean::dump(id);
  const auto& bytes = id.get_binary();
  return std::string(bytes.begin(), bytes.end());
}

// Written member by member, in the byte order of the keys, so that the id
// can go out as its own text.
std::string ok_text(const json& id, const json& data) {
  return "{\"data\":" + dsp::json_clean::dump(data) + ",\"id\":" + id_text(id) + ",\"ok\":true}";
}

// The message is dumped as a JSON string, so quotes and line breaks in it are escaped and can't
// end the line early.
std::string err_text(const json& id, std::string_view message) {
  return "{\"id\":" + id_text(id) + ",\"message\":" + dsp::json_clean::dump(json(message)) + ",\"ok\":false}";
}

// The newline joins the text before the lock is taken, so a line and its end go out in one locked
// write.
void write_text_line(Out& out, std::string text) {
  text.push_back('\n');
  std::lock_guard lk(out.line_lock);
  write_whole(out.stream, text, &out.sent);
}

void write_text_line_once(Out& out, std::string text, std::atomic<bool>& given) {
  text.push_back('\n');
  std::lock_guard lk(out.line_lock);
  // The caller tested the flag without the lock, and another thread may have replied while this
  // one waited, so it is read again here.
  if (given.load()) return;
  write_whole(out.stream, text, &out.sent);
  given.store(true);
}

}  // namespace

void Out::line(const json& value) {
  std::string text = dsp::json_clean::dump(value);
  text.push_back('\n');
  std::lock_guard lk(line_lock);
  write_whole(stream, text, &sent);
}

void Out::ok(const json& id, json data) { write_text_line(*this, ok_text(id, data)); }

void Out::err(const json& id, std::string_view message) { write_text_line(*this, err_text(id, message)); }

// The text is made first: the reply is claimed only under the line lock,
// right before its line is written.
void Out::ok_once(const json& id, json data, std::atomic<bool>& given) {
  // An early way out that saves dumping the data for a reply already given; the deciding test is
  // the one under the lock.
  if (given.load()) return;
  write_text_line_once(*this, ok_text(id, data), given);
}

void Out::err_once(const json& id, std::string_view message, std::atomic<bool>& given) {
  if (given.load()) return;
  write_text_line_once(*this, err_text(id, message), given);
}

// On true the caller owns line_lock and must unlock it. Each timed-out wait compares the counter
// with the previous reading: with the default two seconds, one 16 KiB piece per wait is enough to
// go on waiting, and a wait without any change gives up.
bool Out::lock_while_moving(std::chrono::milliseconds still) {
  std::uint64_t seen = sent.load();
  while (!line_lock.try_lock_for(still)) {
    const std::uint64_t now = sent.load();
    if (now == seen) return false;
    seen = now;
  }
  return true;
}

// Standard error comes first and needs no line lock, so the message gets there even while another
// thread's protocol line is blocked.
void Out::log(std::string_view level, std::string_view message) {
  write_whole(stderr, fmt::format("[{}] {}\n", level, message));
  if (quiet) return;
  json v = json::object();
  v["event"] = "log";
  v["level"] = level;
  v["message"] = message;
  line(v);
}

// The id is reset first, so refusals before the id is read carry null and not the id of an earlier
// line. A UTF-8 or syntax refusal leaves value as the caller passed it.
std::variant<Ignored, Framed, Refused> frame(std::string_view line, json& value, json& id) {
  id = nullptr;
  // Refused before anything reads the bytes as text; the next line is read
  // as usual.
  if (auto fault = dsp::json_clean::utf8_fault(line)) return Refused{fmt::format("Invalid JSON request: {}", *fault)};
  std::string_view text = dsp::json_clean::trim(line);
  if (text.empty()) return Ignored{};
  try {
    value = json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    return Refused{fmt::format("Invalid JSON request: {}", e.what())};
  }
  // Checked after parsing so that a line that is not JSON keeps the parser's
  // own message. Deeper values are refused: copying, comparing and writing a
  // JSON value recurse once per level, and an echoed id of a million nested
  // arrays would overflow the control thread's stack.
  if (std::size_t d = 0; !model::json_depth_within(text, model::kMaxJsonDepth, &d)) {
    value = nullptr;
    return Refused{fmt::format("Invalid JSON request: nested {} levels deep; at most {} are allowed", d,
                               model::kMaxJsonDepth)};
  }
  // The id is taken before "cmd" is looked at, so a request without a usable command is still
  // refused under its own id.
  if (value.is_object()) {
    if (auto it = value.find("id"); it != value.end()) {
      // A number the parsed value may hold differently from how the client
      // spelled it travels as its own text in a binary value, which only
      // the reply writer reads.
      if (dsp::json_ids::respelled(*it)) {
        const std::string own = dsp::json_ids::own_text(text, *it, {"id"});
        id = json::binary(std::vector<std::uint8_t>(own.begin(), own.end()));
      } else {
        id = *it;
      }
    }
    if (auto it = value.find("cmd"); it != value.end() && it->is_string())
      return Framed{it->get<std::string>()};
  }
  // Also reached by valid JSON that is not an object, such as 42, and by a "cmd" that is not a
  // string.
  return Refused{"Request has no 'cmd'"};
}

namespace {

json opt_text(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

}  // namespace

// An absent id, name or backend is written as null, so those keys are always present; an absent
// message leaves its key out.
json to_json(const DeviceStatus& s) {
  json v = json::object();
  v["open"] = s.open;
  v["id"] = opt_text(s.id);
  v["name"] = opt_text(s.name);
  v["backend"] = opt_text(s.backend);
  v["sampleRate"] = s.sampleRate;
  v["bufferFrames"] = s.bufferFrames;
  v["outputLatencyMs"] = dsp::json_clean::f64(s.outputLatencyMs);
  if (s.message) v["message"] = *s.message;
  return v;
}

json to_json(const std::vector<DeviceInfo>& list) {
  json a = json::array();
  for (const auto& d : list) {
    json v = json::object();
    v["id"] = d.id;
    v["name"] = d.name;
    v["backend"] = d.backend;
    v["isDefault"] = d.isDefault;
    v["channels"] = d.channels;
    v["sampleRates"] = d.sampleRates;
    a.push_back(std::move(v));
  }
  return a;
}

// ---- render request reader ----

namespace {

// Supplies the first half of a type error: the number 48 where a string belongs reads "invalid
// type: integer `48`, expected a string". Arrays and objects are named without their contents,
// which keeps the message short.
std::string type_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::string: return fmt::format("string {}", dsp::json_clean::dump(v));
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case json::value_t::array: return "a sequence";
    case json::value_t::object: return "a map";
    default: return "a value";
  }
}

dsp::Error wrong_type(const json& v, std::string_view expected) {
  return dsp::Error{fmt::format("invalid type: {}, expected {}", type_name(v), expected)};
}

using Fields = std::vector<std::pair<std::string, const json*>>;

// The kind alone decides which other members are looked at; extra members are ignored. A missing
// or null patternId leaves the pattern unset for the caller to deal with, while a range needs both
// ends.
dsp::Result<RenderScope> read_scope(const json& v) {
  if (!v.is_object()) return wrong_type(v, "a render scope object with a \"kind\"");
  auto kind = v.find("kind");
  if (kind == v.end()) return dsp::Error{"missing field `kind`"};
  if (!kind->is_string()) return wrong_type(*kind, "a string");
  const std::string& k = kind->get_ref<const std::string&>();
  if (k == "song") return RenderScope{SongScope{}};
  if (k == "pattern") {
    PatternScope p;
    if (auto it = v.find("patternId"); it != v.end() && !it->is_null()) {
      if (!it->is_string()) return wrong_type(*it, "a string");
      p.patternId = it->get<std::string>();
    }
    return RenderScope{p};
  }
  if (k == "range") {
    RangeScope r;
    // The pointers let both ends share the same checks; startTick comes first, so it is the one
    // reported when both are missing.
    for (auto [name, slot] : {std::pair{"startTick", &r.startTick}, std::pair{"endTick", &r.endTick}}) {
      auto it = v.find(name);
      if (it == v.end()) return dsp::Error{fmt::format("missing field `{}`", name)};
      if (!it->is_number()) return wrong_type(*it, "a number");
      *slot = it->get<double>();
    }
    return RenderScope{r};
  }
  return dsp::Error{fmt::format("unknown variant `{}`, expected one of `song`, `pattern`, `range`", k)};
}

// Absent and null both succeed without touching out, so the record's unset state remains.
dsp::Status read_opt_number(const json* v, std::optional<double>& out) {
  if (!v || v->is_null()) return {};
  if (!v->is_number()) return wrong_type(*v, "a number");
  out = v->get<double>();
  return {};
}

dsp::Status read_opt_bool(const json* v, std::optional<bool>& out) {
  if (!v || v->is_null()) return {};
  if (!v->is_boolean()) return wrong_type(*v, "a boolean");
  out = v->get<bool>();
  return {};
}

}  // namespace

dsp::Result<RenderRequest> read_render_request(const json& job, const std::optional<std::string>& duplicate_key) {
  // The order is part of the format: array requests are matched by position, and the f[0] to f[10]
  // reads below use the same indexes. A new field needs the list, both counts of 11 and a read to
  // change together.
  static const char* const kFields[] = {"path",    "scope",       "format", "sampleRate", "tailSec", "analyze",
                                        "stems",   "stemInserts", "loops",  "normalize",  "mp3Kbps"};
  // Pointers into job, null for a field not given; the strings are copied out below.
  const json* f[11] = {};
  if (job.is_object()) {
    // A repeated key matters only when it names a known field; a repeated unknown key is ignored
    // like other unknown members.
    if (duplicate_key) {
      for (const char* name : kFields)
        if (*duplicate_key == name) return dsp::Error{fmt::format("duplicate field `{}`", name)};
    }
    for (int i = 0; i < 11; ++i)
      if (auto it = job.find(kFields[i]); it != job.end()) f[i] = &*it;
  } else if (job.is_array()) {
    if (job.empty() || job.size() > 11)
      return dsp::Error{fmt::format("invalid length {}, expected a render request of 1 to 11 values", job.size())};
    // A short array fills the leading fields: ["a.wav", {"kind":"song"}] sets path and scope and
    // leaves the other nine at their defaults.
    for (size_t i = 0; i < job.size(); ++i) f[i] = &job[i];
  } else {
    return wrong_type(job, "a render request object");
  }

  RenderRequest r;
  if (!f[0]) return dsp::Error{"missing field `path`"};
  if (!f[0]->is_string()) return wrong_type(*f[0], "a string");
  r.path = f[0]->get<std::string>();
  // Unlike the optional numbers and flags, an explicit null is refused for scope and format: the
  // pointer is set, and null is neither an object nor a string.
  if (f[1]) {
    auto s = read_scope(*f[1]);
    if (!s) return dsp::Error{s.error()};
    r.scope = *s;
  }
  if (f[2]) {
    if (!f[2]->is_string()) return wrong_type(*f[2], "a string");
    r.format = f[2]->get<std::string>();
  }
  if (auto s = read_opt_number(f[3], r.sampleRate); !s) return dsp::Error{s.error()};
  if (auto s = read_opt_number(f[4], r.tailSec); !s) return dsp::Error{s.error()};
  if (auto s = read_opt_bool(f[5], r.analyze); !s) return dsp::Error{s.error()};
  if (auto s = read_opt_bool(f[6], r.stems); !s) return dsp::Error{s.error()};
  if (f[7] && !f[7]->is_null()) {
    if (!f[7]->is_array()) return wrong_type(*f[7], "a sequence of strings");
    std::vector<std::string> ids;
    for (const auto& e : *f[7]) {
      if (!e.is_string()) return wrong_type(e, "a string");
      ids.push_back(e.get<std::string>());
    }
    // Stored only once every element has proved to be a string. An empty array gives a present,
    // empty list, distinct from an absent one.
    r.stemInserts = std::move(ids);
  }
  if (auto s = read_opt_number(f[8], r.loops); !s) return dsp::Error{s.error()};
  if (auto s = read_opt_bool(f[9], r.normalize); !s) return dsp::Error{s.error()};
  if (auto s = read_opt_number(f[10], r.mp3Kbps); !s) return dsp::Error{s.error()};
  return r;
}

namespace {

// Finds the first key repeated inside the object under a top-level member.
struct DuplicateFinder : nlohmann::json_sax<json> {
  std::string_view member;
  // Counts open objects and arrays together: 1 is inside the top-level object, 2 inside the value
  // of one of its members.
  int depth = 0;
  bool in_member = false;      // the current depth-1 key is `member`
  bool watching = false;       // inside that member's object
  int watch_depth = 0;
  std::set<std::string> seen;
  std::optional<std::string> found;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  // With member "job", {"job":{"a":1,"a":2}} starts watching at depth 2, records the first "a" and
  // stops at the second. The flag is cleared because the member's value has now begun.
  bool start_object(std::size_t) override {
    ++depth;
    if (depth == 2 && in_member) {
      watching = true;
      watch_depth = depth;
    }
    in_member = false;
    return true;
  }
  bool key(string_t& k) override {
    if (depth == 1) in_member = (k == member);
    // The depth test skips keys of deeper objects, so {"a":1,"b":{"a":2}} has no duplicate.
    if (watching && depth == watch_depth && !seen.insert(k).second) {
      found = k;
      return false;  // done
    }
    return true;
  }
  bool end_object() override {
    if (watching && depth == watch_depth) watching = false;
    --depth;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth;
    // An array as the member's value clears the flag, so objects inside it are not watched.
    in_member = false;
    return true;
  }
  bool end_array() override {
    --depth;
    return true;
  }
  // Stops quietly on malformed text; found then stays empty unless a repeat came before the error.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool value() {
    // A scalar directly under the member's key is its whole value, so a later object must not be
    // taken for it.
    if (depth == 1) in_member = false;
    return true;
  }
};

}  // namespace

std::optional<std::string> duplicate_key_in(std::string_view raw, std::string_view member) {
  DuplicateFinder f;
  f.member = member;
  // The final false drops the demand that the input end after the value. The return value is not
  // used, since it is false both for bad text and for a stop at a duplicate.
  json::sax_parse(raw.begin(), raw.end(), &f, nlohmann::detail::input_format_t::json, false);
  return f.found;
}

// ---- render result ----

json to_json(const RenderResult& r) {
  using dsp::json_clean::f32;
  using dsp::json_clean::f64;
  json v = json::object();
  v["path"] = r.path;
  v["files"] = r.files;
  v["durationSec"] = f64(r.durationSec);
  v["peakDb"] = f64(r.peakDb);
  v["lufsIntegrated"] = f64(r.lufsIntegrated);
  if (r.analysis) v["analysis"] = *r.analysis;
  // A present but empty list is still written, as []; only an absent one drops the key. The same
  // holds for gainReduction.
  if (r.stemResults) {
    json a = json::array();
    for (const auto& s : *r.stemResults) {
      json e = {{"insertId", s.insertId}, {"name", s.name}, {"path", s.path}};
      if (s.analysis) e["analysis"] = *s.analysis;
      a.push_back(std::move(e));
    }
    v["stemResults"] = std::move(a);
  }
  if (r.mp3) {
    json m = {{"sampleRate", r.mp3->sampleRate}, {"kbps", r.mp3->kbps}, {"samples", r.mp3->samples}};
    if (r.mp3->encoderDelay) m["encoderDelay"] = *r.mp3->encoderDelay;
    if (r.mp3->endPadding) m["endPadding"] = *r.mp3->endPadding;
    if (r.mp3->itunSmpb) m["itunSmpb"] = *r.mp3->itunSmpb;
    v["mp3"] = std::move(m);
  }
  if (r.gainReduction) {
    json a = json::array();
    for (const auto& g : *r.gainReduction)
      a.push_back({{"insertId", g.insertId},
                   {"slotId", g.slotId},
                   {"avgDb", f32(g.avgDb)},
                   {"maxDb", f32(g.maxDb)},
                   {"active", f32(g.active)}});
    v["gainReduction"] = std::move(a);
  }
  return v;
}

namespace {

// Writes JSON text member by member, in the order the caller gives.
class OrderedWriter {
 public:
  std::string text;

  // A fresh container has nothing before its first member; closing one clears the flag, because
  // the parent now holds at least that value.
  void open() { text += '{'; first_ = true; }
  void close() { text += '}'; first_ = false; }
  void key(std::string_view k) {
    if (!first_) text += ',';
    first_ = false;
    str(k);
    text += ':';
  }
  void str(std::string_view s) { text += dsp::json_clean::dump(json(s)); }
  // Writes the shortest digits that read back as the same T, so a float 0.1 stays "0.1" and isn't
  // widened to a double first. JSON has no infinity or NaN, so those become null.
  template <class T>
  void num(T v) {
    if (!std::isfinite(v)) {
      text += "null";
      return;
    }
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    std::string_view s(buf, res.ptr - buf);
    text += s;
    // Keeps whole values recognisable as floating point: 3 becomes "3.0", while "1e+30" stays as
    // it is.
    if (s.find_first_of(".e") == std::string_view::npos) text += ".0";
  }
  void uint(std::uint64_t v) { text += std::to_string(v); }
  // Appends without quoting, so the argument must already be valid JSON.
  void raw(const std::string& s) { text += s; }
  void list_open() { text += '['; first_ = true; }
  void list_close() { text += ']'; first_ = false; }
  // Call before an element, with item_done after it. For ["a","b"] the first call adds nothing,
  // item_done clears the flag, and the second call adds the comma.
  void item() {
    if (!first_) text += ',';
    first_ = true;  // the item itself starts a fresh member list
  }
  void item_done() { first_ = false; }

 private:
  // One flag serves all nesting levels: it is true only where the next key or item needs no comma
  // before it.
  bool first_ = true;
};

}  // namespace

// The call order is the output order, and a value must follow its key directly, since key writes
// the colon and the comma before it.
std::string to_ordered_text(const RenderResult& r) {
  OrderedWriter w;
  w.open();
  w.key("path");
  w.str(r.path);
  w.key("files");
  w.list_open();
  for (const auto& f : r.files) {
    w.item();
    w.str(f);
    w.item_done();
  }
  w.list_close();
  w.key("durationSec");
  w.num(r.durationSec);
  w.key("peakDb");
  w.num(r.peakDb);
  w.key("lufsIntegrated");
  w.num(r.lufsIntegrated);
  if (r.analysis) {
    w.key("analysis");
    // The analysis is dumped as a finished JSON value, so the field order of this form doesn't
    // reach inside it.
    w.raw(dsp::json_clean::dump(*r.analysis));
  }
  if (r.stemResults) {
    w.key("stemResults");
    w.list_open();
    for (const auto& s : *r.stemResults) {
      w.item();
      w.open();
      w.key("insertId");
      w.str(s.insertId);
      w.key("name");
      w.str(s.name);
      w.key("path");
      w.str(s.path);
      if (s.analysis) {
        w.key("analysis");
        w.raw(dsp::json_clean::dump(*s.analysis));
      }
      // Closing the object already clears the flag; item_done repeats that so that elements follow
      // one pattern, whether strings or objects.
      w.close();
      w.item_done();
    }
    w.list_close();
  }
  if (r.mp3) {
    w.key("mp3");
    w.open();
    w.key("sampleRate");
    w.uint(r.mp3->sampleRate);
    w.key("kbps");
    w.uint(r.mp3->kbps);
    w.key("samples");
    w.uint(r.mp3->samples);
    if (r.mp3->encoderDelay) {
      w.key("encoderDelay");
      w.uint(*r.mp3->encoderDelay);
    }
    if (r.mp3->endPadding) {
      w.key("endPadding");
      w.uint(*r.mp3->endPadding);
    }
    if (r.mp3->itunSmpb) {
      w.key("itunSmpb");
      w.str(*r.mp3->itunSmpb);
    }
    w.close();
  }
  if (r.gainReduction) {
    w.key("gainReduction");
    w.list_open();
    for (const auto& g : *r.gainReduction) {
      w.item();
      w.open();
      w.key("insertId");
      w.str(g.insertId);
      w.key("slotId");
      w.str(g.slotId);
      w.key("avgDb");
      w.num(g.avgDb);
      w.key("maxDb");
      w.num(g.maxDb);
      w.key("active");
      w.num(g.active);
      w.close();
      w.item_done();
    }
    w.list_close();
  }
  w.close();
  return w.text;
}

}  // namespace engine::protocol
