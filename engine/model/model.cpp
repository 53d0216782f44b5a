/*
 * Turns project JSON into typed records and keeps them in a Model, either from a whole project or
 * from batches of edits. A value passes through a record reader, which reports the first error
 * with the path of keys leading to it; the upsert helpers then settle the id and replace the
 * stored entry as a whole. A rejected entity becomes a line in the Warnings handed down the calls,
 * and the rest of the load or batch goes on. Order matters on load: inserts are stored before the
 * mixer's order is applied, and scenes before the session that orders them.
 */
#include "engine/model/model.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

namespace engine::model {

using nlohmann::json;

// ---------------------------------------------------------------------------
// Warnings

void Warnings::push(std::string message) {
  // Once kKept messages are held, further ones are only counted. A project with thousands of bad
  // records therefore cannot grow the list without limit, and the count still reaches the user
  // through drain_messages.
  if (messages_.size() >= kKept) {
    ++suppressed_;
    return;
  }
  messages_.push_back(std::move(message));
}

// Hands over the messages and leaves the object ready for the next round. The closing line about
// suppressed messages comes on top of the kept ones, so the result can hold kKept + 1 entries.
std::vector<std::string> Warnings::drain_messages() {
  std::vector<std::string> out = std::move(messages_);
  // A moved-from vector is valid but its contents are unspecified, so it is cleared before push
  // counts its size again.
  messages_.clear();
  if (suppressed_ > 0) {
    out.push_back(fmt::format("…and {} more project data warnings", suppressed_));
    suppressed_ = 0;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Reader errors

namespace {

// Paths of errors deep inside nested racks are cut, keeping the outer keys.
constexpr std::size_t kMaxPath = 200;

// The phrases carry their own article because type_error puts them straight into a sentence, as in
// "invalid type: a string, expected a number".
const char* json_type_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "a number";
    case json::value_t::string: return "a string";
    case json::value_t::array: return "an array";
    case json::value_t::object: return "an object";
    default: return "no value";
  }
}

ReadError type_error(const json& v, const char* expected) {
  return ReadError{fmt::format("invalid type: {}, expected {}", json_type_name(v), expected), {}};
}

}  // namespace

// With a path the text reads like "invalid type: null, expected a number at timeSig.num"; an error
// of the whole value has no path and gives the message alone.
std::string ReadError::text() const { return at.empty() ? what : what + " at " + at; }

// Builds the path from the inside out: the innermost reader names its field first and each caller
// puts its own key in front. An error at "num" wrapped by "timeSig" becomes "timeSig.num". It
// consumes the error, so callers must move it in and use the result.
ReadError ReadError::within(std::string_view key) && {
  if (at.empty()) {
    at.assign(key);
  } else {
    at.insert(0, ".");
    at.insert(0, key);
  }
  if (at.size() > kMaxPath) {
    // Cuts at the last dot at or before kMaxPath so that whole keys remain. When one key alone is
    // longer than that there is no dot to use, and the cut falls at kMaxPath itself. Wrapping a
    // cut path again may push it over the limit, and then it is cut anew.
    std::size_t cut = at.rfind('.', kMaxPath);
    if (cut == std::string::npos || cut == 0) cut = kMaxPath;
    at.resize(cut);
    at += ".…";
  }
  return std::move(*this);
}

// ---------------------------------------------------------------------------
// The record reader

namespace reader {

bool is_null(const json& v) { return v.is_null(); }

// Stops at the first error the visitor returns and passes it on unchanged. The path gains no index
// here, so a visitor that wants one must add it with within.
std::optional<ReadError> each_element(
    const json& v, const std::function<std::optional<ReadError>(std::size_t, const json&)>& visit) {
  if (!v.is_array()) return type_error(v, "an array");
  std::size_t k = 0;
  for (const json& e : v) {
    if (auto err = visit(k++, e)) return err;
  }
  return std::nullopt;
}

std::optional<ReadError> each_member(
    const json& v,
    const std::function<std::optional<ReadError>(const std::string&, const json&)>& visit) {
  if (!v.is_object()) return type_error(v, "an object");
  // Members are visited in the order of their names, since the JSON object is a sorted map. The
  // order they had in the text is lost.
  for (const auto& [k, e] : v.get_ref<const json::object_t&>()) {
    if (auto err = visit(k, e)) return err;
  }
  return std::nullopt;
}

// Matches a value to a fixed list of field names, so that readers can ask for fields by index. The
// record keeps pointers into `v` and a view of the names instead of copies, so both must outlive
// it. Names beyond kMaxFields are dropped.
Record::Record(const json& v, std::span<const std::string_view> names)
    : names_(names.first(std::min(names.size(), kMaxFields))) {
  // The parameter is pointed at the shortened list, so the length check and the loops below cannot
  // index past kMaxFields.
  names = names_;
  if (v.is_array()) {
    // An array gives the fields by position. A short one is fine, as its missing tail counts as
    // absent: [3] for a time signature sets num and leaves den at its default. A longer one is
    // refused, because the extra elements have no name.
    if (v.size() > names.size()) {
      err_ = ReadError{fmt::format("invalid length {}, expected at most {} elements", v.size(),
                                   names.size()),
                       {}};
      return;
    }
    for (std::size_t i = 0; i < v.size(); ++i) found_[i] = &v[i];
  } else if (v.is_object()) {
    // One pass over the members; unknown keys are ignored.
    for (const auto& [key, value] : v.get_ref<const json::object_t&>()) {
      for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string_view n = names[i];
        // The length and first character are compared first only to skip most full comparisons
        // cheaply; the last test decides. The check for an empty name must come before n[0], which
        // may not be read from an empty view.
        if (key.size() == n.size() && !n.empty() && key[0] == n[0] && key == n) {
          found_[i] = &value;
          break;
        }
      }
    }
  } else {
    err_ = type_error(v, "an object or an array");
  }
}

// Takes fields that were looked up elsewhere, paired with names by position. A null pointer counts
// as an absent field, and pointers beyond the names are ignored.
Record::Record(std::span<const json* const> fields, std::span<const std::string_view> names)
    : names_(names.first(std::min(names.size(), kMaxFields))) {
  for (std::size_t i = 0; i < fields.size() && i < names_.size(); ++i) found_[i] = fields[i];
}

// Returns null for an absent field and, once an error is held, for every field. Readers can
// therefore ask for all their fields in a row and test failed() once at the end. The index must
// lie within the names the record was built with.
const json* Record::get(std::size_t i) const { return err_ ? nullptr : found_[i]; }

// Only the first error is kept, with the field's name put in front of its path. Later ones are
// discarded, so a record yields one message however many of its fields are wrong.
void Record::fail(std::size_t i, ReadError e) {
  if (!err_) err_ = std::move(e).within(names_[i]);
}

// An absent field leaves `out` alone, so the default set by the record's struct stands. An
// explicit null is an error here; the opt_ readers are the ones that accept it.
void Record::num(std::size_t i, double& out) {
  const json* p = get(i);
  if (!p) return;
  if (p->is_number()) out = p->get<double>();
  else fail(i, type_error(*p, "a number"));
}

// Null and absent are treated alike: `out` keeps what it held, which for a fresh record is its
// default. A value of the wrong type is still an error, not an empty optional.
void Record::opt_num(std::size_t i, std::optional<double>& out) {
  const json* p = get(i);
  if (!p || p->is_null()) return;
  if (p->is_number()) out = p->get<double>();
  else fail(i, type_error(*p, "a number or null"));
}

void Record::boolean(std::size_t i, bool& out) {
  const json* p = get(i);
  if (!p) return;
  if (p->is_boolean()) out = p->get<bool>();
  else fail(i, type_error(*p, "a boolean"));
}

void Record::opt_boolean(std::size_t i, std::optional<bool>& out) {
  const json* p = get(i);
  if (!p || p->is_null()) return;
  if (p->is_boolean()) out = p->get<bool>();
  else fail(i, type_error(*p, "a boolean or null"));
}

void Record::text(std::size_t i, std::string& out) {
  const json* p = get(i);
  if (!p) return;
  if (p->is_string()) out = p->get_ref<const std::string&>();
  else fail(i, type_error(*p, "a string"));
}

void Record::opt_text(std::size_t i, std::optional<std::string>& out) {
  const json* p = get(i);
  if (!p || p->is_null()) return;
  if (p->is_string()) out = p->get_ref<const std::string&>();
  else fail(i, type_error(*p, "a string or null"));
}

namespace {

// One element that is not a string fails the whole list. Its position goes into the path, so the
// third entry of slotOrder being a number reads "… at slotOrder.2".
Read<std::vector<std::string>> read_text_list(const json& v) {
  if (!v.is_array()) return type_error(v, "an array of strings");
  std::vector<std::string> out;
  out.reserve(v.size());
  std::size_t k = 0;
  for (const json& e : v) {
    if (!e.is_string()) return type_error(e, "a string").within(std::to_string(k));
    out.push_back(e.get_ref<const std::string&>());
    ++k;
  }
  return out;
}

}  // namespace

void Record::text_list(std::size_t i, std::vector<std::string>& out) {
  if (const json* p = get(i)) take(i, out, read_text_list(*p));
}

void Record::opt_text_list(std::size_t i, std::optional<std::vector<std::string>>& out) {
  const json* p = get(i);
  if (!p || p->is_null()) return;
  // The list is read into a separate result first, so a failure leaves `out` as it was.
  auto r = read_text_list(*p);
  if (r) out = std::move(*r);
  else fail(i, r.take_error());
}

void Record::num_map(std::size_t i, NumMap& out) {
  if (const json* p = get(i)) take(i, out, de_num_map(*p));
}

}  // namespace reader

