// Automation targets: what an automation lane's parameter reference drives in
// the compiled program.

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <variant>

#include "dsp/device.h"
#include "engine/compile/compile.h"
#include "engine/core/program.h"
#include "engine/core/tempo_map.h"
#include "engine/model/params.h"

namespace engine::compile {

namespace {

using program::AutoKind;
using program::AutoTarget;

// Turns the text of a parameter reference into an AutoTarget: what kind of value it drives, where
// that sits in the compiled program, its range and the value it has without automation.
// resolve_target parses the text and picks a branch by the kind of reference; fixed controls get
// their spec from builtin_target, device parameters from the plugin descriptor, and rack
// parameters from the session's rack_targets table. value_changes works on the finished program
// instead, and lists the ticks at which a target's automated value changes.
AutoTarget builtin_target(AutoKind kind, double base) {
  AutoTarget t;
  t.kind = kind;
  t.base = static_cast<float>(base);
  switch (kind) {
    case AutoKind::Tempo: t.spec = builtin_spec("bpm", "Tempo", "bpm", "linear", 10, 999, 140); break;
    case AutoKind::Swing: t.spec = builtin_spec("swing", "Swing", "%", "linear", 0, 1, 0); break;
    case AutoKind::MasterVolume: t.spec = builtin_spec("masterVolume", "Master volume", "", "gain", 0, 2, 1); break;
    case AutoKind::ChannelVolume: t.spec = builtin_spec("volume", "Volume", "", "gain", 0, 1.25f, 0.78f); break;
    case AutoKind::ChannelPan: t.spec = builtin_spec("pan", "Pan", "", "linear", -1, 1, 0); break;
    case AutoKind::ChannelPitch: t.spec = builtin_spec("pitch", "Pitch", "st", "linear", -24, 24, 0); break;
    case AutoKind::InsertVolume: t.spec = builtin_spec("volume", "Volume", "", "gain", 0, 2, 1); break;
    case AutoKind::InsertPan: t.spec = builtin_spec("pan", "Pan", "", "linear", -1, 1, 0); break;
    case AutoKind::InsertSeparation:
      t.spec = builtin_spec("stereoSep", "Stereo separation", "", "linear", -1, 1, 0);
      break;
    case AutoKind::EffectMix: t.spec = builtin_spec("mix", "Mix", "%", "linear", 0, 1, 1); break;
    case AutoKind::RouteLevel: t.spec = builtin_spec("route", "Send level", "", "gain", 0, 2, 1); break;
    // Device and rack kinds have no fixed spec; the callers here pass only the kinds listed above.
    default: break;
  }
  return t;
}

// A device parameter as a target: its spec, its index and the model's value.
std::optional<AutoTarget> device_param_target(AutoKind kind, std::uint32_t slot, const dsp::PluginDescriptor* desc,
                                              const std::string& param, const model::NumMap& values) {
  if (!desc) return std::nullopt;
  auto index = desc->param_index(param);
  if (!index) return std::nullopt;
  AutoTarget t;
  t.kind = kind;
  t.slot = slot;
  t.index = *index;
  t.spec = desc->params[*index];
  auto v = values.find(param);
  // A parameter the model holds no value for starts from the device's default; either way the
  // value is brought into the spec's range.
  t.base = dsp::clamp_to_spec(t.spec, v == values.end() ? t.spec.default_value : static_cast<float>(v->second));
  return t;
}

}  // namespace

dsp::ParamSpec builtin_spec(const char* id, const char* name, const char* unit, const char* scale, float min,
                            float max, float def) {
  dsp::ParamSpec s;
  s.id = id;
  s.name = name;
  s.unit = unit;
  s.scale = scale;
  s.min = min;
  s.max = max;
  s.default_value = def;
  return s;
}

// Returns ascending ticks, found in two steps: the breaks split the song into spans, then each
// span is searched for the places where the float value steps. The starting point is the target's
// own value, so a first clip that begins at that value adds no tick. `target` must be a valid
// index into prog.targets; it is not checked.
std::vector<double> value_changes(const program::Program& prog, std::uint64_t target) {
  const AutoTarget& t = prog.targets[target];
  std::vector<const program::AutoClipProg*> clips;
  std::vector<double> breaks;  // where a clip starts or ends, or a curve turns
  for (const auto& c : prog.auto_clips) {
    // Written as a negation so that a NaN bound drops the clip too, along with empty and reversed
    // ones.
    if (c.target != target || !(c.start < c.end)) continue;
    clips.push_back(&c);
    breaks.push_back(c.start);
    breaks.push_back(c.end);
    // A point's tick counts within the clip's content, so it is shifted to song time: with start
    // 960 and offset 240, a point at 480 turns the curve at 960 + (480 - 240) = 1200. Points that
    // the clip's edges cut off are never reached and add no break.
    for (const auto& point : c.points)
      if (const double s = c.start + (point.tick - c.offset); c.start < s && s < c.end) breaks.push_back(s);
  }
  // Clips that meet give the same tick twice, once as an end and once as a start; sorting first
  // lets unique drop the second, so no span is empty.
  std::sort(breaks.begin(), breaks.end());
  breaks.erase(std::unique(breaks.begin(), breaks.end()), breaks.end());
  // The clip that holds a tick (the latest start wins), else the last value
  // of the clip that ended last before it, else the target's own value.
  auto value_at = [&](double at) {
    const program::AutoClipProg* holds = nullptr;
    const program::AutoClipProg* last = nullptr;
    for (const auto* c : clips) {
      // A later match replaces an earlier one, so the latest start wins as long as prog.auto_clips
      // is in order of start.
      if (c->start <= at && at < c->end) holds = c;
      else if (c->end <= at && (!last || c->end >= last->end)) last = c;
    }
    const program::AutoClipProg* c = holds ? holds : last;
    if (!c) return t.base;
    // After its end a clip is read at the end itself, which holds its last value. A clip from 960
    // to 1920 with offset 0, asked at 2400, reads its curve at 960.
    const double x = c->offset + ((holds ? at : c->end) - c->start);
    return dsp::from_normalized(t.spec, static_cast<float>(core::curve_value(c->points, x)));
  };
  std::vector<double> changes;
  float held = t.base;
  for (std::size_t k = 0; k < breaks.size(); ++k) {
    double from = breaks[k];
    // Exact comparison is meant: the value is a float, so a smooth curve is a finite row of steps,
    // and each step counts as a change.
    if (const float v = value_at(from); v != held) {
      changes.push_back(from);
      held = v;
    }
    // Past the last break no clip is left to start, so the value stays as it is.
    if (k + 1 == breaks.size()) break;
    // Between two breaks one curve moves one way: each step it takes lies
    // where a halving of the span finds it.
    const double end = std::nextafter(breaks[k + 1], from);
    // As the curve moves one way only, an end value equal to `held` means that nothing changes in
    // the rest of the span.
    while (from < end && value_at(end) != held) {
      double lo = from, hi = end;
      // Throughout, the value at lo equals `held` and the value at hi does not. The loop stops
      // when no double lies between the two, so hi is the first tick with the new value. The
      // search then goes on from there for the next step.
      for (double mid = lo + (hi - lo) / 2.0; lo < mid && mid < hi; mid = lo + (hi - lo) / 2.0)
        (value_at(mid) == held ? lo : hi) = mid;
      changes.push_back(hi);
      held = value_at(hi);
      from = hi;
    }
  }
  return changes;
}

std::optional<Session::RackHit> Session::rack_target(const std::string& host, const std::string& chain,
                                                     const params::RackParam& what) const {
  // The key is a channel id for an instrument's rack and an effect_key for an effect's, as
  // resolve_target passes them.
  auto table = rack_targets.find(host);
  if (table == rack_targets.end()) return std::nullopt;
  auto hit = table->second.find(chain, what);
  if (!hit) return std::nullopt;
  return RackHit{std::move(hit->spec), hit->index, hit->value};
}

// Gives nothing when the text does not parse or when what it names is absent from the model, the
// slots or the program. Channel and insert targets carry a program position in `index`; device and
// rack targets carry a slot, with the parameter's number in `index`. The program's channels and
// inserts, with their fx and routes, must be filled in before the call, since positions are looked
// up there.
std::optional<AutoTarget> Session::resolve_target(const model::Model& m, std::string_view text,
                                                  const program::Program& prog,
                                                  const InsertPositions& insert_pos) const {
  auto ref = params::parse_param_ref(text);
  if (!ref) return std::nullopt;

  auto channel_position = [&](const std::string& id) -> std::optional<std::uint64_t> {
    auto slot = channel_slots.get(id);
    // A slot is not a position: channel_index maps one to the other, so a channel in slot 5 may
    // stand third in the program. kNone marks a slot with no channel in the program.
    if (!m.channels.contains(id) || !slot || *slot >= prog.channel_index.size()) return std::nullopt;
    if (prog.channel_index[*slot] == program::kNone) return std::nullopt;
    return prog.channel_index[*slot];
  };
  // The insert's program position and the insert itself.
  auto insert_program = [&](const std::string& id) -> std::optional<std::pair<std::uint64_t, const model::Insert*>> {
    auto ins = m.inserts.find(id);
    auto slot = insert_slots.get(id);
    // The last bound matters to the callers, which index prog.inserts with this position without
    // checking again.
    if (ins == m.inserts.end() || !slot || *slot >= insert_pos.size() || insert_pos[*slot] == kNoPosition ||
        insert_pos[*slot] >= prog.inserts.size())
      return std::nullopt;
    return std::pair{insert_pos[*slot], &ins->second};
  };
  auto rack_hit = [&](AutoKind kind, std::uint32_t slot, const std::string& host,
                      const params::RackTarget& r) -> std::optional<AutoTarget> {
    auto hit = rack_target(host, r.chain, r.what);
    if (!hit) return std::nullopt;
    AutoTarget t;
    t.kind = kind;
    t.slot = slot;
    t.index = hit->index;
    t.spec = std::move(hit->spec);
    t.base = hit->value;
    return t;
  };

  return std::visit(
      [&](const auto& r) -> std::optional<AutoTarget> {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, params::TransportParam>) {
          switch (r.which) {
            case params::TransportWhich::Bpm: return builtin_target(AutoKind::Tempo, m.transport.bpm);
            case params::TransportWhich::Swing: return builtin_target(AutoKind::Swing, m.transport.swing);
            case params::TransportWhich::MasterVolume:
              return builtin_target(AutoKind::MasterVolume, m.transport.master_volume);
          }
          return std::nullopt;
        } else if constexpr (std::is_same_v<R, params::ChannelParam>) {
          auto pos = channel_position(r.channel_id);
          if (!pos) return std::nullopt;
          // at() cannot throw here, since channel_position has already found the id in the model.
          const model::Channel& ch = m.channels.at(r.channel_id);
          AutoTarget t;
          switch (r.which) {
            case params::ChannelWhich::Volume: t = builtin_target(AutoKind::ChannelVolume, ch.volume); break;
            case params::ChannelWhich::Pan: t = builtin_target(AutoKind::ChannelPan, ch.pan); break;
            case params::ChannelWhich::Pitch: t = builtin_target(AutoKind::ChannelPitch, ch.pitch); break;
          }
          // Set after the switch, because builtin_target replaces the whole of t.
          t.index = *pos;
          return t;
        } else if constexpr (std::is_same_v<R, params::GeneratorParam>) {
          auto ch = m.channels.find(r.channel_id);
          auto slot = channel_slots.get(r.channel_id);
          if (ch == m.channels.end() || !slot) return std::nullopt;
          const model::Generator& gen = ch->second.generator;
          // Addressed by slot, so no program position is asked for. The pointer that descriptor()
          // returns lives until the end of this statement, long enough for the spec to be copied
          // out of it.
          return device_param_target(AutoKind::InstrumentParam, *slot, descriptor(gen.type).get(), r.param, gen.params);
        } else if constexpr (std::is_same_v<R, params::InsertParam>) {
          auto ins = insert_program(r.insert_id);
          if (!ins) return std::nullopt;
          const model::Insert& in = *ins->second;
          AutoTarget t;
          switch (r.which) {
            case params::InsertWhich::Volume: t = builtin_target(AutoKind::InsertVolume, in.volume); break;
            case params::InsertWhich::Pan: t = builtin_target(AutoKind::InsertPan, in.pan); break;
            case params::InsertWhich::StereoSep: t = builtin_target(AutoKind::InsertSeparation, in.stereo_sep); break;
          }
          t.index = ins->first;
          return t;
        } else if constexpr (std::is_same_v<R, params::SlotParam>) {
          auto ins = insert_program(r.insert_id);
          if (!ins) return std::nullopt;
          auto fx = ins->second->slots.find(r.slot_id);
          if (fx == ins->second->slots.end()) return std::nullopt;
          auto slot = effect_slots.get(effect_key(r.insert_id, r.slot_id));
          if (!slot) return std::nullopt;
          // "mix" is always the slot's own mix, whatever the device calls its parameters.
          if (r.param == "mix") {
            // The place in the compiled chain is found by slot and not by the model's order, as
            // sub_index must point into this very chain. An effect with no entry there has no mix
            // to drive.
            const auto& chain = prog.inserts[ins->first].fx;
            for (std::size_t i = 0; i < chain.size(); ++i)
              if (chain[i].slot == *slot) {
                AutoTarget t = builtin_target(AutoKind::EffectMix, fx->second.mix);
                t.index = ins->first;
                t.sub_index = i;
                return t;
              }
            return std::nullopt;
          }
          return device_param_target(AutoKind::EffectParam, *slot, descriptor(fx->second.type).get(), r.param,
                                     fx->second.params);
        } else if constexpr (std::is_same_v<R, params::InsertRoute>) {
          auto ins = insert_program(r.insert_id);
          auto dest = insert_slots.get(r.dest_id);
          if (!ins || !dest) return std::nullopt;
          // A send the mixer refused, or dropped for want of a target, has no route to drive.
          const auto& routes = prog.inserts[ins->first].routes;
          for (std::size_t i = 0; i < routes.size(); ++i)
            if (routes[i].target == *dest) {
              // The route is in the program, but the model may hold no level for it; its base is
              // then 0.
              auto level = ins->second->routes.find(r.dest_id);
              AutoTarget t = builtin_target(AutoKind::RouteLevel, level == ins->second->routes.end() ? 0.0 : level->second);
              t.index = ins->first;
              t.sub_index = i;
              return t;
            }
          return std::nullopt;
        } else {
          // A new kind of reference without a branch of its own fails to compile here, where it
          // would otherwise be handled as a rack parameter.
          static_assert(std::is_same_v<R, params::RackTarget>);
          if (const auto* host = std::get_if<params::ChannelRack>(&r.host)) {
            auto slot = channel_slots.get(host->channel_id);
            auto rec = instruments.find(host->channel_id);
            // The instrument has to be installed already, not just recorded; otherwise the
            // reference resolves to nothing.
            if (!slot || rec == instruments.end() || !rec->second.installed) return std::nullopt;
            return rack_hit(AutoKind::RackInstrument, *slot, host->channel_id, r);
          }
          const auto& host = std::get<params::SlotRack>(r.host);
          const std::string key = effect_key(host.insert_id, host.slot_id);
          auto slot = effect_slots.get(key);
          auto rec = effects.find(key);
          if (!slot || rec == effects.end() || !rec->second.installed) return std::nullopt;
          return rack_hit(AutoKind::RackEffect, *slot, key, r);
        }
      },
      *ref);
}

}  // namespace engine::compile
