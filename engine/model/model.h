#pragma once
// The engine's copy of the project the desktop application edits: one
// transport, id-ordered maps of every kind of entity, the mixer's insert order
// and master id, and the launcher's session settings.
//
// Filled from a whole project document (from_project, "loadProject" and the
// command-line render) or by single-entity edits (upsert_entity and
// delete_entity, "apply"). Reading is lenient: nothing fails as a whole; an
// unreadable entity is skipped and a line goes to the Warnings the caller
// hands in. The model checks no reference between entities and clamps
// nothing but the transport's tempo and time signature, to what the engine
// plays; other timing it cannot use is kept, with a warning. One thread at
// a time uses a model; renders work on clones.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/model/model_ext.h"

namespace engine::model {

using model_ext::IdMap;

// Parameter values by parameter id. Numbers only; everything else is dropped
// when read.
using NumMap = std::map<std::string, double, std::less<>>;

// The project-data warnings of one load or one apply: the first 20 texts are
// kept (duplicates included), the rest only counted.
class Warnings {
 public:
  static constexpr std::size_t kKept = 20;

  void push(std::string message);
  // The kept texts in push order, then "…and {} more project data warnings"
  // when some were dropped; leaves the list empty and the count at 0.
  std::vector<std::string> drain_messages();

  const std::vector<std::string>& messages() const { return messages_; }
  std::uint64_t suppressed() const { return suppressed_; }
  bool empty() const { return messages_.empty() && suppressed_ == 0; }

 private:
  std::vector<std::string> messages_;
  std::uint64_t suppressed_ = 0;
};

struct TimeSig {
  double num = 4;  // beats per bar
  double den = 4;  // note value of a beat
  bool operator==(const TimeSig&) const = default;
};

struct LoopRegion {
  bool enabled = false;
  double start = 0;  // ticks
  double end = 0;    // ticks
  bool operator==(const LoopRegion&) const = default;
};

struct Transport {
  double bpm = 140;
  TimeSig time_sig;
  double swing = 0;
  std::string mode = "pattern";  // anything but "song" plays as "pattern"
  std::optional<std::string> active_pattern_id;
  LoopRegion loop;
  bool metronome = false;
  double master_volume = 1.0;
  bool operator==(const Transport&) const = default;
};

struct Poly {
  bool mono = false;
  double glide_ms = 0;
  double cut_group = 0;
  double cut_by = 0;
  bool operator==(const Poly&) const = default;
};

// A sound source: a channel's, or an instrument inside a rack chain.
struct Generator {
  std::string type;  // stock device id or registered plug-in id
  NumMap params;     // a rack keeps its macro values under "macro1".."macro8"
  std::optional<std::string> sample_id;
  std::optional<std::string> state;  // opaque saved device state
  std::optional<model_ext::WarpMap> warp;
  model_ext::Box<model_ext::RackDef> rack;
  std::optional<std::vector<model_ext::SliceMarker>> slices;
  bool operator==(const Generator&) const = default;
};

struct Channel {
  std::string id;
  Generator generator;
  double volume = 0.78;
  double pan = 0;
  double pitch = 0;
  bool mute = false;
  std::string insert_id;  // empty when the channel feeds no insert
  double root_key = 60;
  double swing = 1.0;
  Poly poly;
  bool operator==(const Channel&) const = default;
};

// Positions and durations in ticks (960 per quarter note).
struct Note {
  std::string id;
  double tick = 0;
  double dur = 240;
  double key = 60;
  double vel = 0.78;
  double pan = 0;
  double release = 0.5;
  double fine = 0;
  bool slide = false;
  double mod_x = 0.5;
  double mod_y = 0.5;
  bool mute = false;
  bool operator==(const Note&) const = default;
};

struct Pattern {
  std::string id;
  std::optional<double> length;  // ticks; present only when greater than 0
  // Channel id to its notes, each list in byte order of the note keys (not
  // time order).
  IdMap<std::vector<Note>> notes;
  bool operator==(const Pattern&) const = default;
};

struct Track {
  std::string id;
  bool mute = false;
  bool solo = false;
  bool operator==(const Track&) const = default;
};

// A playlist clip. Timing is in ticks and always finite once stored.
struct Clip {
  std::string id;
  std::string kind;  // "pattern", "audio" or "automation" to its readers
  std::string track_id;
  double start = 0;
  double length = 1.0;
  double offset = 0;
  bool mute = false;
  std::optional<std::string> pattern_id;
  std::optional<std::string> channel_id;
  std::optional<std::string> automation_id;
  std::optional<double> gain;
  std::optional<double> fade_in;
  std::optional<double> fade_out;
  bool operator==(const Clip&) const = default;
};

struct AutomationPoint {
  std::string id;
  double tick = 0;
  double value = 0;
  double tension = 0;
  bool operator==(const AutomationPoint&) const = default;
};

struct Automation {
  std::string id;
  std::optional<std::string> target;  // parameter reference text, unparsed
  std::vector<AutomationPoint> points;  // byte order of the point keys
  bool operator==(const Automation&) const = default;
};

struct SampleRef {
  std::string id;
  std::string path;  // a sample reference, resolved by the sample cache
  bool operator==(const SampleRef&) const = default;
};

// An effect slot of a mixer insert or of a rack chain.
struct FxSlot {
  std::string id;
  std::string type;
  bool enabled = true;
  double mix = 1.0;
  NumMap params;
  std::optional<std::string> sidechain_from;  // insert id
  std::optional<std::string> state;
  model_ext::Box<model_ext::RackDef> rack;
  bool operator==(const FxSlot&) const = default;
};

struct Insert {
  std::string id;
  std::string name;
  double volume = 1.0;
  double pan = 0.0;
  double stereo_sep = 0.0;
  bool mute = false;
  bool solo = false;
  bool phase_invert = false;
  bool swap_lr = false;
  IdMap<FxSlot> slots;
  std::vector<std::string> slot_order;  // not reconciled with slots
  NumMap routes;                        // destination insert id to send amount
  bool is_master = false;
  bool operator==(const Insert&) const = default;
};

class Model {
 public:
  Transport transport;
  IdMap<Channel> channels;
  IdMap<Pattern> patterns;
  IdMap<Track> tracks;
  IdMap<Clip> clips;
  IdMap<Automation> automations;
  IdMap<Insert> inserts;
  std::vector<std::string> insert_order;  // may name missing ids, repeat, or omit inserts
  std::string master_id;                  // empty means no master
  IdMap<SampleRef> samples;
  IdMap<model_ext::Scene> scenes;
  IdMap<model_ext::LaunchClip> launch_clips;
  model_ext::SessionCfg session;