using reader::Record;

// More lenient than the other readers: null gives an empty map, and members that are not numbers
// are left out without an error. Only a value that is neither null nor an object fails. {"a": 1,
// "b": "x"} gives just a = 1.
Read<NumMap> de_num_map(const json& v) {
  NumMap out;
  if (v.is_null()) return out;
  if (!v.is_object()) return type_error(v, "an object of numbers");
  for (const auto& [k, x] : v.get_ref<const json::object_t&>()) {
    // The members come in key order, so each new entry is expected at the end of the map and the
    // hint spares a search.
    if (x.is_number()) out.emplace_hint(out.end(), k, x.get<double>());
  }
  return out;
}

// ---------------------------------------------------------------------------
// Record readers

namespace {

// In these tables the position of a name is the index its reader passes to Record, and also the
// place of the field when a record is written as an array. Inserting or reordering a name means
// renumbering the reader's calls, and it changes how array records are understood. New names
// belong at the end.
constexpr std::string_view kTimeSigKeys[] = {"num", "den"};
constexpr std::string_view kLoopKeys[] = {"enabled", "start", "end"};
constexpr std::string_view kTransportKeys[] = {"bpm",  "timeSig",   "swing",    "mode",
                                          "activePatternId", "loop", "metronome", "masterVolume"};
constexpr std::string_view kPolyKeys[] = {"mono", "glideMs", "cutGroup", "cutBy"};
constexpr std::string_view kGeneratorKeys[] = {"type", "params", "sampleId", "state",
                                          "warp", "rack",   "slices"};
constexpr std::string_view kChannelKeys[] = {"id",     "generator", "volume",  "pan",   "pitch",
                                        "mute",   "insertId",  "rootKey", "swing", "poly"};
constexpr std::string_view kNoteKeys[] = {"id",   "tick",  "dur",  "key",  "vel",  "pan",
                                     "release", "fine", "slide", "modX", "modY", "mute"};
constexpr std::string_view kTrackKeys[] = {"id", "mute", "solo"};
constexpr std::string_view kClipKeys[] = {"id",       "kind",      "trackId",      "start", "length",
                                     "offset",   "mute",      "patternId",    "channelId",
                                     "automationId", "gain",  "fadeIn",       "fadeOut"};
constexpr std::string_view kPointKeys[] = {"id", "tick", "value", "tension"};
constexpr std::string_view kSampleKeys[] = {"id", "path"};
constexpr std::string_view kSlotKeys[] = {"id",            "type",  "enabled", "mix",
                                     "params",        "sidechainFrom", "state", "rack"};
constexpr std::string_view kInsertKeys[] = {"id",       "name",        "volume", "pan",   "stereoSep",
                                       "mute",     "solo",        "phaseInvert", "swapLR",
                                       "slots",    "slotOrder",   "routes", "isMaster"};

// The pattern the record readers share: start from the struct's defaults, read each field by its
// index in the key table, then check for failure once. No half-read record gets out, because an
// error is returned in its place.
Read<TimeSig> read_time_sig(const json& v) {
  Record r(v, kTimeSigKeys);
  TimeSig t;
  r.num(0, t.num);
  r.num(1, t.den);
  if (r.failed()) return r.take_error();
  return t;
}

Read<LoopRegion> read_loop(const json& v) {
  Record r(v, kLoopKeys);
  LoopRegion l;
  r.boolean(0, l.enabled);
  r.num(1, l.start);
  r.num(2, l.end);
  if (r.failed()) return r.take_error();
  return l;
}

Read<Poly> read_poly(const json& v) {
  Record r(v, kPolyKeys);
  Poly p;
  r.boolean(0, p.mono);
  r.num(1, p.glide_ms);
  r.num(2, p.cut_group);
  r.num(3, p.cut_by);
  if (r.failed()) return r.take_error();
  return p;
}

// An insert as read, before its slots are checked one by one.
struct InsertRaw {
  Insert insert;                 // every field but slots
  const json* slots = nullptr;   // the "slots" object, unchecked
};

Read<InsertRaw> read_insert_raw(const json& v) {
  Record r(v, kInsertKeys);
  InsertRaw raw;
  Insert& in = raw.insert;
  r.text(0, in.id);
  r.text(1, in.name);
  r.num(2, in.volume);
  r.num(3, in.pan);
  r.num(4, in.stereo_sep);
  r.boolean(5, in.mute);
  r.boolean(6, in.solo);
  r.boolean(7, in.phase_invert);
  r.boolean(8, in.swap_lr);
  // The other spelling is looked up by hand since the key table holds one name per field. Array
  // records have no keys, so this applies to objects only, and it is skipped when an earlier field
  // has already failed.
  if (!r.failed() && v.is_object()) {
    // "swapLr" is another spelling of "swapLR"; both at once is ambiguous.
    auto alt = v.find("swapLr");
    if (alt != v.end()) {
      if (v.contains("swapLR")) return ReadError{"duplicate field `swapLR`", {}};
      if (!alt->is_boolean()) return type_error(*alt, "a boolean").within("swapLr");
      in.swap_lr = alt->get<bool>();
    }
  }
  // Only the outer type is checked here. The slots stay unread so that upsert_insert can drop a
  // single bad slot and keep the insert. The pointer leads into `v`, which must outlive the raw
  // insert.
  if (const json* s = r.get(9)) {
    if (s->is_object()) raw.slots = s;
    else r.fail(9, type_error(*s, "an object of effect slots"));
  }
  r.text_list(10, in.slot_order);
  r.num_map(11, in.routes);
  r.boolean(12, in.is_master);
  if (r.failed()) return r.take_error();
  return raw;
}

// Ties a record type to the word used in warnings and to its reader, which is what lets parse be
// written once. A type without a specialisation does not compile there.
template <class T>
struct Kind;

#define ZELVO_KIND(T, label, reader)                                  \
  template <>                                                         \
  struct Kind<T> {                                                    \
    static constexpr std::string_view name = label;                   \
    static Read<T> read(const json& v) { return reader(v); }          \
  };

ZELVO_KIND(Transport, "transport", read_transport)
ZELVO_KIND(Channel, "channel", read_channel)
ZELVO_KIND(Track, "track", read_track)
ZELVO_KIND(Clip, "clip", read_clip)
ZELVO_KIND(SampleRef, "sample", read_sample)
ZELVO_KIND(model_ext::Scene, "scene", model_ext::read_scene)
ZELVO_KIND(model_ext::LaunchClip, "launch clip", model_ext::read_launch_clip)
ZELVO_KIND(model_ext::SessionCfg, "session", model_ext::read_session)
#undef ZELVO_KIND

}  // namespace

