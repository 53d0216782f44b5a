/*
 * Carries out MIDI requests that come as JSON, and reports on a periodic tick what has changed
 * since the last one. Requests go through dispatch, or straight to midi_send for an answer that
 * may come later, and act on the output manager, the sink and the shared clock. The tick compares
 * the clock's and the launcher's atomics with the values last seen, so a change is told once
 * rather than on each pass. Objects must come from create or create_with, as the methods use the
 * manager, clock and sink without checking that they are set.
 */
#include "engine/io/hardware_ctl.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/compile/compile.h"
#include "engine/core/clock.h"
#include "engine/core/core.h"
#include "engine/core/launcher.h"
#include "engine/core/midi.h"
#include "engine/protocol/protocol.h"

namespace engine::hardware_ctl {

using nlohmann::json;

std::vector<std::string> strings(const json* value) {
  std::vector<std::string> out;
  if (!value || !value->is_array()) return out;
  for (const auto& v : *value) {
    if (!v.is_string()) continue;
    const auto& s = v.get_ref<const std::string&>();
    // The search through the result keeps the order of first appearance: a, "", b, a gives a, b.
    if (!s.empty() && std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  }
  return out;
}

// A missing or non-array value is an empty batch, not a failure, so a request may leave "messages"
// out. One bad message refuses the whole list, before anything is sent.
dsp::Result<std::vector<midi_out::Message>> messages(const json* value) {
  std::vector<midi_out::Message> out;
  if (!value || !value->is_array()) return out;
  if (value->size() > 4096) return dsp::Error{"midiSend: at most 4096 messages per call"};
  for (const auto& m : *value) {
    if (!m.is_array()) return dsp::Error{"midiSend: each message is an array of bytes"};
    midi_out::Message bytes;
    for (const auto& b : m) {
      // The type test comes first, so 1.0 is refused without being converted. The range is checked
      // in 64 bits, before the cast to a byte could turn 256 into 0.
      if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255)
        return dsp::Error{"midiSend: bytes are integers 0..255"};
      bytes.push_back(static_cast<std::uint8_t>(b.get<std::int64_t>()));
    }
    if (auto bad = midi_out::valid_message(bytes)) return dsp::Error{fmt::format("midiSend: {}", *bad)};
    out.push_back(std::move(bytes));
  }
  return out;
}

std::unique_ptr<HardwareCtl> HardwareCtl::create(std::shared_ptr<clock::ClockShared> clock,
                                                 std::shared_ptr<midi::MidiSink> sink) {
  return create_with(std::move(clock), std::move(sink), &midi_out::list_ports, &midi_out::open_port);
}

std::unique_ptr<HardwareCtl> HardwareCtl::create_with(std::shared_ptr<clock::ClockShared> clock,
                                                      std::shared_ptr<midi::MidiSink> sink, midi_out::ListFn list,
                                                      midi_out::OpenFn open) {
  auto c = std::make_unique<HardwareCtl>();
  auto [tx, rx] = channel::unbounded<midi_out::OutputList>();
  c->output_updates_ = std::move(rx);
  // The manager gets its own reference to the clock, which is still needed below: the sync ring is
  // taken from it before the pointer is moved into the object.
  c->outputs_ = midi_out::MidiOutManager::start_with(clock, std::move(tx), std::move(list), std::move(open));
  if (auto ring = clock->take_sync_in()) sink->set_sync_ring(std::move(*ring));
  c->clock_ = std::move(clock);
  c->sink_ = std::move(sink);
  return c;
}

namespace {

json hardware_outputs_json(const midi_out::OutputList& list) {
  json a = json::array();
  for (const auto& o : list) a.push_back(o);
  return a;
}

// The pointer leads into the request and is good only as long as that is. A key that holds JSON
// null gives a non-null pointer, so callers test the type as well.
const json* hardware_arg(const json& request, const char* key) {
  if (!request.is_object()) return nullptr;
  const auto it = request.find(key);
  return it == request.end() ? nullptr : &*it;
}

}  // namespace

Outcome HardwareCtl::dispatch(std::string_view cmd, const json& request) {
  if (cmd == "midiSend") {
    // The channel turns the later answer into a blocking call. A refusal is already queued when
    // midi_send returns, so recv finds it at once. An answer function destroyed uncalled takes its
    // sender with it, which leaves recv without a value and gives the failure text.
    auto [tx, rx] = channel::unbounded<Outcome>();
    midi_send(request, [tx = std::move(tx)](Outcome o) mutable { tx.send(std::move(o)); });
    return rx.recv().value_or(Outcome::failed("MIDI output thread is gone"));
  }
  if (cmd == "setMidiSync") return set_midi_sync(request);
  if (cmd == "setMidiClock") return set_midi_clock(request);
  if (cmd == "setMidiOutputs" || cmd == "listMidiOutputs") {
    // A missing "enabled" counts as an empty list here.
    auto r = cmd == "setMidiOutputs" ? outputs_->set_enabled(strings(hardware_arg(request, "enabled")))
                                     : outputs_->rescan();
    if (!r.ok()) return Outcome::failed(r.error());
    return Outcome::with(std::make_shared<json>(hardware_outputs_json(*r)));
  }
  return Outcome::not_handled();
}

// Both lists are parsed and the port is checked before anything changes, so a refused request
// leaves the port's closing messages as they were.
void HardwareCtl::midi_send(const json& request, std::function<void(Outcome)> answer) {
  const auto* port = hardware_arg(request, "port");
  if (!port || !port->is_string() || port->get_ref<const std::string&>().empty())
    return answer(Outcome::failed("midiSend needs a 'port' (a MIDI output id)"));
  const auto& id = port->get_ref<const std::string&>();
  auto msgs = messages(hardware_arg(request, "messages"));
  if (!msgs.ok()) return answer(Outcome::failed(msgs.error()));
  std::optional<std::vector<midi_out::Message>> at_close;
  // A null "atClose" is the same as none and keeps the messages set earlier; an empty array
  // replaces them with nothing.
  if (const auto* ac = hardware_arg(request, "atClose"); ac && !ac->is_null()) {
    auto r = messages(ac);
    if (!r.ok()) return answer(Outcome::failed(r.error()));
    at_close = std::move(*r);
  }
  if (!outputs_->is_open(id)) return answer(Outcome::failed(fmt::format("MIDI output '{}' isn't open", id)));
  // Counted before the list is moved away, for the answer to compare with.
  const auto given = msgs->size();
  if (at_close) outputs_->set_at_close(id, std::move(*at_close));
  // A request may only set the closing messages; with nothing to send it is answered here, not
  // from the sending thread.
  if (given == 0) return answer(Outcome::with(std::make_shared<json>(json{{"sent", 0}})));
  // The answer counts what went out, which a stalled server holds up.
  outputs_->send_then(id, std::move(*msgs), [answer = std::move(answer), given](std::size_t sent) {
    // With 5 given and 3 sent the answer is sent 3, unsent 2; "unsent" is left out when the whole
    // batch went.
    json data{{"sent", sent}};
    if (sent < given) data["unsent"] = given - sent;
    answer(Outcome::with(std::make_shared<json>(std::move(data))));
  });
}

// A missing, empty or non-string device ends the following.
Outcome HardwareCtl::set_midi_sync(const json& request) {
  std::optional<std::string> device;
  if (const auto* d = hardware_arg(request, "device"); d && d->is_string() && !d->get_ref<const std::string&>().empty())
    device = d->get<std::string>();
  // The sink learns its device before the follow flag goes up. The copy in sync_device_ lets tick
  // name the device when its clock is lost.
  sink_->set_sync_device(device);
  clock_->follow.store(device.has_value());
  sync_device_ = device;
  return Outcome::with(std::make_shared<json>(json{{"device", device ? json(*device) : json(nullptr)}}));
}

Outcome HardwareCtl::set_midi_clock(const json& request) {
  auto ports = strings(hardware_arg(request, "ports"));
  // An absent, non-numeric or non-finite offset keeps the one in use; others are clamped, so 250
  // becomes 100.
  double offset = offset_ms_;
  if (const auto* o = hardware_arg(request, "offsetMs"); o && o->is_number() && std::isfinite(o->get<double>()))
    offset = o->get<double>();
  offset = std::clamp(offset, -100.0, 100.0);
  // 0xFC is MIDI Stop: a port taken off the list gets no more clock and would otherwise leave its
  // receiver believing the transport still runs. This needs the old list, so it comes before
  // clock_ports_ is replaced.
  for (const auto& old : clock_ports_)
    if (std::find(ports.begin(), ports.end(), old) == ports.end() && outputs_->is_open(old))
      outputs_->send(old, {{0xFC}});
  offset_ms_ = offset;
  clock_ports_ = ports;
  // Milliseconds to nanoseconds: -2.5 becomes -2,500,000.
  outputs_->set_clock(ports, static_cast<std::int64_t>(offset * 1'000'000.0));
  clock_->send.store(!ports.empty());
  json open = json::array();
  for (const auto& p : ports)
    if (outputs_->is_open(p)) open.push_back(p);
  return Outcome::with(std::make_shared<json>(json{{"offsetMs", offset}, {"open", open}, {"ports", ports}}));
}

// A stopped clock or an unusable tempo clears the session's value, which counts as a change too.
bool HardwareCtl::played_tempo(compile::Session& session) {
  const double tempo = clock_->tempo.load();
  std::optional<double> played;
  if (clock_->running.load() && std::isfinite(tempo) && tempo > 0.0) {
    // The measured tempo wanders by a hair from pulse to pulse: a copy is
    // made again only for a change of more than a tenth of a BPM.
    played = session.played_tempo;
    // With 120.0 held, a measured 120.12 keeps it and 120.17 makes it 120.2. A kept value is
    // copied unrounded, so the exact comparison below finds no change.
    if (!played || std::fabs(*played - tempo) > 0.15) played = std::round(tempo * 10.0) / 10.0;
  }
  if (played == session.played_tempo) return false;
  session.played_tempo = played;
  return true;
}

std::optional<bool> HardwareCtl::tick(compile::Session& session, const core::Shared& shared, protocol::Out& out) {
  // Quiet holds back events only: warnings are still logged and the seen values still advance, so
  // a suppressed event is not sent later.
  const auto emit = [&](const json& j) {
    if (!out.quiet) out.line(j);
  };
  // 1. The newest output list.
  std::optional<midi_out::OutputList> newest;
  midi_out::OutputList list;
  // A deadline of now empties the queue without waiting; a burst of lists gives one event, with
  // the last.
  while (output_updates_.recv_until(std::chrono::steady_clock::now(), list) == channel::RecvStatus::Item)
    newest = std::move(list);
  if (newest) emit(json{{"event", "midiOutputs"}, {"outputs", hardware_outputs_json(*newest)}});

  // 2. The followed clock.
  std::optional<bool> result;
  const auto stops = clock_->lost.load();
  const bool running = clock_->running.load();
  // A loss is handled ahead of the running flag. Clearing last_running_ keeps the next tick from
  // reporting the same stop again, yet lets a clock that is already back be told as a new start.
  if (stops != seen_stops_) {
    seen_stops_ = stops;
    out.log("warn", fmt::format("The external MIDI clock from {} stopped arriving, so playback paused.",
                                sync_device_ ? *sync_device_ : std::string("the sync input")));
    emit(json{{"bpm", nullptr}, {"event", "midiSync"}, {"lost", true}, {"running", false}});
    last_running_ = false;
    result = false;
  } else {
    const double tempo = clock_->tempo.load();
    json bpm = nullptr;
    if (std::isfinite(tempo) && tempo > 0.0) bpm = std::round(tempo * 100.0) / 100.0;
    if (running != last_running_) {
      last_running_ = running;
      // Remembers whether this event had a tempo; if not, the branch below sends it later, without
      // setting a result, as the transport has already been told.
      told_tempo_ = !bpm.is_null();
      emit(json{{"bpm", bpm}, {"event", "midiSync"}, {"running", running}});
      result = running;
    } else if (running && !told_tempo_ && !bpm.is_null()) {
      // A master that starts after silence is running before its second
      // pulse gives the tempo; the application hears of it once it is known.
      told_tempo_ = true;
      emit(json{{"bpm", bpm}, {"event", "midiSync"}, {"running", true}});
    }
  }

  // 3. Clock-out overflow.
  const auto overflows = clock_->out_overflow.load();
  if (overflows != seen_overflows_) {
    seen_overflows_ = overflows;
    out.log("warn", fmt::format("MIDI clock queue overflowed ({} messages lost so far)", overflows));
  }

  // 4. Late clock messages: at 16, then whenever the count at least doubles.
  const std::uint64_t late = clock_->late.load();
  constexpr std::uint64_t most = std::numeric_limits<std::uint32_t>::max();
  // The first warning comes at 16; one given at 50 puts the next at 100. Doubling in 64 bits
  // cannot wrap the 32-bit count.
  const std::uint64_t threshold = std::min(std::max<std::uint64_t>(2ull * late_reported_, 16), most);
  if (late >= threshold) {
    late_reported_ = static_cast<std::uint32_t>(std::min(late, most));
    out.log("warn", fmt::format("{} MIDI clock messages left more than 1 ms late (a busy CPU, or a negative clock "
                                "offset larger than the output latency)",
                                late));
  }

  // 5. The launcher, rebuilt only when a value it shows or the names changed.
  if (launcher_changed(shared.launch, session)) {
    json state{{"overridden", json::array()}, {"playing", json::object()}, {"queued", json::object()},
               {"recording", false}};
    if (launcher_seen_.active) {
      const auto& names = session.names.launch;
      // Counts lanes in step with launcher_changed, which has just filled them from the same
      // tracks. Both loops must skip the same slots, or a lane would be shown under another
      // track's name or read past the end.
      std::size_t i = 0;
      for (const auto& [slot, track] : names.tracks) {
        if (slot >= launcher::LaunchShared::kLanes) continue;
        const LaneSeen& lane = launcher_seen_.lanes[i++];
        if (const std::string* clip = launcher::launcher_name(names.clips, lane.playing)) state["playing"][track] = *clip;
        // The stop marker is tested before the name lookup, since it stands for no clip.
        if (lane.queued == launcher::kStopQueued) {
          state["queued"][track] = "stop";
        } else if (const std::string* clip = launcher::launcher_name(names.clips, lane.queued)) {
          state["queued"][track] = *clip;
        }
        if (lane.overridden) state["overridden"].push_back(track);
      }
      state["recording"] = launcher_seen_.recording;
    }
    auto text = state.dump();
    // Compared before "event" is added, so both texts hold the state alone. A new names pass that
    // alters nothing shown ends here without an event.
    if (text != last_launcher_) {
      last_launcher_ = std::move(text);
      state["event"] = "launcherState";
      emit(state);
    }
  }
  return result;
}

bool HardwareCtl::launcher_changed(const launcher::LaunchShared& state, const compile::Session& session) {
  LauncherSeen& seen = launcher_seen_;
  // The first pass counts as a change even if the values equal the defaults, so the initial state
  // gets sent.
  bool changed = !launcher_primed_;
  launcher_primed_ = true;
  // Stores as well as compares, so the fields are brought up to date even after a change was
  // already found.
  const auto update = [&](auto& field, auto value) {
    if (field != value) {
      field = value;
      changed = true;
    }
  };
  // The acquire load keeps the relaxed reads below from being done ahead of it.
  update(seen.active, state.active.load(std::memory_order_acquire));
  update(seen.names_pass, session.names_pass);
  // The lanes may stay outdated while inactive: tick doesn't read them then, and turning active is
  // itself a change.
  if (!seen.active) return changed;
  update(seen.recording, state.recording.load(std::memory_order_relaxed));
  std::size_t i = 0;
  for (const auto& entry : session.names.launch.tracks) {
    const std::uint32_t slot = entry.first;
    if (slot >= launcher::LaunchShared::kLanes) continue;
    const LaneSeen lane{state.playing[slot].load(std::memory_order_relaxed),
                        state.queued[slot].load(std::memory_order_relaxed),
                        state.overridden[slot].load(std::memory_order_relaxed)};
    if (i == seen.lanes.size()) {
      seen.lanes.push_back(lane);
      changed = true;
    } else {
      update(seen.lanes[i], lane);
    }
    ++i;
  }
  // Drops the lanes of tracks that are gone, so the list matches the tracks shown.
  if (seen.lanes.size() != i) {
    seen.lanes.resize(i);
    changed = true;
  }
  return changed;
}

void HardwareCtl::shutdown() { outputs_->shutdown(); }

}  // namespace engine::hardware_ctl