  // The empty project: 140 BPM, 4/4, master volume 1.0, mode "pattern".
  Model() = default;
  Model(Model&&) noexcept = default;
  Model& operator=(Model&&) noexcept = default;

  // A deep copy sharing nothing with this model.
  Model clone() const;

  // A complete new model from a project document; never fails.
  static Model from_project(const nlohmann::json& project, Warnings& warnings);

  // Inserts or replaces one entity, or changes a singleton ("transport",
  // "session", "mixer"). Problems become warnings.
  void upsert_entity(std::string_view kind, std::string_view id, const nlohmann::json& value,
                     Warnings& warnings);
  // Removes one entity; a missing id is not an error.
  void delete_entity(std::string_view kind, std::string_view id, Warnings& warnings);

  // The edits of an "apply" request: every element of "upserts" in array
  // order ({"kind","id","value"}; a non-string kind or id reads as empty, a
  // missing value as null), then every element of "deletes" ({"kind","id"};
  // elements without a string id are skipped, and so is the delete of an
  // entity of the same kind and id that the batch upserts: it stays as
  // upserted).
  void apply_edits(const nlohmann::json& request, Warnings& warnings);

  // Insert ids in mixer order: those of insert_order that exist, each once,
  // then the rest in id order.
  std::vector<std::string> ordered_insert_ids() const;

  bool operator==(const Model&) const = default;

 private:
  Model(const Model&) = default;  // deep; reached through clone()
  Model& operator=(const Model&) = default;
};

// ---------------------------------------------------------------------------
// The lenient record reader every kind shares.
//
// A record is read from a JSON object by key (missing keys take the field's
// default, unknown keys are ignored) or from a JSON array by position in
// declaration order (missing trailing elements take defaults; more elements
// than fields is an error). Any JSON number reads as a 64-bit float. A value
// of the wrong JSON type fails the whole record; null is accepted only where
// a field is optional.

// Why a value could not be read, and where inside it (a dotted path of keys
// and element indexes).
struct ReadError {
  std::string what;
  std::string at;