// Takes the numbers as given, with no range check. The tempo and time signature are brought into
// range afterwards by settle_transport, so code that calls this reader directly gets them raw.
Read<Transport> read_transport(const json& v) {
  Record r(v, kTransportKeys);
  Transport t;
  r.num(0, t.bpm);
  r.record(1, t.time_sig, read_time_sig);
  r.num(2, t.swing);
  r.text(3, t.mode);
  r.opt_text(4, t.active_pattern_id);
  r.record(5, t.loop, read_loop);
  r.boolean(6, t.metronome);
  r.num(7, t.master_volume);
  if (r.failed()) return r.take_error();
  return t;
}

// `depth` is handed on unchanged to the reader of the generator's own rack. A generator that sits
// directly in a channel is read with depth 1, as read_channel does.
Read<Generator> read_generator(const json& v, int depth) {
  Record r(v, kGeneratorKeys);
  Generator g;
  r.text(0, g.type);
  r.num_map(1, g.params);
  r.opt_text(2, g.sample_id);
  r.opt_text(3, g.state);
  r.opt_record(4, g.warp, model_ext::read_warp_map);
  r.boxed(5, g.rack, [depth](const json& x) { return model_ext::read_rack(x, depth); });
  r.opt_list(6, g.slices, model_ext::read_slice_marker);
  if (r.failed()) return r.take_error();
  return g;
}

