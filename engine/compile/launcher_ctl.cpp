/*
 * Turns launcher requests and grid presses into launch commands by looking ids up in the compiled
 * session's slot tables. command answers named requests; set_grid stores what each note does and
 * gives the MIDI sink a filter holding a sender, and tick reads the hits from the other end of
 * that channel. tick also pops the recording ring, where spans gather in pending_ until an
 * end-of-pass message turns them into one event. The grid keeps ids, not slots, so a press goes by
 * the slots held when tick handles it.
 */
#include "engine/compile/launcher_ctl.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/compile/compile.h"
#include "engine/compile/launcher_compile.h"
#include "engine/protocol/protocol.h"

namespace engine::launcher {

using nlohmann::json;

namespace {

// The pointer leads into req, so it must not outlive it. An explicit null yields a pointer, which
// lets a caller tell it from a missing key.
const json* launcher_arg(const json& req, const char* key) {
  if (!req.is_object()) return nullptr;
  auto it = req.find(key);
  return it == req.end() ? nullptr : &*it;
}

std::optional<std::string> launcher_text(const json& req, const char* key) {
  const json* v = launcher_arg(req, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> launcher_bool(const json& req, const char* key) {
  const json* v = launcher_arg(req, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

json launcher_tick_value(double tick) { return std::isfinite(tick) ? json(tick) : json(nullptr); }

// A grid key: white space around it, an optional "+", then decimal digits
// with a value of at most 127.
std::optional<std::uint8_t> grid_note(std::string_view key) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!key.empty() && space(key.front())) key.remove_prefix(1);
  while (!key.empty() && space(key.back())) key.remove_suffix(1);
  // One sign at most is dropped: "+60" is 60, while "++60" and a lone "+" are refused.
  if (!key.empty() && key.front() == '+') key.remove_prefix(1);
  if (key.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Testing after each digit keeps value at 1279 or less, so a very long key can't overflow it.
    if (value > 127) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

Outcome launcher_reply(json data) { return Outcome::with(std::make_shared<json>(std::move(data))); }

}  // namespace

std::optional<GridAction> parse_grid_action(const json& value) {
  if (!value.is_object()) return std::nullopt;
  if (auto clip = launcher_text(value, "clipId")) return GridClip{std::move(*clip)};
  if (auto scene = launcher_text(value, "sceneId")) return GridScene{std::move(*scene)};
  // Presence is enough here: a null value gives a stop without a track, meaning every track.
  if (value.contains("stopTrackId")) return GridStop{launcher_text(value, "stopTrackId")};
  return std::nullopt;
}

LauncherCtl::LauncherCtl(LaunchShared& shared, std::shared_ptr<midi::MidiSink> sink)
    : records_(shared.take_consumer()), sink_(std::move(sink)) {
  // One channel serves all later grids: set_grid copies the sender into each filter, and hits_rx_
  // stays valid when the grid changes.
  auto [tx, rx] = channel::unbounded<midi::GridHit>();
  hits_tx_ = std::move(tx);
  hits_rx_ = std::move(rx);
}

// Defined here because the header only forward-declares json, which pending_ needs complete to be
// destroyed.
LauncherCtl::~LauncherCtl() = default;

std::unique_ptr<LauncherCtl> LauncherCtl::create(LaunchShared& shared, std::shared_ptr<midi::MidiSink> sink) {
  return std::make_unique<LauncherCtl>(shared, std::move(sink));
}

std::vector<LaunchCmd> LauncherCtl::tick(compile::Session& session, protocol::Out& out) {
  std::vector<LaunchCmd> cmds;
  while (auto hit = hits_rx_.try_recv())
    if (auto cmd = grid_cmds(hit->on, hit->note, session)) cmds.push_back(*cmd);
  // The ring is drained even when output is quiet; otherwise it would fill up and pending_ would
  // miss spans.
  for (const json& event : drain_records(session.names.launch))
    if (!out.quiet) out.line(event);
  return cmds;
}

CommandResult LauncherCtl::command(std::string_view cmd, const json& request, compile::Session& session) {
  const LauncherCompiler& slots = *session.launcher;
  const model::Model& m = session.model;
  if (cmd == "launch") {
    const std::string id = launcher_text(request, "clipId").value_or("");
    const auto slot = slots.clips.get(id);
    // A slot can outlast its clip until the next build, so the id must still be in the model as
    // well.
    if (!slot || !m.launch_clips.contains(id)) return {Outcome::failed(fmt::format("Unknown launch clip '{}'", id)), {}};
    return {launcher_reply(json::object()), {ClipLaunch{*slot, launcher_bool(request, "release").value_or(false)}}};
  }
  if (cmd == "launchScene") {
    const std::string id = launcher_text(request, "sceneId").value_or("");
    const auto slot = slots.scenes.get(id);
    if (!slot || !m.scenes.contains(id)) return {Outcome::failed(fmt::format("Unknown scene '{}'", id)), {}};
    return {launcher_reply(json::object()), {SceneLaunch{*slot}}};
  }
  if (cmd == "launchStop") {
    const auto id = launcher_text(request, "trackId");
    if (!id) {
      // Only a request that names no track stops them all; a track id of the
      // wrong type is a mistake, not a wish to stop everything.
      if (const json* given = launcher_arg(request, "trackId"); given && !given->is_null())
        return {Outcome::failed("launchStop needs a string 'trackId' (leave it out to stop every track)"), {}};
      return {launcher_reply(json::object()), {TrackStop{kAllTracks}}};
    }
    const auto slot = slots.tracks.get(*id);
    if (!slot || !m.tracks.contains(*id)) return {Outcome::failed(fmt::format("Unknown track '{}'", *id)), {}};
    return {launcher_reply(json::object()), {TrackStop{*slot}}};
  }
  if (cmd == "setLaunchGrid") return {set_grid(request), {}};
  if (cmd == "setLaunchRecord") {
    // Unlike "release" in launch, this has no default: a missing or non-boolean value fails.
    const auto on = launcher_bool(request, "on");
    if (!on) return {Outcome::failed("setLaunchRecord needs a boolean 'on'"), {}};
    return {launcher_reply(json{{"on", *on}}), {LaunchRecording{*on}}};
  }
  if (cmd == "backToArrangement") return {launcher_reply(json::object()), {BackToArrangement{}}};
  return {Outcome::not_handled(), {}};
}

Outcome LauncherCtl::set_grid(const json& request) {
  // Collected in a local map first, so a bad entry returns with the old grid and filter untouched.
  // Missing or empty notes clear the grid.
  std::unordered_map<std::uint8_t, GridAction> grid;
  if (const json* notes = launcher_arg(request, "notes"); notes && notes->is_object()) {
    for (const auto& [key, value] : notes->items()) {
      const auto note = grid_note(key);
      if (!note) return Outcome::failed(fmt::format("setLaunchGrid: '{}' is not a MIDI note number (0..127)", key));
      auto action = parse_grid_action(value);
      if (!action) return Outcome::failed(fmt::format("setLaunchGrid: note {} needs clipId, sceneId or stopTrackId", *note));
      // "+60" and "60" name the same note; keys come sorted, so "60" is read last and wins.
      grid.insert_or_assign(*note, std::move(*action));
    }
  }
  if (sink_) {
    if (grid.empty()) {
      sink_->set_grid(std::nullopt);
    } else {
      midi::GridFilter filter;
      filter.hits = hits_tx_;
      filter.device = launcher_text(request, "device");
      // Capped before narrowing: 300 becomes 15, where a bare cast to eight bits would give 44. A
      // negative or non-integer channel is left unset.
      if (const json* ch = launcher_arg(request, "channel");
          ch && ch->is_number_integer() && (ch->is_number_unsigned() || ch->get<std::int64_t>() >= 0))
        filter.channel = static_cast<std::uint8_t>(std::min<std::uint64_t>(ch->get<std::uint64_t>(), 15));
      filter.cc = launcher_bool(request, "cc").value_or(false);
      for (const auto& [note, action] : grid) filter.notes[note] = true;
      sink_->set_grid(std::move(filter));
    }
  }
  // Hits still queued from the old grid are resolved against the new one, since grid_cmds looks
  // the note up when tick runs.
  grid_ = std::move(grid);
  return launcher_reply(json{{"notes", grid_.size()}});
}

std::optional<LaunchCmd> LauncherCtl::grid_cmds(bool on, std::uint8_t note, const compile::Session& session) const {
  auto it = grid_.find(note);
  if (it == grid_.end()) return std::nullopt;
  const LauncherCompiler& slots = *session.launcher;
  if (const auto* clip = std::get_if<GridClip>(&it->second)) {
    if (auto slot = slots.clips.get(clip->clip_id)) return ClipLaunch{*slot, !on};
    return std::nullopt;
  }
  // Scenes and stops react to the press alone; the release matters just to clips.
  if (!on) return std::nullopt;
  if (const auto* scene = std::get_if<GridScene>(&it->second)) {
    if (auto slot = slots.scenes.get(scene->scene_id)) return SceneLaunch{*slot};
    return std::nullopt;
  }
  const auto& stop = std::get<GridStop>(it->second);
  if (!stop.track_id) return TrackStop{kAllTracks};
  if (auto slot = slots.tracks.get(*stop.track_id)) return TrackStop{*slot};
  return std::nullopt;
}

std::vector<json> LauncherCtl::drain_records(const LaunchNames& names) {
  std::vector<json> events;
  if (!records_) return events;
  LaunchRecMsg m;
  while (records_->try_pop(m)) {
    if (m.kind == LaunchRecMsg::EndOfPass) {
      // The exchange empties pending_ for the next pass. A pass without spans still gives an
      // event, with an empty list.
      events.push_back(json{{"event", "launchRecorded"}, {"entries", json(std::exchange(pending_, {}))}});
      continue;
    }
    const std::string* track = launcher_name(names.tracks, m.track_slot);
    const std::string* clip = launcher_name(names.clips, m.clip_slot);
    // A span whose track or clip slot has no name is dropped, as there is no id to report.
    if (!track || !clip) continue;
    pending_.push_back(json{{"trackId", *track},
                            {"clipId", *clip},
                            {"startTick", launcher_tick_value(m.start)},
                            {"endTick", launcher_tick_value(m.end)},
                            {"offset", launcher_tick_value(m.offset)}});
  }
  return events;
}

}  // namespace engine::launcher
