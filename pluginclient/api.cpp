/*
 * Answers the "plugins." commands and builds instruments and effects that run through a plug-in
 * host. A command enters at handle_command, which picks a handler by exact name; work that waits
 * for the host moves to a "plugins-cmd" thread or an asynchronous callback, and the rest replies
 * on the caller's thread. Creation goes through start, which looks the type up in the registry,
 * asks the manager for an instance and wraps it in a remote::Core. Both halves meet in the
 * manager's shared state: the commands find live instances there by key, and configure, register
 * and reload leave their settings and flags there.
 */
#include "pluginclient/api.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/threads.h"
#include "pluginclient/manager.h"
#include "pluginclient/registry.h"

namespace pluginclient::api {

using nlohmann::json;
namespace mgr = pluginclient::manager;
using namespace std::chrono_literals;

namespace {

// A reply takes two pointers, of which one is null: data on success, the error text on failure.
// Both point at the caller's objects.
void ok(const Reply& reply, const json& data) { reply(&data, nullptr); }
void fail(const Reply& reply, const std::string& error) { reply(nullptr, &error); }

// A missing member and one of another type both give the fallback, but an empty string that is
// present is returned as it is.
std::string text_arg(const json& req, const char* key, std::string fallback) {
  auto it = req.find(key);
  return it != req.end() && it->is_string() ? it->get<std::string>() : std::move(fallback);
}

// Runs the body on a "plugins-cmd" thread; the reply is given there.
void on_cmd_thread(const Reply& reply, std::function<void()> body) {
  // When the thread can't be started the body never runs, so the error is replied from here. The
  // body holds its own copy of the reply.
  std::string error;
  if (!engine::threads::spawn_detached("plugins-cmd", std::move(body), &error)) fail(reply, error);
}

// The instance is looked up before the thread starts, so an unknown key fails at once. The
// captured shared pointer keeps the instance alive while the request waits.
void plugin_state(const json& req, const Reply& reply) {
  auto inst = mgr::live_instance(text_arg(req, "key", ""));
  if (!inst) return fail(reply, "That plugin isn't loaded in the engine");
  on_cmd_thread(reply, [inst, reply] {
    auto r = inst->conn->request("getState", {{"inst", inst->number}}, 10s);
    if (r) return ok(reply, **r);
    fail(reply, r.error());
  });
}

// No "keys" array means every live instance, while an empty array means none. Elements that aren't
// strings are skipped, so [1] also selects none.
void plugin_states(const json& req, const Reply& reply) {
  std::optional<std::vector<std::string>> keys;
  if (auto it = req.find("keys"); it != req.end() && it->is_array()) {
    keys.emplace();
    for (const auto& k : *it) {
      if (k.is_string()) keys->push_back(k.get<std::string>());
    }
  }
  std::vector<std::shared_ptr<mgr::Inst>> chosen;
  for (auto& inst : mgr::live_instances()) {
    if (inst->crashed.load()) continue;
    if (keys && std::find(keys->begin(), keys->end(), inst->key) == keys->end()) continue;
    chosen.push_back(std::move(inst));
  }
  on_cmd_thread(reply, [chosen = std::move(chosen), reply] {
    json states = json::object();
    json errors = json::array();
    for (const auto& inst : chosen) {
      // Checked on the thread, as the status may have changed since the selection. An instance
      // that isn't Ok is left out of both "states" and "errors".
      if (inst->status() != shm::Ok) continue;
      // The instances are asked one after another, so the waits add up: three that each use the
      // full 10 s take 30 s. One failure is noted and the rest still get their turn.
      auto r = inst->conn->request("getState", {{"inst", inst->number}}, 10s);
      if (!r) {
        errors.push_back(fmt::format("{}: {}", inst->name, r.error()));
        continue;
      }
      const json& d = **r;
      if (d.is_object()) {
        if (auto s = d.find("state"); s != d.end() && s->is_string()) states[inst->key] = *s;
      }
    }
    ok(reply, {{"states", std::move(states)}, {"errors", std::move(errors)}});
  });
}

void plugin_editor(const json& req, const Reply& reply) {
  auto inst = mgr::live_instance(text_arg(req, "key", ""));
  if (!inst) return fail(reply, "That plugin isn't loaded in the engine (yet)");
  if (inst->crashed.load()) {
    return fail(reply, fmt::format("{} is not running (it crashed or failed to load). Use Reload plugins.", inst->name));
  }
  const auto open_it = req.find("open");
  // Nothing but a literal false closes the editor; a missing "open", null or 0 opens it.
  const bool open = !(open_it != req.end() && open_it->is_boolean() && !open_it->get<bool>());
  // The request's own window comes first, then the one stored by "plugins.configure".
  const std::uint64_t owner = hwnd_arg(req).value_or(mgr::g().owner_hwnd.load());
  inst->conn->send_async(open ? "openEditor" : "closeEditor",
                         {{"inst", inst->number}, {"owner", std::to_string(owner)},
                          {"title", text_arg(req, "title", inst->name)}},
                         [reply](mgr::Reply r) {
                           if (r) return ok(reply, **r);
                           fail(reply, r.error());
                         });
}

// Changes just what the request names: an empty "hostExe" or an unusable "ownerHwnd" leaves the
// earlier setting in place, and the reply is still a success.
void plugin_configure(const json& req, const Reply& reply) {
  if (std::string exe = text_arg(req, "hostExe", ""); !exe.empty()) mgr::set_host_exe(std::move(exe));
  if (auto owner = hwnd_arg(req)) mgr::g().owner_hwnd.store(*owner);
  ok(reply, json::object());
}

void plugin_register(const json& req, const Reply& reply) {
  auto it = req.find("plugins");
  auto done = registry::register_json(it != req.end() ? *it : json(nullptr));
  // Set even when some entries were refused; those are reported in "errors" beside the count.
  mgr::g().registry_changed.store(true);
  ok(reply, {{"registered", done.count}, {"errors", done.messages}});
}

}  // namespace

// Takes a non-negative integer or decimal text with an optional leading plus, so 42, "42" and
// "+42" all give 42. Negative numbers, fractions, spaces and hex text give nothing.
std::optional<std::uint64_t> hwnd_arg(const json& req) {
  auto it = req.find("ownerHwnd");
  if (it == req.end()) return std::nullopt;
  // Tested before the signed case, because is_number_integer is also true for unsigned values and
  // reading one above the signed maximum as int64 would turn it negative.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    const std::int64_t v = it->get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
    return std::nullopt;
  }
  if (!it->is_string()) return std::nullopt;
  const std::string& s = it->get_ref<const std::string&>();
  std::size_t i = !s.empty() && s[0] == '+' ? 1 : 0;
  // Refuses "" and a lone "+", which would otherwise pass the loop and come out as 0.
  if (i == s.size()) return std::nullopt;
  std::uint64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(s[i] - '0');
    // Tests for overflow before multiplying. With v at 1844674407370955161 a next digit 5 gives
    // exactly the 64-bit maximum and passes; for 6 the limit drops to 1844674407370955160 and the
    // text is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

void handle_command(std::string_view cmd, const json& request, Reply reply) {
  if (cmd == "plugins.state") return plugin_state(request, reply);
  if (cmd == "plugins.states") return plugin_states(request, reply);
  if (cmd == "plugins.editor") return plugin_editor(request, reply);
  if (cmd == "plugins.reload") {
    return on_cmd_thread(reply, [reply] {
      mgr::kill_host("reload");
      mgr::g().reload_all.store(true);
      // Replied once the host has been told to stop and the flag is set; it doesn't wait for
      // plug-ins to be loaded again.
      ok(reply, json::object());
    });
  }
  if (cmd == "plugins.status") return ok(reply, mgr::status());
  if (cmd == "plugins.register") return plugin_register(request, reply);
  if (cmd == "plugins.configure") return plugin_configure(request, reply);
  fail(reply, fmt::format("Unknown command '{}'", cmd));
}

// Gives nothing when the type is unknown, is of the other kind or can't be started. The last two
// are reported here, an unknown type is not.
std::optional<remote::Core> start(std::string_view type_id, std::string_view key,
                                  const std::optional<std::string>& state, const ParamValues& values, bool realtime,
                                  float sample_rate, std::string_view kind) {
  auto e = registry::entry(type_id);
  if (!e) return std::nullopt;
  const dsp::PluginDescriptor& desc = *e->descriptor;
  if (dsp::kind_name(desc.kind) != kind) {
    mgr::push_event({{"event", "log"},
                     {"level", "warn"},
                     {"message", fmt::format("{} is an {}, not an {}", desc.name, dsp::kind_name(desc.kind), kind)}});
    return std::nullopt;
  }
  mgr::StartRequest req;
  req.key = key;
  req.type_id = type_id;
  req.name = desc.name;
  req.format = e->format == registry::Format::Vst3 ? "vst3" : "clap";
  req.plugin_id = e->plugin_id;
  req.path = e->path;
  req.kind = kind;
  // Empty state text counts as no state.
  if (state && !state->empty()) req.state = state;
  req.sample_rate = sample_rate;
  req.realtime = realtime;
  auto inst = mgr::start_instance(req);
  if (!inst) {
    const std::string message = fmt::format("{} couldn't load: {}", desc.name, inst.error());
    // A realtime failure becomes an event that carries the key; any other goes to standard error.
    if (realtime) {
      mgr::push_event(
          {{"event", "plugin"}, {"kind", "loadFailed"}, {"key", key}, {"pluginId", type_id}, {"message", message}});
    } else {
      std::string line = fmt::format("[plugins] {}\n", message);
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
    return std::nullopt;
  }
  // Realtime use goes on without waiting for the load. Otherwise the caller blocks for up to 60 s,
  // and a failed load is logged while the core is still returned.
  if (!realtime) {
    auto loaded = (*inst)->wait_loaded(60s);
    if (!loaded) {
      std::string line = fmt::format("[plugins] {}: {}\n", desc.name, loaded.error());
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  }
  // One slot per parameter, in descriptor order. NaN marks those without a given value, since any
  // ordinary number, 0 included, could be a real setting.
  std::vector<float> initial(desc.params.size(), std::numeric_limits<float>::quiet_NaN());
  for (std::size_t i = 0; i < desc.params.size(); ++i) {
    if (auto v = values.find(desc.params[i].id); v != values.end()) {
      initial[i] = dsp::clamp_to_spec(desc.params[i], static_cast<float>(v->second));
    }
  }
  return remote::Core(std::move(*inst), e->param_numbers, std::move(initial), realtime, sample_rate);
}

// Gives the platform's refusal for a registered plug-in of the wanted kind, and nothing for any
// other id. It starts no instance.
std::optional<std::string> unavailable_reason(std::string_view type_id, std::string_view kind) {
  if (!registry::is_plugin_id(type_id)) return std::nullopt;
  auto e = registry::entry(type_id);
  // A plug-in of the other kind could not take this place on any platform.
  if (!e || dsp::kind_name(e->descriptor->kind) != kind) return std::nullopt;
  return mgr::platform_refusal();
}

// Null means either that the id isn't a plug-in's, which is silent, or that start gave nothing.
std::unique_ptr<dsp::Instrument> create_instrument(std::string_view type_id, std::string_view key,
                                                   const std::optional<std::string>& state, const ParamValues& values,
                                                   bool realtime, float sample_rate) {
  if (!registry::is_plugin_id(type_id)) return nullptr;
  auto core = start(type_id, key, state, values, realtime, sample_rate, "instrument");
  if (!core) return nullptr;
  return std::make_unique<remote::RemoteInstrument>(std::move(*core));
}

// Same path as create_instrument, but the "effect" kind makes start turn down an instrument's id.
std::unique_ptr<dsp::Effect> create_effect(std::string_view type_id, std::string_view key,
                                           const std::optional<std::string>& state, const ParamValues& values,
                                           bool realtime, float sample_rate) {
  if (!registry::is_plugin_id(type_id)) return nullptr;
  auto core = start(type_id, key, state, values, realtime, sample_rate, "effect");
  if (!core) return nullptr;
  return std::make_unique<remote::RemoteEffect>(std::move(*core));
}

}  // namespace pluginclient::api