Read<Channel> read_channel(const json& v) {
  Record r(v, kChannelKeys);
  Channel c;
  r.text(0, c.id);
  r.record(1, c.generator, [](const json& x) { return read_generator(x, 1); });
  r.num(2, c.volume);
  r.num(3, c.pan);
  r.num(4, c.pitch);
  r.boolean(5, c.mute);
  r.text(6, c.insert_id);
  r.num(7, c.root_key);
  r.num(8, c.swing);
  r.record(9, c.poly, read_poly);
  if (r.failed()) return r.take_error();
  return c;
}

Read<Note> read_note(const json& v) {
  Record r(v, kNoteKeys);
  Note n;
  r.text(0, n.id);
  r.num(1, n.tick);
  r.num(2, n.dur);
  r.num(3, n.key);
  r.num(4, n.vel);
  r.num(5, n.pan);
  r.num(6, n.release);
  r.num(7, n.fine);
  r.boolean(8, n.slide);
  r.num(9, n.mod_x);
  r.num(10, n.mod_y);
  r.boolean(11, n.mute);
  if (r.failed()) return r.take_error();
  return n;
}

Read<Track> read_track(const json& v) {
  Record r(v, kTrackKeys);
  Track t;
  r.text(0, t.id);
  r.boolean(1, t.mute);
  r.boolean(2, t.solo);
  if (r.failed()) return r.take_error();
  return t;
}

// Checks types only, so a clip with a negative start or no length reads without error; upsert_clip
// looks at the timing. The ids and the gain and fades are optional and may be null or missing.
Read<Clip> read_clip(const json& v) {
  Record r(v, kClipKeys);
  Clip c;
  r.text(0, c.id);
  r.text(1, c.kind);
  r.text(2, c.track_id);
  r.num(3, c.start);
  r.num(4, c.length);
  r.num(5, c.offset);
  r.boolean(6, c.mute);
  r.opt_text(7, c.pattern_id);
  r.opt_text(8, c.channel_id);
  r.opt_text(9, c.automation_id);
  r.opt_num(10, c.gain);
  r.opt_num(11, c.fade_in);
  r.opt_num(12, c.fade_out);
  if (r.failed()) return r.take_error();
  return c;
}

Read<AutomationPoint> read_automation_point(const json& v) {
  Record r(v, kPointKeys);
  AutomationPoint p;
  r.text(0, p.id);
  r.num(1, p.tick);
  r.num(2, p.value);
  r.num(3, p.tension);
  if (r.failed()) return r.take_error();
  return p;
}

Read<SampleRef> read_sample(const json& v) {
  Record r(v, kSampleKeys);
  SampleRef s;
  r.text(0, s.id);
  r.text(1, s.path);
  if (r.failed()) return r.take_error();
  return s;
}

// As with generators, `depth` goes on to the reader of a nested rack. Slots that belong directly
// to a mixer insert are read with depth 1.
Read<FxSlot> read_fx_slot(const json& v, int depth) {
  Record r(v, kSlotKeys);
  FxSlot s;
  r.text(0, s.id);
  r.text(1, s.type);
  r.boolean(2, s.enabled);
  r.num(3, s.mix);
  r.num_map(4, s.params);
  r.opt_text(5, s.sidechain_from);
  r.opt_text(6, s.state);
  r.boxed(7, s.rack, [depth](const json& x) { return model_ext::read_rack(x, depth); });
  if (r.failed()) return r.take_error();
  return s;
}

// Turns a reader's error into one warning and an empty result. Callers then return without
// touching the model, so an invalid edit leaves the entity stored earlier in place. The id serves
// only the message and may be empty.
template <class T>
std::optional<T> parse(const json& v, Warnings& warnings, std::string_view id) {
  Read<T> r = Kind<T>::read(v);
  if (!r) {
    warnings.push(fmt::format("Skipped invalid {} {}: {}", Kind<T>::name, id, r.error().text()));
    return std::nullopt;
  }
  return std::move(*r);
}

// The body of parse is visible in this source file alone, so other files can link only against the
// types instantiated here. A new record type needs both a Kind specialisation and a line in this
// list.
template std::optional<Transport> parse<Transport>(const json&, Warnings&, std::string_view);
template std::optional<Channel> parse<Channel>(const json&, Warnings&, std::string_view);
template std::optional<Track> parse<Track>(const json&, Warnings&, std::string_view);
template std::optional<Clip> parse<Clip>(const json&, Warnings&, std::string_view);
template std::optional<SampleRef> parse<SampleRef>(const json&, Warnings&, std::string_view);
template std::optional<model_ext::Scene> parse<model_ext::Scene>(const json&, Warnings&,
                                                                 std::string_view);
template std::optional<model_ext::LaunchClip> parse<model_ext::LaunchClip>(const json&, Warnings&,
                                                                           std::string_view);
template std::optional<model_ext::SessionCfg> parse<model_ext::SessionCfg>(const json&, Warnings&,
                                                                           std::string_view);

// ---------------------------------------------------------------------------
// Upserts of the kinds this module owns

