// The engine protocol's command table and its handlers.
#include <algorithm>
#include <cmath>
#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_clean.h"
#include "base/threads.h"
#include "dsp/analysis.h"
#include "dsp/sample_data.h"
#include "engine/compile/compile.h"
#include "engine/compile/plugins.h"
#include "engine/control/control.h"
#include "engine/control/version.h"
#include "engine/core/launcher.h"
#include "engine/io/audio.h"
#include "engine/io/hardware_ctl.h"
#include "engine/io/record_ctl.h"
#include "engine/media/samples.h"
#include "engine/model/model.h"
#include "engine/protocol/protocol.h"
#include "engine/render/render.h"
#include "pluginclient/api.h"

namespace engine::control {

using nlohmann::json;

namespace {

// The result points into the request, so it is valid only while the request lives. A key sent as
// JSON null still gives a non-null pointer, to a null value; a missing key or a request that is no
// object gives nullptr.
const json* arg(const json& req, const char* key) {
  if (!req.is_object()) return nullptr;
  auto it = req.find(key);
  return it == req.end() ? nullptr : &*it;
}

// Only a JSON non-negative integer qualifies (1.0 and -1 do not).
std::optional<std::uint64_t> nonneg_int(const json& req, const char* key) {
  const json* v = arg(req, key);
  if (!v || !v->is_number_unsigned()) return std::nullopt;
  return v->get<std::uint64_t>();
}

// Takes integers as well as floats. A value of the wrong type looks the same as a missing one, so
// callers that use value_or fall back to their default for both.
std::optional<double> number(const json& req, const char* key) {
  const json* v = arg(req, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<std::string> text(const json& req, const char* key) {
  const json* v = arg(req, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Copies the id to the heap, so that a reply written after the dispatch has returned still has it.
JsonPtr share(const json& id) { return std::make_shared<const json>(id); }

}  // namespace

std::span<const Command> Engine::commands() {
  // Handlers are lambdas here so that they reach the engine's private side.
  using J = const json&;
  using S = const std::string&;
  static constexpr Runs I = Runs::Inline;
  static constexpr Runs B = Runs::Job;
  // Must stay in ascending byte order, because dispatch finds names by binary search: an entry out
  // of place can be missed and answered as unknown. Capitals sort before small letters, and a name
  // sorts before its own extensions, so "audition" precedes "auditionOff". The Runs value only
  // describes the command; dispatch calls the handler the same way for both, and a Job handler
  // hands its own work off.
  static const Command table[] = {
      {"analyzeFile", B, [](Engine& e, J id, S c, J r) { e.cmd_path_job(id, c, r); }},
      {"apply", I, [](Engine& e, J id, S, J r) { e.cmd_apply(id, r); }},
      {"audition", I, [](Engine& e, J id, S, J r) { e.cmd_audition(id, r); }},
      {"auditionOff", I,
       [](Engine& e, J id, S, J) {
         e.push(core::Cmd::simple(core::Cmd::AllNotesOff));
         e.out_->ok(id, json::object());
       }},
      {"backToArrangement", I, [](Engine& e, J id, S c, J r) { e.cmd_launcher(id, c, r); }},
      {"cancelRender", I,
       [](Engine& e, J id, S, J) {
         // Raises the flag the render thread shares and does not wait for it. The render's own
         // request is answered separately, and the slot stays taken until then. With no render
         // running this still answers ok.
         if (e.render_cancel_) e.render_cancel_->store(true);
         e.out_->ok(id, json::object());
       }},
      {"catalog", I, [](Engine& e, J id, S, J) { e.out_->ok(id, plugins::catalog_json(e.factories_)); }},
      {"debugMidiIn", I, [](Engine& e, J id, S c, J r) { e.cmd_live(id, c, r); }},
      {"hello", I, [](Engine& e, J id, S, J r) { e.cmd_hello(id, r); }},
      {"launch", I, [](Engine& e, J id, S c, J r) { e.cmd_launcher(id, c, r); }},
      {"launchScene", I, [](Engine& e, J id, S c, J r) { e.cmd_launcher(id, c, r); }},
      {"launchStop", I, [](Engine& e, J id, S c, J r) { e.cmd_launcher(id, c, r); }},
      {"listDevices", I,
       [](Engine& e, J id, S, J) {
         auto list = e.devices_->list();
         if (list) e.out_->ok(id, protocol::to_json(*list));
         else e.out_->err(id, list.error());
       }},
      {"listInputDevices", I, [](Engine& e, J id, S c, J r) { e.cmd_live(id, c, r); }},
      {"listMidiInputs", I, [](Engine& e, J id, S c, J r) { e.cmd_live(id, c, r); }},
      {"listMidiOutputs", I, [](Engine& e, J id, S c, J r) { e.cmd_hardware(id, c, r); }},
      {"loadProject", I, [](Engine& e, J id, S, J r) { e.cmd_load_project(id, r); }},
      {"locate", I, [](Engine& e, J id, S, J r) { e.cmd_locate(id, r); }},
      {"midiSend", B, [](Engine& e, J id, S, J r) { e.cmd_midi_send(id, r); }},
      {"openDevice", I, [](Engine& e, J id, S, J r) { e.cmd_open_device(id, r); }},
      {"peaks", B, [](Engine& e, J id, S c, J r) { e.cmd_path_job(id, c, r); }},
      {"ping", I, [](Engine& e, J id, S, J) { e.out_->ok(id, json::object()); }},
      {"plugins.configure", I, [](Engine& e, J id, S c, J r) { e.cmd_plugins(id, c, r); }},
      {"plugins.editor", I, [](Engine& e, J id, S c, J r) { e.cmd_plugins(id, c, r); }},
      {"plugins.register", I, [](Engine& e, J id, S c, J r) { e.cmd_plugins(id, c, r); }},
      {"plugins.reload", B, [](Engine& e, J id, S c, J r) { e.cmd_plugins(id, c, r); }},
      {"plugins.state", B, [](Engine& e, J id, S c, J r) { e.cmd_plugins(id, c, r); }},
      {"plugins.states", B, [](Engine& e, J id, S c, J r) { e.cmd_plugins(id, c, r); }},
      {"plugins.status", I, [](Engine& e, J id, S c, J r) { e.cmd_plugins(id, c, r); }},
      {"previewFile", B, [](Engine& e, J id, S, J r) { e.cmd_preview_file(id, r); }},
      {"recordStatus", I, [](Engine& e, J id, S c, J r) { e.cmd_live(id, c, r); }},
      {"render", B, [](Engine& e, J id, S, J r) { e.cmd_render(id, r); }},
      {"sampleInfo", B, [](Engine& e, J id, S c, J r) { e.cmd_path_job(id, c, r); }},
      {"setAudioInput", I, [](Engine& e, J id, S c, J r) { e.cmd_live(id, c, r); }},
      {"setLaunchGrid", I, [](Engine& e, J id, S c, J r) { e.cmd_launcher(id, c, r); }},
      {"setLaunchRecord", I, [](Engine& e, J id, S c, J r) { e.cmd_launcher(id, c, r); }},
      {"setMidiClock", I, [](Engine& e, J id, S c, J r) { e.cmd_hardware(id, c, r); }},
      {"setMidiInputs", I, [](Engine& e, J id, S c, J r) { e.cmd_live(id, c, r); }},
      {"setMidiOutputs", I, [](Engine& e, J id, S c, J r) { e.cmd_hardware(id, c, r); }},
      {"setMidiSync", I, [](Engine& e, J id, S c, J r) { e.cmd_hardware(id, c, r); }},
      {"setMidiTarget", I, [](Engine& e, J id, S c, J r) { e.cmd_live(id, c, r); }},
      {"setRecord", I, [](Engine& e, J id, S c, J r) { e.cmd_live(id, c, r); }},
      {"shutdown", I, [](Engine& e, J id, S, J) { e.cmd_shutdown(id); }},
      {"stopPreview", I,
       [](Engine& e, J id, S, J) {
         // Makes a decode still under way out of date. If the last preview took number 3, this
         // moves the counter to 4, and a PreviewReady that carries 3 no longer matches it.
         ++e.preview_requests_;
         e.push(core::Cmd::preview(nullptr));
         e.out_->ok(id, json::object());
       }},
      {"transport", I, [](Engine& e, J id, S, J r) { e.cmd_transport(id, r); }},
      {"virtualMidiIn", I, [](Engine& e, J id, S c, J r) { e.cmd_live(id, c, r); }},
  };
  return table;
}

void Engine::dispatch(const json& id, const std::string& cmd, const json& req) {
  const auto table = commands();
  // Finds the first entry not less than the name, which need not be equal to it: "play" lands on
  // "plugins.configure". Hence the comparison below, with the end tested first, because a name
  // past the last entry has nothing to dereference.
  auto it = std::lower_bound(table.begin(), table.end(), std::string_view(cmd),
                             [](const Command& c, std::string_view name) { return c.name < name; });
  if (it == table.end() || it->name != cmd) return out_->err(id, fmt::format("Unknown command '{}'", cmd));
  it->handle(*this, id, cmd, req);
}

// Turns the outcome of a controller that ran on this thread into the one reply. NotHandled reads
// just like a name missing from the table, and Data without a value is answered as JSON null.
void Engine::reply(const json& id, const std::string& cmd, Outcome o) {
  switch (o.kind) {
    case Outcome::NotHandled: out_->err(id, fmt::format("Unknown command '{}'", cmd)); break;
    case Outcome::Failed: out_->err(id, o.error); break;
    case Outcome::Data: out_->ok(id, o.data ? *o.data : json(nullptr)); break;
  }
}

void Engine::cmd_launcher(const json& id, const std::string& cmd, const json& req) {
  auto r = launcher_->command(cmd, req, *session_);
  // Launches are passed on only when the command succeeded, and before the reply is written. This
  // has to come before the next line, which moves the outcome away.
  if (r.outcome.kind == Outcome::Data) push_launch(r.cmds);
  reply(id, cmd, std::move(r.outcome));
}

void Engine::cmd_hardware(const json& id, const std::string& cmd, const json& req) {
  reply(id, cmd, hardware_->dispatch(cmd, req));
}

// Answered from the sending thread once the messages have gone out, so a
// port that takes them over many cycles holds up no other request.
void Engine::cmd_midi_send(const json& id, const json& req) {
  // open_answer registers the request, so the end of the session can answer it if the sending
  // never does. The callback holds the Answer and not the engine, since it runs on another thread
  // and must not touch the engine's state.
  hardware_->midi_send(req, [answer = open_answer(id, "midiSend")](Outcome o) {
    // Unlike reply(), anything but Data is answered with the outcome's error text, NotHandled
    // included.
    if (o.kind == Outcome::Data) answer->ok(o.data ? *o.data : json(nullptr));
    else answer->err(o.error);
  });
}

void Engine::cmd_live(const json& id, const std::string& cmd, const json& req) {
  reply(id, cmd, live_->dispatch(cmd, req, *session_));
}

void Engine::cmd_plugins(const json& id, const std::string& cmd, const json& req) {
  // All the "plugins." commands answer through an Answer, also those listed as Inline, so the
  // callback may come during this call or after it.
  pluginclient::api::handle_command(cmd, req, [answer = open_answer(id, cmd)](const json* data, const std::string* error) {
    // An error wins over data. With neither, the request is still answered, with JSON null.
    if (error) answer->err(*error);
    else answer->ok(data ? *data : json(nullptr));
  });
}

namespace {

// The client's protocol version: a JSON number equal to a whole number
// (1.0 is 1); anything else counts as 0.
std::uint64_t protocol_version(const json& req) {
  // Covers the plain integer form. A negative integer fails here and at the float test below, so
  // it ends as 0.
  if (auto v = nonneg_int(req, "protocol")) return *v;
  const json* v = arg(req, "protocol");
  if (!v || !v->is_number_float()) return 0;
  const double x = v->get<double>();
  // The upper bound is 2^64, the first double too large for the result type; converting such a
  // value would be undefined. The range test is negated so that NaN fails it too. 1.0 passes and
  // gives 1, while 1.5 differs from its floor and gives 0.
  if (!(x >= 0.0 && x < 18446744073709551616.0) || x != std::floor(x)) return 0;
  return static_cast<std::uint64_t>(x);
}

// What the client sent as "protocol", for the mismatch sentence: a version
// ("v2"), or the value itself when it is none, so a client that sent "1" or
// 1.5 learns why it was refused. A long text is cut.
std::string sent_protocol(const json& req) {
  const json* v = arg(req, "protocol");
  if (!v) return "no protocol version";
  // protocol_version gives 0 both for a real 0 and for something that is no version, so the value
  // itself is compared as well. 0 and 0.0 become "v0"; 1.5 and the string "1" go on and are shown
  // as they were sent.
  if (const std::uint64_t n = protocol_version(req); n != 0 || *v == 0) return fmt::format("v{}", n);
  if (v->is_array()) return "an array";
  if (v->is_object()) return "an object";
  if (v->is_string()) {
    constexpr std::size_t kShown = 40;
    const std::string& s = v->get_ref<const std::string&>();
    std::size_t points = 0, cut = s.size();
    for (std::size_t i = 0; i < s.size(); ++i) {
      // Skips UTF-8 continuation bytes, so characters are counted rather than bytes and the cut
      // never falls inside one.
      if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
      // True at the first byte of the 41st character, which keeps the 40 before it. A text of
      // exactly 40 characters never gets here with that count, so cut stays at the full size and
      // the text is shown whole.
      if (points++ == kShown) {
        cut = i;
        break;
      }
    }
    if (cut < s.size()) return dsp::json_clean::dump(json(s.substr(0, cut) + "…"));
  }
  return dsp::json_clean::dump(*v);
}

}  // namespace

void Engine::cmd_hello(const json& id, const json& req) {
  // A missing or malformed version counts as 0, so this one test refuses it along with every other
  // version. The refusal carries neither the device status nor the telemetry details.
  if (protocol_version(req) != 1) {
    out_->err(id, fmt::format("Protocol mismatch: engine speaks v{}, client sent {}", 1, sent_protocol(req)));
    return;
  }
  json data = json::object();
  data["device"] = protocol::to_json(devices_->status());
  data["engineVersion"] = version();
  data["protocol"] = 1;
  data["telemetry"] = json{{"port", telemetry_port_}, {"token", telemetry_token_}};
  out_->ok(id, std::move(data));
}

// Bad project data is not an error: the reply carries the version and each
// problem goes out as a "warn" log line from the rebuild, before the reply.
void Engine::cmd_load_project(const json& id, const json& req) {
  std::uint64_t version = nonneg_int(req, "version").value_or(0);
  const json* project = arg(req, "project");
  // Checked before anything in the session changes, so a refused load leaves the current song as
  // it was.
  if (!project || !project->is_object()) return out_->err(id, "loadProject needs a 'project' object");
  model::Warnings warnings;
  model::Model loaded = model::Model::from_project(*project, warnings);
  // Handed over before the rebuild, which is what logs them.
  session_->take_warnings(warnings);
  // After a plug-in crash every effect is built afresh.
  if (shared_->plugin_crashed.load(std::memory_order_acquire)) session_->forget_instances();
  // rebuild takes no model, so the new song and its version must be in the session before it is
  // called.
  session_->model = std::move(loaded);
  session_->version = version;
  // The next "toggle" after a load therefore sends Play.
  playing_ = false;
  rebuild(true);
  out_->ok(id, json{{"version", version}});
}

void Engine::cmd_apply(const json& id, const json& req) {
  // Without a usable version the session keeps the one it has, whereas loadProject falls back to
  // 0.
  std::uint64_t version = nonneg_int(req, "version").value_or(session_->version);
  model::Warnings warnings;
  // Changes the session's model in place and is given the whole request, not one field of it.
  session_->model.apply_edits(req, warnings);
  session_->take_warnings(warnings);
  session_->version = version;
  rebuild(false);
  out_->ok(id, json{{"version", version}});
}

// playing_ is this thread's own idea of the transport. It changes when a command is sent, not when
// the audio thread has acted on it, and the reply reports that value. An unknown action changes
// nothing.
void Engine::cmd_transport(const json& id, const json& req) {
  std::string action = text(req, "action").value_or("");
  if (action == "play") {
    playing_ = true;
    push(core::Cmd::simple(core::Cmd::Play));
  } else if (action == "stop") {
    playing_ = false;
    push(core::Cmd::simple(core::Cmd::Stop));
  } else if (action == "pause") {
    playing_ = false;
    push(core::Cmd::simple(core::Cmd::Pause));
  } else if (action == "toggle") {
    // Reads playing_ before the next line flips it. While playing, this sends Stop and the reply
    // says playing is false; a toggle never sends Pause.
    push(core::Cmd::simple(playing_ ? core::Cmd::Stop : core::Cmd::Play));
    playing_ = !playing_;
  } else {
    out_->err(id, fmt::format("Unknown transport action '{}' (play, stop, pause, toggle)", action));
    return;
  }
  out_->ok(id, json{{"playing", playing_}});
}

void Engine::cmd_locate(const json& id, const json& req) {
  auto tick = number(req, "tick");
  if (!tick || !std::isfinite(*tick)) {
    out_->err(id, "locate needs a numeric 'tick'");
    return;
  }
  // A tick before the start is moved to it: -5 becomes 0. Infinite values were refused above, as
  // this would let a positive one through.
  push(core::Cmd::locate(std::max(0.0, *tick)));
  out_->ok(id, json::object());
}

void Engine::cmd_audition(const json& id, const json& req) {
  std::string channel = text(req, "channelId").value_or("");
  auto slot = session_->channel_slots.get(channel);
  // A slot alone is not enough; the channel must also be in the current model.
  if (!slot || !session_->model.channels.contains(channel)) {
    out_->err(id, fmt::format("Unknown channel '{}'", channel));
    return;
  }
  // Rounded and then held to the MIDI key range, so the narrowing to eight bits below is well
  // defined: 60.4 gives 60, 200 gives 127 and -3 gives 0.
  double key = std::clamp(std::round(number(req, "key").value_or(60.0)), 0.0, 127.0);
  auto vel = static_cast<float>(std::clamp(number(req, "vel").value_or(0.78), 0.0, 1.0));
  const json* on = arg(req, "on");
  auto k = static_cast<std::uint8_t>(key);
  // Only an explicit false releases the note. A missing "on", or one of another type such as 0,
  // starts it.
  if (on && on->is_boolean() && !on->get<bool>()) push(core::Cmd::note_off(k, *slot));
  else push(core::Cmd::note_on(k, *slot, vel));
  out_->ok(id, json::object());
}

// Reads and resolves "path" on the control thread, so a bad path is refused before any job is
// made. A missing path and one that is not a string both come back as Missing, the default kind.
Engine::PathParam Engine::path_param(const json& req) const {
  PathParam p;
  auto raw = text(req, "path");
  if (!raw) return p;
  p.raw = *raw;
  auto resolved = samples::resolve_path(p.raw, factory_dir_, packs_dir_, std::nullopt);
  if (!resolved) {
    p.kind = PathParam::Failed;
    p.error = resolved.error();
  } else {
    p.kind = PathParam::Found;
    p.path = *resolved;
  }
  return p;
}

void Engine::cmd_preview_file(const json& id, const json& req) {
  auto p = path_param(req);
  if (p.kind == PathParam::Missing) return out_->err(id, "previewFile needs a 'path'");
  if (p.kind == PathParam::Failed) return out_->err(id, p.error);
  double g = number(req, "gain").value_or(1.0);
  auto gain = static_cast<float>(std::clamp(g, 0.0, 4.0));
  auto answer = open_answer(id, "previewFile");
  // Numbered here, in the order the requests are read, and not when the decode ends. If request 1
  // decodes more slowly than request 2, its late result still carries 1 and can be told apart from
  // the newest. A request refused above takes no number.
  const std::uint64_t request = ++preview_requests_;
  // The job owns copies of all it uses, the channel's sender included, and never touches the
  // engine.
  spawn_job(Job{answer, [answer, path = p.path, gain, request, cache = cache_, tx = msg_tx_]() mutable {
                  auto sample = cache->get_or_decode(path);
                  // A failed decode is sent on as well. The job gives no answer itself; the answer
                  // travels with the message to the control loop.
                  tx.send(PreviewReady{answer, std::move(sample), gain, request});
                }});
}

// Serves "sampleInfo", "analyzeFile" and "peaks". The last has no test of its own and takes
// whatever falls through, so a new command routed here needs its branch before that point.
void Engine::cmd_path_job(const json& id, const std::string& cmd, const json& req) {
  auto p = path_param(req);
  if (p.kind == PathParam::Missing) return out_->err(id, fmt::format("{} needs a 'path'", cmd));
  if (p.kind == PathParam::Failed) return out_->err(id, p.error);
  auto answer = open_answer(id, cmd);
  if (cmd == "sampleInfo") {
    spawn_job(Job{answer, [answer, path = p.path, raw = p.raw, cache = cache_] {
                    auto info = samples::probe_info(path, raw);
                    if (!info) return answer->err(info.error());
                    cache->tell_if_short(path, info->declared_frames, info->frames, info->sample_rate);
                    answer->ok(json{{"path", info->path},
                                    {"frames", info->frames},
                                    {"sampleRate", info->sample_rate},
                                    {"channels", info->channels},
                                    {"durationSec", dsp::json_clean::f64(info->duration_sec)}});
                  }});
    return;
  }
  if (cmd == "analyzeFile") {
    spawn_job(Job{answer, [answer, path = p.path, cache = cache_] {
                    auto sample = cache->get_or_decode(path);
                    if (!sample) return answer->err(sample.error());
                    const auto& ch = (*sample)->channels;
                    // Views into the decoded sample, which the local result keeps alive through
                    // the analysis. A sample without channels leaves both empty, and channels past
                    // the second are not analysed.
                    std::span<const float> left, right;
                    if (!ch.empty()) {
                      left = ch[0];
                      right = ch.size() > 1 ? std::span<const float>(ch[1]) : left;  // mono: both sides alike
                    }
                    json data;
                    dsp::analysis::to_json(data, dsp::analysis::analyze(left, right, (*sample)->sample_rate));
                    answer->ok(std::move(data));
                  }});
    return;
  }
  std::size_t buckets = 512;
  // Clamped while still 64 bits wide, then narrowed. 0 becomes 1 and 5,000,000 becomes 1,000,000;
  // a negative or fractional count is ignored and leaves 512.
  if (auto b = nonneg_int(req, "buckets")) buckets = static_cast<std::size_t>(std::clamp<std::uint64_t>(*b, 1, 1'000'000));
  spawn_job(Job{answer, [answer, path = p.path, buckets, cache = cache_] {
                  auto peaks = cache->peaks(path, buckets);
                  if (!peaks) return answer->err(peaks.error());
                  const auto& pk = **peaks;
                  json data = json::array();
                  for (float v : pk.data) data.push_back(dsp::json_clean::f32(v));
                  answer->ok(json{{"frames", pk.frames},
                                  {"sampleRate", pk.sample_rate},
                                  {"channels", pk.channels},
                                  {"data", std::move(data)}});
                }});
}

void Engine::cmd_open_device(const json& id, const json& req) {
  std::optional<std::string> device = text(req, "deviceId");
  std::optional<std::uint32_t> buffer;
  // Clamping before the narrowing matters: 4294967360 would wrap to 64 as 32 bits, but becomes
  // 16384 here. A buffer size out of range is adjusted, while a sample rate out of range is
  // refused.
  if (auto b = nonneg_int(req, "bufferFrames")) buffer = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*b, 16, 16384));
  std::optional<std::uint32_t> rate;
  if (auto r = number(req, "sampleRate")) {
    // The rates a render accepts: outside them the engine would run at a
    // rate no render or device can take.
    const double v = std::round(*r);
    // Tests the rounded value, so 7999.6 counts as 8000 and passes. The negated form also refuses
    // NaN, and the message shows the number as it was sent.
    if (!(v >= 8000.0 && v <= 384000.0))
      return out_->err(id, fmt::format("Unsupported sample rate {} Hz: choose 8000 to 384000 Hz", *r));
    rate = static_cast<std::uint32_t>(v);
  }
  auto status = devices_->open(std::move(device), buffer, rate);
  if (!status) return out_->err(id, status.error());
  // Read after the open, so the session builds at the rate published for the device and not at the
  // one requested. The floor below turns a rate of 0 into 8000. A failed open has already returned
  // and leaves the build rate alone.
  auto dev_rate = shared_->device_rate.load(std::memory_order_relaxed);
  session_->build_sample_rate = static_cast<float>(std::max<std::uint32_t>(dev_rate, 8000));
  out_->ok(id, protocol::to_json(*status));
}

// Checks the job here, takes the single render slot and starts a thread. The reply is not written
// by that thread: it sends RenderDone, and the loop frees the slot and then answers.
void Engine::cmd_render(const json& id, const json& req) {
  // The cancel flag doubles as the mark of the slot: while the pointer is set, a render is running
  // or its reply is still to come.
  if (render_cancel_) return out_->err(id, "A render is already running");
  const json* job = arg(req, "job");
  if (!job) return out_->err(id, "render needs a 'job'");
  // The parsed object can no longer show that a key was given twice, so duplicates are looked for
  // in the raw text. This relies on current_line_ still viewing the line being dispatched.
  auto request = protocol::read_render_request(*job, protocol::duplicate_key_in(current_line_, "job"));
  if (!request) return out_->err(id, fmt::format("Invalid render job: {}", request.error()));
  // The last refusal before the slot is taken, so none of the returns so far has anything to undo.
  if (auto bad = render::validate_request(*request)) return out_->err(id, *bad);

  auto cancel = std::make_shared<std::atomic<bool>>(false);
  render_cancel_ = cancel;
  // A render has no Answer, so its id is kept here for the reply that comes later.
  render_id_ = share(id);
  render::RenderEnv env;
  env.factory_dir = factory_dir_;
  env.packs_dir = packs_dir_;
  env.factories = factories_;
  env.cache = cache_;
  env.cancel = cancel;
  // The callbacks hold shared pointers to what they use and not the engine, because they are
  // handed to the render's thread.
  env.progress = [out = out_](double fraction) {
    if (!out->quiet) out->line(json{{"event", "renderProgress"}, {"progress", dsp::json_clean::f64(fraction)}});
  };
  env.log = [out = out_](std::string_view level, std::string_view message) { out->log(level, message); };
  // Fixed once for the whole render, so a device opened meanwhile does not change it. The floor
  // covers a device rate of 0.
  env.engine_sample_rate =
      static_cast<double>(std::max<std::uint32_t>(shared_->device_rate.load(std::memory_order_relaxed), 8000));
  // Gives a copy made under the lock, since the control thread publishes a new list at each build
  // while the render runs.
  env.song_now = [played = played_refs_] {
    std::lock_guard lk(played->mu);
    return played->refs;
  };

  std::string error;
  // The captures are evaluated here on the control thread, so the snapshot is taken before the new
  // thread starts and the render does not read the session while later edits change it. env and
  // request are moved away and must not be used after this call.
  bool started = threads::spawn_detached(
      "render",
      [model = session_->snapshot(), env = std::move(env), tx = msg_tx_, request = std::move(*request)]() mutable {
        // The loop writes the reply once it has freed the render slot.
        RenderDone done;
        // An exception that left the thread's function would end the process. Caught here, it
        // becomes the render's error and the engine goes on.
        try {
          auto result = render::run_render(model, request, env);
          if (result) done.data = std::make_shared<const json>(protocol::to_json(*result));
          else done.error = result.error();
        } catch (...) {
          done.data.reset();
          done.error = "The render crashed (a plugin panicked)";
        }
        // Outside the try, so success, failure and a caught exception all reach it. The loop frees
        // the slot on this message; without it, later renders would be refused as already running.
        tx.send(std::move(done));
      },
      &error);
  // With no thread there will be no RenderDone, so the slot is freed and the request answered
  // here.
  if (!started) {
    forget_render();
    out_->err(id, fmt::format("Couldn't start the render: {}", error));
  }
}

void Engine::cmd_shutdown(const json& id) {
  // The replies to the render and to the other requests still running come
  // first; the rest of the session ends after ours.
  finish_render();
  finish_answers();
  // Lines already read but not yet run are refused now, while replies can still be written, so
  // they get theirs before the one to "shutdown".
  refuse_waiting_lines();
  // Sent before end_session, so the client does not wait for takes to be finished and devices to
  // be closed.
  out_->ok(id, json::object());
  end_session();
  // A harness may replace this with a function that returns, so the code here cannot count on the
  // process being gone afterwards.
  exit_process(0);
}

}  // namespace engine::control