  std::string text() const;  // "what at path", or "what" at the top
  ReadError within(std::string_view key) &&;
};

template <class T>
class Read {
 public:
  Read(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Read(ReadError e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& operator*() { return std::get<0>(v_); }
  const T& operator*() const { return std::get<0>(v_); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  const ReadError& error() const { return std::get<1>(v_); }
  ReadError&& take_error() { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, ReadError> v_;
};

namespace reader {

bool is_null(const nlohmann::json& v);
// Visits every element of an array, or fails with a type error; stops at the
// first element whose visit fails.
std::optional<ReadError> each_element(
    const nlohmann::json& v,
    const std::function<std::optional<ReadError>(std::size_t, const nlohmann::json&)>& visit);
// Visits every member of an object in ascending byte order of the keys, or
// fails with a type error; stops at the first member whose visit fails.
std::optional<ReadError> each_member(
    const nlohmann::json& v,
    const std::function<std::optional<ReadError>(const std::string&, const nlohmann::json&)>&
        visit);

// One record being read. Field methods take the field's index in
// declaration order and leave the field at its default when the key or
// element is absent. After the first failure every further call is a no-op.
class Record {
 public:
  static constexpr std::size_t kMaxFields = 16;

  // `names` are the JSON keys in declaration order (at most kMaxFields).
  Record(const nlohmann::json& v, std::span<const std::string_view> names);
  // A record given as its field values (null pointers are absent fields), as
  // if read from an object holding just those members.
  Record(std::span<const nlohmann::json* const> fields, std::span<const std::string_view> names);

  bool failed() const { return err_.has_value(); }
  ReadError take_error() { return std::move(*err_); }

  // The field's JSON value, or null when absent (or after a failure).
  const nlohmann::json* get(std::size_t i) const;
  void fail(std::size_t i, ReadError e);

  void num(std::size_t i, double& out);
  void opt_num(std::size_t i, std::optional<double>& out);
  void boolean(std::size_t i, bool& out);
  void opt_boolean(std::size_t i, std::optional<bool>& out);
  void text(std::size_t i, std::string& out);
  void opt_text(std::size_t i, std::optional<std::string>& out);
  void text_list(std::size_t i, std::vector<std::string>& out);
  void opt_text_list(std::size_t i, std::optional<std::vector<std::string>>& out);
  void num_map(std::size_t i, NumMap& out);

  // A nested record; null is a type error.
  template <class T, class F>
  void record(std::size_t i, T& out, F&& read) {
    if (const auto* p = get(i)) take(i, out, read(*p));
  }
  // A nested record where null or absence means none.
  template <class T, class F>
  void opt_record(std::size_t i, std::optional<T>& out, F&& read) {
    const auto* p = get(i);
    if (!p || is_null(*p)) return;
    Read<T> r = read(*p);
    if (r) out = std::move(*r);
    else fail(i, r.take_error());
  }
  template <class T, class F>
  void boxed(std::size_t i, model_ext::Box<T>& out, F&& read) {
    const auto* p = get(i);
    if (!p || is_null(*p)) return;
    Read<T> r = read(*p);
    if (r) out = model_ext::Box<T>(std::move(*r));
    else fail(i, r.take_error());
  }
  // A JSON array of records; one bad element fails the list.
  template <class T, class F>
  void list(std::size_t i, std::vector<T>& out, F&& read) {
    if (const auto* p = get(i)) take(i, out, read_list<T>(*p, read));
  }
  template <class T, class F>
  void opt_list(std::size_t i, std::optional<std::vector<T>>& out, F&& read) {
    const auto* p = get(i);
    if (!p || is_null(*p)) return;
    Read<std::vector<T>> r = read_list<T>(*p, read);
    if (r) out = std::move(*r);
    else fail(i, r.take_error());
  }
  // A JSON object of records keyed by member name; one bad member fails the map.
  template <class T, class F>
  void map(std::size_t i, IdMap<T>& out, F&& read) {
    if (const auto* p = get(i)) take(i, out, read_map<T>(*p, read));
  }

  template <class T, class F>
  static Read<std::vector<T>> read_list(const nlohmann::json& v, F&& read) {
    std::vector<T> out;
    auto err = each_element(v, [&](std::size_t k, const nlohmann::json& e) -> std::optional<ReadError> {
      Read<T> r = read(e);
      if (!r) return r.take_error().within(std::to_string(k));
      out.push_back(std::move(*r));
      return std::nullopt;
    });
    if (err) return std::move(*err);
    return out;
  }
  template <class T, class F>
  static Read<IdMap<T>> read_map(const nlohmann::json& v, F&& read) {
    IdMap<T> out;
    auto err = each_member(v, [&](const std::string& k, const nlohmann::json& e) -> std::optional<ReadError> {
      Read<T> r = read(e);
      if (!r) return r.take_error().within(k);
      out.emplace_hint(out.end(), k, std::move(*r));
      return std::nullopt;
    });
    if (err) return std::move(*err);
    return out;
  }

 private:
  template <class T>
  void take(std::size_t i, T& out, Read<T>&& r) {
    if (r) out = std::move(*r);
    else fail(i, r.take_error());
  }

  std::array<const nlohmann::json*, kMaxFields> found_{};
  std::span<const std::string_view> names_;
  std::optional<ReadError> err_;
};

}  // namespace reader

// The lenient number map: null is empty; any other non-object is a type
// error; members that are not numbers are dropped.
Read<NumMap> de_num_map(const nlohmann::json& v);

// Record readers. `depth` is the rack nesting level of a rack read here.
Read<Transport> read_transport(const nlohmann::json& v);
Read<Generator> read_generator(const nlohmann::json& v, int depth = 1);
Read<Channel> read_channel(const nlohmann::json& v);
Read<Note> read_note(const nlohmann::json& v);
Read<Track> read_track(const nlohmann::json& v);
Read<Clip> read_clip(const nlohmann::json& v);
Read<AutomationPoint> read_automation_point(const nlohmann::json& v);
Read<SampleRef> read_sample(const nlohmann::json& v);
Read<FxSlot> read_fx_slot(const nlohmann::json& v, int depth = 1);

// The lenient record reader as the kinds use it: the record, or nothing
// after pushing "Skipped invalid {label} {id}: {error}".
template <class T>
std::optional<T> parse(const nlohmann::json& v, Warnings& warnings, std::string_view id = {});

// The deepest nesting of arrays and objects that request lines and project
// files may have. Deep enough for racks nested as far as the model reads them.
inline constexpr std::size_t kMaxJsonDepth = 512;

// Whether a JSON text nests arrays and objects at most max_depth deep. A
// cheap byte scan for request framing and project files: the JSON library
// parses any depth without recursion, but copying, printing and comparing
// parsed values recurse, so texts nested beyond what any project needs are
// refused. Text inside strings is skipped; malformed text is left for the
// parser to report. With `deepest`, the scan goes on to the end and stores
// the deepest level found, for the message.
bool json_depth_within(std::string_view text, std::size_t max_depth, std::size_t* deepest = nullptr);

}  // namespace engine::model

namespace engine::model_ext {

// Readers of the rack and launcher records (engine/model/model_ext.cpp). `depth` is
// the nesting level of the rack being read: 1 for a rack held by a channel's
// generator or an insert's slot. A rack deeper than kMaxRackDepth fails.
model::Read<WarpMarker> read_warp_marker(const nlohmann::json& v);
model::Read<WarpMap> read_warp_map(const nlohmann::json& v);
model::Read<SliceMarker> read_slice_marker(const nlohmann::json& v);
model::Read<RackZone> read_rack_zone(const nlohmann::json& v);
model::Read<MacroTarget> read_macro_target(const nlohmann::json& v);
model::Read<MacroMap> read_macro_map(const nlohmann::json& v);
model::Read<RackMacro> read_rack_macro(const nlohmann::json& v);
model::Read<RackChain> read_rack_chain(const nlohmann::json& v, int depth);
model::Read<RackDef> read_rack(const nlohmann::json& v, int depth = 1);
// The strict slot map of rack chains: every member must read, and slots keep
// their ids as read.
model::Read<IdMap<model::FxSlot>> read_strict_slots(const nlohmann::json& v, int depth);
model::Read<Scene> read_scene(const nlohmann::json& v);
model::Read<FollowRule> read_follow_rule(const nlohmann::json& v);
model::Read<LaunchClip> read_launch_clip(const nlohmann::json& v);
model::Read<SessionCfg> read_session(const nlohmann::json& v);
// The session record made of just these members (null pointers are absent),
// as a whole-project load passes them on.
model::Read<SessionCfg> read_session_members(const nlohmann::json* quantize,
                                             const nlohmann::json* scene_order);

// The launcher kinds of Model::upsert_entity.
void upsert_scene(model::Model& m, std::string_view id, const nlohmann::json& v,
                  model::Warnings& warnings);
void upsert_launch_clip(model::Model& m, std::string_view id, const nlohmann::json& v,
                        model::Warnings& warnings);
// What the session upserts of one batch took out, held until the batch
// ends: the batch's last session stands, so a later one that lists a scene
// (or, with no clip list or one naming it, a launch clip) brings it back.
struct SessionPruned {
  IdMap<Scene> scenes;
  IdMap<LaunchClip> clips;
};

// Replaces the session settings and drops the scenes their order does not
// list and, with a clip list, the launch clips it does not name, each scene
// with a warning; inside a batch they are held in `batch` instead, without
// one. An unreadable record changes nothing.
void upsert_session(model::Model& m, model::Read<SessionCfg> cfg, model::Warnings& warnings,
                    SessionPruned* batch = nullptr);
// The warning for each scene a batch's sessions took out for good, but for
// those the batch deletes itself.
void warn_pruned(const SessionPruned& batch, const std::set<std::string, std::less<>>& deleted_scenes,
                 model::Warnings& warnings);

}  // namespace engine::model_ext