namespace {

// The edit's id when given, else the record's own.
std::string effective_id(std::string_view edit_id, const std::string& own) {
  return edit_id.empty() ? own : std::string(edit_id);
}

// The edit's id when given, else a string "id" of a non-empty object value.
std::string id_of_object(std::string_view edit_id, const json& v) {
  if (!edit_id.empty()) return std::string(edit_id);
  if (v.is_object()) {
    auto it = v.find("id");
    if (it != v.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

bool finite(double x) { return std::isfinite(x); }

// Replaces the whole entry when the id exists; fields missing from the new value do not survive
// from the old one. Otherwise the failed search still supplies the hint for the insertion.
template <class T>
void store(IdMap<T>& map, std::string id, T value) {
  auto it = map.find(id);
  if (it != map.end()) {
    it->second = std::move(value);
  } else {
    map.emplace_hint(it, std::move(id), std::move(value));
  }
}

void upsert_channel(Model& m, std::string_view edit_id, const json& v, Warnings& w) {
  auto c = parse<Channel>(v, w, edit_id);
  if (!c) return;
  std::string id = effective_id(edit_id, c->id);
  if (id.empty()) {
    w.push("Skipped channel without id");
    return;
  }
  // The record gets its copy of the id before the string is moved into the map, so the key and the
  // stored id agree. The other upserts keep the same order for the same reason.
  c->id = id;
  store(m.channels, std::move(id), std::move(*c));
}

// Walks the pattern by hand instead of through a Record, so that a bad note costs only itself and
// a wrong type of "length" or "notes" just leaves the default. The id is settled first because the
// warnings name it.
void upsert_pattern(Model& m, std::string_view edit_id, const json& v, Warnings& w) {
  std::string id = id_of_object(edit_id, v);
  if (id.empty()) {
    w.push("Skipped pattern without id");
    return;
  }
  if (!v.is_object()) {
    w.push(fmt::format("Skipped invalid pattern {}: not an object", id));
    return;
  }
  Pattern p;
  if (auto len = v.find("length"); len != v.end() && len->is_number()) {
    double x = len->get<double>();
    // Zero, negative numbers and NaN fail this comparison and leave the default length in place.
    if (x > 0) p.length = x;
  }
  if (auto notes = v.find("notes"); notes != v.end() && notes->is_object()) {
    for (const auto& [group, gv] : notes->get_ref<const json::object_t&>()) {
      std::vector<Note> list;
      // A group that is not an object still gets an entry with an empty list, so its name is not
      // lost.
      if (gv.is_object()) {
        list.reserve(gv.size());
        for (const auto& [key, nv] : gv.get_ref<const json::object_t&>()) {
          Read<Note> n = read_note(nv);
          if (!n) {
            w.push(fmt::format("Skipped invalid {} {}: {}", "note", key, n.error().text()));
            continue;
          }
          // A note without its own id takes the name it is stored under. An id it does give is
          // kept, even when it differs from that name.
          if (n->id.empty()) n->id = key;
          if (!finite(n->tick) || !finite(n->dur) || !finite(n->key)) {
            w.push(fmt::format("Skipped note {} with non-finite values", key));
            continue;
          }
          list.push_back(std::move(*n));
        }
      }
      p.notes.emplace_hint(p.notes.end(), group, std::move(list));
    }
  }
  p.id = id;
  store(m.patterns, std::move(id), std::move(p));
}

void upsert_track(Model& m, std::string_view edit_id, const json& v, Warnings& w) {
  auto t = parse<Track>(v, w, edit_id);
  if (!t) return;
  std::string id = effective_id(edit_id, t->id);
  // A track without an id is dropped with no warning; only channels and patterns report a missing
  // id.
  if (id.empty()) return;
  t->id = id;
  store(m.tracks, std::move(id), std::move(*t));
}

void upsert_sample(Model& m, std::string_view edit_id, const json& v, Warnings& w) {
  auto s = parse<SampleRef>(v, w, edit_id);
  if (!s) return;
  std::string id = effective_id(edit_id, s->id);
  if (id.empty()) return;
  s->id = id;
  store(m.samples, std::move(id), std::move(*s));
}

// Two hours at the fastest tempo the engine plays (999 BPM): no song ever
// reaches a later tick, and a render stops at two hours.
constexpr double kTwoHoursTicks = 7200.0 * 999.0 / 60.0 * 960.0;

// Timing the arrangement cannot use is kept as given, but said once, here,
// rather than left to fail quietly later.
void check_clip_timing(const Clip& c, const std::string& id, Warnings& w) {
  // The tests run in order and only the first problem is reported, so a clip at tick -10 with
  // length 0 is said to start too early. The limit in the last test is 999 / 60 = 16.65 beats a
  // second, times 7200 seconds, times 960 ticks a beat: 115,084,800 ticks.
  if (!(c.start >= 0)) {
    w.push(fmt::format("Clip {} starts at tick {}, before the song begins; it will not play", id, c.start));
  } else if (!(c.length >= 1)) {
    w.push(fmt::format("Clip {} is {} ticks long, less than the 1 tick a clip needs; it will not play", id, c.length));
  } else if (c.start + c.length > kTwoHoursTicks) {
    w.push(fmt::format("Clip {} ends at tick {}, more than two hours into the song at any tempo; "
                       "a render of the song stops at two hours",
                       id, c.start + c.length));
  }
}

void upsert_clip(Model& m, std::string_view edit_id, const json& v, Warnings& w) {
  auto c = parse<Clip>(v, w, edit_id);
  if (!c) return;
  std::string id = effective_id(edit_id, c->id);
  if (id.empty()) return;
  // Non-finite timing is refused outright and must be caught before check_clip_timing, whose
  // messages assume real numbers. What that check complains about is stored all the same.
  if (!finite(c->start) || !finite(c->length) || !finite(c->offset)) {
    w.push(fmt::format("Skipped clip {} with non-finite timing", id));
    return;
  }
  check_clip_timing(*c, id, w);
  c->id = id;
  store(m.clips, std::move(id), std::move(*c));
}

// Points are kept in the order of their member names, which need not be the order of their ticks;
// code that needs ascending ticks has to sort them. A target that is missing or not a string
// leaves the default.
void upsert_automation(Model& m, std::string_view edit_id, const json& v, Warnings& w) {
  std::string id = id_of_object(edit_id, v);
  if (id.empty()) return;
  if (!v.is_object()) {
    w.push(fmt::format("Skipped invalid automation {}: not an object", id));
    return;
  }
  Automation a;
  if (auto t = v.find("target"); t != v.end() && t->is_string()) a.target = t->get<std::string>();
  if (auto pts = v.find("points"); pts != v.end() && pts->is_object()) {
    a.points.reserve(pts->size());
    for (const auto& [key, pv] : pts->get_ref<const json::object_t&>()) {
      Read<AutomationPoint> p = read_automation_point(pv);
      if (!p) {
        w.push(fmt::format("Skipped invalid {} {}: {}", "automation point", key, p.error().text()));
        continue;
      }
      // The name stands in for a missing id, which matters for sorting: sort_points falls back on
      // the id when two points share a tick.
      if (p->id.empty()) p->id = key;
      // A point with a non-finite number is left out without a warning, unlike a note or a clip.
      if (!finite(p->tick) || !finite(p->value) || !finite(p->tension)) continue;
      a.points.push_back(std::move(*p));
    }
  }
  a.id = id;
  store(m.automations, std::move(id), std::move(a));
}

// order_index, when given, holds every id of insert_order (a whole-project
// load keeps one so that loading many inserts stays linear).
void upsert_insert(Model& m, std::string_view edit_id, const json& v, Warnings& w,
                   std::unordered_set<std::string>* order_index) {
  std::string id = id_of_object(edit_id, v);
  if (id.empty()) return;
  // Fields of the insert itself are all or nothing: one of a wrong type drops the insert and
  // leaves the one stored before. Slots are judged one by one further down.
  Read<InsertRaw> raw = read_insert_raw(v);
  if (!raw) {
    w.push(fmt::format("Skipped invalid {} {}: {}", "mixer insert", id, raw.error().text()));
    return;
  }
  Insert in = std::move(raw->insert);
  if (raw->slots) {
    for (const auto& [key, sv] : raw->slots->get_ref<const json::object_t&>()) {
      Read<FxSlot> s = read_fx_slot(sv, 1);
      if (!s) {
        w.push(fmt::format("Skipped invalid {} {}: {}", "FX slot", key, s.error().text()));
        continue;
      }
      // The slot's own id wins over its member name, but the map below is still keyed by the
      // member name. The two can therefore differ.
      if (s->id.empty()) s->id = key;
      in.slots.emplace_hint(in.slots.end(), key, std::move(*s));
    }
  }
  in.id = id;
  // Either way this asks whether the id already has a place in the order. With an index the answer
  // comes from the insertion itself, which also records the id; without one the order is searched.
  // An insert that is updated keeps its place, and a new one goes to the end.
  bool listed = order_index ? !order_index->insert(id).second
                            : std::find(m.insert_order.begin(), m.insert_order.end(), id) !=
                                  m.insert_order.end();
  if (!listed) m.insert_order.push_back(id);
  store(m.inserts, std::move(id), std::move(in));
}

// Sets the insert order and the master from what the value holds; the
// inserts themselves are upserted and deleted as kind "insert", so anything
// else is named in a warning rather than dropped unsaid.
void upsert_mixer(Model& m, const json& v, Warnings& warnings) {
  if (!v.is_object()) return;
  if (auto it = v.find("insertOrder"); it != v.end() && it->is_array()) {
    // The old order is replaced, not merged. Names are taken as they come, including repeats and
    // ids with no insert behind them, which ordered_insert_ids filters out when it reads the list.
    m.insert_order.clear();
    for (const json& e : *it)
      if (e.is_string()) m.insert_order.push_back(e.get<std::string>());
  }
  auto it = v.find("masterId");
  // A master that is missing or not a string leaves the current one in force. The id is not
  // checked against the stored inserts.
  if (it != v.end() && it->is_string()) m.master_id = it->get<std::string>();
  std::vector<std::string> ignored;
  for (const auto& [key, value] : v.items())
    if (key != "insertOrder" && key != "masterId") ignored.push_back(fmt::format("'{}'", key));
  if (!ignored.empty())
    warnings.push(fmt::format("Mixer upsert ignored {} (it sets only 'insertOrder' and 'masterId'; inserts are "
                              "upserted and deleted as kind \"insert\")",
                              fmt::join(ignored, ", ")));
}

template <class T>
void erase_id(IdMap<T>& map, std::string_view id) {
  // An id that is not in the map is no error, so deleting twice does nothing the second time.
  auto it = map.find(id);
  if (it != map.end()) map.erase(it);
}

// Gives edits without a value something to refer to. The static lives until the program ends, so a
// reference to it can be held like one into the request.
const json& null_json() {
  static const json kNull;
  return kNull;
}

// The scenes a session keeps when it gives no order: those of the order in
// force that still exist, then the rest in the order of their ids.
json kept_scene_order(const Model& m) {
  // With scenes a, b and c and an order of [c, x, c], the first loop takes c once and skips the
  // unknown x, and the second adds a and b, giving [c, a, b]. The set holds views of ids owned by
  // the model, which does not change meanwhile.
  json order = json::array();
  std::unordered_set<std::string_view> placed;
  for (const std::string& id : m.session.scene_order) {
    if (m.scenes.contains(id) && placed.insert(id).second) order.push_back(id);
  }
  for (const auto& [id, scene] : m.scenes) {
    if (!placed.contains(id)) order.push_back(id);
  }
  return order;
}

// A session that gives no order changes what it gives and keeps the scenes.
void upsert_session_entity(Model& m, const json& value, Warnings& warnings, model_ext::SessionPruned* batch) {
  // It is the presence of the key that counts, so a "sceneOrder" of null is passed on as given and
  // not filled in. A value that is not an object goes to the reader unchanged, since no member can
  // be added to it.
  const bool ordered = value.is_object() && value.contains("sceneOrder");
  if (ordered || !value.is_object()) {
    model_ext::upsert_session(m, model_ext::read_session(value), warnings, batch);
  } else {
    // Works on a copy because the edit belongs to the caller. Leaving the order out of the value
    // passed on would read as a session without scenes, so the current one is written in.
    json with_order = value;
    with_order["sceneOrder"] = kept_scene_order(m);
    model_ext::upsert_session(m, model_ext::read_session(with_order), warnings, batch);
  }
}

// Returns a view into `obj`, valid only while that value lives unchanged. A missing member and one
// that is not a string both give an empty view.
std::string_view string_member(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

// The tempo and time signature the engine plays, as every player reads
// them: a tempo within 10..999 BPM (140 when not finite), and a time
// signature of numbers of at least 1 (4 in place of one that is not).
void settle_transport(Transport& t, Warnings& w) {
  // Finite tempos are clamped, so 5 becomes 10 and 1200 becomes 999. NaN has to be tested first
  // because clamp would not replace it. As NaN differs from every number, the comparison below
  // also reports that case.
  const double bpm = std::isfinite(t.bpm) ? std::clamp(t.bpm, 10.0, 999.0) : 140.0;
  if (bpm != t.bpm) {
    w.push(fmt::format("Transport tempo {} BPM is outside 10..999 BPM; using {} BPM", t.bpm, bpm));
    t.bpm = bpm;
  }
  // Each number is judged alone: 0/8 becomes 4/8, with the denominator kept. Fractions of at least
  // 1 pass.
  auto usable = [](double x) { return std::isfinite(x) && x >= 1 ? x : 4.0; };
  const TimeSig sig{usable(t.time_sig.num), usable(t.time_sig.den)};
  if (!(sig == t.time_sig)) {
    w.push(fmt::format("Transport time signature {}/{} is not playable; using {}/{}", t.time_sig.num,
                       t.time_sig.den, sig.num, sig.den));
    t.time_sig = sig;
  }
}

// Shared by edits and loading, so a stored transport has its tempo and time signature settled
// whichever way it came in.
std::optional<Transport> read_transport_entity(const json& v, Warnings& w) {
  auto t = parse<Transport>(v, w);
  if (t) settle_transport(*t, w);
  return t;
}

}  // namespace

// ---------------------------------------------------------------------------
// The store

Model Model::clone() const { return Model(*this); }

// Hands the value to the routine for its kind. Mixer, session and transport exist once, so their
// id is ignored. A transport that does not parse leaves the current one, and an unknown kind
// changes nothing but adds a warning.
void Model::upsert_entity(std::string_view kind, std::string_view id, const json& value,
                          Warnings& warnings) {
  if (kind == "transport") {
    if (auto t = read_transport_entity(value, warnings)) transport = std::move(*t);
  } else if (kind == "channel") {
    upsert_channel(*this, id, value, warnings);
  } else if (kind == "pattern") {
    upsert_pattern(*this, id, value, warnings);
  } else if (kind == "track") {
    upsert_track(*this, id, value, warnings);
  } else if (kind == "clip") {
    upsert_clip(*this, id, value, warnings);
  } else if (kind == "automation") {
    upsert_automation(*this, id, value, warnings);
  } else if (kind == "sample") {
    upsert_sample(*this, id, value, warnings);
  } else if (kind == "insert") {
    upsert_insert(*this, id, value, warnings, nullptr);
  } else if (kind == "mixer") {
    upsert_mixer(*this, value, warnings);
  } else if (kind == "scene") {
    model_ext::upsert_scene(*this, id, value, warnings);
  } else if (kind == "launchClip") {
    model_ext::upsert_launch_clip(*this, id, value, warnings);
  } else if (kind == "session") {
    // Outside a batch there is nothing to collect pruned scenes for, hence the null. Inside one,
    // apply_edits takes sessions before they get here and passes its own collector.
    upsert_session_entity(*this, value, warnings, nullptr);
  } else {
    warnings.push(fmt::format("Ignored upsert of unknown entity kind '{}'", kind));
  }
}

// Removes the entity alone and does not look for others that mention its id. A clip, for example,
// keeps the id of a deleted pattern.
void Model::delete_entity(std::string_view kind, std::string_view id, Warnings& warnings) {
  if (kind == "channel") {
    erase_id(channels, id);
  } else if (kind == "pattern") {
    erase_id(patterns, id);
  } else if (kind == "track") {
    erase_id(tracks, id);
  } else if (kind == "clip") {
    erase_id(clips, id);
  } else if (kind == "automation") {
    erase_id(automations, id);
  } else if (kind == "sample") {
    erase_id(samples, id);
  } else if (kind == "scene") {
    erase_id(scenes, id);
  } else if (kind == "launchClip") {
    erase_id(launch_clips, id);
  } else if (kind == "insert") {
    erase_id(inserts, id);
    // The id leaves the order too, in every place it occurs. An insert created later under the
    // same id then goes to the end instead of taking the old place.
    std::erase(insert_order, id);
  } else if (kind == "transport" || kind == "session" || kind == "mixer") {
    // singletons are only ever replaced
  } else {
    warnings.push(fmt::format("Ignored delete of unknown entity kind '{}'", kind));
  }
}

// Upserts run before deletes, and a delete is skipped when the same batch has upserted that kind
// and id. Deleting and upserting clip "c1" in one request thus leaves the new "c1". A list that is
// missing or not an array counts as empty, and bad entries do not stop the others.
void Model::apply_edits(const json& request, Warnings& warnings) {
  if (!request.is_object()) return;
  // An undo or a reset deletes an entity and re-creates it in one batch:
  // the re-created one stands, whatever order the two lists take.
  std::set<std::pair<std::string, std::string>> upserted;
  // The batch's last session stands, as the last upsert of any kind does: a
  // scene an earlier one took out is held until the batch ends. A scene the
  // batch deletes goes without a word when its session leaves it out.
  model_ext::SessionPruned pruned;
  std::set<std::string, std::less<>> deleted_scenes;
  auto dels = request.find("deletes");
  const bool has_deletes = dels != request.end() && dels->is_array();
  if (has_deletes) {
    // The scene deletes are gathered ahead of time because warn_pruned needs them before the
    // deletes themselves run.
    for (const json& e : *dels) {
      // For an entry that is not an object the lookup gives its end iterator, so the test below
      // fails before string_member is reached.
      auto id = e.is_object() ? e.find("id") : e.end();
      if (id != e.end() && id->is_string() && string_member(e, "kind") == "scene")
        deleted_scenes.insert(id->get<std::string>());
    }
  }
  if (auto ups = request.find("upserts"); ups != request.end() && ups->is_array()) {
    for (const json& e : *ups) {
      if (!e.is_object()) {
        // An entry that is not an object takes the path of an unknown kind with an empty name,
        // which yields a warning and lets the batch go on.
        upsert_entity({}, {}, null_json(), warnings);
        continue;
      }
      auto value = e.find("value");
      // Both views point into the request and stay good for the whole loop. A missing kind becomes
      // an empty one and is reported as unknown.
      const std::string_view kind = string_member(e, "kind"), id = string_member(e, "id");
      const json& v = value == e.end() ? null_json() : *value;
      if (kind == "session") {
        upsert_session_entity(*this, v, warnings, &pruned);
      } else {
        upsert_entity(kind, id, v, warnings);
      }
      // The entity an upsert makes is the one its value names when the edit names none.
      upserted.emplace(kind, id_of_object(id, v));
    }
  }
  // Must wait for the last upsert, since a later session or scene in the batch can change what
  // counts as taken out.
  model_ext::warn_pruned(pruned, deleted_scenes, warnings);
  if (has_deletes) {
    for (const json& e : *dels) {
      if (!e.is_object()) continue;
      auto id = e.find("id");
      if (id == e.end() || !id->is_string()) continue;
      const std::string_view kind = string_member(e, "kind");
      // The pair was recorded whether or not the upsert was accepted. A replacement that was
      // rejected therefore leaves the earlier entity in place instead of deleting it.
      if (upserted.contains({std::string(kind), id->get<std::string>()})) continue;
      delete_entity(kind, id->get_ref<const std::string&>(), warnings);
    }
  }
}

// Builds a fresh model by feeding each section through the same upserts that edits use, so loading
// and editing apply the same checks. Missing sections leave their part at its defaults, and an
// empty or non-object project gives a default model without a warning.
Model Model::from_project(const json& project, Warnings& warnings) {
  Model m;
  if (!project.is_object() || project.empty()) return m;

  auto member = [](const json& obj, const char* key) -> const json* {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
  };
  // Every member of an entity section is one upsert, in member-name order.
  auto section = [&](const json* parent, const char* key, auto&& apply) {
    // A parent or section that is missing or has the wrong type is passed over in silence, which
    // saves the callers from testing for it.
    if (!parent || !parent->is_object()) return;
    const json* s = member(*parent, key);
    if (!s || !s->is_object()) return;
    for (const auto& [id, v] : s->get_ref<const json::object_t&>()) apply(id, v);
  };
  // The member name is passed as the edit's id, so it overrides an "id" inside the record. Only an
  // empty name falls back on the record's own.
  auto as_kind = [&](std::string_view kind) {
    return [&m, &warnings, kind](const std::string& id, const json& v) {
      m.upsert_entity(kind, id, v, warnings);
    };
  };

  if (const json* t = member(project, "transport")) {
    if (auto tr = read_transport_entity(*t, warnings)) m.transport = std::move(*tr);
  }
  section(&project, "channels", as_kind("channel"));
  section(&project, "patterns", as_kind("pattern"));
  const json* playlist = member(project, "playlist");
  section(playlist, "tracks", as_kind("track"));
  section(playlist, "clips", as_kind("clip"));
  section(&project, "automations", as_kind("automation"));

  const json* mixer = member(project, "mixer");
  if (mixer && mixer->is_object()) {
    // An empty index is right to begin with because the model is new and its insert order is still
    // empty. Used with an order already filled, it would list ids twice.
    std::unordered_set<std::string> order_index;
    section(mixer, "inserts", [&](const std::string& id, const json& v) {
      upsert_insert(m, id, v, warnings, &order_index);
    });
    if (const json* order = member(*mixer, "insertOrder"); order && order->is_array()) {
      // The inserts above have by now filled the order by member name. An explicit order replaces
      // that, so it has to be applied after them; without one, the name order stands.
      m.insert_order.clear();
      for (const json& e : *order) {
        if (e.is_string()) m.insert_order.push_back(e.get<std::string>());
      }
    }
    if (const json* master = member(*mixer, "masterId"); master && master->is_string()) {
      m.master_id = master->get<std::string>();
    }
  }

  section(&project, "samples", as_kind("sample"));

  if (const json* session = member(project, "session")) {
    // Scenes and clips are stored before the session is read, because the fallback order below is
    // built from the scenes in the model.
    section(session, "scenes", as_kind("scene"));
    section(session, "clips", as_kind("launchClip"));
    // Only "quantize" and "sceneOrder" pass on: loading never prunes clips.
    const json* quantize = session->is_object() ? member(*session, "quantize") : nullptr;
    const json* order = session->is_object() ? member(*session, "sceneOrder") : nullptr;
    // Scenes without an order are kept in the order of their ids rather
    // than all dropped.
    json by_id;
    // Null counts as no order here. The new model has no order in force either, so
    // kept_scene_order returns the ids as the map sorts them. The order is declared outside this
    // block because `order` points to it until the session is stored.
    if ((!order || order->is_null()) && !m.scenes.empty()) {
      by_id = kept_scene_order(m);
      warnings.push(fmt::format("Session has no sceneOrder; its {} scenes are kept in the order of their ids",
                                m.scenes.size()));
      order = &by_id;
    }
    model_ext::upsert_session(m, model_ext::read_session_members(quantize, order), warnings);
  }

  // Applies only when the mixer named no master. If several inserts are flagged, the first in the
  // map's order wins; if none is, the master id stays empty.
  if (m.master_id.empty()) {
    for (const auto& [id, in] : m.inserts) {
      if (in.is_master) {
        m.master_id = id;
        break;
      }
    }
  }
  return m;
}

// Turns the stored order, which may hold repeats or ids without an insert, into a list naming each
// insert exactly once. With inserts a and b and an order of [b, z, b] the result is [b, a].
std::vector<std::string> Model::ordered_insert_ids() const {
  std::vector<std::string> out;
  out.reserve(inserts.size());
  std::unordered_set<std::string_view> seen;
  for (const std::string& id : insert_order) {
    // Existence is tested before the id is marked as seen, so only ids that go into the result are
    // marked.
    if (inserts.count(id) && seen.insert(id).second) out.push_back(id);
  }
  // Inserts the order leaves out come last, in the map's order, so none is missing from the
  // result.
  for (const auto& [id, in] : inserts) {
    if (seen.insert(id).second) out.push_back(id);
  }
  return out;
}

}  // namespace engine::model
