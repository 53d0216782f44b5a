/*
 * Runs live audio and MIDI input and the recording of takes for the control loop. Commands arrive
 * through dispatch and change the settings; tick then drains the queues filled by other threads
 * and turns them into JSON events and log lines. Settings reach the audio thread, and its state
 * comes back, through the atomics in shared_. A take enters takes_ with its TakeStart message,
 * gathers notes and pass marks, and is reported at TakeEnd; if it has audio it stays until the
 * file's result passes from held_ to on_done or the wait runs out. At the end of a session
 * shutdown comes first, then end_takes.
 */
#include "engine/io/record_ctl.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json_clean.h"
#include "base/numbers.h"
#include "engine/compile/compile.h"
#include "engine/io/input_writer.h"
#include "engine/io/midi_ports.h"
#include "engine/protocol/protocol.h"

namespace engine::record_ctl {

using nlohmann::json;
namespace jc = dsp::json_clean;

namespace {

// Marks "no slot" in both directions: live_slot_id answers nothing for it, and resolve_target
// stores it when no channel can be the MIDI target.
constexpr std::uint32_t kNoSlot = 0xFFFFFFFFu;
// At three bytes a message, this lets virtualMidiIn take at most 192 bytes.
constexpr std::size_t kMaxVirtualMessages = 64;

// The pointer leads into the request and is good only while that lives. A key present with JSON
// null gives a pointer, not nullptr, so callers can tell "cleared" from "absent".
const json* live_arg(const json& request, const char* key) {
  if (!request.is_object()) return nullptr;
  const auto it = request.find(key);
  return it == request.end() ? nullptr : &*it;
}

// Only a real JSON boolean counts. A 1 or "true" reads as absent, so the caller keeps its present
// setting or its default.
std::optional<bool> live_flag(const json& request, const char* key) {
  const json* v = live_arg(request, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

// A JSON number with no fractional part (5 and 5.0 alike), as a double.
std::optional<double> live_whole(const json& v) {
  // Unsigned goes first because is_number_integer is true for unsigned values too, and one above
  // the signed 64-bit range would turn negative in the branch below.
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  if (v.is_number_float()) {
    // Infinity equals its own floor, so without isfinite it would pass as a whole number; 2.5
    // fails because its floor is 2.
    const double d = v.get<double>();
    if (std::isfinite(d) && std::floor(d) == d) return d;
  }
  return std::nullopt;
}

// Counts the bytes that do not continue a UTF-8 sequence (continuation bytes are binary 10xxxxxx).
// "é" is C3 A9 and counts as one. The text is not validated.
std::size_t live_code_points(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// Finds the id by binary search. A slot that is not in the table costs the search and then a full
// scan before it answers nothing.
std::optional<std::string> live_slot_id(const compile::SlotNames& table, std::uint32_t slot) {
  if (slot == kNoSlot) return std::nullopt;
  const auto it = std::lower_bound(table.begin(), table.end(), slot,
                                   [](const auto& entry, std::uint32_t s) { return entry.first < s; });
  if (it != table.end() && it->first == slot) return it->second;
  // The table is kept in slot order; look through it all should it not be.
  for (const auto& [s, id] : table)
    if (s == slot) return id;
  return std::nullopt;
}

json live_list_json(const midi::InputList& list) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  json a = json::array();
  for (const auto& p : list) a.push_back(p);
  return a;
}

// Absent text becomes JSON null, so the key stays in the event.
json live_opt_text(const std::optional<std::string>& t) { return t ? json(*t) : json(nullptr); }

// Takes an item without waiting: the deadline is the clock's epoch, which has already passed. Any
// status other than Item reads as false, which ends the draining loops in tick; a real deadline
// here would stall the control loop.
template <class T>
bool live_take_one(channel::Receiver<T>& rx, T& out) {
  return rx.recv_until(std::chrono::steady_clock::time_point{}, out) == channel::RecvStatus::Item;
}

}  // namespace

// An empty string comes back as a value, not as absent; callers for whom empty means "none" test
// for it themselves.
std::optional<std::string> s(const json& request, const char* key) {
  const json* v = live_arg(request, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Each mark closes the pass before it and opens the next, so n marks give n + 1 passes. With start
// 0, one mark {sec 2, tick 960, left_at 3840} and end 1920, the passes are 0 to 3840 at 0 s and
// 960 to 1920 at 2 s.
std::vector<TakePass> take_passes(const std::vector<PassMark>& marks, double start_tick, double end_tick) {
  std::vector<TakePass> passes;
  passes.reserve(marks.size() + 1);
  double tick = start_tick, sec = 0.0;
  bool locate = false;
  // Runs one step past the last mark, so the final pass, closed by end_tick, comes from the same
  // loop. An end before the pass's start, or one that is NaN, is lifted to the start and gives an
  // empty pass.
  for (std::size_t i = 0; i <= marks.size(); ++i) {
    // fmax gives the other side when one is not a number.
    const double end = std::fmax(i < marks.size() ? marks[i].left_at : end_tick, tick);
    passes.push_back(TakePass{tick, end, sec, locate});
    if (i < marks.size()) {
      tick = marks[i].tick;
      sec = marks[i].sec;
      locate = marks[i].locate;
    }
  }
  return passes;
}

namespace {

// Where a take whose last pass began at (tick, sec) ended at `end_sec`,
// counted at `bpm` (kept within 10..999) and cut at `loop_end`.
double live_end_at_tempo(double tick, double sec, double end_sec, double bpm, double loop_end) {
  // fmax returns the number when the other side is NaN, so a NaN tempo counts as 10.
  const double tempo = std::fmin(std::fmax(bpm, 10.0), 999.0);
  // Counts 960 ticks to a beat: from tick 0, 2 s at 120 BPM give 960 * 120 * 2 / 60 = 3840, cut to
  // 1920 if the loop ends there. A time before the pass began counts as zero, and an infinite
  // loop_end cuts nothing.
  return std::fmin(tick + 960.0 * tempo * std::fmax(end_sec - sec, 0.0) / 60.0, loop_end);
}

}  // namespace

// Turns each wrap into a mark that leaves at loop_end and starts at loop_start, then works out the
// end from the last of them. One wrap at 2 s in a loop of 0 to 3840, ended at 3 s at 120 BPM,
// gives 0 to 3840 and then 0 to 1920. Without wraps the single pass counts from start_tick and 0
// s.
std::vector<TakePass> take_passes(const std::vector<double>& wraps, double start_tick, double loop_start,
                                  double loop_end, double end_sec, double bpm) {
  std::vector<PassMark> marks;
  marks.reserve(wraps.size());
  for (double w : wraps) marks.push_back(PassMark{w, loop_start, loop_end, false});
  const double tick = marks.empty() ? start_tick : loop_start;
  const double sec = marks.empty() ? 0.0 : marks.back().sec;
  return take_passes(marks, start_tick, live_end_at_tempo(tick, sec, end_sec, bpm, loop_end));
}

std::unique_ptr<LiveControl> LiveControl::create(record::LiveCtlEnds ends, std::shared_ptr<protocol::Out> out) {
  return create_with(std::move(ends), std::move(out), LiveDeps{});
}

std::unique_ptr<LiveControl> LiveControl::create_with(record::LiveCtlEnds ends, std::shared_ptr<protocol::Out> out,
                                                      LiveDeps deps) {
  auto c = std::make_unique<LiveControl>();
  // The MIDI manager gets the sending end; the receiving end stays here, and tick empties it.
  auto [list_tx, list_rx] = channel::unbounded<midi::InputList>();
  c->lists_ = std::move(list_rx);
  auto ports = deps.ports ? std::move(deps.ports) : midi_ports::jack_layer();
  c->midi_ = midi::MidiManager::start_with(ends.sink, std::move(list_tx), std::move(ports));
  // The ring set always carries both ends; a bundle without them gets rings
  // nobody else holds.
  rt::Consumer<record::CapWin> windows =
      ends.windows ? std::move(*ends.windows) : rt::ring<record::CapWin>(record::kWindowRing).second;
  rt::Producer<float> monitor = ends.monitor ? std::move(*ends.monitor) : rt::ring<float>(record::kMonitorRing).first;
  // Copied out first, because deps.input is moved into the input manager on the next line and the
  // default folder below still needs the path.
  const std::filesystem::path private_root = deps.input.private_root;
  c->input_ = input::InputManager::start(ends.shared, std::move(windows), std::move(monitor), std::move(deps.input));
  c->cc_ = std::move(ends.cc);
  // shared and sink are also handed to the managers started above, so they may be moved out of
  // ends only after those calls.
  c->shared_ = std::move(ends.shared);
  c->sink_ = std::move(ends.sink);
  c->records_ = std::move(ends.records);
  c->out_ = std::move(out);
  // This clock feeds the controller throttle, the take ends and the waits in tick, so a replaced
  // clock drives them all. virtual_midi_in reads midi::now_ns directly.
  c->now_ = deps.now ? std::move(deps.now) : [] { return midi::now_ns(); };
  // Takes without a folder of the application's go where the writer looks
  // after its private folder.
  c->default_folder_ = private_root.empty() ? input::default_take_folder()
                                            : private_root / input::default_take_folder().filename();
  return c;
}

// ---- commands ----

Outcome LiveControl::dispatch(std::string_view cmd, const json& request, compile::Session& session) {
  // A known command answers with a JSON body or a failure text. An unknown name falls through to
  // not_handled, which is a different outcome from a failure.
  if (cmd == "setMidiInputs") return set_midi_inputs(request);
  if (cmd == "setMidiTarget") {
    auto id = s(request, "channelId");
    // A missing or empty id clears the target. An id that does not resolve yet is kept: tick
    // resolves it again each time, so the target takes effect once the session has that channel.
    target_ = id && !id->empty() ? std::move(id) : std::nullopt;
    return Outcome::with(std::make_shared<json>(json{{"resolved", resolve_target(session)}}));
  }
  if (cmd == "setAudioInput") return set_audio_input(request, session);
  if (cmd == "virtualMidiIn") return virtual_midi_in(request);
  if (cmd == "listInputDevices") {
    auto r = input_->list();
    if (!r.ok()) return Outcome::failed(r.error());
    return Outcome::with(std::make_shared<json>(protocol::to_json(*r)));
  }
  if (cmd == "listMidiInputs") {
    auto r = midi_->rescan();
    if (!r.ok()) return Outcome::failed(r.error());
    return Outcome::with(std::make_shared<json>(live_list_json(*r)));
  }
  if (cmd == "setRecord") return set_record(request, session);
  if (cmd == "recordStatus") return Outcome::with(std::make_shared<json>(record_status()));
  if (cmd == "debugMidiIn") return Outcome::failed("debugMidiIn is only available in debug engine builds");
  return Outcome::not_handled();
}

// The policy is built afresh from each request and nothing from an earlier one is merged in.
// Entries of "enabled" that are not booleans are skipped, and a missing autoEnable counts as true.
Outcome LiveControl::set_midi_inputs(const json& request) {
  midi::MidiPolicy policy;
  if (const json* e = live_arg(request, "enabled"); e && e->is_object())
    for (const auto& [id, on] : e->items())
      if (on.is_boolean()) policy.ports[id] = on.get<bool>();
  policy.by_default = live_flag(request, "autoEnable").value_or(true);
  auto r = midi_->set_policy(std::move(policy));
  if (!r.ok()) return Outcome::failed(r.error());
  return Outcome::with(std::make_shared<json>(live_list_json(*r)));
}

Outcome LiveControl::set_audio_input(const json& request, compile::Session& session) {
  // An absent key keeps the present device. A key that is there but null, empty or not a string
  // clears the choice.
  if (live_arg(request, "deviceId")) {
    auto d = s(request, "deviceId");
    device_ = d && !d->empty() ? std::move(d) : std::nullopt;
  }
  if (const json* c = live_arg(request, "channels"); c && c->is_array()) {
    // An array replaces the whole choice, and an empty one clears it. Entries that are not whole
    // numbers in 0..63 are skipped and the first two good ones win: [0, 70, 1.0, 5] gives 0 and 1.
    channels_.clear();
    for (const auto& v : *c) {
      if (channels_.size() == 2) break;
      const auto n = live_whole(v);
      if (n && *n >= 0 && *n <= 63) channels_.push_back(static_cast<std::uint16_t>(*n));
    }
  }
  if (auto m = live_flag(request, "monitor")) monitor_ = *m;
  if (auto m = live_flag(request, "meter")) meter_ = *m;
  // Called once, after all four settings are in place, so the input is not opened for a
  // half-changed request. During a take the change may be put off, and the status returned then
  // still describes the old input.
  apply_input(session);
  return Outcome::with(std::make_shared<json>(input::to_json(input_->status())));
}

// Checks the whole request before it feeds the sink, so a bad byte late in the list leaves no
// earlier message played.
Outcome LiveControl::virtual_midi_in(const json& request) {
  const json* device = live_arg(request, "device");
  // The is_string test must come first, since get_ref throws on any other type. The limit of 64
  // counts characters, not bytes.
  if (!device || !device->is_string() || !device->get_ref<const std::string&>().starts_with("Zelvo: ") ||
      live_code_points(device->get_ref<const std::string&>()) > 64)
    return Outcome::failed("virtualMidiIn needs a 'device' named \"Zelvo: …\" (at most 64 characters)");
  const json* bytes = live_arg(request, "bytes");
  if (!bytes || !bytes->is_array()) return Outcome::failed("virtualMidiIn needs 'bytes' (an array of 0..255)");
  const std::size_t n = bytes->size();
  if (n < 3 || n > 3 * kMaxVirtualMessages || n % 3 != 0)
    return Outcome::failed(fmt::format("virtualMidiIn takes 1..{} whole 3-byte messages", kMaxVirtualMessages));
  std::vector<std::uint8_t> raw;
  raw.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto b = live_whole((*bytes)[i]);
    if (!b || *b < 0 || *b > 255) return Outcome::failed("virtualMidiIn bytes must be integers 0..255");
    const auto byte = static_cast<std::uint8_t>(*b);
    // The place in the triple decides the test: 90 3C 64 is a status byte and two data bytes.
    // Statuses from C0 up are refused, which keeps out messages of other lengths that would break
    // the three-byte grid.
    const bool ok = i % 3 == 0 ? byte >= 0x80 && byte <= 0xBF : byte < 0x80;
    if (!ok)
      return Outcome::failed(
          "virtualMidiIn only carries note and CC messages (status 0x80..0xBF + two data bytes)");
    raw.push_back(byte);
  }
  auto port = std::make_shared<const std::string>(device->get<std::string>());
  // The answer is how far the shared received count moved across the feed, not the number of
  // messages sent in. Unsigned subtraction stays right when the counter wraps: from 0xFFFFFFFE to
  // 1 is 3.
  const std::uint32_t before = shared_->midi_received.load(std::memory_order_relaxed);
  std::uint8_t running = 0;
  sink_->feed_at(midi::now_ns(), port, raw, running);
  const std::uint32_t grew = shared_->midi_received.load(std::memory_order_relaxed) - before;
  return Outcome::with(std::make_shared<json>(json{{"messages", grew}}));
}

// Settings differ in how long they last. The arm, audio, folder and name stay as they were when
// their keys are absent, but midi falls back to true and the count-in to 0 bars on every call that
// leaves them out.
Outcome LiveControl::set_record(const json& request, compile::Session& session) {
  if (auto v = live_flag(request, "armed")) armed_ = *v;
  if (auto v = live_flag(request, "audio")) audio_ = *v;
  const bool midi = live_flag(request, "midi").value_or(true);
  std::uint32_t bars = 0;
  // Cut to 4 while still a double, because a large value would not fit the 32-bit cast: 1e12 gives
  // 4 bars. Negative or fractional values leave 0.
  if (const json* c = live_arg(request, "countInBars"))
    if (auto n = live_whole(*c); n && *n >= 0) bars = static_cast<std::uint32_t>(std::min(*n, 4.0));
  // An empty dir leaves the earlier folder in force, whereas an empty name below is stored as
  // given.
  if (auto d = s(request, "dir"); d && !d->empty()) folder_ = std::move(d);
  if (auto name = s(request, "name")) take_name_ = std::move(*name);
  // These stores use the default sequentially consistent order, and the rule about the arm below
  // rests on it; relaxed stores would not keep it.
  shared_->rec_midi.store(midi);
  shared_->rec_audio.store(audio_);
  shared_->count_in_bars.store(bars);
  // Last, so the audio thread sees the other settings once it sees the arm.
  shared_->armed.store(armed_);
  apply_input(session);
  return Outcome::with(std::make_shared<json>(record_status()));
}

// The target counts only if the channel is in the session's model and also has a slot. It is
// looked up again on each tick, so a channel that goes away resets the shared slot to kNoSlot.
bool LiveControl::resolve_target(const compile::Session& session) {
  std::uint32_t slot = kNoSlot;
  if (target_ && session.model.channels.contains(*target_))
    if (auto got = session.channel_slots.get(*target_)) slot = *got;
  // Written only on a change, as this runs on every tick.
  if (shared_->target_slot.load() != slot) shared_->target_slot.store(slot);
  return slot != kNoSlot;
}

json LiveControl::record_status() const {
  // State 1 is the count-in and 2 is recording; any other value reads as idle. The tests for 2
  // elsewhere in the controller mean the same state.
  const std::uint8_t state = shared_->state.load();
  const char* text = state == 1 ? "countIn" : state == 2 ? "recording" : "idle";
  return json{{"armed", armed_}, {"state", text}, {"input", input::to_json(input_->status())}};
}

// ---- the input ----

bool LiveControl::waiting_for_audio() const {
  // A take with audio counts from its start, not from its end, until on_done or the time limit in
  // tick removes it.
  return std::any_of(takes_.begin(), takes_.end(), [](const TakeAcc& t) { return t.audio_pending; });
}

// Both remembered choices go. A lost one left behind would make take_lost_inputs report a later
// open as the old input coming back.
void LiveControl::close_input() {
  input_->close();
  opened_.reset();
  lost_opened_.reset();
}

void LiveControl::apply_input(compile::Session& session) {
  // Recording needs the input only when armed and audio are both set; monitoring or metering needs
  // it alone.
  const bool need = monitor_ || (armed_ && audio_) || meter_;
  const bool recording = shared_->state.load() == 2;
  if (need) {
    // An input lost under a take still holds the take: it goes on once the
    // input is back, and a new choice opened now would end it.
    take_lost_inputs(session);
    const bool open = input_->status().open;
    const bool lost = !open && lost_opened_.has_value();
    const Opened* current = opened_ ? &*opened_ : lost_opened_ ? &*lost_opened_ : nullptr;
    const bool same = current && current->device == device_ && current->channels == channels_;
    if ((open || lost) && (waiting_for_audio() || recording)) {
      // A take being recorded keeps its input to its end; the tick opens
      // the new choice then.
      if (!same && !input_deferred_)
        out_->log("info", "The audio input changes once the take being recorded has ended.");
      // Choosing the original device and channels again during the take cancels the put-off
      // change. The flag also keeps the message above to once per put-off change.
      input_deferred_ = !same;
    } else if (!(open && same)) {
      // Reached when nothing is open, when the choice differs, or when an input was lost with no
      // take to hold it. An open input with the same choice skips this branch, so its stream is
      // not interrupted.
      input_deferred_ = false;
      input_asked_open_ = true;
      const auto st = input_->open(device_, channels_);
      if (st.open) {
        std::string list;
        // Channels are stored from 0 and shown from 1, so 0 and 1 read as "1+2".
        for (auto ch : st.channels) list += fmt::format("{}{}", list.empty() ? "" : "+", ch + 1);
        out_->log("info", fmt::format("Audio input: {} ({} Hz, channel{} {})", st.name.value_or(""), st.sampleRate,
                                      st.channels.size() >= 2 ? "s" : "", list));
      } else if (st.message) {
        out_->log("warn", *st.message);
      }
      // Remembered even when opening failed. The next apply_input still tries again, because it
      // asks for an open input as well as an equal choice.
      opened_ = Opened{device_, channels_};
      lost_opened_.reset();
      // A newly opened input may have another rate, so the mismatch may be told again.
      rate_warned_ = false;
    } else {
      input_deferred_ = false;
    }
  } else {
    input_deferred_ = false;
    // If a take still holds the input it stays open here, and tick closes it once the take is
    // through.
    if (input_->status().open && !waiting_for_audio() && !recording) close_input();
  }
  update_monitor(session);
}

void LiveControl::update_monitor(compile::Session& session) {
  const auto st = input_->status();
  bool on = false;
  if (st.open) {
    const float output = session.build_sample_rate;
    // Rates within 1 Hz count as equal. An input at 44100 against an output at 48000 differs by
    // 3900, so monitoring stays off; the warning comes once until the next open clears
    // rate_warned_.
    const float diff = std::fabs(static_cast<float>(st.sampleRate) - output);
    if (monitor_ && diff >= 1.0f) {
      if (!rate_warned_)
        out_->log("warn", fmt::format("Input monitoring is off: the input runs at {} Hz and the output at {} Hz. Set "
                                      "both devices to the same rate in Windows sound settings.",
                                      st.sampleRate, output));
      rate_warned_ = true;
    } else {
      on = monitor_;
    }
  }
  shared_->monitoring.store(on);
}

namespace {

// Seconds for a message, rounded up to 0.01 so that something never reads
// as nothing.
std::string live_sec_up(double sec) { return dsp::number_text(std::ceil(sec * 100.0) / 100.0); }

}  // namespace

void LiveControl::shutdown() {
  // The callback holds its own share of the output and does not refer to this controller.
  input_->shutdown([out = out_](const input::DiskWait& w) {
    out->log("warn", fmt::format("The engine waits for the disk before it ends: take {} still has {} s of audio to "
                                 "write to {}.",
                                 w.take, live_sec_up(w.unwritten_sec), w.path));
  });
  midi_->shutdown();
}

std::function<void()> LiveControl::take_finisher(std::chrono::milliseconds limit) const {
  // The returned function may run after the controller is gone, so the callback captures the
  // output and not this.
  return input_->take_finisher(limit, [out = out_](const input::DiskWait& w, bool ending) {
    if (!ending) {
      out->log("warn", fmt::format("The engine cannot end yet: a write of take {} to {} has waited {} s in the "
                                   "kernel for the disk, and the process ends only once the disk answers it.",
                                   w.take, w.part, dsp::number_text(std::floor(w.held_sec * 10.0) / 10.0)));
      return;
    }
    // Kept time is rounded down and missing time up, so the message never claims more was saved
    // than was: 1.239 s kept reads as 1.23, and 0.001 s missing as 0.01.
    out->log("error", fmt::format("The engine ended before take {} was written: {} keeps its first {} s; the last "
                                  "{} s never reached the disk.",
                                  w.take, w.part, dsp::number_text(std::floor(w.kept_sec * 100.0) / 100.0),
                                  live_sec_up(w.unwritten_sec)));
  });
}

void LiveControl::end_takes(compile::Session& session) {
  const std::uint64_t now = now_();
  // Queued messages go first, so a TakeEnd among them closes its take with its own end and passes.
  // Only takes still running after that are ended by the loop below.
  if (records_) {
    record::RecMsg m;
    while (records_->try_pop(m)) on_record(m, session, now);
  }
  input::AudioDone done;
  while (input_->next_done(done)) held_.push_back(HeldResult{std::move(done), std::nullopt});
  for (auto& t : takes_) {
    if (t.ended_at) continue;
    auto notes = std::move(t.notes);
    // A moved-from vector has no promised content, so it is cleared before anything can add to it
    // again.
    t.notes.clear();
    t.ended_at = now;
    emit(t, notes, !t.audio_pending, t.audio_pending, nullptr, std::nullopt);
  }
  // Takes without pending audio have just had their final event; the others must stay, as on_done
  // finds them by number.
  std::erase_if(takes_, [](const TakeAcc& t) { return !t.audio_pending; });
  // Runs after the takes are ended, so each take's notes are reported before the final event that
  // carries its audio.
  for (const auto& h : held_) on_done(h.done, h.told);
  held_.clear();
}

// ---- the tick ----

void LiveControl::event(const json& value) {
  // In quiet mode only the output is dropped; the state changes around the event still happen.
  if (!out_->quiet) out_->line(value);
}

// A take may be reported several times: after loop passes in pattern mode, at its end, and once
// more when its audio is settled. The notes are those since the last report, so a receiver must
// add them up; final marks the last event.
void LiveControl::emit(const TakeAcc& take, const std::vector<RecNote>& notes, bool final, bool audio_pending,
                       const json* audio, const std::optional<std::string>& error) {
  json ev = json::object();
  ev["event"] = "recorded";
  ev["take"] = take.take;
  ev["final"] = final;
  ev["mode"] = take.song ? "song" : "pattern";
  ev["patternId"] = live_opt_text(take.pattern_id);
  ev["startTick"] = jc::f64(take.start_tick);
  json list = json::array();
  for (const auto& n : notes)
    list.push_back(json{{"channelId", n.channel},
                        {"patternId", live_opt_text(n.pattern)},
                        {"tick", jc::f64(n.tick)},
                        {"dur", jc::f64(n.dur)},
                        {"key", n.key},
                        {"vel", jc::f32(n.vel)},
                        {"pass", n.pass}});
  ev["notes"] = std::move(list);
  ev["audioPending"] = audio_pending;
  // Three cases reach the receiver: no key when audio is not being reported, null when the audio
  // was lost, and an object when there is a file.
  if (audio) ev["audio"] = *audio;
  if (take.passes) {
    json passes = json::array();
    for (const auto& p : *take.passes) {
      json pass{{"startTick", jc::f64(p.start_tick)}, {"endTick", jc::f64(p.end_tick)}, {"sec", jc::f64(p.sec)}};
      if (p.locate) pass["locate"] = true;
      passes.push_back(std::move(pass));
    }
    ev["passes"] = std::move(passes);
  }
  if (error) ev["error"] = *error;
  event(ev);
}

// The order of the steps matters. Record messages come before take results so that a take's end is
// known when its file is looked at, and results come before the time limit so that a file that has
// just arrived is not given up. The put-off input change comes after both, as they may remove the
// take it waits for.
void LiveControl::tick(compile::Session& session) {
  // 1. the live MIDI target follows the project
  resolve_target(session);
  // Read once, so all waits checked in this tick compare against the same moment.
  const std::uint64_t now = now_();

  // 2. controller changes, thinned out
  std::vector<midi::CcEv> changes;
  midi::CcEv cc;
  // offer answers a value that may go out now, or nothing; flush then adds the held changes that
  // the throttle releases at this time.
  while (live_take_one(cc_, cc))
    if (auto v = throttle_.offer(cc, now)) {
      cc.value = *v;
      changes.push_back(std::move(cc));
    }
  for (auto& held : throttle_.flush(now)) changes.push_back(std::move(held));
  for (const auto& c : changes)
    event(json{{"event", "midiCc"},
               {"device", c.port ? *c.port : std::string()},
               {"channel", c.channel},
               {"cc", c.controller},
               {"value", c.value}});

  // 3. the newest MIDI input list
  std::optional<midi::InputList> newest;
  midi::InputList list;
  while (live_take_one(lists_, list)) newest = std::move(list);
  if (newest) event(json{{"event", "midiInputs"}, {"inputs", live_list_json(*newest)}});

  // 4. record messages
  if (records_) {
    record::RecMsg m;
    while (records_->try_pop(m)) on_record(m, session, now);
  }

  // 5. take results; one whose take is still recording waits for its end
  // (an input lost mid-take finishes its file early), so the take's notes
  // are reported first
  input::AudioDone done;
  while (input_->next_done(done)) held_.push_back(HeldResult{std::move(done), std::nullopt});
  const bool recording = shared_->state.load() == 2;
  for (std::size_t i = 0; i < held_.size();) {
    HeldResult& h = held_[i];
    const auto take = std::find_if(takes_.begin(), takes_.end(), [&](const TakeAcc& t) {
      return t.take == h.done.take && t.audio_pending;
    });
    // A result with no waiting take is ready at once; on_done then only logs its error, if it has
    // one.
    bool ready = take == takes_.end() || take->ended_at.has_value();
    if (!ready && !h.told && h.done.error && h.done.kept) {
      // The disk failed under a take still recording: the application
      // hears of it now, and recording stops; the event follows the take's
      // end, with what was saved.
      h.told = true;
      out_->log("error", fmt::format("Audio recording failed: {}", *h.done.error));
      // Both copies must go. The audio thread reads the shared one, while apply_input and step 9
      // read armed_ and would go on treating the input as needed.
      armed_ = false;
      shared_->armed.store(false);
    }
    if (!ready && !recording) {
      // Recording stopped but the take's end never came (its message was
      // lost): give it the audio wait, then report what there is.
      if (!h.idle_since) h.idle_since = now;
      // The first comparison keeps the unsigned difference from wrapping if the clock reads
      // earlier than the stored time. A wait begun at 10 s is over only after 18 s, not at 18 s
      // exactly.
      ready = now > *h.idle_since && now - *h.idle_since > kAudioWaitNs;
    }
    if (!ready) {
      ++i;
      continue;
    }
    // h refers into held_, so the erase follows its last use. The next result then moves to index
    // i, which is why i does not advance on this path.
    on_done(h.done, h.told);
    held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(i));
  }

  // 6. lost inputs, and inputs back
  take_lost_inputs(session);

  // 7. audio on its way: while the take writer has work in hand (a disk
  // that holds a write) the take waits for it however long, and says so
  // once; audio that never came is given up
  const auto writing = input_->disk_wait();
  const json no_audio = nullptr;
  for (auto it = takes_.begin(); it != takes_.end();) {
    if (!it->audio_pending || !it->ended_at) {
      ++it;
      continue;
    }
    const std::uint64_t ended = *it->ended_at;
    if (writing) {
      // Each tick that finds the writer busy moves this mark, so the time limit below starts again
      // from the last sign of work.
      it->writer_seen = now;
      // Told when a write has been held for half a second, or when the take ended at least a
      // second ago, whichever is noticed first.
      if (!it->disk_told && (writing->held_sec >= 0.5 || (now > ended && now - ended >= kDiskToldNs))) {
        it->disk_told = true;
        // The wait found above may belong to another take, so the amount is asked for this one and
        // reads as 0 if it has none.
        const auto own = input_->disk_wait(it->take);
        out_->log("warn", fmt::format("Take {} waits for the disk: {} s of its audio are still to be written to "
                                      "{}; its final \"recorded\" event follows once they are on disk.",
                                      it->take, live_sec_up(own ? own->unwritten_sec : 0.0), it->audio_path));
      }
      ++it;
      continue;
    }
    // Counts from the later of the take's end and the writer's last work: a take that ended at 10
    // s with the writer busy until 25 s is given up after 33 s, not after 18.
    const std::uint64_t since = std::max(ended, it->writer_seen.value_or(0));
    if (now > since && now - since > kAudioWaitNs) {
      // The notes went out with the take's end, so this last event has none.
      emit(*it, {}, true, false, &no_audio,
           std::string("The audio input stopped delivering, so the audio take was lost."));
      it = takes_.erase(it);
    } else {
      ++it;
    }
  }

  // 8. an input choice made during a take, now that the take has ended
  if (input_deferred_ && shared_->state.load() != 2 && !waiting_for_audio()) {
    // The condition is the reverse of the one that made apply_input put the change off, so the
    // call below can open the choice. It uses the settings as they are now, so of several changes
    // made during the take only the last is opened.
    input_deferred_ = false;
    apply_input(session);
    event(json{{"event", "inputStatus"}, {"status", input::to_json(input_->status())}});
  }

  // 9. an input nothing needs any more
  if (!((armed_ && audio_) || monitor_ || meter_) && !waiting_for_audio() && shared_->state.load() != 2 &&
      input_asked_open_ && input_->status().open) {
    close_input();
    // close_input leaves the monitoring flag alone and update_monitor does not run here, so it is
    // cleared by hand.
    shared_->monitoring.store(false);
  }

  // 10. overflowed queues, told once per take: a stall overflows them on
  // every tick it lasts
  const std::uint32_t lost = shared_->lost.load(std::memory_order_relaxed);
  if (lost != reported_lost_) {
    // Kept up to date even when nothing is logged. After a new take allows the warning again, only
    // fresh losses bring it out, not those counted before.
    reported_lost_ = lost;
    if (!overflow_told_)
      out_->log("warn", fmt::format("Live input queues overflowed ({} events lost so far)", lost));
    overflow_told_ = true;
  }
}

void LiveControl::take_lost_inputs(compile::Session& session) {
  while (auto text = input_->next_lost()) {
    out_->log("warn", fmt::format("Audio input lost: {}", *text));
    // Guarded so that a second loss notice, coming when opened_ is already empty, does not wipe
    // the remembered choice.
    if (opened_) lost_opened_ = opened_;
    opened_.reset();
    shared_->monitoring.store(false);
    event(json{{"event", "inputStatus"}, {"status", input::to_json(input_->status())}});
  }
  // An input back with its device: monitoring resumes and the application
  // hears of it, as it heard of the loss.
  if (lost_opened_ && !opened_ && input_->status().open) {
    // Makes the old choice current again, so apply_input sees the input as unchanged and does not
    // open it anew.
    opened_ = std::exchange(lost_opened_, std::nullopt);
    const auto st = input_->status();
    out_->log("info", fmt::format("Audio input back: {} ({} Hz)", st.name.value_or(""), st.sampleRate));
    // The device may return at another rate, so monitoring is decided afresh.
    update_monitor(session);
    event(json{{"event", "inputStatus"}, {"status", input::to_json(st)}});
  }
}

// Handles one message from the record queue. TakeStart adds an entry to takes_; the other kinds
// apply only to a take of that number that has not ended, and are dropped if there is none.
void LiveControl::on_record(const record::RecMsg& m, compile::Session& session, std::uint64_t now) {
  // Later messages belong to the take of that number that is still running.
  auto running = [&](std::uint32_t take) {
    return std::find_if(takes_.begin(), takes_.end(),
                        [&](const TakeAcc& t) { return t.take == take && !t.ended_at; });
  };
  switch (m.kind) {
    case record::RecMsg::TakeStart: {
      overflow_told_ = false;
      // The message must ask for audio and the input must be open at this moment. The result
      // becomes audio_pending, which decides whether the take's end is its final event.
      const bool audio = m.audio && input_->status().open;
      std::filesystem::path path;
      if (audio) {
        const std::filesystem::path folder = folder_ ? std::filesystem::path(*folder_) : default_folder_;
        path = input::take_path(folder, take_name_, m.take);
        // The path is tied to the take's number, and the finished file is matched to its take by
        // that number in on_done.
        input_->register_take(path.string(), m.take);
      } else if (shared_->rec_audio.load()) {
        out_->log("warn",
                  "Audio recording is on but no audio input is open; recording MIDI only. Pick an input in Settings.");
      }
      TakeAcc t;
      t.take = m.take;
      t.song = m.song;
      t.start_tick = m.start;
      t.pattern_id = live_slot_id(session.names.patterns, m.pattern);
      t.audio_pending = audio;
      if (audio) t.audio_path = dsp::files::display(path);
      takes_.push_back(std::move(t));
      return;
    }
    case record::RecMsg::Note: {
      // Slots are turned into ids as the message is handled, using the names in the session at
      // that time. A note whose channel has no name there is dropped.
      auto channel = live_slot_id(session.names.channels, m.channel);
      auto t = running(m.take);
      if (!channel || t == takes_.end()) return;
      RecNote n;
      n.channel = std::move(*channel);
      if (!t->song) n.pattern = live_slot_id(session.names.patterns, m.pattern);
      n.tick = m.start;
      n.dur = m.length;
      n.vel = m.velocity;
      n.pass = m.pass;
      n.key = m.key;
      t->notes.push_back(std::move(n));
      return;
    }
    case record::RecMsg::LoopPass: {
      auto t = running(m.take);
      if (t == takes_.end()) return;
      // In pattern mode a wrap reports the notes gathered so far, and an empty pass reports
      // nothing. In song mode the notes wait for the take's end and the wrap only leaves a mark.
      if (!t->song) {
        if (t->notes.empty()) return;
        auto notes = std::move(t->notes);
        t->notes.clear();
        emit(*t, notes, false, false, nullptr, std::nullopt);
      } else {
        t->marks.push_back(PassMark{m.time, m.loop_start, m.loop_end, false});
        // Kept for TakeEnd, which needs the loop's end to cut the last pass when the stop position
        // is not known. The latest wrap wins.
        t->loop_start = m.loop_start;
        t->loop_end = m.loop_end;
      }
      return;
    }
    case record::RecMsg::Locate: {
      auto t = running(m.take);
      if (t != takes_.end() && t->song) t->marks.push_back(PassMark{m.time, m.start, m.left_at, true});
      return;
    }
    case record::RecMsg::TakeEnd: {
      auto t = running(m.take);
      if (t == takes_.end()) return;
      auto notes = std::move(t->notes);
      t->notes.clear();
      // From here on running() no longer finds this take, and its wait for the audio counts from
      // this time.
      t->ended_at = now;
      // A song take with no wrap or locate gets no passes at all, and its event leaves the key
      // out.
      if (t->song && !t->marks.empty()) {
        // The core says where the transport stopped; without that, the
        // take's time at the project's tempo stands in.
        double end = m.left_at;
        if (!std::isfinite(end)) {
          const PassMark& last = t->marks.back();
          // With a last wrap to tick 0 at 4 s and an end at 5 s, 120 BPM gives 1920. After a
          // locate the limit is infinite, as the transport need not be inside the loop.
          end = live_end_at_tempo(last.tick, last.sec, m.time, session.model.transport.bpm,
                                  last.locate ? std::numeric_limits<double>::infinity() : t->loop_end);
        }
        t->passes = take_passes(t->marks, t->start_tick, end);
      }
      emit(*t, notes, !t->audio_pending, t->audio_pending, nullptr, std::nullopt);
      // A take with audio stays in the list, since on_done needs its start tick and passes for the
      // final event.
      if (!t->audio_pending) takes_.erase(t);
      return;
    }
  }
}

void LiveControl::on_done(const input::AudioDone& done, bool told) {
  const auto it = std::find_if(takes_.begin(), takes_.end(),
                               [&](const TakeAcc& t) { return t.take == done.take && t.audio_pending; });
  if (it == takes_.end()) {
    if (done.error) out_->log("warn", *done.error);
    return;
  }
  // Moved out and erased before anything is reported, so waiting_for_audio no longer counts it;
  // the iterator must not be used after this.
  const TakeAcc take = std::move(*it);
  takes_.erase(it);
  if (done.error && !told) out_->log("error", fmt::format("Audio recording failed: {}", *done.error));
  // An error with nothing kept ends the take with null audio. An error with a kept file goes on
  // below, and both the file and the error are reported.
  if (done.error && !done.kept) {
    const json none = nullptr;
    emit(take, {}, true, false, &none, done.error);
    return;
  }
  json audio{{"path", done.path},
             {"frames", done.frames},
             {"sampleRate", done.sample_rate},
             {"channels", done.channels},
             {"startTick", jc::f64(take.start_tick)},
             {"peak", jc::f32(done.peak)},
             {"gaps", done.gaps}};
  if (done.lost_frames > 0) {
    // The floor of 1 avoids dividing by a zero rate. 24000 lost frames at 48000 Hz make 0.5 s.
    const double sec = static_cast<double>(done.lost_frames) / std::max<std::uint32_t>(done.sample_rate, 1);
    // Only the log text is rounded; the event carries the full value.
    const double shown = std::round(sec * 10.0) / 10.0;
    audio["inputLostSec"] = jc::f64(sec);
    out_->log("warn", fmt::format("The audio input was lost for {} s during take {}; silence stands in for it in {}.",
                                  dsp::number_text(shown), take.take, done.path));
  }
  if (done.converted_from > 0)
    out_->log("warn", fmt::format("The audio input came back at {} Hz during take {}; what followed was converted to "
                                  "the take's {} Hz in {}.",
                                  done.converted_from, take.take, done.sample_rate, done.path));
  if (done.dropped_frames > 0) {
    const double sec = static_cast<double>(done.dropped_frames) / std::max<std::uint32_t>(done.sample_rate, 1);
    // Rounded up, so a loss never reads as none.
    const double shown = std::ceil(sec * 100.0) / 100.0;
    audio["diskLostSec"] = jc::f64(sec);
    out_->log("warn", fmt::format("Recording fell behind the disk during take {}: {} s of audio were lost; silence "
                                  "stands in for them in {}.",
                                  take.take, dsp::number_text(shown), done.path));
  }
  // The passes are still in the take, so this event repeats those sent at the take's end.
  emit(take, {}, true, false, &audio, done.error);
}

}  // namespace engine::record_ctl
