/*
 * Turns JSON into marker, rack and launcher records and applies the launcher ones to a Model. A
 * record reader binds a Record to a key table, fills a default-constructed struct and returns
 * either that struct or the error. Rack reading recurses through the generator and slot readers,
 * with a depth count passed down to stop it. Scene and clip upserts replace one entry by id, while
 * a session upsert also decides which scenes and clips stay. In a batch, what it removes is held
 * in SessionPruned so that a later session can restore it, so warn_pruned belongs after the
 * batch's last session upsert.
 */
#include "engine/model/model_ext.h"

#include <cmath>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/model/model.h"

namespace engine::model_ext {

using model::Read;
using model::ReadError;
using model::reader::Record;
using nlohmann::json;

// Defaulted here because model.h, included above, completes Generator and FxSlot, which copying,
// destroying and comparing a chain require. Being defaulted, they pick up a field added to
// RackChain without any edit, operator== included.
RackChain::RackChain() = default;
RackChain::RackChain(const RackChain&) = default;
RackChain::RackChain(RackChain&&) noexcept = default;
RackChain& RackChain::operator=(const RackChain&) = default;
RackChain& RackChain::operator=(RackChain&&) noexcept = default;
RackChain::~RackChain() = default;
bool RackChain::operator==(const RackChain&) const = default;

// With chains a, b, c and chain_order {"b", "x", "b"}, the first loop yields b, b and the second
// adds a, c. The pointers lead into the map's nodes, so they hold until the chain concerned is
// erased or the rack goes away.
std::vector<const RackChain*> RackDef::ordered_chains() const {
  std::vector<const RackChain*> out;
  // An upper bound: each order entry and each chain adds at most one pointer.
  out.reserve(chains.size() + chain_order.size());
  for (const std::string& key : chain_order) {
    auto it = chains.find(key);
    if (it != chains.end()) out.push_back(&it->second);
  }
  // Holds views of chain_order's strings, not copies, and also drops repeated names.
  std::unordered_set<std::string_view> named(chain_order.begin(), chain_order.end());
  for (const auto& [key, chain] : chains) {
    if (!named.count(key)) out.push_back(&chain);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Readers

namespace {

// An entry's position in these tables is the index the reader passes to Record: kTargetKeys[3] is
// "param", read by r.text(3, t.param). Reordering or inserting a key means renumbering the calls
// in its reader too.
constexpr std::string_view kWarpMarkerKeys[] = {"id", "sec", "beat"};
constexpr std::string_view kWarpMapKeys[] = {"mode",        "markers", "beatsSlice",
                                        "beatsFadeMs", "grainMs", "flux"};
constexpr std::string_view kSliceKeys[] = {"id", "sec", "pitch", "reverse", "gain"};
constexpr std::string_view kZoneKeys[] = {"keyLo", "keyHi", "velLo", "velHi"};
constexpr std::string_view kTargetKeys[] = {"chainId", "kind", "deviceId", "param"};
constexpr std::string_view kMacroMapKeys[] = {"id", "target", "min", "max"};
constexpr std::string_view kMacroKeys[] = {"name", "maps"};
constexpr std::string_view kChainKeys[] = {"id",         "volume", "pan",     "mute",        "solo",
                                      "zone",       "instrument", "devices", "deviceOrder", "choke"};
constexpr std::string_view kRackKeys[] = {"kind", "chains", "chainOrder", "macros"};
constexpr std::string_view kSceneKeys[] = {"id", "name", "tempo"};
constexpr std::string_view kFollowKeys[] = {"action", "chance", "otherAction", "afterBars"};
constexpr std::string_view kLaunchClipKeys[] = {"id",     "trackId",    "sceneId",  "kind",
                                           "patternId", "channelId", "length", "offset",
                                           "loop",   "launchMode", "quantize", "follow", "gain"};
constexpr std::string_view kSessionKeys[] = {"quantize", "sceneOrder", "clipIds"};

// Takes an already bound Record so that read_session and read_session_members share one set of
// field rules.
Read<SessionCfg> read_session_record(Record& r) {
  SessionCfg s;
  r.text(0, s.quantize);
  r.text_list(1, s.scene_order);
  r.opt_text_list(2, s.clip_ids);
  if (r.failed()) return r.take_error();
  return s;
}

}  // namespace

// As in the other readers, fields are read one after another without checking in between; failed()
// is asked once at the end, and a partly filled struct is then dropped in favour of the error.
Read<WarpMarker> read_warp_marker(const json& v) {
  Record r(v, kWarpMarkerKeys);
  WarpMarker m;
  r.text(0, m.id);
  r.num(1, m.sec);
  r.num(2, m.beat);
  if (r.failed()) return r.take_error();
  return m;
}

Read<WarpMap> read_warp_map(const json& v) {
  Record r(v, kWarpMapKeys);
  WarpMap w;
  r.text(0, w.mode);
  r.list(1, w.markers, read_warp_marker);
  r.opt_text(2, w.beats_slice);
  r.opt_num(3, w.beats_fade_ms);
  r.opt_num(4, w.grain_ms);
  r.opt_num(5, w.flux);
  if (r.failed()) return r.take_error();
  return w;
}

Read<SliceMarker> read_slice_marker(const json& v) {
  Record r(v, kSliceKeys);
  SliceMarker s;
  r.text(0, s.id);
  r.num(1, s.sec);
  r.opt_num(2, s.pitch);
  r.opt_boolean(3, s.reverse);
  r.opt_num(4, s.gain);
  if (r.failed()) return r.take_error();
  return s;
}

Read<RackZone> read_rack_zone(const json& v) {
  Record r(v, kZoneKeys);
  RackZone z;
  r.num(0, z.key_lo);
  r.num(1, z.key_hi);
  r.num(2, z.vel_lo);
  r.num(3, z.vel_hi);
  if (r.failed()) return r.take_error();
  return z;
}

Read<MacroTarget> read_macro_target(const json& v) {
  Record r(v, kTargetKeys);
  MacroTarget t;
  r.text(0, t.chain_id);
  r.text(1, t.kind);
  r.opt_text(2, t.device_id);
  r.text(3, t.param);
  if (r.failed()) return r.take_error();
  return t;
}

Read<MacroMap> read_macro_map(const json& v) {
  Record r(v, kMacroMapKeys);
  MacroMap m;
  r.text(0, m.id);
  r.record(1, m.target, read_macro_target);
  r.num(2, m.min);
  r.num(3, m.max);
  if (r.failed()) return r.take_error();
  return m;
}

Read<RackMacro> read_rack_macro(const json& v) {
  Record r(v, kMacroKeys);
  RackMacro m;
  r.text(0, m.name);
  r.map(1, m.maps, read_macro_map);
  if (r.failed()) return r.take_error();
  return m;
}

// The lambda carries depth along, because read_map's callback receives only the JSON value of one
// slot.
Read<IdMap<model::FxSlot>> read_strict_slots(const json& v, int depth) {
  return Record::read_map<model::FxSlot>(
      v, [depth](const json& x) { return model::read_fx_slot(x, depth); });
}

// The depth is that of the rack owning this chain; only what the chain contains is counted one
// deeper.
Read<RackChain> read_rack_chain(const json& v, int depth) {
  Record r(v, kChainKeys);
  RackChain c;
  r.text(0, c.id);
  r.num(1, c.volume);
  r.num(2, c.pan);
  r.boolean(3, c.mute);
  r.boolean(4, c.solo);
  r.opt_record(5, c.zone, read_rack_zone);
  // Racks inside the chain's instrument and devices sit one level deeper.
  r.boxed(6, c.instrument, [depth](const json& x) { return model::read_generator(x, depth + 1); });
  r.record(7, c.devices, [depth](const json& x) { return read_strict_slots(x, depth + 1); });
  r.text_list(8, c.device_order);
  r.opt_num(9, c.choke);
  if (r.failed()) return r.take_error();
  return c;
}

Read<RackDef> read_rack(const json& v, int depth) {
  // Tested before any member is read, so recursion ends here. A rack at depth 64 is still read,
  // but its chains hand 65 to their instruments and devices, and a read_rack call given 65 returns
  // this error.
  if (depth > kMaxRackDepth) {
    return ReadError{fmt::format("racks nest deeper than {} levels", kMaxRackDepth), {}};
  }
  Record r(v, kRackKeys);
  RackDef d;
  r.text(0, d.kind);
  // Chains get the rack's own depth unchanged, since a chain is not a nesting level by itself.
  r.map(1, d.chains, [depth](const json& x) { return read_rack_chain(x, depth); });
  r.text_list(2, d.chain_order);
  r.list(3, d.macros, read_rack_macro);
  if (r.failed()) return r.take_error();
  return d;
}

Read<Scene> read_scene(const json& v) {
  Record r(v, kSceneKeys);
  Scene s;
  r.text(0, s.id);
  r.text(1, s.name);
  r.opt_num(2, s.tempo);
  if (r.failed()) return r.take_error();
  return s;
}

Read<FollowRule> read_follow_rule(const json& v) {
  Record r(v, kFollowKeys);
  FollowRule f;
  r.text(0, f.action);
  r.num(1, f.chance);
  r.text(2, f.other_action);
  r.num(3, f.after_bars);
  if (r.failed()) return r.take_error();
  return f;
}

Read<LaunchClip> read_launch_clip(const json& v) {
  Record r(v, kLaunchClipKeys);
  LaunchClip c;
  r.text(0, c.id);
  r.text(1, c.track_id);
  r.text(2, c.scene_id);
  r.text(3, c.kind);
  r.opt_text(4, c.pattern_id);
  r.opt_text(5, c.channel_id);
  r.num(6, c.length);
  r.num(7, c.offset);
  r.boolean(8, c.loop);
  r.text(9, c.launch_mode);
  r.opt_text(10, c.quantize);
  r.opt_record(11, c.follow, read_follow_rule);
  r.opt_num(12, c.gain);
  if (r.failed()) return r.take_error();
  return c;
}

Read<SessionCfg> read_session(const json& v) {
  Record r(v, kSessionKeys);
  return read_session_record(r);
}

// Builds the session from two separately held members instead of one JSON value.
Read<SessionCfg> read_session_members(const json* quantize, const json* scene_order) {
  // Must follow the order of kSessionKeys. The null stands in the clipIds place, as this route has
  // no clip list to give.
  const json* fields[] = {quantize, scene_order, nullptr};
  Record r(std::span<const json* const>(fields), kSessionKeys);
  return read_session_record(r);
}

// ---------------------------------------------------------------------------
// Upserts of the launcher kinds

namespace {

// Inserts or replaces. A replaced entry keeps its node and key, and id is moved from only when it
// becomes a new key.
template <class T>
void store(IdMap<T>& map, std::string id, T value) {
  auto it = map.find(id);
  if (it != map.end()) {
    it->second = std::move(value);
  } else {
    map.emplace_hint(it, std::move(id), std::move(value));
  }
}

}  // namespace

void upsert_scene(model::Model& m, std::string_view edit_id, const json& v,
                  model::Warnings& warnings) {
  auto s = model::parse<Scene>(v, warnings, edit_id);
  if (!s) return;
  // A non-empty edit_id wins over the id in the record: edit_id "s2" with a record saying "s1" is
  // stored as "s2". If both are empty, the function returns without storing or adding a warning of
  // its own.
  std::string id = edit_id.empty() ? s->id : std::string(edit_id);
  if (id.empty()) return;
  // Keeps the record's id equal to its map key; done before id is moved away in the next
  // statement.
  s->id = id;
  store(m.scenes, std::move(id), std::move(*s));
}

// Chooses the id as upsert_scene does, then checks the timing before anything is stored.
void upsert_launch_clip(model::Model& m, std::string_view edit_id, const json& v,
                        model::Warnings& warnings) {
  auto c = model::parse<LaunchClip>(v, warnings, edit_id);
  if (!c) return;
  std::string id = edit_id.empty() ? c->id : std::string(edit_id);
  if (id.empty()) return;
  // "length >= 1" is false for NaN, so only finite lengths of a tick or more pass.
  if (!(c->length >= 1) || !std::isfinite(c->length) || !std::isfinite(c->offset)) {
    // A length of 0.5 ends here, as does an infinite one, which passes the first test but not
    // isfinite. A finite negative offset is accepted. A clip already stored under this id stays as
    // it was.
    warnings.push(fmt::format("Skipped launch clip {} with bad timing", id));
    return;
  }
  c->id = id;
  store(m.launch_clips, std::move(id), std::move(*c));
}

namespace {

std::string removed_scene(std::string_view id) {
  return fmt::format("Removed scene '{}': the session's sceneOrder does not list it", id);
}

// Moves the entries `gone` picks out of `from` into `held`, or drops them.
template <class T, class F>
void take_out(IdMap<T>& from, F gone, IdMap<T>* held) {
  for (auto it = from.begin(); it != from.end();) {
    if (!gone(it->first)) {
      ++it;
      continue;
    }
    // The key is copied because map keys are const, while the value is moved out just before its
    // node is erased. An older held value under the same id is overwritten.
    if (held) store(*held, it->first, std::move(it->second));
    it = from.erase(it);
  }
}

// Puts back the held entries `kept` picks that nothing re-created since.
template <class T, class F>
void bring_back(IdMap<T>& held, F kept, IdMap<T>& into) {
  for (auto it = held.begin(); it != held.end();) {
    if (!kept(it->first)) {
      ++it;
      continue;
    }
    // try_emplace leaves an existing entry alone, so a scene re-created since its removal wins
    // over the held one. The held copy is erased either way.
    into.try_emplace(it->first, std::move(it->second));
    it = held.erase(it);
  }
}

}  // namespace

// A failed read changes nothing in the model. Otherwise scene_order is the full list of scenes to
// keep, so an empty one removes them all. An absent clip_ids keeps every clip, whereas an empty
// list removes every clip.
void upsert_session(model::Model& m, Read<SessionCfg> cfg, model::Warnings& warnings, SessionPruned* batch) {
  if (!cfg) {
    warnings.push(fmt::format("Skipped invalid {} {}: {}", "session", "", cfg.error().text()));
    return;
  }
  std::unordered_set<std::string_view> listed(cfg->scene_order.begin(), cfg->scene_order.end());
  std::optional<std::unordered_set<std::string_view>> keep;
  if (cfg->clip_ids) keep.emplace(cfg->clip_ids->begin(), cfg->clip_ids->end());
  // If one session in a batch lists only a, scene b moves to the batch; a later one listing a and
  // b puts b back here with its contents.
  if (batch) {
    bring_back(batch->scenes, [&](const std::string& id) { return listed.count(id) > 0; }, m.scenes);
    bring_back(batch->clips, [&](const std::string& id) { return !keep || keep->count(id) > 0; }, m.launch_clips);
  }
  if (keep)
    take_out(m.launch_clips, [&](const std::string& id) { return !keep->count(id); }, batch ? &batch->clips : nullptr);
  // Has to precede the removal, since it looks for unlisted scenes still in the model. With a
  // batch the warning waits for warn_pruned, because the scene may yet return.
  if (!batch) {
    for (const auto& [id, scene] : m.scenes) {
      if (!listed.count(id)) warnings.push(removed_scene(id));
    }
  }
  take_out(m.scenes, [&](const std::string& id) { return !listed.count(id); }, batch ? &batch->scenes : nullptr);
  // Comes last because listed and keep are views of the strings in cfg, which the removals above
  // still look up.
  m.session = std::move(*cfg);
}

// Reports the scenes still held, leaving out those in deleted_scenes. Held clips produce no
// warning.
void warn_pruned(const SessionPruned& batch, const std::set<std::string, std::less<>>& deleted_scenes,
                 model::Warnings& warnings) {
  for (const auto& [id, scene] : batch.scenes) {
    if (!deleted_scenes.contains(id)) warnings.push(removed_scene(id));
  }
}

}  // namespace engine::model_ext

namespace engine::model {

// How deep a request nests, read from its text before any parser sees it.
bool json_depth_within(std::string_view text, std::size_t max_depth, std::size_t* deepest) {
  // Counts brackets without validating the JSON or matching bracket kinds. In [{"a":"]"}] the
  // quoted bracket is ignored and the depth is 2. Scanning bytes is enough for UTF-8, whose
  // multibyte sequences contain no ASCII bytes.
  std::size_t depth = 0, max_seen = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      // A backslash shields exactly one following character, so an escaped quote does not end the
      // string, but the quote after an escaped backslash does.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > max_seen) {
          max_seen = depth;
          // Stopping early is possible only when the caller did not ask for deepest, which needs
          // the whole text scanned.
          if (max_seen > max_depth && !deepest) return false;
        }
        break;
      case ']':
      case '}':
        // Without this guard a stray closing bracket would wrap the unsigned depth to a huge
        // value.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  if (deepest) *deepest = max_seen;
  return max_seen <= max_depth;
}

}  // namespace engine::model
